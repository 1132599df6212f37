// Secrets that reach the SSL components through the ORB (the PIN, the
// Entrust password, HttpExtraHeader) and the credentials of an HTTP or
// HTTPS request (Authorization, Proxy-Authorization, Cookie) are wiped
// before any memory that held them goes: the ORB's request streams, the
// components' own copies, the request that carries the credentials and the
// CONNECT request that carries HttpExtraHeader to a web proxy.  Every block
// this process frees is searched for the watched text before it goes:
// through the sanitizer's free hook in the ASan build, through this
// program's own free and realloc otherwise.  This program's operator new
// can also fail one large allocation, as an exhausted heap would.
#include "HttpURLConnectionImpl.h"
#include "certops_support.h"
#include "library_components.h"
#include "orb_call.h"
#include "peer.h"
#include "shell.h"
#include "SSLSocketUpcalls.h"
#include "sslsocket_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface; g++ ships no header for it.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *block);
}
#endif

namespace {

// The text looked for, and how many freed blocks held it.  Plain storage:
// the search runs inside free and must not allocate.
std::mutex g_mutex;
std::atomic<bool> g_watching{false};
char g_watched[256];
size_t g_watched_length = 0;
int g_found = 0;

void search(const volatile void *block, size_t size) {
    if (!block || !g_watching.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_watched_length && memmem(const_cast<const void *>(block), size, g_watched, g_watched_length)) ++g_found;
}

void watch(const char *text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watched_length = std::min(std::strlen(text), sizeof g_watched);
    std::memcpy(g_watched, text, g_watched_length);
    g_found = 0;
    g_watching = true;
}

// Ends the watch; how many freed blocks held the text.
int stop_watching() {
    g_watching = false;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_found;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)

namespace {
void on_malloc(const volatile void *, size_t) {}
void on_free(const volatile void *block) { search(block, __sanitizer_get_allocated_size(block)); }
// Before main: blocks made before the hooks would be freed unseen.
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

void free(void *block) noexcept {
    if (block) search(block, malloc_usable_size(block));
    __libc_free(block);
}

// While a text is watched, every growth or shrink moves the block, so that
// the block left behind is searched as it goes.
void *realloc(void *block, size_t size) noexcept {
    if (!block || !g_watching.load(std::memory_order_acquire)) return __libc_realloc(block, size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void *moved = __libc_malloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    free(block);
    return moved;
}
}  // extern "C"

#endif

namespace {

// While set, the first operator new of at least this many octets raises
// std::bad_alloc, and the setting goes.
std::atomic<size_t> g_fail_new_from{0};

void *allocate(size_t size) {
    size_t from = g_fail_new_from.load(std::memory_order_acquire);
    if (from && size >= from && g_fail_new_from.compare_exchange_strong(from, 0)) return nullptr;
    return std::malloc(size ? size : 1);
}

}  // namespace

// Every form the program's code and the C++ library use, over malloc and
// free, so that a block never goes to another allocator's delete.
void *operator new(size_t size) {
    if (void *block = allocate(size)) return block;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, size_t) noexcept { std::free(block); }
void operator delete[](void *block, size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }

namespace {

using sslsocket_test::g_answer;

// A request of string arguments as a caller sends it through the ORB,
// from buffers of this test; the reply stays in the stream and goes with it.
void send_strings(OrvObjectRef *target, const char *operation, std::initializer_list<const char *> arguments) {
    CORBA_Long status = 0;
    OrvStream *s = new_OrvStream(&status, target, 0, operation);
    ASSERT_NE(s, nullptr) << operation << " status " << status;
    for (const char *argument : arguments) {
        char *text = const_cast<char *>(argument);
        s->ops->write_string(s, &text, 0);
    }
    s->ops->invoke(s);
    s->ops->release(s);
}

class SSLSecrets : public qeltest::SharedSetUpTest<SSLSecrets> {
public:
    static void PrepareSuite() {
#if defined(__SANITIZE_ADDRESS__)
        ASSERT_GT(g_hooks_installed, 0);
#endif
        sslsocket_test::prepare_components();  // the store, the socket's components, a qop and a callback
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, HttpsURLConnection), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, HttpURLConnection), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, Socket), 0);
        ASSERT_EQ(OrvHost_registerName("SSLServiceProvider",
                                       qeltest::library_component_name("QelSecurity", "SSLServiceProvider").c_str(), 0),
                  0);
    }
};

