// QelSecurity::SSLCallback: the client proxy of the user's callback component,
// which chooses certificate labels, gives PINs and credential attributes
// and decides on peers that do not verify.
#ifndef QELSECURITY_SSLCALLBACK_H
#define QELSECURITY_SSLCALLBACK_H

#include "QelSecurity_NoCertificateException.h"
#include "QelSecurity_NoValueException.h"
#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_SSLSessionInfo.h"
#include "QelSecurity_StringSeq.h"
#include "QelSecurity_UserAbortedException.h"
#include "qel_stub.h"

// Forwards each callback method to a remote object as one request and turns the reply into a C++
// result or exception. Every method hands qel_stub::call the target reference, the operation name,
// a message for unknown exceptions, the exceptions it declares, a lambda that writes the arguments
// and a reader for the result. The operation name and the order of writes form the contract with
// the remote side, so they must change together with it. Results on the heap are released to the
// caller as raw pointers, while numbers come back by value.
class QelSecurity_SSLCallback : public virtual CORBA_Object {
    QEL_PROXY_COMMON(QelSecurity_SSLCallback, "QelSecurity_SSLCallback*", "IDL:QelSecurity/SSLCallback:1.0")

    // The chosen label; the caller frees it.
    virtual char *getCertificateLabel(QelSecurity_SSLSessionInfo *session, const QelSecurity_StringSeq &labels) {
        // Pairs each repository id with the function that raises the matching C++ type, so a
        // declared exception reaches the caller as its own class. The table is static because it
        // is the same for every call.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoCertificateException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_NoCertificateException>},
            {QelSecurity_UserAbortedException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_UserAbortedException>},
        };
        // The lambda captures by reference, so it may only run while this method's arguments are
        // alive. The message format keeps at most 100 characters of an id: one of 150 loses its
        // last 50.
        return qel_stub::call(
                   _reference(), "getCertificateLabel",
                   "QelSecurity::SSLCallback::getCertificateLabel -- unknown user exception '%.100s'", kDeclared,
                   [&](OrvStream *s) {
                       // The session goes out as an object reference, whereas the labels are sent
                       // by content.
                       qel_stub::writeObjectReference(s, session);
                       labels._marshal(s);
                   },
                   qel_stub::read_string)
            .release();
    }
    virtual CORBA::Long trustVerify(QelSecurity_SSLSessionInfo *session, CORBA::Long reason) {
        // No user exception is declared here, hence kNone in place of a table, and the long result
        // needs no release().
        return qel_stub::call(
            _reference(), "trustVerify", "QelSecurity::SSLCallback::trustVerify -- unknown user exception '%.100s'",
            qel_stub::kNone,
            [&](OrvStream *s) {
                qel_stub::writeObjectReference(s, session);
                qel_stub::write_long(s, reason);
            },
            qel_stub::read_long);
    }
    // A new sequence of the PIN's octets; the caller deletes it.
    virtual QelSecurity_OctetSeq *getPin(QelSecurity_SSLSessionInfo *session, CORBA::Boolean retry) {
        // Only an abort by the user is declared; a NoCertificateException id would find no match
        // in this table.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_UserAbortedException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_UserAbortedException>},
        };
        return qel_stub::call(
                   _reference(), "getPin", "QelSecurity::SSLCallback::getPin -- unknown user exception '%.100s'",
                   kDeclared,
                   [&](OrvStream *s) {
                       qel_stub::writeObjectReference(s, session);
                       qel_stub::write_boolean(s, retry);
                   },
                   qel_stub::read_new<QelSecurity_OctetSeq>)
            .release();
    }
    // The chosen value; the caller frees it.
    virtual char *getCredentialAttribute(QelSecurity_SSLSessionInfo *session, CORBA::Long attribute,
                                         const QelSecurity_StringSeq &values) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoValueException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoValueException>},
            {QelSecurity_UserAbortedException::kRepositoryId,
             qel_stub::raise_declared<QelSecurity_UserAbortedException>},
        };
        return qel_stub::call(
                   _reference(), "getCredentialAttribute",
                   "QelSecurity::SSLCallback::getCredentialAttribute -- unknown user exception '%.100s'", kDeclared,
                   [&](OrvStream *s) {
                       // Arguments go out in signature order: session, attribute, then the values.
                       qel_stub::writeObjectReference(s, session);
                       qel_stub::write_long(s, attribute);
                       values._marshal(s);
                   },
                   qel_stub::read_string)
            .release();
    }
};

namespace QelSecurity {
typedef QelSecurity_SSLCallback SSLCallback;
// A plain pointer: copying it leaves the reference count alone.
typedef QelSecurity_SSLCallback *SSLCallback_ptr;
typedef orv::ProxyVar<QelSecurity_SSLCallback, false> SSLCallback_var;
}  // namespace QelSecurity

#endif  // QELSECURITY_SSLCALLBACK_H
