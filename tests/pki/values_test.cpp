// Primitive values, times and the OID table.
#include "asn_values.h"
#include "asn_holders.h"
#include "oid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using NodePtr = asn_holders::Tree;
using BufferFree = asn_holders::Buffer;

// Uses EXPECT rather than ASSERT because a fatal gtest assertion returns without a value, which a
// function returning a holder can't do. The returned holder owns the node and releases it at scope
// end.
NodePtr new_node() {
    ASNNode *n = nullptr;
    EXPECT_EQ(ASNNewNode(&n), 0);
    return NodePtr(n);
}

using asn_holders::view;
// Adds a std::string overload beside the one brought in from asn_holders. The buffer points into
// s, so s has to outlive each use of it. The length comes from size(), so embedded NULs count. The
// const_cast is needed because ASNBuffer holds a pointer to non-const octets.
ASNBuffer view(const std::string &s) {
    return ASNBuffer{static_cast<uint32_t>(s.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), 0};
}

// A zero length gives an empty vector without looking at data, which may be null or may point into
// a node that is already gone.
Bytes bytes_of(const ASNBuffer &b) { return b.length ? Bytes(b.data, b.data + b.length) : Bytes{}; }
// Takes exactly b.length characters, so a trailing NUL counted in the length stays in the string.
// Tests rely on this when they compare with text + '\0'.
std::string text_of(const ASNBuffer &b) { return std::string(reinterpret_cast<const char *>(b.data), b.length); }

// A leaf of the tag holding a copy of the bytes.
NodePtr leaf(uint32_t tag, const Bytes &contents) {
    // The buffer b views the caller's vector, often a temporary, while the node lives on after the
    // return. The octets must therefore have been copied into the node by ASNSetPrimitive.
    NodePtr n = new_node();
    ASNBuffer b = view(contents);
    EXPECT_EQ(ASNSetPrimitive(&b, n.get(), tag), 0);
    return n;
}
// Goes through the Bytes overload by iterator range, so NULs inside the string are kept and no
// terminator is added.
NodePtr leaf(uint32_t tag, const std::string &contents) { return leaf(tag, Bytes(contents.begin(), contents.end())); }

// The encoder's output is released here with ASNFreeBuffer, so the octets are copied into a vector
// first; the result is then independent of both the node and the buffer.
Bytes encode(ASNNode *n) {
    ASNBuffer out{};
    EXPECT_EQ(ASNEncodeDER(n, &out), 0);
    Bytes bytes = bytes_of(out);
    ASNFreeBuffer(&out);
    return bytes;
}

// A scratch folder for files handed to the openssl command line.
class Scratch {
public:
    Scratch() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        // Stops at the first folder made, because path_ is then no longer empty, and gives up
        // after 100 names.
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            auto candidate = base / ("values-test-" + std::to_string(rd()));
            // create_directory returns false when the name already exists, so a collision leads to
            // another random name. Adopting only a folder made here matters because the destructor
            // deletes path_ with all its contents.
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
    }
    // Uses the error_code form of remove_all because an exception leaving a destructor would end
    // the program. A leftover folder is accepted instead.
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    // The stream is closed when the function returns, so the whole file is on disk before a
    // command is started on it.
    void write(const std::string &name, const void *data, size_t n) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
    }
    // A file that can't be opened reads as an empty vector, so a command that wrote nothing shows
    // up as a failed comparison in the caller.
    Bytes read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

// Exit status of a shell command, its stdout and stderr in *output.
int run(const std::string &command, std::string *output) {
    // popen captures only stdout, so stderr is redirected into it; that way openssl's own error
    // text reaches the failure message.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char chunk[512];
    size_t n;
    // Drops text from an earlier call. When popen fails this point isn't reached and *output keeps
    // its old value.
    output->clear();
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, n);
    // pclose waits for the command, and the loop above has read to end of file first, so the child
    // can't block on a full pipe or be cut off while writing. A command ended by a signal gives
    // -1, as a failed popen does; a shell that can't find openssl gives 127.
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `openssl asn1parse` of DER; empty when openssl refuses it.
std::string asn1parse(const Bytes &der) {
    // The folder lives until this function returns, which is long enough because run() waits for
    // the command to finish.
    Scratch dir;
    dir.write("in.der", der.data(), der.size());
    std::string out;
    // The quotes keep a temporary path containing spaces together as one shell argument.
    int rc = run("openssl asn1parse -inform DER -in '" + dir.file("in.der") + "'", &out);
    // A refusal is recorded as a test failure here and the function still returns, so callers
    // searching the empty string report a second failure.
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? out : std::string();
}

// One expected table entry: the library's numeric id, its exact name, and the dotted form from
// which the DER is rebuilt and checked.
struct OidRow {
    uint32_t id;
    const char *name;
    const char *dotted;
};

