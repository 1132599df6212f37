/*
 * Generates RSA key pairs with the toolkit, puts the private key on the PKCS#11 token under a
 * label that must be free, and builds PKCS#10 requests as text with a readable header. The
 * combined entry point checks the label and the request details, generates the pair in memory,
 * builds the request from it, and only then creates the token object. Failures leave a TC_E_ code
 * in the caller's err and return 0. Toolkit objects, syntax nodes and buffers sit in owning
 * wrappers, so an early return frees them, and results are released to the caller only at the end.
 * The label is tested again inside tc_inOneChange, because generating a key leaves time for
 * another process to take it.
 */
#include "tckeygen.h"

#include "asn.h"
#include "tcattribute.h"
#include "base64.h"
#include "bsv.h"
#include "pkcs.h"
#include "pkcs11.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcmaint.h"
#include "tcrandom.h"
#include "tctoken.h"
#include "tcutil.h"
#include "x509.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kUnit[] = "tcpkcs11";

struct KeyObjectFree {
    // The destroy call wants the address of the handle, so it gets that of the by-value parameter;
    // the owning unique_ptr's pointer is not touched.
    void operator()(B_KeyObject *key) const { B_DestroyKeyObject(&key); }
};
using KeyObject = std::unique_ptr<B_KeyObject, KeyObjectFree>;

struct AlgorithmObjectFree {
    void operator()(B_AlgorithmObject *object) const { B_DestroyAlgorithmObject(&object); }
};
using AlgorithmObject = std::unique_ptr<B_AlgorithmObject, AlgorithmObjectFree>;

struct NodeFree {
    void operator()(ASNNode *node) const { ASNFreeNode(node); }
};
using Node = std::unique_ptr<ASNNode, NodeFree>;

// An owned codec buffer, wiped and freed when it goes.
struct OwnedBuffer {
    // The zero start lets the destructor run on a buffer whose encoding was never reached: with
    // null data the wipe is skipped.
    ASNBuffer value = {0, nullptr, 0};
    ~OwnedBuffer() {
        if (value.data) OPENSSL_cleanse(value.data, value.length);
        ASNFreeBuffer(&value);
    }
};

// For text blocks from TNDCERT_MALLOC, which must go back through TNDCERT_FREE. Once released to a
// caller, the block is the caller's to free in the same way.
struct EngineFree {
    void operator()(char *block) const { TNDCERT_FREE(block); }
};
using EngineText = std::unique_ptr<char, EngineFree>;

// A null text counts as length 0, so an absent member and an empty one are treated alike by the
// checks and by the name building.
size_t lengthOf(const char *text) { return text ? std::strlen(text) : 0; }
const char *textOf(const char *text) { return text ? text : ""; }

// A label for a new key: given (25) and carried by no private key or
// certificate (39).
bool labelIsFree(const char *label, int32_t *err) {
    if (!label) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_generateRSAKeyPair", kUnit, __LINE__, TC_E_INPUT_BUFFER);
        return false;
    }
    CK_OBJECT_HANDLE existing = CK_INVALID_HANDLE;
    // The lookups write their code to probe, not to *err: not finding the label is the good
    // outcome here and must not look like an error to the caller.
    int32_t probe = 0;
    if (tc_getPrivKeyByLabel(label, &existing, &probe) || tc_getCertByLabel(label, &existing, &probe)) {
        *err = TC_E_LABEL_NOT_UNIQUE;
        tndcert_log_message("tc_generateRSAKeyPair", kUnit, __LINE__, TC_E_LABEL_NOT_UNIQUE);
        return false;
    }
    return true;
}

// Returns 0 in every case, so a caller can record, log and leave in one statement; in the bool
// functions the 0 becomes false. It is also reached with status 0 when the toolkit reports success
// but hands out a null pointer.
int toolkitFailure(const char *call, int line, int status, int32_t *err) {
    *err = TC_E_TOOLKIT;
    tndcert_log_toolkit(call, kUnit, line, static_cast<unsigned int>(status));
    return 0;
}

