// The certificate component's loading, validity and fields, compared with
// what openssl shows of the same certificates.
#include "../pki/der_builder.h"
#include "X509CertificateImpl.h"
#include "qelhandles.h"
#include "rlx.h"
#include "x509cert_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace x509cert_test {
namespace {

// The text after prefix on the first line that starts with it (after
// leading blanks); empty when there is none.
std::string value_after(const std::string &text, const std::string &prefix) {
    // Lines are tried in order and the first match wins. From "    Version: 3 (0x2)" the prefix
    // "Version: " leaves "3 (0x2)".
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A line that is empty or all blanks gives npos here and has to be skipped, since compare
        // would throw on that position.
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0)
            return line.substr(start + prefix.size());
    }
    return {};
}

// The hex digits of the indented lines after the last line that ends
// with heading, upper case.
std::string hex_block_after(const std::string &text, const std::string &heading) {
    // The line break is part of the search, so the heading has to end its line. Searching from the
    // back picks the last such heading when the text holds several.
    const size_t at = text.rfind(heading + "\n");
    if (at == std::string::npos) return {};
    std::istringstream lines(text.substr(at + heading.size() + 1));
    std::string out;
    // The block ends at the first line that does not begin with a blank. Colons and blanks between
    // the octets fall out through isxdigit, so "    3a:0F" adds "3AO" without its colon, in digits
    // "3A0F".
    for (std::string line; std::getline(lines, line) && !line.empty() && line[0] == ' ';)
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(c));
    return out;
}

// Works on whole pairs of digits and keeps at least one octet: "00FF" becomes "FF", while "00"
// stays "00". A DER INTEGER needs a zero octet in front when its top bit is set, and openssl does
// not print it, so both sides are brought to one form.
std::string strip_leading_zero_octets(std::string hex_text) {
    while (hex_text.size() > 2 && hex_text.compare(0, 2, "00") == 0) hex_text.erase(0, 2);
    return hex_text;
}

// Seconds since 1970 of openssl's "Dec 16 04:42:54 2026 GMT".
int64_t openssl_time(const std::string &text) {
    // Zeroed first because strptime sets just the fields named in the format.
    std::tm tm{};
    EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << text;
    // timegm reads the fields as UTC. mktime would apply the local zone and shift each expected
    // date on machines that do not run in UTC.
    return static_cast<int64_t>(timegm(&tm));
}

// openssl dgst of a file of the fixture, upper case.
std::string digest_of(const std::string &algorithm, const std::string &name) {
    // With -r openssl prints the digest, a blank and then the file name, so cutting at the first
    // blank leaves the digits alone.
    std::string out = run("openssl dgst -" + algorithm + " -r " + name);
    out = out.substr(0, out.find(' '));
    for (char &c : out) c = static_cast<char>(std::toupper(c));
    return out;
}

// 40587 is the Modified Julian Date of 1970-01-01. 51544.5 gives 10957.5 days, or 946728000
// seconds. Rounding is needed because a time of day is seldom an exact fraction in a double, and
// truncation could lose a second.
int64_t mjd_seconds(const MJD::Date &date) { return std::llround((date.dateValue - 40587.0) * 86400.0); }

// openssl's names of the signature algorithms, with their identifiers
// (RFC 3279, RFC 4055), the names the component gives and whether the
// library's OID table holds the identifier.
struct Algorithm {
    const char *oid;
    // A null name makes expect_fields_match skip the comparison of names for this algorithm.
    const char *name;
    bool in_oid_table;
};
// The keys are what openssl prints after "Signature Algorithm: ". A fixture certificate with
// another algorithm needs a row here, or expect_fields_match stops at its lookup.
const std::map<std::string, Algorithm> kAlgorithms = {
    {"md5WithRSAEncryption", {"1.2.840.113549.1.1.4", "PKCS #1 MD5 with RSA Encryption", true}},
    {"sha1WithRSAEncryption", {"1.2.840.113549.1.1.5", "PKCS #1 SHA1 with RSA Encryption", true}},
    {"sha256WithRSAEncryption", {"1.2.840.113549.1.1.11", nullptr, false}},
};

// The contents octets of the signatureAlgorithm's identifier (the only
// OBJECT at depth 2 of a Certificate), where openssl asn1parse finds it in
// the DER file.
std::string signature_algorithm_oid_octets(const std::string &name) {
    const Bytes bytes = der(name);
    std::istringstream lines(run("openssl asn1parse -inform DER -in " + name + ".der"));
    for (std::string line; std::getline(lines, line);) {
        unsigned offset = 0, depth = 0, header = 0, length = 0;
        // A line such as "512:d=2  hl=2 l=   9 prim: OBJECT" yields offset 512, depth 2, header 2
        // and length 9; a blank in the format matches a run of blanks. The certificate is depth 0
        // and its three parts depth 1, so depth 2 is directly inside one of those parts.
        if (std::sscanf(line.c_str(), "%u:d=%u hl=%u l=%u", &offset, &depth, &header, &length) != 4 ||
            depth != 2 || line.find("prim: OBJECT") == std::string::npos)
            continue;
        // The sum is made in size_t so that it cannot wrap in 32 bits. An element that reaches
        // past the file ends the search and is reported as a failure below.
        if (size_t(offset) + header + length > bytes.size()) break;
        // The contents start after the header: offset 512 with header 2 and length 9 gives octets
        // 514 to 522.
        return hex(bytes.data() + offset + header, length);
    }
    ADD_FAILURE() << "openssl shows no signature algorithm in " << name;
    return {};
}

