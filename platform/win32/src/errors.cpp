// The thread's last error, shared by GetLastError and WSAGetLastError as on
// Windows, and the mapping of POSIX errors onto Windows Sockets numbers.
#include "internal.h"

#define W32SOCK_NO_NAME_MACROS
#include "win32sock.h"

#include <cerrno>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

struct ErrnoMapping {
    int posix;
    int wsa;
};

constexpr ErrnoMapping kErrnoToWsa[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK}, // a handle that is no open socket
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // POSIX reports a send on a connection the peer has reset, after the
    // first failure, as a broken pipe; Windows keeps saying reset.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

} // namespace

namespace win32 {

int wsaErrorFromErrno(int error)
{
    for (const ErrnoMapping& m : kErrnoToWsa) {
        if (m.posix == error)
            return m.wsa;
    }
    return WSASYSCALLFAILURE;
}

void setLastErrorFromErrno()
{
    lastError = static_cast<DWORD>(wsaErrorFromErrno(errno));
}

} // namespace win32

extern "C" {

DWORD GetLastError(void)
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

int WSAGetLastError(void)
{
    return static_cast<int>(lastError);
}

void WSASetLastError(int error)
{
    lastError = static_cast<DWORD>(error);
}

} // extern "C"
