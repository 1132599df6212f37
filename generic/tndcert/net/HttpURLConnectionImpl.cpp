// The HTTP connection object, its class-wide state and the request side.
#include "HttpURLConnectionImpl.h"

#include "httpdate.h"
#include "httphead.h"
#include "httpurl.h"
#include "netlog.h"
#include "qtk.h"
#include "rlx.h"
#include "sslsecret.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#ifndef QEL_PRODUCT_VERSION
#define QEL_PRODUCT_VERSION "1.0.0"
#endif

namespace {

constexpr const char *kLogVariable = "HTTP_LOG_LEVEL";
constexpr const char *kSocketName = "pseudo://cpp/libqelsecsrv/NetComponents/Socket";
constexpr const char *kProtocolName = "HTTP/1.0";
constexpr const char *kUserAgent = "Orvane Application Client/" QEL_PRODUCT_VERSION;
constexpr CORBA::ULong kRequestPropertiesRoom = 10;
constexpr CORBA::ULong kDefaultPropertiesRoom = 5;
constexpr const char *kMethods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE"};

constexpr const char *kPropertiesAfterConnect = "Request properties must be set before HttpURLConnection is connected";
constexpr const char *kBadName = "Property must be non-null and non-empty";
constexpr const char *kBadValue = "Value must be non-null and non-empty";
constexpr const char *kControlInName = "Property must not contain control characters";
constexpr const char *kControlInValue = "Value must not contain control characters";
constexpr const char *kBadURL = "Properties machine_name, port and uri must be non-null and non-empty";

// What every connection of the process shares.  Made once and kept to the
// end of the process.
struct ClassState {
    // Guards the single run of staticInitialize, whose outcome is then kept in started_ok.
    std::once_flag once;
    bool started_ok = false;
    qtk_mutex mutex = nullptr;  // guards defaults
    NetComponents::RequestHeaders_var defaults;
    CORBA::ORB_ptr orb = nullptr;
    // These two flags are atomic, so their getters and setters work without the mutex. Each
    // connection copies them when it is constructed.
    std::atomic<bool> defaultUseCaches{false};
    std::atomic<bool> defaultAllowUserInteraction{false};
};

ClassState &state() {
    // The initialisation of a local static is thread-safe. Only the pointer is static, so no
    // ClassState destructor runs at process exit while another thread may still be using the
    // state.
    static ClassState *the_state = new ClassState;
    return *the_state;
}

// The class start-up; false when it failed.  A failure is kept: every
// later connection fails the same way.
bool staticInitialize() {
    ClassState &s = state();
    qtk_init();
    if (qtk_mutex_alloc(&s.mutex, "") != 0) return false;
    if (qtk_mutex_lock(s.mutex) != 0) return false;
    try {
        if (!s.defaults.in()) {
            auto *defaults = new NetComponents_RequestHeaders(kDefaultPropertiesRoom);
            // The length must be raised before the entries can be indexed. With room for 5 and two
            // in use, three more defaults fit before set_entry has to grow the list.
            defaults->length(2);
            (*defaults)[0].name = "User-Agent";
            (*defaults)[0].value = kUserAgent;
            (*defaults)[1].name = "Connection";
            (*defaults)[1].value = "Keep-Alive";
            s.defaults = defaults;
        }
    } catch (const CORBA::SystemException &) {
        qtk_mutex_unlock(s.mutex);
        return false;
    }
    qtk_mutex_unlock(s.mutex);
    try {
        int argc = 0;
        s.orb = CORBA::ORB_init(argc, nullptr, "");
    } catch (const CORBA::SystemException &) {
        return false;
    }
    return true;
}

bool empty(const char *text) { return !text || !*text; }

// The index of the entry named name (exact compare), or the length.
CORBA::ULong find_exact(const NetComponents_RequestHeaders &list, const char *name) {
    for (CORBA::ULong i = 0; i < list.length(); ++i)
        if (list[i].name.in() && std::strcmp(list[i].name.in(), name) == 0) return i;
    // The length means "not found" and is also the index at which set_entry appends. As the
    // compare is exact, "Accept" and "accept" are two different entries.
    return list.length();
}

// Null stays null, while a failed string_dup becomes NO_MEMORY, so a null result means that there
// was no text, not that memory ran out. The caller owns the copy.
char *copy_text(const char *text) {
    if (!text) return nullptr;
    char *copy = CORBA::string_dup(text);
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

// A credential's value is wiped before its memory goes.
void wipe_credential(const NetComponents_NVP &entry) {
    if (httphead::is_credential(entry.name.in())) sslWipeText(entry.value.in());
}

// Replaces the value of the entry named name, or appends a new last entry.
void set_entry(NetComponents::RequestHeaders_var &list, const char *name, const char *value) {
    const CORBA::ULong i = find_exact(*list.in(), name);
    const bool added = i == list->length();
    // Everything that may fail comes first, the copy of the value last.
    CORBA::String_var name_copy;
    if (added) {
        // The list is grown when the new entry would not fit: with length and maximum both 10, i
        // is 10 and an eleventh slot is needed.
        if (i == list->maximum()) sslGrowNameValues(list);
        name_copy = copy_text(name);
    }
    // No entry has been changed yet, so a NO_MEMORY raised here leaves names and values as they
    // were, and name_copy frees itself.
    CORBA::String_var value_copy(copy_text(value));
    if (added) {
        list->length(i + 1);
        list[i].name = name_copy._retn();
    } else {
        // This must precede the assignment below, which releases the old value's memory.
        wipe_credential(list[i]);
    }
    // _retn gives up the String_var's ownership and the entry adopts the plain char pointer, so no
    // second copy is made.
    list[i].value = value_copy._retn();
}

XDT_StringValue *lookup(const NetComponents_RequestHeaders &list, const char *name) {
    // The _var frees the result if a later step throws; _retn at the end hands it to the caller.
    XDT::StringValue_var result(new XDT_StringValue);
    const CORBA::ULong i = find_exact(list, name);
    if (i < list.length()) {
        result->value = list[i].value.in();
        result->isNull = 0;
    } else {
        // An unknown name is not an error: the caller receives an object with isNull set and has
        // to test that before using the value.
        result->isNull = 1;
    }
    return result._retn();
}

// Holds the class mutex for a scope; a lock that fails raises NO_MEMORY.
class ClassLock {
public:
    // Takes the handle that staticInitialize allocated, so a ClassLock may be made only after a
    // successful start-up. If the constructor throws, the destructor does not run, and a mutex
    // that was not locked is not unlocked.
    ClassLock() : mutex_(state().mutex) {
        if (qtk_mutex_lock(mutex_) != 0) throw CORBA::NO_MEMORY();
    }
    ~ClassLock() { qtk_mutex_unlock(mutex_); }
    ClassLock(const ClassLock &) = delete;
    ClassLock &operator=(const ClassLock &) = delete;

private:
    qtk_mutex mutex_;
};

}  // namespace

int32_t HttpURLConnectionImpl::logLevelFromEnv() { return netlog::level_from_env(kLogVariable); }

// Returns the shared pointer without duplicating it, so the caller borrows it and must not release
// it. It is null until the start-up has stored an ORB.
CORBA::ORB_ptr HttpURLConnectionImpl::classORB() { return state().orb; }

// logLevel is set in the initialiser list because log reads it in the body, even when the start-up
// fails.
HttpURLConnectionImpl::HttpURLConnectionImpl() : logLevel(logLevelFromEnv()) {
    ClassState &s = state();
    // Threads that construct a connection during the first start-up wait here until it has
    // finished, so each of them reads a settled started_ok.
    std::call_once(s.once, [&s] { s.started_ok = staticInitialize(); });
    if (!s.started_ok) {
        log(netlog::kStartup, "Error: HttpURLConnection static initialization failed");
        throw CORBA::INITIALIZE();
    }
    allowUserInteraction = s.defaultAllowUserInteraction.load();
    useCaches = s.defaultUseCaches.load();
    requestMethod = "GET";
    socketName = kSocketName;
    // Read under the class mutex: another thread may be growing the defaults.
    ClassLock lock;
    const CORBA::ULong n = s.defaults->length();
    // Room for 10 entries, or for n if there are more defaults. With the two initial defaults the
    // length is 2 and eight properties can be added before the list grows. The connection works on
    // this list of its own, so later changes to the defaults do not reach it.
    requestProperties = new NetComponents_RequestHeaders(n > kRequestPropertiesRoom ? n : kRequestPropertiesRoom);
    requestProperties->length(n);
    for (CORBA::ULong i = 0; i < n; ++i) requestProperties[i] = s.defaults[i];
}

// Credential values have to be wiped here, because the members' own destructors, which run after
// this body, release the strings.
HttpURLConnectionImpl::~HttpURLConnectionImpl() {
    if (!requestProperties.in()) return;
    for (CORBA::ULong i = 0; i < requestProperties->length(); ++i) wipe_credential(requestProperties[i]);
}

void HttpURLConnectionImpl::log(int32_t level, const char *format, ...) const {
    if (!netlog::enabled(logLevel, level)) return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
    // Each list gets its own va_end.
    va_copy(again, args);
    // Without a buffer vsnprintf only measures. A text of 5 characters gives needed = 5, a buffer
    // of 6 to hold the terminator, and a final size of 5. A negative result means a formatting
    // error, and nothing is logged.
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed >= 0) {
        std::string line(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&line[0], line.size(), format, again);
        line.resize(static_cast<size_t>(needed));
        // The finished text is passed as an argument, not as the format, so a '%' in a header or
        // URL is not interpreted again.
        OrvORB_log("%s", line.c_str());
    }
    va_end(again);
}

