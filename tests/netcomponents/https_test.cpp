// The HTTPS connection against nginx with TLS on loopback: its server
// certificate is issued by a CA of the test that is installed and trusted
// in a fresh token.  GET, POST, a large file whole, redirects followed over
// new SSL sockets, a session resumed on the next connection (nginx's own
// $ssl_session_reused tells), the SSL property list pushed and read back,
// the provider's global properties forwarded, the page of `openssl
// s_server -www`, which ends with the connection, interim answers from the
// odd-case server over TLS; and the interface as its
// skeleton serves it, with the declared exceptions a remote caller sees.
#include "HttpsURLConnectionImpl.h"
#include "certops_support.h"
#include "library_components.h"
#include "net_fixture.h"
#include "orb_call.h"
#include "nginx.h"
#include "peer.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using nettest::body_of;
using nettest::refusal;
using qeltest::Value;

const std::string kProviderName = qeltest::library_component_name("QelSecurity", "SSLServiceProvider");
const std::string kSocketName = qeltest::library_component_name("QelSecurityInternal", "SSLSocket");

std::string text(char *owned) {
    CORBA::String_var holder(owned);
    return holder.in() ? holder.in() : "<null>";
}

class Https : public qeltest::SharedSetUpTest<Https> {
public:
    static void PrepareSuite() {
        certops_test::start_store();
        nettest::register_components();
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSocket), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSessionInfo), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(NetComponents, HttpsURLConnection), 0);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, X509Certificate), 0);
        ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", kProviderName.c_str(), 0), 0);

        // A CA of the test and a server certificate for 127.0.0.1 and
        // localhost that it
        // issued; the CA goes into the token, trusted, before any SSL use.
        work_ = new certops_test::OpensslWork;
        ASSERT_EQ(work_->run("MD=sha256\n"
                             "printf '[v3_https]\\nbasicConstraints = CA:false\\n"
                             "keyUsage = digitalSignature,keyEncipherment\\nextendedKeyUsage = serverAuth\\n"
                             "subjectAltName = IP:127.0.0.1,DNS:localhost\\n' >> openssl.cnf\n"
                             "key ca 2048\nroot ca '/O=Https Test/CN=Https Test CA'\n"
                             "key server 2048\nissue server '/O=Https Test/CN=127.0.0.1' ca v3_https 7\n"),
                  0)
            << work_->capture("cat openssl.err");
        const certops_test::Installed ca = certops_test::install(work_->read("ca.der"));
        ASSERT_TRUE(ca.ok) << ca.err;
        const qeltest::Reply trusted = certops_test::call(
            "ModifyCATrustInfo", {Value::Long(certops_test::token_context()), Value::Str(ca.label), Value::Long(1)});
        ASSERT_EQ(trusted.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
        // The process-wide quality of protection, set through a connection.
        {
            HttpsURLConnectionImpl c;
            CORBA::String_var previous(c.setGlobalProperty("qop", "tndpks_intl"));
        }
        nginx_ = new nettest::Nginx(work_->file("server.pem"), work_->file("server.key"));
        ASSERT_TRUE(nginx_->started());
        odd_ = new nettest::OddServer(work_->file("server.pem"), work_->file("server.key"));
        ASSERT_TRUE(odd_->started());
    }
    static inline certops_test::OpensslWork *work_ = nullptr;
    static inline nettest::Nginx *nginx_ = nullptr;
    static inline nettest::OddServer *odd_ = nullptr;
};

// ---- The property list and the URL, without a server ---------------------------

