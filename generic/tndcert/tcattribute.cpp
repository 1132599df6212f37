// Two-pass attribute reads.
#include "tcattribute.h"

#include "tctoken.h"
#include "tcutil.h"
#include "tcholders.h"

#include <cstring>
#include <memory>

namespace {

using tcholders::EngineFree;

}  // namespace

// The entries hold the addresses of this object's own members, so they are valid only while the
// object lives where it was built.
TcSearchTemplate::TcSearchTemplate(TcObjectKind kind) {
    const bool key = kind == TcObjectKind::kRsaPrivateKey;
    class_ = key ? CKO_PRIVATE_KEY : CKO_CERTIFICATE;
    type_ = key ? CKK_RSA : CKC_X_509;
    entries_[0] = CK_ATTRIBUTE{CKA_CLASS, &class_, sizeof class_};
    entries_[1] = CK_ATTRIBUTE{key ? CKA_KEY_TYPE : CKA_CERTIFICATE_TYPE, &type_, sizeof type_};
    entries_[2] = CK_ATTRIBUTE{CKA_TOKEN, &token_, sizeof token_};
}

// The value is not copied: it must stay valid until the search has read the template.
TcSearchTemplate &TcSearchTemplate::with(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    if (count_ < 3 + kMoreEntries) entries_[count_++] = CK_ATTRIBUTE{type, const_cast<void *>(value), length};
    return *this;
}

TcAttributeRead tc__readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                  size_t extra, unsigned char **value, CK_ULONG *length, CK_RV *rv) {
    *value = nullptr;
    *length = 0;
    *rv = CKR_OK;
    CK_FUNCTION_LIST_PTR functions = tc__functionList();
    // *rv is still CKR_OK here, so callers must go by the returned code, not by *rv alone.
    if (!functions) return TC_ATTR_LENGTH_FAILED;
    CK_ATTRIBUTE templ = {type, nullptr, 0};
    *rv = functions->C_GetAttributeValue(session, object, &templ, 1);
    if (*rv != CKR_OK || templ.ulValueLen == CK_UNAVAILABLE_INFORMATION) return TC_ATTR_LENGTH_FAILED;
    const CK_ULONG wanted = templ.ulValueLen;
    // Keeps the size sum below from wrapping round to a block smaller than the value.
    if (wanted > SIZE_MAX - extra - 1) return TC_ATTR_NO_MEMORY;
    // At least one byte, so that an empty value still has a block.
    std::unique_ptr<unsigned char, EngineFree> block(
        static_cast<unsigned char *>(TNDCERT_MALLOC(static_cast<size_t>(wanted) + extra + 1)));
    if (!block) return TC_ATTR_NO_MEMORY;
    // A 5-byte value with extra 1 gets a 7-byte block whose bytes 5 and 6 are zero, so a text
    // value is terminated.
    std::memset(block.get() + wanted, 0, extra + 1);
    templ.pValue = block.get();
    *rv = functions->C_GetAttributeValue(session, object, &templ, 1);
    // A value whose length differs from the first pass is refused too; *value stays null and the
    // block is freed.
    if (*rv != CKR_OK || templ.ulValueLen != wanted) return TC_ATTR_VALUE_FAILED;
    *value = block.release();
    *length = wanted;
    return TC_ATTR_OK;
}