// The private-key object of the new pair: the 18 attributes of a store key.
[[nodiscard]] bool createPrivateKeyObject(B_KEY_OBJ private_key, int sensitive, const char *label,
                                          CK_OBJECT_HANDLE *created, int32_t *err) {
    void *info = nullptr;
    // The pointer handed out refers to storage that belongs to the key object, so it is not freed
    // here and is good only while private_key lives.
    int status = B_GetKeyInfo(&info, private_key, KeyInfoRSAPrivate);
    if (status != 0 || !info) return toolkitFailure("B_GetKeyInfo", __LINE__, status, err);
    const B_RSA_PRIVATE_KEY *key = static_cast<const B_RSA_PRIVATE_KEY *>(info);
    void *public_info = nullptr;
    status = B_GetKeyInfo(&public_info, private_key, KeyInfoRSAPublicBER);
    if (status != 0 || !public_info) return toolkitFailure("B_GetKeyInfo", __LINE__, status, err);
    const ITEM *spki = static_cast<const ITEM *>(public_info);
    // The key identifier is a 20-byte digest over the BER public key info, taken from the private
    // key object itself, so no separate public key has to be passed in.
    unsigned char key_id[20];
    if (!tc__computeKeyDigest(spki->data, spki->len, key_id, err)) {
        *err = TC_E_TOOLKIT;
        tndcert_log_message("tc_computeDigest", kUnit, __LINE__, 0);
        return false;
    }

    const CK_RV rv = tc_createPrivateKeyObject(*key, key_id, label, sensitive, nullptr, 0, created);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_KEYGEN;
        tndcert_log_pkcs11("C_CREATEOBJECT", kUnit, __LINE__, rv);
        return false;
    }
    return true;
}

// The rules on the request details: 38 when one is broken.
bool detailsValid(const TcCertReqInfo *info) {
    // Lengths are in bytes, not characters. For example, CommonName of 15 bytes, Org of 7 and
    // Country "US" pass with the rest empty; Country "USA" fails, since a country is either absent
    // or exactly two bytes.
    const size_t common_name = lengthOf(info->CommonName), org = lengthOf(info->Org);
    const size_t country = lengthOf(info->Country), state = lengthOf(info->State);
    const size_t locality = lengthOf(info->Locality);
    if (common_name == 0 || common_name > 64) return false;
    if (org == 0 || org > 64) return false;
    if (lengthOf(info->OrgUnit) > 64) return false;
    if (state > 128 || locality > 128) return false;
    if (country != 0 && country != 2) return false;
    if (lengthOf(info->EmailID) > 128) return false;
    // At least one of the three place members must be given; none of them is required by itself.
    return state != 0 || country != 0 || locality != 0;
}

// One row ties a member of the request details to its attribute id and string type. The character
// check, the count and the name building walk the same table, so a new row is picked up by all
// three.
struct NameMember {
    const char *TcCertReqInfo::*member;
    uint32_t id;
    uint32_t tag;
};

// The subject's attributes in the order they are added.
const NameMember kNameMembers[] = {
    {&TcCertReqInfo::Country, 24, ASN_PRINTABLE_STRING},  {&TcCertReqInfo::State, 26, ASN_PRINTABLE_STRING},
    {&TcCertReqInfo::Locality, 25, ASN_PRINTABLE_STRING}, {&TcCertReqInfo::Org, 28, ASN_PRINTABLE_STRING},
    {&TcCertReqInfo::OrgUnit, 29, ASN_PRINTABLE_STRING},  {&TcCertReqInfo::CommonName, 21, ASN_PRINTABLE_STRING},
    {&TcCertReqInfo::EmailID, 12, ASN_IA5_STRING},        {&TcCertReqInfo::UserID, 23, ASN_PRINTABLE_STRING},
};

