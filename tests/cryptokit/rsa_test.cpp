// RSA against the openssl command line: signatures both ways, PKCS #1
// encryption both ways, keys given only as modulus and private exponent,
// key forms, and key-pair generation.
#include <cstring>

#include "kit_test.h"
#include "suite_setup.h"

namespace kittest {
namespace {

// A 1024-bit key made by openssl once for the suite: PKCS #8 DER, and the
// public key as DER SubjectPublicKeyInfo.
class RsaTest : public qeltest::SharedSetUpTest<RsaTest, KitTest> {
public:
    // Each command reads a file written by one before it, so the order matters and all files
    // describe the same key. The toolkit loads the DER files, while the openssl commands in the
    // tests use the PEM ones.
    static void PrepareSuite() {
        dir_ = new ScratchDir();
        std::string text;
        // Run is qualified because testing::Test has a private member of that name, which an
        // unqualified call would find first.
        ASSERT_EQ(0, kittest::Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                                      dir_->File("key.pem"),
                                  &text))
            << text;
        ASSERT_EQ(0, kittest::Run("openssl pkcs8 -topk8 -nocrypt -in " + dir_->File("key.pem") +
                                  " -outform DER -out " + dir_->File("key.der")));
        ASSERT_EQ(0, kittest::Run("openssl pkey -inform DER -in " + dir_->File("key.der") +
                                  " -pubout -outform DER -out " + dir_->File("pub.der")));
        ASSERT_EQ(0, kittest::Run("openssl pkey -inform DER -in " + dir_->File("key.der") +
                                  " -pubout -out " + dir_->File("pub.pem")));
    }
protected:
    static void TearDownTestSuite() {
        // Deleting the holder removes the folder with the key files in it. If the suite was never
        // prepared, the pointer is null and nothing happens.
        delete dir_;
        dir_ = nullptr;
    }

    static std::string File(const std::string &name) { return dir_->File(name); }

    // Loads a key object from DER of the given form.
    static void LoadDer(B_KEY_OBJ key, B_KEY_INFO_TYPE form, const std::string &file) {
        Bytes der = dir_->Read(file);
        // A missing file reads as empty. A failed ASSERT leaves this helper alone, so the calling
        // test goes on with a key object that has no key.
        ASSERT_FALSE(der.empty());
        ITEM item = ItemOf(der);
        ASSERT_EQ(B_OK, B_SetKeyInfo(key, form, &item));
    }

    static Bytes Sign(B_ALG_INFO_TYPE selector, B_KEY_OBJ key, const Bytes &data) {
        Alg alg(selector);
        EXPECT_EQ(B_OK, B_SignInit(alg, key, AllMethods(), nullptr));
        EXPECT_EQ(B_OK, B_SignUpdate(alg, data.data(), static_cast<unsigned int>(data.size()), nullptr));
        // 512 bytes are more than the keys here need; the signature is cut to the length Final
        // reports.
        Bytes sig(512);
        unsigned int len = 0;
        EXPECT_EQ(B_OK, B_SignFinal(alg, sig.data(), &len, static_cast<unsigned int>(sig.size()), nullptr, nullptr));
        sig.resize(len);
        return sig;
    }

    // Returns the first failing status and records no failure itself, so tests can expect a
    // certain refusal.
    static int Verify(B_ALG_INFO_TYPE selector, B_KEY_OBJ key, const Bytes &data, const Bytes &sig) {
        Alg alg(selector);
        int status = B_VerifyInit(alg, key, AllMethods(), nullptr);
        if (status != B_OK) return status;
        status = B_VerifyUpdate(alg, data.data(), static_cast<unsigned int>(data.size()), nullptr);
        if (status != B_OK) return status;
        return B_VerifyFinal(alg, sig.data(), static_cast<unsigned int>(sig.size()), nullptr, nullptr);
    }

