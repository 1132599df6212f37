// Symmetric ciphers: known answers from the standards, PKCS #5 padding,
// weak keys, buffering across Updates, and checks against the openssl
// command line.
#include <openssl/evp.h>

#include "kit_test.h"

namespace kittest {
namespace {

// Runs the toolkit's symmetric ciphers and compares the bytes with published vectors and with
// OpenSSL, then covers the error codes callers depend on. The known-answer tests go through the
// fixture's helpers, which build a new algorithm and key for each message, so no chaining state
// passes from one message to the next. Tests of buffering, overlapping buffers and key forms drive
// Init, Update and Final themselves, since there the order of calls and the state left between
// them is what matters. Where OpenSSL is the judge, data travels through files in a scratch
// folder.
const char kLegacy[] = "-provider legacy -provider default";

class CipherTest : public KitTest {
protected:
    // Encrypts or decrypts with a key set by selector and data.
    int Run1(bool encrypt, B_ALG_INFO_TYPE alg_sel, const void *params, B_KEY_INFO_TYPE key_sel,
             const void *key_data, const Bytes &in, Bytes *out) {
        Alg alg(alg_sel, params);
        Key key;
        // A refused key ends the run with its own status, so a caller sees key errors and cipher
        // errors through the same return value.
        const int status = B_SetKeyInfo(key, key_sel, key_data);
        if (status != B_OK) return status;
        return Crypt(encrypt, alg, key, in, out);
    }
    int ItemKeyCrypt(bool encrypt, B_ALG_INFO_TYPE alg_sel, const void *params, Bytes key_bytes,
                     const Bytes &in, Bytes *out) {
        // The item refers to the bytes of the by-value parameter, which stays alive until the
        // nested call has returned.
        ITEM item = ItemOf(key_bytes);
        return Run1(encrypt, alg_sel, params, KeyInfoItem, &item, in, out);
    }
};

// FIPS 81, appendix C (CBC) and the classic single-block DES example.
TEST_F(CipherTest, DesMatchesPublishedAnswers) {
    Bytes key = FromHex("0123456789abcdef");
    Bytes iv = FromHex("1234567890abcdef");
    const Bytes plain = FromText("Now is the time for all ");
    Bytes out;
    // AlgInfoDESCBC adds no padding, so the 24 characters, three whole blocks, give exactly 24
    // bytes of ciphertext.
    ASSERT_EQ(B_OK, Run1(true, AlgInfoDESCBC, iv.data(), KeyInfoDES8, key.data(), plain, &out));
    EXPECT_EQ("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6", ToHex(out));
    Bytes back;
    ASSERT_EQ(B_OK, Run1(false, AlgInfoDESCBC, iv.data(), KeyInfoDES8, key.data(), out, &back));
    EXPECT_EQ(plain, back);

    Bytes key2 = FromHex("133457799bbcdff1");
    // CBC XORs the IV into the first block, so a zero IV leaves the plain block cipher result to
    // compare with the single-block example.
    Bytes zero(8, 0);
    ASSERT_EQ(B_OK, Run1(true, AlgInfoDESCBC, zero.data(), KeyInfoDES8, key2.data(),
                         FromHex("0123456789abcdef"), &out));
    EXPECT_EQ("85e813540f0ab405", ToHex(out));
}

// SP 800-67 example: one block with a zero IV is the block cipher itself;
// the whole message in CBC is checked against the openssl command line.
TEST_F(CipherTest, TripleDesMatchesPublishedAnswerAndOpenssl) {
    Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    Bytes zero(8, 0);
    const Bytes plain = FromText("The qufck brown fox jump");
    Bytes out;
    ASSERT_EQ(B_OK, Run1(true, AlgInfoDES3CBCSSL, zero.data(), KeyInfoDES3SSL, key.data(),
                         Bytes(plain.begin(), plain.begin() + 8), &out));
    EXPECT_EQ("a826fd8ce53b855f", ToHex(out));

    // Padded: 24 bytes give 32.
    Bytes iv = FromHex("0102030405060708");
    ASSERT_EQ(B_OK, Run1(true, AlgInfoDES3CBC, iv.data(), KeyInfoDES3, key.data(), plain, &out));
    ASSERT_EQ(32u, out.size());
    ScratchDir dir;
    dir.Write("plain", plain);
    // The openssl enc command pads by default, so its file must agree in all 32 bytes, padding
    // block included. Triple DES is in the default provider, so kLegacy is not needed here.
    ASSERT_EQ(0, kittest::Run("openssl enc -des-ede3-cbc -K " + ToHex(key) + " -iv " + ToHex(iv) +
                              " -in " + dir.File("plain") + " -out " + dir.File("ct")));
    EXPECT_EQ(ToHex(dir.Read("ct")), ToHex(out));
    Bytes back;
    ASSERT_EQ(B_OK, Run1(false, AlgInfoDES3CBC, iv.data(), KeyInfoDES3, key.data(), out, &back));
    EXPECT_EQ(plain, back);
}

// RFC 2268, section 5: the effective key bits differ from the key length.
TEST_F(CipherTest, Rc2MatchesRfc2268) {
    // The effective bits are given apart from the key bytes because the two are independent in
    // RC2. The key "88" is one byte used with 64 bits, and the same 16-byte key appears with 64
    // and with 128 bits and must give different ciphertexts. The values 63 and 129 are not whole
    // bytes, which exercises the masking in the key expansion.
    struct Case {
        const char *key;
        unsigned bits;
        const char *plain;
        const char *cipher;
    };
    const Case cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
         "0000000000000000", "5b78d3a43dfff1f1"},
    };
    unsigned char zero_iv[8] = {};
    for (const Case &c : cases) {
        B_RC2_CBC_PARAMS params{c.bits, zero_iv};
        Bytes out;
        ASSERT_EQ(B_OK, ItemKeyCrypt(true, AlgInfoRC2CBC, &params, FromHex(c.key), FromHex(c.plain), &out));
        ASSERT_EQ(16u, out.size());  // the block and a block of padding
        // The published answers cover one block without padding, so just the first 8 of the 16
        // bytes are compared. The second block is encrypted padding chained to the first.
        EXPECT_EQ(c.cipher, ToHex(out.data(), 8)) << c.key << " / " << c.bits;
    }
}

