// The process-wide layer under every SSL socket: its one-time start (the
// thread layer, one mutex and one ORB hash table per cache, the Rylex
// context with the socket's upcalls, the Rylex trace settings, the SSL
// service provider's start) and the caches through which a later
// connection reuses earlier work:
//
//   SessionIDHT    per "host:port", the SSL session IDs of earlier
//                  connections, newest first (guarded by SSLSessionIDMutex);
//   ProfileDescHT  per combination of security settings, one ProfDesc and
//                  its Rylex profile (profileDescMutex);
//   TrustHT        per peer (end-entity certificate and host), the lasting
//                  answer of the user's callback (trustMutex; the trust
//                  check holds it across its whole decision).
//
// Each cache is used only while its own mutex is held, and no two of these
// mutexes are ever held together.  Every cache is bounded by a limit below.
#ifndef SSLSOCKETLAYER_H
#define SSLSOCKETLAYER_H

#include "SSLSocketDesc.h"
#include "orv.h"
#include "qtk.h"
#include "rlx.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Session IDs kept per host and port; older ones are dropped.
constexpr size_t kMaxSessionIDsPerPeer = 4;
// Hosts and ports with session IDs; the peer stored longest ago goes first.
constexpr size_t kMaxSessionIDPeers = 1024;
// Cached profiles, one per combination of settings; once full, further
// combinations get profiles of their own that are not cached.
constexpr size_t kMaxCachedProfiles = 64;
// Trust decisions kept; the oldest goes first.
constexpr size_t kMaxTrustDecisions = 1024;

// The layer's start: 0 when the layer is usable (now or earlier), non-zero
// when its start failed (now or earlier).  Runs once per process; a thread
// that arrives while another runs it waits for that start's result.
int32_t sslSocketGlobalInit();

// What the start made; valid after a successful start.
struct SSLSocketLayer {
    qtk_mutex SSLSessionIDMutex = nullptr;
    qtk_mutex profileDescMutex = nullptr;
    qtk_mutex trustMutex = nullptr;
    OrvHashTable *SessionIDHT = nullptr;
    OrvHashTable *ProfileDescHT = nullptr;
    OrvHashTable *TrustHT = nullptr;
    RLX_CTX context = 0;
    int32_t contextShared = 0;  // 1: the process's common context is used
    RLX_INIT_TABLE upcallTable{};
};
const SSLSocketLayer &sslSocketLayer();

// Gives back the profile reference that the holder had and frees the
// descriptor when the holder owns it.  Null is ignored.
void dropProfDesc(ProfDesc *profile);

// The profile-descriptor cache's key of a profile: each text preceded by
// its length, so that no two different settings share a key.  It holds the
// PIN and the Entrust password: never trace it.
std::string profileKey(const ProfDesc &profile);

// The trust cache, for the trust check, which holds trustMutex around
// every call.  A key is the SHA-1 of the end-entity certificate's DER
// followed by the peer's host.
[[nodiscard]] bool trustCacheKey(const unsigned char *end_entity_der, uint32_t length, const char *host,
                                 std::string *key);
// The remembered answer (3 to 6), or 0 when none.
int32_t trustCacheGet(const std::string &key);
// Remembers an answer, dropping the oldest one when the cache is full.
// false when memory or the table failed.
[[nodiscard]] bool trustCachePut(const std::string &key, int32_t answer);

// Calls the layer start makes of the certificate store's hooks and of
// Rylex; tests put their own in place before the first start.
struct SSLSocketLayerCalls {
    int (*get_comn_ctx)(RLX_CTX *context, RLX_ERROR *error);
    int (*init)(RLX_CTX parent, uint32_t version, const RLX_INIT_TABLE *table, RLX_CTX *context, RLX_ERROR *error);
    int (*property)(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length, uint32_t *out_length,
                    RLX_ERROR *error);
};
void sslSocketLayerSetCalls(const SSLSocketLayerCalls &calls);

#endif  // SSLSOCKETLAYER_H
