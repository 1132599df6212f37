// The ORB's IIOP-over-SSL socket: the configuration record the ORB fills
// and the connection record this library hands back, with its table of
// five operations.  Both are laid out for 64 bits: every pointer takes its
// natural size and alignment.
#ifndef ORVIIOPSSOCKET_H
#define ORVIIOPSSOCKET_H

#include "orv.h"

#include <cstdint>

class QelSecurityInternal_SSLSocket;

// The ORB's IIOP-over-SSL configuration; only the fields named here are
// read by the library.  A null text is a setting not configured.
struct OrvIIOPSConfig {
    uint32_t orb_words[16];  // the ORB's own
    const char *userdata;
    const char *pin;
    const char *qop;
    uint32_t orb_word19;
    uint32_t orb_word20;
    const char *certificateLabel;
    uint32_t useEntrustId;  // not 0: an Entrust identity
    const char *entrustIniFile;
    const char *entrustUserProfile;
    const char *entrustPassword;
    const char *webProxyHost;
    uint32_t webProxyPort;  // the low 16 bits are the port
    const char *httpExtraHeader;
};

// A buffer of a read or write: the count read or the length to write, and
// the octets.
struct OrvIIOPSBuffer {
    uint32_t count;
    unsigned char *data;
};

struct OrvIIOPSSocket;

struct OrvIIOPSSocket_ops_t {
    // Closes the connection and frees the record.
    void (*close)(OrvIIOPSSocket *socket);
    // Reads exactly length octets into the buffer; the count goes into it.
    void (*read)(void *unused1, OrvIIOPSSocket *socket, OrvIIOPSBuffer *buffer, uint32_t length, void *unused2);
    // Writes the buffer's count octets.
    void (*write)(OrvIIOPSSocket *socket, OrvIIOPSBuffer *buffer);
    // A new reference to the session information (the caller's), or null.
    OrvObjectRef *(*getSSLSessionInfo)(OrvIIOPSSocket *socket);
    // Opens the same record again with the configuration.
    void (*reconnect)(const OrvIIOPSConfig *config, OrvIIOPSSocket *socket);
};

// The connection record.  error is 0 while the connection is usable;
// otherwise a failure code (7 a refused property, 11 no usable address,
// 0x10007 transport, 0x20007 SSL, 0x20000 SSL at the session information,
// 2 to 30 a CORBA system exception's code).
struct OrvIIOPSSocket {
    uint32_t error;
    const OrvIIOPSSocket_ops_t *ops;
    uint32_t reserved2;
    uint32_t reserved3;
    uint32_t hostLength;
    uint16_t port;
    char *address;  // "host port", owned by the record
    uint16_t cipherSuite;
    uint8_t clientAuth;  // 1 when the session used client authentication
    uint32_t reserved7;
    QelSecurityInternal_SSLSocket *socket;  // the SSL socket behind the record; null when none
};

extern "C" {
// A record connected to host and port with the configuration, or null
// (the failure is logged).
__attribute__((visibility("default"))) OrvIIOPSSocket *new_OrvIIOPSSocket(const OrvIIOPSConfig *config,
                                                                           const char *host, uint16_t port);
}

#endif  // ORVIIOPSSOCKET_H
