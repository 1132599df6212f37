// Certificate information through the registrar and dispatch, compared
// field by field with what the openssl command line shows for the same
// certificate, and from a parsed record as the SSL services ask for it.
#include "certops_support.h"
#include "suite_setup.h"
#include "tccertinfo.h"
#include "tcutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace certops_test;

// A zone without a tz database entry, east of UTC by a fraction of an hour.
const char kZone[] = "QEL-5:30";

// Shell text for the start of a script: it appends the v3_info section to the folder's
// openssl.cnf, so it has to run before a command that names v3_info. The quoted 'EOF' keeps the
// shell from expanding the lines.
const char kInfoExtensions[] =
    "cat >> openssl.cnf <<'EOF'\n"
    "[v3_info]\n"
    "basicConstraints = CA:false\n"
    "keyUsage = critical,digitalSignature,keyEncipherment,keyCertSign\n"
    "nsCertType = client,server,email\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n"
    "EOF\n";

// The 29 members of a CERTINFO in IDL order.
const char *const kMembers[] = {
    "CertLabel", "SubjectCountry", "SubjectState", "SubjectLocality", "SubjectOrg", "SubjectOrgUnit",
    "SubjectEmailID", "SubjectCommonName", "IssuerCountry", "IssuerState", "IssuerLocality", "IssuerOrg",
    "IssuerOrgUnit", "IssuerCommonName", "CertFingerPrint", "SerialNum", "FromDate", "ToDate", "Version",
    "SignAlgo", "SubjectPubKeyInfoModulus", "SubjectPubKeyInfoExponent", "ExtnNetscapeCertType",
    "ExtnNetscapeComment", "ExtnStdKeyUsage", "ExtnStdBasicConstraints", "ExtnStdAuthorityKeyID",
    "ExtnStdSubjectKeyID", "Signature"};

// One GetCertInfo__1 reply unpacked. The defaults stand for a reply of the wrong shape: ok is
// false and err is -1, so it cannot pass for success with code 0.
struct Info {
    bool ok = false;
    bool flag = false;
    int32_t err = -1;
    std::map<std::string, std::string> members;
};

// A ref of 0 means the logged-in token's context. The reply has to hold 32 values: the result, the
// flag, the 29 members at 2 to 30 and the error code at 31.
Info cert_info(const std::string &label, int32_t ref = 0) {
    Reply r = call("GetCertInfo__1", {Value::Long(ref ? ref : token_context()), Value::Str(label)});
    Info info;
    EXPECT_EQ(r.status, 0);
    // Checked before any indexing. The Info returned here has no members at all, so at() on it
    // throws; a test that asserts ok first stops before that.
    if (r.values.size() != 32) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return info;
    }
    info.ok = r.values[0].integer != 0;
    info.flag = r.values[1].integer != 0;
    for (size_t i = 0; i < 29; ++i) info.members[kMembers[i]] = r.values[2 + i].bytes;
    info.err = static_cast<int32_t>(r.values[31].integer);
    return info;
}

// Hex digits of a text, upper case, without separators or a "0x " prefix.
std::string hex_digits(std::string text) {
    // The prefix has to go before the filter below, because its 0 is a hex digit itself: "0x
    // 8F:01" would otherwise come out as "08F01" and not "8F01".
    if (text.rfind("0x ", 0) == 0) text = text.substr(3);
    std::string out;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(c));
    return out;
}

// An unsigned number's hex digits without leading zero octets.
std::string magnitude(std::string hex) {
    while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex = hex.substr(2);
    // One pair is kept, so "0000" ends as "00". A modulus shown as "00C1..." because its top bit
    // is set comes out as "C1...".
    return hex;
}

// Upper-case hex digits as the store's hex form: lower-case pairs
// separated by blanks.
std::string hex_form(const std::string &hex) {
    std::string out;
    // The blank goes before each pair but the first, so none trails: "0A1B" gives "0a 1b".
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i) out += ' ';
        out += static_cast<char>(std::tolower(hex[i]));
        out += static_cast<char>(std::tolower(hex[i + 1]));
    }
    return out;
}

