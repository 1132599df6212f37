// Helpers of the certificate component's operations: results in ORB
// memory, raising a certificate exception with its message, a fresh DER
// encoding held for a scope, BIT STRING contents and the clock.
#ifndef X509CERTIFICATEIMPL_UTIL_H
#define X509CERTIFICATEIMPL_UTIL_H

#include "asn.h"
#include "corba.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace x509impl {

using Octets = std::vector<uint8_t>;

// Throws a certificate exception E whose message is a copy of text.
template <class E>
[[noreturn]] void raise_with_message(const char *text) {
    E exception;
    exception.message = text;
    if (!exception.message.in()) throw CORBA::NO_MEMORY();
    throw exception;
}

// A new octet sequence of class T holding a copy of length bytes.
template <class T>
T *new_octets(const uint8_t *bytes, uint32_t length) {
    std::unique_ptr<T> result(new T);
    result->length(length);
    if (length) std::memcpy(&(*result)[0], bytes, length);
    return result.release();
}

// A copy of text in ORB memory for the caller.
inline char *new_string(const char *text) {
    char *copy = CORBA::string_dup(text);
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

// The DER encoding of a node (and its subtree), freed with the holder;
// not ok for a null node or a failed encoding.
class Encoding {
public:
    explicit Encoding(const ASNNode *node) {
        rc_ = node ? ASNEncodeDER(const_cast<ASNNode *>(node), &buffer_) : ASN_E_ARGUMENT;
    }
    ~Encoding() { ASNFreeBuffer(&buffer_); }
    Encoding(const Encoding &) = delete;
    Encoding &operator=(const Encoding &) = delete;

    bool ok() const { return rc_ == 0 && buffer_.data; }
    int code() const { return rc_; }
    const uint8_t *data() const { return buffer_.data; }
    uint32_t length() const { return buffer_.length; }

private:
    ASNBuffer buffer_{0, nullptr, 0};
    int rc_ = 0;
};

// The bytes of a BIT STRING node's contents after the unused-bits octet,
// with the unused trailing bits cleared; empty for a constructed node, no
// contents or an unused-bits count above 7.  Reads the contents whatever
// the node's tag, so an IMPLICIT [n] BIT STRING reads too.
Octets bit_string_of(const ASNNode *node);

// time(null) as unsigned 32-bit seconds since 1970 (0 before 1970, the
// largest value past 2106).
uint32_t current_time();

}  // namespace x509impl

#endif  // X509CERTIFICATEIMPL_UTIL_H
