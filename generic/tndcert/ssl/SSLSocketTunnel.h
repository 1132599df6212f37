// The pieces of the SSL socket's connection set-up that need no socket:
// the checks of hosts and ports and the web proxy's CONNECT exchange
// (RFC 9110, section 9.3.6).
#ifndef SSLSOCKETTUNNEL_H
#define SSLSOCKETTUNNEL_H

#include "SSLSocketDesc.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The longest host a socket connects to or names in a CONNECT request.
constexpr size_t kMaxHostLength = 259;
// The longest proxy answer head read; a longer one fails the tunnel.
constexpr size_t kMaxTunnelAnswer = 16384;

// True for a host text of 1 to kMaxHostLength octets without control
// characters, blanks or commas.
bool sslHostValid(const char *host);
// The peer's name for SNI, the name check and the session and trust
// caches: host without one trailing dot, which names the same host as an
// absolute name but may not stand in SNI (RFC 6066, section 3) nor match
// a certificate's name.  The connection itself goes to host as given.
std::string sslPeerName(const char *host);
// True for a port text of 1 to 5 decimal digits up to 65535; *value gets it.
bool sslPortValid(const char *port, uint32_t *value);
// The CONNECT request for host and port with the socket's extra header
// (absent: the default header only); it always ends with an empty line.
std::string tunnelRequest(const char *host, const char *port, const SSLText &extra_header);
// True when the answer head's status line carries the code 200.
bool tunnelAnswerAccepted(const char *head, size_t length);

#endif  // SSLSOCKETTUNNEL_H
