// The PEM-style text container: tables of texts through the memory and
// stream readers, files written by the openssl command line, and writing
// and reading back.
#include "pem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "suite_setup.h"

namespace {

struct ListDeleter {
    void operator()(PEMItem *list) const { PEMFreeItems(list); }
};

// Items as text: "a<code>=<value>" for an attribute ("a?" for an unknown
// name), "b<code>=<decoded bytes>" for a block, "s" for a separator.
std::string summary(const PEMItem *list) {
    std::string s;
    for (const PEMItem *item = list; item; item = item->next) {
        if (!s.empty()) s += ' ';
        const std::string value(reinterpret_cast<const char *>(item->value.data), item->value.length);
        switch (item->kind) {
        case PEM_KIND_SEPARATOR:
            s += "s";
            break;
        case PEM_KIND_BLOCK:
            s += "b" + std::to_string(item->code) + "=" + value;
            break;
        case PEM_KIND_ATTRIBUTE:
            s += "a" + (item->code == PEM_ATTRIBUTE_UNKNOWN ? std::string("?") : std::to_string(item->code)) + "=" + value;
            break;
        default:
            s += "kind" + std::to_string(item->kind);
        }
    }
    return s;
}

int parse_buffer(const std::string &text, std::string *items) {
    PEMCursor cursor{0, static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t *>(text.data())};
    PEMItem *list = nullptr;
    const int rc = PEMParseBuffer(&cursor, &list);
    *items = summary(list);
    PEMFreeItems(list);
    return rc;
}

int parse_stream(const std::string &text, std::string *items) {
    FILE *stream = std::tmpfile();
    EXPECT_NE(stream, nullptr);
    if (!stream) return -1;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    PEMItem *list = nullptr;
    const int rc = PEMParseFile(stream, &list);
    std::fclose(stream);
    *items = summary(list);
    PEMFreeItems(list);
    return rc;
}

std::string repeat(const std::string &piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// Base64 of repeated "abc" in lines of the given width.
std::string body_of_abc(size_t groups, size_t per_line) {
    std::string body;
    for (size_t i = 0; i < groups; ++i) {
        body += "YWJj";
        if ((i + 1) % per_line == 0 || i + 1 == groups) body += "\n";
    }
    return body;
}

std::string certificate_block(const std::string &body) {
    return "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
}

struct TextCase {
    std::string text;
    int rc;
    std::string items;
    const char *why;
};

std::vector<TextCase> text_cases() {
    const std::string abc = certificate_block("YWJj\n");
    return {
        // Blocks.
        {"# comment\n" + abc + "# after\n", 0, "b3=abc s", "comment before: nothing; after: a separator"},
        {"-----BEGIN x.509 certificate-----\nYWJj\n-----END-----\n", 0, "b3=abc", "type without regard to case"},
        {"-----BEGIN TRUSTED CERTIFICATE-----\nYWJj\n-----END TRUSTED CERTIFICATE-----\n", 0, "b0=abc", "unknown type"},
        {"--BEGIN NEW CERTIFICATE REQUEST--\nYW\nJj\n--END--\n", 0, "b4=abc", "two dashes, body over lines"},
        {"-----BEGIN PUBLIC KEY-----\n\nYWJj\n\n-----END PUBLIC KEY-----\n", 0, "b2=abc", "empty lines in a body"},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nYWJj\r\n-----END ENCRYPTED PRIVATE KEY-----\r\n", 0, "b1=abc",
         "carriage returns"},
        {certificate_block(""), 0, "b3=", "empty block"},
        {abc + abc, 0, "b3=abc b3=abc", "two blocks"},
        {certificate_block(repeat("YWJj", 375) + "\n"), 0, "b3=" + repeat("abc", 375), "1500 characters read in two pieces"},
        {certificate_block(body_of_abc(5120, 16)), 0, "b3=" + repeat("abc", 5120), "body of the most characters"},
        {certificate_block(body_of_abc(5121, 16)), 3008, "", "body one group too long"},
        // Attribute lines.
        {"Common Name:   Test  \n", 0, "a?=Test", "a name with a space is not in the table"},
        {"CommonName:Test\n", 0, "a9=Test", ""},
        {"City: Paris\n", 0, "a13=Paris", ""},
        {"organization unit:\tR&D \t\n", 0, "a17=R&D", "case, tabs"},
        {"Phone:\n", 0, "a25=", "empty value"},
        {"City: Paris", 0, "a13=Paris", "last line without line feed"},
        {repeat("N", 79) + ": v\n", 0, "a?=v", "longest name"},
        {repeat("N", 80) + ": v\n", 0, "", "name too long: neither"},
        // Neither.
        {": x\n-----BEGIN-----\nno attribute\n", 0, "", "no separator at the start"},
        {"City: Paris\n: x\n\n-----BEGIN-----\nState: Ile\n", 0, "a13=Paris s a14=Ile", "one separator per run"},
        {"-----BEGIN " + repeat("X", 80) + "-----\nYWJj\n", 0, "", "block name too long: neither"},
        {repeat("x", 3000) + "\nCity: P\n", 0, "a13=P", "overlong line read in pieces"},
        {"", 0, "", "empty text"},
        // Garbled blocks: items before the failure stay.
        {"City: Paris\n-----BEGIN CERTIFICATE-----\nYWJj\n", 3008, "a13=Paris", "no END line"},
        {"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nYWJj\n-----END CERTIFICATE-----\n", 3008, "",
         "header line inside a block"},
        {certificate_block("YW*j\n"), 3008, "", "character outside the alphabet"},
        {certificate_block("*YWJj\n"), 3008, "", "line starting outside the alphabet"},
        {certificate_block(" YWJj\n"), 3008, "", "line starting with a space"},
        {certificate_block("YWJj\fYWJj\n"), 3008, "", "white space the decoder does not skip"},
        {certificate_block("YQ=\n"), 3008, "", "base64 ends inside a group"},
        {certificate_block("A===\n"), 3008, "", "three padding characters"},
        // NUL bytes.
        {std::string("City: Pa\0ris\n", 13), 3008, "", "NUL inside a line"},
        {std::string("City: Paris\n\0\0", 14), 0, "a13=Paris", "NULs ending the text"},
        {std::string("City: Paris\0", 12), 0, "a13=Paris", "NUL ending the last line"},
        {certificate_block(std::string("YW\0Jj\n", 6)), 3008, "", "NUL inside a block"},
        {std::string("-----BEGIN CERTIFICATE-----\nYWJj\n\0", 34), 3008, "", "NUL where the END line should be"},
    };
}

TEST(PemParse, TableOfTextsFromMemory) {
    for (const TextCase &c : text_cases()) {
        std::string items;
        EXPECT_EQ(parse_buffer(c.text, &items), c.rc) << c.why;
        EXPECT_EQ(items, c.items) << c.why;
    }
}

TEST(PemParse, TableOfTextsFromStream) {
    testing::internal::CaptureStderr();
    for (const TextCase &c : text_cases()) {
        std::string items;
        EXPECT_EQ(parse_stream(c.text, &items), c.rc) << c.why;
        EXPECT_EQ(items, c.items) << c.why;
    }
    testing::internal::GetCapturedStderr();
}

TEST(PemParse, StreamReaderReportsUnknownNames) {
    testing::internal::CaptureStderr();
    std::string items;
    EXPECT_EQ(parse_stream("Foo: bar\nCity: Paris\n-----BEGIN TRUSTED CERTIFICATE-----\nYWJj\n-----END-----\n", &items), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Attribute not understood: \"Foo: bar\", ignoring.\n"
              "Block not understood: \"-----BEGIN TRUSTED CERTIFICATE-----\", ignoring.\n");
    EXPECT_EQ(items, "a?=bar a13=Paris b0=abc");
}

TEST(PemParse, AppendsToAList) {
    const std::string text = "City: Paris\n";
    PEMCursor cursor{0, static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t *>(text.data())};
    PEMItem *list = nullptr;
    ASSERT_EQ(PEMInsertItem(&list, PEM_KIND_ATTRIBUTE, 12, nullptr, nullptr), 0);
    std::unique_ptr<PEMItem, ListDeleter> owner(list);
    ASSERT_EQ(PEMParseBuffer(&cursor, &list), 0);
    EXPECT_EQ(cursor.offset, text.size());
    EXPECT_EQ(summary(list), "a12= a13=Paris");
    // The previous kind comes from the list: a line that is neither now gives a separator.
    const std::string more = "neither\n";
    cursor = PEMCursor{0, static_cast<uint32_t>(more.size()), reinterpret_cast<const uint8_t *>(more.data())};
    ASSERT_EQ(PEMParseBuffer(&cursor, &list), 0);
    EXPECT_EQ(summary(list), "a12= a13=Paris s");
}

TEST(PemParse, RefusesBadArguments) {
    PEMItem *list = nullptr;
    PEMItem item{};
    PEMCursor dangling{0, 5, nullptr};
    EXPECT_EQ(PEMParseBuffer(nullptr, &list), 3000);
    EXPECT_EQ(PEMParseBuffer(&dangling, &list), 3000);
    EXPECT_EQ(PEMParseFile(nullptr, &list), 3000);
    EXPECT_EQ(PEMParseAttribute(nullptr, &item), 3000);
    EXPECT_EQ(PEMParseBlockHeader("-----BEGIN X-----", nullptr), 3000);
    EXPECT_EQ(PEMReadBlockBody(nullptr, &item), 3000);
    EXPECT_EQ(PEMInsertItem(nullptr, 1, 0, nullptr, nullptr), 3000);
    char line[8];
    EXPECT_EQ(PEMReadLine(line, 0, &dangling), nullptr);
    EXPECT_EQ(list, nullptr);
}

TEST(PemParse, ReadLineCopiesPieces) {
    const std::string text = "abc\nd";
    PEMCursor cursor{0, static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t *>(text.data())};
    char line[3];
    std::vector<std::string> pieces;
    while (PEMReadLine(line, sizeof line, &cursor)) pieces.emplace_back(line);
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "c\n", "d"}));
    EXPECT_EQ(cursor.offset, text.size());
}

