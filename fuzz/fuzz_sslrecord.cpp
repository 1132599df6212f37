// The engine's record layer on arbitrary transport bytes: SSL 3.0 and SSL
// 2.0 records, alerts, change cipher spec and handshake reassembly, before a
// handshake and with keys installed.  The first byte picks the set-up: bit 0
// role, bits 1-2 version, bit 3 keys installed, bits 4-6 their suite, bit 7
// sealed records.
//
// A mutated record under keys fails its MAC; with bit 7 the input is read as
// records in the clear instead (SSL 3.0: type, version, length, data; SSL
// 2.0: a 2-byte length, data), which a writer holding the same keys MACs,
// pads and encrypts, so that the checks behind a good MAC see what the
// mutation made.  Bytes after the last whole header go as they are.
#include "fuzz_engine_common.h"

#include <vector>

namespace {

std::vector<uint8_t> Seal(const uint8_t *data, size_t size, uint32_t role, uint32_t version, uint32_t suite) {
    std::vector<uint8_t> sealed;
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *writer = reinterpret_cast<SslEngineContext *>(storage.data());
    fuzzengine::PrepareCore(writer, role, version);
    SslEngineSetWriteCallback(writer, fuzzengine::Capture);
    SslEngineSetIoContext(writer, &sealed);
    fuzzengine::Activate(writer, suite);
    bool v2 = version == SSL_VERSION_2;
    size_t header = v2 ? 2 : 5;
    while (size >= header) {
        uint32_t type = v2 ? 0 : data[0];
        uint32_t recordVersion = v2 ? SSL_VERSION_2 : SslGetUint(data + 1, 2);
        size_t length = v2 ? SslGetUint(data, 2) & 0x7FFF : SslGetUint(data + 3, 2);
        if (length > size - header) length = size - header;
        // A record the writer refuses (too long for its header) is left out.
        (void)SslEngineWriteRecord(type, recordVersion, static_cast<uint32_t>(length),
                                   data + header, writer);
        data += header + length;
        size -= header + length;
    }
    (void)SslEngineFlushOutput(writer);
    SslEngineDisposeContext(writer);
    sealed.insert(sealed.end(), data, data + size);
    return sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static bool chosen = (SslSelectSuiteList(0, 2), true);
    (void)chosen;
    static const uint32_t kVersions[] = {SSL_VERSION_3, SSL_VERSION_ANY, SSL_VERSION_2, SSL_VERSION_2HELLO_3};
    static const uint32_t kSuites[] = {0x000A, 0x0005, 0x0004, 0x0009, 0x0003, 0x0008, 0x0001, 0x0002};
    uint8_t mode = data[0];
    bool sealed = (mode & 0x80) != 0;
    bool keyed = sealed || (mode & 0x08) != 0;
    uint32_t role = (mode & 1) ? SSL_ROLE_CLIENT : SSL_ROLE_SERVER;
    uint32_t version = kVersions[(mode >> 1) & 3];
    if (keyed && (version == SSL_VERSION_ANY || version == SSL_VERSION_2HELLO_3)) version = SSL_VERSION_3;
    uint32_t suite = kSuites[(mode >> 4) & 7];
    std::vector<uint8_t> bytes = sealed ? Seal(data + 1, size - 1, role, version, suite)
                                        : std::vector<uint8_t>(data + 1, data + size);
    fuzzengine::Input input = {bytes.data(), bytes.size()};
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *ctx = reinterpret_cast<SslEngineContext *>(storage.data());
    fuzzengine::Prepare(ctx, role, version, &input);
    if (keyed) fuzzengine::Activate(ctx, suite);
    for (int i = 0; i < 64 && input.left; ++i) {
        uint8_t buffer[512];
        uint32_t n = sizeof buffer;
        int rc = keyed ? SslEngineRead(buffer, &n, ctx) : SslEngineHandshake(ctx);
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) break;
    }
    SslEngineDisposeContext(ctx);
    return 0;
}
