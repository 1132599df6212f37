// QelSecurity::InvalidValueException: members message, value.
#ifndef QELSECURITY_INVALIDVALUEEXCEPTION_H
#define QELSECURITY_INVALIDVALUEEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_InvalidValueException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/InvalidValueException:1.0";

    CORBA::String_var message;
    CORBA::String_var value;

    // Texts null, numbers 0.
    QelSecurity_InvalidValueException() { set_name("QelSecurity::InvalidValueException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_InvalidValueException(const QelSecurity_InvalidValueException &other) : CORBA::UserException(other), message(other.message), value(other.value) {}
    QelSecurity_InvalidValueException &operator=(const QelSecurity_InvalidValueException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order, texts as strings and numbers as longs; the
    // repository id is written before them by whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        qel_exception::write_string(s, value);
    }
    // Reads every member in order without looking at the status between.
    void _unmarshal(OrvStream *s) {
        s->ops->read_string(s, &message.out(), 0);
        s->ops->read_string(s, &value.out(), 0);
    }
};

namespace QelSecurity {
typedef QelSecurity_InvalidValueException InvalidValueException;
}  // namespace QelSecurity

#endif  // QELSECURITY_INVALIDVALUEEXCEPTION_H
