// The certificate-store utilities against the openssl command line: name
// texts, the end-entity test, digests and PEM extraction of what openssl
// wrote; the hex form and the engine memory helpers on their own.
#include "../pki/der_builder.h"
#include "../pki/hex_text.h"
#include "kitcallbacks.h"
#include "oid.h"
#include "shell.h"
#include "tclog.h"
#include "tcutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>
#include "suite_setup.h"

namespace {

using qeltest::Bytes;
using qeltest::read_file;

// Created in PrepareSuite and deleted in TearDownTestSuite. file, sh and sh_out dereference it
// without a check, so they may run only between those two points.
qeltest::ScratchDir *g_scratch;

std::string file(const std::string &name) { return g_scratch->file(name); }
int sh(const std::string &command) { return g_scratch->run(command); }
std::string sh_out(const std::string &command) { return g_scratch->capture(command); }
std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hex(const unsigned char *data, size_t length) { return hex_text::lower(data, length); }

// A parsed certificate, freed with the test.
struct Cert {
    // Zeroed up front, so the destructor finds defined fields even when parsing stops early.
    X509CertificateData record{};
    // The DER bytes are a local that dies when the constructor returns, so the record must not
    // depend on them afterwards. A failed parse is reported with EXPECT because gtest's fatal
    // assertions cannot be used in a constructor; the test then runs on with what the record
    // holds.
    explicit Cert(const std::string &name) {
        Bytes der = read_file(file(name));
        ASNBuffer input{static_cast<uint32_t>(der.size()), der.data(), 0};
        EXPECT_EQ(0, X509ParseCertificateData(&input, &record)) << name;
    }
    ~Cert() { X509FreeCertificateData(&record); }
};

// A record whose subject is a Name built from {OID id, string tag, value}
// attributes, one per RelativeDistinguishedName.
struct Attr {
    // The number that tc__attrTypeName and tc__getDNAttribute take, for example 21 for CN, 24 for
    // C and 28 for O.
    uint32_t id;
    // The ASN.1 universal tag, given as a named constant or as the bare number, such as 12 for
    // UTF8String.
    uint32_t tag;
    std::string value;
};
// Building the tree directly skips both openssl and DER parsing, so a test can put in values such
// as broken UTF-8 or embedded zero bytes.
struct BuiltName {
    X509CertificateData record{};
    explicit BuiltName(const std::vector<Attr> &attrs) {
        EXPECT_EQ(0, ASNNewNode(&record.subject));
        EXPECT_EQ(0, ASNMakeSequence(record.subject, static_cast<unsigned>(attrs.size())));
        for (size_t i = 0; i < attrs.size(); ++i) {
            // The buffer borrows the string's bytes, and the final 0 marks them as not owned.
            // Callers pass a temporary list that is gone after the declaration, so the finished
            // name has to hold its own bytes.
            ASNBuffer value{static_cast<uint32_t>(attrs[i].value.size()),
                            reinterpret_cast<uint8_t *>(const_cast<char *>(attrs[i].value.data())), 0};
            // ASNGetChild counts children from 1, hence i + 1. The sequence was made with one
            // child per attribute beforehand, so the child being filled already exists.
            EXPECT_EQ(0, X509BuildNameComponent(ASNGetChild(record.subject, static_cast<unsigned>(i + 1)),
                                                attrs[i].id, attrs[i].tag, &value));
        }
    }
    // Frees the subject alone, since that is the one part of the record the constructor fills.
    ~BuiltName() { ASNFreeNode(record.subject); }
};

// Runs tc__nameToText on the record's subject and returns the text, passing the return code and
// length out through the pointers. To read an issuer, callers swap it into the subject first.
std::string name_text(const X509CertificateData &record, uint32_t capacity, int *rc, uint32_t *length) {
    // The extra byte gives buffer[0] a place even at capacity 0. The Z fill tells "nothing
    // written" from "empty text written"; this works because name texts start with a type name,
    // and none of those in use begins with Z.
    std::vector<char> buffer(capacity + 1, 'Z');
    *rc = tc__nameToText(&record, buffer.data(), capacity, length);
    return buffer[0] == 'Z' ? "<untouched>" : std::string(buffer.data());
}

class TcUtil : public qeltest::SharedSetUpTest<TcUtil> {
public:
    // Makes the input files that the tests share. Order matters: the scratch folder comes before
    // the first file, the configuration files before the openssl runs that read them, and the CA
    // key and certificate before the leaves they sign.
    static void PrepareSuite() {
        KitInstallCallbacks();
        g_scratch = new qeltest::ScratchDir;
        // The dn section can stay empty because the names come from -subj on the command line.
        qeltest::write_file(file("ca.cnf"), "[req]\ndistinguished_name = dn\nx509_extensions = v3\n[dn]\n"
                                            "[v3]\nbasicConstraints = critical, CA:TRUE\n");
        qeltest::write_file(file("ee.ext"), "basicConstraints = CA:FALSE\n");
        qeltest::write_file(file("subca.ext"), "basicConstraints = CA:TRUE\n");
        qeltest::write_file(file("nsca.ext"), "nsCertType = sslCA\n");
        qeltest::write_file(file("nsclient.ext"), "nsCertType = client, server\n");
        ASSERT_EQ(0, sh("openssl genrsa -out ca.key 1024 2>/dev/null && openssl genrsa -out leaf.key 1024 2>/dev/null"));
        // Self-signed, so subject and issuer are equal, which the end-entity test relies on. The
        // repeated OU shows that both values are kept in order, and emailAddress is the one
        // attribute whose short name here differs from openssl's.
        ASSERT_EQ(0, sh("openssl req -x509 -new -key ca.key -days 30 -config ca.cnf -out ca.pem"
                        " -subj '/C=US/ST=California/L=San Jose/O=Example Org/OU=Unit One/OU=Unit Two"
                        "/CN=Example CA/emailAddress=ca@example.com'"
                        " && openssl x509 -in ca.pem -outform DER -out ca.der"));
        // One request gets the plain "CERTIFICATE REQUEST" header and the other, through -newhdr,
        // the one with NEW in it. req.der is openssl's own decoding of the second and serves as
        // the expected value for PEM extraction.
        ASSERT_EQ(0, sh("openssl req -new -key leaf.key -subj '/O=Leaf Org/CN=leaf.example' -out leaf.csr"
                        " && openssl req -new -key leaf.key -subj '/CN=req.example' -newhdr -out newhdr.csr"
                        " && openssl req -in newhdr.csr -outform DER -out req.der"));
        // Names as current openssl writes them (UTF8String), and as BMPString
        // where the old default mask needs more than Latin-1.
        qeltest::write_file(file("bmp.cnf"), "[req]\ndistinguished_name = dn\nstring_mask = default\n[dn]\n");
        // The literals are split after \x96 and \x9f because a hex escape swallows each hex digit
        // that follows. Unsplit, the "e" of the next word would become part of the escape. No
        // split is needed before "rich" or "mega", as r and m are not hex digits.
        ASSERT_EQ(0, sh("openssl req -x509 -new -key ca.key -days 30 -utf8 -out utf8.pem"
                        " -subj '/C=CH/O=Z\xc3\xbcrich Org/CN=\xd0\x96" "ena \xe2\x82\xac/OU=plain'"
                        " && openssl x509 -in utf8.pem -outform DER -out utf8.der"
                        " && openssl req -x509 -new -key ca.key -days 30 -utf8 -config bmp.cnf -out bmp.pem"
                        " -subj '/O=\xce\xa9mega Org/CN=Stra\xc3\x9f" "e \xd0\x96/OU=plain'"
                        " && openssl x509 -in bmp.pem -outform DER -out bmp.der"));
        // Five certificates from the same request, CA and serial number, differing in their
        // extensions alone, so a different end-entity answer can come only from the extension.
        // "none" is signed without an extension file.
        for (const char *kind : {"ee", "subca", "nsca", "nsclient", "none"}) {
            std::string ext = std::string(kind) == "none" ? "" : std::string(" -extfile ") + kind + ".ext";
            ASSERT_EQ(0, sh(std::string("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7"
                                        " -days 5 -outform DER -out ") +
                            kind + ".der" + ext + " 2>/dev/null"));
        }
    }
protected:
    // Clearing the pointer makes a late use of the helpers hit null instead of a deleted object.
    static void TearDownTestSuite() {
        delete g_scratch;
        g_scratch = nullptr;
    }
};

// ---- Hex form -------------------------------------------------------------

TEST_F(TcUtil, FormatHexNeedsPrefixPlusThreePerBytePlusThree) {
    // The required capacity is larger than the text. For the prefix "0x " and three bytes it is 3
    // + 9 + 3 = 15, while "0x 01 00 01" with its zero takes 12. With no bytes, one is still
    // reserved beside the final three: "pre" needs 3 + 1 + 3 = 7.
    const uint8_t bytes[] = {0x01, 0x00, 0x01, 0xab};
    struct Case {
        const char *prefix;
        uint32_t count;
        uint32_t capacity;
        int rc;
        const char *text;
    } cases[] = {
        {"0x ", 3, 3 + 9 + 3, 0, "0x 01 00 01"},   // exactly enough
        {"0x ", 3, 3 + 9 + 3 - 1, -6997, nullptr},  // one byte less
        {nullptr, 4, 12 + 3, 0, "01 00 01 ab"},
        {nullptr, 4, 12 + 2, -6997, nullptr},
        {"pre", 0, 3 + 1 + 3, 0, "pre"},  // no bytes: the prefix alone, still 1 + 3 spare
        {"pre", 0, 3 + 1 + 2, -6997, nullptr},
        {nullptr, 0, 4, 0, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        // The fill lets a refused call be recognised by its first byte, which must still be Z.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(c.rc, tc__formatHex(out, c.capacity, c.prefix, bytes, c.count)) << c.capacity;
        if (c.text) EXPECT_STREQ(c.text, out);
        else EXPECT_EQ('Z', out[0]) << "nothing is written";
    }
    char out[16];
    // A null data pointer counts as no bytes even though the count says 3, so the prefix alone
    // comes out.
    EXPECT_EQ(0, tc__formatHex(out, sizeof out, "p:", nullptr, 3));
    EXPECT_STREQ("p:", out);
}

// ---- Name texts -----------------------------------------------------------

TEST_F(TcUtil, NameTextMatchesOpensslOneline) {
    Cert ca("ca.der");
    // openssl's oneline form with our short name for emailAddress.
    std::string expected = sh_out("openssl x509 -in ca.der -inform DER -noout -subject -nameopt oneline");
    ASSERT_EQ(0u, expected.rfind("subject=", 0));
    // Removes the 8 characters of "subject=" and the closing newline, 9 in all.
    expected = expected.substr(8, expected.size() - 9);
    expected.replace(expected.find("emailAddress"), 12, "E");
    // Pins openssl's own output first, so a change in the tool's format shows up here and not as a
    // mismatch in tc__nameToText.
    EXPECT_EQ("C = US, ST = California, L = San Jose, O = Example Org, OU = Unit One, OU = Unit Two, "
              "CN = Example CA, E = ca@example.com",
              expected);

    int rc = 0;
    uint32_t length = 0;
    EXPECT_EQ(expected, name_text(ca.record, 1023, &rc, &length));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(expected.size(), length);

    // The issuer text, as the SSL services ask for it.
    Cert leaf("ee.der");
    // tc__nameToText has no issuer variant, so the issuer is put in the subject's place. The leaf
    // was signed by ca, so its issuer text must equal ca's subject text.
    std::swap(leaf.record.subject, leaf.record.issuer);
    EXPECT_EQ(expected, name_text(leaf.record, 1023, &rc, &length));
    // Swapped back so that the next call reads the leaf's own subject.
    std::swap(leaf.record.subject, leaf.record.issuer);
    EXPECT_EQ("O = Leaf Org, CN = leaf.example", name_text(leaf.record, 1023, &rc, &length));
}

// UTF8String and BMPString names read as openssl shows them in UTF-8.
TEST_F(TcUtil, UnicodeNamesReadAsOpensslShowsThem) {
    const struct {
        const char *file;
        int type;  // openssl's string type of the organisation
    } cases[] = {{"utf8.der", 12}, {"bmp.der", 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string types = sh_out(std::string("openssl x509 -in ") + c.file +
                                         " -inform DER -noout -subject -nameopt oneline,show_type");
        // Checks that openssl really wrote the organisation in the intended string type. Otherwise
        // the comparison below could pass without touching the UTF8String or BMPString path.
        EXPECT_NE(std::string::npos, types.find(c.type == 12 ? "O = UTF8STRING:" : "O = BMPSTRING:")) << types;

        // -esc_msb turns off the escaping of bytes above 127 and utf8 converts the values to
        // UTF-8, which gives the form tc__nameToText is expected to produce.
        std::string expected = sh_out(std::string("openssl x509 -in ") + c.file +
                                      " -inform DER -noout -subject -nameopt oneline,-esc_msb,utf8");
        ASSERT_EQ(0u, expected.rfind("subject=", 0));
        expected = expected.substr(8, expected.size() - 9);
        Cert cert(c.file);
        int rc = -1;
        uint32_t length = 0;
        EXPECT_EQ(expected, name_text(cert.record, 1023, &rc, &length));
        EXPECT_EQ(0, rc);

        // The multiline form puts each attribute on its own line, so sed can cut out the bare
        // organisation value. The newline left at the end is dropped in the comparison.
        const std::string org = sh_out(std::string("openssl x509 -in ") + c.file +
                                       " -inform DER -noout -subject -nameopt multiline,-esc_msb,utf8"
                                       " | sed -n 's/^ *organizationName *= //p'");
        char *text = nullptr;
        int32_t err = -1;
        // The text comes back as a block that the caller releases with TNDCERT_FREE.
        ASSERT_EQ(1, tc__getOrgNameFromCert(&cert.record, &text, &err));
        EXPECT_EQ(org.substr(0, org.size() - 1), text);
        TNDCERT_FREE(text);
    }
}

// A BER certificate whose names hold constructed strings: the subject's
// countryName "US" in two segments, the issuer's organizationName "Nested"
// in segments one of which is itself constructed.  The key is ca's, from
// openssl; the signature is not looked at.
TEST_F(TcUtil, ConstructedStringValuesReadAsTheirJoinedSegments) {
    using der_builder::concat;
    using der_builder::tlv;
    // The exported key is a complete SubjectPublicKeyInfo, so it goes into the certificate body
    // unchanged.
    ASSERT_EQ(0, sh("openssl pkey -in ca.key -pubout -outform DER -out ca.spki"));
    const Bytes spki = read_file(file("ca.spki"));
    const Bytes country = {0x55, 0x04, 0x06}, org = {0x55, 0x04, 0x0a}, cn = {0x55, 0x04, 0x03};
    // One RelativeDistinguishedName: a SET (0x31) holding one SEQUENCE (0x30) of type and value.
    auto rdn = [](const Bytes &oid, const Bytes &value) {
        return tlv(0x31, tlv(0x30, concat({tlv(0x06, oid), value})));
    };
    // 0x33 is PrintableString (0x13) with the constructed bit 0x20 set. BER encodes the segments
    // of such a string as OCTET STRINGs (0x04), whatever the outer type.
    const Bytes subject = tlv(0x30, concat({rdn(country, tlv(0x33, concat({tlv(0x04, {'U'}), tlv(0x04, {'S'})}))),
                                            rdn(cn, tlv(0x13, {'S', 'e', 'g'}))}));
    // 0x24 is an OCTET STRING that is itself constructed, so "Ne" and "st" lie one level deeper
    // than "ed". A reader that joins a single level would not get "Nested".
    const Bytes issuer = tlv(0x30, rdn(org, tlv(0x33, concat({tlv(0x24, concat({tlv(0x04, {'N', 'e'}),
                                                                                  tlv(0x04, {'s', 't'})})),
                                                               tlv(0x04, {'e', 'd'})}))));
    // Used twice, inside the signed part and again beside the signature, since X.509 requires the
    // two to be the same.
    const Bytes algorithm = tlv(0x30, concat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05}),
                                              tlv(0x05, {})}));
    // The text must be exactly 13 characters, twelve digits and the Z, because the length is fixed
    // here and not measured.
    auto utc = [](const char *text) { return tlv(0x17, Bytes(text, text + 13)); };
    // The order is fixed by X.509: serial number, algorithm, issuer, validity, subject, key. The
    // version field is left out, which means version 1, so no extensions follow.
    const Bytes tbs = tlv(0x30, concat({tlv(0x02, {0x07}), algorithm, issuer,
                                        tlv(0x30, concat({utc("260101000000Z"), utc("360101000000Z")})), subject,
                                        spki}));
    // The signature is a BIT STRING with no unused bits and a single zero byte, enough for the
    // structure to parse.
    Bytes der = tlv(0x30, concat({tbs, algorithm, tlv(0x03, {0x00, 0x00})}));
    ASNBuffer input{static_cast<uint32_t>(der.size()), der.data(), 0};
    X509CertificateData record{};
    ASSERT_EQ(0, X509ParseCertificateData(&input, &record));

    int rc = -1;
    uint32_t length = 0;
    EXPECT_EQ("C = US, CN = Seg", name_text(record, 1023, &rc, &length));
    EXPECT_EQ(0, rc);
    char *text = nullptr;
    int32_t err = -1;
    EXPECT_EQ(1, tc__getDNAttribute(&record, &text, 24, &err));
    EXPECT_STREQ("US", text);
    TNDCERT_FREE(text);
    std::swap(record.subject, record.issuer);
    EXPECT_EQ("O = Nested", name_text(record, 1023, &rc, &length));
    EXPECT_EQ(0, rc);
    std::swap(record.subject, record.issuer);
    X509FreeCertificateData(&record);
}

