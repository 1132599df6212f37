// Policies on the certificate record (RFC 5280): who may issue a
// certificate of a chain, what an SSL peer's certificate and the CAs above
// it are for, and the checks of a certificate's extensions.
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

// Whether the certificate's extensions may be relied on (RFC 5280 4.1,
// 4.2): each of the form extnID, an optional one-octet primitive BOOLEAN
// and an OCTET STRING, so that whether it is critical reads the same
// everywhere; each at most once, by the DER of its extnID; and each
// critical one among those the chain checks process (X509CheckCriticalExtensions).
// Checked in that order: 0 when all hold; -6986 for an extension not of
// that form or one that comes twice; -6977 for a critical extension not
// processed; 3000 for null; -7000 when no work area could be had.
[[nodiscard]] int X509CheckExtensions(const X509CertificateData *record);

// Whether every critical extension of the certificate is one the chain
// checks process: basicConstraints, keyUsage, extendedKeyUsage, the
// Netscape certificate type and the key identifiers (RFC 5280 4.2: one
// that a check does not process must be refused).  An extension is
// critical whose flag is TRUE or is not a one-octet BOOLEAN at all (empty,
// of more octets, of another type), which readers take either way; the
// other extensions' form does not matter.  0 when so; -6977 when not, also
// for a critical extnID outside the OID table or unreadable; 3000 for null.
[[nodiscard]] int X509CheckCriticalExtensions(const X509CertificateData *record);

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

// Whether the certificate may issue in the chain of an SSL peer in role,
// the trust anchor too: an extendedKeyUsage must list the role's purpose as
// for the peer's own certificate (X509CheckSslPurpose); a Netscape
// certificate type must have the SSL CA bit where it alone makes the
// certificate a CA (no basicConstraints, no keyUsage, and not a self-issued
// version 1 root).  Whether it may issue at all is X509CheckIssuer's
// question.  0 when it may; -6986 when it may not, also for one of those
// extensions that cannot be read; 3000 for null or another role.
[[nodiscard]] int X509CheckSslCaPurpose(const X509CertificateData *ca, int role);

#endif  // PKI_X509_POLICY_H
