// Owners of the codec's trees and buffers for the codec tests, freed at the
// end of the scope, and views of test bytes as codec buffers.
#ifndef QEL_TESTS_PKI_ASN_HOLDERS_H
#define QEL_TESTS_PKI_ASN_HOLDERS_H

#include "asn.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace asn_holders {

struct NodeDeleter {
    void operator()(ASNNode *node) const { ASNFreeNode(node); }
};
using Tree = std::unique_ptr<ASNNode, NodeDeleter>;

// An owned ASNBuffer.
struct Buffer {
    ASNBuffer b{};
    ~Buffer() { ASNFreeBuffer(&b); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(b.data, b.data + b.length); }
};

// A view (not owned) of bytes.
inline ASNBuffer view(const std::vector<uint8_t> &bytes) {
    return ASNBuffer{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t *>(bytes.data()), 0};
}

}  // namespace asn_holders

#endif  // QEL_TESTS_PKI_ASN_HOLDERS_H
