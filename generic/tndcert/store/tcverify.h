// Chain building and verification: the chain of a certificate object is
// built from the token's certificate objects, issuer by issuer, up to a
// self-signed certificate or a depth limit, and checked for name linkage,
// RSA signatures, CA constraints, critical extensions and validity periods
// against the current time.  The trust list plays no part: a chain verifies
// when it reaches any self-signed certificate on the token.
//
// Engine convention where a function takes an error slot: 1 success, 0
// failure with a code of tc_errorTable in the slot.  The lookups use the
// current session as they find it.
#ifndef TCVERIFY_H
#define TCVERIFY_H

#include "asn.h"
#include "pkcs11.h"
#include "x509.h"

#include <cstdint>

// The depth every caller builds chains to, and the size of their arrays.
constexpr int32_t kTcMaxChainDepth = 20;

// Verification statuses (beside 0 and the codec codes of asn.h).
enum : int32_t {
    TC_VERIFY_OK = 0,
    TC_VERIFY_CHAIN_TOO_LONG = 5000,
    TC_VERIFY_UNSUPPORTED_CRITICAL = -6977,
    TC_VERIFY_PATHLEN = -6978,
    TC_VERIFY_NO_DATA = -6982,
    TC_VERIFY_INCOMPLETE = -6983,
    TC_VERIFY_EXPIRED = -6985,
    TC_VERIFY_INVALID = -6986,
    TC_VERIFY_UNDECODABLE = -6988,
    TC_VERIFY_INTERNAL = -6997,
};

// Verifies the chain of the certificate carrying label.  *text gets the
// status text (a new text of TNDCERT_MALLOC the caller frees).  1 when the
// chain could be built, whatever its status; 0 when not (24 no such label,
// 32 or 37 an issuer not on the token, 114 a failed search, 0 at the depth
// limit), and also when a signature in the chain does not verify (33).
[[nodiscard]] int tc_verifyCert(const char *label, char **text, int32_t *err);

// Builds a chain into chain[*count ...] (entries allocated with
// TNDCERT_MALLOC, owned by the array until tc__freeCertChain), starting at
// the certificate found by key_id, else by the subject name, else by label.
// With a serial as well, name is the issuer name that the wanted
// certificate was issued under (an AuthorityKeyIdentifier's issuer and
// serial): that certificate is taken or none; with key_id and name only, a
// certificate with that subject stands in when key_id finds none.  An
// issuer found by name is, of the certificates with that subject, the
// first whose key verifies the certificate below (a self-signed one before
// another), else the first; no certificate is its own issuer.  A
// self-issued certificate that is not self-signed (a CA's key rollover) is
// walked past to its issuer, and ends the walk only when the token has
// none.  *status gets 0 when the walk reached a self-signed certificate (or
// such a key rollover), 5000 at max_depth, -6983 for a certificate not on
// the token, or what stopped the reading of a certificate.  1 when the
// walk ended there or at a certificate found but not read, parsed or
// appended; 0 at the depth limit, for a certificate not found and when the
// name comparison fails.
[[nodiscard]] int tc__getCertChain(X509CertificateData **chain, int32_t *count, int32_t max_depth,
                                   const char *label, const ASNBuffer *key_id, const ASNBuffer *subject,
                                   const ASNBuffer *serial, int32_t *status, int32_t *err);

// The first X.509 certificate object whose CKA_SUBJECT is the DER Name in
// subject.  1 with *object; 0 with 32 (none) or 37 (search failure).
[[nodiscard]] int tc__findCertBySubject(CK_SESSION_HANDLE session, const ASNBuffer *subject,
                                        CK_OBJECT_HANDLE *object, int32_t *err);

// The extension checks of X509CheckExtensions on each certificate of the
// chain: -6986 when one carries an extension not of the form of RFC 5280
// 4.1 or one twice, -6977 when one has a critical extension the chain
// checks do not process, else 0; the first certificate from entry 0 with
// any decides.  Takes the engine lock.
int tc__checkCriticalExtensions(X509CertificateData **chain, int32_t count);

// The status of the chain: -6986 for an empty chain or a broken name link,
// the signature check's code (3015 when a signature does not verify), -6978
// for an issuer that may not issue (X509CheckIssuer, the self-signed top
// being the trust anchor: every other issuer a version 3 CA) or whose path
// length the chain exceeds, -6985 for a certificate outside its validity
// period, -6983 when the top is not self-signed, else 0.  The top's self-signature
// and validity are checked first, then each link from the top down, then
// every validity period.
int tc__verifyCertChain(X509CertificateData **chain, int32_t count);

// The constant text of a status; "Internal error" for any status without
// one of its own.
const char *tc__getVerifyStatusText(int32_t status);

// Frees entries 0 to count - 1 and sets them null.  Always 1.
int tc__freeCertChain(X509CertificateData **chain, int32_t count, int32_t *err);

// A chain array of kTcMaxChainDepth entries, freed with its holder.
struct TcCertChain {
    X509CertificateData *entries[kTcMaxChainDepth] = {};
    int32_t count = 0;
    TcCertChain() = default;
    TcCertChain(const TcCertChain &) = delete;
    TcCertChain &operator=(const TcCertChain &) = delete;
    ~TcCertChain() {
        int32_t ignored = 0;
        tc__freeCertChain(entries, count, &ignored);
    }
};

// The chain of the certificate carrying label that an export carries, as
// far as the token holds it: up to a self-signed certificate, a certificate
// that could not be read, or the first issuer the token lacks.  1 with the
// chain; 0 with the builder's code when not even the labelled certificate
// was read (34 when it left none), and with 5000 ("Certificate chain too
// long") when the depth limit stopped the walk: a chain deeper than
// kTcMaxChainDepth, or certificates that issue each other.  Any other
// failure of the builder gives its status.
[[nodiscard]] int tc_getExportChain(const char *label, TcCertChain *chain, int32_t *err);

#endif  // TCVERIFY_H
