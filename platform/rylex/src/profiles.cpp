// The predefined profiles and their descriptions.
#include "internal.h"

#include <cstring>

namespace rlx {

namespace {

// Description identifiers lie apart from the error codes, so that one
// record word tells a description from an error.
enum : int32_t {
    kDescDomestic = 0x1001,
    kDescInternational = 0x1002,
    kDescNone = 0x1003,
};

struct Description {
    int32_t desc_id;
    const char *text;
};

// The ids come from the same enum as those in kPredefinedProfiles, so an id taken from the profile
// list finds its text here.
const Description kDescriptions[] = {
    {kDescDomestic, "Full-strength encryption with server authentication"},
    {kDescInternational, "Export-strength encryption with server authentication"},
    {kDescNone, "Server authentication and message integrity without encryption"},
};

// These names must match those in kPolicies: a name that stood only here would be listed to
// callers but refused by rlx_profile_alloc.
const RLX_PREDEF_PROFILE kPredefinedProfiles[] = {
    {kDescDomestic, "tndpks_domestic"},
    {kDescInternational, "tndpks_intl"},
    {kDescNone, "tndpks_none"},
    {0, nullptr},
};

}  // namespace

const RLX_PREDEF_PROFILE *predefined_profiles() { return kPredefinedProfiles; }

const char *profile_description(int32_t desc_id) {
    for (const Description &d : kDescriptions)
        if (d.desc_id == desc_id) return d.text;
    return nullptr;
}

}  // namespace rlx

