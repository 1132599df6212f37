// The SSL socket's property table.
#include "SSLSocketImpl.h"

#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"
#include "sslrefuse.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Implements one entry point through which a socket's named properties are read or set. The name
// is looked up in a table to get a key, and the key chooses a branch: refused outright, handled by
// the process-wide trace, or served from the socket's descriptor and its profile. Reads and sets
// share the path, and a set hands back the value held before it, except for secrets, which give an
// empty string. Before a profile setting changes, the socket gets a profile descriptor of its own,
// so the cached one is left alone. Results are CORBA strings that the caller must release.
char *newString(const char *text) {
    char *copy = CORBA::string_dup(text ? text : "");
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

// The 32 octets hold the longest 64-bit decimal, 20 digits and the terminator, so the number is
// not cut.
char *newNumber(const char *format, unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return newString(text);
}

// Turns the setter's failure result into the CORBA exception, so a caller cannot go on as if the
// value had been kept.
void store(SSLText &text, const char *value, bool secret = false) {
    if (!sslTextSet(text, value, secret)) throw CORBA::NO_MEMORY();
}

// A new key needs a row in kRows and either a branch in propertyHandler or a case in textOf; a key
// held in the profile also needs a case in inProfile.
enum class Key {
    kCertificateLabel,
    kReuseSession,
    kLoginTimeout,
    kModule,
    kQop,
    kUseEntrustId,
    kUserdata,
    kEntrustIniFile,
    kEntrustUserProfile,
    kWebProxyHost,
    kHttpExtraHeader,
    kWebProxyPort,
    kEntrustPassword,
    kPin,
    kLogFile,
    kIsClientAuthUsed,
    kNumericCiphersuite,
};

struct Row {
    const char *name;
    Key key;
};

// Compared without regard to case, in this order; the first equal name decides.
const Row kRows[] = {
    {"certificateLabel", Key::kCertificateLabel},
    {"reuseSession", Key::kReuseSession},
    {"loginTimeout", Key::kLoginTimeout},
    {"module", Key::kModule},
    {"qop", Key::kQop},
    {"useEntrustId", Key::kUseEntrustId},
    {"userdata", Key::kUserdata},
    {"entrustIniFile", Key::kEntrustIniFile},
    {"entrustUserProfile", Key::kEntrustUserProfile},
    {"WebProxyHost", Key::kWebProxyHost},
    {"HttpExtraHeader", Key::kHttpExtraHeader},
    {"WebProxyPort", Key::kWebProxyPort},
    {"entrustPassword", Key::kEntrustPassword},
    {"pin", Key::kPin},
    {"logFile", Key::kLogFile},
    {"isClientAuthUsed", Key::kIsClientAuthUsed},
    {"numericCiphersuite", Key::kNumericCiphersuite},
};

// Only the first character counts: "Yes" and "true" give true, while "1", "on" and the empty
// string give false.
bool startsTrue(const char *value) {
    const char c = value[0];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

// The text of a property kept in the descriptor or its profile, and
// whether the key needs either.
SSLText *textOf(SSLSocketDesc *desc, Key key) {
    // The caller has already checked that the descriptor and its profile exist; neither is tested
    // here.
    ProfDesc *p = desc->profile;
    switch (key) {
    case Key::kCertificateLabel: return &p->certificateLabel;
    case Key::kQop: return &p->qop;
    case Key::kUserdata: return &desc->userdata;
    case Key::kEntrustIniFile: return &p->entrustIniFile;
    case Key::kEntrustUserProfile: return &p->entrustUserProfile;
    case Key::kWebProxyHost: return &desc->WebProxyHost;
    case Key::kHttpExtraHeader: return &desc->HttpExtraHeader;
    default: return nullptr;
    }
}

// Keys whose value lives in the profile descriptor.
bool inProfile(Key key) {
    // Must name each key whose set writes to the profile. A key left out would be written straight
    // into a descriptor that other sockets share.
    switch (key) {
    case Key::kCertificateLabel:
    case Key::kQop:
    case Key::kUseEntrustId:
    case Key::kEntrustIniFile:
    case Key::kEntrustUserProfile:
    case Key::kEntrustPassword:
    case Key::kPin: return true;
    default: return false;
    }
}

// A socket that shares a cached profile descriptor gets a copy of its own
// before one of its settings changes: the cache, its session IDs and the
// other sockets keep the descriptor they were stored with.
void ownProfile(SSLSocketDesc *desc) {
    ProfDesc *shared = desc->profile;
    // An owned descriptor belongs to this socket alone, so the second and later sets write to it
    // in place.
    if (shared->owned) return;
    // The copy is made before the shared descriptor is let go, so when memory runs out the socket
    // still has its old profile.
    ProfDesc *copy = copyProfDesc(*shared);
    if (!copy) throw CORBA::NO_MEMORY();
    desc->profile = copy;
    dropProfDesc(shared);  // the socket's reference; the descriptor stays the cache's
}

}  // namespace

char *SSLSocketImpl::propertyHandler(const char *name, const char *value, bool set) {
    if (sslSocketGlobalInit() != 0) throw CORBA::INITIALIZE();
    if (!name) refuseProperty("Property cannot be null", "");
    if (set && !value) refuseValue("Value cannot be null", "");

    const Row *row = nullptr;
    for (const Row &r : kRows)
        if (rlx_unsignstricmp(name, r.name) == 0) {
            row = &r;
            break;
        }
    // The refusals are relied on not to return: the switch below uses row without another check.
    if (!row) refuseProperty("Property unknown", name);

    switch (row->key) {
    case Key::kLoginTimeout:
    case Key::kModule: refuseProperty("Not implemented", name);
    // Handled before the descriptor is looked at, because the trace belongs to the process: it can
    // be read or switched on a closed socket too.
    case Key::kLogFile: {
        // The old name is copied first, since a successful switch replaces it.
        CORBA::String_var previous(newString(sslTraceName().c_str()));
        if (!set) return previous._retn();
        std::string error;
        if (!sslTraceSwitch(value, &error)) refuseValue(error.c_str(), value);
        return previous._retn();
    }
    default: break;
    }

    // Everything else lives in the descriptor, which a closed socket has
    // no more.
    SSLSocketDesc *desc = descriptor_;
    if (!desc || !desc->profile) refuseProperty("Security session not established.", name);
    // Reads skip this and keep using the shared descriptor.
    if (set && inProfile(row->key)) ownProfile(desc);
    // Fetched after ownProfile, which may have replaced the pointer; one taken earlier would still
    // point at the cache's descriptor.
    ProfDesc *profile = desc->profile;

    switch (row->key) {
    case Key::kReuseSession:
        if (set) refuseProperty("Property cannot be set", name);
        return newString(desc->reuseSession ? "TRUE" : "FALSE");
    case Key::kUseEntrustId: {
        CORBA::String_var previous(newString(profile->useEntrustId ? "true" : "false"));
        if (set) profile->useEntrustId = startsTrue(value) ? 1 : 0;
        return previous._retn();
    }
    case Key::kWebProxyPort: {
        CORBA::String_var previous(newNumber("%lu", desc->WebProxyPort));
        if (!set) return previous._retn();
        unsigned port = 0;
        if (std::sscanf(value, "%u", &port) != 1) {
            char message[64];
            // The fixed text takes 21 characters and a quoted value at most 31, which fits in 64
            // with the terminator. Longer values are left out of the message.
            std::snprintf(message, sizeof message, "Invalid webProxyPort %s", std::strlen(value) < 32 ? value : "");
            refuseValue(message, value);
        }
        desc->WebProxyPort = port;
        return previous._retn();
    }
    case Key::kEntrustPassword:
        if (!set) refuseProperty("Entrust password can only be set.", name);
        store(profile->entrustPassword, value, true);
        // The old password is not handed back, unlike the previous value of an ordinary property.
        return newString("");
    case Key::kPin:
        if (!set) refuseProperty("Pin can only be set.", name);
        store(profile->pin, value, true);
        return newString("");
    case Key::kIsClientAuthUsed: {
        if (set) refuseProperty("Property cannot be set", name);
        int32_t services = 0;
        if (desc->session == 0 || rlx_sess_props(desc->session, RLX_MODE_GET, RLX_SESS_SERVICES, &services,
                                                 sizeof services, nullptr, &error_) != 1)
            refuseProperty("Error occurred while retrieving RLX_SERVICES", name);
        // Only the lowest bit decides: services of 5 gives "TRUE", 4 gives "FALSE".
        return newString(services & 1 ? "TRUE" : "FALSE");
    }
    case Key::kNumericCiphersuite: {
        if (set) refuseProperty("Property cannot be set", name);
        uint32_t suite = 0;
        if (desc->session == 0 || rlx_sess_props(desc->session, RLX_MODE_GET, RLX_SESS_CIPHERSUITE, &suite,
                                                 sizeof suite, nullptr, &error_) != 1)
            refuseProperty("Error occurred while retrieving RLX_CIPHERSUITE", name);
        return newNumber("%lu", suite);
    }
    default: break;
    }

    // Never null here: the keys for which textOf has no case have returned or been refused above.
    SSLText *text = textOf(desc, row->key);
    CORBA::String_var previous(newString(sslTextOrEmpty(*text)));
    if (set) {
        store(*text, value, row->key == Key::kHttpExtraHeader);  // the header may carry the proxy's credentials
        // A certificate label that is not empty turns the Entrust identity off; clearing the label
        // leaves that choice as it was.
        if (row->key == Key::kCertificateLabel && value[0] != '\0') profile->useEntrustId = 0;
    }
    return previous._retn();
}