// Rows are matched to the library's table by position, so they must stay in its order: 68 rows for
// ids 4 to 71, then 30 for ids 72 to 101, which makes 98. A new identifier needs a row here and
// new counts in the tests below.
const OidRow kOidRows[] = {
        {4, "RSAEncryption", "1.2.840.113549.1.1.1"},
        {5, "MD2WithRSA", "1.2.840.113549.1.1.2"},
        {6, "MD4WithRSA", "1.2.840.113549.1.1.3"},
        {7, "MD5WithRSA", "1.2.840.113549.1.1.4"},
        {8, "SHA1WithRSA", "1.2.840.113549.1.1.5"},
        {9, "DKKeyAgreement", "1.2.840.113549.1.3.1"},
        {10, "PBEWithMD2AndDES_CBC", "1.2.840.113549.1.5.1"},
        {11, "PBEWithMD5AndDES_CBC", "1.2.840.113549.1.5.3"},
        {12, "EmailAddress", "1.2.840.113549.1.9.1"},
        {13, "UnstructuredName", "1.2.840.113549.1.9.2"},
        {14, "ContentType", "1.2.840.113549.1.9.3"},
        {15, "MessageDigest", "1.2.840.113549.1.9.4"},
        {16, "SigningTime", "1.2.840.113549.1.9.5"},
        {17, "CounterSignature", "1.2.840.113549.1.9.6"},
        {18, "ChallengePassword", "1.2.840.113549.1.9.7"},
        {19, "UnstructuredAddress", "1.2.840.113549.1.9.8"},
        {20, "ExtendedCertificateAttributes", "1.2.840.113549.1.9.9"},
        {21, "CommonName", "2.5.4.3"},
        {22, "SurName", "2.5.4.4"},
        {23, "SerialNumber", "2.5.4.5"},
        {24, "CountryName", "2.5.4.6"},
        {25, "LocalityName", "2.5.4.7"},
        {26, "StateProvinceName", "2.5.4.8"},
        {27, "StreetAddress", "2.5.4.9"},
        {28, "OrganizationName", "2.5.4.10"},
        {29, "OrganizationalUnitName", "2.5.4.11"},
        {30, "Title", "2.5.4.12"},
        {31, "Description", "2.5.4.13"},
        {32, "BusinessCategory", "2.5.4.15"},
        {33, "PostalAddress", "2.5.4.16"},
        {34, "PostalCode", "2.5.4.17"},
        {35, "PostOfficeBox", "2.5.4.18"},
        {36, "PhysicalDeliveryOfficeName", "2.5.4.19"},
        {37, "TelephoneNumber", "2.5.4.20"},
        {38, "TelexNumber", "2.5.4.21"},
        {39, "TelexTerminalIdentifier", "2.5.4.22"},
        {40, "FacsimileTelephoneNumber", "2.5.4.23"},
        {41, "X_121Address", "2.5.4.24"},
        {42, "InternationalISDNNumber", "2.5.4.25"},
        {43, "RegisteredAddress", "2.5.4.26"},
        {44, "DestinationIndicator", "2.5.4.27"},
        {45, "PreferredDeliveryMethod", "2.5.4.28"},
        {46, "PresentationAddress", "2.5.4.29"},
        {47, "SupportedApplicationContext", "2.5.4.30"},
        {48, "Member", "2.5.4.31"},
        {49, "Owner", "2.5.4.32"},
        {50, "RoleOccupant", "2.5.4.33"},
        {51, "KeyUsage", "2.5.29.15"},
        {52, "BasicConstraints", "2.5.29.19"},
        {53, "AuthorityKeyId", "2.5.29.35"},
        {54, "SubjectKeyId", "2.5.29.14"},
        {55, "SubjectAlternateName", "2.5.29.17"},
        {56, "IssuerAlternateName", "2.5.29.18"},
        {57, "CrlDistributionPoints", "2.5.29.31"},
        {58, "ExtendedKeyUsage", "2.5.29.37"},
        {59, "NetscapeCertSequence", "2.16.840.1.113730.2.5"},
        {60, "NetscapeCertType", "2.16.840.1.113730.1.1"},
        {61, "NetscapeBaseUrl", "2.16.840.1.113730.1.2"},
        {62, "NetscapeRevocationUrl", "2.16.840.1.113730.1.3"},
        {63, "NetscapeCaRevocationUrl", "2.16.840.1.113730.1.4"},
        {64, "NetscapeCertRenewalUrl", "2.16.840.1.113730.1.7"},
        {65, "NetscapeCaPolicyUrl", "2.16.840.1.113730.1.8"},
        {66, "NetscapeSslServerName", "2.16.840.1.113730.1.12"},
        {67, "NetscapeComment", "2.16.840.1.113730.1.13"},
        {68, "NetscapeSgcKeyUsage", "2.16.840.1.113730.4.1"},
        {69, "MicrosoftSgcKeyUsage", "1.3.6.1.4.1.311.10.3.2"},
        {70, "MysteryUserID", "0.9.2342.19200300.100.1.1"},
        {71, "MysteryPKCS7_PKCS5", "1.2.840.113549.1.7.8"},
        {72, "PBEWithSHA1And128BitRC4", "1.2.840.113549.1.12.1.1"},
        {73, "PBEWithSHA1And40BitRC4", "1.2.840.113549.1.12.1.2"},
        {74, "PBEWithSHA1And3_KeyTripleDES_CBC", "1.2.840.113549.1.12.1.3"},
        {75, "PBEWithSHA1And2_KeyTripleDES_CBC", "1.2.840.113549.1.12.1.4"},
        {76, "PBEWithSHA1And128BitRC2_CBC", "1.2.840.113549.1.12.1.5"},
        {77, "PBEWithSHA1And40BitRC2_CBC", "1.2.840.113549.1.12.1.6"},
        {78, "KeyBagIds", "1.2.840.113549.1.12.10.1.1"},
        {79, "PKCS8ShroudedKeyBagIds", "1.2.840.113549.1.12.10.1.2"},
        {80, "CertBagIds", "1.2.840.113549.1.12.10.1.3"},
        {81, "CRLBagIds", "1.2.840.113549.1.12.10.1.4"},
        {82, "SecretBagIds", "1.2.840.113549.1.12.10.1.5"},
        {83, "SafeContentBagIds", "1.2.840.113549.1.12.10.1.6"},
        {84, "FriendlyName", "1.2.840.113549.1.9.20"},
        {85, "LocalKeyID", "1.2.840.113549.1.9.21"},
        {86, "CertTypes", "1.2.840.113549.1.9.22"},
        {87, "CrlTypes", "1.2.840.113549.1.9.23"},
        {88, "X509CertificateType", "1.2.840.113549.1.9.22.1"},
        {89, "SDSICertificateType", "1.2.840.113549.1.9.22.2"},
        {90, "X509CrlType", "1.2.840.113549.1.9.23.1"},
        {91, "DataContentType", "1.2.840.113549.1.7.1"},
        {92, "SignedDataContentType", "1.2.840.113549.1.7.2"},
        {93, "EnvelopedDataContentType", "1.2.840.113549.1.7.3"},
        {94, "SignedAndEnvelopedDataContentType", "1.2.840.113549.1.7.4"},
        {95, "DigestedDataContentType", "1.2.840.113549.1.7.5"},
        {96, "EncryptedDataContentType", "1.2.840.113549.1.7.6"},
        {97, "MD2DigestAlg", "1.2.840.113549.2.2"},
        {98, "MD4DigestAlg", "1.2.840.113549.2.4"},
        {99, "MD5DigestAlg", "1.2.840.113549.2.5"},
        {100, "SHA1DigestAlg", "1.3.14.3.2.26"},
        {101, "HMACWithSHA1Alg", "1.2.840.113549.2.7"},
};

// ---------------------------------------------------------------- OID table

