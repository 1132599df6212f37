// The SSL socket's connection set-up: the Rylex profile of its settings,
// the TCP connection (directly or through a web proxy's CONNECT tunnel)
// and the Rylex session with its upcalls, ending in the handshake.
#include "SSLServiceProviderImpl.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"
#include "SSLSocketUpcalls.h"
#include "SSLSocketTunnel.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#ifndef QEL_PRODUCT_VERSION
#define QEL_PRODUCT_VERSION "1.0"
#endif

namespace {

const OrvAllocRecord kEndpointRecord = {0, "NXD_EP*", __FILE__, __LINE__};
const OrvAllocRecord kDriverErrorRecord = {0, "NET_DRVERR*", __FILE__, __LINE__};

// An endpoint without a socket: the handle a failed socket creation leaves,
// which nxd_close refuses.
constexpr uint32_t kNoSocket = ~uint32_t{0};

// Only the result 1 counts as success. The call is given the caller's error record, which
// allocRLXProfile then passes to raiseSSL.
bool profileText(RLX_PROFILE profile, uint32_t id, const SSLText &text, RLX_ERROR *error) {
    return rlx_profile_props(profile, RLX_MODE_SET, id, text.text, text.length, nullptr, error) == 1;
}
bool profileNumber(RLX_PROFILE profile, uint32_t id, int32_t value, RLX_ERROR *error) {
    return rlx_profile_props(profile, RLX_MODE_SET, id, &value, sizeof value, nullptr, error) == 1;
}

// setTransportException fills the exception from the driver's error before it is thrown. The
// function never returns, so connectTransport can use it as the last statement of a failure
// branch.
[[noreturn]] void raiseTransport(SSLSocketImpl &socket, const NET_DRVERR *error) {
    QelSecurity_TransportException e;
    socket.setTransportException(e, error);
    throw e;
}

}  // namespace

// ---- Hosts, ports and the CONNECT exchange ---------------------------------------

bool sslHostValid(const char *host) {
    // A host is 1 to kMaxHostLength octets without control characters, blanks, DEL or commas. The
    // blank matters to connectTransport, which joins host and port with one, and a CR or LF would
    // end the CONNECT line early. Octets from 0x80 up pass.
    if (!host || !*host) return false;
    size_t length = 0;
    // Read as unsigned: where char is signed, octets from 0x80 up would be negative and fail the
    // test against 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(host); *p; ++p, ++length) {
        if (*p <= 0x20 || *p == 0x7f || *p == ',') return false;
        // length counts the octets before this one, so a host of exactly kMaxHostLength passes and
        // one octet more is refused.
        if (length >= kMaxHostLength) return false;
    }
    return true;
}

std::string sslPeerName(const char *host) {
    std::string name = host ? host : "";
    // One trailing dot is dropped, so "host.example." becomes "host.example". A lone "." stays, so
    // the name never becomes empty here.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    return name;
}

bool sslPortValid(const char *port, uint32_t *value) {
    if (!port || !*port) return false;
    uint32_t v = 0;
    size_t digits = 0;
    for (const char *p = port; *p; ++p) {
        // At most five digits are taken, which keeps v at 99999 or less and free of overflow.
        // "00443" gives 443, while "000443" is refused for its sixth digit.
        if (*p < '0' || *p > '9' || ++digits > 5) return false;
        v = v * 10 + uint32_t(*p - '0');
    }
    // "65535" passes and "65536" fails. On each failure *value is left untouched, so the caller
    // must look at the result first.
    if (v > 65535) return false;
    *value = v;
    return true;
}

