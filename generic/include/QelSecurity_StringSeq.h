// QelSecurity::StringSeq: a sequence of texts (extension identifiers,
// property value lists, label lists).
#ifndef QELSECURITY_STRINGSEQ_H
#define QELSECURITY_STRINGSEQ_H

#include "orv_sequence.h"
#include "qel_stub.h"

struct QelSecurity_StringSeq_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_StringSeq*", "QelSecurity_StringSeq.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Char**", "QelSecurity_StringSeq.h", __LINE__};
};

class QelSecurity_StringSeq : public orv::TextSequence<QelSecurity_StringSeq_records> {
public:
    QelSecurity_StringSeq() = default;

    // Reads the count, sets the length, then for each element while the
    // stream is healthy frees the text in its slot and reads a string into
    // it.  A count larger than the values left in the stream is refused
    // with MARSHAL before anything is allocated.
    void _unmarshal(OrvStream *s) {
        CORBA::ULong count = 0;
        s->ops->read_ulong(s, &count);
        if (!qel_stub::count_fits(s, count)) return;
        length(count);
        for (CORBA::ULong i = 0; i < count && s->status == 0; ++i) {
            char *&slot = (*this)[i];
            CORBA::string_free(slot);
            slot = nullptr;
            s->ops->read_string(s, &slot, 0);
        }
    }
};

namespace QelSecurity {
typedef QelSecurity_StringSeq StringSeq;
typedef orv::SequenceVar<QelSecurity_StringSeq> StringSeq_var;
typedef orv::Out<QelSecurity_StringSeq> StringSeq_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_STRINGSEQ_H
