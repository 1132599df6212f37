// Certificate export, digests and base64.
#include "tcexport.h"

#include "asn_values.h"
#include "base64.h"
#include "oid.h"
#include "tcattribute.h"
#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcverify.h"
#include "tcholders.h"

#include <cstring>
#include <memory>

namespace {

// Hands certificates of the token out as DER, as PEM text or packed with their chain, and maps
// between a certificate's label, its CKA_ID and base64. tc_exportCertificate passes a single
// certificate on to tc_exportX509Certificate, which reads CKA_VALUE; for a chain,
// construct_container builds an ASN.1 tree from copies of the chain's certificates and encodes it.
// Both exports and the two digest functions open the session before they touch the token. Exported
// functions call one another while holding TcEngineLock, so the lock has to let its holder enter
// again.
constexpr const char *kUnit = "tcpkcs11";

// The leading line feed ends the summary's last line with a blank one after it. A container text
// has no summary and therefore starts with this line feed.
const char kPemBegin[] = "\n-----BEGIN CERTIFICATE-----\n";
// No line feed stands before the dashes: the base64 text in front has to end in one of its own.
const char kPemEnd[] = "-----END CERTIFICATE-----\n";

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::EngineText;
using tcholders::Node;
using tcholders::OwnedBuffer;

// Owns the texts of info for one scope. The record starts zeroed, so the destructor also works
// when nothing was filled in, and copying is barred because two owners would free the same texts.
struct CertDetails {
    CertInfoRecord info{};
    CertDetails() = default;
    CertDetails(const CertDetails &) = delete;
    CertDetails &operator=(const CertDetails &) = delete;
    ~CertDetails() { tc__freeCertDetails(&info); }
};

// Text composed into one engine block of a capacity fixed beforehand; a
// piece that does not fit fails the builder for good.
class TextBuilder {
public:
    // A failed allocation is not reported here. It leaves block_ null, so the next add clears ok_,
    // and a caller may test ok() once at the end.
    explicit TextBuilder(size_t capacity)
        : block_(static_cast<unsigned char *>(TNDCERT_MALLOC(capacity))), capacity_(capacity) {}
    bool allocated() const { return block_ != nullptr; }
    void add(const void *bytes, size_t count) {
        // Comparing with the room left cannot wrap, because length_ stays at or below capacity_.
        // With capacity 65 and length 60, a piece of 6 bytes is refused since 6 > 5, and the text
        // built so far is left as it was.
        if (!block_ || count > capacity_ - length_) {
            ok_ = false;
            return;
        }
        // An empty codec buffer may have null data, and memcpy must not be given a null pointer
        // even for 0 bytes.
        if (count) std::memcpy(block_.get() + length_, bytes, count);
        length_ += count;
    }
    void add(const char *text) { add(text, std::strlen(text)); }
    bool ok() const { return ok_ && block_; }
    size_t length() const { return length_; }
    // Passes the block to the caller, who has to take length() as well: the text has no
    // terminating zero.
    unsigned char *release() { return block_.release(); }

private:
    EngineBytes block_;
    size_t capacity_;
    size_t length_ = 0;
    bool ok_ = true;
};

// Hands out a copy of bytes in engine memory; false with error 6.
bool hand_out_copy(const uint8_t *bytes, uint32_t count, const char *caller, int line, unsigned char **out,
                   uint32_t *length, int32_t *err) {
    // One byte is asked for when count is 0, because a malloc of 0 bytes may return null and would
    // then pass for a lack of memory.
    unsigned char *copy = static_cast<unsigned char *>(TNDCERT_MALLOC(count ? count : 1));
    if (!copy) {
        *err = TC_E_MEMORY;
        tndcert_log_message(caller, kUnit, line, 0);
        return false;
    }
    if (count) std::memcpy(copy, bytes, count);
    *out = copy;
    *length = count;
    return true;
}

// Makes node a context-specific constructed element [number] holding n new
// children, the tagged form of a SEQUENCE (or of a SET).
int make_tagged(ASNNode *node, uint32_t number, bool set, unsigned n) {
    node->explicitTag = 1;
    if (int rc = set ? ASNMakeSet(node, n) : ASNMakeSequence(node, n)) return rc;
    // The tag is replaced after the make call, so that [number] is what remains on the node. With
    // set false and n = 1 the node serves as an EXPLICIT wrapper around its child; with set true
    // it stands for an IMPLICIT SET OF.
    node->tagClass = ASN_CLASS_CONTEXT;
    node->tag = number;
    return ASN_OK;
}

// The SignedData tree of RFC 2315 9.1 with no signers and no CRLs.
int build_signed_data(ASNNode *root, TcCertChain &chain, const char **failed) {
    *failed = "tc__constructPKCS7SignedCertificatesDER";
    // ASNGetChild counts from 1. An early return leaves a partial tree behind, which the Node in
    // construct_container frees.
    if (int rc = ASNMakeSequence(root, 2)) return rc;
    if (int rc = ASNSetOID(kOidSignedData, ASNGetChild(root, 1))) return rc;
    ASNNode *content = ASNGetChild(root, 2);
    if (int rc = make_tagged(content, 0, false, 1)) return rc;
    ASNNode *signed_data = content->firstChild;
    if (int rc = ASNMakeSequence(signed_data, 6)) return rc;
    if (int rc = ASNSetInteger(1, ASNGetChild(signed_data, 1))) return rc;
    if (int rc = ASNMakeSet(ASNGetChild(signed_data, 2), 0)) return rc;  // digestAlgorithms
    ASNNode *content_info = ASNGetChild(signed_data, 3);
    // One child, the type without content, since nothing is signed. tc__installPKCS7SignedCerts
    // insists on exactly this form.
    if (int rc = ASNMakeSequence(content_info, 1)) return rc;
    if (int rc = ASNSetOID(kOidData, content_info->firstChild)) return rc;
    ASNNode *certificates = ASNGetChild(signed_data, 4);
    // Starts with no children; the certificates are appended at the end of the function.
    if (int rc = make_tagged(certificates, 0, true, 0)) return rc;
    if (int rc = make_tagged(ASNGetChild(signed_data, 5), 1, true, 0)) return rc;  // crls
    if (int rc = ASNMakeSet(ASNGetChild(signed_data, 6), 0)) return rc;            // signerInfos
    *failed = "tc__constructExtendedCertificatesANDCertificates";
    // *failed names this call while it runs and is set back afterwards, because
    // construct_container also logs a later failure of ASNEncodeDER under the name left there.
    if (int rc = tc__constructExtendedCertificatesANDCertificates(certificates, chain.entries, chain.count))
        return rc;
    *failed = "tc__constructPKCS7SignedCertificatesDER";
    return ASN_OK;
}

// SEQUENCE {NetscapeCertSequence, [0] EXPLICIT SEQUENCE OF Certificate}.
int build_netscape_sequence(ASNNode *root, TcCertChain &chain, const char **failed) {
    *failed = "tc__constructNetscapeSeqCertificatesDER";
    if (int rc = ASNMakeSequence(root, 2)) return rc;
    if (int rc = ASNSetOID(kOidNetscapeCertSequence, ASNGetChild(root, 1))) return rc;
    ASNNode *wrapper = ASNGetChild(root, 2);
    if (int rc = make_tagged(wrapper, 0, false, 1)) return rc;
    ASNNode *certificates = wrapper->firstChild;
    // Empty at first; the copies are appended in the order of the chain.
    if (int rc = ASNMakeSequence(certificates, 0)) return rc;
    *failed = "tc__constructExtendedCertificatesANDCertificates";
    if (int rc = tc__constructExtendedCertificatesANDCertificates(certificates, chain.entries, chain.count))
        return rc;
    *failed = "tc__constructNetscapeSeqCertificatesDER";
    return ASN_OK;
}

// The chain of label put into a container by build and DER-encoded.
template <class Build>
int construct_container(const char *label, ASNBuffer *der, int32_t *err, Build build) {
    *err = 0;
    ASNClearBuffer(der);
    // The chain has to outlive build, which copies from the trees of its entries.
    TcCertChain chain;
    if (!tc_getExportChain(label, &chain, err)) return 0;
    ASNNode *raw = nullptr;
    int rc = ASNNewNode(&raw);
    // The owner takes raw before rc is looked at, so a later failure needs no separate release of
    // the tree.
    Node root(raw);
    const char *failed = "ASNNewNode";
    if (rc == ASN_OK) rc = build(root.get(), chain, &failed);
    if (rc == ASN_OK) rc = ASNEncodeDER(root.get(), der);
    if (rc != ASN_OK) {
        // Drops whatever the encoder may have written, so a failed call leaves the caller nothing
        // to free.
        ASNFreeBuffer(der);
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec(failed, kUnit, __LINE__, rc);
        return 0;
    }
    return 1;
}

// Opens the session; a read-only session exports like any other.
bool open_session(int32_t *err) {
    // A code that a successful start leaves in *err is cleared, so that an export returning 1 also
    // reports 0.
    if (!tc_initPKCSSession(err)) return false;
    *err = 0;
    return true;
}

// One "<name>:<value> " item of the summary, for a value that is present.
void add_item(TextBuilder &text, const char *name, const char *value) {
    // A missing name and an empty one are both left out, without a bare "OU:" in the text.
    if (!value || !*value) return;
    text.add(name);
    text.add(":", 1);
    text.add(value);
    text.add(" ", 1);
}

}  // namespace