TEST_F(SSLSecrets, ReceivedSecretsAreWipedBeforeTheirMemoryGoes) {
    struct Case {
        const char *component;
        const char *operation;
        const char *name;
        bool secret;
    } cases[] = {
        {"QelSecurityInternal/SSLSocket", "setProperty", "pin", true},
        {"QelSecurityInternal/SSLSocket", "setProperty", "entrustPassword", true},
        {"QelSecurityInternal/SSLSocket", "setProperty", "HttpExtraHeader", true},  // the second set answers the first
        {"QelSecurityInternal/SSLSocket", "setProperty", "PIN", true},  // names match in any case
        // A value that is no secret is freed as it came: the search sees it.
        {"QelSecurityInternal/SSLSocket", "setProperty", "userdata", false},
        {"QelSecurity/SSLServiceProvider", "setGlobalProperty", "pin", true},  // refused: not the token's PIN
        {"QelSecurity/SSLServiceProvider", "setGlobalProperty", "entrustPassword", true},  // the second set refused
        {"NetComponents/HttpsURLConnection", "setSSLProperty", "pin", true},
        {"NetComponents/HttpsURLConnection", "setSSLProperty", "entrustPassword", true},
        {"NetComponents/HttpsURLConnection", "setSSLProperty", "HttpExtraHeader", true},
        {"NetComponents/HttpsURLConnection", "setGlobalProperty", "entrustPassword", true},  // set once already
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.component) + " " + c.operation + " " + c.name);
        char secret[64];
        std::snprintf(secret, sizeof secret, "Secret-%d-of-the-test", ++n);
        char value[sizeof secret + 1];
        // Twice: a stored value is also let go when it is replaced, and
        // when the component goes.  Refused or not, the value arrived.
        watch(secret);
        {
            qeltest::Object object(c.component);
            for (const char *suffix : {"a", "b"}) {
                std::snprintf(value, sizeof value, "%s%s", secret, suffix);
                send_strings(object.ref(), c.operation, {c.name, value});
            }
        }
        const int found = stop_watching();
        if (c.secret) {
            EXPECT_EQ(found, 0) << "freed blocks still held the value";
        } else {
            EXPECT_GT(found, 0);
        }
    }
}

// A socket keeps the PIN that the user's callback gave its login upcall
// (the token's "tandor") for a later CA installation; releasing the socket
// wipes it before its memory goes.
TEST_F(SSLSecrets, TheLoginPinOfASocketIsWipedBeforeItsMemoryGoes) {
    auto *socket = new SSLSocketImpl;
    unsigned char buffer[64] = {};
    RLX_PIN_BUFFER pin{sizeof buffer, buffer};
    ASSERT_EQ(SSLSocketLogin(nullptr, "TANDOR", socket->descriptor(), &pin), 1);
    const SSLOctets &held = socket->descriptor()->loginData;
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(held.data), held.length), "tandor");
    std::memset(buffer, 0, sizeof buffer);
    watch("tandor");
    delete socket;
    EXPECT_EQ(stop_watching(), 0) << "freed blocks still held the login PIN";
}

TEST_F(SSLSecrets, TheProxyCredentialsOfATunnelAreWipedBeforeTheirMemoryGoes) {
    certops_test::OpensslWork work;
    ASSERT_EQ(work.run("key server 2048\nopenssl req -new -x509 -key server.key -subj '/CN=Tunnel Test' -days 30 "
                       "-sha256 -addext subjectAltName=IP:127.0.0.1 -out server.pem 2>>openssl.err\n"),
              0);
    qeltest::LoopbackPeer server, proxy;
    ASSERT_TRUE(sslsocket_test::serve(server, work.path(), "-tls1_2 -rev", "server"));
    qeltest::ScratchDir scratch;
    ASSERT_TRUE(sslsocket_test::start_tinyproxy(proxy, scratch, server.port()));
    g_answer = 1;
    const std::string proxy_port = std::to_string(proxy.port());
    const std::string server_port = std::to_string(server.port());
    // Long enough that no copy of it fits in a string's own storage.
    const char header[] = "Proxy-Authorization: Basic VHVubmVsIHRlc3QgY3JlZGVudGlhbHMgb2YgdGhlIHByb3h5";
    watch(header);
    {
        qeltest::Object socket("QelSecurityInternal/SSLSocket");
        send_strings(socket.ref(), "setProperty", {"WebProxyHost", "127.0.0.1"});
        send_strings(socket.ref(), "setProperty", {"WebProxyPort", proxy_port.c_str()});
        send_strings(socket.ref(), "setProperty", {"HttpExtraHeader", header});
        send_strings(socket.ref(), "getProperty", {"HttpExtraHeader"});
        const qeltest::Reply opened =
            socket.call("open", {qeltest::Value::Str("127.0.0.1"), qeltest::Value::Str(server_port),
                                 qeltest::Value::Bool(false)});
        EXPECT_EQ(opened.status, 0) << qeltest::describe(opened.values);
        (void)socket.call("close", {qeltest::Value::Bool(false)});
    }
    EXPECT_EQ(stop_watching(), 0) << "freed blocks still held the proxy's credentials";
}