// Every plain field of one component against openssl's view of name.
void expect_fields_match(QelSecurity_X509Certificate *cert, const std::string &name) {
    // One text serves all the lookups below. A label missing from it gives an empty string, which
    // then fails the comparison or makes stoi throw.
    const std::string shown = text(name);

    // stoi stops at the first character that is not a digit, so "3 (0x2)" is read as 3, the
    // version number and not the encoded value in brackets.
    EXPECT_EQ(cert->getVersion(), std::stoi(value_after(shown, "Version: ")));

    QelSecurity::OctetSeq_var serial(cert->getSerialNumber());
    EXPECT_EQ(strip_leading_zero_octets(hex_of(*serial.in())),
              strip_leading_zero_octets(value_after(shown, "serial=")));

    // The _var types own what the getters return and free it at the end of the scope. This also
    // holds for the sequences and digests below.
    CORBA::String_var subject(cert->getSubjectDN()), issuer(cert->getIssuerDN()), string(cert->toString());
    EXPECT_EQ(std::string(subject.in()), value_after(shown, "subject="));
    EXPECT_EQ(std::string(issuer.in()), value_after(shown, "issuer="));
    EXPECT_EQ(std::string(string.in()), std::string(subject.in()));

    EXPECT_EQ(mjd_seconds(cert->getNotBefore()), openssl_time(value_after(shown, "notBefore=")));
    EXPECT_EQ(mjd_seconds(cert->getNotAfter()), openssl_time(value_after(shown, "notAfter=")));

    const std::string algorithm = value_after(shown, "Signature Algorithm: ");
    // A fatal assertion leaves this function at once, so the at() below cannot throw for a missing
    // key. The caller's test goes on.
    ASSERT_EQ(kAlgorithms.count(algorithm), 1u) << algorithm;
    const Algorithm &expected = kAlgorithms.at(algorithm);
    CORBA::String_var oid(cert->getSigAlgOID()), alg_name(cert->getSigAlgName());
    EXPECT_EQ(std::string(oid.in()), expected.oid);
    if (expected.name) {
        EXPECT_EQ(std::string(alg_name.in()), expected.name);
    }
    // The identifier's octets, not its parameters; empty for one that the
    // OID table does not hold.
    const std::string oid_octets = signature_algorithm_oid_octets(name);
    QelSecurity::OctetSeq_var params(cert->getSigAlgParams());
    EXPECT_EQ(hex_of(*params.in()), expected.in_oid_table ? oid_octets : "") << oid_octets;

    QelSecurity::OctetSeq_var modulus(cert->getModulus()), exponent(cert->getPublicExponent());
    EXPECT_EQ(strip_leading_zero_octets(hex_of(*modulus.in())), value_after(shown, "Modulus="));
    // From "65537 (0x10001)" the text after "(0x" is "10001)". Dropping the bracket leaves five
    // digits, and a zero in front makes the whole octets "010001" that hex_of produces.
    std::string shown_exponent = value_after(shown, "Exponent: ");
    shown_exponent = shown_exponent.substr(shown_exponent.find("(0x") + 3);
    shown_exponent.pop_back();
    if (shown_exponent.size() % 2) shown_exponent = "0" + shown_exponent;
    for (char &c : shown_exponent) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(hex_of(*exponent.in()), shown_exponent);

    QelSecurity::OctetSeq_var signature(cert->getSignature());
    // openssl prints the signature without the leading octet of the BIT STRING that counts unused
    // bits, so equality means getSignature leaves it out too.
    EXPECT_EQ(hex_of(*signature.in()), hex_block_after(shown, "Signature Value:"));

    QelSecurity::OctetSeq_var encoded(cert->getEncoded()), tbs(cert->getTBSCertificate());
    EXPECT_EQ(hex_of(*encoded.in()), hex(der(name)));
    const Bytes tbs_file = qeltest::read_file(file(name, ".tbs.der"));
    EXPECT_EQ(hex_of(*tbs.in()), hex(tbs_file));

    // The digests cover the TBSCertificate, not the whole certificate.
    QelSecurity::Digest_var md5(cert->getMD5Digest()), sha1(cert->getSHA1Digest());
    const std::string tbs_name = name + ".tbs.der";
    EXPECT_EQ(hex_of(*md5.in()), digest_of("md5", tbs_name));
    EXPECT_EQ(hex_of(*sha1.in()), digest_of("sha1", tbs_name));
    // Shows that the two MD5 checks can be told apart: a component that digested the whole
    // certificate would give this value and fail above.
    EXPECT_NE(hex_of(*md5.in()), digest_of("md5", name + ".der"));
}

using Fields = Suite;

TEST_F(Fields, EveryFieldEqualsWhatOpensslShowsThroughBothInterfaces) {
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        Component internal;
        // A fatal failure inside a helper returns from the helper alone. This wrapper ends the
        // test as well, so a component that was not made is not used afterwards.
        ASSERT_NO_FATAL_FAILURE(make_loaded(der(name), &internal));
        expect_fields_match(internal.cert.in(), name);

        // The public component loads from the other object's encoding.
        Component pub;
        ASSERT_NO_FATAL_FAILURE(make_component("QelSecurity", &pub));
        // This component offers no internal interface, so it cannot take the handle that
        // make_loaded passes on and has to be filled through setCertificate.
        EXPECT_TRUE(CORBA::is_nil(pub.internal.in()));
        pub.cert->setCertificate(internal.cert.in());
        expect_fields_match(pub.cert.in(), name);
        EXPECT_TRUE(pub.cert->equals(internal.cert.in()));
        // Two objects with equal encodings must agree on the hash code, although they were loaded
        // by different routes.
        EXPECT_EQ(pub.cert->hashCode(), internal.cert->hashCode());
    }
}

