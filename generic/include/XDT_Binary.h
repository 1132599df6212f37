// XDT::Binary: a sequence of octets (socket buffers, request and response
// bodies, the fraction of a time instant, the 4-octet buffer hand-over).
#ifndef XDT_BINARY_H
#define XDT_BINARY_H

#include "orv_sequence.h"

struct XDT_Binary_records {
    static constexpr OrvAllocRecord object{0, "XDT_Binary*", "XDT_Binary.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Octet*", "XDT_Binary.h", __LINE__};
};

class XDT_Binary : public orv::OctetSequence<XDT_Binary_records> {
public:
    XDT_Binary() = default;
    // An owned buffer of at least maximum octets, length 0.
    explicit XDT_Binary(CORBA::ULong maximum) : OctetSequence(maximum) {}
    // Takes buffer as it is: owned (from allocbuf) when release is set, else
    // borrowed.
    XDT_Binary(CORBA::ULong maximum, CORBA::ULong length, CORBA::Octet *buffer, bool release)
        : OctetSequence(maximum, length, buffer, release) {}

    // Takes the other's length, then copies its octets.
    XDT_Binary &operator=(const XDT_Binary &other) {
        if (this == &other) return *this;
        length(other.length());
        if (other.length()) std::memcpy(&(*this)[0], other.get_buffer(), other.length());
        return *this;
    }
};

namespace XDT {
typedef XDT_Binary Binary;
typedef orv::SequenceVar<XDT_Binary> Binary_var;
typedef orv::Out<XDT_Binary> Binary_out;
}  // namespace XDT

#endif  // XDT_BINARY_H
