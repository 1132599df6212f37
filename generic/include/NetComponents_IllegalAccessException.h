// NetComponents::IllegalAccessException: members message, code.
#ifndef NETCOMPONENTS_ILLEGALACCESSEXCEPTION_H
#define NETCOMPONENTS_ILLEGALACCESSEXCEPTION_H

#include "qel_exception.h"

class NetComponents_IllegalAccessException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:NetComponents/IllegalAccessException:1.0";

    CORBA::String_var message;
    CORBA::Long code = 0;

    NetComponents_IllegalAccessException() { set_name("NetComponents::IllegalAccessException"); }
    NetComponents_IllegalAccessException(const char *text, CORBA::Long number) : NetComponents_IllegalAccessException() {
        message = text;
        code = number;
    }
    // The text copied, so the copy outlives the original.
    NetComponents_IllegalAccessException(const NetComponents_IllegalAccessException &other)
        : CORBA::UserException(other), message(other.message), code(other.code) {}
    NetComponents_IllegalAccessException &operator=(const NetComponents_IllegalAccessException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order; the repository id is written before them by
    // whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_long(s, &code);
    }
};

namespace NetComponents {
typedef NetComponents_IllegalAccessException IllegalAccessException;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_ILLEGALACCESSEXCEPTION_H