    // A key object holding only the modulus and private exponent of the
    // suite's key.
    static void LoadModExp(B_KEY_OBJ target) {
        Key full;
        LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
        void *info = nullptr;
        ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPrivate));
        const auto *priv = static_cast<B_RSA_PRIVATE_KEY *>(info);
        // These items are pointers to bytes held for the full key. That key must stay alive until
        // the target has been set.
        B_RSA_KEY modexp{priv->modulus, priv->privateExponent};
        ASSERT_EQ(B_OK, B_SetKeyInfo(target, KeyInfoRSAPrivateModExp, &modexp));
    }

    // The suite's key whole, as modulus and private exponent only, and its
    // public half.
    struct Keys {
        Key full, modexp, pub;
    };
    // Fills a struct of the caller's, because key objects cannot be copied.
    static void LoadKeys(Keys &keys) {
        LoadDer(keys.full, KeyInfoRSAPrivateBER, "key.der");
        LoadModExp(keys.modexp);
        LoadDer(keys.pub, KeyInfoRSAPublicBER, "pub.der");
    }

    // What "openssl pkeyutl" with options makes of input; empty (after a
    // failure) when it fails.
    static Bytes Pkeyutl(const std::string &options, const Bytes &input) {
        dir_->Write("pkeyutl.in", input);
        // The file names are the same for each call, so an old result is removed first. A command
        // that wrote nothing could otherwise pass with the output of the last one.
        std::remove(File("pkeyutl.out").c_str());
        const int status =
            kittest::Run("openssl pkeyutl " + options + " -in " + File("pkeyutl.in") + " -out " + File("pkeyutl.out"));
        // The failure is recorded here. The empty result then makes comparisons in the caller fail
        // as well, but does not stop it.
        EXPECT_EQ(0, status) << options;
        return status == 0 ? dir_->Read("pkeyutl.out") : Bytes{};
    }

    // Shared by the tests of the suite, which reuse names such as "data" and "sig" in it. Each
    // test must write those files before it reads them.
    static ScratchDir *dir_;
};

ScratchDir *RsaTest::dir_ = nullptr;

// Two digests with two forms of the private key make four signatures for openssl to check. The
// short form has no primes, so the toolkit has to sign with the modulus and private exponent
// alone.
TEST_F(RsaTest, ToolkitSignaturesVerifyWithOpenssl) {
    Key full, modexp;
    LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
    LoadModExp(modexp);
    const Bytes data = FromText("to be signed: the TBS part of a certificate");
    dir_->Write("data", data);
    struct Case {
        B_ALG_INFO_TYPE selector;
        const char *digest;
    };
    for (const Case &c : {Case{AlgInfoMD5WithRSA, "-md5"}, Case{AlgInfoSHA1WithRSA, "-sha1"}}) {
        // The loop goes over the bare handles because the holders cannot be copied into a list.
        // They still own the objects.
        for (B_KEY_OBJ key : {full.obj, modexp.obj}) {
            const Bytes sig = Sign(c.selector, key, data);
            // A signature is as long as the modulus: 1024 bits are 128 bytes.
            ASSERT_EQ(128u, sig.size());
            dir_->Write("sig", sig);
            std::string text;
            EXPECT_EQ(0, kittest::Run(std::string("openssl dgst ") + c.digest + " -verify " + File("pub.pem") +
                                          " -signature " + File("sig") + " " + File("data"),
                                      &text))
                << text;
            EXPECT_NE(std::string::npos, text.find("Verified OK")) << text;
        }
    }
    // openssl has no MD2: recover the DigestInfo and compare it with the
    // toolkit's MD2 digest.
    const Bytes sig = Sign(AlgInfoMD2WithRSA, full, data);
    // With -verifyrecover, openssl undoes the RSA step and the padding and writes out the bytes
    // that were signed, without needing to know their digest.
    const Bytes info = Pkeyutl("-verifyrecover -pubin -inkey " + File("pub.pem"), sig);
    Alg md2(AlgInfoMD2);
    ASSERT_EQ(B_OK, B_DigestInit(md2, nullptr, AllMethods(), nullptr));
    ASSERT_EQ(B_OK, B_DigestUpdate(md2, data.data(), static_cast<unsigned int>(data.size()), nullptr));
    unsigned char digest[16];
    unsigned int len;
    ASSERT_EQ(B_OK, B_DigestFinal(md2, digest, &len, sizeof(digest), nullptr));
    // The first 18 bytes are the DER in front of the digest. Its outer length, hex 20 or 32,
    // covers 14 bytes naming MD2, 2 bytes of header and the 16 bytes of the digest.
    EXPECT_EQ("3020300c06082a864886f70d020205000410" + ToHex(digest, 16), ToHex(info));
    EXPECT_EQ(B_OK, Verify(AlgInfoMD2WithRSA, full, data, sig));
    // The padding is sound but the block names another digest, so this is a signature that does
    // not match and not one of bad format.
    EXPECT_EQ(B_ERR_SIGNATURE, Verify(AlgInfoMD5WithRSA, full, data, sig));
}

