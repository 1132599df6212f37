#include "tcutil.h"

#include "bsv.h"
#include "oid.h"
#include "orv.h"
#include "pem.h"
#include "tcengine.h"
#include "tclog.h"
#include "tcholders.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kUnit[] = "tcutil";

// Room for one attribute's text in the distinguished-name text.
constexpr uint32_t kNameWorkArea = 1024;

// The Netscape certificate type's CA bits.
constexpr uint8_t kNetscapeCaBits = 0x04 | 0x02 | 0x01;  // SSL CA, S/MIME CA, object-signing CA

using tcholders::EngineFree;
using tcholders::EngineText;

struct PemListFree {
    void operator()(PEMItem *list) const { PEMFreeItems(list); }
};

struct AlgorithmFree {
    void operator()(B_ALGORITHM_OBJ object) const { B_DestroyAlgorithmObject(&object); }
};
using Algorithm = std::unique_ptr<B_AlgorithmObject, AlgorithmFree>;

int g_lastToolkitStatus = 0;

// Every digest selector the engine uses; the toolkit picks its own.
const B_ALGORITHM_METHOD *const kDigestMethods[] = {&MethodMD2, &MethodMD5, &MethodSHA1, nullptr};

bool is_control(uint8_t byte) { return byte < 0x20 || byte == 0x7f; }

// A Unicode control character: C0, DEL or C1.
bool is_control_code_point(uint32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

bool value_has_control_chars(const X509NameAttribute &attribute) {
    ASNBuffer view{attribute.length, const_cast<uint8_t *>(attribute.value), 0};
    return tc__hasControlChars(&view) != 0;
}

// Writes code point c (at most U+FFFF here) in UTF-8; the bytes written.
size_t put_utf8(uint32_t c, char *out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xc0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3f));
        return 2;
    }
    out[0] = static_cast<char>(0xe0 | c >> 12);
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
}

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF) without control characters.
bool is_plain_utf8(const uint8_t *bytes, uint32_t length) {
    uint32_t i = 0;
    while (i < length) {
        const uint8_t lead = bytes[i];
        uint32_t c = 0;
        uint32_t extra = 0;
        uint32_t min = 0;
        if (lead < 0x80) {
            c = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            c = lead & 0x1f, extra = 1, min = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            c = lead & 0x0f, extra = 2, min = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            c = lead & 0x07, extra = 3, min = 0x10000;
        } else {
            return false;
        }
        if (length - i - 1 < extra) return false;
        for (uint32_t k = 1; k <= extra; ++k) {
            const uint8_t next = bytes[i + k];
            if ((next & 0xc0) != 0x80) return false;
            c = c << 6 | (next & 0x3f);
        }
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || is_control_code_point(c)) return false;
        i += 1 + extra;
    }
    return true;
}

// True when a BMPString (UCS-2, big-endian) has an even length and neither
// surrogates nor control characters.
bool is_plain_bmp(const uint8_t *bytes, uint32_t length) {
    if (length % 2) return false;
    for (uint32_t i = 0; i < length; i += 2) {
        const uint32_t c = uint32_t{bytes[i]} << 8 | bytes[i + 1];
        if ((c >= 0xd800 && c <= 0xdfff) || is_control_code_point(c)) return false;
    }
    return true;
}

// How a name value reads.
enum class ValueForm {
    kText,      // as text
    kHex,       // in hex form
    kNoText,    // a string type without a text of its own
    kNoMemory,  // the text could not be made
};

// The text of a name value, a view of the value itself or of *converted.
struct ValueText {
    ValueForm form = ValueForm::kNoText;
    const char *text = nullptr;
    size_t length = 0;
    EngineText converted;
};

