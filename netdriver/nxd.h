// The network driver: blocking IPv4 TCP connections over Windows Sockets
// 1.1, as plain functions over two records the caller owns.  Every
// operation takes the caller's driver handle first (never read) and its
// error record last; it answers 0 or a count on success, NXD_LOST (-11)
// when the connection is closed or lost, and -1 on any other failure.  A
// failing operation writes both words of the error record; a successful
// one, and a read that ends because the peer closed, leave it alone.
#ifndef NXD_H
#define NXD_H

#include <cstdint>

// The endpoint: the connection's socket handle.  The caller allocates it
// zeroed; nxd_connect fills it (all bits set after a failed socket
// creation); nxd_close leaves the old handle in it.
struct NXD_EP {
    uint32_t socket;
};

// The error record {category, OS error}; the OS error is the Windows
// Sockets error at the failure, or 0 where the category says so.
struct NET_DRVERR {
    int32_t category;
    int32_t oserr;
};

// Categories of NET_DRVERR.
enum : int32_t {
    NXD_CAT_ACCEPT = 2,
    NXD_CAT_CLOSE = 3,
    NXD_CAT_ADDRESS = 4,  // no host word, an unusable host or port; OS error 0
    NXD_CAT_CONNECT = 5,
    NXD_CAT_READ = 9,
    NXD_CAT_WRITE = 10,
    NXD_CAT_SOCKET = 12,
    NXD_CAT_BIND = 14,
    NXD_CAT_LISTEN = 15,
    NXD_CAT_STARTUP = 16,
};

constexpr int32_t NXD_LOST = -11;
constexpr int32_t NXD_FAILED = -1;
// The driver version nxd_init reports.
constexpr uint32_t NXD_VERSION = 100;
// The longest host word and port word of an address text.
constexpr int kNxdMaxWordLength = 63;

// Starts Windows Sockets 1.1 (on every call) and reports the driver
// version; makes the process's address cache once.  0, or -1 with
// category 16.
int32_t nxd_init(uint32_t driver, const char *config, uint32_t *version, NET_DRVERR *error);

// Connects to the address text: a host word (a host name, or a dotted IPv4
// address, converted without a name lookup) and a decimal port word, each
// at most 63 characters, led and separated by any blanks, TABs and commas.
// A port above 65535, a host word of other characters than letters,
// digits, '.', '-' and '_', and a dotted address that is not valid are
// refused with category 4 before any name lookup.  0; -1 with category 12,
// 4 or 5, and no socket left open.
int32_t nxd_connect(uint32_t driver, NXD_EP *endpoint, const char *address, NET_DRVERR *error);

// Waits until the connection is readable (polling its one socket, so any
// descriptor number serves), then receives at most length bytes.  The
// count (at least 1); -11 when the peer closed (error record untouched) or
// the connection is lost (category 9); -1 on another failure.  Out-of-band data is never read into the stream, so the flag
// is never set.
int32_t nxd_read(uint32_t driver, NXD_EP *endpoint, void *buffer, uint32_t length, uint32_t unused,
                 int32_t *out_of_band, NET_DRVERR *error);

// Sends all length bytes (out-of-band when out_of_band is not 0), going on
// after a short send.  length; -11 when the connection is lost, -1 on
// another failure (category 10).
int32_t nxd_write(uint32_t driver, NXD_EP *endpoint, const void *buffer, uint32_t length, int32_t out_of_band,
                  NET_DRVERR *error);

// Closes the socket.  0, or -1 with category 3.
int32_t nxd_close(uint32_t driver, NXD_EP *endpoint, uint32_t reserved, NET_DRVERR *error);

// Whether an idle connection can carry a new request: 0 when nothing is
// waiting to be read on it; -11 when the peer closed or reset it or sent
// something unasked, so that it must not be used again.  Does not block
// and reads nothing.
int32_t nxd_idle_usable(uint32_t driver, NXD_EP *endpoint);

// The listening side and the control interface; nothing in the library
// calls them.
int32_t nxd_listen(uint32_t driver, NXD_EP *endpoint, const char *address, NET_DRVERR *error);
int32_t nxd_accept(uint32_t driver, NXD_EP *endpoint, uint32_t *socket, NET_DRVERR *error);
int32_t nxd_control(uint32_t driver, NXD_EP *endpoint, uint32_t request, uint32_t option, void *value,
                    uint32_t value_length, uint32_t *out_length, NET_DRVERR *error);
int32_t nxd_get_property(uint32_t driver, NXD_EP *endpoint, uint32_t property, void *buffer, uint32_t size,
                         uint32_t *out_length, NET_DRVERR *error);
// Two entry points without effect.
int32_t nxd_exit(uint32_t driver, uint32_t reserved);
int32_t nxd_get_limits(uint32_t *first, uint32_t *second);

#endif  // NXD_H
