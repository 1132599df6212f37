// The peer's name against the host an SSL socket opens, through openssl
// s_server on loopback: certificates of a CA the token trusts and
// self-signed ones, each naming the host or not in the ways that matter
// (a DNS name, the subject's common name, which counts only without a DNS
// name, an address among the IP addresses or only in the common name);
// for each, whether the user's callback is asked, with which reason, and
// what each of its answers does on this open and the next.
#include "SSLSocketImpl.h"
#include "certops_support.h"
#include "peer.h"
#include "sslsocket_support.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace sslsocket_test;
using qeltest::LoopbackPeer;

struct Variant {
    const char *what;
    const char *host;  // opened as
    const char *cn;    // the subject's common name
    const char *san;   // subjectAltName, "" for none
    bool named;        // whether the certificate names the host (RFC 6125)
};
const Variant kVariants[] = {
    {"the host's DNS name", "localhost", "Name Test", "DNS:localhost", true},
    {"another DNS name", "localhost", "Name Test", "DNS:evil.example", false},
    {"the name only in the common name", "localhost", "localhost", "", true},
    {"the name in the common name, another DNS name", "localhost", "localhost", "DNS:evil.example", false},
    {"the address among the IP addresses", "127.0.0.1", "Name Test", "IP:127.0.0.1", true},
    {"the address only in the common name", "127.0.0.1", "127.0.0.1", "", false},
    {"only a DNS name where an address is opened", "127.0.0.1", "Name Test", "DNS:evil.example", false},
};
const int kAnswers[] = {1, 3, 5, 6};

// The answers a case is run with: one run without an answer (0) when the
// callback is never asked.
std::vector<int> answersOf(bool verified, const Variant &v) {
    if (verified && v.named) return {0};
    return std::vector<int>(std::begin(kAnswers), std::end(kAnswers));
}

// One certificate per case and answer, so that no answer remembered for
// one decides another.
std::string stem(bool verified, size_t variant, int answer) {
    return std::string(verified ? "v" : "u") + std::to_string(variant) + "a" + std::to_string(answer);
}

class SSLNames : public qeltest::SharedSetUpTest<SSLNames> {
public:
    static void PrepareSuite() {
        prepare_components();
        work_ = new certops_test::OpensslWork;
        // Leaves of the CA share one key and the self-signed servers another,
        // except those that answer 3 may install: the token holds one
        // certificate per key.
        std::string script =
            "MD=sha256\nkey ca 2048\nroot ca '/O=Name Test/CN=Name Test CA'\nkey leaf 2048\nkey self 2048\n"
            "leaf() { openssl req -new -key leaf.key -subj \"$2\" -out \"$1.csr\" 2>>openssl.err; "
            "printf 'basicConstraints=CA:false\\n%s\\n' \"${3:+subjectAltName=$3}\" > \"$1.ext\"; "
            "openssl x509 -req -in \"$1.csr\" -CA ca.pem -CAkey ca.key -set_serial \"$4\" -days 30 -sha256 "
            "-extfile \"$1.ext\" -out \"$1.pem\" 2>>openssl.err; cp leaf.key \"$1.key\"; }\n"
            "self() { openssl req -new -x509 -key \"$4.key\" -subj \"$2\" -days 30 -sha256 "
            "${3:+-addext subjectAltName=$3} -out \"$1.pem\" 2>>openssl.err; cp \"$4.key\" \"$1.key\"; }\n";
        int serial = 100;
        for (bool verified : {true, false}) {
            for (size_t i = 0; i < std::size(kVariants); ++i) {
                const Variant &v = kVariants[i];
                for (int answer : answersOf(verified, v)) {
                    const std::string name = stem(verified, i, answer);
                    const std::string subject = "'/O=Name Test " + name + "/CN=" + v.cn + "'";
                    const std::string san = std::string("'") + v.san + "'";
                    if (verified) {
                        script += "leaf " + name + " " + subject + " " + san + " " + std::to_string(serial++) + "\n";
                    } else if (answer == 3) {
                        script += "key own" + name + " 2048\nself " + name + " " + subject + " " + san + " own" +
                                  name + "\n";
                    } else {
                        script += "self " + name + " " + subject + " " + san + " self\n";
                    }
                }
            }
        }
        // For the absolute name "a.example.test.": the name without its
        // dot, and a server of another name for a handshake without it.
        script += "leaf dotted '/O=Name Test/CN=Dotted' 'DNS:a.example.test' 900\n"
                  "self other '/O=Name Test/CN=other.test' 'DNS:other.test' self\n";
        ASSERT_EQ(work_->run(script), 0);
        const certops_test::Installed ca = certops_test::install(work_->read("ca.der"));
        ASSERT_TRUE(ca.ok) << ca.err;
        const certops_test::Reply trusted = certops_test::call(
            "ModifyCATrustInfo", {qeltest::Value::Long(certops_test::token_context()), qeltest::Value::Str(ca.label),
                                  qeltest::Value::Long(1)});
        ASSERT_EQ(trusted.values.size(), 2u);
        ASSERT_EQ(trusted.values[0], qeltest::Value::Bool(true));
    }

protected:
    static inline certops_test::OpensslWork *work_ = nullptr;
};

// What one open gave.
struct Seen {
    std::string result;  // "OK" or "SSL"
    int asked = 0;
    int reason = 0;
    std::string reuse;  // reuseSession after a successful open
};

