// The engine's handshake on arbitrary bytes, in two forms chosen by bit 7 of
// the first byte:
// - a message: the input (after two bytes that pick role, state, suite,
//   cache and verdict) is handed to the dispatch as one handshake record, or
//   as an SSL 2.0 record;
// - a flight: the input (after two bytes that pick the connection, see
//   fuzz_engine_flight.h) is the peer's side of a whole connection, read
//   through the transport by a context with credentials, a trust decision
//   and a session cache, so that key exchanges, certificate verify,
//   resumption, finished and what follows a handshake are reached.
// Seeds of whole flights come from sslhandshake_seeds (fuzz/corpus/README.md).
#include "fuzz_engine_flight.h"

#include <vector>

namespace {

void OneMessage(uint8_t mode, uint8_t pick, const uint8_t *data, size_t size) {
    static const uint32_t kStates[] = {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 4, 15, 16, 17, 18};
    static const uint32_t kSuites[] = {0x000A, 0x0004, 0x0003, 0x001B, 0x0018, 0x0001, 0x0008, 0x0009};
    fuzzengine::Input input = {nullptr, 0};
    fuzzengine::Options o;
    o.role = (mode & 1) ? SSL_ROLE_CLIENT : SSL_ROLE_SERVER;
    bool v2 = (mode & 2) != 0;
    o.version = v2 ? SSL_VERSION_ANY : SSL_VERSION_3;
    o.requestClientCert = (mode & 0x40) != 0;
    o.cache = (pick & 0x20) == 0;
    o.cachedSession = (pick & 0x08) != 0;
    o.verdict = static_cast<fuzzengine::Verdict>((pick >> 6) & 3);
    fuzzengine::Connection connection(o, fuzzengine::Read, fuzzengine::Write, &input);
    SslEngineContext *ctx = connection.ctx();
    (void)SslEngineStartHandshake(ctx);
    const SslSuiteEntry *entry = nullptr;
    if (SslFindSuite(kSuites[pick & 7], &entry) == 0) {
        ctx->suite = static_cast<uint16_t>(entry->suite);
        ctx->suiteEntry = entry;
    }
    ctx->state = kStates[(mode >> 2) & 15];
    if (pick & 0x10) (void)SslRestartDigests(ctx);
    (void)SslEngineDispatchRecord(v2 ? 0 : 22, 768, static_cast<uint32_t>(size), data, ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 0xFFFF) return 0;
    static bool chosen = (SslSelectSuiteList(0, 2), true);
    (void)chosen;
    uint8_t mode = data[0], pick = data[1];
    if (!(mode & fuzzengine::kFlightMode)) {
        OneMessage(mode, pick, data + 2, size - 2);
        return 0;
    }
    fuzzengine::Input input = {data + 2, size - 2};
    fuzzengine::Connection connection(fuzzengine::FlightOptions(mode, pick), fuzzengine::Read, fuzzengine::Write,
                                      &input);
    (void)fuzzengine::Exercise(connection.ctx());
    return 0;
}
