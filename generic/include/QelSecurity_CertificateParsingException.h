// QelSecurity::CertificateParsingException: members message.
#ifndef QELSECURITY_CERTIFICATEPARSINGEXCEPTION_H
#define QELSECURITY_CERTIFICATEPARSINGEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_CertificateParsingException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/CertificateParsingException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_CertificateParsingException() { set_name("QelSecurity::CertificateParsingException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_CertificateParsingException(const QelSecurity_CertificateParsingException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_CertificateParsingException &operator=(const QelSecurity_CertificateParsingException &) = delete;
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
typedef QelSecurity_CertificateParsingException CertificateParsingException;
}  // namespace QelSecurity

#endif  // QELSECURITY_CERTIFICATEPARSINGEXCEPTION_H
