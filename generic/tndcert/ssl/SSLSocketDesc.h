// The SSL socket's two records: ProfDesc, the security settings that one
// Rylex profile stands for, and SSLSocketDesc, one connection (also the
// form of a session-ID cache entry).  Both live in ORB memory and are made
// filled with zeros; their texts are NUL-terminated ORB copies held with
// their length, absent as length 0 and null.
#ifndef SSLSOCKETDESC_H
#define SSLSOCKETDESC_H

#include "QelSecurityInternal_SSLSessionInfo.h"
#include "nxd.h"
#include "rlx.h"

#include <cstdint>

// A text of a record: length without the NUL, and the copy.
struct SSLText {
    uint32_t length;
    char *text;
};

// Octets of a record (a session ID, a PIN): length and an ORB block.
struct SSLOctets {
    uint32_t length;
    unsigned char *data;
};

// The security-profile descriptor: one per socket until it is cached,
// then shared and owned by the cache.
struct ProfDesc {
    ProfDesc *next;            // always null
    RLX_PROFILE profile;       // the Rylex profile; 0 until one is made
    int32_t owned;             // 1 while it belongs to one socket alone
    SSLText module;            // PKCS#11 module name
    SSLText tokenName;         // PKCS#11 token name
    SSLText qop;               // name of a predefined Rylex profile
    SSLText certificateLabel;  // label of the own certificate
    SSLText pin;               // PKCS#11 PIN (secret)
    int32_t useEntrustId;      // 1: an Entrust identity instead of the token
    SSLText entrustIniFile;
    SSLText entrustUserProfile;
    SSLText entrustPassword;  // secret
};

// The connection descriptor.  In a session-ID cache entry only next,
// profile, sessionID, reuseSession, host and port are set.
struct SSLSocketDesc {
    SSLSocketDesc *next;   // chain link inside a session-ID cache entry
    ProfDesc *profile;     // the socket's security settings
    RLX_SESSION session;   // 0 when none
    SSLOctets sessionID;   // offered for resumption, or read after the handshake
    int32_t reuseSession;  // 1: a cached session ID is offered or the handshake resumed
    SSLText userdata;
    uint32_t driverVersion;   // written by nxd_init
    NXD_EP *endpoint;         // allocated with the descriptor as parent
    uint32_t driverHandle;    // always 0
    NET_DRVERR *driverError;  // allocated with the descriptor as parent
    SSLText host;
    uint32_t port;
    QelSecurityInternal_SSLSessionInfo *sessionInfo;  // the connection's session information; null for nil
    SSLOctets loginData;   // the PIN the callback gave last (secret), with the descriptor as parent
    SSLText WebProxyHost;  // none: a direct connection
    uint32_t WebProxyPort;
    SSLText HttpExtraHeader;  // header lines for the proxy's CONNECT request (secret: may carry credentials)
    int32_t trustOutcome;     // what the trust check of the last handshake decided (SSLTrustOutcome)
};

// What the trust check decided on the peer of a handshake.
enum SSLTrustOutcome : int32_t {
    kTrustNone = 0,           // nothing that bears on the open: the chain verified, a lasting
                              // answer accepted it, or the check failed on its own
    kTrustAcceptedOnce = 1,   // accepted for this time only: the session is not kept for resumption
    kTrustRejectedByUser = 2  // the user's answer, given now or remembered, rejected it
};

// ---- Texts and octets of the records ------------------------------------

// Stores a copy of value (null: none), freeing the former text (wiped
// first for a secret).  false, the text unchanged, when memory runs out.
[[nodiscard]] bool sslTextSet(SSLText &text, const char *value, bool secret = false);
// Frees the text (wiped first for a secret) and leaves it absent.
void sslTextClear(SSLText &text, bool secret = false);
// The text, or "" when absent.
inline const char *sslTextOrEmpty(const SSLText &text) { return text.text ? text.text : ""; }
// True when both are absent or hold the same octets.
bool sslTextEqual(const SSLText &a, const SSLText &b);

// Stores a copy of length octets in a block that belongs to parent (null:
// a block of its own), freeing the former octets (wiped first for a
// secret).  false, unchanged, when memory runs out.
[[nodiscard]] bool sslOctetsSet(SSLOctets &octets, const void *data, uint32_t length, void *parent,
                                bool secret = false);
void sslOctetsClear(SSLOctets &octets, bool secret = false);

// ---- The records ------------------------------------------------------------

// A zeroed record in ORB memory, or null.
ProfDesc *newProfDesc();
SSLSocketDesc *newSSLSocketDesc();
// A new descriptor, owned, with copies of profile's settings and no Rylex
// profile; null when memory runs out.
ProfDesc *copyProfDesc(const ProfDesc &profile);
// Frees a profile descriptor and its texts (secrets wiped); its Rylex
// profile is not touched.  Null is ignored.
void freeProfDesc(ProfDesc *profile);
// Frees a descriptor with its texts, octets and records (the endpoint and
// driver error record go with it) and releases its session information;
// its profile descriptor and Rylex session are not touched.  Null is
// ignored.
void freeSSLSocketDesc(SSLSocketDesc *desc);

#endif  // SSLSOCKETDESC_H
