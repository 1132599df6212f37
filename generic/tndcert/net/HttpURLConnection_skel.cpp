// The skeleton of NetComponents::HttpURLConnection: one dispatch function
// per operation and the registrar that registers them in interface order.
#include "HttpURLConnection_skel.h"

#include "HttpURLConnectionImpl.h"
#include "httphead.h"
#include "netskeleton.h"
#include "qel_export.h"
#include "sslsecret.h"

namespace {

using Impl = HttpURLConnectionImpl;
using IllegalAccess = NetComponents_IllegalAccessException;
using InvalidProperty = NetComponents_InvalidPropertyException;
using InvalidValue = NetComponents_InvalidValueException;
using Protocol = NetComponents_ProtocolException;
using Transport = NetComponents_TransportException;

// The shapes that several operations share.

template <CORBA::Boolean (Impl::*Get)()>
void boolean_getter(OrvStream *s, void *servant) {
    // Starts at 0 so that the reply holds a defined value even when dispatch returns true without
    // having called the servant.
    CORBA::Boolean result = 0;
    // Get is a template argument, so each operation gets its own instance and nothing has to be
    // looked up at run time. When dispatch returns false, no result is written here.
    if (netskel::dispatch<Impl>(s, servant, [&](Impl &impl) { result = (impl.*Get)(); }))
        netskel::write_boolean(s, result);
}

// Declared comes last so that an operation names its setter first and then the exception types it
// hands to dispatch. The list may be empty, as it is for setDefaultUseCaches.
template <void (Impl::*Set)(CORBA::Boolean), class... Declared>
void boolean_setter(OrvStream *s, void *servant) {
    // Arguments are taken off the stream before dispatch, so they are consumed whether or not the
    // servant gets called.
    const CORBA::Boolean value = netskel::read_boolean(s);
    netskel::dispatch<Impl, Declared...>(s, servant, [&](Impl &impl) { (impl.*Set)(value); });
}

// The servant returns an owned string. The String_var takes it over and frees it on return, after
// the write.
template <char *(Impl::*Get)()>
void string_getter(OrvStream *s, void *servant) {
    CORBA::String_var result;
    if (netskel::dispatch<Impl>(s, servant, [&](Impl &impl) { result = (impl.*Get)(); }))
        netskel::write_string(s, result);
}

// A result of a generated type (string value, instant, binary): written
// only when the servant produced one; then done(result) runs before it is
// freed.
template <class T, class... Declared, class Call, class Done>
void value_result_then(OrvStream *s, void *servant, Call call, Done done) {
    // Owns what the servant returned until this function ends, which keeps the object alive
    // through both the write and done.
    orv::Var<T> result;
    // Tells a servant that was called from one that was skipped, which the result of dispatch
    // alone does not show.
    bool ran = false;
    // Three things must hold before a value is written: dispatch allows a reply, the servant ran,
    // and it returned an object. Otherwise the value is left out altogether, with no empty object
    // in its place.
    if (netskel::dispatch<Impl, Declared...>(s, servant, [&](Impl &impl) { result = call(impl); }, &ran) && ran &&
        result.in())
        result->_marshal(s);
    // Stands outside the condition above, so a result that was produced but not written still
    // reaches done.
    if (result.in()) done(*result.in());
}

// Call is deduced from the argument, so whatever the caller spells out after T goes to the
// Declared list.
template <class T, class... Declared, class Call>
void value_result(OrvStream *s, void *servant, Call call) {
    value_result_then<T, Declared...>(s, servant, call, [](T &) {});
}

// T has to come before Get, because the type of the member pointer depends on it.
template <class T, T *(Impl::*Get)(), class... Declared>
void value_getter(OrvStream *s, void *servant) {
    value_result<T, Declared...>(s, servant, [](Impl &impl) { return (impl.*Get)(); });
}

// The index goes to the servant unchecked. With three header fields, index 3 or -1 gives a string
// value with isNull set, not an exception and not a null pointer, so the reply still carries a
// value.
template <XDT_StringValue *(Impl::*Get)(CORBA::Long)>
void field_by_index(OrvStream *s, void *servant) {
    const CORBA::Long index = netskel::read_long(s);
    value_result<XDT_StringValue>(s, servant, [&](Impl &impl) { return (impl.*Get)(index); });
}

// A name that matches no field also comes back as an object with isNull set, so it is written like
// any other answer. The servant borrows name, which is freed when this function returns.
template <XDT_StringValue *(Impl::*Get)(const char *), class... Declared>
void value_by_name(OrvStream *s, void *servant) {
    CORBA::String_var name;
    netskel::read_string(s, name);
    value_result<XDT_StringValue, Declared...>(s, servant, [&](Impl &impl) { return (impl.*Get)(name); });
}

// A request property's value by name; the copy of a credential's value
// is wiped once it is written.
template <XDT_StringValue *(Impl::*Get)(const char *), class... Declared>
void property_by_name(OrvStream *s, void *servant) {
    // Both lambdas below hold name by reference: the first to look the property up, the second to
    // decide on the wipe once the answer has been written.
    CORBA::String_var name;
    netskel::read_string(s, name);
    value_result_then<XDT_StringValue, Declared...>(
        s, servant, [&](Impl &impl) { return (impl.*Get)(name); },
        [&](XDT_StringValue &answer) {
            if (httphead::is_credential(name)) sslWipeText(answer.value.in());
        });
}

// A request property set; the value received for a credential is wiped
// before it is freed.
template <void (Impl::*Set)(const char *, const char *), class... Declared>
void name_value_setter(OrvStream *s, void *servant) {
    // The order of the two reads is the order on the stream, name and then value. Swapping them
    // would store each under the other.
    CORBA::String_var name;
    CORBA::String_var value;
    netskel::read_string(s, name);
    netskel::read_string(s, value);
    netskel::dispatch<Impl, Declared...>(s, servant, [&](Impl &impl) { (impl.*Set)(name, value); });
    // The result of dispatch is not consulted, so a value the servant refused is treated like one
    // it took. The test by name is the same one buildRequest uses to hold credentials back from a
    // host other than the caller's.
    if (httphead::is_credential(name)) sslWipeText(value);
}

// The getter is an ordinary argument here, which leaves the template arguments to the exception
// types alone. An operation without them writes long_getter<>.
template <class... Declared>
void long_getter(OrvStream *s, void *servant, CORBA::Long (Impl::*get)()) {
    CORBA::Long result = 0;
    if (netskel::dispatch<Impl, Declared...>(s, servant, [&](Impl &impl) { result = (impl.*get)(); }))
        netskel::write_long(s, result);
}

// A stream reference: nil when the servant was skipped.
template <class P, P *(Impl::*Get)(), class... Declared>
void stream_getter(OrvStream *s, void *servant) {
    // Unlike value_result_then, there is no check that the servant ran: a reply here always holds
    // a reference, if only a nil one. The servant's stream is the connection's own socket narrowed
    // to the stream interface, so reading or writing it moves the same socket the exchange uses.
    orv::ProxyVar<P, false> result;
    if (netskel::dispatch<Impl, Declared...>(s, servant, [&](Impl &impl) { result = (impl.*Get)(); }))
        qel_stub::writeObjectReference(s, result.in());
}

}  // namespace

