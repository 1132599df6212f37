// The PKCS#12 writer (RFC 7292): a PFX of version 3 in password privacy
// mode (the key in a shrouded key bag of a data safe, the certificates in
// one encryptedData safe) and password integrity mode (HMAC-SHA1 MAC).
// Salts come from the store's random generator, a fresh one for each
// encryption attempt and for the MAC.
//
// Engine convention where a function takes an error slot: 1 success, 0
// failure with a code of tc_errorTable in the slot.  The construction
// steps return 0 or a code and set the slot themselves.  The caller holds
// the engine lock.
#ifndef TCP12WRITE_H
#define TCP12WRITE_H

#include "asn.h"
#include "tcpkcs12.h"

#include <cstdint>

// The PFX of the key (may be null) and the certificates (the first the
// exported one, then its chain), the key shrouded under keySuite and the
// certificates encrypted under certSuite with encIterations, the MAC made
// with macIterations; passwords in BMP form.  *pfx gets a block of
// TNDCERT_MALLOC (the caller frees it) of *pfxLen bytes.  0 with 6
// (output block), 205 (encoding; also after six weak triple-DES keys for
// the certificates) or 399 (random generator, encryption, MAC; also for a
// count below 1); the outputs then stay cleared.  A missing password or
// output returns 0 and sets nothing.
[[nodiscard]] int tc__encodeP12BER(uint32_t keySuite, uint32_t certSuite, int32_t macIterations,
                                   int32_t encIterations, const ASNBuffer *integrityBmp,
                                   const ASNBuffer *privacyBmp, P12_KEYINFO *key, const P12_CERTINFO *certs,
                                   int32_t certCount, uint8_t **pfx, uint32_t *pfxLen, int32_t *err);

// Fills the empty node with the AuthenticatedSafe: a data ContentInfo with
// the shrouded key when there is a key, then an encryptedData ContentInfo
// with the certificates when there are any.
[[nodiscard]] int tc__constructAuthenticatedSafesASN(ASNNode *node, uint32_t keySuite, uint32_t certSuite,
                                                     int32_t encIterations, const ASNBuffer *privacyBmp,
                                                     P12_KEYINFO *key, const P12_CERTINFO *certs,
                                                     int32_t certCount, int32_t *err);
// Fills the empty node with a SafeContents of one pkcs8ShroudedKeyBag.
[[nodiscard]] int tc__constructPKCS8ShroudedSafeContentsASN(ASNNode *node, uint32_t keySuite, int32_t encIterations,
                                                            const ASNBuffer *privacyBmp, P12_KEYINFO *key,
                                                            int32_t *err);
// Fills the empty node with one certBag SafeBag.
[[nodiscard]] int tc__constructCertSafeBagASN(ASNNode *node, const P12_CERTINFO *cert, int32_t *err);
// Fills the empty node with a plain keyBag SafeBag (the export does not
// use it).
[[nodiscard]] int tc__constructKeySafeBagASN(ASNNode *node, P12_KEYINFO *key, int32_t *err);

// Attributes {friendlyName, SET {BMPString}} and {localKeyID, SET {OCTET
// STRING}}: 0; 3000 for a missing or empty name or id; codec codes.
[[nodiscard]] int tc__addFriendlyNameAttr(ASNNode *node, const ASNBuffer *friendlyName);
[[nodiscard]] int tc__addLocalKeyIdAttr(ASNNode *node, const ASNBuffer *localKeyId);

// 0 when the DER bytes just produced decode again; the codec's code when
// they do not or no scratch node can be had.
[[nodiscard]] int tc__checkDEREncoding(const ASNBuffer *der);

#endif  // TCP12WRITE_H
