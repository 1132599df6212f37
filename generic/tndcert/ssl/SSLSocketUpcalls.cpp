// The SSL socket's upcalls: memory, transport, trust, login and credential
// choice.  None of them raises.
#include "SSLSocketUpcalls.h"

#include "QelSecurity_StringSeq.h"
#include "QelSecurity_UserAbortedException.h"
#include "SSLServiceProviderImpl.h"
#include "SSLSessionRecord.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"
#include "TndCertImpl.h"
#include "qelhandles.h"
#include "tcutil.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Supplies the functions that Rylex calls back during a connection, each of which finds its socket
// through the user data pointer. Memory requests go to the ORB's allocator and transport requests
// to the socket's endpoint. Trust, PIN and credential questions are answered from settings or
// remembered answers where possible, otherwise by the installed callback component. The PIN given
// at login is kept in the descriptor and may be used later to log in when a root certificate is
// installed. Exceptions from the callback component are turned into return codes before control
// goes back to Rylex.
const OrvAllocRecord kUpcallBlock = {0, "RLX_BLOCK*", __FILE__, __LINE__};

SSLSocketDesc *descOf(void *user_data) { return static_cast<SSLSocketDesc *>(user_data); }

// The installed callback component, or null.
qel_stub::Proxy<QelSecurity_SSLCallback> callbackComponent() {
    // A failure to reach the component looks the same as having none, so callers test only for
    // null or nil.
    try {
        return qel_stub::Proxy<QelSecurity_SSLCallback>(SSLServiceProviderImpl::callback());
    } catch (...) {
        return nullptr;
    }
}

// The public view of the descriptor's session information (nil when none).
qel_stub::Proxy<QelSecurity_SSLSessionInfo> publicInfo(const SSLSocketDesc *desc) {
    return qel_stub::Proxy<QelSecurity_SSLSessionInfo>(QelSecurity_SSLSessionInfo::_narrow(desc->sessionInfo));
}

// Unlocks the trust mutex when the decision is made.
struct TrustLock {
    qtk_mutex mutex;
    explicit TrustLock(qtk_mutex m) : mutex(m) { qtk_mutex_lock(mutex); }
    ~TrustLock() { qtk_mutex_unlock(mutex); }
};

// Translates the Rylex error into the reason number given to trustVerify. Anything that is not one
// of the four listed verification errors, a name mismatch included, becomes 1, and decideTrust
// installs no root for reason 1.
int32_t trustReason(const RLX_ERROR *error) {
    if (!error || error->rlxerr != RLX_ERR_VERIFY) return 1;
    switch (error->proterr) {
        case RLX_PROTERR_UNTRUSTED_ROOT: return 3;
        case RLX_PROTERR_EXPIRED: return 2;
        case RLX_PROTERR_NOT_YET_VALID: return 4;
        case RLX_PROTERR_BAD_SIGNATURE: return 5;
        default: return 1;
    }
}

// The certificate store of the CA installations and its token context,
// made on the first installation; used under trustMutex only.
TndCertImpl *g_store = nullptr;
CORBA::Long g_token = 0;

// Needs g_store to exist; a missing text becomes an empty string so that it can be logged.
std::string storeError(CORBA::Long code) {
    CORBA::String_var text;
    g_store->GetErrMsg(code, text.out());
    return text.in() ? text.in() : "";
}

