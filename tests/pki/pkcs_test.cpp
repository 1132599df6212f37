// RSA key formats, signatures, certification requests and PKCS #5
// encryption, checked against keys, certificates and encrypted keys made by
// the openssl command line and against what it reads back from us.
#include "pkcs.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "asn_holders.h"
#include "hex_text.h"
#include "asn_values.h"
#include "der_builder.h"
#include "kitcallbacks.h"
#include "oid.h"
#include "suite_setup.h"

namespace {

using Bytes = std::vector<uint8_t>;

using asn_holders::Tree;

// The destroy call wants the address of the handle, so it gets the address of the by-value
// parameter. unique_ptr skips the deleter for a null key, as after a failed creation.
struct KeyDeleter {
    void operator()(B_KEY_OBJ key) const { B_DestroyKeyObject(&key); }
};
using Key = std::unique_ptr<B_KeyObject, KeyDeleter>;

struct AlgorithmDeleter {
    void operator()(B_ALGORITHM_OBJ object) const { B_DestroyAlgorithmObject(&object); }
};
using Algorithm = std::unique_ptr<B_AlgorithmObject, AlgorithmDeleter>;

using asn_holders::Buffer;
using asn_holders::view;
// Overload for text, next to the one from asn_holders. The result borrows the string's bytes, so
// the string must outlive every use of the buffer; a temporary string would leave it dangling. The
// const_cast is there because ASNBuffer holds a non-const pointer.
ASNBuffer view(const std::string &text) {
    return ASNBuffer{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(text.data())), 0};
}

Tree new_tree() {
    ASNNode *node = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns void and can't be used in a function that
    // returns a value. A failure is recorded and the caller gets a null holder.
    EXPECT_EQ(ASNNewNode(&node), 0);
    return Tree(node);
}

Key new_key() {
    B_KEY_OBJ key = nullptr;
    EXPECT_EQ(B_CreateKeyObject(&key), 0);
    return Key(key);
}

// Decodes bytes that must outlive the tree.
Tree decode(const Bytes &bytes) {
    // A decoding error is recorded but the tree is still returned, so the caller's next check runs
    // on whatever was built.
    Tree tree = new_tree();
    EXPECT_EQ(ASNDecodeBER(view(bytes), tree.get()), 0);
    return tree;
}

// The encoder fills a Buffer holder, and the caller gets a separate vector that doesn't depend on
// the node or the holder.
Bytes der(ASNNode *node) {
    Buffer out;
    EXPECT_EQ(ASNEncodeDER(node, &out.b), 0);
    return out.bytes();
}

