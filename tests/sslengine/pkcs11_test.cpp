// The engine with its private key on the project's software token, reached
// only through the token's function list: a tstclnt handshake decrypts the
// pre-master secret on the token; an export handshake signs the temporary
// key on the token.
#include "nss_support.h"
#include "kitcallbacks.h"
#include "pkcs11.h"
#include "suite_setup.h"
#include "tndpkcs11_state.h"
#include "../pkcs11/rsa_key_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using enginetest::Bytes;

// The PIN and the call count pass through globals because GivePin makes no use of its context
// argument. ExportHandshake resets the count and points g_pin at the fixture's userPin before each
// handshake, so a count covers one handshake only.
int g_pinCalls = 0;
const char *g_pin = nullptr;
int GivePin(SslEngineContext *, void *, SslBuffer *pin) {
    ++g_pinCalls;
    size_t n = std::strlen(g_pin);
    std::memcpy(pin->data, g_pin, n);
    // The length is that of the text alone: the terminating zero is neither copied nor counted.
    pin->length = static_cast<uint32_t>(n);
    return 0;
}

class Token : public qeltest::SharedSetUpTest<Token> {
public:
    // Suite 4, which the tstclnt case asks for, is missing from the list active by default, so the
    // longer list has to be chosen before a handshake. The choice is process-wide and the first
    // one holds.
    static void PrepareSuite() {
        SslSelectSuiteList(0, 2);
        nsstest::NssDatabase();
    }

protected:
    const enginetest::Credentials &creds = enginetest::TestCredentials();
    qeltest::ScratchDir tokenDir;
    CK_FUNCTION_LIST *f = nullptr;
    char soPin[TNDCKI_DEFAULT_SO_PIN_LEN + 1] = {};
    char userPin[TNDCKI_DEFAULT_USER_PIN_LEN + 1] = {};
    // These three are the engine's way to the token. The binding points at module and session, so
    // a test that swaps module.functionList changes what the engine calls without touching the
    // binding. All of them have to outlive the peers that use them.
    SslPkcs11Module module = {};
    SslPkcs11Session session = {};
    SslPkcs11Key binding = {};

    void SetUp() override {
        KitInstallCallbacks();
        // Each test has its own token directory. The variable is set before the first token call,
        // so the PINs and the key object belong to this test alone.
        setenv("TNDPKCS11TOKEN", tokenDir.path().c_str(), 1);
        ASSERT_EQ(CKR_OK, TNDCKIFirstUsePINs(soPin, sizeof soPin, userPin, sizeof userPin));
        ASSERT_EQ(CKR_OK, C_GetFunctionList(&f));
        ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(CKR_OK, f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
        // The key is created with CKA_PRIVATE, so the user has to be logged in before PutKey runs.
        // This login also explains why an ordinary export handshake never asks GivePin for the
        // PIN.
        ASSERT_EQ(CKR_OK, f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(userPin), std::strlen(userPin)));
        module.functionList = f;
        session.handle = s;
        binding.module = &module;
        binding.session = &session;
        binding.slotId = 1;
        // PutKey creates the object through session.handle, so the session must be filled in
        // first. The key has to be the one belonging to creds.serverCert, which UseToken presents.
        binding.keyHandle = PutKey(creds.dir + "/server.key");
        binding.modulusBits = 1024;
    }

    void TearDown() override {
        // f is still null when SetUp stopped before C_GetFunctionList succeeded. Finalizing also
        // ends the session opened in SetUp, so there is no separate logout or close.
        if (f) f->C_Finalize(nullptr);
        unsetenv("TNDPKCS11TOKEN");
    }

    // Returns 0, which PKCS #11 reserves as the invalid handle, when the file cannot be read. The
    // failure is recorded without being fatal, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    CK_OBJECT_HANDLE PutKey(const std::string &pem) {
        qeltest::RsaKeyParts parts;
        if (!qeltest::ReadRsaKeyParts(pem, &parts)) {
            ADD_FAILURE() << "no RSA key in " << pem;
            return 0;
        }
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        // The template stores pointers, not values, so cls, type, yes and parts must stay alive
        // until C_CreateObject returns. CKA_DECRYPT serves the plain RSA handshake, CKA_SIGN the
        // export one.
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},     {CKA_TOKEN, &yes, 1},
                                       {CKA_KEY_TYPE, &type, sizeof type}, {CKA_PRIVATE, &yes, 1},
                                       {CKA_SIGN, &yes, 1},                {CKA_DECRYPT, &yes, 1}};
        parts.AppendTo(&t);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(session.handle, t.data(), t.size(), &h));
        return h;
    }

    // Gives the engine the certificate bytes and, for the key, only the binding. A failed ASSERT
    // here leaves this helper alone; the calling test goes on.
    void UseToken(enginetest::Peer &peer) {
        ASSERT_EQ(0, SslEngineAddOwnCertificate(peer.ctx(), static_cast<uint32_t>(creds.serverCert.size()),
                                                creds.serverCert.data(), 0, 0));
        SslEngineSetPkcs11Key(peer.ctx(), &binding);
    }

    // An export handshake in memory with the server's key on the token, its
    // PIN from GivePin (calls counted from 0); `check` looks at both ends
    // after it.
    template <typename Check>
    void ExportHandshake(Check &&check) {
        g_pinCalls = 0;
        g_pin = userPin;
        binding.pinCallback = GivePin;
        enginetest::Pipe c2s, s2c;
        // The pipes are crossed: each peer reads from its first pipe and writes to its second, so
        // s2c carries the server's bytes.
        enginetest::Peer client(SSL_ROLE_CLIENT, &s2c, &c2s), server(SSL_ROLE_SERVER, &c2s, &s2c);
        UseToken(server);
        client.Trust(creds.caCert);
        // Offering only suite 3 forces the temporary key, and with it a signature on the token
        // through C_SignInit, the entry that FakeSignInit replaces.
        client.Prefer({0x0003});
        int c = 0, s = 0;
        ASSERT_TRUE(enginetest::RunHandshake(client, server, &c, &s)) << c << " " << s;
        check(client, server);
    }
};