TEST_F(TcUtil, NameTextStopsAtTheFirstAttributeThatDoesNotFit) {
    Cert ca("ca.der");
    const std::string full = "C = US, ST = California, L = San Jose, O = Example Org, OU = Unit One, "
                             "OU = Unit Two, CN = Example CA, E = ca@example.com";
    const std::string first = "C = US";
    // "C = US" is 6 characters, ", ST = California" is 17 and the closing zero 1, so 24 bytes hold
    // both attributes and 23 leave only the first.
    const uint32_t second_needs = static_cast<uint32_t>(first.size() + std::strlen(", ST = California") + 1);
    // An attribute goes in whole or not at all. The full text is 121 characters and needs capacity
    // 122; at 121 the whole E attribute is dropped and the 101 characters before it remain. At
    // capacity 6 even "C = US" has no room for its zero, so the text is empty.
    struct Case {
        uint32_t capacity;
        int rc;
        std::string text;
    } cases[] = {
        {static_cast<uint32_t>(full.size() + 1), 0, full},
        {static_cast<uint32_t>(full.size()), -6997, full.substr(0, full.rfind(", E = "))},
        {second_needs - 1, -6997, first},
        {static_cast<uint32_t>(first.size() + 1), -6997, first},
        {static_cast<uint32_t>(first.size()), -6997, ""},
        {1, -6997, ""},
        {0, -6997, "<untouched>"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        // Starts at 99 to show that the length is written on failure too. It counts the characters
        // actually delivered, and is 0 at capacity 0, where the buffer itself stays untouched.
        uint32_t length = 99;
        EXPECT_EQ(c.text, name_text(ca.record, c.capacity, &rc, &length)) << c.capacity;
        EXPECT_EQ(c.rc, rc) << c.capacity;
        EXPECT_EQ(c.capacity ? c.text.size() : 0u, length) << c.capacity;
    }
    int rc = 0;
    uint32_t length = 0;
    EXPECT_EQ(first + ", ST = California", name_text(ca.record, second_needs, &rc, &length));
}

TEST_F(TcUtil, NameTextShowsControlCharactersInHexAndBoundsTheWorkArea) {
    // Values containing zero bytes are given with an explicit length, because a plain literal
    // would end at the first zero.
    BuiltName name({{24, ASN_PRINTABLE_STRING, "US"},
                    {21, ASN_IA5_STRING, std::string("a\tb\x7f", 4)},
                    {23, ASN_PRINTABLE_STRING, "1234"},  // serialNumber: no short name
                    {28, 12, "Caf\xc3\xa9"},
                    {29, 12, "Caf\xe9"},  // not UTF-8
                    {29, ASN_BMP_STRING, std::string("\0O\0K", 4)},
                    {25, ASN_PRINTABLE_STRING, "x\ny"}});
    int rc = 0;
    uint32_t length = 0;
    // One unfit byte turns the whole value into hex: "a", tab, "b", DEL becomes 61 09 62 7f. The
    // attributes around it stay plain, and a type without a short name does not stop the text.
    EXPECT_EQ("C = US, CN = 0x 61 09 62 7f, Unknown_type = 1234, O = Caf\xc3\xa9, OU = 0x 43 61 66 e9, OU = OK, "
              "L = 0x 78 0a 79",
              name_text(name.record, 1023, &rc, &length));
    EXPECT_EQ(0, rc);

    // An attribute text beyond the 1024-byte work area, plain or in hex,
    // gives -6997 with the attributes before it, whatever the capacity.
    for (const std::string &value : {std::string(1020, 'x'), std::string(400, '\n')}) {
        BuiltName big({{24, ASN_PRINTABLE_STRING, "US"}, {21, ASN_T61_STRING, value}});
        EXPECT_EQ("C = US", name_text(big.record, 8000, &rc, &length));
        EXPECT_EQ(-6997, rc);
    }
    // 5 + 1018 + 1 fills the work area to exactly 1024 bytes, giving a text of 1023 characters.
    BuiltName fits({{21, ASN_T61_STRING, std::string(1024 - 6, 'x')}});  // "CN = " + value + zero
    EXPECT_EQ(1023u, name_text(fits.record, 8000, &rc, &length).size());
    EXPECT_EQ(0, rc);
    // One character more makes 1025. With no attribute before it to keep, the text is empty.
    BuiltName one_more({{21, ASN_T61_STRING, std::string(1024 - 5, 'x')}});
    EXPECT_EQ("", name_text(one_more.record, 8000, &rc, &length));
    EXPECT_EQ(-6997, rc);
}

TEST_F(TcUtil, DNAttributeTextByStringType) {
    // Clean text comes back as UTF-8, or as raw bytes for T61, and the rest as hex of the original
    // bytes. The BMP units 005a 00fc 0416 20ac become 5a, c3 bc, d0 96 and e2 82 ac. U+1F511
    // passes as four UTF-8 bytes, but its BMP surrogate pair d83d dd11 is shown in hex.
    struct Case {
        uint32_t tag;
        std::string value;
        int result;
        const char *text;
    } cases[] = {
        {ASN_PRINTABLE_STRING, "Acme", 1, "Acme"},
        {ASN_PRINTABLE_STRING, "A\x1b[2J", 1, "0x 41 1b 5b 32 4a"},  // an escape sequence
        {ASN_PRINTABLE_STRING, std::string("Ac\0me", 5), 1, "0x 41 63 00 6d 65"},
        {ASN_PRINTABLE_STRING, "A\r\nB", 1, "0x 41 0d 0a 42"},
        {ASN_T61_STRING, "Acme", 1, "Acme"},
        {ASN_T61_STRING, "A\x01", 1, "0x 41 01"},
        {ASN_T61_STRING, "Z\xfcrich", 1, "Z\xfcrich"},  // T61 bytes as they are
        {ASN_IA5_STRING, std::string("x\0", 2), 1, "0x 78 00"},
        {ASN_IA5_STRING, "a@b", 1, "a@b"},
        {28, "AB", 1, "0x 41 42"},  // UniversalString: always hex
        {12, "Acme", 1, "Acme"},
        {12, "Z\xc3\xbcrich \xd0\x96 \xf0\x9f\x94\x91", 1, "Z\xc3\xbcrich \xd0\x96 \xf0\x9f\x94\x91"},
        {12, "A\x7f", 1, "0x 41 7f"},
        {12, "A\xc2\x9b", 1, "0x 41 c2 9b"},      // C1 control (CSI)
        {12, "A\xc3", 1, "0x 41 c3"},              // cut short
        {12, "\xc0\xaf", 1, "0x c0 af"},           // overlong "/"
        {12, "\xed\xa0\x80", 1, "0x ed a0 80"},   // a surrogate
        {12, "\xf4\x90\x80\x80", 1, "0x f4 90 80 80"},  // above U+10FFFF
        {12, "\x80", 1, "0x 80"},
        {ASN_BMP_STRING, std::string("\0A", 2), 1, "A"},
        {ASN_BMP_STRING, std::string("\0Z\0\xfc\x04\x16\x20\xac", 8), 1, "Z\xc3\xbc\xd0\x96\xe2\x82\xac"},
        {ASN_BMP_STRING, std::string("\0A\0", 3), 1, "0x 00 41 00"},       // odd length
        {ASN_BMP_STRING, std::string("\xd8\x3d\xdd\x11", 4), 1, "0x d8 3d dd 11"},  // surrogates
        {ASN_BMP_STRING, std::string("\0A\0\n", 4), 1, "0x 00 41 00 0a"},
        {ASN_BMP_STRING, std::string("\0\x85", 2), 1, "0x 00 85"},        // C1 control
        {26, "Acme", 0, nullptr},  // VisibleString: no text
    };
    for (const Case &c : cases) {
        // The tested organisation stands after a CN and before a second O, so the lookup must go
        // by type and return the first match.
        BuiltName name({{21, ASN_PRINTABLE_STRING, "cn"}, {28, c.tag, c.value}, {28, ASN_PRINTABLE_STRING, "2nd"}});
        // A junk pointer, so that a null afterwards proves the function cleared it when it found
        // no text.
        char *text = reinterpret_cast<char *>(1);
        int32_t err = -1;
        EXPECT_EQ(c.result, tc__getOrgNameFromCert(&name.record, &text, &err)) << c.tag;
        EXPECT_EQ(0, err);
        if (c.text) EXPECT_STREQ(c.text, text) << c.tag;
        else EXPECT_EQ(nullptr, text);
        TNDCERT_FREE(text);
    }
    Cert ca("ca.der");
    char *text = nullptr;
    int32_t err = -1;
    EXPECT_EQ(1, tc__getDNAttribute(&ca.record, &text, 24, &err));
    EXPECT_STREQ("US", text);
    TNDCERT_FREE(text);
    // A missing attribute gives 0 with err also 0, so absence is not reported as an error. The
    // pointer freed just above must be overwritten with null.
    EXPECT_EQ(0, tc__getDNAttribute(&ca.record, &text, 30, &err)) << "no title";
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0, err);
}