// Turns digit pairs into bytes and skips spaces between them: "30 0D" gives 0x30, 0x0D. A space
// inside a pair would break the pairing, a single digit left at the end is ignored, and stoul
// throws when a pair doesn't start with a digit.
Bytes hex_bytes(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Upper-case hex, so that it can be compared as text with what "openssl rsa -modulus" prints.
// Gives an empty string when the key has no RSA public part, and the failed EXPECT has then
// already been recorded.
std::string modulus_hex(B_KEY_OBJ key) {
    void *info = nullptr;
    EXPECT_EQ(B_GetKeyInfo(&info, key, KeyInfoRSAPublic), 0);
    if (!info) return "";
    const ITEM &m = static_cast<B_RSA_KEY *>(info)->modulus;
    return hex_text::upper(m.data, m.len);
}

using der_builder::concat;
using der_builder::tlv;

// Exit status and standard output (with standard error) of a shell command.
std::pair<int, std::string> shell(const std::string &command) {
    std::string output;
    // The redirection binds to the last simple command of the string. A chain joined with && must
    // be put in parentheses by the caller, or the error text of its earlier steps is lost.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, output};
    char chunk[4096];
    // Reads to end of file before pclose, so the child can write all its output without hitting a
    // closed pipe.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    // pclose returns a wait status, not the bare exit code, so callers compare it with 0 and with
    // no other value. A popen failure gives -1, which also counts as failure.
    return {pclose(pipe), output};
}

// A file that can't be opened gives an empty vector and no error; the test then fails later, when
// it decodes or compares the bytes.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes) {
    // The stream is flushed and closed when the function returns, so an openssl process started
    // next sees the whole file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An RSA key pair made by the toolkit.
Key generate_key(unsigned bits) {
    // Held by the smart pointer before anything else is done with it, so it is destroyed on return
    // whatever the later calls report.
    Algorithm generator;
    {
        B_ALGORITHM_OBJ object = nullptr;
        EXPECT_EQ(B_CreateAlgorithmObject(&object), 0);
        generator.reset(object);
    }
    // The public exponent 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1.
    uint8_t exponent[] = {1, 0, 1};
    const B_RSA_KEYGEN_PARAMS params = {bits, {exponent, sizeof exponent}};
    EXPECT_EQ(B_SetAlgorithmInfo(generator.get(), AlgInfoRSAKeyGen, &params), 0);
    // The method list ends with a null pointer, which marks its end in place of a count.
    const B_ALGORITHM_METHOD *const methods[] = {&MethodRSAKeyGen, nullptr};
    EXPECT_EQ(B_GenerateInit(generator.get(), methods, nullptr), 0);
    // The public object is dropped on return. The private one is enough for the tests, since
    // modulus_hex and the public key encoders take it too.
    Key pub = new_key(), priv = new_key();
    EXPECT_EQ(B_GenerateKeypair(generator.get(), pub.get(), priv.get(), nullptr, nullptr), 0);
    return priv;
}

// Returns a generator that is ready to draw from: the algorithm is set first, then initialised
// with its method. The object keeps its state between draws, so a test that needs two different
// salts passes the same object twice.
Algorithm new_random() {
    B_ALGORITHM_OBJ object = nullptr;
    EXPECT_EQ(B_CreateAlgorithmObject(&object), 0);
    Algorithm random(object);
    EXPECT_EQ(B_SetAlgorithmInfo(object, AlgInfoMD5Random, nullptr), 0);
    const B_ALGORITHM_METHOD *const methods[] = {&MethodMD5Random, nullptr};
    EXPECT_EQ(B_RandomInit(object, methods, nullptr), 0);
    return random;
}

// Drops the last child of a node.
void drop_last_child(ASNNode *node) {
    // slot is the address of the link that leads to the last child, either firstChild or a
    // nextSibling. Clearing that link therefore works for a single child as well. The node must
    // have at least one child, since the loop reads through the first link without a test.
    ASNNode **slot = &node->firstChild;
    while ((*slot)->nextSibling) slot = &(*slot)->nextSibling;
    ASNFreeNode(*slot);
    *slot = nullptr;
}

// Keys, certificates and an encrypted key written by the openssl command
// line once for the process, and two toolkit keys.
struct Fixtures {
    // Unique directory made by mkdtemp; the tests write their own files here too, beside those of
    // openssl, so a new test must not reuse a name from the script below.
    std::string dir;
    std::string modulus;   // of key.pem, upper-case hex
    std::string pbe_flags; // provider options PBE-MD5-DES needs, or "-" when unsupported
    Key generated;         // 1024 bits, made by the toolkit
    Key small;             // 512 bits

    Fixtures() {
        // Done before the first toolkit call, which comes further down when the two keys are
        // generated.
        KitInstallCallbacks();
        dir = testing::TempDir() + "pkcs_XXXXXX";
        // mkdtemp replaces the six X characters in place. If it fails, modulus stays empty and
        // both toolkit keys stay null, which the non-empty check on modulus in the key format test
        // catches.
        if (!mkdtemp(dir.data())) return;
        // One && chain, so the first failing step stops the rest. The same RSA key is written as
        // PKCS #1, PKCS #8 and public key, and it signs both certificates; that is why one modulus
        // can be expected from all of them.
        const std::string script =
            "cd " + dir + " && openssl genrsa -out key.pem 1024 && "
            "openssl rsa -in key.pem -traditional -outform DER -out key1.der && "
            "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key8.der && "
            "openssl pkey -in key.pem -pubout -out pub.pem && "
            "openssl pkey -in key.pem -pubout -outform DER -out pub.der && "
            "openssl req -x509 -new -key key.pem -sha1 -subj /CN=Sha1 -days 1 -outform DER -out sha1.der && "
            "openssl req -x509 -new -key key.pem -md5 -subj /CN=Md5 -days 1 -outform DER -out md5.der";
        // The parentheses make a subshell, so that the redirection added by shell() covers the
        // whole chain and a failure shows the message of the step that caused it.
        auto [status, output] = shell("(" + script + ")");
        if (status != 0) ADD_FAILURE() << output;
        auto [ms, mod] = shell("openssl rsa -in " + dir + "/key.pem -noout -modulus");
        // "Modulus=" is 8 characters long. For "Modulus=C0FF\n" the newline is at index 12, so 12
        // - 8 = 4 characters are taken from index 8, giving "C0FF". Any other output leaves
        // modulus empty.
        if (ms == 0 && mod.rfind("Modulus=", 0) == 0) modulus = mod.substr(8, mod.find('\n') - 8);
        pbe_flags = "-";
        // Tries the plain command first, then with the legacy provider loaded. The first set of
        // options that works leaves enc.der behind and is kept, since openssl needs the same
        // options to read our file. An empty pbe_flags thus means that no options are needed.
        for (const std::string flags : {"", "-provider legacy -provider default"}) {
            if (shell("openssl pkcs8 -topk8 -v1 PBE-MD5-DES " + flags + " -in " + dir +
                      "/key.pem -passout pass:secret -outform DER -out " + dir + "/enc.der")
                    .first == 0) {
                pbe_flags = flags;
                break;
            }
        }
        generated = generate_key(1024);
        small = generate_key(512);
    }
    // Runs at process exit, because the object is a function-local static, and removes the files
    // of openssl and of the tests together.
    ~Fixtures() { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }
    Bytes file(const std::string &name) const { return read_file(path(name)); }
};

// Built on the first call and shared from then on, so the openssl commands and the key generation
// run once however many tests ask for it.
Fixtures &fixtures() {
    static Fixtures f;
    return f;
}

class PkcsTest : public qeltest::SharedSetUpTest<PkcsTest> {
public:
    // Touching the shared object here moves the slow key generation out of the first test body.
    static void PrepareSuite() { fixtures(); }
protected:
    Fixtures &fx = fixtures();

    // The key of key.pem loaded from openssl's PKCS #1 DER.
    Key openssl_key() {
        // Declared before the tree that points into it, so the tree is destroyed first and its
        // nodes don't outlive their bytes.
        const Bytes bytes = fx.file("key1.der");
        Tree tree = decode(bytes);
        Key key = new_key();
        EXPECT_EQ(PKCS1DecodePrivateKey(tree.get(), key.get()), 0);
        return key;
    }
};

// ---- Key formats ---------------------------------------------------------------

TEST_F(PkcsTest, ReadsOpensslKeysAndWritesTheSameBytes) {
    // Stops here with a clear cause when the openssl setup failed, instead of comparing empty
    // files.
    ASSERT_FALSE(fx.modulus.empty());
    const Bytes pkcs1 = fx.file("key1.der"), pkcs8 = fx.file("key8.der"), spki = fx.file("pub.der");

    Tree tree1 = decode(pkcs1);
    Key key1 = new_key();
    ASSERT_EQ(PKCS1DecodePrivateKey(tree1.get(), key1.get()), 0);
    EXPECT_EQ(modulus_hex(key1.get()), fx.modulus);
    uint32_t length = 0;
    EXPECT_EQ(RSAGetModulusLength(key1.get(), &length), 0);
    // 1024 bits / 8 = 128 bytes.
    EXPECT_EQ(length, 128u);

    Tree tree8 = decode(pkcs8);
    Key key8 = new_key();
    ASSERT_EQ(PKCS8DecodePrivateKey(tree8.get(), key8.get()), 0);
    EXPECT_EQ(modulus_hex(key8.get()), fx.modulus);

    // Our encodings of that key are byte for byte openssl's.
    Tree ours1 = new_tree(), ours8 = new_tree();
    // The encoders are crossed on purpose of coverage: the key read from PKCS #8 is written as
    // PKCS #1, and the one read from PKCS #1 as PKCS #8. A number lost by either decoder would
    // show as a difference in the bytes.
    ASSERT_EQ(PKCS1EncodePrivateKey(key8.get(), ours1.get()), 0);
    EXPECT_EQ(der(ours1.get()), pkcs1);
    ASSERT_EQ(PKCS8EncodePrivateKey(key1.get(), ours8.get()), 0);
    const Bytes ours8_der = der(ours8.get());
    EXPECT_EQ(ours8_der, pkcs8);
    // SEQUENCE of 13 bytes: the OID takes 2 + 9 and the NULL takes 2.
    const Bytes algorithm = hex_bytes("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    // ASNGetChild counts from 1, so child 2 is the algorithm that follows the version.
    EXPECT_EQ(der(ASNGetChild(ours8.get(), 2)), algorithm);

    // SubjectPublicKeyInfo around our key bit string.
    Tree info = new_tree();
    // Builds SEQUENCE { SEQUENCE { OID, NULL }, BIT STRING } from the outside in, since each child
    // must exist before it can be filled. X509EncodePublicKey supplies just the BIT STRING, so the
    // caller adds the algorithm around it.
    ASSERT_EQ(ASNMakeSequence(info.get(), 2), 0);
    ASSERT_EQ(ASNMakeSequence(ASNGetChild(info.get(), 1), 2), 0);
    ASSERT_EQ(ASNSetOID(4, ASNGetChild(ASNGetChild(info.get(), 1), 1)), 0);
    ASSERT_EQ(ASNSetNull(ASNGetChild(ASNGetChild(info.get(), 1), 2)), 0);
    ASSERT_EQ(X509EncodePublicKey(key1.get(), ASNGetChild(info.get(), 2)), 0);
    EXPECT_EQ(der(info.get()), spki);
}

// Uses the toolkit's own key, which openssl has not seen before, so agreement can't come from
// echoing back openssl's bytes.
TEST_F(PkcsTest, OpensslReadsOurKeys) {
    B_KEY_OBJ key = fx.generated.get();
    const std::string modulus = modulus_hex(key);
    Tree pkcs1 = new_tree(), pkcs8 = new_tree();
    ASSERT_EQ(PKCS1EncodePrivateKey(key, pkcs1.get()), 0);
    ASSERT_EQ(PKCS8EncodePrivateKey(key, pkcs8.get()), 0);
    write_file(fx.path("ours1.der"), der(pkcs1.get()));
    write_file(fx.path("ours8.der"), der(pkcs8.get()));

    // -check makes openssl test how the numbers of the key fit together, beyond parsing the
    // structure.
    auto [status, output] = shell("openssl rsa -inform DER -in " + fx.path("ours1.der") + " -check -noout");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("RSA key ok"), std::string::npos) << output;
    // The rsa command accepts both the PKCS #1 and the PKCS #8 form, so one command line serves
    // for both files.
    for (const char *name : {"ours1.der", "ours8.der"}) {
        auto [ms, text] = shell("openssl rsa -inform DER -in " + fx.path(name) + " -noout -modulus");
        EXPECT_EQ(text, "Modulus=" + modulus + "\n") << name;
    }
    auto [ps, pkey] = shell("openssl pkey -inform DER -in " + fx.path("ours8.der") + " -noout -text");
    EXPECT_EQ(ps, 0) << pkey;
    // The closing parenthesis is left out of the search text because openssl may print more after
    // the bit count.
    EXPECT_NE(pkey.find("Private-Key: (1024 bit"), std::string::npos) << pkey;
}

TEST_F(PkcsTest, PublicKeyRoundTrips) {
    B_KEY_OBJ key = fx.generated.get();
    Tree rsa = new_tree();
    ASSERT_EQ(PKCS1EncodePublicKey(key, rsa.get()), 0);
    // Modulus and public exponent, although the key object given is a private one.
    EXPECT_EQ(ASNCountChildren(rsa.get()), 2u);
    Key copy = new_key();
    // Decodes the tree the encoder has just built, without a trip through DER; the BIT STRING case
    // below does go through bytes.
    ASSERT_EQ(PKCS1DecodePublicKey(rsa.get(), copy.get()), 0);
    EXPECT_EQ(modulus_hex(copy.get()), modulus_hex(key));

    Tree bits = new_tree();
    ASSERT_EQ(X509EncodePublicKey(key, bits.get()), 0);
    const Bytes encoded = der(bits.get());
    Tree decoded = decode(encoded);
    Key from_bits = new_key();
    ASSERT_EQ(X509DecodePublicKey(decoded.get(), from_bits.get()), 0);
    EXPECT_EQ(modulus_hex(from_bits.get()), modulus_hex(key));

    // One unused bit in the key BIT STRING.
    Bytes unused = encoded;
    // Finds the unused-bits octet, which follows the tag and the length. A 1024-bit key starts 03
    // 81 8D 00: 0x81 announces one more length byte, so the octet is at index 3. With 0x82 two
    // length bytes follow and it is at 4; with a short length it is at 2.
    unused[encoded[1] == 0x81 ? 3 : encoded[1] == 0x82 ? 4 : 2] = 1;
    Tree bad = decode(unused);
    Key rejected = new_key();
    EXPECT_EQ(X509DecodePublicKey(bad.get(), rejected.get()), ASN_E_MALFORMED);
}

TEST_F(PkcsTest, PrivateKeyVersionsAlgorithmsAndForms) {
    const Bytes pkcs1 = fx.file("key1.der"), pkcs8 = fx.file("key8.der");
    {
        Tree tree = decode(pkcs1);
        // Replaces the version 0 that openssl wrote; the rest of the key stays valid, so the
        // version alone causes the refusal.
        ASSERT_EQ(ASNSetInteger(1, tree->firstChild), 0);
        Key key = new_key();
        EXPECT_EQ(PKCS1DecodePrivateKey(tree.get(), key.get()), ASN_E_UNSUPPORTED) << "version 1";
    }
    {
        Tree tree = decode(pkcs1);
        // An RSA private key has the version and eight numbers. Dropping the last one leaves the
        // version and seven.
        drop_last_child(tree.get());
        Key key = new_key();
        EXPECT_EQ(PKCS1DecodePrivateKey(tree.get(), key.get()), ASN_E_ARGUMENT) << "seven INTEGERs";
    }
    // One change per row to a valid key. The lambdas capture nothing, so they convert to plain
    // function pointers. An ASSERT that fails inside one leaves just the lambda, not the test.
    const struct {
        const char *what;
        void (*change)(ASNNode *info);
        int rc;
    } changes[] = {
        {"version 1", [](ASNNode *info) { ASSERT_EQ(ASNSetInteger(1, info->firstChild), 0); }, ASN_E_UNSUPPORTED},
        {"DSA algorithm",
         [](ASNNode *info) {
             // The first byte is 1 * 40 + 2 = 42 = 0x2A; 86 48 is 6 * 128 + 72 = 840. This OID is
             // not known to the decoder at all, whereas id 9 is known but isn't a key algorithm it
             // accepts, hence the two different codes.
             const Bytes dsa = hex_bytes("2A 86 48 CE 38 04 01");  // 1.2.840.10040.4.1
             const ASNBuffer oid = view(dsa);
             ASSERT_EQ(ASNSetPrimitive(&oid, ASNGetChild(info, 2)->firstChild, ASN_OBJECT_IDENTIFIER), 0);
         },
         ASN_E_UNKNOWN_OID},
        {"id 9", [](ASNNode *info) { ASSERT_EQ(ASNSetOID(9, ASNGetChild(info, 2)->firstChild), 0); },
         ASN_E_UNSUPPORTED},
    };
    for (const auto &c : changes) {
        // Decoded afresh for each row, so that the changes don't add up.
        Tree tree = decode(pkcs8);
        c.change(tree.get());
        Key key = new_key();
        EXPECT_EQ(PKCS8DecodePrivateKey(tree.get(), key.get()), c.rc) << c.what;
    }

    // The key OCTET STRING in constructed, indefinite form, split in two.
    Tree plain = decode(pkcs8);
    // The contents of child 3 are the DER of the PKCS #1 key wrapped inside the PKCS #8 structure.
    const ASNBuffer &octets = ASNGetChild(plain.get(), 3)->contents;
    const Bytes key_der(octets.data, octets.data + octets.length);
    const size_t half = key_der.size() / 2;
    // 30 80 opens the outer SEQUENCE and 24 80 a constructed OCTET STRING, both without a length.
    // The two 04 segments hold the halves, the second being one byte longer if the total is odd.
    // Of the four zero bytes, the first pair closes the OCTET STRING and the second the SEQUENCE.
    // The decoder must join the segments before it can read the key.
    const Bytes ber = concat({hex_bytes("30 80 02 01 00"), hex_bytes("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"),
                              hex_bytes("24 80"), tlv(0x04, Bytes(key_der.begin(), key_der.begin() + half)),
                              tlv(0x04, Bytes(key_der.begin() + half, key_der.end())), hex_bytes("00 00 00 00")});
    Tree constructed = decode(ber);
    Key key = new_key();
    ASSERT_EQ(PKCS8DecodePrivateKey(constructed.get(), key.get()), 0);
    EXPECT_EQ(modulus_hex(key.get()), fx.modulus);
}

// Elements missing or of the wrong kind give a code, never a crash.
TEST_F(PkcsTest, ShortAndWrongTreesGiveCodes) {
    enum Fn { kPkcs1Private, kPkcs1Public, kPkcs8, kBitString, kVerify, kDecrypt };
    // Each row is BER that ASNDecodeBER accepts, so the code comes from the function under test.
    // Small differences select the code: with an MD5 signature algorithm, "03 00" lacks even the
    // unused-bits octet and gives ASN_E_ARGUMENT, while "03 01 01" claims an unused bit with no
    // data and gives ASN_E_MALFORMED. In "03 04 00 30 05 02" the inner SEQUENCE promises 5 bytes
    // but has 1, hence ASN_E_TRUNCATED.
    const struct {
        Fn fn;
        const char *ber;
        int rc;
    } cases[] = {
        {kPkcs1Private, "30 00", ASN_E_ARGUMENT},
        {kPkcs1Private, "02 01 00", ASN_E_ARGUMENT},
        {kPkcs1Private, "30 03 02 01 00", ASN_E_ARGUMENT},
        {kPkcs1Private, "30 05 02 01 00 05 00", ASN_E_ARGUMENT},
        {kPkcs1Private, "30 03 02 01 FF", ASN_E_INTEGER},
        {kPkcs1Public, "30 00", ASN_E_ARGUMENT},
        {kPkcs1Public, "30 03 02 01 05", ASN_E_ARGUMENT},
        {kPkcs1Public, "31 06 02 01 05 02 01 03", ASN_E_ARGUMENT},
        {kPkcs1Public, "30 08 22 03 02 01 05 02 01 03", ASN_E_ARGUMENT},  // constructed INTEGER
        {kPkcs8, "30 03 02 01 00", ASN_E_ARGUMENT},
        {kPkcs8, "30 07 02 01 00 30 00 04 00", ASN_E_ARGUMENT},
        {kPkcs8, "30 09 02 01 00 30 02 05 00 04 00", ASN_E_ARGUMENT},
        {kPkcs8, "30 12 02 01 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00", ASN_E_ARGUMENT},
        {kPkcs8, "30 15 02 01 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 02 01 00", ASN_E_ARGUMENT},
        {kPkcs8, "30 15 02 01 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 04 01 FF", ASN_E_ARGUMENT},
        {kPkcs8, "30 19 02 01 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 04 05 30 03 02 01 00",
         ASN_E_ARGUMENT},
        {kBitString, "03 01 00", ASN_E_ARGUMENT},
        {kBitString, "03 00", ASN_E_ARGUMENT},
        {kBitString, "04 01 00", ASN_E_ARGUMENT},
        {kBitString, "03 04 00 02 01 05", ASN_E_ARGUMENT},
        {kBitString, "03 04 00 30 05 02", ASN_E_TRUNCATED},
        {kVerify, "02 01 00", ASN_E_ARGUMENT},
        {kVerify, "30 00", ASN_E_MALFORMED},
        {kVerify, "30 02 30 00", ASN_E_MALFORMED},
        {kVerify, "30 06 30 00 30 00 03 00", ASN_E_MALFORMED},
        {kVerify, "30 0A 30 00 30 03 06 01 2A 03 01 00", ASN_E_UNKNOWN_OID},
        {kVerify, "30 0C 30 00 30 05 06 03 55 04 03 03 01 00", ASN_E_UNSUPPORTED},
        {kVerify, "30 13 30 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 04 05 00 03 00", ASN_E_ARGUMENT},
        {kVerify, "30 14 30 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 04 05 00 03 01 01", ASN_E_MALFORMED},
        {kDecrypt, "30 00", ASN_E_ARGUMENT},
        {kDecrypt, "30 02 30 00", ASN_E_ARGUMENT},
        {kDecrypt, "30 0F 30 0B 06 09 2A 86 48 86 F7 0D 01 05 03 04 00", ASN_E_ARGUMENT},
        {kDecrypt, "30 11 30 0D 06 09 2A 86 48 86 F7 0D 01 05 03 30 00 04 00", ASN_E_ARGUMENT},
        {kDecrypt, "30 18 30 14 06 09 2A 86 48 86 F7 0D 01 05 03 30 07 04 02 01 02 02 01 05 04 00",
         ASN_E_ARGUMENT},  // 2-byte salt
        {kDecrypt, "30 1E 30 1A 06 09 2A 86 48 86 F7 0D 01 05 03 30 0D 04 08 01 02 03 04 05 06 07 08 02 01 00 04 00",
         ASN_E_ARGUMENT},  // count 0
        {kDecrypt, "30 11 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 04 00", ASN_E_UNSUPPORTED},
    };
    // Holds just the public half copied from the generated key, which is what verification has to
    // work with.
    Key signer = new_key();
    {
        void *info = nullptr;
        ASSERT_EQ(B_GetKeyInfo(&info, fx.generated.get(), KeyInfoRSAPublic), 0);
        ASSERT_EQ(B_SetKeyInfo(signer.get(), KeyInfoRSAPublic, info), 0);
    }
    const std::string password = "secret";
    for (const auto &c : cases) {
        const Bytes bytes = hex_bytes(c.ber);
        Tree tree = new_tree();
        // Not the decode() helper: a row that isn't valid BER should end the test and name itself,
        // since its expected code would mean nothing.
        ASSERT_EQ(ASNDecodeBER(view(bytes), tree.get()), 0) << c.ber;
        Key key = new_key();
        const ASNBuffer pw = view(password);
        Buffer out;
        // Not 0, so that an Fn added without a case can't read as success.
        int rc = -1;
        switch (c.fn) {
        case kPkcs1Private: rc = PKCS1DecodePrivateKey(tree.get(), key.get()); break;
        case kPkcs1Public: rc = PKCS1DecodePublicKey(tree.get(), key.get()); break;
        case kPkcs8: rc = PKCS8DecodePrivateKey(tree.get(), key.get()); break;
        case kBitString: rc = X509DecodePublicKey(tree.get(), key.get()); break;
        case kVerify: rc = X509VerifySignature(tree.get(), signer.get()); break;
        case kDecrypt: rc = PKCS8DecryptPrivateKeyInfo(tree.get(), &pw, &out.b); break;
        }
        EXPECT_EQ(rc, c.rc) << c.ber;
    }
    Key key = new_key();
    EXPECT_EQ(PKCS1DecodePrivateKey(nullptr, key.get()), ASN_E_ARGUMENT);
    EXPECT_EQ(X509DecodePublicKey(nullptr, key.get()), ASN_E_ARGUMENT);
    EXPECT_EQ(X509VerifySignature(nullptr, key.get()), ASN_E_ARGUMENT);
}

// ---- Signatures ----------------------------------------------------------------

TEST_F(PkcsTest, OpensslCertificatesVerifyWithTheirOwnKey) {
    for (const char *name : {"sha1.der", "md5.der"}) {
        SCOPED_TRACE(name);
        Bytes bytes = fx.file(name);
        Tree cert = decode(bytes);
        ASNNode *tbs = ASNGetChild(cert.get(), 1);
        // In these certificates the TBS begins with the optional version, which makes the serial
        // number child 2 and the SubjectPublicKeyInfo child 7.
        ASNNode *key_info = ASNGetChild(tbs, 7);
        ASSERT_NE(key_info, nullptr);
        Key key = new_key();
        ASSERT_EQ(X509DecodePublicKey(ASNGetChild(key_info, 2), key.get()), 0);
        // Self-signed, so the key taken from inside the certificate is the one that verifies it.
        EXPECT_EQ(X509VerifySignature(cert.get(), key.get()), 0);

        // One changed byte of the serial number inside the TBS.
        ASNBuffer &serial = ASNGetChild(tbs, 2)->contents;
        // Flipping a bit in place leaves all lengths as they were, so the structure still parses
        // and the failure comes from the signature check.
        serial.data[serial.length - 1] ^= 1;
        EXPECT_EQ(X509VerifySignature(cert.get(), key.get()), ASN_E_SIGNATURE);
        // Undone, so that the next check differs from the valid certificate in one place only.
        serial.data[serial.length - 1] ^= 1;

        // One changed bit of the signature.
        ASNBuffer &bits = ASNGetChild(cert.get(), 3)->contents;
        // The contents are the unused-bits octet and 128 signature bytes, 129 in all, so 129 / 2 =
        // 64 lands inside the signature. Changing byte 0 would instead test the unused-bits count.
        bits.data[bits.length / 2] ^= 0x10;
        EXPECT_EQ(X509VerifySignature(cert.get(), key.get()), ASN_E_SIGNATURE);
        bits.data[bits.length / 2] ^= 0x10;

        // Another key.
        EXPECT_EQ(X509VerifySignature(cert.get(), fx.generated.get()), ASN_E_SIGNATURE);

        // MD4 with RSA is not supported.
        ASSERT_EQ(ASNSetOID(6, ASNGetChild(cert.get(), 2)->firstChild), 0);
        // Comes last in the loop body because the changed algorithm isn't put back.
        EXPECT_EQ(X509VerifySignature(cert.get(), key.get()), ASN_E_UNSUPPORTED);
    }
}

TEST_F(PkcsTest, SignDataIsCheckedByOpensslAndByUs) {
    // Must be the key of key.pem, because openssl verifies with pub.pem, made from that same file.
    Key key = openssl_key();
    const std::string message = "the data to be signed";
    const ASNBuffer data = view(message);
    write_file(fx.path("data.bin"), Bytes(message.begin(), message.end()));
    // Id 5 has no digest name, so it is checked by our own verifier alone; the other two are also
    // given to openssl.
    const struct {
        uint32_t id;
        const char *digest;  // openssl's name, or null
    } algorithms[] = {{5, nullptr}, {7, "md5"}, {8, "sha1"}};
    for (const auto &a : algorithms) {
        SCOPED_TRACE(a.id);
        Buffer signature;
        ASSERT_EQ(X509SignData(&data, key.get(), a.id, &signature.b), 0);
        EXPECT_EQ(signature.b.length, 128u);
        EXPECT_EQ(X509VerifyData(&data, key.get(), a.id, &signature.b), 0);
        // Differs from the message in the case of the last letter, which is a single bit.
        const std::string other = "the data to be signeD";
        const ASNBuffer changed = view(other);
        EXPECT_EQ(X509VerifyData(&changed, key.get(), a.id, &signature.b), ASN_E_SIGNATURE);
        // The first 64 of the 128 signature bytes. A wrong length is reported as a bad signature,
        // not as a bad argument.
        const ASNBuffer short_signature{64, signature.b.data, 0};
        EXPECT_EQ(X509VerifyData(&data, key.get(), a.id, &short_signature), ASN_E_SIGNATURE);
        if (!a.digest) continue;
        write_file(fx.path("sig.bin"), signature.bytes());
        auto [status, output] = shell(std::string("openssl dgst -") + a.digest + " -verify " + fx.path("pub.pem") +
                                      " -signature " + fx.path("sig.bin") + " " + fx.path("data.bin"));
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("Verified OK"), std::string::npos) << output;
    }
    Buffer signature;
    // Id 6 is a bad argument here, where the caller chose it, while X509VerifySignature reports
    // ASN_E_UNSUPPORTED when it finds the same id in a certificate.
    EXPECT_EQ(X509SignData(&data, key.get(), 6, &signature.b), ASN_E_ARGUMENT);
    EXPECT_EQ(X509VerifyData(&data, key.get(), 6, &signature.b), ASN_E_ARGUMENT);
    EXPECT_EQ(X509SignData(nullptr, key.get(), 8, &signature.b), ASN_E_ARGUMENT);
}

