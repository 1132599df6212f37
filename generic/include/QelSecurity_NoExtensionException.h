// QelSecurity::NoExtensionException: members message.
#ifndef QELSECURITY_NOEXTENSIONEXCEPTION_H
#define QELSECURITY_NOEXTENSIONEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_NoExtensionException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/NoExtensionException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_NoExtensionException() { set_name("QelSecurity::NoExtensionException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_NoExtensionException(const QelSecurity_NoExtensionException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_NoExtensionException &operator=(const QelSecurity_NoExtensionException &) = delete;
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
typedef QelSecurity_NoExtensionException NoExtensionException;
}  // namespace QelSecurity

#endif  // QELSECURITY_NOEXTENSIONEXCEPTION_H