TEST_F(RsaTest, OpensslSignaturesVerifyWithToolkit) {
    Key pub;
    LoadDer(pub, KeyInfoRSAPublicBER, "pub.der");
    const Bytes data = FromText("signed by openssl");
    dir_->Write("data", data);
    ASSERT_EQ(0, kittest::Run("openssl dgst -sha1 -sign " + File("key.pem") + " -out " +
                              File("sig") + " " + File("data")));
    Bytes sig = dir_->Read("sig");
    EXPECT_EQ(B_OK, Verify(AlgInfoSHA1WithRSA, pub, data, sig));

    // Mismatches: other data, another digest, a changed signature.
    EXPECT_EQ(B_ERR_SIGNATURE, Verify(AlgInfoSHA1WithRSA, pub, FromText("signed by openssL"), sig));
    // The data is right this time. The recovered block names SHA-1, which is enough for the MD5
    // check to fail.
    EXPECT_EQ(B_ERR_SIGNATURE, Verify(AlgInfoMD5WithRSA, pub, data, sig));
    Bytes flipped = sig;
    // One changed bit alters the whole recovered block, so the padding is already wrong. That is
    // why the status tells of the format and not of a mismatch.
    flipped[60] ^= 0x01;
    EXPECT_EQ(B_ERR_SIGNATURE_FORMAT, Verify(AlgInfoSHA1WithRSA, pub, data, flipped));
    // Malformed blocks: wrong length, not below the modulus, not type 1.
    EXPECT_EQ(B_ERR_SIGNATURE_FORMAT, Verify(AlgInfoSHA1WithRSA, pub, data, Bytes(sig.begin(), sig.end() - 1)));
    EXPECT_EQ(B_ERR_SIGNATURE_FORMAT, Verify(AlgInfoSHA1WithRSA, pub, data, Bytes(128, 0xff)));
    // Zero is below the modulus, but any power of it is zero again, so the recovered block lacks
    // the type 1 mark.
    EXPECT_EQ(B_ERR_SIGNATURE_FORMAT, Verify(AlgInfoSHA1WithRSA, pub, data, Bytes(128, 0x00)));

    // A well-formed type 1 block over bytes that are no DigestInfo.
    const Bytes raw_sig = Pkeyutl("-sign -inkey " + File("key.pem"), FromText("thirty-six bytes of something else!!"));
    // An empty signature would be refused for its length, and the next check would then not reach
    // the content of the block.
    ASSERT_FALSE(raw_sig.empty());
    EXPECT_EQ(B_ERR_SIGNATURE, Verify(AlgInfoSHA1WithRSA, pub, data, raw_sig));

    // The same check with the private key's public half.
    Key full;
    LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
    // A full private key also holds the public exponent, so it can verify. A key with the modulus
    // and private exponent alone cannot.
    EXPECT_EQ(B_OK, Verify(AlgInfoSHA1WithRSA, full, data, sig));
}

