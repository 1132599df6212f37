// The skeletons of NetComponents::Socket, NetComponents::SocketInputStream
// and NetComponents::SocketOutputStream.  A socket serves all six
// operations; a stand-alone stream component serves nothing.
#include "NetComponents_TransportException.h"
#include "QelSecurity_SSLException.h"
#include "QelSecurity_TransportException.h"
#include "SocketImpl.h"
#include "netskeleton.h"
#include "qel_export.h"
#include "sslsecret.h"

namespace {

// Empty objects: streams are served only through a socket's own operations.
struct SocketInputStreamImpl {
    // dispatch_readIntoBuffer takes the arguments off the stream before it calls this, so the
    // request has been read in full by the time the exception is raised inside run.
    void readIntoBuffer(CORBA::Long &, const XDT_Binary &) { throw CORBA::NO_IMPLEMENT(); }
    XDT_Binary *read(CORBA::Long, CORBA::Long) { throw CORBA::NO_IMPLEMENT(); }
};

struct SocketOutputStreamImpl {
    void writeFromBuffer(CORBA::Long, const XDT_Binary &) { throw CORBA::NO_IMPLEMENT(); }
    void write(const XDT_Binary &) { throw CORBA::NO_IMPLEMENT(); }
};

// Lists in one place the user exceptions that every operation here hands to netskel::dispatch.
// Servant is named by the caller, while Call is deduced from the lambda. The result tells the
// caller whether to marshal its results: on false the handlers below write nothing more to the
// stream.
template <class Servant, class Call>
bool run(OrvStream *s, void *servant, Call call) {
    return netskel::dispatch<Servant, NetComponents_TransportException, QelSecurity_TransportException,
                             QelSecurity_SSLException>(s, servant, call);
}

// length travels both ways: it arrives as the octets wanted and goes back as the count received.
// The buffer is not sent back, because it only carries the handle of the caller's memory, where
// the octets are put.
template <class Servant>
void dispatch_readIntoBuffer(OrvStream *s, void *servant) {
    CORBA::Long length = netskel::read_long(s);
    XDT_Binary buffer = skel::unfilled_sequence<XDT_Binary>();
    buffer._unmarshal(s);
    // The lambda captures length by reference, so the count the servant stores is the value
    // written here.
    if (run<Servant>(s, servant, [&](Servant &impl) { impl.readIntoBuffer(length, buffer); }))
        netskel::write_long(s, length);
}

// The servant's read returns a new sequence that the caller must free; the _var takes it over and
// frees it on each way out, also when marshalling throws.
template <class Servant>
void dispatch_read(OrvStream *s, void *servant) {
    // Two separate statements fix the wire order, minimum before maximum. As arguments of one call
    // the two reads could run in either order.
    const CORBA::Long minLength = netskel::read_long(s);
    const CORBA::Long maxLength = netskel::read_long(s);
    XDT::Binary_var result;
    if (!run<Servant>(s, servant, [&](Servant &impl) { result = impl.read(minLength, maxLength); })) return;
    // No data (nothing read, or the method skipped) travels as an empty sequence.
    if (result.in()) {
        result->_marshal(s);
    } else {
        // The reply needs a sequence in this place even when result is null, so an empty one is
        // marshalled instead of dereferencing the null.
        XDT_Binary empty;
        empty._marshal(s);
    }
}

// Nothing is returned to the caller, so the result of run is not needed.
template <class Servant>
void dispatch_writeFromBuffer(OrvStream *s, void *servant) {
    const CORBA::Long length = netskel::read_long(s);
    XDT_Binary buffer = skel::unfilled_sequence<XDT_Binary>();
    buffer._unmarshal(s);
    run<Servant>(s, servant, [&](Servant &impl) { impl.writeFromBuffer(length, buffer); });
}

template <class Servant>
void dispatch_write(OrvStream *s, void *servant) {
    XDT_Binary data = skel::unfilled_sequence<XDT_Binary>();
    // Declared after data, so it is destroyed first, while data still exists; declared before the
    // unmarshal, so its destructor also runs when the unmarshal or the servant's write throws.
    const SSLOctetsWipe<XDT_Binary> wipe(data);
    data._unmarshal(s);
    run<Servant>(s, servant, [&](Servant &impl) { impl.write(data); });
}

}  // namespace

