// The servant of NetComponents::HttpsURLConnection: an HTTP/1.0 client
// connection whose transport is the SSL socket component.  It keeps a list
// of SSL properties that every new SSL socket receives before it opens and
// that is filled back from the socket after the handshake, the session
// information of the last opened socket, and the SSL service provider, to
// which it forwards the process-wide global properties.
#ifndef HTTPSURLCONNECTIONIMPL_H
#define HTTPSURLCONNECTIONIMPL_H

#include "HttpURLConnectionImpl.h"
#include "NetComponents_SSLProperties.h"
#include "QelSecurity_SSLServiceProvider.h"
#include "QelSecurity_SSLSessionInfo.h"
#include "QelSecurity_StringSeq.h"

#include <vector>

class HttpsURLConnectionImpl : public HttpURLConnectionImpl {
public:
    // Raises what the base raises, CORBA::NO_MEMORY, or the provider
    // lookup's system exception other than NO_PERMISSION.
    HttpsURLConnectionImpl();
    ~HttpsURLConnectionImpl() override;

    // A new reference to the session information; nil when none is held.
    QelSecurity_SSLSessionInfo *getSessionInfo();
    // Stores the property for the next SSL socket; QelSecurity's
    // InvalidPropertyException / InvalidValueException for a null name or
    // value.
    void setSSLProperty(const char *name, const char *value);
    // The stored value, "" when none; InvalidPropertyException for a null
    // or empty name.
    char *getSSLProperty(const char *name);
    // Forwarded to the SSL service provider; CORBA::NO_PERMISSION without one.
    char *setGlobalProperty(const char *name, const char *value);
    QelSecurity_StringSeq *getGlobalProperty(const char *name);

    // The SSL property list (tests).
    const NetComponents_SSLProperties &sslPropertyList() const { return *sslProperties.in(); }
    bool hasServiceProvider() const { return !CORBA::is_nil(serviceProvider.in()); }

protected:
    void onSocketCreated() override;
    void onSocketOpened() override;
    int16_t urlPrefixLength(const char *url) override;

private:
    // Replaces the value of the entry named name (exact compare) or
    // appends one; readBack marks an entry that the socket reported and
    // will not accept back.
    void storeProperty(const char *name, const char *value, bool readBack);

    NetComponents::SSLProperties_var sslProperties;
    // One flag per entry of sslProperties: its value was read back from a
    // socket for a name that a socket refuses to set, so it is not pushed.
    std::vector<bool> readOnlyEntry;
    QelSecurity::SSLSessionInfo_var sessionInfo;
    QelSecurity::SSLServiceProvider_var serviceProvider;
};

#endif  // HTTPSURLCONNECTIONIMPL_H
