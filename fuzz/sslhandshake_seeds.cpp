// Writes the flight seeds of fuzz_sslhandshake into a folder: for each
// connection below, a context set up as the target sets it up talks in
// memory to an engine peer set up alike in the other role; the seed is the
// two set-up bytes and everything the peer sent.  Each seed is then replayed
// as the target does and the outcome printed.
//   sslhandshake_seeds FOLDER
#include "fuzz_engine_flight.h"

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Pipe {
    std::deque<uint8_t> bytes;
    std::vector<uint8_t> log;
};
struct Ends {
    Pipe *in;
    Pipe *out;
};

int PipeRead(uint32_t wanted, uint8_t *out, uint32_t *got, void *context) {
    Pipe *p = static_cast<Ends *>(context)->in;
    size_t n = std::min<size_t>(wanted, p->bytes.size());
    for (size_t i = 0; i < n; ++i) {
        out[i] = p->bytes.front();
        p->bytes.pop_front();
    }
    *got = static_cast<uint32_t>(n);
    return n == wanted ? 0 : SSL_E_WOULD_BLOCK;
}

int PipeWrite(uint32_t length, const uint8_t *data, uint32_t *written, void *context) {
    Pipe *p = static_cast<Ends *>(context)->out;
    p->bytes.insert(p->bytes.end(), data, data + length);
    p->log.insert(p->log.end(), data, data + length);
    *written = length;
    return 0;
}

struct Seed {
    const char *name;
    uint8_t mode;  // fuzzengine::FlightOptions
    uint8_t pick;
    uint32_t peerVersion;
    bool renegotiate;  // a second handshake after the first (the client resumes)
};

// mode: 0x80 flight, +1 client, +2/4/6 version either / 2.0 hello for 3.0 /
// 2.0, +8 client certificate asked for, +0x10 session cached.  pick: a suite
// of the full list by index, 15 all.
const Seed kSeeds[] = {
    {"server_3des_renegotiated", 0x80, 0, SSL_VERSION_3, true},
    {"server_rc4_client_cert", 0x88, 2, SSL_VERSION_3, false},
    {"server_export_rc4_40", 0x80, 4, SSL_VERSION_3, false},
    {"server_export_des40_client_cert", 0x88, 5, SSL_VERSION_3, false},
    {"server_dh_anon_3des", 0x80, 6, SSL_VERSION_3, false},
    {"server_null_sha", 0x80, 9, SSL_VERSION_3, false},
    {"server_resumed", 0x90, 0, SSL_VERSION_3, false},
    {"server_v2_hello_to_v3", 0x82, 15, SSL_VERSION_ANY, false},
    {"server_v2_rc4", 0x86, 2, SSL_VERSION_2, false},
    {"server_v2_resumed", 0x96, 2, SSL_VERSION_2, false},
    {"client_3des", 0x81, 0, SSL_VERSION_3, false},
    {"client_rc4_client_cert", 0x89, 2, SSL_VERSION_3, false},
    {"client_export_rc4_40", 0x81, 4, SSL_VERSION_3, false},
    {"client_dh_anon_rc4", 0x81, 7, SSL_VERSION_3, false},
    {"client_resumed_renegotiated", 0x91, 0, SSL_VERSION_3, true},
    {"client_v2_hello_to_v3", 0x83, 15, SSL_VERSION_ANY, false},
    {"client_v2_rc4_export", 0x87, 4, SSL_VERSION_2, false},
};

// Runs both handshakes until both are done or one fails.
bool Handshake(SslEngineContext *a, SslEngineContext *b) {
    int ra = SSL_E_WOULD_BLOCK, rb = SSL_E_WOULD_BLOCK;
    for (int i = 0; i < 200 && (ra == SSL_E_WOULD_BLOCK || rb == SSL_E_WOULD_BLOCK); ++i) {
        if (ra == SSL_E_WOULD_BLOCK) ra = SslEngineHandshake(a);
        if (rb == SSL_E_WOULD_BLOCK) rb = SslEngineHandshake(b);
    }
    return ra == 0 && rb == 0;
}

