// The servant of NetComponents::HttpURLConnection: one HTTP/1.0 client
// connection.  The request side (flags, request properties and their
// class-wide defaults, method, URL, If-Modified-Since) is set first; connect
// opens a socket component through the ORB, sends the request, reads the
// response head, follows redirects and, when the caller will not read the
// response itself, reads the body (of its Content-Length, else to the
// server's close) and releases the socket, back to the idle pool when the
// server granted keep-alive and the body's length was read whole.  An HTTPS
// connection derives from it and changes the transport through the three
// virtual hooks.
#ifndef HTTPURLCONNECTIONIMPL_H
#define HTTPURLCONNECTIONIMPL_H

#include "NetComponents_IllegalAccessException.h"
#include "NetComponents_InvalidPropertyException.h"
#include "NetComponents_InvalidValueException.h"
#include "NetComponents_ProtocolException.h"
#include "NetComponents_RequestHeaders.h"
#include "NetComponents_ResponseHeaders.h"
#include "NetComponents_Socket.h"
#include "NetComponents_SocketInputStream.h"
#include "NetComponents_SocketOutputStream.h"
#include "NetComponents_TransportException.h"
#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_InvalidValueException.h"
#include "QelSecurity_SSLException.h"
#include "QelSecurity_TransportException.h"
#include "XDT_Binary.h"
#include "XDT_StringValue.h"
#include "XDT_TimeInstant.h"
#include "httphead.h"
#include "pageblock.h"

#include <cstdint>
#include <functional>
#include <string>

// What a connection knows of the answer to its exchange: its head, its
// body and how far each was read.  Every exchange starts from a fresh one,
// so that nothing of an earlier answer stands for a later one.  A base of
// the connection, so that the exchange names its members directly.
class HttpResponseState {
protected:
    // Replaces the state by a fresh one; the body goes before the pages it
    // borrows.
    void clearResponse();

    bool responseHeadersRead = false;
    bool responseContentRead = false;
    XDT::Binary_var rawResponseHeaders;
    httphead::Head responseHeaders;
    CORBA::Long responseCode = 0;
    CORBA::String_var responseMessage;
    // The pages a long body of known length was read into; content
    // borrows them, and goes first.
    PageBlock contentBlock;
    XDT::Binary_var content;
    // The body was read to the end of its length, or the answer has none:
    // the connection may serve another request.
    bool responseReadWhole = false;
    // The length the head's Content-Length announced, -1 without one.
    int64_t announcedLength = -1;
    // The message of the refusal of the exchange's head, which every later
    // response operation raises again until the next connect; null while
    // none was refused.
    const char *headRefusal = nullptr;
};

class HttpURLConnectionImpl : protected HttpResponseState {
public:
    // Raises CORBA::INITIALIZE when the class start-up failed (now or
    // before).
    HttpURLConnectionImpl();
    virtual ~HttpURLConnectionImpl();
    HttpURLConnectionImpl(const HttpURLConnectionImpl &) = delete;
    HttpURLConnectionImpl &operator=(const HttpURLConnectionImpl &) = delete;

    // ---- Request side -------------------------------------------------------
    void setDoInput(CORBA::Boolean value);
    CORBA::Boolean getDoInput() { return doInput; }
    void setDoOutput(CORBA::Boolean value);
    CORBA::Boolean getDoOutput() { return doOutput; }
    void setAllowUserInteraction(CORBA::Boolean value);
    CORBA::Boolean getAllowUserInteraction() { return allowUserInteraction; }
    void setUseCaches(CORBA::Boolean value);
    CORBA::Boolean getUseCaches() { return useCaches; }
    void setIfModifiedSince(const XDT_TimeInstant &t);
    XDT_TimeInstant *getIfModifiedSince();
    CORBA::Boolean getDefaultUseCaches();
    void setDefaultUseCaches(CORBA::Boolean value);
    CORBA::Boolean getDefaultAllowUserInteraction();
    void setDefaultAllowUserInteraction(CORBA::Boolean value);
    CORBA::Boolean getFollowRedirects() { return followRedirects; }
    void setFollowRedirects(CORBA::Boolean value) { followRedirects = value; }

    void setRequestProperty(const char *name, const char *value);
    XDT_StringValue *getRequestProperty(const char *name);
    void setDefaultRequestProperty(const char *name, const char *value);
    XDT_StringValue *getDefaultRequestProperty(const char *name);
    void setRequestMethod(const char *method);
    char *getRequestMethod();
    void setURL(const char *url);
    void setURLByPart(const char *host, const char *port, const char *uri);
    char *getHost();
    char *getPort();
    char *getURI();
    char *getProtocol();

    // ---- Exchange and response ---------------------------------------------------
    void connect();
    void disconnect();
    CORBA::Long getResponseCode();
    XDT_StringValue *getResponseMessage();
    CORBA::Boolean usingProxy() { return usingProxy_; }
    XDT_StringValue *getHeaderFieldByLong(CORBA::Long n);
    XDT_StringValue *getHeaderFieldName(CORBA::Long n);
    XDT_StringValue *getHeaderFieldByString(const char *name);
    CORBA::Long getHeaderFieldInt(const char *name, CORBA::Long fallback);
    XDT_TimeInstant *getHeaderFieldDate(const char *name, const XDT_TimeInstant &fallback);
    XDT_TimeInstant *getLastModified();
    XDT_TimeInstant *getDate();
    XDT_TimeInstant *getExpiration();
    XDT_StringValue *getContentEncoding();
    XDT_StringValue *getContentType();
    CORBA::Long getContentLength();
    // A new copy of the body, owned by the caller.
    XDT_Binary *getContent();
    // The body that getContent copies, held by the connection (null when
    // the answer has none): valid until the connection's next exchange or
    // its end.  The skeleton writes its reply from here.
    const XDT_Binary *heldContent();
    NetComponents_SocketInputStream *getInputStream();
    NetComponents_SocketOutputStream *getOutputStream();
    NetComponents_SocketInputStream *getErrorStream();

