// Certificate and private-key label listings through the registrar and
// dispatch, on a fresh token in a scratch folder for the suite.
#include "key_material.h"
#include "TndCertImpl.h"
#include "orb_call.h"
#include "shell.h"
#include "tcengine.h"
#include "tctoken.h"
#include "token_objects.h"
#include "tndpkcs11_anchors_data.h"
#include "process.h"
#include "token_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "store_suite.h"

namespace {

using tndcert_test::bytes_of;
using tndcert_test::create_cert_object;
using tndcert_test::destroy_object;
using tndcert_test::key_id_of;

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;
using Bytes = std::vector<uint8_t>;
using Labels = std::vector<std::string>;


// One listing's reply: result, labels, error code.
struct Listing {
    bool ok = false;
    Labels labels;
    int32_t err = -1;
};

Listing parse(const Reply &reply) {
    Listing out;
    const std::vector<Value> &v = reply.values;
    EXPECT_EQ(reply.status, 0);
    if (v.size() < 3 || v[0].type != ORV_T_BOOLEAN || v[1].type != ORV_T_ULONG) {
        ADD_FAILURE() << qeltest::describe(v);
        return out;
    }
    out.ok = v[0].integer != 0;
    const size_t count = static_cast<size_t>(v[1].integer);
    EXPECT_EQ(v.size(), count + 3) << qeltest::describe(v);
    for (size_t i = 0; i < count && 2 + i < v.size(); ++i) out.labels.push_back(v[2 + i].bytes);
    out.err = static_cast<int32_t>(v.back().integer);
    return out;
}

CK_OBJECT_HANDLE private_key_by_label(const std::string &label) {
    const std::vector<CK_OBJECT_HANDLE> found = tndcert_test::objects_with(CKO_PRIVATE_KEY, CKA_LABEL, bytes_of(label));
    EXPECT_FALSE(found.empty()) << label;
    return found.empty() ? CK_INVALID_HANDLE : found.front();
}

// End-entity certificates made by openssl: "user" and "other", each signed
// by a throw-away CA, with their keys.
class OpensslFixtures {
public:
    OpensslFixtures() {
        const int status = dir_.run(
            "openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 "
            "-subj '/O=Labels Test CA/CN=Labels Test CA' 2>/dev/null"
            " && for n in user other; do"
            "  openssl req -newkey rsa:1024 -nodes -keyout $n.key -out $n.csr -subj \"/O=Labels/CN=$n\" 2>/dev/null"
            "  && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -set_serial 9 -days 30 -outform DER "
            "     -out $n.der 2>/dev/null || exit 1; done");
        EXPECT_EQ(status, 0);
    }
    EVP_PKEY *key(const std::string &name) const { return tndcert_test::read_private_key(dir_.file(name + ".key")); }
    Bytes cert(const std::string &name) const { return qeltest::read_file(dir_.file(name + ".der")); }

private:
    qeltest::ScratchDir dir_;
};

// A private key with the material of key (no CRT parts, no usage flags)
// and its key identifier, or the given CKA_ID.
CK_OBJECT_HANDLE create_private_key(const std::string &label, EVP_PKEY *key, Bytes id = {}) {
    if (id.empty()) id = key_id_of(key);
    return tndcert_test::create_rsa_private_key(label, id, key, {/*sign=*/false, /*decrypt=*/false, /*crt=*/false});
}

class TndCertLabels : public tndcert_test::StoreSuiteWithFixtures<TndCertLabels, OpensslFixtures> {
protected:
    Listing list(const char *operation, int32_t ref = 0) const {
        return parse(cert_.call(operation, {Value::Long(ref ? ref : ref_)}));
    }
    static Labels anchors(bool trusted_only) {
        Labels labels;
        for (const TNDCKIAnchorData &a : TNDCKIBuiltinAnchors)
            if (!trusted_only || a.trusted) labels.emplace_back(a.label);
        return labels;
    }
    static std::string log_text() {
        return std::string(reinterpret_cast<const char *>(qeltest::read_file("TNDCERT.LOG").data()),
                           qeltest::read_file("TNDCERT.LOG").size());
    }
    // The objects of the token files, as the independent checker reads them.
    static std::vector<qeltest::StoredObject> stored_objects() {
        std::vector<qeltest::StoredObject> stored;
        std::string report;
        EXPECT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py", token_dir_->path(),
                                              tndcert_test::user_pin(), tndcert_test::so_pin(), &stored, &report),
                  0)
            << report;
        return stored;
    }
    // The labels of the stored objects of object_class whose value is value
    // (any value when it is empty).
    static Labels stored_labels(CK_OBJECT_CLASS object_class, const Bytes &value = {}) {
        Labels out;
        for (const qeltest::StoredObject &object : stored_objects())
            if (object.objectClass == static_cast<int>(object_class) &&
                (value.empty() || object.attributes.at("value") == std::string(value.begin(), value.end())))
                out.push_back(object.label());
        return out;
    }
    // RenameLabel of the other process's requests.
    std::string rename_request(const std::string &from, const std::string &to) const {
        return "TndCert RenameLabel l:" + std::to_string(ref_) + " \"s:" + from + "\" \"s:" + to + "\"";
    }
};