std::string tunnelRequest(const char *host, const char *port, const SSLText &extra_header) {
    // The extra header may carry the proxy's credentials: the request is
    // made in one buffer of its final size, so that no copy of the header
    // is left behind in a smaller one.
    static const char kDefaultHeader[] = "User-Agent: Orvane/" QEL_PRODUCT_VERSION "\r\n\r\n";
    const std::string_view extra(extra_header.text ? extra_header.text : "", extra_header.length);
    const bool ends_with_line_end = extra.size() >= 2 && extra.substr(extra.size() - 2) == "\r\n";
    const bool names_agent = extra.find("User-Agent:") != std::string_view::npos;
    std::string_view separator, default_header = kDefaultHeader;
    // The separator completes what the extra header leaves open. "A: b" gets one line end and then
    // the default header, and "A: b\r\n" gets the default header directly. "User-Agent: x" gets
    // two line ends and "User-Agent: x\r\n" gets one, both without the default header, whose own
    // blank line would otherwise close the request.
    if (extra_header.text) {
        if (names_agent) {
            separator = ends_with_line_end ? "\r\n" : "\r\n\r\n";
            default_header = {};
        } else if (!ends_with_line_end) {
            separator = "\r\n";
        }
    }
    // host and port must be non-null, terminated strings, as each becomes a string_view here.
    const std::string_view parts[] = {"CONNECT ", host, ":", port, " HTTP/1.0\r\n", extra, separator, default_header};
    size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    std::string request;
    request.reserve(length);
    for (std::string_view part : parts) request.append(part);
    return request;
}

bool tunnelAnswerAccepted(const char *head, size_t length) {
    // The status line: "HTTP/" version, blanks, a three-digit code 200,
    // then a blank or the line's end.
    const std::string text(head, length);
    if (text.compare(0, 5, "HTTP/") != 0) return false;
    size_t at = text.find(' ');
    // The first blank must come within the first 17 characters, which bounds the version text
    // after "HTTP/".
    if (at == std::string::npos || at > 16) return false;
    while (at < text.size() && text[at] == ' ') ++at;
    // The loop above stops at text.size() at the latest, a position compare still accepts; a text
    // that ends in blanks is therefore refused and does not throw.
    if (text.compare(at, 3, "200") != 0) return false;
    // The character after the code keeps "2000" from passing as 200. A text that ends right after
    // the code yields '\0' and is refused too.
    const char after = at + 3 < text.size() ? text[at + 3] : '\0';
    return after == ' ' || after == '\r' || after == '\n';
}

// Runs on the endpoint that connectTransport has just connected to the proxy. It sends the CONNECT
// request, collects the answer's head and returns only if the status is 200; otherwise it throws
// and leaves the endpoint open, to be closed by abandonOpen.
void SSLSocketImpl::_orv__setup_tunnel(const char *host, const char *port) {
    SSLSocketDesc *d = descriptor_;
    // The request holds HttpExtraHeader, which may carry the proxy's
    // credentials: it is wiped when it goes.
    struct WipedText {
        std::string text;
        ~WipedText() {
            if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
        }
    } wiped;
    std::string &request = wiped.text;
    try {
        request = tunnelRequest(host, port, d->HttpExtraHeader);
    } catch (const std::bad_alloc &) {
        throw CORBA::NO_MEMORY();
    }
    // Only the request line is ever logged: the header may carry the
    // proxy's credentials.
    const std::string request_line = request.substr(0, request.find("\r\n"));
    std::string answer;
    // Always throws, and the code below relies on that: the read loop has no other way out after a
    // failure. The code is the driver's oserr for a failed write or read, and 0 when the proxy's
    // answer is itself the failure. The log shows the request line until a first octet of the
    // answer has arrived.
    auto fail = [&](int32_t code) {
        OrvORB_log("_orv__setup_tunnel: Failed to setup tunnel for (%s:%s) through the proxy %s:%u. Proxy "
                   "request/response is, %.1023s",
                   host, port, sslTextOrEmpty(d->WebProxyHost), unsigned(d->WebProxyPort),
                   answer.empty() ? request_line.c_str() : answer.c_str());
        QelSecurity_TransportException e;
        NET_DRVERR error{0, code};
        setTransportException(e, &error);
        throw e;
    };
    if (nxd_write(d->driverHandle, d->endpoint, request.data(), uint32_t(request.size()), 0, d->driverError) < 0)
        fail(d->driverError->oserr);
    // One octet at a time, so that the peer's first SSL octets stay unread.
    for (;;) {
        // Bounds the memory used for a proxy that never sends the blank line.
        if (answer.size() >= kMaxTunnelAnswer) fail(0);
        char octet = 0;
        int32_t out_of_band = 0;
        if (nxd_read(d->driverHandle, d->endpoint, &octet, 1, 1, &out_of_band, d->driverError) < 1)
            fail(d->driverError->oserr);
        answer.push_back(octet);
        const size_t n = answer.size();
        // The head ends at an empty line, with either CRLF or bare LF line ends. "HTTP/1.0 200
        // OK\r\n\r\n" ends the loop at its 19th octet, and nothing beyond it has been read.
        if ((n >= 4 && answer.compare(n - 4, 4, "\r\n\r\n") == 0) || (n >= 2 && answer.compare(n - 2, 2, "\n\n") == 0))
            break;
    }
    if (tunnelAnswerAccepted(answer.data(), answer.size())) return;
    const std::string status_line = answer.substr(0, answer.find_first_of("\r\n"));
    // Only the status line is searched, so a 407 elsewhere in the head does not trigger this
    // message. The open fails in either case.
    if (status_line.find(" 407 ") != std::string::npos)
        OrvORB_log("_orv__setup_tunnel: Proxy authentication requested for (%s:%s). Proxy authentication is not "
                   "supported in this version.",
                   host, port);
    fail(0);
}

