// The layer's tables and the helpers every call shares.
#ifndef RLX_INTERNAL_H
#define RLX_INTERNAL_H

#include "qtk_forklock.h"
#include "rlx.h"
#include "qtk_locktest.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace rlx {

// The kind of object a handle names, kept in its top four bits so that a
// handle of one kind is never taken for another.
enum class HandleKind : uint32_t { kContext = 1, kProfile = 2, kSession = 3, kCredential = 4 };

constexpr uint32_t kHandleKindShift = 28;
constexpr uint32_t kHandleSerialMask = (uint32_t{1} << kHandleKindShift) - 1;

// Objects of one kind under 32-bit handles.  Serial numbers count up and
// wrap, skipping those in use, so a handle is not given out again soon
// after its object ended.  The caller holds the layer's mutex; a caller
// that works on an object after unlocking keeps its shared_ptr.
template <class T, HandleKind Kind>
class HandleTable {
public:
    // The new object's handle, or 0 when the table is full or memory ran out.
    uint32_t add(std::shared_ptr<T> object) {
        if (objects_.size() >= kHandleSerialMask) return 0;
        uint32_t handle = 0;
        do {
            next_serial_ = next_serial_ >= kHandleSerialMask ? 1 : next_serial_ + 1;
            handle = (static_cast<uint32_t>(Kind) << kHandleKindShift) | next_serial_;
        } while (objects_.count(handle) != 0);
        try {
            objects_.emplace(handle, std::move(object));
        } catch (const std::bad_alloc &) {
            return 0;
        }
        return handle;
    }

    std::shared_ptr<T> find(uint32_t handle) const {
        auto it = objects_.find(handle);
        return it != objects_.end() ? it->second : nullptr;
    }

    void remove(uint32_t handle) { objects_.erase(handle); }

private:
    std::unordered_map<uint32_t, std::shared_ptr<T>> objects_;
    uint32_t next_serial_ = 0;
};

// A text that wipes itself: PINs and passwords.
class Secret {
public:
    Secret() = default;
    ~Secret() { clear(); }
    Secret(const Secret &other) : text_(other.text_) {}
    Secret &operator=(const Secret &other) {
        if (this != &other) {
            clear();
            text_ = other.text_;
        }
        return *this;
    }
    void assign(const char *data, size_t length) {
        clear();
        text_.assign(data, length);
    }
    void clear() {
        if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
        text_.clear();
    }
    bool empty() const { return text_.empty(); }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// SSL sessions that tokens stand for, newest last.
struct TokenBinding {
    std::string token;
    std::string host;
    SSL_SESSION *session = nullptr;  // one reference
};

// A context: its upcalls, who holds it, its trace and its session tokens.
struct Context {
    RLX_INIT_TABLE upcalls{};
    uint32_t references = 1;
    int32_t trace_flags = 0;
    std::string trace_file;
    std::deque<TokenBinding> tokens;
    ~Context() {
        for (TokenBinding &b : tokens) SSL_SESSION_free(b.session);
    }
};

// The settings of a profile; read and written under the layer's mutex.
struct ProfileSettings {
    std::string module;
    std::string label;
    Secret pin;
    int32_t cred_usage = 0;
    int32_t cache_size = 100;
    RLX_LOGIN_UPCALL login = nullptr;
    int32_t use_entrust = 0;
    std::string entrust_ini_file;
    std::string entrust_user_profile;
    Secret entrust_password;
};

struct Profile {
    RLX_CTX context = 0;
    std::string name;
    SSL_CTX *ssl_ctx = nullptr;
    uint32_t references = 1;
    ProfileSettings settings;
    std::string last_error;  // text of the last SSL failure of a session of it
    ~Profile() { SSL_CTX_free(ssl_ctx); }
};

// A certificate chain, own or peer's, own certificate first.
struct Credential {
    std::vector<std::vector<unsigned char>> certificates;
    std::vector<RLX_BUFFER> entries;  // point into certificates
};

struct Session;

struct State {
    qtk::ForkSafeMutex mutex;  // taken around a host's fork (context.cpp)
    HandleTable<Context, HandleKind::kContext> contexts;
    HandleTable<Profile, HandleKind::kProfile> profiles;
    HandleTable<Session, HandleKind::kSession> sessions;
    HandleTable<Credential, HandleKind::kCredential> credentials;
    RLX_CTX common = 0;  // the common context, 0 while there is none
    std::map<std::string, const void *> modules;  // registered PKCS#11 function lists
};

// The process's one state.
State &state();

// Calls the test hook, when one is set, with the point.
void test_point(QtkLockPoint point);

// The predefined profiles, ended by an entry whose name is null.
const RLX_PREDEF_PROFILE *predefined_profiles();
// The description of a predefined profile's desc_id, or null.
const char *profile_description(int32_t desc_id);
// A new SSL_CTX for a predefined profile's name, or null.
SSL_CTX *make_ssl_ctx(const std::string &name);
// Sets the client callbacks and signature algorithms of the layer on a
// profile's SSL_CTX; false when they cannot be set.
bool configure_client_ctx(SSL_CTX *ctx);

// The last SSL failure's text of a live session or profile handle; false
// for a handle that is neither 0 nor live.
bool failure_text(uint32_t session, uint32_t profile, std::string *text);

inline int succeed(RLX_ERROR *error) {
    if (error) *error = RLX_ERROR{};
    return 1;
}

inline int fail(RLX_ERROR *error, int32_t rlxerr, int32_t proterr = 0, int32_t drverr = 0, int32_t oserr = 0) {
    if (error) *error = RLX_ERROR{rlxerr, proterr, drverr, oserr};
    return 0;
}

// The frame of the profile and session property calls: the mode and value
// checks, the object of the handle found in its table under the state's
// lock, then get (which answers for itself) or set (false: refused, error
// filled), a lack of memory answered RLX_ERR_MEMORY.
template <class T, HandleKind Kind, class Get, class Set>
int object_props(HandleTable<T, Kind> State::*table, uint32_t handle, uint32_t mode, const void *value,
                 uint32_t length, uint32_t *out_length, RLX_ERROR *error, Get get, Set set) {
    if (mode != RLX_MODE_GET && mode != RLX_MODE_SET) return fail(error, RLX_ERR_MODE);
    if (!value) return fail(error, RLX_ERR_ARGUMENT);
    State &st = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
    std::shared_ptr<T> object = (st.*table).find(handle);
    if (!object) return fail(error, RLX_ERR_HANDLE);
    try {
        if (mode == RLX_MODE_GET) return get(st, *object);
        if (!set(st, *object)) return 0;
    } catch (const std::bad_alloc &) {
        return fail(error, RLX_ERR_MEMORY);
    }
    if (out_length) *out_length = length;
    return succeed(error);
}

// A property value as text: the length given or up to the NUL, at most
// RLX_MAX_TEXT_LENGTH octets and without a NUL inside.
bool value_text(const void *value, uint32_t length, std::string *text);
// Copies a text into a caller's buffer of length octets (no NUL).
int get_text(const std::string &text, void *value, uint32_t length, uint32_t *out_length, RLX_ERROR *error);
int get_int(int32_t v, void *value, uint32_t length, uint32_t *out_length, RLX_ERROR *error);
bool set_int(const void *value, uint32_t length, int32_t *v);

// Writes one trace line of the context when its trace is on.
void trace(RLX_CTX context, const std::string &line);

}  // namespace rlx

#endif  // RLX_INTERNAL_H
