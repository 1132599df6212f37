// The certificate record against the openssl command line: certificates
// that openssl makes and the nine published roots.
#include "asn_values.h"
#include "hex_text.h"
#include "kitcallbacks.h"
#include "oid.h"
#include "pkcs.h"
#include "shell.h"
#include "x509.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include "suite_setup.h"

namespace {

using qeltest::Bytes;
using qeltest::read_file;

// Owns the folder that sh and sh_out run their commands in. Set-up creates it and the suite's
// teardown deletes it, so both helpers work only inside tests of the X509 fixture. Commands use
// bare names such as ext.der while the tests read g_dir + "/ext.der", so the two must stay the
// same folder.
qeltest::ScratchDir *g_scratch;  // this suite's folder
std::string g_dir;

int sh(const std::string &command) { return g_scratch->run(command); }
std::string sh_out(const std::string &command) { return g_scratch->capture(command); }

std::string roots_dir() { return std::string(QEL_SOURCE_DIR) + "/data/builtin-roots"; }

// A parsed certificate that is freed with the test.
struct Parsed {
    // Zeroed before parsing, because the destructor hands the record to X509FreeCertificateData
    // even when the parse stopped early.
    X509CertificateData record{};
    Bytes der;
    int rc = -1;

    // Takes the bytes by value, so overwriting them after the parse leaves the caller's copy
    // intact for later comparison. The order matters: the record is filled first, then its source
    // is destroyed, and each later check reads what the record itself holds.
    explicit Parsed(Bytes bytes) : der(std::move(bytes)) {
        ASNBuffer input{static_cast<uint32_t>(der.size()), der.data(), 0};
        rc = X509ParseCertificateData(&input, &record);
        // The record must not depend on the bytes it was parsed from.
        std::fill(der.begin(), der.end(), 0xEE);
    }
    ~Parsed() { X509FreeCertificateData(&record); }
};

// The inputs are made once and shared by the tests. Tests write their variants under other names
// (changed.der, tail.der, versioned.der), some of which are reused from test to test, so no test
// may overwrite ext.der, long.der, v1.der, blank.der or request.der.
class X509 : public qeltest::SharedSetUpTest<X509> {
public:
    // key.pem has to come before the RSA certificates and the request, as it signs all of them and
    // the tests sign edited copies with it again. An ASSERT here returns only from this function.
    static void PrepareSuite() {
        KitInstallCallbacks();
        g_scratch = new qeltest::ScratchDir;
        g_dir = g_scratch->path();
        // The order under [v3] is relied on: it gives index 0 to basicConstraints, 1 to the
        // private identifier, 2 to keyUsage and 3 to subjectKeyIdentifier. The private one stands
        // before keyUsage so that a search has to pass over it.
        qeltest::write_file(g_dir + "/ext.cnf", "[req]\n"
                                             "distinguished_name = dn\n"
                                             "x509_extensions = v3\n"
                                             "[dn]\n"
                                             "[v3]\n"
                                             "basicConstraints = critical, CA:TRUE, pathlen:3\n"
                                             "1.2.3.4.5.6.7 = ASN1:UTF8String:unlisted\n"
                                             "keyUsage = keyCertSign, cRLSign\n"
                                             "subjectKeyIdentifier = hash\n");
        ASSERT_EQ(sh("openssl genrsa -out key.pem 1024 2>/dev/null"), 0);
        // The serial starts with A1, whose top bit is set, so DER stores it as 00 A1 B2 C3 D4 E5
        // F6 to keep it positive. This exercises the zero skipping in serial_text. The three
        // subject attributes give the name tests known positions.
        ASSERT_EQ(sh("openssl req -x509 -new -key key.pem -sha1 -days 30 -config ext.cnf"
                     " -subj '/C=US/O=Example Org/CN=ca.example' -set_serial 0x00a1b2c3d4e5f6"
                     " -outform DER -out ext.der"),
                  0);
        // 20000 days is more than 54 years, which puts notAfter beyond 2049, where X.509 switches
        // from UTCTime to GeneralizedTime. The end still fits the record's 32-bit seconds.
        ASSERT_EQ(sh("openssl req -x509 -new -key key.pem -md5 -days 20000 -config ext.cnf"
                     " -subj '/CN=long.example/emailAddress=a@b.example' -outform DER -out long.der"),
                  0);
        // Signing the request with its own key makes the certificate self-signed, which
        // expect_agrees_with_openssl needs, and no extension file is given.
        ASSERT_EQ(sh("openssl req -new -key key.pem -subj '/CN=leaf.example' -out leaf.csr"
                     " && openssl x509 -req -in leaf.csr -signkey key.pem -days 5 -sha1 -outform DER"
                     " -out v1.der 2>/dev/null"),
                  0);
        ASSERT_EQ(sh("openssl dsaparam -out dsa.pem 1024 2>/dev/null && openssl gendsa -out dsakey.pem dsa.pem"
                     " 2>/dev/null && openssl req -x509 -new -key dsakey.pem -days 1 -subj '/CN=dsa' -outform DER"
                     " -out dsa.der"),
                  0);
        // Empty subject and issuer names (30 00), and a SHA-1 request in DER.
        ASSERT_EQ(sh("openssl req -new -key key.pem -subj / -out blank.csr && openssl x509 -req -in blank.csr"
                     " -signkey key.pem -days 5 -sha1 -outform DER -out blank.der 2>/dev/null"),
                  0);
        ASSERT_EQ(sh("openssl req -new -key key.pem -sha1 -subj /CN=request.example -outform DER -out request.der"),
                  0);
        // Turns the PEM roots 01.pem to 09.pem into root01.der to root09.der in the scratch
        // folder, so they can go through the same helper as the generated files.
        for (int i = 1; i <= 9; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%02d", i);
            ASSERT_EQ(sh("openssl x509 -in '" + roots_dir() + "/" + name + ".pem' -outform DER -out root" + name +
                         ".der"),
                      0);
        }
    }
protected:
    static void TearDownTestSuite() {
        delete g_scratch;
        g_scratch = nullptr;
    }
};

// Upper case, because the result is compared with openssl's serial line as text.
std::string hex(const uint8_t *data, uint32_t length) { return hex_text::upper(data, length); }

// The serial as openssl prints it: the magnitude, at least one octet.
std::string serial_text(const ASNNode *serial) {
    // Counts leading zero octets but stops before the last one. 00 A1 B2 gives skip 1 and "A1B2",
    // while a serial of zero, the single octet 00, keeps it and prints "00".
    uint32_t skip = 0;
    while (skip + 1 < serial->contents.length && serial->contents.data[skip] == 0) ++skip;
    return hex(serial->contents.data + skip, serial->contents.length - skip);
}

// Reads one validity date as seconds since 1970 from openssl's printed line, for example
// "notAfter=Jan  1 00:00:00 2030 GMT". The argument which is the option name without its dash,
// startdate or enddate.
uint32_t openssl_date(const std::string &file, const char *which) {
    std::string line = sh_out("openssl x509 -inform DER -in " + file + " -noout -" + which);
    // If openssl printed no '=', find gives npos and npos + 1 wraps to 0, so the whole line is
    // kept and the date parse below fails rather than substr throwing.
    std::string value = line.substr(line.find('=') + 1);
    std::tm tm{};
    // A blank in the format matches a run of blanks, which the padded one-digit day needs. Text
    // that is no date gives 0, so the comparison with the record fails.
    if (!strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return 0;
    // timegm reads the fields as UTC. mktime would apply the machine's time zone and shift the
    // result by its offset.
    return static_cast<uint32_t>(timegm(&tm));
}

// "dotted=value" per attribute, in order, as our accessors give them.
std::string subject_lines(const X509CertificateData &record) {
    std::string out;
    uint32_t count = 0;
    // The expectations do not stop the function: if the count fails, count stays 0, the result is
    // empty and the caller's comparison fails as well.
    EXPECT_EQ(X509CountNameAttributes(&record, &count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        X509NameAttribute a{};
        EXPECT_EQ(X509GetNameAttribute(&record, i, &a), 0);
        ASNBuffer dotted{};
        // dotted receives a buffer from the library for each attribute, and it is given back at
        // the end of the same pass.
        EXPECT_EQ(ASNOIDIdToText(a.oid, &dotted), 0);
        // The dotted identifier is read up to its NUL, but the value by its length. The four
        // leading blanks and the line break copy the layout of openssl's sep_multiline, so both
        // texts can be compared whole.
        out += "    " + std::string(reinterpret_cast<char *>(dotted.data)) + "=" +
               std::string(reinterpret_cast<const char *>(a.value), a.length) + "\n";
        ASNFreeBuffer(&dotted);
    }
    return out;
}

// Holds one self-signed DER file of the scratch folder against openssl, field by field. A
// certificate issued by another key would fail the signature and name checks. The ASSERTs return
// only from this helper, so a caller's loop goes on with its next file.
void expect_agrees_with_openssl(const std::string &file) {
    SCOPED_TRACE(file);
    Bytes der = read_file(g_dir + "/" + file);
    Parsed p(der);
    ASSERT_EQ(p.rc, 0);

    // Writing the tree out again and getting the same octets shows that decoding lost and changed
    // nothing. The encoder's buffer belongs to this function and is freed right after the
    // comparison.
    ASNBuffer again{};
    ASSERT_EQ(ASNEncodeDER(p.record.tree, &again), 0);
    EXPECT_EQ(Bytes(again.data, again.data + again.length), der) << "re-encoding is byte-identical";
    ASNFreeBuffer(&again);

    std::string serial = sh_out("openssl x509 -inform DER -in " + file + " -noout -serial");
    EXPECT_EQ("serial=" + serial_text(p.record.serialNumber) + "\n", serial);
    EXPECT_EQ(p.record.notBefore, openssl_date(file, "startdate"));
    EXPECT_EQ(p.record.notAfter, openssl_date(file, "enddate"));
    // The oid option makes openssl print dotted identifiers, so no attribute names have to be
    // mapped, and sep_multiline gives one line per attribute, in encoded order.
    std::string subject = sh_out("openssl x509 -inform DER -in " + file + " -noout -subject -nameopt sep_multiline,oid,utf8");
    EXPECT_EQ("subject=\n" + subject_lines(p.record), subject);

    // The key is the certificate's: a self-signed certificate verifies with it.
    EXPECT_EQ(X509VerifySignature(p.record.tree, p.record.publicKey), 0);
    // Equal names are the other half of being self-signed: the check above ties the key to the
    // signature, this one ties the issuer to the subject.
    EXPECT_EQ(ASNCompareDER(p.record.subject, p.record.issuer), 0);

    X509Extension bc{};
    // 52 is the library's own id for basicConstraints. The result is kept, because whether it
    // should be 0 or -6982 depends on what openssl finds in the same file.
    int found = X509FindExtension(&p.record, 52, &bc);
    // Error output is dropped, so a certificate without the extension, such as v1.der, leaves text
    // lacking the heading and takes the first branch.
    std::string openssl_bc = sh_out("openssl x509 -inform DER -in " + file + " -noout -ext basicConstraints 2>/dev/null");
    if (openssl_bc.find("Basic Constraints") == std::string::npos) {
        EXPECT_EQ(found, -6982);
    } else {
        ASSERT_EQ(found, 0);
        EXPECT_EQ(bc.critical, openssl_bc.find("critical") != std::string::npos ? 1u : 0u);
        ASSERT_NE(bc.decoded, nullptr);
        // 16 is the universal tag number of SEQUENCE: decoded is the structure inside the
        // extension's OCTET STRING, not the OCTET STRING itself.
        EXPECT_EQ(ASNGetTag(bc.decoded), 16u);
    }
}

TEST_F(X509, PublishedRootsAgreeWithOpenssl) {
    for (int i = 1; i <= 9; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "root%02d.der", i);
        expect_agrees_with_openssl(name);  // roots 1 to 4 are MD2-signed
    }
}

TEST_F(X509, OpensslCertificatesAgree) {
    for (const char *file : {"ext.der", "long.der", "v1.der"}) expect_agrees_with_openssl(file);
}

TEST_F(X509, GeneralizedTimeValidityParses) {
    Parsed p(read_file(g_dir + "/long.der"));
    ASSERT_EQ(p.rc, 0);
    // 2524608000 is the start of 2050 in UTC. The 20000 days alone are 1728000000 seconds, so a
    // start date after 1995 is enough to pass it.
    EXPECT_GT(p.record.notAfter, 2524608000u) << "after 2050";
}

TEST_F(X509, VersionOneHasNoExtensions) {
    Parsed p(read_file(g_dir + "/v1.der"));
    ASSERT_EQ(p.rc, 0);
    // The first element of the to-be-signed part is the [0] version wrapper when a version is
    // written. Version 1 is the default and left out, so the serial INTEGER, tag 2, stands there
    // instead.
    ASSERT_NE(p.record.tree->firstChild->firstChild->tag, 0u) << "openssl x509 -req writes version 1";
    EXPECT_EQ(p.record.extensions, nullptr);
    EXPECT_EQ(p.record.subjectUniqueID, nullptr);
    EXPECT_EQ(p.record.issuerUniqueID, nullptr);
}

// Looks the extensions of ext.der up by library id, dotted text, DER octets and index, and checks
// that the ways agree. The expected numbers come from ext.cnf and from the subject given in the
// set-up.
TEST_F(X509, ExtensionsByIdAndByIdentifier) {
    Parsed p(read_file(g_dir + "/ext.der"));
    ASSERT_EQ(p.rc, 0);
    X509Extension bc{}, ku{}, by_text{}, unlisted{};
    ASSERT_EQ(X509FindExtension(&p.record, 52, &bc), 0);
    EXPECT_EQ(bc.critical, 1u);
    EXPECT_EQ(ASNCountChildren(bc.decoded), 2u) << "cA and pathLenConstraint";
    uint32_t path = 0;
    // ASNGetChild counts from 1, so child 2 is the path length after cA. The extension and
    // attribute indexes further down count from 0.
    EXPECT_EQ(ASNGetInteger(ASNGetChild(bc.decoded, 2), &path), 0);
    EXPECT_EQ(path, 3u);

    // An unlisted extension before KeyUsage does not hide it.
    ASSERT_EQ(X509FindExtension(&p.record, 51, &ku), 0);
    // The keyUsage line in ext.cnf carries no "critical", and DER leaves out a FALSE default, so
    // the flag has to come out as 0 without an encoded BOOLEAN.
    EXPECT_EQ(ku.critical, 0u);
    char key_usage[] = "2.5.29.15";
    ASNBuffer text{sizeof key_usage, reinterpret_cast<uint8_t *>(key_usage), 0};
    // The third argument tells how the identifier is given: 0 for dotted text, 1 for DER contents
    // octets. Another value is refused with 3000, as the call with 2 shows.
    ASSERT_EQ(X509FindExtensionByOID(&p.record, &text, 0, &by_text), 0);
    EXPECT_EQ(by_text.oid, 51u);
    EXPECT_EQ(by_text.length, ku.length);
    EXPECT_EQ(by_text.value, ku.value);

    char custom[] = "1.2.3.4.5.6.7";
    ASNBuffer custom_text{sizeof custom, reinterpret_cast<uint8_t *>(custom), 0};
    ASSERT_EQ(X509FindExtensionByOID(&p.record, &custom_text, 0, &unlisted), 0);
    // The lookup succeeds although the identifier has no library id. The missing id is reported in
    // the oid field as 3009, and the value is decoded all the same.
    EXPECT_EQ(unlisted.oid, 3009u);
    EXPECT_EQ(ASNGetTag(unlisted.decoded), 12u) << "UTF8String";

    uint8_t ku_der[] = {0x55, 0x1D, 0x0F};
    ASNBuffer der{3, ku_der, 0};
    X509Extension by_der{};
    ASSERT_EQ(X509FindExtensionByOID(&p.record, &der, 1, &by_der), 0);
    EXPECT_EQ(by_der.value, ku.value);
    EXPECT_EQ(X509FindExtensionByOID(&p.record, &der, 2, &by_der), 3000);
    char bad[] = "not.an.oid";
    ASNBuffer bad_text{sizeof bad, reinterpret_cast<uint8_t *>(bad), 0};
    EXPECT_EQ(X509FindExtensionByOID(&p.record, &bad_text, 0, &by_der), 3009);

    uint32_t count = 0;
    ASSERT_EQ(X509CountExtensions(&p.record, &count), 0);
    EXPECT_EQ(count, 4u);
    X509Extension first{};
    EXPECT_EQ(X509GetExtension(&p.record, 0, &first), 0);
    EXPECT_EQ(first.oid, 52u);
    // By index, the unlisted extension gives 3009, though the search by identifier above returned
    // 0 for it. A loop over the indexes must therefore not take 3009 for the end; the end is
    // -6982, first given at index 4 with four extensions.
    EXPECT_EQ(X509GetExtension(&p.record, 1, &first), 3009);
    EXPECT_EQ(X509GetExtension(&p.record, 4, &first), -6982);

    X509NameAttribute cn{};
    ASSERT_EQ(X509FindNameAttribute(&p.record, 21, &cn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cn.value), cn.length), "ca.example");
    // rdn counts from 0 in encoded order: C is 0, O is 1 and CN is 2.
    EXPECT_EQ(cn.rdn, 2u);
    X509NameAttribute none{};
    EXPECT_EQ(X509GetNameAttribute(&p.record, 3, &none), -6982);
}

TEST_F(X509, UnsupportedKeysAndShapes) {
    Parsed dsa(read_file(g_dir + "/dsa.der"));
    EXPECT_EQ(dsa.rc, 3009) << "DSA is not in the OID table";

    // An Extension of one child is refused, not dereferenced.
    Bytes der = read_file(g_dir + "/ext.der");
    ASNNode *tree = nullptr;
    ASSERT_EQ(ASNNewNode(&tree), 0);
    // The decoded nodes refer to the octets in der, so der has to outlive the tree.
    ASSERT_EQ(ASNDecodeBER(ASNBuffer{static_cast<uint32_t>(der.size()), der.data(), 0}, tree), 0);
    ASNNode *tbs = ASNGetChild(tree, 1);
    // The extensions are the last element of the to-be-signed part. Child 1 of that [3] wrapper is
    // the SEQUENCE that lists them.
    ASNNode *ext_list = ASNGetChild(ASNGetChild(tbs, ASNCountChildren(tbs)), 1);
    ASNNode *first_ext = ASNGetChild(ext_list, 1);
    // Cutting the link behind the first child leaves an Extension that holds only its identifier.
    // The rest of the chain is kept here, since nothing else refers to it meanwhile.
    ASNNode *rest = first_ext->firstChild->nextSibling;
    first_ext->firstChild->nextSibling = nullptr;
    X509CertificateData record{};
    EXPECT_EQ(X509FillCertificateData(tree, &record), 3008);
    // Releasing the record leaves the tree to its caller, which goes on using it below.
    X509FreeCertificateData(&record);
    // The link goes back so that the nodes are freed with the tree, and so that the next refusal
    // can come only from the added element.
    first_ext->firstChild->nextSibling = rest;

    // An [4] element after the key of a v3 certificate.
    ASNNode *extra = nullptr;
    ASSERT_EQ(ASNNewNode(&extra), 0);
    extra->tag = 4;
    extra->tagClass = ASN_CLASS_CONTEXT;
    extra->explicitTag = 1;
    extra->innerTag = 4;
    // From here the node belongs to the tree and goes with ASNFreeNode(tree). The extensions now
    // stand before it, so the refusal concerns what follows them.
    ASNAppendChild(tbs, extra);
    X509CertificateData record4{};
    EXPECT_EQ(X509FillCertificateData(tree, &record4), 3005);
    X509FreeCertificateData(&record4);
    ASNFreeNode(tree);
}

TEST_F(X509, TruncatedAndDamagedCertificatesGiveCodes) {
    Bytes der = read_file(g_dir + "/ext.der");
    for (size_t cut = 0; cut < der.size(); cut += 7) {
        // Every seventh length is tried, from 0 up. With the zero octet added, cut 0 becomes a
        // one-octet buffer, which keeps this loop on damaged input and away from the null case at
        // the end.
        Bytes prefix(der.begin(), der.begin() + static_cast<long>(cut));
        prefix.push_back(0);  // never an empty buffer
        Parsed p(prefix);
        EXPECT_NE(p.rc, 0) << cut;
    }
    for (size_t at = 0; at < der.size(); at += 11) {
        Bytes damaged = der;
        // Flips all eight bits of one octet, so tags, lengths and contents are hit in turn. Some
        // hits, for example inside the signature, still leave a readable certificate, hence no
        // expected code.
        damaged[at] ^= 0xFF;
        Parsed p(damaged);  // any code, or success: never a crash or an overread
        (void)p.rc;
    }
    X509CertificateData empty{};
    EXPECT_EQ(X509ParseCertificateData(nullptr, &empty), 3000);
    EXPECT_EQ(X509FreeCertificateData(nullptr), 3000);
}

TEST_F(X509, SignatureChecksFreshDer) {
    Parsed p(read_file(g_dir + "/ext.der"));
    ASSERT_EQ(p.rc, 0);
    ASNNode *serial = ASNGetChild(ASNGetChild(p.record.tree, 1), 2);
    // Changes the last serial octet from F6 to F7 in the tree itself, keeping its length and form.
    // A check that relied on octets saved at parse time would still pass; 3015 shows that the
    // present tree is what gets verified.
    serial->contents.data[serial->contents.length - 1] ^= 1;
    EXPECT_EQ(X509VerifySignature(p.record.tree, p.record.publicKey), 3015);
}

// Hand changes of a DER file by tests/pki/ber_forms.py: "IN OUT PATH=FORM
// ... [--sign KEY]".
int change(const std::string &arguments) {
    // A PATH counts children from 0, starting inside the certificate: 0 is the to-be-signed part
    // and 0.1 its second element. ASNGetChild counts from 1, so the same element has a number one
    // higher there.
    return sh("python3 '" + std::string(QEL_SOURCE_DIR) + "/tests/pki/ber_forms.py' " + arguments);
}

// X509VerifySignature of the bytes decoded into a tree of views, not copied
// into a record.
int verify_decoded(const Bytes &der, B_KEY_OBJ key) {
    ASNNode *tree = nullptr;
    if (ASNNewNode(&tree) != 0) return -1;
    // A decoding error is returned as it is, so a caller that expects 3015 also learns that the
    // octets could be decoded. The tree refers to der, which the caller keeps alive during the
    // call.
    int rc = ASNDecodeBER(ASNBuffer{static_cast<uint32_t>(der.size()), const_cast<uint8_t *>(der.data()), 0}, tree);
    if (rc == 0) rc = X509VerifySignature(tree, key);
    ASNFreeNode(tree);
    return rc;
}

TEST_F(X509, SignatureIsCheckedOverTheOctetsReceived) {
    ASSERT_EQ(change("ext.der same.der 0=same"), 0);
    // An edit that changes nothing has to give back the same octets. Otherwise the failures below
    // could come from the tool's rewriting and not from the form under test.
    ASSERT_EQ(read_file(g_dir + "/same.der"), read_file(g_dir + "/ext.der")) << "the tool keeps DER as it is";

    // Forms that BER allows and that come out of the DER writer as the
    // octets signed: the signature must still fail, as openssl's does.
    const struct {
        // Version 3 numbering, with the version at 0.0: 0.4 is the validity and 0.5 the subject.
        // 0.5.2.0.1 goes to the third RDN, its only attribute, and that attribute's value, the
        // common name.
        const char *edit;
        const char *why;
    } forms[] = {
        {"0=long", "to-be-signed part with a long length"},
        {"0.1=long", "serial number with a long length"},
        {"0.5=indefinite", "subject of indefinite length"},
        {"0.5=hightag", "subject with a high tag number form"},
        {"0.5.2.0.1=split", "common name as a constructed string"},
        {"0.4.0=split", "notBefore as a constructed string"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.why);
        ASSERT_EQ(change(std::string("ext.der changed.der ") + f.edit), 0);
        // openssl normally skips the signature of a trusted self-signed certificate, so
        // -check_ss_sig asks for it, and -auth_level 0 admits the 1024-bit key and SHA-1. Without
        // them the message could be missing or be about something else.
        EXPECT_NE(sh_out("openssl x509 -inform DER -in changed.der -out changed.pem && openssl verify -auth_level 0"
                         " -check_ss_sig -CAfile changed.pem changed.pem 2>&1")
                      .find("certificate signature failure"),
                  std::string::npos);
        const Bytes changed = read_file(g_dir + "/changed.der");
        Parsed p(changed);
        // These forms are legal BER, so parsing has to succeed. The record's key is needed for
        // both checks below.
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(X509VerifySignature(p.record.tree, p.record.publicKey), 3015);
        // The same octets by the second route: the record holds its own copy, while this tree
        // refers to the received buffer. Both have to notice the form.
        EXPECT_EQ(verify_decoded(changed, p.record.publicKey), 3015);

        // Signed again over exactly those octets: a part not received as
        // DER still does not verify.
        ASSERT_EQ(change(std::string("ext.der resigned.der ") + f.edit + " --sign key.pem"), 0);
        Parsed resigned(read_file(g_dir + "/resigned.der"));
        ASSERT_EQ(resigned.rc, 0);
        // Here the signature does match the octets, so 3015 comes from the form alone: matching
        // octets are not enough, the signed part must also be DER.
        EXPECT_EQ(X509VerifySignature(resigned.record.tree, resigned.record.publicKey), 3015);
    }
}

// A certificate that carries extensions is read with them whatever its
// version, as openssl reads it: version 3, version 1 with the version left
// out or written as 0, and version 2.
TEST_F(X509, ExtensionsAreReadWhateverTheVersion) {
    const struct {
        const char *edit;
        // The encoded number, one less than the name: version 3 is stored as 2, and openssl prints
        // it as "Version: 3 (0x2)".
        uint32_t version;
    } forms[] = {{"0=same", 2}, {"0.0=remove", 0}, {"0.0.0=contents:00", 0}, {"0.0.0=contents:01", 1}};
    for (const auto &f : forms) {
        SCOPED_TRACE(f.edit);
        ASSERT_EQ(change(std::string("ext.der versioned.der ") + f.edit + " --sign key.pem"), 0);
        const std::string version = "Version: " + std::to_string(f.version + 1) + " (0x" +
                                    std::to_string(f.version) + ")";
        EXPECT_NE(sh_out("openssl x509 -inform DER -in versioned.der -noout -text").find(version), std::string::npos)
            << version;
        // Works on the edited file only because it was signed again; the helper requires a valid
        // signature and a byte-identical re-encoding.
        expect_agrees_with_openssl("versioned.der");
        Parsed p(read_file(g_dir + "/versioned.der"));
        ASSERT_EQ(p.rc, 0);
        // 9 and the expected values differ, so a call that returns 0 without writing its result
        // cannot pass, not even where version 0 is expected.
        uint32_t read = 9, count = 0;
        EXPECT_EQ(X509GetVersion(&p.record, &read), 0);
        EXPECT_EQ(read, f.version);
        EXPECT_EQ(X509CountExtensions(&p.record, &count), 0);
        EXPECT_EQ(count, 4u);
    }
}

// The elements after the key, put at the end of the to-be-signed part of
// the version 1 v1.der, or of ext.der once its extensions are taken out,
// and signed again: issuerUniqueID [1] and subjectUniqueID [2], primitive
// BIT STRINGs, then extensions [3] around one SEQUENCE, each at most once
// and in that order.  Anything else is refused with 3005, where openssl does
// not read the certificate either, but for a constructed [1] and one with
// unused bits and no octets, which it reads.
TEST_F(X509, OnlyUniqueIdentifiersAndExtensionsFollowTheKey) {
    // 81 is context tag 1, primitive; 02 the length; 00 the number of unused bits; ff the bits. In
    // the second string 82 is tag 2 and 03 says that the last three bits of ee do not count.
    const std::string issuer_id = "810200ff", subject_id = "820203ee";
    // The lengths nest: the identifier takes 5 octets and the value 4, so the Extension is 09, and
    // with its own header the list is 0b. The [3] wrapper below then needs 2 + 11 = 13, 0d. A
    // change inside has to be carried outwards.
    const std::string constraints = "300b30090603551d1304023000";  // one basicConstraints cA FALSE
    const std::string extensions = "a30d" + constraints;
    // 0101ff is the critical flag TRUE. In the case that puts this list behind constraints, the
    // wrapper length is 13 + 22 = 35, written as a323.
    const std::string unknown_critical = "3014301206092b06010401868d1f070101ff04020500";  // 1.3.6.1.4.1.99999.7
    const struct {
        std::vector<std::string> after_key;
        int rc;
        // Kept apart from rc because the two readers differ on purpose in two rows, where openssl
        // reads the certificate and the library refuses it.
        bool openssl_reads;
        const char *why;
    } cases[] = {
        {{}, 0, true, "nothing"},
        {{issuer_id, subject_id, extensions}, 0, true, "all three"},
        {{subject_id, extensions}, 0, true, "[2] and [3]"},
        {{"810100"}, 0, true, "a [1] of no bits"},
        {{"a3023000"}, 0, true, "an empty list of extensions"},
        {{"020105"}, 3005, false, "a universal INTEGER"},
        {{"010100"}, 3005, false, "a universal BOOLEAN"},
        {{"410200ff"}, 3005, false, "an APPLICATION [1]"},
        {{"c20200ff"}, 3005, false, "a PRIVATE [2]"},
        {{"e30d" + constraints}, 3005, false, "a PRIVATE [3]"},
        {{extensions, issuer_id}, 3005, false, "[3] before [1]"},
        {{subject_id, issuer_id}, 3005, false, "[2] before [1]"},
        {{issuer_id, issuer_id}, 3005, false, "[1] twice"},
        {{extensions, extensions}, 3005, false, "[3] twice"},
        {{"8400"}, 3005, false, "a [4]"},
        {{"8300"}, 3005, false, "a primitive [3]"},
        {{"a300"}, 3005, false, "an empty [3]"},
        {{"a30d310b30090603551d1304023000"}, 3005, false, "[3] holding a SET"},
        {{"a323" + constraints + unknown_critical}, 3005, false,
         "[3] holding a second SEQUENCE, of an unknown critical extension"},
        {{"8100"}, 3005, false, "a [1] without its unused-bits octet"},
        {{"81020800"}, 3005, false, "a [1] of eight unused bits"},
        {{"810101"}, 3005, true, "a [1] with unused bits and no octets"},
        {{"a10403020000"}, 3005, true, "a constructed [1]"},
    };
    for (const char *version : {"1", "3"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string("version ") + version + ": " + c.why);
            // Both bases end with the key before anything is added. v1.der does so already; in
            // ext.der the extensions are element 7, after version, serial, algorithm, issuer,
            // validity, subject and key.
            std::string edits = version == std::string("1") ? "v1.der tail.der 0=same" : "ext.der tail.der 0.7=remove";
            // Each append goes to the end at that moment, so the order in after_key is the order
            // in the file, which the order cases depend on.
            for (const std::string &element : c.after_key) edits += " 0=append:" + element;
            ASSERT_EQ(change(edits + " --sign key.pem"), 0);
            // openssl prints the "Certificate:" heading only once it has read the file, so its
            // presence stands for success. The same text later tells which optional parts openssl
            // saw.
            const std::string shown = sh_out("openssl x509 -inform DER -in tail.der -noout -text 2>/dev/null");
            EXPECT_EQ(shown.find("Certificate:") != std::string::npos, c.openssl_reads);
            Parsed p(read_file(g_dir + "/tail.der"));
            EXPECT_EQ(p.rc, c.rc);
            // A refused certificate has no fields worth comparing, so only its code is checked.
            if (c.rc != 0) continue;
            EXPECT_EQ(p.record.issuerUniqueID != nullptr, shown.find("Issuer Unique ID") != std::string::npos);
            EXPECT_EQ(p.record.subjectUniqueID != nullptr, shown.find("Subject Unique ID") != std::string::npos);
            uint32_t count = 9;
            EXPECT_EQ(X509CountExtensions(&p.record, &count), 0);
            // An accepted case carries at most one extension. The empty list a3023000 counts 0,
            // like a certificate without [3].
            EXPECT_EQ(count, shown.find("X509v3 Basic Constraints") != std::string::npos ? 1u : 0u);
        }
    }
}

