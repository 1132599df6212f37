// QelSecurity::CertificateNotYetValidException: members message.
#ifndef QELSECURITY_CERTIFICATENOTYETVALIDEXCEPTION_H
#define QELSECURITY_CERTIFICATENOTYETVALIDEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_CertificateNotYetValidException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/CertificateNotYetValidException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_CertificateNotYetValidException() { set_name("QelSecurity::CertificateNotYetValidException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_CertificateNotYetValidException(const QelSecurity_CertificateNotYetValidException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_CertificateNotYetValidException &operator=(const QelSecurity_CertificateNotYetValidException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order, texts as strings and numbers as longs; the
    // repository id is written before them by whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
    }
    // Reads every member in order without looking at the status between.
    void _unmarshal(OrvStream *s) {
        s->ops->read_string(s, &message.out(), 0);
    }
};

namespace QelSecurity {
typedef QelSecurity_CertificateNotYetValidException CertificateNotYetValidException;
}  // namespace QelSecurity

#endif  // QELSECURITY_CERTIFICATENOTYETVALIDEXCEPTION_H
