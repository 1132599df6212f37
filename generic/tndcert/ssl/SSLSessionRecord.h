// The SSL session record: what one SSL connection is, as the socket
// describes it to a session-information component, which owns the record
// once it was handed over.  Everything it points at is ORB memory that
// belongs to the record.
//
// Hand-over: a 4-octet QelSecurity::OctetSeq carrying a handle of the
// process's hand-over table (qelhandles.h, kind kSessionRecord), passed
// to setSSLSessionData.
#ifndef SSLSESSIONRECORD_H
#define SSLSESSIONRECORD_H

#include "QelSecurity_OctetSeq.h"
#include "SSLSocketDesc.h"
#include "rlx.h"

#include <cstdint>

struct _sslSessionInfo {
    char *host;  // copy of the descriptor's host
    int32_t port;
    int32_t reuseSession;       // 1 when the handshake resumed a session
    uint32_t cipherSuite;       // the negotiated suite's code
    int32_t ownCertCount;       // entries of ownCertChain
    int32_t peerCertCount;      // entries of peerCertChain
    char *certificateLabel;     // 128-byte buffer, only with client authentication
    RLX_BUFFER *ownCertChain;   // own certificate first; null without client authentication
    RLX_BUFFER *peerCertChain;  // the peer's certificate first; null when empty
    int32_t useEntrustId;
    char *entrustIniFile;      // only with useEntrustId
    char *entrustUserProfile;  // only with useEntrustId
    int32_t loginTimeout;      // always 0
    int32_t version;           // always 3
    char *userdata;
    char *tokenName;  // "Entrust" or "TANDOR"
};

// The size of a record's label buffer.
constexpr uint32_t kSessionLabelSize = 128;

// The standard name of an SSL cipher-suite code; "" for a code not in the
// table.
const char *cipherSuiteName(uint32_t code);

// A new zeroed record with the common fields of a connection: host, port
// and userdata of the descriptor, useEntrustId and, with it, the Entrust
// ini file and user profile of its profile, version 3, loginTimeout 0,
// tokenName; reuseSession as given.  Null when memory runs out.
_sslSessionInfo *newSSLSessionRecord(const SSLSocketDesc &desc, int32_t reuse_session);
// A copy of count chain entries (reversed when reverse is set) in blocks
// that belong to the record; false when memory runs out.
[[nodiscard]] bool copySessionChain(_sslSessionInfo *record, const RLX_BUFFER *chain, uint32_t count, bool reverse,
                                    RLX_BUFFER **out);
// Frees a record and all it points at; null is ignored.
void freeSSLSessionRecord(_sslSessionInfo *record);

// Hands record to a new session-information component, which becomes the
// descriptor's sessionInfo (releasing the one before).  The record is the
// component's from then on; when the hand-over fails it is freed here.
// Raises the ORB's system exception on failure.
void handOverSessionRecord(SSLSocketDesc *desc, _sslSessionInfo *record);

#endif  // SSLSESSIONRECORD_H