void tc__freeCertDetails(CertInfoRecord *info) {
    if (!info) return;
    tc__freeCertInfo(info);
    // CertLabel is released separately from the texts that tc__freeCertInfo handles. Setting it to
    // null makes a second call harmless.
    TNDCERT_FREE(info->CertLabel);
    info->CertLabel = nullptr;
}

int tc__constructExtendedCertificatesANDCertificates(ASNNode *node, X509CertificateData **chain, int32_t count) {
    if (!node || !chain) return ASN_E_ARGUMENT;
    // A count of 0 or less appends nothing and succeeds. After a failure midway the copies already
    // appended stay in node, for the owner of the tree to free.
    for (int32_t i = 0; i < count; ++i) {
        if (!chain[i] || !chain[i]->tree) return ASN_E_ARGUMENT;
        ASNNode *copy = nullptr;
        if (int rc = ASNNewNode(&copy)) return rc;
        ASNAppendChild(node, copy);  // freed with the tree from here on
        // A copy is needed because the chain keeps its own tree and frees it independently of
        // node.
        if (int rc = ASNCopyNode(chain[i]->tree, copy)) return rc;
    }
    return ASN_OK;
}

int tc__constructPKCS7SignedCertificatesDER(const char *label, ASNBuffer *der, int32_t *err) {
    TcEngineLock lock;
    return construct_container(label, der, err, build_signed_data);
}

