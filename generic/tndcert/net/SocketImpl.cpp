/*
 * Opens, reads, writes and closes driver connections, and keeps idle ones in a process-wide pool
 * for reuse. open takes a pooled record from getIdleConn or connects a new one; the socket owns it
 * as conn_ until close hands it to putIdleConn or ends it. Reads go through receive, whose
 * read-ahead octets stay with the record. Once started, the pool's table and count are touched
 * only under its mutex, and nothing is pooled until socket_init has succeeded.
 */
#include "SocketImpl.h"

#include "NetComponents_TransportException.h"
#include "netlog.h"
#include "qelhandles.h"
#include "qtk.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr const char *kLogVariable = "SOCKET_LOG_LEVEL";
constexpr const char *kDriverConfig = "This is not used";
constexpr uint32_t kCloseReserved = 1;

// The idle pool: key text -> the last-saved record of a chain linked by next.
struct Pool {
    std::mutex start_guard;  // one start at a time, so exactly one pool results
    // Set last in socket_init, so whoever sees true without a lock also finds the mutex and the
    // table in place.
    std::atomic<bool> started{false};
    qtk_mutex mutex = nullptr;
    OrvHashTable *table = nullptr;
    // Records in all chains together, not per key; guarded by mutex.
    int32_t count = 0;
};

Pool &pool() {
    // Living on the heap for the whole process, the pool is still there for a socket destroyed
    // during static destruction.
    static Pool *the_pool = new Pool;  // never torn down
    return *the_pool;
}

// Ids start at 1, which leaves 0 for record_id to report when there is no record. They serve the
// log lines only.
std::atomic<int32_t> g_next_record_id{1};

int32_t record_id(const SocketConn *record) { return record ? record->id : 0; }

OrvHashKey key_of(const std::string &text) { return OrvHashKey{static_cast<CORBA::ULong>(text.size()), text.data()}; }

std::string format_key(const char *host, const char *port_text) { return std::string(host) + ":" + port_text; }

// Frees memory only and does not close the driver connection. The endpoint came from
// OrvMemory__alloc and goes back there; the record itself came from new.
void free_record(SocketConn *record) {
    if (!record) return;
    OrvMemory__free(record->endpoint, 1);
    delete record;
}

// The buffer a 4-octet handle names, or null.
unsigned char *handed_buffer(const XDT_Binary &buffer, size_t *size) {
    // Two things can fail: the octets do not form a handle, or the handle is not registered as a
    // buffer. Callers see null for both and raise "Bad Input Arguments". The memory stays the
    // property of whoever registered it.
    uint32_t handle = 0;
    void *address = nullptr;
    if (!qel_handles::from_octets(buffer.get_buffer(), buffer.length(), &handle)) return nullptr;
    if (!qel_handles::find(handle, qel_handles::Kind::kBuffer, &address, size)) return nullptr;
    return static_cast<unsigned char *>(address);
}

}  // namespace

int socket_init() {
    Pool &p = pool();
    if (p.started.load()) return 0;
    std::lock_guard<std::mutex> guard(p.start_guard);
    // Checked again under the guard, since another thread may have finished the start while this
    // one waited.
    if (p.started.load()) return 0;
    qtk_init();
    // A start that fails halfway keeps what it has: if the table cannot be made, the next call
    // finds the mutex already there and tries only the table.
    if (!p.mutex && qtk_mutex_alloc(&p.mutex, "") != 0) return 1;
    if (!p.table) p.table = new_OrvHashTable();
    if (!p.table) return 1;
    p.count = 0;
    p.started.store(true);
    return 0;
}

int32_t SocketImpl::poolCount() {
    Pool &p = pool();
    if (!p.started.load()) return 0;
    if (qtk_mutex_lock(p.mutex) != 0) return 0;
    const int32_t count = p.count;
    qtk_mutex_unlock(p.mutex);
    return count;
}

SocketImpl::SocketImpl() : logLevel_(netlog::level_from_env(kLogVariable)) {
    // A failed start does not stop the socket from working: getIdleConn then finds nothing and
    // putIdleConn declines, so each open connects and each close ends the connection.
    if (socket_init() != 0) logLine(netlog::kStartup, "Failed socket_init() function!\n");
}

SocketImpl::~SocketImpl() {
    if (!isOpen_) return;
    try {
        // Killed rather than pooled. An exception must not leave a destructor, so it is swallowed,
        // and isOpen_ still being true afterwards shows that the record was not freed.
        close(true);
    } catch (...) {
        // The driver could not close it; the record goes all the same.
    }
    if (isOpen_) {
        delSocket(conn_);
        conn_ = nullptr;
        isOpen_ = false;
    }
}

