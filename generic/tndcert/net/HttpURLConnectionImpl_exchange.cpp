// The HTTP/1.0 exchange of a connection: connect, request, response head,
// redirects, body, release, and every operation that reads the response.
#include "HttpURLConnectionImpl.h"

#include "httpdate.h"
#include "httphead.h"
#include "httpurl.h"
#include "netlog.h"
#include "qelhandles.h"
#include "rlx.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr int kMaxRedirects = 5;
// The most octets asked of the socket in one read of a body.
constexpr CORBA::Long kBodyChunk = 64 * 1024;
// The most octets of a body of known length the socket receives into it
// in one read.
constexpr CORBA::ULong kBodyReadInPlace = 1024 * 1024;
// The longest body a connection holds: what a Content-Length can announce.
constexpr CORBA::ULong kMaxBodyLength = INT32_MAX;
// The most of an announced length set aside before its octets arrive; a
// longer body's block grows as they come, so a length the data never
// fills costs no memory (nor address space) it does not hold.
constexpr CORBA::ULong kFirstBodyBlock = 1024 * 1024;
// The most octets of the interim answers (1xx) before one final answer,
// all of them together: as much as one head may hold.
constexpr size_t kMaxInterimLength = httphead::kMaxHeadLength;
constexpr const char *kBadHead = "Server headers are not well-formed HTTP";
// Header fields whose values the trace log does not show.
constexpr const char *kMaskedFields[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};

bool same_text_nocase(const char *a, const char *b) {
    return a && b && rlx_unsignstricmp(a, b) == 0;
}

// Whether head names a transfer coding other than identity.  The requests
// are HTTP/1.0, to which a server sends none (RFC 9112 6.1); one that does
// frames its body in a way this client does not read, and beside a
// Content-Length the message is an error (RFC 9112 6.3).
bool transfer_coded(const httphead::Head &head) {
    for (size_t i = 0; i < head.size(); ++i)
        if (same_text_nocase(head.name(i), "Transfer-Encoding") && !same_text_nocase(head.value(i), "identity"))
            return true;
    return false;
}

// An answer that has no body whatever its fields say (RFC 1945 7.2,
// RFC 7230 3.3.3).
bool code_without_body(CORBA::Long code) { return (code >= 100 && code <= 199) || code == 204 || code == 304; }

XDT_StringValue *string_value(const char *text) {
    XDT::StringValue_var result(new XDT_StringValue);
    if (text) {
        result->value = text;
        result->isNull = 0;
    } else {
        result->isNull = 1;
    }
    return result._retn();
}

// An owned copy of text; NO_MEMORY when there is no memory for it.
char *copy_text(const std::string &text) {
    char *copy = CORBA::string_dup(text.c_str());
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

XDT_TimeInstant *zero_instant() { return new XDT_TimeInstant; }

XDT_Binary *binary_of(const unsigned char *data, size_t length) {
    XDT::Binary_var result(new XDT_Binary);
    result->length(static_cast<CORBA::ULong>(length));
    if (length) std::memcpy(&(*result.in())[0], data, length);
    return result._retn();
}

// How many octets of the CR LF CR LF that ends a head (0 to 4) the head
// ends in after n more octets at p, when it ended in ended before.
size_t end_of_head_after(size_t ended, const unsigned char *p, size_t n) {
    static const char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < n && ended < 4; ++i) ended = p[i] == kEnd[ended] ? ended + 1 : p[i] == '\r' ? 1 : 0;
    return ended;
}

bool is_masked(std::string_view name) {
    const std::string field(name);
    for (const char *masked : kMaskedFields)
        if (httphead::same_nocase(field.c_str(), masked)) return true;
    return false;
}

// Owns a request, which may carry credentials, and wipes it before its
// memory goes.
struct WipedRequest {
    XDT::Binary_var octets;
    ~WipedRequest() {
        if (octets.in() && octets->length()) OPENSSL_cleanse(&(*octets.in())[0], octets->length());
    }
};

// An owned buffer of at least room octets, length 0.
XDT_Binary *new_body(CORBA::ULong room) {
    XDT::Binary_var body(new XDT_Binary(room));
    if (body->maximum() < room) throw CORBA::NO_MEMORY();
    return body._retn();
}