    // Whether the last response head was read (tests).
    bool headersRead() const { return responseHeadersRead; }
    bool isConnected() const { return connected; }

protected:
    // Called after the socket component is obtained, before it is opened.
    virtual void onSocketCreated() {}
    // Called after the socket is opened.
    virtual void onSocketOpened() {}
    // The length of the URL's scheme prefix that this connection accepts.
    virtual int16_t urlPrefixLength(const char *url);

    // One log line when the connection's level admits it.
    void log(int32_t level, const char *format, ...) const __attribute__((format(printf, 3, 4)));

    // Fill, log at level 2 and raise.
    [[noreturn]] void throwIllegalAccess(const char *message, CORBA::Long code = 0) const;
    [[noreturn]] void throwInvalidProperty(const char *message, CORBA::Long code = 0) const;
    [[noreturn]] void throwInvalidValue(const char *message, CORBA::Long code = 0) const;
    [[noreturn]] void throwProtocol(const char *message, CORBA::Long code = 0) const;
    [[noreturn]] void throwTransport(const char *message, CORBA::Long code = 0) const;
    void logSystemException(const CORBA::SystemException &e, const char *operation) const;

    // The conversions of a caught exception of the socket or SSL socket.
    [[noreturn]] void convertTransportException(const QelSecurity_TransportException &e) const;
    [[noreturn]] void convertSSLException(const QelSecurity_SSLException &e) const;
    [[noreturn]] void logInvalidProperty(const QelSecurity_InvalidPropertyException &e) const;
    [[noreturn]] void logInvalidValue(const QelSecurity_InvalidValueException &e) const;
    // Runs step under the conversion rules, naming operation in the log.
    void converting(const char *operation, const std::function<void()> &step) const;

    static int32_t logLevelFromEnv();
    static CORBA::ORB_ptr classORB();

    // ---- State ----------------------------------------------------------------
    bool connected = false;
    CORBA::Boolean doInput = 1;
    CORBA::Boolean doOutput = 0;
    CORBA::Boolean allowUserInteraction = 0;
    CORBA::Boolean useCaches = 0;
    CORBA::Boolean followRedirects = 1;
    XDT_TimeInstant ifModifiedSince;
    CORBA::String_var requestMethod;
    CORBA::Boolean usingProxy_ = 0;
    CORBA::String_var host;
    CORBA::String_var port;
    CORBA::String_var uri;
    CORBA::String_var redirectURL;
    int32_t socketKind = 1;  // 1 HTTP, 3 HTTPS: the default port of the URL split
    CORBA::String_var socketName;
    NetComponents::Socket_var socket;
    NetComponents::RequestHeaders_var requestProperties;
    int32_t logLevel = 0;
    // The host and port of the caller's URL, not of a Location followed:
    // credentials go to no other.
    std::string originHost;
    std::string originPort;

private:
    void httpConnect();
    // The request in one buffer of its final length, for the caller to
    // own and wipe.
    XDT_Binary *buildRequest();
    void writeRequestHeaders(const XDT_Binary &request);
    void readResponseHeaders();
    // Reads one head, up to its CR LF CR LF or the end of the data, into
    // head (empty); false when it reached the head limit first.
    bool readHead(std::string &head);
    // Parses the head raw into answer; false when it is not well-formed.
    bool parseResponseHeaders(const std::string &raw, httphead::Head *answer);
    void readResponseContent();
    bool processRedirect();
    void httpDisconnect();
    bool isKeepAlive();
    // Reads the head when it is unread; raises the head's refusal.
    void ensureHeadersRead();
    // Ends the exchange whose head was refused: closes its connection and
    // raises the refusal, which stays for later response operations.
    [[noreturn]] void refuseHead(const char *message);
    // Takes announcedLength from the Content-Length fields; false when one
    // is no number or two differ (RFC 9112 6.3): the body cannot be framed.
    bool takeContentLength();
    // The value of the first field named name (any case), or null.
    const char *headerValue(const char *name);
    // Reads the body of a known length, a long one into block, which body
    // then borrows; false when the data ended first.
    bool readBodyOfLength(XDT::Binary_var &body, PageBlock &block, CORBA::ULong length);
    // Reads the body up to the server's close.
    void readBodyToClose(XDT::Binary_var &body);
    // Refuses a request property that cannot stand in the head.
    void checkProperty(const char *name, const char *value) const;
    // setURL and setURLByPart; callers false for a Location followed.
    void setURLFrom(const char *url, bool callers);
    void setURLParts(const char *newHost, const char *newPort, const char *newUri, bool callers);
    // Whether the request goes to the host and port of the caller's URL.
    bool requestGoesToOrigin() const;
    // The text of request or head for the trace log, credentials masked.
    static std::string maskedForLog(const unsigned char *data, size_t length);
};

#endif  // HTTPURLCONNECTIONIMPL_H