void SocketImpl::logLine(int32_t level, const char *format, ...) const {
    if (!netlog::enabled(logLevel_, level)) return;
    va_list args;
    va_start(args, format);
    // Longer lines are cut at 511 characters. The finished text is passed on as an argument to
    // "%s", so a percent sign in it is not taken for a format.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OrvORB_log("%s", line);
}

void SocketImpl::open(const char *host, const char *port, CORBA::Boolean reuse) {
    if (isOpen_) return;
    if (!host || !port) {
        logLine(netlog::kError, "SocketImpl::open() - invalid parameters.\n");
        throw NetComponents_TransportException::network("invalid params to open()", 0);
    }
    // A pooled record is already connected, so it becomes conn_ at once and the driver calls below
    // are skipped.
    if (reuse) {
        SocketConn *record = getIdleConn(host, port);
        logLine(netlog::kTrace, "open() - trying to re-use socket %d", record_id(record));
        if (record) {
            conn_ = record;
            isOpen_ = true;
            return;
        }
    }
    // Until release() below, this guard owns the record, so an early return or a throw frees it
    // and leaves the socket closed.
    std::unique_ptr<SocketConn, void (*)(SocketConn *)> record(new SocketConn, free_record);
    record->id = g_next_record_id.fetch_add(1);
    logLine(netlog::kTrace, "open() - creating new socket %d", record->id);

    static const OrvAllocRecord kAddressRecord = {0, "NET_BYTE*", __FILE__, __LINE__};
    // Room for both texts, the blank between them and the terminator. For "abc" and "443" that is
    // 3 + 3 + 6 = 12, of which "abc 443" uses 8.
    const size_t address_size = std::strlen(host) + std::strlen(port) + 6;
    std::unique_ptr<char, void (*)(char *)> address(
        static_cast<char *>(OrvMemory__alloc(&kAddressRecord, address_size, nullptr)),
        [](char *p) { OrvMemory__free(p, 1); });
    if (!address) return;
    std::snprintf(address.get(), address_size, "%s %s", host, port);

    static const OrvAllocRecord kEndpointRecord = {0, "NXD_EP*", __FILE__, __LINE__};
    record->endpoint = static_cast<NXD_EP *>(OrvMemory__alloc(&kEndpointRecord, sizeof(NXD_EP), nullptr));
    if (!record->endpoint) return;
    std::memset(record->endpoint, 0, sizeof(NXD_EP));
    record->port = std::atoi(port);
    record->host = host;

    if (nxd_init(record->driverHandle, kDriverConfig, &record->driverVersion, &record->error) == NXD_FAILED) {
        logLine(netlog::kError, "SocketImpl::open() - nxd_init failed!\n");
        throw NetComponents_TransportException::network("Network Init Failed", record->error.oserr);
    }
    if (nxd_connect(record->driverHandle, record->endpoint, address.get(), &record->error) == NXD_FAILED) {
        logLine(netlog::kError, "SocketImpl::open() - nxd_connect failed!\n");
        // The exception takes its copy of oserr before unwinding frees the record that holds it.
        throw NetComponents_TransportException::network("Network Connect Failed", record->error.oserr);
    }
    conn_ = record.release();
    isOpen_ = true;
}

void SocketImpl::close(CORBA::Boolean kill) {
    if (!isOpen_) return;
    if (!kill) {
        // On success the pool owns the record and putIdleConn has cleared conn_. If it returns
        // false, conn_ is untouched and the connection is ended below; if it throws, the socket
        // stays open.
        if (putIdleConn()) {
            isOpen_ = false;
            return;
        }
        logLine(netlog::kTrace, "close() - killing socket %d", record_id(conn_));
        logLine(netlog::kTrace, "close() - tyring to save, but socket pool max of %d reached.  Killing socket %d.",
                kPoolLimit, record_id(conn_));
    } else {
        logLine(netlog::kTrace, "close() - killing socket %d", record_id(conn_));
    }
    if (nxd_close(conn_->driverHandle, conn_->endpoint, kCloseReserved, &conn_->error) == NXD_FAILED) {
        logLine(netlog::kError, "SocketImpl::close() - nxd_close failed!\n");
        // Leaves conn_ and isOpen_ as they were, so close can be called again; the destructor
        // frees the record if that fails too.
        throw NetComponents_TransportException::network("Network Close Failed", conn_->error.oserr);
    }
    delSocket(conn_);
    conn_ = nullptr;
    isOpen_ = false;
}

// Callers deal with the driver connection first. The id is logged before the free because it is
// read from the record.
void SocketImpl::delSocket(SocketConn *record) {
    logLine(netlog::kTrace, "delSocket() - deleting socket %d from memory.", record_id(record));
    free_record(record);
}