TEST_F(SSLNames, EveryChainIsCheckedForTheNameAndOnlyANamingCertificateIsRemembered) {
    for (bool verified : {true, false}) {
        for (size_t i = 0; i < std::size(kVariants); ++i) {
            const Variant &v = kVariants[i];
            for (int answer : answersOf(verified, v)) {
                const std::string name = stem(verified, i, answer);
                SCOPED_TRACE(std::string(verified ? "a chain that verifies, " : "a self-signed server, ") + v.what +
                             ", answer " + std::to_string(answer) + " (" + name + ")");
                // The server never resumes a session: every open is a full
                // handshake, so that only a remembered answer spares a question.
                LoopbackPeer peer;
                ASSERT_TRUE(peer.start(work_->path(), "exec openssl s_server -tls1_2 -no_cache -no_ticket -www "
                                                      "-accept 127.0.0.1:0 -cert " +
                                                          name + ".pem -key " + name + ".key"))
                    << peer.failure();
                const auto before = token_ca_counts();
                g_answer = answer;
                Seen seen[2];
                for (Seen &o : seen) {
                    g_asked = 0;
                    g_reason = 0;
                    SSLSocketImpl s;
                    setp(s, "pin", "tandor");  // for a root's installation
                    o.result = try_open(s, v.host, peer.port()).substr(0, 3);
                    o.asked = g_asked;
                    o.reason = g_reason;
                    if (o.result == "OK") o.reuse = getp(s, "reuseSession");
                }
                if (answer == 0) {
                    for (const Seen &o : seen) {
                        EXPECT_EQ(o.result, "OK");
                        EXPECT_EQ(o.asked, 0);
                        EXPECT_EQ(o.reuse, "FALSE");
                    }
                    EXPECT_EQ(token_ca_counts(), before);
                    continue;
                }
                const int reason = v.named ? 3 : 1;  // untrusted root, or "any other": the name
                const bool remembered = answer != 1 && v.named;
                const bool installs = !verified && v.named && answer == 3;
                EXPECT_EQ(seen[0].result, answer == 6 ? "SSL" : "OK");
                EXPECT_EQ(seen[0].asked, 1);
                EXPECT_EQ(seen[0].reason, reason);
                EXPECT_EQ(seen[1].result, seen[0].result);
                EXPECT_EQ(seen[1].asked, remembered ? 0 : 1);
                EXPECT_EQ(seen[1].reason, remembered ? 0 : reason);
                for (const Seen &o : seen) {
                    if (o.result == "OK") {
                        EXPECT_EQ(o.reuse, "FALSE");
                    }
                }
                const auto after = token_ca_counts();
                EXPECT_EQ(after.first - before.first, installs ? 1 : 0);
                EXPECT_EQ(after.second - before.second, installs ? 1 : 0);
            }
        }
    }
}

TEST_F(SSLNames, AnAbsoluteNameLosesItsDotForSNIAndTheNameCheck) {
    // The second open, to the name with the dot or without, resumes the
    // first's session: one key in the session cache, whichever came first.
    const std::vector<std::vector<const char *>> orders = {{"a.example.test.", "a.example.test"},
                                                           {"a.example.test", "a.example.test."}};
    for (const std::vector<const char *> &hosts : orders) {
        SCOPED_TRACE(std::string("first ") + hosts[0]);
        // The server answers a.example.test with its certificate for that
        // name and any other SNI, or none, with one for other.test.  A port
        // of its own per order: a key the cache has not seen.
        LoopbackPeer server;
        ASSERT_TRUE(server.start(work_->path(),
                                 "exec openssl s_server -tls1_2 -www -accept 127.0.0.1:0 -cert other.pem "
                                 "-key other.key -servername a.example.test -cert2 dotted.pem -key2 dotted.key -msg"))
            << server.failure();
        // A proxy that takes the name to the server, so that it need not resolve.
        LoopbackPeer relay;
        ASSERT_TRUE(relay.start(work_->path(), web_proxy_command("relay " + std::to_string(server.port()))))
            << relay.failure();
        g_answer = 2;  // a question refuses
        std::vector<std::string> reuse;
        for (const char *host : hosts) {
            SCOPED_TRACE(host);
            g_asked = 0;
            SSLSocketImpl s;
            setp(s, "WebProxyHost", "127.0.0.1");
            setp(s, "WebProxyPort", std::to_string(relay.port()).c_str());
            ASSERT_EQ(try_open(s, host, server.port()), "OK");
            EXPECT_EQ(g_asked, 0);  // the chain verified and the name matched
            reuse.push_back(getp(s, "reuseSession"));
            std::string line;
            ASSERT_TRUE(relay.read_line(&line));
            // The connection goes to the name as given.
            EXPECT_EQ(line, std::string("CONNECT ") + host + ":" + std::to_string(server.port()) + " HTTP/1.0");
        }
        EXPECT_EQ(reuse, (std::vector<std::string>{"FALSE", "TRUE"}));
        // What the server was sent as SNI.
        EXPECT_NE(server.output().find("Hostname in TLS extension: \"a.example.test\"\n"), std::string::npos)
            << server.output();
        EXPECT_EQ(server.output().find("a.example.test."), std::string::npos) << server.output();
    }
}

}  // namespace
