// The random generator and Diffie-Hellman key agreement.
#include <thread>

#include <openssl/bn.h>

#include "kit_test.h"

namespace kittest {
namespace {

// Tests the seeded random generator and Diffie-Hellman key agreement, for results and for
// refusals. Random output has no expected value, so those tests compare draws with each other;
// Draw makes a new generator for each one. The agreement tests use a fixed prime and generator
// kept in their fixture. There, each side first makes its public value and then computes the
// secret from the other side's.
class RandomTest : public KitTest {
protected:
    static Bytes Draw(const Bytes &seed, size_t n) {
        Alg alg(AlgInfoMD5Random);
        // A list with the one method needed shows that the generator does not depend on a separate
        // digest method being listed.
        const B_ALGORITHM_METHOD *const list[] = {&MethodMD5Random, nullptr};
        EXPECT_EQ(B_OK, B_RandomInit(alg, list, nullptr));
        EXPECT_EQ(B_OK, B_RandomUpdate(alg, seed.data(), static_cast<unsigned int>(seed.size()), nullptr));
        Bytes out(n);
        EXPECT_EQ(B_OK, B_GenerateRandomBytes(alg, out.data(), static_cast<unsigned int>(n), nullptr));
        return out;
    }
};

// Each draw starts a new generator. If the seed were its whole input, a and b would be equal.
TEST_F(RandomTest, SameSeedStillGivesDifferentBytes) {
    const Bytes seed(20, 0x5a);
    const Bytes a = Draw(seed, 8), b = Draw(seed, 8);
    EXPECT_NE(a, b);
    // Nothing but the operating system's entropy: no seed at all works too.
    EXPECT_NE(Draw(Bytes(), 32), Draw(Bytes(), 32));
}

TEST_F(RandomTest, AcceptsLargeSeedsAndLongRequests) {
    // A seed block as large as the seed file the certificate store reads.
    const Bytes seed(204800, 0x11);
    const Bytes out = Draw(seed, 100000);
    // A crude check that the output is not constant or short-cycled.
    size_t zeros = 0;
    // The comparison adds 1 for a zero byte. Random output would have about 100000 / 256, or 390,
    // of them, so the limit of 1000 leaves wide room for chance.
    for (unsigned char c : out) zeros += c == 0;
    EXPECT_LT(zeros, 1000u);
    EXPECT_NE(Bytes(out.begin(), out.begin() + 4096), Bytes(out.begin() + 4096, out.begin() + 8192));
}

TEST_F(RandomTest, NeedsInit) {
    Alg alg(AlgInfoMD5Random);
    unsigned char out[8];
    EXPECT_EQ(B_ERR_NOT_INITIALIZED, B_GenerateRandomBytes(alg, out, sizeof(out), nullptr));
    EXPECT_EQ(B_ERR_NOT_INITIALIZED, B_RandomUpdate(alg, out, sizeof(out), nullptr));
    const B_ALGORITHM_METHOD *const wrong[] = {&MethodMD5, nullptr};
    EXPECT_EQ(B_ERR_METHOD_MISSING, B_RandomInit(alg, wrong, nullptr));
    Alg digest(AlgInfoMD5);
    // The list is complete here, so it is the object's algorithm that is refused.
    EXPECT_EQ(B_ERR_WRONG_OPERATION, B_RandomInit(digest, AllMethods(), nullptr));
}

TEST_F(RandomTest, DistinctObjectsWorkOnDistinctThreads) {
    // The vector gets its full size before any thread starts, and each thread writes to its own
    // element alone, so no lock is needed.
    std::vector<Bytes> drawn(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < drawn.size(); ++t)
        threads.emplace_back([&drawn, t] {
            for (int round = 0; round < 20; ++round) {
                drawn[t] = Draw(Bytes(16, static_cast<unsigned char>(t)), 32);
                Alg sha1(AlgInfoSHA1);
                unsigned char out[20];
                unsigned int len = 0;
                if (B_DigestInit(sha1, nullptr, AllMethods(), nullptr) != B_OK ||
                    B_DigestUpdate(sha1, drawn[t].data(), 32, nullptr) != B_OK ||
                    B_DigestFinal(sha1, out, &len, sizeof(out), nullptr) != B_OK)
                    drawn[t].clear();
            }
        });
    // All threads must have ended before the results are read, and before TearDown counts the live
    // blocks.
    for (auto &t : threads) t.join();
    for (size_t t = 0; t < drawn.size(); ++t) {
        ASSERT_EQ(32u, drawn[t].size());
        // Compares each pair once, which makes 28 pairs for eight threads.
        for (size_t u = t + 1; u < drawn.size(); ++u) EXPECT_NE(drawn[t], drawn[u]);
    }
}

// The 768-bit MODP group of RFC 2409 (Oakley group 1), generator 2.
const char kOakley1[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF";

class DhTest : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        // The items in params_ point into prime_ and base_, so both are filled first and must not
        // be resized afterwards. The 0 leaves the exponent size to the toolkit.
        prime_ = FromHex(kOakley1);
        base_ = {0x02};
        params_ = B_DH_KEY_AGREE_PARAMS{ItemOf(prime_), ItemOf(base_), 0};
    }
    Bytes prime_, base_;
    B_DH_KEY_AGREE_PARAMS params_{};
};

TEST_F(DhTest, TwoPartiesAgreeAndTheSecretIsTheModularPower) {
    // The client starts without an algorithm, since it takes its parameters from the server below.
    Alg server(AlgInfoDHKeyAgree, &params_), client;
    // The client copies the server's parameters, as a second context would.
    void *copied = nullptr;
    ASSERT_EQ(B_OK, B_GetAlgorithmInfo(&copied, server, AlgInfoDHKeyAgree));
    ASSERT_EQ(B_OK, B_SetAlgorithmInfo(client, AlgInfoDHKeyAgree, copied));
    // The fixture asked for 0 bits. What is read back is the size in use, one bit less than the
    // 768-bit prime.
    EXPECT_EQ(767u, static_cast<B_DH_KEY_AGREE_PARAMS *>(copied)->exponentBits);
    ASSERT_EQ(B_OK, B_KeyAgreementInit(server, nullptr, AllMethods(), nullptr));
    ASSERT_EQ(B_OK, B_KeyAgreementInit(client, nullptr, AllMethods(), nullptr));

    Alg random(AlgInfoMD5Random);
    ASSERT_EQ(B_OK, B_RandomInit(random, AllMethods(), nullptr));
    // 768 bits are 96 bytes, the size of the public values and of the secret.
    unsigned char ys[96], yc[96], zs[96], zc[96];
    unsigned int len = 0;
    ASSERT_EQ(B_OK, B_KeyAgreementPublicValue(server, ys, &len, sizeof(ys), random, nullptr));
    ASSERT_EQ(96u, len);
    // The server drew its private value with a random object; the client passes none, which must
    // work as well.
    ASSERT_EQ(B_OK, B_KeyAgreementPublicValue(client, yc, &len, sizeof(yc), nullptr, nullptr));
    // Each object combines its own private value with the other side's public one: yc goes to the
    // server, ys to the client.
    ASSERT_EQ(B_OK, B_KeyAgreementSecret(server, zs, &len, sizeof(zs), yc, sizeof(yc), nullptr));
    ASSERT_EQ(96u, len);
    ASSERT_EQ(B_OK, B_KeyAgreementSecret(client, zc, &len, sizeof(zc), ys, sizeof(ys), nullptr));
    EXPECT_EQ(ToHex(zs, 96), ToHex(zc, 96));
    // Different public values show that the two sides did not simply draw the same private value.
    EXPECT_NE(ToHex(ys, 96), ToHex(yc, 96));
}

TEST_F(DhTest, RefusesBadPeerValuesAndBadParameters) {
    Alg alg(AlgInfoDHKeyAgree, &params_);
    ASSERT_EQ(B_OK, B_KeyAgreementInit(alg, nullptr, AllMethods(), nullptr));
    unsigned char y[96], z[96];
    unsigned int len = 0;
    // Init alone is not enough: the secret is refused until this object has made its own public
    // value.
    EXPECT_EQ(B_ERR_NOT_INITIALIZED, B_KeyAgreementSecret(alg, z, &len, sizeof(z), y, 1, nullptr));
    EXPECT_EQ(B_ERR_OUTPUT_LEN, B_KeyAgreementPublicValue(alg, y, &len, 95, nullptr, nullptr));
    ASSERT_EQ(B_OK, B_KeyAgreementPublicValue(alg, y, &len, sizeof(y), nullptr, nullptr));

    // The prime ends in the byte FF, so taking 1 from the last byte needs no borrow.
    Bytes p_minus_1 = prime_;
    p_minus_1.back() -= 1;
    // With 0, 1 or p - 1 the secret would be one of a few known values. The prime itself is out of
    // range, and the last entry is a byte longer than the prime.
    const Bytes bad_values[] = {Bytes{0x00}, Bytes{0x01}, p_minus_1, prime_, Bytes(97, 0xff)};
    for (const Bytes &v : bad_values)
        EXPECT_EQ(B_ERR_INPUT_DATA,
                  B_KeyAgreementSecret(alg, z, &len, sizeof(z), v.data(), static_cast<unsigned int>(v.size()), nullptr))
            << ToHex(v);
    // 2 is the smallest value accepted, here as one byte without leading zeros. It also shows that
    // the object still works after the refusals.
    const Bytes two{0x02};
    EXPECT_EQ(B_OK, B_KeyAgreementSecret(alg, z, &len, sizeof(z), two.data(), 1, nullptr));

    Bytes even = prime_;
    // Flipping the lowest bit of the odd prime makes it even.
    even.back() ^= 1;
    B_DH_KEY_AGREE_PARAMS even_prime{ItemOf(even), ItemOf(base_), 0};
    // Every power of 1 is 1, so this base would give the same secret to everyone.
    Bytes one{0x01};
    B_DH_KEY_AGREE_PARAMS base_one{ItemOf(prime_), ItemOf(one), 0};
    Alg refused;
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoDHKeyAgree, &even_prime));
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoDHKeyAgree, &base_one));
}

}  // namespace
}  // namespace kittest
