// QelSecurity::NoValueException: members message.
#ifndef QELSECURITY_NOVALUEEXCEPTION_H
#define QELSECURITY_NOVALUEEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_NoValueException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/NoValueException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_NoValueException() { set_name("QelSecurity::NoValueException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_NoValueException(const QelSecurity_NoValueException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_NoValueException &operator=(const QelSecurity_NoValueException &) = delete;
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
typedef QelSecurity_NoValueException NoValueException;
}  // namespace QelSecurity

#endif  // QELSECURITY_NOVALUEEXCEPTION_H
