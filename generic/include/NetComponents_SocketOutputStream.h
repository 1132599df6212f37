// NetComponents::SocketOutputStream: the client proxy of a socket's write side.
#ifndef NETCOMPONENTS_SOCKETOUTPUTSTREAM_H
#define NETCOMPONENTS_SOCKETOUTPUTSTREAM_H

#include "netcomponents_stub.h"

// Offers the two write operations of a socket as a separate proxy, without reading or closing.
// Both hand the reference, the arguments and a message naming this interface to the helpers shared
// with the full socket proxy, so the request format is kept in one place.
class NetComponents_SocketOutputStream : public virtual CORBA_Object {
    QEL_PROXY_COMMON(NetComponents_SocketOutputStream, "NetComponents_SocketOutputStream*",
                     "IDL:NetComponents/SocketOutputStream:1.0")

    virtual void writeFromBuffer(CORBA::Long length, const XDT_Binary &buffer) {
        // The length travels beside the buffer argument, whereas write passes the data alone.
        netcomponents_stub::writeFromBuffer(
            _reference(), "NetComponents::SocketOutputStream::writeFromBuffer -- unknown user exception '%.100s'",
            length, buffer);
    }
    virtual void write(const XDT_Binary &data) {
        netcomponents_stub::write(
            _reference(), "NetComponents::SocketOutputStream::write -- unknown user exception '%.100s'", data);
    }
};

namespace NetComponents {
typedef NetComponents_SocketOutputStream SocketOutputStream;
typedef NetComponents_SocketOutputStream *SocketOutputStream_ptr;
typedef orv::ProxyVar<NetComponents_SocketOutputStream, true> SocketOutputStream_var;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_SOCKETOUTPUTSTREAM_H