// Moves body into a buffer of at least need octets, twice as large when
// that is more (at most limit), so that the copies stay linear in the
// body's length.
void grow_body(XDT::Binary_var &body, CORBA::ULong need, CORBA::ULong limit) {
    const CORBA::ULong used = body->length();
    const CORBA::ULong doubled = body->maximum() > limit / 2 ? limit : body->maximum() * 2;
    XDT::Binary_var bigger(new_body(doubled > need ? doubled : need));
    bigger->length(used);
    if (used) std::memcpy(&(*bigger.in())[0], body->get_buffer(), used);
    body = bigger._retn();
}

// Appends part to body, which may grow to limit octets (at most
// kMaxBodyLength).
void append_to_body(XDT::Binary_var &body, const XDT_Binary &part, CORBA::ULong limit) {
    const CORBA::ULong used = body->length();
    const CORBA::ULong n = part.length();
    if (n > limit - used) throw CORBA::IMP_LIMIT();
    if (used + n > body->maximum()) grow_body(body, used + n, limit);
    body->length(used + n);
    if (n) std::memcpy(&(*body.in())[used], part.get_buffer(), n);
}

}  // namespace

std::string HttpURLConnectionImpl::maskedForLog(const unsigned char *data, size_t length) {
    // Read in place: a masked value is never copied.
    const std::string_view text(reinterpret_cast<const char *>(data), length);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && is_masked(line.substr(0, colon))) {
            const bool crlf = line.size() >= 2 && line.substr(line.size() - 2) == "\r\n";
            const bool lf = !crlf && line.back() == '\n';
            out.append(line.substr(0, colon + 1)).append(" ****").append(crlf ? "\r\n" : lf ? "\n" : "");
        } else {
            out.append(line);
        }
        pos = end;
    }
    return out;
}

void HttpURLConnectionImpl::converting(const char *operation, const std::function<void()> &step) const {
    try {
        step();
    } catch (const CORBA::SystemException &e) {
        logSystemException(e, operation);
        throw;
    } catch (const NetComponents_TransportException &e) {
        log(netlog::kError, "NetComponents::TransportException: %d - %s", e.code, e.message.in());
        throw NetComponents_TransportException::network(e.message, e.code);
    } catch (const QelSecurity_TransportException &e) {
        convertTransportException(e);
    } catch (const QelSecurity_SSLException &e) {
        convertSSLException(e);
    }
}

void HttpURLConnectionImpl::convertTransportException(const QelSecurity_TransportException &e) const {
    log(netlog::kError, "NetComponents::TransportException: %d - %s", e.code, e.message.in());
    log(netlog::kError, "QelSecurity::TransportException: %d - %s", e.code, e.message.in());
    NetComponents_TransportException converted;
    converted.message = e.message.in();
    converted.code = e.code;
    converted.networkError = 0;
    converted.sslError = 1;
    throw converted;
}

void HttpURLConnectionImpl::convertSSLException(const QelSecurity_SSLException &e) const {
    log(netlog::kError, "QelSecurity::SSLException: %s - %s", e.message.in(), e.message.in());
    NetComponents_TransportException converted;
    converted.message = e.message.in();
    converted.code = 0;
    converted.networkError = 0;
    converted.sslError = 1;
    converted.rlxerr = e.rlxerr;
    converted.proterr = e.proterr;
    converted.drverr = e.drverr;
    converted.oserr = e.oserr;
    throw converted;
}

void HttpURLConnectionImpl::logInvalidProperty(const QelSecurity_InvalidPropertyException &e) const {
    log(netlog::kError, "QelSecurity::InvalidPropertyException: %d - %s", 0, e.message.in());
    throw NetComponents_InvalidPropertyException(e.message, 0);
}

void HttpURLConnectionImpl::logInvalidValue(const QelSecurity_InvalidValueException &e) const {
    log(netlog::kError, "QelSecurity::InvalidValueException: %d - %s", 0, e.message.in());
    throw NetComponents_InvalidValueException(e.message, 0);
}

// ---- The exchange -----------------------------------------------------------------

void HttpURLConnectionImpl::connect() {
    if (connected) return;
    log(netlog::kTrace, "connect: Connecting...");
    int redirects = 0;
    for (;;) {
        httpConnect();
        const WipedRequest request{buildRequest()};
        const XDT_Binary &octets = *request.octets.in();
        if (netlog::enabled(logLevel, netlog::kTrace))
            log(netlog::kTrace, "Request = %s", maskedForLog(octets.get_buffer(), octets.length()).c_str());
        writeRequestHeaders(octets);
        if (doOutput) return;
        readResponseHeaders();
        if (!processRedirect()) break;
        if (++redirects >= kMaxRedirects) throwProtocol("Maximum redirects of 5 exceeded");
        const char *location = headerValue("Location");
        if (!location) throwProtocol("Server sent a redirect, but did not send a location to redirect to");
        redirectURL = location;
        disconnect();
        setURLFrom(redirectURL, false);
    }
    if (!doInput) {
        readResponseContent();
        httpDisconnect();
    }
}

