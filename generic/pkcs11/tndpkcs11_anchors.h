/*
 * The built-in trust anchors of a new token and its trust-list object.
 *
 * A new token gets the nine built-in root certificates as public
 * certificate objects and one private data object, the trust list, whose
 * value (TNDPKCS11_TRUST_DATA) is, big-endian and without alignment:
 *   2 bytes  header, written as 0x01 0x00 and read by nothing
 *   4 bytes  N, the number of entries
 *   21 * N   entries: the 20-byte key identifier of the CA's public key
 *            (SHA-1 of its DER SubjectPublicKeyInfo, equal to the
 *            certificate object's CKA_ID), then 1 (trusted) or 0.
 */
#ifndef TNDPKCS11_ANCHORS_H
#define TNDPKCS11_ANCHORS_H

#include <cstddef>

#include "pkcs11.h"
#include "tndpkcs11_store.h"

constexpr size_t TNDCKI_KEY_ID_LEN = 20;
constexpr size_t TNDCKI_TRUST_HEADER_LEN = 6;  /* header bytes and N */
constexpr size_t TNDCKI_TRUST_ENTRY_LEN = 21;  /* key id and trust byte */
/* The working list grows by this many entries when full. */
constexpr size_t TNDCKI_TRUST_LIST_STEP = 5;

/* Label and application of the trust-list data object. */
constexpr const char *TNDCKI_TRUST_LABEL = "Tandor PKCS11 Trust Information";
constexpr const char *TNDCKI_TRUST_APPLICATION = "Tandor Rylex";

/* One entry of the trust list. */
struct TNDPKCS11_TRUST_ENTRY {
  CK_BYTE keyId[TNDCKI_KEY_ID_LEN];
  CK_BYTE trusted; /* 1 trusted, 0 not */
};

/* The trust list while it is being built. Release with
 * TNDCKIFreeTrustList. */
struct TNDCKITrustList {
  CK_BYTE header[2];
  TNDPKCS11_TRUST_ENTRY *entries;
  size_t count;
  size_t capacity;
};

void TNDCKIFreeTrustList(TNDCKITrustList *list);

/*
 * Installs the nine anchors (in table order, so they get consecutive
 * handles) and then the trust-list object into a token that holds nothing:
 * no object and no encrypted private stream, else CKR_GENERAL_ERROR and
 * nothing changes. On a failure (CKR_GENERAL_ERROR for a parse, encoding
 * or digest failure, CKR_HOST_MEMORY) the token is left without
 * certificates, public keys and trust list. Memory only: the caller saves.
 */
[[nodiscard]] CK_RV TNDCKIInstallTrustedCAs(TNDCKIToken *token);

/*
 * One anchor: parses the DER, makes a public certificate object (TOKEN and
 * MODIFIABLE; label without its zero; DER subject, issuer and serial
 * number; id = SHA-1 of the SubjectPublicKeyInfo; value = the DER), adds
 * it to the token and appends {id, trusted} to the list.
 * CKR_GENERAL_ERROR, CKR_HOST_MEMORY; a failure adds nothing.
 */
[[nodiscard]] CK_RV TNDCKIInstallCACert(TNDCKIToken *token, const char *label,
                                        const CK_BYTE *der, CK_ULONG derLen, CK_BBOOL trusted,
                                        TNDCKITrustList *list);

/* Builds the trust-list data object (TOKEN, PRIVATE, MODIFIABLE) from the
 * list and adds it to the token. CKR_HOST_MEMORY; a failure adds nothing. */
[[nodiscard]] CK_RV TNDCKIAddTrustInfo(TNDCKIToken *token, const TNDCKITrustList *list);

/* SHA-1 of a buffer through the toolkit into out (20 bytes). CKR_OK, or
 * CKR_GENERAL_ERROR on any toolkit failure. */
[[nodiscard]] CK_RV TNDCKISHA1(const CK_BYTE *data, CK_ULONG len, CK_BYTE *out);

#endif /* TNDPKCS11_ANCHORS_H */
