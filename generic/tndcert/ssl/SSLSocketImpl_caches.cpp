// The SSL socket's session-ID and profile-descriptor caches.
//
// A profile descriptor that a cache took over is never freed: sockets and
// session-ID entries share it.  Session-ID entries refer only to such
// descriptors, so dropping an entry frees the entry alone.
#include "SSLSocketImpl.h"

#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"
#include "SSLSocketTunnel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace {

// The text key of the session-ID cache.
std::string peerKey(const char *host, const char *port_text) {
    const int needed = std::snprintf(nullptr, 0, "%s:%s", host, port_text);
    std::string key(size_t(needed > 0 ? needed : 0), '\0');
    std::snprintf(&key[0], key.size() + 1, "%s:%s", host, port_text);
    return key;
}

std::string peerKey(const char *host, uint32_t port) {
    const int needed = std::snprintf(nullptr, 0, "%s:%d", host, int(port));
    std::string key(size_t(needed > 0 ? needed : 0), '\0');
    std::snprintf(&key[0], key.size() + 1, "%s:%d", host, int(port));
    return key;
}

OrvHashKey keyOf(const std::string &key) { return OrvHashKey{CORBA_ULong(key.size()), key.data()}; }

// Under SSLSessionIDMutex: the peers in the order they were first stored.
std::deque<std::string> &peerOrder() {
    static std::deque<std::string> *d = new std::deque<std::string>;
    return *d;
}

// Under profileDescMutex: how many descriptors the profile cache has
// taken over, those replaced under their key included.
size_t g_cachedProfiles = 0;
std::vector<ProfDesc *> &replacedProfiles() {
    static std::vector<ProfDesc *> *v = new std::vector<ProfDesc *>;
    return *v;
}

// Gives back an entry's profile reference and frees the entry.
void freeEntry(SSLSocketDesc *entry) {
    if (entry->profile && entry->profile->profile != 0) {
        RLX_ERROR error{};
        rlx_profile_drop(entry->profile->profile, &error);
    }
    entry->profile = nullptr;
    freeSSLSocketDesc(entry);
}

void freeChain(SSLSocketDesc *entry) {
    while (entry) {
        SSLSocketDesc *next = entry->next;
        freeEntry(entry);
        entry = next;
    }
}

// The cache entry fits a socket whose settings are the same in every
// field, secrets and label included (absent on both sides or equal).
bool fits(const ProfDesc &entry, const ProfDesc &socket) {
    return sslTextEqual(entry.module, socket.module) && sslTextEqual(entry.tokenName, socket.tokenName) &&
           entry.useEntrustId == socket.useEntrustId && sslTextEqual(entry.entrustIniFile, socket.entrustIniFile) &&
           sslTextEqual(entry.entrustUserProfile, socket.entrustUserProfile) && sslTextEqual(entry.qop, socket.qop) &&
           sslTextEqual(entry.pin, socket.pin) && sslTextEqual(entry.entrustPassword, socket.entrustPassword) &&
           sslTextEqual(entry.certificateLabel, socket.certificateLabel);
}

struct WipedKey {
    std::string text;
    ~WipedKey() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// The profile key holds the PIN and the Entrust password; the table copies
// its keys and never wipes them, so it is given the key's SHA-256 instead.
// Empty when the digest cannot be made.
std::string tableKeyOf(const std::string &profile_key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_Digest(profile_key.data(), profile_key.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char *>(digest), digest_len);
}

}  // namespace