void HttpURLConnectionImpl::httpConnect() {
    log(netlog::kTrace, "httpConnect: Connecting...");
    // A new exchange: nothing of the last answer stands for this one's.
    clearResponse();
    converting("httpConnect", [this] {
        CORBA::Object *object = classORB()->string_to_object(socketName);
        NetComponents_Socket *narrowed = nullptr;
        try {
            narrowed = NetComponents_Socket::_narrow(object);
        } catch (...) {
            CORBA::release(object);
            throw;
        }
        CORBA::release(object);
        socket = narrowed;
        onSocketCreated();
        socket->open(host, port, std::strcmp(requestMethod.in(), "POST") != 0);
        connected = true;
        onSocketOpened();
    });
}

XDT_Binary *HttpURLConnectionImpl::buildRequest() {
    log(netlog::kTrace, "buildRequest: Building the request");
    const bool to_origin = requestGoesToOrigin();
    // Every request names the host it goes to (RFC 7230 5.4): a server of
    // several names on one address, or one that saw the name in SNI,
    // answers for it.  The caller's own Host stands in for ours only
    // towards the caller's host and port.
    bool callers_host = false;
    for (CORBA::ULong i = 0; i < requestProperties->length(); ++i)
        callers_host = callers_host || same_text_nocase(requestProperties[i].name, "Host");
    std::string host_line;
    if (!to_origin || !callers_host)
        host_line = "Host: " + httpurl::host_field(host.in(), port.in(), socketKind == 3 ? 443 : 80) + "\r\n";
    std::vector<std::string_view> parts = {requestMethod.in(), " ", uri.in(), " HTTP/1.0\r\n", host_line};
    for (CORBA::ULong i = 0; i < requestProperties->length(); ++i) {
        const NetComponents_NVP &p = requestProperties[i];
        if (!to_origin && (httphead::is_credential(p.name) || same_text_nocase(p.name, "Host"))) continue;
        parts.insert(parts.end(), {p.name.in() ? p.name.in() : "", ": ", p.value.in() ? p.value.in() : "", "\r\n"});
    }
    parts.push_back("\r\n");
    // The request may carry credentials: it is laid out in one buffer of
    // its final length, so that no smaller copy is left behind by growth.
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    if (total > UINT32_MAX) throw CORBA::IMP_LIMIT();
    // Wiped also when the trace below raises.
    WipedRequest request{new XDT_Binary(CORBA::ULong(total))};
    request.octets->length(CORBA::ULong(total));
    unsigned char *at = &(*request.octets.in())[0];
    for (std::string_view part : parts) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    if (netlog::enabled(logLevel, netlog::kTrace))
        log(netlog::kTrace, "buildRequest: request = %s", maskedForLog(request.octets->get_buffer(), total).c_str());
    return request.octets._retn();
}

void HttpURLConnectionImpl::writeRequestHeaders(const XDT_Binary &request) {
    log(netlog::kTrace, "writeRequestHeaders: Writting request headers to socket endpoint");
    converting("writeRequestHeaders", [&] {
        if (CORBA::is_nil(socket.in())) throw CORBA::BAD_PARAM();
        socket->write(request);
    });
}