TEST_F(Fields, NamesAndDatesOfKnownValues) {
    Component leaf;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &leaf));
    QelSecurity::OctetSeq_var serial(leaf.cert->getSerialNumber());
    EXPECT_EQ(hex_of(*serial.in()), "00FF");  // the content octets as encoded
    CORBA::String_var subject(leaf.cert->getSubjectDN());
    EXPECT_STREQ(subject.in(), "C = US, ST = California, L = Town, O = Test Org, OU = Unit, CN = leaf.example");

    Component v1;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("v1md5"), &v1));
    EXPECT_EQ(v1.cert->getVersion(), 1);
    EXPECT_EQ(leaf.cert->getVersion(), 3);
}

TEST_F(Fields, DateConversions) {
    // 946684800 seconds are 10957 days of 86400 seconds, and 10957 + 40587 = 51544.
    EXPECT_EQ(X509CertificateImpl::timeToMjd(946684800).dateValue, 51544.0);  // 2000-01-01
    EXPECT_EQ(X509CertificateImpl::timeToMjd(0).dateValue, 40587.0);
    // Past 2038: the seconds are unsigned.
    EXPECT_EQ(X509CertificateImpl::timeToMjd(0x80000000u).dateValue, 0x80000000u / 86400.0 + 40587.0);
    // mjdToTime clamps instead of wrapping: days before 1970 and NaN give 0, and days too late for
    // 32 bits give UINT32_MAX. Converting such doubles to an unsigned integer directly would be
    // undefined. In range, 65000 gives 24413 days, or 2109283200 seconds.
    const struct {
        double mjd;
        uint32_t seconds;
    } kCases[] = {
        {40587.0, 0}, {40000.0, 0}, {-1e300, 0}, {51544.0, 946684800}, {51544.5, 946684800 + 43200},
        {65000.0, 2109283200u}, {1e300, UINT32_MAX}, {std::nan(""), 0},
    };
    for (const auto &c : kCases) {
        MJD::Date date;
        date.dateValue = c.mjd;
        EXPECT_EQ(X509CertificateImpl::mjdToTime(date), c.seconds) << c.mjd;
    }
}

TEST_F(Fields, ValidityBoundsAreInclusiveAndPast2038) {
    Component leaf, v1;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &leaf));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("v1md5"), &v1));
    // The pointers are borrowed from the two components, which outlive the loop, so nothing is
    // released here.
    for (QelSecurity_X509Certificate *cert : {leaf.cert.in(), v1.cert.in()}) {
        const MJD::Date before = cert->getNotBefore(), after = cert->getNotAfter();
        cert->checkCurrentValidity();
        // These calls return nothing, and an exception would fail the test. Both ends of the
        // period have to pass, which is what makes the bounds inclusive.
        cert->checkValidity(before);
        cert->checkValidity(after);
        MJD::Date date;
        date.dateValue = (before.dateValue + after.dateValue) / 2;
        cert->checkValidity(date);
        // The unit is days, so this is 24 hours past the last valid moment.
        date.dateValue = after.dateValue + 1;
        // Caught by hand and not with EXPECT_THROW, because the message is checked too. The
        // ADD_FAILURE line is reached when nothing was thrown.
        try {
            cert->checkValidity(date);
            ADD_FAILURE() << "a day after notAfter passed";
        } catch (const QelSecurity::CertificateExpiredException &e) {
            EXPECT_STREQ(e.message.in(), "checkValidity");
        }
        date.dateValue = before.dateValue - 1;
        try {
            cert->checkValidity(date);
            ADD_FAILURE() << "a day before notBefore passed";
        } catch (const QelSecurity::CertificateNotYetValidException &e) {
            EXPECT_STREQ(e.message.in(), "checkValidity");
        }
        // mjdToTime turns this date into 0 seconds, which still lies before the start of both
        // certificates.
        date.dateValue = 40000.0;  // before 1970: 1970-01-01 00:00:00
        EXPECT_THROW(cert->checkValidity(date), QelSecurity::CertificateNotYetValidException);
    }
    // v1md5 runs to 2068.
    MJD::Date in_2050;
    // 18263 days after 51544. This is 2524608000 seconds since 1970, too large for a signed 32-bit
    // number, so the check depends on the unsigned range.
    in_2050.dateValue = 69807.0;  // 2050-01-01
    v1.cert->checkValidity(in_2050);
    EXPECT_THROW(leaf.cert->checkValidity(in_2050), QelSecurity::CertificateExpiredException);

    Component expired, future;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("expired"), &expired));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("future"), &future));
    try {
        // The message tells the two entry points apart: here it names checkCurrentValidity, while
        // a date passed by the caller is reported as checkValidity.
        expired.cert->checkCurrentValidity();
        ADD_FAILURE();
    } catch (const QelSecurity::CertificateExpiredException &e) {
        EXPECT_STREQ(e.message.in(), "checkCurrentValidity");
    }
    try {
        future.cert->checkCurrentValidity();
        ADD_FAILURE();
    } catch (const QelSecurity::CertificateNotYetValidException &e) {
        EXPECT_STREQ(e.message.in(), "checkCurrentValidity");
    }
}

