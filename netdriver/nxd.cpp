// The network driver over Windows Sockets 1.1.
#include "nxd.h"

#include "qtk.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "win32sock.h"  // last: it renames the socket calls

namespace {

// The address cache: made once, read by nothing.
constexpr size_t kAddressCacheSize = 49152;
constexpr int kListenBacklog = 100;
constexpr u_short kMaxPort = 65535;
constexpr u_short kLingerSeconds = 1000;
constexpr uint32_t kLingerRequest = 0x40000;
constexpr uint32_t kOptionLinger = 19;
// WSAPoll time-outs in milliseconds.
constexpr int kWaitForever = -1;
constexpr int kNoWait = 0;

struct AddressCache {
    std::mutex mutex;
    qtk_mutex lock = nullptr;
    unsigned char *block = nullptr;
    bool present = false;
    bool on = false;
};

// The static pointer is initialised by the first call, and C++ makes concurrent first calls wait
// for it. The object is never deleted, so no destructor can run at exit while another thread still
// uses the mutex.
AddressCache &address_cache() {
    static AddressCache *cache = new AddressCache;  // kept until the process ends
    return *cache;
}

// The mutex makes simultaneous nxd_init calls take turns, and present is set only after the lock
// has been allocated. A failed allocation therefore leaves present false and is not reported to
// nxd_init's caller.
void make_address_cache() {
    AddressCache &c = address_cache();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (c.present) return;
    if (qtk_mutex_alloc(&c.lock, "vnwsock addr cache") != 0) return;  // tried again at the next start
    c.block = static_cast<unsigned char *>(std::calloc(1, kAddressCacheSize));
    c.present = true;
    c.on = true;
}

// Returns result so that a caller can record the error and leave in one statement. A null error
// record is allowed and loses only the details.
int32_t fail(NET_DRVERR *error, int32_t category, int32_t oserr, int32_t result = NXD_FAILED) {
    if (error) *error = NET_DRVERR{category, oserr};
    return result;
}

// The OS errors that mean the connection is gone.
bool connection_lost(int oserr) {
    return oserr == WSAENOTSOCK || oserr == WSAECONNABORTED || oserr == WSAECONNRESET || oserr == WSAESHUTDOWN;
}

bool separator(char c) { return c == ' ' || c == '\t' || c == ','; }
// A newline ends a word but is not a separator, so nothing after it is reached: "db1\n1521" gives
// host "db1" and an empty port. The terminating zero also ends a word, which keeps the scanning
// loops inside the text.
bool word_end(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == ','; }
bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Parses and resolves an address text into addr.  Every refusal happens
// before a name is looked up.
bool resolve_address(const char *text, sockaddr_in *addr) {
    // For "\tdb1, 1521 x" the scan below yields host "db1" and port "1521"; whatever follows the
    // port word is ignored.
    if (!text) return false;
    const char *p = text;
    while (separator(*p)) ++p;
    const char *host_begin = p;
    while (!word_end(*p)) ++p;
    const std::string host(host_begin, p);
    while (separator(*p)) ++p;
    const char *port_begin = p;
    while (!word_end(*p)) ++p;
    const std::string port(port_begin, p);
    // An empty port word is accepted and becomes port 0, whereas an empty host is refused.
    if (host.empty() || host.size() > kNxdMaxWordLength || port.size() > kNxdMaxWordLength) return false;

    // The port as atoi reads it: leading digits, none gives 0.
    unsigned long port_value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') break;
        port_value = port_value * 10 + static_cast<unsigned long>(c - '0');
        // Checking after each digit keeps the value from overflowing on a long word: it is at most
        // 65535 before a step, so at most 655359 after it. "65536" is refused at its last digit,
        // and "15x" stops at 15.
        if (port_value > kMaxPort) return false;
    }

    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<u_short>(port_value));

    bool dotted = true;
    for (char c : host) {
        if (!host_character(c)) return false;
        if (!((c >= '0' && c <= '9') || c == '.')) dotted = false;
    }
    if (dotted) {
        const in_addr_t a = inet_addr(host.c_str());
        if (a == INADDR_NONE) return false;
        addr->sin_addr.s_addr = a;
        return true;
    }
    const hostent *entry = gethostbyname(host.c_str());
    if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return false;
    // The entry belongs to Windows Sockets and may be overwritten by the thread's next lookup, so
    // the address is copied out at once. The first address of the list is the one used, even if
    // the host has several.
    std::memcpy(&addr->sin_addr, entry->h_addr_list[0], sizeof addr->sin_addr);
    return true;
}

// Creates the socket with its options and stores it in the endpoint.
bool create_socket(NXD_EP *endpoint, NET_DRVERR *error) {
    // Set before the attempt, so a failed creation leaves the endpoint with all bits set instead
    // of an earlier handle.
    endpoint->socket = INVALID_SOCKET;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        fail(error, NXD_CAT_SOCKET, WSAGetLastError());
        return false;
    }
    const int on = 1;
    // The results of these option calls are ignored: a socket that refuses one is still used.
    // Keep-alive matters because nxd_read waits without a time limit, and TCP_NODELAY lets small
    // writes go out without waiting for earlier ones to be acknowledged.
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    endpoint->socket = s;
    return true;
}

}  // namespace