TEST_F(CipherTest, Rc2FortyBitMatchesOpenssl) {
    const Bytes key = FromHex("0102030405");
    Bytes iv = FromHex("a0a1a2a3a4a5a6a7");
    // The five key bytes are 40 bits, and the effective bits are set to 40 as well, which is what
    // the command's rc2-40-cbc cipher uses.
    B_RC2_CBC_PARAMS params{40, iv.data()};
    const Bytes plain = FromText("forty-bit RC2 as PKCS #12 uses it");
    Bytes out;
    ASSERT_EQ(B_OK, ItemKeyCrypt(true, AlgInfoRC2CBC, &params, key, plain, &out));
    ScratchDir dir;
    dir.Write("ct", out);
    std::string text;
    // Here OpenSSL decrypts what the toolkit encrypted, so the command also fails if the padding
    // is wrong: 33 characters become 40 bytes. RC2 and single DES are in OpenSSL's legacy
    // provider, and the default one is named too because loading a provider explicitly stops it
    // from being loaded automatically.
    ASSERT_EQ(0, kittest::Run(std::string("openssl enc -d -rc2-40-cbc ") + kLegacy + " -K " + ToHex(key) +
                                  " -iv " + ToHex(iv) + " -in " + dir.File("ct") + " -out " +
                                  dir.File("pt"),
                              &text))
        << text;
    EXPECT_EQ(plain, dir.Read("pt"));
}

// RFC 6229 (first 16 bytes of key stream) and the classic "Key" example.
TEST_F(CipherTest, Rc4MatchesPublishedKeyStreams) {
    Bytes out;
    // RC4 XORs its key stream into the data, so encrypting zero bytes yields the key stream
    // itself.
    ASSERT_EQ(B_OK, ItemKeyCrypt(true, AlgInfoRC4, nullptr, FromHex("0102030405"), Bytes(16, 0), &out));
    EXPECT_EQ("b2396305f03dc027ccc3524a0a1118a8", ToHex(out));
    ASSERT_EQ(B_OK, ItemKeyCrypt(true, AlgInfoRC4, nullptr, FromHex("0102030405060708090a0b0c0d0e0f10"),
                                 Bytes(16, 0), &out));
    EXPECT_EQ("9ac7cc9a609d1ef7b2932899cde41b97", ToHex(out));
    // Decrypting is the same XOR as encrypting, so the published ciphertext must also come out of
    // the decrypt calls. Nine bytes in give nine bytes out, as a stream cipher needs no padding.
    ASSERT_EQ(B_OK, ItemKeyCrypt(false, AlgInfoRC4, nullptr, FromText("Key"), FromText("Plaintext"), &out));
    EXPECT_EQ("bbf316e8d940af0ad3", ToHex(out));
}