TEST_F(Https, SSLPropertiesKeepCaseOrderAndGrow) {
    HttpsURLConnectionImpl c;
    c.setSSLProperty("qop", "a");
    c.setSSLProperty("QOP", "b");
    EXPECT_EQ(text(c.getSSLProperty("qop")), "a");
    EXPECT_EQ(text(c.getSSLProperty("QOP")), "b");
    EXPECT_EQ(text(c.getSSLProperty("Qop")), "");
    c.setSSLProperty("qop", "c");  // replaced in place
    for (const char *name : {"n3", "n4", "n5", "n6"}) c.setSSLProperty(name, name);
    c.setSSLProperty("empty", "");
    const NetComponents_SSLProperties &list = c.sslPropertyList();
    ASSERT_EQ(list.length(), 7u);
    EXPECT_STREQ(list[0].name.in(), "qop");
    EXPECT_STREQ(list[0].value.in(), "c");
    EXPECT_STREQ(list[6].name.in(), "empty");
    EXPECT_EQ(text(c.getSSLProperty("empty")), "");
    EXPECT_EQ(text(c.getSSLProperty("never")), "");

    // The refusals are the ones the interface declares.
    using IP = QelSecurity_InvalidPropertyException;
    using IV = QelSecurity_InvalidValueException;
    EXPECT_EQ(refusal<IP>([&] { c.setSSLProperty(nullptr, "v"); }), "Property must be non-null");
    EXPECT_EQ(refusal<IV>([&] { c.setSSLProperty("n", nullptr); }), "Value must be non-null");
    EXPECT_EQ(refusal<IP>([&] { c.getSSLProperty(""); }), "Property must be non-null and non-empty");
    EXPECT_EQ(refusal<IP>([&] { c.getSSLProperty(nullptr); }), "Property must be non-null and non-empty");

    qel_stub::Proxy<QelSecurity_SSLSessionInfo> none(c.getSessionInfo());
    EXPECT_TRUE(CORBA::is_nil(none.get()));
}

TEST_F(Https, TheUrlTakesTheHttpsPrefixInAnyCaseAndPort443) {
    struct Case {
        const char *url;
        const char *host, *port, *uri;
    } cases[] = {
        {"https://h.example/a", "h.example", "443", "/a"},
        {"HtTpS://h.example:8443/b", "h.example", "8443", "/b"},
        {"HTTPS://h/", "h", "443", "/"},
    };
    for (const Case &k : cases) {
        HttpsURLConnectionImpl c;
        c.setURL(k.url);
        EXPECT_EQ(text(c.getHost()), k.host) << k.url;
        EXPECT_EQ(text(c.getPort()), k.port) << k.url;
        EXPECT_EQ(text(c.getURI()), k.uri) << k.url;
    }
    // Another scheme, or this one without "//", is refused before any
    // lookup, and the URL set before stays.
    HttpsURLConnectionImpl c;
    c.setURL("https://h.example/a");
    for (const char *url : {"http://h/x", "HTTP://h:443/x", "https:/h/x", "ftp://h/x", "file:///etc/passwd"}) {
        EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { c.setURL(url); }),
                  "Properties machine_name, port and uri must be non-null and non-empty")
            << url;
        EXPECT_EQ(text(c.getHost()), "h.example") << url;
    }
}

// ---- Exchanges over SSL sockets -----------------------------------------------------

TEST_F(Https, GetPostAndALargeFileOverSSL) {
    {
        HttpsURLConnectionImpl c;
        c.setSSLProperty("pin", "tandor");
        c.setURL(nginx_->url("/hello.txt").c_str());
        c.connect();
        EXPECT_EQ(c.getResponseCode(), 200);
        EXPECT_EQ(body_of(c.getContent()), "hello, tls\n");
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(c.getSessionInfo());
        ASSERT_FALSE(CORBA::is_nil(info.get()));
        EXPECT_EQ(text(info->getProperty("host")), "127.0.0.1");
        EXPECT_EQ(text(info->getProperty("port")), text(c.getPort()));
        // The peer is the certificate openssl issued for nginx.
        qel_stub::Proxy<QelSecurity_X509Certificate> peer(info->getPeerCertificate());
        QelSecurity::OctetSeq_var der(peer->getEncoded());
        const certops_test::Bytes expected = work_->read("server.der");
        EXPECT_EQ(certops_test::Bytes(der->get_buffer(), der->get_buffer() + der->length()), expected);
        c.disconnect();
        // The information of the last connection stays readable.
        qel_stub::Proxy<QelSecurity_SSLSessionInfo> after(c.getSessionInfo());
        EXPECT_FALSE(CORBA::is_nil(after.get()));
        // The socket refuses to report the pin: the caller's value stays.
        EXPECT_EQ(text(c.getSSLProperty("pin")), "tandor");
        EXPECT_EQ(text(c.getSSLProperty("useEntrustId")), "false");
        const std::string reuse = text(c.getSSLProperty("reuseSession"));
        EXPECT_TRUE(reuse == "TRUE" || reuse == "FALSE") << reuse;
    }
    {
        HttpsURLConnectionImpl c;
        nettest::post_through_output_stream(c, *nginx_);
    }
    HttpsURLConnectionImpl c;
    nettest::fetch_large_file(c, *nginx_, 443, 700 * 1024 + 5);
}

