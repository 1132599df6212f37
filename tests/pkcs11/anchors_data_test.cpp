// The embedded built-in anchors against the published certificates in
// data/builtin-roots: the README's table and the openssl command line.
#include "tndpkcs11_anchors_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The environment variable takes precedence over the path compiled in, so the tests can run
// against a source tree that has moved.
std::string rootsFolder()
{
    const char* source = std::getenv("QEL_SOURCE_DIR");
    return std::string(source != nullptr ? source : QEL_SOURCE_DIR) + "/data/builtin-roots";
}

// Strips spaces only. A blank cell gives an empty string, since substr would throw on a start of
// npos.
std::string trim(const std::string& s)
{
    size_t first = s.find_first_not_of(' ');
    size_t last = s.find_last_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

// One README line: "NN.pem | label | DER length | SHA-1".
struct ReadmeRow {
    std::string file;
    std::string label;
    size_t length;
    std::string sha1;
};

std::vector<ReadmeRow> readReadme()
{
    std::vector<ReadmeRow> rows;
    std::ifstream in(rootsFolder() + "/README.md");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, '|'))
            cells.push_back(trim(cell));
        // Headings, rules and prose are skipped because their first cell is not six characters
        // ending in ".pem". A matching row must have a number in its third cell, or stoul throws.
        if (cells.size() == 4 && cells[0].size() == 6 && cells[0].substr(2) == ".pem")
            rows.push_back({cells[0], cells[1], std::stoul(cells[2]), cells[3]});
    }
    return rows;
}

// Returns the raw output, zero bytes included, because DER is binary. A command that cannot be
// started gives an empty string, which the comparisons then report.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// "AB:CD:..." upper case, as the README and openssl write a fingerprint.
std::string sha1Text(const uint8_t* data, size_t len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(data, len, digest, &digestLen, EVP_sha1(), nullptr) != 1)
        return "digest failed";
    std::string text;
    // Room for a colon, two digits and the terminator.
    char hex[4];
    for (unsigned int i = 0; i < digestLen; ++i) {
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += hex;
    }
    return text;
}

TEST(AnchorDataTest, MatchesThePublishedCertificates)
{
    const std::vector<ReadmeRow> rows = readReadme();
    // Stops the test on a mismatch, since the loop indexes rows by anchor number.
    ASSERT_EQ(rows.size(), TNDCKI_BUILTIN_ANCHOR_COUNT) << "README rows";

    for (size_t i = 0; i < TNDCKI_BUILTIN_ANCHOR_COUNT; ++i) {
        const TNDCKIAnchorData& anchor = TNDCKIBuiltinAnchors[i];
        const ReadmeRow& row = rows[i];
        SCOPED_TRACE(row.file);
        ASSERT_NE(anchor.der, nullptr);
        // Files are numbered from one with two digits: index 0 is 01.pem and index 9 is 10.pem.
        // This ties the order of the anchors to the order of the README.
        EXPECT_EQ(row.file, (i < 9 ? "0" : "") + std::to_string(i + 1) + ".pem");
        EXPECT_EQ(anchor.label, row.label);
        EXPECT_EQ(anchor.length, row.length);
        EXPECT_EQ(sha1Text(anchor.der, anchor.length), row.sha1);

        const std::string pem = "'" + rootsFolder() + "/" + row.file + "'";
        const std::string der = run("openssl x509 -in " + pem + " -outform DER");
        EXPECT_TRUE(der.size() == anchor.length &&
                    std::memcmp(der.data(), anchor.der, der.size()) == 0)
            << "differs from openssl's DER of the PEM file (" << der.size() << " bytes)";
        const std::string fingerprint =
            run("openssl x509 -in " + pem + " -noout -fingerprint -sha1");
        // Takes what follows the equals sign. A SHA-1 value has 20 bytes, so its text is 40 digits
        // and 19 colons, and keeping 59 characters drops the newline.
        EXPECT_EQ(trim(fingerprint.substr(fingerprint.find('=') + 1, std::string::npos))
                      .substr(0, 59),
                  sha1Text(anchor.der, anchor.length));
    }
}

TEST(AnchorDataTest, SixAreTrusted)
{
    // Listed by position, in the same order as the anchors, so inserting or moving an anchor means
    // changing this list as well.
    const bool expected[TNDCKI_BUILTIN_ANCHOR_COUNT] = {false, true,  true, true, false,
                                                        false, true, true, true};
    for (size_t i = 0; i < TNDCKI_BUILTIN_ANCHOR_COUNT; ++i)
        EXPECT_EQ(TNDCKIBuiltinAnchors[i].trusted, expected[i]) << TNDCKIBuiltinAnchors[i].label;
}

} // namespace
