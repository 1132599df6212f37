// NetComponents::InvalidValueException: members message, code.
#ifndef NETCOMPONENTS_INVALIDVALUEEXCEPTION_H
#define NETCOMPONENTS_INVALIDVALUEEXCEPTION_H

#include "qel_exception.h"

class NetComponents_InvalidValueException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:NetComponents/InvalidValueException:1.0";

    CORBA::String_var message;
    CORBA::Long code = 0;

    NetComponents_InvalidValueException() { set_name("NetComponents::InvalidValueException"); }
    NetComponents_InvalidValueException(const char *text, CORBA::Long number) : NetComponents_InvalidValueException() {
        message = text;
        code = number;
    }
    // The text copied, so the copy outlives the original.
    NetComponents_InvalidValueException(const NetComponents_InvalidValueException &other)
        : CORBA::UserException(other), message(other.message), code(other.code) {}
    NetComponents_InvalidValueException &operator=(const NetComponents_InvalidValueException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order; the repository id is written before them by
    // whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_long(s, &code);
    }
};

namespace NetComponents {
typedef NetComponents_InvalidValueException InvalidValueException;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_INVALIDVALUEEXCEPTION_H