TEST_F(Https, EveryRequestNamesTheHostItGoesTo) {
    // The name goes in SNI and in the request; the redirect's hop names
    // the address it goes to.
    nettest::Nginx fresh(work_->file("server.pem"), work_->file("server.key"));
    ASSERT_TRUE(fresh.started());
    const std::string port = std::to_string(fresh.port());
    HttpsURLConnectionImpl c;
    c.setURL(("https://localhost:" + port + "/r1").c_str());
    c.connect();
    EXPECT_EQ(c.getResponseCode(), 200);
    EXPECT_EQ(body_of(c.getContent()), "hello, tls\n");
    c.disconnect();
    const std::vector<std::string> lines = fresh.access_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"GET /r1 HTTP/1.0\" \"\" \"localhost:" + port + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"GET /hello.txt HTTP/1.0\" \"\" \"127.0.0.1:" + port + "\""), std::string::npos)
        << lines[1];
}

TEST_F(Https, TheHostLineLeavesOutOnlyTheDefaultPort443) {
    // nginx on a port of its own and on 443, which needs root (as the
    // suites run in CI); its page is the Host line it received.
    qeltest::ScratchDir dir;
    qeltest::NginxPeer nginx;
    ASSERT_TRUE(nginx.start(dir.path(), "  access_log off;\n  default_type text/plain;\n  server {\n"
                                        "    listen 127.0.0.1:PORT ssl;\n    listen 127.0.0.1:443 ssl;\n"
                                        "    ssl_certificate " + work_->file("server.pem") + ";\n"
                                        "    ssl_certificate_key " + work_->file("server.key") + ";\n"
                                        "    location = /host { return 200 \"$http_host\"; }\n  }\n"))
        << nginx.failure();
    const std::string port = std::to_string(nginx.port());
    struct Case {
        std::string url, host;
    } cases[] = {
        {"https://127.0.0.1/host", "127.0.0.1"},
        {"https://127.0.0.1:443/host", "127.0.0.1"},
        {"https://127.0.0.1:" + port + "/host", "127.0.0.1:" + port},
        {"https://localhost:" + port + "/host", "localhost:" + port},
    };
    for (const Case &k : cases) {
        HttpsURLConnectionImpl c;
        c.setURL(k.url.c_str());
        c.connect();
        EXPECT_EQ(c.getResponseCode(), 200) << k.url;
        EXPECT_EQ(body_of(c.getContent()), k.host) << k.url;
        c.disconnect();
    }
}

TEST_F(Https, ALocationInAnotherSchemeIsRefusedBeforeAnyLookup) {
    // Split as this connection's own, http://... would make "http" the host.
    HttpsURLConnectionImpl c;
    c.setURL(nginx_->url("/to-plain").c_str());
    EXPECT_EQ(refusal<NetComponents_InvalidPropertyException>([&] { c.connect(); }),
              "Properties machine_name, port and uri must be non-null and non-empty");
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(text(c.getHost()), "127.0.0.1");
}

TEST_F(Https, InterimAnswersCountAgainstOneBound) {
    nettest::interim_answers_are_bounded([] { return std::make_unique<HttpsURLConnectionImpl>(); }, *odd_);
}

TEST_F(Https, AnInterimAnswerIsNeverTheAnswer) {
    nettest::interim_answer_then_a_failed_read([] { return std::make_unique<HttpsURLConnectionImpl>(); }, *odd_);
}

