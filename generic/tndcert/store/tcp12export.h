// PKCS#12 export from the token and private-key sensitivity: a certificate,
// optionally its chain and its private key, written as a PFX under the
// password-based suites and iteration counts a caller chooses.  A key goes
// out only while it is neither sensitive nor unextractable.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.
#ifndef TCP12EXPORT_H
#define TCP12EXPORT_H

#include "asn.h"
#include "pkcs11.h"
#include "tcpkcs12.h"

#include <cstdint>

// The PBEALGO codes a caller chooses suites by, in the order they are
// offered, and their suites.
struct TcPbeAlgorithm {
    int32_t code;
    uint32_t suite;
};
extern const TcPbeAlgorithm tc_pbeAlgorithms[5];

// The suite of a PBEALGO code; 0 for an unknown code.
uint32_t tndcert_pbe_alg_map(int32_t code);

// Iteration counts a caller may ask for at most.
constexpr int32_t kTcMaxPKCS12Iterations = 1000000;

// The PFX of the certificate carrying label, with its chain (include_chain
// 1) and its private key (include_key 1).  With separate_passwords 1 the
// integrity password makes the MAC and the privacy password encrypts, and
// both must be given; otherwise one password does both: the integrity
// password when given, else the privacy password.  *pfx gets a block of
// TNDCERT_MALLOC of *pfx_len bytes.  0 with 25, 47 (a suite), 53 (an
// iteration count above kTcMaxPKCS12Iterations), 6, 26, 114, 115, 121, 203,
// 206, 399, 5000 (a chain cut at the depth limit), the session's, lookups'
// or writer's code.
[[nodiscard]] int tc_exportPKCS12CertAndKey(const char *label, int include_key, int include_chain,
                                            uint32_t key_suite, uint32_t cert_suite, int32_t mac_iterations,
                                            int32_t enc_iterations, int separate_passwords,
                                            const char *integrity_password, uint32_t integrity_len,
                                            const char *privacy_password, uint32_t privacy_len, uint8_t **pfx,
                                            uint32_t *pfx_len, int32_t *err);

// Reads the private key object into info: friendly name its CKA_LABEL,
// local key id its CKA_ID, key a new toolkit key object (the record owns
// it).  0 with 121 (sensitive or unextractable), 115, 6 or 399.
[[nodiscard]] int tc__extractPrivateKeyInfo(CK_OBJECT_HANDLE object, P12_KEYINFO *info, int32_t *err);

// The one RSA private key with CKA_ID key_id.  0 with 114 when there is
// not exactly one or the search fails.
[[nodiscard]] int tc__findPrivKeyByKeyId(const ASNBuffer *key_id, CK_OBJECT_HANDLE *object, int32_t *err);

// Makes the private key carrying label sensitive and unextractable.  0
// with 25, 26, 44, 37 or 119.
[[nodiscard]] int tc_setPrivateKeySensitivity(const char *label, int32_t *err);

#endif  // TCP12EXPORT_H
