// The PKCS#12 reader (RFC 7292): PFX, MAC, AuthenticatedSafe, SafeContents
// and bags, installing what it reads.
#include "tcpkcs12.h"

#include "asn_values.h"
#include "oid.h"
#include "pkcs.h"
#include "pkcs12.h"
#include "tcerrors.h"
#include "tclog.h"
#include "tcutil.h"
#include "tcholders.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// Reads a PFX from the outside in and installs each certificate and private key as soon as its bag
// is read. tc__pkcs12ParseBER checks the outer structure, getAndVerifyAuthSafes verifies the MAC
// before the contents are decoded, and getAuthenticatedSafes opens each safe, whose bags
// getSafeBag hands to the installers. The steps share one Reading with the privacy password, the
// error slot and the list of installed objects. A failure stops the reading but leaves that list
// filled, so the caller can take back what was installed. Inner steps return 0 for success, the
// entry point 1.
const char kUnit[] = "tcpkcs12";

// The code of an element that is missing or of the wrong kind.
constexpr int kMissing = ASN_E_OCTET_PIECE;  // -6988

constexpr uint32_t kPfxVersion = 3;
constexpr uint32_t kPfxElements = 3;  // version, authSafe, macData

// Null stands for the token's own installers. The pointer is shared by all imports and has no lock
// of its own here, so it must not change while one is running.
const TcP12Installers *g_installers = nullptr;

using tcholders::Node;
using tcholders::NodeFree;

using tcholders::Buffer;

// These tests rely on each family of codes forming one unbroken range between the two names. A
// code outside both ranges is treated by map_failure as neither codec nor toolkit.
bool is_codec_code(int code) { return code >= ASN_E_ARGUMENT && code <= ASN_E_SIGNATURE; }
bool is_toolkit_code(int code) { return code >= B_ERR_ARGUMENT && code <= B_ERR_WEAK_KEY; }

// Sets the slot for a failing step when it is still 0: codec codes give
// codec_error (206 or 211) with an SSLERROR line, toolkit codes 399 with a
// BSAFE_ERROR line, anything else codec_error with a plain line.
void map_failure(const char *function, int line, int code, int32_t codec_error, int32_t *err) {
    // The first error wins. The levels above call this again with the same code on the way out,
    // and leaving a set slot alone keeps the innermost cause and gives one log line for the
    // failure instead of one per level.
    if (*err != 0 || code == 0) return;
    if (is_codec_code(code)) {
        *err = codec_error;
        tndcert_log_codec(function, kUnit, line, code);
    } else if (is_toolkit_code(code)) {
        *err = TC_E_TOOLKIT;
        tndcert_log_toolkit(function, kUnit, line, static_cast<unsigned int>(code));
    } else {
        *err = codec_error;
        tndcert_log_message(function, kUnit, line, code);
    }
}

// Sets an error of the reader's own with a plain line.
int refuse(const char *function, int line, int32_t code, int result, int32_t *err) {
    *err = code;
    tndcert_log_message(function, kUnit, line, 0);
    // The result is chosen by the caller because two conventions meet here: tc__pkcs12ParseBER
    // passes 0 for failure, while inside the reader 0 would mean success and an ASN code is
    // passed.
    return result;
}

// On failure *out is unchanged and no slot is set; reporting is left to the caller.
int new_node(Node *out) {
    ASNNode *raw = nullptr;
    if (int rc = ASNNewNode(&raw)) return rc;
    out->reset(raw);
    return ASN_OK;
}

// The OID-table id of a ContentInfo's or bag's first child.
int type_of(const ASNNode *node, uint32_t *id) {
    const ASNNode *type = ASNGetChild(node, 1);
    if (!type) return kMissing;
    return ASNGetOID(type, id);
}

// The element inside a [0] EXPLICIT that is the node's second child.
const ASNNode *explicit_content(const ASNNode *node) {
    // Null covers a missing second child, a wrapper that is not [0], and a [0] with nothing in it.
    // Callers turn it into kMissing.
    const ASNNode *wrapper = ASNGetChild(node, 2);
    if (!wrapper || wrapper->tagClass != ASN_CLASS_CONTEXT || wrapper->tag != 0) return nullptr;
    return wrapper->firstChild;
}

