// Bytes as hex digits for the codec and store tests: two digits a byte,
// no separators, in upper or lower case.
#ifndef QEL_TESTS_PKI_HEX_TEXT_H
#define QEL_TESTS_PKI_HEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hex_text {

inline std::string digits(const uint8_t *data, size_t length, const char *alphabet) {
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += alphabet[data[i] >> 4];
        out += alphabet[data[i] & 15];
    }
    return out;
}

inline std::string upper(const uint8_t *data, size_t length) { return digits(data, length, "0123456789ABCDEF"); }
inline std::string lower(const uint8_t *data, size_t length) { return digits(data, length, "0123456789abcdef"); }
inline std::string upper(const std::vector<uint8_t> &bytes) { return upper(bytes.data(), bytes.size()); }
inline std::string lower(const std::vector<uint8_t> &bytes) { return lower(bytes.data(), bytes.size()); }

}  // namespace hex_text

#endif  // QEL_TESTS_PKI_HEX_TEXT_H
