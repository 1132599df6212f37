// Base64 (RFC 4648, standard alphabet, "=" padding) as the library writes
// and reads it: lines of 64 characters, each ended by one line feed, the
// last line too.  Results are 0 or a codec code of asn.h.
#ifndef PKI_BASE64_H
#define PKI_BASE64_H

#include <cstdint>

#include "asn.h"

// Characters in one output line; a line feed follows each line.
constexpr uint32_t kBase64LineLength = 64;

// Encodes input into a new owned buffer sized (n + 47) / 48 * 2 +
// (n + 2) / 3 * 4 for n input bytes; output->length is then the number of
// characters written.  0; 3000 for a null argument; 3004; 3010 when the
// text would not fit a 32-bit length.  After a failure past the allocation
// the output stays owned and the caller frees it.
[[nodiscard]] int EncodeBase64Buffer(const ASNBuffer *input, ASNBuffer *output);

// Decodes base64 text into a new owned buffer of (m / 4) * 3 bytes for m
// characters; output->length is then the number of bytes decoded.  0;
// 3000 for a null argument; 3004; 3008 for malformed text.  After a
// failure past the allocation the output stays owned and the caller frees
// it.
[[nodiscard]] int DecodeBase64Buffer(const ASNBuffer *input, ASNBuffer *output);

// Encodes input_len bytes into output.  *capacity is the size of the area
// on entry and the number of characters written on return (also on
// failure).  0; 3000 for a null argument; 3010 when the area is too small.
[[nodiscard]] int EncodeBase64Text(const uint8_t *input, uint8_t *output, uint32_t input_len, uint32_t *capacity);

// Decodes input_len characters of base64 text into output.  Tab, line
// feed, carriage return and space are skipped anywhere; a character
// outside the alphabet where a group would start ends the text, and a
// group with padding ends decoding.  *capacity is the size of the area on
// entry and the number of bytes written on return (also on failure).  0;
// 3000 for a null argument; 3008 for malformed text; 3010 when the area is
// too small.
[[nodiscard]] int DecodeBase64Text(const uint8_t *input, uint8_t *output, uint32_t input_len, uint32_t *capacity);

#endif  // PKI_BASE64_H
