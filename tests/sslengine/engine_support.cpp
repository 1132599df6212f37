/*
 * Connects two engine contexts inside one process and gives them what they would otherwise get
 * from a network, a clock and a session store. Bytes one peer writes land in a Pipe that the other
 * drains, so data moves only while a driver calls the engines in turn. An empty open pipe answers
 * "would block", and the driver loops take that as a reason to go round again, up to a fixed
 * number of rounds. Pipes and caches belong to the test and are only pointed to, so they must
 * outlive the peers using them. Credentials are generated once with the openssl command, then read
 * from a folder in the build tree.
 */
#include "engine_support.h"

#include "engine_heap.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace enginetest {

// Read afresh at each Time call and shared by all peers in the process, so setting it moves both
// sides of a connection at once.
uint32_t g_fixedTime = 0;

namespace {

int Time(uint32_t *seconds, void *) {
    *seconds = g_fixedTime ? g_fixedTime : static_cast<uint32_t>(std::time(nullptr));
    return 0;
}
// RAND_bytes reports success as 1, but these callbacks answer 0 for success, so the result is
// mapped.
int Random(uint32_t n, uint8_t *out, void *) { return RAND_bytes(out, static_cast<int>(n)) == 1 ? 0 : -1; }

// The I/O context of one peer. The constructor of Peer places it directly behind the engine
// context in the same allocation, so it lives exactly as long as that context.
struct Ends {
    Pipe *in;
    Pipe *out;
};

// A short read still delivers: the bytes are taken out of the pipe and counted in *got even though
// the result is "would block". With wanted 5 and dribble 1, five calls each hand over one byte if
// the caller lowers wanted as it goes, and the last returns 0.
int IoRead(uint32_t wanted, uint8_t *out, uint32_t *got, void *context) {
    Pipe *p = static_cast<Ends *>(context)->in;
    // Tested before anything is taken, so a stalled read leaves waiting bytes in the pipe for the
    // next call.
    if (p->stalls > 0) {
        --p->stalls;
        *got = 0;
        return SSL_E_WOULD_BLOCK;
    }
    size_t n = std::min<size_t>(wanted, p->bytes.size());
    if (p->dribble) n = std::min(n, p->dribble);
    for (size_t i = 0; i < n; ++i) {
        out[i] = p->bytes.front();
        p->bytes.pop_front();
    }
    *got = static_cast<uint32_t>(n);
    if (n == wanted) return 0;
    // The end is reported only when nothing could be delivered, so bytes written before closing
    // are still read first.
    if (n == 0 && p->closed) return SSL_E_IO_ENDED;
    return SSL_E_WOULD_BLOCK;
}

// Tampering works on a copy, so the sender's buffer stays as it was. The hook may also change the
// chunk's size; *written still reports the original length, so the sender notices nothing. The log
// holds what the reader will see, after tampering.
int IoWrite(uint32_t length, const uint8_t *data, uint32_t *written, void *context) {
    Pipe *p = static_cast<Ends *>(context)->out;
    std::vector<uint8_t> chunk(data, data + length);
    if (p->tamper) p->tamper(chunk);
    p->bytes.insert(p->bytes.end(), chunk.begin(), chunk.end());
    p->log.insert(p->log.end(), chunk.begin(), chunk.end());
    *written = length;
    return 0;
}

int Store(uint32_t kl, const uint8_t *k, uint32_t rl, const uint8_t *r, void *context) {
    auto *c = static_cast<Cache *>(context);
    c->entries[std::string(k, k + kl)] = Bytes(r, r + rl);
    c->stores++;
    c->lastRecordLength = rl;
    return 0;
}
// A miss also returns 0 and leaves *out untouched, so a hit shows only in *out. The record is
// copied into its own malloc block because the map entry may be replaced or erased later.
int Retrieve(uint32_t kl, const uint8_t *k, SslBuffer *out, void *context) {
    auto *c = static_cast<Cache *>(context);
    auto it = c->entries.find(std::string(k, k + kl));
    if (it == c->entries.end()) return 0;
    out->length = static_cast<uint32_t>(it->second.size());
    out->data = static_cast<uint8_t *>(std::malloc(out->length));
    std::memcpy(out->data, it->second.data(), out->length);
    return 0;
}
// Erasing a key that is not there does nothing and still counts as success.
int Delete(uint32_t kl, const uint8_t *k, void *context) {
    static_cast<Cache *>(context)->entries.erase(std::string(k, k + kl));
    return 0;
}

}  // namespace

