// Policies on the certificate record (RFC 5280): who may issue a
// certificate of a chain, what an SSL peer's certificate is for, and the
// checks of a certificate's extensions.
#ifndef PKI_X509_POLICY_H
#define PKI_X509_POLICY_H

#include "x509.h"

#include <cstdint>

// Whether issuer may sign the next certificate of a chain (RFC 5280 6.1.4
// (k), (l), (m), (n)).  A certificate other than the chain's trust anchor
// issues only when it is of version 3 with basicConstraints cA TRUE; the
// trust anchor issues whatever its version, unless its basicConstraints
// says cA FALSE.  A keyUsage, the anchor's too, must include keyCertSign.
// A pathLenConstraint, the anchor's too, must be at least intermediates:
// the non-self-issued certificates between the issuer and the last
// certificate of the chain.  0 when it may; -6986 when it may not, also for
// a version, basicConstraints or keyUsage that cannot be read; 3000 for
// null.
[[nodiscard]] int X509CheckIssuer(const X509CertificateData *issuer, int trustAnchor, uint32_t intermediates);

// Whether the certificate carries each extension at most once (RFC 5280
// 4.2), by the DER of the extnIDs.  0 when it does; -6986 when one comes
// twice, also for an extnID that is not an OBJECT IDENTIFIER; 3000 for
// null; -7000 when no work area could be had.
[[nodiscard]] int X509CheckExtensionsUnique(const X509CertificateData *record);

// Whether every extension of the certificate has the form of RFC 5280 4.1:
// extnID, an optional one-octet primitive BOOLEAN, an OCTET STRING; so that
// whether it is critical reads the same everywhere.  0 when so; -6986 when
// not; 3000 for null.
[[nodiscard]] int X509CheckExtensionsWellFormed(const X509CertificateData *record);

// Whether every critical extension of the certificate is one whose
// OIDTable id is among the num_processed of processed: the extensions the
// caller's check reads (RFC 5280 4.2: one it does not must be refused).  0
// when so; -6986 when not, also for a critical extnID outside the OID
// table or unreadable; 3000 for null.
[[nodiscard]] int X509CheckCriticalExtensions(const X509CertificateData *record, const uint32_t *processed,
                                              uint32_t num_processed);

// The role whose key an SSL peer's certificate holds.
enum X509SslRole : int {
    X509_SSL_SERVER = 1,
    X509_SSL_CLIENT = 2,
};

// Whether the certificate may be an SSL peer's own in role, by each of
// these extensions that it carries: extendedKeyUsage (RFC 5280 4.2.1.12)
// must list id-kp-serverAuth or a server-gated-crypto purpose (Netscape's
// or Microsoft's) for a server, id-kp-clientAuth for a client
// (anyExtendedKeyUsage alone allows neither); a Netscape certificate type
// must have the SSL server or SSL client bit; keyUsage must allow
// digitalSignature, keyEncipherment or keyAgreement for a server,
// digitalSignature or keyAgreement for a client.  0 when it may; -6986 when
// it may not, also for one of those extensions that cannot be read; 3000
// for null or another role.
[[nodiscard]] int X509CheckSslPurpose(const X509CertificateData *cert, int role);

#endif  // PKI_X509_POLICY_H
