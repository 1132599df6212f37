// Our certificate parser, DER encoder and base64 coder timed against
// OpenSSL's on the same inputs; prints ours/OpenSSL for each pair.
#include "base64.h"
#include "bench_support.h"
#include "kitcallbacks.h"
#include "x509.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Loaded on the first call and kept in a static, so each later call returns the same vector. The
// files 01.pem to 09.pem are turned into DER once; one that can't be opened or parsed is skipped,
// so there may be fewer than nine entries.
std::vector<std::vector<uint8_t>> &certificates() {
    static std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> ders;
        for (int i = 1; i <= 9; ++i) {
            char path[512];
            std::snprintf(path, sizeof path, "%s/data/builtin-roots/%02d.pem", QEL_SOURCE_DIR, i);
            FILE *f = std::fopen(path, "r");
            if (!f) continue;
            ::X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            if (!x) continue;
            // With a null pointer i2d_X509 allocates the output itself, so the bytes are copied
            // into the vector and the buffer goes back through OPENSSL_free.
            unsigned char *der = nullptr;
            int n = i2d_X509(x, &der);
            if (n > 0) ders.emplace_back(der, der + n);
            OPENSSL_free(der);
            X509_free(x);
        }
        return ders;
    }();
    return all;
}

void BM_Parse_Ours(benchmark::State &state) {
    KitInstallCallbacks();
    for (auto _ : state) {
        for (auto &der : certificates()) {
            ASNBuffer input{static_cast<uint32_t>(der.size()), der.data(), 0};
            X509CertificateData record{};
            if (X509ParseCertificateData(&input, &record) != 0) state.SkipWithError("parse failed");
            // Released inside the timed loop, as X509_free is on the OpenSSL side, so both figures
            // cover a parse and its cleanup.
            X509FreeCertificateData(&record);
        }
    }
}

void BM_Parse_OpenSSL(benchmark::State &state) {
    for (auto _ : state) {
        for (auto &der : certificates()) {
            // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy
            // and the stored vector stays usable for the next pass.
            const unsigned char *p = der.data();
            ::X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            // A certificate counts as parsed only if its public key is available too.
            // X509_get0_pubkey lends its pointer, so x is the only thing to free.
            if (!x || !X509_get0_pubkey(x)) state.SkipWithError("d2i_X509 failed");
            X509_free(x);
        }
    }
}

void BM_Encode_Ours(benchmark::State &state) {
    KitInstallCallbacks();
    // Parsing happens before the loop, which leaves only the encoding and the release of its
    // output in the timing. The records must live until the loop ends, because every pass encodes
    // from their trees.
    std::vector<X509CertificateData> records(certificates().size());
    for (size_t i = 0; i < records.size(); ++i) {
        ASNBuffer input{static_cast<uint32_t>(certificates()[i].size()), certificates()[i].data(), 0};
        if (X509ParseCertificateData(&input, &records[i]) != 0) state.SkipWithError("parse failed");
    }
    for (auto _ : state) {
        for (auto &record : records) {
            ASNBuffer out{};
            if (ASNEncodeDER(record.tree, &out) != 0) state.SkipWithError("encode failed");
            ASNFreeBuffer(&out);
        }
    }
    for (auto &record : records) X509FreeCertificateData(&record);
}

