// The servant of NetComponents::Socket: one plain TCP connection carried by
// the network driver, opened by host and port text, read and written with
// octet sequences or in a caller's registered buffer, and closed for good
// or handed to the process-wide idle pool, from which a later open of the
// same host and port with reuse takes it over.
#ifndef SOCKETIMPL_H
#define SOCKETIMPL_H

#include "XDT_Binary.h"
#include "nxd.h"

#include <cstdint>
#include <memory>

// One connection: its driver records and where it leads.  It lives from
// the open that made it to the close that kills it, and may pass through
// the idle pool any number of times in between.
struct SocketConn {
    SocketConn *next = nullptr;  // next idle record of the same key, while pooled
    uint32_t driverVersion = 0;
    NXD_EP *endpoint = nullptr;  // ORB memory, "NXD_EP*"
    uint32_t driverHandle = 0;
    NET_DRVERR error{};
    CORBA::String_var host;
    int32_t port = 0;
    int32_t id = 0;  // names the record in log lines
    // Octets received ahead of the reads that asked for them, served first
    // by the next read; [aheadStart, aheadEnd) of ahead are waiting.
    std::unique_ptr<unsigned char[]> ahead;
    uint32_t aheadStart = 0;
    uint32_t aheadEnd = 0;

    uint32_t buffered() const { return aheadEnd - aheadStart; }
};

class SocketImpl {
public:
    // The most idle connections the pool keeps, whatever their hosts.
    static constexpr int32_t kPoolLimit = 10;

    SocketImpl();
    // Kills a connection still open.
    ~SocketImpl();
    SocketImpl(const SocketImpl &) = delete;
    SocketImpl &operator=(const SocketImpl &) = delete;

    // Connects, or with reuse takes over an idle connection to host and
    // port text; does nothing when already open.  A failure raises
    // NetComponents::TransportException and leaves the socket not open.
    void open(const char *host, const char *port, CORBA::Boolean reuse);
    // Kills the connection, or with kill false keeps it idle in the pool
    // (killed when the pool is full).  Nothing when not open.
    void close(CORBA::Boolean kill);
    // The largest receive made ahead of the reads: a read that asks for
    // less while nothing is buffered receives up to this much and keeps
    // the rest for the next reads.
    static constexpr uint32_t kReadAhead = 16 * 1024;

    // At most length octets into the caller's buffer that the 4-octet
    // handle in buffer names, from the buffered octets or else from one
    // receive; length gets the count.
    void readIntoBuffer(CORBA::Long &length, const XDT_Binary &buffer);
    // At most minLength octets, from the buffered octets or else from one
    // receive, in a new Binary of maximum maxLength owned by the caller;
    // none when maxLength < minLength, either length is 0 or the socket is
    // not open.
    XDT_Binary *read(CORBA::Long minLength, CORBA::Long maxLength);
    // Sends length octets of the caller's buffer that buffer's handle names.
    void writeFromBuffer(CORBA::Long length, const XDT_Binary &buffer);
    void write(const XDT_Binary &data);

    bool isOpen() const { return isOpen_; }

    // Idle records in the pool now (tests).
    static int32_t poolCount();

private:
    // At most want octets into destination: the buffered ones, or else one
    // receive (through the read-ahead buffer when want is below its size).
    // The driver's result: the count, or negative on failure.
    int32_t receive(unsigned char *destination, uint32_t want);
    void logLine(int32_t level, const char *format, ...) const __attribute__((format(printf, 3, 4)));
    void delSocket(SocketConn *record);
    // Puts conn into the pool; false (nothing changed) when the pool is
    // full or was never started.
    bool putIdleConn();
    // The last-saved usable idle record for host and port text, or null;
    // records the peer has closed meanwhile are killed on the way.
    SocketConn *getIdleConn(const char *host, const char *port);

    SocketConn *conn_ = nullptr;
    bool isOpen_ = false;
    int32_t logLevel_ = 0;
};

// 0 when the idle pool exists (made now when needed), else 1.
int socket_init();

#endif  // SOCKETIMPL_H