int tc__constructNetscapeSeqCertificatesDER(const char *label, ASNBuffer *der, int32_t *err) {
    TcEngineLock lock;
    return construct_container(label, der, err, build_netscape_sequence);
}

int tc_exportX509Certificate(const char *label, int32_t format, unsigned char **bytes, uint32_t *length,
                             int32_t *err) {
    TcEngineLock lock;
    *bytes = nullptr;
    *length = 0;
    *err = 0;
    // 0 becomes 2 | 1 = 3, the summary with PEM. The same default in tc_exportCertificate covers
    // its callers; this one serves direct calls.
    if (format == 0) format = TC_EXPORT_X509 | TC_EXPORT_TEXT;
    if (!(format & TC_EXPORT_X509)) {
        *err = TC_E_CERT_FORMAT;
        tndcert_log_message("Get certificate data:unsuppported cert. format", kUnit, __LINE__, 0);
        return 0;
    }
    if (!open_session(err)) return 0;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!tc_getCertByLabel(label, &object, err)) return 0;

    unsigned char *raw = nullptr;
    CK_ULONG value_len = 0;
    CK_RV rv = CKR_OK;
    const TcAttributeRead read = tc_readAttribute(tc_sessionHandle(), object, CKA_VALUE, 0, &raw, &value_len, &rv);
    // Ownership is taken before the result is judged, so the returns below free the block if there
    // is one.
    EngineBytes value(raw);
    if (read == TC_ATTR_NO_MEMORY) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_exportX509Certificate", kUnit, __LINE__, 0);
        return 0;
    }
    // CK_ULONG can be wider than the 32-bit lengths of ASNBuffer and *length, so a longer value is
    // refused before the cast below.
    if (read != TC_ATTR_OK || value_len == 0 || value_len > UINT32_MAX) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTRVAL", kUnit, __LINE__, rv);
        return 0;
    }
    const uint32_t der_len = static_cast<uint32_t>(value_len);
    // Without the text bit the stored bytes go out unparsed, and the block itself changes hands
    // without a copy.
    if (!(format & TC_EXPORT_TEXT)) {
        *bytes = value.release();
        *length = der_len;
        return 1;
    }

    OwnedBuffer base64;
    // The last field, 0, marks a view that does not own its bytes; they stay with value.
    const ASNBuffer der{der_len, value.get(), 0};
    if (int rc = EncodeBase64Buffer(&der, &base64.b)) {
        *err = TC_E_BASE64_ENCODE;
        tndcert_log_codec("tc_exportX509Certificate", kUnit, __LINE__, rc);
        return 0;
    }
    // The summary takes what the information gives; a member it leaves
    // empty is left out.
    CertDetails details;
    // Required by the call but not evaluated: when tc_getCertInfo fails, the summary is shorter
    // and the export still succeeds.
    int32_t protected_flag = 0;
    int32_t info_err = 0;
    (void)tc_getCertInfo(label, nullptr, &details.info, &protected_flag, &info_err);
    const CertInfoRecord &info = details.info;
    // The table borrows the pointers of details, which has to live until the text is composed.
    const char *const subject[][2] = {
        {"CN", info.SubjectCommonName}, {"E", info.SubjectEmailID},  {"OU", info.SubjectOrgUnit},
        {"O", info.SubjectOrg},         {"L", info.SubjectLocality}, {"ST", info.SubjectState},
        {"C", info.SubjectCountry},
    };
    const char *const issuer[][2] = {
        {"CN", info.IssuerCommonName}, {"OU", info.IssuerOrgUnit}, {"O", info.IssuerOrg},
        {"L", info.IssuerLocality},    {"ST", info.IssuerState},   {"C", info.IssuerCountry},
    };
    // The 64 covers the fixed words: 17 characters for the subject heading, 17 for the issuer
    // heading with its line feed, and 1 for the closing line feed, 35 together.
    size_t capacity = 64 + sizeof kPemBegin + sizeof kPemEnd + base64.b.length;
    // The 4 is for a name of up to two letters, the colon and the blank. "CN:Test " takes 8 bytes,
    // and 4 + 4 are reserved. An item that add_item skips merely leaves room unused.
    for (const auto &item : subject) capacity += 4 + (item[1] ? std::strlen(item[1]) : 0);
    for (const auto &item : issuer) capacity += 4 + (item[1] ? std::strlen(item[1]) : 0);

    TextBuilder text(capacity);
    if (!text.allocated()) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_exportX509Certificate", kUnit, __LINE__, 0);
        return 0;
    }
    text.add("Subject Details: ");
    for (const auto &item : subject) add_item(text, item[0], item[1]);
    text.add("\nIssuer Details: ");
    for (const auto &item : issuer) add_item(text, item[0], item[1]);
    text.add("\n");
    text.add(kPemBegin);
    text.add(base64.b.data, base64.b.length);
    text.add(kPemEnd);
    if (!text.ok() || text.length() > UINT32_MAX) {
        // The capacity is computed from the pieces: a broken invariant.
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_exportX509Certificate", kUnit, __LINE__, 0);
        return 0;
    }
    *length = static_cast<uint32_t>(text.length());
    *bytes = text.release();
    return 1;
}

