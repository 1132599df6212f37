// The checks of the SSL service provider's settings: positive numbers,
// predefined profiles, the PIN and the certificate label against the
// token through the certificate store, and the callback component.
#include "QelSecurity_SSLCallback.h"
#include "SSLServiceProviderImpl.h"
#include "TndCertImpl.h"
#include "sslprovider_state.h"
#include "tctoken.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace sslprovider {

namespace {

// The certificate-store instance of the checks, made once.
TndCertImpl &certStore() {
    // The store is allocated once and not deleted, so it outlives the destruction of static
    // objects at process end. The language makes this first initialisation run once even when
    // several threads arrive together.
    static TndCertImpl *store = new TndCertImpl;
    return *store;
}

// A PIN as the store takes it; its octets are wiped when it goes.
class PinOctets {
public:
    // The sequence is sized before the copy because the octets go straight into its buffer. "1234"
    // gives four octets without the closing null; an empty PIN gives length 0 and skips the copy,
    // as there is no element 0 to point at. pin must not be null, since strlen reads it.
    explicit PinOctets(const char *pin) : length_(CORBA::Long(std::strlen(pin))) {
        octets_.length(CORBA::ULong(length_));
        if (length_ > 0) std::memcpy(&octets_[0], pin, size_t(length_));
    }
    ~PinOctets() {
        // The wipe belongs in this body: the sequence member frees its buffer only after the body
        // ends. OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that
        // is about to be freed.
        if (length_ > 0) OPENSSL_cleanse(&octets_[0], size_t(length_));
    }
    PinOctets(const PinOctets &) = delete;
    PinOctets &operator=(const PinOctets &) = delete;

    const TndCert_BINARY &octets() const { return octets_; }
    CORBA::Long length() const { return length_; }

private:
    TndCert_BINARY octets_;
    CORBA::Long length_;
};

std::string storeText(TndCertImpl &store, CORBA::Long code) {
    CORBA::String_var text;
    // The String_var owns the message passed out by the store and frees it on return. The null
    // test is needed because a std::string must not be built from a null pointer.
    store.GetErrMsg(code, text.out());
    return text.in() ? text.in() : "";
}

// Raises the composed refusal "Property: <name>:<reason>" with value.
[[noreturn]] void refuseReason(const char *name, const std::string &reason, const char *value) {
    const std::string message = std::string("Property:") + " " + name + ":" + reason;
    refuseValue(message.c_str(), value);
}

// The pin setting as it stands, wiped when it goes.
struct PinSetting {
    char *text = nullptr;
    PinSetting() : text(SSLServiceProviderImpl::copyText(ProviderText::kPin)) {}
    ~PinSetting() {
        if (text) {
            // The text is wiped before string_free gives the memory back, and strlen has to run
            // before the first octet is cleared.
            OPENSSL_cleanse(text, std::strlen(text));
            CORBA::string_free(text);
        }
    }
    PinSetting(const PinSetting &) = delete;
    PinSetting &operator=(const PinSetting &) = delete;
};

}  // namespace

// Accepts 1 and above. For 0 or -5 the refusal carries that number as decimal text.
void checkPositive(const char *, int32_t value) {
    if (value > 0) return;
    // The longest int32_t text, -2147483648, takes 11 characters and a closing null, so 16 are
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    refuseValue("Value must greater than 0.", text);
}

void checkQop(const char *, const char *value) {
    // The walk ends at the row without a name. A null table ends it at once, so every value is
    // refused when there are no profiles.
    for (const RLX_PREDEF_PROFILE *row = profiles(); row && row->name; ++row)
        if (rlx_unsignstrcmp(value, row->name) == 0) return;
    refuseValue("Unknown Qop", value);
}

