// QelSecurity::NoSuchAlgorithmException: members message.
#ifndef QELSECURITY_NOSUCHALGORITHMEXCEPTION_H
#define QELSECURITY_NOSUCHALGORITHMEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_NoSuchAlgorithmException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/NoSuchAlgorithmException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_NoSuchAlgorithmException() { set_name("QelSecurity::NoSuchAlgorithmException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_NoSuchAlgorithmException(const QelSecurity_NoSuchAlgorithmException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_NoSuchAlgorithmException &operator=(const QelSecurity_NoSuchAlgorithmException &) = delete;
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
typedef QelSecurity_NoSuchAlgorithmException NoSuchAlgorithmException;
}  // namespace QelSecurity

#endif  // QELSECURITY_NOSUCHALGORITHMEXCEPTION_H