// Installs the chain's root into the token (trusted when asked); true when
// the decision stands, false when it becomes a rejection.
bool installRoot(const SSLSocketDesc *desc, const RLX_BUFFER &root, bool trusted) {
    // The store and its token context are made on first use and kept for later installations.
    if (!g_store) {
        g_store = new (std::nothrow) TndCertImpl;
        if (!g_store) {
            OrvORB_log("SSLSocket::TrustCheck:Unable to create TndCert object.");
            return false;
        }
        CORBA::Long error = 0;
        // PKCS#11 token labels are 32 characters padded with blanks: 6 for the name and 26 blanks.
        const std::string token = std::string("TANDOR") + std::string(26, ' ');
        if (!g_store->GetTokenContext("tndpkcs11", token.c_str(), g_token, error)) {
            // Discarded so that the next installation starts afresh; a store left in place would
            // be used without a token context.
            delete g_store;
            g_store = nullptr;
            OrvORB_log("SSLSocket::TrustCheck:Unable to get Tandor PKCS#11 Token Context");
            return false;
        }
    }
    const SSLOctets *pin_source = nullptr;
    SSLOctets profile_pin{};
    // A PIN set as a property comes before the one kept from an earlier login. The structure only
    // borrows the profile's text, so it must not be freed here.
    if (desc->profile && desc->profile->pin.text) {
        profile_pin.length = desc->profile->pin.length;
        profile_pin.data = reinterpret_cast<unsigned char *>(desc->profile->pin.text);
        pin_source = &profile_pin;
    } else if (desc->loginData.data) {
        pin_source = &desc->loginData;
    }
    // With no PIN to log in with, nothing is installed, yet the user's decision stands and can
    // still be remembered.
    if (!pin_source) return true;
    CORBA::Long error = 0;
    {
        TndCert_BINARY pin(pin_source->length);
        pin.length(pin_source->length);
        if (pin_source->length) std::memcpy(&pin[0], pin_source->data, pin_source->length);
        const bool logged_in = g_store->Login(g_token, pin, CORBA::Long(pin_source->length), 1, error);
        // The copy of the PIN is wiped before the login result is looked at, so a refused login
        // leaves none behind either.
        if (pin_source->length) OPENSSL_cleanse(&pin[0], pin_source->length);
        if (!logged_in) {
            OrvORB_log("SSLSocket::TrustCheck:Unable to login to Tandor PKCS#11 Token:%s", storeError(error).c_str());
            return false;
        }
    }
    // The caller passes a root only after checking that it has data and a length above 0, so
    // indexing element 0 is valid.
    TndCert_BINARY der(root.length);
    der.length(root.length);
    std::memcpy(&der[0], root.data, root.length);
    CORBA::String_var label;
    if (!g_store->InstallCert(g_token, der, 2, label.out(), error)) {
        OrvORB_log("SSLSocket::TrustCheck:Unable to install CA Certificate:%s", storeError(error).c_str());
        return false;
    }
    // The label comes from InstallCert and identifies the new certificate, so this step can only
    // follow the installation.
    if (trusted && !g_store->ModifyCATrustInfo(g_token, label.in(), 1, error)) {
        OrvORB_log("SSLSocket::TrustCheck:Unable to mark CA Certificate as trusted:%s", storeError(error).c_str());
        return false;
    }
    return true;
}