// What an empty component answers: no certificate, no crash.
void expect_empty(QelSecurity_X509Certificate *cert) {
    // 40587.0 is what timeToMjd gives for 0 seconds. With both dates in 1970 the period is over,
    // which is why the check of the current time reports expiry and not a missing certificate.
    EXPECT_EQ(cert->getNotBefore().dateValue, 40587.0);
    EXPECT_EQ(cert->getNotAfter().dateValue, 40587.0);
    EXPECT_THROW(cert->checkCurrentValidity(), QelSecurity::CertificateExpiredException);
    EXPECT_EQ(cert->getVersion(), 1);
    CORBA::String_var subject(cert->getSubjectDN()), issuer(cert->getIssuerDN()), alg(cert->getSigAlgName()),
        oid(cert->getSigAlgOID());
    EXPECT_STREQ(subject.in(), "");
    EXPECT_STREQ(issuer.in(), "");
    EXPECT_STREQ(alg.in(), "");
    EXPECT_STREQ(oid.in(), "");
    // These getters hand over a new sequence even when there is nothing to return, so the result
    // can be used without a null test, and the caller has to delete it.
    for (QelSecurity_OctetSeq *seq : {cert->getSerialNumber(), cert->getSignature(), cert->getSigAlgParams(),
                                      cert->getIssuerUniqueID(), cert->getModulus(), cert->getPublicExponent()}) {
        EXPECT_EQ(seq->length(), 0u);
        delete seq;
    }
    QelSecurity::Digest_var md5(cert->getMD5Digest()), sha1(cert->getSHA1Digest());
    EXPECT_EQ(md5->length(), 0u);
    EXPECT_EQ(sha1->length(), 0u);
    EXPECT_EQ(cert->hashCode(), 0);
    // The encodings are the exception to the empty answers: they throw, and the message names the
    // method that was called. The _var would free the result if the call returned after all.
    try {
        QelSecurity::OctetSeq_var encoded(cert->getEncoded());
        ADD_FAILURE();
    } catch (const QelSecurity::CertificateEncodingException &e) {
        EXPECT_STREQ(e.message.in(), "getEncoded");
    }
    try {
        QelSecurity::OctetSeq_var tbs(cert->getTBSCertificate());
        ADD_FAILURE();
    } catch (const QelSecurity::CertificateEncodingException &e) {
        EXPECT_STREQ(e.message.in(), "getTBSCertificate");
    }
    // Wrapping the pointer in a _var keeps it from leaking should the call return instead of
    // throwing.
    EXPECT_THROW(QelSecurity::CertInfo_var(cert->getCertInfo()), CORBA::BAD_INV_ORDER);
}

TEST_F(Fields, AnEmptyComponentAnswersWithoutACertificate) {
    Component empty;
    ASSERT_NO_FATAL_FAILURE(make_component("QelSecurityInternal", &empty));
    expect_empty(empty.cert.in());

    // Loading from it: its encoding fails.
    Component other;
    ASSERT_NO_FATAL_FAILURE(make_component("QelSecurity", &other));
    // getEncoded on the empty object reports its own name, yet the caller of setCertificate gets
    // an exception that names setCertificate.
    try {
        other.cert->setCertificate(empty.cert.in());
        ADD_FAILURE();
    } catch (const QelSecurity::CertificateEncodingException &e) {
        EXPECT_STREQ(e.message.in(), "setCertificate");
    }
    // Two components without a certificate do not count as equal, since there is no encoding to
    // compare.
    EXPECT_FALSE(other.cert->equals(empty.cert.in()));
}

