// TndCert::PBEALGOS: a sequence of TndCert::PBEALGO longs (password-based encryption algorithms).
#ifndef TNDCERT_PBEALGOS_H
#define TNDCERT_PBEALGOS_H

#include "orv_sequence.h"

// Gives a growable list of longs in ORB memory, written as a count followed by the values.
struct TndCert_PBEALGOS_records {
    static constexpr OrvAllocRecord object{0, "TndCert_PBEALGOS*", __FILE__, __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Long*", __FILE__, __LINE__};
};

// Growing the length does not set the new longs; the caller must fill them before marshalling.
class TndCert_PBEALGOS : public orv::LongSequence<TndCert_PBEALGOS_records> {};

typedef orv::SequenceVar<TndCert_PBEALGOS> TndCert_PBEALGOS_var;
typedef orv::Out<TndCert_PBEALGOS> TndCert_PBEALGOS_out;

#endif  // TNDCERT_PBEALGOS_H
