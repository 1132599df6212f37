// The IIOP-over-SSL socket: the ORB's connection record over one SSL
// socket component.  Its operations never raise: every failure is logged
// and written into the record's error word.
#include "OrvIIOPSSocket.h"

#include "QelSecurityInternal_SSLSocket.h"
#include "SSLServiceProviderImpl.h"
#include "qelhandles.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// These codes go into record->error, where 0 stands for no error. guarded picks among them by
// exception type. A system exception stores its own code instead, so the word can also hold values
// that are not listed here.
constexpr uint32_t kErrorProperty = 7;
constexpr uint32_t kErrorAddress = 11;
constexpr uint32_t kErrorTransport = 0x10007;
constexpr uint32_t kErrorSSL = 0x20007;
// Replaces kErrorSSL when the failure came from _getSSLSessionInfo, so a reader of the error word
// can tell that call from a failed open, read or write.
constexpr uint32_t kErrorSessionInfo = 0x20000;
// The longest host a record keeps (a reconnect reads it back).
constexpr size_t kMaxHost = 259;

const OrvAllocRecord kRecord = {0, "OrvIIOPSSocket*", __FILE__, __LINE__};
const OrvAllocRecord kAddressRecord = {0, "NET_BYTE*", __FILE__, __LINE__};

// Filled by the call_once in OrvIIOPSSocket_create before the first string_to_object, so later
// reads need no lock of their own.
CORBA::ORB_ptr g_orb = nullptr;

void OrvIIOPSSocket_close(OrvIIOPSSocket *record, int free_record);
void OrvIIOPSSocket_read(OrvIIOPSSocket *record, OrvIIOPSBuffer *buffer, uint32_t length);
void OrvIIOPSSocket_write(OrvIIOPSSocket *record, OrvIIOPSBuffer *buffer);
OrvObjectRef *_getSSLSessionInfo(OrvIIOPSSocket *record);
void OrvIIOPSSocket_reconnect(const OrvIIOPSConfig *config, OrvIIOPSSocket *record);

// The table's close gives up the whole record, hence the 1. A reconnect closes with 0 instead,
// because it goes on using the same record.
void closeEntry(OrvIIOPSSocket *record) { OrvIIOPSSocket_close(record, 1); }
// Adapts the table's read signature to OrvIIOPSSocket_read; the first and last pointers are not
// used.
void readEntry(void *, OrvIIOPSSocket *record, OrvIIOPSBuffer *buffer, uint32_t length, void *) {
    OrvIIOPSSocket_read(record, buffer, length);
}

// Filled by position, so the order here must stay that of the fields in OrvIIOPSSocket_ops_t.
const OrvIIOPSSocket_ops_t OrvIIOPSSocket_ops = {closeEntry, readEntry, OrvIIOPSSocket_write, _getSSLSessionInfo,
                                                 OrvIIOPSSocket_reconnect};

// A null value leaves the property untouched, which lets configureAndOpen pass optional config
// fields without testing them. The text that the socket returns is owned by the String_var and
// freed here.
void setProperty(QelSecurityInternal_SSLSocket *socket, const char *name, const char *value) {
    if (!value) return;
    CORBA::String_var previous(socket->setProperty(name, value));
}

// Configures and opens the record's socket; raises what the socket raises.
void configureAndOpen(const OrvIIOPSConfig *config, OrvIIOPSSocket *record, const char *host, uint16_t port) {
    // The properties are set before open at the end, so the connection is made with them. With a
    // null config the socket opens on its own settings.
    QelSecurityInternal_SSLSocket *s = record->socket;
    if (config) {
        setProperty(s, "pin", config->pin);
        const char *qop = config->qop;
        // Three sources in turn: the config, the provider's setting, then the default. A provider
        // setting of "tndpks_none" counts as not set, so a null config->qop then ends in
        // getDefaultSSLQop. An empty config->qop is not null: it stops the search, and the test
        // below then leaves the property unset.
        if (!qop) {
            qop = getSSLServiceProviderQop();
            if (!qop || std::strcmp(qop, "tndpks_none") == 0) qop = getDefaultSSLQop();
        }
        if (qop && *qop) setProperty(s, "qop", qop);
        setProperty(s, "certificateLabel", config->certificateLabel);
        setProperty(s, "userdata", config->userdata);
        if (config->useEntrustId == 0) {
            setProperty(s, "entrustIniFile", config->entrustIniFile);
        } else {
            // The ini file is passed in both branches; the user profile and the password go to the
            // socket only when useEntrustId is not 0.
            setProperty(s, "useEntrustId", "true");
            setProperty(s, "entrustIniFile", config->entrustIniFile);
            setProperty(s, "entrustUserProfile", config->entrustUserProfile);
            setProperty(s, "entrustPassword", config->entrustPassword);
        }
        if (config->webProxyHost) {
            setProperty(s, "WebProxyHost", config->webProxyHost);
            char proxy_port[16];
            // Just the low 16 bits are sent: a webProxyPort of 80 gives "80", and 65616 gives "80"
            // as well.
            std::snprintf(proxy_port, sizeof proxy_port, "%u", unsigned(config->webProxyPort & 0xffff));
            setProperty(s, "WebProxyPort", proxy_port);
            setProperty(s, "HttpExtraHeader", config->httpExtraHeader);
        }
    }
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%d", int(port));
    s->open(host, port_text, false);
}

