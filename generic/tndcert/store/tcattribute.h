// Reading one variable-length attribute of a token object in the two
// PKCS#11 passes: the length first, then the bytes into a block of engine
// memory; the search template of the engine's object kinds, and the
// creation of the store's private-key object.
#ifndef TCATTRIBUTE_H
#define TCATTRIBUTE_H

#include "cryptokit.h"
#include "pkcs11.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Where tc_readAttribute stopped.
enum TcAttributeRead : int {
    TC_ATTR_OK = 0,
    TC_ATTR_LENGTH_FAILED,  // the call for the length failed (or the value is unavailable)
    TC_ATTR_NO_MEMORY,      // no block for the value
    TC_ATTR_VALUE_FAILED,   // the call for the bytes failed or gave another length
};

// Reads attribute type of object on session into a new block of
// TNDCERT_MALLOC with room for extra zero bytes after the value.
// TC_ATTR_OK with *value (the caller frees it) and *length; otherwise the
// stage that failed, *value null and *rv the failing call's result (CKR_OK
// where no call failed).  A value of length 0 succeeds.
[[nodiscard]] TcAttributeRead tc_readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                CK_ATTRIBUTE_TYPE type, size_t extra, unsigned char **value,
                                                CK_ULONG *length, CK_RV *rv);

// The kinds of token object the engine searches for.
enum class TcObjectKind { kRsaPrivateKey, kX509Certificate };

// A search template for the token's objects of one kind: CKA_CLASS, then
// CKA_KEY_TYPE CKK_RSA or CKA_CERTIFICATE_TYPE CKC_X_509, then CKA_TOKEN
// true, then every entry with() adds.  The entries point at the template's
// own values and at what with() was given; entries() holds until the next
// with().
class TcSearchTemplate {
public:
    explicit TcSearchTemplate(TcObjectKind kind);
    TcSearchTemplate(const TcSearchTemplate &) = delete;
    TcSearchTemplate &operator=(const TcSearchTemplate &) = delete;

    TcSearchTemplate &with(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);
    CK_ATTRIBUTE *entries() { return entries_.data(); }
    CK_ULONG count() const { return entries_.size(); }

private:
    CK_OBJECT_CLASS class_;
    CK_ULONG type_;  // a CK_KEY_TYPE or a CK_CERTIFICATE_TYPE
    CK_BBOOL token_ = CK_TRUE;
    std::vector<CK_ATTRIBUTE> entries_;
};

// Creates the store's RSA private-key object on the engine's session: its
// 18 attributes CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_LABEL, CKA_ID (the
// key identifier, TC_KEY_ID_LEN bytes), CKA_SENSITIVE (true when sensitive is 1),
// CKA_DECRYPT, CKA_SIGN, the eight parts of key, CKA_SUBJECT (subject, or
// "subject not set yet." with its zero when subject is null) and
// CKA_EXTRACTABLE (false when sensitive is 1).  The result of
// C_CreateObject; *created, when given, the new object's handle.
[[nodiscard]] CK_RV tc_createPrivateKeyObject(const B_RSA_PRIVATE_KEY &key, const uint8_t *id, const char *label,
                                               int sensitive, const uint8_t *subject, CK_ULONG subject_len,
                                               CK_OBJECT_HANDLE *created = nullptr);

#endif  // TCATTRIBUTE_H
