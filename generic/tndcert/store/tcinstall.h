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
// failing certificate (119 when the token folder's lock cannot be taken);
// a set that fails has its certificates installed before the failure taken
// off again.  Runs under the token folder's exclusive lock
// (tc_holdTokenFolder).
[[nodiscard]] int tc_installCertificate(int32_t format, const uint8_t *data, uint32_t length,
                                        const char *given_label, char **label, int32_t *err);

// What the installation of one certificate put on the token, for taking it
// back when a later step of its caller fails: the object, its label and
// key identifier, the CA trust entry it added or changed (and what that
// was before), and the subject a user certificate gave its key (and the
// key's subject before).  Empty (no object) when nothing was installed.
struct TcInstalledCert {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::string label;
    uint8_t keyId[TC_KEY_ID_LEN] = {};
    bool trustAdded = false;
    bool trustChanged = false;
    int32_t trustBefore = 0;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    bool keySubjectChanged = false;
    std::vector<uint8_t> keySubject;
};

// tc_installCertificate of one certificate (format with TC_INSTALL_X509),
// handing out in *made what it put on the token.
[[nodiscard]] int tc_installCertificate(int32_t format, const uint8_t *data, uint32_t length,
                                        const char *given_label, char **label, TcInstalledCert *made,
                                        int32_t *err);

// Takes back what an installation made, by its handles and key identifier
// (never by label: another process may have given the label to another
// object meanwhile), its changes unchecked by the view it was made in: the
// certificate first, then its trust entry and its key's subject as they
// were.  True when all of it is taken back; what stays is logged by label.
[[nodiscard]] bool tc_takeBackInstalled(const TcInstalledCert &made);

// Installs one certificate: format 2 DER, 3 PEM text.  Bytes after the
// certificate's encoding are not stored.  0 with 44, 21, 29, 35 (a
// certificate with the same key identifier exists) or the code of the
// installation of its kind; *label is then null.  A CA whose trust entry
// cannot be written is taken off again (0 with the trust list's code), or,
// where it cannot be, stays installed with 1 and reads as not trusted.  The
// look for an existing certificate and a free label and the changes after
// it are of one state of the token: when another process changed the token
// meanwhile, the installation looks again.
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
// key identifier, under the key's label, after proving the match.  0 with
// 32 when no key matches, 26, 44, 30, 33 or the label read's code.
[[nodiscard]] int tc__installUserCert(const ASNBuffer *der, X509CertificateData *record, char **label,
                                      int32_t *err);

// Signs a test block with the private key and recovers it with the
// certificate's public key.  1 when they match; 0 with 33 or 6.  No
// signing operation stays open on the session, whatever the key's length.
[[nodiscard]] int tc_verifyPrivKeyAndCert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                          X509CertificateData *record, int32_t *err);

// Creates the user certificate object (CKA_ID the key's, label given) and
// gives the key the certificate's subject.  0 with 30; a failed subject
// write removes the new certificate again, and where it cannot, 1 with the
// certificate installed and the key's subject as it was.
[[nodiscard]] int tc__createUserCertObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                           const ASNBuffer *der, X509CertificateData *record, const char *label,
                                           int32_t *err);

#endif  // TCINSTALL_H