// Builds the record's address text "host port", reusing its block when
// large enough; false when memory runs out.
bool setAddress(OrvIIOPSSocket *record, const char *host, uint16_t port) {
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%u", unsigned(port));
    // The blank and the terminator need 2 of the 6 extra octets. For "host1" and 443 this asks for
    // 5 + 3 + 6 = 14, while "host1 443" with its terminator takes 10.
    const size_t needed = std::strlen(host) + std::strlen(port_text) + 6;
    if (!record->address || OrvMemory_size(record->address) < needed) {
        // The new block is obtained before the old one is freed, so when memory runs out the
        // record keeps its former address.
        char *fresh = static_cast<char *>(OrvMemory__alloc(&kAddressRecord, needed, nullptr));
        if (!fresh) return false;
        OrvMemory__free(record->address, 1);
        record->address = fresh;
    }
    // OrvIIOPSSocket_reconnect takes this text apart at its last blank, so a change of the format
    // must be made there too.
    std::snprintf(record->address, OrvMemory_size(record->address), "%s %s", host, port_text);
    return true;
}

// Runs a call on the record's socket; a failure is logged after start (a
// system exception after systemStart) and written into the record.
template <class Call>
void guarded(OrvIIOPSSocket *record, const char *start, const char *systemStart, Call &&call) {
    try {
        call();
    } catch (const QelSecurity_SSLException &e) {
        OrvORB_log("%s: Security error: \"%s\", (%d,%d,%d,%d)", start, e.message.in(), int(e.rlxerr), int(e.proterr),
                   int(e.drverr), int(e.oserr));
        record->error = kErrorSSL;
    } catch (const QelSecurity_TransportException &e) {
        OrvORB_log("%s: Transport error: \"%s\", (%d)", start, e.message.in(), int(e.code));
        record->error = kErrorTransport;
    } catch (const QelSecurity_InvalidPropertyException &e) {
        OrvORB_log("%s: Invalid Property set: \"%s\", property: \"%s\"", start, e.message.in(), e.property.in());
        record->error = kErrorProperty;
    } catch (const QelSecurity_InvalidValueException &e) {
        OrvORB_log("%s: Invalid value set: \"%s\", value: \"%s\"", start, e.message.in(), e.value.in());
        record->error = kErrorProperty;
    } catch (const CORBA::SystemException &e) {
        OrvORB_log("%s.: Caught CORBA System Exception: \"%s\", (%d)", systemStart, e.name(), int(e.code()));
        // A system exception with code 0 is stored as ORV_UNKNOWN, since a 0 in the error word
        // would read as success.
        record->error = e.code() != 0 ? uint32_t(e.code()) : uint32_t(ORV_UNKNOWN);
    }
}

// A call after the open: every failure is logged after start.
template <class Call>
void transfer(OrvIIOPSSocket *record, const char *start, Call &&call) {
    guarded(record, start, start, call);
}