// The bytes of an OCTET STRING (primitive or constructed).
int octets_of(const ASNNode *node, ASNBuffer *out) {
    // The tag is tested first so that an element of another type is reported as kMissing.
    if (!node || ASNGetTag(node) != ASN_OCTET_STRING) return kMissing;
    return ASNGetOctetString(node, out);
}

// The installers used unless tc_setPKCS12Installers has put others in their place.
const TcP12Installers kTokenInstallers = {tc_installPKCS12Certificate, tc_installPKCS12PrivateKey};

const TcP12Installers *installers() { return g_installers ? g_installers : &kTokenInstallers; }

// What every step of the reading shares.
struct Reading {
    // Borrowed from a buffer in tc__pkcs12ParseBER, which lives until the whole reading is over.
    const ASNBuffer *privacyBmp;
    int sensitive;
    // Points at the caller's list head, so the first installed object can become the head. The
    // reader never clears it; the caller has to start it at null.
    P12_INSTALLEDBAGS **installed;
    int32_t *err;
};

// Declared ahead because getSafeBag and getSafeContents call each other when a bag holds nested
// SafeContents.
int getSafeContents(const ASNNode *safeContents, const Reading &reading);

// The key object is handed to info only after decoding succeeded; before that it is destroyed
// here. A decoding failure leaves the slot unset, and getSafeBag fills it.
int getKeyBag(const ASNNode *privateKeyInfo, P12_KEYINFO *info, int32_t *err) {
    B_KEY_OBJ key = nullptr;
    const int status = B_CreateKeyObject(&key);
    if (status != 0) {
        *err = TC_E_TOOLKIT;
        tndcert_log_toolkit("getKeyBag", kUnit, __LINE__, static_cast<unsigned int>(status));
        return status;
    }
    const int rc = PKCS8DecodePrivateKey(privateKeyInfo, key);
    if (rc != 0) {
        B_DestroyKeyObject(&key);
        return rc;
    }
    info->key = key;
    return 0;
}

// Whether a password-based AlgorithmIdentifier {suite, {salt, count}}
// names a supported suite with a count above the bound.
bool above_iteration_bound(const ASNNode *algorithm) {
    // Only asked after a decryption was refused as unsupported, to tell the two causes apart. A
    // count equal to the bound is still accepted, and an unreadable algorithm gives false and so
    // counts as an unsupported suite.
    uint32_t suite = 0, count = 0;
    const ASNNode *params = ASNGetChild(algorithm, 2);
    return type_of(algorithm, &suite) == 0 && PKCS12IsSupportedPBE(suite) == 0 &&
           ASNGetInteger(ASNGetChild(params, 2), &count) == 0 && count > static_cast<uint32_t>(kPkcs12MaxIterations);
}

int getPKCS8ShroudedKeyBag(const ASNNode *encrypted, const ASNBuffer *privacyBmp, P12_KEYINFO *info,
                           int32_t *err) {
    Buffer plain(true);
    int rc = PKCS12DecryptShroudedKey(encrypted, privacyBmp, &plain.b);
    // One codec code stands for two refusals, so the algorithm is looked at again to give the user
    // the right one.
    if (rc == ASN_E_UNSUPPORTED) {
        // A suite or an iteration count this store does not take.
        *err = above_iteration_bound(ASNGetChild(encrypted, 1)) ? TC_E_PKCS12_ITERATIONS : TC_E_PBE_UNSUPPORTED;
        tndcert_log_message("getPKCS8ShroudedKeyBag", kUnit, __LINE__, 0);
        return rc;
    }
    if (rc != 0) {
        map_failure("getPKCS8ShroudedKeyBag", __LINE__, rc, TC_E_ASN_DECODE, err);
        return rc;
    }
    Node tree;
    if ((rc = new_node(&tree)) != 0) {
        *err = TC_E_ASN_ALLOC;
        tndcert_log_codec("getPKCS8ShroudedKeyBag", kUnit, __LINE__, rc);
        return rc;
    }
    if ((rc = ASNDecodeBER(plain.b, tree.get())) != 0) {
        *err = TC_E_ASN_DECODE;
        tndcert_log_codec("getPKCS8ShroudedKeyBag", kUnit, __LINE__, rc);
        return rc;
    }
    // From here on a shrouded key is treated exactly like a plain key bag.
    return getKeyBag(tree.get(), info, err);
}

