/*
 * Installation of the built-in trust anchors and of the trust-list object
 * into a new token.
 */
#include "tndpkcs11_anchors.h"

#include <cstring>
#include <memory>

#include "asn.h"
#include "cryptokit.h"
#include "tndpkcs11_anchors_data.h"
#include "x509.h"

namespace {

// Fills an empty token with its built-in trust anchors. TNDCKIInstallTrustedCAs walks the anchor
// table, and TNDCKIInstallCACert turns each DER blob into a certificate object while recording its
// key identifier and trust flag in a working list shared across the calls. Once the last
// certificate is in, TNDCKIAddTrustInfo serialises that list into one data object, so it has to
// run after them. Objects belong to the function building them until TNDCKIAddObject succeeds, and
// a failure at any stage takes the installed certificates out again.
struct AlgorithmDeleter {
  void operator()(B_AlgorithmObject *obj) const { B_DestroyAlgorithmObject(&obj); }
};
using AlgorithmPtr = std::unique_ptr<B_AlgorithmObject, AlgorithmDeleter>;

/* Frees a parsed certificate record on every path. */
struct ParsedCert {
  // Zeroed at the start because the destructor also runs when the parse fails and may have filled
  // in nothing.
  X509CertificateData data{};
  ~ParsedCert() { X509FreeCertificateData(&data); }
};

/* A new buffer holding `len` bytes of `src`. */
CK_RV copyBytes(const void *src, size_t len, TNDCKI_BYTES *out) {
  out->data = static_cast<CK_BYTE *>(TNDCKIMalloc(len));
  if (!out->data) return CKR_HOST_MEMORY;
  std::memcpy(out->data, src, len);
  out->len = static_cast<uint32_t>(len);
  return CKR_OK;
}

/* The DER of a node of the parsed certificate into a new buffer. */
CK_RV encodeNode(ASNNode *node, TNDCKI_BYTES *out) {
  // A field absent from the parsed certificate fails the installation rather than giving an object
  // with an empty attribute.
  if (!node) return CKR_GENERAL_ERROR;
  ASNBuffer der{};
  if (ASNEncodeDER(node, &der) != 0 || !der.data || der.length == 0) {
    ASNFreeBuffer(&der);
    return CKR_GENERAL_ERROR;
  }
  // The encoder's buffer is released by ASNFreeBuffer, so the object needs its own copy; the
  // buffer is freed whether or not the copy succeeds.
  CK_RV rv = copyBytes(der.data, der.length, out);
  ASNFreeBuffer(&der);
  return rv;
}

/* Appends an entry to the working list, growing it 5 entries at a time. */
CK_RV appendEntry(TNDCKITrustList *list, const CK_BYTE *keyId, CK_BBOOL trusted) {
  // An empty list has count and capacity 0, so the first append already allocates. Nine appends
  // allocate twice: 5 slots at the first, 10 at the sixth.
  if (list->count == list->capacity) {
    const size_t grownCapacity = list->capacity + TNDCKI_TRUST_LIST_STEP;
    auto *grown = static_cast<TNDPKCS11_TRUST_ENTRY *>(
        TNDCKICalloc(grownCapacity, sizeof(TNDPKCS11_TRUST_ENTRY)));
    // The old array is still in place here, so running out of memory leaves the list as it was.
    if (!grown) return CKR_HOST_MEMORY;
    if (list->count) std::memcpy(grown, list->entries, list->count * sizeof *grown);
    TNDCKIFree(list->entries);
    list->entries = grown;
    list->capacity = grownCapacity;
  }
  TNDPKCS11_TRUST_ENTRY &entry = list->entries[list->count++];
  std::memcpy(entry.keyId, keyId, TNDCKI_KEY_ID_LEN);
  entry.trusted = trusted == CK_TRUE ? 1 : 0;
  return CKR_OK;
}

// A stored encrypted private stream counts as content even when every object counter is zero.
bool tokenHoldsAnything(const TNDCKIToken *token) {
  return token->encryptedPrivateStream.data || token->encryptedPrivateStream.len ||
         token->rsaprivatekeycount || token->x509certcount || token->dataobjectcount ||
         token->rsapublickeycount;
}

}  // namespace

void TNDCKIFreeTrustList(TNDCKITrustList *list) {
  if (!list) return;
  TNDCKIFree(list->entries);
  *list = TNDCKITrustList{};
}