TEST_F(X509, PrimitiveSequenceOrSetIsRefused) {
    // blank.der holds the empty names 30 00; an empty RDN 31 00 put into its
    // subject and signed again by openssl verifies as well.
    ASSERT_EQ(change("blank.der rdn.der 0.4=insert:3100 --sign key.pem"), 0);
    // Both unedited files have to parse and verify first, so the refusals below can be put down to
    // the primitive form and not to the empty names.
    for (const char *file : {"blank.der", "rdn.der"}) {
        Parsed p(read_file(g_dir + "/" + file));
        ASSERT_EQ(p.rc, 0) << file;
        EXPECT_EQ(X509VerifySignature(p.record.tree, p.record.publicKey), 0) << file;
    }
    // The DER writer would give back 30 00 and 31 00 for these, and the
    // signature would verify over contents that no reader sees.
    const struct {
        // Version 1 numbering, without a version element: 0.2 is the issuer and 0.4 the subject.
        // Clearing the constructed bit 0x20 turns the SEQUENCE tag 30 into 10 and the SET tag 31
        // into 11.
        const char *edit;
        const char *why;
    } forms[] = {
        {"blank.der changed.der 0.4=primitive:414243", "subject 10 03 41 42 43"},
        {"blank.der changed.der 0.2=primitive:414243", "issuer 10 03 41 42 43"},
        {"rdn.der changed.der 0.4.0=primitive:4142", "RDN 11 02 41 42"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.why);
        // No new signature is needed, since the refusal comes from the parse, before a signature
        // is looked at.
        ASSERT_EQ(change(f.edit), 0);
        Parsed p(read_file(g_dir + "/changed.der"));
        EXPECT_EQ(p.rc, 3008);
    }
}

