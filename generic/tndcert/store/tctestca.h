// The test certificate authority: an RSA key pair whose private key lives
// only in a password-encrypted copy on the token (a data object that also
// holds the serial counter), a self-signed CA certificate installed and
// trusted, and the certificates the CA signs for PEM requests or for new
// key pairs on the token.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.  Passwords stay
// the caller's; nothing of them or of the CA's key is logged.
#ifndef TCTESTCA_H
#define TCTESTCA_H

#include "asn.h"
#include "cryptokit.h"
#include "pkcs11.h"
#include "tckeygen.h"

#include <cstdint>

// The label of the CA certificate and of the key copy.
constexpr char kTcTestCALabel[] = "Tandor Orvane User Test CA";
// The CA's name: common name, organisation, locality.
constexpr char kTcTestCACommonName[] = "Tandor Orvane User Test CA (TEST USE ONLY)";
constexpr char kTcTestCAOrg[] = "Tandor Orvane User Test";
constexpr char kTcTestCALocality[] = "Tandor Orvane User Test Locality";
// The CKA_APPLICATION of the key copy, with its terminating zero.
constexpr char kTcTestCAApplication[] = "Tandor Rylex";

// The key copy's value: an 8-byte salt, then the plain record encrypted
// with PKCS#5 v1.5 pbeWithSHA1AndDES-CBC (5 iterations).  The plain record
// is the SHA-1 of the key DER, the serial counter (4 bytes, big-endian)
// and the CA's private key as DER PKCS#8 PrivateKeyInfo.
constexpr uint32_t kTcTestCASaltLen = 8;
constexpr uint32_t kTcTestCAIterations = 5;
constexpr uint32_t kTcTestCADigestLen = 20;
constexpr uint32_t kTcTestCARecordHeaderLen = kTcTestCADigestLen + 4;

// Validity of a certificate whose months are given as 0.
constexpr int32_t kTcTestCADefaultMonths = 60;

// Netscape certificate-type bits of the type byte.
enum : uint8_t {
    TC_NS_SSL_CLIENT = 0x80,
    TC_NS_SSL_SERVER = 0x40,
    TC_NS_SMIME = 0x20,
    TC_NS_SSL_CA = 0x04,
    TC_NS_SMIME_CA = 0x02,
};

// The type byte of a usage argument: bit value 1 SSL client, 2 SSL server;
// other bits are ignored.
uint8_t tc_testCATypeByte(int32_t usage);

// Creates the CA with password (password_len bytes).  Needs a read-write
// USER session (26, 44).  0 with 40 when a CA certificate or a key copy is
// there, 999
// when the key-size policy cannot be read, 41 when the key copy does not
// read back, 39 when a private key carries the CA's label, 119 when the
// change of the token (tc_inOneChange: the look for a CA, the key copy, the
// certificate and its trust, committed once) cannot begin or commit, or the
// failing step's code; nothing of it is then on the token.  When another
// process changed the token since the look, it looks again.
[[nodiscard]] int tc_genTestCA(const uint8_t *password, uint32_t password_len, int32_t *err);

// Signs the PEM request in text (zero-terminated) with the CA for months
// (0: 60) and type byte ns_type (0: the default of the kind).  format bit 2
// must be set (21; 0 counts as 3); with bit 1 the certificate comes out as
// PEM text, else as DER.  *data (a block of OrvMemory__alloc the caller
// frees) and *data_len on success.  self_signed makes the CA's own
// certificate.  Needs a read-write USER session (26, 44).  0 with 41 when
// the CA is absent or the password wrong, 25 for a negative validity,
// 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 399, the key copy's
// write-back code or 6.  The look at the key copy and the write-back of the
// next serial, the only change to the token, are one change of the token
// (tc_inOneChange): signers in several processes each take a serial of
// their own, and when the write fails no certificate is handed out.
[[nodiscard]] int tc_genCertTestCA(const uint8_t *password, uint32_t password_len, int32_t format,
                                   const char *text, int32_t months, uint8_t ns_type, unsigned char **data,
                                   uint32_t *data_len, int self_signed, int32_t *err);