TEST_F(RsaTest, PrivateBlockType1IsRecoveredByOpensslAndTheToolkit) {
    Keys keys;
    LoadKeys(keys);
    Key &full = keys.full, &modexp = keys.modexp, &pub = keys.pub;
    const Bytes block = FromText("a 36-byte block, MD5 and SHA-1 long.");
    // 16 bytes of MD5 and 20 of SHA-1. Such a block is signed as it stands, with no DigestInfo
    // around it.
    ASSERT_EQ(36u, block.size());
    for (B_KEY_OBJ key : {full.obj, modexp.obj}) {
        Alg alg(AlgInfoRSAPrivatePKCS1);
        Bytes sig;
        // The output is longer than the input, so extra room is needed: 36 + 128 bytes are offered
        // and 128 are used.
        ASSERT_EQ(B_OK, Crypt(true, alg, key, block, &sig, 128));
        ASSERT_EQ(128u, sig.size());
        EXPECT_EQ(block, Pkeyutl("-verifyrecover -pubin -inkey " + File("pub.pem"), sig));
        // The certificate check's way back: public decryption.
        Alg check(AlgInfoRSAPKCS1);
        Bytes back;
        // No extra room is needed on the way back, where 128 bytes shrink to 36.
        ASSERT_EQ(B_OK, Crypt(false, check, pub, sig, &back, 0));
        EXPECT_EQ(block, back);
    }
}

TEST_F(RsaTest, OpensslEncryptionDecryptsWithToolkitAndBack) {
    Keys keys;
    LoadKeys(keys);
    Key &full = keys.full, &modexp = keys.modexp, &pub = keys.pub;
    const Bytes secret = FromText("pre-master secret: 48 bytes of keying material..");
    const Bytes ct = Pkeyutl("-encrypt -pubin -inkey " + File("pub.pem"), secret);
    ASSERT_EQ(128u, ct.size());
    for (B_KEY_OBJ key : {full.obj, modexp.obj}) {
        Alg alg(AlgInfoRSAPrivatePKCS1);
        Bytes plain;
        ASSERT_EQ(B_OK, Crypt(false, alg, key, ct, &plain, 0));
        EXPECT_EQ(secret, plain);
        // A buffer one byte short is refused.
        Alg again(AlgInfoRSAPrivatePKCS1);
        ASSERT_EQ(B_OK, B_DecryptInit(again, key, AllMethods(), nullptr));
        unsigned int len = 0;
        // Update takes the input with no output buffer at all and still succeeds. The plaintext
        // therefore comes out in Final, and that is where the room is checked.
        ASSERT_EQ(B_OK, B_DecryptUpdate(again, nullptr, &len, 0, ct.data(), 128, nullptr, nullptr));
        // The secret has 48 bytes.
        unsigned char small[47];
        EXPECT_EQ(B_ERR_OUTPUT_LEN, B_DecryptFinal(again, small, &len, sizeof(small), nullptr, nullptr));
    }

    // Toolkit encryption (block type 2) decrypted by openssl.
    Alg enc(AlgInfoRSAPKCS1);
    Bytes ours;
    // Type 2 padding is random, so the ciphertext differs from run to run. The test decrypts it
    // and does not compare it with a fixed value.
    ASSERT_EQ(B_OK, Crypt(true, enc, pub, secret, &ours, 128));
    ASSERT_EQ(128u, ours.size());
    EXPECT_EQ(secret, Pkeyutl("-decrypt -inkey " + File("key.pem"), ours));

    // Garbage does not decrypt.
    Alg bad(AlgInfoRSAPrivatePKCS1);
    // The modulus has its top bit set and this block starts with hex 42, so its value is below the
    // modulus. The padding check is what has to refuse it.
    Bytes junk(128, 0x42), out;
    EXPECT_EQ(B_ERR_PADDING, Crypt(false, bad, full, junk, &out, 0));
}

