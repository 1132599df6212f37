// QelSecurity::OctetSeq: a sequence of octets (DER data, serial numbers, key parts, PINs,
// the 4-octet hand-over, socket buffers).
#ifndef QELSECURITY_OCTETSEQ_H
#define QELSECURITY_OCTETSEQ_H

#include "orv_sequence.h"

struct QelSecurity_OctetSeq_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_OctetSeq*", "QelSecurity_OctetSeq.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Octet*", "QelSecurity_OctetSeq.h", __LINE__};
};

class QelSecurity_OctetSeq : public orv::OctetSequence<QelSecurity_OctetSeq_records> {
public:
    QelSecurity_OctetSeq() = default;
    // An owned buffer of at least maximum octets, length 0.
    explicit QelSecurity_OctetSeq(CORBA::ULong maximum) : OctetSequence(maximum) {}
    // Takes buffer as it is: owned (from allocbuf) when release is set, else
    // borrowed.
    QelSecurity_OctetSeq(CORBA::ULong maximum, CORBA::ULong length, CORBA::Octet *buffer, bool release)
        : OctetSequence(maximum, length, buffer, release) {}
};

namespace QelSecurity {
typedef QelSecurity_OctetSeq OctetSeq;
typedef orv::SequenceVar<QelSecurity_OctetSeq> OctetSeq_var;
typedef orv::Out<QelSecurity_OctetSeq> OctetSeq_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_OCTETSEQ_H
