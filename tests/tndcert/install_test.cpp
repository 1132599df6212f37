// Certificate installation through the registrar and dispatch, on a fresh
// token in a scratch folder for the suite, with certificates and keys made
// by the openssl command line.
#include "../pki/der_builder.h"
#include "commit_stop.h"
#include "key_material.h"
#include "TndCertImpl.h"
#include "orb_call.h"
#include "shell.h"
#include "tcengine.h"
#include "tctoken.h"
#include "token_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "store_suite.h"

namespace {

using der_builder::concat;
using der_builder::tlv;
using tndcert_test::attribute_bytes;
using tndcert_test::bytes_of;
using tndcert_test::CertNames;
using tndcert_test::key_id_of;
using tndcert_test::objects_with;
using tndcert_test::set_value;

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;
using Bytes = std::vector<uint8_t>;

// Exercises InstallCert on a software token: bytes of a certificate or a set go in, and the
// answered flag, error code and label are checked against the objects and label lists then found
// on the token. One shell script makes the keys and certificates, and the tests reach them by file
// name. Tests share the token, so what one installs is still there for the next: the label
// numbering of the first test and the deletions before some later installs depend on that. A test
// that needs a user certificate puts the private key on the token first, since the install looks
// for a key already there.
const std::string &kToken = tndcert_test::kStoreToken;

// Format bits of InstallCert.
constexpr int32_t kFormatAny = 0, kFormatPem = 1, kFormatDer = 2;

using tndcert_test::expect_refused;
using tndcert_test::Installed;

// Built from the iterator range, so zero bytes inside DER are kept and the length stays exact.
std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }


// The certificates and keys of the suite.  root, root2, root3: self-signed
// CAs of the organisation "Install Org"; noorg: a self-signed CA without an
// organisation; the others are end-entity certificates issued by root.
class OpensslFixtures {
public:
    // The script leaves each certificate as PEM and DER under one base name, with its key beside
    // it. Serial numbers are kept apart among the certificates of an issuer: under root the loop
    // counts up before use, so user gets 11 and len2 gets 22, while undouser takes 90; under
    // utf8ca, road2 to road5 get 41 to 44. A new leaf needs a number outside these.
    OpensslFixtures() {
        // With set -e the first failing command outside a condition ends the script with a nonzero
        // status. Order matters inside it: root must exist before the leaves it signs, and
        // OPENSSL_CONF is unset only for the UTF-8 CA and its leaves, then exported again for the
        // CAs after them. The string literal is split after the byte b6 because "ad" would
        // otherwise be read as more hex digits of the escape.
        const int status = dir_.run(
            "set -e; "
            // Names as PrintableString, the form the store reads name texts from.
            "printf '[req]\\ndistinguished_name = dn\\nstring_mask = default\\n"
            "x509_extensions = ca\\n[dn]\\n[ca]\\nbasicConstraints = critical,CA:true\\n' > req.cnf; "
            "export OPENSSL_CONF=$PWD/req.cnf; "
            "for n in root root2 root3; do"
            "  openssl req -x509 -newkey rsa:1024 -nodes -keyout $n.key -out $n.pem -days 30"
            "  -subj \"/O=Install Org/CN=$n\" 2>/dev/null; openssl x509 -in $n.pem -outform DER -out $n.der; done; "
            "openssl req -x509 -newkey rsa:1024 -nodes -keyout noorg.key -out noorg.pem -days 30 -subj /CN=noorg "
            "  2>/dev/null; openssl x509 -in noorg.pem -outform DER -out noorg.der; "
            "s=10; for n in user wrongkey other pem p1 p2 p3 ns1 ns2 nocn len1 len2; do s=$((s+1)); "
            "  subj=\"/O=Leaf/CN=$n\"; [ $n = nocn ] && subj=/O=Leaf/OU=nocn; "
            "  openssl req -newkey rsa:1024 -nodes -keyout $n.key -out $n.csr -subj \"$subj\" 2>/dev/null; "
            "  openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -set_serial $s -days 30 -out $n.pem "
            "    2>/dev/null; openssl x509 -in $n.pem -outform DER -out $n.der; done; "
            "cat p1.pem p2.pem p3.pem > bundle.pem; "
            "openssl crl2pkcs7 -nocrl -certfile bundle.pem -outform DER -out bundle.p7b; "
            // A key longer and one shorter than the certificates they are offered for.
            "openssl genrsa -out long.key 2048 2>/dev/null; openssl genrsa -out short.key 512 2>/dev/null; "
            // A CA as current openssl makes it, with its own configuration and
            // string types (UTF8String), and certificates it issues.
            "unset OPENSSL_CONF; "
            "openssl req -x509 -newkey rsa:1024 -nodes -keyout utf8ca.key -out utf8ca.pem -days 30 -utf8"
            "  -subj '/O=R\xc3\xb6" "ad Org/CN=Road CA' 2>/dev/null; "
            "openssl x509 -in utf8ca.pem -outform DER -out utf8ca.der; "
            "s=40; for n in road2 road3 road4 road5; do s=$((s+1)); "
            "  openssl req -newkey rsa:1024 -nodes -keyout $n.key -out $n.csr -subj \"/CN=$n\" 2>/dev/null; "
            "  openssl x509 -req -sha1 -in $n.csr -CA utf8ca.pem -CAkey utf8ca.key -set_serial $s -days 30"
            "    -out $n.pem 2>/dev/null; openssl x509 -in $n.pem -outform DER -out $n.der; done; "
            "cat road2.pem road3.pem > roads.pem; "
            "openssl crl2pkcs7 -nocrl -certfile roads.pem -outform DER -out roads.p7b; "
            "cat road4.pem road5.pem > seq.pem; openssl nseq -toseq -in seq.pem -out seq.nseq; "
            "sed '1d;$d' seq.nseq | openssl base64 -d > seq.der; "
            // For installations whose later commits fail: CAs of their own, a
            // set of two of them, and a certificate for a key of the token.
            "export OPENSSL_CONF=$PWD/req.cnf; for n in undo1 undo3 undo4 held; do"
            "  openssl req -x509 -newkey rsa:1024 -nodes -keyout $n.key -out $n.pem -days 30"
            "  -subj \"/O=Undo Org/CN=$n\" 2>/dev/null; openssl x509 -in $n.pem -outform DER -out $n.der; done; "
            "cat undo3.pem undo4.pem > undoset.pem; "
            "openssl crl2pkcs7 -nocrl -certfile undoset.pem -outform DER -out undoset.p7b; "
            "openssl req -newkey rsa:1024 -nodes -keyout undouser.key -out undouser.csr -subj /O=Leaf/CN=undouser "
            "  2>/dev/null; openssl x509 -req -in undouser.csr -CA root.pem -CAkey root.key -set_serial 90 -days 30"
            "  -out undouser.pem 2>/dev/null; openssl x509 -in undouser.pem -outform DER -out undouser.der");
        // The fatal ASSERT macros cannot be used in a constructor, so a failed script is recorded
        // here and the constructor still runs to its end.
        EXPECT_EQ(status, 0);
    }
    int run(const std::string &command) const { return dir_.run(command); }
    std::string capture(const std::string &command) const { return dir_.capture(command); }
    std::string path(const std::string &name) const { return dir_.file(name); }
    // The caller owns the key and frees it with EVP_PKEY_free. It is null, with a test failure
    // recorded, when the file cannot be read.
    EVP_PKEY *key(const std::string &name) const { return tndcert_test::read_private_key(dir_.file(name + ".key")); }
    Bytes file(const std::string &name) const { return qeltest::read_file(dir_.file(name)); }
    Bytes der(const std::string &name) const { return file(name + ".der"); }

private:
    qeltest::ScratchDir dir_;
};

// An RSA private key object with the material of material_key under the
// CKA_ID of id_key.
CK_OBJECT_HANDLE create_private_key(const std::string &label, EVP_PKEY *id_key, EVP_PKEY *material_key) {
    // The identifier is the SHA-1 of id_key's DER SubjectPublicKeyInfo. Passing the same key twice
    // gives a consistent object; passing two different keys gives one that is found for id_key's
    // certificate but cannot sign for it.
    return tndcert_test::create_rsa_private_key(label, key_id_of(id_key), material_key);
}

// The X.509 certificate objects whose CKA_VALUE is der.
size_t cert_objects_with_value(const Bytes &der) { return objects_with(CKO_CERTIFICATE, CKA_VALUE, der).size(); }

// The token's trust-list data object.
CK_OBJECT_HANDLE trust_object() {
    const std::vector<CK_OBJECT_HANDLE> found = tndcert_test::trust_objects();
    // A wrong count is recorded without stopping the caller, which then gets the first object, or
    // the invalid handle when there is none.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? CK_INVALID_HANDLE : found.front();
}

