// The security layer's sessions against `openssl s_server` on loopback:
// handshakes under TLS 1.2 and 1.3, data both ways, resumption, anchors
// from the software token's trust list, the trust upcall for chains that
// do not verify (root first) and for a host-name mismatch, and client
// authentication with a key on the token.  Certificates are made by the
// openssl command line, with names as PrintableString.
#include "certops_support.h"
#include "pkcs11.h"
#include "peer.h"
#include "rlx.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using certops_test::Bytes;
using certops_test::Value;

// The PIN that logs in to the test token. Tests give it to a profile as RLX_PROF_AUTHENT_DATA, and
// one test logs in again with it after a logout.
constexpr const char *kPin = "tandor";

// ---- The transport: a plain TCP connection --------------------------------

struct Connection {
    // -1 means no connection; the Client destructor closes only a real descriptor.
    int fd = -1;
};

// Blocks until at least minimum bytes have arrived and takes up to maximum if they are there. With
// minimum 5 and maximum 100, a first recv of 3 bytes is followed by one asking for up to 97 more.
// On failure *count is not written.
int read_upcall(void *, void *user_data, uint32_t, unsigned char **buffer, uint32_t *count, uint32_t minimum,
                uint32_t maximum, void *, void *) {
    auto *c = static_cast<Connection *>(user_data);
    uint32_t got = 0;
    while (got < minimum) {
        const ssize_t n = recv(c->fd, *buffer + got, maximum - got, 0);
        // An orderly close by the peer (0) counts as a failure just like an error (-1), since the
        // minimum can no longer be met.
        if (n <= 0) return 0;
        got += static_cast<uint32_t>(n);
    }
    *count = got;
    return 1;
}

