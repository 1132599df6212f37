// The SSL service provider's settings: the one-time start, the dispatcher
// of setGlobalProperty and getGlobalProperty, the set-once stores and the
// reads of the SSL socket.
#include "SSLServiceProviderImpl.h"

#include "sslprovider_state.h"
#include "sslsecret.h"
#include "tcrlx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sslprovider {

// Built on first use, which the language makes thread-safe, and never deleted, so code that runs
// during process exit can still reach it.
Settings &settings() {
    static Settings *s = new Settings;  // lives as long as the process
    return *s;
}

Start &start() {
    static Start *s = new Start;
    return *s;
}

// Guards the callback holder alone. It is separate from the settings mutex, and setStringProperty
// takes the two one after the other, never nested.
std::mutex &callbackMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

namespace {

// The callback holder, made empty at load; its component is released once
// at unload.
QelSecurity::SSLCallback_var *g_callback = nullptr;

void releaseCallback() {
    if (g_callback) g_callback->release();
}

// The constructor runs during static initialization, before which g_callback is null.
struct CallbackStaticInit {
    CallbackStaticInit() {
        g_callback = new QelSecurity::SSLCallback_var(nullptr);
        std::atexit(releaseCallback);
    }
} sslCallbackStaticInit;

}  // namespace

// Dereferences g_callback, so it must not be called from a static initializer that may run before
// sslCallbackStaticInit.
QelSecurity::SSLCallback_var &callbackHolder() { return *g_callback; }

namespace {
// The start reaches these three functions only through this table, so setCalls can put others in
// their place.
Calls g_calls = {rlx_get_comn_ctx, rlx_init, rlx_property};
}  // namespace

// Takes no lock and matters only before the first initGlobals, as runStart reads the table once in
// the life of the process.
void setCalls(const Calls &calls) { g_calls = calls; }

// Null until the start has succeeded. The pointer leads to the provider's own table, not to a
// copy. runStart must not call this or context(): initGlobals already holds the same mutex, which
// is not recursive.
const RLX_PREDEF_PROFILE *profiles() {
    Start &s = start();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.started && s.result == 0 ? s.profiles : nullptr;
}

}  // namespace sslprovider

using namespace sslprovider;