// ---- Certification requests -------------------------------------------------------

// Name of three RelativeDistinguishedNames built by hand.
Tree make_name() {
    // The ids select country, organisation and common name, in the order in which openssl prints
    // the subject in the request test.
    const struct {
        uint32_t id;
        std::string value;
    } parts[] = {{24, "DE"}, {28, "Qel Test"}, {21, "Request Key"}};
    Tree name = new_tree();
    EXPECT_EQ(ASNMakeSequence(name.get(), 3), 0);
    // ASNMakeSequence has already made the three children, so the loop walks along the siblings
    // and fills them in.
    ASNNode *rdn = name->firstChild;
    for (const auto &p : parts) {
        // Each part is a SET holding one SEQUENCE of type and value, the nesting that X.501 names
        // use.
        EXPECT_EQ(ASNMakeSet(rdn, 1), 0);
        ASNNode *attribute = rdn->firstChild;
        EXPECT_EQ(ASNMakeSequence(attribute, 2), 0);
        EXPECT_EQ(ASNSetOID(p.id, ASNGetChild(attribute, 1)), 0);
        const ASNBuffer value = view(p.value);
        EXPECT_EQ(ASNSetPrimitive(&value, ASNGetChild(attribute, 2), ASN_PRINTABLE_STRING), 0);
        rdn = rdn->nextSibling;
    }
    return name;
}