TEST_F(Fields, LoadingReplacesOrLeavesTheCertificate) {
    Component c;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &c));

    // Not a hand-over: nothing happens.
    QelSecurity_OctetSeq three;
    // A handle takes four octets, as the cases below show, so three cannot be one. The call must
    // return without an exception and keep leaf loaded.
    three.length(3);
    three[0] = three[1] = three[2] = 1;
    c.internal->setInternalCertData(three);
    QelSecurity_OctetSeq unknown;  // a handle nobody registered
    unknown.length(4);
    for (int i = 0; i < 4; ++i) unknown[i] = 0x7F;
    c.internal->setInternalCertData(unknown);
    // A handle of another kind.
    Bytes other_bytes = der("ca");
    // The entry points into other_bytes, so those bytes have to stay alive while the handle is in
    // use. They are a valid certificate on purpose: if the kind of the handle were ignored, ca
    // would be loaded and the subject check below would fail.
    RLX_BUFFER entry{static_cast<uint32_t>(other_bytes.size()), other_bytes.data()};
    const uint32_t buffer_handle = qel_handles::add(qel_handles::Kind::kBuffer, &entry, sizeof entry);
    QelSecurity_OctetSeq buffer;
    buffer.length(4);
    qel_handles::to_octets(buffer_handle, &buffer[0]);
    c.internal->setInternalCertData(buffer);
    // The test registered this handle itself, so it also takes it out of the table.
    qel_handles::remove(buffer_handle);
    CORBA::String_var subject(c.cert->getSubjectDN());
    // One check covers the three rejected calls: leaf must still be there after all of them.
    EXPECT_NE(std::string(subject.in()).find("leaf.example"), std::string::npos);

    // Another certificate replaces it.
    ASSERT_NO_FATAL_FAILURE(load_internal(c.internal.in(), der("ca")));
    // Assigning to the String_var frees the earlier string and takes over the new one.
    subject = c.cert->getSubjectDN();
    EXPECT_STREQ(subject.in(), "C = US, O = Test Org, CN = Test CA");

    // Bytes that are not a certificate: the component is empty afterwards.
    const Bytes leaf = der("leaf");
    // The first row is well-formed DER, a SEQUENCE of three octets holding the INTEGER 1, but no
    // certificate. In the second, 0x82 announces two length octets and just one follows. The third
    // has an intact header that promises more than the 200 octets present. The last has nothing to
    // parse.
    const struct {
        Bytes bytes;
        const char *reason;
    } kBad[] = {
        {{0x30, 0x03, 0x02, 0x01, 0x01}, "a SEQUENCE of one INTEGER"},
        {{0x30, 0x82, 0x10}, "truncated"},
        {Bytes(leaf.begin(), leaf.begin() + 200), "cut short"},
        {{}, "no bytes"},
    };
    for (const auto &bad : kBad) {
        SCOPED_TRACE(bad.reason);
        // A good certificate goes in before each bad one, so that the emptiness checked afterwards
        // comes from the failed load and not from the previous round.
        ASSERT_NO_FATAL_FAILURE(load_internal(c.internal.in(), der("ca")));
        try {
            load_internal(c.internal.in(), bad.bytes);
            ADD_FAILURE() << "loaded";
        } catch (const QelSecurity::CertificateParsingException &e) {
            // Either exception type is accepted, because the kind of damage decides which one is
            // thrown. The message has to be the same in both.
            EXPECT_STREQ(e.message.in(), "setInternalCertData");
        } catch (const QelSecurity::CertificateEncodingException &e) {
            EXPECT_STREQ(e.message.in(), "setInternalCertData");
        }
        expect_empty(c.cert.in());
    }
}

TEST_F(Fields, EqualsComparesEncodings) {
    Component a, b, other;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &a));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &b));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("ca"), &other));
    EXPECT_TRUE(a.cert->equals(a.cert.in()));  // itself, through its own proxy
    // The source and the target are one object here, so its encoding must not be lost before it
    // has been read. The comparison with b below shows that the certificate survived.
    a.cert->setCertificate(a.cert.in());       // loading from itself keeps it
    EXPECT_TRUE(a.cert->equals(b.cert.in()));
    // _duplicate adds a reference, which the _var releases again. Without it the object would be
    // released once too often.
    QelSecurity::X509Certificate_var second(QelSecurity_X509Certificate::_duplicate(a.cert.in()));
    EXPECT_TRUE(a.cert->equals(second.in()));
    EXPECT_TRUE(a.cert->equals(b.cert.in()));
    EXPECT_FALSE(a.cert->equals(other.cert.in()));
    QelSecurity::X509Certificate_var nil;
    // A nil reference gives false and not an exception.
    EXPECT_FALSE(a.cert->equals(nil.in()));
    // Different certificates may share a hash code in general. This holds for these two fixed
    // ones.
    EXPECT_NE(a.cert->hashCode(), other.cert->hashCode());
}

TEST_F(Fields, CertInfoHoldsTheStoresDescription) {
    Component leaf;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &leaf));
    QelSecurity::CertInfo_var info(leaf.cert->getCertInfo());
    EXPECT_STREQ(info->subjectCountry.in(), "US");
    EXPECT_STREQ(info->subjectState.in(), "California");
    EXPECT_STREQ(info->subjectLocality.in(), "Town");
    EXPECT_STREQ(info->subjectOrg.in(), "Test Org");
    EXPECT_STREQ(info->subjectOrgUnit.in(), "Unit");
    EXPECT_STREQ(info->subjectEmailID.in(), "");
    EXPECT_STREQ(info->subjectCommonName.in(), "leaf.example");
    EXPECT_STREQ(info->issuerCommonName.in(), "Test CA");
    EXPECT_STREQ(info->issuerOrg.in(), "Test Org");
    // The sign octet is kept: the octets 00 FF appear as lower-case pairs after the prefix.
    EXPECT_STREQ(info->serialNum.in(), "0x 00 ff");
    // The bracket holds the encoded value, which is one less than the version number for version
    // 3.
    EXPECT_STREQ(info->version.in(), "ver 3 (0x2)");
    // The fingerprint is the MD5 of the whole certificate.
    std::string fingerprint = run("openssl x509 -in leaf.pem -noout -fingerprint -md5");
    std::string shown;
    // The search starts after the equals sign because the label in front of it contains letters
    // and digits that isxdigit would accept. Colons are dropped and the case is unified, so the
    // two notations can be compared.
    for (char c : fingerprint.substr(fingerprint.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) shown += static_cast<char>(std::toupper(c));
    std::string ours;
    for (const char *p = info->certFingerPrint.in(); *p; ++p)
        if (std::isxdigit(static_cast<unsigned char>(*p))) ours += static_cast<char>(std::toupper(*p));
    EXPECT_EQ(ours, shown);
    // kMembers holds pointers to members, so a field without a value of its own is also checked to
    // be a string and not null.
    for (const auto member : QelSecurity_CertInfo::kMembers) EXPECT_NE((info.in()->*member).in(), nullptr);
}

