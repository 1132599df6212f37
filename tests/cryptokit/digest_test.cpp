// Digests and HMAC against the published test suites.
#include "kit_test.h"

namespace kittest {
namespace {

// Checks the toolkit's MD2, MD5, SHA-1 and HMAC results against known answers, and the statuses
// given when calls come out of order or with the wrong object. Digest takes one message through an
// algorithm object of its own and returns hex, so the plain known-answer tests just compare
// strings. The other tests call Init, Update and Final themselves, because one object has to live
// through several messages or a refused call. The KitTest base compares the count of live toolkit
// blocks before and after, so a leak fails a test whose digests are right.
class DigestTest : public KitTest {
protected:
    // Digest of the input, fed in pieces of `piece` bytes (0: one Update).
    std::string Digest(B_ALG_INFO_TYPE selector, const Bytes &data, size_t piece = 0) {
        Alg alg(selector);
        // EXPECT is used here because a failing ASSERT returns without a value, which a function
        // returning a string cannot do. After a failure the later calls still run and may add
        // failures of their own.
        EXPECT_EQ(B_OK, B_DigestInit(alg, nullptr, AllMethods(), nullptr));
        // Empty data takes this branch whatever the piece size, since the loop below would make no
        // Update call for it. The empty message thus also tests an Update of zero bytes.
        if (piece == 0 || data.empty()) {
            EXPECT_EQ(B_OK, B_DigestUpdate(alg, data.data(), static_cast<unsigned int>(data.size()), nullptr));
        } else {
            for (size_t off = 0; off < data.size(); off += piece) {
                // The last piece may be short: 26 letters in pieces of 7 go in as 7, 7, 7 and 5
                // bytes.
                const size_t n = std::min(piece, data.size() - off);
                EXPECT_EQ(B_OK, B_DigestUpdate(alg, data.data() + off, static_cast<unsigned int>(n), nullptr));
            }
        }
        // SHA-1 has the longest digest used here, 20 bytes. MD2 and MD5 fill 16 of them, and len
        // keeps the rest out of the hex.
        unsigned char out[20];
        unsigned int len = 0;
        EXPECT_EQ(B_OK, B_DigestFinal(alg, out, &len, sizeof(out), nullptr));
        return ToHex(out, len);
    }
};

struct DigestCase {
    const char *input;
    const char *md2;  // RFC 1319, section A.5
    const char *md5;  // RFC 1321, section A.5
};

const DigestCase kSuite[] = {
    {"", "8350e5a3e24c153df2275c9f80692773", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "da853b0d3f88d99b30283a69e6ded6bb", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "ab4f496bfb2a530b219ff33031fe06b0", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b",
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "da33def2a42df13975352846c30338cd", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "d5976f79d83d3a0dc9806c3c66f3efd8", "57edf4a22be3c955ac49da2e2107b67a"},
};

// In the 80-byte row, the third piece of 7 covers bytes 14 to 20, so it ends one MD2 block and
// begins the next within a single Update.
TEST_F(DigestTest, Md2AndMd5MatchTheirTestSuites) {
    for (const DigestCase &c : kSuite) {
        const Bytes input = FromText(c.input);
        EXPECT_EQ(c.md2, Digest(AlgInfoMD2, input)) << '"' << c.input << '"';
        EXPECT_EQ(c.md5, Digest(AlgInfoMD5, input)) << '"' << c.input << '"';
        // Split input crosses the 16-byte blocks of MD2 at every offset.
        EXPECT_EQ(c.md2, Digest(AlgInfoMD2, input, 7)) << '"' << c.input << '"';
    }
}

TEST_F(DigestTest, Sha1MatchesFips180Examples) {
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Digest(AlgInfoSHA1, FromText("abc")));
    EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1",
              Digest(AlgInfoSHA1, FromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")));
    // A million bytes in pieces of 4096 make 244 full Updates and a last one of 576 bytes.
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f",
              Digest(AlgInfoSHA1, Bytes(1000000, 'a'), 4096));
}

TEST_F(DigestTest, FinalStartsANewMessage) {
    Alg alg(AlgInfoMD2);
    ASSERT_EQ(B_OK, B_DigestInit(alg, nullptr, AllMethods(), nullptr));
    unsigned char out[16];
    unsigned int len;
    // Init stays outside the loop. The second round gives the same digest only if Final has put
    // the object back to the start of a message.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(B_OK, B_DigestUpdate(alg, reinterpret_cast<const unsigned char *>("abc"), 3, nullptr));
        ASSERT_EQ(B_OK, B_DigestFinal(alg, out, &len, sizeof(out), nullptr));
        EXPECT_EQ("da853b0d3f88d99b30283a69e6ded6bb", ToHex(out, len));
    }
}