// The precision of 64 bounds each value, including SvrAdmn, Phone and UserID, for which
// detailsValid has no length rule. A Locality of 100 bytes therefore shows its first 64 in this
// header, while the request's subject name gets it whole. Adding a value or lengthening the fixed
// text uses up room in kRequestTextSlack.
const char kHeaderFormat[] =
    "Webmaster: %.64s\nPhone: %.64s\nServer: Tandor Server\n\n\nCommon-name: %.64s\nSerial Number: %.64s\n"
    "Email: %.64s\nOrganization Unit: %.64s\nOrganization: %.64s\nLocality: %.64s\nState: %.64s\n"
    "Country: %.64s\n\n\n";
const char kBeginLine[] = "\n-----BEGIN NEW CERTIFICATE REQUEST-----\n";
const char kEndLine[] = "-----END NEW CERTIFICATE REQUEST-----\n";
// Room for the header and the armour lines beside the base64 text.
constexpr size_t kRequestTextSlack = 2048;

// True when every byte is IA5 (below 0x80); an absent text passes.
bool isIA5Text(const char *text) {
    for (const char *p = text; p && *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

// True when a text holds a control character (0x01 to 0x1F, 0x7F): a line
// break in a header value would add lines, or armour, to the request text.
bool hasControlChars(const char *text) {
    const size_t length = lengthOf(text);
    // The view borrows the text without copying it. A null text has length 0, and the test below
    // then returns before the view is used.
    ASNBuffer view = {static_cast<uint32_t>(length), reinterpret_cast<uint8_t *>(const_cast<char *>(text)), 0};
    return length != 0 && tc__hasControlChars(&view) != 0;
}

// The rules on the details (38), then the character sets of the members
// (45): PrintableString for the name's printable members, IA5 text without
// control characters for EmailID, no control characters in SvrAdmn and
// Phone.  Logs the failure.
bool checkDetails(const TcCertReqInfo *info, int32_t *err) {
    if (!detailsValid(info)) {
        *err = TC_E_REQUEST_INFO;
        tndcert_log_message("certreqinfo format", kUnit, __LINE__, TC_E_REQUEST_INFO);
        return false;
    }
    bool printable = true;
    for (const NameMember &m : kNameMembers) {
        const char *value = info->*m.member;
        const size_t length = lengthOf(value);
        // Absent members are skipped, and so is EmailID, whose row has the IA5 tag; it is tested
        // separately below with the rule for IA5 text.
        if (length == 0 || m.tag != ASN_PRINTABLE_STRING) continue;
        printable = printable &&
                    tc__isPrintableAttr(static_cast<uint32_t>(length), reinterpret_cast<const unsigned char *>(value));
    }
    const bool plain = isIA5Text(info->EmailID) && !hasControlChars(info->EmailID) &&
                       !hasControlChars(info->SvrAdmn) && !hasControlChars(info->Phone);
    if (!printable || !plain) {
        *err = TC_E_ATTRIBUTE_CHARS;
        tndcert_log_message("tc__genCertRequest", kUnit, __LINE__, TC_E_ATTRIBUTE_CHARS);
        return false;
    }
    return true;
}

// Common exit of the request functions: logs the outcome with the code and passes ret through, so
// *err must be set before the call.
int finishRequest(int ret, int32_t *err) {
    tndcert_log_result("tc_genCertReq", ret, *err);
    return ret;
}

}  // namespace

// Returns 1 when each byte belongs to the PrintableString set. Null data gives 0, while a length
// of 0 with data present gives 1. "Smith & Sons" gives 0 because of the ampersand, and so does
// "*.example.com" because of the asterisk.
int tc__isPrintableAttr(uint32_t length, const unsigned char *data) {
    if (!data) return 0;
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        // The test for zero is needed because strchr also finds the terminating zero of the set,
        // which would let a zero byte inside the data pass.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        (c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr);
        if (!ok) return 0;
    }
    return 1;
}

