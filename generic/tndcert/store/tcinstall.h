// Certificate installation: a single X.509 certificate, the certificates of
// a PKCS#7 SignedData or of a Netscape certificate sequence, as DER or PEM
// text.  Each certificate is sorted on the way in: the certificate of a
// private key on the token (user), a CA certificate (with a not-trusted
// trust-list entry), or another certificate.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.  Labels handed out
// are new texts of TNDCERT_MALLOC that the caller frees.
#ifndef TCINSTALL_H
#define TCINSTALL_H

#include "asn.h"
#include "pkcs11.h"
#include "tclookup.h"
#include "x509.h"

#include <cstdint>
#include <string>
#include <vector>

// Format bits of tc_installCertificate.
enum : int32_t {
    TC_INSTALL_PEM = 1,   // the input is PEM text
    TC_INSTALL_X509 = 2,  // the input is one X.509 certificate
};

// Installs the certificate(s) of length bytes of data.  given_label (may be
// null) names a CA or other certificate.  *label gets the first installed
// certificate's label, or null when none was installed.  0 with 25 (missing
// argument), 29 (undecodable), 21 (unknown content type) or the code of the
// failing certificate (119 when the token folder's lock cannot be taken or
// the commit fails).  A set is one change of the token (tc_inOneChange):
// all of its certificates or none.
[[nodiscard]] int tc_installCertificate(int32_t format, const uint8_t *data, uint32_t length,
                                        const char *given_label, char **label, int32_t *err);

// What the installation of one certificate put on the token: the object and
// its label.  Empty (no object) when nothing was installed.
struct TcInstalledCert {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::string label;
};

// tc_installCertificate of one certificate (format with TC_INSTALL_X509),
// handing out in *made what it put on the token.
[[nodiscard]] int tc_installCertificate(int32_t format, const uint8_t *data, uint32_t length,
                                        const char *given_label, char **label, TcInstalledCert *made,
                                        int32_t *err);

// Installs one certificate: format 2 DER, 3 PEM text.  Bytes after the
// certificate's encoding are not stored.  0 with 44, 21, 29, 35 (a
// certificate with the same key identifier exists) or the code of the
// installation of its kind; *label is then null.  A CA is installed with its
// trust entry or not at all (0 with the trust list's code).  The look for an
// existing certificate and a free label and the changes after it are one
// change of the token (tc_inOneChange): when another process changed the
// token meanwhile, the installation looks again.
[[nodiscard]] int tc_installX509Certificate(int32_t format, const uint8_t *data, uint32_t length,
                                            const char *given_label, char **label, int32_t *err);

// Installs the certificates of a decoded PKCS#7 ContentInfo holding a
// SignedData.  0 with 205 (not a certs-only SignedData), 29 or the code of
// the failing certificate; 1 with *label null when it holds none.
[[nodiscard]] int tc__installPKCS7SignedCerts(ASNNode *content_info, char **label, int32_t *err);

// Creates the object of a CA (kind 1) or other (kind 3) certificate under
// given_label or a label made from its names, unique on the token.  0 with
// 31 (kind 1) or 28 (kind 3), 44, the session's code or the label test's.
[[nodiscard]] int tc__installCACert(const ASNBuffer *der, X509CertificateData *record, int kind,
                                    const char *given_label, char **label, int32_t *err);

// Creates the user certificate of the private key with the certificate's
// key identifier, under the key's label, after proving the match, in one
// change of the token.  0 with 32 when no key matches, 26, 44, 30, 33, 119
// or the label read's code.
[[nodiscard]] int tc__installUserCert(const ASNBuffer *der, X509CertificateData *record, char **label,
                                      int32_t *err);

// Signs a test block with the private key and recovers it with the
// certificate's public key.  1 when they match; 0 with 33 or 6.  No
// signing operation stays open on the session, whatever the key's length.
[[nodiscard]] int tc_verifyPrivKeyAndCert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                          X509CertificateData *record, int32_t *err);

// Creates the user certificate object (CKA_ID the key's, label given) and
// gives the key the certificate's subject, in one change of the token:
// both or neither.  0 with 30, or 119 where the change cannot begin or
// commit.
[[nodiscard]] int tc__createUserCertObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                           const ASNBuffer *der, X509CertificateData *record, const char *label,
                                           int32_t *err);

#endif  // TCINSTALL_H