int32_t nxd_init(uint32_t, const char *, uint32_t *version, NET_DRVERR *error) {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(1, 1), &data);
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on until startup has
    // succeeded. The socket functions here need a successful nxd_init first.
    if (rc != 0) return fail(error, NXD_CAT_STARTUP, rc);
    if (version) *version = NXD_VERSION;
    make_address_cache();
    return 0;
}

int32_t nxd_connect(uint32_t, NXD_EP *endpoint, const char *address, NET_DRVERR *error) {
    if (!endpoint) return fail(error, NXD_CAT_SOCKET, WSAEFAULT);
    if (!create_socket(endpoint, error)) return NXD_FAILED;
    sockaddr_in addr;
    if (!resolve_address(address, &addr)) {
        // The endpoint keeps the number of the closed socket. After a failed connect it must not
        // go to nxd_close, since Windows may have given that number to another socket.
        closesocket(endpoint->socket);
        return fail(error, NXD_CAT_ADDRESS, 0);
    }
    if (connect(endpoint->socket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // The error is read before closesocket, which could replace the thread's last error.
        fail(error, NXD_CAT_CONNECT, WSAGetLastError());
        closesocket(endpoint->socket);
        return NXD_FAILED;
    }
    return 0;
}

int32_t nxd_read(uint32_t, NXD_EP *endpoint, void *buffer, uint32_t length, uint32_t, int32_t *,
                 NET_DRVERR *error) {
    if (!endpoint || (!buffer && length > 0)) return fail(error, NXD_CAT_READ, WSAEFAULT);
    const SOCKET s = endpoint->socket;
    // Readability only: urgent data stays out of the stream.  A closed or
    // reset connection counts as readable, and the receive tells which.
    WSAPOLLFD readable{s, POLLIN, 0};
    if (WSAPoll(&readable, 1, kWaitForever) == SOCKET_ERROR)
        return fail(error, NXD_CAT_READ, WSAGetLastError(), NXD_LOST);
    // The poll itself succeeded here, so there is no last error to read and WSAENOTSOCK is
    // supplied by hand.
    if (readable.revents & POLLNVAL) return fail(error, NXD_CAT_READ, WSAENOTSOCK, NXD_LOST);
    // recv takes an int, and the count must fit the int32_t result. A request for 3000000000 bytes
    // is cut to 2147483647, so callers must go by the returned count.
    const int want = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
    const int got = recv(s, static_cast<char *>(buffer), want, 0);
    if (got > 0) return got;
    if (got == 0) return NXD_LOST;
    const int oserr = WSAGetLastError();
    return fail(error, NXD_CAT_READ, oserr, connection_lost(oserr) ? NXD_LOST : NXD_FAILED);
}

int32_t nxd_write(uint32_t, NXD_EP *endpoint, const void *buffer, uint32_t length, int32_t out_of_band,
                  NET_DRVERR *error) {
    // A length above INT32_MAX is refused because the result could not carry it without turning
    // negative and looking like a failure.
    if (!endpoint || (!buffer && length > 0) || length > INT32_MAX) return fail(error, NXD_CAT_WRITE, WSAEFAULT);
    const char *p = static_cast<const char *>(buffer);
    uint32_t sent = 0;
    // If send takes 600 of 1000 bytes, the next round sends 400 from offset 600. When a later
    // round fails, the bytes already sent are not reported, so the caller cannot resume from the
    // right place.
    while (sent < length) {
        const int n = send(endpoint->socket, p + sent, static_cast<int>(length - sent), out_of_band ? MSG_OOB : 0);
        if (n == SOCKET_ERROR) {
            const int oserr = WSAGetLastError();
            return fail(error, NXD_CAT_WRITE, oserr, connection_lost(oserr) ? NXD_LOST : NXD_FAILED);
        }
        sent += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(length);
}

int32_t nxd_close(uint32_t, NXD_EP *endpoint, uint32_t, NET_DRVERR *error) {
    if (!endpoint) return fail(error, NXD_CAT_CLOSE, WSAENOTSOCK);
    if (closesocket(endpoint->socket) != 0) return fail(error, NXD_CAT_CLOSE, WSAGetLastError());
    return 0;
}

int32_t nxd_idle_usable(uint32_t, NXD_EP *endpoint) {
    if (!endpoint) return NXD_LOST;
    // An idle connection has nothing to read: readable means closed, reset
    // or leftover octets.
    WSAPOLLFD readable{endpoint->socket, POLLIN, 0};
    // Both a readable socket (1) and a failed poll (-1) count as unusable. A peer that vanished
    // without closing leaves nothing to read and still passes.
    return WSAPoll(&readable, 1, kNoWait) == 0 ? 0 : NXD_LOST;
}

int32_t nxd_listen(uint32_t, NXD_EP *endpoint, const char *address, NET_DRVERR *error) {
    if (!endpoint) return fail(error, NXD_CAT_SOCKET, WSAEFAULT);
    if (!create_socket(endpoint, error)) return NXD_FAILED;
    const SOCKET s = endpoint->socket;
    const int off = 0;
    // Undoes the setting from create_socket, and must come before bind to count. With it on,
    // Windows could let the listener share a port that another socket already holds.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&off), sizeof off);
    // Linger on with zero seconds makes closesocket drop unsent data and reset the connection
    // instead of closing it gracefully.
    const linger abort_close = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort_close), sizeof abort_close);
    sockaddr_in addr;
    if (!resolve_address(address, &addr)) {
        closesocket(s);
        return fail(error, NXD_CAT_ADDRESS, 0);
    }
    if (bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        fail(error, NXD_CAT_BIND, WSAGetLastError());
        closesocket(s);
        return NXD_FAILED;
    }
    if (listen(s, kListenBacklog) != 0) {
        fail(error, NXD_CAT_LISTEN, WSAGetLastError());
        closesocket(s);
        return NXD_FAILED;
    }
    return 0;
}