TEST_F(SSLSecrets, TheCredentialsOfARequestAreWipedBeforeTheirMemoryGoes) {
    // A page over HTTP (python's server) and over HTTPS (s_server's page,
    // which ends with the connection), each fetched by a connection whose
    // request carries the three credential fields, set through the ORB as
    // a caller sets them: each replaced, then more properties than the
    // list first has room for, then each read back; with the trace log on,
    // which shows the request and the answer.  The HTTPS connection also
    // holds an Entrust password in its SSL property list, which grows past
    // its first room as the socket's values come back.
    certops_test::OpensslWork work;
    ASSERT_EQ(work.run("key server 2048\nopenssl req -new -x509 -key server.key -subj '/CN=Request Test' -days 30 "
                       "-sha256 -addext subjectAltName=IP:127.0.0.1 -out server.pem 2>>openssl.err\n"),
              0);
    qeltest::LoopbackPeer https_server, http_server;
    ASSERT_TRUE(sslsocket_test::serve(https_server, work.path(), "-www", "server"));
    ASSERT_TRUE(http_server.start(work.path(), "exec python3 -m http.server PORT --bind 127.0.0.1"))
        << http_server.failure();
    g_answer = 1;
    qeltest::ScopedEnv level("HTTP_LOG_LEVEL", "4");
    OrvHost_setLogSink([](const char *, void *) {}, nullptr);
    struct Case {
        const char *component;
        std::string url;
        bool ssl;
    } cases[] = {
        {"NetComponents/HttpURLConnection", "http://127.0.0.1:" + std::to_string(http_server.port()) + "/", false},
        {"NetComponents/HttpsURLConnection", "https://127.0.0.1:" + std::to_string(https_server.port()) + "/", true},
    };
    // Long enough that no copy of it fits in a string's own storage; the
    // values are made in buffers of the test, which never frees them.
    const char secret[] = "Credential-of-the-request-that-no-freed-block-may-hold";
    const char plain[] = "Plain-value-of-the-request-that-is-freed-as-it-came";
    const char *const credentials[] = {"Authorization", "Proxy-Authorization", "Cookie"};
    auto fetch = [&](const Case &c) {
        qeltest::Object connection(c.component);
        send_strings(connection.ref(), "setURL", {c.url.c_str()});
        if (c.ssl) send_strings(connection.ref(), "setSSLProperty", {"entrustPassword", secret});
        for (const char *name : credentials) {
            char value[sizeof secret + 32];
            for (const char *suffix : {"first", "second"}) {
                std::snprintf(value, sizeof value, "%s %s %s", name, secret, suffix);
                send_strings(connection.ref(), "setRequestProperty", {name, value});
            }
        }
        for (int i = 0; i < 12; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "X-Filler-%d", i);
            send_strings(connection.ref(), "setRequestProperty", {name, plain});
        }
        for (const char *name : credentials) send_strings(connection.ref(), "getRequestProperty", {name});
        const qeltest::Reply connected = connection.call("connect");
        EXPECT_EQ(connected.status, 0) << qeltest::describe(connected.values);
        const qeltest::Reply code = connection.call("getResponseCode");
        EXPECT_EQ(code.values, std::vector<qeltest::Value>{qeltest::Value::Long(200)});
        EXPECT_EQ(connection.call("disconnect").status, 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.component);
        watch(secret);
        fetch(c);
        EXPECT_EQ(stop_watching(), 0) << "freed blocks still held the connection's secrets";
        // The same road frees the other values as they came: the search sees them.
        watch(plain);
        fetch(c);
        EXPECT_GT(stop_watching(), 0);
    }
    OrvHost_setLogSink(nullptr, nullptr);
}

TEST_F(SSLSecrets, ARequestWhoseTraceFailsIsWipedBeforeItsMemoryGoes) {
    // The heap gives out while the trace shows the request just made: the
    // first large allocation after the connect begins is the trace's text
    // of the request, which a long plain property makes large.
    qeltest::LoopbackPeer server;
    qeltest::ScratchDir scratch;
    ASSERT_TRUE(server.start(scratch.path(), "exec python3 -m http.server PORT --bind 127.0.0.1")) << server.failure();
    qeltest::ScopedEnv level("HTTP_LOG_LEVEL", "4");
    OrvHost_setLogSink([](const char *, void *) {}, nullptr);
    const char secret[] = "Credential-of-a-request-whose-trace-runs-out-of-memory";
    static char filler[300000];
    std::memset(filler, 'f', sizeof filler - 1);
    std::string outcome = "connected";
    watch(secret);
    {
        HttpURLConnectionImpl c;
        c.setURL(("http://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
        c.setRequestProperty("Authorization", secret);
        c.setRequestProperty("X-Filler", filler);
        g_fail_new_from = 200000;
        try {
            c.connect();
        } catch (const std::bad_alloc &) {
            outcome = "out of memory";
        }
        g_fail_new_from = 0;
    }
    EXPECT_EQ(stop_watching(), 0) << "freed blocks still held the request's credentials";
    EXPECT_EQ(outcome, "out of memory");
    OrvHost_setLogSink(nullptr, nullptr);
}

}  // namespace
