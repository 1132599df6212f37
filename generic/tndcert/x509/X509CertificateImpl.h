// The servant of the X.509 certificate components QelSecurity::X509Certificate
// and QelSecurityInternal::X509Certificate: one decoded certificate and its
// fields, extensions, digests, description and signature verification.
//
// A component starts empty, is loaded by setInternalCertData (a 4-octet
// hand-over of an RLX_BUFFER entry) or setCertificate (another certificate
// object's encoding) and is then read.  Every operation holds the
// component's lock while it works on the record, and a load replaces the
// record whole, so requests on several threads never see half a
// certificate.  Results belong to the caller.
#ifndef X509CERTIFICATEIMPL_H
#define X509CERTIFICATEIMPL_H

#include "MJD_Date.h"
#include "QelSecurity_BooleanSeq.h"
#include "QelSecurity_Cert.h"
#include "QelSecurity_CertInfo.h"
#include "QelSecurity_Digest.h"
#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_StringSeq.h"
#include "QelSecurity_X509Certificate.h"
#include "x509.h"

#include <cstdint>
#include <mutex>

class X509CertificateImpl {
public:
    X509CertificateImpl();
    ~X509CertificateImpl();
    X509CertificateImpl(const X509CertificateImpl &) = delete;
    X509CertificateImpl &operator=(const X509CertificateImpl &) = delete;

    // ---- Loading --------------------------------------------------------
    // A sequence of another length than 4, or a handle that names no
    // certificate entry, changes nothing.  Undecodable data raises
    // CertificateEncodingException or CertificateParsingException
    // "setInternalCertData" and leaves the component empty.
    void setInternalCertData(const QelSecurity_OctetSeq &data);
    // Loads the other object's getEncoded octets; its encoding failure and
    // undecodable octets raise with the message "setCertificate".
    void setCertificate(QelSecurity_X509Certificate *other);
    // Loads DER octets given directly (not served by the skeletons).
    void setCertificateData(const QelSecurity_Cert &certificate);

    // ---- Validity -------------------------------------------------------
    // Both bounds inclusive; an empty component counts as expired.
    void checkCurrentValidity();
    void checkValidity(const MJD::Date &date);

    // ---- Fields ---------------------------------------------------------
    CORBA::Long getVersion();
    QelSecurity_OctetSeq *getSerialNumber();
    char *getIssuerDN();
    char *getSubjectDN();
    char *toString();
    MJD::Date getNotBefore();
    MJD::Date getNotAfter();
    QelSecurity_OctetSeq *getTBSCertificate();
    QelSecurity_OctetSeq *getSignature();
    char *getSigAlgName();
    char *getSigAlgOID();
    // The OID table's contents octets of the signature algorithm's
    // identifier (2A 86 48 86 F7 0D 01 01 04 for MD5 with RSA); empty when
    // nothing is loaded or the identifier is not in the table.
    QelSecurity_OctetSeq *getSigAlgParams();
    QelSecurity_OctetSeq *getIssuerUniqueID();
    QelSecurity_OctetSeq *getSubjectUniqueID();
    QelSecurity_OctetSeq *getEncoded();
    CORBA::Boolean equals(QelSecurity_X509Certificate *other);
    CORBA::Long hashCode();
    // Digests of the TBSCertificate; empty when no certificate is loaded.
    QelSecurity_Digest *getMD5Digest();
    QelSecurity_Digest *getSHA1Digest();
    QelSecurity_OctetSeq *getModulus();
    QelSecurity_OctetSeq *getPublicExponent();
    // The certificate store's description: what the store made, "" for
    // every member it left out.  CORBA::BAD_INV_ORDER with nothing loaded.
    QelSecurity_CertInfo *getCertInfo();

    // ---- Extensions -----------------------------------------------------
    QelSecurity_BooleanSeq *getKeyUsage();
    CORBA::Long getBasicConstraints();
    QelSecurity_StringSeq *getCriticalExtensionOIDs();
    QelSecurity_StringSeq *getNonCriticalExtensionOIDs();
    QelSecurity_OctetSeq *getExtensionValue(const char *oid);
    CORBA::Boolean hasUnsupportedCriticalExtension();

    // ---- Verification ---------------------------------------------------
    void verify(QelSecurity_X509Certificate *signer);
    void verify__usingSignerDer(const QelSecurity_OctetSeq &signer_der);

    // Seconds since 1970 as a Modified Julian Day, and back: on or before
    // 1970-01-01 00:00 gives 0, beyond the 32-bit range its largest value.
    static MJD::Date timeToMjd(uint32_t seconds);
    static uint32_t mjdToTime(const MJD::Date &date);

private:
    // Decodes length octets into a new record and puts it in place of the
    // current one; on failure the component is left empty and the codec's
    // code raised as the exception of the operation named in message.
    void load(const unsigned char *bytes, uint32_t length, const char *message);
    void check_validity_at(uint32_t now, const char *message);
    QelSecurity_Digest *digest(bool sha1);
    QelSecurity_StringSeq *extension_oids(bool critical, const char *message);
    char *name_text(bool issuer);

    // Held by every operation while it reads or replaces the record: even a
    // read encodes the tree, which notes lengths in its nodes.  Never held
    // across a request to another object, which may be this one.
    std::mutex lock_;
    X509CertificateData record_;
};

#endif  // X509CERTIFICATEIMPL_H