CK_RV TNDCKISHA1(const CK_BYTE *data, CK_ULONG len, CK_BYTE *out) {
  // The toolkit takes the length as an unsigned int, so a longer input would be cut by the cast
  // below and give the digest of a prefix. Null data is accepted only with length 0.
  if (!out || (len && !data) || len > 0xFFFFFFFFUL) return CKR_GENERAL_ERROR;
  static const B_ALGORITHM_METHOD *const kMethods[] = {&MethodSHA1, nullptr};
  B_ALGORITHM_OBJ raw = nullptr;
  if (B_CreateAlgorithmObject(&raw) != 0) return CKR_GENERAL_ERROR;
  // Takes ownership, so every return below destroys the algorithm object; `raw` remains a plain
  // alias for the calls.
  AlgorithmPtr digest(raw);
  unsigned int outLen = 0;
  if (B_SetAlgorithmInfo(raw, AlgInfoSHA1, nullptr) != 0 ||
      B_DigestInit(raw, nullptr, kMethods, nullptr) != 0 ||
      B_DigestUpdate(raw, data, static_cast<unsigned int>(len), nullptr) != 0 ||
      B_DigestFinal(raw, out, &outLen, TNDCKI_KEY_ID_LEN, nullptr) != 0 ||
      outLen != TNDCKI_KEY_ID_LEN)
    return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV TNDCKIInstallCACert(TNDCKIToken *token, const char *label, const CK_BYTE *der,
                          CK_ULONG derLen, CK_BBOOL trusted, TNDCKITrustList *list) {
  if (!token || !label || !der || derLen == 0 || derLen > 0xFFFFFFFFUL || !list)
    return CKR_GENERAL_ERROR;

  ParsedCert parsed;
  ASNBuffer input{static_cast<uint32_t>(derLen), const_cast<CK_BYTE *>(der), 0};
  if (X509ParseCertificateData(&input, &parsed.data) != 0) return CKR_GENERAL_ERROR;

  auto *cert = static_cast<TNDCKI_X509CERT *>(TNDCKINewObject(CKO_CERTIFICATE));
  if (!cert) return CKR_HOST_MEMORY;
  // For use only until TNDCKIAddObject succeeds. After that the token holds the record, and
  // freeing it here would leave the token a dangling pointer.
  auto release = [&](CK_RV rv) {
    TNDCKIFreeObject(cert, nullptr, CKO_CERTIFICATE);
    return rv;
  };

  cert->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_MODIFIABLE;
  CK_RV rv = copyBytes(label, std::strlen(label), &cert->label);
  // Each step runs only if the ones before it succeeded, so rv keeps the first failure and a
  // single check after the chain is enough.
  if (rv == CKR_OK) rv = copyBytes(der, derLen, &cert->value);
  if (rv == CKR_OK) rv = encodeNode(parsed.data.subject, &cert->subject);
  if (rv == CKR_OK) rv = encodeNode(parsed.data.issuer, &cert->issuer);
  if (rv == CKR_OK) rv = encodeNode(parsed.data.serialNumber, &cert->serialNumber);
  if (rv != CKR_OK) return release(rv);

  void *info = nullptr;
  if (!parsed.data.publicKey ||
      B_GetKeyInfo(&info, parsed.data.publicKey, KeyInfoRSAPublicBER) != 0 || !info)
    return release(CKR_GENERAL_ERROR);
  const ITEM *spki = static_cast<const ITEM *>(info);
  CK_BYTE keyId[TNDCKI_KEY_ID_LEN];
  if (TNDCKISHA1(spki->data, spki->len, keyId) != CKR_OK) return release(CKR_GENERAL_ERROR);
  // The same digest goes into the object's id and, below, into the list entry, which is what keeps
  // the two equal.
  rv = copyBytes(keyId, sizeof keyId, &cert->id);
  if (rv != CKR_OK) return release(rv);

  /* Room in the list first, so that a failure after the insertion cannot
   * leave a certificate without its entry. */
  rv = appendEntry(list, keyId, trusted);
  if (rv != CKR_OK) return release(rv);
  rv = TNDCKIAddObject(token, cert, CKO_CERTIFICATE, nullptr);
  if (rv != CKR_OK) {
    // The entry just appended is the last one, so lowering the count removes exactly it; the slot
    // stays allocated for the next append.
    --list->count;
    return release(rv);
  }
  return CKR_OK;
}

CK_RV TNDCKIAddTrustInfo(TNDCKIToken *token, const TNDCKITrustList *list) {
  // Keeps the value's length within 32 bits: (4294967295 - 6) / 21 allows 204522251 entries, which
  // take 4294967277 bytes.
  if (!token || !list || list->count > (0xFFFFFFFFUL - TNDCKI_TRUST_HEADER_LEN) /
                                           TNDCKI_TRUST_ENTRY_LEN)
    return CKR_GENERAL_ERROR;
  auto *data = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
  if (!data) return CKR_HOST_MEMORY;
  auto release = [&](CK_RV rv) {
    TNDCKIFreeObject(data, nullptr, CKO_DATA);
    return rv;
  };

  data->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_PRIVATE | TNDCKI_FLAG_MODIFIABLE;
  CK_RV rv = copyBytes(TNDCKI_TRUST_LABEL, std::strlen(TNDCKI_TRUST_LABEL), &data->label);
  if (rv != CKR_OK) return release(rv);
  // Unlike the label, the application is a plain char pointer stored without a length, so its
  // terminating zero is copied too.
  const size_t appLen = std::strlen(TNDCKI_TRUST_APPLICATION) + 1;
  data->application = static_cast<char *>(TNDCKIMalloc(appLen));
  if (!data->application) return release(CKR_HOST_MEMORY);
  std::memcpy(data->application, TNDCKI_TRUST_APPLICATION, appLen);

  // Nine entries give 6 + 21 * 9 = 195 bytes, with count bytes 0, 0, 0, 9. The first key
  // identifier starts at offset 6, its trust byte is at 26, and the second entry starts at 27.
  const size_t valueLen = TNDCKI_TRUST_HEADER_LEN + TNDCKI_TRUST_ENTRY_LEN * list->count;
  auto *value = static_cast<CK_BYTE *>(TNDCKIMalloc(valueLen));
  if (!value) return release(CKR_HOST_MEMORY);
  const uint32_t n = static_cast<uint32_t>(list->count);
  value[0] = list->header[0];
  value[1] = list->header[1];
  value[2] = static_cast<CK_BYTE>(n >> 24);
  value[3] = static_cast<CK_BYTE>(n >> 16);
  value[4] = static_cast<CK_BYTE>(n >> 8);
  value[5] = static_cast<CK_BYTE>(n);
  CK_BYTE *at = value + TNDCKI_TRUST_HEADER_LEN;
  for (size_t i = 0; i < list->count; ++i, at += TNDCKI_TRUST_ENTRY_LEN) {
    std::memcpy(at, list->entries[i].keyId, TNDCKI_KEY_ID_LEN);
    at[TNDCKI_KEY_ID_LEN] = list->entries[i].trusted;
  }
  // Only now does the object own the buffer. A return added between the allocation and this line
  // would leak it, as release would not know of it.
  data->value.data = value;
  data->value.len = static_cast<uint32_t>(valueLen);

  rv = TNDCKIAddObject(token, data, CKO_DATA, nullptr);
  return rv == CKR_OK ? CKR_OK : release(rv);
}

CK_RV TNDCKIInstallTrustedCAs(TNDCKIToken *token) {
  // The cleanup at the end removes public objects wholesale, so starting from an empty token
  // ensures it can only remove what this call added.
  if (!token || tokenHoldsAnything(token)) return CKR_GENERAL_ERROR;
  TNDCKITrustList list{};
  list.header[0] = 0x01;
  list.header[1] = 0x00;

  CK_RV rv = CKR_OK;
  for (size_t i = 0; rv == CKR_OK && i < TNDCKI_BUILTIN_ANCHOR_COUNT; ++i) {
    const TNDCKIAnchorData &anchor = TNDCKIBuiltinAnchors[i];
    rv = TNDCKIInstallCACert(token, anchor.label, anchor.der, anchor.length,
                             anchor.trusted ? CK_TRUE : CK_FALSE, &list);
  }
  if (rv == CKR_OK) rv = TNDCKIAddTrustInfo(token, &list);
  // The data object has its own serialised copy, so the working list is freed on success as well
  // as on failure.
  TNDCKIFreeTrustList(&list);
  // The private trust-list object is added last, so when rv is a failure only certificates can
  // have been installed, and freeing the public objects covers them.
  if (rv != CKR_OK) TNDCKIFreePublicObjects(token);
  return rv;
}
