// The PKCS#12 reader on PFX data built here element by element, with the
// installations replaced by a recorder: structures, bag kinds, attributes,
// the MAC and the error each failure gives.
#include "../pki/der_builder.h"
#include "kitcallbacks.h"
#include "pkcs12.h"
#include "shell.h"
#include "tcpkcs12.h"
#include "tcutil.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using der_builder::tlv;
Bytes cat(std::initializer_list<Bytes> parts) { return der_builder::concat(parts); }
Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
// Elements keep the order given, although DER would sort a SET OF. The test with two friendlyName
// attributes depends on this, as the first one counts.
Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, cat(parts)); }
Bytes explicit0(const Bytes &inner) { return tlv(0xA0, inner); }
Bytes octets(const Bytes &bytes) { return tlv(0x04, bytes); }
// One content byte, so value must stay below 128: a set top bit would make the INTEGER negative.
Bytes integer(uint8_t value) { return tlv(0x02, Bytes{value}); }
// 1.2.840.113549.<arcs> and 1.3.14.3.2.26
Bytes rsadsi(std::initializer_list<uint8_t> arcs) {
    // The first byte is 40 * 1 + 2 = 42 (2A); 840 becomes 86 48 (6 * 128 + 72) and 113549 becomes
    // 86 F7 0D. Arcs are appended as single bytes, so each must be below 128.
    Bytes body{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
    body.insert(body.end(), arcs);
    return tlv(0x06, body);
}
const Bytes kData = rsadsi({1, 7, 1});
const Bytes kEncryptedData = rsadsi({1, 7, 6});
const Bytes kEnvelopedData = rsadsi({1, 7, 3});
const Bytes kKeyBag = rsadsi({1, 12, 10, 1, 1});
const Bytes kCertBag = rsadsi({1, 12, 10, 1, 3});
const Bytes kCrlBag = rsadsi({1, 12, 10, 1, 4});
const Bytes kSecretBag = rsadsi({1, 12, 10, 1, 5});
const Bytes kSafeContentsBag = rsadsi({1, 12, 10, 1, 6});
const Bytes kFriendlyName = rsadsi({1, 9, 20});
const Bytes kLocalKeyId = rsadsi({1, 9, 21});
const Bytes kX509Certificate = rsadsi({1, 9, 22, 1});
const Bytes kSha1 = tlv(0x06, Bytes{0x2B, 0x0E, 0x03, 0x02, 0x1A});
const Bytes kMd5 = rsadsi({2, 5});

// BMPString takes two bytes per character, high byte first: "pw" becomes 00 70 00 77. The high
// byte is fixed at zero, so text should be ASCII. No terminator is added.
Bytes bmp(const std::string &text) {
    Bytes out;
    for (char c : text) out.insert(out.end(), {0, static_cast<uint8_t>(c)});
    return tlv(0x1E, out);
}
Bytes friendly_name(const std::string &name) { return seq({kFriendlyName, set({bmp(name)})}); }

// A certBag whose "certificate" is just the bytes of its name: the
// recorder does not parse it.
Bytes cert_bag(const std::string &der, const Bytes &attributes = {}) {
    // Without attributes the bag has two elements, not an empty third one. An empty SET is still
    // two bytes (31 00), so passing set({}) would be written out.
    Bytes value = seq({kX509Certificate, explicit0(octets(Bytes(der.begin(), der.end())))});
    return attributes.empty() ? seq({kCertBag, explicit0(value)}) : seq({kCertBag, explicit0(value), attributes});
}

// Serves at two levels: for each safe inside the AuthenticatedSafe, and in pfx() for the
// ContentInfo around the whole of it.
Bytes data_safe(const Bytes &safe_contents) { return seq({kData, explicit0(octets(safe_contents))}); }

// An array, not a pointer, so that sizeof counts the terminating zero and gives 3. mac_of() and
// read() both pass that length; if one left the zero out, the MACs would differ.
const char kPassword[] = "pw";

// The MAC covers the bytes inside the OCTET STRING, without its tag and length. It is computed
// with the library's own functions, so these tests check how the reader treats a MAC, not the
// algorithm itself; the imports of openssl files cover that.
Bytes mac_of(const Bytes &auth_safe, const Bytes &salt, int32_t count) {
    ASNBuffer password{sizeof kPassword, reinterpret_cast<uint8_t *>(const_cast<char *>(kPassword)), 0};
    ASNBuffer bmp_password{};
    EXPECT_EQ(PKCS12PasswordToBMP(&password, &bmp_password), 0);
    ASNBuffer data{static_cast<uint32_t>(auth_safe.size()), const_cast<uint8_t *>(auth_safe.data()), 0};
    ASNBuffer salt_view{static_cast<uint32_t>(salt.size()), const_cast<uint8_t *>(salt.data()), 0};
    uint8_t mac[20];
    uint32_t length = 0;
    EXPECT_EQ(PKCS12ComputeMAC(&data, &salt_view, mac, sizeof mac, &length, count, &bmp_password), 0);
    // The conversion filled this buffer; the others are views into the callers' vectors and must
    // not be freed.
    ASNFreeBuffer(&bmp_password);
    return Bytes(mac, mac + length);
}

// The defaults give a well-formed MAC; a test changes one field to spoil one thing.
struct MacShape {
    Bytes algorithm = kSha1;
    size_t digest_length = 20;
    bool present = true;
    Bytes extra;  // an element after the MacData
};

// PFX {version, ContentInfo {data, [0] OCTET STRING AuthenticatedSafe}, MacData}
Bytes pfx(const Bytes &auth_safe, uint8_t version = 3, const MacShape &shape = {}) {
    // Salt and count are fixed because the tests find the digest by counting back from the end.
    // The MAC matches any auth_safe given, so a refusal of odd contents is not a MAC mismatch in
    // disguise.
    const Bytes salt{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes mac = mac_of(auth_safe, salt, 1);
    // The digest is a SHA-1 one whatever shape.algorithm claims. A length of 16 cuts off its last
    // four bytes.
    mac.resize(shape.digest_length);
    const Bytes mac_data =
        seq({seq({seq({shape.algorithm, tlv(0x05, {})}), octets(mac)}), octets(salt), integer(1)});
    if (!shape.present) return seq({integer(version), data_safe(auth_safe)});
    return seq({integer(version), data_safe(auth_safe), mac_data, shape.extra});
}

struct Call {
    std::string kind;  // "cert" or "key"
    std::string name;
    std::string der;
};
// The installers are plain function pointers without a context argument, so their record has to be
// global; read() empties it before each run.
std::vector<Call> g_calls;

// The bytes of the "certificate" choose the outcome: any name starting with "present" answers 35,
// exactly "refused" answers 28, others install under their own name. The call is recorded first,
// so refused certificates count in g_calls too.
int record_certificate(const ASNBuffer *der, const char *name, char **label, P12_INSTALLEDBAGS *, int32_t *err) {
    const std::string bytes(reinterpret_cast<const char *>(der->data), der->length);
    g_calls.push_back({"cert", name ? name : "", bytes});
    if (bytes.rfind("present", 0) == 0) {
        *err = 35;
        return 0;
    }
    if (bytes == "refused") {
        *err = 28;
        return 0;
    }
    *label = tc__strdup(bytes.c_str());
    return 1;
}

int record_key(P12_KEYINFO *info, int, char **label, P12_INSTALLEDBAGS *, int32_t *) {
    const char *name = info->friendlyName.data ? reinterpret_cast<const char *>(info->friendlyName.data) : "";
    g_calls.push_back({"key", name, ""});
    *label = tc__strdup("key");
    return 1;
}

// Needs static lifetime, as its address stays registered from SetUp to TearDown.
const TcP12Installers kRecorder = {record_certificate, record_key};

struct Result {
    int ret = 0;
    int32_t err = -1;
    std::vector<std::string> installed;  // list order
};

// Runs the reader with the one password for both integrity and privacy. The input buffers only
// view the caller's data, and the labels are copied out before the list is freed.
Result read(const Bytes &data) {
    g_calls.clear();
    ASNBuffer input{static_cast<uint32_t>(data.size()), const_cast<uint8_t *>(data.data()), 0};
    ASNBuffer password{sizeof kPassword, reinterpret_cast<uint8_t *>(const_cast<char *>(kPassword)), 0};
    P12_INSTALLEDBAGS *list = nullptr;
    Result r;
    r.ret = tc__pkcs12ParseBER(&input, &password, &password, 0, &list, &r.err);
    for (const P12_INSTALLEDBAGS *e = list; e; e = e->next) r.installed.push_back(e->label ? e->label : "");
    tc_freePKCS12InstalledBags(list);
    return r;
}

class Pkcs12Reader : public ::testing::Test {
protected:
    void SetUp() override {
        KitInstallCallbacks();
        // The previous installers are kept and put back in TearDown, so other tests in the same
        // program do not end up with the recorder.
        before_ = tc_setPKCS12Installers(&kRecorder);
    }
    void TearDown() override { tc_setPKCS12Installers(before_); }

private:
    const TcP12Installers *before_ = nullptr;
};

TEST_F(Pkcs12Reader, BagsAttributesAndNesting) {
    // Two friendlyName attributes (the first counts), a localKeyID, a
    // nested SafeContents, a certificate already present, then more bags.
    const Bytes attributes = set({seq({kLocalKeyId, set({octets({9, 9})})}), friendly_name("first"),
                                  friendly_name("second")});
    // The nested bags must be visited where they stand, between "a" and "present b", which the
    // order of g_calls shows.
    const Bytes nested = seq({kSafeContentsBag, explicit0(seq({cert_bag("inner one"), cert_bag("inner two")}))});
    const Bytes safe1 = seq({cert_bag("a", attributes), nested, cert_bag("present b")});
    const Bytes safe2 = seq({cert_bag("c", set({seq({kFriendlyName, set({})}), friendly_name("named")}))});
    Result r = read(pfx(seq({data_safe(safe1), data_safe(safe2)})));
    ASSERT_EQ(r.ret, 1) << r.err;
    EXPECT_EQ(r.err, 0);
    // Stops the test here if calls are missing, since the lines below index up to 4.
    ASSERT_EQ(g_calls.size(), 5u);
    EXPECT_EQ(g_calls[0].name, "first");
    EXPECT_EQ(g_calls[1].der, "inner one");
    EXPECT_EQ(g_calls[2].der, "inner two");
    EXPECT_EQ(g_calls[3].der, "present b");
    EXPECT_EQ(g_calls[4].name, "named");  // a friendlyName without a value is passed over
    // First installed, then the latest back to the second.
    EXPECT_EQ(r.installed, (std::vector<std::string>{"a", "c", "inner two", "inner one"}));
}

TEST_F(Pkcs12Reader, FailuresAndTheirCodes) {
    const Bytes one = seq({cert_bag("x")});
    // This identifier is the PKCS#12 scheme with SHA-1 and two-key triple DES. Salt and count are
    // well formed, so the algorithm is the only reason to refuse.
    const Bytes pbe75 = seq({rsadsi({1, 12, 1, 4}), seq({octets(Bytes(8, 1)), integer(1)})});
    // Sixteen bytes are two whole cipher blocks, so the length gives no other cause for an error.
    const Bytes encrypted75 =
        seq({kEncryptedData, explicit0(seq({integer(0), seq({kData, pbe75, tlv(0x80, Bytes(16, 0))})}))});
    MacShape md5;
    md5.algorithm = kMd5;
    MacShape short_mac;
    short_mac.digest_length = 16;
    MacShape no_mac;
    no_mac.present = false;
    Bytes bad_digest = pfx(seq({data_safe(one)}));
    // The count takes 3 bytes here (02 01 01) and the salt 10, so the digest ends 14 bytes from
    // the end.
    bad_digest[bad_digest.size() - 14] ^= 1;  // last byte of the MAC before salt and count
    MacShape four;
    four.extra = tlv(0x05, {});

    struct Case {
        const char *name;
        Bytes data;
        int32_t err;
        // How often an installer may have been called by the time the read fails. Zero for the MAC
        // cases shows that the MAC is checked before any bag is installed; the refused certificate
        // gives 2, itself and the one before it.
        size_t calls;
    } cases[] = {
        {"version 2", pfx(seq({data_safe(one)}), 2), 51, 0},
        {"no ContentInfo", pfx(seq({})), 206, 0},
        {"crlBag", pfx(seq({data_safe(seq({seq({kCrlBag, explicit0(octets({1}))})}))})), 211, 0},
        {"secretBag", pfx(seq({data_safe(seq({seq({kSecretBag, explicit0(octets({1}))})}))})), 211, 0},
        {"envelopedData", pfx(seq({seq({kEnvelopedData, explicit0(seq({integer(0)}))})})), 206, 0},
        {"suite 75", pfx(seq({encrypted75})), 47, 0},
        {"certificates before a refused one stay read", pfx(seq({data_safe(seq({cert_bag("x"), cert_bag("refused")}))})),
         28, 2},
        {"MD5 MAC", pfx(seq({data_safe(one)}), 3, md5), 212, 0},
        {"16-byte MAC", pfx(seq({data_safe(one)}), 3, short_mac), 212, 0},
        {"MAC mismatch", bad_digest, 50, 0},
        {"no MAC", pfx(seq({data_safe(one)}), 3, no_mac), 212, 0},
        {"four elements", pfx(seq({data_safe(one)}), 3, four), 206, 0},
        {"not DER at all", Bytes{0x30, 0x03, 0x02}, 206, 0},
    };
    for (const Case &c : cases) {
        Result r = read(c.data);
        EXPECT_EQ(r.ret, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(g_calls.size(), c.calls) << c.name;
    }
}

}  // namespace
