// QelSecurity::Cert: one DER certificate (sequence of octets).
#ifndef QELSECURITY_CERT_H
#define QELSECURITY_CERT_H

#include "orv_sequence.h"

struct QelSecurity_Cert_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_Cert*", "QelSecurity_Cert.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Octet*", "QelSecurity_Cert.h", __LINE__};
};

class QelSecurity_Cert : public orv::OctetSequence<QelSecurity_Cert_records> {
public:
    QelSecurity_Cert() = default;
    // An owned buffer of at least maximum octets, length 0.
    explicit QelSecurity_Cert(CORBA::ULong maximum) : OctetSequence(maximum) {}
    // Takes buffer as it is: owned (from allocbuf) when release is set, else
    // borrowed.
    QelSecurity_Cert(CORBA::ULong maximum, CORBA::ULong length, CORBA::Octet *buffer, bool release)
        : OctetSequence(maximum, length, buffer, release) {}
};

namespace QelSecurity {
typedef QelSecurity_Cert Cert;
typedef orv::SequenceVar<QelSecurity_Cert> Cert_var;
typedef orv::Out<QelSecurity_Cert> Cert_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_CERT_H
