// QelSecurity::BooleanSeq: a sequence of booleans (key usage bits).
#ifndef QELSECURITY_BOOLEANSEQ_H
#define QELSECURITY_BOOLEANSEQ_H

#include "orv_sequence.h"
#include "qel_stub.h"

struct QelSecurity_BooleanSeq_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_BooleanSeq*", "QelSecurity_BooleanSeq.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Boolean*", "QelSecurity_BooleanSeq.h", __LINE__};
};

namespace qel_types {
// Booleans travel as a count, then one boolean each while the stream is healthy.
struct BooleanElement : orv::PlainElement<CORBA::Boolean> {
    static void write(OrvStream *s, CORBA::Boolean *buffer, CORBA::ULong length) {
        s->ops->write_ulong(s, &length);
        for (CORBA::ULong i = 0; i < length && s->status == 0; ++i) s->ops->write_boolean(s, &buffer[i]);
    }
};
}  // namespace qel_types

class QelSecurity_BooleanSeq : public orv::Sequence<qel_types::BooleanElement, QelSecurity_BooleanSeq_records> {
public:
    QelSecurity_BooleanSeq() = default;

    // Reads the count, sets the length, then reads the elements while the
    // stream is healthy.  A count larger than the values left in the stream
    // is refused with MARSHAL before anything is allocated.
    void _unmarshal(OrvStream *s) {
        CORBA::ULong count = 0;
        s->ops->read_ulong(s, &count);
        if (!qel_stub::count_fits(s, count)) return;
        length(count);
        for (CORBA::ULong i = 0; i < count && s->status == 0; ++i) s->ops->read_boolean(s, &(*this)[i]);
    }
};

namespace QelSecurity {
typedef QelSecurity_BooleanSeq BooleanSeq;
typedef orv::SequenceVar<QelSecurity_BooleanSeq> BooleanSeq_var;
typedef orv::Out<QelSecurity_BooleanSeq> BooleanSeq_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_BOOLEANSEQ_H