TEST_F(X509, RequestSignatureIsCheckedOverTheOctetsReceived) {
    const struct {
        // In a request the numbering is version 0.0, subject 0.1, key 0.2, so 0.1.0.0.1 is the
        // value of the common name.
        const char *edit;
        int expected;
        const char *openssl_says;
    } forms[] = {
        {"0=same", 0, "verify OK"},
        {"0=indefinite", 3015, "verify failure"},
        {"0.1=long", 3015, "verify failure"},
        {"0.1.0.0.1=split", 3015, "verify failure"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.edit);
        ASSERT_EQ(change(std::string("request.der changed.csr ") + f.edit), 0);
        // The verdict may go to the error stream, so both streams are searched.
        EXPECT_NE(sh_out("openssl req -inform DER -in changed.csr -noout -verify 2>&1").find(f.openssl_says),
                  std::string::npos);
        const Bytes der = read_file(g_dir + "/changed.csr");
        // A request is no certificate record, so the tree is decoded and the key taken out by hand
        // before X509VerifySignature is called on the same outer shape.
        ASNNode *tree = nullptr;
        ASSERT_EQ(ASNNewNode(&tree), 0);
        ASSERT_EQ(ASNDecodeBER(ASNBuffer{static_cast<uint32_t>(der.size()), const_cast<uint8_t *>(der.data()), 0},
                               tree),
                  0);
        B_KEY_OBJ key = nullptr;
        ASSERT_EQ(B_CreateKeyObject(&key), 0);
        // Child 3 counted from 1 is the key information; its child 2 is the BIT STRING with the
        // key, after the algorithm.
        const ASNNode *key_info = ASNGetChild(ASNGetChild(tree, 1), 3);
        EXPECT_EQ(X509DecodePublicKey(ASNGetChild(key_info, 2), key), 0);
        EXPECT_EQ(X509VerifySignature(tree, key), f.expected);
        B_DestroyKeyObject(&key);
        ASNFreeNode(tree);
    }
}

