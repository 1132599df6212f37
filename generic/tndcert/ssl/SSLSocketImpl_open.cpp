// The SSL socket's open: reuse of a cached session ID or profile, one
// retry with a fresh profile after an SSL failure, and the work after the
// handshake (caches, session record, session information).
#include "SSLSessionRecord.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"

#include <cstring>
#include <vector>

namespace {

const OrvAllocRecord kLabelRecord = {0, "char*", __FILE__, __LINE__};

// Copies the settings of a descriptor that are not its connection's.
bool copyConnectionSettings(const SSLSocketDesc &from, SSLSocketDesc &to) {
    to.WebProxyPort = from.WebProxyPort;
    return sslTextSet(to.userdata, from.userdata.text) && sslTextSet(to.WebProxyHost, from.WebProxyHost.text) &&
           sslTextSet(to.HttpExtraHeader, from.HttpExtraHeader.text);
}

}  // namespace

void SSLSocketImpl::open(const char *host, const char *port, CORBA::Boolean) { Open(host, port); }

void SSLSocketImpl::Open(const char *host, const char *port) {
    sslTrace("Open");
    if (sslSocketGlobalInit() != 0) throw CORBA::INITIALIZE();
    if (!descriptor_) raiseSSL(nullptr, "Open: No SSL descriptor available");
    if (descriptor_->session != 0 || descriptor_->endpoint) raiseSSL(nullptr, "Open: already open");
    if (!host) host = "";
    if (!port) port = "";
    ProfDesc *own = descriptor_->profile;
    try {
        openConnection(host, port, own);
    } catch (...) {
        abandonOpen(own);
        throw;
    }
}

void SSLSocketImpl::openConnection(const char *host, const char *port, ProfDesc *own) {
    bool cached = false;
    sslTrace("Open: Search SessionID HT");
    if (SSLSocketDesc *entry = getSessionID(host, port)) {
        cached = true;
        descriptor_->profile = entry->profile;
        entry->profile = nullptr;
        const bool copied =
            sslOctetsSet(descriptor_->sessionID, entry->sessionID.data, entry->sessionID.length, descriptor_);
        freeSSLSocketDesc(entry);
        if (!copied) throw CORBA::NO_MEMORY();
        descriptor_->reuseSession = 1;
    } else {
        sslTrace("Open: Search Profile Desc HT");
        if (ProfDesc *found = getProfileDesc()) {
            cached = true;
            descriptor_->profile = found;
        }
    }
    if (cached) {
        try {
            connectTransport(host, port);
            openRLXSession();
            PostOpen();
            dropProfDesc(own);
            if (descriptor_->sessionID.length) sslTrace("Open: using cached SessionID");
            return;
        } catch (const QelSecurity_SSLException &) {
            // The user's own rejection is final: a retry would ask again.
            if (descriptor_->trustOutcome == kTrustRejectedByUser) throw;
        }
        // The retry, with a profile of the socket's own.
        SSLSocketDesc *fresh = newSSLSocketDesc();
        if (!fresh || !copyConnectionSettings(*descriptor_, *fresh)) {
            freeSSLSocketDesc(fresh);
            throw CORBA::NO_MEMORY();
        }
        Close(true);
        fresh->profile = own;
        descriptor_ = fresh;
    }
    sslTrace("Open: New Connection");
    descriptor_->reuseSession = 0;
    allocRLXProfile();
    connectTransport(host, port);
    openRLXSession();
    PostOpen();
}

void SSLSocketImpl::abandonOpen(ProfDesc *own) {
    SSLSocketDesc *d = descriptor_;
    if (!d) return;
    sslTrace("Open: failed: the socket is left as before the open");
    dropRLXSession();
    if (d->endpoint) nxd_close(d->driverHandle, d->endpoint, 1, d->driverError);
    OrvMemory__free(d->endpoint, 1);
    OrvMemory__free(d->driverError, 1);
    d->endpoint = nullptr;
    d->driverError = nullptr;
    // A cached profile's reference goes back; the socket's own profile
    // gives up the Rylex profile this open made.
    if (d->profile != own) {
        dropProfDesc(d->profile);
        d->profile = own;
    }
    if (own->owned && own->profile != 0) {
        RLX_ERROR ignored{};
        rlx_profile_drop(own->profile, &ignored);
        own->profile = 0;
    }
    sslTextClear(d->host);
    d->port = 0;
    sslOctetsClear(d->sessionID);
    sslOctetsClear(d->loginData, true);
    d->reuseSession = 1;
    d->trustOutcome = kTrustNone;
    // The profile cache adopted the own descriptor before the open failed:
    // the socket takes a copy of its own again, so that a later open or a
    // set of a setting never changes the cached one.
    if (!own->owned) {
        ProfDesc *copy = copyProfDesc(*own);
        if (!copy) {
            Close(true);  // without memory for it the socket can only go
            return;
        }
        dropProfDesc(own);
        d->profile = copy;
    }
}