namespace {

// The layer's memory upcalls of the provider's start, over the C heap.
void *providerMalloc(void *, size_t size) { return std::malloc(size); }
void providerFree(void *, void *block) { std::free(block); }
void *providerRealloc(void *, void *block, size_t size) { return std::realloc(block, size); }

// A new sequence of one text (the empty text for null).
QelSecurity_StringSeq *oneText(const char *text) {
    // The _var owns the sequence until _retn, so the throw below frees it.
    QelSecurity::StringSeq_var seq(new QelSecurity_StringSeq);
    seq->length(1);
    seq[0] = CORBA::string_dup(text ? text : "");
    if (!seq[0]) throw CORBA::NO_MEMORY();
    return seq._retn();
}

QelSecurity_StringSeq *oneNumber(int32_t value) {
    // The longest text, "-2147483648", takes 11 characters and a terminator, so 16 are enough.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return oneText(text);
}

// An ORB copy of a setting's new value.
char *copyOrThrow(const char *value) {
    char *copy = CORBA::string_dup(value);
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

// Selects the branch in globalProperty. kText and kInteger use Row::index in their own arrays, and
// kBoolean stands for the single useEntrustId flag. The last two kinds refuse a set, so their rows
// carry bit 0 and index 0.
enum class Kind { kText, kInteger, kBoolean, kProfileList, kReadOnly };

struct Row {
    const char *name;
    Kind kind;
    // The flag in Settings::setOnce that marks the setting as taken. Rows that can be set need a
    // bit of their own, or setting one would lock the other.
    uint32_t bit;
    int index;    // text or integer index
    bool hidden;  // answers one empty text (secrets)
};

// The settings table; names are compared without regard to case.
const Row kRows[] = {
    {"module", Kind::kText, kBitModule, int(ProviderText::kModule), false},
    {"tokenName", Kind::kText, kBitTokenName, int(ProviderText::kTokenName), false},
    {"pin", Kind::kText, kBitPin, int(ProviderText::kPin), true},
    {"qop", Kind::kText, kBitQop, int(ProviderText::kQop), false},
    {"certificateLabel", Kind::kText, kBitCertificateLabel, int(ProviderText::kCertificateLabel), false},
    {"callbackImpl", Kind::kText, kBitCallbackImpl, int(ProviderText::kCallbackImpl), false},
    {"SessShareCount", Kind::kInteger, kBitSessShareCount, int(ProviderInt::kSessShareCount), false},
    {"cacheSize", Kind::kInteger, kBitCacheSize, int(ProviderInt::kCacheSize), false},
    {"SessLingerTime", Kind::kInteger, kBitSessLingerTime, int(ProviderInt::kSessLingerTime), false},
    {"pkcs11TokenPath", Kind::kText, kBitPkcs11TokenPath, int(ProviderText::kPkcs11TokenPath), false},
    {"entrustIniFile", Kind::kText, kBitEntrustIniFile, int(ProviderText::kEntrustIniFile), false},
    {"entrustUserProfile", Kind::kText, kBitEntrustUserProfile, int(ProviderText::kEntrustUserProfile), false},
    {"entrustPassword", Kind::kText, kBitEntrustPassword, int(ProviderText::kEntrustPassword), true},
    {"useEntrustId", Kind::kBoolean, kBitUseEntrustId, 0, false},
    {"userdata", Kind::kText, kBitUserdata, int(ProviderText::kUserdata), false},
    {"availableQop", Kind::kProfileList, 0, 0, false},
    {"availableQopDesc", Kind::kProfileList, 0, 0, false},
    {"availableVersions", Kind::kReadOnly, 0, 0, false},
    {"entrustReady", Kind::kReadOnly, 0, 0, false},
};

// Returns a row of the static table, or null for an unknown name. Callers that go on with
// row->name have the table's spelling, whatever case was asked for.
const Row *findRow(const char *name) {
    for (const Row &row : kRows)
        if (rlx_unsignstricmp(name, row.name) == 0) return &row;
    return nullptr;
}

// Runs the check of a text setting before it is stored; a callback
// component that the check made comes back in *component.
void checkText(const Row &row, const char *name, const char *value, QelSecurity_SSLCallback **component) {
    // A check refuses by raising, since no result is looked at here. Texts without a case, such as
    // tokenName and userdata, are stored as given.
    switch (ProviderText(row.index)) {
    case ProviderText::kPin: checkPin(name, value); break;
    case ProviderText::kQop: checkQop(name, value); break;
    case ProviderText::kCertificateLabel: checkCertificateLabel(name, value); break;
    case ProviderText::kCallbackImpl: *component = checkCallbackImpl(name, value); break;
    default: break;
    }
}

// The set-once store of a text setting.  The check runs without the
// settings lock (it may call the certificate store and the ORB); the store
// itself tests the bit again, so that of two racing sets one wins whole.
QelSecurity_StringSeq *setStringProperty(bool set, const Row &row, const char *name, const char *value) {
    Settings &s = settings();
    if (!set) {
        std::lock_guard<std::mutex> lock(s.mutex);
        return oneText(s.text[row.index]);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Refuses early, before the check does its work. "module" ends here on its first set
        // already, because runStart has set its bit.
        if (s.setOnce & row.bit) refuseProperty("Value has already been set.", name);
    }
    QelSecurity_SSLCallback *component = nullptr;
    checkText(row, name, value, &component);
    // Owns the component from here on, so a raise further down, or losing the race for the bit,
    // releases it.
    qel_stub::Proxy<QelSecurity_SSLCallback> component_holder(component);
    // Allocated before the lock is taken. Until it is stored nothing owns it, so the paths that
    // leave without storing it must call drop.
    char *copy = copyOrThrow(value);
    // A copy that is not stored goes, wiped first when it is a secret.
    auto drop = [&] {
        if (row.hidden) sslWipeText(copy);
        CORBA::string_free(copy);
    };
    QelSecurity::StringSeq_var answer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.setOnce & row.bit) {
            drop();
            refuseProperty("Value has already been set.", name);
        }
        // The former value is turned into the answer before anything changes. If memory runs out
        // here, the setting and its bit are as before and it can still be set.
        try {
            answer = oneText(s.text[row.index]);
        } catch (...) {
            drop();
            throw;
        }
        s.text[row.index] = copy;  // the former value (none: the bit was clear) stays untouched
        // Text and bit change under one lock, so another thread sees either both or neither.
        s.setOnce |= row.bit;
    }
    // Done after the settings lock is gone, so that the two mutexes are never held together.
    // release() hands the reference over to the holder.
    if (component) {
        std::lock_guard<std::mutex> lock(callbackMutex());
        callbackHolder() = component_holder.release();
    }
    // Follows the store, so that a value worked out after the reset is based on the new text.
    if (ProviderText(row.index) == ProviderText::kQop) resetProviderQopCache(0);
    return answer._retn();
}

