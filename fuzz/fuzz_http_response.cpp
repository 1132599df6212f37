// What a server sends to an HTTP connection: interim answers, the status
// line, header lines, dates, a redirect's Location and a body.  Each input is parsed on its own
// (head, every field as a date, Content-Length as a length, Location as a
// URL) and then served through a scripted socket component, which gives at
// most what each read asks for, to a whole exchange with redirects followed
// as the answers ask; the input's length chooses a GET, a HEAD, a POST
// whose body goes through the output stream, or two GETs one after the
// other on one connection object, the second over the connection the first
// kept alive when it did.
#include "HttpURLConnectionImpl.h"
#include "httpdate.h"
#include "httphead.h"
#include "httpurl.h"

#include "NetComponents_SocketOutputStream.h"
#include "orv.h"
#include "qelhandles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The answer of the scripted socket: the input, shared by every socket
// component the exchange opens (a redirect opens the next one).
const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;

void fake_open(OrvStream *s, void *) {
    char *text = nullptr;
    s->ops->read_string(s, &text, 0);
    OrvMemory__free(text, 1);
    text = nullptr;
    s->ops->read_string(s, &text, 0);
    OrvMemory__free(text, 1);
    CORBA::Boolean reuse = 0;
    s->ops->read_boolean(s, &reuse);
    s->ops->end_in_args(s);
}

void fake_close(OrvStream *s, void *) {
    CORBA::Boolean kill = 0;
    s->ops->read_boolean(s, &kill);
    s->ops->end_in_args(s);
}

void fake_write(OrvStream *s, void *) {
    XDT_Binary data;
    data._unmarshal(s);
    s->ops->end_in_args(s);
}

// The end of the input is a connection the peer closed.
void raise_closed(OrvStream *s) {
    NetComponents_TransportException e = NetComponents_TransportException::network("Network Read Failed", 0);
    s->ops->begin_user_exception(s);
    char *id = const_cast<char *>(NetComponents_TransportException::kRepositoryId);
    s->ops->write_string(s, &id, 0);
    e._marshal(s);
}

// At most want octets of what is left.
size_t take(CORBA::Long want) {
    const size_t n = std::min(g_size - g_pos, static_cast<size_t>(want > 0 ? want : 0));
    g_pos += n;
    return n;
}

// At most minLength octets, as the socket component gives them.
void fake_read(OrvStream *s, void *) {
    CORBA::Long min_length = 0;
    CORBA::Long max_length = 0;
    s->ops->read_long(s, &min_length);
    s->ops->read_long(s, &max_length);
    s->ops->end_in_args(s);
    if (g_pos >= g_size) return raise_closed(s);
    CORBA::Octet *buffer = const_cast<CORBA::Octet *>(g_data + g_pos);
    CORBA::ULong length = static_cast<CORBA::ULong>(take(min_length));
    s->ops->write_octet_seq(s, &buffer, &length);
}

// At most length octets into the caller's buffer that the handle names.
void fake_read_into_buffer(OrvStream *s, void *) {
    CORBA::Long length = 0;
    s->ops->read_long(s, &length);
    XDT_Binary wire;
    wire._unmarshal(s);
    s->ops->end_in_args(s);
    uint32_t handle = 0;
    void *address = nullptr;
    size_t size = 0;
    if (!qel_handles::from_octets(wire.get_buffer(), wire.length(), &handle) ||
        !qel_handles::find(handle, qel_handles::Kind::kBuffer, &address, &size) || length < 0 ||
        static_cast<size_t>(length) > size)
        __builtin_trap();  // the connection lent no such buffer
    if (g_pos >= g_size) return raise_closed(s);
    const size_t from = g_pos;
    const size_t n = take(length);
    std::memcpy(address, g_data + from, n);
    length = static_cast<CORBA::Long>(n);
    s->ops->write_long(s, &length);
}

struct FakeSocket {};
void fake_create(OrvStream *, void *slot) { *static_cast<void **>(slot) = new FakeSocket; }
void fake_destroy(OrvStream *, void *servant) { delete static_cast<FakeSocket *>(servant); }

void fake_registrar(OrvSkeletonRegistry *registry) {
    registry->ops->register_operation(registry, "open", fake_open);
    registry->ops->register_operation(registry, "close", fake_close);
    registry->ops->register_operation(registry, "readIntoBuffer", fake_read_into_buffer);
    registry->ops->register_operation(registry, "read", fake_read);
    registry->ops->register_operation(registry, "write", fake_write);
    registry->ops->register_operation(registry, "_create", fake_create);
    registry->ops->register_operation(registry, "_destroy", fake_destroy);
}

bool registered() {
    static const char *const ids[] = {"IDL:NetComponents/Socket:1.0", "IDL:NetComponents/SocketInputStream:1.0",
                                      "IDL:NetComponents/SocketOutputStream:1.0", nullptr};
    return OrvHost_registerComponent("pseudo://cpp/libqelsecsrv/NetComponents/Socket", fake_registrar, ids) == 0;
}

void parse_alone(const uint8_t *data, size_t size) {
    httphead::Head head;
    if (!httphead::parse(data, std::min(size, httphead::kMaxHeadLength), &head)) return;
    for (size_t i = 0; i < head.size(); ++i) {
        const std::string name = head.name(i);
        const std::string value = head.value(i);
        if (XDT_TimeInstant *instant = parseHttpDate(value.c_str())) {
            char *text = formatHttpDate(*instant);
            CORBA::string_free(text);
            delete instant;
        }
        if (name == "content-length") {
            int64_t length = 0;
            (void)httphead::content_length(value.c_str(), &length);
        }
        if (name == "location") {
            httpurl::Url url;
            if (httpurl::parse(value, httpurl::scheme_prefix_length(value.c_str(), "http"), true, "80", &url))
                (void)httpurl::host_field(url.host, url.port, 80);
        }
    }
}

enum class Kind { kGet, kHead, kPost, kTwoGets };

void read_answer(HttpURLConnectionImpl &connection) {
    delete connection.getContent();
    delete connection.getDate();
    delete connection.getHeaderFieldByLong(0);
    (void)connection.getContentLength();
}

void exchange(const uint8_t *data, size_t size, Kind kind) {
    g_data = data;
    g_size = size;
    g_pos = 0;
    try {
        HttpURLConnectionImpl connection;
        connection.setURL("http://fuzz.example/start");
        connection.setRequestProperty("Authorization", "Basic c2VjcmV0");
        if (kind == Kind::kHead) connection.setRequestMethod("HEAD");
        if (kind == Kind::kPost) {
            connection.setRequestMethod("POST");
            connection.setDoOutput(true);
            NetComponents::SocketOutputStream_var out(connection.getOutputStream());
            XDT_Binary body;
            body.length(4);
            std::memcpy(&body[0], "a=b\n", 4);
            out->write(body);
        } else {
            connection.connect();
        }
        read_answer(connection);
        connection.disconnect();
        if (kind == Kind::kTwoGets) {
            connection.connect();
            read_answer(connection);
            connection.disconnect();
        }
    } catch (const CORBA::Exception &) {
        // Refusals of a server's answer are expected.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = registered();
    if (!ready) __builtin_trap();
    parse_alone(data, size);
    // One exchange an input, chosen by its length, so that each runs at
    // the speed of one.
    static const Kind kKinds[] = {Kind::kGet, Kind::kHead, Kind::kPost, Kind::kTwoGets};
    exchange(data, size, kKinds[size % 4]);
    return 0;
}