// A second handshake: the server asks for it, or the client starts it.
bool Renegotiate(SslEngineContext *target, SslEngineContext *peer) {
    SslEngineContext *client = target->role == SSL_ROLE_CLIENT ? target : peer;
    static const uint8_t kHelloRequest[] = {0, 0, 0, 0};
    int rc = client == peer ? SslEngineDispatchRecord(22, 768, 4, kHelloRequest, peer)
                            : SslEngineWriteRecord(22, 768, 4, kHelloRequest, peer);
    if (rc != 0 || SslEngineFlushOutput(peer) != 0) return false;
    for (int i = 0; i < 20 && client->handshakeCount < 1; ++i) {
        for (SslEngineContext *c : {target, peer}) {
            uint8_t byte;
            uint32_t n = 1;
            (void)SslEngineFlushOutput(c);
            (void)SslEngineRead(&byte, &n, c);
        }
    }
    return client->handshakeCount == 1;
}

// Replays a seed as the target does; the outcome in words.
std::string Replay(const std::vector<uint8_t> &seed) {
    fuzzengine::Input input = {seed.data() + 2, seed.size() - 2};
    fuzzengine::Connection target(fuzzengine::FlightOptions(seed[0], seed[1]), fuzzengine::Read, fuzzengine::Write,
                                  &input);
    SslEngineContext *ctx = target.ctx();
    int rc = SSL_E_WOULD_BLOCK;
    for (int i = 0; i < 8 && rc == SSL_E_WOULD_BLOCK; ++i) rc = SslEngineHandshake(ctx);
    std::string data;
    for (int i = 0; rc == 0 && i < 16 && ctx->state != SSL_ST_CLOSED; ++i) {
        uint8_t buffer[256];
        uint32_t n = sizeof buffer;
        int read = SslEngineRead(buffer, &n, ctx);
        data.append(reinterpret_cast<char *>(buffer), n);
        if (read != 0) break;
    }
    return "handshake " + std::to_string(rc) + ", handshakes " + std::to_string(ctx->handshakeCount + 1) +
           ", data \"" + data + "\"" + (ctx->state == SSL_ST_CLOSED ? ", closed" : "");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    SslSelectSuiteList(0, 2);
    int failures = 0;
    for (const Seed &s : kSeeds) {
        Pipe toTarget, toPeer;
        Ends targetEnds = {&toTarget, &toPeer}, peerEnds = {&toPeer, &toTarget};
        fuzzengine::Options options = fuzzengine::FlightOptions(s.mode, s.pick);
        fuzzengine::Options peerOptions = fuzzengine::FlightOptions(static_cast<uint8_t>(s.mode ^ 1), s.pick);
        peerOptions.version = s.peerVersion;
        peerOptions.verdict = fuzzengine::Verdict::kAccept;
        fuzzengine::Connection target(options, PipeRead, PipeWrite, &targetEnds);
        fuzzengine::Connection peer(peerOptions, PipeRead, PipeWrite, &peerEnds);
        bool ok = Handshake(target.ctx(), peer.ctx()) && (!s.renegotiate || Renegotiate(target.ctx(), peer.ctx()));
        static const uint8_t kData[] = {'p', 'i', 'n', 'g'};
        uint32_t n = sizeof kData;
        ok = ok && SslEngineWrite(kData, &n, peer.ctx()) == 0 && SslEngineClose(peer.ctx()) == 0;
        std::vector<uint8_t> seed = {s.mode, s.pick};
        seed.insert(seed.end(), toTarget.log.begin(), toTarget.log.end());
        std::string path = std::string(argv[1]) + "/" + s.name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            return 1;
        }
        if (!ok) ++failures;
        std::printf("%-34s %s, %zu bytes; replayed: %s\n", s.name, ok ? "recorded" : "NOT COMPLETED", seed.size(),
                    Replay(seed).c_str());
    }
    return failures ? 1 : 0;
}