// SET OF one challengePassword attribute.
Tree make_attributes() {
    Tree set = new_tree();
    EXPECT_EQ(ASNMakeSet(set.get(), 1), 0);
    ASNNode *attribute = set->firstChild;
    EXPECT_EQ(ASNMakeSequence(attribute, 2), 0);
    EXPECT_EQ(ASNSetOID(18, ASNGetChild(attribute, 1)), 0);
    // The value sits in a SET of its own inside the attribute, unlike in a name, where it directly
    // follows the type.
    ASNNode *values = ASNGetChild(attribute, 2);
    EXPECT_EQ(ASNMakeSet(values, 1), 0);
    const std::string password = "challenge";
    const ASNBuffer value = view(password);
    EXPECT_EQ(ASNSetPrimitive(&value, values->firstChild, ASN_PRINTABLE_STRING), 0);
    return set;
}

TEST_F(PkcsTest, OpensslVerifiesOurRequests) {
    Tree name = make_name();
    Tree attributes = make_attributes();
    // The casts give both entries one type, which the braced list needs for its element type to be
    // deduced.
    for (const ASNNode *given : {static_cast<const ASNNode *>(nullptr), static_cast<const ASNNode *>(attributes.get())}) {
        SCOPED_TRACE(given ? "with attributes" : "without attributes");
        Tree request = new_tree();
        ASSERT_EQ(PKCS10BuildRequest(name.get(), given, fx.generated.get(), request.get()), 0);
        const Bytes bytes = der(request.get());
        write_file(fx.path("req.der"), bytes);

        auto [vs, verify] = shell("openssl req -inform DER -in " + fx.path("req.der") + " -verify -noout");
        EXPECT_EQ(vs, 0) << verify;
        EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
        auto [ss, subject] = shell("openssl req -inform DER -in " + fx.path("req.der") + " -noout -subject");
        EXPECT_EQ(subject, "subject=C = DE, O = Qel Test, CN = Request Key\n");
        auto [ts, text] = shell("openssl req -inform DER -in " + fx.path("req.der") + " -noout -text");
        // PKCS10BuildRequest takes no algorithm argument; its requests are signed with MD5 and
        // RSA.
        EXPECT_NE(text.find("md5WithRSAEncryption"), std::string::npos) << text;
        // Checks both directions at once: the password text must appear with attributes and must
        // not appear without.
        EXPECT_EQ(text.find("challenge") != std::string::npos, given != nullptr) << text;

        // The attributes are [0] IMPLICIT SET OF, empty without any.
        Tree decoded = decode(bytes);
        const ASNNode *info = decoded->firstChild;
        // Version, subject, public key and attributes. The fourth element is present even when no
        // attributes were given.
        ASSERT_EQ(ASNCountChildren(info), 4u);
        const ASNNode *element = ASNGetChild(info, 4);
        if (given) {
            // 0x1A = 26 bytes: the attribute's SEQUENCE header takes 2, its OID 11, and the SET
            // with the 9-letter string 2 + 2 + 9 = 13. A longer challenge text changes this
            // number.
            EXPECT_EQ(Bytes(element->span.data, element->span.data + 2), hex_bytes("A0 1A"));
        } else {
            EXPECT_EQ(Bytes(element->span.data, element->span.data + element->span.length), hex_bytes("A0 00"));
        }
        // The request is signed by its own key, as the test CA checks it.
        Key key = new_key();
        // Child 3 of the request info is the SubjectPublicKeyInfo, and its child 2 is the key BIT
        // STRING.
        ASSERT_EQ(X509DecodePublicKey(ASNGetChild(ASNGetChild(info, 3), 2), key.get()), 0);
        EXPECT_EQ(X509VerifySignature(decoded.get(), key.get()), 0);
    }
}

