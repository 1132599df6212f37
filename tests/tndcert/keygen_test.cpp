// RSA key pairs and certificate requests through the registrar and
// dispatch, on a fresh token in a scratch folder for the suite; requests
// are checked with the openssl command line and libcrypto.
#include "orb_call.h"
#include "shell.h"
#include "tcengine.h"
#include "tctoken.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include "store_suite.h"

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;
using Bytes = std::vector<uint8_t>;


// The eleven members of a CERTREQINFO, in IDL order.
struct Details {
    // The defaults pass every detail rule, so a test can change one member and put the outcome
    // down to that change alone.
    std::string CommonName = "Key Test Server", UserID = "SN-0042", EmailID = "admin@example.test",
                Org = "Example Org", OrgUnit = "Unit (1)", Locality = "Some Town", State = "Some State",
                Country = "DE", ReqName = "ignored", SvrAdmn = "Webmaster Name", Phone = "+49 30 1234";
    std::vector<Value> values() const {
        std::vector<Value> out;
        // Arguments go by position, so this order, not the order of declaration, decides which
        // member a value reaches. A new member has to be added here as well as above.
        for (const std::string *m : {&CommonName, &UserID, &EmailID, &Org, &OrgUnit, &Locality, &State, &Country,
                                     &ReqName, &SvrAdmn, &Phone})
            out.push_back(Value::Str(*m));
        return out;
    }
};

// The reply to a certificate request. The err of -1 matches no code the tests expect, so a reply
// that could not be read passes neither as success nor as an expected refusal.
struct Outcome {
    bool ok = false;
    std::string text;
    int32_t err = -1;
};

// Reads a reply of exactly three values: result, request text, error code. Any other shape adds a
// test failure that prints the values and returns the defaults, so callers never index past the
// end.
Outcome parse_request(const Reply &reply) {
    Outcome out;
    // EXPECT rather than ASSERT, because googletest's fatal assertions only compile in functions
    // that return void.
    EXPECT_EQ(reply.status, 0);
    const std::vector<Value> &v = reply.values;
    if (v.size() != 3 || v[0].type != ORV_T_BOOLEAN || v[1].type != ORV_T_STRING) {
        ADD_FAILURE() << qeltest::describe(v);
        return out;
    }
    out.ok = v[0].integer != 0;
    out.text = v[1].bytes;
    out.err = static_cast<int32_t>(v[2].integer);
    return out;
}

// Searches the token directly through PKCS #11 rather than through the service, so a test sees
// what was really stored. At most four handles come back, which is enough to tell none, one and
// duplicates apart.
std::vector<CK_OBJECT_HANDLE> private_keys_by_label(const std::string &label) {
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &key_class, sizeof key_class},
                            {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
    // Held until return, so the three steps of the search run on the shared session under one
    // lock.
    TcEngineLock lock;
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(f->C_FindObjectsInit(tc_sessionHandle(), templ, 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(tc_sessionHandle(), found, 4, &count), CKR_OK);
    // A session can have only one search open. Without this call the next C_FindObjectsInit on the
    // session would fail.
    f->C_FindObjectsFinal(tc_sessionHandle());
    return std::vector<CK_OBJECT_HANDLE>(found, found + count);
}

// Reads an attribute of unknown length in two calls: with a null pValue the first only reports the
// length, and the second fills a buffer of that size.
Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    TcEngineLock lock;
    CK_ATTRIBUTE a = {type, nullptr, 0};
    EXPECT_EQ(tc_functionList()->C_GetAttributeValue(tc_sessionHandle(), object, &a, 1), CKR_OK);
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(tc_functionList()->C_GetAttributeValue(tc_sessionHandle(), object, &a, 1), CKR_OK);
    return value;
}

// The PEM block of a request text.
std::string pem_block(const std::string &text) {
    // Drops the readable header lines and keeps everything from the BEGIN line to the end of the
    // text. Without that line the result is empty, which subject_of then reports as a request that
    // does not parse.
    const size_t begin = text.find("-----BEGIN NEW CERTIFICATE REQUEST-----");
    return begin == std::string::npos ? std::string() : text.substr(begin);
}

// Subject attributes of the request as {short name, string type, value}.
struct NameEntry {
    std::string name;
    // The ASN.1 string tag, such as V_ASN1_IA5STRING, so that a right value in the wrong encoding
    // still counts as a difference.
    int type;
    std::string value;
    bool operator==(const NameEntry &o) const { return name == o.name && type == o.type && value == o.value; }
};