// The raw forms add no padding, so the input must be exactly as long as the modulus and smaller in
// value.
TEST_F(RsaTest, RawRsaRoundTripsAndRefusesValuesAboveTheModulus) {
    Keys keys;
    LoadKeys(keys);
    Key &full = keys.full, &modexp = keys.modexp, &pub = keys.pub;
    Bytes block(128);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i + 1);
    // A zero first byte keeps the value below the modulus. It also checks that decryption gives
    // back the full 128 bytes and does not drop the leading zero.
    block[0] = 0x00;
    Alg enc(AlgInfoRSARaw);
    Bytes ct;
    ASSERT_EQ(B_OK, Crypt(true, enc, pub, block, &ct, 0));
    ASSERT_EQ(128u, ct.size());
    for (B_KEY_OBJ key : {full.obj, modexp.obj}) {
        Alg dec(AlgInfoRSAPrivateRaw);
        Bytes back;
        ASSERT_EQ(B_OK, Crypt(false, dec, key, ct, &back, 0));
        EXPECT_EQ(block, back);
    }
    Alg too_big(AlgInfoRSARaw);
    Bytes out;
    // The length is right here, so the status is about the value. The shorter input below gets the
    // one about length.
    EXPECT_EQ(B_ERR_INPUT_DATA, Crypt(true, too_big, pub, Bytes(128, 0xff), &out, 0));
    Alg too_short(AlgInfoRSARaw);
    // The one extra byte brings the room to 128, so the short input is the only reason left for
    // the refusal.
    EXPECT_EQ(B_ERR_INPUT_LEN, Crypt(true, too_short, pub, Bytes(127, 0x01), &out, 1));
}

TEST_F(RsaTest, KeyFormsRoundTripWithOpensslsEncodings) {
    Key full;
    LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
    void *info = nullptr;
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPrivateBER));
    // The encodings must agree byte for byte, so the toolkit has to write the same structure and
    // the same number forms as openssl.
    EXPECT_EQ(ToHex(dir_->Read("key.der")), ToHex(BytesOf(*static_cast<ITEM *>(info))));
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPublicBER));
    EXPECT_EQ(ToHex(dir_->Read("pub.der")), ToHex(BytesOf(*static_cast<ITEM *>(info))));
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPublic));
    const auto *pub = static_cast<B_RSA_KEY *>(info);
    EXPECT_EQ(128u, pub->modulus.len);
    // DER puts a zero byte before a number whose top bit is set. The item must come without it,
    // hence 128 bytes and a first byte that is not zero.
    EXPECT_NE(0, pub->modulus.data[0]);
    EXPECT_EQ("010001", ToHex(BytesOf(pub->exponent)));

    // The eight items load into a new key that encodes the same.
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPrivate));
    Key copy;
    // The items go from one key straight into the other, so full must still be alive here.
    ASSERT_EQ(B_OK, B_SetKeyInfo(copy, KeyInfoRSAPrivate, info));
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, copy, KeyInfoRSAPrivateBER));
    EXPECT_EQ(ToHex(dir_->Read("key.der")), ToHex(BytesOf(*static_cast<ITEM *>(info))));

    // A public key has no private forms; a modulus-and-exponent key no public ones.
    Key public_only, modexp;
    LoadDer(public_only, KeyInfoRSAPublicBER, "pub.der");
    LoadModExp(modexp);
    EXPECT_EQ(B_ERR_KEY_INFO, B_GetKeyInfo(&info, public_only, KeyInfoRSAPrivate));
    EXPECT_EQ(B_ERR_KEY_INFO, B_GetKeyInfo(&info, public_only, KeyInfoRSAPrivateBER));
    EXPECT_EQ(B_ERR_KEY_INFO, B_GetKeyInfo(&info, modexp, KeyInfoRSAPublic));
    EXPECT_EQ(B_ERR_KEY_INFO, B_GetKeyInfo(&info, modexp, KeyInfoRSAPublicBER));
    Alg sign(AlgInfoSHA1WithRSA);
    // The algorithm and the methods are fine; the key lacks the half that this operation needs.
    // The verifying case below is the reverse.
    EXPECT_EQ(B_ERR_WRONG_KEY, B_SignInit(sign, public_only, AllMethods(), nullptr));
    Alg verify(AlgInfoSHA1WithRSA);
    EXPECT_EQ(B_ERR_WRONG_KEY, B_VerifyInit(verify, modexp, AllMethods(), nullptr));
}