void HttpURLConnectionImpl::readResponseHeaders() {
    log(netlog::kTrace, "readResponseHeaders: Reading server response headers");
    // Interim answers (1xx) come before the final one, each a head without
    // body (RFC 9110 15.2): each is read into an answer of its own and
    // passed over, so that the exchange has no answer until the final one.
    size_t interim_length = 0;
    for (;;) {
        std::string raw;
        const bool too_long = !readHead(raw);
        if (netlog::enabled(logLevel, netlog::kTrace))
            log(netlog::kTrace, "readResponseHeaders: response = %s",
                maskedForLog(reinterpret_cast<const unsigned char *>(raw.data()), raw.size()).c_str());
        httphead::Head answer;
        if (too_long || !parseResponseHeaders(raw, &answer)) refuseHead(kBadHead);
        // A switch of protocols, which this client never asks for, leaves
        // no HTTP answer to read.
        if (answer.code == 101) refuseHead(kBadHead);
        if (answer.code >= 100 && answer.code <= 199) {
            // A stream of them without end would hold the caller for ever
            // (RFC 9110 17.5).
            interim_length += raw.size();
            if (interim_length > kMaxInterimLength) refuseHead(kBadHead);
            continue;
        }
        responseMessage = copy_text(answer.reason);
        rawResponseHeaders = binary_of(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
        responseCode = answer.code;
        responseHeaders = std::move(answer);
        responseHeadersRead = true;
        break;
    }
    if (!takeContentLength() || transfer_coded(responseHeaders)) refuseHead(kBadHead);
}

bool HttpURLConnectionImpl::readHead(std::string &head) {
    bool too_long = false;
    converting("readResponseHeaders", [&] {
        // Each read goes into one small buffer lent for the whole head.
        unsigned char part[4];
        const qel_handles::BufferLease<XDT_Binary> into(part, sizeof part);
        if (!into.ok(part)) throw CORBA::NO_MEMORY();
        size_t ended = 0;  // octets of CR LF CR LF the head ends in
        for (;;) {
            if (CORBA::is_nil(socket.in())) throw CORBA::BAD_PARAM();
            // The octets that cannot pass the blank line: 4 less the part
            // of CR LF CR LF the head ends in, so the body stays unread.
            const size_t room = httphead::kMaxHeadLength - head.size();
            const size_t want = std::min(room, sizeof part - ended);
            CORBA::Long got = CORBA::Long(want);
            socket->readIntoBuffer(got, into.wire());
            if (got <= 0) break;
            const size_t n = std::min(size_t(got), want);
            head.append(reinterpret_cast<const char *>(part), n);
            ended = end_of_head_after(ended, part, n);
            if (ended == 4) break;
            if (head.size() >= httphead::kMaxHeadLength) {
                too_long = true;
                break;
            }
        }
    });
    return !too_long;
}

void HttpURLConnectionImpl::refuseHead(const char *message) {
    responseHeadersRead = false;
    headRefusal = message;
    // Nothing after a head that cannot be read frames an answer: the
    // connection ends with it, and the refusal stands for its answer.
    try {
        httpDisconnect();
    } catch (const CORBA::Exception &) {
        connected = false;  // logged; the refusal is what the caller hears
    }
    throwProtocol(message);
}

bool HttpURLConnectionImpl::takeContentLength() {
    announcedLength = -1;
    for (size_t i = 0; i < responseHeaders.size(); ++i) {
        if (!same_text_nocase(responseHeaders.name(i), "Content-Length")) continue;
        int64_t length = 0;
        if (!httphead::content_length(responseHeaders.value(i), &length)) return false;
        if (announcedLength != -1 && length != announcedLength) return false;
        announcedLength = length;
    }
    return true;
}

bool HttpURLConnectionImpl::parseResponseHeaders(const std::string &raw, httphead::Head *answer) {
    log(netlog::kTrace, "parseResponseHeaders: Parsing server response headers");
    return httphead::parse(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), answer);
}

void HttpURLConnectionImpl::ensureHeadersRead() {
    if (headRefusal) throwProtocol(headRefusal);
    if (!responseHeadersRead) readResponseHeaders();
}

void HttpURLConnectionImpl::readResponseContent() {
    if (responseContentRead) return;
    log(netlog::kTrace, "readResponseContent: Reading server response content");
    ensureHeadersRead();
    const int64_t n = announcedLength;
    XDT::Binary_var body;
    PageBlock block;
    bool whole = false;
    converting("readResponseContent", [&] {
        if (same_text_nocase(requestMethod, "HEAD") || code_without_body(responseCode)) {
            body = new XDT_Binary;
            whole = true;
            return;
        }
        if (CORBA::is_nil(socket.in())) throw CORBA::BAD_PARAM();
        // Refused before any of it is read: as the body without length
        // that grows too long.
        if (n > int64_t(kMaxBodyLength)) throw CORBA::IMP_LIMIT();
        if (n > -1)
            whole = readBodyOfLength(body, block, CORBA::ULong(n));
        else
            readBodyToClose(body);  // its connection ends with it (RFC 1945 7.2.2)
    });
    // The body that borrowed the old block goes before it.
    content = body._retn();
    contentBlock = std::move(block);
    responseReadWhole = whole;
    responseContentRead = true;
}