// ---- Raising ------------------------------------------------------------------

void HttpURLConnectionImpl::throwIllegalAccess(const char *message, CORBA::Long code) const {
    // As in the other throw helpers, the log line comes before the throw, which leaves the
    // function. The log level can suppress the line but not the exception.
    log(netlog::kError, "NetComponents::IllegalAccessException: %d - %s", code, message);
    throw NetComponents_IllegalAccessException(message, code);
}

void HttpURLConnectionImpl::throwInvalidProperty(const char *message, CORBA::Long code) const {
    log(netlog::kError, "NetComponents::InvalidPropertyException: %d - %s", code, message);
    throw NetComponents_InvalidPropertyException(message, code);
}

void HttpURLConnectionImpl::throwInvalidValue(const char *message, CORBA::Long code) const {
    log(netlog::kError, "NetComponents::InvalidValueException: %d - %s", code, message);
    throw NetComponents_InvalidValueException(message, code);
}

void HttpURLConnectionImpl::throwProtocol(const char *message, CORBA::Long code) const {
    log(netlog::kError, "NetComponents::ProtocolException: %d - %s", code, message);
    throw NetComponents_ProtocolException(message, code);
}

void HttpURLConnectionImpl::throwTransport(const char *message, CORBA::Long code) const {
    log(netlog::kError, "NetComponents::TransportException: %d - %s", code, message);
    throw NetComponents_TransportException::network(message, code);
}