constexpr const char *kListings[] = {"GetUserCertificates", "GetCACertificates", "GetOtherCertificates",
                                     "GetTrustedCAs", "GetPrivateKeys"};

// Runs first: the token holds only its built-in anchors.
TEST_F(TndCertLabels, FreshTokenListsItsAnchors) {
    const Listing ca = list("GetCACertificates");
    EXPECT_TRUE(ca.ok);
    EXPECT_EQ(ca.err, 0);
    EXPECT_EQ(ca.labels, anchors(false));
    ASSERT_EQ(ca.labels.size(), 9u);

    const Listing trusted = list("GetTrustedCAs");
    EXPECT_TRUE(trusted.ok);
    EXPECT_EQ(trusted.labels, anchors(true));
    EXPECT_EQ(trusted.labels.size(), 6u);

    for (const char *operation : {"GetUserCertificates", "GetOtherCertificates", "GetPrivateKeys"}) {
        const Listing empty = list(operation);
        EXPECT_TRUE(empty.ok) << operation;
        EXPECT_EQ(empty.err, 0) << operation;
        EXPECT_TRUE(empty.labels.empty()) << operation;
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("GetUserCerts ret=1,err=0\n"), std::string::npos);
    EXPECT_NE(log.find("GetPrivKeys ret=1,err=0\n"), std::string::npos);
}

TEST_F(TndCertLabels, InvalidReferenceGivesErrorOneAndAnEmptySequence) {
    for (const char *operation : kListings) {
        const Listing l = list(operation, ref_ + 1);
        EXPECT_FALSE(l.ok) << operation;
        EXPECT_EQ(l.err, 1) << operation;
        EXPECT_TRUE(l.labels.empty()) << operation;
    }
}

