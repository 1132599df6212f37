// The certificate parser and its accessors on arbitrary bytes.
#include "kitcallbacks.h"
#include "pkcs.h"
#include "x509.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    KitInstallCallbacks();
    ASNBuffer input{static_cast<uint32_t>(size), const_cast<uint8_t *>(data), 0};
    X509CertificateData record{};
    if (X509ParseCertificateData(&input, &record) == 0) {
        uint32_t count = 0;
        if (X509CountNameAttributes(&record, &count) == 0)
            for (uint32_t i = 0; i < count; ++i) {
                X509NameAttribute attribute{};
                (void)X509GetNameAttribute(&record, i, &attribute);
            }
        if (X509CountExtensions(&record, &count) == 0)
            for (uint32_t i = 0; i < count; ++i) {
                X509Extension extension{};
                (void)X509GetExtension(&record, i, &extension);
            }
        for (uint32_t id : {51u, 52u, 54u}) {
            X509Extension extension{};
            (void)X509FindExtension(&record, id, &extension);
        }
        (void)ASNCompareDER(record.subject, record.issuer);
        (void)X509VerifySignature(record.tree, record.publicKey);
    }
    X509FreeCertificateData(&record);
    return 0;
}