// The value of one attribute in openssl's "C = US, O = Org, CN = Name";
// empty when the name has none.
std::string name_attribute(const std::string &name, const std::string &type) {
    // Splitting at each comma means that a value containing one would be cut short, so the names
    // in the fixture must not have any.
    std::istringstream items(name);
    for (std::string item; std::getline(items, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        // The " = " belongs to the comparison, and its three characters are skipped along with the
        // type. Without it "C" would also match "CN = Name".
        if (item.compare(0, type.size() + 3, type + " = ") == 0) return item.substr(type.size() + 3);
    }
    return {};
}

// Upper-case hex digits as the store writes them: lower-case pairs
// separated by blanks.
std::string store_hex(const std::string &digits) {
    std::string out;
    // Takes two digits per step, so "00FF" becomes "00 ff". An odd digit at the end is left out.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        if (i) out += ' ';
        out += static_cast<char>(std::tolower(digits[i]));
        out += static_cast<char>(std::tolower(digits[i + 1]));
    }
    return out;
}

// The ctime form of an openssl date in the local zone, by the date command.
std::string ctime_text(const std::string &openssl_date) {
    // %e pads a one-digit day with a blank, as ctime does. The command runs in the local zone, so
    // both sides depend on the same zone setting.
    return run("date -d '" + openssl_date + "' '+%a %b %e %H:%M:%S %Y'");
}

// A signature algorithm the store has no name for: every member it can
// make is answered, "" for the rest.
TEST_F(Fields, CertInfoOfASha256CertificateAnswersEveryOtherField) {
    const std::string shown = text("sha256");
    // The expected values in the table rest on these facts about the fixture. If the certificate
    // is made differently, the test stops here and not at a puzzling field.
    ASSERT_EQ(value_after(shown, "Signature Algorithm: "), "sha256WithRSAEncryption");
    ASSERT_EQ(value_after(shown, "Version: "), "1 (0x0)");  // and so no extensions
    ASSERT_EQ(value_after(shown, "Exponent: "), "65537 (0x10001)");
    std::string serial = value_after(shown, "serial=");
    // A first digit of 8 or more means the top bit is set, so DER puts 00 in front, and openssl
    // leaves it out. "9A" therefore becomes "009A". The letters A to F also compare greater than
    // '8'.
    if (serial[0] >= '8') serial = "00" + serial;  // the INTEGER's sign octet
    const std::string subject = value_after(shown, "subject="), issuer = value_after(shown, "issuer=");

    Component sha256;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("sha256"), &sha256));
    // Declared outside the macro so that it outlives the assertion. The assignment takes ownership
    // of the returned structure.
    QelSecurity::CertInfo_var info;
    ASSERT_NO_THROW(info = sha256.cert->getCertInfo());
    using Member = CORBA::String_var QelSecurity_CertInfo::*;
    // Each row pairs a member with a label for the failure text and the expected string. The
    // fingerprint, the algorithm name and the signature are empty for this algorithm, and the
    // extension fields because a version 1 certificate has none. The serial number and the
    // exponent carry a "0x" prefix, the modulus does not.
    const struct {
        Member member;
        const char *what;
        std::string expected;
    } kCases[] = {
        {&QelSecurity_CertInfo::subjectCountry, "subjectCountry", name_attribute(subject, "C")},
        {&QelSecurity_CertInfo::subjectState, "subjectState", name_attribute(subject, "ST")},
        {&QelSecurity_CertInfo::subjectLocality, "subjectLocality", name_attribute(subject, "L")},
        {&QelSecurity_CertInfo::subjectOrg, "subjectOrg", name_attribute(subject, "O")},
        {&QelSecurity_CertInfo::subjectOrgUnit, "subjectOrgUnit", name_attribute(subject, "OU")},
        {&QelSecurity_CertInfo::subjectEmailID, "subjectEmailID", name_attribute(subject, "emailAddress")},
        {&QelSecurity_CertInfo::subjectCommonName, "subjectCommonName", name_attribute(subject, "CN")},
        {&QelSecurity_CertInfo::issuerCountry, "issuerCountry", name_attribute(issuer, "C")},
        {&QelSecurity_CertInfo::issuerState, "issuerState", name_attribute(issuer, "ST")},
        {&QelSecurity_CertInfo::issuerLocality, "issuerLocality", name_attribute(issuer, "L")},
        {&QelSecurity_CertInfo::issuerOrg, "issuerOrg", name_attribute(issuer, "O")},
        {&QelSecurity_CertInfo::issuerOrgUnit, "issuerOrgUnit", name_attribute(issuer, "OU")},
        {&QelSecurity_CertInfo::issuerCommonName, "issuerCommonName", name_attribute(issuer, "CN")},
        {&QelSecurity_CertInfo::certFingerPrint, "certFingerPrint", ""},
        {&QelSecurity_CertInfo::serialNum, "serialNum", "0x " + store_hex(serial)},
        {&QelSecurity_CertInfo::fromDate, "fromDate", ctime_text(value_after(shown, "notBefore="))},
        {&QelSecurity_CertInfo::toDate, "toDate", ctime_text(value_after(shown, "notAfter="))},
        {&QelSecurity_CertInfo::version, "version", "ver 1 (0x1)"},
        {&QelSecurity_CertInfo::signAlgo, "signAlgo", ""},
        {&QelSecurity_CertInfo::subjectPubKeyInfoModulus, "subjectPubKeyInfoModulus",
         store_hex(value_after(shown, "Modulus="))},
        {&QelSecurity_CertInfo::subjectPubKeyInfoExponent, "subjectPubKeyInfoExponent", "0x 01 00 01"},
        {&QelSecurity_CertInfo::extnNetscapeCertType, "extnNetscapeCertType", ""},
        {&QelSecurity_CertInfo::extnNetscapeComment, "extnNetscapeComment", ""},
        {&QelSecurity_CertInfo::extnStdKeyUsage, "extnStdKeyUsage", ""},
        {&QelSecurity_CertInfo::extnStdBasicConstraints, "extnStdBasicConstraints", ""},
        {&QelSecurity_CertInfo::extnStdAuthorityKeyID, "extnStdAuthorityKeyID", ""},
        {&QelSecurity_CertInfo::extnStdSubjectKeyID, "extnStdSubjectKeyID", ""},
        {&QelSecurity_CertInfo::signature, "signature", ""},
    };
    // Catches a row that is dropped or added by accident. A new member needs both a row and a new
    // count.
    static_assert(std::size(kCases) == 28);
    // name_attribute returns an empty string when it finds nothing, which could agree with an
    // empty answer. These fixed values show that the parsing works before the table relies on it.
    EXPECT_EQ(name_attribute(subject, "CN"), "Newer Digest");
    EXPECT_EQ(name_attribute(issuer, "O"), "Test Org");
    for (const auto &c : kCases) {
        // Has to be fatal, since building a std::string from a null pointer in the next line is
        // undefined.
        ASSERT_NE((info.in()->*c.member).in(), nullptr) << c.what;
        EXPECT_EQ(std::string((info.in()->*c.member).in()), c.expected) << c.what;
    }
}