TEST_F(PkcsTest, RequestSignatureHasTheModulusLength) {
    Tree name = make_name();
    Tree request = new_tree();
    ASSERT_EQ(PKCS10BuildRequest(name.get(), nullptr, fx.small.get(), request.get()), 0);
    ASNBuffer signature{};
    ASSERT_EQ(ASNGetBitString(ASNGetChild(request.get(), 3), &signature), 0);
    // 512 bits / 8 = 64. ASNGetBitString leaves out the unused-bits octet; the raw contents would
    // be 65 bytes long.
    EXPECT_EQ(signature.length, 64u);

    Tree other = new_tree();
    EXPECT_EQ(PKCS10BuildRequest(nullptr, nullptr, fx.small.get(), other.get()), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS10BuildRequest(name.get(), nullptr, nullptr, other.get()), ASN_E_ARGUMENT);
    Tree leaf = new_tree();
    ASSERT_EQ(ASNSetInteger(1, leaf.get()), 0);
    // An INTEGER given as attributes is refused, because a SET is expected there. Null attributes
    // are allowed, as the first call shows, but a null name or key is not.
    EXPECT_EQ(PKCS10BuildRequest(name.get(), leaf.get(), fx.small.get(), other.get()), ASN_E_ARGUMENT);
}

// ---- PKCS #5 and encrypted PKCS #8 ---------------------------------------------------