QelSecurity_StringSeq *setIntProperty(bool set, const Row &row, const char *name, const char *value) {
    Settings &s = settings();
    if (!set) {
        int32_t current;
        {
            // The number is copied under the lock, and the answer is built after it is released.
            std::lock_guard<std::mutex> lock(s.mutex);
            current = s.integer[row.index];
        }
        return oneNumber(current);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.setOnce & row.bit) refuseProperty("Value has already been set once before.", name);
    }
    int parsed = 0;
    // A leading integer is enough for sscanf: "25" and "25 " both give 25, while "abc" or an empty
    // value is refused.
    if (std::sscanf(value, "%d", &parsed) != 1) refuseValue("Value must be an integer.", value);
    checkPositive(name, parsed);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested again because the lock was free during the parsing, and another thread may have set
    // the value meanwhile.
    if (s.setOnce & row.bit) refuseProperty("Value has already been set once before.", name);
    // Built before the store, so a failed allocation leaves the setting unchanged. With cacheSize
    // at its starting 100, a first set to "250" answers "100" and stores 250; a second set is
    // refused.
    QelSecurity_StringSeq *answer = oneNumber(s.integer[row.index]);
    s.integer[row.index] = parsed;
    s.setOnce |= row.bit;
    return answer;
}

QelSecurity_StringSeq *setBoolProperty(bool set, const Row &row, const char *name, const char *value) {
    Settings &s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The answer is taken from the old flag before it changes, and serves both the read and the
    // set.
    QelSecurity::StringSeq_var answer(oneText(s.useEntrustId ? "true" : "false"));
    if (!set) return answer._retn();
    if (s.setOnce & row.bit) refuseProperty("Value has already been set once before.", name);
    const char first = value[0];
    // Only the first letter decides: "yes" and "True" switch it on; "no", "1" and the empty text
    // switch it off. value is not null here, as globalProperty has refused that for a set.
    s.useEntrustId = first == 'y' || first == 'Y' || first == 't' || first == 'T';
    s.setOnce |= row.bit;
    return answer._retn();
}

// Logs a failed start step and gives up the default quality of protection.
int32_t failStart(const char *label, const RLX_ERROR &error) {
    OrvORB_log("FATAL: SSLServiceProvider: %s: rlxerr: %d, proterr: %d, drverr: %d, oserr: %d", label, error.rlxerr,
               error.proterr, error.drverr, error.oserr);
    // runStart passes this 1 on into st.result, where anything but 0 makes the property calls
    // raise INITIALIZE.
    return 1;
}