TEST_F(Https, ABodyWithoutLengthIsReadToTheClose) {
    // s_server's page has no Content-Length: the server's close ends it.
    qeltest::LoopbackPeer server;
    ASSERT_TRUE(server.start(work_->path(), "exec openssl s_server -quiet -www -accept 127.0.0.1:PORT -cert server.pem "
                                            "-key server.key"))
        << server.failure();
    for (bool read_by_connect : {true, false}) {
        HttpsURLConnectionImpl c;
        c.setURL(("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str());
        c.setDoInput(read_by_connect ? 0 : 1);
        c.connect();
        EXPECT_EQ(c.getResponseCode(), 200);
        EXPECT_EQ(c.getContentLength(), -1);
        const std::string page = body_of(c.getContent());
        c.disconnect();
        EXPECT_EQ(page.rfind("<HTML><BODY BGCOLOR=\"#ffffff\">\n<pre>\n\ns_server -quiet -www ", 0), 0u) << page;
        const std::string end = "</pre></BODY></HTML>\r\n\r\n";
        ASSERT_GT(page.size(), end.size());
        EXPECT_EQ(page.substr(page.size() - end.size()), end) << page;
    }
    // A close without the close alert may be an attacker's cut: a failure.
    qeltest::write_file(work_->file("cut_server.py"),
                        std::string("import socket, ssl, sys\n"
                                    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                                    "ctx.load_cert_chain('server.pem', 'server.key')\n"
                                    "listener = socket.create_server(('127.0.0.1', 0))\n"
                                    "print(listener.getsockname()[1], flush=True)\n"
                                    "while True:\n"
                                    "    conn, _ = listener.accept()\n"
                                    "    try:\n"
                                    "        tls = ctx.wrap_socket(conn, server_side=True)\n"
                                    "        head = b''\n"
                                    "        while not head.endswith(b'\\r\\n\\r\\n'):\n"
                                    "            head += tls.recv(1)\n"
                                    "        tls.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\npart of a page')\n"
                                    "        tls.close()  # without unwrap: no close alert\n"
                                    "    except (OSError, ValueError):\n"
                                    "        conn.close()\n"));
    qeltest::LoopbackPeer cutting;
    ASSERT_TRUE(cutting.start(work_->path(), "exec python3 cut_server.py")) << cutting.failure();
    HttpsURLConnectionImpl c;
    c.setURL(("https://127.0.0.1:" + std::to_string(cutting.port()) + "/").c_str());
    c.setDoInput(0);
    EXPECT_THROW(c.connect(), NetComponents_TransportException);
    c.disconnect();
}

TEST_F(Https, RedirectsAndReconnectsOpenNewSocketsWithTheReadBackList) {
    HttpsURLConnectionImpl four;
    four.setURL(nginx_->url("/r4").c_str());
    four.connect();  // five sockets, each given the list the one before filled
    EXPECT_EQ(four.getResponseCode(), 200);
    EXPECT_EQ(body_of(four.getContent()), "hello, tls\n");
    EXPECT_EQ(text(four.getURI()), "/hello.txt");
    EXPECT_EQ(text(four.getSSLProperty("reuseSession")), "TRUE");  // later hops resume
    four.disconnect();
    four.connect();  // and a reconnect
    EXPECT_EQ(four.getResponseCode(), 200);
    four.disconnect();

    HttpsURLConnectionImpl five;
    five.setURL(nginx_->url("/r5").c_str());
    EXPECT_EQ(refusal<NetComponents_ProtocolException>([&] { five.connect(); }), "Maximum redirects of 5 exceeded");
    five.disconnect();
}

TEST_F(Https, TheNextConnectionResumesTheSession) {
    // A server of its own, and settings no earlier socket of the process
    // had (a socket that finds its profile cached stores no session ID).
    nettest::Nginx fresh(work_->file("server.pem"), work_->file("server.key"));
    ASSERT_TRUE(fresh.started());
    std::vector<std::string> reuse;
    for (int i = 0; i < 2; ++i) {
        HttpsURLConnectionImpl c;
        c.setSSLProperty("qop", "tndpks_domestic");
        c.setURL(fresh.url("/hello.txt").c_str());
        c.connect();
        EXPECT_EQ(body_of(c.getContent()), "hello, tls\n");
        reuse.push_back(text(c.getSSLProperty("reuseSession")));
        c.disconnect();
    }
    EXPECT_EQ(reuse, (std::vector<std::string>{"FALSE", "TRUE"}));
    // nginx's own view: "." for a full handshake, "r" for a resumed one.
    const std::vector<std::string> lines = fresh.access_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" . \"GET /hello.txt HTTP/1.0\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" r \"GET /hello.txt HTTP/1.0\""), std::string::npos) << lines[1];
}