TEST_F(RsaTest, MalformedAndInconsistentKeysAreRefused) {
    Bytes der = dir_->Read("key.der");
    Bytes trailing = der;
    // The key itself is whole, so this is refused only if the decoder checks that nothing follows
    // it.
    trailing.push_back(0);
    // The outer DER length now promises five bytes more than there are.
    Bytes truncated(der.begin(), der.end() - 5);
    for (Bytes *bad : {&trailing, &truncated}) {
        Key key;
        ITEM item = ItemOf(*bad);
        EXPECT_EQ(B_ERR_KEY_DATA, B_SetKeyInfo(key, KeyInfoRSAPrivateBER, &item));
        // Nothing was kept: the key takes a good form afterwards.
        ITEM good = ItemOf(der);
        EXPECT_EQ(B_OK, B_SetKeyInfo(key, KeyInfoRSAPrivateBER, &good));
    }
    Bytes spki = dir_->Read("pub.der");
    Key wrong_form;
    ITEM spki_item = ItemOf(spki);
    // This is valid DER, but it holds a public key where a private one is asked for.
    EXPECT_EQ(B_ERR_KEY_DATA, B_SetKeyInfo(wrong_form, KeyInfoRSAPrivateBER, &spki_item));

    Key full;
    LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
    void *info = nullptr;
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPrivate));
    // Copies the struct but not the bytes, so the items still point to what full gave out. Only
    // the second prime is replaced, by a vector of this test's.
    B_RSA_PRIVATE_KEY items = *static_cast<B_RSA_PRIVATE_KEY *>(info);
    Bytes other_prime = BytesOf(items.prime2);
    // Changing bit 1 moves the number by 2 and keeps it odd. A check for oddness would let it
    // pass, so the primes have to be compared with the rest of the key.
    other_prime.back() ^= 2;
    items.prime2 = ItemOf(other_prime);
    Key inconsistent;
    EXPECT_EQ(B_ERR_KEY_DATA, B_SetKeyInfo(inconsistent, KeyInfoRSAPrivate, &items));

    // 128 bytes of hex 80 give a number of full length that is even, while the exponent is a usual
    // one.
    Bytes even(128, 0x80);
    Bytes e = FromHex("010001");
    B_RSA_KEY even_key{ItemOf(even), ItemOf(e)};
    Key even_modulus;
    EXPECT_EQ(B_ERR_KEY_DATA, B_SetKeyInfo(even_modulus, KeyInfoRSAPublic, &even_key));
}

TEST_F(RsaTest, PrivateKeyBytesAreWipedBeforeTheirBlocksAreFreed) {
    // Kept in an ordinary vector, whose memory does not go through the toolkit's callbacks.
    // Freeing it therefore never counts as a hit.
    Bytes exponent;
    {
        Key full;
        LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
        void *info = nullptr;
        ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPrivate));
        exponent = BytesOf(static_cast<B_RSA_PRIVATE_KEY *>(info)->privateExponent);
    }
    // Starts after the first key is gone, since that key was needed to learn the pattern. Blocks
    // freed from here on are searched.
    ScopedWatch watch(exponent);
    {
        // The block closes before the hits are read, because blocks the keys hold are freed when
        // they are destroyed and a count taken earlier would miss them.
        Key full, modexp;
        LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
        LoadModExp(modexp);
        void *info = nullptr;
        // Asking for these forms makes the toolkit write the private exponent out again, and those
        // copies have to be wiped as well.
        ASSERT_EQ(B_OK, B_GetKeyInfo(&info, full, KeyInfoRSAPrivateBER));
        ASSERT_EQ(B_OK, B_GetKeyInfo(&info, modexp, KeyInfoRSAPrivateModExp));
        const Bytes data = FromText("x");
        Sign(AlgInfoSHA1WithRSA, modexp, data);
        Sign(AlgInfoMD5WithRSA, full, data);
    }
    // A hit needs the whole exponent in one run and in the byte order of the item.
    EXPECT_EQ(0, watch.Hits());
}

