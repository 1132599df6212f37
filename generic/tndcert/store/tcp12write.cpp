// The PKCS#12 writer.
#include "tcp12write.h"

#include "asn_values.h"
#include "oid.h"
#include "pkcs.h"
#include "pkcs12.h"
#include "tcerrors.h"
#include "tclog.h"
#include "tcrandom.h"
#include "tcutil.h"
#include "tcholders.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// Builds a PFX from the inside out: each layer is filled as an ASN.1 tree, encoded to DER, and its
// bytes are placed as an OCTET STRING or as ciphertext in the layer around it. tc__encodeP12BER
// drives the work, and tc__constructAuthenticatedSafesASN below it places the shrouded key and the
// encrypted certificates. The MAC comes late because it covers the finished AuthenticatedSafe
// bytes. Salts are drawn from the shared tc_randomObject, so that has to exist before an export
// starts. The inner steps return 0 for success, which tc__encodeP12BER turns into 1.
const char kUnit[] = "tcpkcs12";

constexpr uint32_t kPfxVersion = 3;
// Bytes of salt for the key encryption, the certificate encryption and the MAC; each of the three
// draws its own.
constexpr uint32_t kSaltLength = 8;
// Encryptions tried with fresh salts while triple DES draws weak keys.
constexpr int kEncryptAttempts = 6;

using tcholders::Node;
using tcholders::NodeFree;

using tcholders::Buffer;

// Wipes the owned contents of a tree that held key bytes.
void wipe_tree(ASNNode *node) {
    // Siblings are walked in the loop and children by recursion, so the call depth follows the
    // nesting of the tree and not its width. Contents that are not owned are left alone, since
    // they belong to another holder.
    for (; node; node = node->nextSibling) {
        if (node->contents.owned && node->contents.data && node->contents.length)
            OPENSSL_cleanse(node->contents.data, node->contents.length);
        wipe_tree(node->firstChild);
    }
}
// Deleter for trees with private key material. The wipe has to come before ASNFreeNode, because
// afterwards the contents can no longer be reached.
struct SecretNodeFree {
    void operator()(ASNNode *node) const {
        wipe_tree(node);
        ASNFreeNode(node);
    }
};
using SecretNode = std::unique_ptr<ASNNode, SecretNodeFree>;

// Takes a Node or a SecretNode, so the choice of deleter stays with the caller. When the
// allocation fails, *out keeps what it held.
template <class Ptr>
int new_node(Ptr *out) {
    ASNNode *raw = nullptr;
    if (int rc = ASNNewNode(&raw)) return rc;
    out->reset(raw);
    return ASN_OK;
}

// Hands back the code it was given, so a failing step can set the slot, log and return in one
// statement. The slot is overwritten even if it already holds a code; a caller whose callee has
// set the slot therefore just returns.
int codec_failure(const char *function, int line, int code, int32_t *err) {
    *err = TC_E_ASN_ENCODE;
    tndcert_log_codec(function, kUnit, line, code);
    return code;
}

// The counterpart of codec_failure for random generator, encryption and MAC failures, which end as
// 399 instead of 205.
int toolkit_failure(const char *function, int line, int code, int32_t *err) {
    *err = TC_E_TOOLKIT;
    tndcert_log_toolkit(function, kUnit, line, static_cast<unsigned int>(code));
    return code;
}

// Makes node the context-specific [0] around n new children.
int make_explicit(ASNNode *node, unsigned n) {
    if (!node) return ASN_E_ARGUMENT;
    node->explicitTag = 1;
    // ASNMakeSequence creates the children and sets the node up as a SEQUENCE. The class and
    // number are changed to [0] only afterwards, since the other order would have them
    // overwritten.
    if (int rc = ASNMakeSequence(node, n)) return rc;
    node->tagClass = ASN_CLASS_CONTEXT;
    node->tag = 0;
    return ASN_OK;
}

// Makes node the primitive context-specific [0] carrying the bytes.
int make_implicit_octets(ASNNode *node, const ASNBuffer *bytes) {
    if (!node) return ASN_E_ARGUMENT;
    node->explicitTag = 1;
    // The [0] takes the place of the OCTET STRING tag here instead of wrapping it, so the bytes
    // sit directly under the context tag. As in make_explicit, the tag is changed after the
    // contents are set.
    if (int rc = ASNSetPrimitive(bytes, node, ASN_OCTET_STRING)) return rc;
    node->tagClass = ASN_CLASS_CONTEXT;
    node->tag = 0;
    return ASN_OK;
}