// The certificate bytes end up in info, which the caller clears whether this succeeds or not. SDSI
// certificates are recognised but refused as unsupported, and other types are reported as
// kMissing.
int getCertBag(const ASNNode *certBag, P12_CERTINFO *info, int32_t *err) {
    int rc = 0;
    uint32_t type = 0;
    if (!certBag) {
        rc = ASN_E_ARGUMENT;
    } else if (!ASNGetChild(certBag, 1)) {
        rc = kMissing;
    } else if ((rc = ASNGetOID(ASNGetChild(certBag, 1), &type)) == 0) {
        if (type == kOidSdsiCertificate) rc = ASN_E_UNSUPPORTED;
        else if (type != kOidX509Certificate) rc = kMissing;
        else rc = octets_of(explicit_content(certBag), &info->certificate);
    }
    if (rc != 0) {
        *err = TC_E_ASN_DECODE;
        tndcert_log_codec("getCertBag", kUnit, __LINE__, rc);
    }
    return rc;
}

// The first friendlyName of a bag's attributes into *name (owned text).
int read_friendly_name(const ASNNode *attributes, ASNBuffer *name) {
    // Attributes are optional, so a missing or unexpected element means no name and is not an
    // error.
    if (!attributes || ASNGetTag(attributes) != ASN_SET) return 0;
    for (const ASNNode *attribute = attributes->firstChild; attribute; attribute = attribute->nextSibling) {
        uint32_t type = 0;
        // Unreadable types and localKeyID are passed over: the token gives
        // each object its own CKA_ID.
        if (type_of(attribute, &type) != 0 || type != kOidFriendlyName) continue;
        const ASNNode *values = ASNGetChild(attribute, 2);
        const ASNNode *value = values ? values->firstChild : nullptr;
        if (!value) continue;
        // The first friendly name with a value decides. If its text cannot be converted, the whole
        // bag fails; later names are not tried.
        return ASNGetBMPString(value, name);
    }
    return 0;
}

// Adds the installed object after the head of the list.
void record_installed(P12_INSTALLEDBAGS *entry, const Reading &reading) {
    // The head stays where it is once set. Installing A, B and C in that order gives the list A,
    // C, B, so list order is not the order of installation.
    P12_INSTALLEDBAGS *head = *reading.installed;
    if (!head) {
        *reading.installed = entry;
        return;
    }
    entry->next = head->next;
    head->next = entry;
}

