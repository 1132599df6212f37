// NetComponents::TransportException: a failed connection.  networkError
// says the socket component's network driver failed (code is then its OS
// error); sslError says the failure came from the SSL socket (the four
// longs are then its Rylex error record, or code its driver error).
#ifndef NETCOMPONENTS_TRANSPORTEXCEPTION_H
#define NETCOMPONENTS_TRANSPORTEXCEPTION_H

#include "qel_exception.h"

class NetComponents_TransportException : public CORBA::UserException, public qel_exception::Allocated {
public:
    static constexpr const char *kRepositoryId = "IDL:NetComponents/TransportException:1.0";

    CORBA::String_var message;
    CORBA::Boolean networkError = 0;
    CORBA::Long code = 0;
    CORBA::Boolean sslError = 0;
    CORBA::Long rlxerr = 0;
    CORBA::Long proterr = 0;
    CORBA::Long drverr = 0;
    CORBA::Long oserr = 0;

    NetComponents_TransportException() { set_name("NetComponents::TransportException"); }
    // The text copied, so the copy outlives the original.
    NetComponents_TransportException(const NetComponents_TransportException &other)
        : CORBA::UserException(other), message(other.message), networkError(other.networkError), code(other.code),
          sslError(other.sslError), rlxerr(other.rlxerr), proterr(other.proterr), drverr(other.drverr),
          oserr(other.oserr) {}
    NetComponents_TransportException &operator=(const NetComponents_TransportException &) = delete;
    void _raise() const override { throw *this; }

    // A failure of the network driver: networkError set, the OS error as code.
    static NetComponents_TransportException network(const char *text, CORBA::Long os_error) {
        NetComponents_TransportException e;
        e.message = text;
        e.networkError = 1;
        e.code = os_error;
        return e;
    }

    void _marshal(OrvStream *s) const {
        qel_exception::write_string(s, message);
        s->ops->write_boolean(s, &networkError);
        s->ops->write_long(s, &code);
        s->ops->write_boolean(s, &sslError);
        s->ops->write_long(s, &rlxerr);
        s->ops->write_long(s, &proterr);
        s->ops->write_long(s, &drverr);
        s->ops->write_long(s, &oserr);
    }
    // Reads every member in order without looking at the status between.
    void _unmarshal(OrvStream *s) {
        s->ops->read_string(s, &message.out(), 0);
        s->ops->read_boolean(s, &networkError);
        s->ops->read_long(s, &code);
        s->ops->read_boolean(s, &sslError);
        s->ops->read_long(s, &rlxerr);
        s->ops->read_long(s, &proterr);
        s->ops->read_long(s, &drverr);
        s->ops->read_long(s, &oserr);
    }
};

namespace NetComponents {
typedef NetComponents_TransportException TransportException;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_TRANSPORTEXCEPTION_H