// Runs once, with the Start mutex held by initGlobals. Settings and Start are filled only after
// the last step that can fail, so a failed start leaves both as they were, apart from the started
// flag and the result.
int32_t runStart(Start &st) {
    RLX_ERROR error{};
    if (tc__rlxPreInitHook2() != 1) return failStart("LGX Library load", error);
    if (tc__rlxPreInitHook() != 1) return failStart("RLX Library load", error);

    RLX_CTX context = 0;
    // A common context that already exists is used as it is. Only without one is the layer
    // initialized here, with the heap upcalls above.
    if (g_calls.get_comn_ctx(&context, &error) != 1) {
        // The failed lookup may have filled the record, and a later failure must not be logged
        // with its numbers.
        error = RLX_ERROR{};
        RLX_INIT_TABLE table{};
        table.length = RLX_INIT_TABLE_LENGTH;
        table.alloc = providerMalloc;
        table.free = providerFree;
        table.realloc = providerRealloc;
        if (g_calls.init(0, RLX_VERSION, &table, &context, &error) != 1) return failStart("RLX INIT", error);
        if (tc__rlxPostInitHook(context, &error) != 1) return failStart("", error);
    }
    error = RLX_ERROR{};

    const RLX_PREDEF_PROFILE *table = nullptr;
    // The property is a pointer to the table, so the size passed is that of the pointer. The rows
    // stay the provider's and end at the first one without a name.
    if (g_calls.property(context, RLX_MODE_GET, RLX_PROP_PREDEF_PROFILES, &table, sizeof table, nullptr, &error) != 1)
        return failStart("RLX property: GET Predefined profiles", error);
    int32_t count = 0;
    for (const RLX_PREDEF_PROFILE *row = table; row && row->name; ++row) ++count;

    int32_t domestic = 0;
    if (g_calls.property(context, RLX_MODE_GET, RLX_PROP_DOMESTIC, &domestic, sizeof domestic, nullptr, &error) != 1)
        return failStart("RLX property: GET: DOMESTIC", error);
    int32_t entrust = 0;
    if (g_calls.property(context, RLX_MODE_GET, RLX_PROP_ENTRUSTREADY, &entrust, sizeof entrust, nullptr, &error) != 1)
        return failStart("RLX property: GET: ENTRUSTREADY", error);

    // Allocated ahead of the settings lock, so running out of memory ends the start before any
    // setting is written.
    char *module = CORBA::string_dup("tndpkcs11");
    if (!module) {
        OrvORB_log("FATAL: SSLServiceProvider: MEMORY_ERROR");
        return 1;
    }
    {
        Settings &s = settings();
        // Taken while the Start mutex is held, which fixes the order: code that holds the settings
        // mutex must not call profiles(), context() or initGlobals.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.text[int(ProviderText::kModule)] = module;
        s.setOnce |= kBitModule;
        // Starting values without their set-once bits, so each of the three can still be set once,
        // unlike the module above.
        s.integer[int(ProviderInt::kSessShareCount)] = 10;
        s.integer[int(ProviderInt::kCacheSize)] = 100;
        s.integer[int(ProviderInt::kSessLingerTime)] = 28800;
    }
    st.context = context;
    st.profiles = table;
    st.profileCount = count;
    st.entrustReady = entrust == 1;
    // Atomic because getDefaultSSLQop reads it without the Start mutex. Any domestic value other
    // than 1 selects "tndpks_intl".
    st.defaultQop.store(domestic == 1 ? "tndpks_domestic" : "tndpks_intl");
    return 0;
}

}  // namespace

// The first caller runs the start while others wait on the mutex and then get its result. The
// outcome is final: a failed start is not tried again.
int32_t SSLServiceProviderImpl::initGlobals(int32_t) {
    Start &st = start();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.started) return st.result;
    st.started = true;
    // Set to failure beforehand, so that if runStart raises, later calls find 1 and not a start
    // that looks complete.
    st.result = 1;
    st.result = runStart(st);
    return st.result;
}

// The result is dropped, so construction succeeds even after a failed start; the property calls
// then raise INITIALIZE.
SSLServiceProviderImpl::SSLServiceProviderImpl() { (void)initGlobals(0); }

char *SSLServiceProviderImpl::setGlobalProperty(const char *name, const char *value) {
    if (initGlobals(0) != 0) throw CORBA::INITIALIZE();
    QelSecurity::StringSeq_var answer(globalProperty(name, value, true, false));
    // The answer is the setting's former value as an ORB string that the caller must free. A
    // hidden setting or one without a value gives the empty text.
    char *previous = CORBA::string_dup(answer->length() > 0 && answer[0] ? answer[0] : "");
    if (!previous) throw CORBA::NO_MEMORY();
    return previous;
}

QelSecurity_StringSeq *SSLServiceProviderImpl::getGlobalProperty(const char *name) {
    if (initGlobals(0) != 0) throw CORBA::INITIALIZE();
    return globalProperty(name, nullptr, false, false);
}

