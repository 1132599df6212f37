// gethostbyname and gethostbyaddr over getaddrinfo and getnameinfo, with one
// result structure per thread as Windows Sockets keeps it.
#define W32SOCK_NO_NAME_MACROS
#include "win32sock.h"

#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Windows Sockets answers at most this many addresses per name.
constexpr int kMaxHostAddresses = 35;

// The pointers in `entry` lead into the other members of the same structure, so a copy of it would
// still point at the original. `addressList` has one slot more than `addresses`, which leaves room
// for the closing null.
struct HostEntry {
    hostent entry;
    char name[NI_MAXHOST];
    char* aliases[1];
    char* addressList[kMaxHostAddresses + 1];
    in_addr addresses[kMaxHostAddresses];
};

// A result stays valid until the next successful lookup on the same thread overwrites it. The
// caller must not free it or hand it to a thread that may outlive this one.
thread_local HostEntry threadHost;

// Call this straight after the failed lookup: for EAI_SYSTEM the real cause is in errno, which
// another library call could change.
int wsaErrorFromLookup(int rc)
{
    switch (rc) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return WSANO_DATA;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return win32::wsaErrorFromErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

// Starts the thread's structure afresh with `name` and no addresses.
HostEntry& resetHost(const char* name)
{
    HostEntry& h = threadHost;
    // The zeroes serve as data: they end the empty alias list and the address list, and addAddress
    // finds its next free slot by the first null.
    std::memset(&h, 0, sizeof h);
    std::snprintf(h.name, sizeof h.name, "%s", name);
    h.entry.h_name = h.name;
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = sizeof(in_addr);
    h.entry.h_addr_list = h.addressList;
    return h;
}

// Adds an address unless it is there already or the list is full.
void addAddress(HostEntry& h, in_addr addr)
{
    int count = 0;
    // The scan stops even on a full list, because the last slot, index 35, is never filled. With
    // 35 addresses stored `count` reaches 35 and a new one is dropped.
    for (; h.addressList[count] != nullptr; ++count) {
        if (h.addresses[count].s_addr == addr.s_addr)
            return;
    }
    if (count == kMaxHostAddresses)
        return;
    h.addresses[count] = addr;
    h.addressList[count] = reinterpret_cast<char*>(&h.addresses[count]);
}

} // namespace

extern "C" {

struct hostent* w32sock_gethostbyname(const char* name)
{
    if (!win32::socketsStarted())
        return nullptr;
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one answer per address, not per socket type
    hints.ai_flags = AI_CANONNAME;
    addrinfo* answers = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &answers);
    if (rc != 0) {
        WSASetLastError(wsaErrorFromLookup(rc));
        return nullptr;
    }
    // The canonical name belongs to the first answer. resetHost copies it and addAddress copies
    // each address, so `answers` may be freed only after the loop.
    const char* canonical = answers->ai_canonname != nullptr ? answers->ai_canonname : name;
    HostEntry& h = resetHost(canonical);
    for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
            addAddress(h, reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    }
    freeaddrinfo(answers);
    // A lookup can succeed without a usable IPv4 address; that is reported as a name without data,
    // not as an empty list.
    if (h.addressList[0] == nullptr) {
        WSASetLastError(WSANO_DATA);
        return nullptr;
    }
    return &h.entry;
}

struct hostent* w32sock_gethostbyaddr(const char* addr, int len, int type)
{
    if (!win32::socketsStarted())
        return nullptr;
    if (type != AF_INET) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (addr == nullptr || len != static_cast<int>(sizeof(in_addr))) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // `addr` is a plain byte pointer with no promised alignment, so its four bytes, already in
    // network order, are copied rather than read through a cast.
    std::memcpy(&sin.sin_addr, addr, sizeof sin.sin_addr);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; without it the numeric text would come
    // back as if it were a host name.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host,
                         nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        WSASetLastError(wsaErrorFromLookup(rc));
        return nullptr;
    }
    // The structure is reset only once the lookup has succeeded, so a failure here leaves the
    // thread's earlier result intact.
    HostEntry& h = resetHost(host);
    addAddress(h, sin.sin_addr);
    return &h.entry;
}

} // extern "C"