void SSLSocketImpl::PostOpen() {
    SSLSocketDesc *d = descriptor_;
    auto get = [&](uint32_t id, void *value, uint32_t length, const char *message) {
        if (rlx_sess_props(d->session, RLX_MODE_GET, id, value, length, nullptr, &error_) != 1)
            raiseSSL(&error_, message);
    };
    int32_t state = 0;
    get(RLX_SESS_STATE, &state, sizeof state, "PostOpen: RLX Session Props GET STATE");
    if (state != RLX_STATE_DATATRANSFER) raiseSSL(&error_, "PostOpen: Cannot cache session. RLX state != DATATRANSFER");
    if (d->profile->owned) putProfileDesc();
    int32_t old_session = 0;
    get(RLX_SESS_OLD_SESSION, &old_session, sizeof old_session, "PostOpen: Cannot determine if old session or not");
    d->reuseSession = old_session == 1 ? 1 : 0;
    sslTrace("PostOpen: Old Session: %s", old_session == 1 ? "TRUE" : "FALSE");
    // Every full handshake leaves its session ID for the next open to the
    // host and port, whichever profile it used; a resumed one keeps the ID
    // it offered, behind which the layer keeps the newest ticket.  A peer
    // accepted for this time only is asked again next time: its session
    // is not offered for resumption.
    if (old_session != 1) {
        if (d->trustOutcome == kTrustAcceptedOnce)
            sslTrace("PostOpen: peer accepted for this time only: session ID not cached");
        else
            putSessionID();
    }

    _sslSessionInfo *record = newSSLSessionRecord(*d, d->reuseSession);
    if (!record) {
        sslTrace("PostOpen: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    // The record is freed on every failure until it is handed over.
    struct Holder {
        _sslSessionInfo *r;
        ~Holder() { freeSSLSessionRecord(r); }
    } holder{record};

    uint32_t suite = 0;
    get(RLX_SESS_CIPHERSUITE, &suite, sizeof suite, "PostOpen: Cannot determine negotiate ciphersuite");
    record->cipherSuite = suite;
    sslTrace("me: %p: Negotiated CipherSuite: %s", static_cast<void *>(this), cipherSuiteName(suite));

    // A credential's chain, copied into the record.
    auto readChain = [&](RLX_CREDENTIAL credential, RLX_BUFFER **out, int32_t *count, const char *first,
                         const char *second) {
        std::vector<RLX_BUFFER> entries(1);
        uint32_t size = 0;
        if (rlx_cred_props(credential, RLX_MODE_GET, RLX_CRED_CHAIN, entries.data(), 1, &size, &error_) != 1) {
            if (error_.drverr != RLX_DRVERR_TOO_SMALL || size == 0) raiseSSL(&error_, first);
            entries.resize(size);
            if (rlx_cred_props(credential, RLX_MODE_GET, RLX_CRED_CHAIN, entries.data(), size, &size, &error_) != 1)
                raiseSSL(&error_, second);
        }
        if (size == 0) return;
        if (!copySessionChain(record, entries.data(), size, false, out)) {
            sslTrace("PostOpen: MemoryError");
            throw CORBA::NO_MEMORY();
        }
        *count = int32_t(size);
    };

    int32_t services = 0;
    get(RLX_SESS_SERVICES, &services, sizeof services, "PostOpen: Cannot determine RLX Services");
    if (services & 1) {
        record->certificateLabel = static_cast<char *>(OrvMemory__alloc(&kLabelRecord, kSessionLabelSize, nullptr));
        if (!record->certificateLabel) {
            sslTrace("PostOpen: MemoryError");
            throw CORBA::NO_MEMORY();
        }
        std::memset(record->certificateLabel, 0, kSessionLabelSize);
        if (d->profile->useEntrustId != 1) {
            uint32_t length = 0;
            if (rlx_profile_props(d->profile->profile, RLX_MODE_GET, RLX_PROF_KEY_CONT_NAME, record->certificateLabel,
                                  kSessionLabelSize - 1, &length, &error_) != 1)
                raiseSSL(&error_, "PostOpen: Cannot determine Certificate Label");
            record->certificateLabel[length < kSessionLabelSize ? length : kSessionLabelSize - 1] = '\0';
        }
        RLX_CREDENTIAL own = 0;
        get(RLX_SESS_OWN_CRED, &own, sizeof own, "PostOpen: Cannot retrieve Credential Handle");
        readChain(own, &record->ownCertChain, &record->ownCertCount, "PostOpen: Cannot get our X509 Certificate",
                  "PostOpen: Cannot get our X509 Certificate");
    }
    RLX_CREDENTIAL peer = 0;
    get(RLX_SESS_PEER_CRED, &peer, sizeof peer, "PostOpen: Cannot retrieve Peer's Credential Handle");
    readChain(peer, &record->peerCertChain, &record->peerCertCount,
              "PostOpen: Cannot get peer X509 Certificate. 1st attempt",
              "PostOpen: Cannot get peer X509 Certificate. 2nd attempt;");

    holder.r = nullptr;
    try {
        handOverSessionRecord(d, record);
    } catch (const CORBA::SystemException &e) {
        sslTrace("PostOpen: CORBA System Exception caught %s, minor code = %d", e.name(), int(e.minor()));
        throw;
    }
}
