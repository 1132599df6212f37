// QelSecurity::InvalidPropertyException: members message, property.
#ifndef QELSECURITY_INVALIDPROPERTYEXCEPTION_H
#define QELSECURITY_INVALIDPROPERTYEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_InvalidPropertyException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/InvalidPropertyException:1.0";

    CORBA::String_var message;
    CORBA::String_var property;

    // Texts null, numbers 0.
    QelSecurity_InvalidPropertyException() { set_name("QelSecurity::InvalidPropertyException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_InvalidPropertyException(const QelSecurity_InvalidPropertyException &other) : CORBA::UserException(other), message(other.message), property(other.property) {}
    QelSecurity_InvalidPropertyException &operator=(const QelSecurity_InvalidPropertyException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order, texts as strings and numbers as longs; the
    // repository id is written before them by whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        qel_exception::write_string(s, property);
    }
    // Reads every member in order without looking at the status between.
    void _unmarshal(OrvStream *s) {
        s->ops->read_string(s, &message.out(), 0);
        s->ops->read_string(s, &property.out(), 0);
    }
};

namespace QelSecurity {
typedef QelSecurity_InvalidPropertyException InvalidPropertyException;
}  // namespace QelSecurity

#endif  // QELSECURITY_INVALIDPROPERTYEXCEPTION_H