// ---- Profile, transport and session ------------------------------------------------

void SSLSocketImpl::allocRLXProfile() {
    // Cleared first, so that a missing qop, which makes no library call, is not reported with the
    // error of an earlier operation.
    error_ = RLX_ERROR{};
    ProfDesc *p = descriptor_->profile;
    if (!p->qop.text || rlx_profile_alloc(sslSocketLayer().context, p->qop.text, p->qop.length, &p->profile,
                                          &error_) != 1)
        raiseSSL(&error_, "RLX profile allocation");
    // The handle is already stored in the descriptor's profile, so if one of the settings below
    // fails, abandonOpen finds it there and drops it.
    const RLX_PROFILE h = p->profile;
    auto check = [&](bool ok, const char *message) {
        if (!ok) raiseSSL(&error_, message);
    };
    // The Entrust settings and the PKCS#11 module and label exclude each other; only the value 1
    // selects Entrust. The ini file is set on both paths. Texts that are null are skipped and
    // leave the profile's own value in place.
    if (p->useEntrustId == 1) {
        check(profileNumber(h, RLX_PROF_USE_ENTRUST_ID, p->useEntrustId, &error_), "RLX Profile set USEENTRUSTID");
        if (p->entrustIniFile.text)
            check(profileText(h, RLX_PROF_ENTRUST_INI_FILE, p->entrustIniFile, &error_),
                  "RLX Profile set ENTRUSTINIFILENAME");
        if (p->entrustUserProfile.text)
            check(profileText(h, RLX_PROF_ENTRUST_USER_PROFILE, p->entrustUserProfile, &error_),
                  "RLX Profile set ENTRUSTUSERPROFILE");
        if (p->entrustPassword.text)
            check(profileText(h, RLX_PROF_ENTRUST_PASSWORD, p->entrustPassword, &error_),
                  "RLX Profile set ENTRUSTPASSWORD");
    } else {
        if (p->module.text)
            check(profileText(h, RLX_PROF_PKCS11_MODULE, p->module, &error_), "RLX Profile set PKCS11Module");
        if (p->certificateLabel.text)
            check(profileText(h, RLX_PROF_KEY_CONT_NAME, p->certificateLabel, &error_), "RLX Profile set KeyContName");
        if (p->entrustIniFile.text)
            check(profileText(h, RLX_PROF_ENTRUST_INI_FILE, p->entrustIniFile, &error_),
                  "RLX Profile set ENTRUSTINIFILENAME");
    }
    if (p->pin.text) check(profileText(h, RLX_PROF_AUTHENT_DATA, p->pin, &error_), "RLX Profile set AuthentData");
    check(profileNumber(h, RLX_PROF_CRED_USAGE, 1, &error_), "RLX Profile set CredUsage");
    // The login upcall is registered only if no PIN was configured and the provider has a
    // callback. With neither, the profile goes on without authentication data.
    if (!p->pin.text) {
        qel_stub::Proxy<QelSecurity_SSLCallback> callback(SSLServiceProviderImpl::callback());
        if (callback && !CORBA::is_nil(callback.get())) {
            RLX_LOGIN_UPCALL login = SSLSocketLogin;
            check(rlx_profile_props(h, RLX_MODE_SET, RLX_PROF_LOGIN_UPCALL, &login, sizeof login, nullptr, &error_) ==
                      1,
                  "RLX Profile set LoginUpcall");
        }
    }
    check(profileNumber(h, RLX_PROF_SESSION_CACHE_SIZE, SSLServiceProviderImpl::intSetting(ProviderInt::kCacheSize),
                        &error_),
          "RLX Profile set SessionCacheSize");
}