// Reads one bag, installs its object and records it. The bag type is settled first, so unsupported
// kinds are turned away before anything is decrypted or allocated.
int getSafeBag(const ASNNode *bag, const Reading &reading) {
    int32_t *err = reading.err;
    uint32_t bag_type = 0;
    int rc = type_of(bag, &bag_type);
    const ASNNode *value = rc == 0 ? explicit_content(bag) : nullptr;
    if (rc == 0 && !value) rc = kMissing;
    if (rc != 0) {
        map_failure("getSafeBag", __LINE__, rc, TC_E_ASN_INTERNAL, err);
        return rc;
    }

    switch (bag_type) {
    case TC_P12_KEY_BAG:
    case TC_P12_SHROUDED_KEY_BAG:
    case TC_P12_CERT_BAG:
        break;
    case kOidCrlBag:
    case kOidSecretBag:
        map_failure("getSafeBag", __LINE__, ASN_E_UNSUPPORTED, TC_E_ASN_INTERNAL, err);
        return ASN_E_UNSUPPORTED;
    // Nested SafeContents are read with the same Reading, so their objects land in the same list.
    // The nested bags do their own installing, and nothing is recorded for this bag itself.
    case kOidSafeContentsBag:
        rc = getSafeContents(value, reading);
        if (rc != 0) map_failure("getSafeBag", __LINE__, rc, TC_E_ASN_INTERNAL, err);
        return rc;
    default:
        map_failure("getSafeBag", __LINE__, ASN_E_UNKNOWN_OID, TC_E_ASN_INTERNAL, err);
        return ASN_E_UNKNOWN_OID;
    }

    P12_KEYINFO key{};
    P12_CERTINFO cert{};
    // Releases the key object, certificate and names on every return below, including those after
    // a successful installation. Both structures start zeroed, so clearing the unused one has
    // nothing to release.
    struct Clear {
        P12_KEYINFO *key;
        P12_CERTINFO *cert;
        ~Clear() {
            tc_clearP12KeyInfo(key);
            tc_clearP12CertInfo(cert);
        }
    } clear{&key, &cert};
    const bool is_key = bag_type != TC_P12_CERT_BAG;
    if (bag_type == TC_P12_KEY_BAG) rc = getKeyBag(value, &key, err);
    else if (bag_type == TC_P12_SHROUDED_KEY_BAG) rc = getPKCS8ShroudedKeyBag(value, reading.privacyBmp, &key, err);
    else rc = getCertBag(value, &cert, err);
    // The attributes are the bag's optional third element, and the name goes to whichever
    // structure this bag fills.
    if (rc == 0) rc = read_friendly_name(ASNGetChild(bag, 3), is_key ? &key.friendlyName : &cert.friendlyName);
    if (rc != 0) {
        map_failure("getSafeBag", __LINE__, rc, TC_E_ASN_INTERNAL, err);
        return rc;
    }

    // The entry is made first: an object whose installation could not be
    // recorded could not be taken out again.
    auto *entry = static_cast<P12_INSTALLEDBAGS *>(TNDCERT_CALLOC(1, sizeof(P12_INSTALLEDBAGS)));
    if (!entry) return refuse("getSafeBag", __LINE__, TC_E_MEMORY, ASN_E_MEMORY, err);
    char *label = nullptr;
    int installed = 0;
    if (is_key) {
        installed = installers()->installPrivateKey(&key, reading.sensitive, &label, entry, err);
    } else {
        const char *name = cert.friendlyName.length ? reinterpret_cast<const char *>(cert.friendlyName.data) : nullptr;
        installed = installers()->installCertificate(&cert.certificate, name, &label, entry, err);
    }
    // The label has not yet been moved into the entry, so it is freed separately. next is set to
    // null so that freeing the entry stops there and does not run into other memory.
    if (!installed) {
        TNDCERT_FREE(label);
        entry->next = nullptr;
        tc_freePKCS12InstalledBags(entry);
        // An object that is already there does not stop the import. The slot must go back to
        // TC_OK, or map_failure would later take the old code for the cause of another failure. If
        // every object is skipped, the parse succeeds with nothing added to the list.
        if (*err == TC_E_ALREADY_PRESENT) {  // already on the token: skipped
            *err = TC_OK;
            return 0;
        }
        // This code only signals failure. What the installer put into the slot is kept, since
        // map_failure does not replace it.
        return ASN_E_MALFORMED;
    }
    entry->bagType = bag_type;
    // The entry now owns the label, and tc_freePKCS12InstalledBags releases both.
    entry->label = label;
    entry->next = nullptr;
    record_installed(entry, reading);
    return 0;
}

// Stops at the first failing bag; the objects of earlier bags stay installed and listed. A null or
// empty SafeContents is a success with nothing to do.
int getSafeContents(const ASNNode *safeContents, const Reading &reading) {
    for (const ASNNode *bag = safeContents ? safeContents->firstChild : nullptr; bag; bag = bag->nextSibling)
        if (int rc = getSafeBag(bag, reading)) return rc;
    return 0;
}

