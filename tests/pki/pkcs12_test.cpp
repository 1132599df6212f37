// PKCS #12 cryptography checked against the openssl command line: the key
// derivation against its PKCS12KDF, the MAC and the decryption of the
// encrypted safe and the shrouded key against files it wrote.
#include "pkcs12.h"

#include "asn_holders.h"
#include "asn_values.h"
#include "hex_text.h"
#include "kitcallbacks.h"
#include "oid.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using asn_holders::Buffer;
using asn_holders::Tree;
using asn_holders::view;
ASNBuffer text(const char *password) {
    return ASNBuffer{static_cast<uint32_t>(std::strlen(password) + 1),
                     reinterpret_cast<uint8_t *>(const_cast<char *>(password)), 0};
}

std::string hex(const Bytes &bytes) { return hex_text::upper(bytes); }

Bytes bmp_of(const char *password) {
    Buffer bmp;
    ASNBuffer in = text(password);
    EXPECT_EQ(PKCS12PasswordToBMP(&in, &bmp.b), 0);
    return bmp.bytes();
}

Tree decode(const Bytes &bytes) {
    ASNNode *node = nullptr;
    EXPECT_EQ(ASNNewNode(&node), 0);
    Tree tree(node);
    EXPECT_EQ(ASNDecodeBER(view(bytes), tree.get()), 0);
    return tree;
}

Bytes octets(const ASNNode *node) {
    Buffer out;
    EXPECT_EQ(ASNGetOctetString(node, &out.b), 0);
    return out.bytes();
}

// The parts of a PFX that openssl wrote: the authSafe contents, the MAC
// fields, the encrypted certificate safe and the shrouded key bag's value.
struct Pfx {
    Bytes file;
    Tree tree;
    Bytes auth_safe;
    Tree safes;
    Bytes digest, mac_salt;
    uint32_t mac_iterations = 1;

    explicit Pfx(Bytes bytes) : file(std::move(bytes)), tree(decode(file)) {
        const ASNNode *content = ASNGetChild(ASNGetChild(tree.get(), 2), 2);
        auth_safe = octets(content ? content->firstChild : nullptr);
        safes = decode(auth_safe);
        const ASNNode *mac_data = ASNGetChild(tree.get(), 3);
        digest = octets(ASNGetChild(ASNGetChild(mac_data, 1), 2));
        mac_salt = octets(ASNGetChild(mac_data, 2));
        // The count may be left out (then 1), as -nomaciter does.
        if (const ASNNode *count = ASNGetChild(mac_data, 3)) {
            EXPECT_EQ(ASNGetInteger(count, &mac_iterations), 0);
        }
    }
    // ContentInfo i of the AuthenticatedSafe and the value inside its [0].
    const ASNNode *content_info(unsigned i) const { return ASNGetChild(safes.get(), i); }
};

