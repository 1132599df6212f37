// SSLSessionInfoImpl: the servant of QelSecurityInternal::SSLSessionInfo,
// the description of one SSL session from the session record the socket
// handed it.  It owns the record and frees it when destroyed.  Before a
// record is handed over it answers as an empty session.
#ifndef SSLSESSIONINFOIMPL_H
#define SSLSESSIONINFOIMPL_H

#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_X509Certificate.h"
#include "QelSecurity_X509CertificateChain.h"
#include "SSLSessionRecord.h"

#include <cstdint>

class SSLSessionInfoImpl {
public:
    SSLSessionInfoImpl() = default;
    ~SSLSessionInfoImpl();
    SSLSessionInfoImpl(const SSLSessionInfoImpl &) = delete;
    SSLSessionInfoImpl &operator=(const SSLSessionInfoImpl &) = delete;

    // Adopts the record that 4 octets name; any other length, or a
    // hand-over that is no record's or was adopted already, changes
    // nothing.  The first record adopted stays.
    void setSSLSessionData(const QelSecurity_OctetSeq &data);
    // 4 octets naming the record (all 0 when none was handed over).
    QelSecurity_OctetSeq *getSSLSessionData();

    // New certificate components of the own or the peer's certificate and
    // chain (the caller owns them); QelSecurity::NoCertificateException
    // when there is none or an entry does not decode.
    QelSecurity_X509Certificate *getCertificate();
    QelSecurity_X509CertificateChain *getCertificateChain();
    QelSecurity_X509Certificate *getPeerCertificate();
    QelSecurity_X509CertificateChain *getPeerCertificateChain();
    // One of the twelve properties, names compared without regard to case;
    // QelSecurity::InvalidPropertyException "Unknow property" otherwise.
    char *getProperty(const char *name);

private:
    const _sslSessionInfo &record() const;

    _sslSessionInfo *record_ = nullptr;
    uint32_t handle_ = 0;
};

#endif  // SSLSESSIONINFOIMPL_H