std::string trim(const std::string &text) {
    // Blank text has no first character to keep; begin is then npos and the result is empty.
    const size_t begin = text.find_first_not_of(" \t");
    const size_t end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// What openssl x509 shows: its -serial, -dates, -subject, -issuer and
// -fingerprint lines and the -text dump.
class OpensslView {
public:
    // Lines are kept in order without their line feeds. The lookups below go by the first line
    // that matches, which matters for headings the -text dump repeats, such as "Signature
    // Algorithm:".
    explicit OpensslView(const std::string &output) {
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) lines_.push_back(line);
    }
    // The value after "<key>=" on a line of its own; a line ending with a
    // backslash goes on in the next.
    std::string field(const std::string &key) const {
        for (size_t i = 0; i < lines_.size(); ++i) {
            // The key has to open the line, so the indented lines of the -text dump do not match.
            if (lines_[i].rfind(key + "=", 0) != 0) continue;
            std::string value = lines_[i].substr(key.size() + 1);
            // The condition itself moves i to the next line, and the backslash is dropped before
            // joining. A long serial number, such as the 45 octets of info4096, can be split this
            // way.
            while (!value.empty() && value.back() == '\\' && ++i < lines_.size())
                value = value.substr(0, value.size() - 1) + lines_[i];
            return value;
        }
        return {};
    }
    // The first value of an attribute in the -subject or -issuer line.
    std::string name_attribute(const std::string &which, const std::string &type) const {
        std::string rest = field(which);
        // Cuts the line at ", " and each item at " = ", so the fixtures' names must not hold
        // either text inside a value. From "O = Info Leaves, OU = First Unit, OU = Second Unit",
        // type OU gives "First Unit" and the second is not reached.
        for (size_t at = 0; at < rest.size();) {
            size_t next = rest.find(", ", at);
            const std::string item = rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
            const size_t equals = item.find(" = ");
            if (equals != std::string::npos && item.substr(0, equals) == type) return item.substr(equals + 3);
            if (next == std::string::npos) break;
            at = next + 2;
        }
        // An absent attribute reads as empty, the same as the member is expected to be for it.
        return {};
    }
    // The text after "<heading>" on its line, trimmed.
    std::string after(const std::string &heading) const {
        for (const std::string &line : lines_) {
            // The heading may stand anywhere in the line: "    Version: 3 (0x2)" gives "3 (0x2)".
            const size_t at = line.find(heading);
            if (at != std::string::npos) return trim(line.substr(at + heading.size()));
        }
        return {};
    }
    // The indented lines below the line holding heading, joined.
    std::string block(const std::string &heading) const {
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].find(heading) == std::string::npos) continue;
            const size_t indent = lines_[i].find_first_not_of(' ');
            std::string out;
            // The block ends at the first line indented no deeper than its heading, as "Exponent:"
            // ends the one of "Modulus:". A line with nothing but blanks gives npos, which counts
            // as deeper, so it does not end the block and adds just a line feed.
            for (size_t j = i + 1; j < lines_.size() && lines_[j].find_first_not_of(' ') > indent; ++j)
                out += trim(lines_[j]) + "\n";
            return out;
        }
        return {};
    }

private:
    std::vector<std::string> lines_;
};

// ctime text of an openssl date ("Jan  1 00:00:00 2024 GMT") in kZone, by
// the date command.
std::string ctime_of(const std::string &openssl_date) {
    // The input names GMT itself, so TZ decides only the zone of the output. 12:00:00 on Jan 5
    // 2020 GMT becomes "Sun Jan  5 17:30:00 2020", five and a half hours later, with the day
    // blank-padded by %e.
    int status = -1;
    const std::string out = qeltest::capture_command(std::string("TZ='") + kZone + "' date -d '" + openssl_date +
                                                         "' '+%a %b %e %H:%M:%S %Y'",
                                                     &status);
    EXPECT_EQ(status, 0) << openssl_date;
    return out;  // ends with a line feed, as the ctime form does
}

// The usage text a member should hold, one line for each name found in openssl's list. The lines
// follow the order of names and not that of openssl's list, and names missing from the table add
// nothing.
std::string usage_lines(const std::string &openssl_list,
                        const std::vector<std::pair<std::string, std::string>> &names, const char *line_prefix) {
    std::string out;
    for (const auto &[openssl_name, ours] : names)
        if (openssl_list.find(openssl_name) != std::string::npos) out += line_prefix + ours + "\n";
    return out;
}

