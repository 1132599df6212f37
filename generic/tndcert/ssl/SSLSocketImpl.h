// SSLSocketImpl: the servant of QelSecurityInternal::SSLSocket, one client
// SSL connection over TCP.  It holds its connection descriptor and the
// Rylex error record that every Rylex call made for it fills.  A socket is
// used by one client at a time; its methods take no lock of their own.
#ifndef SSLSOCKETIMPL_H
#define SSLSOCKETIMPL_H

#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_InvalidValueException.h"
#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_SSLException.h"
#include "QelSecurity_SSLSessionInfo.h"
#include "QelSecurity_TransportException.h"
#include "SSLSocketDesc.h"
#include "rlx.h"

class SSLSocketImpl {
public:
    // Starts the layer (its result is looked at by Open and the property
    // calls) and copies the SSL service provider's settings.  When memory
    // runs out the socket has no descriptor.
    SSLSocketImpl();
    // Closes the connection (Close(false)).
    ~SSLSocketImpl();
    SSLSocketImpl(const SSLSocketImpl &) = delete;
    SSLSocketImpl &operator=(const SSLSocketImpl &) = delete;

    // ---- IDL operations ----------------------------------------------------
    void open(const char *host, const char *port, CORBA::Boolean unused);
    void close(CORBA::Boolean force);
    void readIntoBuffer(CORBA::Long &length, const QelSecurity_OctetSeq &address);
    void writeFromBuffer(CORBA::Long length, const QelSecurity_OctetSeq &address);
    QelSecurity_OctetSeq *read(CORBA::Long minimum, CORBA::Long maximum);
    void write(const QelSecurity_OctetSeq &data);
    // The public view of the connection's session information (a new
    // proxy, the caller's); "Security session not established." when the
    // socket has none.
    QelSecurity_SSLSessionInfo *getSessionInfo();
    // The previous value (a new string; "" for pin and entrustPassword).
    char *setProperty(const char *name, const char *value);
    char *getProperty(const char *name);

    // ---- Methods -----------------------------------------------------------
    // Connects and runs the handshake.  A failed open leaves the socket as
    // it was before, so that a later open tries again.
    void Open(const char *host, const char *port);
    void PostOpen();
    // Ends the Rylex session and the TCP connection and frees the
    // descriptor; a socket without one is left alone.  Never fails.
    void Close(bool force);
    QelSecurity_OctetSeq *Read(CORBA::Long minimum, CORBA::Long maximum);
    void ReadIntoBuffer(CORBA::Long &length, const QelSecurity_OctetSeq &address);
    void Write(const QelSecurity_OctetSeq &data);
    void WriteFromBuffer(CORBA::Long length, const QelSecurity_OctetSeq &address);
    void allocRLXProfile();
    void connectTransport(const char *host, const char *port);
    void openRLXSession();
    // The CONNECT exchange with the web proxy on the connected endpoint;
    // raises QelSecurity::TransportException or CORBA::NO_MEMORY.
    void _orv__setup_tunnel(const char *host, const char *port);

    // The property table: a get (set false) or a set; answers a new string.
    char *propertyHandler(const char *name, const char *value, bool set);

    // ---- Caches --------------------------------------------------------------
    // Stores the session's Rylex session ID under its host and port.
    void putSessionID();
    // A copy of the newest cached session-ID entry for host and port (the
    // texts given to open) whose settings equal the socket's in every field,
    // or null.  The copy is the caller's (freeSSLSocketDesc); its profile is
    // the cache's shared descriptor, on which one Rylex profile reference was
    // taken for the socket.  The cache may drop its own entry at any time.
    SSLSocketDesc *getSessionID(const char *host, const char *port);
    // Stores the socket's profile descriptor in the profile cache, which
    // then owns it (when the cache is full it stays the socket's).
    void putProfileDesc();
    // The cached profile descriptor of the socket's settings, or null; on a
    // hit one profile reference is taken for the socket.
    ProfDesc *getProfileDesc();
    ProfDesc *profileHTHandler(const char *mode);

    // ---- Session information ----------------------------------------------
    // Builds a session record for a handshake under way, with the peer
    // chain of count entries (reversed when reverse is 1), and makes it the
    // descriptor's session information.  1 on success, 0 on failure.
    static int createSSLSessionInfo(SSLSocketDesc *desc, int reverse, uint32_t count, const RLX_BUFFER *chain);

    // ---- Exceptions --------------------------------------------------------
    // Fills e: text (none: "") followed by ":" and Rylex's text for the
    // error record, and the record's four numbers (all -1 without one);
    // traces it.
    void setException(QelSecurity_SSLException &e, const RLX_ERROR *error, const char *text);
    // Fills e: the empty message and the record's OS error (0 without one);
    // traces it.
    void setTransportException(QelSecurity_TransportException &e, const NET_DRVERR *error);
    // setException, then throws.
    [[noreturn]] void raiseSSL(const RLX_ERROR *error, const char *text);

    SSLSocketDesc *descriptor() const { return descriptor_; }
    const RLX_ERROR &error() const { return error_; }

private:
    // Open's steps after its checks: a cached session ID or profile, the
    // retry with the socket's own profile descriptor own, or a new
    // connection.
    void openConnection(const char *host, const char *port, ProfDesc *own);
    // After a failed open: ends the Rylex session and the TCP connection,
    // gives back a cached profile and the Rylex profile the open made, and
    // clears what the open put into the descriptor (its session
    // information, which describes the failed handshake, stays).
    void abandonOpen(ProfDesc *own);
    // Ends the descriptor's Rylex session, if any (a second attempt when
    // the first fails; neither is reported).
    void dropRLXSession();

    SSLSocketDesc *descriptor_ = nullptr;
    RLX_ERROR error_{};
};

#endif  // SSLSOCKETIMPL_H