// Blocks until a connection arrives and leaves the listening endpoint unchanged. The caller must
// put the returned handle into an NXD_EP of its own to read, write or close it.
int32_t nxd_accept(uint32_t, NXD_EP *endpoint, uint32_t *socket_out, NET_DRVERR *error) {
    if (!endpoint || !socket_out) return fail(error, NXD_CAT_ACCEPT, WSAEFAULT);
    const SOCKET s = accept(endpoint->socket, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int oserr = WSAGetLastError();
        return fail(error, NXD_CAT_ACCEPT, oserr == WSAECONNABORTED ? 173 : oserr);
    }
    *socket_out = s;
    return 0;
}

int32_t nxd_get_property(uint32_t, NXD_EP *endpoint, uint32_t property, void *buffer, uint32_t size,
                         uint32_t *out_length, NET_DRVERR *error) {
    // Refusals below write no error details, so callers must tell failure by the result, not by
    // the category.
    if (error) error->category = 0;
    auto refuse = [&] {
        if (out_length) *out_length = 0;
        return NXD_FAILED;
    };
    auto number = [&](uint32_t value) {
        if (!buffer || size < sizeof value) return refuse();
        std::memcpy(buffer, &value, sizeof value);
        if (out_length) *out_length = sizeof value;
        return 0;
    };
    // The length is reported without the terminating zero, and even when the text does not fit, so
    // a caller can retry with one byte more: "vnwsock" reports 7 and needs 8.
    auto text = [&](const char *t) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(t));
        if (out_length) *out_length = n;
        if (!buffer || n + 1 > size) return NXD_FAILED;
        std::memcpy(buffer, t, n + 1);
        return 0;
    };
    auto peer = [&](sockaddr_in *addr) {
        int len = sizeof *addr;
        return endpoint && getpeername(endpoint->socket, reinterpret_cast<sockaddr *>(addr), &len) == 0;
    };
    switch (property) {
    case 4: return number(0);
    case 7: return endpoint ? number(endpoint->socket) : refuse();
    case 9: return number(70);
    case 12: return text("vnwsock.loc");
    case 13: return text("vnwsock");
    case 18: {
        sockaddr_in addr;
        if (!peer(&addr)) return refuse();
        // inet_ntoa returns a buffer that later calls in the thread reuse; text copies it straight
        // away.
        return text(inet_ntoa(addr.sin_addr));
    }
    case 100: {
        sockaddr_in addr;
        if (!peer(&addr)) return refuse();
        const hostent *entry =
            gethostbyaddr(reinterpret_cast<const char *>(&addr.sin_addr), sizeof addr.sin_addr, AF_INET);
        // A failed reverse lookup is not an error: it gives an empty text of length 0, which still
        // needs one byte of room.
        return text(entry && entry->h_name ? entry->h_name : "");
    }
    default: return refuse();
    }
}

int32_t nxd_control(uint32_t driver, NXD_EP *endpoint, uint32_t request, uint32_t option, void *value,
                    uint32_t value_length, uint32_t *out_length, NET_DRVERR *error) {
    if (error) *error = NET_DRVERR{0, 0};
    if (request == 1) return nxd_get_property(driver, endpoint, option, value, value_length, out_length, error);
    // Requests other than 1 set an option, and options other than linger are accepted without
    // effect.
    if (option != kOptionLinger) return 0;
    // The pointer's own value is the argument here; it is compared and never dereferenced.
    if (reinterpret_cast<uintptr_t>(value) != kLingerRequest) return NXD_FAILED;
    if (endpoint) {
        // With this setting, closesocket on a blocking socket may wait up to 1000 seconds for
        // unsent data to go out. It replaces any linger setting made earlier on the socket.
        const linger wait_close = {1, kLingerSeconds};
        setsockopt(endpoint->socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&wait_close),
                   sizeof wait_close);
    }
    return 0;
}

int32_t nxd_exit(uint32_t, uint32_t) { return 0; }

int32_t nxd_get_limits(uint32_t *first, uint32_t *second) {
    if (first) *first = 0;
    if (second) *second = 4;
    return 0;
}
