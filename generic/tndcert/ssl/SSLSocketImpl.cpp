// The SSL socket object: construction from the provider's settings,
// destruction and close, the session information it hands out and the
// filling of its exceptions.
#include "SSLSocketImpl.h"

#include "SSLServiceProviderImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace {

// Copies a text setting of the provider into a record's text.
bool copySetting(SSLText &text, ProviderText which, bool secret = false) {
    char *value = SSLServiceProviderImpl::copyText(which);
    // A null setting counts as success and leaves the text absent, as the zeroed record had it.
    if (!value) return true;
    const bool stored = sslTextSet(text, value, secret);
    // The record now has its own copy, so the temporary one is wiped before it is freed.
    if (secret) OPENSSL_cleanse(value, std::strlen(value));
    CORBA::string_free(value);
    return stored;
}

}  // namespace

SSLSocketImpl::SSLSocketImpl() {
    (void)sslSocketGlobalInit();
    SSLSocketDesc *desc = newSSLSocketDesc();
    ProfDesc *profile = newProfDesc();
    bool ok = desc && profile;
    try {
        ok = ok && copySetting(profile->module, ProviderText::kModule) &&
             copySetting(profile->tokenName, ProviderText::kTokenName) &&
             copySetting(profile->pin, ProviderText::kPin, true) && copySetting(profile->qop, ProviderText::kQop) &&
             copySetting(profile->certificateLabel, ProviderText::kCertificateLabel) &&
             copySetting(profile->entrustIniFile, ProviderText::kEntrustIniFile) &&
             copySetting(profile->entrustUserProfile, ProviderText::kEntrustUserProfile) &&
             copySetting(profile->entrustPassword, ProviderText::kEntrustPassword, true) &&
             copySetting(desc->userdata, ProviderText::kUserdata);
    } catch (const CORBA::NO_MEMORY &) {
        ok = false;
    }
    // The profile is not yet attached to the descriptor, so each is freed on its own; both
    // functions accept null, whichever allocation failed. descriptor_ stays null, which the other
    // methods test for.
    if (!ok) {
        sslTrace("memory error");
        freeProfDesc(profile);
        freeSSLSocketDesc(desc);
        return;
    }
    profile->useEntrustId = SSLServiceProviderImpl::useEntrustId() ? 1 : 0;
    profile->owned = 1;
    desc->profile = profile;
    desc->reuseSession = 1;
    sslTrace("Created Object");
    // Set last, so that descriptor_ is either null or points to a completely filled record.
    descriptor_ = desc;
}

SSLSocketImpl::~SSLSocketImpl() { Close(false); }

void SSLSocketImpl::close(CORBA::Boolean force) { Close(force != 0); }

// Both modes run the same steps here; force only changes the trace text. The endpoint and the
// driver error record are children of the descriptor, so nxd_close has to run before
// freeSSLSocketDesc.
void SSLSocketImpl::Close(bool force) {
    sslTrace("Close: mode: %s", force ? "force" : "cache");
    SSLSocketDesc *desc = descriptor_;
    if (!desc) return;
    sslTrace("Close: Drop RLX Session");
    dropRLXSession();
    dropProfDesc(desc->profile);
    desc->profile = nullptr;
    sslTrace("Close: me: %p: Drop Transport Session %s/%d", static_cast<void *>(this), sslTextOrEmpty(desc->host),
             int(desc->port));
    if (desc->endpoint) nxd_close(desc->driverHandle, desc->endpoint, 1, desc->driverError);
    freeSSLSocketDesc(desc);
    // A second Close, such as the destructor's after an explicit close, finds null and returns at
    // once.
    descriptor_ = nullptr;
}

void SSLSocketImpl::dropRLXSession() {
    SSLSocketDesc *desc = descriptor_;
    if (!desc || desc->session == 0) return;
    // A result other than 1 is a failure and gets one more attempt, whose result is ignored. The
    // handle is zeroed either way, so it is not closed again. Both calls write to error_, so an
    // earlier error must be reported before this runs.
    if (rlx_sess_close(desc->session, 0, 0, &error_) != 1) rlx_sess_close(desc->session, 0, 0, &error_);
    desc->session = 0;
}

QelSecurity_SSLSessionInfo *SSLSocketImpl::getSessionInfo() {
    if (descriptor_ && !CORBA::is_nil(descriptor_->sessionInfo))
        return QelSecurity_SSLSessionInfo::_narrow(descriptor_->sessionInfo);
    // raiseSSL does not return. Without an error record the exception carries just this text and
    // -1 in its four numbers.
    raiseSSL(nullptr, "Security session not established.");
}

char *SSLSocketImpl::setProperty(const char *name, const char *value) { return propertyHandler(name, value, true); }

char *SSLSocketImpl::getProperty(const char *name) { return propertyHandler(name, "", false); }

// With text "open failed" and Rylex text "timeout" the message becomes "open failed:timeout"; with
// a null text it is ":timeout".
void SSLSocketImpl::setException(QelSecurity_SSLException &e, const RLX_ERROR *error, const char *text) {
    std::string message = text ? text : "";
    if (error) {
        const RLX_SESSION session = descriptor_ ? descriptor_->session : 0;
        const RLX_PROFILE profile = descriptor_ && descriptor_->profile ? descriptor_->profile->profile : 0;
        char *rlx_text = nullptr;
        // Rylex's text is looked up through the session, or through the profile when there is no
        // session. With neither handle the message is the given text alone, but the error numbers
        // are still filled in.
        if (session != 0 || profile != 0) {
            const int got = session != 0 ? rlx_get_comp_str(0, session, 0, error, &rlx_text)
                                         : rlx_get_comp_str(0, 0, profile, error, &rlx_text);
            // After a failed lookup the pointer is not relied on, so nothing is appended or freed.
            if (got != 1) rlx_text = nullptr;
        }
        if (rlx_text) {
            message += ":";
            message += rlx_text;
            rlx_free_comp_str(0, session, profile, rlx_text);
        }
    }
    e.message = message.c_str();
    // The assignment duplicates the string; a null result means that memory ran out, and
    // CORBA::NO_MEMORY replaces the exception being filled.
    if (!e.message.in()) {
        sslTrace("setException: MemoryError");
        throw CORBA::NO_MEMORY();
    }
    e.rlxerr = error ? error->rlxerr : -1;
    e.proterr = error ? error->proterr : -1;
    e.drverr = error ? error->drverr : -1;
    e.oserr = error ? error->oserr : -1;
    traceSecurityException(this, e);
}

void SSLSocketImpl::setTransportException(QelSecurity_TransportException &e, const NET_DRVERR *error) {
    e.message = "";
    if (!e.message.in()) throw CORBA::NO_MEMORY();
    // A missing record gives code 0 here, unlike the -1 that setException uses.
    e.code = error ? error->oserr : 0;
    traceTransportException(this, e);
}

void SSLSocketImpl::raiseSSL(const RLX_ERROR *error, const char *text) {
    QelSecurity_SSLException e;
    setException(e, error, text);
    throw e;
}
