// QelSecurity::SignatureException: members message.
#ifndef QELSECURITY_SIGNATUREEXCEPTION_H
#define QELSECURITY_SIGNATUREEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_SignatureException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/SignatureException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_SignatureException() { set_name("QelSecurity::SignatureException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_SignatureException(const QelSecurity_SignatureException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_SignatureException &operator=(const QelSecurity_SignatureException &) = delete;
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
typedef QelSecurity_SignatureException SignatureException;
}  // namespace QelSecurity

#endif  // QELSECURITY_SIGNATUREEXCEPTION_H