TEST_F(CipherTest, Pkcs5PaddingAddsOneToEightBytesAndMatchesOpenssl) {
    Bytes key = FromHex("133457799bbcdff1");
    Bytes iv = FromHex("fedcba9876543210");
    for (size_t n = 0; n <= 17; ++n) {
        Bytes plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
        Bytes ct, back;
        ASSERT_EQ(B_OK, Run1(true, AlgInfoDESCBCPad, iv.data(), KeyInfoDES8, key.data(), plain, &ct));
        // Padding fills up to the next multiple of 8 and adds a whole block when the input already
        // ends on one: 0 gives 8, 8 gives 16, 13 gives 16 and 17 gives 24.
        EXPECT_EQ(n + 8 - n % 8, ct.size());
        ASSERT_EQ(B_OK, Run1(false, AlgInfoDESCBCPad, iv.data(), KeyInfoDES8, key.data(), ct, &back));
        EXPECT_EQ(plain, back);
        // The round trip would also pass if both directions shared the same padding mistake, so
        // one length, with three padding bytes, is compared with OpenSSL.
        if (n == 13) {
            ScratchDir dir;
            dir.Write("plain", plain);
            ASSERT_EQ(0, kittest::Run(std::string("openssl enc -des-cbc ") + kLegacy + " -K " + ToHex(key) +
                                      " -iv " + ToHex(iv) + " -in " + dir.File("plain") + " -out " +
                                      dir.File("ct")));
            EXPECT_EQ(ToHex(dir.Read("ct")), ToHex(ct));
        }
    }
}

TEST_F(CipherTest, BadPaddingAndPartialBlocksFail) {
    Bytes key = FromHex("0123456789abcdef");
    Bytes iv(8, 0);
    // Last plaintext blocks whose padding is wrong, made with the unpadded
    // cipher and then decrypted with the padded one.
    const char *bad_tails[] = {
        "1122334455667700",  // pad byte 0
        "1122334455667709",  // pad byte above 8
        "1122334455660302",  // pad 2 with a differing byte
        "0708080808080808",  // pad 8 with a differing byte
    };
    for (const char *tail : bad_tails) {
        Bytes ct, out;
        // The unpadded cipher encrypts the tail as it stands, so the padded decryption below meets
        // exactly these 8 bytes as its last block.
        ASSERT_EQ(B_OK, Run1(true, AlgInfoDESCBC, iv.data(), KeyInfoDES8, key.data(), FromHex(tail), &ct));
        EXPECT_EQ(B_ERR_PADDING, Run1(false, AlgInfoDESCBCPad, iv.data(), KeyInfoDES8, key.data(), ct, &out))
            << tail;
    }
    Bytes out;
    // A length of 12 is not a whole number of blocks. Empty input fails as well, because padded
    // ciphertext holds at least one block, and so do 9 bytes given to the unpadded cipher.
    EXPECT_EQ(B_ERR_INPUT_LEN, Run1(false, AlgInfoDESCBCPad, iv.data(), KeyInfoDES8, key.data(), Bytes(12, 1), &out));
    EXPECT_EQ(B_ERR_INPUT_LEN, Run1(false, AlgInfoDESCBCPad, iv.data(), KeyInfoDES8, key.data(), Bytes(), &out));
    EXPECT_EQ(B_ERR_INPUT_LEN, Run1(true, AlgInfoDESCBC, iv.data(), KeyInfoDES8, key.data(), Bytes(9, 1), &out));
}

