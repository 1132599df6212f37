// Base64 in 64-character lines: fixed cases, random data against the
// openssl command line and python3, output capacities and truncations.
#include "base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string encode(const std::string &bytes, int expected = 0) {
    ASNBuffer in{static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(bytes.data())), 0};
    ASNBuffer out{};
    EXPECT_EQ(EncodeBase64Buffer(&in, &out), expected);
    std::string text(reinterpret_cast<char *>(out.data), out.length);
    ASNFreeBuffer(&out);
    return text;
}

int decode(const std::string &text, std::string *bytes) {
    ASNBuffer in{static_cast<uint32_t>(text.size()), reinterpret_cast<uint8_t *>(const_cast<char *>(text.data())), 0};
    ASNBuffer out{};
    const int rc = DecodeBase64Buffer(&in, &out);
    EXPECT_EQ(out.owned, 1) << "the output is allocated in every case";
    bytes->assign(reinterpret_cast<char *>(out.data), rc == 0 ? out.length : 0);
    ASNFreeBuffer(&out);
    return rc;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    return bytes;
}

// Standard output of a shell command that must succeed.
std::string run(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

TEST(Base64, EncodesInLinesOf64) {
    const struct {
        std::string input;
        std::string text;
    } cases[] = {
        {"", ""},
        {"a", "YQ==\n"},
        {"ab", "YWI=\n"},
        {"abc", "YWJj\n"},
        {"\xff\xfe\xfd", "//79\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(encode(c.input), c.text);
    // Line lengths: 48 bytes fill one line, 49 start a second.
    EXPECT_EQ(encode(std::string(48, 'a')).size(), 65u);
    const std::string two = encode(std::string(49, 'a'));
    ASSERT_EQ(two.size(), 70u);
    EXPECT_EQ(two[64], '\n');
    EXPECT_EQ(two.substr(65), "YQ==\n");
}

TEST(Base64, DecodesTableOfTexts) {
    const struct {
        std::string text;
        int rc;
        std::string bytes;
    } cases[] = {
        {"YWJj", 0, "abc"},
        {"YW\r\nJj", 0, "abc"},
        {"YWJj\n", 0, "abc"},
        {" \tYW Jj\t\n", 0, "abc"},
        {"YQ==", 0, "a"},
        {"YWI=", 0, "ab"},
        {"YQ=", 3008, ""},       // the text ends inside a group
        {"YQ===", 0, "a"},       // the group is complete after the second "="
        {"YW*j", 3008, ""},
        {"YWJj*AAAA", 0, "abc"}, // outside the alphabet where a group starts: the end
        {"YWJj\x80" "AAA", 0, "abc"},
        {"YW\x80j", 3008, ""},
        {"Y=Jj", 3008, ""},
        {"A===", 3008, ""},
        {"====", 3008, ""},
        {"YQ==YWJj", 0, "a"},    // decoding ends after a padded group
        {"YQ= =", 0, "a"},
        {"", 0, ""},
        {"\n\n", 0, ""},
        {"Y", 3008, ""},
    };
    for (const auto &c : cases) {
        std::string bytes;
        EXPECT_EQ(decode(c.text, &bytes), c.rc) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte for byte the text of `openssl base64` and of python's b64encode
// wrapped at 64 with a line feed after every line; each decodes back.
TEST(Base64, MatchesOpensslAndPython) {
    std::string dir = testing::TempDir() + "base64_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const size_t sizes[] = {0, 1, 2, 3, 47, 48, 49, 64 * 3, 100000};
    std::string files;
    for (size_t n : sizes) {
        const std::string file = dir + "/" + std::to_string(n);
        std::ofstream(file, std::ios::binary) << random_bytes(n, static_cast<unsigned>(n));
        files += " " + file;
    }
    // One interpreter for all sizes: it writes <file>.py beside each file.
    run("python3 -c 'import base64,sys\n"
        "for f in sys.argv[1:]:\n"
        " s=base64.b64encode(open(f,\"rb\").read()).decode()\n"
        " open(f+\".py\",\"w\").write(\"\".join(s[i:i+64]+\"\\n\" for i in range(0,len(s),64)))'" + files);

    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string file = dir + "/" + std::to_string(n);
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
        const std::string ours = encode(bytes);
        const std::string by_openssl = run("openssl base64 -in " + file);
        EXPECT_EQ(ours, by_openssl);
        EXPECT_EQ(ours, read_file(file + ".py"));
        std::string back;
        EXPECT_EQ(decode(by_openssl, &back), 0);
        EXPECT_EQ(back, bytes);
    }
    run("rm -rf " + dir);
}

TEST(Base64, RefusesAreasTooSmall) {
    for (size_t n : {1, 3, 48, 49, 97}) {
        SCOPED_TRACE(n);
        const std::string bytes = random_bytes(n, 7);
        const std::string text = encode(bytes);
        const auto *in = reinterpret_cast<const uint8_t *>(bytes.data());
        std::string area(text.size(), '\0');
        auto *out = reinterpret_cast<uint8_t *>(area.data());

        uint32_t capacity = static_cast<uint32_t>(text.size());
        EXPECT_EQ(EncodeBase64Text(in, out, static_cast<uint32_t>(n), &capacity), 0);
        EXPECT_EQ(capacity, text.size());
        capacity = static_cast<uint32_t>(text.size() - 1);
        EXPECT_EQ(EncodeBase64Text(in, out, static_cast<uint32_t>(n), &capacity), 3010);
        EXPECT_LT(capacity, text.size());

        const auto *chars = reinterpret_cast<const uint8_t *>(text.data());
        capacity = static_cast<uint32_t>(n);
        EXPECT_EQ(DecodeBase64Text(chars, out, static_cast<uint32_t>(text.size()), &capacity), 0);
        EXPECT_EQ(capacity, n);
        capacity = static_cast<uint32_t>(n - 1);
        EXPECT_EQ(DecodeBase64Text(chars, out, static_cast<uint32_t>(text.size()), &capacity), 3010);
    }
    uint8_t two[2];
    uint32_t capacity = sizeof two;
    EXPECT_EQ(DecodeBase64Text(reinterpret_cast<const uint8_t *>("YWJj"), two, 4, &capacity), 3010);
}

// Every prefix of a text either decodes to a prefix of the data (it ends
// on a group) or is malformed.
TEST(Base64, TruncatedTextsDecodeToPrefixesOrFail) {
    const std::string bytes = random_bytes(100, 3);
    const std::string text = encode(bytes);
    for (size_t k = 0; k <= text.size(); ++k) {
        const std::string prefix = text.substr(0, k);
        size_t significant = 0;
        for (char c : prefix) significant += c != '\n';
        std::string back;
        const int rc = decode(prefix, &back);
        EXPECT_EQ(rc, significant % 4 == 0 ? 0 : 3008) << k;
        EXPECT_EQ(back, bytes.substr(0, back.size())) << k;
    }
}

// The same data in other layouts: one line, 76 columns with CR LF, short
// lines, blanks between groups.  Each decodes to the data.
TEST(Base64, DecodesOtherLayouts) {
    const std::string bytes = random_bytes(1000, 11);
    std::string plain;
    for (char c : encode(bytes))
        if (c != '\n') plain += c;
    auto wrap = [&](size_t width, const std::string &end) {
        std::string out;
        for (size_t i = 0; i < plain.size(); i += width) out += plain.substr(i, width) + end;
        return out;
    };
    std::string spaced;
    for (size_t i = 0; i < plain.size(); i += 4) spaced += plain.substr(i, 4) + (i % 12 ? " " : "\t");
    const std::string layouts[] = {plain, wrap(76, "\r\n"), wrap(4, "\n"), wrap(64, "\r\n"), wrap(63, "\n"),
                                   " " + wrap(64, "\n"), spaced};
    for (const std::string &text : layouts) {
        std::string back;
        EXPECT_EQ(decode(text, &back), 0) << text.substr(0, 80);
        EXPECT_EQ(back, bytes) << text.substr(0, 80);
    }
}

// The decoding rules, one character at a time, as the reference for the
// coder's faster paths: 0, 3008 or 3010 and the bytes written.
int reference_decode(const std::string &text, size_t room, std::string *bytes) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes->clear();
    size_t at = 0;
    for (;;) {
        uint32_t bits = 0;
        unsigned padding = 0;
        for (unsigned position = 0; position < 4; ++position) {
            while (at < text.size() && std::string(" \t\r\n").find(text[at]) != std::string::npos) ++at;
            if (at == text.size()) return position == 0 ? 0 : 3008;
            const char c = text[at++];
            const size_t value = kAlphabet.find(c);
            if (c == '=') {
                if (++padding > 2) return 3008;
                bits <<= 6;
            } else if (value == std::string::npos || c == '\0') {
                return position == 0 ? 0 : 3008;
            } else if (padding) {
                return 3008;
            } else {
                bits = bits << 6 | static_cast<uint32_t>(value);
            }
        }
        if (room - bytes->size() < 3 - padding) return 3010;
        for (unsigned i = 0; i < 3 - padding; ++i) bytes->push_back(static_cast<char>(bits >> (16 - 8 * i)));
        if (padding) return 0;
    }
}

// One character of a three-line text replaced, or an area cut short: the
// coder agrees with the reference in result and in every byte written.
TEST(Base64, AgreesWithTheRulesOnDamagedTexts) {
    const std::string text = encode(random_bytes(130, 5));
    const char replacements[] = {'=', '*', ' ', '\n', '\r', '\t', '\x80', '\0', 'A'};
    std::vector<std::pair<std::string, size_t>> cases;
    for (size_t k = 0; k < text.size(); ++k)
        for (char r : replacements) {
            std::string damaged = text;
            damaged[k] = r;
            cases.emplace_back(damaged, 200);
        }
    for (size_t room = 0; room <= 131; ++room) cases.emplace_back(text, room);
    for (const auto &[input, room] : cases) {
        std::string expected;
        const int expected_rc = reference_decode(input, room, &expected);
        std::vector<uint8_t> area(room + 1);
        uint32_t capacity = static_cast<uint32_t>(room);
        const int rc = DecodeBase64Text(reinterpret_cast<const uint8_t *>(input.data()), area.data(),
                                        static_cast<uint32_t>(input.size()), &capacity);
        ASSERT_EQ(rc, expected_rc) << input << " room " << room;
        ASSERT_EQ(std::string(area.begin(), area.begin() + capacity), expected) << input << " room " << room;
    }
}

// An area too small for the text gets its beginning, whole groups and line
// feeds, as far as they fit.
TEST(Base64, EncodesAsMuchAsFitsIntoShortAreas) {
    const std::string bytes = random_bytes(150, 9);
    const std::string text = encode(bytes);
    for (size_t room = 0; room < text.size(); ++room) {
        std::vector<uint8_t> area(room + 1, '#');
        uint32_t capacity = static_cast<uint32_t>(room);
        EXPECT_EQ(EncodeBase64Text(reinterpret_cast<const uint8_t *>(bytes.data()), area.data(),
                                   static_cast<uint32_t>(bytes.size()), &capacity),
                  3010)
            << room;
        ASSERT_LE(capacity, room);
        EXPECT_EQ(std::string(area.begin(), area.begin() + capacity), text.substr(0, capacity)) << room;
        const size_t next_unit = text[capacity] == '\n' ? 1 : 4;
        EXPECT_LT(room - capacity, next_unit) << room << ": the next group or line feed would have fit";
        EXPECT_EQ(area[room], '#') << room;
    }
}

TEST(Base64, RefusesBadArguments) {
    ASNBuffer out{};
    EXPECT_EQ(EncodeBase64Buffer(nullptr, &out), 3000);
    EXPECT_EQ(DecodeBase64Buffer(nullptr, &out), 3000);
    ASNBuffer dangling{4, nullptr, 0};
    EXPECT_EQ(EncodeBase64Buffer(&dangling, &out), 3000);
    uint8_t area[8];
    EXPECT_EQ(EncodeBase64Text(area, area, 1, nullptr), 3000);
    uint32_t capacity = sizeof area;
    EXPECT_EQ(DecodeBase64Text(nullptr, area, 1, &capacity), 3000);
    // A text too long for a 32-bit length is refused before anything is read or allocated.
    ASNBuffer huge{UINT32_MAX, area, 0};
    EXPECT_EQ(EncodeBase64Buffer(&huge, &out), 3010);
    EXPECT_EQ(out.data, nullptr);
}

}  // namespace