// The text of a name value by its string type.  PrintableString,
// T61String and IA5String are their bytes and UTF8String its UTF-8; a
// BMPString is converted to UTF-8.  A value with a control character (for
// the Unicode types also one that is not well formed) reads in hex form,
// as does every UniversalString.
ValueText name_value_text(const X509NameAttribute &attribute) {
    ValueText out;
    const uint8_t *bytes = attribute.value;
    const uint32_t length = bytes ? attribute.length : 0;
    bool plain = false;
    switch (attribute.tag) {
    case ASN_PRINTABLE_STRING:
    case ASN_T61_STRING:
    case ASN_IA5_STRING:
        plain = !value_has_control_chars(attribute);
        break;
    case ASN_UTF8_STRING:
        plain = is_plain_utf8(bytes, length);
        break;
    case ASN_BMP_STRING:
        if (!is_plain_bmp(bytes, length)) {
            out.form = ValueForm::kHex;
            return out;
        }
        // At most three UTF-8 bytes for each two of UCS-2.
        out.converted.reset(static_cast<char *>(TNDCERT_MALLOC(size_t{length} / 2 * 3 + 1)));
        if (!out.converted) {
            out.form = ValueForm::kNoMemory;
            return out;
        }
        for (uint32_t i = 0; i < length; i += 2)
            out.length += put_utf8(uint32_t{bytes[i]} << 8 | bytes[i + 1], out.converted.get() + out.length);
        out.text = out.converted.get();
        out.form = ValueForm::kText;
        return out;
    case ASN_UNIVERSAL_STRING:
        out.form = ValueForm::kHex;
        return out;
    default:
        return out;
    }
    out.form = plain ? ValueForm::kText : ValueForm::kHex;
    out.text = reinterpret_cast<const char *>(bytes);
    out.length = length;
    return out;
}

// Copies length bytes into a new zero-terminated engine text.
char *engine_text(const uint8_t *bytes, size_t length) {
    if (length == SIZE_MAX) return nullptr;
    char *text = static_cast<char *>(TNDCERT_MALLOC(length + 1));
    if (!text) return nullptr;
    if (length) std::memcpy(text, bytes, length);
    text[length] = '\0';
    return text;
}

// The hex form "0x xx xx ..." of a value in a new engine text.
char *engine_hex_text(const uint8_t *bytes, uint32_t length) {
    const uint64_t size = 3ull * length + 8;
    if (size > UINT32_MAX) return nullptr;
    char *text = static_cast<char *>(TNDCERT_MALLOC(static_cast<size_t>(size)));
    if (!text) return nullptr;
    if (tc__formatHex(text, static_cast<uint32_t>(size), "0x ", bytes, length) != 0) {
        // The block is sized for the form; failing here is a broken invariant.
        bsv_bomb(kUnit, __LINE__);
    }
    return text;
}

// One attribute of a name as "<short name> = <value>" or its hex form, in
// work (kNameWorkArea bytes).  0, -6997 or -7000 (no memory for a
// converted value); *text_len without the zero.
int attribute_text(const X509NameAttribute &attribute, char *work, size_t *text_len) {
    const char *name = tc__attrTypeName(attribute.oid);
    ValueText value = name_value_text(attribute);
    if (value.form == ValueForm::kNoMemory) return ASN_E_OUT_OF_MEMORY;
    if (value.form == ValueForm::kNoText) {
        // Other string types: their bytes, unless they hold a control character.
        value.form = value_has_control_chars(attribute) ? ValueForm::kHex : ValueForm::kText;
        value.text = reinterpret_cast<const char *>(attribute.value);
        value.length = attribute.value ? attribute.length : 0;
    }
    if (value.form == ValueForm::kHex) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%s = 0x ", name);
        if (int rc = tc__formatHex(work, kNameWorkArea, prefix, attribute.value, attribute.length)) return rc;
        *text_len = std::strlen(work);
        return 0;
    }
    const size_t name_len = std::strlen(name);
    if (name_len + 3 + value.length + 1 > kNameWorkArea) return ASN_E_NO_ROOM;
    std::memcpy(work, name, name_len);
    std::memcpy(work + name_len, " = ", 3);
    if (value.length) std::memcpy(work + name_len + 3, value.text, value.length);
    *text_len = name_len + 3 + value.length;
    work[*text_len] = '\0';
    return 0;
}