namespace rlx {

namespace {

// Protocol versions, suites and security levels of the predefined profiles.
struct ProfilePolicy {
    const char *name;
    int min_version;
    int max_version;
    const char *tls12_ciphers;
    const char *tls13_suites;  // null: none (TLS 1.3 off)
    // tndpks_none needs level 0, because from level 1 up OpenSSL leaves out suites that do not
    // encrypt.
    int security_level;
};

// tndpks_none stops at TLS 1.2 and has no TLS 1.3 suites. The two go together: make_ssl_ctx skips
// a null suite list, which would leave OpenSSL's default TLS 1.3 suites in force if the maximum
// were raised.
const ProfilePolicy kPolicies[] = {
    {"tndpks_domestic", TLS1_2_VERSION, TLS1_3_VERSION,
     "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:RSA+AESGCM:ECDHE+AES:DHE+AES:RSA+AES:!aNULL:!eNULL",
     "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", 1},
    {"tndpks_intl", TLS1_2_VERSION, TLS1_3_VERSION,
     "ECDHE+AES128+AESGCM:DHE+AES128+AESGCM:RSA+AES128+AESGCM:ECDHE+AES128:DHE+AES128:RSA+AES128:!aNULL:!eNULL",
     "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_SHA256", 1},
    {"tndpks_none", TLS1_2_VERSION, TLS1_2_VERSION, "eNULL:!aNULL", nullptr, 0},
};

}  // namespace

// Applies the policy and stops at the first setting OpenSSL refuses. The caller owns the SSL_CTX
// returned. Null stands for an unknown name and for an OpenSSL failure alike, and
// rlx_profile_alloc answers both with RLX_ERR_PROFILE_NAME.
SSL_CTX *make_ssl_ctx(const std::string &name) {
    const ProfilePolicy *policy = nullptr;
    for (const ProfilePolicy &p : kPolicies)
        if (name == p.name) policy = &p;
    if (!policy) return nullptr;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_security_level(ctx, policy->security_level);
    bool ok = SSL_CTX_set_min_proto_version(ctx, policy->min_version) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, policy->max_version) == 1 &&
              SSL_CTX_set_cipher_list(ctx, policy->tls12_ciphers) == 1;
    // SSL_CTX_set_cipher_list governs TLS 1.2 and below, so the TLS 1.3 suites need this call of
    // their own.
    if (ok && policy->tls13_suites) ok = SSL_CTX_set_ciphersuites(ctx, policy->tls13_suites) == 1;
    if (!ok || !configure_client_ctx(ctx)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace rlx

using namespace rlx;

namespace {

std::shared_ptr<Profile> find_profile(State &s, RLX_PROFILE handle) { return s.profiles.find(handle); }

// The settings rows: how each profile property is read and written.
int profile_get(const ProfileSettings &p, uint32_t id, void *value, uint32_t length, uint32_t *out_length,
                RLX_ERROR *error) {
    switch (id) {
    case RLX_PROF_CRED_USAGE: return get_int(p.cred_usage, value, length, out_length, error);
    case RLX_PROF_SESSION_CACHE_SIZE: return get_int(p.cache_size, value, length, out_length, error);
    case RLX_PROF_KEY_CONT_NAME: return get_text(p.label, value, length, out_length, error);
    case RLX_PROF_PKCS11_MODULE: return get_text(p.module, value, length, out_length, error);
    case RLX_PROF_USE_ENTRUST_ID: return get_int(p.use_entrust, value, length, out_length, error);
    case RLX_PROF_ENTRUST_INI_FILE: return get_text(p.entrust_ini_file, value, length, out_length, error);
    case RLX_PROF_ENTRUST_USER_PROFILE: return get_text(p.entrust_user_profile, value, length, out_length, error);
    case RLX_PROF_AUTHENT_DATA:
    case RLX_PROF_LOGIN_UPCALL:
    case RLX_PROF_ENTRUST_PASSWORD: return fail(error, RLX_ERR_WRITE_ONLY);
    default: return fail(error, RLX_ERR_PROPERTY);
    }
}

// Checks a value before storing it, so a refused call leaves the setting as it was. Runs under the
// state's lock, which object_props holds.
int profile_set(Profile &profile, uint32_t id, const void *value, uint32_t length, RLX_ERROR *error) {
    ProfileSettings &p = profile.settings;
    std::string text;
    int32_t number = 0;
    auto text_value = [&] { return value_text(value, length, &text); };
    switch (id) {
    case RLX_PROF_CRED_USAGE:
        if (!set_int(value, length, &p.cred_usage)) return fail(error, RLX_ERR_VALUE_LENGTH);
        break;
    case RLX_PROF_SESSION_CACHE_SIZE:
        // Read into a local first, so that 0 or -1 is refused before cache_size changes. To
        // OpenSSL a cache size of 0 would mean no limit.
        if (!set_int(value, length, &number) || number <= 0) return fail(error, RLX_ERR_VALUE_LENGTH);
        p.cache_size = number;
        SSL_CTX_sess_set_cache_size(profile.ssl_ctx, number);
        break;
    case RLX_PROF_USE_ENTRUST_ID:
        if (!set_int(value, length, &p.use_entrust)) return fail(error, RLX_ERR_VALUE_LENGTH);
        break;
    case RLX_PROF_LOGIN_UPCALL:
        if (length != sizeof(RLX_LOGIN_UPCALL)) return fail(error, RLX_ERR_VALUE_LENGTH);
        // Copied as bytes, so value need not be aligned. A null pointer inside it takes the login
        // upcall away again.
        std::memcpy(&p.login, value, sizeof p.login);
        break;
    case RLX_PROF_AUTHENT_DATA:
    case RLX_PROF_ENTRUST_PASSWORD: {
        // Kept out of text, an ordinary string that would leave the octets behind in freed memory;
        // a Secret wipes its own when it ends.
        Secret secret;
        // strnlen looks at most one octet past the limit, so a value that is too long comes out as
        // RLX_MAX_TEXT_LENGTH + 1 and is refused below.
        if (length == RLX_LENGTH_NUL_TERMINATED) length = static_cast<uint32_t>(strnlen(static_cast<const char *>(value), RLX_MAX_TEXT_LENGTH + 1));
        // Length 0 passes and empties the secret; with an empty PIN, token_pin turns to the login
        // upcall.
        if (length > RLX_MAX_TEXT_LENGTH || std::memchr(value, '\0', length)) return fail(error, RLX_ERR_VALUE_LENGTH);
        secret.assign(static_cast<const char *>(value), length);
        (id == RLX_PROF_AUTHENT_DATA ? p.pin : p.entrust_password) = secret;
        break;
    }
    case RLX_PROF_KEY_CONT_NAME:
    case RLX_PROF_PKCS11_MODULE:
    case RLX_PROF_ENTRUST_INI_FILE:
    case RLX_PROF_ENTRUST_USER_PROFILE:
        if (!text_value()) return fail(error, RLX_ERR_VALUE_LENGTH);
        (id == RLX_PROF_KEY_CONT_NAME     ? p.label
         : id == RLX_PROF_PKCS11_MODULE  ? p.module
         : id == RLX_PROF_ENTRUST_INI_FILE ? p.entrust_ini_file
                                           : p.entrust_user_profile) = text;
        break;
    default: return fail(error, RLX_ERR_PROPERTY);
    }
    return succeed(error);
}

}  // namespace

// Looks up the context under the lock, builds the SSL_CTX with the lock free, and takes it again
// to file the profile. The new handle has one reference, which rlx_profile_drop gives back.
extern "C" RLX_API int rlx_profile_alloc(RLX_CTX context, const char *name, uint32_t name_length,
                                         RLX_PROFILE *profile, RLX_ERROR *error) {
    if (!name || !profile) return fail(error, RLX_ERR_ARGUMENT);
    std::string text;
    if (!value_text(name, name_length, &text)) return fail(error, RLX_ERR_PROFILE_NAME);
    {
        State &s = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
        if (!s.contexts.find(context)) return fail(error, RLX_ERR_HANDLE);
    }
    std::shared_ptr<Profile> fresh(new (std::nothrow) Profile);
    if (!fresh) return fail(error, RLX_ERR_MEMORY);
    // From here the Profile owns the SSL_CTX, so the failure returns below free it through the
    // destructor.
    fresh->ssl_ctx = make_ssl_ctx(text);
    if (!fresh->ssl_ctx) return fail(error, RLX_ERR_PROFILE_NAME);
    fresh->context = context;
    fresh->name = text;
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    const RLX_PROFILE handle = s.profiles.add(fresh);
    if (handle == 0) return fail(error, RLX_ERR_MEMORY);
    *profile = handle;
    return succeed(error);
}

extern "C" RLX_API int rlx_profile_props(RLX_PROFILE profile, uint32_t mode, uint32_t id, void *value,
                                         uint32_t length, uint32_t *out_length, RLX_ERROR *error) {
    // object_props runs one of the two lambdas before it returns, so they can capture this call's
    // arguments by reference.
    return object_props(
        &State::profiles, profile, mode, value, length, out_length, error,
        [&](State &, Profile &p) { return profile_get(p.settings, id, value, length, out_length, error); },
        [&](State &, Profile &p) { return profile_set(p, id, value, length, error); });
}

extern "C" RLX_API int rlx_profile_use(RLX_PROFILE profile, RLX_ERROR *error) {
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    std::shared_ptr<Profile> p = find_profile(s, profile);
    if (!p) return fail(error, RLX_ERR_HANDLE);
    // One more would wrap the count to 0 while the profile still has holders.
    if (p->references == UINT32_MAX) return fail(error, RLX_ERR_REFERENCES);
    ++p->references;
    return succeed(error);
}

extern "C" RLX_API int rlx_profile_drop(RLX_PROFILE profile, RLX_ERROR *error) {
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    std::shared_ptr<Profile> p = find_profile(s, profile);
    if (!p) return fail(error, RLX_ERR_HANDLE);
    // A session that uses the profile counts as a holder too (see session_set). If the caller
    // drops its handle first, 2 becomes 1 and the profile stays until rlx_sess_close takes the
    // count to 0.
    if (--p->references == 0) s.profiles.remove(profile);
    return succeed(error);
}