// Sends everything or reports failure: send may take only a part, so the loop goes on from where
// it stopped.
int write_upcall(void *, void *user_data, uint32_t, const unsigned char *buffer, uint32_t length, int32_t, void *) {
    auto *c = static_cast<Connection *>(user_data);
    uint32_t sent = 0;
    while (sent < length) {
        // Without MSG_NOSIGNAL, a peer that has gone away would end the test process with SIGPIPE
        // instead of giving an error.
        const ssize_t n = send(c->fd, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        sent += static_cast<uint32_t>(n);
    }
    return 1;
}

// What the trust upcall saw, and what it answers.
struct TrustCalls {
    // What the upcall returns to the layer: 0 refuses the peer and 1 accepts it in spite of the
    // error.
    int answer = 0;
    int calls = 0;
    std::vector<Bytes> chain;
    RLX_ERROR error{};
};
// Shared between the upcall and the tests. A test sets the answer before it connects and reads the
// record afterwards; SetUp resets it to an answer of 0, so a call nobody expected refuses the
// peer.
TrustCalls g_trust;

// Copies the certificates and the error, so a test can check them after the handshake without
// depending on the layer's buffers. The counter adds up over calls, while the chain and error are
// those of the last one.
int trust_upcall(void *, uint32_t count, const RLX_BUFFER *chain, void *, void *, void *, const RLX_ERROR *error) {
    ++g_trust.calls;
    g_trust.chain.clear();
    for (uint32_t i = 0; i < count; ++i) g_trust.chain.emplace_back(chain[i].data, chain[i].data + chain[i].length);
    g_trust.error = *error;
    return g_trust.answer;
}

// The credential upcall: records what it was asked and sets the label.
struct Choice {
    // Must be set before connecting: choose_label writes the label into this profile.
    RLX_PROFILE profile = 0;
    std::string label;
    uint32_t id = 0;
    uint32_t peer_count = 0;
    std::vector<std::string> candidates;
};
Choice g_choice;

// Runs during the handshake and answers by changing the session's profile: the label goes into the
// very property the layer asked for in id. The result of that call is passed on, so a failed
// change is reported to the layer.
int choose_label(void *, void *, uint32_t id, uint32_t peer_count, const RLX_BUFFER *, const char *const *candidates,
                 uint32_t candidate_count, const RLX_ERROR *) {
    g_choice.id = id;
    g_choice.peer_count = peer_count;
    for (uint32_t i = 0; i < candidate_count; ++i) g_choice.candidates.push_back(candidates[i]);
    return rlx_profile_props(g_choice.profile, RLX_MODE_SET, id, const_cast<char *>(g_choice.label.c_str()),
                             RLX_LENGTH_NUL_TERMINATED, nullptr, nullptr);
}

// `openssl s_server` in the work folder on a port it chose, killed with
// the object.
class Server {
public:
    Server(const certops_test::OpensslWork &work, const std::string &options) {
        // With exec, openssl takes the place of the shell, so stopping the process stops the
        // server and leaves no child running. Port 0 lets the kernel choose, and port() gives the
        // number afterwards.
        ready_ = peer_.start(work.path(), "exec openssl s_server -accept 127.0.0.1:0 " + options);
        // A constructor cannot use ASSERT, so it records the failure, and each test asserts
        // ready() before it connects.
        if (!ready_) ADD_FAILURE() << peer_.failure();
    }
    bool ready() const { return ready_; }
    int port() const { return peer_.port(); }

private:
    qeltest::LoopbackPeer peer_;
    bool ready_ = false;
};

// One client session over a new TCP connection.
class Client {
public:
    // Opens the connection and sets up the session, but does no handshake, so a test can still add
    // a session token or another upcall before connect(). host is only the name to be checked: the
    // connection goes to loopback whatever it says.
    Client(RLX_CTX context, RLX_PROFILE profile, int port, const std::string &host = "127.0.0.1") {
        conn_.fd = qeltest::connect_loopback(port);
        EXPECT_GE(conn_.fd, 0);
        RLX_ERROR error{};
        EXPECT_EQ(rlx_sess_alloc(context, &session_, &error), 1);
        // The session keeps the address of conn_ and passes it to both transport upcalls. A Client
        // therefore has to stay where it was built for as long as its session lives.
        void *user = &conn_;
        RLX_READ_UPCALL read = read_upcall;
        RLX_WRITE_UPCALL write = write_upcall;
        RLX_TRUST_UPCALL trust = trust_upcall;
        int32_t sync = 1;
        // A property takes the address of a value and its size, so pointers are first put into
        // local variables and passed by address.
        EXPECT_EQ(set(RLX_SESS_USER_DATA, &user, sizeof user), 1);
        EXPECT_EQ(set(RLX_SESS_READ_UPCALL, &read, sizeof read), 1);
        EXPECT_EQ(set(RLX_SESS_WRITE_UPCALL, &write, sizeof write), 1);
        EXPECT_EQ(set(RLX_SESS_TRUST_UPCALL, &trust, sizeof trust), 1);
        EXPECT_EQ(set(RLX_SESS_PROFILE, &profile, sizeof profile), 1);
        EXPECT_EQ(set(RLX_SESS_SYNC, &sync, sizeof sync), 1);
        EXPECT_EQ(set(RLX_SESS_PEER_HOST, const_cast<char *>(host.c_str()), RLX_LENGTH_NUL_TERMINATED), 1);
    }
    ~Client() {
        // The session is closed before the descriptor, so that anything it still sends goes to its
        // own connection and not to a closed or reused number.
        rlx_sess_close(session_, 0, 0, nullptr);
        if (conn_.fd >= 0) close(conn_.fd);
    }
    // Leaves the details of a failure in error_, where error_text() and the tests find them.
    int set(uint32_t id, void *value, uint32_t length) {
        return rlx_sess_props(session_, RLX_MODE_SET, id, value, length, nullptr, &error_);
    }
    int32_t get_int(uint32_t id) {
        int32_t v = -1;
        EXPECT_EQ(rlx_sess_props(session_, RLX_MODE_GET, id, &v, sizeof v, nullptr, &error_), 1) << id;
        return v;
    }
    // One call carries the handshake to its end, so only two states are possible afterwards.
    // Checking the state here covers each test that connects.
    bool connect() {
        int32_t state = -1;
        const bool ok = rlx_sess_connect(session_, &state, &error_) == 1;
        EXPECT_EQ(state, ok ? RLX_STATE_DATATRANSFER : RLX_STATE_FAILED);
        return ok;
    }
    std::string token() {
        unsigned char id[RLX_SESSION_TOKEN_LENGTH];
        uint32_t length = 0;
        EXPECT_EQ(rlx_sess_props(session_, RLX_MODE_GET, RLX_SESS_SESSION_ID, id, sizeof id, &length, &error_), 1);
        return std::string(reinterpret_cast<char *>(id), length);
    }
    // Sends a request to `s_server -www` and reads its page to the end.
    std::string fetch() {
        // Under HTTP/1.0 the server closes the connection after the page, and that is what ends
        // the read loop below.
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(rlx_sess_write(session_, 0, reinterpret_cast<const unsigned char *>(request.data()),
                                 static_cast<uint32_t>(request.size()), 0, 1, &error_),
                  1);
        std::string page;
        unsigned char area[4096];
        unsigned char *buffer = area;
        for (;;) {
            // Reset in each round, so a failing read that leaves it alone adds nothing to the
            // page.
            uint32_t count = 0;
            int32_t more = 0;
            const int ok = rlx_sess_read(session_, 0, &buffer, sizeof area, 1, &count, &more, 1, &error_);
            // Appended before ok is looked at, so bytes delivered along with a final failure are
            // not lost.
            page.append(reinterpret_cast<char *>(area), count);
            if (ok != 1) break;
        }
        return page;
    }
    std::string error_text() {
        char *text = nullptr;
        if (rlx_get_comp_str(0, session_, 0, &error_, &text) != 1) return "(no text)";
        // Copied first, because the text belongs to the layer and is given back on the next line.
        std::string out = text;
        rlx_free_comp_str(0, session_, 0, text);
        return out;
    }
    // Asks with room for one certificate and repeats with the right size if that is too small. For
    // a chain of two, the first call fails with needed at 2, and the second fills both entries.
    std::vector<Bytes> chain(uint32_t credential_property) {
        const int32_t credential = get_int(credential_property);
        uint32_t needed = 0;
        RLX_BUFFER one[1];
        RLX_ERROR error{};
        std::vector<RLX_BUFFER> entries(1);
        if (rlx_cred_props(static_cast<RLX_CREDENTIAL>(credential), RLX_MODE_GET, RLX_CRED_CHAIN, one, 1, &needed,
                           &error) != 1) {
            EXPECT_EQ(error.drverr, RLX_DRVERR_TOO_SMALL);
            entries.resize(needed);
            EXPECT_EQ(rlx_cred_props(static_cast<RLX_CREDENTIAL>(credential), RLX_MODE_GET, RLX_CRED_CHAIN,
                                     entries.data(), needed, &needed, &error),
                      1);
        } else {
            entries[0] = one[0];
            // needed is the number of entries in use: 1 keeps the entry just copied, and 0 gives
            // an empty chain.
            entries.resize(needed);
        }
        // The entries only point to certificate bytes, so these are copied into vectors for the
        // caller.
        std::vector<Bytes> out;
        for (const RLX_BUFFER &b : entries) out.emplace_back(b.data, b.data + b.length);
        return out;
    }

    RLX_ERROR error_{};

private:
    Connection conn_;
    RLX_SESSION session_ = 0;
};

// The context, the certificates and the token's CA are static and shared by the tests. A test that
// changes the token must put it back: the later ones expect a token that is logged in, and they
// set the CA's trust themselves before relying on it.
class RylexTls : public qeltest::SharedSetUpTest<RylexTls> {
public:
    static void PrepareSuite() {
        // The store comes first, since the function list registered below belongs to the token it
        // works with. The name given there is the one profiles use later to select the module.
        certops_test::start_store();
        CK_FUNCTION_LIST_PTR functions = nullptr;
        ASSERT_EQ(C_GetFunctionList(&functions), CKR_OK);
        RLX_ERROR error{};
        ASSERT_EQ(rlx_register_pkcs11_module("tndpkcs11", functions, &error), 1);
        // An entirely empty table is enough: the memory upcalls are all absent together, and the
        // transport and trust upcalls are set on each session by Client.
        RLX_INIT_TABLE table{};
        ASSERT_EQ(rlx_init(0, RLX_VERSION, &table, &context_, &error), 1);

        work_ = new certops_test::OpensslWork;
        ASSERT_EQ(work_->run(
                      "printf '[v3_server]\\nbasicConstraints=CA:false\\nsubjectAltName=IP:127.0.0.1\\n' > srv.ext\n"
                      "MD=sha256\n"
                      "key ca 2048\n"
                      "root ca '/O=Rylex Test/CN=Rylex Test CA'\n"
                      "key srv 2048\n"
                      "csr srv '/O=Rylex Test/CN=Loopback Server' \n"
                      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -sha256 "
                      "-extfile srv.ext -extensions v3_server -out srv.pem 2>>openssl.err; der srv\n"
                      "key self 2048\n"
                      "openssl req -new -x509 -key self.key -subj '/O=Rylex Test/CN=Self Signed' -days 30 "
                      "-sha256 -addext subjectAltName=IP:127.0.0.1 -out self.pem 2>>openssl.err; der self\n"),
                  0);
        // Puts the CA on the token. The label it gets there is kept, as trust_ca names the
        // certificate by it.
        const certops_test::Installed ca = certops_test::install(work_->read("ca.der"));
        ASSERT_TRUE(ca.ok) << ca.err;
        ca_label_ = new std::string(ca.label);
    }

protected:
    void SetUp() override { g_trust = TrustCalls{}; }

    // Sets the trust flag of the test CA on the token: with 1 the server's chain verifies by
    // itself, with 0 it goes to the trust upcall.
    static void trust_ca(int32_t trust) {
        certops_test::Reply r = certops_test::call(
            "ModifyCATrustInfo", {Value::Long(certops_test::token_context()), Value::Str(*ca_label_), Value::Long(trust)});
        ASSERT_EQ(r.values.size(), 2u);
        ASSERT_EQ(r.values[0], Value::Bool(true));
    }
    // The caller owns the reference and must drop it. It may do so as soon as a Client has been
    // built, as the session then holds its own.
    static RLX_PROFILE profile(const char *name) {
        RLX_PROFILE p = 0;
        RLX_ERROR error{};
        EXPECT_EQ(rlx_profile_alloc(context_, name, RLX_LENGTH_NUL_TERMINATED, &p, &error), 1);
        return p;
    }
    static void set_text(RLX_PROFILE p, uint32_t id, const std::string &text) {
        RLX_ERROR error{};
        ASSERT_EQ(rlx_profile_props(p, RLX_MODE_SET, id, const_cast<char *>(text.c_str()), RLX_LENGTH_NUL_TERMINATED,
                                    nullptr, &error),
                  1)
            << id;
    }

    static inline RLX_CTX context_ = 0;
    static inline certops_test::OpensslWork *work_ = nullptr;
    static inline std::string *ca_label_ = nullptr;
};

// The last character of option is used as well: in "-tls1_2" index 6 is the "2", which tells one
// test which protocol name to look for. A new entry has to keep that form.
struct Version {
    const char *name;
    const char *option;
};
const Version kVersions[] = {{"TLS 1.2", "-tls1_2"}, {"TLS 1.3", "-tls1_3"}};

TEST_F(RylexTls, HandshakeAndDataWithAnchorsFromTheToken) {
    trust_ca(1);
    for (const Version &v : kVersions) {
        SCOPED_TRACE(v.name);
        Server server(*work_, std::string(v.option) + " -www -cert srv.pem -key srv.key");
        ASSERT_TRUE(server.ready());
        RLX_PROFILE p = profile("tndpks_domestic");
        set_text(p, RLX_PROF_PKCS11_MODULE, "tndpkcs11");
        Client client(context_, p, server.port());
        // The session still holds the profile, so the handshake below runs with it although the
        // test has let go.
        rlx_profile_drop(p, nullptr);
        ASSERT_TRUE(client.connect()) << client.error_text();
        EXPECT_EQ(g_trust.calls, 0);  // the chain ends in a CA the token trusts
        EXPECT_EQ(client.get_int(RLX_SESS_OLD_SESSION), 0);
        // Bit 0 is clear because the client showed no certificate;
        // ClientAuthenticationWithATokenKey expects it to be set.
        EXPECT_EQ(client.get_int(RLX_SESS_SERVICES) & 1, 0);
        EXPECT_NE(client.get_int(RLX_SESS_CIPHERSUITE), 0);
        const std::vector<Bytes> peer = client.chain(RLX_SESS_PEER_CRED);
        // Only the certificate the server sent is listed. The CA that completes the chain comes
        // from the token and does not appear.
        ASSERT_EQ(peer.size(), 1u);
        EXPECT_EQ(peer[0], work_->read("srv.der"));
        const std::string page = client.fetch();
        EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page;
        EXPECT_NE(page.find(std::string("New, ") + (v.option[6] == '2' ? "TLSv1.2" : "TLSv1.3")), std::string::npos)
            << page;
    }
}

TEST_F(RylexTls, TheNoneProfileRunsANullSuite) {
    trust_ca(1);
    // OpenSSL offers suites without encryption only when asked for by name and at security level
    // 0. The version is fixed because -cipher does not govern the suites of TLS 1.3.
    Server server(*work_, "-tls1_2 -www -cipher 'eNULL:@SECLEVEL=0' -cert srv.pem -key srv.key");
    ASSERT_TRUE(server.ready());
    RLX_PROFILE p = profile("tndpks_none");
    {
        // The inner block ends this client before the next one connects: s_server serves one
        // connection at a time.
        Client client(context_, p, server.port());
        ASSERT_TRUE(client.connect()) << client.error_text();
        const std::string page = client.fetch();
        EXPECT_NE(page.find("Protocol  : TLSv1.2"), std::string::npos) << page;
        EXPECT_NE(page.find("-NULL-SHA"), std::string::npos) << page;
    }
    rlx_profile_drop(p, nullptr);
    // A profile that encrypts finds no suite in common with it.
    RLX_PROFILE q = profile("tndpks_intl");
    {
        Client client(context_, q, server.port());
        EXPECT_FALSE(client.connect());
        // The failure must come from the negotiation and not from the certificate, which this CA
        // would vouch for.
        EXPECT_EQ(client.error_.rlxerr, RLX_ERR_HANDSHAKE);
    }
    rlx_profile_drop(q, nullptr);
}

TEST_F(RylexTls, ASessionTokenResumesOnTheNextConnection) {
    trust_ca(1);
    // TLS 1.2 runs without tickets, so resumption there has to work through session ids, while TLS
    // 1.3 resumes with tickets. The token the caller handles is the same in both cases.
    const Version cases[] = {{"TLS 1.2 session ids", "-tls1_2 -no_ticket"}, {"TLS 1.3 tickets", "-tls1_3"}};
    for (const Version &v : cases) {
        SCOPED_TRACE(v.name);
        Server server(*work_, std::string(v.option) + " -www -cert srv.pem -key srv.key");
        ASSERT_TRUE(server.ready());
        RLX_PROFILE p = profile("tndpks_domestic");
        std::string token;
        {
            Client first(context_, p, server.port());
            ASSERT_TRUE(first.connect()) << first.error_text();
            // Taken before any data is read. In TLS 1.3 the ticket only arrives after the
            // handshake, so the token must name a session whose ticket is still to come, and the
            // fetch below is needed for it to arrive.
            token = first.token();
            EXPECT_EQ(token.size(), size_t{RLX_SESSION_TOKEN_LENGTH});
            EXPECT_NE(first.fetch().find("New, "), std::string::npos);  // the ticket arrives with the reads
        }
        {
            Client second(context_, p, server.port());
            ASSERT_EQ(second.set(RLX_SESS_SESSION_ID, token.data(), static_cast<uint32_t>(token.size())), 1);
            ASSERT_TRUE(second.connect()) << second.error_text();
            // Both ends are asked: the client through its property, the server through the word
            // "Reused" on its page.
            EXPECT_EQ(second.get_int(RLX_SESS_OLD_SESSION), 1);
            EXPECT_NE(second.fetch().find("Reused, "), std::string::npos);
        }
        {  // An unknown token resumes nothing.
            Client third(context_, p, server.port());
            // Setting a token that matches nothing is no error; the connection simply makes a full
            // handshake.
            ASSERT_EQ(third.set(RLX_SESS_SESSION_ID, const_cast<char *>("unknown"), 7), 1);
            ASSERT_TRUE(third.connect()) << third.error_text();
            EXPECT_EQ(third.get_int(RLX_SESS_OLD_SESSION), 0);
        }
        rlx_profile_drop(p, nullptr);
    }
}

TEST_F(RylexTls, ChainsThatDoNotVerifyGoToTheTrustUpcallRootFirst) {
    trust_ca(1);
    struct Case {
        const char *what;
        const char *options;
        std::vector<const char *> chain;  // expected, root end first
        int32_t proterr;
    } cases[] = {
        {"untrusted self-signed server", "-cert self.pem -key self.key", {"self.der"}, RLX_PROTERR_UNTRUSTED_ROOT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Server server(*work_, std::string("-tls1_2 -www ") + c.options);
        ASSERT_TRUE(server.ready());
        RLX_PROFILE p = profile("tndpks_domestic");
        // The same server is met twice, once refused and once accepted, to show that the upcall's
        // answer alone decides.
        for (int answer : {0, 1}) {
            g_trust = TrustCalls{};
            g_trust.answer = answer;
            Client client(context_, p, server.port());
            EXPECT_EQ(client.connect(), answer == 1) << client.error_text();
            EXPECT_EQ(g_trust.calls, 1);
            // ASSERT, because the loop below indexes the recorded chain by the expected length.
            ASSERT_EQ(g_trust.chain.size(), c.chain.size());
            for (size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(g_trust.chain[i], work_->read(c.chain[i])) << i;
            EXPECT_EQ(g_trust.error.rlxerr, RLX_ERR_VERIFY);
            EXPECT_EQ(g_trust.error.proterr, c.proterr);
            if (answer == 0) {
                EXPECT_EQ(client.error_.rlxerr, RLX_ERR_VERIFY);
                EXPECT_EQ(client.error_.proterr, c.proterr);
                EXPECT_NE(client.error_text().find("self-signed"), std::string::npos) << client.error_text();
            }
        }
        rlx_profile_drop(p, nullptr);
    }

    // A CA the token lists but does not trust: the chain the server sends
    // (server, then CA) reaches the upcall with the CA first.
    trust_ca(0);
    // The server sends its CA along, as the trust upcall is to be shown both certificates. They
    // travel server first and must arrive CA first.
    Server server(*work_, "-tls1_3 -www -cert srv.pem -key srv.key -cert_chain ca.pem");
    ASSERT_TRUE(server.ready());
    RLX_PROFILE p = profile("tndpks_domestic");
    g_trust = TrustCalls{};
    g_trust.answer = 1;
    {
        Client client(context_, p, server.port());
        EXPECT_TRUE(client.connect()) << client.error_text();
    }
    rlx_profile_drop(p, nullptr);
    EXPECT_EQ(g_trust.calls, 1);
    // Fatal, since both entries are read below.
    ASSERT_EQ(g_trust.chain.size(), 2u);
    EXPECT_EQ(g_trust.chain[0], work_->read("ca.der"));
    EXPECT_EQ(g_trust.chain[1], work_->read("srv.der"));
    EXPECT_EQ(g_trust.error.proterr, RLX_PROTERR_UNTRUSTED_ROOT);
    // Restores the trust that was taken away above.
    trust_ca(1);
}

// Without a login the trust list, a private object, cannot be read: the
// failure says so, and says whether the settings gave a PIN.
TEST_F(RylexTls, AChainRefusedWithoutTheTrustListSaysWhy) {
    // Done before the logout, as the trust list can only be reached while the token is logged in.
    trust_ca(1);
    Server server(*work_, "-tls1_2 -www -cert srv.pem -key srv.key");
    ASSERT_TRUE(server.ready());
    const certops_test::Reply out = certops_test::call("Logout", {Value::Long(certops_test::token_context())});
    ASSERT_EQ(out.values[0], Value::Bool(true));
    struct Case {
        const char *pin;  // null: none set
        const char *says;
    } cases[] = {
        {nullptr, "(the token's trust list could not be read: the token is not logged in and the settings give no "
                  "PIN)"},
        {"wrongpin", "(the token's trust list could not be read: the PIN of the settings did not log in)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin ? c.pin : "no PIN");
        RLX_PROFILE p = profile("tndpks_domestic");
        // With no PIN the property is left unset and not set to an empty text, because the two
        // cases are told apart in the message.
        if (c.pin) set_text(p, RLX_PROF_AUTHENT_DATA, c.pin);
        g_trust = TrustCalls{};
        Client client(context_, p, server.port());
        rlx_profile_drop(p, nullptr);
        EXPECT_FALSE(client.connect());
        // The chain cannot be verified without the list, so the upcall is still asked once, and
        // its default answer of 0 refuses the server.
        EXPECT_EQ(g_trust.calls, 1);
        EXPECT_NE(client.error_text().find(c.says), std::string::npos) << client.error_text();
    }
    // With the PIN the chain verifies, and nothing is said of the trust list.
    RLX_PROFILE p = profile("tndpks_domestic");
    // The PIN in the profile is enough for the layer to log in by itself and read the list, so the
    // upcall is not needed.
    set_text(p, RLX_PROF_AUTHENT_DATA, kPin);
    g_trust = TrustCalls{};
    {
        Client client(context_, p, server.port());
        EXPECT_TRUE(client.connect()) << client.error_text();
        EXPECT_EQ(g_trust.calls, 0);
    }
    rlx_profile_drop(p, nullptr);
    // Logs the token in again, for the tests that follow count on it.
    const certops_test::Reply in = certops_test::call(
        "Login", {Value::Long(certops_test::token_context()), Value::Octets(kPin), Value::Long(6), Value::Long(1)});
    ASSERT_EQ(in.values[0], Value::Bool(true));
}

TEST_F(RylexTls, AHostNameMismatchReachesTheTrustUpcall) {
    trust_ca(1);
    Server server(*work_, "-tls1_2 -www -cert srv.pem -key srv.key");
    ASSERT_TRUE(server.ready());
    RLX_PROFILE p = profile("tndpks_domestic");
    {
        // The certificate names 127.0.0.1 only.
        Client client(context_, p, server.port(), "localhost");
        EXPECT_FALSE(client.connect());
        EXPECT_EQ(client.error_.rlxerr, RLX_ERR_VERIFY);
        EXPECT_EQ(client.error_.proterr, RLX_PROTERR_NAME_MISMATCH);
    }
    // Checked before the second client, since the counter is not reset between the two. The chain
    // itself is good, so the name is the only reason for the call.
    EXPECT_EQ(g_trust.calls, 1);
    EXPECT_EQ(g_trust.error.proterr, RLX_PROTERR_NAME_MISMATCH);
    {
        Client client(context_, p, server.port(), "127.0.0.2");
        EXPECT_FALSE(client.connect());
        EXPECT_EQ(client.error_.proterr, RLX_PROTERR_NAME_MISMATCH);
    }
    // A chain that fails on its own as well (an untrusted self-signed
    // server): the name is checked all the same, and its mismatch is the
    // reason given.
    Server self(*work_, "-tls1_2 -www -cert self.pem -key self.key");
    ASSERT_TRUE(self.ready());
    for (int answer : {0, 1}) {
        g_trust = TrustCalls{};
        g_trust.answer = answer;
        Client client(context_, p, self.port(), "localhost");
        EXPECT_EQ(client.connect(), answer == 1);
        EXPECT_EQ(g_trust.calls, 1);
        EXPECT_EQ(g_trust.error.proterr, RLX_PROTERR_NAME_MISMATCH);
        // oserr carries OpenSSL's own verification code, so a caller can see the precise reason
        // beside the layer's.
        EXPECT_EQ(g_trust.error.oserr, X509_V_ERR_HOSTNAME_MISMATCH);
        ASSERT_EQ(g_trust.chain.size(), 1u);
        EXPECT_EQ(g_trust.chain[0], work_->read("self.der"));
        if (answer == 0) {
            EXPECT_EQ(client.error_.proterr, RLX_PROTERR_NAME_MISMATCH);
        }
    }
    rlx_profile_drop(p, nullptr);
}

TEST_F(RylexTls, ClientAuthenticationWithATokenKey) {
    trust_ca(1);
    // A key pair on the token, its request signed by the test CA.
    std::vector<Value> args = {Value::Long(certops_test::token_context()), Value::Long(1024), Value::Str("rylex client")};
    for (const char *member : {"Rylex Client", "", "", "Rylex Test", "", "", "", "DE", "", "", ""})
        args.push_back(Value::Str(member));
    certops_test::Reply request = certops_test::call("GenCertRequest", args);
    ASSERT_EQ(request.values.size(), 3u);
    ASSERT_EQ(request.values[0], Value::Bool(true));
    // The second value returned is the signing request itself; the first only says whether the
    // call succeeded.
    qeltest::write_file(work_->file("client.csr"), request.values[1].bytes);
    ASSERT_EQ(work_->run("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -sha256 "
                         "-out client.pem 2>>openssl.err; der client"),
              0);
    // Installing puts the signed certificate on the token, and the label returned is what a
    // profile uses to name the key.
    const certops_test::Installed user = certops_test::install(work_->read("client.der"));
    ASSERT_TRUE(user.ok) << user.err;

    // With -Verify a client certificate is required, and -verify_return_error ends the handshake
    // if it does not check out. Under TLS 1.2 that refusal reaches the client before its handshake
    // is complete, so connect() itself fails in the last case.
    Server server(*work_, "-tls1_2 -Verify 1 -verify_return_error -cipher 'DEFAULT:@SECLEVEL=0' -CAfile ca.pem -www "
                          "-cert srv.pem -key srv.key");
    ASSERT_TRUE(server.ready());
    RLX_PROFILE p = profile("tndpks_domestic");
    set_text(p, RLX_PROF_PKCS11_MODULE, "tndpkcs11");
    set_text(p, RLX_PROF_KEY_CONT_NAME, user.label);
    set_text(p, RLX_PROF_AUTHENT_DATA, kPin);
    {
        Client client(context_, p, server.port());
        ASSERT_TRUE(client.connect()) << client.error_text();
        EXPECT_EQ(client.get_int(RLX_SESS_SERVICES) & 1, 1);
        const std::vector<Bytes> own = client.chain(RLX_SESS_OWN_CRED);
        ASSERT_EQ(own.size(), 1u);
        // The layer reports the certificate it used, which must be byte for byte the one issued
        // above.
        EXPECT_EQ(own[0], work_->read("client.der"));
        EXPECT_NE(client.fetch().find("Rylex Client"), std::string::npos);  // the server saw our certificate
    }
    // Without a label the credential upcall chooses among the token's labels.
    RLX_PROFILE chooser = profile("tndpks_domestic");
    set_text(chooser, RLX_PROF_PKCS11_MODULE, "tndpkcs11");
    g_choice = Choice{};
    // The record needs the profile and the label before the handshake, since choose_label sets one
    // in the other. Resetting it first removes what an earlier run left.
    g_choice.profile = chooser;
    g_choice.label = user.label;
    {
        Client client(context_, chooser, server.port());
        RLX_CRED_UPCALL cred = choose_label;
        // The constructor does not set this upcall, so it is added here, before connect().
        ASSERT_EQ(client.set(RLX_SESS_CRED_UPCALL, &cred, sizeof cred), 1);
        ASSERT_TRUE(client.connect()) << client.error_text();
        EXPECT_EQ(client.get_int(RLX_SESS_SERVICES) & 1, 1);
    }
    rlx_profile_drop(chooser, nullptr);
    EXPECT_EQ(g_choice.id, uint32_t{RLX_PROF_KEY_CONT_NAME});
    // The layer must offer the labels found on the token, and the new key's has to be among them;
    // others may be present too.
    EXPECT_NE(std::find(g_choice.candidates.begin(), g_choice.candidates.end(), user.label), g_choice.candidates.end());
    EXPECT_GE(g_choice.peer_count, 1u);  // the server's chain

    // A label the token does not hold: no certificate, and the server refuses.
    set_text(p, RLX_PROF_KEY_CONT_NAME, "no such label");
    {
        Client client(context_, p, server.port());
        EXPECT_FALSE(client.connect());
    }
    rlx_profile_drop(p, nullptr);
    char buffer[16];
    uint32_t length = 0;
    RLX_ERROR error{};
    // The PIN can be written, never read back.
    RLX_PROFILE q = profile("tndpks_intl");
    set_text(q, RLX_PROF_AUTHENT_DATA, kPin);
    // The buffer has room for the PIN, so the refusal is due to the property and not to the
    // length.
    EXPECT_EQ(rlx_profile_props(q, RLX_MODE_GET, RLX_PROF_AUTHENT_DATA, buffer, sizeof buffer, &length, &error), 0);
    EXPECT_EQ(error.rlxerr, RLX_ERR_WRITE_ONLY);
    rlx_profile_drop(q, nullptr);
}

}  // namespace