// The toolkit steps of a digest; the first failing call's status, with its
// name in *failed_call.  The object, once created, is always destroyed.
int run_digest(B_ALG_INFO_TYPE selector, const unsigned char *data, unsigned int length, unsigned char *output,
               unsigned int max_len, unsigned int *digest_len, const char **failed_call) {
    B_ALGORITHM_OBJ raw = nullptr;
    int status = B_CreateAlgorithmObject(&raw);
    Algorithm object(raw);
    if (status) {
        *failed_call = "B_CreateAlgorithmObject";
        return status;
    }
    if ((status = B_SetAlgorithmInfo(raw, selector, nullptr))) {
        *failed_call = "B_SetAlgorithmInfo";
        return status;
    }
    if ((status = B_DigestInit(raw, nullptr, kDigestMethods, nullptr))) {
        *failed_call = "B_DigestInit";
        return status;
    }
    if ((status = B_DigestUpdate(raw, data, length, nullptr))) {
        *failed_call = "B_DigestUpdate";
        return status;
    }
    if ((status = B_DigestFinal(raw, output, digest_len, max_len, nullptr))) {
        *failed_call = "B_DigestFinal";
        return status;
    }
    return 0;
}

// Digest size of a selector; 0 for a selector the engine does not digest with.
unsigned int digest_size(B_ALG_INFO_TYPE selector) {
    if (selector == AlgInfoSHA1) return 20;
    if (selector == AlgInfoMD5 || selector == AlgInfoMD2) return 16;
    return 0;
}

// The first block of code in the text, its decoded bytes handed to item.
int extract_pem_block(const char *text, uint32_t length, uint32_t code, ASNBuffer *item) {
    if (!item) return 0;
    ASNClearBuffer(item);
    if (!text) return 0;
    PEMCursor cursor{0, length, reinterpret_cast<const uint8_t *>(text)};
    PEMItem *raw = nullptr;
    const int rc = PEMParseBuffer(&cursor, &raw);
    std::unique_ptr<PEMItem, PemListFree> list(raw);
    if (rc != 0) return 0;
    PEMItem *block = PEMFindItem(raw, PEM_KIND_BLOCK, code);
    if (!block) return 0;
    // The parser always owns a block's decoded bytes.
    if (!block->value.owned) bsv_bomb(kUnit, __LINE__);
    *item = block->value;
    item->owned = 1;
    block->value.owned = 0;  // the list no longer frees them
    return 1;
}

}  // namespace

// ---- Engine memory --------------------------------------------------------

void *TNDCERT_MALLOC(size_t size) {
    static const OrvAllocRecord record = {0, "KS_VOID*", kUnit, __LINE__};
    return OrvMemory__alloc(&record, size, nullptr);
}

void *TNDCERT_CALLOC(size_t count, size_t size) {
    static const OrvAllocRecord record = {0, "KS_VOID*", kUnit, __LINE__};
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void *block = OrvMemory__alloc(&record, count * size, nullptr);
    if (block) std::memset(block, 0, count * size);
    return block;
}

void *TNDCERT_REALLOC(void *block, size_t size) {
    static const OrvAllocRecord record = {0, "KS_VOID*", kUnit, __LINE__};
    if (!block) return OrvMemory__alloc(&record, size, nullptr);
    const size_t old_size = OrvMemory_size(block);
    if (old_size >= size) return block;
    void *grown = OrvMemory__alloc(&record, size, nullptr);
    if (!grown) return block;
    std::memcpy(grown, block, old_size);
    OPENSSL_cleanse(block, old_size);
    TNDCERT_FREE(block);
    return grown;
}

void TNDCERT_FREE(void *block) { OrvMemory__free(block, 1); }

char *tc__strdup(const char *text) {
    if (!text) return nullptr;
    return engine_text(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

void tc__freeStringList(char **list) {
    if (!list) return;
    for (char **entry = list; *entry; ++entry) TNDCERT_FREE(*entry);
    TNDCERT_FREE(list);
}

int tc__setItem(ITEM *item, const unsigned char *bytes, int count, int32_t *err) {
    *err = 0;
    if (bytes && count < 0) bsv_bomb(kUnit, __LINE__);
    if (!bytes) {
        if (item->data) OPENSSL_cleanse(item->data, item->len);
        TNDCERT_FREE(item->data);
        item->data = nullptr;
        item->len = 0;
        return 1;
    }
    auto *copy = static_cast<unsigned char *>(TNDCERT_MALLOC(static_cast<size_t>(count)));
    if (!copy) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, count);
        return 0;
    }
    if (count) std::memcpy(copy, bytes, static_cast<size_t>(count));
    if (item->data) OPENSSL_cleanse(item->data, item->len);
    TNDCERT_FREE(item->data);
    item->data = copy;
    item->len = static_cast<unsigned int>(count);
    return 1;
}

