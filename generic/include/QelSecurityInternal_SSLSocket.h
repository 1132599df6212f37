// QelSecurityInternal::SSLSocket: the client proxy of the SSL socket
// component, one client SSL connection over TCP.  The 4-octet sequences
// of readIntoBuffer and writeFromBuffer name a buffer of the caller's
// process (a hand-over handle); they are meaningful only in-process.
#ifndef QELSECURITYINTERNAL_SSLSOCKET_H
#define QELSECURITYINTERNAL_SSLSOCKET_H

#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_InvalidValueException.h"
#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_SSLException.h"
#include "QelSecurity_SSLSessionInfo.h"
#include "QelSecurity_TransportException.h"
#include "qel_stub.h"

// Sends each socket operation as a request through one stub call, which takes the operation name,
// a table of declared exceptions, a function that writes the arguments and one that reads the
// result. Connection, data and session-information operations share one table of transport and SSL
// exceptions; the two property operations bring their own. Results that are objects or text leave
// their temporary holders by release, so ownership passes to the caller.
class QelSecurityInternal_SSLSocket : public virtual CORBA_Object {
    QEL_PROXY_COMMON(QelSecurityInternal_SSLSocket, "QelSecurityInternal_SSLSocket*",
                     "IDL:QelSecurityInternal/SSLSocket:1.0")

    static constexpr qel_stub::Declared kConnectionExceptions[] = {
        {QelSecurity_TransportException::kRepositoryId, qel_stub::raise_declared<QelSecurity_TransportException>},
        {QelSecurity_SSLException::kRepositoryId, qel_stub::raise_declared<QelSecurity_SSLException>},
    };

    virtual void open(const char *host, const char *port, CORBA::Boolean flag) {
        qel_stub::call(
            _reference(), "open", "QelSecurityInternal::SSLSocket::open -- unknown user exception '%.100s'",
            kConnectionExceptions,
            [&](OrvStream *s) {
                // The order host, port, flag is the wire order. Swapping the two strings would
                // still compile and marshal, but the receiver would take one for the other.
                qel_stub::write_string(s, host);
                qel_stub::write_string(s, port);
                qel_stub::write_boolean(s, flag);
            },
            qel_stub::read_nothing);
    }
    virtual void close(CORBA::Boolean force) {
        qel_stub::call(
            _reference(), "close", "QelSecurityInternal::SSLSocket::close -- unknown user exception '%.100s'",
            kConnectionExceptions, [&](OrvStream *s) { qel_stub::write_boolean(s, force); }, qel_stub::read_nothing);
    }
    virtual void readIntoBuffer(CORBA::Long &length, const QelSecurity_OctetSeq &address) {
        // The length goes both ways: the old value is sent in the request and the reply's value
        // then replaces it. With 4096 on entry and 512 in the reply, the caller's variable ends as
        // 512. If the call throws, the assignment is not reached and the variable keeps 4096.
        length = qel_stub::call(
            _reference(), "readIntoBuffer",
            "QelSecurityInternal::SSLSocket::readIntoBuffer -- unknown user exception '%.100s'",
            kConnectionExceptions,
            [&](OrvStream *s) {
                qel_stub::write_long(s, length);
                // Only the handle is marshalled, and the reply brings back just a length, so the
                // octets read never travel in the message.
                address._marshal(s);
            },
            qel_stub::read_long);
    }
    virtual void writeFromBuffer(CORBA::Long length, const QelSecurity_OctetSeq &address) {
        // Unlike readIntoBuffer, the length is taken by value and no count comes back; the caller
        // learns of a failure only through an exception.
        qel_stub::call(
            _reference(), "writeFromBuffer",
            "QelSecurityInternal::SSLSocket::writeFromBuffer -- unknown user exception '%.100s'",
            kConnectionExceptions,
            [&](OrvStream *s) {
                qel_stub::write_long(s, length);
                address._marshal(s);
            },
            qel_stub::read_nothing);
    }
    // A new sequence of the octets read; the caller deletes it.
    virtual QelSecurity_OctetSeq *read(CORBA::Long minimum, CORBA::Long maximum) {
        // Both bounds are sent as given, with no check here that the minimum is not above the
        // maximum. The octets come back inside the reply, so this form does not depend on a buffer
        // handle.
        return qel_stub::call(
                   _reference(), "read", "QelSecurityInternal::SSLSocket::read -- unknown user exception '%.100s'",
                   kConnectionExceptions,
                   [&](OrvStream *s) {
                       qel_stub::write_long(s, minimum);
                       qel_stub::write_long(s, maximum);
                   },
                   qel_stub::read_new<QelSecurity_OctetSeq>)
            .release();
    }
    virtual void write(const QelSecurity_OctetSeq &data) {
        // The sequence is marshalled whole and brings its own length, so no separate count is sent
        // as in writeFromBuffer.
        qel_stub::call(
            _reference(), "write", "QelSecurityInternal::SSLSocket::write -- unknown user exception '%.100s'",
            kConnectionExceptions, [&](OrvStream *s) { data._marshal(s); }, qel_stub::read_nothing);
    }
    // A new proxy of the session information; the caller releases it.
    virtual QelSecurity_SSLSessionInfo *getSessionInfo() {
        // The request has no arguments, hence the empty writer. The reply holds an object
        // reference, from which a proxy of the public session-information type is made, not of the
        // internal one.
        return qel_stub::call(
                   _reference(), "getSessionInfo",
                   "QelSecurityInternal::SSLSocket::getSessionInfo -- unknown user exception '%.100s'",
                   kConnectionExceptions, [](OrvStream *) {}, qel_stub::read_object<QelSecurity_SSLSessionInfo>)
            .release();
    }
    // The previous value; the caller frees it.
    virtual char *setProperty(const char *name, const char *value) {
        // This table replaces the connection one: a refused name and a refused value are told
        // apart by their repository ids. An exception the component starts to raise needs a row
        // here to reach the caller as its own type.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_InvalidPropertyException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_InvalidPropertyException>},
            {QelSecurity_InvalidValueException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_InvalidValueException>},
        };
        return qel_stub::call(
                   _reference(), "setProperty",
                   "QelSecurityInternal::SSLSocket::setProperty -- unknown user exception '%.100s'", kDeclared,
                   [&](OrvStream *s) {
                       qel_stub::write_string(s, name);
                       qel_stub::write_string(s, value);
                   },
                   qel_stub::read_string)
            .release();
    }
    // The value; the caller frees it.
    virtual char *getProperty(const char *name) {
        // No value is passed in, so only the refused name is declared; a transport or SSL
        // exception would not match this table.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_InvalidPropertyException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_InvalidPropertyException>},
        };
        // The release hands over the string itself; dropping it would leave the caller a pointer
        // to text freed at the end of the statement.
        return qel_stub::call(
                   _reference(), "getProperty",
                   "QelSecurityInternal::SSLSocket::getProperty -- unknown user exception '%.100s'", kDeclared,
                   [&](OrvStream *s) { qel_stub::write_string(s, name); }, qel_stub::read_string)
            .release();
    }
};

namespace QelSecurityInternal {
typedef QelSecurityInternal_SSLSocket SSLSocket;
typedef QelSecurityInternal_SSLSocket *SSLSocket_ptr;
typedef orv::ProxyVar<QelSecurityInternal_SSLSocket, false> SSLSocket_var;
}  // namespace QelSecurityInternal

#endif  // QELSECURITYINTERNAL_SSLSOCKET_H
