// The skeleton of QelSecurity::SSLServiceProvider.
#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_InvalidValueException.h"
#include "SSLServiceProviderImpl.h"
#include "qel_export.h"
#include "sslsecret.h"
#include "sslskeleton.h"

namespace {

// The cast is unchecked: servant must point to an SSLServiceProviderImpl, the type that the
// _create row below is instantiated with.
SSLServiceProviderImpl &servant_of(void *servant) { return *static_cast<SSLServiceProviderImpl *>(servant); }

void dispatch_setGlobalProperty(OrvStream *s, void *servant) {
    SSLPropertyArguments in;
    in.read(s);
    sslskel::end_in_args(s);
    CORBA::String_var result;
    // A stream already in error skips the call, so no setting changes on badly read arguments, and
    // write_string then gets a null result. When run answers false the dispatcher adds no string
    // to the stream.
    if (s->status == 0 && !sslskel::run<QelSecurity_InvalidPropertyException, QelSecurity_InvalidValueException>(
                              s, [&] { result = servant_of(servant).setGlobalProperty(in.name.in(), in.value.in()); }))
        return;
    sslskel::write_string(s, result.in());
}

void dispatch_getGlobalProperty(OrvStream *s, void *servant) {
    CORBA::String_var name;
    sslskel::read_string(s, name);
    sslskel::end_in_args(s);
    if (s->status != 0) return;  // no sequence was produced
    // The _var owns the new sequence and frees it after it has been marshalled.
    QelSecurity::StringSeq_var result;
    if (!sslskel::run<QelSecurity_InvalidPropertyException>(
            s, [&] { result = servant_of(servant).getGlobalProperty(name.in()); }))
        return;
    result->_marshal(s);
}

// This table is all that register_all is given, so an operation without a row here is not
// registered.
const sslskel::Operation kOperations[] = {
    {"setGlobalProperty", dispatch_setGlobalProperty},
    {"getGlobalProperty", dispatch_getGlobalProperty},
    {"_create", sslskel::create<SSLServiceProviderImpl>},
    {"_destroy", sslskel::destroy<SSLServiceProviderImpl>},
};

}  // namespace

extern "C" QEL_EXPORT void _sk_QelSecurity_SSLServiceProvider(OrvSkeletonRegistry *registry) {
    sslskel::register_all(registry, kOperations);
}
