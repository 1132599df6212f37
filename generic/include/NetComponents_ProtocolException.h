// NetComponents::ProtocolException: members message, code.
#ifndef NETCOMPONENTS_PROTOCOLEXCEPTION_H
#define NETCOMPONENTS_PROTOCOLEXCEPTION_H

#include "qel_exception.h"

class NetComponents_ProtocolException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:NetComponents/ProtocolException:1.0";

    CORBA::String_var message;
    CORBA::Long code = 0;

    NetComponents_ProtocolException() { set_name("NetComponents::ProtocolException"); }
    NetComponents_ProtocolException(const char *text, CORBA::Long number) : NetComponents_ProtocolException() {
        message = text;
        code = number;
    }
    // The text copied, so the copy outlives the original.
    NetComponents_ProtocolException(const NetComponents_ProtocolException &other)
        : CORBA::UserException(other), message(other.message), code(other.code) {}
    NetComponents_ProtocolException &operator=(const NetComponents_ProtocolException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order; the repository id is written before them by
    // whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_long(s, &code);
    }
};

namespace NetComponents {
typedef NetComponents_ProtocolException ProtocolException;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_PROTOCOLEXCEPTION_H