bool HttpURLConnectionImpl::readBodyOfLength(XDT::Binary_var &body, PageBlock &block, CORBA::ULong length) {
    // A short body goes into a buffer of its length; a longer one into a
    // block of pages that grows as its octets arrive, by moving its pages
    // rather than copying them, and that the body then borrows.
    const bool short_body = length <= kFirstBodyBlock;
    if (short_body) body = new_body(length);
    size_t used = 0;
    bool whole = true;
    while (used < length) {
        if (!short_body && used == block.size() && !block.grow(kFirstBodyBlock, length)) throw CORBA::NO_MEMORY();
        unsigned char *const start = short_body ? &(*body.in())[0] : block.data();
        const size_t room = short_body ? length : block.size();
        const CORBA::ULong chunk = CORBA::ULong(std::min(room - used, size_t(kBodyReadInPlace)));
        unsigned char *const at = start + used;
        qel_handles::BufferLease<XDT_Binary> into(at, chunk);
        if (!into.ok(at)) throw CORBA::NO_MEMORY();
        CORBA::Long got = CORBA::Long(chunk);
        socket->readIntoBuffer(got, into.wire());
        if (got <= 0) {
            whole = false;  // cut short
            break;
        }
        used += std::min(CORBA::ULong(got), chunk);
    }
    if (short_body) {
        body->length(CORBA::ULong(used));
    } else {
        // Gives back the pages the data did not fill; the block holds the
        // body also when the system keeps them.
        block.shrink(used);
        body = used ? new XDT_Binary(CORBA::ULong(used), CORBA::ULong(used), block.data(), false) : new XDT_Binary;
    }
    return whole;
}

void HttpURLConnectionImpl::readBodyToClose(XDT::Binary_var &body) {
    // The plain socket brings at most its minimum from one receive; the SSL
    // socket waits for at least its minimum and gives nothing of a read
    // that the close ends, so it is asked for one octet at least.
    const CORBA::Long minimum = socketKind == 3 ? 1 : kBodyChunk;
    body = new_body(CORBA::ULong(kBodyChunk));
    for (;;) {
        XDT::Binary_var part;
        try {
            part = socket->read(minimum, kBodyChunk);
        } catch (const NetComponents_TransportException &e) {
            // The plain socket's read fails at the peer's close with no
            // OS error; one with an error (a reset) is a failure.
            if (e.code != 0) throw;
            return;
        } catch (const QelSecurity_SSLException &e) {
            // Over SSL only the peer's close alert ends the body: a close
            // without it may be a cut (RFC 2818 2.2.1).
            if (e.rlxerr != RLX_ERR_CLOSED) throw;
            return;
        }
        if (!part.in() || part->length() == 0) return;
        append_to_body(body, *part.in(), kMaxBodyLength);
    }
}

bool HttpURLConnectionImpl::processRedirect() {
    log(netlog::kTrace, "processRedirect: Checking redirection requirements");
    if (responseCode == 305) {
        usingProxy_ = 1;
        return true;
    }
    return followRedirects && (responseCode == 300 || responseCode == 301 || responseCode == 302);
}

bool HttpURLConnectionImpl::isKeepAlive() {
    ensureHeadersRead();
    return same_text_nocase(headerValue("Connection"), "keep-alive");
}

void HttpURLConnectionImpl::httpDisconnect() {
    log(netlog::kTrace, "httpDisconnect: Disconnecting...");
    // A connection serves another request only when its answer was read
    // to the end; an unread head or body would reach the next request.
    const bool keep = responseHeadersRead && responseReadWhole && isKeepAlive();
    converting("httpDisconnect", [&] {
        if (!CORBA::is_nil(socket.in())) socket->close(!keep);
    });
    connected = false;
}

void HttpURLConnectionImpl::disconnect() {
    if (!connected) return;
    log(netlog::kTrace, "disconnect: Disconnecting...");
    httpDisconnect();
    connected = false;
    clearResponse();
}

void HttpResponseState::clearResponse() {
    // The last answer is released as a whole, in its members' own order.
    HttpResponseState last(std::move(*this));
    *this = HttpResponseState();
}

// ---- The response ---------------------------------------------------------------------

const char *HttpURLConnectionImpl::headerValue(const char *name) {
    ensureHeadersRead();
    if (!name || !*name) return nullptr;
    for (size_t i = 0; i < responseHeaders.size(); ++i)
        if (same_text_nocase(responseHeaders.name(i), name)) return responseHeaders.value(i);
    return nullptr;
}

