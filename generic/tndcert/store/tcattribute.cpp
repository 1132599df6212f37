// Two-pass attribute reads.
#include "tcattribute.h"

#include "tclookup.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcholders.h"

#include <cstring>
#include <memory>

namespace {

using tcholders::EngineFree;

// The CKA_SUBJECT of a key whose certificate is not there yet, with its
// terminating zero.
const char kSubjectNotSet[] = "subject not set yet.";

}  // namespace

// Every entry of the template points at a local or at a caller's buffer and nothing is copied
// here, so all of them must stay alive until C_CreateObject returns. The casts only drop const,
// because CK_ATTRIBUTE holds a plain void pointer.
CK_RV tc_createPrivateKeyObject(const B_RSA_PRIVATE_KEY &key, const uint8_t *id, const char *label, int sensitive,
                                 const uint8_t *subject, CK_ULONG subject_len, CK_OBJECT_HANDLE *created) {
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE key_type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // Only the exact value 1 makes the key sensitive. A flag of 2 gives the same as 0: not
    // sensitive and extractable. The two attributes are kept as opposites.
    CK_BBOOL is_sensitive = sensitive == 1 ? CK_TRUE : CK_FALSE;
    CK_BBOOL extractable = sensitive == 1 ? CK_FALSE : CK_TRUE;
    // A writable copy, since the template takes a non-const pointer. The size counts the
    // terminating zero, so 21 bytes go to the token for the 20 characters.
    char not_set[sizeof kSubjectNotSet];
    std::memcpy(not_set, kSubjectNotSet, sizeof not_set);
    auto item = [](CK_ATTRIBUTE_TYPE type, const ITEM &value) { return CK_ATTRIBUTE{type, value.data, value.len}; };
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, const_cast<char *>(label), std::strlen(label)},
        {CKA_ID, const_cast<uint8_t *>(id), TC_KEY_ID_LEN},
        {CKA_SENSITIVE, &is_sensitive, 1},
        {CKA_DECRYPT, &yes, 1},
        {CKA_SIGN, &yes, 1},
        item(CKA_MODULUS, key.modulus),
        item(CKA_PUBLIC_EXPONENT, key.publicExponent),
        item(CKA_PRIVATE_EXPONENT, key.privateExponent),
        item(CKA_PRIME_1, key.prime1),
        item(CKA_PRIME_2, key.prime2),
        item(CKA_EXPONENT_1, key.exponent1),
        item(CKA_EXPONENT_2, key.exponent2),
        item(CKA_COEFFICIENT, key.coefficient),
        subject ? CK_ATTRIBUTE{CKA_SUBJECT, const_cast<uint8_t *>(subject), subject_len}
                : CK_ATTRIBUTE{CKA_SUBJECT, not_set, sizeof not_set},
        {CKA_EXTRACTABLE, &extractable, 1},
    };
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    const CK_RV rv = tc_functionList()->C_CreateObject(tc_sessionHandle(), templ, sizeof templ / sizeof templ[0], &object);
    // The caller's handle is written on failure too, so it never keeps an older object's value.
    if (created) *created = rv == CKR_OK ? object : CK_INVALID_HANDLE;
    return rv;
}

// The entries hold the addresses of class_, type_ and token_, which is why the class cannot be
// copied: a copy's entries would point into the first object. One type_ serves both kinds because
// key type and certificate type are both CK_ULONG.
TcSearchTemplate::TcSearchTemplate(TcObjectKind kind) {
    const bool key = kind == TcObjectKind::kRsaPrivateKey;
    class_ = key ? CKO_PRIVATE_KEY : CKO_CERTIFICATE;
    type_ = key ? CKK_RSA : CKC_X_509;
    entries_ = {
        CK_ATTRIBUTE{CKA_CLASS, &class_, sizeof class_},
        CK_ATTRIBUTE{key ? CKA_KEY_TYPE : CKA_CERTIFICATE_TYPE, &type_, sizeof type_},
        CK_ATTRIBUTE{CKA_TOKEN, &token_, sizeof token_},
    };
}

// Stores the pointer and not the bytes, so value must outlive the search. The push_back may move
// the array, which ends any pointer entries() gave before. Returning the template allows chained
// calls.
TcSearchTemplate &TcSearchTemplate::with(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    entries_.push_back(CK_ATTRIBUTE{type, const_cast<void *>(value), length});
    return *this;
}

TcAttributeRead tc_readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                  size_t extra, unsigned char **value, CK_ULONG *length, CK_RV *rv) {
    *value = nullptr;
    *length = 0;
    *rv = CKR_OK;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    if (!functions) return TC_ATTR_LENGTH_FAILED;
    // A null pValue asks the token for the length alone.
    CK_ATTRIBUTE templ = {type, nullptr, 0};
    *rv = functions->C_GetAttributeValue(session, object, &templ, 1);
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so it has to be caught before it is
    // taken for a size.
    if (*rv != CKR_OK || templ.ulValueLen == CK_UNAVAILABLE_INFORMATION) return TC_ATTR_LENGTH_FAILED;
    const CK_ULONG wanted = templ.ulValueLen;
    // Keeps wanted + extra + 1 from wrapping round to a small block.
    if (wanted > SIZE_MAX - extra - 1) return TC_ATTR_NO_MEMORY;
    // At least one byte, so that an empty value still has a block.
    std::unique_ptr<unsigned char, EngineFree> block(
        static_cast<unsigned char *>(TNDCERT_MALLOC(static_cast<size_t>(wanted) + extra + 1)));
    if (!block) return TC_ATTR_NO_MEMORY;
    // Zeroes the tail only. With wanted 5 and extra 1 the block has 7 bytes, and bytes 5 and 6 are
    // cleared here.
    std::memset(block.get() + wanted, 0, extra + 1);
    // ulValueLen still holds the length from the first pass and now tells the token how much room
    // there is.
    templ.pValue = block.get();
    *rv = functions->C_GetAttributeValue(session, object, &templ, 1);
    // A shorter second answer would leave bytes of the block unset, so any other length counts as
    // a failure. The holder then frees the block.
    if (*rv != CKR_OK || templ.ulValueLen != wanted) return TC_ATTR_VALUE_FAILED;
    *value = block.release();
    *length = wanted;
    return TC_ATTR_OK;
}