TEST_F(Fields, NamesAreReadFromSeveralThreadsAtOnce) {
    Component leaf;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &leaf));
    const std::string subject = value_after(text("leaf"), "subject=");
    const std::string issuer = value_after(text("leaf"), "issuer=");
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the counters need no lock. They are read after the
    // threads have been joined.
    std::vector<int> wrong(4, 0);
    // The lambda copies t, because the loop changes it while earlier threads are still running.
    // The rest is shared by reference and outlives the joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                CORBA::String_var s(leaf.cert->getSubjectDN()), is(leaf.cert->getIssuerDN());
                if (subject != s.in() || issuer != is.in()) ++wrong[t];
            }
        });
    for (std::thread &t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST_F(Fields, ReadersSeeOneWholeCertificateWhileItIsReplaced) {
    Component c;
    const Bytes leaf = der("leaf"), ca = der("ca");
    ASSERT_NO_FATAL_FAILURE(make_loaded(leaf, &c));
    const std::string leaf_hex = hex(leaf), ca_hex = hex(ca);
    // Both are shared between the threads without a lock, so they have to be atomic.
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                QelSecurity::OctetSeq_var encoded(c.cert->getEncoded());
                const std::string got = hex_of(*encoded.in());
                // Either certificate is a correct answer at any moment. A mixture of the two, or a
                // partly replaced encoding, equals neither and is counted.
                if (got != leaf_hex && got != ca_hex) ++wrong;
            }
        });
    // Even rounds load ca and odd ones leaf. As leaf is loaded at the start, each of the 200 loads
    // really changes the certificate.
    for (int i = 0; i < 200; ++i) load_internal(c.internal.in(), i % 2 ? leaf : ca);
    // Must come before the joins, since the readers loop until they see it.
    done = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace x509cert_test