TEST(AsnOidTable, EveryEntryNamedAndConvertible) {
    // Flattens the linked arrays into one list so that entry i can be compared with row i. The
    // outer loop follows next until null; the inner one ends at an entry whose id is 0, so 0 can't
    // be used as a real id.
    std::vector<const OIDTableEntry *> entries;
    unsigned arrays = 0;
    for (const OIDTableNode *node = OIDTable; node; node = node->next, ++arrays)
        for (const OIDTableEntry *e = node->entries; e->id; ++e) entries.push_back(e);
    ASSERT_EQ(arrays, 2u);
    // Ids 4 to 71 are 68 entries at indexes 0 to 67, which puts the terminating entry at index 68.
    EXPECT_EQ(OIDTable->entries[68].id, 0u) << "the first array holds ids 4 to 71";
    // Has to be fatal: the loop below indexes kOidRows by the position in entries, and more than
    // 98 entries would read past its end.
    ASSERT_EQ(entries.size(), 98u);
    std::set<uint32_t> ids;
    for (size_t i = 0; i < entries.size(); ++i) {
        const OIDTableEntry &e = *entries[i];
        const OidRow &row = kOidRows[i];
        ids.insert(e.id);
        ASSERT_EQ(e.id, row.id);
        EXPECT_STREQ(e.name, row.name);
        // Table octets belong to the table, so nothing that receives them may free them.
        EXPECT_EQ(e.der.owned, 0);

        char text[64];
        uint32_t length = 0;
        // Here the reported length leaves out the terminating NUL, so the string is built from
        // text and length directly. ASNOIDIdToText below counts the NUL.
        ASSERT_EQ(ASNOIDBytesToText(e.der.data, e.der.length, text, sizeof text, &length), 0) << row.name;
        EXPECT_EQ(std::string(text, length), row.dotted);

        uint8_t der[32];
        uint32_t der_len = 0;
        // The opposite direction: the dotted text must produce the very octets stored in the
        // table. The room of the output area is passed before its pointer.
        ASSERT_EQ(ASNOIDTextToBytes(row.dotted, static_cast<uint32_t>(strlen(row.dotted)), sizeof der, der, &der_len), 0);
        EXPECT_EQ(Bytes(der, der + der_len), bytes_of(e.der)) << row.name;

        NodePtr n = new_node();
        ASSERT_EQ(ASNSetOID(row.id, n.get()), 0);
        // Compares addresses, not octets: ASNSetOID makes the node point at the table, without a
        // copy.
        EXPECT_EQ(n->contents.data, e.der.data) << "a view of the table's octets";
        uint32_t id = 0;
        ASSERT_EQ(ASNGetOID(n.get(), &id), 0);
        EXPECT_EQ(id, row.id);

        BufferFree dotted;
        ASSERT_EQ(ASNOIDIdToText(row.id, &dotted.b), 0);
        // The + 1 is the terminating NUL, which this function includes in the buffer's length.
        EXPECT_EQ(dotted.b.length, strlen(row.dotted) + 1);
        EXPECT_STREQ(reinterpret_cast<const char *>(dotted.b.data), row.dotted);
    }
    // 98 distinct ids with a minimum of 4 and a maximum of 101 leave no gap, since 101 - 4 + 1 =
    // 98. Any duplicate would make the set smaller.
    EXPECT_EQ(ids.size(), 98u);
    EXPECT_EQ(*ids.begin(), 4u);
    EXPECT_EQ(*ids.rbegin(), 101u);
}

// openssl builds the DER of every dotted identifier on its own; a SEQUENCE
// of our table's identifiers must come out byte for byte the same.
TEST(AsnOidTable, MatchesOpensslEncoding) {
    // Input for openssl's -genconf: the asn1 key names the structure, and each line appended to
    // the oids section becomes one element of the SEQUENCE, in the order written.
    std::string conf = "asn1 = SEQUENCE:oids\n[oids]\n";
    NodePtr seq = new_node();
    ASSERT_EQ(ASNMakeSequence(seq.get(), 98), 0);
    // ASNGetChild counts children from 1. A missing child would come back as an error from
    // ASNSetOID, which returns 3000 for a null node.
    unsigned i = 1;
    for (const OidRow &row : kOidRows) {
        conf += "o" + std::to_string(row.id) + " = OID:" + row.dotted + "\n";
        ASSERT_EQ(ASNSetOID(row.id, ASNGetChild(seq.get(), i++)), 0);
    }
    Scratch dir;
    dir.write("oids.cnf", conf.data(), conf.size());
    std::string out;
    // -noout suppresses the parsed listing, while -out still writes the DER that is compared
    // below.
    ASSERT_EQ(run("openssl asn1parse -genconf '" + dir.file("oids.cnf") + "' -noout -out '" + dir.file("oids.der") + "'",
                  &out),
              0)
        << out;
    EXPECT_EQ(encode(seq.get()), dir.read("oids.der"));

    NodePtr sha1 = new_node();
    ASSERT_EQ(ASNSetOID(8, sha1.get()), 0);
    Bytes der = encode(sha1.get());
    // Tag 06 and length 09, then 1.2 as 40 + 2 = 0x2A, 840 as 6 * 128 + 72 = 86 48, 113549 as 86
    // F7 0D, and the arcs 1, 1 and 5 in one octet each.
    EXPECT_EQ(der, (Bytes{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}));
    EXPECT_NE(asn1parse(der).find(":sha1WithRSAEncryption"), std::string::npos);
}

TEST(AsnOidTable, LookupsAndSetter) {
    const OIDTableEntry *entry = nullptr;
    // 3 and 102 lie just outside the table's range of 4 to 101. An id that isn't in the table is
    // reported as 3009.
    EXPECT_EQ(ASNFindOIDById(3, &entry), 3009);
    EXPECT_EQ(ASNFindOIDById(102, &entry), 3009);
    ASSERT_EQ(ASNFindOIDById(51, &entry), 0);
    EXPECT_STREQ(entry->name, "KeyUsage");

    // A marker different from the expected 51, so the check below shows that the id was really
    // written.
    uint32_t id = 77;
    EXPECT_EQ(ASNGetOID(leaf(ASN_OBJECT_IDENTIFIER, Bytes{0x55, 0x1D, 0x0F}).get(), &id), 0);
    EXPECT_EQ(id, 51u);
    id = 77;
    EXPECT_EQ(ASNGetOID(leaf(ASN_OBJECT_IDENTIFIER, Bytes{0x55, 0x1D, 0x10}).get(), &id), 3009);
    EXPECT_EQ(id, 77u) << "not written when unknown";
    EXPECT_EQ(ASNGetOID(leaf(ASN_OBJECT_IDENTIFIER, Bytes{0x55, 0x1D}).get(), &id), 3009) << "a prefix is no match";
    // The octets match KeyUsage, yet the tag is checked first: a wrong tag gives 3000 and not the
    // 3009 of an unknown identifier.
    EXPECT_EQ(ASNGetOID(leaf(ASN_OCTET_STRING, Bytes{0x55, 0x1D, 0x0F}).get(), &id), 3000);

    NodePtr n = leaf(ASN_INTEGER, Bytes{0x05});
    // The id must be resolved before the node is altered; otherwise a failed call would lose the
    // old tag and contents checked below.
    EXPECT_EQ(ASNSetOID(3, n.get()), 3009);
    EXPECT_EQ(n->tag, ASN_INTEGER) << "unchanged";
    EXPECT_EQ(bytes_of(n->contents), Bytes{0x05});
    ASSERT_EQ(ASNSetOID(21, n.get()), 0);  // the owned INTEGER contents are freed
    EXPECT_EQ(n->tag, ASN_OBJECT_IDENTIFIER);
    EXPECT_EQ(encode(n.get()), (Bytes{0x06, 0x03, 0x55, 0x04, 0x03}));
}

// ---------------------------------------------------------- OID conversions

struct TextToBytesCase {
    // A std::string and not a char pointer, so that a case can carry a NUL in the middle and still
    // have its full length passed.
    std::string text;
    int result;
    Bytes der;
};