// SEQUENCE {suite, SEQUENCE {OCTET STRING salt, INTEGER count}}
int set_pbe_algorithm(ASNNode *node, uint32_t suite, const ASNBuffer *salt, int32_t count) {
    if (int rc = ASNMakeSequence(node, 2)) return rc;
    if (int rc = ASNSetOID(suite, ASNGetChild(node, 1))) return rc;
    ASNNode *params = ASNGetChild(node, 2);
    if (int rc = ASNMakeSequence(params, 2)) return rc;
    if (int rc = ASNSetPrimitive(salt, ASNGetChild(params, 1), ASN_OCTET_STRING)) return rc;
    // The salt and count written here have to be the ones the encryption used; with others the
    // reader derives a different key and cannot decrypt.
    return ASNSetInteger(static_cast<uint32_t>(count), ASNGetChild(params, 2));
}

// A name that starts with a zero byte counts as absent. An id is binary and may well start with
// zero, so has_id only asks whether there are bytes.
bool has_bytes(const ASNBuffer &buffer) { return buffer.data && buffer.length && buffer.data[0] != 0; }
bool has_id(const ASNBuffer &buffer) { return buffer.data && buffer.length; }

// The attributes SET of a bag: the friendly name, then the local key id,
// those that are present.
int add_attributes(ASNNode *set, const ASNBuffer &name, const ASNBuffer &id) {
    // The SET is created with exactly as many children as get filled. With a name and an id, n is
    // 2 and they go to positions 1 and 2; with an id alone, n is 1 and at is still 1 when the id
    // is placed.
    const unsigned n = (has_bytes(name) ? 1u : 0u) + (has_id(id) ? 1u : 0u);
    if (int rc = ASNMakeSet(set, n)) return rc;
    unsigned at = 1;
    if (has_bytes(name)) {
        if (int rc = tc__addFriendlyNameAttr(ASNGetChild(set, at++), &name)) return rc;
    }
    if (has_id(id)) {
        if (int rc = tc__addLocalKeyIdAttr(ASNGetChild(set, at), &id)) return rc;
    }
    return ASN_OK;
}

// Encrypts plain under suite with a fresh salt for each attempt, as long as
// triple DES draws a weak key.  0 with the salt and the ciphertext; else
// the last code (546 after the last weak key), the slot set to 399 for
// random-generator and encryption failures but left for the caller after
// six weak keys.
int encrypt_fresh(const char *function, const ASNBuffer *plain, uint32_t suite, int32_t count,
                  const ASNBuffer *privacyBmp, uint8_t salt[kSaltLength], Buffer &cipher, int32_t *err) {
    // Starting with the weak-key code lets the loop make its first attempt. A usable key ends it
    // after one pass; after six weak ones rc still holds B_ERR_WEAK_KEY.
    int rc = B_ERR_WEAK_KEY;
    for (int attempt = 0; attempt < kEncryptAttempts && rc == B_ERR_WEAK_KEY; ++attempt) {
        cipher.reset();
        const int status = B_GenerateRandomBytes(tc_randomObject, salt, kSaltLength, nullptr);
        if (status != 0) return toolkit_failure(function, __LINE__, status, err);
        // A view of the caller's stack array. The last field, 0, marks it as not owned, so nothing
        // tries to free it.
        const ASNBuffer salt_view{kSaltLength, salt, 0};
        rc = PKCS12Encrypt(plain, &cipher.b, privacyBmp, &salt_view, count, suite);
    }
    if (rc != 0) cipher.reset();
    // A weak-key result passes through with the slot unset, because the two callers report it
    // differently: 399 for the private key, 205 for the certificates.
    if (rc != 0 && rc != B_ERR_WEAK_KEY) return toolkit_failure(function, __LINE__, rc, err);
    return rc;
}

// The DER of a tree into der, checked by decoding it again.
int encode_checked(ASNNode *node, ASNBuffer *der) {
    if (int rc = ASNEncodeDER(node, der)) return rc;
    return tc__checkDEREncoding(der);
}

}  // namespace

// Decodes into a scratch tree that is dropped on return; only the result code matters.
int tc__checkDEREncoding(const ASNBuffer *der) {
    if (!der || !der->data) return ASN_E_ARGUMENT;
    Node scratch;
    if (int rc = new_node(&scratch)) return rc;
    int rc = ASNDecodeBER(*der, scratch.get());
    // A decoder can succeed on the first element and leave bytes behind it. If der has 100 bytes
    // and the outer element spans 98, the lengths differ and the encoding is refused.
    if (rc == 0 && scratch->span.length != der->length) rc = ASN_E_MALFORMED;
    return rc;
}