// Decodes the request with libcrypto and lists its subject entries in encoded order, so comparing
// two lists also checks the order.
std::vector<NameEntry> subject_of(const std::string &pem) {
    std::vector<NameEntry> out;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    // The parsed request holds its own data, so the BIO can go before the result is checked, on
    // success and failure alike.
    BIO_free(bio);
    EXPECT_NE(req, nullptr);
    if (!req) return out;
    const X509_NAME *name = X509_REQ_get_subject_name(req);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(e);
        // Name and value are copied into strings here because the entries belong to req and go
        // with it below. The length is passed explicitly, as ASN.1 data may hold zero bytes.
        out.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))), ASN1_STRING_type(data),
                       std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                                   static_cast<size_t>(ASN1_STRING_length(data)))});
    }
    X509_REQ_free(req);
    return out;
}

// The token and its log last for the whole suite, so keys made by one test are still there in the
// next. Each successful request therefore needs a label of its own; a label in use is answered
// with 39.
class TndCertKeyGen : public tndcert_test::StoreSuite<TndCertKeyGen> {
protected:

    // Sends reference, key size, label and then the eleven details. A ref of 0 stands for the
    // suite's own reference, so 0 itself cannot be tested through this helper.
    Outcome request(const std::string &label, const Details &details, int32_t bits = 512, int32_t ref = 0) const {
        std::vector<Value> args = {Value::Long(ref ? ref : ref_), Value::Long(bits), Value::Str(label)};
        for (const Value &v : details.values()) args.push_back(v);
        return parse_request(cert_.call("GenCertRequest", args));
    }
    Outcome request_sensitive(const std::string &label, bool sensitive, const Details &details) const {
        // This form of the operation takes the sensitive flag between the key size and the label.
        std::vector<Value> args = {Value::Long(ref_), Value::Long(512), Value::Bool(sensitive), Value::Str(label)};
        for (const Value &v : details.values()) args.push_back(v);
        return parse_request(cert_.call("GenCertRequest__1", args));
    }
    // Lines of TNDCERT.LOG (in the token folder, the working folder) that
    // begin with text.
    static size_t count_in_log(const std::string &text) {
        const Bytes log = qeltest::read_file(token_dir_->file("TNDCERT.LOG"));
        const std::string all(log.begin(), log.end());
        size_t count = 0;
        // Searching for the line break plus the text counts only line beginnings, and the first
        // line, which has no break before it, is added below. For the log "ab\nab\n" and the text
        // "ab" the loop finds one and the last line adds the other, giving 2.
        for (size_t at = 0; (at = all.find("\n" + text, at)) != std::string::npos; ++at) ++count;
        return count + (all.rfind(text, 0) == 0 ? 1 : 0);
    }
    std::vector<std::string> private_key_labels() const {
        Reply r = cert_.call("GetPrivateKeys", {Value::Long(ref_)});
        std::vector<std::string> labels;
        // The labels stand between two leading values and one trailing value. In a reply of five
        // values, indexes 2 and 3 are labels.
        for (size_t i = 2; i + 1 < r.values.size(); ++i) labels.push_back(r.values[i].bytes);
        return labels;
    }
    // openssl's verdict on the request's PEM block, and its key identifier.
    int openssl_verify(const std::string &text) const {
        qeltest::write_file(work_.file("req.pem"), pem_block(text));
        return work_.run("openssl req -in req.pem -verify -noout >/dev/null 2>&1");
    }
    Bytes openssl_key_id(const std::string &text) const {
        qeltest::write_file(work_.file("req.pem"), pem_block(text));
        // Takes the public key out of the request, writes it as DER and hashes that with SHA-1,
        // giving the 20 bytes expected as the private key's CKA_ID.
        EXPECT_EQ(work_.run("openssl req -in req.pem -noout -pubkey 2>/dev/null | openssl pkey -pubin -outform DER "
                            "2>/dev/null | openssl dgst -sha1 -binary > id.bin"),
                  0);
        return qeltest::read_file(work_.file("id.bin"));
    }

    // googletest builds a new fixture object for each test, so this folder is per test, unlike the
    // token. Within a test, req.pem is overwritten by each check.
    qeltest::ScratchDir work_;
};