// Serves both the first connect and the reconnect. With create true it allocates the record and
// returns null on failure, having freed what it made. With create false it works on the caller's
// record and returns it even after a failure, with the reason in record->error.
OrvIIOPSSocket *OrvIIOPSSocket_create(const OrvIIOPSConfig *config, const char *host, uint16_t port, bool create,
                                      OrvIIOPSSocket *record) {
    static std::once_flag once;
    try {
        // When ORB_init raises, the once_flag stays unset, so the next call tries again instead of
        // going on with a null g_orb.
        std::call_once(once, [] {
            int argc = 0;
            g_orb = CORBA::ORB_init(argc, nullptr, "");
        });
    } catch (const CORBA::SystemException &e) {
        OrvORB_log("new_OrvIIOPSSocket: failed.: Caught CORBA System Exception: \"%s\", (%d)", e.name(),
                   int(e.code()));
        if (record) record->error = uint32_t(e.code());
        return create ? nullptr : record;
    }
    if (port == 0) OrvORB_log("new_OrvIIOPSSocket: Invalid port \"%d\"", int(port));
    if (create) {
        record = static_cast<OrvIIOPSSocket *>(OrvMemory__alloc(&kRecord, sizeof(OrvIIOPSSocket), nullptr));
        if (!record) return nullptr;
        // The zeroed record has a nil socket, a null address and error 0, which the release of the
        // former socket, setAddress and the error test at the end rely on.
        std::memset(record, 0, sizeof *record);
        record->ops = &OrvIIOPSSocket_ops;
    } else {
        if (!record) return nullptr;
        // moveOctets and _getSSLSessionInfo refuse to work while an error is set, so a reused
        // record must start from 0 or it would stay dead after a good reconnect.
        record->error = 0;
    }
    if (!host) host = "";
    char start[1024];
    // The precision 259 equals kMaxHost. An overlong host is cut in the log text, which leaves
    // room for the port.
    std::snprintf(start, sizeof start, "new_OrvIIOPSSocket: failed. %.259s/%d", host, int(port));
    guarded(record, start, "new_OrvIIOPSSocket: failed", [&] {
        qel_stub::Proxy<CORBA::Object> object(
            g_orb->string_to_object("pseudo://cpp/libqelsecsrv/QelSecurityInternal/SSLSocket"));
        if (CORBA::is_nil(object.get())) {
            OrvORB_log("%s: no SSL socket component", start);
            record->error = ORV_OBJECT_NOT_EXIST;
        } else {
            // The record owns one reference to its socket. The former one is released before
            // _narrow's new reference overwrites it; on a new record, or after a close, it is nil.
            CORBA::release(record->socket);
            record->socket = QelSecurityInternal_SSLSocket::_narrow(object.get());
            if (CORBA::is_nil(record->socket)) {
                OrvORB_log("%s: no SSL socket component", start);
                record->error = ORV_INV_OBJREF;
            } else if (std::strlen(host) > kMaxHost) {
                // Tested before the open, so a connected record has a host that the reconnect
                // accepts: 259 characters pass, 260 end in kErrorAddress.
                OrvORB_log("%s: host too long", start);
                record->error = kErrorAddress;
            } else {
                configureAndOpen(config, record, host, port);
                // Reached only when the open did not raise; until then hostLength and port keep
                // their former values.
                record->hostLength = uint32_t(std::strlen(host));
                record->port = port;
                if (!setAddress(record, host, port)) {
                    OrvORB_log("%s: Caught CORBA System Exception: \"%s\", (%d)", start, "CORBA::NO_MEMORY",
                               int(ORV_NO_MEMORY));
                    record->error = ORV_NO_MEMORY;
                } else {
                    CORBA::String_var auth(record->socket->getProperty("isClientAuthUsed"));
                    if (rlx_unsignstricmp(auth.in(), "true") == 0) record->clientAuth = 1;
                    CORBA::String_var suite(record->socket->getProperty("numericCiphersuite"));
                    unsigned long code = 0;
                    // The property is decimal text, of which the low 16 bits are kept: "47" is
                    // stored as 47. Text without a number counts as an SSL failure although the
                    // open succeeded, and in create mode the connection is then closed again
                    // below.
                    if (suite.in() && std::sscanf(suite.in(), "%lu", &code) == 1) {
                        record->cipherSuite = uint16_t(code & 0xffff);
                    } else {
                        OrvORB_log("Invalid ciphersuite value retrieved: '%s'", suite.in() ? suite.in() : "");
                        record->error = kErrorSSL;
                    }
                }
            }
        }
    });
    // In create mode nobody else holds the record yet, so it is closed and freed here. A reconnect
    // skips this, because its caller still owns the record.
    if (create && record->error != 0) {
        OrvIIOPSSocket_close(record, 1);
        return nullptr;
    }
    return record;
}

void OrvIIOPSSocket_close(OrvIIOPSSocket *record, int free_record) {
    if (!record) {
        OrvORB_log("OrvIIOPSSocket_close: js is NULL");
        return;
    }
    if (!CORBA::is_nil(record->socket)) {
        try {
            // The inner handlers answer an SSL or transport failure with close(true). What that
            // second close raises is not caught by its sibling handlers but by the outer try, so
            // the release below is still reached.
            try {
                record->socket->close(false);
            } catch (const QelSecurity_SSLException &) {
                record->socket->close(true);
            } catch (const QelSecurity_TransportException &) {
                record->socket->close(true);
            }
        } catch (const CORBA::SystemException &e) {
            OrvORB_log("OrvIIOPSSocket_close: failed.: Caught CORBA System Exception: \"%s\", (%d)", e.name(),
                       int(e.code()));
        } catch (...) {
        }
    }
    CORBA::release(record->socket);
    // With the pointer cleared, a second close skips the socket, and a read or write ends in
    // INV_OBJREF instead of using a released reference.
    record->socket = nullptr;
    if (free_record) {
        OrvMemory__free(record->address, 1);
        OrvMemory__free(record, 1);
    }
}