int tc_exportCertificate(const char *label, int32_t format, unsigned char **bytes, uint32_t *length,
                         int32_t *err) {
    TcEngineLock lock;
    // Without err there is nowhere to put a code, so this check has to precede the others.
    if (!err) return 0;
    if (!label || !bytes || !length) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_exportCertificate", kUnit, __LINE__, 0);
        return 0;
    }
    *bytes = nullptr;
    *length = 0;
    *err = 0;
    if (format == 0) format = TC_EXPORT_X509 | TC_EXPORT_TEXT;
    // Tested first, so the X509 bit wins over the container bits: format 6 exports the certificate
    // alone.
    if (format & TC_EXPORT_X509) return tc_exportX509Certificate(label, format, bytes, length, err);

    if (!open_session(err)) return 0;
    OwnedBuffer der;
    // With both container bits set, as in 12, PKCS#7 is chosen.
    if (format & TC_EXPORT_PKCS7) {
        if (!tc__constructPKCS7SignedCertificatesDER(label, &der.b, err)) return 0;
    } else if (format & TC_EXPORT_NETSCAPE) {
        if (!tc__constructNetscapeSeqCertificatesDER(label, &der.b, err)) return 0;
    } else {
        *err = TC_E_CERT_FORMAT;
        tndcert_log_message("tc_exportCertificate", kUnit, __LINE__, 0);
        return 0;
    }
    // The encoder's buffer is released through ASNFreeBuffer, while callers free a TNDCERT_MALLOC
    // block, hence the copy.
    if (!(format & TC_EXPORT_TEXT))
        return hand_out_copy(der.b.data, der.b.length, "tc_exportCertificate", __LINE__, bytes, length, err);

    OwnedBuffer base64;
    if (int rc = EncodeBase64Buffer(&der.b, &base64.b)) {
        *err = TC_E_BASE64_ENCODE;
        tndcert_log_codec("tc_exportCertificate", kUnit, __LINE__, rc);
        return 0;
    }
    // The two PEM lines take 29 and 26 bytes, 55 in all, so 65 leaves 10 spare. The sum is done in
    // size_t so that it cannot wrap at 32 bits.
    TextBuilder text(static_cast<size_t>(base64.b.length) + 65);
    text.add(kPemBegin);
    text.add(base64.b.data, base64.b.length);
    text.add(kPemEnd);
    // Also catches a failed allocation of the block, which is not tested separately here.
    if (!text.ok()) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_exportCertificate", kUnit, __LINE__, 0);
        return 0;
    }
    *length = static_cast<uint32_t>(text.length());
    *bytes = text.release();
    return 1;
}