TEST(AsnOidText, TextToBytes) {
    // The first two arcs share one number: 2.39 is 2 * 40 + 39 = 119 = 0x77. An arc may reach
    // 2147483647, encoded as 87 FF FF FF 7F, and one more is refused. A first arc above 2, or a
    // second arc of 40 under 1, gives -1, while malformed text gives 3000. One trailing dot is
    // accepted once two arcs are present, and an embedded NUL ends the text.
    const TextToBytesCase cases[] = {
        {"1.2.840.113549.1.1.1", 0, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}},
        {"2.5.4.3", 0, {0x55, 0x04, 0x03}},
        {"2.5.4.3.", 0, {0x55, 0x04, 0x03}},
        {"0.0", 0, {0x00}},
        {"2.39.2147483647", 0, {0x77, 0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"2.39.2147483648", 3000, {}},
        {"1.2.99999999999999999999", 3000, {}},
        {"3.1", -1, {}},
        {"1.40", -1, {}},
        {"1", 3000, {}},
        {"1.", 3000, {}},
        {"", 3000, {}},
        {"1.2.a", 3000, {}},
        {"1..2", 3000, {}},
        {".1.2", 3000, {}},
        {"1.2 ", 3000, {}},
        {"1.2.-3", 3000, {}},
        {std::string("2.5\0.4", 6), 0, {0x55}},
    };
    for (const TextToBytesCase &c : cases) {
        uint8_t der[16];
        uint32_t length = 0;
        EXPECT_EQ(ASNOIDTextToBytes(c.text.data(), static_cast<uint32_t>(c.text.size()), sizeof der, der, &length),
                  c.result)
            << c.text;
        // The output is compared only on success; the empty der in the failing rows is a filler
        // and makes no claim about what was written.
        if (c.result == 0) {
            EXPECT_EQ(Bytes(der, der + length), c.der) << c.text;
        }
    }

    // The text's own length bounds the read, and the output its room.
    const char unterminated[] = {'2', '.', '5', '.', '4'};
    uint8_t der[4];
    uint32_t length = 0;
    // Only "2.5" lies within the given length. Reading on to the ".4" behind it would yield 55 04
    // instead of 55.
    ASSERT_EQ(ASNOIDTextToBytes(unterminated, 3, sizeof der, der, &length), 0);
    EXPECT_EQ(Bytes(der, der + length), Bytes{0x55});
    // 1.2 takes one octet, 840 two and 113549 three, six in all.
    EXPECT_EQ(ASNOIDTextToBytes("1.2.840.113549", 14, 4, der, &length), 3000) << "6 octets in 4";
    // 2A 86 48 fills the three octets completely, so an exact fit has to be accepted.
    EXPECT_EQ(ASNOIDTextToBytes("1.2.840", 7, 3, der, &length), 0);
    EXPECT_EQ(ASNOIDTextToBytes(nullptr, 3, 4, der, &length), 3000);
}

struct BytesToTextCase {
    // The encoded contents without tag and length, as both the raw conversion and a node's
    // contents take them.
    Bytes der;
    int result;
    std::string text;
};

TEST(AsnOidText, BytesToText) {
    // The first number splits by range: 0x27 = 39 is 0.39, 0x28 = 40 is 1.0, and 88 37 = 8 * 128 +
    // 55 = 1079 is 2.999 after taking off 80. An arc of 2^31 gives 3008, and so does 90 80 80 80
    // 80 00, which is 2^39 and would wrap to 0 in 32 bits. Leading 0x80 octets are tolerated, so
    // 80 80 01 reads as 1. Empty contents, or a last octet with its high bit set, give 3008.
    const BytesToTextCase cases[] = {
        {{0x88, 0x37}, 0, "2.999"},
        {{0x2A, 0x86, 0x48}, 0, "1.2.840"},
        {{0x00}, 0, "0.0"},
        {{0x27}, 0, "0.39"},
        {{0x28}, 0, "1.0"},
        {{0x55, 0x87, 0xFF, 0xFF, 0xFF, 0x7F}, 0, "2.5.2147483647"},
        {{0x55, 0x80, 0x80, 0x01}, 0, "2.5.1"},
        {{0x55, 0x88, 0x80, 0x80, 0x80, 0x00}, 3008, ""},
        {{0x55, 0x90, 0x80, 0x80, 0x80, 0x80, 0x00}, 3008, ""},
        {{0x87, 0xFF, 0xFF, 0xFF, 0x7F}, 0, "2.2147483567"},
        {{0x88, 0x80, 0x80, 0x80, 0x00}, 3008, ""},
        {{0x2A, 0x86}, 3008, ""},
        {{0x86}, 3008, ""},
        {{}, 3008, ""},
    };
    for (const BytesToTextCase &c : cases) {
        char text[32];
        uint32_t length = 0;
        EXPECT_EQ(ASNOIDBytesToText(c.der.data(), static_cast<uint32_t>(c.der.size()), text, sizeof text, &length),
                  c.result)
            << c.text;
        if (c.result == 0) {
            EXPECT_EQ(std::string(text, length), c.text);
        }

        // The same octets through the node interface must give the same result code; the text
        // differs only in that its length counts the NUL.
        NodePtr n = leaf(ASN_OBJECT_IDENTIFIER, c.der);
        BufferFree dotted;
        EXPECT_EQ(ASNOIDToText(n.get(), &dotted.b), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(text_of(dotted.b), c.text + '\0');
        }
    }

    // Too small an area is refused, and the needed length reported.
    const Bytes der = {0x2A, 0x86, 0x48};
    char text[8];
    uint32_t length = 0;
    // "1.2.840" has 7 characters and needs 8 with its NUL, so room for 7 is refused. The length
    // reported is 7, without the NUL, and a caller allocating from it has to add one.
    EXPECT_EQ(ASNOIDBytesToText(der.data(), 3, text, 7, &length), 3010);
    EXPECT_EQ(length, 7u);
    // A null area with no room works as a size query and gives the same code as an area that is
    // too small.
    EXPECT_EQ(ASNOIDBytesToText(der.data(), 3, nullptr, 0, &length), 3010);
    ASSERT_EQ(ASNOIDBytesToText(der.data(), 3, text, 8, &length), 0);
    EXPECT_STREQ(text, "1.2.840");

    BufferFree dotted;
    EXPECT_EQ(ASNOIDToText(leaf(ASN_INTEGER, der).get(), &dotted.b), 3000);
}

// Long identifiers from a peer's certificate: the text is sized from the
// octets, at the widest (one-octet arcs) and the longest (largest arcs).
TEST(AsnOidText, TwoHundredArcs) {
    // The two extremes of text per octet: ".127" turns one octet into four characters, while
    // ".2147483647" turns five octets into eleven. A size estimate has to cover both.
    const struct {
        const char *arc;
        Bytes octets;
    } cases[] = {{"127", {0x7F}}, {"2147483647", {0x87, 0xFF, 0xFF, 0xFF, 0x7F}}};
    for (const auto &c : cases) {
        std::string text = "1.2";
        Bytes expected = {0x2A};
        // Starts at 2 because "1.2" already supplies two arcs, both held in the single octet 0x2A;
        // 198 more make 200.
        for (int i = 2; i < 200; ++i) {
            text += std::string(".") + c.arc;
            expected.insert(expected.end(), c.octets.begin(), c.octets.end());
        }
        // The larger case needs 1 + 198 * 5 = 991 octets, so 1200 leaves room. The vector is cut
        // to the reported length before the comparison.
        Bytes der(1200);
        uint32_t length = 0;
        ASSERT_EQ(ASNOIDTextToBytes(text.data(), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(der.size()),
                                    der.data(), &length),
                  0);
        der.resize(length);
        EXPECT_EQ(der, expected);

        NodePtr n = leaf(ASN_OBJECT_IDENTIFIER, der);
        BufferFree dotted;
        ASSERT_EQ(ASNOIDToText(n.get(), &dotted.b), 0);
        EXPECT_EQ(text_of(dotted.b), text + '\0');
    }
}