// Fixture of all the tests here. Its base runs PrepareSuite from the constructor, once in each run
// of the tests, and fails the later tests when that one failed.
class TndCertInfo : public qeltest::SharedSetUpTest<TndCertInfo> {
public:
    static void PrepareSuite() {
        // The zone is set before the store starts, so the service's date texts and those of
        // ctime_of are made for the same zone. tzset makes the C library take up the new value.
        setenv("TZ", kZone, 1);
        tzset();
        start_store();
    }
};

// Three certificates under one root cover different ground: info1024 has a full subject with two
// OUs and a serial with its top bit set, info4096 a large key, a 45-octet serial and few name
// parts, and infodated fixed dates and the v3_leaf section. Each is installed, asked for by its
// label and compared with openssl's view of the same certificate.
TEST_F(TndCertInfo, FieldsMatchOpensslFor1024And4096BitKeys) {
    OpensslWork work;
    // The key line for info4096 has to precede its issue line: the helpers keep a key file that
    // exists, and would otherwise make one of 1024 bits. MD=md5 holds for the root call alone, so
    // the two issue calls sign with the default SHA-1.
    ASSERT_EQ(work.run(std::string(kInfoExtensions) +
                       "MD=md5 root ciroot '/C=DE/ST=Berlin/L=Mitte/O=Info Org/OU=Info Unit/CN=Info Root' v3_ca 1\n"
                       "issue info1024 '/C=US/ST=Some State/L=Some Town/O=Info Leaves/OU=First Unit/OU=Second Unit/"
                       "CN=info 1024/emailAddress=info@example.test' ciroot v3_info 0x8f0102030405060708\n"
                       "key info4096 4096\n"
                       "issue info4096 '/O=Info Leaves/CN=info 4096' ciroot v3_info 0x" +
                       std::string(90, '7') + "\n" +
                       // Days below 10 are blank-padded; 2099-12-31 23:59:59 UTC is 2100 here.
                       "dated infodated '/O=Info Leaves/OU=Dated/CN=info dated' ciroot 20200105120000Z "
                       "20991231235959Z\n"),
              0);
    ASSERT_TRUE(install(work.read("ciroot.der")).ok);

    for (const char *name : {"info1024", "info4096", "infodated"}) {
        SCOPED_TRACE(name);
        const Installed installed = install(work.read(std::string(name) + ".der"));
        ASSERT_TRUE(installed.ok) << installed.err;
        int status = -1;
        // One command prints both the single-line fields and the -text dump, so a single
        // OpensslView serves all the lookups below.
        const OpensslView openssl(work.capture(std::string("openssl x509 -in ") + name +
                                                   ".pem -noout -serial -dates -subject -issuer -fingerprint -md5 "
                                                   "-text",
                                               &status));
        ASSERT_EQ(status, 0);
        const Info info = cert_info(installed.label);
        ASSERT_TRUE(info.ok) << info.err;
        EXPECT_EQ(info.err, 0);
        EXPECT_FALSE(info.flag);  // no private key
        const auto &m = info.members;
        EXPECT_EQ(m.at("CertLabel"), installed.label);

        const struct {
            const char *member;
            const char *which;
            const char *type;
        } names[] = {
            {"SubjectCountry", "subject", "C"},       {"SubjectState", "subject", "ST"},
            {"SubjectLocality", "subject", "L"},      {"SubjectOrg", "subject", "O"},
            {"SubjectOrgUnit", "subject", "OU"},      {"SubjectEmailID", "subject", "emailAddress"},
            {"SubjectCommonName", "subject", "CN"},   {"IssuerCountry", "issuer", "C"},
            {"IssuerState", "issuer", "ST"},          {"IssuerLocality", "issuer", "L"},
            {"IssuerOrg", "issuer", "O"},             {"IssuerOrgUnit", "issuer", "OU"},
            {"IssuerCommonName", "issuer", "CN"},
        };
        // Rows without a counterpart in the certificate are compared too: info4096 has no country,
        // so SubjectCountry has to be empty.
        for (const auto &n : names)
            EXPECT_EQ(m.at(n.member), openssl.name_attribute(n.which, n.type)) << n.member;

        EXPECT_EQ(m.at("CertFingerPrint"), hex_form(hex_digits(openssl.field("md5 Fingerprint"))));
        // For info1024 openssl shows 8F0102030405060708 digits without a sign octet; the member is
        // expected as "0x 00 8f 01 02 03 04 05 06 07 08".
        std::string serial = hex_digits(openssl.field("serial"));
        if (serial[0] >= '8') serial = "00" + serial;  // the INTEGER's contents keep their sign octet
        EXPECT_EQ(m.at("SerialNum"), "0x " + hex_form(serial));
        EXPECT_EQ(m.at("FromDate"), ctime_of(openssl.field("notBefore")));
        EXPECT_EQ(m.at("ToDate"), ctime_of(openssl.field("notAfter")));
        // The member is "ver " and then openssl's own wording, as in "ver 3 (0x2)". On a text
        // shorter than four characters substr throws, which fails the test as well.
        EXPECT_EQ("Version: " + m.at("Version").substr(4), "Version: " + openssl.after("Version:"));
        EXPECT_EQ(m.at("Version").substr(0, 4), "ver ");

        const std::map<std::string, std::string> algorithms = {
            {"md5WithRSAEncryption", "PKCS #1 MD5 with RSA Encryption"},
            {"sha1WithRSAEncryption", "PKCS #1 SHA1 with RSA Encryption"}};
        // at() throws for an algorithm outside the table, so a fixture signed with another digest
        // fails here and is not compared with an empty text.
        EXPECT_EQ(m.at("SignAlgo"), algorithms.at(openssl.after("Signature Algorithm:")));
        EXPECT_EQ(m.at("Signature"), hex_form(hex_digits(openssl.block("Signature Value:"))));
        EXPECT_EQ(m.at("SubjectPubKeyInfoModulus"), hex_form(magnitude(hex_digits(openssl.block("Modulus:")))));
        EXPECT_EQ(openssl.after("Exponent:"), "65537 (0x10001)");
        // 65537 is 0x010001, written as three octets with the leading zero digit kept.
        EXPECT_EQ(m.at("SubjectPubKeyInfoExponent"), "0x 01 00 01");

        // The hex text follows the colon directly, with no blank between them.
        EXPECT_EQ(m.at("ExtnStdSubjectKeyID"),
                  "Critical: no\nKey Identifier:" + hex_form(hex_digits(openssl.block("Subject Key Identifier:"))));
        std::string authority = openssl.block("Authority Key Identifier:");
        // The prefix has to go before hex_digits, which would take the e and d of "keyid:" for
        // digits and put "ED" in front of the identifier.
        if (authority.rfind("keyid:", 0) == 0) authority = authority.substr(6);
        EXPECT_EQ(m.at("ExtnStdAuthorityKeyID"), "Critical: no\nKey Identifier:" + hex_form(hex_digits(authority)));

        // openssl writes "critical" after the heading only for a critical extension; otherwise
        // nothing follows it. With v3_info this gives yes, with v3_leaf no.
        const std::string key_usage_critical = openssl.after("X509v3 Key Usage:") == "critical" ? "yes" : "no";
        // This member begins with a blank, unlike the other extension texts. For v3_info the whole
        // is " Critical: yes", "Certified Usage:", "SSL Client", "SSL Server" and "Certificate
        // Signing", each on its own line.
        EXPECT_EQ(m.at("ExtnStdKeyUsage"),
                  " Critical: " + key_usage_critical + "\nCertified Usage:\n" +
                      usage_lines(openssl.block("X509v3 Key Usage:"),
                                  {{"Digital Signature", "SSL Client"}, {"Key Encipherment", "SSL Server"},
                                   {"Certificate Sign", "Certificate Signing"}},
                                  ""));
        // infodated is made with v3_leaf, which has no nsCertType; the block is then empty and so
        // is the expected member, without even the "Critical" line.
        const std::string netscape = openssl.block("Netscape Cert Type:");
        EXPECT_EQ(m.at("ExtnNetscapeCertType"),
                  netscape.empty() ? std::string()
                                   : "Critical: no\nNetscape Certified Usage:\n" +
                                         usage_lines(netscape,
                                                     {{"SSL Client", "SSL Client"}, {"SSL Server", "SSL Server"},
                                                      {"S/MIME", "S/MIME"}},
                                                     "\t"));
        // Expected empty although v3_info and v3_leaf both set basicConstraints to CA:false.
        // Neither section sets a Netscape comment.
        EXPECT_EQ(m.at("ExtnStdBasicConstraints"), "");
        EXPECT_EQ(m.at("ExtnNetscapeComment"), "");
    }
}

