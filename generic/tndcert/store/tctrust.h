// The CA trust list: one trust byte per CA public key, kept in the token's
// private data object "Tandor PKCS11 Trust Information" and loaded into
// tc_trustData (tctoken.h), which is read again whenever the token has
// changed since (another process may have saved a list of its own), and
// released with the token context.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.  A CA is named by
// the key identifier of its public key (SHA-1 of the DER
// SubjectPublicKeyInfo), which is its certificate object's CKA_ID.
#ifndef TCTRUST_H
#define TCTRUST_H

#include <cstdint>

// Trust-byte values.
constexpr uint8_t kTcTrusted = 1;
constexpr uint8_t kTcNotTrusted = 0;

// The trust byte of the CA certificate carrying label (0 when the list has
// no entry for it), as the certificate and the list were at one moment:
// when the token changes from the list's load to the certificate's read,
// both are read again (kTcSearchPasses at most, then 114).  Needs a USER
// login (26).  0 with 36 when the label names a certificate that is not a
// CA, 114 when no certificate carries it, the session's code, 34, 399, 6 or
// the loader's code (115 for a damaged trust value).
[[nodiscard]] int tc_getCATrustInfo(const char *label, int32_t *trust, int32_t *err);
// The same, with the CA's key identifier in the TNDCKI_KEY_ID_LEN bytes of
// id.
[[nodiscard]] int tc_getCATrustAndKeyId(const char *label, int32_t *trust, uint8_t *id, int32_t *err);

// Sets the trust byte (the low 8 bits of trust) of the CA carrying label,
// adding an entry when it has none, and saves the list when it changed.  A
// label of a certificate that is not a CA changes nothing and succeeds.
// Needs a read-write USER session (26, 44).  The token folder's exclusive
// lock is held from the read of the list to its save (119 when it cannot
// be taken), the read and the save one change of the token
// (tc_inOneChange): a save refused because another process changed the
// token since the read (on a lock file put in place of this one) reads the
// list again and saves again, so another process's change is never written
// over.
[[nodiscard]] int tc_modifyCATrustInfo(const char *label, int32_t trust, int32_t *err);

// Removes the entry of the CA carrying label when it has one and saves the
// list; a label of a non-CA certificate changes nothing and succeeds.
[[nodiscard]] int tc__deleteCATrustInfo(const char *label, int32_t *err);

// The common body: mode 1 removes the entry, mode 0 sets it to trust.
[[nodiscard]] int tc__setCATrustInfo(const char *label, int32_t trust, int mode, int32_t *err);

// Loads the trust list into tc_trustData unless it is loaded and the token
// has not changed since (tc_trustInfoCurrent).  A missing trust object, or
// one with an empty value, loads as the empty list; a value whose length is
// not 6 + 21 * N fails with 115 and loads nothing.  When the object found
// is gone before it is read, it searches again (kTcSearchPasses at most,
// then 114).  Needs the USER login to the end of the read (26, nothing
// loaded).
[[nodiscard]] int tc__getTrustInfo(int32_t *err);

// True when a list is loaded and the token has not changed since it was
// read (TNDCKIGetTokenVersion): it is the token's list now.
bool tc_trustInfoCurrent();

// Writes the loaded list into the trust object, creating it when the token
// has none; 1 at once when no list is loaded.  0 with 6, 114 or 119; a
// failed search creates no object.
[[nodiscard]] int tc__saveTrustInfo(int32_t *err);

// The trust byte of the CA whose certificate DER (der_len bytes) is given,
// in the list as loaded (tc__getTrustInfo), without reading it again; 0
// when it has no entry.  0 with 34 or 399.
[[nodiscard]] int tc_loadedCertTrust(const uint8_t *der, uint32_t der_len, int32_t *trust, int32_t *err);

// The entry of the CA whose key identifier is the 20 bytes of id, in the
// list as the token holds it now (tc__getTrustInfo): *listed, and its trust
// byte in *trust (0 when not listed).  0 with the loader's code.
[[nodiscard]] int tc_findTrustEntry(const uint8_t *id, bool *listed, int32_t *trust, int32_t *err);

// The CKA_VALUE of the CA certificate carrying label, or (label null) of
// the certificate whose CKA_ID is the id_len bytes of id, as a new block of
// TNDCERT_MALLOC that the caller frees.  When the certificate found is gone
// before it is read, it searches again (kTcSearchPasses at most).  0 with
// 114 when no certificate is found or a read fails, 6 for memory, 36 when
// it is not a CA.
[[nodiscard]] int tc__getCACertData(const char *label, const uint8_t *id, uint32_t id_len, uint8_t **der,
                                    uint32_t *der_len, int32_t *err);

#endif  // TCTRUST_H