// Uses the same has_bytes test that add_attributes counts with, so a name that was given a place
// in the SET is not turned down here.
int tc__addFriendlyNameAttr(ASNNode *node, const ASNBuffer *friendlyName) {
    if (!node || !friendlyName || !has_bytes(*friendlyName)) return ASN_E_ARGUMENT;
    if (int rc = ASNMakeSequence(node, 2)) return rc;
    if (int rc = ASNSetOID(kOidFriendlyName, ASNGetChild(node, 1))) return rc;
    ASNNode *values = ASNGetChild(node, 2);
    if (int rc = ASNMakeSet(values, 1)) return rc;
    return ASNSetBMPString(friendlyName, values->firstChild);
}

// Built like the friendly name, except that the value is an OCTET STRING, which carries the id
// byte for byte.
int tc__addLocalKeyIdAttr(ASNNode *node, const ASNBuffer *localKeyId) {
    if (!node || !localKeyId || !has_id(*localKeyId)) return ASN_E_ARGUMENT;
    if (int rc = ASNMakeSequence(node, 2)) return rc;
    if (int rc = ASNSetOID(kOidLocalKeyId, ASNGetChild(node, 1))) return rc;
    ASNNode *values = ASNGetChild(node, 2);
    if (int rc = ASNMakeSet(values, 1)) return rc;
    return ASNSetPrimitive(localKeyId, values->firstChild, ASN_OCTET_STRING);
}

// Nests SEQUENCE {certBag, [0] SEQUENCE {X.509 type, [0] OCTET STRING}, attributes}. Each step
// runs only while rc is 0, so the first failure skips the rest and is logged once at the end.
int tc__constructCertSafeBagASN(ASNNode *node, const P12_CERTINFO *cert, int32_t *err) {
    const bool attributes = has_bytes(cert->friendlyName) || has_id(cert->localKeyID);
    // The attributes element is left out altogether when there is nothing to put in it. A
    // certificate with only a local key id gets 3 elements, one with neither name nor id gets 2.
    int rc = ASNMakeSequence(node, attributes ? 3 : 2);
    if (rc == 0) rc = ASNSetOID(TC_P12_CERT_BAG, ASNGetChild(node, 1));
    ASNNode *value = ASNGetChild(node, 2);
    if (rc == 0) rc = make_explicit(value, 1);
    // Child pointers are fetched even after a failed step, so value may be null here. The steps
    // that would use cert_bag are then skipped.
    ASNNode *cert_bag = value ? value->firstChild : nullptr;
    if (rc == 0) rc = ASNMakeSequence(cert_bag, 2);
    if (rc == 0) rc = ASNSetOID(kOidX509Certificate, ASNGetChild(cert_bag, 1));
    ASNNode *wrapper = ASNGetChild(cert_bag, 2);
    if (rc == 0) rc = make_explicit(wrapper, 1);
    if (rc == 0) rc = ASNSetPrimitive(&cert->certificate, wrapper->firstChild, ASN_OCTET_STRING);
    if (rc == 0 && attributes) rc = add_attributes(ASNGetChild(node, 3), cert->friendlyName, cert->localKeyID);
    if (rc != 0) return codec_failure("tc__constructCertSafeBagASN", __LINE__, rc, err);
    return 0;
}

// The PrivateKeyInfo goes into the [0] without encryption, so the tree under node then holds the
// key in clear.
int tc__constructKeySafeBagASN(ASNNode *node, P12_KEYINFO *key, int32_t *err) {
    const bool attributes = has_bytes(key->friendlyName) || has_id(key->localKeyID);
    int rc = ASNMakeSequence(node, attributes ? 3 : 2);
    if (rc == 0) rc = ASNSetOID(TC_P12_KEY_BAG, ASNGetChild(node, 1));
    ASNNode *value = ASNGetChild(node, 2);
    if (rc == 0) rc = make_explicit(value, 1);
    if (rc == 0) rc = PKCS8EncodePrivateKey(key->key, value->firstChild);
    if (rc == 0 && attributes) rc = add_attributes(ASNGetChild(node, 3), key->friendlyName, key->localKeyID);
    if (rc != 0) return codec_failure("tc__constructKeySafeBagASN", __LINE__, rc, err);
    return 0;
}

