// QelSecurity::CertificateEncodingException: members message.
#ifndef QELSECURITY_CERTIFICATEENCODINGEXCEPTION_H
#define QELSECURITY_CERTIFICATEENCODINGEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_CertificateEncodingException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/CertificateEncodingException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_CertificateEncodingException() { set_name("QelSecurity::CertificateEncodingException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_CertificateEncodingException(const QelSecurity_CertificateEncodingException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_CertificateEncodingException &operator=(const QelSecurity_CertificateEncodingException &) = delete;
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
typedef QelSecurity_CertificateEncodingException CertificateEncodingException;
}  // namespace QelSecurity

#endif  // QELSECURITY_CERTIFICATEENCODINGEXCEPTION_H