// Names in UTF8String, the string type of current openssl, and in
// BMPString read as text; the subject is given to openssl in UTF-8.
TEST_F(TndCertInfo, Utf8AndBmpNamesReadAsText) {
    OpensslWork work;
    // The string mask decides the type: utf8only gives UTF8String, and under default the euro
    // sign, which fits no narrower type, gives BMPString. The requests are written out because the
    // csr helper does not pass -utf8, without which openssl reads -subj as Latin-1. The mask is
    // switched back before bmpleaf is made, and both leaves have the same UTF8String issuer.
    ASSERT_EQ(work.run("sed -i 's/^string_mask = default$/string_mask = utf8only/' openssl.cnf\n"
                       "root u8root '/O=Info UTF8 Org/CN=Info UTF8 Root'\n"
                       "key u8leaf\n"
                       "openssl req -new -utf8 -key u8leaf.key -subj '/O=Z\xc3\xbcrich Leaves/CN=caf\xc3\xa9 leaf'"
                       " -out u8leaf.csr\n"
                       "openssl x509 -req -in u8leaf.csr -CA u8root.pem -CAkey u8root.key -set_serial 5 -days 30"
                       " -sha1 -out u8leaf.pem 2>>openssl.err\n"
                       "der u8leaf\n"
                       "sed -i 's/^string_mask = utf8only$/string_mask = default/' openssl.cnf\n"
                       "key bmpleaf\n"
                       "openssl req -new -utf8 -key bmpleaf.key -subj '/O=\xe2\x82\xac Leaves/CN=bmp leaf'"
                       " -out bmpleaf.csr\n"
                       "openssl x509 -req -in bmpleaf.csr -CA u8root.pem -CAkey u8root.key -set_serial 6 -days 30"
                       " -sha1 -out bmpleaf.pem 2>>openssl.err\n"
                       "der bmpleaf\n"),
              0);
    const std::string types = work.capture("openssl asn1parse -inform DER -in u8leaf.der; "
                                           "openssl asn1parse -inform DER -in bmpleaf.der");
    // Proves the fixtures first: unless both string types are really in the DER, the comparisons
    // below would not test what they are meant to.
    EXPECT_NE(types.find("prim: UTF8STRING        :Z"), std::string::npos) << types;
    EXPECT_NE(types.find("prim: BMPSTRING"), std::string::npos) << types;

    const Installed root = install(work.read("u8root.der"));
    ASSERT_TRUE(root.ok) << root.err;
    // The label is made from the organization, with two blanks before CA.
    EXPECT_EQ(root.label, "Info UTF8 Org's  CA");
    const struct {
        const char *file;
        const char *org;
        const char *common_name;
    } cases[] = {{"u8leaf.der", "Z\xc3\xbcrich Leaves", "caf\xc3\xa9 leaf"},
                 {"bmpleaf.der", "\xe2\x82\xac Leaves", "bmp leaf"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Installed leaf = install(work.read(c.file));
        ASSERT_TRUE(leaf.ok) << leaf.err;
        const Info info = cert_info(leaf.label);
        ASSERT_TRUE(info.ok) << info.err;
        EXPECT_EQ(info.members.at("SubjectOrg"), c.org);
        EXPECT_EQ(info.members.at("SubjectCommonName"), c.common_name);
        // The issuer is the same for both rows, so the record of bmpleaf mixes a BMPString subject
        // with a UTF8String issuer.
        EXPECT_EQ(info.members.at("IssuerOrg"), "Info UTF8 Org");
        EXPECT_EQ(info.members.at("IssuerCommonName"), "Info UTF8 Root");
    }
}

// Here the store makes the key itself, once plain and once sensitive. Its request goes out to
// openssl to be signed, and the certificate comes back through install, so that a private key
// belongs to it.
TEST_F(TndCertInfo, ProtectionFlagFollowsTheSensitivityOfTheKey) {
    OpensslWork work;
    ASSERT_EQ(work.run("root keyroot '/O=Key Root Org/CN=Key Root'"), 0);
    for (const bool sensitive : {false, true}) {
        const std::string label = sensitive ? "info sensitive key" : "info plain key";
        SCOPED_TRACE(label);
        const std::string request = request_new_key(label, sensitive, "1");
        ASSERT_FALSE(request.empty());
        // The script below runs in the same folder and reads the request by this name.
        qeltest::write_file(work.file("request.txt"), request);
        ASSERT_EQ(work.run("openssl x509 -req -in request.txt -CA keyroot.pem -CAkey keyroot.key -extfile "
                           "openssl.cnf -extensions v3_leaf -set_serial 77 -days 30 -sha1 -outform DER -out "
                           "user.der 2>>openssl.err"),
                  0);
        const Installed installed = install(work.read("user.der"));
        ASSERT_TRUE(installed.ok) << installed.err;
        // The certificate takes the label given with the key request, not one made from its
        // subject.
        ASSERT_EQ(installed.label, label);
        const Info info = cert_info(label);
        EXPECT_TRUE(info.ok) << info.err;
        // False does not tell a plain key from no key: the certificates of the first test have
        // none and give false too.
        EXPECT_EQ(info.flag, sensitive);
        EXPECT_EQ(info.members.at("CertLabel"), label);
        EXPECT_EQ(info.members.at("SubjectCommonName"), "Key Holder");
    }
}

// Two certificates that install well but cannot be described, an unknown label and a wrong token
// reference each have to give their own code, with the flag false.
TEST_F(TndCertInfo, FailuresGiveACodeAndEmptyMembers) {
    OpensslWork work;
    // The MD prefix lasts for one helper call, so sha256 alone is signed with SHA-256 and version0
    // with the default SHA-1.
    ASSERT_EQ(work.run("root failroot '/O=Fail Org/CN=Fail Root'\n"
                       "MD=sha256 issue sha256 '/O=Fail Leaves/CN=sha256' failroot v3_leaf 2\n"
                       "issue version0 '/O=Fail Leaves/CN=version zero' failroot v3_leaf 3"),
              0);
    // The explicit version element A0 03 02 01 02 made to say 0.
    Bytes version0 = work.read("version0.der");
    // A0 03 opens the explicit tag with three octets of contents, and 02 01 02 is an INTEGER of
    // one octet with value 2, which stands for version 3.
    const Bytes v3 = {0xA0, 0x03, 0x02, 0x01, 0x02};
    auto at = std::search(version0.begin(), version0.end(), v3.begin(), v3.end());
    ASSERT_NE(at, version0.end());
    // Only the value changes, from 2 to 0, so the lengths of the enclosing elements still hold.
    // The signature no longer matches the contents, yet install is expected to take the
    // certificate.
    at[4] = 0x00;
    const Installed sha256 = install(work.read("sha256.der"));
    const Installed zero = install(version0);
    ASSERT_TRUE(sha256.ok) << sha256.err;
    ASSERT_TRUE(zero.ok) << zero.err;

    // The first two rows find the certificate and fail while describing it, so CertLabel is still
    // filled; the last two fail before that and leave it empty too. Adding 1 to the context gives
    // a reference other than the one the store handed out.
    const struct {
        std::string label;
        int32_t ref;
        int32_t err;
        std::string cert_label;
    } cases[] = {
        {sha256.label, 0, -5, sha256.label},
        {zero.label, 0, 34, zero.label},
        {"no certificate has this label", 0, 24, ""},
        {sha256.label, token_context() + 1, 1, ""},
    };
    for (const auto &c : cases) {
        const Info info = cert_info(c.label, c.ref);
        EXPECT_FALSE(info.ok) << c.label;
        EXPECT_FALSE(info.flag) << c.label;
        EXPECT_EQ(info.err, c.err) << c.label;
        // After a reply of the wrong shape members is empty and this loop checks nothing, but
        // cert_info has recorded a failure by then.
        for (const auto &[member, text] : info.members)
            EXPECT_EQ(text, member == std::string("CertLabel") ? c.cert_label : "") << c.label << " " << member;
    }
}

// Calls tc_getCertInfo directly with a parsed record, first as it is and then with its serial
// number spoiled, so no label and no dispatch are involved.
TEST_F(TndCertInfo, FromARecordTheFingerprintIsOfTheWholeCertificate) {
    OpensslWork work;
    ASSERT_EQ(work.run("root recroot '/O=Record Org/CN=Record Root'"), 0);
    const Bytes der = work.read("recroot.der");
    int status = -1;
    const OpensslView openssl(
        work.capture("openssl x509 -in recroot.pem -noout -fingerprint -md5 -dates", &status));
    ASSERT_EQ(status, 0);
    // item only borrows the octets of der, which therefore has to outlive it; the cast is needed
    // because the buffer's pointer is not const.
    const ASNBuffer item{static_cast<uint32_t>(der.size()), const_cast<uint8_t *>(der.data()), 0};
    X509CertificateData record{};
    ASSERT_EQ(X509ParseCertificateData(&item, &record), 0);

    CertInfoRecord info{};
    // Starts at 1 so that the check for 0 below proves the call wrote it.
    int32_t flag = 1;
    int32_t err = 0;
    ASSERT_EQ(tc_getCertInfo(nullptr, &record, &info, &flag, &err), 1) << err;
    EXPECT_EQ(std::string(info.CertFingerPrint), hex_form(hex_digits(openssl.field("md5 Fingerprint"))));
    // A record has no label, and the member is expected to be an empty string, not null.
    EXPECT_EQ(std::string(info.CertLabel), "");
    EXPECT_EQ(std::string(info.SubjectOrg), "Record Org");
    EXPECT_EQ(std::string(info.IssuerCommonName), "Record Root");
    EXPECT_EQ(flag, 0);
    tc__freeCertInfo(&info);
    // CertLabel is released by itself after tc__freeCertInfo, here and at the end of the test.
    // Both have to be done before info is filled a second time, or the first texts would be lost.
    TNDCERT_FREE(info.CertLabel);

    // A serial number that is not a primitive INTEGER fails the fill with
    // a code; from a record the other members are still made, and the
    // record comes back as it was given.
    ASNNode *child = nullptr;
    // The added child is what makes the serial number's node constructed. It hangs in the record
    // from here on and is not freed separately.
    ASSERT_EQ(ASNNewNode(&child), 0);
    ASSERT_EQ(ASNAppendChild(record.serialNumber, child), 0);
    ASNNode *const subject = record.subject;
    // Cleared so that the 34 below can come only from the second call.
    err = 0;
    // Unlike a failure through GetCertInfo__1, where the members come back empty, this one leaves
    // behind what could be made; the code is the same 34 as for the changed version.
    EXPECT_EQ(tc_getCertInfo(nullptr, &record, &info, &flag, &err), 0);
    EXPECT_EQ(err, 34);
    EXPECT_EQ(info.SerialNum, nullptr);
    // The null checks have to be fatal, since making a std::string from a null pointer is
    // undefined.
    ASSERT_NE(info.CertFingerPrint, nullptr);
    EXPECT_EQ(std::string(info.CertFingerPrint), hex_form(hex_digits(openssl.field("md5 Fingerprint"))));
    // ToDate and the exponent come after SerialNum in the member order, so their presence shows
    // that one failed member does not end the fill.
    ASSERT_NE(info.ToDate, nullptr);
    EXPECT_EQ(std::string(info.ToDate), ctime_of(openssl.field("notAfter")));
    ASSERT_NE(info.SubjectPubKeyInfoExponent, nullptr);
    EXPECT_EQ(std::string(info.SubjectPubKeyInfoExponent), "0x 01 00 01");
    ASSERT_NE(info.SubjectOrg, nullptr);
    EXPECT_EQ(std::string(info.SubjectOrg), "Record Org");
    // Compares addresses, so a subject replaced by an equal copy would fail as well.
    EXPECT_EQ(record.subject, subject);
    // The partly filled record is released the same way as a full one, with its null SerialNum.
    tc__freeCertInfo(&info);
    TNDCERT_FREE(info.CertLabel);
    X509FreeCertificateData(&record);
}

}  // namespace