TEST_F(TcUtil, ShortNamesAndControlCharacters) {
    const char *names[] = {"E", "CN", "C", "L", "ST", "O", "OU", "T"};
    const uint32_t ids[] = {12, 21, 24, 25, 26, 28, 29, 30};
    // The two arrays are matched by position and the bound is written out, so a new pair needs
    // changes in all three places.
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(names[i], tc__attrTypeName(ids[i]));
    EXPECT_STREQ("Unknown_type", tc__attrTypeName(23));
    EXPECT_STREQ("Unknown_type", tc__attrTypeName(0));

    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // Bytes 0x80 to 0x9f do not count as control characters in this raw test, although the text
    // functions above turn C1 characters in UTF8String and BMPString values to hex.
    for (int byte = 0; byte < 256; ++byte) {
        uint8_t b = static_cast<uint8_t>(byte);
        ASNBuffer item{1, &b, 0};
        EXPECT_EQ(byte < 0x20 || byte == 0x7f ? 1 : 0, tc__hasControlChars(&item)) << byte;
    }
    EXPECT_EQ(0, tc__hasControlChars(nullptr));
}

// ---- End-entity test ------------------------------------------------------

TEST_F(TcUtil, EndEntityTest) {
    // subca.der differs from its issuer in name, so its CA flag alone must decide, and likewise
    // the sslCA bit for nsca.der. A certificate with no CA mark at all counts as an end entity.
    struct Case {
        const char *file;
        int end_entity;
    } cases[] = {
        {"ca.der", 0},        // subject equals issuer
        {"subca.der", 0},     // basicConstraints cA
        {"ee.der", 1},        // basicConstraints without cA
        {"nsca.der", 0},      // Netscape SSL CA, unused bits in the BIT STRING
        {"nsclient.der", 1},  // Netscape type without a CA bit
        {"none.der", 1},
    };
    for (const Case &c : cases) {
        Cert cert(c.file);
        EXPECT_EQ(c.end_entity, tc__isEndEntityCert(&cert.record)) << c.file;
    }
}