TEST_F(RsaTest, SizesAreCheckedBeforeWriting) {
    Key full;
    LoadDer(full, KeyInfoRSAPrivateBER, "key.der");
    Alg sign(AlgInfoSHA1WithRSA);
    ASSERT_EQ(B_OK, B_SignInit(sign, full, AllMethods(), nullptr));
    // The fill value shows whether the refused Final wrote anything to the buffer.
    Bytes sig(128, 0xee);
    unsigned int len = 0;
    EXPECT_EQ(B_ERR_OUTPUT_LEN, B_SignFinal(sign, sig.data(), &len, 127, nullptr, nullptr));
    EXPECT_EQ(Bytes(128, 0xee), sig);

    // Block type 1 takes at most k - 11 bytes.
    Alg enc(AlgInfoRSAPrivatePKCS1);
    Bytes out;
    // The modulus has k = 128 bytes, so 117 is the longest input. The 11 extra bytes make the room
    // exactly 128.
    EXPECT_EQ(B_OK, Crypt(true, enc, full, Bytes(117, 1), &out, 11));
    Alg too_long(AlgInfoRSAPrivatePKCS1);
    // 118 + 10 also gives a room of 128, so the input length is what is refused and not the output
    // size.
    EXPECT_EQ(B_ERR_INPUT_LEN, Crypt(true, too_long, full, Bytes(118, 1), &out, 10));
    // Decryption takes exactly k bytes.
    Alg dec(AlgInfoRSAPrivatePKCS1);
    EXPECT_EQ(B_ERR_INPUT_LEN, Crypt(false, dec, full, Bytes(127, 1), &out, 0));
    Alg overflow(AlgInfoRSAPrivatePKCS1);
    ASSERT_EQ(B_OK, B_DecryptInit(overflow, full, AllMethods(), nullptr));
    Bytes in(129, 1);
    // One byte more than the modulus has. Update refuses it at once and does not leave it to
    // Final.
    EXPECT_EQ(B_ERR_INPUT_LEN, B_DecryptUpdate(overflow, nullptr, &len, 0, in.data(), 129, nullptr, nullptr));
}

int CancelAfter(void *handle) {
    int *calls = static_cast<int *>(handle);
    // Lets the first three calls go on and asks to stop from the fourth, so the cancelling happens
    // in the middle of the work.
    return ++*calls > 3 ? 1 : 0;
}

TEST_F(RsaTest, GeneratedKeysPassOpensslsCheck) {
    Alg random(AlgInfoMD5Random);
    ASSERT_EQ(B_OK, B_RandomInit(random, AllMethods(), nullptr));
    unsigned char seed[64] = {1, 2, 3};
    ASSERT_EQ(B_OK, B_RandomUpdate(random, seed, sizeof(seed), nullptr));

    unsigned char f4[] = {0x01, 0x00, 0x01};
    B_RSA_KEYGEN_PARAMS params{1024, {f4, sizeof(f4)}};
    Alg gen(AlgInfoRSAKeyGen, &params);
    // Lists just what generation with a random object uses. No separate RSA encryption or digest
    // methods are needed to make a key.
    const B_ALGORITHM_METHOD *const list[] = {&MethodMD5Random, &MethodRSAKeyGen, nullptr};
    ASSERT_EQ(B_OK, B_GenerateInit(gen, list, nullptr));
    Key pub, priv;
    ASSERT_EQ(B_OK, B_GenerateKeypair(gen, pub, priv, random, nullptr));

    void *info = nullptr;
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, priv, KeyInfoRSAPrivateBER));
    ScratchDir dir;
    dir.Write("gen.der", BytesOf(*static_cast<ITEM *>(info)));
    std::string text;
    // With -check, openssl tests that the primes, exponents and modulus of the key fit together.
    // The exit status and the text are both looked at.
    EXPECT_EQ(0, kittest::Run("openssl rsa -inform DER -in " + dir.File("gen.der") + " -check -noout", &text));
    EXPECT_NE(std::string::npos, text.find("RSA key ok")) << text;

    // The public key object holds the same public key.
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, priv, KeyInfoRSAPublicBER));
    // Copied at once, because info is used again for the public key object.
    const Bytes from_private = BytesOf(*static_cast<ITEM *>(info));
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, pub, KeyInfoRSAPublicBER));
    EXPECT_EQ(from_private, BytesOf(*static_cast<ITEM *>(info)));
    ASSERT_EQ(B_OK, B_GetKeyInfo(&info, pub, KeyInfoRSAPublic));
    EXPECT_EQ(128u, static_cast<B_RSA_KEY *>(info)->modulus.len);
    EXPECT_EQ("010001", ToHex(BytesOf(static_cast<B_RSA_KEY *>(info)->exponent)));

    // It signs what it verifies.
    const Bytes data = FromText("request info");
    // Signing with one generated object and verifying with the other shows that the two hold
    // halves of the same pair.
    EXPECT_EQ(B_OK, Verify(AlgInfoMD5WithRSA, pub, data, Sign(AlgInfoMD5WithRSA, priv, data)));
    // Filled keys are not filled again.
    EXPECT_EQ(B_ERR_KEY_ALREADY_SET, B_GenerateKeypair(gen, pub, priv, random, nullptr));
}