// -------------------------------------------------------------------- times

struct TimeCase {
    // Tag and text make the node; seconds counts from 1970 in UTC and is compared only when result
    // is 0; why is printed on failure.
    uint32_t tag;
    const char *text;
    int result;
    uint32_t seconds;
    const char *why;
};

TEST(AsnTime, Read) {
    // Two-digit years 70 to 99 mean 19xx and 00 to 69 mean 20xx. A zone offset is subtracted, so
    // 00:00+0100 is 3600 seconds earlier. Results clamp to 0 and 0xFFFFFFFF, but only after the
    // offset: 08:28:15+0200 on 7 February 2106 is 06:28:15 UTC and exactly the maximum, whereas
    // clamping first would end 7200 too low. Day 31 is accepted in any month, so 31 February 2000
    // becomes 2 March. Malformed text gives 3008 and a tag that isn't a time 3007.
    const TimeCase cases[] = {
        {ASN_UTC_TIME, "991231235959Z", 0, 946684799u, "last second of 1999"},
        {ASN_UTC_TIME, "000101000000Z", 0, 946684800u, "2000"},
        {ASN_UTC_TIME, "4912312359Z", 0, 2524607940u, "no seconds, 2049"},
        {ASN_UTC_TIME, "0001010000+0100", 0, 946681200u, "an hour ahead of UTC"},
        {ASN_UTC_TIME, "0001010000-0100", 0, 946688400u, "an hour behind UTC"},
        {ASN_UTC_TIME, "000101000000+0130", 0, 946679400u, "seconds and offset"},
        {ASN_UTC_TIME, "700101000000Z", 0, 0u, "the epoch"},
        {ASN_UTC_TIME, "700101000000+0100", 0, 0u, "before the epoch saturates"},
        {ASN_UTC_TIME, "690101000000Z", 0, 3124224000u, "69 is 2069"},
        {ASN_UTC_TIME, "991231235959Z", 0, 946684799u, "99 is 1999"},
        {ASN_UTC_TIME, "000231000000Z", 0, 951955200u, "31 February counts into March"},
        {ASN_UTC_TIME, "000101000000", 3008, 0, "no zone"},
        {ASN_UTC_TIME, "000101000000Z0", 3008, 0, "after the zone"},
        {ASN_UTC_TIME, "001301000000Z", 3008, 0, "month 13"},
        {ASN_UTC_TIME, "000100000000Z", 3008, 0, "day 0"},
        {ASN_UTC_TIME, "000101240000Z", 3008, 0, "hour 24"},
        {ASN_UTC_TIME, "000101006000Z", 3008, 0, "minute 60"},
        {ASN_UTC_TIME, "000101000060Z", 3008, 0, "second 60"},
        {ASN_UTC_TIME, "0A0101000000Z", 3008, 0, "not a digit"},
        {ASN_UTC_TIME, "000101000000+2400", 3008, 0, "offset hour 24"},
        {ASN_UTC_TIME, "000101000000+01", 3008, 0, "offset cut short"},
        {ASN_UTC_TIME, "0001010000X", 3008, 0, "unknown zone"},
        {ASN_UTC_TIME, "00010100000", 3008, 0, "one second digit"},
        {ASN_UTC_TIME, "000101000", 3008, 0, "too short"},
        {ASN_UTC_TIME, "", 3008, 0, "empty"},
        {ASN_GENERALIZED_TIME, "20500101000000Z", 0, 2524608000u, "2050"},
        {ASN_GENERALIZED_TIME, "205001010000Z", 0, 2524608000u, "no seconds"},
        {ASN_GENERALIZED_TIME, "19991231235959Z", 0, 946684799u, "before 2050 too"},
        {ASN_GENERALIZED_TIME, "19691231235959Z", 0, 0u, "before 1970 saturates"},
        {ASN_GENERALIZED_TIME, "21060207062815Z", 0, 0xFFFFFFFFu, "the last second"},
        {ASN_GENERALIZED_TIME, "21060207062814Z", 0, 0xFFFFFFFEu, "one before"},
        {ASN_GENERALIZED_TIME, "21060207062816Z", 0, 0xFFFFFFFFu, "after 2106 saturates"},
        {ASN_GENERALIZED_TIME, "99991231235959Z", 0, 0xFFFFFFFFu, "far future"},
        {ASN_GENERALIZED_TIME, "21060207082815+0200", 0, 0xFFFFFFFFu, "offset brings it back in range"},
        {ASN_GENERALIZED_TIME, "21060207010000+0200", 0, 4294940400u, "offset across the last whole day"},
        {ASN_GENERALIZED_TIME, "19700101000000-0001", 0, 60u, "behind UTC"},
        {ASN_GENERALIZED_TIME, "20500101000000.5Z", 3008, 0, "fractions"},
        {ASN_GENERALIZED_TIME, "2050010100Z", 3008, 0, "too short"},
        {ASN_GENERALIZED_TIME, "20501301000000Z", 3008, 0, "month 13"},
        {ASN_GENERALIZED_TIME, "20500101000000", 3008, 0, "no zone"},
        {ASN_OCTET_STRING, "000101000000Z", 3007, 0, "not a time"},
        {ASN_PRINTABLE_STRING, "20500101000000Z", 3007, 0, "not a time"},
    };
    for (const TimeCase &c : cases) {
        NodePtr n = leaf(c.tag, std::string(c.text));
        // A marker that no row expects, so rows expecting 0 still prove that the result was
        // stored.
        uint32_t seconds = 12345;
        EXPECT_EQ(ASNGetUTCTime(n.get(), &seconds), c.result) << c.text << ": " << c.why;
        if (c.result == 0) {
            EXPECT_EQ(seconds, c.seconds) << c.text << ": " << c.why;
        }
    }
    uint32_t seconds = 0;
    EXPECT_EQ(ASNGetUTCTime(nullptr, &seconds), 3000);
    EXPECT_EQ(ASNGetUTCTime(leaf(ASN_UTC_TIME, std::string("000101000000Z")).get(), nullptr), 3000);
}

// A constructed time reads as the one string its pieces make.
TEST(AsnTime, PiecesReadAsOneString) {
    // 0x37 is the UTCTime tag 0x17 with the constructed bit 0x20. Its length 0x11 = 17 covers two
    // pieces of 2 + 6 and 2 + 7 octets, "991231" and "235959Z". The array is declared before the
    // node and so outlives it, whether or not decoding copies.
    const Bytes ber = {0x37, 0x11, 0x17, 0x06, '9', '9', '1', '2', '3', '1', 0x17, 0x07, '2', '3', '5', '9', '5', '9', 'Z'};
    NodePtr n = new_node();
    ASSERT_EQ(ASNDecodeBER(view(ber), n.get()), 0);
    uint32_t seconds = 0;
    ASSERT_EQ(ASNGetUTCTime(n.get(), &seconds), 0);
    EXPECT_EQ(seconds, 946684799u);
}