Bytes openssl_digest(const EVP_MD *md, const Bytes &input, unsigned times) {
    // The first round hashes the whole input and each later round hashes the previous digest
    // alone. With times 0 the input comes back unchanged.
    Bytes d = input;
    for (unsigned i = 0; i < times; ++i) {
        uint8_t out[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EXPECT_EQ(EVP_Digest(d.data(), d.size(), out, &n, md, nullptr), 1);
        d.assign(out, out + n);
    }
    return d;
}

TEST_F(PkcsTest, DeriveKeyIVIsIteratedDigest) {
    const std::string password = "password";
    const Bytes salt = hex_bytes("01 23 45 67 89 AB CD EF");
    const ASNBuffer pw = view(password), s = view(salt);
    Bytes input(password.begin(), password.end());
    input.insert(input.end(), salt.begin(), salt.end());
    for (unsigned count : {1u, 2u, 5u}) {
        // Room for the whole MD5 digest, of which DES-CBC needs 8 bytes as key and 8 as IV.
        uint8_t key[16];
        ASSERT_EQ(PKCS5DeriveKeyIV(&pw, &s, key, count, 11), 0);
        // The reference starts from password followed by salt; the other order would give another
        // digest.
        EXPECT_EQ(Bytes(key, key + 16), openssl_digest(EVP_md5(), input, count)) << count;
    }
    // MD2 of "abc" (RFC 1319 A.5), as password "a" and salt "bc".
    const std::string a = "a", bc = "bc";
    const ASNBuffer pa = view(a), sbc = view(bc);
    uint8_t key[16];
    // With a count of 1 the result is the plain digest of the joined input, so a published value
    // for "abc" can serve as the reference. Id 10 selects MD2 and id 11 MD5.
    ASSERT_EQ(PKCS5DeriveKeyIV(&pa, &sbc, key, 1, 10), 0);
    EXPECT_EQ(Bytes(key, key + 16), hex_bytes("da853b0d3f88d99b30283a69e6ded6bb"));

    // The count must lie between 1 and kPkcs5MaxIterations, and the id must be one of the two
    // digests; just outside either limit is an error.
    EXPECT_EQ(PKCS5DeriveKeyIV(&pw, &s, key, 0, 11), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS5DeriveKeyIV(&pw, &s, key, kPkcs5MaxIterations + 1, 11), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS5DeriveKeyIV(&pw, &s, key, 1, 12), ASN_E_ARGUMENT);
}

TEST_F(PkcsTest, DesCbcPadsAndChecksThePassword) {
    const std::string password = "secret", wrong = "Secret";
    const Bytes salt = hex_bytes("A1 B2 C3 D4 E5 F6 07 18");
    const ASNBuffer pw = view(password), bad = view(wrong), s = view(salt);
    for (uint32_t id : {10u, 11u}) {
        for (size_t n : {0u, 13u, 16u}) {
            SCOPED_TRACE(testing::Message() << "id " << id << ", " << n << " bytes");
            const Bytes plain(n, 0x5A);
            const ASNBuffer in = view(plain);
            Buffer cipher, back;
            ASSERT_EQ(PKCS5EncryptDESCBC(&in, &cipher.b, &pw, &s, 3, id), 0);
            // Padding adds 1 to 8 bytes: 0 gives 8, 13 gives 13 + 8 - 5 = 16, and 16 gives 24,
            // because a full block is added when the input already fits.
            EXPECT_EQ(cipher.b.length, n + 8 - n % 8);
            ASSERT_EQ(PKCS5DecryptDESCBC(&cipher.b, &back.b, &pw, &s, 3, id), 0);
            EXPECT_EQ(back.bytes(), plain);
        }
    }
    const Bytes plain(20, 0x33);
    const ASNBuffer in = view(plain);
    Buffer cipher, back;
    ASSERT_EQ(PKCS5EncryptDESCBC(&in, &cipher.b, &pw, &s, 1, 11), 0);
    // The ciphertext carries no checksum, so a wrong password shows only as bad padding. Random
    // bytes pass as valid padding about once in 256 times; if the password, salt or text here is
    // changed, the wrong password may by chance decrypt without an error.
    EXPECT_EQ(PKCS5DecryptDESCBC(&cipher.b, &back.b, &bad, &s, 1, 11), B_ERR_PADDING);
    // After a failure the caller gets no partly decrypted output.
    EXPECT_EQ(back.b.data, nullptr);
    EXPECT_EQ(PKCS5EncryptDESCBC(&in, &cipher.b, &pw, &s, 1, 72), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS5EncryptDESCBC(&in, &cipher.b, &pw, &s, 0, 11), ASN_E_ARGUMENT);
}

TEST_F(PkcsTest, EncryptedPrivateKeyRoundTrips) {
    const Bytes plain = fx.file("key8.der");
    const std::string password = "secret";
    const ASNBuffer pt = view(plain), pw = view(password);
    // Source of the salt that the encoder below puts into its output.
    Algorithm random = new_random();

    // Id 11 as we write it.
    Buffer encoded;
    ASSERT_EQ(PKCS8EncodeEncryptedPrivateKey(&pt, &pw, &encoded.b, random.get()), 0);
    const Bytes bytes = encoded.bytes();
    Tree tree = decode(bytes);
    // The layout is SEQUENCE { SEQUENCE { OID, SEQUENCE { salt, count } }, OCTET STRING }, so the
    // first child is the algorithm and its child 2 holds the parameters.
    const ASNNode *algorithm = tree->firstChild;
    uint32_t id = 0, count = 0;
    ASSERT_EQ(ASNGetOID(algorithm->firstChild, &id), 0);
    EXPECT_EQ(id, 11u);
    const ASNNode *params = ASNGetChild(algorithm, 2);
    EXPECT_EQ(ASNGetChild(params, 1)->contents.length, 8u);
    ASSERT_EQ(ASNGetInteger(ASNGetChild(params, 2), &count), 0);
    EXPECT_EQ(count, 5u);
    Buffer back;
    ASSERT_EQ(PKCS8DecryptPrivateKeyInfo(tree.get(), &pw, &back.b), 0);
    EXPECT_EQ(back.bytes(), plain);

    // Id 10, the same structure with MD2 and a count of 7.
    Tree md2 = new_tree();
    // Works on a copy, so the tree with id 11 stays as it was decoded.
    ASSERT_EQ(ASNCopyNode(tree.get(), md2.get()), 0);
    ASNNode *md2_algorithm = md2->firstChild;
    ASSERT_EQ(ASNSetOID(10, md2_algorithm->firstChild), 0);
    ASNNode *md2_params = ASNGetChild(md2_algorithm, 2);
    ASSERT_EQ(ASNSetInteger(7, ASNGetChild(md2_params, 2)), 0);
    Buffer md2_cipher;
    // Salt, count and id must match what the copied tree says, since decryption reads them from
    // there. The salt is taken from the tree itself; 7 and 10 repeat the values set above.
    ASSERT_EQ(PKCS5EncryptDESCBC(&pt, &md2_cipher.b, &pw, &ASNGetChild(md2_params, 1)->contents, 7, 10), 0);
    ASSERT_EQ(ASNSetPrimitive(&md2_cipher.b, ASNGetChild(md2.get(), 2), ASN_OCTET_STRING), 0);
    Buffer md2_back;
    ASSERT_EQ(PKCS8DecryptPrivateKeyInfo(md2.get(), &pw, &md2_back.b), 0);
    EXPECT_EQ(md2_back.bytes(), plain);

    // Two calls draw different salts.
    Buffer again;
    ASSERT_EQ(PKCS8EncodeEncryptedPrivateKey(&pt, &pw, &again.b, random.get()), 0);
    // The same generator moves on between calls. Key, password and count are equal, so the salt is
    // what makes the outputs differ.
    EXPECT_NE(again.bytes(), bytes);
}

TEST_F(PkcsTest, EncryptedPrivateKeyInteroperatesWithOpenssl) {
    // Fails rather than skips when neither set of options worked in the fixtures, as enc.der can't
    // be relied on then.
    ASSERT_NE(fx.pbe_flags, "-") << "openssl's legacy provider offers PBE-MD5-DES";
    const Bytes plain = fx.file("key8.der");
    // Must equal the password in the openssl command lines, both in the fixtures and below.
    const std::string password = "secret";
    const ASNBuffer pt = view(plain), pw = view(password);

    // Openssl's PBE-MD5-DES key, read by us.
    const Bytes theirs = fx.file("enc.der");
    Tree tree = decode(theirs);
    Buffer decrypted;
    ASSERT_EQ(PKCS8DecryptPrivateKeyInfo(tree.get(), &pw, &decrypted.b), 0);
    // Copied into a vector that outlives the tree decoded from it. The decrypted bytes are again a
    // PKCS #8 structure, so they go through the normal key decoder.
    const Bytes info_der = decrypted.bytes();
    Tree info = decode(info_der);
    Key key = new_key();
    ASSERT_EQ(PKCS8DecodePrivateKey(info.get(), key.get()), 0);
    EXPECT_EQ(modulus_hex(key.get()), fx.modulus);

    // Ours, read by openssl.
    Algorithm random = new_random();
    Buffer ours;
    ASSERT_EQ(PKCS8EncodeEncryptedPrivateKey(&pt, &pw, &ours.b, random.get()), 0);
    write_file(fx.path("ours_enc.der"), ours.bytes());
    // Without -topk8 the command goes the other way and turns PKCS #8 into a plain key. It needs
    // the provider options that worked when enc.der was made.
    auto [status, output] = shell("openssl pkcs8 " + fx.pbe_flags + " -inform DER -in " + fx.path("ours_enc.der") +
                                  " -passin pass:secret -outform DER -out " + fx.path("ours_plain.der"));
    EXPECT_EQ(status, 0) << output;
    auto [ms, modulus] = shell("openssl rsa -inform DER -in " + fx.path("ours_plain.der") + " -noout -modulus");
    // Comparing the modulus, not the file, keeps the check independent of the form in which
    // openssl writes the plain key.
    EXPECT_EQ(modulus, "Modulus=" + fx.modulus + "\n");
}

}  // namespace
