// TndCert::NAMES: a sequence of TndCert::NAME texts (module and token names).
#ifndef TNDCERT_NAMES_H
#define TNDCERT_NAMES_H

#include "orv_sequence.h"

struct TndCert_NAMES_records {
    static constexpr OrvAllocRecord object{0, "TndCert_NAMES*", __FILE__, __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Char**", __FILE__, __LINE__};
};

class TndCert_NAMES : public orv::TextSequence<TndCert_NAMES_records> {};

typedef orv::SequenceVar<TndCert_NAMES> TndCert_NAMES_var;
typedef orv::Out<TndCert_NAMES> TndCert_NAMES_out;

#endif  // TNDCERT_NAMES_H
