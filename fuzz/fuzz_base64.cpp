// Base64 decoding of arbitrary text; what decodes encodes and decodes back
// to the same bytes.
#include "base64.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Text that does not decode is dropped without complaint. For the rest, a failed encode, a failed
// second decode or any difference traps, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    ASNBuffer input{static_cast<uint32_t>(size), const_cast<uint8_t *>(data), 0};
    ASNBuffer decoded{};
    if (DecodeBase64Buffer(&input, &decoded) == 0) {
        ASNBuffer encoded{}, again{};
        if (EncodeBase64Buffer(&decoded, &encoded) != 0) __builtin_trap();
        if (DecodeBase64Buffer(&encoded, &again) != 0) __builtin_trap();
        // Lengths are compared first, so memcmp stays within both buffers.
        if (again.length != decoded.length ||
            (decoded.length && std::memcmp(again.data, decoded.data, decoded.length) != 0))
            __builtin_trap();
        ASNFreeBuffer(&encoded);
        ASNFreeBuffer(&again);
    }
    ASNFreeBuffer(&decoded);
    return 0;
}