// Generates a pair and, with create_object set, stores the private key on the token. Both handles
// are cleared at the start and filled only on success, and the caller then owns them. Either out
// pointer may be null; that half is then destroyed on return. With create_object 0 the token gets
// no object, and storing the key is left to the caller.
int tc_generateRSAKeyPair(unsigned int modulus_bits, int sensitive, const char *label, B_KEY_OBJ *public_key,
                          B_KEY_OBJ *private_key, int create_object, int32_t *err) {
    tndcert_log_result("tc_generateRSAKeyPair start ...", 0, 0);
    *err = 0;
    if (public_key) *public_key = nullptr;
    if (private_key) *private_key = nullptr;
    // Tested before the session is opened, so a missing label is reported as such whatever the
    // state of the token.
    if (!label) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_generateRSAKeyPair", kUnit, __LINE__, TC_E_INPUT_BUFFER);
        return 0;
    }
    if (!tc_openWritableUserSession(err)) return 0;

    if (!labelIsFree(label, err)) return 0;

    B_KEY_OBJ raw_key = nullptr;
    int status = B_CreateKeyObject(&raw_key);
    // The wrapper takes the handle before the status is looked at, so whatever the call handed out
    // is destroyed on the failure path too.
    KeyObject public_object(raw_key);
    if (status != 0) return toolkitFailure("B_CreateKeyObject", __LINE__, status, err);
    // Cleared because the first wrapper already owns this handle. If the second creation failed
    // without writing to raw_key, both wrappers would otherwise destroy the same object.
    raw_key = nullptr;
    status = B_CreateKeyObject(&raw_key);
    KeyObject private_object(raw_key);
    if (status != 0) return toolkitFailure("B_CreateKeyObject", __LINE__, status, err);
    B_ALGORITHM_OBJ raw_algorithm = nullptr;
    status = B_CreateAlgorithmObject(&raw_algorithm);
    AlgorithmObject generator(raw_algorithm);
    if (status != 0) return toolkitFailure("B_CreateAlgorithmObject", __LINE__, status, err);

    // A local, writable copy of the public exponent; params points into it, so it has to outlive
    // the call that sets the algorithm info.
    unsigned char exponent[sizeof kTcRSAPublicExponent];
    std::memcpy(exponent, kTcRSAPublicExponent, sizeof exponent);
    B_RSA_KEYGEN_PARAMS params = {modulus_bits, {exponent, sizeof exponent}};
    status = B_SetAlgorithmInfo(generator.get(), AlgInfoRSAKeyGen, &params);
    if (status != 0) return toolkitFailure("B_SetAlgorithmInfo", __LINE__, status, err);
    // The toolkit reads this list up to the null entry, so the null must stay last.
    static const B_ALGORITHM_METHOD *const kMethods[] = {&MethodMD5Random, &MethodRSAKeyGen, nullptr};
    status = B_GenerateInit(generator.get(), kMethods, nullptr);
    if (status != 0) return toolkitFailure("B_GenerateInit", __LINE__, status, err);
    status = B_GenerateKeypair(generator.get(), public_object.get(), private_object.get(), tc_randomObject, nullptr);
    if (status != 0) return toolkitFailure("B_GenerateKeypair", __LINE__, status, err);

    // The label is looked at again and the key made in one change of the
    // token: no other process gives the label meanwhile.
    if (create_object &&
        !tc_inOneChange(
            [&] {
                return labelIsFree(label, err) &&
                       createPrivateKeyObject(private_object.get(), sensitive, label, nullptr, err);
            },
            err))
        return 0;

    // From here on nothing can fail, so ownership passes to the caller; before this point the
    // wrappers destroy both keys on any return.
    if (public_key) *public_key = public_object.release();
    if (private_key) *private_key = private_object.release();
    tndcert_log_result("tc_generateRSAKeyPair end.", 1, *err);
    return 1;
}