// Finds the token's context, lists the labels and compares them with value. With a PIN set it logs
// in and lists the user certificates; without one it lists the "other" certificates and does not
// log in. Failures after the first step are gathered in reason instead of being raised at once, so
// that the logout can come before the refusal.
void checkCertificateLabel(const char *name, const char *value) {
    TndCertImpl &store = certStore();
    CORBA::Long context = 0;
    CORBA::Long err = 0;
    if (!store.GetTokenContext("tndpkcs11", kTcTokenName, context, err))
        refuseReason(name, "Unable to get Tandor PKCS#11 Token Context", value);

    PinSetting pin;
    std::string reason;
    bool logged_in = false;
    TndCert_LABELS_var labels;
    if (pin.text) {
        PinOctets octets(pin.text);
        if (!store.Login(context, octets.octets(), octets.length(), 1, err)) {
            reason = storeText(store, err);
        } else {
            logged_in = true;
            if (!store.GetUserCertificates(context, labels.out(), err)) reason = storeText(store, err);
        }
    } else if (!store.GetOtherCertificates(context, labels.out(), err)) {
        reason = storeText(store, err);
    }
    if (reason.empty()) {
        // A null sequence counts as empty, so the token having no certificates gets its own
        // reason, distinct from a label that matches none.
        const CORBA::ULong count = labels.in() ? labels->length() : 0;
        if (count == 0) {
            reason = pin.text ? "No user certificates found" : "No \"other\" certificates found";
        } else {
            bool found = false;
            for (CORBA::ULong i = 0; i < count && !found; ++i) found = rlx_unsignstrcmp(value, labels[i]) == 0;
            if (!found) reason = "Unable to locate certificate with matching label.";
        }
    }
    // The logout has to come before refuseReason, which does not return. Its own error goes to a
    // separate variable and cannot replace the reason.
    if (logged_in) {
        CORBA::Long ignored = 0;
        store.Logout(context, ignored);
    }
    if (!reason.empty()) refuseReason(name, reason, value);
}

// Tries the PIN by logging in to the token and out again. Nothing is stored here, and returning
// normally means that the login succeeded.
void checkPin(const char *name, const char *value) {
    TndCertImpl &store = certStore();
    CORBA::Long context = 0;
    CORBA::Long err = 0;
    // The PIN is never sent back: the refusal's value is empty.
    if (!store.GetTokenContext("tndpkcs11", kTcTokenName, context, err))
        refuseReason(name, "Unable to get Tandor PKCS#11 Token Context", "");
    PinOctets octets(value);
    if (!store.Login(context, octets.octets(), octets.length(), 1, err)) refuseReason(name, storeText(store, err), "");
    CORBA::Long ignored = 0;
    store.Logout(context, ignored);
}

QelSecurity_SSLCallback *checkCallbackImpl(const char *, const char *value) {
    const char *format = OrvPseudoJava_getJNIEnv() ? "pseudo://java/%s" : "pseudo://cpp/%s";
    // The first snprintf only measures, and its result leaves out the closing null. For "abc" with
    // the cpp format it gives 13 + 3 = 16, so 17 characters are allocated.
    const int needed = std::snprintf(nullptr, 0, format, value);
    if (needed < 0) throw CORBA::NO_MEMORY();
    std::unique_ptr<char[]> component_name(new (std::nothrow) char[size_t(needed) + 1]);
    if (!component_name) throw CORBA::NO_MEMORY();
    std::snprintf(component_name.get(), size_t(needed) + 1, format, value);
    try {
        int argc = 0;
        CORBA::ORB_ptr orb = CORBA::ORB_init(argc, nullptr);
        qel_stub::Proxy<CORBA::Object> object(orb->string_to_object(component_name.get()));
        qel_stub::Proxy<QelSecurity_SSLCallback> callback(QelSecurity_SSLCallback::_narrow(object.get()));
        // A name that gives no callback component is refused like one that
        // cannot be resolved.
        if (!CORBA::is_nil(callback.get())) return callback.release();
    } catch (const CORBA::SystemException &) {}
    refuseValue("Unable to instantiate callback component", value);
}

}  // namespace sslprovider