void BM_Encode_OpenSSL(benchmark::State &state) {
    // Parsed ahead of the loop like our records. OpenSSL keeps the encoding of the signed part
    // from parsing and reuses it while the certificate is unmodified, so i2d_X509 here is not a
    // full re-encoding.
    std::vector<::X509 *> parsed;
    for (auto &der : certificates()) {
        const unsigned char *p = der.data();
        parsed.push_back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    for (auto _ : state) {
        for (::X509 *x : parsed) {
            // Reset to null in each pass so that i2d_X509 allocates a new buffer instead of
            // writing through the old pointer.
            unsigned char *out = nullptr;
            if (i2d_X509(x, &out) <= 0) state.SkipWithError("i2d_X509 failed");
            OPENSSL_free(out);
        }
    }
    for (::X509 *x : parsed) X509_free(x);
}

// 1 << 20 is 1,048,576 bytes. The generator has a fixed seed, so every run codes the same data,
// and the static keeps its creation to one call.
std::vector<uint8_t> &mebibyte() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(1 << 20);
        std::mt19937 rng(1);
        for (auto &b : d) b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

// The text of the MiB: ours in 64-character lines, OpenSSL's in one piece.
const std::vector<uint8_t> &mebibyte_text_ours() {
    // Encoded once and kept, so the decode benchmark can fetch its text before its loop starts. If
    // the encoding fails the text is empty.
    static std::vector<uint8_t> text = [] {
        ASNBuffer input{static_cast<uint32_t>(mebibyte().size()), mebibyte().data(), 0};
        ASNBuffer out{};
        std::vector<uint8_t> t;
        if (EncodeBase64Buffer(&input, &out) == 0) t.assign(out.data, out.data + out.length);
        ASNFreeBuffer(&out);
        return t;
    }();
    return text;
}

const std::vector<uint8_t> &mebibyte_text_openssl() {
    static std::vector<uint8_t> text = [] {
        // Four characters for each started group of three bytes, plus the terminating NUL that
        // EVP_EncodeBlock writes: (1048576 + 2) / 3 * 4 + 1 = 1398105.
        std::vector<uint8_t> t((mebibyte().size() + 2) / 3 * 4 + 1);
        const int n = EVP_EncodeBlock(t.data(), mebibyte().data(), static_cast<int>(mebibyte().size()));
        // The returned count leaves out the NUL, so this cuts the text to 1398104 characters, a
        // multiple of four as EVP_DecodeBlock requires.
        t.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return t;
    }();
    return text;
}

void BM_Base64Encode_Ours(benchmark::State &state) {
    ASNBuffer input{static_cast<uint32_t>(mebibyte().size()), mebibyte().data(), 0};
    for (auto _ : state) {
        // The output starts empty and is freed in each pass, so our time includes getting its
        // memory; the OpenSSL side writes into one buffer made before its loop.
        ASNBuffer out{};
        if (EncodeBase64Buffer(&input, &out) != 0) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data);
        ASNFreeBuffer(&out);
    }
    // Throughput is counted in raw bytes, not characters, in all four base64 benchmarks, so the
    // differing text lengths don't affect it.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mebibyte().size()));
}

void BM_Base64Encode_OpenSSL(benchmark::State &state) {
    std::vector<uint8_t> out((mebibyte().size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        int n = EVP_EncodeBlock(out.data(), mebibyte().data(), static_cast<int>(mebibyte().size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mebibyte().size()));
}

void BM_Base64Decode_Ours(benchmark::State &state) {
    const std::vector<uint8_t> &text = mebibyte_text_ours();
    // ASNBuffer holds a non-const pointer, hence the cast. The text is shared and static, so the
    // decoder must only read it.
    ASNBuffer input{static_cast<uint32_t>(text.size()), const_cast<uint8_t *>(text.data()), 0};
    for (auto _ : state) {
        ASNBuffer out{};
        if (DecodeBase64Buffer(&input, &out) != 0 || out.length != mebibyte().size())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data);
        ASNFreeBuffer(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mebibyte().size()));
}

void BM_Base64Decode_OpenSSL(benchmark::State &state) {
    const std::vector<uint8_t> &text = mebibyte_text_openssl();
    // 1398104 / 4 * 3 = 1048578, two more than the MiB. EVP_DecodeBlock writes whole groups of
    // three and counts the bytes that stand for padding, so its result is tested for failure and
    // not against the MiB's size.
    std::vector<uint8_t> out(text.size() / 4 * 3);
    for (auto _ : state) {
        int n = EVP_DecodeBlock(out.data(), text.data(), static_cast<int>(text.size()));
        if (n <= 0) state.SkipWithError("EVP_DecodeBlock failed");
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mebibyte().size()));
}

BENCHMARK(BM_Parse_Ours);
BENCHMARK(BM_Parse_OpenSSL);
BENCHMARK(BM_Encode_Ours);
BENCHMARK(BM_Encode_OpenSSL);
BENCHMARK(BM_Base64Encode_Ours);
BENCHMARK(BM_Base64Encode_OpenSSL);
BENCHMARK(BM_Base64Decode_Ours);
BENCHMARK(BM_Base64Decode_OpenSSL);

}  // namespace

int main(int argc, char **argv) {
    // These names are the middle parts of the benchmark names registered above, and "OpenSSL" is
    // the suffix of the other side; keep them in step when renaming or adding a pair.
    return qelbench::ratio_main(argc, argv, {"Parse", "Encode", "Base64Encode", "Base64Decode"}, "OpenSSL", 12);
}
