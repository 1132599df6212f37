// QelSecurityInternal::SSLSessionInfo: the client proxy of the session-information
// component's own two operations; the five public ones are reached by
// narrowing the same reference to QelSecurity::SSLSessionInfo.
#ifndef QELSECURITYINTERNAL_SSLSESSIONINFO_H
#define QELSECURITYINTERNAL_SSLSESSIONINFO_H

#include "QelSecurity_OctetSeq.h"
#include "qel_stub.h"

// Stores and fetches session data as one octet sequence through remote calls on the proxy's
// reference. Both operations use the general stub call with a table of no declared user
// exceptions; the setter sends the sequence and reads nothing back, while the getter sends an
// empty request and builds a new sequence from the reply.
class QelSecurityInternal_SSLSessionInfo : public virtual CORBA_Object {
    QEL_PROXY_COMMON(QelSecurityInternal_SSLSessionInfo, "QelSecurityInternal_SSLSessionInfo*", "IDL:QelSecurityInternal/SSLSessionInfo:1.0")

    virtual void setSSLSessionData(const QelSecurity_OctetSeq &data) {
        qel_stub::call(_reference(), "setSSLSessionData",
                              "QelSecurityInternal::SSLSessionInfo::setSSLSessionData -- unknown user exception '%.100s'", qel_stub::kNone,
                              [&](OrvStream *s) { data._marshal(s); }, qel_stub::read_nothing);
    }
    virtual QelSecurity_OctetSeq *getSSLSessionData() {
        // The release takes the new sequence out of its temporary holder, which would otherwise
        // end with this statement; from then on the caller owns it.
        return qel_stub::call(_reference(), "getSSLSessionData",
                              "QelSecurityInternal::SSLSessionInfo::getSSLSessionData -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
};

namespace QelSecurityInternal {
typedef QelSecurityInternal_SSLSessionInfo SSLSessionInfo;
typedef QelSecurityInternal_SSLSessionInfo *SSLSessionInfo_ptr;
typedef orv::ProxyVar<QelSecurityInternal_SSLSessionInfo, false> SSLSessionInfo_var;
}  // namespace QelSecurityInternal

#endif  // QELSECURITYINTERNAL_SSLSESSIONINFO_H
