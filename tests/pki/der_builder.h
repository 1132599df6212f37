// DER built by hand for the codec tests: one TLV with the minimal definite
// length (up to 0xFFFF bytes of value) and the concatenation of parts.
#ifndef QEL_TESTS_PKI_DER_BUILDER_H
#define QEL_TESTS_PKI_DER_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace der_builder {

using Bytes = std::vector<uint8_t>;

inline Bytes tlv(uint8_t tag, const Bytes &value) {
    Bytes out{tag};
    const std::size_t n = value.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace der_builder

#endif  // QEL_TESTS_PKI_DER_BUILDER_H