bool SocketImpl::putIdleConn() {
    Pool &p = pool();
    if (!p.started.load()) return false;
    // Must give the same text as format_key, which open's lookup uses: host "abc" with port 443 is
    // "abc:443" in both.
    const std::string key = std::string(conn_->host.in()) + ":" + std::to_string(conn_->port);
    const OrvHashKey hash_key = key_of(key);
    if (qtk_mutex_lock(p.mutex) != 0) {
        logLine(netlog::kError, "SocketImpl::putIdleConn() - qtk_mutex_lock() failed!");
        throw CORBA::NO_MEMORY();
    }
    // The limit covers all hosts together and is tested under the lock, so two sockets closing at
    // once cannot both take the last place.
    if (p.count >= kPoolLimit) {
        qtk_mutex_unlock(p.mutex);
        return false;
    }
    logLine(netlog::kTrace, "close() - saving socket %d", record_id(conn_));
    auto *head = static_cast<SocketConn *>(OrvHashTable_get(p.table, &hash_key));
    OrvHashTable_remove(p.table, &hash_key);
    if (OrvHashTable_put(p.table, &hash_key, conn_) != 0) {
        // Give the chain back its place before refusing.
        if (head) OrvHashTable_put(p.table, &hash_key, head);
        logLine(netlog::kError, "SocketImpl::putIdleConn() - OrvHash_put() failed!");
        qtk_mutex_unlock(p.mutex);
        throw CORBA::NO_MEMORY();
    }
    // Linked only after the put has succeeded, so a refused record never points into the chain.
    // With A in the pool, saving B makes the table name B and B's next name A, and B is the first
    // to be reused.
    conn_->next = head;
    ++p.count;
    logLine(netlog::kTrace, "SocketImpl::putIdleConn() - socket pool size = %d", p.count);
    conn_ = nullptr;
    qtk_mutex_unlock(p.mutex);
    return true;
}

// Takes records off the front of the key's chain until one is still usable, and passes its
// ownership to the caller. Null means that open has to connect.
SocketConn *SocketImpl::getIdleConn(const char *host, const char *port) {
    Pool &p = pool();
    if (!p.started.load()) return nullptr;
    const std::string key = format_key(host, port);
    const OrvHashKey hash_key = key_of(key);
    if (qtk_mutex_lock(p.mutex) != 0) {
        logLine(netlog::kError, "SocketImpl::getIdleConn() - qtk_mutex_lock() failed!");
        throw CORBA::NO_MEMORY();
    }
    SocketConn *found = nullptr;
    SocketConn *closed = nullptr;  // records the peer has closed, killed after unlocking
    for (;;) {
        auto *head = static_cast<SocketConn *>(OrvHashTable_get(p.table, &hash_key));
        if (!head) break;
        OrvHashTable_remove(p.table, &hash_key);
        // The next record becomes the head. When there is none, the key stays out of the table, so
        // an emptied chain leaves no entry behind.
        if (head->next && OrvHashTable_put(p.table, &hash_key, head->next) != 0) {
            // The chain stays whole in the pool; a new connection is made.
            logLine(netlog::kError, "SocketImpl::getIdleConn() - OrvHash_put() failed!");
            OrvHashTable_put(p.table, &hash_key, head);
            break;
        }
        // Counted down for each record taken off, usable or not, so count keeps matching what the
        // chains hold.
        --p.count;
        logLine(netlog::kTrace, "SocketImpl::getIdleConn() - socket pool size = %d", p.count);
        // Octets waiting, received or buffered, belong to no request.
        if (head->buffered() == 0 && nxd_idle_usable(head->driverHandle, head->endpoint) == 0) {
            // Its next still names the old neighbour. Nothing follows that link while a socket
            // owns the record, and putIdleConn overwrites it.
            found = head;
            break;
        }
        logLine(netlog::kTrace, "getIdleConn() - socket %d was closed by its peer or has octets waiting",
                record_id(head));
        // The record has left the table, so its next link is free to chain it for the clean-up.
        head->next = closed;
        closed = head;
    }
    qtk_mutex_unlock(p.mutex);
    while (closed) {
        SocketConn *record = closed;
        // Step on before delSocket, which frees the record that holds the link.
        closed = closed->next;
        // The result is ignored: the connection is already given up and the record is freed either
        // way.
        nxd_close(record->driverHandle, record->endpoint, kCloseReserved, &record->error);
        delSocket(record);
    }
    return found;
}