// Both forms of the operation answer 998 with a valid reference and 1 with an invalid one, so the
// reference is judged before the refusal. Neither leaves a key behind.
TEST_F(TndCertKeyGen, GenerateKeyPairIsNotOffered) {
    for (const char *op : {"GenerateKeyPair", "GenerateKeyPair__1"}) {
        for (int32_t ref : {ref_, ref_ + 1}) {
            std::vector<Value> args = {Value::Long(ref), Value::Long(512)};
            if (std::string(op) == "GenerateKeyPair__1") args.push_back(Value::Bool(false));
            args.push_back(Value::Str("never made"));
            Reply r = cert_.call(op, args);
            EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(false), Value::Long(ref == ref_ ? 998 : 1)}))
                << op << " " << qeltest::describe(r.values);
        }
    }
    EXPECT_TRUE(private_keys_by_label("never made").empty());
}

// Follows one request from its text to the stored key: header, armour, signature, subject, then
// the key's attributes, and last a second request for the same label.
TEST_F(TndCertKeyGen, RequestVerifiesNamesTheSubjectAndLeavesItsKey) {
    const Details d;
    const Outcome out = request("server key", d);
    ASSERT_TRUE(out.ok) << out.err;
    EXPECT_EQ(out.err, 0);

    const std::string header =
        "Webmaster: Webmaster Name\nPhone: +49 30 1234\nServer: Tandor Server\n\n\nCommon-name: Key Test Server\n"
        "Serial Number: SN-0042\nEmail: admin@example.test\nOrganization Unit: Unit (1)\nOrganization: Example "
        "Org\nLocality: Some Town\nState: Some State\nCountry: DE\n\n\n\n-----BEGIN NEW CERTIFICATE REQUEST-----\n";
    EXPECT_EQ(out.text.substr(0, header.size()), header);
    // The END line with its line break is 38 characters long. On a shorter text the subtraction
    // below would wrap round and substr would throw, so the test stops here first.
    ASSERT_GE(out.text.size(), 40u);
    EXPECT_EQ(out.text.substr(out.text.size() - 38), "-----END NEW CERTIFICATE REQUEST-----\n");
    EXPECT_EQ(openssl_verify(out.text), 0) << out.text;

    // The email address is an IA5String because PrintableString has no at sign. Webmaster and
    // phone appear only in the header, and ReqName in neither place.
    const std::vector<NameEntry> expected = {
        {"C", V_ASN1_PRINTABLESTRING, "DE"},
        {"ST", V_ASN1_PRINTABLESTRING, "Some State"},
        {"L", V_ASN1_PRINTABLESTRING, "Some Town"},
        {"O", V_ASN1_PRINTABLESTRING, "Example Org"},
        {"OU", V_ASN1_PRINTABLESTRING, "Unit (1)"},
        {"CN", V_ASN1_PRINTABLESTRING, "Key Test Server"},
        {"emailAddress", V_ASN1_IA5STRING, "admin@example.test"},
        {"serialNumber", V_ASN1_PRINTABLESTRING, "SN-0042"},
    };
    EXPECT_EQ(subject_of(pem_block(out.text)), expected);
    qeltest::write_file(work_.file("req.pem"), pem_block(out.text));
    EXPECT_NE(work_.capture("openssl req -in req.pem -noout -subject").find("CN = Key Test Server"),
              std::string::npos);

    const std::vector<std::string> keys = private_key_labels();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "server key"), keys.end());
    const std::vector<CK_OBJECT_HANDLE> objects = private_keys_by_label("server key");
    ASSERT_EQ(objects.size(), 1u);
    // Ties the stored key to this very request: its identifier must be the hash of the public key
    // inside the request.
    EXPECT_EQ(attribute(objects[0], CKA_ID), openssl_key_id(out.text));
    EXPECT_EQ(attribute(objects[0], CKA_SENSITIVE), Bytes{CK_FALSE});
    EXPECT_EQ(attribute(objects[0], CKA_EXTRACTABLE), Bytes{CK_TRUE});
    const std::string subject = "subject not set yet.";
    // The placeholder subject is stored with its terminating zero, hence the + 1: 20 characters
    // make 21 bytes.
    EXPECT_EQ(attribute(objects[0], CKA_SUBJECT), Bytes(subject.c_str(), subject.c_str() + subject.size() + 1));

    // The label is now taken, and that is said first.
    Details bad = d;
    bad.Org = "Smith & Sons";
    // On a free label this organisation gives 45 for its ampersand. Getting 39 shows that the
    // label is looked at before the details.
    EXPECT_EQ(request("server key", bad).err, 39);
    const Outcome again = request("server key", d);
    EXPECT_EQ(again.err, 39);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.text, "");
    EXPECT_EQ(private_keys_by_label("server key").size(), 1u);
}