// Builds the request text from the private key and the details; the public key argument is not
// used. The steps are check, subject name, signed request, DER, base64, then header and armour
// lines around it. On success *text is a new block that the caller frees with TNDCERT_FREE.
int tc__genCertRequest(B_KEY_OBJ /*public_key*/, B_KEY_OBJ private_key, const TcCertReqInfo *info, char **text,
                       int32_t *err) {
    if (!err) return 0;
    if (!private_key || !info || !text) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc__genCertRequest", kUnit, __LINE__, TC_E_INPUT_BUFFER);
        return 0;
    }
    *err = 0;
    *text = nullptr;

    if (!checkDetails(info, err)) return finishRequest(0, err);

    // The sequence is made with a fixed number of children, so the members present are counted
    // first. With only Country, Org and CommonName given, counted is 3.
    unsigned counted = 0;
    for (const NameMember &m : kNameMembers)
        if (lengthOf(info->*m.member) != 0) ++counted;
    ASNNode *raw = nullptr;
    int rc = ASNNewNode(&raw);
    Node name(raw);
    if (rc == 0) rc = ASNMakeSequence(name.get(), counted);
    if (rc != 0) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("tc__genCertRequest", kUnit, __LINE__, rc);
        return finishRequest(0, err);
    }
    unsigned built = 0;
    for (const NameMember &m : kNameMembers) {
        const char *value = info->*m.member;
        const size_t length = lengthOf(value);
        if (length == 0) continue;
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(value);
        // Borrows the caller's text; the cast only satisfies the buffer's non-const pointer type.
        ASNBuffer buffer = {static_cast<uint32_t>(length), const_cast<unsigned char *>(bytes), 0};
        // Children are numbered from 1. With Country, Org and CommonName given, they become
        // children 1, 2 and 3, without gaps for the absent members.
        rc = X509BuildNameComponent(ASNGetChild(name.get(), built + 1), m.id, m.tag, &buffer);
        if (rc != 0) {
            *err = TC_E_ASN_ENCODE;
            tndcert_log_codec("tc__genCertRequest", kUnit, __LINE__, rc);
            return finishRequest(0, err);
        }
        ++built;
    }
    // Both loops apply the same test to the same table, so a difference means a broken invariant
    // rather than bad input, and the process does not go on with a half-filled name.
    if (built != counted) bsv_bomb(kUnit, __LINE__);

    // Cleared so that, should the next call fail without writing to it, the second wrapper does
    // not also own the name's node.
    raw = nullptr;
    rc = ASNNewNode(&raw);
    Node request(raw);
    // Each step runs only if the one before succeeded, so the single check further down covers
    // node, build and encoding.
    if (rc == 0) rc = PKCS10BuildRequest(name.get(), nullptr, private_key, request.get());
    OwnedBuffer der;
    if (rc == 0) rc = ASNEncodeDER(request.get(), &der.value);
    if (rc != 0) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("tc__genCertRequest", kUnit, __LINE__, rc);
        return finishRequest(0, err);
    }
    OwnedBuffer base64;
    rc = EncodeBase64Buffer(&der.value, &base64.value);
    if (rc != 0) {
        *err = TC_E_ENCODE_REQUEST;
        tndcert_log_message("EncodeBase64Buffer", kUnit, __LINE__, rc);
        return finishRequest(0, err);
    }

    // The base64 length plus a fixed 2048 bytes: for 1000 bytes of base64 the block has 3048. The
    // check after snprintf keeps header, armour lines and terminating zero within the 2048, so the
    // base64 copy fits as well.
    const size_t capacity = static_cast<size_t>(base64.value.length) + kRequestTextSlack;
    EngineText block(static_cast<char *>(TNDCERT_MALLOC(capacity)));
    if (!block) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc__genCertRequest", kUnit, __LINE__, TC_E_MEMORY);
        return finishRequest(0, err);
    }
    int header = std::snprintf(block.get(), capacity, kHeaderFormat, textOf(info->SvrAdmn), textOf(info->Phone),
                               textOf(info->CommonName), textOf(info->UserID), textOf(info->EmailID),
                               textOf(info->OrgUnit), textOf(info->Org), textOf(info->Locality),
                               textOf(info->State), textOf(info->Country));
    // Ten values of at most 64 bytes and the fixed text always fit the slack.
    if (header < 0 || static_cast<size_t>(header) + sizeof kBeginLine + sizeof kEndLine > kRequestTextSlack)
        bsv_bomb(kUnit, __LINE__);
    char *out = block.get() + header;
    // Copied without its terminating zero, since the base64 text follows directly. That text is
    // copied by its length, and the end line supplies the zero for the whole block.
    std::memcpy(out, kBeginLine, sizeof kBeginLine - 1);
    out += sizeof kBeginLine - 1;
    std::memcpy(out, base64.value.data, base64.value.length);
    out += base64.value.length;
    std::memcpy(out, kEndLine, sizeof kEndLine);  // with its terminating zero

    tndcert_log_result("Generated request", 0, 0);
    tndcert_log(block.get());
    tndcert_log_result("", 0, 0);
    *text = block.release();
    return finishRequest(1, err);
}