// The plain SafeContents bytes of an EncryptedData.
int decrypt_safe(const ASNNode *encryptedData, const ASNBuffer *privacyBmp, ASNBuffer *plain, int32_t *err) {
    // Most structural faults return a bare code, which getAuthenticatedSafes maps to
    // TC_E_ASN_DECODE. An unsupported suite or too high a count sets its own code at once, so the
    // user learns the real cause.
    uint32_t version = 0;
    if (int rc = ASNGetInteger(ASNGetChild(encryptedData, 1), &version)) return rc;
    if (version != 0) return ASN_E_UNSUPPORTED;
    const ASNNode *info = ASNGetChild(encryptedData, 2);
    if (!info) return kMissing;
    uint32_t type = 0;
    if (type_of(info, &type) != 0 || type != kOidData) return ASN_E_UNSUPPORTED;
    const ASNNode *algorithm = ASNGetChild(info, 2);
    if (!algorithm) return kMissing;
    uint32_t suite = 0;
    if (type_of(algorithm, &suite) != 0 || PKCS12IsSupportedPBE(suite) != 0)
        return refuse("getAuthenticatedSafes", __LINE__, TC_E_PBE_UNSUPPORTED, ASN_E_UNSUPPORTED, err);
    const ASNNode *params = ASNGetChild(algorithm, 2);
    if (!params) return kMissing;
    const ASNNode *salt_node = ASNGetChild(params, 1);
    if (!salt_node || ASNGetTag(salt_node) != ASN_OCTET_STRING) return kMissing;
    uint32_t count = 0;
    if (int rc = ASNGetInteger(ASNGetChild(params, 2), &count)) return rc;
    // Checked before any key is derived, since the work grows with the count. It also makes the
    // cast to int32_t below lossless, as the bound itself fits that type.
    if (count > static_cast<uint32_t>(kPkcs12MaxIterations))
        return refuse("getAuthenticatedSafes", __LINE__, TC_E_PKCS12_ITERATIONS, ASN_E_UNSUPPORTED, err);

    Buffer salt, encrypted;
    if (int rc = ASNGetOctetString(salt_node, &salt.b)) return rc;
    const ASNNode *content = ASNGetChild(info, 3);
    // The ciphertext is tagged [0] in place of OCTET STRING, so its class and number are checked
    // directly instead of through octets_of.
    if (!content || content->tagClass != ASN_CLASS_CONTEXT || content->tag != 0) return kMissing;
    if (int rc = ASNGetOctetString(content, &encrypted.b)) return rc;
    int rc = PKCS12Decrypt(&encrypted.b, plain, privacyBmp, &salt.b, static_cast<int32_t>(count), suite);
    if (rc != 0) map_failure("getAuthenticatedSafes", __LINE__, rc, TC_E_ASN_DECODE, err);
    return rc;
}

// Opens and installs one safe after another. The objects of the first safe are already on the
// token when the second turns out to be unreadable, which is why the caller needs the list even
// after a failure.
int getAuthenticatedSafes(const ASNNode *authenticatedSafe, const Reading &reading) {
    int32_t *err = reading.err;
    // An AuthenticatedSafe without a single ContentInfo is refused, unlike an empty SafeContents.
    int rc = authenticatedSafe && authenticatedSafe->firstChild ? 0 : ASN_E_TRUNCATED;
    for (const ASNNode *info = rc == 0 ? authenticatedSafe->firstChild : nullptr; info && rc == 0;
         info = info->nextSibling) {
        if (ASNCountChildren(info) != 2) {
            rc = kMissing;
            break;
        }
        uint32_t type = 0;
        if ((rc = type_of(info, &type)) != 0) break;
        if (type == kOidSignedData || type == kOidSignedAndEnvelopedData || type == kOidDigestedData) {
            rc = kMissing;
            break;
        }
        // Enveloped data would need a private key to open, and this reader works with passwords
        // only.
        if (type == kOidEnvelopedData) {
            rc = ASN_E_UNSUPPORTED;
            break;
        }
        if (type != kOidData && type != kOidEncryptedData) {
            rc = ASN_E_UNKNOWN_OID;
            break;
        }
        const ASNNode *inner = explicit_content(info);
        if (!inner) {
            rc = kMissing;
            break;
        }
        Buffer safe_bytes(true);  // a plain key bag may be inside
        // A data safe holds its SafeContents as they are, while an encryptedData safe yields the
        // same bytes after decryption. From here both take the same path.
        rc = type == kOidData ? octets_of(inner, &safe_bytes.b) : decrypt_safe(inner, reading.privacyBmp, &safe_bytes.b, err);
        if (rc != 0) break;
        // Declared after safe_bytes, so at the end of each round the tree goes before the bytes it
        // was decoded from.
        Node safes;
        if ((rc = new_node(&safes)) != 0) break;
        if ((rc = ASNDecodeBER(safe_bytes.b, safes.get())) != 0) break;
        rc = getSafeContents(safes.get(), reading);
    }
    if (rc != 0) map_failure("getAuthenticatedSafes", __LINE__, rc, TC_E_ASN_DECODE, err);
    return rc;
}