CORBA::Long HttpURLConnectionImpl::getResponseCode() {
    ensureHeadersRead();
    return responseCode;
}

XDT_StringValue *HttpURLConnectionImpl::getResponseMessage() {
    ensureHeadersRead();
    return string_value(responseMessage.in());
}

XDT_StringValue *HttpURLConnectionImpl::getHeaderFieldByLong(CORBA::Long n) {
    ensureHeadersRead();
    if (n < 0 || size_t(n) >= responseHeaders.size()) return string_value(nullptr);
    return string_value(responseHeaders.value(size_t(n)));
}

XDT_StringValue *HttpURLConnectionImpl::getHeaderFieldName(CORBA::Long n) {
    ensureHeadersRead();
    if (n < 0 || size_t(n) >= responseHeaders.size()) return string_value(nullptr);
    return string_value(responseHeaders.name(size_t(n)));
}

XDT_StringValue *HttpURLConnectionImpl::getHeaderFieldByString(const char *name) {
    return string_value(headerValue(name));
}

CORBA::Long HttpURLConnectionImpl::getHeaderFieldInt(const char *name, CORBA::Long fallback) {
    const char *value = headerValue(name);
    if (!value) return fallback;
    errno = 0;
    const long long number = std::strtoll(value, nullptr, 10);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<CORBA::Long>(number);
}

XDT_TimeInstant *HttpURLConnectionImpl::getHeaderFieldDate(const char *name, const XDT_TimeInstant &fallback) {
    if (XDT_TimeInstant *parsed = parseHttpDate(headerValue(name))) return parsed;
    XDT::TimeInstant_var copy(new XDT_TimeInstant);
    copyTimeInstant(copy.in(), &fallback);
    return copy._retn();
}

XDT_TimeInstant *HttpURLConnectionImpl::getLastModified() {
    XDT::TimeInstant_var zero(zero_instant());
    return getHeaderFieldDate("Last-Modified", *zero.in());
}

XDT_TimeInstant *HttpURLConnectionImpl::getDate() {
    XDT::TimeInstant_var zero(zero_instant());
    return getHeaderFieldDate("Date", *zero.in());
}

XDT_TimeInstant *HttpURLConnectionImpl::getExpiration() {
    XDT::TimeInstant_var zero(zero_instant());
    return getHeaderFieldDate("Expires", *zero.in());
}

XDT_StringValue *HttpURLConnectionImpl::getContentEncoding() { return getHeaderFieldByString("Content-Encoding"); }
XDT_StringValue *HttpURLConnectionImpl::getContentType() { return getHeaderFieldByString("Content-Type"); }
CORBA::Long HttpURLConnectionImpl::getContentLength() {
    ensureHeadersRead();
    // A length the answer cannot carry is unknown to the caller.
    return announcedLength <= INT32_MAX ? CORBA::Long(announcedLength) : -1;
}

const XDT_Binary *HttpURLConnectionImpl::heldContent() {
    ensureHeadersRead();
    if (!responseContentRead) readResponseContent();
    if (code_without_body(responseCode)) return nullptr;
    return content.in();
}

XDT_Binary *HttpURLConnectionImpl::getContent() {
    const XDT_Binary *held = heldContent();
    if (!held) return new XDT_Binary;
    return binary_of(held->get_buffer(), held->length());
}

NetComponents_SocketInputStream *HttpURLConnectionImpl::getInputStream() {
    if (!doInput) throwIllegalAccess("setDoInput(true) must be set");
    if (headRefusal) throwProtocol(headRefusal);
    if (!connected) connect();
    if (!responseHeadersRead) readResponseHeaders();
    return NetComponents_SocketInputStream::_narrow(socket.in());
}

NetComponents_SocketOutputStream *HttpURLConnectionImpl::getOutputStream() {
    if (!doOutput) throwIllegalAccess("getOutputStream: setDoOutput(true) must be set");
    if (headRefusal) throwProtocol(headRefusal);
    if (!connected) connect();
    return NetComponents_SocketOutputStream::_narrow(socket.in());
}

NetComponents_SocketInputStream *HttpURLConnectionImpl::getErrorStream() {
    if (headRefusal) throwProtocol(headRefusal);
    if (!connected) connect();
    if (!connected) throwTransport("getErrorStream: Unable to connect");
    return NetComponents_SocketInputStream::_narrow(socket.in());
}