TEST(PemParse, EveryAttributeNameGivesItsCode) {
    size_t rows = 0;
    for (const PEMAttributeType *row = PEMAttributeTypes; row->name; ++row, ++rows) {
        PEMItem item{};
        ASSERT_EQ(PEMParseAttribute((std::string(row->name) + ": v").c_str(), &item), 0) << row->name;
        EXPECT_EQ(item.code, row->code) << row->name;
        ASNFreeBuffer(&item.value);
    }
    EXPECT_EQ(rows, 73u);
}

// Files written by the openssl command line, made once for the suite.
class PemOpenssl : public qeltest::SharedSetUpTest<PemOpenssl> {
public:
    static void PrepareSuite() {
        dir_ = testing::TempDir() + "pem_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        const std::string script =
            "cd " + dir_ + " && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=Test/O=Qel -out req.pem && "
            "openssl req -new -key key.pem -subj /CN=Test/O=Qel -newhdr -out newreq.pem && "
            "openssl x509 -req -in req.pem -signkey key.pem -days 1 -out cert.pem && "
            "openssl x509 -in cert.pem -text -out certtext.pem && "
            "openssl x509 -in cert.pem -trustout -out trusted.pem && "
            "openssl pkey -in key.pem -pubout -out pub.pem && "
            "openssl pkcs8 -topk8 -in key.pem -passout pass:secret -out encrypted.pem && "
            "openssl rsa -in key.pem -traditional -aes128 -passout pass:secret -out legacy.pem && "
            "for f in req newreq cert trusted pub encrypted key; do "
            "openssl asn1parse -in $f.pem -out $f.der -noout || exit 1; done && "
            "cp cert.der certtext.der";
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    }
protected:
    static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

