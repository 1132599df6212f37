// Certificate export and digests: a certificate object as DER, as PEM text
// after a summary of its names, or with its issuing chain as a PKCS#7
// certificates-only SignedData or a Netscape certificate sequence; the
// certificate's key identifier and the way back from it to the label; and
// plain base64.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter, which the functions set to 0 on entry.  Every output
// is a new block of TNDCERT_MALLOC that the caller frees.
#ifndef TCEXPORT_H
#define TCEXPORT_H

#include "asn.h"
#include "tccertinfo.h"
#include "x509.h"

#include <cstdint>

// Format bits of tc_exportCertificate; 0 means 3.  2 takes precedence over
// 4, and 4 over 8.
enum : int32_t {
    TC_EXPORT_TEXT = 1,     // with 2: the name summary and PEM; with 4 or 8: the DER in PEM lines
    TC_EXPORT_X509 = 2,     // the certificate's DER
    TC_EXPORT_PKCS7 = 4,    // a PKCS#7 SignedData of the chain
    TC_EXPORT_NETSCAPE = 8, // a Netscape certificate sequence of the chain
};

// The length of the certificate digest: a SHA-1 key identifier.
constexpr uint32_t kTcDigestLength = 20;

// The certificate carrying label in the form of format, as *length bytes
// (texts without a terminating zero).  0 with 25, 21 (no known format), 24,
// 114, 6, 201, 205 or the chain's code (tc_getExportChain; 5000 for a
// chain cut at the depth limit).
[[nodiscard]] int tc_exportCertificate(const char *label, int32_t format, unsigned char **bytes,
                                       uint32_t *length, int32_t *err);
// Formats 2 and 3 of tc_exportCertificate.
[[nodiscard]] int tc_exportX509Certificate(const char *label, int32_t format, unsigned char **bytes,
                                           uint32_t *length, int32_t *err);

// Frees all 29 texts of info and sets them null.
void tc__freeCertDetails(CertInfoRecord *info);

// The DER of a PKCS#7 SignedData carrying the chain of the certificate
// with label (RFC 2315 9.1, certificates only) into der, which then owns
// it (free with ASNFreeBuffer).  0 with the chain's code or 205.
[[nodiscard]] int tc__constructPKCS7SignedCertificatesDER(const char *label, ASNBuffer *der, int32_t *err);
// Appends a copy of each chain certificate to node: 0 or a codec code.
[[nodiscard]] int tc__constructExtendedCertificatesANDCertificates(ASNNode *node, X509CertificateData **chain,
                                                                   int32_t count);
// The DER of a Netscape certificate sequence of the chain, as above.
[[nodiscard]] int tc__constructNetscapeSeqCertificatesDER(const char *label, ASNBuffer *der, int32_t *err);

// The CKA_ID of the certificate carrying label into digest and its base64
// text (28 characters and a line feed) into *text.  0 with the session's
// code, 24, 114 (also for an identifier of another length), 201 or 6.
[[nodiscard]] int tc_getCertificateDigest(const char *label, unsigned char digest[kTcDigestLength], char **text,
                                          int32_t *err);
// The label of the certificate whose CKA_ID is the 20 bytes text decodes
// to.  0 with 202, 25 (not 20 bytes), the session's code, 37 (none), 115
// or 6.
[[nodiscard]] int tc_getCertificateLabelByDigest(const char *text, char **label, int32_t *err);

// length bytes in base64 lines as a zero-terminated text; no bytes give
// the empty text.  0 with 201 or 6.
[[nodiscard]] int tc_base64Encode(const unsigned char *bytes, uint32_t length, char **text, int32_t *err);
// The bytes of a zero-terminated base64 text.  0 with 202 or 6.
[[nodiscard]] int tc_base64Decode(const char *text, unsigned char **bytes, uint32_t *length, int32_t *err);

#endif  // TCEXPORT_H
