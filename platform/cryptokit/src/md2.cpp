// MD2 as RFC 1319 defines it, checksum included as its reference code
// computes it (each checksum byte is XORed with the S-box output).
#include "md2.h"

#include <cstring>

#include <openssl/crypto.h>

namespace cryptokit {
namespace {

// The permutation of 0..255 built from the digits of pi (RFC 1319, 3.2).
const unsigned char kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Mixes one 16-byte block into the state and the running checksum.
void Md2Block(Md2Context *ctx, const unsigned char block[16]) {
    unsigned char *x = ctx->state;
    // The 48-byte state works as three parts: bytes 0..15 carry the chaining value from the
    // previous block, 16..31 take the new block, and 32..47 take the XOR of the two. Only the
    // first part matters between calls, since the other two are overwritten here.
    for (int j = 0; j < 16; ++j) {
        x[16 + j] = block[j];
        x[32 + j] = static_cast<unsigned char>(x[16 + j] ^ x[j]);
    }
    // t links every step to the one before: each byte is XORed with the table entry picked by the
    // previous result. From an all-zero state x[0] becomes 41, so x[1] becomes kPiSubst[41], which
    // is 66. t also carries over from round to round, with the round number added modulo 256.
    unsigned t = 0;
    for (unsigned round = 0; round < 18; ++round) {
        for (int k = 0; k < 48; ++k) {
            x[k] = static_cast<unsigned char>(x[k] ^ kPiSubst[t]);
            t = x[k];
        }
        t = (t + round) & 0xff;
    }
    // Starting from the last checksum byte of the previous block chains the checksum across
    // blocks, so the order of blocks affects it.
    unsigned char last = ctx->checksum[15];
    for (int j = 0; j < 16; ++j) {
        ctx->checksum[j] = static_cast<unsigned char>(ctx->checksum[j] ^ kPiSubst[block[j] ^ last]);
        last = ctx->checksum[j];
    }
}

}  // namespace

void Md2Init(Md2Context *ctx) { std::memset(ctx, 0, sizeof(*ctx)); }

// Works for input split in any way. With 10 bytes buffered and 20 arriving, 6 complete a block and
// 14 stay. A full buffer is processed at once, so buffered is 0..15 between calls, which Md2Final
// relies on.
void Md2Update(Md2Context *ctx, const unsigned char *data, size_t len) {
    while (len > 0) {
        size_t take = 16 - ctx->buffered;
        if (take > len) take = len;
        std::memcpy(ctx->buffer + ctx->buffered, data, take);
        ctx->buffered += take;
        data += take;
        len -= take;
        if (ctx->buffered == 16) {
            Md2Block(ctx, ctx->buffer);
            ctx->buffered = 0;
        }
    }
}

void Md2Final(Md2Context *ctx, unsigned char out[kMd2DigestLen]) {
    // Padding: i bytes of value i, 1 <= i <= 16.
    const unsigned char pad = static_cast<unsigned char>(16 - ctx->buffered);
    unsigned char padding[16];
    std::memset(padding, pad, sizeof(padding));
    // With 13 bytes buffered this adds three bytes of value 3; with none buffered it adds a whole
    // block of 16s. Either way the buffer ends up empty.
    Md2Update(ctx, padding, pad);
    unsigned char checksum[16];
    std::memcpy(checksum, ctx->checksum, sizeof(checksum));
    // The checksum is mixed in as one more block. The call also updates ctx->checksum, but that no
    // longer matters because the digest is taken from the state alone.
    Md2Block(ctx, checksum);
    std::memcpy(out, ctx->state, kMd2DigestLen);
    OPENSSL_cleanse(checksum, sizeof(checksum));
    OPENSSL_cleanse(ctx, sizeof(*ctx));
}

}  // namespace cryptokit