TEST_F(Https, ConcurrentFirstConnectionsOfTheProcess) {
    // Run alone (as ctest runs each test), these are the process's first
    // SSL sockets: the layer's start-up meets several threads at once.
    std::vector<std::string> bodies(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                HttpsURLConnectionImpl c;
                c.setURL(nginx_->url("/hello.txt").c_str());
                c.setDoInput(0);
                c.connect();
                bodies[i] = body_of(c.getContent());
            } catch (const CORBA::SystemException &e) {
                bodies[i] = e.name();
            } catch (const CORBA::UserException &e) {
                bodies[i] = e.name();
            }
        });
    for (std::thread &t : threads) t.join();
    for (const std::string &body : bodies) EXPECT_EQ(body, "hello, tls\n");
}

TEST_F(Https, PushedPropertiesTheSocketRefusesEndTheAttempt) {
    nettest::ScopedEnv level("HTTP_LOG_LEVEL", "2");
    nettest::LogCapture log;
    struct Case {
        const char *name, *value;
        bool value_refused;
        const char *message;
    } cases[] = {
        {"bogus", "x", false, "Property unknown"},
        {"WebProxyPort", "abc", true, "Invalid webProxyPort abc"},
        // Set by the caller, a read-only name is sent and refused.
        {"reuseSession", "TRUE", false, "Property cannot be set"},
    };
    for (const Case &k : cases) {
        HttpsURLConnectionImpl c;
        c.setURL(nginx_->url("/hello.txt").c_str());
        c.setSSLProperty(k.name, k.value);
        std::string message = k.value_refused
                                  ? refusal<NetComponents_InvalidValueException>([&] { c.connect(); })
                                  : refusal<NetComponents_InvalidPropertyException>([&] { c.connect(); });
        EXPECT_EQ(message, k.message) << k.name;
        EXPECT_FALSE(c.isConnected()) << k.name;
        EXPECT_TRUE(log.contains(std::string(k.value_refused ? "QelSecurity::InvalidValueException: 0 - "
                                                             : "QelSecurity::InvalidPropertyException: 0 - ") +
                                 k.message))
            << k.name;
    }
}

TEST_F(Https, AFailedSessionQueryLeavesNoSessionInformation) {
    HttpsURLConnectionImpl c;
    c.setURL(nginx_->url("/hello.txt").c_str());
    c.connect();
    c.disconnect();
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> before(c.getSessionInfo());
    ASSERT_FALSE(CORBA::is_nil(before.get()));
    ASSERT_EQ(OrvHost_injectStatus(kSocketName.c_str(), "getSessionInfo", ORV_NO_RESOURCES, 1), 0);
    EXPECT_THROW(c.connect(), CORBA::NO_RESOURCES);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> after(c.getSessionInfo());
    EXPECT_TRUE(CORBA::is_nil(after.get()));
    c.disconnect();
}

TEST_F(Https, GlobalPropertiesGoToTheProvider) {
    HttpsURLConnectionImpl setter;
    ASSERT_TRUE(setter.hasServiceProvider());
    EXPECT_EQ(text(setter.setGlobalProperty("userdata", "global user")), "");
    QelSecurity::StringSeq_var value(setter.getGlobalProperty("userdata"));
    ASSERT_EQ(value->length(), 1u);
    EXPECT_STREQ(value[0], "global user");
    EXPECT_THROW(setter.getGlobalProperty("nonsense"), QelSecurity_InvalidPropertyException);
    // Every socket created afterwards copies it; the read-back shows it.
    HttpsURLConnectionImpl c;
    c.setURL(nginx_->url("/hello.txt").c_str());
    c.connect();
    EXPECT_EQ(text(c.getSSLProperty("userdata")), "global user");
    c.disconnect();

    // A host that refuses the provider to this connection: only the two
    // forwarding operations fail.
    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", nullptr, ORV_NO_PERMISSION), 0);
    HttpsURLConnectionImpl without;
    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", kProviderName.c_str(), 0), 0);
    EXPECT_FALSE(without.hasServiceProvider());
    EXPECT_THROW(without.setGlobalProperty("qop", "x"), CORBA::NO_PERMISSION);
    EXPECT_THROW(without.getGlobalProperty("qop"), CORBA::NO_PERMISSION);
    without.setURL(nginx_->url("/hello.txt").c_str());
    without.connect();
    EXPECT_EQ(without.getResponseCode(), 200);
    without.disconnect();
    // Any other answer of the lookup ends the construction.
    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", nullptr, ORV_NO_RESOURCES), 0);
    EXPECT_THROW(HttpsURLConnectionImpl(), CORBA::NO_RESOURCES);
    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", kProviderName.c_str(), 0), 0);
}