int tc__constructPKCS8ShroudedSafeContentsASN(ASNNode *node, uint32_t keySuite, int32_t encIterations,
                                              const ASNBuffer *privacyBmp, P12_KEYINFO *key, int32_t *err) {
    static const char kName[] = "tc__constructPKCS8ShroudedSafeContentsASN";
    const bool attributes = has_bytes(key->friendlyName) || has_id(key->localKeyID);
    // This outer SEQUENCE is the SafeContents itself; the single bag inside it carries the key.
    int rc = ASNMakeSequence(node, 1);
    ASNNode *bag = node->firstChild;
    if (rc == 0) rc = ASNMakeSequence(bag, attributes ? 3 : 2);
    if (rc == 0) rc = ASNSetOID(TC_P12_SHROUDED_KEY_BAG, ASNGetChild(bag, 1));
    ASNNode *value = ASNGetChild(bag, 2);
    if (rc == 0) rc = make_explicit(value, 1);
    ASNNode *encrypted_info = value ? value->firstChild : nullptr;
    if (rc == 0) rc = ASNMakeSequence(encrypted_info, 2);
    if (rc != 0) return codec_failure(kName, __LINE__, rc, err);

    // The unencrypted PrivateKeyInfo gets a tree of its own, which SecretNodeFree wipes on every
    // way out. Only its encrypted form is attached to node.
    SecretNode private_key_info;
    Buffer plain(true);
    rc = new_node(&private_key_info);
    if (rc == 0) rc = PKCS8EncodePrivateKey(key->key, private_key_info.get());
    if (rc == 0) rc = ASNEncodeDER(private_key_info.get(), &plain.b);
    if (rc != 0) return codec_failure(kName, __LINE__, rc, err);

    uint8_t salt[kSaltLength];
    Buffer cipher;
    rc = encrypt_fresh(kName, &plain.b, keySuite, encIterations, privacyBmp, salt, cipher, err);
    if (rc == B_ERR_WEAK_KEY) return toolkit_failure(kName, __LINE__, rc, err);
    // For these failures encrypt_fresh has already set the slot and logged, so the code is only
    // passed on.
    if (rc != 0) return rc;
    const ASNBuffer salt_view{kSaltLength, salt, 0};
    rc = set_pbe_algorithm(ASNGetChild(encrypted_info, 1), keySuite, &salt_view, encIterations);
    if (rc == 0) rc = ASNSetPrimitive(&cipher.b, ASNGetChild(encrypted_info, 2), ASN_OCTET_STRING);
    if (rc == 0 && attributes) rc = add_attributes(ASNGetChild(bag, 3), key->friendlyName, key->localKeyID);
    if (rc != 0) return codec_failure(kName, __LINE__, rc, err);
    return 0;
}