void SSLSocketImpl::putSessionID() {
    SSLSocketDesc *desc = descriptor_;
    if (!desc || !desc->profile) return;
    const SSLSocketLayer &layer = sslSocketLayer();
    std::string key;
    try {
        key = peerKey(sslTextOrEmpty(desc->host), desc->port);
    } catch (...) {
        sslTrace("putSessionID: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    sslTrace("putSessionID: Key: %s", key.c_str());
    // An entry shares its profile descriptor with the profile cache; one
    // that the full cache left to the socket is not kept.
    if (desc->profile->owned) {
        sslTrace("putSessionID: profile not cached");
        return;
    }

    SSLSocketDesc *entry = newSSLSocketDesc();
    if (!entry || !sslTextSet(entry->host, desc->host.text)) {
        freeSSLSocketDesc(entry);
        sslTrace("putSessionID: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    entry->port = desc->port;
    entry->reuseSession = 1;
    if (rlx_profile_use(desc->profile->profile, &error_) != 1) {
        freeSSLSocketDesc(entry);
        raiseSSL(&error_, "putSessionID: profile Use failed");
    }
    entry->profile = desc->profile;
    unsigned char id[RLX_SESSION_TOKEN_LENGTH];
    uint32_t id_length = 0;
    if (rlx_sess_props(desc->session, RLX_MODE_GET, RLX_SESS_SESSION_ID, id, sizeof id, &id_length, &error_) != 1) {
        freeEntry(entry);
        raiseSSL(&error_, "putSessionID: RLX Session Props get SessionID");
    }
    if (!sslOctetsSet(entry->sessionID, id, id_length, entry)) {
        freeEntry(entry);
        sslTrace("putSessionID: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    traceSessionID(entry->sessionID.length, entry->sessionID.data);

    if (qtk_mutex_lock(layer.SSLSessionIDMutex) != 0) {
        freeEntry(entry);
        sslTrace("putSessionID: lock SSLSessionIDMutex failed");
        throw CORBA::NO_MEMORY();
    }
    OrvHashKey k = keyOf(key);
    SSLSocketDesc *dropped = nullptr;  // freed after the unlock
    auto *old = static_cast<SSLSocketDesc *>(OrvHashTable_get(layer.SessionIDHT, &k));
    bool stored = true;
    if (!old) {
        try {
            peerOrder().push_back(key);
        } catch (...) {
            stored = false;
        }
        if (stored && OrvHashTable_put(layer.SessionIDHT, &k, entry) != 0) {
            peerOrder().pop_back();
            stored = false;
        }
        if (!stored) {
            qtk_mutex_unlock(layer.SSLSessionIDMutex);
            sslTrace("putSessionID: HT_put failed");
            freeEntry(entry);
            throw CORBA::NO_MEMORY();
        }
        // The peer stored longest ago goes when there are too many.
        while (peerOrder().size() > kMaxSessionIDPeers) {
            OrvHashKey oldest = keyOf(peerOrder().front());
            auto *chain = static_cast<SSLSocketDesc *>(OrvHashTable_remove(layer.SessionIDHT, &oldest));
            peerOrder().pop_front();
            if (chain) {
                SSLSocketDesc *last = chain;
                while (last->next) last = last->next;
                last->next = dropped;
                dropped = chain;
            }
        }
    } else {
        OrvHashTable_remove(layer.SessionIDHT, &k);
        if (OrvHashTable_put(layer.SessionIDHT, &k, entry) != 0) {
            OrvHashTable_put(layer.SessionIDHT, &k, old);  // the older ones stay
            qtk_mutex_unlock(layer.SSLSessionIDMutex);
            sslTrace("put: failed");
            freeEntry(entry);
            throw CORBA::NO_MEMORY();
        }
        entry->next = old;  // newest first
        // Only the newest few of one peer are kept.
        SSLSocketDesc *keep = entry;
        for (size_t kept = 1; keep->next && kept < kMaxSessionIDsPerPeer; ++kept) keep = keep->next;
        dropped = keep->next;
        keep->next = nullptr;
    }
    qtk_mutex_unlock(layer.SSLSessionIDMutex);
    freeChain(dropped);
    sslTrace("putSessionID: succeeded");
}

SSLSocketDesc *SSLSocketImpl::getSessionID(const char *host, const char *port) {
    SSLSocketDesc *desc = descriptor_;
    if (!desc || !desc->profile || !host || !port) return nullptr;
    const SSLSocketLayer &layer = sslSocketLayer();
    std::string key;
    try {
        key = peerKey(sslPeerName(host).c_str(), port);
    } catch (...) {
        return nullptr;
    }
    if (qtk_mutex_lock(layer.SSLSessionIDMutex) != 0) return nullptr;
    OrvHashKey k = keyOf(key);
    const SSLSocketDesc *found = nullptr;
    for (auto *entry = static_cast<const SSLSocketDesc *>(OrvHashTable_get(layer.SessionIDHT, &k)); entry;
         entry = entry->next) {
        if (fits(*entry->profile, *desc->profile)) {
            found = entry;
            break;
        }
    }
    // The cache may drop its entry once unlocked: the caller gets a copy.
    SSLSocketDesc *copy = nullptr;
    if (found) {
        copy = newSSLSocketDesc();
        if (copy && sslTextSet(copy->host, found->host.text) &&
            sslOctetsSet(copy->sessionID, found->sessionID.data, found->sessionID.length, copy)) {
            copy->profile = found->profile;
            copy->port = found->port;
            copy->reuseSession = 1;
        } else {
            freeSSLSocketDesc(copy);
            copy = nullptr;
        }
    }
    qtk_mutex_unlock(layer.SSLSessionIDMutex);
    if (copy) {
        RLX_ERROR ignored{};
        rlx_profile_use(copy->profile->profile, &ignored);
    }
    return copy;
}

void SSLSocketImpl::putProfileDesc() {
    SSLSocketDesc *desc = descriptor_;
    if (!desc || !desc->profile) return;
    if (rlx_profile_use(desc->profile->profile, &error_) != 1) raiseSSL(&error_, "putProfileDesc: Profile Use failed");
    ProfDesc *stored = nullptr;
    try {
        stored = profileHTHandler("Set");
    } catch (...) {
        RLX_ERROR ignored{};
        rlx_profile_drop(desc->profile->profile, &ignored);
        throw;
    }
    if (stored) {
        stored->owned = 0;
    } else {
        RLX_ERROR ignored{};
        rlx_profile_drop(desc->profile->profile, &ignored);  // the full cache took nothing
    }
}

ProfDesc *SSLSocketImpl::getProfileDesc() { return profileHTHandler("Get"); }

ProfDesc *SSLSocketImpl::profileHTHandler(const char *mode) {
    SSLSocketDesc *desc = descriptor_;
    if (!desc || !desc->profile) return nullptr;
    const bool get = std::string(mode) == "Get";
    sslTrace("profileHTHandler: mode: %s", get ? "Get" : "Set");
    const SSLSocketLayer &layer = sslSocketLayer();
    std::string table_key;
    try {
        WipedKey key;
        key.text = profileKey(*desc->profile);
        table_key = tableKeyOf(key.text);
    } catch (...) {
        sslTrace("profileHTHandler: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    if (table_key.empty()) {
        sslTrace("profileHTHandler: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    if (qtk_mutex_lock(layer.profileDescMutex) != 0) {
        sslTrace("profileHTHandler: mutex lock failed");
        throw CORBA::NO_MEMORY();
    }
    OrvHashKey k = keyOf(table_key);
    auto *cached = static_cast<ProfDesc *>(OrvHashTable_get(layer.ProfileDescHT, &k));
    if (get) {
        qtk_mutex_unlock(layer.profileDescMutex);
        if (cached && rlx_profile_use(cached->profile, &error_) != 1)
            raiseSSL(&error_, "profileHTHandler: profile use failed");
        return cached;
    }
    if (g_cachedProfiles >= kMaxCachedProfiles) {
        qtk_mutex_unlock(layer.profileDescMutex);
        sslTrace("profileHTHandler: cache full");
        return nullptr;
    }
    // A descriptor replaced under its key stays alive: sockets and
    // session-ID entries may still use it.
    bool ok = true;
    if (cached) {
        try {
            replacedProfiles().push_back(cached);
        } catch (...) {
            ok = false;
        }
    }
    if (ok && OrvHashTable_put(layer.ProfileDescHT, &k, desc->profile) != 0) {
        if (cached) replacedProfiles().pop_back();
        ok = false;
    }
    if (ok) ++g_cachedProfiles;
    qtk_mutex_unlock(layer.profileDescMutex);
    if (!ok) {
        sslTrace("profileHTHandler: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    return desc->profile;
}