TEST_F(CipherTest, WeakDesKeysAreRefusedForTripleDes) {
    // The first four are weak DES keys and the next two are semi-weak ones. The low bit of each
    // key byte is parity, so all zeros is the same key as 0101010101010101 and must be caught too.
    const char *weak[] = {"0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
                          "01fe01fe01fe01fe", "e01fe01ff10ef10e", "0000000000000000" /* parity ignored */};
    const Bytes good = FromHex("0123456789abcdef");
    for (const char *w : weak) {
        // The weak part is tried in each of the three places, so a check of the first 8 bytes
        // alone would not pass.
        for (int third = 0; third < 3; ++third) {
            Bytes key;
            for (int i = 0; i < 3; ++i) {
                const Bytes part = i == third ? FromHex(w) : good;
                key.insert(key.end(), part.begin(), part.end());
            }
            Key k;
            EXPECT_EQ(B_ERR_WEAK_KEY, B_SetKeyInfo(k, KeyInfoDES3, key.data())) << w << " at " << third;
            // The key stays empty and usable for another try.
            Key ssl;
            // The same 24 bytes are accepted under KeyInfoDES3SSL, so the weak key check depends
            // on the selector and not just on the bytes.
            EXPECT_EQ(B_OK, B_SetKeyInfo(ssl, KeyInfoDES3SSL, key.data()));
        }
    }
}

TEST_F(CipherTest, UpdatesBufferPartialBlocksAndHonourTheOutputMaximum) {
    Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    Bytes iv = FromHex("0001020304050607");
    Bytes plain(45);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);
    Bytes whole;
    ASSERT_EQ(B_OK, Run1(true, AlgInfoDES3CBC, iv.data(), KeyInfoDES3, key.data(), plain, &whole));

    // The sizes lie below, at and above the 8-byte block, so pieces leave varying remainders
    // pending. Size 13 cuts the 45 bytes into 13, 13, 13 and 6.
    for (size_t piece : {1u, 3u, 7u, 8u, 13u}) {
        for (bool encrypt : {true, false}) {
            const Bytes &in = encrypt ? plain : whole;
            const Bytes &want = encrypt ? whole : plain;
            Alg alg(AlgInfoDES3CBC, iv.data());
            Key k;
            ASSERT_EQ(B_OK, B_SetKeyInfo(k, KeyInfoDES3, key.data()));
            ASSERT_EQ(B_OK, encrypt ? B_EncryptInit(alg, k, AllMethods(), nullptr)
                                    : B_DecryptInit(alg, k, AllMethods(), nullptr));
            Bytes got;
            // Sixteen bytes are enough for any Update here: at most 8 pending bytes and 13 new
            // ones make 21, which is two whole blocks.
            unsigned char buf[16];
            unsigned int len;
            for (size_t off = 0; off < in.size(); off += piece) {
                const unsigned int n = static_cast<unsigned int>(std::min(piece, in.size() - off));
                len = 0;
                const int status = encrypt ? B_EncryptUpdate(alg, buf, &len, sizeof(buf), in.data() + off, n, nullptr, nullptr)
                                           : B_DecryptUpdate(alg, buf, &len, sizeof(buf), in.data() + off, n, nullptr, nullptr);
                ASSERT_EQ(B_OK, status);
                got.insert(got.end(), buf, buf + len);
            }
            // A maximum below what Final has to write changes nothing.
            EXPECT_EQ(B_ERR_OUTPUT_LEN, encrypt ? B_EncryptFinal(alg, buf, &len, 7, nullptr, nullptr)
                                                : B_DecryptFinal(alg, buf, &len, 4, nullptr, nullptr));
            // The refused Final must have kept its pending data, or this retry could not complete
            // the message. Encrypting has 5 bytes left over and writes 8, so 7 was too small.
            // Decrypting holds back the last block and writes its 5 bytes of text, so 4 was too
            // small.
            ASSERT_EQ(B_OK, encrypt ? B_EncryptFinal(alg, buf, &len, sizeof(buf), nullptr, nullptr)
                                    : B_DecryptFinal(alg, buf, &len, sizeof(buf), nullptr, nullptr));
            got.insert(got.end(), buf, buf + len);
            EXPECT_EQ(want, got) << "piece " << piece << (encrypt ? " encrypt" : " decrypt");
            // Final ends the operation, so an Update after it needs a new Init first.
            EXPECT_EQ(B_ERR_NOT_INITIALIZED, B_EncryptUpdate(alg, buf, &len, sizeof(buf), buf, 1, nullptr, nullptr));
        }
    }

    // An Update whose output would not fit writes nothing.
    Alg alg(AlgInfoDES3CBC, iv.data());
    Key k;
    ASSERT_EQ(B_OK, B_SetKeyInfo(k, KeyInfoDES3, key.data()));
    ASSERT_EQ(B_OK, B_EncryptInit(alg, k, AllMethods(), nullptr));
    Bytes out(64, 0xee);
    unsigned int len = 0;
    // The 45 bytes hold five whole blocks, so this Update has 40 bytes to write and a maximum of
    // 39 is one short. The buffer has room for 64, so the refusal comes from the stated maximum,
    // and the 0xee filling would show a partial write.
    EXPECT_EQ(B_ERR_OUTPUT_LEN, B_EncryptUpdate(alg, out.data(), &len, 39, plain.data(), 45, nullptr, nullptr));
    EXPECT_EQ(Bytes(64, 0xee), out);
}

