/*
 * liborvwin32: Windows Sockets 1.1, the calls the network driver makes, over
 * POSIX sockets.
 *
 * Sockets are blocking POSIX sockets; a SOCKET is a 32-bit handle
 * (INVALID_SOCKET when none).  Failing calls answer
 * SOCKET_ERROR (or INVALID_SOCKET, or null) and set the calling thread's
 * error, read with WSAGetLastError, as a Windows Sockets error number.
 * Calls are never broken off by a signal (no WSAEINTR), and sending to a
 * closed connection raises no SIGPIPE: it fails with WSAECONNRESET.
 *
 * The address structures, option names, fd_set with FD_ZERO / FD_SET /
 * FD_ISSET, the poll event bits (POLLIN, POLLOUT, ...), htons, inet_addr and
 * inet_ntoa are the POSIX ones, which have the Windows shapes.  An fd_set
 * holds only sockets below FD_SETSIZE; WSAPoll waits for any socket.  The
 * calls that share their names with POSIX calls (socket, connect, select,
 * send, recv, ...) are exported with the prefix
 * w32sock_ and reached through function-like macros of the Windows names, so
 * they never take the place of the POSIX calls in the process.  Include this
 * header last, after every other header, and only in the files that make
 * these calls: the macros rename any later `bind(`, `send(`, `connect(` ...
 * Defining W32SOCK_NO_NAME_MACROS before including it leaves the macros out.
 */
#ifndef WIN32SOCK_H
#define WIN32SOCK_H

#include "win32.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0u))
#define SOCKET_ERROR (-1)

/* Windows Sockets error numbers (WSAGetLastError). */
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSASYSCALLFAILURE 10107
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} WSADATA, *LPWSADATA;

/* Starts Windows Sockets for the caller; every successful start needs one
   WSACleanup.  Versions 1.0 to 2.2 are served: `data` receives the version
   granted (the requested one, at most 1.1 for major version 1 and 2.2 above
   that) and 2.2 as the highest.  Answers 0, WSAVERNOTSUPPORTED for a major
   version of 0, or WSAEFAULT for a null `data` (the error is the result, not
   WSAGetLastError). */
W32_API int WSAStartup(WORD version_requested, LPWSADATA data);

/* Ends one start.  SOCKET_ERROR with WSANOTINITIALISED when none is left. */
W32_API int WSACleanup(void);

/* The calling thread's last error, the same value as GetLastError. */
W32_API int WSAGetLastError(void);
W32_API void WSASetLastError(int error);

/* Closes a socket.  A handle that is no open socket gives WSAENOTSOCK and is
   left alone. */
W32_API int closesocket(SOCKET s);

/* A new socket, or INVALID_SOCKET (WSANOTINITIALISED before WSAStartup). */
W32_API SOCKET w32sock_socket(int af, int type, int protocol);
W32_API int w32sock_setsockopt(SOCKET s, int level, int optname,
                               const char* optval, int optlen);
/* Connects, waiting until the connection stands or fails. */
W32_API int w32sock_connect(SOCKET s, const struct sockaddr* name, int namelen);
W32_API int w32sock_bind(SOCKET s, const struct sockaddr* name, int namelen);
W32_API int w32sock_listen(SOCKET s, int backlog);
W32_API SOCKET w32sock_accept(SOCKET s, struct sockaddr* addr, int* addrlen);
W32_API int w32sock_getpeername(SOCKET s, struct sockaddr* name, int* namelen);
/* Sends; answers the count sent, which may be short. */
W32_API int w32sock_send(SOCKET s, const char* buf, int len, int flags);
/* Receives; answers the count received, 0 when the peer has closed. */
W32_API int w32sock_recv(SOCKET s, char* buf, int len, int flags);
/* Waits for the sockets in the sets as Windows does: `nfds` is ignored, the
   timeout is not changed and a null one waits without end.  Sets without any
   socket give WSAEINVAL.  Answers the number of sockets ready, 0 on a time-
   out; the sets keep the ready sockets. */
W32_API int w32sock_select(int nfds, fd_set* readfds, fd_set* writefds,
                           fd_set* exceptfds, const struct timeval* timeout);
/* One socket of a WSAPoll: the events waited for and, on return, the ones
   found (POLLERR, POLLHUP and POLLNVAL are found without being asked for). */
typedef struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
} WSAPOLLFD, *LPWSAPOLLFD;

/* Waits until one of the nfds sockets of fdarray has an event it waits for,
   whatever the socket's number.  `timeout` is in milliseconds; a negative one
   waits without end, 0 does not wait.  A handle that names no open socket is
   found with POLLNVAL.  Answers the number of entries whose revents is not 0,
   0 on a time-out; SOCKET_ERROR with WSAEINVAL when nfds is 0 (nothing to
   wait for would wait forever), WSAEFAULT for a null fdarray, WSAENOBUFS
   when memory runs out.  A signal does not end the wait. */
W32_API int WSAPoll(LPWSAPOLLFD fdarray, DWORD nfds, int timeout);

/* The IPv4 addresses of a host name or dotted address, in a structure owned
   by the calling thread and overwritten by its next gethostbyname or
   gethostbyaddr; null with WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY
   or WSANO_DATA when there is none. */
W32_API struct hostent* w32sock_gethostbyname(const char* name);
/* The name of an IPv4 address (len 4, type AF_INET), in the same thread-owned
   structure. */
W32_API struct hostent* w32sock_gethostbyaddr(const char* addr, int len, int type);

#ifdef __cplusplus
}
#endif

#ifndef W32SOCK_NO_NAME_MACROS
#define socket(af, type, protocol) w32sock_socket(af, type, protocol)
#define setsockopt(s, level, optname, optval, optlen) \
    w32sock_setsockopt(s, level, optname, optval, optlen)
#define connect(s, name, namelen) w32sock_connect(s, name, namelen)
#define bind(s, name, namelen) w32sock_bind(s, name, namelen)
#define listen(s, backlog) w32sock_listen(s, backlog)
#define accept(s, addr, addrlen) w32sock_accept(s, addr, addrlen)
#define getpeername(s, name, namelen) w32sock_getpeername(s, name, namelen)
#define send(s, buf, len, flags) w32sock_send(s, buf, len, flags)
#define recv(s, buf, len, flags) w32sock_recv(s, buf, len, flags)
#define select(nfds, readfds, writefds, exceptfds, timeout) \
    w32sock_select(nfds, readfds, writefds, exceptfds, timeout)
#define gethostbyname(name) w32sock_gethostbyname(name)
#define gethostbyaddr(addr, len, type) w32sock_gethostbyaddr(addr, len, type)
#endif

#endif /* WIN32SOCK_H */