TEST_F(DigestTest, RefusesSmallOutputMissingMethodAndUnsetObject) {
    Alg alg(AlgInfoSHA1);
    // Method lists end with a null pointer. This one lacks the SHA-1 method that the object's
    // algorithm needs.
    const B_ALGORITHM_METHOD *const md5_only[] = {&MethodMD5, nullptr};
    EXPECT_EQ(B_ERR_METHOD_MISSING, B_DigestInit(alg, nullptr, md5_only, nullptr));
    // The refused Init must not leave the object half ready, so even an Update of no bytes is
    // turned away.
    EXPECT_EQ(B_ERR_NOT_INITIALIZED, B_DigestUpdate(alg, nullptr, 0, nullptr));
    ASSERT_EQ(B_OK, B_DigestInit(alg, nullptr, AllMethods(), nullptr));
    unsigned char out[20];
    // The 99 is a marker: the refused Final has to set the length to 0, which a starting value of
    // 0 could not show.
    unsigned int len = 99;
    EXPECT_EQ(B_ERR_OUTPUT_LEN, B_DigestFinal(alg, out, &len, 19, nullptr));
    EXPECT_EQ(0u, len);
    // The digest survives the refused Final.
    ASSERT_EQ(B_OK, B_DigestFinal(alg, out, &len, 20, nullptr));
    // No data was accepted since Init, so this is the SHA-1 digest of the empty message.
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", ToHex(out, len));

    Alg unset;
    EXPECT_EQ(B_ERR_ALGORITHM_INFO, B_DigestInit(unset, nullptr, AllMethods(), nullptr));
    // This object does have an algorithm, but not a digest, so the status differs from that of the
    // unset one above.
    Alg cipher(AlgInfoRC4);
    EXPECT_EQ(B_ERR_WRONG_OPERATION, B_DigestInit(cipher, nullptr, AllMethods(), nullptr));
    // An object keeps its first algorithm, even after its digest has been finished.
    EXPECT_EQ(B_ERR_ALGORITHM_ALREADY_SET, B_SetAlgorithmInfo(alg, AlgInfoMD5, nullptr));
}

// RFC 2202, section 3.
TEST_F(DigestTest, HmacMatchesRfc2202) {
    struct Case {
        Bytes key;
        Bytes data;
        const char *mac;
    };
    // HMAC pads a key shorter than the digest's 64-byte block and hashes a longer one first. The
    // 80-byte key takes the second way; those of 20, 4 and 0 bytes take the first.
    const Case cases[] = {
        {Bytes(20, 0x0b), FromText("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {FromText("Jefe"), FromText("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Bytes(80, 0xaa), FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        // An empty key and message (python3's hmac module).
        {Bytes(), Bytes(), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
    };
    B_DIGEST_SPECIFIER sha1{AlgInfoSHA1, nullptr};
    for (const Case &c : cases) {
        Alg alg(AlgInfoHMAC, &sha1);
        Key key;
        // ItemOf needs a vector it may point into for writing, and c is const. The copy lives
        // until the end of the round, past the last call that uses the key.
        Bytes key_bytes = c.key;
        ITEM item = ItemOf(key_bytes);
        ASSERT_EQ(B_OK, B_SetKeyInfo(key, KeyInfoItem, &item));
        ASSERT_EQ(B_OK, B_DigestInit(alg, key, AllMethods(), nullptr));
        unsigned char out[20];
        unsigned int len = 0;
        // Twice: after Final the same key starts a new message.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(B_OK, B_DigestUpdate(alg, c.data.data(), static_cast<unsigned int>(c.data.size()),
                                           nullptr));
            ASSERT_EQ(B_OK, B_DigestFinal(alg, out, &len, sizeof(out), nullptr));
            EXPECT_EQ(c.mac, ToHex(out, len));
        }
    }
    // RFC 2202, section 2, test case 2.
    B_DIGEST_SPECIFIER md5{AlgInfoMD5, nullptr};
    Alg alg(AlgInfoHMAC, &md5);
    Key key;
    Bytes jefe = FromText("Jefe");
    ITEM item = ItemOf(jefe);
    ASSERT_EQ(B_OK, B_SetKeyInfo(key, KeyInfoItem, &item));
    ASSERT_EQ(B_OK, B_DigestInit(alg, key, AllMethods(), nullptr));
    const Bytes data = FromText("what do ya want for nothing?");
    ASSERT_EQ(B_OK, B_DigestUpdate(alg, data.data(), static_cast<unsigned int>(data.size()), nullptr));
    unsigned char out[16];
    unsigned int len = 0;
    // One byte less than an MD5 result needs. The Final after it must still give the right code,
    // so a refusal may not use up the HMAC state.
    EXPECT_EQ(B_ERR_OUTPUT_LEN, B_DigestFinal(alg, out, &len, 15, nullptr));
    ASSERT_EQ(B_OK, B_DigestFinal(alg, out, &len, sizeof(out), nullptr));
    EXPECT_EQ("750c783e6ab0b503eaa86e310a5db738", ToHex(out, len));
}

TEST_F(DigestTest, HmacNeedsAnItemKeyAndAKnownDigest) {
    B_DIGEST_SPECIFIER md2{AlgInfoMD2, nullptr};
    Alg refused;
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoHMAC, &md2));
    // The same object serves both refusals. This status, and not the one for an algorithm already
    // set, shows that the first refusal left it unset.
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoHMAC, nullptr));

    B_DIGEST_SPECIFIER sha1{AlgInfoSHA1, nullptr};
    Alg alg(AlgInfoHMAC, &sha1);
    EXPECT_EQ(B_ERR_WRONG_KEY, B_DigestInit(alg, nullptr, AllMethods(), nullptr));
    // This key object is filled, but in DES form, so it is the kind of key that is refused and not
    // a missing one.
    Key des;
    unsigned char des_key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(B_OK, B_SetKeyInfo(des, KeyInfoDES8, des_key));
    EXPECT_EQ(B_ERR_WRONG_KEY, B_DigestInit(alg, des, AllMethods(), nullptr));

    void *params = nullptr;
    ASSERT_EQ(B_OK, B_GetAlgorithmInfo(&params, alg, AlgInfoHMAC));
    EXPECT_EQ(AlgInfoSHA1, static_cast<B_DIGEST_SPECIFIER *>(params)->digestInfoType);
    // Settings are read back by the selector they were set with; the digest inside the HMAC does
    // not count as one.
    EXPECT_EQ(B_ERR_ALGORITHM_INFO, B_GetAlgorithmInfo(&params, alg, AlgInfoMD5));
}

}  // namespace
}  // namespace kittest