extern "C" {

// The arguments are read in wire order: host, port, reuse. Both texts belong to this function and
// are freed when it returns.
void _sk_NetComponents_Socket_open(OrvStream *s, void *servant) {
    CORBA::String_var host;
    CORBA::String_var port;
    netskel::read_string(s, host);
    netskel::read_string(s, port);
    const CORBA::Boolean reuse = netskel::read_boolean(s);
    run<SocketImpl>(s, servant, [&](SocketImpl &impl) { impl.open(host, port, reuse); });
}

void _sk_NetComponents_Socket_close(OrvStream *s, void *servant) {
    const CORBA::Boolean kill = netskel::read_boolean(s);
    run<SocketImpl>(s, servant, [&](SocketImpl &impl) { impl.close(kill); });
}

// The handlers from here on are thin because a template cannot have C linkage: each gives one
// instantiation a plain C name that can be registered.
void _sk_NetComponents_Socket_readIntoBuffer(OrvStream *s, void *servant) {
    dispatch_readIntoBuffer<SocketImpl>(s, servant);
}
void _sk_NetComponents_Socket_read(OrvStream *s, void *servant) { dispatch_read<SocketImpl>(s, servant); }
void _sk_NetComponents_Socket_writeFromBuffer(OrvStream *s, void *servant) {
    dispatch_writeFromBuffer<SocketImpl>(s, servant);
}
void _sk_NetComponents_Socket_write(OrvStream *s, void *servant) { dispatch_write<SocketImpl>(s, servant); }
// Gets a slot where the other handlers get a servant. The type named here must be the one named in
// _destroy and in the operations, since a void pointer carries no type to check against.
void _sk_NetComponents_Socket__create(OrvStream *s, void *slot) { netskel::create<SocketImpl>(s, slot); }
void _sk_NetComponents_Socket__destroy(OrvStream *s, void *servant) { netskel::destroy<SocketImpl>(s, servant); }

// Shares its unmarshalling with the socket's operation; only the servant type differs, so the call
// ends in NO_IMPLEMENT.
void _sk_NetComponents_SocketInputStream_readIntoBuffer(OrvStream *s, void *servant) {
    dispatch_readIntoBuffer<SocketInputStreamImpl>(s, servant);
}
void _sk_NetComponents_SocketInputStream_read(OrvStream *s, void *servant) {
    dispatch_read<SocketInputStreamImpl>(s, servant);
}
void _sk_NetComponents_SocketInputStream__create(OrvStream *s, void *slot) {
    netskel::create<SocketInputStreamImpl>(s, slot);
}
void _sk_NetComponents_SocketInputStream__destroy(OrvStream *s, void *servant) {
    netskel::destroy<SocketInputStreamImpl>(s, servant);
}

void _sk_NetComponents_SocketOutputStream_writeFromBuffer(OrvStream *s, void *servant) {
    dispatch_writeFromBuffer<SocketOutputStreamImpl>(s, servant);
}
void _sk_NetComponents_SocketOutputStream_write(OrvStream *s, void *servant) {
    dispatch_write<SocketOutputStreamImpl>(s, servant);
}
void _sk_NetComponents_SocketOutputStream__create(OrvStream *s, void *slot) {
    netskel::create<SocketOutputStreamImpl>(s, slot);
}
void _sk_NetComponents_SocketOutputStream__destroy(OrvStream *s, void *servant) {
    netskel::destroy<SocketOutputStreamImpl>(s, servant);
}

// Each row ties an operation name to the handler that reads exactly that operation's arguments, so
// a mismatched row would misread the stream. A new operation needs both a handler and a row here.
QEL_EXPORT void _sk_NetComponents_Socket(OrvSkeletonRegistry *registry) {
    static const struct {
        const char *name;
        OrvSkeletonHandler handler;
    } kOperations[] = {
        {"open", _sk_NetComponents_Socket_open},
        {"close", _sk_NetComponents_Socket_close},
        {"readIntoBuffer", _sk_NetComponents_Socket_readIntoBuffer},
        {"read", _sk_NetComponents_Socket_read},
        {"writeFromBuffer", _sk_NetComponents_Socket_writeFromBuffer},
        {"write", _sk_NetComponents_Socket_write},
        {"_create", _sk_NetComponents_Socket__create},
        {"_destroy", _sk_NetComponents_Socket__destroy},
    };
    for (const auto &op : kOperations) registry->ops->register_operation(registry, op.name, op.handler);
}

// The four handlers must all be the SocketInputStream ones: passing a SocketInputStreamImpl to a
// Socket handler would treat an empty object as a SocketImpl.
QEL_EXPORT void _sk_NetComponents_SocketInputStream(OrvSkeletonRegistry *registry) {
    registry->ops->register_operation(registry, "readIntoBuffer", _sk_NetComponents_SocketInputStream_readIntoBuffer);
    registry->ops->register_operation(registry, "read", _sk_NetComponents_SocketInputStream_read);
    registry->ops->register_operation(registry, "_create", _sk_NetComponents_SocketInputStream__create);
    registry->ops->register_operation(registry, "_destroy", _sk_NetComponents_SocketInputStream__destroy);
}

// Registers the writing half in the same way, with SocketOutputStreamImpl as the servant type
// throughout.
QEL_EXPORT void _sk_NetComponents_SocketOutputStream(OrvSkeletonRegistry *registry) {
    registry->ops->register_operation(registry, "writeFromBuffer",
                                      _sk_NetComponents_SocketOutputStream_writeFromBuffer);
    registry->ops->register_operation(registry, "write", _sk_NetComponents_SocketOutputStream_write);
    registry->ops->register_operation(registry, "_create", _sk_NetComponents_SocketOutputStream__create);
    registry->ops->register_operation(registry, "_destroy", _sk_NetComponents_SocketOutputStream__destroy);
}

}  // extern "C"