// The trust check's decision under trustMutex; notes in the descriptor
// what bears on the open (an acceptance for this time only, the user's
// rejection).
int decideTrust(SSLSocketDesc *desc, QelSecurity_SSLCallback *callback, uint32_t count, const RLX_BUFFER *chain,
                const RLX_ERROR *error) {
    // The chain comes root end first: its first entry is the root that may
    // be installed, its last the peer's own certificate, which keys the
    // remembered answer together with the host.  An answer is remembered
    // only for a certificate that names the host.
    const bool names_host =
        !(error && error->rlxerr == RLX_ERR_VERIFY && error->proterr == RLX_PROTERR_NAME_MISMATCH);
    // The first entry is checked here and the last one below; with a chain of one certificate they
    // are the same entry.
    const bool has_chain = count > 0 && chain && chain[0].data && chain[0].length > 0;
    std::string key;
    const bool has_key = names_host && has_chain && chain[count - 1].data &&
                         trustCacheKey(chain[count - 1].data, chain[count - 1].length, sslTextOrEmpty(desc->host), &key);
    if (has_key) {
        // A remembered answer settles the matter without asking the user: 3 and 5 accept, 4 and 6
        // reject. The acceptances leave trustOutcome as it is, because they do not hold for this
        // time only.
        switch (trustCacheGet(key)) {
            case 3:
            case 5: return 1;
            case 4:
            case 6: desc->trustOutcome = kTrustRejectedByUser; return 0;
            default: break;
        }
    }
    const int32_t reason = trustReason(error);
    // Has to come before publicInfo, which reads the session information that this call puts in
    // the descriptor.
    if (SSLSocketImpl::createSSLSessionInfo(desc, 1, count, chain) != 1) return 0;
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info = publicInfo(desc);
    // The user is asked while trustMutex is held, so other trust checks wait for the answer. A
    // second connection to the same peer can then find it in the cache.
    const CORBA::Long answer = callback->trustVerify(info.get(), reason);
    // An answer outside 1 to 6 counts as a rejection by the user and is not remembered.
    if (answer < 1 || answer > 6) {
        OrvORB_log("SSLSocket::TrustCheck:Invalid return value: %d", int(answer));
        desc->trustOutcome = kTrustRejectedByUser;
        return 0;
    }
    // Odd answers accept and even ones reject. From 3 upwards the answer is meant to last; 3 and 4
    // also ask for the root to be installed, while 5 and 6 do not.
    const int decision = answer == 1 || answer == 3 || answer == 5 ? 1 : 0;
    // The user's rejection stands whatever follows; an acceptance that is
    // not remembered holds for this time only.
    if (!decision) desc->trustOutcome = kTrustRejectedByUser;
    auto once = [&] {
        if (decision) desc->trustOutcome = kTrustAcceptedOnce;
        return decision;
    };
    // Answers 1 and 2 hold for this connection only and never reach the cache.
    if (answer < 3) return once();
    if (!has_key) {
        if (names_host)
            OrvORB_log("SSLSocket::TrustCheck:Warning: unable to update Trust HT: Certificate unable");
        else
            OrvORB_log("SSLSocket::TrustCheck:Warning: the peer's certificate does not name the host: the answer "
                       "is not remembered.");
        return once();
    }
    // Answer 3 installs the root and marks it as trusted, answer 4 installs it without the mark.
    // With reason 1 the installation is skipped, but the answer is still remembered.
    if (answer == 3 || answer == 4) {
        if (reason == 1) {
            OrvORB_log("SSLSocket::TrustCheck:Warning: unable to update Tandor PKCS#11 DB. ROOT CA certificate not "
                       "found in peer certificate chain.");
        } else if (!installRoot(desc, chain[0], answer == 3)) {
            return 0;  // not remembered: what the answer asked for failed
        }
    }
    // An acceptance that cannot be remembered becomes a rejection here, unlike one that has no
    // key, which is accepted once.
    if (!trustCachePut(key, answer)) {
        OrvORB_log("SSLSocket::TrustCheck:Failed to insert trust value into HT");
        return 0;
    }
    return decision;
}

// Sets a text profile property; 1 on success.
int setProfileText(SSLSocketDesc *desc, uint32_t id, const char *value) {
    // Fails when the profile has not been created in Rylex yet, since there is no handle to set
    // the property on.
    if (!desc->profile || desc->profile->profile == 0 || !value) return 0;
    RLX_ERROR error{};
    return rlx_profile_props(desc->profile->profile, RLX_MODE_SET, id, const_cast<char *>(value),
                             RLX_LENGTH_NUL_TERMINATED, nullptr, &error) == 1
               ? 1
               : 0;
}

// The candidates as a sequence.
void candidateSeq(const char *const *candidates, uint32_t count, QelSecurity_StringSeq &seq) {
    // A null candidate becomes an empty string, so positions match the list Rylex gave. Running
    // out of memory throws, and CredFunc catches it.
    seq.length(count);
    for (uint32_t i = 0; i < count; ++i) {
        seq[i] = CORBA::string_dup(candidates[i] ? candidates[i] : "");
        if (!seq[i]) throw CORBA::NO_MEMORY();
    }
}

}  // namespace

// Blocks come from the ORB's allocator, on which the other two memory upcalls depend: one frees
// through it, the other asks it for a block's size.
void *SSLSocketMallocUpcall(void *, size_t size) { return OrvMemory__alloc(&kUpcallBlock, size, nullptr); }

void SSLSocketFreeUpcall(void *, void *block) { OrvMemory__free(block, 1); }