// The form for callers that do not need the token handle of the new key; the null it passes on is
// accepted by the full form.
int tc_genKeyPairAndCertReq(unsigned int modulus_bits, const char *label, int sensitive, const TcCertReqInfo *info,
                            char **text, int32_t *err) {
    return tc_genKeyPairAndCertReq(modulus_bits, label, sensitive, info, text, nullptr, err);
}

// Makes a key pair, its request and the token object as one operation: on success *text and the
// key object both exist, and *key, if asked for, is the object's handle. Both outputs are cleared
// first, so a caller sees null and CK_INVALID_HANDLE after a failure. Unlike tc__genCertRequest,
// err must not be null here.
int tc_genKeyPairAndCertReq(unsigned int modulus_bits, const char *label, int sensitive, const TcCertReqInfo *info,
                            char **text, CK_OBJECT_HANDLE *key, int32_t *err) {
    if (key) *key = CK_INVALID_HANDLE;
    if (text) *text = nullptr;
    *err = 0;
    if (!tc_openWritableUserSession(err)) return 0;
    // Whatever the request would refuse is refused before a key is made; the
    // label comes first, as in the key pair's own checks.
    if (!labelIsFree(label, err)) return 0;
    if (!info || !text) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc__genCertRequest", kUnit, __LINE__, TC_E_INPUT_BUFFER);
        return 0;
    }
    if (!checkDetails(info, err)) return finishRequest(0, err);

    // The key goes on the token last, once its request is made, so that a
    // failure leaves nothing there.
    B_KEY_OBJ raw_public = nullptr, raw_private = nullptr;
    if (!tc_generateRSAKeyPair(modulus_bits, sensitive, label, &raw_public, &raw_private, 0, err)) return 0;
    // Takes ownership of both keys at once, so they are destroyed on return whether or not the
    // later steps succeed; the token object is created from the private key's values before that.
    KeyObject public_object(raw_public), private_object(raw_private);
    char *raw_text = nullptr;
    if (!tc__genCertRequest(public_object.get(), private_object.get(), info, &raw_text, err)) return 0;
    // Holds the finished text while the token is changed; if that fails, the text is freed and the
    // caller gets no request without its key.
    EngineText request(raw_text);

    // The label is looked at and the key made in one change of the token;
    // a look undone leaves no handle of its key behind.
    if (!tc_inOneChange(
            [&] {
                if (key) *key = CK_INVALID_HANDLE;
                return labelIsFree(label, err) &&
                       createPrivateKeyObject(private_object.get(), sensitive, label, key, err);
            },
            err)) {
        // The creation may already have written a handle before the change as a whole failed, so
        // it is cleared again here.
        if (key) *key = CK_INVALID_HANDLE;
        return 0;
    }
    *text = request.release();
    return 1;
}