extern "C" {

// With input switched off, connect reads the body and releases the connection itself, and
// getInputStream refuses.
void _sk_NetComponents_HttpURLConnection_setDoInput(OrvStream *s, void *p) {
    boolean_setter<&Impl::setDoInput, IllegalAccess>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getDoInput(OrvStream *s, void *p) { boolean_getter<&Impl::getDoInput>(s, p); }
// With output switched on, connect returns once the request head is sent, so that the caller can
// write a body. The response head is then read by the first operation that needs it.
void _sk_NetComponents_HttpURLConnection_setDoOutput(OrvStream *s, void *p) {
    boolean_setter<&Impl::setDoOutput, IllegalAccess>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getDoOutput(OrvStream *s, void *p) {
    boolean_getter<&Impl::getDoOutput>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setAllowUserInteraction(OrvStream *s, void *p) {
    boolean_setter<&Impl::setAllowUserInteraction, IllegalAccess>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getAllowUserInteraction(OrvStream *s, void *p) {
    boolean_getter<&Impl::getAllowUserInteraction>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setUseCaches(OrvStream *s, void *p) {
    boolean_setter<&Impl::setUseCaches, IllegalAccess>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getUseCaches(OrvStream *s, void *p) {
    boolean_getter<&Impl::getUseCaches>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setIfModifiedSince(OrvStream *s, void *p) {
    // Lives only for this call, and the servant sees it by reference.
    XDT_TimeInstant t;
    t._unmarshal(s);
    netskel::dispatch<Impl, IllegalAccess>(s, p, [&](Impl &impl) { impl.setIfModifiedSince(t); });
}
void _sk_NetComponents_HttpURLConnection_getIfModifiedSince(OrvStream *s, void *p) {
    value_getter<XDT_TimeInstant, &Impl::getIfModifiedSince>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getDefaultUseCaches(OrvStream *s, void *p) {
    boolean_getter<&Impl::getDefaultUseCaches>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setDefaultUseCaches(OrvStream *s, void *p) {
    boolean_setter<&Impl::setDefaultUseCaches>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setRequestProperty(OrvStream *s, void *p) {
    name_value_setter<&Impl::setRequestProperty, InvalidProperty, InvalidValue, IllegalAccess>(s, p);
}
// Goes through property_by_name, not value_by_name, because a request property can be a
// credential.
void _sk_NetComponents_HttpURLConnection_getRequestProperty(OrvStream *s, void *p) {
    property_by_name<&Impl::getRequestProperty, InvalidProperty>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setRequestMethod(OrvStream *s, void *p) {
    CORBA::String_var method;
    netskel::read_string(s, method);
    netskel::dispatch<Impl, Protocol, IllegalAccess>(s, p, [&](Impl &impl) { impl.setRequestMethod(method); });
}
void _sk_NetComponents_HttpURLConnection_getRequestMethod(OrvStream *s, void *p) {
    string_getter<&Impl::getRequestMethod>(s, p);
}
// May block: the first response operation after the request reads the head from the socket. It
// does not connect first.
void _sk_NetComponents_HttpURLConnection_getResponseCode(OrvStream *s, void *p) {
    long_getter<Transport>(s, p, &Impl::getResponseCode);
}
void _sk_NetComponents_HttpURLConnection_getResponseMessage(OrvStream *s, void *p) {
    value_getter<XDT_StringValue, &Impl::getResponseMessage, Transport>(s, p);
}
// Does nothing on a connection that is not open. Otherwise the stored answer goes too, so header
// fields and body must be fetched before this call.
void _sk_NetComponents_HttpURLConnection_disconnect(OrvStream *s, void *p) {
    netskel::dispatch<Impl, Transport>(s, p, [](Impl &impl) { impl.disconnect(); });
}
void _sk_NetComponents_HttpURLConnection_usingProxy(OrvStream *s, void *p) { boolean_getter<&Impl::usingProxy>(s, p); }
void _sk_NetComponents_HttpURLConnection_getErrorStream(OrvStream *s, void *p) {
    stream_getter<NetComponents_SocketInputStream, &Impl::getErrorStream, Transport>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getContent(OrvStream *s, void *p) {
    // Written from the connection's own body: a body may be large.
    const XDT_Binary *held = nullptr;
    // Needed because a null body has a meaning of its own below and so cannot also stand for a
    // skipped servant.
    bool ran = false;
    if (!netskel::dispatch<Impl, Transport>(s, p, [&](Impl &impl) { held = impl.heldContent(); }, &ran) || !ran)
        return;
    // The body is borrowed and must not be freed here. The pointer holds only until the connection
    // replaces or clears its answer.
    if (held) {
        held->_marshal(s);
    } else {
        // Null means a status that carries no body, such as 204 or 304. The caller still expects a
        // binary, so one of length 0 is written.
        const XDT_Binary none;
        none._marshal(s);
    }
}
// The same index given to getHeaderFieldName yields the name that belongs to this value.
void _sk_NetComponents_HttpURLConnection_getHeaderFieldByLong(OrvStream *s, void *p) {
    field_by_index<&Impl::getHeaderFieldByLong>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getHeaderFieldName(OrvStream *s, void *p) {
    field_by_index<&Impl::getHeaderFieldName>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getHeaderFieldDate(OrvStream *s, void *p) {
    CORBA::String_var name;
    netskel::read_string(s, name);
    // Comes after the name on the stream. The servant returns a copy of it when the field is
    // absent or its date cannot be parsed.
    XDT_TimeInstant fallback;
    fallback._unmarshal(s);
    value_result<XDT_TimeInstant>(s, p, [&](Impl &impl) { return impl.getHeaderFieldDate(name, fallback); });
}
void _sk_NetComponents_HttpURLConnection_getHeaderFieldInt(OrvStream *s, void *p) {
    CORBA::String_var name;
    netskel::read_string(s, name);
    // Used only when the field is absent. A value without leading digits gives 0, "12abc" gives
    // 12, and 9999999999 is clamped to 2147483647.
    const CORBA::Long fallback = netskel::read_long(s);
    CORBA::Long result = 0;
    if (netskel::dispatch<Impl>(s, p, [&](Impl &impl) { result = impl.getHeaderFieldInt(name, fallback); }))
        netskel::write_long(s, result);
}
// Where a field occurs more than once, the first one answers.
void _sk_NetComponents_HttpURLConnection_getHeaderFieldByString(OrvStream *s, void *p) {
    value_by_name<&Impl::getHeaderFieldByString>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getLastModified(OrvStream *s, void *p) {
    value_getter<XDT_TimeInstant, &Impl::getLastModified>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getDate(OrvStream *s, void *p) {
    value_getter<XDT_TimeInstant, &Impl::getDate>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getExpiration(OrvStream *s, void *p) {
    value_getter<XDT_TimeInstant, &Impl::getExpiration>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getContentEncoding(OrvStream *s, void *p) {
    value_getter<XDT_StringValue, &Impl::getContentEncoding>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getContentType(OrvStream *s, void *p) {
    value_getter<XDT_StringValue, &Impl::getContentType>(s, p);
}
// The result is -1 when no length was announced and also when it does not fit: 3000000000 is
// reported as -1.
void _sk_NetComponents_HttpURLConnection_getContentLength(OrvStream *s, void *p) {
    long_getter<>(s, p, &Impl::getContentLength);
}
void _sk_NetComponents_HttpURLConnection_getProtocol(OrvStream *s, void *p) { string_getter<&Impl::getProtocol>(s, p); }
void _sk_NetComponents_HttpURLConnection_getHost(OrvStream *s, void *p) { string_getter<&Impl::getHost>(s, p); }
void _sk_NetComponents_HttpURLConnection_getPort(OrvStream *s, void *p) { string_getter<&Impl::getPort>(s, p); }
void _sk_NetComponents_HttpURLConnection_getURI(OrvStream *s, void *p) { string_getter<&Impl::getURI>(s, p); }
// One call covers the request, the response head and any redirects, so it can open several
// connections in turn before it returns.
void _sk_NetComponents_HttpURLConnection_connect(OrvStream *s, void *p) {
    netskel::dispatch<Impl, Transport>(s, p, [](Impl &impl) { impl.connect(); });
}
void _sk_NetComponents_HttpURLConnection_getFollowRedirects(OrvStream *s, void *p) {
    boolean_getter<&Impl::getFollowRedirects>(s, p);
}
// Governs answers 300, 301 and 302. A 305 counts as a redirect whatever this is set to.
void _sk_NetComponents_HttpURLConnection_setFollowRedirects(OrvStream *s, void *p) {
    boolean_setter<&Impl::setFollowRedirects>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getDefaultRequestProperty(OrvStream *s, void *p) {
    property_by_name<&Impl::getDefaultRequestProperty>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setDefaultRequestProperty(OrvStream *s, void *p) {
    name_value_setter<&Impl::setDefaultRequestProperty, InvalidProperty, InvalidValue>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getDefaultAllowUserInteraction(OrvStream *s, void *p) {
    boolean_getter<&Impl::getDefaultAllowUserInteraction>(s, p);
}
void _sk_NetComponents_HttpURLConnection_setDefaultAllowUserInteraction(OrvStream *s, void *p) {
    boolean_setter<&Impl::setDefaultAllowUserInteraction>(s, p);
}
void _sk_NetComponents_HttpURLConnection_getOutputStream(OrvStream *s, void *p) {
    stream_getter<NetComponents_SocketOutputStream, &Impl::getOutputStream, Transport, IllegalAccess>(s, p);
}
// The head is read first and never past its blank line, so when the body has not been read yet the
// stream begins at its first octet.
void _sk_NetComponents_HttpURLConnection_getInputStream(OrvStream *s, void *p) {
    stream_getter<NetComponents_SocketInputStream, &Impl::getInputStream, Transport, IllegalAccess>(s, p);
}
// All three parts travel as strings, the port included, in the order host, port, uri.
void _sk_NetComponents_HttpURLConnection_setURLByPart(OrvStream *s, void *p) {
    CORBA::String_var host;
    CORBA::String_var port;
    CORBA::String_var uri;
    netskel::read_string(s, host);
    netskel::read_string(s, port);
    netskel::read_string(s, uri);
    netskel::dispatch<Impl, InvalidProperty, IllegalAccess>(s, p,
                                                            [&](Impl &impl) { impl.setURLByPart(host, port, uri); });
}
void _sk_NetComponents_HttpURLConnection_setURL(OrvStream *s, void *p) {
    CORBA::String_var url;
    netskel::read_string(s, url);
    netskel::dispatch<Impl, IllegalAccess>(s, p, [&](Impl &impl) { impl.setURL(url); });
}
// The second argument is a slot here, where the other handlers receive an existing servant.
void _sk_NetComponents_HttpURLConnection__create(OrvStream *s, void *slot) { netskel::create<Impl>(s, slot); }
void _sk_NetComponents_HttpURLConnection__destroy(OrvStream *s, void *p) { netskel::destroy<Impl>(s, p); }

}  // extern "C"

// A new operation needs a handler, a row at its place in the interface and a higher count. Too
// many rows do not compile, but too few do: the rest would be null entries, which the loop below
// would register as well. Creation and destruction are not listed because the registrar adds them
// by itself.
const HttpOperation kHttpURLConnectionOperations[kHttpURLConnectionOperationCount] = {
    {"setDoInput", _sk_NetComponents_HttpURLConnection_setDoInput},
    {"getDoInput", _sk_NetComponents_HttpURLConnection_getDoInput},
    {"setDoOutput", _sk_NetComponents_HttpURLConnection_setDoOutput},
    {"getDoOutput", _sk_NetComponents_HttpURLConnection_getDoOutput},
    {"setAllowUserInteraction", _sk_NetComponents_HttpURLConnection_setAllowUserInteraction},
    {"getAllowUserInteraction", _sk_NetComponents_HttpURLConnection_getAllowUserInteraction},
    {"setUseCaches", _sk_NetComponents_HttpURLConnection_setUseCaches},
    {"getUseCaches", _sk_NetComponents_HttpURLConnection_getUseCaches},
    {"setIfModifiedSince", _sk_NetComponents_HttpURLConnection_setIfModifiedSince},
    {"getIfModifiedSince", _sk_NetComponents_HttpURLConnection_getIfModifiedSince},
    {"getDefaultUseCaches", _sk_NetComponents_HttpURLConnection_getDefaultUseCaches},
    {"setDefaultUseCaches", _sk_NetComponents_HttpURLConnection_setDefaultUseCaches},
    {"setRequestProperty", _sk_NetComponents_HttpURLConnection_setRequestProperty},
    {"getRequestProperty", _sk_NetComponents_HttpURLConnection_getRequestProperty},
    {"setRequestMethod", _sk_NetComponents_HttpURLConnection_setRequestMethod},
    {"getRequestMethod", _sk_NetComponents_HttpURLConnection_getRequestMethod},
    {"getResponseCode", _sk_NetComponents_HttpURLConnection_getResponseCode},
    {"getResponseMessage", _sk_NetComponents_HttpURLConnection_getResponseMessage},
    {"disconnect", _sk_NetComponents_HttpURLConnection_disconnect},
    {"usingProxy", _sk_NetComponents_HttpURLConnection_usingProxy},
    {"getErrorStream", _sk_NetComponents_HttpURLConnection_getErrorStream},
    {"getContent", _sk_NetComponents_HttpURLConnection_getContent},
    {"getHeaderFieldByLong", _sk_NetComponents_HttpURLConnection_getHeaderFieldByLong},
    {"getHeaderFieldName", _sk_NetComponents_HttpURLConnection_getHeaderFieldName},
    {"getHeaderFieldDate", _sk_NetComponents_HttpURLConnection_getHeaderFieldDate},
    {"getHeaderFieldInt", _sk_NetComponents_HttpURLConnection_getHeaderFieldInt},
    {"getHeaderFieldByString", _sk_NetComponents_HttpURLConnection_getHeaderFieldByString},
    {"getLastModified", _sk_NetComponents_HttpURLConnection_getLastModified},
    {"getDate", _sk_NetComponents_HttpURLConnection_getDate},
    {"getExpiration", _sk_NetComponents_HttpURLConnection_getExpiration},
    {"getContentEncoding", _sk_NetComponents_HttpURLConnection_getContentEncoding},
    {"getContentType", _sk_NetComponents_HttpURLConnection_getContentType},
    {"getContentLength", _sk_NetComponents_HttpURLConnection_getContentLength},
    {"getProtocol", _sk_NetComponents_HttpURLConnection_getProtocol},
    {"getHost", _sk_NetComponents_HttpURLConnection_getHost},
    {"getPort", _sk_NetComponents_HttpURLConnection_getPort},
    {"getURI", _sk_NetComponents_HttpURLConnection_getURI},
    {"connect", _sk_NetComponents_HttpURLConnection_connect},
    {"getFollowRedirects", _sk_NetComponents_HttpURLConnection_getFollowRedirects},
    {"setFollowRedirects", _sk_NetComponents_HttpURLConnection_setFollowRedirects},
    {"getDefaultRequestProperty", _sk_NetComponents_HttpURLConnection_getDefaultRequestProperty},
    {"setDefaultRequestProperty", _sk_NetComponents_HttpURLConnection_setDefaultRequestProperty},
    {"getDefaultAllowUserInteraction", _sk_NetComponents_HttpURLConnection_getDefaultAllowUserInteraction},
    {"setDefaultAllowUserInteraction", _sk_NetComponents_HttpURLConnection_setDefaultAllowUserInteraction},
    {"getOutputStream", _sk_NetComponents_HttpURLConnection_getOutputStream},
    {"getInputStream", _sk_NetComponents_HttpURLConnection_getInputStream},
    {"setURLByPart", _sk_NetComponents_HttpURLConnection_setURLByPart},
    {"setURL", _sk_NetComponents_HttpURLConnection_setURL},
};

// The entry point that ties the names to the handlers. It keeps nothing of its own, and the names
// it passes are string literals, which last as long as the library is loaded.
extern "C" QEL_EXPORT void _sk_NetComponents_HttpURLConnection(OrvSkeletonRegistry *registry) {
    for (const HttpOperation &op : kHttpURLConnectionOperations)
        registry->ops->register_operation(registry, op.name, op.handler);
    // These two follow the table, so the interface's operations keep their positions from the
    // first registration on.
    registry->ops->register_operation(registry, "_create", _sk_NetComponents_HttpURLConnection__create);
    registry->ops->register_operation(registry, "_destroy", _sk_NetComponents_HttpURLConnection__destroy);
}