int tc_getCertificateDigest(const char *label, unsigned char digest[kTcDigestLength], char **text, int32_t *err) {
    TcEngineLock lock;
    *text = nullptr;
    *err = 0;
    if (!open_session(err)) return 0;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!tc_getCertByLabel(label, &object, err)) return 0;
    unsigned char id[kTcDigestLength];
    // The digest is the stored CKA_ID and is not computed here. A longer identifier does not fit
    // the 20 bytes and makes the call fail; a shorter one succeeds and is caught by the length
    // check.
    CK_ATTRIBUTE templ = {CKA_ID, id, sizeof id};
    const CK_RV rv = tc_functionList()->C_GetAttributeValue(tc_sessionHandle(), object, &templ, 1);
    if (rv != CKR_OK || templ.ulValueLen != kTcDigestLength) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("tc_getCertificateDigest", kUnit, __LINE__, rv);
        return 0;
    }
    // Encoding comes before the copy to digest, so a failure leaves the caller's digest unchanged.
    // 20 bytes make 7 groups of 4 characters, 28 in all.
    if (!tc_base64Encode(id, kTcDigestLength, text, err)) return 0;
    std::memcpy(digest, id, kTcDigestLength);
    return 1;
}

int tc_getCertificateLabelByDigest(const char *text, char **label, int32_t *err) {
    TcEngineLock lock;
    *label = nullptr;
    *err = 0;
    unsigned char *raw = nullptr;
    uint32_t length = 0;
    // Decoding and the length check come before the session is opened, so a malformed text fails
    // without a token access.
    if (!tc_base64Decode(text, &raw, &length, err)) return 0;
    EngineBytes id(raw);
    if (length != kTcDigestLength) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_getCertificateLabelByDigest", kUnit, __LINE__, static_cast<int>(length));
        return 0;
    }
    if (!open_session(err)) return 0;
    const ASNBuffer key_id{length, id.get(), 0};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!tc__findObjectByKeyId(nullptr, &key_id, nullptr, nullptr, &object, err)) {
        // A search that ends without a match may leave *err at 0; a code set by a failed search is
        // kept.
        if (*err == 0) *err = TC_E_NO_OBJECT_FOR_LABEL;
        return 0;
    }
    unsigned char *value = nullptr;
    CK_ULONG value_len = 0;
    CK_RV rv = CKR_OK;
    // One zero byte after the value ends the text.
    const TcAttributeRead read = tc_readAttribute(tc_sessionHandle(), object, CKA_LABEL, 0, &value, &value_len, &rv);
    if (read != TC_ATTR_OK) {
        *err = read == TC_ATTR_NO_MEMORY ? TC_E_MEMORY : TC_E_PKCS11_READ;
        tndcert_log_pkcs11("tc_getCertificateLabelByDigest", kUnit, __LINE__, rv);
        return 0;
    }
    *label = reinterpret_cast<char *>(value);
    return 1;
}