    static std::string read(const std::string &name) {
        std::ifstream in(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static std::string dir_;
};
std::string PemOpenssl::dir_;

TEST_F(PemOpenssl, ReadsWhatOpensslWrites) {
    const struct {
        const char *file;
        int rc;
        uint32_t code;
    } cases[] = {
        {"req", 0, PEM_BLOCK_UNKNOWN},  // "CERTIFICATE REQUEST" is not a type of the table
        {"newreq", 0, PEM_BLOCK_CERTIFICATE_REQUEST},
        {"cert", 0, PEM_BLOCK_CERTIFICATE},
        {"certtext", 0, PEM_BLOCK_CERTIFICATE},
        {"trusted", 0, PEM_BLOCK_UNKNOWN},
        {"pub", 0, PEM_BLOCK_PUBLIC_KEY},
        {"encrypted", 0, PEM_BLOCK_ENCRYPTED_PRIVATE_KEY},
        {"key", 0, PEM_BLOCK_UNKNOWN},
        {"legacy", 3008, 0},  // Proc-Type and DEK-Info header lines inside the block
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = read(std::string(c.file) + ".pem");
        ASSERT_FALSE(text.empty());
        PEMCursor cursor{0, static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t *>(text.data())};
        PEMItem *list = nullptr;
        EXPECT_EQ(PEMParseBuffer(&cursor, &list), c.rc);
        std::unique_ptr<PEMItem, ListDeleter> owner(list);
        if (c.rc != 0) continue;
        // Take the block's value out of the list, as the certificate store does.
        PEMItem *block = PEMFindItem(list, PEM_KIND_BLOCK, c.code);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(block->value.owned, 1);
        ASNBuffer der = block->value;
        block->value.owned = 0;
        owner.reset();
        EXPECT_EQ(std::string(reinterpret_cast<char *>(der.data), der.length), read(std::string(c.file) + ".der"));
        ASNFreeBuffer(&der);
    }
}

// Our block of the certificate's DER is openssl's PEM byte for byte.
TEST_F(PemOpenssl, WritesWhatOpensslWrites) {
    const std::string der = read("cert.der");
    PEMItem item{nullptr, PEM_KIND_BLOCK, PEM_BLOCK_CERTIFICATE,
                 ASNBuffer{static_cast<uint32_t>(der.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(der.data())), 0}};
    const std::string path = dir_ + "/ours.pem";
    FILE *stream = std::fopen(path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(PEMWriteFile(&item, stream), 0);
    std::fclose(stream);
    EXPECT_EQ(read("ours.pem"), read("cert.pem"));
}

TEST_F(PemOpenssl, WritesAndReadsBack) {
    const std::string der = read("cert.der");
    const ASNBuffer cert{static_cast<uint32_t>(der.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(der.data())), 0};
    const std::string fr = "FR", ca = "Test CA";
    const ASNBuffer country{2, reinterpret_cast<uint8_t *>(const_cast<char *>(fr.data())), 0};
    const ASNBuffer name{7, reinterpret_cast<uint8_t *>(const_cast<char *>(ca.data())), 0};

    PEMItem *list = nullptr, *cursor = nullptr;
    ASSERT_EQ(PEMInsertItem(&list, PEM_KIND_ATTRIBUTE, 12, &country, &cursor), 0);
    std::unique_ptr<PEMItem, ListDeleter> owner(list);
    ASSERT_EQ(PEMInsertItem(&list, PEM_KIND_ATTRIBUTE, 9, &name, &cursor), 0);
    ASSERT_EQ(PEMInsertItem(&list, PEM_KIND_SEPARATOR, 0, nullptr, &cursor), 0);
    PEMItem *first = list;  // a cursor that is not the tail: the list is walked
    ASSERT_EQ(PEMInsertItem(&list, PEM_KIND_BLOCK, PEM_BLOCK_CERTIFICATE, &cert, &first), 0);
    ASSERT_EQ(PEMInsertItem(&list, PEM_KIND_BLOCK, PEM_BLOCK_CERTIFICATE_REQUEST, &country, &first), 0);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(PEMFindItem(list, PEM_KIND_BLOCK, PEM_BLOCK_CERTIFICATE_REQUEST), first);
    const std::string expected = summary(list);
    EXPECT_EQ(expected.substr(0, 22), "a12=FR a9=Test CA s b3");

    FILE *stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(PEMWriteFile(list, stream), 0);
    std::rewind(stream);
    std::string text(8192, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    EXPECT_EQ(text.substr(0, 64), "Country: FR\nCommon-name: Test CA\n\n" + read("cert.pem").substr(0, 30));
    EXPECT_NE(text.find("\n-----BEGIN NEW CERTIFICATE REQUEST-----\nRlI=\n-----END NEW CERTIFICATE REQUEST-----\n"),
              std::string::npos);

    std::rewind(stream);
    PEMItem *back = nullptr;
    EXPECT_EQ(PEMParseFile(stream, &back), 0);
    std::fclose(stream);
    EXPECT_EQ(summary(back), expected);
    PEMFreeItems(back);
}

TEST_F(PemOpenssl, WriterRefusals) {
    const struct {
        uint32_t kind, code;
        int rc;
    } cases[] = {
        {PEM_KIND_BLOCK, PEM_BLOCK_UNKNOWN, 3005},
        {PEM_KIND_ATTRIBUTE, PEM_ATTRIBUTE_UNKNOWN, 3005},
        {PEM_KIND_ATTRIBUTE, 61, 3005},
        {7, 0, 3005},
    };
    FILE *sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    for (const auto &c : cases) {
        PEMItem item{nullptr, c.kind, c.code, ASNBuffer{}};
        EXPECT_EQ(PEMWriteItem(&item, sink), c.rc) << c.kind << " " << c.code;
    }
    PEMItem attribute{nullptr, PEM_KIND_ATTRIBUTE, 12, ASNBuffer{}};
    EXPECT_EQ(PEMWriteItem(&attribute, nullptr), 3000);
    EXPECT_EQ(PEMWriteItem(nullptr, sink), 3000);
    EXPECT_EQ(PEMWriteFile(&attribute, nullptr), 3000);
    std::fclose(sink);

    // A stream that cannot be written.
    FILE *read_only = std::fopen((dir_ + "/cert.pem").c_str(), "r");
    ASSERT_NE(read_only, nullptr);
    EXPECT_EQ(PEMWriteFile(&attribute, read_only), 3013);
    std::fclose(read_only);
}

}  // namespace