struct WriteCase {
    // The value handed to the setter, and also the value expected when the written text is read
    // again.
    uint32_t seconds;
    uint32_t tag;
    const char *text;
};

TEST(AsnTime, WriteAndReadBack) {
    // The tag follows the year: 2524607999, the last second of 2049, is still a UTCTime with two
    // year digits, and one second later it becomes a GeneralizedTime with four. 951782400 covers
    // the leap day of 2000, a century year that does have one.
    const WriteCase cases[] = {
        {0, ASN_UTC_TIME, "700101000000Z"},
        {946684800u, ASN_UTC_TIME, "000101000000Z"},
        {951782400u, ASN_UTC_TIME, "000229000000Z"},
        {2524607999u, ASN_UTC_TIME, "491231235959Z"},
        {2524608000u, ASN_GENERALIZED_TIME, "20500101000000Z"},
        {4102444800u, ASN_GENERALIZED_TIME, "21000101000000Z"},
        {4294967295u, ASN_GENERALIZED_TIME, "21060207062815Z"},
    };
    for (const WriteCase &c : cases) {
        // Starts from a node with another tag and contents, so the setter has to replace both.
        NodePtr n = leaf(ASN_OCTET_STRING, std::string("old"));
        ASSERT_EQ(ASNSetUTCTime(c.seconds, n.get()), 0);
        EXPECT_EQ(n->tag, c.tag);
        EXPECT_EQ(text_of(n->contents), c.text);
        uint32_t back = 0;
        ASSERT_EQ(ASNGetUTCTime(n.get(), &back), 0);
        EXPECT_EQ(back, c.seconds);
    }

    // Every written time reads back the same; the calendar agrees with the
    // C library's.
    NodePtr n = new_node();
    // The counter is 64 bits wide because a 32-bit one could never exceed 0xFFFFFFFF and the loop
    // wouldn't end. The step is about eleven and a half days and no whole number of days, so the
    // time of day shifts from pass to pass. The node is reused, so each pass also overwrites an
    // earlier time.
    for (uint64_t s = 0; s <= 0xFFFFFFFFu; s += 999983) {
        uint32_t seconds = static_cast<uint32_t>(s);
        ASSERT_EQ(ASNSetUTCTime(seconds, n.get()), 0);
        uint32_t back = 0;
        // Fatal assertions end the test at the first wrong value instead of repeating a failure
        // over thousands of passes.
        ASSERT_EQ(ASNGetUTCTime(n.get(), &back), 0) << text_of(n->contents);
        ASSERT_EQ(back, seconds) << text_of(n->contents);

        time_t t = static_cast<time_t>(seconds);
        struct tm expected {};
        gmtime_r(&t, &expected);
        ASNDate date{};
        ASNTimeToDate(seconds, &date);
        // Fields compare without adjustment because ASNDate counts as struct tm does: years from
        // 1900, months from 0, days from 1.
        ASSERT_EQ(date.year, expected.tm_year);
        ASSERT_EQ(date.month, expected.tm_mon);
        ASSERT_EQ(date.day, expected.tm_mday);
        ASSERT_EQ(date.hour, expected.tm_hour);
        ASSERT_EQ(date.minute, expected.tm_min);
        ASSERT_EQ(date.second, expected.tm_sec);
        // 4294944000 is 49710 * 86400, midnight on 7 February 2106. From that day on ASNDateToTime
        // returns 0xFFFFFFFF, so the way back can be checked only below it.
        if (seconds < 4294944000u) {
            ASSERT_EQ(ASNDateToTime(&date), seconds);
        }
    }
}

struct DateCase {
    // Initialised as year since 1900, month from 0, day from 1, hour, minute, second: {206, 1, 6,
    // ...} is 6 February 2106.
    ASNDate date;
    uint32_t seconds;
    const char *why;
};

TEST(AsnTime, DateToTime) {
    // Unlike ASNGetUTCTime, which gives 0 for times before 1970, this function returns 0xFFFFFFFF
    // for them, the same value as for dates that are too late and for a null pointer. Fields past
    // their range carry over: month 12 of 1999 is January 2000, and 30 February 2000 is day 60
    // after 1 January, 946684800 + 60 * 86400 = 951868800.
    const DateCase cases[] = {
        {{70, 0, 1, 0, 0, 0}, 0, "the epoch"},
        {{206, 1, 6, 23, 59, 59}, 4294943999u, "last second of the last whole day"},
        {{206, 1, 7, 0, 0, 0}, 0xFFFFFFFFu, "the day after"},
        {{69, 11, 31, 23, 59, 59}, 0xFFFFFFFFu, "before 1970"},
        {{99, 12, 1, 0, 0, 0}, 946684800u, "month 12 is January next year"},
        {{100, 1, 30, 0, 0, 0}, 951868800u, "30 February 2000 is 1 March"},
    };
    for (const DateCase &c : cases) EXPECT_EQ(ASNDateToTime(&c.date), c.seconds) << c.why;
    EXPECT_EQ(ASNDateToTime(nullptr), 0xFFFFFFFFu);

    // ASNIsLeapYear takes the full year, not years since 1900. 1900 and 2100 test the century
    // exception, 2000 and 2400 the exception to it.
    for (int32_t year : {1900, 1970, 1999, 2000, 2024, 2100, 2400})
        EXPECT_EQ(ASNIsLeapYear(year), (year % 4 == 0 && year % 100 != 0) || year % 400 == 0) << year;
    // Literal answers next to the formula above, so a mistake in the formula can't hide a matching
    // one in the function.
    EXPECT_FALSE(ASNIsLeapYear(2100));
    EXPECT_TRUE(ASNIsLeapYear(2000));
}

TEST(AsnTime, TwoDigitHelpers) {
    // Four characters, so offsets 0 to 2 have a complete pair and offset 3 has just its first
    // digit.
    NodePtr n = leaf(ASN_UTC_TIME, std::string("1234"));
    EXPECT_EQ(ASNReadTwoDigits(n.get(), 0), 12);
    EXPECT_EQ(ASNReadTwoDigits(n.get(), 2), 34);
    EXPECT_EQ(ASNReadTwoDigits(n.get(), 3), -1) << "second digit past the end";
    // The largest offset tests the bound for wraparound: in 32 bits offset + 1 would be 0 and look
    // as if it lay inside the string.
    EXPECT_EQ(ASNReadTwoDigits(n.get(), 0xFFFFFFFFu), -1);
    EXPECT_EQ(ASNReadTwoDigits(nullptr, 0), -1);

    // Writes "07", padded with a zero, over "34". The three calls after it must leave the text
    // alone, which the single comparison with "1207" proves for all of them.
    ASNWriteTwoDigits(n.get(), 2, 7);
    ASNWriteTwoDigits(n.get(), 3, 99);     // would run past the end
    ASNWriteTwoDigits(n.get(), 0, 100);    // out of range
    ASNWriteTwoDigits(n.get(), 0xFFFFFFFFu, 1);
    EXPECT_EQ(text_of(n->contents), "1207");
}

// ----------------------------------------------------------------- integers