// The named bits of KeyUsage and NetscapeCertType values: unused bits are
// not bits (BER lets them carry anything), and what is not one primitive
// BIT STRING with a sound unused-bits count is refused.
TEST(X509NamedBits, ReadsTheBitsBeforeTheUnusedOnes) {
    // Bit 0 of a BIT STRING is the top bit of its first octet, so digitalSignature is 0x80. With
    // three unused bits, 0x06 is masked by 0xF8 and gives 0; with one, the mask 0xFE keeps it as
    // 0x06.
    const struct {
        Bytes der;
        int rc;
        uint32_t bits;
        const char *why;
    } cases[] = {
        {{0x03, 0x02, 0x07, 0x80}, 0, 0x80, "digitalSignature"},
        {{0x03, 0x02, 0x01, 0x06}, 0, 0x06, "keyCertSign and cRLSign"},
        {{0x03, 0x02, 0x03, 0x06}, 0, 0x00, "keyCertSign and cRLSign among the unused bits"},
        {{0x03, 0x03, 0x07, 0x80, 0x80}, 0, 0x8080, "digitalSignature and decipherOnly"},
        {{0x03, 0x01, 0x00}, 0, 0x00, "no bits"},
        {{0x03, 0x01, 0x01}, 3008, 0, "unused bits without octets"},
        {{0x03, 0x02, 0x08, 0x80}, 3008, 0, "eight unused bits"},
        {{0x23, 0x04, 0x03, 0x02, 0x07, 0x80}, 3008, 0, "constructed"},
        {{0x04, 0x02, 0x07, 0x80}, 3008, 0, "an OCTET STRING"},
    };
    for (const auto &c : cases) {
        ASNNode *node = nullptr;
        ASSERT_EQ(ASNNewNode(&node), 0);
        const ASNBuffer der{static_cast<uint32_t>(c.der.size()), const_cast<uint8_t *>(c.der.data()), 0};
        // Decoding succeeds for every row, also for the constructed and the OCTET STRING ones, so
        // a 3008 comes from X509ReadNamedBits.
        ASSERT_EQ(ASNDecodeBER(der, node), 0) << c.why;
        // No row expects 0xFFFF, so a success that leaves the result unwritten is noticed.
        uint32_t bits = 0xFFFF;
        EXPECT_EQ(X509ReadNamedBits(node, &bits), c.rc) << c.why;
        if (c.rc == 0) {
            EXPECT_EQ(bits, c.bits) << c.why;
        }
        ASNFreeNode(node);
    }
}

TEST(X509Names, BuildNameComponentMakesOneRdn) {
    ASNNode *rdn = nullptr;
    ASSERT_EQ(ASNNewNode(&rdn), 0);
    uint8_t us[] = {'U', 'S'};
    ASNBuffer value{2, us, 0};
    ASSERT_EQ(X509BuildNameComponent(rdn, 24, ASN_PRINTABLE_STRING, &value), 0);
    ASNBuffer der{};
    ASSERT_EQ(ASNEncodeDER(rdn, &der), 0);
    // From the inside out: the identifier takes 5 octets and the PrintableString 4, so the
    // SEQUENCE length is 09 and the SET length 0B.
    EXPECT_EQ(Bytes(der.data, der.data + der.length),
              (Bytes{0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'U', 'S'}));
    ASNFreeBuffer(&der);
    EXPECT_EQ(X509BuildNameComponent(rdn, 9999, ASN_PRINTABLE_STRING, &value), 3009);
    EXPECT_EQ(X509BuildNameComponent(nullptr, 24, ASN_PRINTABLE_STRING, &value), 3000);
    ASNFreeNode(rdn);
}

}  // namespace