void HttpURLConnectionImpl::logSystemException(const CORBA::SystemException &e, const char *operation) const {
    log(netlog::kError, "CORBA::SystemException: %s - %s", operation, e.name());
}

// ---- Flags ------------------------------------------------------------------------

void HttpURLConnectionImpl::setDoInput(CORBA::Boolean value) {
    // The request is fixed once connected is set: this setter and the ones like it raise before
    // assigning, so a late call leaves the old value in place.
    if (connected) throwIllegalAccess("setDoInput must be called before HttpURLConnection is connected");
    doInput = value;
}

void HttpURLConnectionImpl::setDoOutput(CORBA::Boolean value) {
    if (connected) throwIllegalAccess("setDoOutput must be called before HttpURLConnection is connected");
    doOutput = value;
}

void HttpURLConnectionImpl::setAllowUserInteraction(CORBA::Boolean value) {
    if (connected)
        throwIllegalAccess("setAllowUserInteraction must be called before HttpURLConnection is connected");
    allowUserInteraction = value;
}

void HttpURLConnectionImpl::setUseCaches(CORBA::Boolean value) {
    if (connected) throwIllegalAccess("setUseCaches must be called before HttpURLConnection is connected");
    useCaches = value;
}

CORBA::Boolean HttpURLConnectionImpl::getDefaultUseCaches() { return state().defaultUseCaches.load(); }
// Affects connections constructed later; the useCaches of this one and of others already made
// stays as it is.
void HttpURLConnectionImpl::setDefaultUseCaches(CORBA::Boolean value) { state().defaultUseCaches.store(value != 0); }
CORBA::Boolean HttpURLConnectionImpl::getDefaultAllowUserInteraction() {
    return state().defaultAllowUserInteraction.load();
}
void HttpURLConnectionImpl::setDefaultAllowUserInteraction(CORBA::Boolean value) {
    state().defaultAllowUserInteraction.store(value != 0);
}

