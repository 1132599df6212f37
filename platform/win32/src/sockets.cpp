// Windows Sockets start-up and the socket calls over POSIX sockets.
#define W32SOCK_NO_NAME_MACROS
#include "win32sock.h"

#include "internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The highest version served, and the Winsock 1.x limits reported with it.
constexpr WORD kHighestVersion = MAKEWORD(2, 2);
constexpr unsigned short kMaxSocketsV1 = 32767;
constexpr unsigned short kMaxUdpDatagramV1 = 65467;

std::atomic<int> startCount{0};

// Every failing call ends here: the thread's error from errno.
int failFromErrno()
{
    win32::setLastErrorFromErrno();
    return SOCKET_ERROR;
}

int fail(int wsaError)
{
    WSASetLastError(wsaError);
    return SOCKET_ERROR;
}

// The descriptor behind a handle; a handle above INT_MAX (INVALID_SOCKET
// among them) names no socket.
bool descriptor(SOCKET s, int& fd)
{
    if (s > static_cast<SOCKET>(INT_MAX)) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    fd = static_cast<int>(s);
    return true;
}

WORD grantedVersion(WORD requested)
{
    BYTE major = LOBYTE(requested);
    BYTE minor = HIBYTE(requested);
    if (major == 1)
        return MAKEWORD(1, minor >= 1 ? 1 : 0);
    if (major == 2)
        return MAKEWORD(2, minor >= 2 ? 2 : minor);
    return kHighestVersion;
}

// A connect that a signal broke off goes on in the background: wait for its
// outcome instead of reporting the signal.
int finishInterruptedConnect(int fd)
{
    pollfd pfd{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&pfd, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return failFromErrno();
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return failFromErrno();
    if (error != 0) {
        errno = error;
        return failFromErrno();
    }
    return 0;
}

} // namespace

namespace win32 {

bool socketsStarted()
{
    if (startCount.load() > 0)
        return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

} // namespace win32

extern "C" {

int WSAStartup(WORD version_requested, LPWSADATA data)
{
    if (data == nullptr)
        return WSAEFAULT;
    if (LOBYTE(version_requested) == 0)
        return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof *data);
    data->wVersion = grantedVersion(version_requested);
    data->wHighVersion = kHighestVersion;
    std::snprintf(data->szDescription, sizeof data->szDescription, "Windows Sockets over POSIX");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    if (LOBYTE(data->wVersion) == 1) {
        data->iMaxSockets = kMaxSocketsV1;
        data->iMaxUdpDg = kMaxUdpDatagramV1;
    }
    startCount.fetch_add(1);
    return 0;
}

int WSACleanup(void)
{
    int count = startCount.load();
    while (count > 0) {
        if (startCount.compare_exchange_weak(count, count - 1))
            return 0;
    }
    return fail(WSANOTINITIALISED);
}

int closesocket(SOCKET s)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    // close() takes any descriptor; a stale handle must not close a file.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return fail(WSAENOTSOCK);
    if (::close(fd) != 0 && errno != EINTR) // after EINTR the descriptor is gone too
        return failFromErrno();
    return 0;
}

SOCKET w32sock_socket(int af, int type, int protocol)
{
    if (!win32::socketsStarted())
        return INVALID_SOCKET;
    int fd = ::socket(af, type, protocol);
    if (fd < 0) {
        failFromErrno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

int w32sock_setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (optlen < 0)
        return fail(WSAEFAULT);
    if (::setsockopt(fd, level, optname, optval, static_cast<socklen_t>(optlen)) != 0)
        return failFromErrno();
    return 0;
}

int w32sock_connect(SOCKET s, const struct sockaddr* name, int namelen)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (namelen < 0)
        return fail(WSAEFAULT);
    if (::connect(fd, name, static_cast<socklen_t>(namelen)) == 0)
        return 0;
    if (errno == EINTR)
        return finishInterruptedConnect(fd);
    return failFromErrno();
}

int w32sock_bind(SOCKET s, const struct sockaddr* name, int namelen)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (namelen < 0)
        return fail(WSAEFAULT);
    if (::bind(fd, name, static_cast<socklen_t>(namelen)) != 0)
        return failFromErrno();
    return 0;
}

int w32sock_listen(SOCKET s, int backlog)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (::listen(fd, backlog) != 0)
        return failFromErrno();
    return 0;
}

