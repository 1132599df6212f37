// The password-based cryptography of PKCS #12 v1.0 (RFC 7292): passwords
// in their BMPString form, the key, IV and MAC-key derivation of appendix B
// with SHA-1, the five SHA-1 password-based suites of appendix C, the
// decryption of a PKCS8ShroudedKeyBag value and the HMAC-SHA1 integrity
// MAC.
//
// Every function returns 0 or a codec code (asn.h: 3000 bad argument, 3004
// memory, 3005 unsupported suite or iteration count, 3009 unknown object
// identifier, 3011 derivation failure, 3012 INTEGER too large), or a toolkit
// status (512 and up, among them 529 for bad CBC padding, the usual result
// of a wrong password, and 546 for a weak triple-DES key) passed on
// unchanged.  Output buffers are cleared on entry and receive new owned
// buffers that the caller frees; those holding keys or plaintext key
// material the caller wipes.  Nothing is logged.
#ifndef PKI_PKCS12_H
#define PKI_PKCS12_H

#include "asn.h"

#include <cstdint>

// OID-table ids of the password-based suites.
enum : uint32_t {
    PKCS12_PBE_SHA1_RC4_128 = 72,
    PKCS12_PBE_SHA1_RC4_40 = 73,
    PKCS12_PBE_SHA1_3DES = 74,
    PKCS12_PBE_SHA1_2DES = 75,  // not supported
    PKCS12_PBE_SHA1_RC2_128 = 76,
    PKCS12_PBE_SHA1_RC2_40 = 77,
};

// Diversifier bytes of the derivation (RFC 7292 B.3).
enum : uint8_t { PKCS12_ID_KEY = 1, PKCS12_ID_IV = 2, PKCS12_ID_MAC = 3 };

// Iteration counts above this are refused with 3005: a count from a file or
// a request must not let one call run for minutes.
constexpr int32_t kPkcs12MaxIterations = 1000000;

// Length of the HMAC-SHA1 integrity MAC.
constexpr uint32_t kPkcs12MacLength = 20;

// The BMP form of the zero-terminated text in password->data (read up to its
// zero byte, never past password->length bytes): 00 c for each byte c, then
// 00 00.  0; 3000 for a missing argument; 3004.
[[nodiscard]] int PKCS12PasswordToBMP(const ASNBuffer *password, ASNBuffer *bmp);

// The text of BMP bytes: the low byte of every complete pair, then a zero
// byte unless the last of them is zero; the length counts that zero.  0;
// 3000 for a missing argument; 3004.
[[nodiscard]] int PKCS12BMPToPassword(const ASNBuffer *bmp, ASNBuffer *password);

// length bytes derived from the BMP password and the salt with diversifier
// id (RFC 7292 B.2, SHA-1); a count of 1 or less hashes once.  0; 3000 for
// a missing argument; 3004; 3005 for a count above kPkcs12MaxIterations; a
// toolkit status.  out is empty after a failure.
[[nodiscard]] int PKCS12DeriveKey(const ASNBuffer *bmpPassword, const ASNBuffer *salt, uint8_t id,
                                  int32_t iterationCount, uint32_t length, ASNBuffer *out);

// Decryption and encryption under suite (an id above).  The CBC suites pad
// as PKCS #5; encryption writes at most 8 bytes more than its input.  0;
// 3000 for a missing argument or a count below 1; 3005 for an unsupported
// suite or a count above kPkcs12MaxIterations; 3004; a toolkit status.
// After a failure output may hold a buffer, which the caller frees.
[[nodiscard]] int PKCS12Decrypt(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *bmpPassword,
                                const ASNBuffer *salt, int32_t iterationCount, uint32_t suite);
[[nodiscard]] int PKCS12Encrypt(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *bmpPassword,
                                const ASNBuffer *salt, int32_t iterationCount, uint32_t suite);

// 0 for the suites 72, 73, 74, 76 and 77; 3005 for any other value.
[[nodiscard]] int PKCS12IsSupportedPBE(uint32_t suite);

// The DER PrivateKeyInfo inside an EncryptedPrivateKeyInfo (RFC 5208 6)
// under one of the suites with an 8-byte salt.  The caller wipes output.
// 0; 3000 for a missing argument, an element of the wrong kind or a salt of
// another length; 3009; 3012; the codes of PKCS12Decrypt.
[[nodiscard]] int PKCS12DecryptShroudedKey(const ASNNode *encryptedPrivateKeyInfo, const ASNBuffer *bmpPassword,
                                           ASNBuffer *output);

// The HMAC-SHA1 of data under the MAC key derived from the password and
// the salt (any length) into mac (room at least 20 bytes); *macLength gets
// 20.  0; 3000 for a missing argument, room below 20 or a count below 1;
// 3005 for a count above kPkcs12MaxIterations; 3004; a toolkit status.
[[nodiscard]] int PKCS12ComputeMAC(const ASNBuffer *data, const ASNBuffer *salt, uint8_t *mac, int32_t room,
                                   uint32_t *macLength, int32_t iterationCount, const ASNBuffer *bmpPassword);

#endif  // PKI_PKCS12_H
