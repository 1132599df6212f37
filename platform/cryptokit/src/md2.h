// MD2 message digest (RFC 1319).
#ifndef CRYPTOKIT_MD2_H
#define CRYPTOKIT_MD2_H

#include <cstddef>

namespace cryptokit {

constexpr size_t kMd2DigestLen = 16;

struct Md2Context {
    unsigned char state[48];
    unsigned char checksum[16];
    unsigned char buffer[16];
    size_t buffered;
};

void Md2Init(Md2Context *ctx);
void Md2Update(Md2Context *ctx, const unsigned char *data, size_t len);
// Writes the 16-byte digest and wipes the context.
void Md2Final(Md2Context *ctx, unsigned char out[kMd2DigestLen]);

}  // namespace cryptokit

#endif  // CRYPTOKIT_MD2_H
