// The library's components as the host registers them: the registrar's
// module and interface, and the repository ids each one answers to.
#ifndef QEL_TOOLS_COMPONENTS_H
#define QEL_TOOLS_COMPONENTS_H

#include <cstddef>

namespace qelhost {

struct ComponentInfo {
    const char *module;
    const char *interface_name;
    const char *repository_ids[5];  // own id first, then the ids it also narrows to; null-ended
};

inline constexpr ComponentInfo kComponents[] = {
    {"QelSecurity", "TndCert", {"IDL:QelSecurity/TndCert:1.0", "IDL:TndCert/TndCertInterface:1.0", nullptr}},
    {"QelSecurity", "SSLServiceProvider", {"IDL:QelSecurity/SSLServiceProvider:1.0", nullptr}},
    // An SSL socket serves the plain socket's operations and is handed out
    // as its read and write streams.
    {"QelSecurityInternal", "SSLSocket",
     {"IDL:QelSecurityInternal/SSLSocket:1.0", "IDL:NetComponents/Socket:1.0",
      "IDL:NetComponents/SocketInputStream:1.0", "IDL:NetComponents/SocketOutputStream:1.0", nullptr}},
    {"QelSecurityInternal", "SSLSessionInfo",
     {"IDL:QelSecurityInternal/SSLSessionInfo:1.0", "IDL:QelSecurity/SSLSessionInfo:1.0", nullptr}},
    {"QelSecurity", "X509Certificate", {"IDL:QelSecurity/X509Certificate:1.0", nullptr}},
    {"QelSecurityInternal", "X509Certificate",
     {"IDL:QelSecurityInternal/X509Certificate:1.0", "IDL:QelSecurity/X509Certificate:1.0", nullptr}},
    {"NetComponents", "HttpURLConnection", {"IDL:NetComponents/HttpURLConnection:1.0", nullptr}},
    {"NetComponents", "HttpsURLConnection",
     {"IDL:NetComponents/HttpsURLConnection:1.0", "IDL:NetComponents/HttpURLConnection:1.0", nullptr}},
    {"NetComponents", "Socket",
     {"IDL:NetComponents/Socket:1.0", "IDL:NetComponents/SocketInputStream:1.0",
      "IDL:NetComponents/SocketOutputStream:1.0", nullptr}},
    {"NetComponents", "SocketInputStream", {"IDL:NetComponents/SocketInputStream:1.0", nullptr}},
    {"NetComponents", "SocketOutputStream", {"IDL:NetComponents/SocketOutputStream:1.0", nullptr}},
};

inline constexpr const char kNamePrefix[] = "pseudo://cpp/libqelsecsrv/";

}  // namespace qelhost

#endif  // QEL_TOOLS_COMPONENTS_H
