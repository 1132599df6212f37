// The SSL socket layer's one-time start, the trust cache and the parts of
// the profile cache that need no socket.
#include "SSLSocketLayer.h"

#include "SSLServiceProviderImpl.h"
#include "SSLSocketUpcalls.h"
#include "kitcallbacks.h"
#include "tcrlx.h"
#include "tcutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// Brings up the process-wide state under the SSL sockets once and keeps its result for later
// callers. The start makes the mutexes and tables first, then obtains the Rylex context, applies
// the trace settings from the environment and ends with the service provider's start. The rest is
// cache support: building keys for profiles and trust answers, giving back profile references, and
// storing answers with a queue that records their age. The trust functions take no lock themselves
// and depend on the caller holding trustMutex.
SSLSocketLayer g_layer;

// Allocated once and never destroyed, so it can still be locked while static objects are being
// torn down at exit.
std::mutex &startMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
// Both values are guarded by startMutex; g_result means nothing until g_started is true.
bool g_started = false;
int32_t g_result = 0;

// Read without a lock by the start, so a replacement must be in place before the first call of
// sslSocketGlobalInit.
SSLSocketLayerCalls g_calls = {rlx_get_comn_ctx, rlx_init, rlx_property};

// The keys of TrustHT in the order they were stored, for dropping the
// oldest; used under trustMutex only.
std::deque<std::string> &trustOrder() {
    static std::deque<std::string> *d = new std::deque<std::string>;
    return *d;
}

// Borrows the string's octets, so the string must outlive the returned key. The explicit length
// matters because a raw digest may contain zero octets.
OrvHashKey keyOf(const std::string &key) { return OrvHashKey{CORBA_ULong(key.size()), key.data()}; }

// Stops at the first step that fails. The caller keeps that result, so the steps are not tried
// again in this process.
int32_t runStart() {
    // The trust check digests certificates with the toolkit, also in a
    // process that registers no certificate component.
    KitInstallCallbacks();
    qtk_init();
    if (qtk_mutex_alloc(&g_layer.SSLSessionIDMutex, "") != 0) return 1;
    if (qtk_mutex_alloc(&g_layer.profileDescMutex, "") != 0) return 1;
    if (qtk_mutex_alloc(&g_layer.trustMutex, "") != 0) return 1;
    if (!(g_layer.SessionIDHT = new_OrvHashTable())) return 1;
    if (!(g_layer.ProfileDescHT = new_OrvHashTable())) return 1;
    if (!(g_layer.TrustHT = new_OrvHashTable())) return 1;

    // Both hooks must succeed before a Rylex context is requested.
    if (tc__rlxPreInitHook2() != 1 || tc__rlxPreInitHook() != 1) return 1;

    RLX_INIT_TABLE &table = g_layer.upcallTable;
    table = RLX_INIT_TABLE{};
    table.length = RLX_INIT_TABLE_LENGTH;
    table.alloc = SSLSocketMallocUpcall;
    table.free = SSLSocketFreeUpcall;
    table.realloc = SSLSocketReallocUpcall;
    table.read = ReadUpcall;
    table.write = writeUpcall;
    table.trust = TrustCheck;

    RLX_ERROR error{};
    RLX_CTX context = 0;
    // A context the process already shares is preferred. The upcall table filled above is passed
    // to Rylex only in the other branch, where a context is created.
    if (g_calls.get_comn_ctx(&context, &error) == 1) {
        g_layer.contextShared = 1;
    } else {
        // Clears what the failed lookup left, so that the log shows only the errors of init.
        error = RLX_ERROR{};
        if (g_calls.init(0, RLX_VERSION, &table, &context, &error) != 1) {
            OrvORB_log("FATAL:SSLSocket: RLX init failed: rlxerr: %d, proterr: %d, drverr: %d, oserr: %d", error.rlxerr,
                       error.proterr, error.drverr, error.oserr);
            return 1;
        }
    }
    g_layer.context = context;
    if (tc__rlxPostInitHook(context, &error) != 1) return 1;

    // The flags are read as hexadecimal, so "1F" means 31. The trace file is looked at only when
    // the flags variable is set, and a setting that Rylex refuses fails the whole start.
    if (const char *flags_text = std::getenv("SSLSOCKET_RLX_TRACE_FLAGS")) {
        int32_t flags = int32_t(std::strtol(flags_text, nullptr, 16));
        if (g_calls.property(context, RLX_MODE_SET, RLX_PROP_TRACE_FLAGS, &flags, sizeof flags, nullptr, &error) != 1)
            return 1;
        if (const char *file = std::getenv("SSLSOCKET_RLX_TRACE_FILE")) {
            if (g_calls.property(context, RLX_MODE_SET, RLX_PROP_TRACE_FILE, const_cast<char *>(file),
                                 RLX_LENGTH_NUL_TERMINATED, nullptr, &error) != 1)
                return 1;
        }
    }
    return SSLServiceProviderImpl::initGlobals(1);
}

