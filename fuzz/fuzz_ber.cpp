// BER decoding of arbitrary bytes, then DER encoding of whatever decoded.
#include "asn.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    ASNNode *node = nullptr;
    if (ASNNewNode(&node) != 0) return 0;
    ASNBuffer input{static_cast<uint32_t>(size), const_cast<uint8_t *>(data), 0};
    if (ASNDecodeBER(input, node) == 0) {
        ASNBuffer der{};
        if (ASNEncodeDER(node, &der) == 0) {
            // DER of a decoded tree decodes again.
            ASNNode *again = nullptr;
            if (ASNNewNode(&again) == 0) {
                if (ASNDecodeBER(der, again) != 0) __builtin_trap();
                ASNFreeNode(again);
            }
        }
        ASNFreeBuffer(&der);
        ASNBuffer octets{};
        if (ASNGetOctetString(node, &octets) == 0) ASNFreeBuffer(&octets);
        for (uint32_t i = 0; i < 4; ++i) (void)ASNGetByte(node, i);
    }
    ASNFreeNode(node);
    return 0;
}