namespace {

// Makes the PEM and DER files in dir with the openssl command line.
void MakeCredentialFiles(const qeltest::ScratchDir &dir) {
    // The CA comes first because the commands below sign with ca.key.
    EXPECT_EQ(0, dir.run("openssl req -x509 -newkey rsa:1024 -nodes -sha1 -days 3650 -subj '/CN=Engine Test CA' "
                         "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:true 2>/dev/null"));
    for (const char *name : {"server", "client"}) {
        std::string n = name;
        EXPECT_EQ(0, dir.run("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=" + n + ".test' -keyout " + n +
                             ".key -out " + n + ".csr 2>/dev/null && openssl x509 -req -sha1 -days 3650 -in " + n +
                             ".csr -CA ca.pem -CAkey ca.key -set_serial " + (n == "server" ? "2" : "3") + " -out " +
                             n + ".pem 2>/dev/null"));
    }
    // A 512-bit key, for the tests of export suites, which take temporary RSA keys of at most 512
    // bits.
    EXPECT_EQ(0, dir.run("openssl req -new -newkey rsa:512 -nodes -subj '/CN=small.test' -keyout small.key "
                         "-out small.csr 2>/dev/null && openssl x509 -req -sha1 -days 3650 -in small.csr -CA ca.pem "
                         "-CAkey ca.key -set_serial 4 -out small.pem 2>/dev/null"));
    EXPECT_EQ(0, dir.run("openssl req -x509 -newkey rsa:1024 -nodes -sha1 -days 3650 -subj '/CN=Self Signed' "
                         "-keyout self.key -out self.pem 2>/dev/null"));
    for (const char *n : {"ca", "server", "client", "small", "self"}) {
        std::string name = n;
        EXPECT_EQ(0, dir.run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der"));
        // The CA's key is used only by the openssl commands here, so it gets no PKCS #8 copy.
        if (name == "ca") continue;
        EXPECT_EQ(0, dir.run("openssl pkcs8 -topk8 -nocrypt -in " + name + ".key -outform DER -out " + name + ".p8"));
    }
    // The issuers of the victim.test leaves, one key for all leaves; `x509
    // -req` without extensions writes version 1.
    EXPECT_EQ(0, dir.run("openssl genrsa -out victim.key 1024 2>/dev/null && openssl pkcs8 -topk8 -nocrypt -in "
                         "victim.key -outform DER -out victim.p8"));
    const struct {
        const char *name, *extensions;
    } issuers[] = {{"notca", "basicConstraints=critical,CA:FALSE"},
                   {"nobc", "keyUsage=digitalSignature,keyCertSign"},
                   {"inter", "basicConstraints=critical,CA:TRUE"},
                   {"v1inter", nullptr},
                   {"v1root", nullptr}};
    // Two serials per issuer, its own and its leaf's: notca takes 10 and 11, v1root ends with 18
    // and 19. Starting at 10 keeps clear of 2 to 4, used above under the same CA.
    int serial = 10;
    for (const auto &issuer : issuers) {
        const std::string n = issuer.name;
        std::string extensions;
        if (issuer.extensions) {
            qeltest::write_file(dir.file(n + ".ext"), std::string(issuer.extensions) + "\n");
            extensions = " -extfile " + n + ".ext";
        }
        // v1root signs itself and so is a root of its own; the other issuers hang below the test
        // CA.
        const std::string signer = n == "v1root" ? " -signkey v1root.key" : " -CA ca.pem -CAkey ca.key";
        const std::string sign = "openssl x509 -req -sha1 -days 3650 -set_serial ";
        EXPECT_EQ(0, dir.run("openssl req -new -newkey rsa:1024 -nodes -subj '/CN=" + n + " issuer' -keyout " + n +
                             ".key -out " + n + ".csr 2>/dev/null && " + sign + std::to_string(serial++) + " -in " +
                             n + ".csr" + signer + extensions + " -out " + n + ".pem 2>/dev/null"))
            << n;
        EXPECT_EQ(0, dir.run("openssl req -new -key victim.key -subj '/CN=victim.test/OU=" + n + "' -out " + n +
                             "-victim.csr && " + sign + std::to_string(serial++) + " -in " + n + "-victim.csr -CA " +
                             n + ".pem -CAkey " + n + ".key -out " + n + "-victim.pem 2>/dev/null"))
            << n;
        for (const std::string &file : {n, n + "-victim"})
            EXPECT_EQ(0, dir.run("openssl x509 -in " + file + ".pem -outform DER -out " + file + ".der")) << file;
    }
}

}  // namespace

// Made once per build tree and shared by every test process: keys take a
// while to generate.  A folder is made whole, then moved into place.
const Credentials &TestCredentials() {
    // The static initialiser runs once per process, and the object is never deleted, so references
    // to it stay valid until exit.
    static Credentials *made = [] {
        auto *c = new Credentials;
        const std::string final = std::string(QEL_BINARY_DIR) + "/sslengine-credentials";
        // This is the last file MakeCredentialFiles writes, so it stands for the complete set.
        if (qeltest::read_file(final + "/v1root-victim.der").empty()) {
            qeltest::ScratchDir dir;
            MakeCredentialFiles(dir);
            // The process id keeps parallel test processes out of each other's staging folders.
            // Staging sits beside the final folder, so the move is a rename. If another process
            // got there first, mv -T fails on the filled folder instead of nesting inside it, the
            // staging copy is removed, and the other's files are used.
            const std::string staging = final + ".tmp" + std::to_string(getpid());
            qeltest::capture_command("cp -r '" + dir.path() + "' '" + staging + "' && mv -T '" + staging + "' '" +
                                     final + "' 2>/dev/null; rm -rf '" + staging + "'");
        }
        c->dir = final;
        auto file = [&](const std::string &name) {
            Bytes b = qeltest::read_file(final + "/" + name);
            EXPECT_FALSE(b.empty()) << name;
            return b;
        };
        c->caCert = file("ca.der");
        c->serverCert = file("server.der");
        c->serverKey = file("server.p8");
        c->clientCert = file("client.der");
        c->clientKey = file("client.p8");
        c->selfCert = file("self.der");
        c->selfKey = file("self.p8");
        c->server512Cert = file("small.der");
        c->server512Key = file("small.p8");
        for (const char *n : {"notca", "nobc", "inter", "v1inter", "v1root"})
            c->issued[n] = {file(std::string(n) + ".der"), file(std::string(n) + "-victim.der")};
        c->victimKey = file("victim.p8");
        return c;
    }();
    return *made;
}

B_KEY_OBJ LoadPrivateKey(const Bytes &pkcs8) {
    B_KEY_OBJ key = nullptr;
    EXPECT_EQ(0, B_CreateKeyObject(&key));
    ITEM item = {const_cast<uint8_t *>(pkcs8.data()), static_cast<unsigned>(pkcs8.size())};
    EXPECT_EQ(0, B_SetKeyInfo(key, KeyInfoRSAPrivateBER, &item));
    return key;
}

// The 1024-bit MODP group of RFC 2409 6.2, generator 2.
B_ALGORITHM_OBJ MakeDhParams() {
    static const char *kPrime =
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
    Bytes prime;
    // Two hex digits make one octet, so the 256 digits give 128 octets: eight of 255, then "C9" as
    // 201.
    for (size_t i = 0; kPrime[i]; i += 2) prime.push_back(static_cast<uint8_t>(std::stoi(std::string(kPrime + i, 2), nullptr, 16)));
    uint8_t g = 2;
    B_DH_KEY_AGREE_PARAMS params = {{prime.data(), static_cast<unsigned>(prime.size())}, {&g, 1}, 0};
    B_ALGORITHM_OBJ dh = nullptr;
    EXPECT_EQ(0, B_CreateAlgorithmObject(&dh));
    EXPECT_EQ(0, B_SetAlgorithmInfo(dh, AlgInfoDHKeyAgree, &params));
    EXPECT_EQ(0, B_KeyAgreementInit(dh, nullptr, kSslMethods, nullptr));
    return dh;
}

Peer::Peer(uint32_t role, Pipe *in, Pipe *out) : storage_(new uint8_t[SslEngineGetContextSize() + sizeof(Ends)]) {
    // Set in the body because ctx_ is declared before storage_ and would be initialised ahead of
    // it in the initialiser list.
    ctx_ = reinterpret_cast<SslEngineContext *>(storage_.get());
    auto *ends = reinterpret_cast<Ends *>(storage_.get() + SslEngineGetContextSize());
    *ends = {in, out};
    // The array from new holds indeterminate bytes, so the context is initialised before any
    // setter touches it.
    SslEngineInitContext(ctx_);
    qeltest::UseMallocHeap(ctx_);
    SslEngineSetTimeCallback(ctx_, Time);
    SslEngineSetRandomCallback(ctx_, Random);
    SslEngineSetReadCallback(ctx_, IoRead);
    SslEngineSetWriteCallback(ctx_, IoWrite);
    SslEngineSetIoContext(ctx_, ends);
    SslEngineSetRole(ctx_, role);
    // Only a default: tests of SSL 2.0 or mixed versions set another version before the first
    // handshake.
    SslEngineSetVersion(ctx_, SSL_VERSION_3);
}

// Runs before storage_ is released, so the context and its Ends are still there while the engine
// disposes of them.
Peer::~Peer() { SslEngineDisposeContext(ctx_); }

// Two connections resume a session when they are given the same Cache and the same key.
void Peer::UseCache(Cache *cache, const std::string &key) {
    SslEngineSetCacheStore(ctx_, Store);
    SslEngineSetCacheRetrieve(ctx_, Retrieve);
    SslEngineSetCacheDelete(ctx_, Delete);
    SslEngineSetCacheContext(ctx_, cache);
    ASSERT_EQ(0, SslEngineSetCacheKey(ctx_, static_cast<uint32_t>(key.size()),
                                      reinterpret_cast<const uint8_t *>(key.data())));
}

// Adds the leaf. Tests with a longer chain add the issuers first, from the root down, and call
// this last.
void Peer::SetCredentials(const Bytes &cert, const Bytes &key) {
    ASSERT_EQ(0, SslEngineAddOwnCertificate(ctx_, static_cast<uint32_t>(cert.size()), cert.data(), 0, 0));
    B_KEY_OBJ k = LoadPrivateKey(key);
    SslEngineSetPrivateKey(ctx_, &k);
}

void Peer::Trust(const Bytes &cert, uint32_t mark) {
    ASSERT_EQ(0, SslEngineAddTrustedRoot(ctx_, static_cast<uint32_t>(cert.size()), cert.data(), mark));
}

// Order matters: with the client at {4, 10} and the server at {10, 4}, suite 4 is chosen.
void Peer::Prefer(std::vector<uint32_t> suites) {
    ASSERT_EQ(0, SslEngineSetSuitePreferences(ctx_, suites.data(), static_cast<uint32_t>(suites.size())));
}

// Steps client and server alternately, and leaves a side alone once it has an answer other than
// "would block". A handshake that gets stuck ends after 2000 rounds with false; the limit leaves
// room for pipes that yield one byte per read.
bool RunHandshake(Peer &client, Peer &server, int *clientRc, int *serverRc) {
    int c = SSL_E_WOULD_BLOCK, s = SSL_E_WOULD_BLOCK;
    for (int i = 0; i < 2000; ++i) {
        if (c == SSL_E_WOULD_BLOCK) c = SslEngineHandshake(client.ctx());
        if (s == SSL_E_WOULD_BLOCK) s = SslEngineHandshake(server.ctx());
        if (c != SSL_E_WOULD_BLOCK && s != SSL_E_WOULD_BLOCK) break;
        // One failure ends the loop, so the other side's code may remain "would block". After a
        // server finds no common suite, the client learns of the alert only at its next handshake
        // call.
        if (c != 0 && c != SSL_E_WOULD_BLOCK) break;
        if (s != 0 && s != SSL_E_WOULD_BLOCK) break;
    }
    // Whatever the peers still queued (a last finished, an alert).
    (void)SslEngineFlushOutput(client.ctx());
    (void)SslEngineFlushOutput(server.ctx());
    if (getenv("ENGINE_DEBUG")) fprintf(stderr, "handshake: client %d (state %u) server %d (state %u)\n", c, client.ctx()->state, s, server.ctx()->state);
    if (clientRc) *clientRc = c;
    if (serverRc) *serverRc = s;
    return c == 0 && s == 0;
}

void RequestNewHandshake(Peer &client, Peer &server, ReadOutcome *outcome) {
    ReadOutcome ignored;
    ReadOutcome &o = outcome ? *outcome : ignored;
    // A read also drives a pending handshake. Application data that arrives meanwhile is kept, and
    // only the first real failure is recorded; later ones do not overwrite it.
    auto readOne = [](Peer &peer, Bytes *got, int *failure) {
        uint8_t byte;
        uint32_t n = 1;
        int rc = SslEngineRead(&byte, &n, peer.ctx());
        if (n) got->push_back(byte);
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK && *failure == 0) *failure = rc;
    };
    // Handshake type 0 followed by a three-octet length of zero, sent as a record of type 22 and
    // version 768 (3.0).
    const uint8_t helloRequest[] = {0, 0, 0, 0};
    ASSERT_EQ(0, SslEngineWriteRecord(22, 768, 4, helloRequest, server.ctx()));
    const int32_t before = client.ctx()->handshakeCount;
    // Stops once the client's count rises, say from 0 to 1, or after ten rounds without any
    // complaint, so callers check handshakeCount themselves.
    for (int i = 0; i < 10 && client.ctx()->handshakeCount == before; ++i) {
        (void)SslEngineFlushOutput(server.ctx());
        readOne(client, &o.clientGot, &o.clientRc);
        readOne(server, &o.serverGot, &o.serverRc);
    }
}

bool Transfer(Peer &from, Peer &to, const Bytes &data) {
    uint32_t length = static_cast<uint32_t>(data.size());
    // The whole of data must be accepted by a single write; a partial one counts as failure.
    if (SslEngineWrite(data.data(), &length, from.ctx()) != 0 || length != data.size()) return false;
    Bytes got(data.size());
    size_t have = 0;
    for (int i = 0; i < 1000 && have < data.size(); ++i) {
        uint32_t n = static_cast<uint32_t>(data.size() - have);
        int rc = SslEngineRead(got.data() + have, &n, to.ctx());
        // Added before rc is examined, since a read that would block may already have delivered
        // some bytes.
        have += n;
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) return false;
    }
    return got == data;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // Without the i >> 8 term the bytes would repeat every 256, as 7 * 256 is 0 modulo 256, and a
    // block lost or swapped could go unseen. With seed 1 the pattern starts 1, 8, 15, and octet
    // 256 is 2 instead of 1.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

Bytes Digest(const EVP_MD *md, const Bytes &data) {
    // Sized by the digest itself: 16 octets for MD5, 20 for SHA-1.
    Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

}  // namespace enginetest