// A read or write of length octets at the buffer, named to the socket by a
// hand-over handle; nullRecord is logged when there is no record.
template <class Move>
void moveOctets(OrvIIOPSSocket *record, OrvIIOPSBuffer *buffer, uint32_t length, const char *nullRecord,
                const char *start, Move &&move) {
    if (!record) {
        OrvORB_log("%s", nullRecord);
        return;
    }
    // An error sticks: after one failed transfer, further reads and writes return at once until a
    // reconnect resets the word.
    if (record->error != 0 || !buffer) return;
    transfer(record, start, [&] {
        // Raised inside the lambda so that guarded logs it and writes its code into the record, as
        // with a failure of the socket itself.
        if (CORBA::is_nil(record->socket)) throw CORBA::INV_OBJREF();
        // The lease lives to the end of the lambda and so covers the whole of move; the handle
        // must not be kept beyond it.
        qel_handles::BufferLease<QelSecurity_OctetSeq> lease(buffer->data, length);
        if (!lease.ok(buffer->data)) throw CORBA::NO_MEMORY();
        move(lease.wire());
    });
}

void OrvIIOPSSocket_read(OrvIIOPSSocket *record, OrvIIOPSBuffer *buffer, uint32_t length) {
    moveOctets(record, buffer, length, "OrvIIOPSSocket_read: sslSocket is NULL", "OrvIIOPSSocket_read: failed",
               [&](const QelSecurity_OctetSeq &handle) {
                   // count goes in as the wished length, and what it holds after the call becomes
                   // buffer->count. If the call raises, buffer->count keeps its old value.
                   CORBA::Long count = CORBA::Long(length);
                   record->socket->readIntoBuffer(count, handle);
                   buffer->count = uint32_t(count);
               });
}

void OrvIIOPSSocket_write(OrvIIOPSSocket *record, OrvIIOPSBuffer *buffer) {
    // The length is needed before moveOctets tests the buffer, so a null buffer gives 0 here and
    // is turned away there.
    const uint32_t length = buffer ? buffer->count : 0;
    moveOctets(record, buffer, length, "OrvIIOPSSocket_write: js is NULL", "OrvIIOPSSocket_write: failed",
               [&](const QelSecurity_OctetSeq &handle) {
                   record->socket->writeFromBuffer(CORBA::Long(length), handle);
               });
}

OrvObjectRef *_getSSLSessionInfo(OrvIIOPSSocket *record) {
    if (!record) {
        OrvORB_log("_getSSLSessionInfo: js is NULL");
        return nullptr;
    }
    if (record->error != 0 || CORBA::is_nil(record->socket)) return nullptr;
    OrvObjectRef *answer = nullptr;
    transfer(record, "_getSSLSessionInfo: failed", [&] {
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(record->socket->getSessionInfo());
        // The proxy drops its own reference when the lambda ends, so the caller gets a duplicate,
        // which it must release. Without session info the answer stays null and no error is set.
        answer = info ? OrvObjectRef_dup(info->_reference()) : nullptr;
    });
    if (record->error == kErrorSSL) record->error = kErrorSessionInfo;
    return record->error != 0 ? nullptr : answer;
}

void OrvIIOPSSocket_reconnect(const OrvIIOPSConfig *config, OrvIIOPSSocket *record) {
    if (!record) return;
    const char *address = record->address;
    // The last blank parts host and port: in "host1 443" it is at offset 5, giving "host1" and
    // 443. A missing address, an empty host or a port that is not a number sets kErrorAddress and
    // leaves the present socket as it is.
    const char *blank = address ? std::strrchr(address, ' ') : nullptr;
    unsigned long port = 0;
    if (!blank || blank == address || size_t(blank - address) > kMaxHost ||
        std::sscanf(blank + 1, "%lu", &port) != 1) {
        record->error = kErrorAddress;
        return;
    }
    // A copy is needed because setAddress may rewrite or free the very block that address points
    // into.
    const std::string host(address, size_t(blank - address));
    // The 0 keeps the record and its address block, which the create call below fills again.
    OrvIIOPSSocket_close(record, 0);
    OrvIIOPSSocket_create(config, host.c_str(), uint16_t(port & 0xffff), false, record);
}

}  // namespace

// The one entry with external linkage; the other operations are reached through record->ops. The
// caller owns the record and gives it back through the table's close. A null answer carries no
// code, so the reason is found only in the log.
extern "C" OrvIIOPSSocket *new_OrvIIOPSSocket(const OrvIIOPSConfig *config, const char *host, uint16_t port) {
    return OrvIIOPSSocket_create(config, host, port, true, nullptr);
}
