// QelSecurity::NoCertificateException: members message.
#ifndef QELSECURITY_NOCERTIFICATEEXCEPTION_H
#define QELSECURITY_NOCERTIFICATEEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_NoCertificateException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/NoCertificateException:1.0";

    CORBA::String_var message;

    // Texts null, numbers 0.
    QelSecurity_NoCertificateException() { set_name("QelSecurity::NoCertificateException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_NoCertificateException(const QelSecurity_NoCertificateException &other) : CORBA::UserException(other), message(other.message) {}
    QelSecurity_NoCertificateException &operator=(const QelSecurity_NoCertificateException &) = delete;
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
typedef QelSecurity_NoCertificateException NoCertificateException;
}  // namespace QelSecurity

#endif  // QELSECURITY_NOCERTIFICATEEXCEPTION_H