namespace x509cert_test {
namespace {

// One DER element of bytes at offset: its header and contents lengths.
struct Element {
    size_t header = 0;
    size_t length = 0;
    uint8_t tag = 0;
};
// Handles tags of one octet and definite lengths, which is enough for the certificates here. at()
// throws when the header lies past the end, but the contents are not checked against the size.
Element element_at(const Bytes &bytes, size_t offset) {
    Element e;
    e.tag = bytes.at(offset);
    const uint8_t first = bytes.at(offset + 1);
    if (first < 0x80) {
        e.header = 2;
        e.length = first;
    } else {
        // In the long form the low seven bits count the length octets. 30 82 03 20 gives n = 2, a
        // header of 4 octets and a length of 0x0320 = 800.
        const size_t n = first & 0x7F;
        e.header = 2 + n;
        for (size_t i = 0; i < n; ++i) e.length = (e.length << 8) | bytes.at(offset + 2 + i);
    }
    return e;
}

using der_builder::tlv;

using HandMade = Suite;

// leaf's TBSCertificate with the two unique identifiers put before its
// extensions, signed again by ca with openssl.
TEST_F(HandMade, UniqueIdentifiersAreTheirBitStrings) {
    const Bytes tbs = qeltest::read_file(file("leaf", ".tbs.der"));
    const Element outer = element_at(tbs, 0);
    Bytes contents;
    // Walks the direct children of the TBSCertificate and copies each one unchanged, header
    // included. The contents are not entered, so a tag deeper down cannot be mistaken for the
    // extensions.
    for (size_t at = outer.header; at < tbs.size();) {
        const Element e = element_at(tbs, at);
        // 0xA3 is the context tag [3] of the extensions. The identifiers are [1] and [2], and the
        // fields have to stay in this order. A certificate without extensions would get no
        // identifiers.
        if (e.tag == 0xA3) {
            // After tag and length comes the count of unused bits, which the getters leave out: 00
            // AB is returned as "AB" and 04 CD F0 as "CDF0". The last octet is kept whole even
            // though four of its bits are unused.
            contents.insert(contents.end(), {0x81, 0x02, 0x00, 0xAB});        // issuerUniqueID
            contents.insert(contents.end(), {0x82, 0x03, 0x04, 0xCD, 0xF0});  // subjectUniqueID, 4 unused bits
        }
        contents.insert(contents.end(), tbs.begin() + at, tbs.begin() + at + e.header + e.length);
        at += e.header + e.length;
    }
    // The outer header is built anew, because the nine octets added change the length.
    const Bytes new_tbs = tlv(0x30, contents);
    qeltest::write_file(file("uid", ".tbs.der"), new_tbs);
    // SHA-1 has to be used here, as the algorithm identifier is copied from leaf below and must
    // describe the signature.
    run("openssl dgst -sha1 -sign ca.key -out uid.sig uid.tbs.der");
    // The contents of a BIT STRING begin with the number of unused bits, which is zero for a
    // signature of whole octets.
    Bytes signature = {0x00};
    const Bytes raw = qeltest::read_file(file("uid", ".sig"));
    signature.insert(signature.end(), raw.begin(), raw.end());

    const Bytes leaf = der("leaf");
    const Element cert = element_at(leaf, 0);
    // The algorithm identifier follows the TBSCertificate, so its place is the outer header plus
    // the full size of that first child, header and contents.
    const size_t alg_at = cert.header + element_at(leaf, cert.header).header + element_at(leaf, cert.header).length;
    const Element alg = element_at(leaf, alg_at);
    // The order is fixed: TBSCertificate, algorithm identifier, signature.
    Bytes body = new_tbs;
    body.insert(body.end(), leaf.begin() + alg_at, leaf.begin() + alg_at + alg.header + alg.length);
    const Bytes bit_string = tlv(0x03, signature);
    body.insert(body.end(), bit_string.begin(), bit_string.end());
    const Bytes made = tlv(0x30, body);
    qeltest::write_file(file("uid", ".der"), made);

    // openssl takes it as a certificate that ca signed.
    run("openssl x509 -inform DER -in uid.der -out uid.pem && openssl verify -auth_level 0 -CAfile ca.pem uid.pem");

    Component c;
    ASSERT_NO_FATAL_FAILURE(make_loaded(made, &c));
    QelSecurity::OctetSeq_var issuer_id(c.cert->getIssuerUniqueID()), subject_id(c.cert->getSubjectUniqueID());
    EXPECT_EQ(hex_of(*issuer_id.in()), "AB");
    EXPECT_EQ(hex_of(*subject_id.in()), "CDF0");
    QelSecurity::OctetSeq_var encoded(c.cert->getEncoded());
    EXPECT_EQ(hex_of(*encoded.in()), hex(made));
    QelSecurity_OctetSeq ca;
    const Bytes ca_der = der("ca");
    // The length is set first, because it makes the room that memcpy then fills.
    ca.length(static_cast<CORBA::ULong>(ca_der.size()));
    std::memcpy(&ca[0], ca_der.data(), ca_der.size());
    // The argument is the encoding of the signer's certificate. verify reports a failure by
    // throwing, so returning is the success.
    EXPECT_NO_THROW(c.cert->verify(ca));
}

// leaf with its signature algorithm changed to MD4 with RSA, which the
// library names but does not verify.
TEST_F(HandMade, AnAlgorithmWithoutANameOrVerifier) {
    Bytes md4 = der("leaf");
    const Bytes sha1_oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
    int replaced = 0;
    // Patches the identifier in place. The last octet goes from 05 to 03, so the lengths in the
    // DER stay valid. The next search starts at the same position but no longer matches there, so
    // the loop moves on and ends.
    for (auto at = md4.begin(); (at = std::search(at, md4.end(), sha1_oid.begin(), sha1_oid.end())) != md4.end();) {
        at[8] = 0x03;
        ++replaced;
    }
    // Both copies of the identifier have to change, or the certificate would name two different
    // algorithms.
    ASSERT_EQ(replaced, 2);  // in the TBSCertificate and in the Certificate
    Component c, sha256;
    ASSERT_NO_FATAL_FAILURE(make_loaded(md4, &c));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("sha256"), &sha256));
    CORBA::String_var name(c.cert->getSigAlgName()), oid(c.cert->getSigAlgOID());
    // Two cases are kept apart: an identifier that is in the table but has no name gives this
    // text, and one that is missing from the table gives an empty string, as sha256 shows below.
    EXPECT_STREQ(name.in(), "Unknown!!!");
    EXPECT_STREQ(oid.in(), "1.2.840.113549.1.1.3");
    name = sha256.cert->getSigAlgName();  // not in the identifier table
    EXPECT_STREQ(name.in(), "");
    QelSecurity_OctetSeq ca;
    const Bytes ca_der = der("ca");
    ca.length(static_cast<CORBA::ULong>(ca_der.size()));
    std::memcpy(&ca[0], ca_der.data(), ca_der.size());
    // The changed octets also break the signature, but the exception expected here is the one for
    // the algorithm, so that has to be decided first.
    try {
        c.cert->verify(ca);
        ADD_FAILURE();
    } catch (const QelSecurity::NoSuchAlgorithmException &e) {
        EXPECT_STREQ(e.message.in(), "verify: Unsupported signature algorithm");
    }
}

}  // namespace
}  // namespace x509cert_test