// The helpers wrap one remote operation each and share the context reference ref_. Those that
// parse a reply check its shape before they index into it, so an unexpected answer does not read
// past the end of the values.
class TndCertInstall : public tndcert_test::StoreSuiteWithFixtures<TndCertInstall, OpensslFixtures> {
protected:
    // Releases the context and connects again: the trust list loads anew.
    static bool reconnect() {
        // Both calls are made even if the release is refused; the answers are judged together
        // afterwards.
        Object cert("QelSecurity/TndCert");
        Reply release = cert.call("ReleaseTokenContext", {Value::Long(ref_)});
        Reply context = cert.call("GetTokenContext", {Value::Str("tndpkcs11"), Value::Str(kToken)});
        // The new context must come back under the same reference as before: ref_ is compared and
        // not reassigned, and the other helpers go on passing it. The login is tried only once
        // both answers match.
        return release.values == std::vector<Value>{Value::Bool(true), Value::Long(0)} &&
               context.values == std::vector<Value>{Value::Bool(true), Value::Long(ref_), Value::Long(0)} &&
               login();
    }

    // A ref of 0 stands for the suite's own context, so this helper cannot send the reference 0
    // itself.
    Installed install(const Bytes &data, int32_t format, int32_t ref = 0) const {
        return tndcert_test::parse_installed(cert_.call(
            "InstallCert", {Value::Long(ref ? ref : ref_), Value::Octets(text_of(data)), Value::Long(format)}));
    }
    // A request from GenCertRequest for a new key of bits under label.
    std::string request(const std::string &label, int32_t bits) const {
        // The arguments are the context, the key length and the label, followed by eleven name
        // members in a fixed order. Unused members are sent as empty strings, because leaving one
        // out would shift those behind it.
        std::vector<Value> args = {Value::Long(ref_), Value::Long(bits), Value::Str(label)};
        for (const char *member : {"Road Server", "", "", "Road Org", "", "", "", "DE", "", "", ""})
            args.push_back(Value::Str(member));
        Reply r = cert_.call("GenCertRequest", args);
        EXPECT_EQ(r.values.size(), 3u) << qeltest::describe(r.values);
        // A reply of another shape gives an empty text after the recorded failure. In a good one
        // the second value is the request text; the callers cut away what stands before its BEGIN
        // line.
        if (r.values.size() != 3) return {};
        EXPECT_EQ(r.values[0], Value::Bool(true)) << qeltest::describe(r.values);
        return r.values[1].bytes;
    }
    std::vector<Value> delete_cert(const std::string &label) const {
        return cert_.call("DeleteCert", {Value::Long(ref_), Value::Str(label)}).values;
    }
    std::vector<std::string> list(const char *operation) const {
        Reply r = cert_.call(operation, {Value::Long(ref_)});
        std::vector<std::string> labels;
        // Too short a reply gives an empty list and records no failure here, so a caller that
        // expects a label to be absent cannot tell the two apart.
        if (r.values.size() < 3) return labels;
        // The first two values and the last one are not labels. With five values the loop takes
        // indexes 2 and 3; with three it takes none.
        for (size_t i = 2; i + 1 < r.values.size(); ++i) labels.push_back(r.values[i].bytes);
        return labels;
    }
    static bool listed(const std::vector<std::string> &labels, const std::string &label) {
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    }
    int32_t trust_of(const std::string &label) const {
        Reply r = cert_.call("GetCATrustInfo", {Value::Long(ref_), Value::Str(label)});
        EXPECT_EQ(r.values.size(), 3u) << qeltest::describe(r.values);
        // -1 marks a reply of the wrong shape. The tests expect 1 for a trusted CA and 2 for one
        // that has an entry but is not trusted.
        if (r.values.size() != 3) return -1;
        EXPECT_EQ(r.values[0], Value::Bool(true)) << qeltest::describe(r.values);
        return static_cast<int32_t>(r.values[1].integer);
    }
};

TEST_F(TndCertInstall, CaCertificatesGetOrganisationLabelsAndStayUntrusted) {
    const Installed first = install(fixtures_->der("root"), kFormatDer);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.err, 0);
    // The label is the organisation of the subject followed by "'s  CA", with two spaces. Getting
    // it without a number requires that no other CA of "Install Org" is on the token yet, so this
    // test has to run before the one that installs root3.
    EXPECT_EQ(first.label, "Install Org's  CA");
    // PEM text with the format bits saying nothing: a second CA of the same
    // organisation gets the next free label.
    const Installed second = install(fixtures_->file("root2.pem"), kFormatAny);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.err, 0);
    EXPECT_EQ(second.label, "Install Org's  CA 1");

    const std::vector<std::string> cas = list("GetCACertificates");
    EXPECT_TRUE(listed(cas, first.label));
    EXPECT_TRUE(listed(cas, second.label));
    EXPECT_FALSE(listed(list("GetTrustedCAs"), first.label));
    EXPECT_EQ(trust_of(first.label), 2);  // an entry, not trusted

    // The same certificate again: refused, nothing added.
    const Installed again = install(fixtures_->file("root.pem"), kFormatPem);
    expect_refused(again, 35);
    EXPECT_EQ(cert_objects_with_value(fixtures_->der("root")), 1u);

    // The in-process road of the SSL services: install, then mark trusted.
    Reply trusted = cert_.call("ModifyCATrustInfo", {Value::Long(ref_), Value::Str(first.label), Value::Long(1)});
    EXPECT_EQ(trusted.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EXPECT_EQ(trust_of(first.label), 1);
    EXPECT_TRUE(listed(list("GetTrustedCAs"), first.label));

    // A CA's label is made from its organisation, so a CA without one is refused with 31 and no
    // object is left behind.
    const Installed no_org = install(fixtures_->der("noorg"), kFormatDer);
    expect_refused(no_org, 31);
    EXPECT_EQ(cert_objects_with_value(fixtures_->der("noorg")), 0u);
}

