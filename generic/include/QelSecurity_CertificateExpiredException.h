// QelSecurity::CertificateExpiredException: members message.
#ifndef QELSECURITY_CERTIFICATEEXPIREDEXCEPTION_H
#define QELSECURITY_CERTIFICATEEXPIREDEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_CertificateExpiredException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/CertificateExpiredException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_CertificateExpiredException() { set_name("QelSecurity::CertificateExpiredException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_CertificateExpiredException(const QelSecurity_CertificateExpiredException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_CertificateExpiredException &operator=(const QelSecurity_CertificateExpiredException &) = delete;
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
typedef QelSecurity_CertificateExpiredException CertificateExpiredException;
}  // namespace QelSecurity

#endif  // QELSECURITY_CERTIFICATEEXPIREDEXCEPTION_H