// ---- Digests --------------------------------------------------------------

TEST_F(TcUtil, DigestsMatchOpensslAndRfc1319) {
    Bytes der = read_file(file("ca.der"));
    struct Case {
        B_ALG_INFO_TYPE selector;
        const char *tool;
        unsigned int size;
    } cases[] = {{AlgInfoMD5, "-md5", 16}, {AlgInfoSHA1, "-sha1", 20}};
    for (const Case &c : cases) {
        // With -r openssl prints the digest first and then the file name, so the text up to the
        // first space is the digest.
        std::string line = sh_out(std::string("openssl dgst ") + c.tool + " -r ca.der");
        unsigned char out[20];
        unsigned int length = 0;
        EXPECT_EQ(0, tc_computeDigest(c.selector, der.data(), static_cast<unsigned int>(der.size()), out, 20, &length));
        EXPECT_EQ(c.size, length);
        EXPECT_EQ(line.substr(0, line.find(' ')), hex(out, length)) << c.tool;
    }

    // RFC 1319, A.5
    struct Vector {
        const char *input;
        const char *digest;
    } vectors[] = {
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "d5976f79d83d3a0dc9806c3c66f3efd8"},
    };
    // The expected MD2 values come from the RFC, so no openssl run is needed. The null last
    // argument shows that the caller may do without the length.
    for (const Vector &v : vectors) {
        unsigned char out[16];
        EXPECT_EQ(0, tc_computeDigest(AlgInfoMD2, reinterpret_cast<const unsigned char *>(v.input),
                                      static_cast<unsigned int>(std::strlen(v.input)), out, sizeof out, nullptr));
        EXPECT_EQ(v.digest, hex(out, 16)) << v.input;
    }

    unsigned char sha[20], via[20], key[20];
    unsigned int length = 0;
    ASSERT_EQ(0, tc_computeDigest(AlgInfoSHA1, der.data(), static_cast<unsigned int>(der.size()), sha, 20, nullptr));
    EXPECT_EQ(0, ts_computeSHA1Digest(der.data(), static_cast<unsigned int>(der.size()), via, 20, &length));
    int32_t err = -1;
    // Success is 1 here but 0 in the two calls above, so the return values must not be treated
    // alike. The three results must be the same SHA-1.
    EXPECT_EQ(1, tc__computeKeyDigest(der.data(), static_cast<unsigned int>(der.size()), key, &err));
    EXPECT_EQ(hex(sha, 20), hex(via, 20));
    EXPECT_EQ(hex(sha, 20), hex(key, 20));
    EXPECT_EQ(0, tc__computeKeyDigest(nullptr, 0, key, &err));
    EXPECT_EQ(399, err);
}