TEST_F(TndCertInstall, CertificateOfATokenKeyBecomesItsUserCertificate) {
    EVP_PKEY *key = fixtures_->key("user");
    // The key has to be on the token before the install. Its CKA_ID, the SHA-1 of its public key,
    // is what ties it to the certificate.
    const CK_OBJECT_HANDLE key_object = create_private_key("install user key", key, key);
    EVP_PKEY_free(key);
    const Bytes der = fixtures_->der("user");

    const Installed user = install(der, kFormatDer);
    EXPECT_TRUE(user.ok);
    EXPECT_EQ(user.err, 0);
    // The label comes from the key object and not from the certificate, whose common name is just
    // "user".
    EXPECT_EQ(user.label, "install user key");
    EXPECT_TRUE(listed(list("GetUserCertificates"), "install user key"));
    EXPECT_FALSE(listed(list("GetOtherCertificates"), "install user key"));
    // The install also writes the certificate's subject into the key object, so it changes two
    // objects: the new certificate and the existing key.
    EXPECT_EQ(attribute_bytes(key_object, CKA_SUBJECT), CertNames(der).subject);
    EXPECT_EQ(cert_objects_with_value(der), 1u);
}

TEST_F(TndCertInstall, KeyThatDoesNotSignForTheCertificateInstallsNothing) {
    // The key object carries the certificate's key identifier but another
    // key's material: the signature proof fails.
    EVP_PKEY *id_key = fixtures_->key("wrongkey");
    EVP_PKEY *other_key = fixtures_->key("p3");
    // Both keys have 1024 bits, so the refusal comes from the signature not matching and not from
    // a difference in length, which has a test of its own.
    create_private_key("install wrong key", id_key, other_key);
    EVP_PKEY_free(id_key);
    EVP_PKEY_free(other_key);

    const Installed result = install(fixtures_->der("wrongkey"), kFormatDer);
    expect_refused(result, 33);
    EXPECT_EQ(cert_objects_with_value(fixtures_->der("wrongkey")), 0u);
}

TEST_F(TndCertInstall, CertificateWithoutKeyBecomesOtherCertificate) {
    const Installed other = install(fixtures_->der("other"), kFormatDer);
    EXPECT_TRUE(other.ok);
    EXPECT_EQ(other.err, 0);
    // The label joins the subject's common name, "'s ", the issuer's organisation and " ID". The
    // leaf's own organisation is "Leaf", so "Install Org" can only have come from the issuer.
    EXPECT_EQ(other.label, "other's Install Org ID");
    EXPECT_TRUE(listed(list("GetOtherCertificates"), other.label));

    // With both format bits set PEM text is still accepted. The subject has no common name, and
    // "Unknown" takes its place in the label.
    const Installed no_cn = install(fixtures_->file("nocn.pem"), kFormatPem | kFormatDer);
    EXPECT_TRUE(no_cn.ok);
    EXPECT_EQ(no_cn.label, "Unknown's Install Org ID");
}

TEST_F(TndCertInstall, Pkcs7SetInstallsEachCertificateAndSkipsThosePresent) {
    // p2 goes in first so that the set holds a duplicate in its middle. Offered alone a duplicate
    // is refused with 35; inside a set it is passed over, p3 after it is still installed, and the
    // answered label is that of p1, the first one.
    ASSERT_TRUE(install(fixtures_->der("p2"), kFormatDer).ok);
    const Installed set = install(fixtures_->file("bundle.p7b"), kFormatAny);
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.err, 0);
    EXPECT_EQ(set.label, "p1's Install Org ID");
    for (const char *name : {"p1", "p2", "p3"}) EXPECT_EQ(cert_objects_with_value(fixtures_->der(name)), 1u) << name;
    EXPECT_TRUE(listed(list("GetOtherCertificates"), "p3's Install Org ID"));
}

