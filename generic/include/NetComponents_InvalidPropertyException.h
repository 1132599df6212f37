// NetComponents::InvalidPropertyException: members message, code.
#ifndef NETCOMPONENTS_INVALIDPROPERTYEXCEPTION_H
#define NETCOMPONENTS_INVALIDPROPERTYEXCEPTION_H

#include "qel_exception.h"

class NetComponents_InvalidPropertyException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:NetComponents/InvalidPropertyException:1.0";

    CORBA::String_var message;
    CORBA::Long code = 0;

    NetComponents_InvalidPropertyException() { set_name("NetComponents::InvalidPropertyException"); }
    NetComponents_InvalidPropertyException(const char *text, CORBA::Long number) : NetComponents_InvalidPropertyException() {
        message = text;
        code = number;
    }
    // The text copied, so the copy outlives the original.
    NetComponents_InvalidPropertyException(const NetComponents_InvalidPropertyException &other)
        : CORBA::UserException(other), message(other.message), code(other.code) {}
    NetComponents_InvalidPropertyException &operator=(const NetComponents_InvalidPropertyException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order; the repository id is written before them by
    // whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_long(s, &code);
    }
};

namespace NetComponents {
typedef NetComponents_InvalidPropertyException InvalidPropertyException;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_INVALIDPROPERTYEXCEPTION_H