// Fills the empty node tbs with the TBSCertificate for subject and spki
// (copied) whose key is subject_key: the next serial of *serial (increased
// by one), validity from now for months (0: 60), the CA's issuer name and
// key identifier (or, self_signed, the subject's own) and the four
// extensions.  0 with 25 (negative months), 203, 204, 211, 399, 42 or the
// CA certificate read's code.
[[nodiscard]] int tc_genCert(ASNNode *tbs, const ASNNode *subject, const ASNNode *spki, B_KEY_OBJ subject_key,
                             int32_t months, uint8_t ns_type, uint32_t *serial, int self_signed, int32_t *err);

// Makes a key pair under label (sensitive as tc_generateRSAKeyPair) with a
// request from info, has the CA sign it and installs the certificate under
// the label, all in one change of the token (tc_inOneChange).  Needs a
// read-write USER session (26, 44); 119 when the change cannot begin or
// commit.  0 with the failing step's code (999 when the certificate lands
// under another label): no key, certificate or serial of it stays.
[[nodiscard]] int tc_genAndSaveCertTestCA(const uint8_t *password, uint32_t password_len, const char *label,
                                          unsigned int key_bits, int sensitive, int32_t months, uint8_t ns_type,
                                          const TcCertReqInfo *info, int32_t *err);

// Removes the CA's trust entry, its key copy and its certificate in one
// change of the token (tc_inOneChange).  Needs a read-write USER session
// (26, 44); 119 when the change cannot begin or commit.  0 with 41 when
// the key copy is absent (and no CA certificate is there) or the password
// wrong, 199 when a destroy fails, the trust list's code: nothing is then
// removed.  A CA certificate without its key copy (an earlier version could
// leave one) is removed with its trust entry.
[[nodiscard]] int tc_delTestCA(const uint8_t *password, uint32_t password_len, int32_t *err);

// Writes the key copy: into object when it is not 0, else as a new private
// data object carrying label, whose handle goes to *made when given.  Each
// write draws a fresh salt.  0 with 399, 6, 119 (write) or 199 (create).
[[nodiscard]] int tc__saveTestCAPrivKey(const char *label, CK_OBJECT_HANDLE object, const uint8_t *key_der,
                                        uint32_t key_der_len, uint32_t serial, const uint8_t *password,
                                        uint32_t password_len, CK_OBJECT_HANDLE *made, int32_t *err);

// Reads and decrypts the first key copy carrying label (private or, as an
// earlier version stored it, public).  Each output may be null; the key DER
// (a block of TNDCERT_MALLOC the caller wipes and frees) is handed out only
// when key_der and key_der_len are both given.  0 with 24 (no copy), 114,
// 6, 399 (decryption) or 43 (digest mismatch, or a value or record shorter
// than its fixed header).
[[nodiscard]] int tc__verifyTestCAPrivKey(const char *label, const uint8_t *password, uint32_t password_len,
                                          CK_OBJECT_HANDLE *object, uint8_t **key_der, uint32_t *key_der_len,
                                          uint32_t *serial, int32_t *err);

// The first key copy carrying label, private or public.  0 with 24 when
// there is none, 114 when the search fails.
[[nodiscard]] int tc_findTestCAPrivKey(const char *label, CK_OBJECT_HANDLE *object, int32_t *err);

// PKCS#5 v1.5 pbeWithSHA1AndDES-CBC of length bytes of data under password
// and the 8-byte salt, 5 iterations, into a new block of OrvMemory__alloc
// (*out, *out_len; the caller frees it).  No data or length 0 gives null
// and 0.  0 with 399 (toolkit; also a wrong password's bad padding) or 6.
[[nodiscard]] int tc_encrypt(const uint8_t salt[kTcTestCASaltLen], const uint8_t *data, uint32_t length,
                             const uint8_t *password, uint32_t password_len, uint8_t **out, uint32_t *out_len,
                             int32_t *err);
[[nodiscard]] int tc_decrypt(const uint8_t salt[kTcTestCASaltLen], const uint8_t *data, uint32_t length,
                             const uint8_t *password, uint32_t password_len, uint8_t **out, uint32_t *out_len,
                             int32_t *err);

#endif  // TCTESTCA_H
