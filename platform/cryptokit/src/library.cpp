// The toolkit's own library context with the default and legacy providers.
// RC2, RC4 and single DES come from the legacy provider; without it those
// algorithms report B_ERR_LIBRARY and the rest keeps working.
#include <mutex>

#include <openssl/provider.h>

#include "internal.h"

namespace cryptokit {
namespace {

CryptoLibrary g_library;
bool g_library_ok = false;
std::once_flag g_library_once;

void MakeLibrary() {
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    if (OSSL_PROVIDER_load(ctx, "default") == nullptr) {
        OSSL_LIB_CTX_free(ctx);
        return;
    }
    (void)OSSL_PROVIDER_load(ctx, "legacy");
    // The context and what is fetched from it live as long as the process.
    g_library.ctx = ctx;
    g_library.md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
    g_library.sha1 = EVP_MD_fetch(ctx, "SHA1", nullptr);
    g_library.des_cbc = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    g_library.des_ede3_cbc = EVP_CIPHER_fetch(ctx, "DES-EDE3-CBC", nullptr);
    g_library.rc2_cbc = EVP_CIPHER_fetch(ctx, "RC2-CBC", nullptr);
    g_library.rc4 = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
    g_library.hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    g_library.ctr_drbg = EVP_RAND_fetch(ctx, "CTR-DRBG", nullptr);
    g_library_ok = true;
}

}  // namespace

const CryptoLibrary *Crypto() {
    std::call_once(g_library_once, MakeLibrary);
    return g_library_ok ? &g_library : nullptr;
}

}  // namespace cryptokit
