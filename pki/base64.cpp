// Base64 encoding and decoding (RFC 4648) in 64-character lines.  Input is
// read through a bounded reader and output written through a bounded
// writer, so no input or capacity can move either past its area.
#include "base64.h"

#include "bytes.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value 0 to 63 of an alphabet character, -1 for any other byte.
int alphabet_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_skipped(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The next character that is not white space; false at the end of the text.
bool next_significant(ByteReader &text, uint8_t *c) {
    while (text.read_u8(c)) {
        if (!is_skipped(*c)) return true;
    }
    return false;
}

int encode(ByteReader &input, ByteWriter &output) {
    uint32_t line = 0;
    while (!input.empty()) {
        const size_t n = input.remaining() < 3 ? input.remaining() : 3;
        uint8_t group[3] = {0, 0, 0};
        if (!input.copy_bytes(group, n)) return ASN_E_ARGUMENT;
        const uint32_t bits = uint32_t{group[0]} << 16 | uint32_t{group[1]} << 8 | group[2];
        const char chars[4] = {kAlphabet[(bits >> 18) & 0x3F], kAlphabet[(bits >> 12) & 0x3F],
                               n > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=', n > 2 ? kAlphabet[bits & 0x3F] : '='};
        if (!output.write(chars, sizeof chars)) return ASN_E_SMALL_OUTPUT;
        line += 4;
        if (line == kBase64LineLength) {
            if (!output.write_u8('\n')) return ASN_E_SMALL_OUTPUT;
            line = 0;
        }
    }
    if (line > 0 && !output.write_u8('\n')) return ASN_E_SMALL_OUTPUT;
    return ASN_OK;
}

int decode(ByteReader &text, ByteWriter &output) {
    for (;;) {
        uint32_t bits = 0;
        unsigned padding = 0;
        for (unsigned position = 0; position < 4; ++position) {
            uint8_t c = 0;
            if (!next_significant(text, &c)) return position == 0 ? ASN_OK : ASN_E_MALFORMED;
            if (c == '=') {
                if (++padding > 2) return ASN_E_MALFORMED;
                bits <<= 6;
                continue;
            }
            const int value = alphabet_value(c);
            // Where a group would start, anything outside the alphabet ends the text.
            if (value < 0) return position == 0 ? ASN_OK : ASN_E_MALFORMED;
            if (padding) return ASN_E_MALFORMED;
            bits = bits << 6 | static_cast<uint32_t>(value);
        }
        const uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                  static_cast<uint8_t>(bits)};
        if (!output.write(bytes, 3 - padding)) return ASN_E_SMALL_OUTPUT;
        if (padding) return ASN_OK;
    }
}

bool bad_buffer(const ASNBuffer *buffer) { return !buffer || (buffer->length && !buffer->data); }

}  // namespace

int EncodeBase64Text(const uint8_t *input, uint8_t *output, uint32_t input_len, uint32_t *capacity) {
    if (!capacity || (!input && input_len)) return ASN_E_ARGUMENT;
    ByteReader in(input, input_len);
    ByteWriter out(output, *capacity);
    const int rc = encode(in, out);
    *capacity = static_cast<uint32_t>(out.written());
    return rc;
}

int DecodeBase64Text(const uint8_t *input, uint8_t *output, uint32_t input_len, uint32_t *capacity) {
    if (!capacity || (!input && input_len)) return ASN_E_ARGUMENT;
    ByteReader in(input, input_len);
    ByteWriter out(output, *capacity);
    const int rc = decode(in, out);
    *capacity = static_cast<uint32_t>(out.written());
    return rc;
}

int EncodeBase64Buffer(const ASNBuffer *input, ASNBuffer *output) {
    if (bad_buffer(input) || !output) return ASN_E_ARGUMENT;
    const uint64_t n = input->length;
    const uint64_t size = (n + 47) / 48 * 2 + (n + 2) / 3 * 4;
    if (size > UINT32_MAX) return ASN_E_SMALL_OUTPUT;
    if (int rc = ASNAllocBuffer(output, static_cast<uint32_t>(size))) return rc;
    uint32_t written = output->length;
    const int rc = EncodeBase64Text(input->data, output->data, input->length, &written);
    output->length = written;
    return rc;
}

int DecodeBase64Buffer(const ASNBuffer *input, ASNBuffer *output) {
    if (bad_buffer(input) || !output) return ASN_E_ARGUMENT;
    if (int rc = ASNAllocBuffer(output, input->length / 4 * 3)) return rc;
    uint32_t written = output->length;
    const int rc = DecodeBase64Text(input->data, output->data, input->length, &written);
    output->length = written;
    return rc;
}