std::string openssl(const std::string &command) {
    int status = -1;
    std::string out = qeltest::capture_command(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// A key, its certificate and PFX files written by openssl once per process.
class Pkcs12Openssl : public qeltest::SharedSetUpTest<Pkcs12Openssl> {
public:
    static std::unique_ptr<qeltest::ScratchDir> dir;

    static void PrepareSuite() {
        KitInstallCallbacks();
        dir = std::make_unique<qeltest::ScratchDir>();
        const std::string in = "cd '" + dir->path() + "' && ";
        openssl(in + "openssl req -x509 -newkey rsa:1024 -nodes -keyout key.pem -subj /CN=Alice -days 30 "
                     "-sha1 -out cert.pem && openssl x509 -in cert.pem -outform DER -out cert.der && "
                     "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key8.der");
        openssl(in + "openssl pkcs12 -export -legacy -in cert.pem -inkey key.pem -passout pass:secret "
                     "-name alice -out legacy.p12");
        openssl(in + "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-RC4-40 "
                     "-noiter -nomaciter -in cert.pem -inkey key.pem -passout pass:secret -out rc4.p12");
        openssl(in + "openssl pkcs12 -export -legacy -keypbe PBE-SHA1-RC2-128 -certpbe PBE-SHA1-3DES "
                     "-iter 3 -in cert.pem -inkey key.pem -passout pass:secret -out rc2.p12");
    }

protected:
    Bytes read(const std::string &name) const { return qeltest::read_file(dir->file(name)); }
};
std::unique_ptr<qeltest::ScratchDir> Pkcs12Openssl::dir;

TEST(Pkcs12Password, BmpFormBothWays) {
    EXPECT_EQ(bmp_of("abc"), (Bytes{0, 'a', 0, 'b', 0, 'c', 0, 0}));
    EXPECT_EQ(bmp_of(""), (Bytes{0, 0}));
    EXPECT_EQ(bmp_of("\xE9"), (Bytes{0, 0xE9, 0, 0}));  // no code page: U+00E9

    struct Case {
        Bytes bmp;
        Bytes text;
    } cases[] = {
        {{0, 'a', 0, 'b', 0, 0}, {'a', 'b', 0}},  // the terminating pair serves as the zero
        {{0, 'a', 0, 'b', 0}, {'a', 'b', 0}},     // an odd byte is ignored
        {{0x01, 'x'}, {'x', 0}},                  // high bytes are dropped
        {{}, {0}},
        {{0}, {0}},
    };
    for (const Case &c : cases) {
        Buffer out;
        ASNBuffer in = view(c.bmp);
        ASSERT_EQ(PKCS12BMPToPassword(&in, &out.b), 0);
        EXPECT_EQ(out.bytes(), c.text) << hex(c.bmp);
    }
    Buffer out;
    EXPECT_EQ(PKCS12PasswordToBMP(nullptr, &out.b), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS12BMPToPassword(nullptr, &out.b), ASN_E_ARGUMENT);
}

TEST_F(Pkcs12Openssl, DerivationMatchesOpensslKdf) {
    struct Case {
        const char *password;
        std::string salt_hex;
        uint8_t id;
        int32_t iterations;
        uint32_t length;
    } cases[] = {
        {"secret", "0102030405060708", PKCS12_ID_KEY, 1, 24},      // a second round after one I update
        {"secret", "0102030405060708", PKCS12_ID_IV, 2048, 8},
        {"secret", "A1B2C3D4E5F60718", PKCS12_ID_MAC, 3, 20},
        {"", "FFFFFFFFFFFFFFFF", PKCS12_ID_KEY, 2, 64},            // sums of FF bytes carry past 512 bits
        {"a password well over thirty-two characters long", std::string(140, 'F'), PKCS12_ID_KEY, 5, 45},
        {"x", "00", PKCS12_ID_IV, 1, 5},
    };
    for (const Case &c : cases) {
        const Bytes bmp = bmp_of(c.password);
        Bytes salt;
        for (size_t i = 0; i < c.salt_hex.size(); i += 2)
            salt.push_back(static_cast<uint8_t>(std::stoul(c.salt_hex.substr(i, 2), nullptr, 16)));
        std::string expected = openssl("openssl kdf -keylen " + std::to_string(c.length) +
                                       " -kdfopt digest:SHA1 -kdfopt hexpass:" + hex(bmp) + " -kdfopt hexsalt:" +
                                       c.salt_hex + " -kdfopt iter:" + std::to_string(c.iterations) +
                                       " -kdfopt id:" + std::to_string(c.id) + " PKCS12KDF");
        std::string digits;
        for (char ch : expected)
            if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;

        Buffer out;
        ASNBuffer password = view(bmp), salt_view = view(salt);
        ASSERT_EQ(PKCS12DeriveKey(&password, &salt_view, c.id, c.iterations, c.length, &out.b), 0);
        EXPECT_EQ(hex(out.bytes()), digits) << c.password << " id " << int(c.id) << " x" << c.iterations;
    }
}

TEST_F(Pkcs12Openssl, MacOfOpensslFilesVerifies) {
    for (const char *name : {"legacy.p12", "rc4.p12", "rc2.p12"}) {
        Pfx pfx(read(name));
        const Bytes bmp = bmp_of("secret");
        ASNBuffer data = view(pfx.auth_safe), salt = view(pfx.mac_salt), password = view(bmp);
        uint8_t mac[kPkcs12MacLength + 4];
        uint32_t produced = 0;
        ASSERT_EQ(PKCS12ComputeMAC(&data, &salt, mac, sizeof mac, &produced, static_cast<int32_t>(pfx.mac_iterations),
                                   &password),
                  0);
        EXPECT_EQ(Bytes(mac, mac + produced), pfx.digest) << name;

        const Bytes wrong = bmp_of("Secret");
        ASNBuffer wrong_password = view(wrong);
        ASSERT_EQ(PKCS12ComputeMAC(&data, &salt, mac, sizeof mac, &produced, static_cast<int32_t>(pfx.mac_iterations),
                                   &wrong_password),
                  0);
        EXPECT_NE(Bytes(mac, mac + produced), pfx.digest) << name;
    }
}

// The encrypted certificate safe (ContentInfo 1) and the shrouded key
// (ContentInfo 2) of each file decrypt to what openssl put in.
TEST_F(Pkcs12Openssl, OpensslSafesDecrypt) {
    const Bytes cert = read("cert.der");
    const Bytes key8 = read("key8.der");
    const Bytes bmp = bmp_of("secret");
    ASNBuffer password = view(bmp);
    for (const char *name : {"legacy.p12", "rc4.p12", "rc2.p12"}) {
        Pfx pfx(read(name));
        // EncryptedData {version, EncryptedContentInfo {type, algorithm, [0] data}}
        const ASNNode *encrypted_info = ASNGetChild(ASNGetChild(pfx.content_info(1), 2)->firstChild, 2);
        const ASNNode *algorithm = ASNGetChild(encrypted_info, 2);
        uint32_t suite = 0, count = 0;
        ASSERT_EQ(ASNGetOID(ASNGetChild(algorithm, 1), &suite), 0) << name;
        ASSERT_EQ(ASNGetInteger(ASNGetChild(ASNGetChild(algorithm, 2), 2), &count), 0);
        const Bytes salt = octets(ASNGetChild(ASNGetChild(algorithm, 2), 1));
        const Bytes ciphertext = octets(ASNGetChild(encrypted_info, 3));
        Buffer plain;
        ASNBuffer in = view(ciphertext), salt_view = view(salt);
        ASSERT_EQ(PKCS12Decrypt(&in, &plain.b, &password, &salt_view, static_cast<int32_t>(count), suite), 0) << name;
        // SafeContents {SafeBag {certBag, [0] CertBag {x509Certificate, [0] OCTET STRING}}}
        const Bytes safe_contents = plain.bytes();
        Tree bags = decode(safe_contents);
        const ASNNode *cert_bag = ASNGetChild(bags->firstChild, 2)->firstChild;
        EXPECT_EQ(octets(ASNGetChild(cert_bag, 2)->firstChild), cert) << name;

        // Encrypting the plaintext again under the same parameters gives
        // openssl's ciphertext.
        Buffer again;
        ASNBuffer plain_view = view(safe_contents);
        ASSERT_EQ(PKCS12Encrypt(&plain_view, &again.b, &password, &salt_view, static_cast<int32_t>(count), suite), 0);
        EXPECT_EQ(again.bytes(), ciphertext) << name;

        // SafeContents {SafeBag {pkcs8ShroudedKeyBag, [0] EncryptedPrivateKeyInfo}}
        const Bytes key_safe = octets(ASNGetChild(pfx.content_info(2), 2)->firstChild);
        Tree key_bags = decode(key_safe);
        const ASNNode *shrouded = ASNGetChild(key_bags->firstChild, 2)->firstChild;
        Buffer key;
        ASSERT_EQ(PKCS12DecryptShroudedKey(shrouded, &password, &key.b), 0) << name;
        EXPECT_EQ(key.bytes(), key8) << name;

        const Bytes wrong = bmp_of("wrong");
        ASNBuffer wrong_password = view(wrong);
        Buffer garbage;
        const int rc = PKCS12DecryptShroudedKey(shrouded, &wrong_password, &garbage.b);
        if (rc == 0) EXPECT_NE(garbage.bytes(), key8) << name;  // RC4 has no padding to refuse
        else EXPECT_EQ(rc, B_ERR_PADDING) << name;
    }
}

TEST(Pkcs12Cipher, SuitesAndLengths) {
    KitInstallCallbacks();
    const Bytes bmp = bmp_of("pw");
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes data(24, 0x5A);
    ASNBuffer password = view(bmp), salt_view = view(salt), in = view(data);
    struct Case {
        uint32_t suite;
        uint32_t encrypted_length;
    } cases[] = {{72, 24}, {73, 24}, {74, 32}, {76, 32}, {77, 32}};
    for (const Case &c : cases) {
        EXPECT_EQ(PKCS12IsSupportedPBE(c.suite), 0);
        Buffer encrypted, decrypted;
        ASSERT_EQ(PKCS12Encrypt(&in, &encrypted.b, &password, &salt_view, 2, c.suite), 0) << c.suite;
        EXPECT_EQ(encrypted.b.length, c.encrypted_length) << c.suite;
        ASNBuffer back = encrypted.b;
        ASSERT_EQ(PKCS12Decrypt(&back, &decrypted.b, &password, &salt_view, 2, c.suite), 0) << c.suite;
        EXPECT_EQ(decrypted.bytes(), data) << c.suite;
    }
    for (uint32_t suite : {75u, 71u, 78u, 0u}) {
        Buffer out;
        EXPECT_EQ(PKCS12IsSupportedPBE(suite), ASN_E_UNSUPPORTED) << suite;
        EXPECT_EQ(PKCS12Encrypt(&in, &out.b, &password, &salt_view, 1, suite), ASN_E_UNSUPPORTED) << suite;
        EXPECT_EQ(PKCS12Decrypt(&in, &out.b, &password, &salt_view, 1, suite), ASN_E_UNSUPPORTED) << suite;
    }
    Buffer out;
    EXPECT_EQ(PKCS12Encrypt(&in, &out.b, &password, &salt_view, 0, 74), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS12Encrypt(&in, &out.b, &password, &salt_view, kPkcs12MaxIterations + 1, 74), ASN_E_UNSUPPORTED);
    EXPECT_EQ(PKCS12DeriveKey(&password, &salt_view, 1, kPkcs12MaxIterations + 1, 8, &out.b), ASN_E_UNSUPPORTED);
    uint8_t mac[kPkcs12MacLength];
    uint32_t produced = 0;
    EXPECT_EQ(PKCS12ComputeMAC(&in, &salt_view, mac, 19, &produced, 1, &password), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS12ComputeMAC(&in, &salt_view, mac, 20, &produced, 0, &password), ASN_E_ARGUMENT);
    EXPECT_EQ(PKCS12ComputeMAC(&in, &salt_view, mac, 20, &produced, kPkcs12MaxIterations + 1, &password),
              ASN_E_UNSUPPORTED);
}

// EncryptedPrivateKeyInfo {{suite, {OCTET STRING salt, INTEGER count}}, OCTET STRING}
Tree shrouded_key(uint32_t suite, const Bytes &salt, uint32_t count, const Bytes &data) {
    ASNNode *node = nullptr;
    EXPECT_EQ(ASNNewNode(&node), 0);
    Tree tree(node);
    EXPECT_EQ(ASNMakeSequence(node, 2), 0);
    ASNNode *algorithm = ASNGetChild(node, 1);
    EXPECT_EQ(ASNMakeSequence(algorithm, 2), 0);
    EXPECT_EQ(ASNSetOID(suite, ASNGetChild(algorithm, 1)), 0);
    ASNNode *params = ASNGetChild(algorithm, 2);
    EXPECT_EQ(ASNMakeSequence(params, 2), 0);
    ASNBuffer salt_view = view(salt), data_view = view(data);
    EXPECT_EQ(ASNSetPrimitive(&salt_view, ASNGetChild(params, 1), ASN_OCTET_STRING), 0);
    EXPECT_EQ(ASNSetInteger(count, ASNGetChild(params, 2)), 0);
    EXPECT_EQ(ASNSetPrimitive(&data_view, ASNGetChild(node, 2), ASN_OCTET_STRING), 0);
    return tree;
}

TEST(Pkcs12ShroudedKey, RefusesMalformedParameters) {
    KitInstallCallbacks();
    const Bytes bmp = bmp_of("pw");
    ASNBuffer password = view(bmp);
    const Bytes data(16, 1);
    struct Case {
        uint32_t suite;
        Bytes salt;
        uint32_t count;
        int expected;
    } cases[] = {
        {74, Bytes(16, 7), 1, ASN_E_ARGUMENT},  // a salt of other than 8 bytes
        {74, Bytes(4, 7), 1, ASN_E_ARGUMENT},
        {75, Bytes(8, 7), 1, ASN_E_UNSUPPORTED},
        {11, Bytes(8, 7), 1, ASN_E_UNSUPPORTED},  // PKCS #5 v1.5 is not a PKCS #12 suite
        {74, Bytes(8, 7), static_cast<uint32_t>(kPkcs12MaxIterations) + 1, ASN_E_UNSUPPORTED},
        {74, Bytes(8, 7), 0, ASN_E_ARGUMENT},
    };
    for (const Case &c : cases) {
        Tree node = shrouded_key(c.suite, c.salt, c.count, data);
        Buffer out;
        EXPECT_EQ(PKCS12DecryptShroudedKey(node.get(), &password, &out.b), c.expected)
            << c.suite << " salt " << c.salt.size() << " count " << c.count;
        EXPECT_EQ(out.b.data, nullptr);
    }
}

}  // namespace