// Common path of both property calls. value may be null only when set is false, and the store
// functions rely on that when they parse or copy it.
QelSecurity_StringSeq *SSLServiceProviderImpl::globalProperty(const char *name, const char *value, bool set,
                                                              bool read_only) {
    if (!name) refuseProperty("Property cannot be null", "null");
    if (set) {
        if (!value) refuseValue("Value cannot be null", "null");
        if (read_only) refuseProperty("Properties are read-only", name);
    }
    const Row *row = findRow(name);
    if (!row) refuseProperty("Unknown property", name);
    switch (row->kind) {
    case Kind::kText: {
        QelSecurity::StringSeq_var answer(setStringProperty(set, *row, name, value));
        // Covers get and set alike: a set of "pin" is carried out, but the former pin is not
        // handed back.
        if (row->hidden) answer = oneText("");
        return answer._retn();
    }
    case Kind::kInteger: return setIntProperty(set, *row, name, value);
    case Kind::kBoolean: return setBoolProperty(set, *row, name, value);
    case Kind::kProfileList:
        if (set) refuseProperty("Property cannot be set", name);
        return availableQop(row->name);
    case Kind::kReadOnly:
        if (set) refuseProperty("Property is read-only", name);
        // row->name has the table's spelling, so an exact compare is enough even if the caller
        // wrote "AVAILABLEVERSIONS".
        if (std::strcmp(row->name, "availableVersions") == 0) return oneText("3");
        {
            Start &st = start();
            std::lock_guard<std::mutex> lock(st.mutex);
            return oneText(st.entrustReady ? "true" : "false");
        }
    }
    // The cases above all leave the function, so this is reached only by a kind that the switch
    // does not handle.
    refuseProperty("Unknown property", name);
}

QelSecurity_StringSeq *SSLServiceProviderImpl::availableQop(const char *name) {
    const RLX_PREDEF_PROFILE *table = sslprovider::profiles();
    CORBA::ULong count = 0;
    for (const RLX_PREDEF_PROFILE *row = table; row && row->name; ++row) ++count;
    // After a failed start profiles() gives null, which ends here too: the answer is one empty
    // text, not an empty sequence.
    if (count == 0) return oneText("");
    const bool descriptions = rlx_unsignstricmp(name, "availableQopDesc") == 0;
    QelSecurity::StringSeq_var seq(new QelSecurity_StringSeq);
    seq->length(count);
    for (CORBA::ULong i = 0; i < count; ++i) {
        const char *text = table[i].name;
        char *described = nullptr;
        if (descriptions) {
            RLX_ERROR record{table[i].desc_id, 0, 0, 0};
            // A description that cannot be had becomes an empty text and is not skipped, so entry
            // i of availableQopDesc still belongs to entry i of availableQop.
            if (rlx_get_comp_str(context(), 0, 0, &record, &described) != 1) described = nullptr;
            text = described;
        }
        seq[i] = CORBA::string_dup(text ? text : "");
        // Freed only after string_dup has copied it, and ahead of the null test, so that the throw
        // does not leak it.
        if (descriptions) rlx_free_comp_str(context(), 0, 0, described);
        if (!seq[i]) throw CORBA::NO_MEMORY();
    }
    return seq._retn();
}

// Null means the setting has no value; otherwise the caller owns the ORB copy. Row::hidden plays
// no part here, so asking for the pin gives its real text, unlike getGlobalProperty.
char *SSLServiceProviderImpl::copyText(ProviderText which) {
    Settings &s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    const char *text = s.text[int(which)];
    if (!text) return nullptr;
    char *copy = CORBA::string_dup(text);
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

int32_t SSLServiceProviderImpl::intSetting(ProviderInt which) {
    Settings &s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.integer[int(which)];
}

bool SSLServiceProviderImpl::useEntrustId() {
    Settings &s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.useEntrustId;
}

QelSecurity_SSLCallback *SSLServiceProviderImpl::callback() {
    std::lock_guard<std::mutex> lock(callbackMutex());
    QelSecurity_SSLCallback *held = callbackHolder().in();
    if (CORBA::is_nil(held)) return nullptr;
    // Duplicated while the lock is held, so a callback being stored at the same time cannot
    // release it first. The caller must release the result.
    return QelSecurity_SSLCallback::_duplicate(held);
}

// 0 until the start has succeeded. It takes the Start mutex, so it must not be called with that
// held.
RLX_CTX SSLServiceProviderImpl::context() {
    Start &st = start();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.started && st.result == 0 ? st.context : 0;
}

// Does not run the start itself. The texts that runStart stores are literals, so the result must
// not be freed.
extern "C" const char *getDefaultSSLQop() { return start().defaultQop.load(); }