TEST_F(CipherTest, InPlaceGivesTheSameCiphertext) {
    Bytes key = FromHex("0123456789abcdef");
    Bytes iv = FromHex("1234567890abcdef");
    Bytes buf = FromText("Now is the time for all ");
    Bytes separate;
    // The reference ciphertext has to be made first, because the calls below overwrite the
    // plaintext in buf.
    ASSERT_EQ(B_OK, Run1(true, AlgInfoDESCBC, iv.data(), KeyInfoDES8, key.data(), buf, &separate));
    Alg alg(AlgInfoDESCBC, iv.data());
    Key k;
    ASSERT_EQ(B_OK, B_SetKeyInfo(k, KeyInfoDES8, key.data()));
    ASSERT_EQ(B_OK, B_EncryptInit(alg, k, AllMethods(), nullptr));
    unsigned int a = 0, b = 0;
    // A partial first Update leaves bytes pending, so the second runs with
    // its output overlapping input not yet read.
    ASSERT_EQ(B_OK, B_EncryptUpdate(alg, buf.data(), &a, 24, buf.data(), 5, nullptr, nullptr));
    ASSERT_EQ(0u, a);
    // The first block takes the 5 pending bytes and the next 3 from the input, and its output
    // covers offsets 0 to 7, which have all been consumed by then. Writing ahead of the reading
    // position would destroy plaintext still needed.
    ASSERT_EQ(B_OK, B_EncryptUpdate(alg, buf.data(), &b, 24, buf.data() + 5, 19, nullptr, nullptr));
    ASSERT_EQ(24u, b);
    EXPECT_EQ(separate, buf);
}

TEST_F(CipherTest, CiphersNeedTheirMethodsAndKeyForms) {
    Bytes key = FromHex("0123456789abcdef");
    Bytes iv(8, 0);
    Alg alg(AlgInfoDESCBCPad, iv.data());
    Key des;
    ASSERT_EQ(B_OK, B_SetKeyInfo(des, KeyInfoDES8, key.data()));
    // The list of methods ends with a null pointer. With just the decrypt method in it, encryption
    // is refused, and the same algorithm object can still be initialized for decryption
    // afterwards.
    const B_ALGORITHM_METHOD *const decrypt_only[] = {&MethodDESCBCDecrypt, nullptr};
    EXPECT_EQ(B_ERR_METHOD_MISSING, B_EncryptInit(alg, des, decrypt_only, nullptr));
    EXPECT_EQ(B_OK, B_DecryptInit(alg, des, decrypt_only, nullptr));
    EXPECT_EQ(B_ERR_WRONG_KEY, B_EncryptInit(alg, nullptr, AllMethods(), nullptr));
    Key item;
    ITEM it = ItemOf(key);
    ASSERT_EQ(B_OK, B_SetKeyInfo(item, KeyInfoItem, &it));
    // The item holds the very bytes that worked as a DES key, so the refusal is about the form of
    // the key and not its value.
    EXPECT_EQ(B_ERR_WRONG_KEY, B_EncryptInit(alg, item, AllMethods(), nullptr));
    // A key object takes its value once. Even setting the same bytes again is an error.
    EXPECT_EQ(B_ERR_KEY_ALREADY_SET, B_SetKeyInfo(des, KeyInfoDES8, key.data()));

    Alg rc4(AlgInfoRC4);
    Key empty_item;
    ITEM none{nullptr, 0};
    // An empty item is accepted when it is set, and the missing bytes are reported when a cipher
    // is initialized with it.
    ASSERT_EQ(B_OK, B_SetKeyInfo(empty_item, KeyInfoItem, &none));
    EXPECT_EQ(B_ERR_KEY_DATA, B_EncryptInit(rc4, empty_item, AllMethods(), nullptr));

    B_RC2_CBC_PARAMS rc2{0, iv.data()};
    Alg bad_rc2;
    // Parameters are checked as soon as they are set: zero effective bits is refused here, and a
    // missing IV on the next line.
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(bad_rc2, AlgInfoRC2CBC, &rc2));
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(bad_rc2, AlgInfoDESCBC, nullptr));
}