void *SSLSocketReallocUpcall(void *, void *block, size_t size) {
    if (!block) return OrvMemory__alloc(&kUpcallBlock, size, nullptr);
    const size_t old_size = OrvMemory_size(block);
    // A block is never shrunk. Growing from 100 to 200 octets allocates a new block, copies the
    // 100 and frees the old one.
    if (old_size >= size) return block;
    void *fresh = OrvMemory__alloc(&kUpcallBlock, size, nullptr);
    // The old block is neither freed nor changed, so the caller still owns it after a failure, as
    // with the standard realloc.
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, old_size);
    OrvMemory__free(block, 1);
    return fresh;
}

// Reads until the minimum is reached and takes more, up to the maximum, when the transport has it.
// The count is stored only on success.
int ReadUpcall(void *, void *user_data, uint32_t connection, unsigned char **buffer, uint32_t *count,
               uint32_t minimum, uint32_t maximum, void *, void *) {
    SSLSocketDesc *desc = descOf(user_data);
    if (!desc || !desc->endpoint || !buffer || !count || maximum < minimum) {
        sslTrace("ReadUpcall failed: (id = %d)", int(connection));
        return 0;
    }
    uint32_t got = 0;
    // With minimum 5 and maximum 100, a first read of 3 octets makes the next one ask for 2 to 97
    // at offset 3. A minimum of 0 succeeds with a count of 0 without touching the transport.
    while (got < minimum) {
        int32_t out_of_band = 0;
        const int32_t n = nxd_read(desc->driverHandle, desc->endpoint, *buffer + got, minimum - got, maximum - got,
                                   &out_of_band, desc->driverError);
        if (n < 1) {
            sslTrace("ReadUpcall failed: (id = %d)", int(connection));
            return 0;
        }
        got += uint32_t(n);
    }
    *count = got;
    sslTrace("ReadUpcall succeeded: (id = %d), bytes = %d", int(connection), int(got));
    return 1;
}

int writeUpcall(void *, void *user_data, uint32_t connection, const unsigned char *buffer, uint32_t length,
                int32_t out_of_band, void *) {
    SSLSocketDesc *desc = descOf(user_data);
    // A null buffer is accepted only when there is nothing to send.
    bool ok = desc && desc->endpoint && (buffer || length == 0);
    // Every octet goes out: a short send is completed.
    for (uint32_t sent = 0; ok && sent < length;) {
        const int32_t n =
            nxd_write(desc->driverHandle, desc->endpoint, buffer + sent, length - sent, out_of_band, desc->driverError);
        // Zero counts as failure too, since a transport that takes nothing would keep the loop
        // going for ever.
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += uint32_t(n);
    }
    // An empty write is still passed to the transport once, as the loop above does not run for it.
    // Here a result of 0 is success.
    if (ok && length == 0)
        ok = nxd_write(desc->driverHandle, desc->endpoint, buffer, 0, out_of_band, desc->driverError) >= 0;
    if (!ok) {
        sslTrace("writeUpcall (id = %d) failed", int(connection));
        return 0;
    }
    sslTrace("writeUpcall (id = %d) succeeded", int(connection));
    return 1;
}

void RLXCompUpcall(void *, void *, void *, void *) {}

// Returns 1 to accept the peer and 0 to reject it. Without a descriptor or a callback component
// the answer is 0, even when an earlier answer is in the cache.
int TrustCheck(void *, uint32_t chain_count, const RLX_BUFFER *chain, void *, void *, void *user_data,
               const RLX_ERROR *error) {
    SSLSocketDesc *desc = descOf(user_data);
    if (!desc) {
        OrvORB_log("SSLSocket::TrustCheck:Socket descriptor unavailable.");
        return 0;
    }
    qel_stub::Proxy<QelSecurity_SSLCallback> callback = callbackComponent();
    if (!callback || CORBA::is_nil(callback.get())) {
        OrvORB_log("SSLSocket::TrustCheck:SSLServiceProvider::SSLCallback not installed.");
        return 0;
    }
    // Declared outside the try block, so the mutex stays held until a handler has finished and is
    // released on each way out.
    TrustLock lock(sslSocketLayer().trustMutex);
    try {
        return decideTrust(desc, callback.get(), chain_count, chain, error);
    } catch (const CORBA::NO_IMPLEMENT &) {
        return 0;
    } catch (const CORBA::SystemException &e) {
        OrvORB_log("SSLSocket::TrustCheck:Caught CORBA::SystemException: \"%s\",(%d)", e.name(), int(e.code()));
        return 0;
    } catch (...) {
        OrvORB_log("SSLSocket::TrustCheck:Memory error");
        return 0;
    }
}