void HttpURLConnectionImpl::setIfModifiedSince(const XDT_TimeInstant &t) {
    if (connected) throwIllegalAccess("setIfModifiedSince must be called before HttpURLConnection is connected");
    copyTimeInstant(&ifModifiedSince, &t);
    // The time is kept in two forms: ifModifiedSince for the getter and a formatted property for
    // the request, where it replaces an earlier If-Modified-Since. If the formatter returns null,
    // the properties are left alone.
    CORBA::String_var text(formatHttpDate(ifModifiedSince));
    if (text.in()) setRequestProperty("If-Modified-Since", text);
}

XDT_TimeInstant *HttpURLConnectionImpl::getIfModifiedSince() {
    XDT::TimeInstant_var copy(new XDT_TimeInstant);
    copyTimeInstant(copy.in(), &ifModifiedSince);
    return copy._retn();
}

// ---- Request properties --------------------------------------------------------

void HttpURLConnectionImpl::checkProperty(const char *name, const char *value) const {
    // The null and empty test must come first, since has_control reads through the pointer
    // unchecked. Control characters get their own message before the token test, which then
    // catches the rest, such as the blank in "My Name" or the colon in "Name:".
    if (empty(name)) throwInvalidProperty(kBadName);
    if (httphead::has_control(name)) throwInvalidProperty(kControlInName);
    // A name must be a token, or it changes the line it stands in.
    if (!httphead::is_token(name)) throwInvalidProperty(kBadName);
    if (empty(value)) throwInvalidValue(kBadValue);
    // Refuses CR and LF, which would begin another header line, and also HTAB, which is below
    // 0x20. Blanks and octets from 0x80 up are accepted.
    if (httphead::has_control(value)) throwInvalidValue(kControlInValue);
}

void HttpURLConnectionImpl::setRequestProperty(const char *name, const char *value) {
    checkProperty(name, value);
    if (connected) throwIllegalAccess(kPropertiesAfterConnect);
    set_entry(requestProperties, name, value);
}

XDT_StringValue *HttpURLConnectionImpl::getRequestProperty(const char *name) {
    if (empty(name)) throwInvalidProperty(kBadName);
    return lookup(*requestProperties.in(), name);
}

void HttpURLConnectionImpl::setDefaultRequestProperty(const char *name, const char *value) {
    // Validation comes before the lock, so a refused name or value never touches the shared list
    // and cannot leave the mutex held.
    checkProperty(name, value);
    {
        ClassState &s = state();
        // Locks by hand instead of through ClassLock so that a failure can be logged with the
        // operation's name. In return, each way out of the locked part has to unlock, hence the
        // catch-all below.
        if (qtk_mutex_lock(s.mutex) != 0) {
            CORBA::NO_MEMORY e;
            logSystemException(e, "setDefaultRequestProperty");
            throw e;
        }
        try {
            set_entry(s.defaults, name, value);
        } catch (...) {
            qtk_mutex_unlock(s.mutex);
            throw;
        }
        qtk_mutex_unlock(s.mutex);
    }
    // This connection took its list from the defaults at construction and would not see the
    // change, so the property is set on it separately, after the mutex is released.
    setRequestProperty(name, value);
}

