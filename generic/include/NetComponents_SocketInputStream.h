// NetComponents::SocketInputStream: the client proxy of a socket's read side.
#ifndef NETCOMPONENTS_SOCKETINPUTSTREAM_H
#define NETCOMPONENTS_SOCKETINPUTSTREAM_H

#include "netcomponents_stub.h"

// Offers the two read operations of a socket as a proxy of its own, so a holder of this type can
// read but has no call to write or close. Both operations pass the reference and a message naming
// this interface to the helpers that the full socket proxy also uses.
class NetComponents_SocketInputStream : public virtual CORBA_Object {
    QEL_PROXY_COMMON(NetComponents_SocketInputStream, "NetComponents_SocketInputStream*",
                     "IDL:NetComponents/SocketInputStream:1.0")

    virtual void readIntoBuffer(CORBA::Long &length, const XDT_Binary &buffer) {
        // The helper is shared, so a change to its marshalling alters the socket proxy as well.
        netcomponents_stub::readIntoBuffer(
            _reference(), "NetComponents::SocketInputStream::readIntoBuffer -- unknown user exception '%.100s'", length,
            buffer);
    }
    virtual XDT_Binary *read(CORBA::Long minLength, CORBA::Long maxLength) {
        return netcomponents_stub::read(
            _reference(), "NetComponents::SocketInputStream::read -- unknown user exception '%.100s'", minLength,
            maxLength);
    }
};

namespace NetComponents {
typedef NetComponents_SocketInputStream SocketInputStream;
typedef NetComponents_SocketInputStream *SocketInputStream_ptr;
typedef orv::ProxyVar<NetComponents_SocketInputStream, true> SocketInputStream_var;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_SOCKETINPUTSTREAM_H