// The order is what matters: type, contents, MAC, and only then decoding. With a wrong integrity
// password nothing inside is parsed and nothing is installed.
int getAndVerifyAuthSafes(const ASNNode *authSafe, const ASNNode *macData, const ASNBuffer *integrityBmp,
                          const Reading &reading) {
    int32_t *err = reading.err;
    if (!authSafe) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("getAndVerifyAuthSafes", kUnit, __LINE__, kMissing);
        return kMissing;
    }
    int rc = ASNCountChildren(authSafe) == 2 ? 0 : kMissing;
    uint32_t type = 0;
    if (rc == 0) rc = type_of(authSafe, &type);
    if (rc == 0 && type == kOidSignedData) rc = ASN_E_UNSUPPORTED;  // public-key integrity mode
    else if (rc == 0 && type != kOidData) rc = kMissing;
    Buffer contents;
    if (rc == 0) rc = octets_of(explicit_content(authSafe), &contents.b);
    // On failure VerifyMacData has set the slot, so the mapping below leaves its code in place.
    if (rc == 0) rc = VerifyMacData(macData, &contents.b, integrityBmp, err);
    Node safes;
    if (rc == 0) rc = new_node(&safes);
    if (rc == 0) rc = ASNDecodeBER(contents.b, safes.get());
    if (rc != 0) {
        map_failure("getAndVerifyAuthSafes", __LINE__, rc, TC_E_ASN_DECODE, err);
        return rc;
    }
    return getAuthenticatedSafes(safes.get(), reading);
}

}  // namespace

// Returns the previous setting so that a caller can put it back; null restores the token's
// installers. Only the pointer is stored, so the replacement has to outlive its use.
const TcP12Installers *tc_setPKCS12Installers(const TcP12Installers *replacement) {
    const TcP12Installers *before = g_installers;
    g_installers = replacement;
    return before;
}

void tc_freePKCS12InstalledBags(P12_INSTALLEDBAGS *list) {
    while (list) {
        // The link is read before the entry is freed. This releases the list and its labels only;
        // the objects on the token are not touched.
        P12_INSTALLEDBAGS *next = list->next;
        TNDCERT_FREE(list->label);
        TNDCERT_FREE(list);
        list = next;
    }
}

namespace {
// Wipes names and ids before release, but only when the buffer owns its bytes; a view leaves them
// to their holder.
void free_text(ASNBuffer *buffer) {
    if (buffer->owned && buffer->data && buffer->length) OPENSSL_cleanse(buffer->data, buffer->length);
    ASNFreeBuffer(buffer);
}
}  // namespace

void tc_clearP12KeyInfo(P12_KEYINFO *info) {
    if (!info) return;
    free_text(&info->friendlyName);
    free_text(&info->localKeyID);
    if (info->key) B_DestroyKeyObject(&info->key);
    // Leaves no stale handle behind, so a second call does not destroy the key object again.
    info->key = nullptr;
}