// Returns the octets delivered, possibly fewer than want, or the driver's negative result. It uses
// conn_ unchecked, so callers test isOpen_ first.
int32_t SocketImpl::receive(unsigned char *destination, uint32_t want) {
    SocketConn &c = *conn_;
    int32_t out_of_band = 0;
    if (c.buffered() == 0) {
        // Large reads go straight to the destination and save a copy. This is done only with
        // nothing buffered, or newer octets would overtake older ones.
        if (want >= kReadAhead)
            return nxd_read(c.driverHandle, c.endpoint, destination, want, want, &out_of_band, &c.error);
        // Made on the first small read and kept with the record, so later reads reuse it.
        if (!c.ahead) c.ahead.reset(new unsigned char[kReadAhead]);
        const int32_t n = nxd_read(c.driverHandle, c.endpoint, c.ahead.get(), kReadAhead, kReadAhead, &out_of_band,
                                   &c.error);
        if (n < 0) return n;
        c.aheadStart = 0;
        c.aheadEnd = static_cast<uint32_t>(n);
    }
    // Hands out what is there and does not wait for more. If a fill brought 10 octets and want is
    // 4, this call returns 4 and the next finds 6 without asking the driver.
    const uint32_t n = want < c.buffered() ? want : c.buffered();
    std::memcpy(destination, c.ahead.get() + c.aheadStart, n);
    c.aheadStart += n;
    return static_cast<int32_t>(n);
}

void SocketImpl::readIntoBuffer(CORBA::Long &length, const XDT_Binary &buffer) {
    // Out, the octets received: none until a receive brings some, so a
    // read refused or not made never counts the caller's room as data.
    const CORBA::Long asked = length;
    length = 0;
    if (!isOpen_) return;
    size_t size = 0;
    unsigned char *destination = handed_buffer(buffer, &size);
    if (!destination) {
        logLine(netlog::kError, "SocketImpl::readIntoBuffer() - bad buffer.");
        throw NetComponents_TransportException::network("Read: Bad Input Arguments", 0);
    }
    if (asked < 1) return;
    // Cut to the buffer's real size: asking for 4096 with a 1024-octet buffer reads at most 1024.
    const uint32_t want = static_cast<uint32_t>(asked) < size ? static_cast<uint32_t>(asked)
                                                               : static_cast<uint32_t>(size);
    const int32_t n = receive(destination, want);
    if (n < 0) {
        logLine(netlog::kError, "SocketImpl::readIntoBuffer() - nxd_read failed!");
        throw NetComponents_TransportException::network("Network Read Failed", conn_->error.oserr);
    }
    length = n;
}

// minLength is the most that is asked for, while maxLength only sets the room of the sequence.
// read(10, 50) reserves 50, requests 10, and returns 7 octets if 7 arrive. The caller owns the
// result.
XDT_Binary *SocketImpl::read(CORBA::Long minLength, CORBA::Long maxLength) {
    if (maxLength < minLength) {
        logLine(netlog::kStartup, "SocketImpl::read() - maxLength < minLength!");
        return nullptr;
    }
    if (minLength <= 0 || maxLength <= 0 || !isOpen_) return nullptr;
    XDT::Binary_var data(new XDT_Binary(static_cast<CORBA::ULong>(maxLength)));
    if (data->maximum() < static_cast<CORBA::ULong>(maxLength)) throw CORBA::NO_MEMORY();
    // The length is set before the receive so that data[0] exists, and is brought down to the
    // octets received afterwards.
    data->length(static_cast<CORBA::ULong>(minLength));
    const int32_t n = receive(&data[0], static_cast<uint32_t>(minLength));
    if (n < 0) {
        logLine(netlog::kError, "SocketImpl::read() - nxd_read failed!\n");
        throw NetComponents_TransportException::network("Network Read Failed", conn_->error.oserr);
    }
    data->length(static_cast<CORBA::ULong>(n));
    return data._retn();
}

void SocketImpl::writeFromBuffer(CORBA::Long length, const XDT_Binary &buffer) {
    if (!isOpen_ || length < 1) return;
    size_t size = 0;
    const unsigned char *source = handed_buffer(buffer, &size);
    // Too great a length is refused, not cut as in readIntoBuffer: a shortened write would drop
    // part of the caller's data unnoticed.
    if (!source || static_cast<size_t>(length) > size) {
        logLine(netlog::kError, "SocketImpl::writeFromBuffer() - bad buffer.");
        throw NetComponents_TransportException::network("Write: Bad Input Arguments", 0);
    }
    if (nxd_write(conn_->driverHandle, conn_->endpoint, source, static_cast<uint32_t>(length), 0, &conn_->error) <
        0) {
        logLine(netlog::kError, "SocketImpl::writeFromBuffer() - nxd_write failed!\n");
        throw NetComponents_TransportException::network("Network Write Failed", conn_->error.oserr);
    }
}

// Sends the octets of the sequence itself; writeFromBuffer instead takes a handle that names the
// memory to send.
void SocketImpl::write(const XDT_Binary &data) {
    if (!isOpen_ || data.length() == 0) return;
    if (nxd_write(conn_->driverHandle, conn_->endpoint, data.get_buffer(), data.length(), 0, &conn_->error) < 0) {
        logLine(netlog::kError, "SocketImpl::write() - nxd_write failed!\n");
        throw NetComponents_TransportException::network("Network Write Failed", conn_->error.oserr);
    }
}