// ---- The interface as its skeleton serves it ---------------------------------

TEST(HttpsSkeleton, RegistersTheHttpOperationsThenItsOwn) {
    const std::vector<std::string> names = qeltest::registered_operations(_sk_NetComponents_HttpsURLConnection);
    ASSERT_EQ(names.size(), 55u);
    EXPECT_EQ(names[0], "setDoInput");
    EXPECT_EQ(names[37], "connect");
    EXPECT_EQ(names[47], "setURL");
    const std::vector<std::string> tail(names.begin() + 48, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"getSessionInfo", "setSSLProperty", "getSSLProperty",
                                              "setGlobalProperty", "getGlobalProperty", "_create", "_destroy"}));
}

// The object reference getSessionInfo answers through the ORB: status and
// whether it is nil.
std::pair<int32_t, bool> remote_session_info(const qeltest::Object &c) {
    CORBA_Long status = 0;
    OrvStream *s = new_OrvStream(&status, c.ref(), 0, "getSessionInfo");
    if (!s) return {status, true};
    s->ops->invoke(s);
    const int32_t answered = s->status;
    OrvObjectRef *ref = nullptr;
    if (answered == 0) s->ops->read_object(s, &ref);
    const bool nil = ref == nullptr;
    delete_OrvObjectRef(ref);
    s->ops->release(s);
    return {answered, nil};
}

TEST_F(Https, RemoteCallersSeeTheDeclaredExceptions) {
    qeltest::Object c("NetComponents/HttpsURLConnection");
    EXPECT_EQ(remote_session_info(c), std::make_pair(int32_t(0), true));

    qeltest::Reply r = c.call("getSSLProperty", {Value::Str("")});
    ASSERT_EQ(r.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/InvalidPropertyException:1.0"),
                                            Value::Str("Property must be non-null and non-empty"), Value::Str("")}));
    EXPECT_EQ(c.call("setSSLProperty", {Value::Str("pin"), Value::Str("tandor")}).status, 0);
    r = c.call("getSSLProperty", {Value::Str("pin")});
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Str("tandor")}));

    // The provider's refusal, unchanged.
    r = c.call("setGlobalProperty", {Value::Str("nonsense"), Value::Str("x")});
    ASSERT_EQ(r.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/InvalidPropertyException:1.0"),
                                            Value::Str("Unknown property"), Value::Str("nonsense")}));
    r = c.call("getGlobalProperty", {Value::Str("availableVersions")});
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Count(1), Value::Str("3")}));
    r = c.call("getGlobalProperty", {Value::Long(1)});  // wrong type: nothing written
    EXPECT_EQ(r.status, ORV_MARSHAL);
    EXPECT_TRUE(r.values.empty());

    EXPECT_EQ(c.call("setURL", {Value::Str(nginx_->url("/hello.txt"))}).status, 0);
    EXPECT_EQ(c.call("connect").status, 0);
    EXPECT_EQ(c.call("getContent").values, (std::vector<Value>{Value::Octets("hello, tls\n")}));
    EXPECT_EQ(remote_session_info(c), std::make_pair(int32_t(0), false));
    EXPECT_EQ(c.call("disconnect").status, 0);

    // A refusal of the pushed list is not declared by connect.
    EXPECT_EQ(c.call("setSSLProperty", {Value::Str("bogus"), Value::Str("x")}).status, 0);
    EXPECT_EQ(c.call("connect").status, ORV_UNKNOWN);

    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", nullptr, ORV_NO_PERMISSION), 0);
    qeltest::Object without("NetComponents/HttpsURLConnection");
    ASSERT_EQ(OrvHost_registerName("SSLServiceProvider", kProviderName.c_str(), 0), 0);
    EXPECT_EQ(without.call("getGlobalProperty", {Value::Str("qop")}).status, ORV_NO_PERMISSION);
    EXPECT_EQ(without.call("setGlobalProperty", {Value::Str("qop"), Value::Str("x")}).status, ORV_NO_PERMISSION);
}

}  // namespace