// PKCS #5 v1.5 pbeWithSHA1AndDES-CBC: key and IV derived by the crypto
// library's own PBKDF1 (EVP_BytesToKey with SHA-1), the ciphertext decrypted
// by the openssl command line.
TEST_F(CipherTest, PbeSha1DesMatchesIndependentDerivation) {
    Bytes password = FromHex("00112233445566778899aabbccddeeff00112233");
    Bytes salt = FromHex("0102030405060708");
    const unsigned iterations = 5;
    const Bytes plain = FromText("private objects of the token, some bytes long");
    B_PBE_PARAMS params{salt.data(), iterations};
    Bytes ct;
    ASSERT_EQ(B_OK, ItemKeyCrypt(true, AlgInfoPBESHA1DESCBC, &params, password, plain, &ct));
    EXPECT_EQ(plain.size() + 8 - plain.size() % 8, ct.size());

    unsigned char key[8], iv[8];
    // SHA-1 yields 20 bytes, and the 8-byte key and 8-byte IV need just 16 of them. OpenSSL's
    // function therefore stays within its first digest, where it agrees with PBKDF1, and it
    // returns the key length, 8.
    ASSERT_EQ(8, EVP_BytesToKey(EVP_des_cbc(), EVP_sha1(), salt.data(), password.data(),
                                static_cast<int>(password.size()), iterations, key, iv));
    ScratchDir dir;
    dir.Write("ct", ct);
    std::string text;
    ASSERT_EQ(0, kittest::Run(std::string("openssl enc -d -des-cbc ") + kLegacy + " -K " + ToHex(key, 8) +
                                  " -iv " + ToHex(iv, 8) + " -in " + dir.File("ct") + " -out " + dir.File("pt"),
                              &text))
        << text;
    EXPECT_EQ(plain, dir.Read("pt"));

    Bytes back;
    ASSERT_EQ(B_OK, ItemKeyCrypt(false, AlgInfoPBESHA1DESCBC, &params, password, ct, &back));
    EXPECT_EQ(plain, back);
    Bytes wrong = password;
    wrong[0] ^= 1;
    // A wrong password gives a wrong key, but the garbled last block can end in valid padding by
    // chance, so a particular error cannot be demanded. The text in back may also be left from the
    // decryption above, so it counts just together with B_OK.
    const int status = ItemKeyCrypt(false, AlgInfoPBESHA1DESCBC, &params, wrong, ct, &back);
    EXPECT_FALSE(status == B_OK && back == plain);

    B_PBE_PARAMS no_iterations{salt.data(), 0};
    Alg refused;
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoPBESHA1DESCBC, &no_iterations));
    Alg alg(AlgInfoPBESHA1DESCBC, &params);
    void *got = nullptr;
    // The parameters come back through an untyped pointer that has to be cast to the structure
    // belonging to the selector. The salt is compared by its 8 bytes, as the structure holds no
    // length for it.
    ASSERT_EQ(B_OK, B_GetAlgorithmInfo(&got, alg, AlgInfoPBESHA1DESCBC));
    EXPECT_EQ(iterations, static_cast<B_PBE_PARAMS *>(got)->iterationCount);
    EXPECT_EQ(ToHex(salt), ToHex(static_cast<B_PBE_PARAMS *>(got)->salt, 8));
}

}  // namespace
}  // namespace kittest
