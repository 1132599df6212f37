// Base64 encoding and decoding (RFC 4648) in 64-character lines.  Input is
// read through a bounded reader and output written through a bounded
// writer, so no input or capacity can move either past its area.  Whole
// lines and runs of plain groups take a fast path; everything else (line
// ends, white space, padding, the end of the text, a full output area)
// goes group by group.
#include "base64.h"

#include "bytes.h"

#include <initializer_list>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Input bytes of one full output line.
constexpr size_t kLineBytes = kBase64LineLength / 4 * 3;

// Markers of the decoding table beside the values 0 to 63.
constexpr uint8_t kSkipped = 0x40;  // tab, line feed, carriage return, space
constexpr uint8_t kPad = 0x41;      // "="
constexpr uint8_t kOther = 0x80;    // any other byte

struct DecodeTable {
    uint8_t value[256];
    constexpr DecodeTable() : value{} {
        for (int c = 0; c < 256; ++c) value[c] = kOther;
        for (int v = 0; v < 64; ++v) value[static_cast<uint8_t>(kAlphabet[v])] = static_cast<uint8_t>(v);
        for (unsigned char c : {'\t', '\n', '\r', ' '}) value[c] = kSkipped;
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
constexpr DecodeTable kDecode;

// Each character's value already shifted to its place in a group of four,
// so a group is four lookups or'ed together; any byte outside the alphabet
// sets a bit above the 24 of a group.
struct ShiftedTable {
    uint32_t place[4][256];
    constexpr ShiftedTable() : place{} {
        for (int c = 0; c < 256; ++c) {
            const uint32_t v = kDecode.value[c];
            for (int p = 0; p < 4; ++p) place[p][c] = v < 64 ? v << (18 - 6 * p) : 1u << 24;
        }
    }
};
constexpr ShiftedTable kShifted;

// The two characters of every 12-bit value, so a group takes two lookups.
struct PairTable {
    uint8_t chars[4096][2];
    constexpr PairTable() : chars{} {
        for (int v = 0; v < 4096; ++v) {
            chars[v][0] = static_cast<uint8_t>(kAlphabet[v >> 6]);
            chars[v][1] = static_cast<uint8_t>(kAlphabet[v & 0x3F]);
        }
    }
};
constexpr PairTable kPairs;

// The four characters of the three bytes at in.
inline void encode_group(const uint8_t *in, uint8_t *out) {
    const uint32_t bits = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    const uint8_t *high = kPairs.chars[bits >> 12];
    const uint8_t *low = kPairs.chars[bits & 0xFFF];
    out[0] = high[0];
    out[1] = high[1];
    out[2] = low[0];
    out[3] = low[1];
}

int encode(ByteReader &input, ByteWriter &output) {
    // Whole lines while a line and its line feed fit.
    ByteReader line;
    while (input.remaining() >= kLineBytes && output.room() >= kBase64LineLength + 1) {
        if (!input.read_bytes(kLineBytes, &line)) return ASN_E_ARGUMENT;
        uint8_t *out = output.reserve(kBase64LineLength + 1);
        const uint8_t *in = line.data();
        for (size_t i = 0; i < kLineBytes; i += 3, out += 4) encode_group(in + i, out);
        *out = '\n';
    }
    // The rest group by group, each checked for room.
    uint32_t column = 0;
    while (!input.empty()) {
        const size_t n = input.remaining() < 3 ? input.remaining() : 3;
        uint8_t group[3] = {0, 0, 0};
        if (!input.copy_bytes(group, n)) return ASN_E_ARGUMENT;
        uint8_t *out = output.reserve(4);
        if (!out) return ASN_E_SMALL_OUTPUT;
        encode_group(group, out);
        if (n < 3) out[3] = '=';
        if (n < 2) out[2] = '=';
        column += 4;
        if (column == kBase64LineLength) {
            if (!output.write_u8('\n')) return ASN_E_SMALL_OUTPUT;
            column = 0;
        }
    }
    if (column > 0 && !output.write_u8('\n')) return ASN_E_SMALL_OUTPUT;
    return ASN_OK;
}

// Decodes groups of four alphabet characters, and line feeds between them,
// while the output has room; stops at anything else and leaves it unread.
void decode_plain_groups(ByteReader &text, ByteWriter &output) {
    size_t used = 0;
    const uint8_t *in = text.data();
    const size_t length = text.remaining();
    while (length - used >= 4) {
        if (in[used] == '\n') {
            ++used;
            continue;
        }
        const uint32_t bits = kShifted.place[0][in[used]] | kShifted.place[1][in[used + 1]] |
                              kShifted.place[2][in[used + 2]] | kShifted.place[3][in[used + 3]];
        if (bits >> 24) break;
        uint8_t *out = output.room() >= 3 ? output.reserve(3) : nullptr;
        if (!out) break;
        out[0] = static_cast<uint8_t>(bits >> 16);
        out[1] = static_cast<uint8_t>(bits >> 8);
        out[2] = static_cast<uint8_t>(bits);
        used += 4;
    }
    (void)text.skip(used);
}

// The next character that is not white space; false at the end of the text.
bool next_significant(ByteReader &text, uint8_t *value) {
    uint8_t c = 0;
    while (text.read_u8(&c)) {
        *value = kDecode.value[c];
        if (*value != kSkipped) return true;
    }
    return false;
}

// Decodes whole lines (64 alphabet characters and a line feed) while 48
// bytes of room are left; stops at a line that is anything else.
void decode_plain_lines(ByteReader &text, ByteWriter &output) {
    constexpr size_t kLineChars = kBase64LineLength + 1;
    ByteReader line;
    while (text.remaining() >= kLineChars && output.room() >= kLineBytes) {
        const uint8_t *in = text.data();
        if (in[kBase64LineLength] != '\n') return;
        uint8_t bytes[kLineBytes];
        uint32_t seen = 0;
        for (size_t i = 0, o = 0; i < kBase64LineLength; i += 4, o += 3) {
            const uint32_t bits = kShifted.place[0][in[i]] | kShifted.place[1][in[i + 1]] |
                                  kShifted.place[2][in[i + 2]] | kShifted.place[3][in[i + 3]];
            seen |= bits;
            bytes[o] = static_cast<uint8_t>(bits >> 16);
            bytes[o + 1] = static_cast<uint8_t>(bits >> 8);
            bytes[o + 2] = static_cast<uint8_t>(bits);
        }
        if (seen >> 24) return;  // white space, padding or another byte
        if (!text.read_bytes(kLineChars, &line) || !output.write(bytes, sizeof bytes)) return;
    }
}

int decode(ByteReader &text, ByteWriter &output) {
    for (;;) {
        decode_plain_lines(text, output);
        decode_plain_groups(text, output);
        uint32_t bits = 0;
        unsigned padding = 0;
        for (unsigned position = 0; position < 4; ++position) {
            uint8_t value = 0;
            if (!next_significant(text, &value)) return position == 0 ? ASN_OK : ASN_E_MALFORMED;
            if (value == kPad) {
                if (++padding > 2) return ASN_E_MALFORMED;
                bits <<= 6;
                continue;
            }
            // Where a group would start, anything outside the alphabet ends the text.
            if (value == kOther) return position == 0 ? ASN_OK : ASN_E_MALFORMED;
            if (padding) return ASN_E_MALFORMED;
            bits = bits << 6 | value;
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
