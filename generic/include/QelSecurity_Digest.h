// QelSecurity::Digest: a digest (sequence of octets).
#ifndef QELSECURITY_DIGEST_H
#define QELSECURITY_DIGEST_H

#include "orv_sequence.h"

struct QelSecurity_Digest_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_Digest*", "QelSecurity_Digest.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Octet*", "QelSecurity_Digest.h", __LINE__};
};

class QelSecurity_Digest : public orv::OctetSequence<QelSecurity_Digest_records> {
public:
    QelSecurity_Digest() = default;
    // An owned buffer of at least maximum octets, length 0.
    explicit QelSecurity_Digest(CORBA::ULong maximum) : OctetSequence(maximum) {}
    // Takes buffer as it is: owned (from allocbuf) when release is set, else
    // borrowed.
    QelSecurity_Digest(CORBA::ULong maximum, CORBA::ULong length, CORBA::Octet *buffer, bool release)
        : OctetSequence(maximum, length, buffer, release) {}
};

namespace QelSecurity {
typedef QelSecurity_Digest Digest;
typedef orv::SequenceVar<QelSecurity_Digest> Digest_var;
typedef orv::Out<QelSecurity_Digest> Digest_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_DIGEST_H
