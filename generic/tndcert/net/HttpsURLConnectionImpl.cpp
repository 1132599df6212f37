// The HTTPS connection: SSL properties, session information and the SSL
// service provider's global properties over the HTTP connection.
#include "HttpsURLConnectionImpl.h"

#include "QelSecurityInternal_SSLSocket.h"
#include "httpurl.h"
#include "netlog.h"
#include "sslrefuse.h"
#include "sslsecret.h"

#include <cstring>
#include <new>

namespace {

constexpr const char *kSSLSocketName = "pseudo://cpp/libqelsecsrv/QelSecurityInternal/SSLSocket";
constexpr const char *kProviderName = "SSLServiceProvider";
constexpr CORBA::ULong kPropertiesRoom = 5;

// Read from the SSL socket after each open, in this order.
constexpr const char *kReadBackNames[] = {
    "certificateLabel", "version",        "loginTimeout",     "host",
    "port",             "reuseSession",   "cipherSuite",      "tokenName",
    "qop",              "pin",            "callbackImpl",     "cacheSize",
    "availableQop",     "availableQopDesc", "availableCertificateLabels", "availableVersions",
    "SessShareCount",   "SessLingerTime", "userdata",         "entrustReady",
    "entrustIniFile",   "entrustUserProfile", "useEntrustId", "entrustPassword",
    nullptr,
};

// Names the SSL socket reports but refuses to set: a value read back for
// one of them is kept for the caller and not sent to the next socket.
constexpr const char *kReportOnlyNames[] = {"reuseSession"};

bool reportOnly(const char *name) {
    for (const char *n : kReportOnlyNames)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}

// A secret's value is wiped before it is let go.
void wipe(const NetComponents_NVP &entry) {
    if (sslSecretProperty(entry.name.in())) sslWipeText(entry.value.in());
}

char *copyText(const char *text) {
    char *copy = CORBA::string_dup(text);
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

}  // namespace

HttpsURLConnectionImpl::HttpsURLConnectionImpl() {
    socketName = kSSLSocketName;
    socketKind = 3;
    sslProperties = new NetComponents_SSLProperties(kPropertiesRoom);
    CORBA::Object *object = nullptr;
    try {
        object = classORB()->string_to_object(kProviderName);
        serviceProvider = QelSecurity_SSLServiceProvider::_narrow(object);
    } catch (const CORBA::NO_PERMISSION &) {
        // The host does not let this connection reach the provider: the
        // global properties are refused, everything else works.
    } catch (...) {
        CORBA::release(object);
        throw;
    }
    CORBA::release(object);
}

HttpsURLConnectionImpl::~HttpsURLConnectionImpl() {
    if (!sslProperties.in()) return;
    for (CORBA::ULong i = 0; i < sslProperties->length(); ++i) wipe(sslProperties[i]);
}

// ---- Hooks -------------------------------------------------------------------------

int16_t HttpsURLConnectionImpl::urlPrefixLength(const char *url) {
    return static_cast<int16_t>(httpurl::scheme_prefix_length(url, "https"));
}

void HttpsURLConnectionImpl::onSocketCreated() {
    QelSecurityInternal::SSLSocket_var ssl(QelSecurityInternal_SSLSocket::_narrow(socket.in()));
    try {
        for (CORBA::ULong i = 0; i < sslProperties->length(); ++i) {
            if (i < readOnlyEntry.size() && readOnlyEntry[i]) continue;
            const NetComponents_NVP &entry = sslProperties[i];
            CORBA::String_var previous(ssl->setProperty(entry.name.in(), entry.value.in()));
        }
    } catch (const QelSecurity_InvalidPropertyException &e) {
        logInvalidProperty(e);
    } catch (const QelSecurity_InvalidValueException &e) {
        logInvalidValue(e);
    }
}

void HttpsURLConnectionImpl::onSocketOpened() {
    sessionInfo = QelSecurity_SSLSessionInfo::_nil();
    QelSecurityInternal::SSLSocket_var ssl(QelSecurityInternal_SSLSocket::_narrow(socket.in()));
    try {
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(ssl->getSessionInfo());
        sessionInfo = QelSecurity_SSLSessionInfo::_narrow(info.get());
    } catch (const QelSecurity_SSLException &e) {
        convertSSLException(e);
    } catch (const QelSecurity_TransportException &e) {
        convertTransportException(e);
    }
    for (const char *const *name = kReadBackNames; *name; ++name) {
        try {
            CORBA::String_var value(ssl->getProperty(*name));
            storeProperty(*name, value.in() ? value.in() : "", reportOnly(*name));
        } catch (const QelSecurity_SSLException &) {
        } catch (const QelSecurity_TransportException &) {
        } catch (const QelSecurity_InvalidPropertyException &) {
        } catch (const QelSecurity_InvalidValueException &) {
        }
    }
}

// ---- SSL properties ---------------------------------------------------------------

void HttpsURLConnectionImpl::storeProperty(const char *name, const char *value, bool readBack) {
    CORBA::ULong i = 0;
    while (i < sslProperties->length() &&
           std::strcmp(sslProperties[i].name.in() ? sslProperties[i].name.in() : "", name) != 0)
        ++i;
    try {
        readOnlyEntry.resize(sslProperties->length() + 1, false);  // room first: the flags never lag the list
    } catch (const std::bad_alloc &) {
        throw CORBA::NO_MEMORY();
    }
    if (i == sslProperties->length()) {
        // Grown with the texts moved: a copy of a secret would stay in the
        // buffer that goes.
        if (i == sslProperties->maximum()) sslGrowNameValues(sslProperties);
        sslProperties->length(i + 1);
        sslProperties[i].name = name;
    }
    NetComponents_SSLProperties &list = *sslProperties.in();
    CORBA::String_var copy(copyText(value));
    wipe(list[i]);
    list[i].value = copy._retn();
    readOnlyEntry.resize(list.length());
    readOnlyEntry[i] = readBack;
}

void HttpsURLConnectionImpl::setSSLProperty(const char *name, const char *value) {
    if (!name) {
        log(netlog::kError, "QelSecurity::InvalidPropertyException: %d - %s", 0, "Property must be non-null");
        refuseProperty("Property must be non-null", "");
    }
    if (!value) {
        log(netlog::kError, "QelSecurity::InvalidValueException: %d - %s", 0, "Value must be non-null");
        refuseValue("Value must be non-null", "");
    }
    // What the caller sets is sent to the next socket, whatever its name.
    storeProperty(name, value, false);
}

char *HttpsURLConnectionImpl::getSSLProperty(const char *name) {
    if (!name || !*name) {
        constexpr const char *kMessage = "Property must be non-null and non-empty";
        log(netlog::kError, "QelSecurity::InvalidPropertyException: %d - %s", 0, kMessage);
        refuseProperty(kMessage, name);
    }
    const NetComponents_SSLProperties &list = *sslProperties.in();
    for (CORBA::ULong i = 0; i < list.length(); ++i)
        if (list[i].name.in() && std::strcmp(list[i].name.in(), name) == 0)
            return copyText(list[i].value.in() ? list[i].value.in() : "");
    return copyText("");
}

// ---- Session information and global properties -----------------------------------

QelSecurity_SSLSessionInfo *HttpsURLConnectionImpl::getSessionInfo() {
    return QelSecurity_SSLSessionInfo::_duplicate(sessionInfo.in());
}

char *HttpsURLConnectionImpl::setGlobalProperty(const char *name, const char *value) {
    if (CORBA::is_nil(serviceProvider.in())) throw CORBA::NO_PERMISSION();
    return serviceProvider->setGlobalProperty(name, value);
}

QelSecurity_StringSeq *HttpsURLConnectionImpl::getGlobalProperty(const char *name) {
    if (CORBA::is_nil(serviceProvider.in())) throw CORBA::NO_PERMISSION();
    return serviceProvider->getGlobalProperty(name);
}