TEST_F(TcUtil, DigestRefusesBadArgumentsAndLogsThem) {
    // The log opens in the working directory: make that the scratch folder.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The working directory belongs to the whole process, so it is saved first and restored right
    // after the log is opened.
    ASSERT_EQ(0, chdir(g_scratch->path().c_str()));
    tndcert_log_init();
    ASSERT_EQ(0, chdir(cwd));

    const unsigned char data[] = "abc";
    unsigned char out[20];
    // A marker: the refused calls below must leave it at 7, and the first successful one sets it
    // to 16.
    unsigned int length = 7;
    EXPECT_EQ(-1, tc_computeDigest(AlgInfoRC4, data, 3, out, 20, &length)) << "not a digest";
    // Read before the next refusals, to show that the unknown selector added nothing to the log.
    const std::string before = text_of(read_file(file("TNDCERT.LOG")));
    // Five refusals follow, one log line for each: output one byte short for MD5 and for SHA-1,
    // null input, zero input length and null output.
    EXPECT_EQ(-1, tc_computeDigest(AlgInfoMD5, data, 3, out, 15, &length));
    EXPECT_EQ(-1, tc_computeDigest(AlgInfoSHA1, data, 3, out, 19, &length));
    EXPECT_EQ(-1, tc_computeDigest(AlgInfoMD5, nullptr, 3, out, 16, &length));
    EXPECT_EQ(-1, tc_computeDigest(AlgInfoMD5, data, 0, out, 16, &length));
    EXPECT_EQ(-1, tc_computeDigest(AlgInfoMD5, data, 3, nullptr, 16, &length));
    EXPECT_EQ(7u, length);
    EXPECT_EQ(0, tc_computeDigest(AlgInfoMD5, data, 3, out, 16, &length));
    EXPECT_EQ(16u, length);

    const std::string log = text_of(read_file(file("TNDCERT.LOG")));
    EXPECT_EQ("", before) << "an unknown selector logs nothing";
    size_t lines = 0;
    // Moving on by one after a hit keeps find from returning the same position again.
    for (size_t at = 0; (at = log.find("tc_computeDigesttcutil:", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(5u, lines) << log;
    EXPECT_NE(std::string::npos, log.find(":BSAFE_ERROR:0X0\n"));
}

// ---- PEM extraction -------------------------------------------------------

TEST_F(TcUtil, PemExtractionOfCertificatesAndRequests) {
    const std::string cert_pem = text_of(read_file(file("ca.pem")));
    const std::string req_pem = text_of(read_file(file("newhdr.csr")));
    const std::string plain_req = text_of(read_file(file("leaf.csr")));  // "CERTIFICATE REQUEST"
    const Bytes cert_der = read_file(file("ca.der"));
    const Bytes req_der = read_file(file("req.der"));
    ASSERT_NE(std::string::npos, req_pem.find("BEGIN NEW CERTIFICATE REQUEST"));

    using Extract = int (*)(const char *, uint32_t, ASNBuffer *, int32_t *);
    // Blocks of another kind are skipped wherever they stand. The request extractor takes only the
    // NEW header, so leaf.csr yields nothing even though it is a valid request.
    struct Case {
        Extract extract;
        std::string text;
        const Bytes *expected;  // null: nothing found
    } cases[] = {
        {tc__decodeBase64Buffer, cert_pem, &cert_der},
        {tc__decodeBase64Buffer, req_pem + cert_pem + req_pem, &cert_der},
        {tc__decodeBase64CertReqBuffer, req_pem, &req_der},
        {tc__decodeBase64CertReqBuffer, cert_pem + req_pem, &req_der},
        {tc__decodeBase64Buffer, req_pem, nullptr},
        {tc__decodeBase64CertReqBuffer, cert_pem, nullptr},
        {tc__decodeBase64CertReqBuffer, plain_req, nullptr},
        {tc__decodeBase64Buffer, cert_pem.substr(0, cert_pem.size() / 2), nullptr},  // no END line
        {tc__decodeBase64Buffer, "", nullptr},
    };
    for (const Case &c : cases) {
        // Address 1 did not come from the allocator, so an extractor that released the old
        // contents, as the owned flag invites, would crash.
        ASNBuffer item{5, reinterpret_cast<uint8_t *>(1), 1};  // cleared, not freed
        int32_t err = 12345;
        const int result = c.extract(c.text.data(), static_cast<uint32_t>(c.text.size()), &item, &err);
        EXPECT_EQ(12345, err) << "the error slot is not touched";
        if (!c.expected) {
            EXPECT_EQ(0, result);
            EXPECT_EQ(0u, item.length);
            EXPECT_EQ(nullptr, item.data);
            continue;
        }
        ASSERT_EQ(1, result);
        // The owned flag is what lets ASNFreeBuffer release the decoded bytes below.
        EXPECT_EQ(1, item.owned);
        EXPECT_EQ(*c.expected, Bytes(item.data, item.data + item.length));
        ASNFreeBuffer(&item);
    }
}

// ---- Engine memory --------------------------------------------------------

TEST_F(TcUtil, EngineMemory) {
    char *a = static_cast<char *>(TNDCERT_REALLOC(nullptr, 10));
    ASSERT_NE(nullptr, a);
    std::memcpy(a, "0123456789", 10);
    // Shrinking returns the same pointer, so a stays valid for the next step.
    EXPECT_EQ(a, TNDCERT_REALLOC(a, 5)) << "a block that is big enough stays";
    char *b = static_cast<char *>(TNDCERT_REALLOC(a, 4000));
    ASSERT_NE(nullptr, b);
    // All ten bytes must survive although the last request was for 5, so growing has to copy by
    // the block's real size and not by the size last asked for.
    EXPECT_EQ(0, std::memcmp(b, "0123456789", 10));
    TNDCERT_FREE(b);
    TNDCERT_FREE(nullptr);

    EXPECT_EQ(nullptr, TNDCERT_CALLOC(SIZE_MAX / 2, 4)) << "the product overflows";
    unsigned char *zeros = static_cast<unsigned char *>(TNDCERT_CALLOC(8, 4));
    ASSERT_NE(nullptr, zeros);
    EXPECT_EQ(std::string(32, '\0'), std::string(zeros, zeros + 32));
    TNDCERT_FREE(zeros);

    // The list ends at its null slot, so the array needs one place more than it has strings.
    // tc__freeStringList releases the strings and the array together.
    char **list = static_cast<char **>(TNDCERT_MALLOC(3 * sizeof(char *)));
    list[0] = tc__strdup("one");
    list[1] = tc__strdup("");
    list[2] = nullptr;
    EXPECT_STREQ("one", list[0]);
    EXPECT_EQ(nullptr, tc__strdup(nullptr));
    tc__freeStringList(list);  // the sanitizer sees any leak
    tc__freeStringList(nullptr);

    ITEM item{nullptr, 0};
    int32_t err = -1;
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(1, tc__setItem(&item, bytes, 3, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(3u, item.len);
    // Setting a filled item again replaces its contents, and the length shrinks from 3 to 2.
    EXPECT_EQ(1, tc__setItem(&item, bytes + 1, 2, &err));
    EXPECT_EQ(Bytes({2, 3}), Bytes(item.data, item.data + item.len));
    // Null data empties the item whatever length is passed, and still counts as success. It also
    // leaves nothing to free at the end of the test.
    EXPECT_EQ(1, tc__setItem(&item, nullptr, 2, &err));
    EXPECT_EQ(nullptr, item.data);
    EXPECT_EQ(0u, item.len);
    // A negative length ends the process instead of returning an error. gtest runs the call in a
    // child process and looks for the message in its error output, so the item here is unaffected.
    EXPECT_DEATH((void)tc__setItem(&item, bytes, -1, &err), "bsv_bomb");
}

}  // namespace