int tc__constructAuthenticatedSafesASN(ASNNode *node, uint32_t keySuite, uint32_t certSuite, int32_t encIterations,
                                       const ASNBuffer *privacyBmp, P12_KEYINFO *key, const P12_CERTINFO *certs,
                                       int32_t certCount, int32_t *err) {
    static const char kName[] = "tc__constructAuthenticatedSafesASN";
    const bool with_certs = certs && certCount > 0;
    // One ContentInfo for each part that is there: key and certificates give 2, either one alone
    // gives 1, neither gives an empty SEQUENCE.
    int rc = ASNMakeSequence(node, (key ? 1u : 0u) + (with_certs ? 1u : 0u));
    if (rc != 0) return codec_failure(kName, __LINE__, rc, err);
    ASNNode *next = node->firstChild;

    if (key) {
        // ContentInfo {data, [0] OCTET STRING of the key's SafeContents}
        Node safe_contents;
        Buffer der(true);
        rc = new_node(&safe_contents);
        if (rc != 0) return codec_failure(kName, __LINE__, rc, err);
        if ((rc = tc__constructPKCS8ShroudedSafeContentsASN(safe_contents.get(), keySuite, encIterations, privacyBmp,
                                                            key, err)) != 0)
            return rc;
        rc = encode_checked(safe_contents.get(), &der.b);
        if (rc == 0) rc = ASNMakeSequence(next, 2);
        // The key is already encrypted inside its bag, so this SafeContents travels as plain data
        // and is not encrypted a second time.
        if (rc == 0) rc = ASNSetOID(kOidData, ASNGetChild(next, 1));
        ASNNode *wrapper = ASNGetChild(next, 2);
        if (rc == 0) rc = make_explicit(wrapper, 1);
        if (rc == 0) rc = ASNSetPrimitive(&der.b, wrapper->firstChild, ASN_OCTET_STRING);
        if (rc != 0) return codec_failure(kName, __LINE__, rc, err);
        // Moves on to the slot for the certificates. Without certificates there is no such slot
        // and next becomes null, but the function returns before it is used.
        next = next->nextSibling;
    }
    if (!with_certs) return 0;

    // The certificates' SafeContents, one certBag each, in array order.
    Node safe_contents;
    Buffer der;
    rc = new_node(&safe_contents);
    if (rc == 0) rc = ASNMakeSequence(safe_contents.get(), static_cast<unsigned>(certCount));
    if (rc != 0) return codec_failure(kName, __LINE__, rc, err);
    ASNNode *bag = safe_contents->firstChild;
    // The SEQUENCE was made with certCount children, so bag and i run out together. A failing bag
    // has set the slot itself.
    for (int32_t i = 0; i < certCount; ++i, bag = bag->nextSibling)
        if ((rc = tc__constructCertSafeBagASN(bag, &certs[i], err)) != 0) return rc;
    if ((rc = encode_checked(safe_contents.get(), &der.b)) != 0) return codec_failure(kName, __LINE__, rc, err);

    uint8_t salt[kSaltLength];
    Buffer cipher;
    rc = encrypt_fresh(kName, &der.b, certSuite, encIterations, privacyBmp, salt, cipher, err);
    if (rc == B_ERR_WEAK_KEY) return codec_failure(kName, __LINE__, rc, err);
    if (rc != 0) return rc;

    // ContentInfo {encryptedData, [0] EncryptedData {0, EncryptedContentInfo
    // {data, algorithm, [0] IMPLICIT ciphertext}}}
    const ASNBuffer salt_view{kSaltLength, salt, 0};
    rc = ASNMakeSequence(next, 2);
    if (rc == 0) rc = ASNSetOID(kOidEncryptedData, ASNGetChild(next, 1));
    ASNNode *wrapper = ASNGetChild(next, 2);
    if (rc == 0) rc = make_explicit(wrapper, 1);
    ASNNode *encrypted_data = wrapper ? wrapper->firstChild : nullptr;
    if (rc == 0) rc = ASNMakeSequence(encrypted_data, 2);
    // The EncryptedData version; decrypt_safe in the reader accepts no value but 0.
    if (rc == 0) rc = ASNSetInteger(0, ASNGetChild(encrypted_data, 1));
    ASNNode *info = ASNGetChild(encrypted_data, 2);
    if (rc == 0) rc = ASNMakeSequence(info, 3);
    if (rc == 0) rc = ASNSetOID(kOidData, ASNGetChild(info, 1));
    if (rc == 0) rc = set_pbe_algorithm(ASNGetChild(info, 2), certSuite, &salt_view, encIterations);
    if (rc == 0) rc = make_implicit_octets(ASNGetChild(info, 3), &cipher.b);
    if (rc != 0) return codec_failure(kName, __LINE__, rc, err);
    return 0;
}