TEST_F(TndCertLabels, KeysAndCertificatesMoveBetweenLists) {
    EVP_PKEY *user_key = fixtures_->key("user");
    EVP_PKEY *other_key = fixtures_->key("other");
    ASSERT_TRUE(user_key && other_key);
    const Bytes user_id = key_id_of(user_key);

    // A key without a certificate is listed by GetPrivateKeys only.
    const CK_OBJECT_HANDLE key = create_private_key("Labels User", user_key);
    EXPECT_EQ(list("GetPrivateKeys").labels, Labels{"Labels User"});
    EXPECT_TRUE(list("GetUserCertificates").labels.empty());

    // With its certificate the pair is a user certificate and the key
    // leaves the key list; a certificate without a key is "other".
    const CK_OBJECT_HANDLE user_cert = create_cert_object("Labels User", fixtures_->cert("user"), user_id);
    const CK_OBJECT_HANDLE other_cert = create_cert_object("Labels Other", fixtures_->cert("other"), key_id_of(other_key));
    EXPECT_EQ(list("GetUserCertificates").labels, Labels{"Labels User"});
    EXPECT_EQ(list("GetOtherCertificates").labels, Labels{"Labels Other"});
    EXPECT_TRUE(list("GetPrivateKeys").labels.empty());
    EXPECT_EQ(list("GetCACertificates").labels, anchors(false));
    EXPECT_NE(log_text().find("Labels User ret=0,err=1\n"), std::string::npos);

    // A second certificate with the same identifier: the lookup finds two,
    // so the key is listed again.
    const CK_OBJECT_HANDLE twin = create_cert_object("Labels Twin", fixtures_->cert("user"), user_id);
    EXPECT_EQ(list("GetPrivateKeys").labels, Labels{"Labels User"});
    destroy_object(twin);

    // A certificate value that does not parse is in no list.
    const CK_OBJECT_HANDLE junk =
        create_cert_object("Labels Junk", bytes_of("not a certificate"), Bytes(20, 0x5A), fixtures_->cert("other"));
    for (const char *operation : {"GetUserCertificates", "GetCACertificates", "GetOtherCertificates"}) {
        const Listing l = list(operation);
        EXPECT_TRUE(l.ok) << operation;
        EXPECT_EQ(std::count(l.labels.begin(), l.labels.end(), "Labels Junk"), 0) << operation;
    }
    destroy_object(junk);

    // Without a login the user certificate is "other", and the trusted-CA
    // and key listings need the login.
    ASSERT_EQ(cert_.call("Logout", {Value::Long(ref_)}).values,
              (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EXPECT_TRUE(list("GetUserCertificates").labels.empty());
    EXPECT_EQ(list("GetOtherCertificates").labels, (Labels{"Labels User", "Labels Other"}));
    for (const char *operation : {"GetTrustedCAs", "GetPrivateKeys"}) {
        const Listing l = list(operation);
        EXPECT_FALSE(l.ok) << operation;
        EXPECT_EQ(l.err, 26) << operation;
        EXPECT_TRUE(l.labels.empty()) << operation;
    }
    EXPECT_NE(log_text().find("GetPrivKeys ret=0,err=26\n"), std::string::npos);
    ASSERT_TRUE(login());
    EXPECT_EQ(list("GetUserCertificates").labels, Labels{"Labels User"});

    // The login gave the private key a new handle.
    for (CK_OBJECT_HANDLE object : {user_cert, other_cert, private_key_by_label("Labels User")})
        destroy_object(object);
    EXPECT_NE(key, CK_INVALID_HANDLE);
    EVP_PKEY_free(user_key);
    EVP_PKEY_free(other_key);
}

// Installation takes identifiers of up to 36 bytes from a key, and other
// tools may write longer ones: the key is listed all the same.
TEST_F(TndCertLabels, KeysWithLongIdentifiersAreListed) {
    EVP_PKEY *key = fixtures_->key("other");
    ASSERT_NE(key, nullptr);
    std::vector<CK_OBJECT_HANDLE> objects;
    Labels expected;
    for (size_t length : {33, 36, 200}) {
        const std::string label = "Long Id " + std::to_string(length);
        objects.push_back(create_private_key(label, key, Bytes(length, static_cast<uint8_t>(length))));
        expected.push_back(label);
    }
    const Listing keys = list("GetPrivateKeys");
    EXPECT_TRUE(keys.ok);
    EXPECT_EQ(keys.err, 0);
    EXPECT_EQ(keys.labels, expected);

    // A certificate with the 36-byte identifier takes its key off the list.
    objects.push_back(create_cert_object("Long Id 36", fixtures_->cert("other"), Bytes(36, 36)));
    EXPECT_EQ(list("GetPrivateKeys").labels, (Labels{"Long Id 33", "Long Id 200"}));
    EXPECT_EQ(list("GetUserCertificates").labels, Labels{"Long Id 36"});
    for (CK_OBJECT_HANDLE object : objects) destroy_object(object);
    EVP_PKEY_free(key);
}

// The certificates of a template, for seams before a certificate's making.
bool makes_a_certificate(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR) {
    const CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    return tndcert_test::template_has(templ, count, CKA_CLASS, &certificate, sizeof certificate);
}
using BeforeCreate = tndcert_test::SeamBefore<&CK_FUNCTION_LIST::C_CreateObject>;

// While this process installs a CA, another (an orvhost, on a lock file put
// in place of the one this process holds, as a restore of the folder does)
// installs a CA of the same organisation between this one's look for a free
// label and its making of the certificate.  Both are installed, and an
// independent reader of the token files finds every label once.
TEST_F(TndCertLabels, ALabelAnotherProcessTookAfterTheLookIsNotGivenAgain) {
    qeltest::ScratchDir work;
    ASSERT_EQ(work.run("for n in mine theirs; do openssl req -x509 -newkey rsa:1024 -nodes -keyout $n.key"
                       " -out $n.pem -days 30 -subj \"/O=Race Org/CN=race $n\" 2>/dev/null &&"
                       " openssl x509 -in $n.pem -outform DER -out $n.der || exit 1; done"),
              0);
    std::vector<std::string> theirs;
    tndcert_test::Installed mine;
    {
        tndcert_test::FunctionListOverride override;
        BeforeCreate::arm(
            override,
            [&] {
                theirs = tndcert_test::run_on_a_replaced_lock(
                    token_dir_->path(), ref_,
                    {"TndCert InstallCert l:" + std::to_string(ref_) + " @" + work.file("theirs.pem") + " l:1"});
            },
            makes_a_certificate);
        const Bytes der = qeltest::read_file(work.file("mine.der"));
        mine = tndcert_test::parse_installed(cert_.call(
            "InstallCert", {Value::Long(ref_), Value::Octets(std::string(der.begin(), der.end())), Value::Long(2)}));
    }
    ASSERT_TRUE(BeforeCreate::ran()) << "the install made no certificate";
    EXPECT_EQ(tndcert_test::last_reply(theirs, 3),
              (std::vector<std::string>{"  boolean true", "  string \"Race Org's  CA\"", "  long 0"}));
    EXPECT_TRUE(mine.ok) << mine.err;
    EXPECT_EQ(mine.label, "Race Org's  CA 1");

    const std::vector<qeltest::StoredObject> stored = stored_objects();
    std::map<std::string, int> labels;
    std::set<std::string> values;
    for (const qeltest::StoredObject &object : stored) {
        if (object.objectClass != CKO_CERTIFICATE) continue;
        ++labels[object.label()];
        values.insert(object.attributes.at("value"));
    }
    for (const auto &[label, times] : labels) EXPECT_EQ(times, 1) << label;
    for (const char *name : {"mine.der", "theirs.der"}) {
        const Bytes der = qeltest::read_file(work.file(name));
        EXPECT_EQ(values.count(std::string(der.begin(), der.end())), 1u) << name;
    }
    for (const char *label : {"Race Org's  CA", "Race Org's  CA 1"})
        EXPECT_EQ(cert_.call("DeleteCert", {Value::Long(ref_), Value::Str(label)}).values,
                  (std::vector<Value>{Value::Bool(true), Value::Long(0)}))
            << label;
}

// Another process (on a lock file put in place of the one this process
// holds) installs a CA after this process last read the token; this
// process's next install of a CA of the same organisation looks at the
// token files that other process wrote, whatever its lock file's counter
// says: every label once.
TEST_F(TndCertLabels, ALabelAnotherProcessCommittedOnAReplacedLockIsSeenByTheNextLook) {
    qeltest::ScratchDir work;
    ASSERT_EQ(work.run("for n in first second; do openssl req -x509 -newkey rsa:1024 -nodes -keyout $n.key"
                       " -out $n.pem -days 30 -subj \"/O=Seen Org/CN=seen $n\" 2>/dev/null &&"
                       " openssl x509 -in $n.pem -outform DER -out $n.der || exit 1; done"),
              0);
    (void)list("GetCACertificates");
    const std::vector<std::string> theirs = tndcert_test::run_on_a_replaced_lock(
        token_dir_->path(), ref_,
        {"TndCert InstallCert l:" + std::to_string(ref_) + " @" + work.file("first.pem") + " l:1"});
    EXPECT_EQ(tndcert_test::last_reply(theirs, 3),
              (std::vector<std::string>{"  boolean true", "  string \"Seen Org's  CA\"", "  long 0"}));
    const Bytes der = qeltest::read_file(work.file("second.der"));
    const tndcert_test::Installed mine = tndcert_test::parse_installed(cert_.call(
        "InstallCert", {Value::Long(ref_), Value::Octets(std::string(der.begin(), der.end())), Value::Long(2)}));
    EXPECT_TRUE(mine.ok) << mine.err;
    EXPECT_EQ(mine.label, "Seen Org's  CA 1");
    std::map<std::string, int> labels;
    for (const qeltest::StoredObject &object : stored_objects())
        if (object.objectClass == CKO_CERTIFICATE) ++labels[object.label()];
    for (const auto &[label, times] : labels) EXPECT_EQ(times, 1) << label;
    for (const char *label : {"Seen Org's  CA", "Seen Org's  CA 1"})
        EXPECT_EQ(cert_.call("DeleteCert", {Value::Long(ref_), Value::Str(label)}).values,
                  (std::vector<Value>{Value::Bool(true), Value::Long(0)}))
            << label;
}

// A change whose first look another process overtook (on a lock file put in
// place of this one's, between the look and the change) answers what its
// second look answers, not the failure of the first: its code is cleared
// for each look.
TEST_F(TndCertLabels, AChangeThatSucceedsOnItsSecondLookAnswersItsOwnOutcome) {
    int passes = 0;
    int32_t err = -1;
    int ret = 0;
    {
        TcEngineLock lock;
        ret = tc_inOneChange(
            [&] {
                if (++passes > 1) return 1;
                (void)tndcert_test::run_on_a_replaced_lock(
                    token_dir_->path(), ref_,
                    {rename_request(TNDCKIBuiltinAnchors[0].label, "Second Look Anchor")});
                // A change after that commit is refused; the pass fails with its code.
                CK_OBJECT_CLASS data = CKO_DATA;
                CK_BBOOL yes = CK_TRUE;
                const char label[] = "second look";
                CK_ATTRIBUTE templ[] = {{CKA_CLASS, &data, sizeof data},
                                        {CKA_TOKEN, &yes, sizeof yes},
                                        {CKA_LABEL, const_cast<char *>(label), sizeof label - 1}};
                CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
                EXPECT_NE(tc_functionList()->C_CreateObject(tc_sessionHandle(), templ, 3, &made), CKR_OK);
                err = 119;
                return 0;
            },
            &err);
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(cert_.call("RenameLabel", {Value::Long(ref_), Value::Str("Second Look Anchor"),
                                         Value::Str(TNDCKIBuiltinAnchors[0].label)})
                  .values,
              (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
}

using BeforeSet = tndcert_test::SeamBefore<&CK_FUNCTION_LIST::C_SetAttributeValue>;

const std::string kTestCALabel = "Tandor Orvane User Test CA";
const std::vector<std::string> kDone = {"  boolean true", "  long 0"};

// A write of an object's value: the test CA's serial, written back after
// its signature.
bool writes_a_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return count == 1 && templ[0].type == CKA_VALUE;
}

// While this process makes the test CA, another (on a lock file put in
// place of this one's) gives a built-in CA's certificate the test CA's
// label between this process's look for a CA and its write of the serial.
// The write is refused and the change undone; looking again finds a CA
// there (40).  The token files, read by the independent checker, show the
// other's certificate under that label and no key copy.
TEST_F(TndCertLabels, ATestCAAnotherProcessOvertookLooksAgainAndFindsTheLabelTaken) {
    const TNDCKIAnchorData &anchor = TNDCKIBuiltinAnchors[std::size(TNDCKIBuiltinAnchors) - 1];
    const Bytes der(anchor.der, anchor.der + anchor.length);
    std::vector<std::string> theirs;
    Reply made;
    {
        tndcert_test::FunctionListOverride override;
        BeforeSet::arm(
            override,
            [&] { theirs = tndcert_test::run_on_a_replaced_lock(token_dir_->path(), ref_,
                                                                {rename_request(anchor.label, kTestCALabel)}); },
            writes_a_value);
        made = cert_.call("GenerateTestCA", {Value::Long(ref_), Value::Octets("test CA password")});
    }
    ASSERT_TRUE(BeforeSet::ran()) << "no serial written";
    EXPECT_EQ(tndcert_test::last_reply(theirs, 2), kDone);
    EXPECT_EQ(made.values, (std::vector<Value>{Value::Bool(false), Value::Long(40)}));
    EXPECT_EQ(stored_labels(CKO_CERTIFICATE, der), Labels{kTestCALabel});
    const Labels data = stored_labels(CKO_DATA);
    EXPECT_EQ(std::count(data.begin(), data.end(), kTestCALabel), 0) << "a key copy stayed";
    EXPECT_EQ(
        cert_.call("RenameLabel", {Value::Long(ref_), Value::Str(kTestCALabel), Value::Str(anchor.label)}).values,
        (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
}

// While this process issues a certificate of the test CA into the token,
// another gives its own key and certificate the label, between this
// process's making of the key (in memory, not yet committed) and its write
// of the serial.  The change is refused and looks again: the label is taken
// (39), the other's pair stays, and nothing of this process's change is on
// the token.
TEST_F(TndCertLabels, AnIssueAnotherProcessOvertookLooksAgainAndFindsTheLabelTaken) {
    const std::string password = "issuing CA password";
    ASSERT_EQ(cert_.call("GenerateTestCA", {Value::Long(ref_), Value::Octets(password)}).values,
              (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EVP_PKEY *key = fixtures_->key("user");
    ASSERT_NE(key, nullptr);
    (void)create_private_key("Issue Theirs", key);
    (void)create_cert_object("Issue Theirs", fixtures_->cert("user"), key_id_of(key));
    EVP_PKEY_free(key);
    std::vector<Value> args = {Value::Long(ref_), Value::Octets(password)};
    for (const char *member : {"Issued", "", "", "Issue Org", "", "Issue Town", "", "DE", "ignored", "", ""})
        args.push_back(Value::Str(member));
    for (const Value &v : {Value::Str("Issue Label"), Value::Long(1024), Value::Long(12), Value::Long(1)})
        args.push_back(v);
    std::vector<std::string> theirs;
    Reply issued;
    {
        tndcert_test::FunctionListOverride override;
        BeforeSet::arm(
            override,
            [&] {
                theirs = tndcert_test::run_on_a_replaced_lock(
                    token_dir_->path(), ref_,
                    {rename_request("Issue Theirs", "Issue Label")});
            },
            writes_a_value);
        issued = cert_.call("GenerateAndSaveCertSignedByTestCA", args);
    }
    ASSERT_TRUE(BeforeSet::ran()) << "no serial written";
    EXPECT_EQ(tndcert_test::last_reply(theirs, 2), kDone);
    EXPECT_EQ(issued.values, (std::vector<Value>{Value::Bool(false), Value::Long(39)}));
    EXPECT_EQ(stored_labels(CKO_CERTIFICATE, fixtures_->cert("user")), Labels{"Issue Label"});
    const Labels keys = stored_labels(CKO_PRIVATE_KEY);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Issue Label"), 1);
    const std::vector<Value> done = {Value::Bool(true), Value::Long(0)};
    EXPECT_EQ(cert_.call("DeleteCertAndPrivateKey", {Value::Long(ref_), Value::Str("Issue Label")}).values, done);
    EXPECT_EQ(cert_.call("RemoveTestCA", {Value::Long(ref_), Value::Octets(password)}).values, done);
}

TEST_F(TndCertLabels, UntrustedCAIsListedAsCAOnly) {
    const std::string label = anchors(true).front();
    auto modify = [&](int32_t trust) {
        return cert_.call("ModifyCATrustInfo", {Value::Long(ref_), Value::Str(label), Value::Long(trust)}).values;
    };
    ASSERT_EQ(modify(2), (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    Labels expected = anchors(true);
    expected.erase(expected.begin());
    EXPECT_EQ(list("GetTrustedCAs").labels, expected);
    EXPECT_EQ(list("GetCACertificates").labels, anchors(false));
    ASSERT_EQ(modify(1), (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EXPECT_EQ(list("GetTrustedCAs").labels, anchors(true));
}

}  // namespace
