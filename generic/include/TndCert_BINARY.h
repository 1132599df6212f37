// TndCert::BINARY: a sequence of octets (certificate, key and PIN data).
#ifndef TNDCERT_BINARY_H
#define TNDCERT_BINARY_H

#include "orv_sequence.h"

struct TndCert_BINARY_records {
    static constexpr OrvAllocRecord object{0, "TndCert_BINARY*", __FILE__, __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Octet*", __FILE__, __LINE__};
};

class TndCert_BINARY : public orv::OctetSequence<TndCert_BINARY_records> {
public:
    TndCert_BINARY() = default;
    // An owned buffer of at least maximum octets, length 0.
    explicit TndCert_BINARY(CORBA::ULong maximum) : OctetSequence(maximum) {}
};

typedef orv::SequenceVar<TndCert_BINARY> TndCert_BINARY_var;
typedef orv::Out<TndCert_BINARY> TndCert_BINARY_out;

#endif  // TNDCERT_BINARY_H
