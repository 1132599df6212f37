// QelSecurity::SSLException: members message, rlxerr, proterr, drverr, oserr.
#ifndef QELSECURITY_SSLEXCEPTION_H
#define QELSECURITY_SSLEXCEPTION_H

#include "qel_exception.h"

class QelSecurity_SSLException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:QelSecurity/SSLException:1.0";

    CORBA::String_var message;
    CORBA::Long rlxerr = 0;
    CORBA::Long proterr = 0;
    CORBA::Long drverr = 0;
    CORBA::Long oserr = 0;

    // Texts null, numbers 0.
    QelSecurity_SSLException() { set_name("QelSecurity::SSLException"); }
    // Texts copied, so the copy outlives the original.
    QelSecurity_SSLException(const QelSecurity_SSLException &other) : CORBA::UserException(other), message(other.message), rlxerr(other.rlxerr), proterr(other.proterr), drverr(other.drverr), oserr(other.oserr) {}
    QelSecurity_SSLException &operator=(const QelSecurity_SSLException &) = delete;
    void _raise() const override { throw *this; }

    // The members in order, texts as strings and numbers as longs; the
    // repository id is written before them by whoever starts the reply.
    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_long(s, &rlxerr);
        s->ops->write_long(s, &proterr);
        s->ops->write_long(s, &drverr);
        s->ops->write_long(s, &oserr);
    }
    // Reads every member in order without looking at the status between.
    void _unmarshal(OrvStream *s) {
        s->ops->read_string(s, &message.out(), 0);
        s->ops->read_long(s, &rlxerr);
        s->ops->read_long(s, &proterr);
        s->ops->read_long(s, &drverr);
        s->ops->read_long(s, &oserr);
    }
};

namespace QelSecurity {
typedef QelSecurity_SSLException SSLException;
}  // namespace QelSecurity

#endif  // QELSECURITY_SSLEXCEPTION_H