// Needs a descriptor without a live endpoint, since the fields are overwritten here without being
// freed. After a failure the endpoint and error record stay in the descriptor for abandonOpen to
// release.
void SSLSocketImpl::connectTransport(const char *host, const char *port) {
    SSLSocketDesc *d = descriptor_;
    d->endpoint = nullptr;
    d->driverHandle = 0;
    d->driverError = nullptr;
    uint32_t port_number = 0;
    // The result is kept and acted on further down, because reporting a bad port needs the
    // driver's error record, which is not allocated yet.
    const bool port_ok = sslPortValid(port, &port_number);
    if (port_ok) d->port = port_number;
    // The stored name lacks the trailing dot and is the one openRLXSession gives for the peer
    // check. The address and the CONNECT request below use the host as the caller wrote it.
    if (!sslTextSet(d->host, sslPeerName(host).c_str())) throw CORBA::NO_MEMORY();
    d->endpoint = static_cast<NXD_EP *>(OrvMemory__alloc(&kEndpointRecord, sizeof(NXD_EP), d));
    d->driverError = static_cast<NET_DRVERR *>(OrvMemory__alloc(&kDriverErrorRecord, sizeof(NET_DRVERR), d));
    if (!d->endpoint || !d->driverError) throw CORBA::NO_MEMORY();
    std::memset(d->driverError, 0, sizeof(NET_DRVERR));
    // No socket until nxd_connect makes one: a close before then, or after
    // a failed connect (whose socket the driver closed), must not close a
    // descriptor number that another connection may hold by then.
    d->endpoint->socket = kNoSocket;
    // The address texts are made only of a valid host and port.
    if (!port_ok || !sslHostValid(host)) {
        sslTrace("connectTransport: invalid host or port");
        d->driverError->category = NXD_CAT_ADDRESS;
        raiseTransport(*this, d->driverError);
    }
    if (nxd_init(d->driverHandle, "This is not used", &d->driverVersion, d->driverError) != 0)
        raiseTransport(*this, d->driverError);
    std::string address;
    // With a proxy the driver connects to the proxy's host and port, and the real target appears
    // only in the CONNECT request. The address is host, blank, port, such as "proxy 8080".
    const bool proxy = d->WebProxyHost.text != nullptr;
    if (proxy) {
        if (!sslHostValid(d->WebProxyHost.text) || d->WebProxyPort > 65535) {
            OrvORB_log("_orv__setup_tunnel: invalid web proxy host or port");
            d->driverError->category = NXD_CAT_ADDRESS;
            raiseTransport(*this, d->driverError);
        }
        address = std::string(d->WebProxyHost.text) + " " + std::to_string(d->WebProxyPort);
    } else {
        address = std::string(host) + " " + port;
    }
    if (nxd_connect(d->driverHandle, d->endpoint, address.c_str(), d->driverError) != 0) {
        d->endpoint->socket = kNoSocket;
        raiseTransport(*this, d->driverError);
    }
    // Must be done before openRLXSession, as the handshake has to reach the target and not the
    // proxy.
    if (proxy) _orv__setup_tunnel(host, port);
}