// Returns 1 with the PIN filled in, 0 on failure and -5 when the user aborts. On entry the
// buffer's length is its capacity, on success it is the length of the PIN.
int SSLSocketLogin(void *, const char *token_name, void *user_data, RLX_PIN_BUFFER *pin) {
    SSLSocketDesc *desc = descOf(user_data);
    if (!desc || !pin || !pin->data) return 0;
    const ProfDesc *profile = desc->profile;
    if (profile && profile->pin.text) {
        // The PIN must be shorter than the buffer: a capacity of 16 takes at most 15 octets. A
        // longer one is refused rather than cut.
        if (profile->pin.length >= pin->length) return 0;
        std::memcpy(pin->data, profile->pin.text, profile->pin.length);
        pin->length = profile->pin.length;
        return 1;
    }
    qel_stub::Proxy<QelSecurity_SSLCallback> callback = callbackComponent();
    if (!callback || CORBA::is_nil(callback.get())) return 0;

    // For the time of the callback the record names the token Rylex asks for.
    _sslSessionInfo *record = nullptr;
    // The record's own token name is set aside here and put back after the callback; the temporary
    // name is freed then.
    char *saved_token = nullptr;
    char *asked_token = nullptr;
    auto restore = [&] {
        // Does nothing unless a name was swapped in, and clears record afterwards, so the handlers
        // below can call it whether or not it has already run.
        if (!record) return;
        record->tokenName = saved_token;
        OrvMemory__free(asked_token, 1);
        record = nullptr;
    };
    try {
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info = publicInfo(desc);
        if (!CORBA::is_nil(desc->sessionInfo) && token_name) {
            QelSecurity::OctetSeq_var data(desc->sessionInfo->getSSLSessionData());
            uint32_t handle = 0;
            void *address = nullptr;
            size_t size = 0;
            // The handle must name a live session record of exactly the expected size before its
            // address is used as one. If a check fails, or the copy of the name cannot be made,
            // the callback still runs and sees the record unchanged.
            if (qel_handles::from_octets(&data[0], data->length(), &handle) &&
                qel_handles::find(handle, qel_handles::Kind::kSessionRecord, &address, &size) &&
                size == sizeof(_sslSessionInfo)) {
                asked_token = OrvString_dup(token_name);
                if (asked_token) {
                    record = static_cast<_sslSessionInfo *>(address);
                    saved_token = record->tokenName;
                    record->tokenName = asked_token;
                }
            }
        }
        QelSecurity::OctetSeq_var answer(callback->getPin(info.get(), false));
        // Done as soon as the callback returns, before anything below can fail and leave the
        // temporary name in the record.
        restore();
        const uint32_t length = answer->length();
        int result = 0;
        if (length < pin->length) {
            if (length) std::memcpy(pin->data, &answer[0], length);
            pin->length = length;
            // Keeps the PIN in the descriptor, where installRoot looks when the profile has none.
            // For an empty answer a literal is passed, because element 0 of an empty sequence must
            // not be taken.
            if (sslOctetsSet(desc->loginData, length ? static_cast<const void *>(&answer[0]) : "", length, desc, true)) {
                result = 1;
            } else {
                sslTrace("SSLSocketLogin: Memory error");
                // If the PIN cannot be kept, the login fails as a whole and the octets already
                // given to Rylex's buffer are wiped.
                OPENSSL_cleanse(pin->data, length);
                pin->length = 0;
            }
        }
        // Wipes the callback's answer on both outcomes, including a PIN that was too long for the
        // buffer.
        if (length) OPENSSL_cleanse(&answer[0], length);
        return result;
    } catch (const QelSecurity_UserAbortedException &) {
        restore();
        return -5;
    } catch (const CORBA::NO_MEMORY &) {
        restore();
        sslTrace("SSLSocketLogin: Memory error");
        return 0;
    } catch (...) {
        restore();
        return 0;
    }
}

