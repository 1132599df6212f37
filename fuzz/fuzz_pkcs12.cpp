// The PKCS#12 reader on arbitrary bytes.  Installation is replaced by
// parsing what would be installed, and the MAC of an input that has one is
// made right for the password "fuzz" first, so that mutated files reach
// the safes and bags behind it.
#include "asn_values.h"
#include "kitcallbacks.h"
#include "pkcs12.h"
#include "tcpkcs12.h"
#include "tcutil.h"
#include "x509.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const char kPassword[] = "fuzz";
// MAC counts above this are not made right: they would only slow the run.
constexpr uint32_t kMaxPatchedCount = 64;

int install_certificate(const ASNBuffer *der, const char *, char **label, P12_INSTALLEDBAGS *, int32_t *err) {
    X509CertificateData record{};
    const int rc = X509ParseCertificateData(der, &record);
    X509FreeCertificateData(&record);
    if (rc != 0) {
        *err = 29;
        return 0;
    }
    *label = tc__strdup("certificate");
    return 1;
}

int install_private_key(P12_KEYINFO *info, int, char **label, P12_INSTALLEDBAGS *, int32_t *err) {
    void *key = nullptr;
    if (B_GetKeyInfo(&key, info->key, KeyInfoRSAPrivate) != 0) {
        *err = 399;
        return 0;
    }
    *label = tc__strdup("key");
    return 1;
}

const TcP12Installers kInstallers = {install_certificate, install_private_key};

enum class Mac { kPatched, kNotFound, kSlow };

// Writes the right MAC over the authSafe contents into the MacData's
// digest.  kSlow for a count above kMaxPatchedCount.
Mac patch_mac(std::vector<uint8_t> &pfx, const ASNBuffer *bmp) {
    ASNNode *tree = nullptr;
    if (ASNNewNode(&tree) != 0) return Mac::kNotFound;
    Mac result = Mac::kNotFound;
    ASNBuffer auth_safe{}, salt{};
    const ASNBuffer input{static_cast<uint32_t>(pfx.size()), pfx.data(), 0};
    if (ASNDecodeBER(input, tree) == 0) {
        const ASNNode *wrapper = ASNGetChild(ASNGetChild(tree, 2), 2);
        const ASNNode *content = wrapper ? wrapper->firstChild : nullptr;
        const ASNNode *mac_data = ASNGetChild(tree, 3);
        ASNNode *digest = ASNGetChild(ASNGetChild(mac_data, 1), 2);
        const ASNNode *count_node = ASNGetChild(mac_data, 3);
        uint32_t count = 1;
        if (count_node && ASNGetInteger(count_node, &count) == 0 && count > kMaxPatchedCount) result = Mac::kSlow;
        if (content && ASNGetTag(content) == ASN_OCTET_STRING && digest && !digest->firstChild &&
            digest->contents.length == kPkcs12MacLength && ASNGetTag(ASNGetChild(mac_data, 2)) == ASN_OCTET_STRING &&
            (!count_node || ASNGetInteger(count_node, &count) == 0) && count >= 1 && count <= kMaxPatchedCount &&
            ASNGetOctetString(content, &auth_safe) == 0 && ASNGetOctetString(ASNGetChild(mac_data, 2), &salt) == 0) {
            uint8_t mac[kPkcs12MacLength];
            uint32_t length = 0;
            if (PKCS12ComputeMAC(&auth_safe, &salt, mac, sizeof mac, &length, static_cast<int32_t>(count), bmp) == 0) {
                std::memcpy(digest->contents.data, mac, length);  // a view into pfx
                result = Mac::kPatched;
            }
        }
    }
    ASNFreeBuffer(&auth_safe);
    ASNFreeBuffer(&salt);
    ASNFreeNode(tree);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    KitInstallCallbacks();
    tc_setPKCS12Installers(&kInstallers);
    ASNBuffer password{sizeof kPassword, reinterpret_cast<uint8_t *>(const_cast<char *>(kPassword)), 0};
    ASNBuffer bmp{};
    if (PKCS12PasswordToBMP(&password, &bmp) != 0) return 0;
    std::vector<uint8_t> pfx(data, data + size);
    const Mac mac = patch_mac(pfx, &bmp);
    ASNFreeBuffer(&bmp);
    if (mac == Mac::kSlow) return 0;
    const ASNBuffer input{static_cast<uint32_t>(pfx.size()), pfx.data(), 0};
    P12_INSTALLEDBAGS *installed = nullptr;
    int32_t err = 0;
    (void)tc__pkcs12ParseBER(&input, &password, &password, 0, &installed, &err);
    tc_freePKCS12InstalledBags(installed);
    return 0;
}