// Writes "abc" as "3:abc" and an empty text as "0:". The pairs "ab","c" and "a","bc" thus stay
// apart, as "2:ab1:c" and "1:a2:bc".
void appendText(std::string &key, const SSLText &text) {
    key += std::to_string(text.length);
    key += ':';
    if (text.length) key.append(text.text, text.length);
}

}  // namespace

int32_t sslSocketGlobalInit() {
    std::lock_guard<std::mutex> lock(startMutex());
    if (g_started) return g_result;
    // Failure is recorded before the start runs: should runStart throw, later callers get 1
    // instead of running a half-done start again.
    g_result = 1;
    g_started = true;
    g_result = runStart();
    return g_result;
}

const SSLSocketLayer &sslSocketLayer() { return g_layer; }

void sslSocketLayerSetCalls(const SSLSocketLayerCalls &calls) { g_calls = calls; }

void dropProfDesc(ProfDesc *profile) {
    if (!profile) return;
    // The Rylex reference goes first, because the descriptor that holds its handle may be freed
    // below. A descriptor that is not owned stays allocated for the cache.
    if (profile->profile != 0) {
        RLX_ERROR error{};
        rlx_profile_drop(profile->profile, &error);
    }
    if (profile->owned) freeProfDesc(profile);
}

std::string profileKey(const ProfDesc &p) {
    std::string key;
    // Room for all of it at once, so that no copy of the secrets is left
    // behind in a buffer given up while the key grows.
    const SSLText *texts[] = {
        &p.module,         &p.tokenName, &p.qop, &p.certificateLabel, &p.pin, &p.entrustIniFile, &p.entrustUserProfile,
        &p.entrustPassword};
    // Twelve octets per text leave space for the length's digits and the colon; the initial 1 is
    // for the useEntrustId digit.
    size_t room = 1;
    for (const SSLText *t : texts) room += size_t(t->length) + 12;
    key.reserve(room);
    appendText(key, p.module);
    appendText(key, p.tokenName);
    appendText(key, p.qop);
    appendText(key, p.certificateLabel);
    appendText(key, p.pin);
    key += p.useEntrustId ? '1' : '0';
    appendText(key, p.entrustIniFile);
    appendText(key, p.entrustUserProfile);
    appendText(key, p.entrustPassword);
    return key;
}

// The digest always takes exactly 20 octets, so the host needs no separator. A null host gives a
// key of the digest alone.
bool trustCacheKey(const unsigned char *end_entity_der, uint32_t length, const char *host, std::string *key) {
    unsigned char digest[20];
    unsigned int digest_length = 0;
    if (!end_entity_der || length == 0) return false;
    if (tc_computeDigest(AlgInfoSHA1, end_entity_der, length, digest, sizeof digest, &digest_length) != 0 ||
        digest_length != 20)
        return false;
    try {
        key->assign(reinterpret_cast<const char *>(digest), 20);
        if (host) key->append(host);
    } catch (...) {
        return false;
    }
    return true;
}

int32_t trustCacheGet(const std::string &key) {
    if (!g_layer.TrustHT) return 0;
    OrvHashKey k = keyOf(key);
    const void *value = OrvHashTable_get(g_layer.TrustHT, &k);
    // 0 can stand for "none" because remembered answers are 3 to 6.
    return value ? *static_cast<const int32_t *>(value) : 0;
}

bool trustCachePut(const std::string &key, int32_t answer) {
    static const OrvAllocRecord record = {0, "CORBA_Long*", __FILE__, __LINE__};
    if (!g_layer.TrustHT) return false;
    OrvHashKey k = keyOf(key);
    // A known key is overwritten in place and keeps its position in the queue, so a new answer
    // does not make it younger.
    auto *stored = static_cast<int32_t *>(OrvHashTable_get(g_layer.TrustHT, &k));
    if (stored) {
        *stored = answer;
        return true;
    }
    std::deque<std::string> &order = trustOrder();
    try {
        // Queued before the table is touched, so a failure here leaves the table unchanged; a
        // failure in the table takes the entry off again. Queue and table must list the same keys,
        // or the limit would not hold.
        order.push_back(key);
    } catch (...) {
        return false;
    }
    auto *value = static_cast<int32_t *>(OrvMemory__alloc(&record, sizeof(int32_t), nullptr));
    if (!value || OrvHashTable_put(g_layer.TrustHT, &k, value) != 0) {
        OrvMemory__free(value, 1);
        order.pop_back();
        return false;
    }
    *value = answer;
    // With 1024 answers kept, the 1025th removes the one at the front. The new key is at the back
    // and so is not the one dropped.
    while (order.size() > kMaxTrustDecisions) {
        OrvHashKey oldest = keyOf(order.front());
        OrvMemory__free(OrvHashTable_remove(g_layer.TrustHT, &oldest), 1);
        order.pop_front();
    }
    return true;
}