// Chooses a credential value and writes it to the socket's profile. Returns 1 when the property
// was set, and 0 for an unknown id, an empty list or a failure.
int CredFunc(void *, void *user_data, uint32_t id, uint32_t peer_count, const RLX_BUFFER *peer_chain,
             const char *const *candidates, uint32_t candidate_count, const RLX_ERROR *) {
    SSLSocketDesc *desc = descOf(user_data);
    if (!desc) return 0;
    if (candidate_count > 0 && !candidates) return 0;
    // The module is not put to the user: the first candidate is taken.
    if (id == RLX_PROF_PKCS11_MODULE) {
        if (candidate_count == 0) return 0;
        const int set = setProfileText(desc, RLX_PROF_PKCS11_MODULE, candidates[0]);
        sslTrace("CredFunc: Set PKCS11Module: \"%s\" %s", candidates[0] ? candidates[0] : "",
                 set ? "succeeded" : "failed");
        return set;
    }
    if (id != RLX_PROF_KEY_CONT_NAME && id != RLX_PROF_ENTRUST_INI_FILE && id != RLX_PROF_ENTRUST_USER_PROFILE)
        return 0;
    // An empty list gives 0 in any case; this branch only adds a trace line for a key container
    // request that came with no list.
    if (id == RLX_PROF_KEY_CONT_NAME && !candidates && candidate_count == 0) {
        sslTrace("CredFunc: PKCS11 module has removable tokens.");
        return 0;
    }
    if (candidate_count == 0) return 0;
    const bool label = id == RLX_PROF_KEY_CONT_NAME;
    qel_stub::Proxy<QelSecurity_SSLCallback> callback = callbackComponent();
    CORBA::String_var value;
    if (!callback || CORBA::is_nil(callback.get())) {
        // With no component to ask, the first candidate is the default. Assigning a const pointer
        // makes the String_var hold a copy, so Rylex's list is not freed with it.
        value = candidates[0] ? candidates[0] : "";
    } else {
        try {
            QelSecurity_StringSeq seq;
            candidateSeq(candidates, candidate_count, seq);
            // Refreshes the session information with the peer's chain before it is shown to the
            // callback. The second argument is 0 here and 1 in the trust check.
            if (SSLSocketImpl::createSSLSessionInfo(desc, 0, peer_count, peer_chain) != 1) return 0;
            qel_stub::Proxy<QelSecurity_SSLSessionInfo> info = publicInfo(desc);
            // A certificate label has its own callback method. The two Entrust values share one
            // and are told apart by number: 1 for the ini file, 2 for the user profile.
            if (label)
                value = callback->getCertificateLabel(info.get(), seq);
            else
                value = callback->getCredentialAttribute(info.get(), id == RLX_PROF_ENTRUST_INI_FILE ? 1 : 2, seq);
        } catch (const QelSecurity_NoCertificateException &) {
            sslTrace("CredFunc: NoCertificateException caught");
            return 0;
        } catch (const QelSecurity_NoValueException &) {
            sslTrace("CredFunc: NoValueException caught");
            return 0;
        } catch (const QelSecurity_UserAbortedException &) {
            sslTrace("CredFunc: UserAbortedException caught");
            // An abort gives plain 0 here, whereas SSLSocketLogin reports it as -5.
            return 0;
        } catch (const CORBA::SystemException &) {
            sslTrace("CredFunc: SYSTEM_EXCEPTION caught");
            return 0;
        } catch (...) {
            return 0;
        }
    }
    // A null answer from the callback counts as failure and leaves the profile property unchanged.
    const int set = value.in() ? setProfileText(desc, id, value.in()) : 0;
    if (label)
        sslTrace("CredFunc: Set certLabel: \"%s\" %s", value.in() ? value.in() : "", set ? "succeeded" : "failed");
    else
        sslTrace("CredFunc: Set entrust %s: \"%s\" %s", id == RLX_PROF_ENTRUST_INI_FILE ? "ini file" : "user profile",
                 value.in() ? value.in() : "", set ? "succeeded" : "failed");
    return set;
}
