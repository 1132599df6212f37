// QelSecurity::TransportException: members message, code.
#ifndef QELSECURITY_TRANSPORTEXCEPTION_H
#define QELSECURITY_TRANSPORTEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_TransportException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/TransportException:1.0";

    CORBA::String_var message;
    CORBA::Long code = 0;

    // Texts null, numbers 0.
    QelSecurity_TransportException() { set_name("QelSecurity::TransportException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_TransportException(const QelSecurity_TransportException &other) : CORBA::UserException(other), message(other.message), code(other.code) {}
    QelSecurity_TransportException &operator=(const QelSecurity_TransportException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order, texts as strings and numbers as longs; the
    // repository id is written before them by whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_long(s, &code);
    }
    // Reads every member in order without looking at the status between.
    void _unmarshal(OrvStream *s) {
        s->ops->read_string(s, &message.out(), 0);
        s->ops->read_long(s, &code);
    }
};

namespace QelSecurity {
typedef QelSecurity_TransportException TransportException;
}  // namespace QelSecurity

#endif  // QELSECURITY_TRANSPORTEXCEPTION_H