SOCKET w32sock_accept(SOCKET s, struct sockaddr* addr, int* addrlen)
{
    int fd;
    if (!descriptor(s, fd))
        return INVALID_SOCKET;
    if (addrlen != nullptr && *addrlen < 0) {
        fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    socklen_t len = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
    int conn;
    do {
        conn = ::accept(fd, addrlen != nullptr ? addr : nullptr, addrlen != nullptr ? &len : nullptr);
    } while (conn < 0 && errno == EINTR);
    if (conn < 0) {
        failFromErrno();
        return INVALID_SOCKET;
    }
    if (addrlen != nullptr)
        *addrlen = static_cast<int>(len);
    return static_cast<SOCKET>(conn);
}

int w32sock_getpeername(SOCKET s, struct sockaddr* name, int* namelen)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (namelen == nullptr || *namelen < 0)
        return fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getpeername(fd, name, &len) != 0)
        return failFromErrno();
    *namelen = static_cast<int>(len);
    return 0;
}

int w32sock_send(SOCKET s, const char* buf, int len, int flags)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (len < 0)
        return fail(WSAEFAULT);
    ssize_t sent;
    do {
        // Windows has no SIGPIPE: a dead connection is an error, not a signal.
        sent = ::send(fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return failFromErrno();
    return static_cast<int>(sent);
}

int w32sock_recv(SOCKET s, char* buf, int len, int flags)
{
    int fd;
    if (!descriptor(s, fd))
        return SOCKET_ERROR;
    if (len < 0)
        return fail(WSAEFAULT);
    ssize_t got;
    do {
        got = ::recv(fd, buf, static_cast<size_t>(len), flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return failFromErrno();
    return static_cast<int>(got);
}

int w32sock_select(int /*nfds*/, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                   const struct timeval* timeout)
{
    fd_set* sets[] = {readfds, writefds, exceptfds};
    int highest = -1;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        for (fd_set* set : sets) {
            if (set != nullptr && FD_ISSET(fd, set))
                highest = fd;
        }
    }
    if (highest < 0)
        return fail(WSAEINVAL); // nothing to wait for would wait forever

    // A signal must not end the wait: start again with the sets as given and
    // the time left (the caller's time-out itself is never changed).
    fd_set saved[3];
    for (int i = 0; i < 3; ++i) {
        if (sets[i] != nullptr)
            saved[i] = *sets[i];
    }
    timeval remaining{};
    timeval* wait = nullptr;
    if (timeout != nullptr) {
        remaining = *timeout;
        wait = &remaining;
    }
    for (;;) {
        int ready = ::select(highest + 1, readfds, writefds, exceptfds, wait);
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            return failFromErrno();
        for (int i = 0; i < 3; ++i) {
            if (sets[i] != nullptr)
                *sets[i] = saved[i];
        }
    }
}

int WSAPoll(LPWSAPOLLFD fdarray, DWORD nfds, int timeout)
{
    if (nfds == 0)
        return fail(WSAEINVAL); // nothing to wait for would wait forever
    if (fdarray == nullptr)
        return fail(WSAEFAULT);
    // One socket, the common case, needs no allocation.
    pollfd single{};
    pollfd* fds = &single;
    std::unique_ptr<pollfd[]> many;
    if (nfds > 1) {
        many.reset(new (std::nothrow) pollfd[nfds]);
        if (!many)
            return fail(WSAENOBUFS);
        fds = many.get();
    }
    int unnamed = 0; // handles above INT_MAX: no socket, found as POLLNVAL
    for (DWORD i = 0; i < nfds; ++i) {
        fdarray[i].revents = 0;
        const bool named = fdarray[i].fd <= static_cast<SOCKET>(INT_MAX);
        // poll passes over a negative descriptor; the entry is answered here.
        fds[i] = pollfd{named ? static_cast<int>(fdarray[i].fd) : -1, fdarray[i].events, 0};
        if (!named) {
            fdarray[i].revents = POLLNVAL;
            ++unnamed;
        }
    }

    // A signal must not end the wait: start again with the time left.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    int wait = unnamed > 0 ? 0 : timeout;
    int ready;
    for (;;) {
        ready = ::poll(fds, static_cast<nfds_t>(nfds), wait);
        if (ready >= 0)
            break;
        if (errno != EINTR)
            return failFromErrno();
        if (wait > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
    }
    for (DWORD i = 0; i < nfds; ++i) {
        if (fds[i].fd >= 0)
            fdarray[i].revents = fds[i].revents;
    }
    return ready + unnamed;
}

} // extern "C"