TEST_F(RsaTest, KeyGenerationChecksItsParametersAndCanBeCancelled) {
    unsigned char f4[] = {0x01, 0x00, 0x01};
    unsigned char even[] = {0x01, 0x00, 0x00};
    // 256 bits are refused, while another test here generates a key of 512.
    B_RSA_KEYGEN_PARAMS small{256, {f4, sizeof(f4)}};
    // An RSA public exponent must be odd, and this one ends in a zero byte. The size of 1024 is
    // accepted elsewhere, so the exponent is at fault.
    B_RSA_KEYGEN_PARAMS even_e{1024, {even, sizeof(even)}};
    Alg refused;
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoRSAKeyGen, &small));
    EXPECT_EQ(B_ERR_ALGORITHM_PARAMS, B_SetAlgorithmInfo(refused, AlgInfoRSAKeyGen, &even_e));

    B_RSA_KEYGEN_PARAMS params{2048, {f4, sizeof(f4)}};
    Alg gen(AlgInfoRSAKeyGen, &params);
    const B_ALGORITHM_METHOD *const random_only[] = {&MethodMD5Random, nullptr};
    EXPECT_EQ(B_ERR_METHOD_MISSING, B_GenerateInit(gen, random_only, nullptr));
    ASSERT_EQ(B_OK, B_GenerateInit(gen, AllMethods(), nullptr));
    Key pub, priv;
    Alg not_random(AlgInfoMD5);
    // The MD5 object is a valid algorithm object but no random generator. The key objects stay
    // empty and serve for the next call.
    EXPECT_EQ(B_ERR_RANDOM_OBJECT, B_GenerateKeypair(gen, pub, priv, not_random, nullptr));
    int calls = 0;
    // The callback gets the address of calls as its handle and counts in it.
    B_SURRENDER_CTX cancel{CancelAfter, &calls, nullptr};
    EXPECT_EQ(B_ERR_CANCELLED, B_GenerateKeypair(gen, pub, priv, nullptr, &cancel));
    void *info = nullptr;
    // A cancelled generation must leave nothing behind in the private key object.
    EXPECT_EQ(B_ERR_KEY_INFO, B_GetKeyInfo(&info, priv, KeyInfoRSAPrivate));
}

TEST_F(RsaTest, A512BitKeySignsAtMost53Bytes) {
    unsigned char f4[] = {0x01, 0x00, 0x01};
    B_RSA_KEYGEN_PARAMS params{512, {f4, sizeof(f4)}};
    Alg gen(AlgInfoRSAKeyGen, &params);
    ASSERT_EQ(B_OK, B_GenerateInit(gen, AllMethods(), nullptr));
    Key pub, priv;
    // Neither a random object nor a cancel callback is given, and generation must work without
    // them.
    ASSERT_EQ(B_OK, B_GenerateKeypair(gen, pub, priv, nullptr, nullptr));
    Alg ok(AlgInfoRSAPrivatePKCS1);
    Bytes sig;
    // 512 bits are k = 64 bytes, and 64 - 11 leaves 53 for the input. The room is 53 + 11 = 64.
    ASSERT_EQ(B_OK, Crypt(true, ok, priv, Bytes(53, 7), &sig, 11));
    EXPECT_EQ(64u, sig.size());
    Alg too_long(AlgInfoRSAPrivatePKCS1);
    // Again 54 + 10 = 64, so the refusal comes from the input being a byte too long.
    EXPECT_EQ(B_ERR_INPUT_LEN, Crypt(true, too_long, priv, Bytes(54, 7), &sig, 10));
}

}  // namespace
}  // namespace kittest