XDT_StringValue *HttpURLConnectionImpl::getDefaultRequestProperty(const char *name) {
    if (empty(name)) throwInvalidProperty(kBadName);
    // Held until lookup has built its result, because set_entry may replace a value or grow the
    // list from another thread.
    ClassLock lock;
    return lookup(*state().defaults.in(), name);
}

void HttpURLConnectionImpl::setRequestMethod(const char *method) {
    if (connected) throwIllegalAccess("Request method must be set before HttpURLConnection gets content");
    // A null or unknown method falls through to the exception and leaves requestMethod unchanged.
    // On a match the caller's own spelling is stored, not the table's.
    if (method) {
        for (const char *known : kMethods) {
            if (rlx_unsignstricmp(method, known) == 0) {
                requestMethod = method;
                return;
            }
        }
    }
    throwProtocol("Invalid request method");
}

char *HttpURLConnectionImpl::getRequestMethod() { return copy_text(requestMethod); }

// ---- URL ------------------------------------------------------------------------------

int16_t HttpURLConnectionImpl::urlPrefixLength(const char *url) {
    // Virtual, so a derived connection can accept another scheme while setURLFrom stays the same.
    return static_cast<int16_t>(httpurl::scheme_prefix_length(url, "http"));
}

void HttpURLConnectionImpl::setURL(const char *url) { setURLFrom(url, true); }

void HttpURLConnectionImpl::setURLByPart(const char *newHost, const char *newPort, const char *newUri) {
    setURLParts(newHost, newPort, newUri, true);
}

void HttpURLConnectionImpl::setURLFrom(const char *url, bool callers) {
    if (connected) throwIllegalAccess(kPropertiesAfterConnect);
    if (!url) throwInvalidProperty(kBadURL);
    // A Location is read only when it is absolute in this connection's
    // scheme: read from its first character, another scheme would be
    // taken for the host, and so would the first segment of a relative
    // path (RFC 3986 4.2), which an HTTP/1.0 Location may not be.
    httpurl::Url parts;
    // The default port follows socketKind: 3 gives "443", any other value "80". Only the flag
    // callers separates a URL set from outside, which gets the lenient reading, from a Location
    // being followed.
    if (!httpurl::parse(url, static_cast<size_t>(urlPrefixLength(url)), !callers, socketKind == 3 ? "443" : "80",
                        &parts))
        throwInvalidProperty(kBadURL);
    setURLParts(parts.host.c_str(), parts.port.c_str(), parts.uri.c_str(), callers);
}

void HttpURLConnectionImpl::setURLParts(const char *newHost, const char *newPort, const char *newUri, bool callers) {
    if (connected) throwIllegalAccess(kPropertiesAfterConnect);
    // The host must have text, while port and URI may be empty here but not null.
    if (empty(newHost) || !newPort || !newUri) throwInvalidProperty(kBadURL);
    // Nothing in a part may end a word of the driver's address text early
    // or split the request line or add a line to the request.
    if (!httpurl::host_acceptable(newHost) || httphead::has_control(newPort) || !httpurl::uri_acceptable(newUri))
        throwInvalidProperty(kBadURL);
    // All checks are done by this point, so a refused URL leaves the previous host, port and URI
    // together as they were.
    host = newHost;
    port = newPort;
    uri = newUri;
    // A followed Location moves host and port but not the origin. If the caller set host a and a
    // redirect leads to host b, host is b and originHost stays a, so requestGoesToOrigin returns
    // false.
    if (callers) {
        originHost = newHost;
        originPort = newPort;
    }
}

bool HttpURLConnectionImpl::requestGoesToOrigin() const {
    // False while no URL is set. The port is compared as text, so "80" and "080" count as
    // different ports.
    return host.in() && port.in() && rlx_unsignstricmp(host.in(), originHost.c_str()) == 0 &&
           originPort == port.in();
}

// Null until a URL has been set. After a redirect these getters return the parts of the Location
// followed, not of the caller's URL.
char *HttpURLConnectionImpl::getHost() { return copy_text(host); }
char *HttpURLConnectionImpl::getPort() { return copy_text(port); }
char *HttpURLConnectionImpl::getURI() { return copy_text(uri); }
char *HttpURLConnectionImpl::getProtocol() { return copy_text(kProtocolName); }
