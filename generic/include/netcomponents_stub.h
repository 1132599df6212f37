// What the NetComponents socket and stream proxies share: the exceptions
// every operation declares, in the order a reply's id is compared with
// them, and the operations themselves as stub steps.
#ifndef NETCOMPONENTS_STUB_H
#define NETCOMPONENTS_STUB_H

#include "NetComponents_TransportException.h"
#include "QelSecurity_SSLException.h"
#include "QelSecurity_TransportException.h"
#include "XDT_Binary.h"
#include "qel_stub.h"

namespace netcomponents_stub {

// Turns four socket operations into calls on a target object. Each function passes qel_stub::call
// the operation name, this exception table, a step that writes the arguments and a step for the
// reply. The order of writes inside a step is the request layout, so it must stay as the receiver
// reads it. The functions keep no state between calls.
inline constexpr qel_stub::Declared kSocketDeclared[] = {
    {NetComponents_TransportException::kRepositoryId, qel_stub::raise_declared<NetComponents_TransportException>},
    {QelSecurity_TransportException::kRepositoryId, qel_stub::raise_declared<QelSecurity_TransportException>},
    {QelSecurity_SSLException::kRepositoryId, qel_stub::raise_declared<QelSecurity_SSLException>},
};

// length travels in and comes back at once, whatever the status.
inline void readIntoBuffer(OrvObjectRef *target, const char *log_format, CORBA::Long &length,
                           const XDT_Binary &buffer) {
    qel_stub::call(
        target, "readIntoBuffer", log_format, kSocketDeclared,
        [&](OrvStream *s) {
            qel_stub::write_long(s, length);
            // The buffer only travels out: the reply step reads a length and no octets, so the
            // caller's buffer is unchanged.
            buffer._marshal(s);
        },
        [&](OrvStream *s) {
            length = qel_stub::read_long(s);
            return qel_stub::Nothing{};
        });
}

// The reply is read into a new XDT_Binary, and release gives it up as a bare pointer: the caller
// must delete it or put it in a Binary_var.
inline XDT_Binary *read(OrvObjectRef *target, const char *log_format, CORBA::Long minLength,
                        CORBA::Long maxLength) {
    return qel_stub::call(
               target, "read", log_format, kSocketDeclared,
               [&](OrvStream *s) {
                   qel_stub::write_long(s, minLength);
                   qel_stub::write_long(s, maxLength);
               },
               qel_stub::read_new<XDT_Binary>)
        .release();
}

inline void writeFromBuffer(OrvObjectRef *target, const char *log_format, CORBA::Long length,
                            const XDT_Binary &buffer) {
    qel_stub::call(
        target, "writeFromBuffer", log_format, kSocketDeclared,
        [&](OrvStream *s) {
            // Sent apart from the buffer's own length, which the octet sequence carries itself;
            // the two are not compared here.
            qel_stub::write_long(s, length);
            buffer._marshal(s);
        },
        qel_stub::read_nothing);
}

// Takes no separate length: data goes out whole, up to its own length().
inline void write(OrvObjectRef *target, const char *log_format, const XDT_Binary &data) {
    qel_stub::call(
        target, "write", log_format, kSocketDeclared, [&](OrvStream *s) { data._marshal(s); },
        qel_stub::read_nothing);
}

}  // namespace netcomponents_stub

#endif  // NETCOMPONENTS_STUB_H
