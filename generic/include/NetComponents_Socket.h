// NetComponents::Socket: the client proxy of a plain TCP connection
// component.  An SSL socket serves the same six operations.
#ifndef NETCOMPONENTS_SOCKET_H
#define NETCOMPONENTS_SOCKET_H

#include "netcomponents_stub.h"

// Turns calls on a socket into requests on the object reference the proxy holds. Opening and
// closing marshal their arguments here and take no result from the reply, while the four data
// operations go to helpers shared with the stream proxies. Each call passes its own message text,
// so an undeclared user exception can be traced to the operation that met it.
class NetComponents_Socket : public virtual CORBA_Object {
    QEL_PROXY_COMMON(NetComponents_Socket, "NetComponents_Socket*", "IDL:NetComponents/Socket:1.0")

    virtual void open(const char *host, const char *port, CORBA::Boolean reuse) {
        qel_stub::call(
            _reference(), "open", "NetComponents::Socket::open -- unknown user exception '%.100s'",
            netcomponents_stub::kSocketDeclared,
            [&](OrvStream *s) {
                // Host, port and flag go out in parameter order; the stream carries no names here,
                // so the receiving side has to read them in the same order.
                qel_stub::write_string(s, host);
                qel_stub::write_string(s, port);
                qel_stub::write_boolean(s, reuse);
            },
            qel_stub::read_nothing);
    }
    virtual void close(CORBA::Boolean kill) {
        qel_stub::call(
            _reference(), "close", "NetComponents::Socket::close -- unknown user exception '%.100s'",
            netcomponents_stub::kSocketDeclared, [&](OrvStream *s) { qel_stub::write_boolean(s, kill); },
            qel_stub::read_nothing);
    }
    virtual void readIntoBuffer(CORBA::Long &length, const XDT_Binary &buffer) {
        // The length is passed on by reference, so the helper can change the caller's variable;
        // pass a variable that may be overwritten, not one still needed afterwards.
        netcomponents_stub::readIntoBuffer(
            _reference(), "NetComponents::Socket::readIntoBuffer -- unknown user exception '%.100s'", length, buffer);
    }
    virtual XDT_Binary *read(CORBA::Long minLength, CORBA::Long maxLength) {
        return netcomponents_stub::read(_reference(), "NetComponents::Socket::read -- unknown user exception '%.100s'",
                                        minLength, maxLength);
    }
    virtual void writeFromBuffer(CORBA::Long length, const XDT_Binary &buffer) {
        netcomponents_stub::writeFromBuffer(
            _reference(), "NetComponents::Socket::writeFromBuffer -- unknown user exception '%.100s'", length, buffer);
    }
    virtual void write(const XDT_Binary &data) {
        netcomponents_stub::write(_reference(), "NetComponents::Socket::write -- unknown user exception '%.100s'",
                                  data);
    }
};

namespace NetComponents {
typedef NetComponents_Socket Socket;
// A bare pointer: copying or dropping it changes no reference count.
typedef NetComponents_Socket *Socket_ptr;
typedef orv::ProxyVar<NetComponents_Socket, true> Socket_var;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_SOCKET_H