// Works in four stages: build the AuthenticatedSafe, embed its DER in the PFX, compute the MAC
// over that same DER, then encode the whole and copy it out.
int tc__encodeP12BER(uint32_t keySuite, uint32_t certSuite, int32_t macIterations, int32_t encIterations,
                     const ASNBuffer *integrityBmp, const ASNBuffer *privacyBmp, P12_KEYINFO *key,
                     const P12_CERTINFO *certs, int32_t certCount, uint8_t **pfx, uint32_t *pfxLen, int32_t *err) {
    static const char kName[] = "tc__encodeP12BER";
    // The error slot may itself be what is missing, so this path writes nothing.
    if (!integrityBmp || !privacyBmp || !pfx || !pfxLen || !err) return 0;
    *pfx = nullptr;
    *pfxLen = 0;
    *err = TC_OK;
    if (!tc_randomObject) {
        // The generator comes with the token context; without it there are
        // no salts.
        *err = TC_E_TOOLKIT;
        tndcert_log_message(kName, kUnit, __LINE__, 0);
        return 0;
    }

    // The AuthenticatedSafe is not a branch of the PFX tree. It has its own tree because the PFX
    // carries it as encoded bytes and the MAC needs those bytes too.
    Node auth_safe;
    if (int rc = new_node(&auth_safe)) {
        codec_failure(kName, __LINE__, rc, err);
        return 0;
    }
    if (tc__constructAuthenticatedSafesASN(auth_safe.get(), keySuite, certSuite, encIterations, privacyBmp, key, certs,
                                           certCount, err) != 0)
        return 0;

    // PFX {3, ContentInfo {data, [0] OCTET STRING}, MacData}
    Node tree;
    Buffer auth_der, pfx_der;
    int rc = new_node(&tree);
    if (rc == 0) rc = ASNMakeSequence(tree.get(), 3);
    if (rc == 0) rc = ASNSetInteger(kPfxVersion, ASNGetChild(tree.get(), 1));
    ASNNode *content_info = ASNGetChild(tree.get(), 2);
    if (rc == 0) rc = ASNMakeSequence(content_info, 2);
    if (rc == 0) rc = ASNSetOID(kOidData, ASNGetChild(content_info, 1));
    ASNNode *wrapper = ASNGetChild(content_info, 2);
    if (rc == 0) rc = make_explicit(wrapper, 1);
    // auth_der is both embedded in the PFX and fed to the MAC below. The two uses must see
    // identical bytes, or the MAC will not verify on import.
    if (rc == 0) rc = encode_checked(auth_safe.get(), &auth_der.b);
    if (rc == 0) rc = ASNSetPrimitive(&auth_der.b, wrapper->firstChild, ASN_OCTET_STRING);
    if (rc != 0) {
        codec_failure(kName, __LINE__, rc, err);
        return 0;
    }

    uint8_t salt[kSaltLength];
    uint8_t mac[kPkcs12MacLength];
    uint32_t mac_len = 0;
    rc = B_GenerateRandomBytes(tc_randomObject, salt, sizeof salt, nullptr);
    const ASNBuffer salt_view{kSaltLength, salt, 0};
    // The MAC runs over the DER of the AuthenticatedSafe without the OCTET STRING header around
    // it, which is also what VerifyMacData checks.
    if (rc == 0) rc = PKCS12ComputeMAC(&auth_der.b, &salt_view, mac, sizeof mac, &mac_len, macIterations, integrityBmp);
    if (rc != 0) {
        toolkit_failure(kName, __LINE__, rc, err);
        return 0;
    }

    // MacData {DigestInfo {{SHA-1, NULL}, OCTET STRING mac}, salt, count}
    const ASNBuffer mac_view{mac_len, mac, 0};
    ASNNode *mac_data = ASNGetChild(tree.get(), 3);
    rc = ASNMakeSequence(mac_data, 3);
    ASNNode *digest_info = ASNGetChild(mac_data, 1);
    if (rc == 0) rc = ASNMakeSequence(digest_info, 2);
    ASNNode *algorithm = ASNGetChild(digest_info, 1);
    if (rc == 0) rc = ASNMakeSequence(algorithm, 2);
    if (rc == 0) rc = ASNSetOID(kOidSha1, ASNGetChild(algorithm, 1));
    if (rc == 0) rc = ASNSetNull(ASNGetChild(algorithm, 2));
    if (rc == 0) rc = ASNSetPrimitive(&mac_view, ASNGetChild(digest_info, 2), ASN_OCTET_STRING);
    if (rc == 0) rc = ASNSetPrimitive(&salt_view, ASNGetChild(mac_data, 2), ASN_OCTET_STRING);
    if (rc == 0) rc = ASNSetInteger(static_cast<uint32_t>(macIterations), ASNGetChild(mac_data, 3));
    // mac, salt and auth_der have to stay alive up to this point, as the tree was filled from
    // views of them.
    if (rc == 0) rc = encode_checked(tree.get(), &pfx_der.b);
    if (rc != 0) {
        codec_failure(kName, __LINE__, rc, err);
        return 0;
    }

    // The result is copied into a TNDCERT_MALLOC block because pfx_der releases its own memory on
    // return, while the caller has to be able to free what it gets.
    auto *block = static_cast<uint8_t *>(TNDCERT_MALLOC(pfx_der.b.length));
    if (!block) {
        *err = TC_E_MEMORY;
        tndcert_log_message(kName, kUnit, __LINE__, 0);
        return 0;
    }
    // Past the last step that can fail, so the outputs are set only for a complete PFX.
    std::memcpy(block, pfx_der.b.data, pfx_der.b.length);
    *pfx = block;
    *pfxLen = pfx_der.b.length;
    return 1;
}