// ---- Texts ----------------------------------------------------------------

const char *tc__attrTypeName(uint32_t id) {
    static const struct {
        uint32_t id;
        const char *name;
    } kShortNames[] = {{12, "E"},  {21, "CN"}, {24, "C"},  {25, "L"},
                       {26, "ST"}, {28, "O"},  {29, "OU"}, {30, "T"}};
    for (const auto &row : kShortNames)
        if (row.id == id) return row.name;
    return "Unknown_type";
}

int tc__hasControlChars(const ASNBuffer *item) {
    if (!item || !item->data) return 0;
    for (uint32_t i = 0; i < item->length; ++i)
        if (is_control(item->data[i])) return 1;
    return 0;
}

int tc__formatHex(char *output, uint32_t capacity, const char *prefix, const uint8_t *bytes, uint32_t count) {
    static const char kDigits[] = "0123456789abcdef";
    const size_t prefix_len = prefix ? std::strlen(prefix) : 0;
    const uint64_t needed = prefix_len + (count == 0 ? 1ull : 3ull * count) + 3;
    if (capacity < needed) return ASN_E_NO_ROOM;
    if (!output) return ASN_E_ARGUMENT;
    char *out = output;
    if (prefix_len) std::memcpy(out, prefix, prefix_len);
    out += prefix_len;
    for (uint32_t i = 0; bytes && i < count; ++i) {
        if (i) *out++ = ' ';
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 15];
    }
    *out = '\0';
    return 0;
}

int tc__getDNAttribute(const X509CertificateData *record, char **text, uint32_t id, int32_t *err) {
    *err = 0;
    *text = nullptr;
    uint32_t count = 0;
    if (X509CountNameAttributes(record, &count) != 0) return 0;
    X509NameAttribute attribute{};
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        if (X509GetNameAttribute(record, i, &attribute) != 0) return 0;
        found = attribute.oid == id;
    }
    if (!found) return 0;

    const ValueText value = name_value_text(attribute);
    char *made = nullptr;
    switch (value.form) {
    case ValueForm::kText:
        made = engine_text(reinterpret_cast<const uint8_t *>(value.text), value.length);
        break;
    case ValueForm::kHex:
        made = engine_hex_text(attribute.value, attribute.length);
        break;
    case ValueForm::kNoMemory:
        break;
    case ValueForm::kNoText:
        return 0;
    }
    if (!made) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
        return 0;
    }
    *text = made;
    return 1;
}

int tc__getOrgNameFromCert(const X509CertificateData *record, char **text, int32_t *err) {
    return tc__getDNAttribute(record, text, kOidOrganizationName, err);
}

int tc__nameToText(const X509CertificateData *record, char *output, uint32_t capacity, uint32_t *length) {
    TcEngineLock lock;
    if (!output || !length) return ASN_E_ARGUMENT;
    EngineText work(static_cast<char *>(TNDCERT_MALLOC(kNameWorkArea)));
    if (!work) return ASN_E_OUT_OF_MEMORY;
    *length = 0;
    if (capacity == 0) return ASN_E_NO_ROOM;  // not even the empty text fits
    output[0] = '\0';

    uint32_t count = 0;
    if (int rc = X509CountNameAttributes(record, &count)) return rc;
    size_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        X509NameAttribute attribute{};
        if (int rc = X509GetNameAttribute(record, i, &attribute)) return rc;
        size_t text_len = 0;
        if (int rc = attribute_text(attribute, work.get(), &text_len)) return rc;
        if (text_len == 0) continue;
        const size_t separator_len = used ? 2 : 0;
        if (separator_len + text_len + 1 > capacity - used) return ASN_E_NO_ROOM;
        std::memcpy(output + used, ", ", separator_len);
        std::memcpy(output + used + separator_len, work.get(), text_len + 1);
        used += separator_len + text_len;
        *length = static_cast<uint32_t>(used);
    }
    return 0;
}

