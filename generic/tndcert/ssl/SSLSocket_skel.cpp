// The skeleton of QelSecurityInternal::SSLSocket.
#include "QelSecurityInternal_SSLSocket.h"
#include "SSLSocketImpl.h"
#include "qel_export.h"
#include "qel_stub.h"
#include "sslsecret.h"
#include "sslskeleton.h"

namespace {

using QelSecurity_TransportException_t = QelSecurity_TransportException;

// The cast is unchecked, so servant must point to an SSLSocketImpl; the void pointer carries
// nothing to test it by.
SSLSocketImpl &servant_of(void *servant) { return *static_cast<SSLSocketImpl *>(servant); }

// Runs a connection operation with its two declared exceptions.
template <class Call>
bool run_connection(OrvStream *s, Call &&call) {
    // False means a declared or system exception was caught, and callers with a result must then
    // write none. Any other exception passes through to the caller of the dispatch function.
    return sslskel::run<QelSecurity_TransportException, QelSecurity_SSLException>(s, call);
}

using skel::read_boolean;
using skel::read_long;

// The reads must keep the order host, port, flag, since each one takes the next value from the
// stream.
void dispatch_open(OrvStream *s, void *servant) {
    CORBA::String_var host, port;
    sslskel::read_string(s, host);
    sslskel::read_string(s, port);
    const CORBA::Boolean flag = read_boolean(s);
    sslskel::end_in_args(s);
    if (s->status != 0) return;
    run_connection(s, [&] { servant_of(servant).open(host.in(), port.in(), flag); });
}

void dispatch_close(OrvStream *s, void *servant) {
    const CORBA::Boolean force = read_boolean(s);
    sslskel::end_in_args(s);
    if (s->status != 0) return;
    run_connection(s, [&] { servant_of(servant).close(force); });
}

// length is both the in-argument and the reply value. A caught exception returns before the write,
// but a nonzero status only skips the servant, and length is then written as it was read. The
// octets of address are not written back.
void dispatch_readIntoBuffer(OrvStream *s, void *servant) {
    CORBA::Long length = read_long(s);
    QelSecurity_OctetSeq address = skel::unfilled_sequence<QelSecurity_OctetSeq>();
    address._unmarshal(s);
    sslskel::end_in_args(s);
    if (s->status == 0 && !run_connection(s, [&] { servant_of(servant).readIntoBuffer(length, address); })) return;
    s->ops->write_long(s, &length);
}

void dispatch_writeFromBuffer(OrvStream *s, void *servant) {
    const CORBA::Long length = read_long(s);
    QelSecurity_OctetSeq address = skel::unfilled_sequence<QelSecurity_OctetSeq>();
    address._unmarshal(s);
    sslskel::end_in_args(s);
    if (s->status != 0) return;
    run_connection(s, [&] { servant_of(servant).writeFromBuffer(length, address); });
}

void dispatch_read(OrvStream *s, void *servant) {
    const CORBA::Long minimum = read_long(s);
    const CORBA::Long maximum = read_long(s);
    sslskel::end_in_args(s);
    if (s->status != 0) return;  // no sequence was produced
    QelSecurity::OctetSeq_var result;
    if (!run_connection(s, [&] { result = servant_of(servant).read(minimum, maximum); })) return;
    // Reached only when read returned normally, so result has been assigned; read must return a
    // sequence, not null, because it is dereferenced here.
    result->_marshal(s);
}

void dispatch_write(OrvStream *s, void *servant) {
    QelSecurity_OctetSeq data = skel::unfilled_sequence<QelSecurity_OctetSeq>();
    // Set up before the unmarshal, so the early return below and a raising servant are covered
    // too. The guard looks at the length when it goes, not here.
    const SSLOctetsWipe<QelSecurity_OctetSeq> wipe(data);
    data._unmarshal(s);
    sslskel::end_in_args(s);
    if (s->status != 0) return;
    run_connection(s, [&] { servant_of(servant).write(data); });
}

void dispatch_getSessionInfo(OrvStream *s, void *servant) {
    sslskel::end_in_args(s);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> result;
    if (s->status == 0 && !run_connection(s, [&] { result.reset(servant_of(servant).getSessionInfo()); })) return;
    qel_stub::writeObjectReference(s, result.get());  // nil when the method was skipped
}

void dispatch_setProperty(OrvStream *s, void *servant) {
    SSLPropertyArguments in;
    in.read(s);
    sslskel::end_in_args(s);
    CORBA::String_var result;
    // The guard keeps references and compares the name at scope exit, so in and result must be
    // declared before it. For the name "PIN", both the new value (by the guard inside in) and the
    // returned one are wiped.
    SSLSecretValueGuard wipe_result{in.name, result};  // the value replaced, which may be the header
    if (s->status == 0 &&
        !sslskel::run<QelSecurity_InvalidPropertyException, QelSecurity_InvalidValueException>(
            s, [&] { result = servant_of(servant).setProperty(in.name.in(), in.value.in()); }))
        return;
    sslskel::write_string(s, result.in());
}

// The dispatchers have internal linkage, so an operation is reachable only through its entry here.
const sslskel::Operation kOperations[] = {
    {"open", dispatch_open},
    {"close", dispatch_close},
    {"readIntoBuffer", dispatch_readIntoBuffer},
    {"writeFromBuffer", dispatch_writeFromBuffer},
    {"read", dispatch_read},
    {"write", dispatch_write},
    {"getSessionInfo", dispatch_getSessionInfo},
    {"setProperty", dispatch_setProperty},
    {"getProperty", sslskel::dispatch_getProperty<SSLSocketImpl>},
    {"_create", sslskel::create<SSLSocketImpl>},
    {"_destroy", sslskel::destroy<SSLSocketImpl>},
};

}  // namespace

// C linkage keeps the symbol name unmangled. The table has static storage, so its entries outlive
// this call.
extern "C" QEL_EXPORT void _sk_QelSecurityInternal_SSLSocket(OrvSkeletonRegistry *registry) {
    sslskel::register_all(registry, kOperations);
}