void tc_clearP12CertInfo(P12_CERTINFO *info) {
    if (!info) return;
    // A certificate is public, so its bytes are released without the wipe that names and ids get.
    ASNFreeBuffer(&info->certificate);
    free_text(&info->friendlyName);
    free_text(&info->localKeyID);
}

// Sets the slot on every failure. The structure is checked first, then the digest and the
// iteration bound, and the MAC is computed only when all of these hold.
int VerifyMacData(const ASNNode *macData, const ASNBuffer *authSafe, const ASNBuffer *integrityBmp, int32_t *err) {
    if (!macData) {
        // Without a MAC nothing vouches for the data: refused.
        *err = TC_E_DIGEST_ALGORITHM;
        tndcert_log_message("VerifyMacData", kUnit, __LINE__, 0);
        return ASN_E_MALFORMED;
    }
    const ASNNode *digest_info = ASNGetChild(macData, 1);
    const ASNNode *mac_salt = ASNGetChild(macData, 2);
    const ASNNode *iterations = ASNGetChild(macData, 3);
    const ASNNode *algorithm = ASNGetChild(digest_info, 1);
    const ASNNode *digest = ASNGetChild(digest_info, 2);
    if (!digest_info || !mac_salt || !algorithm || !digest || ASNGetTag(mac_salt) != ASN_OCTET_STRING ||
        ASNGetTag(digest) != ASN_OCTET_STRING) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("VerifyMacData", kUnit, __LINE__, kMissing);
        return kMissing;
    }
    // The iteration count is optional in MacData, and 1 is the standard's default when it is left
    // out.
    uint32_t count = 1;
    if (iterations) {
        if (int rc = ASNGetInteger(iterations, &count)) {
            *err = TC_E_ASN_ENCODE;
            tndcert_log_codec("VerifyMacData", kUnit, __LINE__, rc);
            return rc;
        }
    }
    uint32_t digest_id = 0;
    const int oid_rc = type_of(algorithm, &digest_id);
    // An unknown identifier is let through at this point so that it ends as TC_E_DIGEST_ALGORITHM
    // below, together with known digests other than SHA-1.
    if (oid_rc != 0 && oid_rc != ASN_E_UNKNOWN_OID) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("VerifyMacData", kUnit, __LINE__, oid_rc);
        return oid_rc;
    }
    Buffer expected, salt;
    int rc = ASNGetOctetString(digest, &expected.b);
    if (rc == 0) rc = ASNGetOctetString(mac_salt, &salt.b);
    if (rc != 0) {
        *err = TC_E_ASN_ENCODE;
        tndcert_log_codec("VerifyMacData", kUnit, __LINE__, rc);
        return rc;
    }
    // Another digest (an unknown identifier included) or another length.
    if (oid_rc != 0 || digest_id != kOidSha1 || expected.b.length != kPkcs12MacLength) {
        *err = TC_E_DIGEST_ALGORITHM;
        tndcert_log_message("VerifyMacData", kUnit, __LINE__, 0);
        return ASN_E_UNSUPPORTED;
    }
    // A count that would keep the server busy for minutes.
    if (count > static_cast<uint32_t>(kPkcs12MaxIterations)) {
        *err = TC_E_PKCS12_ITERATIONS;
        tndcert_log_message("VerifyMacData", kUnit, __LINE__, 0);
        return ASN_E_UNSUPPORTED;
    }
    uint8_t mac[kPkcs12MacLength];
    uint32_t produced = 0;
    // Runs over the contents of the authSafe OCTET STRING, without its tag and length. The cast is
    // lossless because count is within the bound.
    rc = PKCS12ComputeMAC(authSafe, &salt.b, mac, sizeof mac, &produced, static_cast<int32_t>(count), integrityBmp);
    if (rc != 0) {
        *err = TC_E_TOOLKIT;
        tndcert_log_toolkit("VerifyMacData", kUnit, __LINE__, static_cast<unsigned int>(rc));
        return rc;
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies. A wrong password and
    // altered data look the same here, and both are reported as a password error.
    if (produced != expected.b.length || CRYPTO_memcmp(mac, expected.b.data, produced) != 0) {
        *err = TC_E_PKCS12_PASSWORD;
        tndcert_log_message("VerifyMacData", kUnit, __LINE__, 0);
        return ASN_E_MALFORMED;
    }
    return 0;
}