TEST(AsnInteger, SetAndGet) {
    // Contents are the shortest big-endian form, with a 0x00 in front whenever the top bit would
    // otherwise be set, since an ASN.1 INTEGER is signed. So 127 is 7F but 128 is 00 80, and
    // values from 0x80000000 need five octets.
    const struct {
        uint32_t value;
        Bytes contents;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x00, 0x80}},
        {0x7FFF, {0x7F, 0xFF}},
        {0x8000, {0x00, 0x80, 0x00}},
        {0x7FFFFF, {0x7F, 0xFF, 0xFF}},
        {0x800000, {0x00, 0x80, 0x00, 0x00}},
        {0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}},
        {0x80000000u, {0x00, 0x80, 0x00, 0x00, 0x00}},
        {0xFFFFFFFFu, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        NodePtr n = new_node();
        ASSERT_EQ(ASNSetInteger(c.value, n.get()), 0);
        EXPECT_EQ(bytes_of(n->contents), c.contents) << c.value;
        // Starts at 1 so that the row for 0 shows the value was written.
        uint32_t back = 1;
        ASSERT_EQ(ASNGetInteger(n.get(), &back), 0);
        EXPECT_EQ(back, c.value);
    }

    // Reading is more lenient than writing: 00 00 01 is accepted as 1. Six octets are refused even
    // when the leading ones are zero, as are 01 00 00 00 00, which is 2^32, and negative numbers
    // such as FF; these give 3012. Empty contents or another tag give 3000.
    const struct {
        uint32_t tag;
        Bytes contents;
        int result;
        uint32_t value;
    } reads[] = {
        {ASN_INTEGER, {0x7F, 0xFF, 0xFF, 0xFF}, 0, 2147483647u},
        {ASN_INTEGER, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 4294967295u},
        {ASN_INTEGER, {0x00, 0x00, 0x01}, 0, 1},
        {ASN_INTEGER, {0x01, 0x00, 0x00, 0x00, 0x00}, 3012, 0},
        {ASN_INTEGER, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 3012, 0},
        {ASN_INTEGER, {0xFF}, 3012, 0},
        {ASN_INTEGER, {0x80, 0x00}, 3012, 0},
        {ASN_INTEGER, {}, 3000, 0},
        {ASN_OCTET_STRING, {0x01}, 3000, 0},
    };
    for (const auto &c : reads) {
        NodePtr n = leaf(c.tag, c.contents);
        uint32_t value = 0;
        EXPECT_EQ(ASNGetInteger(n.get(), &value), c.result);
        if (c.result == 0) {
            EXPECT_EQ(value, c.value);
        }
    }
    uint32_t value = 0;
    EXPECT_EQ(ASNGetInteger(nullptr, &value), 3000);
    EXPECT_EQ(ASNSetInteger(1, nullptr), 3000);
}

TEST(AsnInteger, BigIntegers) {
    // Setting puts a 0x00 before a set top bit and strips nothing; getting drops one leading 0x00
    // at most. So 80 comes back unchanged, while 00 01 comes back as 01 and 00 00 01 as 00 01.
    // Empty input is stored as 00, the number zero, and reads back empty.
    const struct {
        Bytes input;
        Bytes contents;
        Bytes back;
    } cases[] = {
        {{0x80}, {0x00, 0x80}, {0x80}},
        {{0x7F}, {0x7F}, {0x7F}},
        {{0x00, 0x01}, {0x00, 0x01}, {0x01}},
        {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x01}, {0x00, 0x01}},
        {{}, {0x00}, {}},
    };
    for (const auto &c : cases) {
        NodePtr n = new_node();
        ASNBuffer in = view(c.input);
        ASSERT_EQ(ASNSetBigInteger(&in, n.get()), 0);
        EXPECT_EQ(bytes_of(n->contents), c.contents);
        ASNBuffer out{};
        ASSERT_EQ(ASNGetBigInteger(n.get(), &out), 0);
        // No ownership passes to the caller, so out isn't freed here, and it is read while n is
        // still alive.
        EXPECT_EQ(out.owned, 0);
        EXPECT_EQ(bytes_of(out), c.back);
    }
    ASNBuffer out{};
    EXPECT_EQ(ASNGetBigInteger(leaf(ASN_INTEGER, Bytes{}).get(), &out), 3000);
    EXPECT_EQ(ASNGetBigInteger(leaf(ASN_BIT_STRING, Bytes{0x01}).get(), &out), 3000);
    // A length of 3 with no data is refused, unlike an empty buffer, whose null pointer is valid.
    ASNBuffer broken{3, nullptr, 0};
    EXPECT_EQ(ASNSetBigInteger(&broken, new_node().get()), 3000);
}

// ------------------------------------------------------------------ strings

TEST(AsnStrings, BitOctetNull) {
    NodePtr n = new_node();
    const Bytes bits = {0xA5, 0x5A};
    ASNBuffer in = view(bits);
    ASSERT_EQ(ASNSetBitString(&in, n.get()), 0);
    // The contents begin with the number of unused bits in the last octet. The setter takes whole
    // octets, so it writes 00, and the length is 3 for two octets of data.
    EXPECT_EQ(encode(n.get()), (Bytes{0x03, 0x03, 0x00, 0xA5, 0x5A}));
    ASNBuffer out{};
    ASSERT_EQ(ASNGetBitString(n.get(), &out), 0);
    EXPECT_EQ(bytes_of(out), bits);
    // The + 1 skips the unused-bits octet. As out points into the node, it is valid only while n
    // is.
    EXPECT_EQ(out.data, n->contents.data + 1) << "a view into the node";

    // A lone 00 is a valid empty bit string. A count other than 0 gives 3008, so only whole octets
    // can be read; contents without even the count give 3000.
    const struct {
        uint32_t tag;
        Bytes contents;
        int result;
        Bytes bytes;
    } reads[] = {
        {ASN_BIT_STRING, {0x00}, 0, {}},
        {ASN_BIT_STRING, {0x01, 0xFF}, 3008, {}},
        {ASN_BIT_STRING, {}, 3000, {}},
        {ASN_OCTET_STRING, {0x00, 0xFF}, 3000, {}},
    };
    for (const auto &c : reads) {
        ASNBuffer got{};
        // The temporary leaf is gone after this statement, and got may still point into it. That
        // is harmless here because each row expects no octets and bytes_of doesn't read data at
        // length 0; a row with octets would need a node kept in a variable.
        EXPECT_EQ(ASNGetBitString(leaf(c.tag, c.contents).get(), &got), c.result);
        EXPECT_EQ(bytes_of(got), c.bytes);
    }

    NodePtr s = new_node();
    // A null pointer together with length 0 is a valid empty value, encoded as a tag and a zero
    // length.
    ASNBuffer empty{0, nullptr, 0};
    ASSERT_EQ(ASNSetPrimitive(&empty, s.get(), ASN_OCTET_STRING), 0);
    EXPECT_EQ(encode(s.get()), (Bytes{0x04, 0x00}));
    ASSERT_EQ(ASNSetNull(s.get()), 0);
    EXPECT_EQ(encode(s.get()), (Bytes{0x05, 0x00}));
}