TEST_F(TndCertInstall, NetscapeCertificateSequenceInstallsItsCertificates) {
    const Bytes oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x05};
    // Builds the wrapper by hand: an outer SEQUENCE of the OID and a [0] element, which holds a
    // SEQUENCE of the two certificates. The answered label is that of the first, as with a PKCS #7
    // set.
    const Bytes sequence =
        tlv(0x30, concat({oid, tlv(0xA0, tlv(0x30, concat({fixtures_->der("ns1"),
                                                                                   fixtures_->der("ns2")})))}));
    const Installed result = install(sequence, kFormatAny);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.err, 0);
    EXPECT_EQ(result.label, "ns1's Install Org ID");
    EXPECT_EQ(cert_objects_with_value(fixtures_->der("ns2")), 1u);
}

TEST_F(TndCertInstall, MalformedInputGivesTheFormatCodes) {
    const Bytes good = fixtures_->der("pem");
    const Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    const Bytes garbage = bytes_of("this is no certificate at all");
    // The length 0x0B is 11: two header bytes and nine content bytes of the OID. Nothing follows
    // the OID, so the type alone decides the answer.
    const Bytes data_type = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    // The SignedData version (02 01 01 after the OID and two headers) set to 2.
    Bytes version2 = fixtures_->file("bundle.p7b");
    const Bytes version_one = {0x02, 0x01, 0x01};
    // The search takes the first match. The version is the first field of SignedData, ahead of the
    // certificates, so the match is the version and not bytes of a certificate.
    auto at = std::search(version2.begin(), version2.end(), version_one.begin(), version_one.end());
    ASSERT_NE(at, version2.end());
    at[2] = 0x02;
    std::string pem_without_block = "-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n";

    // The codes tell the stages apart: 25 for no data, 29 for bytes that do not decode in the
    // stated format, 21 for a content type that is not handled and 205 for the SignedData version.
    // Some inputs appear twice, with the format left open and with it fixed to one certificate,
    // and must give the same code.
    const struct {
        const char *what;
        Bytes data;
        int32_t format;
        int32_t err;
    } cases[] = {
        {"garbage", garbage, kFormatAny, 29},
        {"garbage as one certificate", garbage, kFormatDer, 29},
        {"truncated", truncated, kFormatAny, 29},
        {"truncated as one certificate", truncated, kFormatDer, 29},
        {"DER said to be PEM", good, kFormatPem, 29},
        {"PEM without a certificate block", bytes_of(pem_without_block), kFormatPem, 29},
        {"unknown content type", data_type, kFormatAny, 21},
        {"SignedData version 2", version2, kFormatAny, 205},
        {"empty", Bytes{}, kFormatAny, 25},
    };
    for (const auto &c : cases) {
        const Installed result = install(c.data, c.format);
        expect_refused(result, c.err, c.what);
    }
    // Every truncation of a certificate is refused without harm.
    for (size_t n = 1; n < good.size(); n += 37) {
        const Installed result = install(Bytes(good.begin(), good.begin() + static_cast<long>(n)), kFormatAny);
        EXPECT_FALSE(result.ok) << n;
        EXPECT_NE(result.err, 0) << n;
    }
    EXPECT_EQ(cert_objects_with_value(good), 0u);

    // The well-formed certificate still installs afterwards, from PEM.
    const Installed pem = install(fixtures_->file("pem.pem"), kFormatPem);
    EXPECT_TRUE(pem.ok);
    EXPECT_EQ(pem.label, "pem's Install Org ID");
}