int tc__pkcs12ParseBER(const ASNBuffer *pfx, const ASNBuffer *integrityPassword, const ASNBuffer *privacyPassword,
                       int sensitive, P12_INSTALLEDBAGS **installed, int32_t *err) {
    if (!err) return 0;
    *err = TC_OK;
    if (!pfx || !pfx->data || !integrityPassword || !privacyPassword || !installed) return refuse("tc__pkcs12ParseBER", __LINE__, TC_E_INPUT_BUFFER, 0, err);
    // Both passwords are converted even when they are the same text, as integrity and privacy use
    // separate buffers throughout.
    Buffer integrity_bmp(true), privacy_bmp(true);
    if (PKCS12PasswordToBMP(integrityPassword, &integrity_bmp.b) != 0 ||
        PKCS12PasswordToBMP(privacyPassword, &privacy_bmp.b) != 0)
        return refuse("tc__pkcs12ParseBER", __LINE__, TC_E_MEMORY, 0, err);

    Node tree;
    int rc = new_node(&tree);
    if (rc != 0) {
        *err = TC_E_ASN_ALLOC;
        tndcert_log_codec("tc__pkcs12ParseBER", kUnit, __LINE__, rc);
        return 0;
    }
    rc = ASNDecodeBER(*pfx, tree.get());
    // The PFX is one SEQUENCE with nothing after it.
    if (rc == 0 && (tree->tagClass != ASN_CLASS_UNIVERSAL || tree->tag != ASN_SEQUENCE)) rc = ASN_E_MALFORMED;
    // If pfx has 2000 bytes and the SEQUENCE spans 1990, the 10 bytes left over make the input
    // malformed.
    if (rc == 0 && tree->span.length != pfx->length) rc = ASN_E_MALFORMED;
    uint32_t version = 0;
    if (rc == 0) rc = ASNGetInteger(ASNGetChild(tree.get(), 1), &version);
    if (rc != 0) {
        *err = TC_E_ASN_DECODE;
        tndcert_log_codec("tc__pkcs12ParseBER", kUnit, __LINE__, rc);
        return 0;
    }
    if (version != kPfxVersion) return refuse("tc__pkcs12ParseBER", __LINE__, TC_E_PKCS12_VERSION, 0, err);

    // Two elements mean that macData was left out, which gets the digest error. Any other number
    // than three is a broken structure and gets the decoding error.
    const unsigned elements = ASNCountChildren(tree.get());
    // Without a MAC nothing vouches for the data: refused.
    if (elements == kPfxElements - 1) return refuse("tc__pkcs12ParseBER", __LINE__, TC_E_DIGEST_ALGORITHM, 0, err);
    if (elements != kPfxElements) {
        *err = TC_E_ASN_DECODE;
        tndcert_log_codec("tc__pkcs12ParseBER", kUnit, __LINE__, ASN_E_MALFORMED);
        return 0;
    }

    // Holds pointers to local buffers and to the caller's slots, so it is valid only during this
    // call.
    const Reading reading{&privacy_bmp.b, sensitive, installed, err};
    rc = getAndVerifyAuthSafes(ASNGetChild(tree.get(), 2), ASNGetChild(tree.get(), 3), &integrity_bmp.b, reading);
    // Here the inner convention, 0 for success, turns into the engine's 1.
    if (rc == 0) return 1;
    // Guarantees that a failure never leaves TC_OK in the slot, for instance when an installer
    // reports failure without a code.
    if (*err == TC_OK) {
        *err = TC_E_ASN_DECODE;
        tndcert_log_codec("tc__pkcs12ParseBER", kUnit, __LINE__, rc);
    }
    return 0;
}
