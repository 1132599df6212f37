// QelSecurity::InvalidKeyException: members message.
#ifndef QELSECURITY_INVALIDKEYEXCEPTION_H
#define QELSECURITY_INVALIDKEYEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_InvalidKeyException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/InvalidKeyException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_InvalidKeyException() { set_name("QelSecurity::InvalidKeyException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_InvalidKeyException(const QelSecurity_InvalidKeyException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_InvalidKeyException &operator=(const QelSecurity_InvalidKeyException &) = delete;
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
typedef QelSecurity_InvalidKeyException InvalidKeyException;
}  // namespace QelSecurity

#endif  // QELSECURITY_INVALIDKEYEXCEPTION_H