TEST_F(Token, TstclntHandshakeWithTheKeyOnTheToken) {
    nsstest::Listener listener;
    ASSERT_TRUE(listener.ok());
    const Bytes request = enginetest::Pattern(1000, 11), reply = enginetest::Pattern(500, 13);
    qeltest::write_file(nsstest::NssDatabase().file("token-request.bin"), request);
    std::string outcome;
    uint32_t kind = 0;
    // The server needs its own thread because run() blocks until tstclnt exits. The thread writes
    // outcome and kind, which are read only after join().
    std::thread server([&] {
        nsstest::SocketPeer peer(SSL_ROLE_SERVER, listener.accept_one());
        UseToken(peer);
        void *object = nullptr;
        SslEngineGetKeySource(peer.ctx(), &kind, &object);
        outcome = peer.ServeOnce(request.size(), reply);
    });
    int status = nsstest::NssDatabase().run("timeout 180 tstclnt -d sql:db -h 127.0.0.1 -p " +
                                            std::to_string(listener.port()) +
                                            " -V ssl3:ssl3 -o -c :0004 < token-request.bin > token-reply.bin"
                                            " 2> token-tstclnt.log");
    server.join();
    // Kind 1 is the token as key source; the signing provider's tests see 2 for theirs.
    EXPECT_EQ(1u, kind);
    EXPECT_EQ("ok 4", outcome);
    EXPECT_EQ(0, status);
    EXPECT_EQ(reply, qeltest::read_file(nsstest::NssDatabase().file("token-reply.bin")));
}

TEST_F(Token, ExportSuiteSignsTheTemporaryKeyOnTheToken) {
    ExportHandshake([](enginetest::Peer &client, enginetest::Peer &server) {
        EXPECT_EQ(1u, server.ctx()->useTempKey);
        EXPECT_EQ(0, g_pinCalls);  // the session was logged in already
        EXPECT_TRUE(enginetest::Transfer(client, server, enginetest::Pattern(100)));
    });
}

// The token's function list with C_SignInit answering CKR_USER_NOT_LOGGED_IN
// once, and optionally a protected authentication path, to see the engine's login.
CK_FUNCTION_LIST *g_real = nullptr;
// g_notLoggedIn is the number of C_SignInit calls still to be refused. With 1, the first call is
// refused and brings it to 0, and the retry reaches the real token.
int g_notLoggedIn = 0, g_logins = 0;
bool g_protectedPath = false;
std::string g_loginPin;

CK_RV FakeSignInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    if (g_notLoggedIn > 0) {
        --g_notLoggedIn;
        return CKR_USER_NOT_LOGGED_IN;
    }
    return g_real->C_SignInit(s, m, k);
}
CK_RV FakeLogin(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    ++g_logins;
    // The PIN comes with a length and need not end in a zero, so the string is built from both. A
    // null PIN is recorded as "(none)" to tell it from an empty one.
    g_loginPin = pin ? std::string(reinterpret_cast<char *>(pin), length) : "(none)";
    return g_real->C_Login(s, user, pin, length);  // already logged in: CKR_USER_ALREADY_LOGGED_IN
}
CK_RV FakeTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    CK_RV rv = g_real->C_GetTokenInfo(slot, info);
    // The flag is added after the real call, which fills the structure and would otherwise
    // overwrite it.
    if (g_protectedPath) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    return rv;
}

TEST_F(Token, NotLoggedInIsLoggedInOnceAndRetried) {
    for (bool protectedPath : {false, true}) {
        // A copy of the real list, so only the three replaced entries differ. It lives for one
        // pass of the loop, which is why module.functionList is put back before the pass ends.
        CK_FUNCTION_LIST fake = *f;
        g_real = f;
        fake.C_SignInit = FakeSignInit;
        fake.C_Login = FakeLogin;
        fake.C_GetTokenInfo = FakeTokenInfo;
        module.functionList = &fake;
        SCOPED_TRACE(protectedPath ? "protected authentication path" : "PIN from the callback");
        g_notLoggedIn = 1;
        g_logins = 0;
        g_protectedPath = protectedPath;
        ExportHandshake([&](enginetest::Peer &, enginetest::Peer &) {
            // One refusal must lead to exactly one login. GivePin is asked only without the
            // protected path; with it the login carries a null PIN.
            EXPECT_EQ(1, g_logins);
            EXPECT_EQ(protectedPath ? 0 : 1, g_pinCalls);
            EXPECT_EQ(protectedPath ? std::string("(none)") : std::string(userPin), g_loginPin);
        });
        module.functionList = f;
        // A fatal failure inside ExportHandshake returns only from that helper, so the loop has to
        // check for it itself.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