int tc__isEndEntityCert(X509CertificateData *record) {
    if (record && ASNCompareDER(record->subject, record->issuer) == 0) return 0;

    X509Extension extension{};
    if (X509FindExtension(record, kOidBasicConstraints, &extension) == 0) {
        // cA is an optional BOOLEAN: a sequence opening with pathLenConstraint
        // (or anything else) is not a CA.
        const ASNNode *ca = ASNGetChild(extension.decoded, 1);
        return ca && ASNGetTag(ca) == ASN_BOOLEAN && ASNGetByte(ca, 0) != 0 ? 0 : 1;
    }
    if (X509FindExtension(record, kOidNetscapeCertType, &extension) == 0) {
        // A named bit list in DER drops its trailing zero bits, so the
        // unused-bits count varies with the bits set; the first byte of
        // bits is read whatever that count is.
        const ASNNode *bits = extension.decoded;
        if (bits && ASNGetTag(bits) == ASN_BIT_STRING && !bits->firstChild && bits->contents.data &&
            bits->contents.length >= 2 && bits->contents.data[0] <= 7 &&
            (bits->contents.data[1] & kNetscapeCaBits) != 0)
            return 0;
    }
    return 1;
}

// ---- Digests --------------------------------------------------------------

int tc_lastToolkitStatus() {
    TcEngineLock lock;
    return g_lastToolkitStatus;
}

void tc_recordToolkitStatus(int status) {
    TcEngineLock lock;
    g_lastToolkitStatus = status;
}

int tc_computeDigest(B_ALG_INFO_TYPE selector, const unsigned char *data, unsigned int length,
                     unsigned char *output, unsigned int capacity, unsigned int *digest_length) {
    TcEngineLock lock;
    const unsigned int size = digest_size(selector);
    if (size == 0) return -1;
    if (!data || length == 0 || !output || capacity < size) {
        tndcert_log_toolkit("tc_computeDigest", kUnit, __LINE__, 0);
        return -1;
    }
    const char *failed_call = nullptr;
    unsigned int produced = 0;
    const int status = run_digest(selector, data, length, output, size, &produced, &failed_call);
    if (status) {
        g_lastToolkitStatus = status;
        tndcert_log_toolkit(failed_call, kUnit, __LINE__, static_cast<unsigned int>(status));
        return status;
    }
    if (digest_length) *digest_length = produced;
    return 0;
}

int ts_computeSHA1Digest(const unsigned char *data, unsigned int length, unsigned char *output,
                         unsigned int capacity, unsigned int *digest_length) {
    return tc_computeDigest(AlgInfoSHA1, data, length, output, capacity, digest_length);
}

int tc__computeKeyDigest(const unsigned char *data, unsigned int length, unsigned char *output, int32_t *err) {
    TcEngineLock lock;
    const char *failed_call = nullptr;
    unsigned int produced = 0;
    int status = -1;
    if (data && length && output) status = run_digest(AlgInfoSHA1, data, length, output, 20, &produced, &failed_call);
    if (status != 0 || produced != 20) {
        if (status > 0) g_lastToolkitStatus = status;
        *err = TC_E_TOOLKIT;
        tndcert_log_toolkit("certificate SHA1 digest failed", kUnit, __LINE__,
                            status > 0 ? static_cast<unsigned int>(status) : 0);
        return 0;
    }
    return 1;
}

// ---- PEM extraction -------------------------------------------------------

int tc__decodeBase64Buffer(const char *text, uint32_t length, ASNBuffer *item, int32_t * /*err*/) {
    return extract_pem_block(text, length, PEM_BLOCK_CERTIFICATE, item);
}

int tc__decodeBase64CertReqBuffer(const char *text, uint32_t length, ASNBuffer *item, int32_t * /*err*/) {
    return extract_pem_block(text, length, PEM_BLOCK_CERTIFICATE_REQUEST, item);
}