TEST_F(TndCertKeyGen, SensitiveFlagMakesAnUnextractableKey) {
    for (bool sensitive : {true, false}) {
        const std::string label = sensitive ? "sensitive key" : "plain key";
        const Outcome out = request_sensitive(label, sensitive, Details());
        ASSERT_TRUE(out.ok) << out.err;
        EXPECT_EQ(openssl_verify(out.text), 0);
        const std::vector<CK_OBJECT_HANDLE> objects = private_keys_by_label(label);
        ASSERT_EQ(objects.size(), 1u);
        // Typed constants keep the conditional below a CK_BBOOL. With the CK_TRUE and CK_FALSE
        // macros it would be a non-constant int, which braces may not narrow to a byte.
        const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        EXPECT_EQ(attribute(objects[0], CKA_SENSITIVE), Bytes{sensitive ? yes : no});
        EXPECT_EQ(attribute(objects[0], CKA_EXTRACTABLE), Bytes{sensitive ? no : yes});
    }
}

// Error 38 stands for a missing or overlong member and 45 for a character that is not allowed.
// Each case changes the valid defaults and checks the answer, the key on the token and the log
// together.
TEST_F(TndCertKeyGen, DetailRulesAndCharacterSet) {
    struct Case {
        const char *reason;
        void (*change)(Details &);
        int32_t err;
    };
    // The pairs mark the limits: a common name of 64 passes and one of 65 fails; locality alone is
    // enough, but one of country, state and locality must be there. Webmaster may hold an umlaut,
    // which locality may not, yet line breaks are refused there too, since they could start a line
    // that reads as another header line or as armour.
    const Case cases[] = {
        {"three-letter country", [](Details &d) { d.Country = "DEU"; }, 38},
        {"no country, state or locality", [](Details &d) { d.Country = d.State = d.Locality = ""; }, 38},
        {"common name of 65", [](Details &d) { d.CommonName = std::string(65, 'c'); }, 38},
        {"no common name", [](Details &d) { d.CommonName = ""; }, 38},
        {"no organisation", [](Details &d) { d.Org = ""; }, 38},
        {"unit of 65", [](Details &d) { d.OrgUnit = std::string(65, 'u'); }, 38},
        {"state of 129", [](Details &d) { d.State = std::string(129, 's'); }, 38},
        {"email of 129", [](Details &d) { d.EmailID = std::string(129, 'e'); }, 38},
        {"ampersand in organisation", [](Details &d) { d.Org = "Smith & Sons"; }, 45},
        {"at sign in user id", [](Details &d) { d.UserID = "a@b"; }, 45},
        {"umlaut in locality", [](Details &d) { d.Locality = "M\xc3\xbcnchen"; }, 45},
        {"umlaut in email", [](Details &d) { d.EmailID = "m\xc3\xbcller@example.test"; }, 45},
        {"line break in email", [](Details &d) { d.EmailID = "a@b\r\nEmail: forged"; }, 45},
        {"armour in webmaster",
         [](Details &d) { d.SvrAdmn = "x\n-----END NEW CERTIFICATE REQUEST-----\n"; }, 45},
        {"tab in phone", [](Details &d) { d.Phone = "+49\t30"; }, 45},
        {"escape in phone", [](Details &d) { d.Phone = "\x1b[2J"; }, 45},
        {"umlaut in webmaster", [](Details &d) { d.SvrAdmn = "J\xc3\xbcrgen"; }, 0},
        {"at sign in email", [](Details &d) { d.EmailID = "first.last@example.test"; }, 0},
        {"only locality", [](Details &d) { d.Country = d.State = ""; }, 0},
        {"common name of 64", [](Details &d) { d.CommonName = std::string(64, 'c'); }, 0},
        {"equals and apostrophe", [](Details &d) { d.Org = "O'Neil = Co"; }, 0},
        {"all optional members empty",
         [](Details &d) { d.UserID = d.EmailID = d.OrgUnit = d.State = d.Country = d.SvrAdmn = d.Phone = ""; }, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        Details d;
        c.change(d);
        // Accepted cases leave their key on the token, so a shared label would turn later results
        // into 39.
        const std::string label = "rules " + std::to_string(n++);
        // The log already holds lines from earlier requests, so only the difference across this
        // request tells whether key generation began.
        const size_t keys_made = count_in_log("tc_generateRSAKeyPair start ...");
        const Outcome out = request(label, d);
        EXPECT_EQ(out.err, c.err) << c.reason;
        EXPECT_EQ(out.ok, c.err == 0) << c.reason;
        EXPECT_EQ(private_keys_by_label(label).size(), c.err == 0 ? 1u : 0u) << c.reason;
        if (c.err != 0) {
            EXPECT_EQ(out.text, "") << c.reason;
            EXPECT_EQ(count_in_log("tc_generateRSAKeyPair start ..."), keys_made) << c.reason << ": no key was made";
            continue;
        }
        EXPECT_EQ(count_in_log("tc_generateRSAKeyPair start ..."), keys_made + 1) << c.reason;
        EXPECT_EQ(openssl_verify(out.text), 0) << c.reason;
        EXPECT_NE(out.text.find("Common-name: " + d.CommonName + "\n"), std::string::npos) << c.reason;
        // Only the last case empties the webmaster. It shows that the header keeps a line for each
        // empty member instead of leaving it out.
        if (d.SvrAdmn.empty()) {
            EXPECT_EQ(out.text.substr(0, out.text.find("-----BEGIN")),
                      "Webmaster: \nPhone: \nServer: Tandor Server\n\n\nCommon-name: Key Test Server\n"
                      "Serial Number: \nEmail: \nOrganization Unit: \nOrganization: Example Org\n"
                      "Locality: Some Town\nState: \nCountry: \n\n\n\n")
                << c.reason;
        }
        // Empty members get no subject entry. The defaults give 8; with only locality kept of the
        // three places it is 6, and with all optional members empty 3: locality, organisation and
        // common name.
        size_t expected_entries = 0;
        for (const std::string *m : {&d.Country, &d.State, &d.Locality, &d.Org, &d.OrgUnit, &d.CommonName,
                                     &d.EmailID, &d.UserID})
            expected_entries += m->empty() ? 0 : 1;
        EXPECT_EQ(subject_of(pem_block(out.text)).size(), expected_entries) << c.reason;
    }
}

TEST_F(TndCertKeyGen, KeySizes) {
    Reply max = cert_.call("GetMaxRSAKeySize", {Value::Long(ref_)});
    ASSERT_EQ(max.values.size(), 3u);
    ASSERT_EQ(max.values[0], Value::Bool(true)) << qeltest::describe(max.values);
    // Read from the token rather than fixed here, so the sizes follow the policy: a maximum of
    // 1024 would try 1024 and 2048. A maximum of 4096 would clash with the 8192 that is refused
    // below.
    const int32_t policy_max = static_cast<int32_t>(max.values[1].integer);
    // The policy's maximum is not applied: a key twice its size is made too.
    for (int32_t bits : {policy_max, 2 * policy_max}) {
        const std::string label = "large key " + std::to_string(bits);
        const Outcome out = request(label, Details(), bits);
        ASSERT_TRUE(out.ok) << bits << " " << out.err;
        EXPECT_EQ(openssl_verify(out.text), 0);
        qeltest::write_file(work_.file("req.pem"), pem_block(out.text));
        // Looks for the size as openssl prints it, such as "(1024 bit)", to show that the key
        // really has the requested length.
        EXPECT_NE(work_.capture("openssl req -in req.pem -noout -text").find("(" + std::to_string(bits) + " bit)"),
                  std::string::npos);
        EXPECT_EQ(private_keys_by_label(label).size(), 1u);
    }

    // Too small, too large and negative sizes all give 399, with an empty text and no key left
    // under the label.
    for (int32_t bits : {256, 8192, -1}) {
        const std::string label = "size " + std::to_string(bits);
        const Outcome out = request(label, Details(), bits);
        EXPECT_FALSE(out.ok) << bits;
        EXPECT_EQ(out.err, 399) << bits;
        EXPECT_EQ(out.text, "");
        EXPECT_TRUE(private_keys_by_label(label).empty()) << bits;
    }
}

// An unknown reference gives 1 and a valid one without a login gives 26; in both cases the text is
// empty.
TEST_F(TndCertKeyGen, ReferenceAndLogin) {
    const Outcome stale = request("stale ref", Details(), 512, ref_ + 1);
    EXPECT_EQ(stale.err, 1);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.text, "");

    Reply out = cert_.call("Logout", {Value::Long(ref_)});
    ASSERT_EQ(out.values, (std::vector<Value>{Value::Bool(true), Value::Long(0)})) << qeltest::describe(out.values);
    const Outcome logged_out = request("no login", Details());
    EXPECT_EQ(logged_out.err, 26);
    EXPECT_FALSE(logged_out.ok);
    EXPECT_EQ(logged_out.text, "");
    // Logging in comes before the search because PKCS #11 hides private objects from a session
    // without a login, so an empty result would prove nothing. It also gives the shared token back
    // to later tests as they expect it.
    ASSERT_TRUE(login());
    EXPECT_TRUE(private_keys_by_label("no login").empty());
}

}  // namespace