// Needs the profile handle and the connected endpoint to be in place. The settings must precede
// rlx_sess_connect, which runs the handshake with them.
void SSLSocketImpl::openRLXSession() {
    SSLSocketDesc *d = descriptor_;
    const SSLSocketLayer &layer = sslSocketLayer();
    error_ = RLX_ERROR{};
    if (rlx_sess_alloc(layer.context, &d->session, &error_) != 1) raiseSSL(&error_, "RLX Session Alloc");
    auto set = [&](uint32_t id, void *value, uint32_t length, const char *message) {
        if (rlx_sess_props(d->session, RLX_MODE_SET, id, value, length, nullptr, &error_) != 1)
            raiseSSL(&error_, message);
    };
    if (layer.contextShared) {
        RLX_READ_UPCALL read = ReadUpcall;
        RLX_WRITE_UPCALL write = writeUpcall;
        RLX_COMP_UPCALL comp = RLXCompUpcall;
        RLX_TRUST_UPCALL trust = TrustCheck;
        set(RLX_SESS_READ_UPCALL, &read, sizeof read, "RLX Session Props SET ReadUpcall");
        set(RLX_SESS_WRITE_UPCALL, &write, sizeof write, "RLX Session Props SET WriteUpcall");
        set(RLX_SESS_COMP_UPCALL, &comp, sizeof comp, "RLX Session Props SET RLXCompUpcall");
        set(RLX_SESS_TRUST_UPCALL, &trust, sizeof trust, "RLX Session Props SET TrustCheckUpcall");
    }
    RLX_PROFILE profile = d->profile->profile;
    set(RLX_SESS_PROFILE, &profile, sizeof profile, "RLX Session Props SET Profile Handle");
    int32_t share = SSLServiceProviderImpl::intSetting(ProviderInt::kSessShareCount);
    set(RLX_SESS_SHARE_COUNT, &share, sizeof share, "RLX Session Props SET SessionShare");
    int32_t linger = SSLServiceProviderImpl::intSetting(ProviderInt::kSessLingerTime);
    set(RLX_SESS_LINGER_TIME, &linger, sizeof linger, "RLX Session Props SET SessionLinger");
    int32_t sync = 1;
    set(RLX_SESS_SYNC, &sync, sizeof sync, "RLX Session Props SET Sync");
    // Both conditions count: abandonOpen leaves reuseSession at 1 but clears the ID, so a later
    // open without a cached ID offers none.
    if (d->reuseSession == 1 && d->sessionID.data && d->sessionID.length > 0)
        set(RLX_SESS_SESSION_ID, d->sessionID.data, d->sessionID.length, "RLX Session Props SET SessionID");
    // The session keeps the descriptor's address, so the descriptor has to outlive it; abandonOpen
    // drops the session before it touches the rest.
    void *user = d;
    set(RLX_SESS_USER_DATA, &user, sizeof user, "RLX Session Props SET UserData");
    // The peer's name is checked against the host the socket connects to.
    set(RLX_SESS_PEER_HOST, d->host.text, RLX_LENGTH_NUL_TERMINATED, "RLX Session Props SET PeerHost");
    RLX_CRED_UPCALL cred = CredFunc;
    set(RLX_SESS_CRED_UPCALL, &cred, sizeof cred, "RLX Session Props SET CredFunc");
    if (createSSLSessionInfo(d, 0, 0, nullptr) != 1) raiseSSL(&error_, "RLX Session Props SET CredFunc");
    int32_t state = 0;
    // Reset before the handshake, so that the outcome openConnection and PostOpen read afterwards
    // belongs to this attempt and not to an earlier one.
    d->trustOutcome = kTrustNone;
    // The returned state is not examined here; PostOpen asks the session for its state and refuses
    // all but RLX_STATE_DATATRANSFER.
    if (rlx_sess_connect(d->session, &state, &error_) != 1) raiseSSL(&error_, "RLX Session Connect");
    sslTrace("RLX Session Connect successful");
}