TEST(AsnStrings, SettersKeepTheExplicitTag) {
    NodePtr n = new_node();
    // Sets up a node tagged [3] EXPLICIT by hand: the outer tag is in tag, and the type of the
    // value goes into innerTag.
    n->explicitTag = 1;
    n->tagClass = ASN_CLASS_CONTEXT;
    n->tag = 3;
    ASSERT_EQ(ASNSetInteger(5, n.get()), 0);
    // The setter leaves the outer number 3 alone and records INTEGER in innerTag. ASNGetTag then
    // reports the inner type, which lets ASNGetInteger accept the node.
    EXPECT_EQ(n->tag, 3u);
    EXPECT_EQ(n->innerTag, ASN_INTEGER);
    EXPECT_EQ(n->tagClass, ASN_CLASS_UNIVERSAL);
    EXPECT_EQ(ASNGetTag(n.get()), ASN_INTEGER);
    uint32_t value = 0;
    ASSERT_EQ(ASNGetInteger(n.get(), &value), 0);
    EXPECT_EQ(value, 5u);
}

TEST(AsnStrings, BmpString) {
    NodePtr n = new_node();
    // Length 4 includes the NUL. The setter stops at it and doesn't encode it, hence six octets
    // for three characters, each widened with a leading 0x00.
    const std::string text("abc\0", 4);
    ASNBuffer in = view(text);
    ASSERT_EQ(ASNSetBMPString(&in, n.get()), 0);
    EXPECT_EQ(encode(n.get()), (Bytes{0x1E, 0x06, 0x00, 'a', 0x00, 'b', 0x00, 'c'}));
    BufferFree back;
    // The getter adds a NUL and counts it in the length, so the result equals the original four
    // characters.
    ASSERT_EQ(ASNGetBMPString(n.get(), &back.b), 0);
    EXPECT_EQ(text_of(back.b), text);

    // The text ends at the buffer's length when no NUL comes first.
    const Bytes unterminated = {'x', 'y'};
    ASNBuffer raw = view(unterminated);
    ASSERT_EQ(ASNSetBMPString(&raw, n.get()), 0);
    EXPECT_EQ(bytes_of(n->contents), (Bytes{0x00, 'x', 0x00, 'y'}));

    // Each pair of octets yields its low octet, so 04 10 becomes 0x10 and the high half is lost. A
    // final 00 00 pair isn't followed by a second NUL, and a single octet left at the end adds no
    // character, so 00 alone gives just the terminator.
    const struct {
        Bytes contents;
        std::string text;
    } reads[] = {
        {{0x00, 'h', 0x00, 'i', 0x00, 0x00}, std::string("hi\0", 3)},
        {{0x00, 'h', 0x00, 'i', 0x00}, std::string("hi\0", 3)},
        {{0x04, 0x10}, std::string("\x10\0", 2)},
        {{0x00}, std::string("\0", 1)},
    };
    for (const auto &c : reads) {
        BufferFree got;
        // The leaf is destroyed at the end of this statement while got is read afterwards, so the
        // text has to be a separate allocation, released by the holder.
        ASSERT_EQ(ASNGetBMPString(leaf(ASN_BMP_STRING, c.contents).get(), &got.b), 0);
        EXPECT_EQ(text_of(got.b), c.text);
    }
    BufferFree refused;
    EXPECT_EQ(ASNGetBMPString(leaf(ASN_BMP_STRING, Bytes{}).get(), &refused.b), 3000);
    EXPECT_EQ(ASNGetBMPString(leaf(ASN_OCTET_STRING, Bytes{0x00, 'a'}).get(), &refused.b), 3000);
}

TEST(AsnStrings, NullArguments) {
    NodePtr n = new_node();
    // A valid zeroed buffer, so in the calls with one null argument it is the null that explains
    // the 3000.
    ASNBuffer b{};
    EXPECT_EQ(ASNSetBitString(nullptr, n.get()), 3000);
    EXPECT_EQ(ASNSetBitString(&b, nullptr), 3000);
    EXPECT_EQ(ASNGetBitString(nullptr, &b), 3000);
    EXPECT_EQ(ASNSetPrimitive(nullptr, n.get(), ASN_OCTET_STRING), 3000);
    EXPECT_EQ(ASNSetNull(nullptr), 3000);
    EXPECT_EQ(ASNSetBMPString(nullptr, n.get()), 3000);
    EXPECT_EQ(ASNGetBMPString(nullptr, &b), 3000);
    EXPECT_EQ(ASNSetUTCTime(0, nullptr), 3000);
    // Id 4 is in the table; an unknown id would give 3009, so the 3000 here comes from the missing
    // node.
    EXPECT_EQ(ASNSetOID(4, nullptr), 3000);
    EXPECT_EQ(ASNGetOID(nullptr, nullptr), 3000);
    EXPECT_EQ(ASNOIDToText(nullptr, &b), 3000);
    EXPECT_EQ(ASNOIDIdToText(4, nullptr), 3000);
}

// Our encodings of every kind of value, as openssl reads them.
TEST(AsnStrings, OpensslReadsOurDer) {
    NodePtr seq = new_node();
    ASSERT_EQ(ASNMakeSequence(seq.get(), 8), 0);
    const Bytes bits = {0xA5};
    const std::string octets = "hello";
    const std::string bmp = "Key";
    // These are views of the three locals above, which stay alive until the sequence has been
    // encoded.
    ASNBuffer b1 = view(bits), b2 = view(octets), b3 = view(bmp);
    // Chosen for its top bit: without the leading 0x00 openssl would read a negative number and
    // print it with a minus sign, and ":FFFFFFFF" wouldn't be found.
    ASSERT_EQ(ASNSetInteger(0xFFFFFFFFu, ASNGetChild(seq.get(), 1)), 0);
    ASSERT_EQ(ASNSetBitString(&b1, ASNGetChild(seq.get(), 2)), 0);
    ASSERT_EQ(ASNSetPrimitive(&b2, ASNGetChild(seq.get(), 3), ASN_OCTET_STRING), 0);
    ASSERT_EQ(ASNSetNull(ASNGetChild(seq.get(), 4)), 0);
    ASSERT_EQ(ASNSetOID(21, ASNGetChild(seq.get(), 5)), 0);
    ASSERT_EQ(ASNSetBMPString(&b3, ASNGetChild(seq.get(), 6)), 0);
    // One time on each side of 2050, so that openssl sees both time types in a single sequence.
    ASSERT_EQ(ASNSetUTCTime(946684800u, ASNGetChild(seq.get(), 7)), 0);
    ASSERT_EQ(ASNSetUTCTime(2524608000u, ASNGetChild(seq.get(), 8)), 0);
    std::string out = asn1parse(encode(seq.get()));
    // The spaces belong to openssl's listing, which pads the type name to 18 columns before the
    // colon. Each string is searched for anywhere in the output, so the order of the elements
    // isn't checked here.
    for (const char *expected : {"INTEGER           :FFFFFFFF", "BIT STRING", "OCTET STRING      :hello", "NULL",
                                 ":commonName", "BMPSTRING", "UTCTIME           :000101000000Z",
                                 "GENERALIZEDTIME   :20500101000000Z"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

}  // namespace