int tc_base64Encode(const unsigned char *bytes, uint32_t length, char **text, int32_t *err) {
    TcEngineLock lock;
    *text = nullptr;
    *err = 0;
    OwnedBuffer encoded;
    const ASNBuffer input{length, const_cast<unsigned char *>(bytes), 0};
    if (int rc = EncodeBase64Buffer(&input, &encoded.b)) {
        *err = TC_E_BASE64_ENCODE;
        tndcert_log_codec("tc_base64Encode", kUnit, __LINE__, rc);
        return 0;
    }
    // The extra byte is for the terminating zero. Empty input therefore yields a one-byte block
    // holding "".
    char *copy = static_cast<char *>(TNDCERT_MALLOC(static_cast<size_t>(encoded.b.length) + 1));
    if (!copy) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_base64Encode", kUnit, __LINE__, 0);
        return 0;
    }
    if (encoded.b.length) std::memcpy(copy, encoded.b.data, encoded.b.length);
    copy[encoded.b.length] = '\0';
    *text = copy;
    return 1;
}

int tc_base64Decode(const char *text, unsigned char **bytes, uint32_t *length, int32_t *err) {
    TcEngineLock lock;
    *bytes = nullptr;
    *length = 0;
    *err = 0;
    const size_t text_len = text ? std::strlen(text) : 0;
    OwnedBuffer decoded;
    const ASNBuffer input{static_cast<uint32_t>(text_len), reinterpret_cast<uint8_t *>(const_cast<char *>(text)), 0};
    // A null or overlong text does not reach the decoder, so the length cut to 32 bits in input is
    // not used in that case.
    const int rc = text && text_len <= UINT32_MAX ? DecodeBase64Buffer(&input, &decoded.b) : ASN_E_ARGUMENT;
    if (rc != 0) {
        *err = TC_E_BASE64_DECODE;
        tndcert_log_codec("tc_base64Decode", kUnit, __LINE__, rc);
        return 0;
    }
    // A text that decodes to no bytes still gives a block to free, with *length 0.
    return hand_out_copy(decoded.b.data, decoded.b.length, "tc_base64Decode", __LINE__, bytes, length, err);
}