TEST_F(TndCertInstall, CaWhoseTrustEntryCannotBeWrittenIsTakenBack) {
    // A damaged trust value (not 6 + 21 * N bytes) makes the trust list
    // fail to load after reconnecting.
    const CK_OBJECT_HANDLE trust = trust_object();
    const Bytes saved = attribute_bytes(trust, CKA_VALUE);
    // Three bytes fit no N: the shortest valid value has 6 bytes and the next 27. The value is
    // changed directly on the token, so it takes the reconnect below for the store to read it.
    ASSERT_EQ(set_value(trust, Bytes{1, 0, 0}), CKR_OK);
    ASSERT_TRUE(reconnect());
    // Taken after the damage and the reconnect, so that the comparison below shows the effect of
    // the refused install alone.
    const std::vector<std::string> before = list("GetCACertificates");

    // Answered false: the certificate made before the trust entry goes again.
    expect_refused(install(fixtures_->der("root3"), kFormatDer), 115);
    EXPECT_EQ(cert_objects_with_value(fixtures_->der("root3")), 0u);
    EXPECT_EQ(list("GetCACertificates"), before);

    // Once the trust list reads again the CA installs, not trusted, and its
    // trust can be set.
    ASSERT_EQ(set_value(trust_object(), saved), CKR_OK);
    ASSERT_TRUE(reconnect());
    const Installed installed = install(fixtures_->der("root3"), kFormatDer);
    ASSERT_TRUE(installed.ok) << installed.err;
    // rfind with position 0 tests for a prefix. The number at the end depends on how many CAs of
    // the organisation earlier tests have left.
    EXPECT_EQ(installed.label.rfind("Install Org's  CA", 0), 0u) << installed.label;
    EXPECT_EQ(trust_of(installed.label), 2);
    EXPECT_EQ(cert_.call("ModifyCATrustInfo", {Value::Long(ref_), Value::Str(installed.label), Value::Long(1)}).values,
              (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EXPECT_EQ(trust_of(installed.label), 1);
    EXPECT_EQ(install(fixtures_->der("root3"), kFormatDer).err, 35);
}

// An installation whose later object change fails after an earlier one was
// made in the token's memory answers false with nothing of it on the token:
// the change is committed once, whole, or not at all.
TEST_F(TndCertInstall, AnInstallAnsweredFalseLeavesNothingOnTheToken) {
    EVP_PKEY *key = fixtures_->key("undouser");
    const CK_OBJECT_HANDLE user_key = create_private_key("undo user key", key, key);
    EVP_PKEY_free(key);
    // Taken before any install, as the value the key's subject must still have after each failed
    // row.
    const Bytes key_subject = attribute_bytes(user_key, CKA_SUBJECT);
    // The numbers in failing count the object changes of one install from 1. A CA takes two, its
    // certificate and then its trust entry, so {2} hits the entry. In the set undo3 takes 1 and 2
    // and undo4 takes 3 and 4, so {3} hits the second certificate and {4} the last entry. A user
    // certificate takes 1 for itself and 2 for the key's subject. A change in the order of writes
    // in the store shifts these numbers.
    const struct {
        const char *what;
        const char *file;
        std::set<int> failing;  // the object changes of the installation that fail
        bool ok;
        int32_t err;
        std::vector<const char *> certificates;
    } rows[] = {
        {"a CA whose trust entry is not written", "undo1.der", {2}, false, 119, {"undo1"}},
        {"a set whose second certificate is not made", "undoset.p7b", {3}, false, 31, {"undo3", "undo4"}},
        {"a set whose last trust entry is not written", "undoset.p7b", {4}, false, 119, {"undo3", "undo4"}},
        {"a user certificate whose key's subject is not written", "undouser.der", {2}, false, 30, {"undouser"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<std::string> cas = list("GetCACertificates"), trusted = list("GetTrustedCAs");
        Installed result;
        {
            // The inner block limits the failures to the install; they must be gone before the
            // checks below and the next row.
            qeltest::ChangeFailures failures(row.failing);
            result = install(fixtures_->file(row.file), kFormatAny);
        }
        EXPECT_EQ(result.ok, row.ok) << result.err;
        EXPECT_EQ(result.err, row.err);
        // For a set both certificates are checked: undo3 must be absent too, although its own
        // changes had succeeded before the failure.
        for (const char *name : row.certificates)
            EXPECT_EQ(cert_objects_with_value(fixtures_->der(name)), row.ok ? 1u : 0u) << name;
        EXPECT_EQ(attribute_bytes(user_key, CKA_SUBJECT), key_subject);
        EXPECT_EQ(list("GetTrustedCAs"), trusted);
        if (!row.ok) {
            EXPECT_EQ(result.label, "");
            EXPECT_EQ(list("GetCACertificates"), cas);
        } else {
            EXPECT_TRUE(listed(list("GetCACertificates"), result.label)) << result.label;
            EXPECT_EQ(trust_of(result.label), 2);
        }
    }
    // Nothing left in the way: each installs as a whole now.
    for (const char *file : {"undo1.der", "undoset.p7b", "undouser.der"})
        EXPECT_TRUE(install(fixtures_->file(file), kFormatAny).ok) << file;
    // The key's subject is written only by the install that went through. The same files were
    // accepted here, so the failed attempts left no duplicate that would have answered 35.
    EXPECT_EQ(attribute_bytes(user_key, CKA_SUBJECT), CertNames(fixtures_->der("undouser")).subject);
}

// While another process holds a commit's temporary, an installation waits
// for it (the store's other calls go on meanwhile), and once it is let go
// the installation goes through.
TEST_F(TndCertInstall, AnInstallWhileATemporaryIsHeldWaitsAndGoesThrough) {
    int holder = -1;
    // Stops the test if the temporary could not be held, since the install would then have nothing
    // to wait for.
    ASSERT_NO_FATAL_FAILURE(hold_commit_temporary(&holder, O_EXCL));
    std::atomic<bool> waited{false};
    // The install blocks this thread, so another one has to let go of the temporary. It looks
    // every 5 milliseconds for a waiting call and closes the descriptor once it sees one, or after
    // 15 seconds in any case, so that a store that never reports a wait fails the test instead of
    // hanging it.
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!tc_engineCallsWaiting() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Asked again after the loop, because the loop also ends at the deadline; then this stores
        // false and the check below reports it.
        waited = tc_engineCallsWaiting();
        ::close(holder);
    });
    const Installed held = install(fixtures_->der("held"), kFormatAny);
    // The join comes before the checks, so the releaser has finished and its locals are no longer
    // in use when the test returns.
    releaser.join();
    EXPECT_TRUE(waited) << "the installation did not wait";
    EXPECT_TRUE(held.ok) << held.err;
    EXPECT_EQ(cert_objects_with_value(fixtures_->der("held")), 1u);
}

TEST_F(TndCertInstall, BytesAfterTheCertificateAreNotStored) {
    // The tail starts with a well-formed DER element, a SEQUENCE holding the INTEGER 5, so a
    // reader that went on after the certificate would find something it could parse. It contains
    // no zero byte, which would end the literal early on its way through std::string.
    const Bytes junk = bytes_of("\x30\x03\x02\x01\x05trailing junk");
    for (const auto &[name, format] : {std::pair<const char *, int32_t>{"p1", kFormatDer}, {"p3", kFormatAny}}) {
        SCOPED_TRACE(name);
        const Bytes der = fixtures_->der(name);
        // The set test leaves p1 and p3 on the token, and a second install would be refused with
        // 35. The deletion is conditional so that this test also works when run alone.
        if (cert_objects_with_value(der) == 1) {
            ASSERT_EQ(delete_cert(std::string(name) + "'s Install Org ID"),
                      (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
        }
        const Installed result = install(concat({der, junk}), format);
        EXPECT_TRUE(result.ok) << result.err;
        // The search compares the whole value, so a stored tail would give a count of 0 here.
        EXPECT_EQ(cert_objects_with_value(der), 1u) << "CKA_VALUE is the certificate's DER alone";
    }
}

TEST_F(TndCertInstall, KeyOfAnotherLengthFailsThatInstallOnly) {
    const struct {
        const char *key;
        // The certificates are for 1024-bit keys; long has 2048 bits and short has 512, so the
        // signature is once longer and once shorter than the certificate's modulus.
        const char *cert;
    } cases[] = {{"long", "len1"}, {"short", "len2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // The key object carries the certificate's key identifier with the
        // material of a key of another length.
        EVP_PKEY *id_key = fixtures_->key(c.cert);
        EVP_PKEY *material = fixtures_->key(c.key);
        create_private_key(std::string("length ") + c.key, id_key, material);
        EVP_PKEY_free(id_key);
        EVP_PKEY_free(material);
        const Installed result = install(fixtures_->der(c.cert), kFormatDer);
        EXPECT_FALSE(result.ok);
        // The same code as for a wrong key of equal length.
        EXPECT_EQ(result.err, 33);
        EXPECT_EQ(cert_objects_with_value(fixtures_->der(c.cert)), 0u);
        // The failed proof leaves the session free for the next install.
        const std::string request_label = std::string("after ") + c.key;
        // The label differs in each round, so the store makes a new key each time and the next
        // install has a single key to match.
        const std::string text = request(request_label, 1024);
        qeltest::write_file(fixtures_->path("after.csr"), text.substr(text.find("-----BEGIN")));
        ASSERT_EQ(fixtures_->run("openssl x509 -req -sha1 -in after.csr -CA root.pem -CAkey root.key "
                                 "-set_serial 99 -days 30 -outform DER -out after.der 2>/dev/null"),
                  0);
        const Installed next = install(fixtures_->file("after.der"), kFormatDer);
        EXPECT_TRUE(next.ok) << next.err;
        // The label of the request names the key, and the certificate takes it over. Getting it
        // back shows that the key was found and its signature proof passed, straight after a proof
        // that failed.
        EXPECT_EQ(next.label, request_label);
    }
}

// The main road with openssl on the other side: a request from the store,
// signed by a CA that current openssl made, installed from PEM and DER.
TEST_F(TndCertInstall, RequestSignedByOpensslBecomesTheKeysUserCertificate) {
    const std::string text = request("road key", 1024);
    qeltest::write_file(fixtures_->path("road.csr"), text.substr(text.find("-----BEGIN")));
    // openssl checks the signature the store's key made over the request, independently of the
    // store's own code.
    EXPECT_EQ(fixtures_->run("openssl req -in road.csr -verify -noout 2>/dev/null"), 0);
    // A key without a certificate is listed among the private keys; once its certificate is
    // installed it moves to the user certificates, and the loop below follows it there and back.
    EXPECT_TRUE(listed(list("GetPrivateKeys"), "road key"));
    EXPECT_FALSE(listed(list("GetUserCertificates"), "road key"));
    // The DER file is converted from the PEM one, so both rounds install the same certificate.
    // That works only because each round ends by deleting it; otherwise the second would be
    // refused as a duplicate.
    ASSERT_EQ(fixtures_->run("openssl x509 -req -sha1 -in road.csr -CA utf8ca.pem -CAkey utf8ca.key -set_serial 77 "
                             "-days 30 -out road.pem 2>/dev/null && openssl x509 -in road.pem -outform DER "
                             "-out road.der"),
              0);

    for (const auto &[file, format] :
         {std::pair<const char *, int32_t>{"road.pem", kFormatPem}, {"road.der", kFormatDer}}) {
        SCOPED_TRACE(file);
        const Installed user = install(fixtures_->file(file), format);
        EXPECT_TRUE(user.ok) << user.err;
        EXPECT_EQ(user.label, "road key");
        EXPECT_TRUE(listed(list("GetUserCertificates"), "road key"));
        EXPECT_FALSE(listed(list("GetPrivateKeys"), "road key"));
        EXPECT_EQ(cert_objects_with_value(fixtures_->file("road.der")), 1u);
        // Without its certificate the key is listed again.
        EXPECT_EQ(delete_cert("road key"), (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
        EXPECT_TRUE(listed(list("GetPrivateKeys"), "road key"));
    }
}

TEST_F(TndCertInstall, CaOfCurrentOpensslAndWhatItIssuesInstall) {
    // Makes sure that openssl really wrote the organisation as UTF8String; with another string
    // type the rest would not test what it is meant to.
    EXPECT_NE(fixtures_->capture("openssl x509 -in utf8ca.pem -noout -subject -nameopt oneline,show_type")
                  .find("O = UTF8STRING:"),
              std::string::npos);
    // The organisation as openssl reads it, in UTF-8.
    std::string org = fixtures_->capture("openssl x509 -in utf8ca.pem -noout -subject "
                                         "-nameopt multiline,-esc_msb,utf8 | sed -n 's/^ *organizationName *= //p'");
    ASSERT_FALSE(org.empty());
    // Drops the newline that ends the captured line. The check for an empty string has to come
    // first, as pop_back on one is undefined.
    org.pop_back();
    // The literal is split so that "ad" is not taken as part of the hex escape before it.
    EXPECT_EQ(org, "R\xc3\xb6" "ad Org");

    const Installed ca = install(fixtures_->file("utf8ca.pem"), kFormatPem);
    EXPECT_TRUE(ca.ok) << ca.err;
    EXPECT_EQ(ca.label, org + "'s  CA");
    EXPECT_TRUE(listed(list("GetCACertificates"), ca.label));
    EXPECT_EQ(trust_of(ca.label), 2);

    const Installed set = install(fixtures_->file("roads.p7b"), kFormatAny);
    EXPECT_TRUE(set.ok) << set.err;
    // The answered label is that of the first certificate in the file, and its issuer part carries
    // the UTF-8 organisation unchanged. The sequence below follows the same rule with road4.
    EXPECT_EQ(set.label, "road2's " + org + " ID");
    const Installed sequence = install(fixtures_->file("seq.der"), kFormatAny);
    EXPECT_TRUE(sequence.ok) << sequence.err;
    EXPECT_EQ(sequence.label, "road4's " + org + " ID");
    for (const char *name : {"road2", "road3", "road4", "road5"}) {
        EXPECT_EQ(cert_objects_with_value(fixtures_->der(name)), 1u) << name;
        EXPECT_TRUE(listed(list("GetOtherCertificates"), std::string(name) + "'s " + org + " ID")) << name;
    }
}

TEST_F(TndCertInstall, InvalidReferenceGivesErrorOne) {
    // root2 is already on the token when the tests run in order, yet the answer must be 1 and not
    // 35: a bad context reference is reported ahead of the duplicate.
    const Installed result = install(fixtures_->der("root2"), kFormatDer, ref_ + 1);
    expect_refused(result, 1);
}

}  // namespace
