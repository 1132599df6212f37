// The skeleton of NetComponents::HttpsURLConnection: the 48 operations of
// the HTTP connection with their own dispatch functions, then the five the
// HTTPS connection adds, _create and _destroy.  The ORB holds the servant
// as an HttpURLConnectionImpl, as the shared dispatch functions take it.
#include "HttpURLConnection_skel.h"
#include "HttpsURLConnectionImpl.h"
#include "netskeleton.h"
#include "qel_export.h"
#include "sslsecret.h"

namespace {

using Base = HttpURLConnectionImpl;
using Impl = HttpsURLConnectionImpl;
using InvalidProperty = QelSecurity_InvalidPropertyException;
using InvalidValue = QelSecurity_InvalidValueException;

// The downcast holds because _create here is netskel::create<Impl, Base>, so a servant behind
// these handlers is an HttpsURLConnectionImpl. The parameter is a Base because the stored address
// is that of the Base part; Impl is reached from there, not straight from the void pointer.
Impl &https(Base &servant) { return static_cast<Impl &>(servant); }

void getSessionInfo(OrvStream *s, void *servant) {
    orv::ProxyVar<QelSecurity_SSLSessionInfo, false> result;
    if (netskel::dispatch<Base, NetComponents_TransportException, QelSecurity_SSLException>(
            s, servant, [&](Base &impl) { result = https(impl).getSessionInfo(); }))
        qel_stub::writeObjectReference(s, result.in());
}

// Both strings are taken off the stream before the servant runs. The operation has no result, so
// what dispatch returns is not looked at.
void setSSLProperty(OrvStream *s, void *servant) {
    SSLPropertyArguments in;
    in.read(s);
    netskel::dispatch<Base, InvalidProperty, InvalidValue>(
        s, servant, [&](Base &impl) { https(impl).setSSLProperty(in.name, in.value); });
}

// The servant returns a fresh copy of the value, which result owns and frees once it has been
// written.
void getSSLProperty(OrvStream *s, void *servant) {
    CORBA::String_var name;
    CORBA::String_var result;
    netskel::read_string(s, name);
    if (netskel::dispatch<Base, InvalidProperty>(s, servant,
                                                 [&](Base &impl) { result = https(impl).getSSLProperty(name); }))
        netskel::write_string(s, result);
}

void setGlobalProperty(OrvStream *s, void *servant) {
    SSLPropertyArguments in;
    in.read(s);
    CORBA::String_var result;
    if (netskel::dispatch<Base, InvalidProperty, InvalidValue>(
            s, servant, [&](Base &impl) { result = https(impl).setGlobalProperty(in.name, in.value); }))
        netskel::write_string(s, result);
}

void getGlobalProperty(OrvStream *s, void *servant) {
    CORBA::String_var name;
    QelSecurity::StringSeq_var result;
    // Tells a servant that ran from one that was skipped. The string operations can write an unset
    // result, but an unset sequence has no object to marshal, so success from dispatch is not
    // enough here.
    bool ran = false;
    netskel::read_string(s, name);
    // A skipped servant produced no sequence: nothing is written.
    if (netskel::dispatch<Base, InvalidProperty>(
            s, servant, [&](Base &impl) { result = https(impl).getGlobalProperty(name); }, &ran) &&
        ran && result.in())
        result->_marshal(s);
}

// Goes through Base, the type the servant was stored as. The destructor is virtual, so deleting a
// Base * still runs the HTTPS one, which wipes the stored secrets.
void destroy(OrvStream *s, void *servant) { netskel::destroy<Base>(s, servant); }

constexpr HttpOperation kAdded[] = {
    {"getSessionInfo", getSessionInfo},       {"setSSLProperty", setSSLProperty},
    {"getSSLProperty", getSSLProperty},       {"setGlobalProperty", setGlobalProperty},
    {"getGlobalProperty", getGlobalProperty}, {"_create", netskel::create<Impl, Base>},
    {"_destroy", destroy},
};

}  // namespace

extern "C" QEL_EXPORT void _sk_NetComponents_HttpsURLConnection(OrvSkeletonRegistry *registry) {
    for (const HttpOperation &op : kHttpURLConnectionOperations)
        registry->ops->register_operation(registry, op.name, op.handler);
    // Comes second to keep interface order: 48 inherited operations, then these seven, 55 in all.
    for (const HttpOperation &op : kAdded) registry->ops->register_operation(registry, op.name, op.handler);
}
