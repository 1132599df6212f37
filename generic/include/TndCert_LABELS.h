// TndCert::LABELS: a sequence of TndCert::LABEL texts (certificate and key labels).
#ifndef TNDCERT_LABELS_H
#define TNDCERT_LABELS_H

#include "orv_sequence.h"

struct TndCert_LABELS_records {
    static constexpr OrvAllocRecord object{0, "TndCert_LABELS*", __FILE__, __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Char**", __FILE__, __LINE__};
};

class TndCert_LABELS : public orv::TextSequence<TndCert_LABELS_records> {};

typedef orv::SequenceVar<TndCert_LABELS> TndCert_LABELS_var;
typedef orv::Out<TndCert_LABELS> TndCert_LABELS_out;

#endif  // TNDCERT_LABELS_H
