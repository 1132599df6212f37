// ImportPKCS12CertAndKey through the registrar and dispatch, with PFX files
// written by the openssl command line.
#include "commit_stop.h"
#include "pkcs12_support.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace certops_test;
using namespace pkcs12_test;

// The reply of one import, taken apart by import_pfx. The defaults stand when the reply has the
// wrong shape: not ok, no labels, and an err that the success checks cannot mistake for 0.
struct Imported {
    bool ok = false;
    std::vector<std::string> labels;
    int32_t err = -1;
};

// Sends the import and splits its reply, which is a boolean, a count, one value per label and the
// error code last. Two labels give five values: [true, 2, label, label, 0]. A refusal gives three,
// so the labels stay empty. Integrity and privacy passwords are separate because the first belongs
// to the MAC and the second to the encrypted contents; most callers pass the same text twice.
Imported import_pfx(const Bytes &pfx, const std::string &integrity, const std::string &privacy,
                    bool exportable = true) {
    // The iterator range keeps the zero bytes of the DER; building the string from a C pointer
    // would cut the file at the first one.
    Reply r = call("ImportPKCS12CertAndKey",
                   {Value::Long(token_context()), Value::Octets(std::string(pfx.begin(), pfx.end())),
                    Value::Bool(exportable), Value::Bool(false), Value::Octets(integrity), Value::Octets(privacy)});
    Imported out;
    EXPECT_EQ(r.status, 0);
    // The size and the first two types are checked before anything is read by position.
    // ADD_FAILURE marks the test failed without leaving it, so the default result goes back to the
    // caller.
    if (r.values.size() < 3 || r.values[0].type != ORV_T_BOOLEAN || r.values[1].type != ORV_T_ULONG) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return out;
    }
    out.ok = r.values[0].integer != 0;
    // Labels start at index 2, and i + 1 < size stops before the error code: with five values i
    // takes 2 and 3.
    for (size_t i = 2; i + 1 < r.values.size(); ++i) out.labels.push_back(r.values[i].bytes);
    out.err = static_cast<int32_t>(r.values.back().integer);
    return out;
}

// Each test makes certificates under names of its own, and refusals are judged by comparing
// token_state() before and after, so objects that another test left on the token do not matter.
class TndCertPkcs12Import : public qeltest::SharedSetUpTest<TndCertPkcs12Import> {
public:
    static void PrepareSuite() { start_store(); }

protected:
    // Holds the files of the openssl runs: what a script passed to run() writes is read back by
    // name with read().
    OpensslWork work_;
};

// The key takes its certificate's friendly name and subject although
// openssl writes the certificate bag first; the CA of the chain comes in
// under its own name; a second import finds everything present.
TEST_F(TndCertPkcs12Import, OpensslPfxImportsWithFriendlyNamesAndAKeyThatSigns) {
    // The second case spells out the ciphers and the MAC digest, so it does not depend on what
    // openssl picks by default under -legacy.
    struct Case {
        const char *name;
        const char *options;
    } cases[] = {
        {"legacy", "-legacy"},
        {"des rc2", "-legacy -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-RC2-40 -macalg sha1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own labels on the token: "legacy" gives leaf_a and leaf_a_root, "des
        // rc2" gives leaf_b and leaf_b_root.
        const std::string leaf = std::string("leaf_") + (c.name[0] == 'l' ? "a" : "b");
        const std::string root = leaf + "_root";
        ASSERT_EQ(work_.run("root " + root + " '/O=Import Root/CN=" + root + "'\n"
                            "issue " + leaf + " '/O=Import/CN=" + leaf + "' " + root + " v3_leaf 7\n"
                            "openssl pkcs12 -export " + c.options + " -in " + leaf + ".pem -inkey " + leaf +
                            ".key -certfile " + root + ".pem -name '" + leaf + " key' -caname '" + root +
                            " CA' -passout pass:secret -out " + leaf + ".p12"),
                  0);
        const Bytes pfx = work_.read(leaf + ".p12");
        Imported first = import_pfx(pfx, "secret", "secret");
        ASSERT_TRUE(first.ok) << first.err;
        EXPECT_EQ(first.err, 0);
        // The file holds three objects, two certificates and a key, yet two labels come back: the
        // key carries the label of its certificate.
        EXPECT_EQ(first.labels, (std::vector<std::string>{leaf + " key", root + " CA"}));

        const std::vector<std::string> users = sorted_labels("GetUserCertificates");
        EXPECT_NE(std::find(users.begin(), users.end(), leaf + " key"), users.end());
        const std::vector<std::string> cas = sorted_labels("GetCACertificates");
        EXPECT_NE(std::find(cas.begin(), cas.end(), root + " CA"), cas.end());

        const CK_OBJECT_HANDLE key = private_key(leaf + " key");
        ASSERT_NE(key, CK_INVALID_HANDLE);
        EXPECT_EQ(attribute(key, CKA_SUBJECT), attribute(certificate(leaf + " key"), CKA_SUBJECT));
        // CK_BBOOL is one byte, hence a vector of one element. The braces matter: Bytes(CK_FALSE)
        // would be an empty vector, which is also what attribute() gives for an unreadable
        // attribute.
        EXPECT_EQ(attribute(key, CKA_SENSITIVE), Bytes{CK_FALSE});
        EXPECT_EQ(attribute(key, CKA_EXTRACTABLE), Bytes{CK_TRUE});
        expect_key_signs(work_, key, work_.file(leaf + ".pem"));

        // Taken after the first import, so the comparison below shows both that the repeat adds
        // nothing and that its false answer does not remove what was there before.
        const std::vector<std::string> before = token_state();
        Imported again = import_pfx(pfx, "secret", "secret");
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.err, 35);
        EXPECT_EQ(token_state(), before);
    }
}

// Refused files leave the token exactly as it was.
TEST_F(TndCertPkcs12Import, RefusedPfxInstallsNothing) {
    // Every file is made from the same certificate and key and departs from legacy.p12 in its
    // protection. $common is left unquoted so that the shell splits it into separate options. With
    // -certpbe NONE the certificates lie in a plain safe while the key stays encrypted.
    ASSERT_EQ(work_.run("root refuse_root '/O=Refuse Root/CN=refuse_root'\n"
                        "issue refuse '/O=Refuse/CN=refuse' refuse_root v3_leaf 9\n"
                        "common='-in refuse.pem -inkey refuse.key -certfile refuse_root.pem -name refused'\n"
                        "openssl pkcs12 -export -legacy $common -passout pass:secret -out legacy.p12\n"
                        "openssl pkcs12 -export -legacy $common -nomac -passout pass:secret -out nomac.p12\n"
                        "openssl pkcs12 -export $common -passout pass:secret -out modern.p12\n"
                        "openssl pkcs12 -export -legacy -macalg sha1 -certpbe AES-256-CBC $common "
                        "-passout pass:secret -out pbes2.p12\n"
                        // -iter sets both counts; -nomaciter puts the MAC's back to 1 and
                        // -noiter the encryption's.
                        "openssl pkcs12 -export -legacy -iter 1000001 -nomaciter $common -passout pass:secret "
                        "-out slow.p12\n"
                        "openssl pkcs12 -export -legacy -iter 1000001 -nomaciter -certpbe NONE $common "
                        "-passout pass:secret -out slowkey.p12\n"
                        "openssl pkcs12 -export -legacy -iter 1000001 -noiter $common -passout pass:secret "
                        "-out slowmac.p12\n"
                        "openssl pkcs12 -export -legacy -certpbe NONE $common -passout pass:secret -out clear.p12"),
              0);
    // The MacData closes the file, so the digest is found by counting back: 4 bytes of count, 10
    // of salt with its header, then one more. In a file of 2000 bytes that is index 1985. Flipping
    // a bit there leaves all lengths intact, so the file still parses and just the MAC comparison
    // fails.
    Bytes tampered = work_.read("legacy.p12");
    // The MAC's 20 bytes end before the 8-byte salt (04 08 ...) and the
    // count (02 02 08 00).
    tampered[tampered.size() - 4 - 10 - 1] ^= 0x01;
    // The extra byte lies outside the outer SEQUENCE and the MAC does not cover it, so the refusal
    // comes from the structure.
    Bytes trailing = work_.read("legacy.p12");
    trailing.push_back(0);

    struct Case {
        const char *name;
        Bytes pfx;
        std::string integrity, privacy;
        int32_t err;
        int32_t or_err = -1;  // a wrong key may end in valid padding, then the bytes do not decode
    } cases[] = {
        {"tampered MAC", tampered, "secret", "secret", 50},
        {"stripped MAC", work_.read("nomac.p12"), "secret", "secret", 212},
        {"wrong password", work_.read("legacy.p12"), "Secret", "Secret", 50},
        {"trailing byte", trailing, "secret", "secret", 206},
        {"openssl 3 default", work_.read("modern.p12"), "secret", "secret", 212},
        {"PBES2 safe", work_.read("pbes2.p12"), "secret", "secret", 47},
        // Counts above 1,000,000: of the encrypted safe, of the shrouded key
        // after the plain safe's certificates went in, and of the MAC.
        {"iteration count", work_.read("slow.p12"), "secret", "secret", 53},
        {"key iteration count", work_.read("slowkey.p12"), "secret", "secret", 53},
        {"MAC iteration count", work_.read("slowmac.p12"), "secret", "secret", 53},
        {"empty privacy password", work_.read("legacy.p12"), "secret", "", 25},
        // The certificates of the plain safe go in first; the shrouded key
        // does not decrypt, and they go out again.
        {"wrong privacy password", work_.read("clear.p12"), "secret", "other", 399, 206},
    };
    for (const Case &c : cases) {
        // Taken anew for each case, so that a leftover of one refusal is not blamed on the next.
        const std::vector<std::string> before = token_state();
        Imported r = import_pfx(c.pfx, c.integrity, c.privacy);
        EXPECT_FALSE(r.ok) << c.name;
        // About one wrong key in 256 decrypts to a last byte that passes as padding, and openssl
        // salts each run afresh, so the last case may end either way. For the others or_err stays
        // -1.
        EXPECT_TRUE(r.err == c.err || r.err == c.or_err) << c.name << ": " << r.err;
        EXPECT_TRUE(r.labels.empty()) << c.name;
        EXPECT_EQ(token_state(), before) << c.name;
    }
    // The same file goes in with the right password.
    Imported good = import_pfx(work_.read("clear.p12"), "secret", "secret");
    EXPECT_TRUE(good.ok) << good.err;
}

TEST_F(TndCertPkcs12Import, KeysOfANotExportableImportAreSensitive) {
    ASSERT_EQ(work_.run("root locked '/O=Locked/CN=locked'\n"
                        "openssl pkcs12 -export -legacy -in locked.pem -inkey locked.key -name locked "
                        "-passout pass:pw -out locked.p12"),
              0);
    // The self-signed certificate serves as the key's own, so one file with no CA is enough; the
    // last argument turns exportable off.
    Imported r = import_pfx(work_.read("locked.p12"), "pw", "pw", false);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.labels, std::vector<std::string>{"locked"});
    const CK_OBJECT_HANDLE key = private_key("locked");
    EXPECT_EQ(attribute(key, CKA_SENSITIVE), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(key, CKA_EXTRACTABLE), Bytes{CK_FALSE});
}

TEST_F(TndCertPkcs12Import, StaleReferenceIsRefused) {
    // The reference is off by one and the data is no PFX either. Code 1 instead of a parse error
    // shows that the reference is checked first.
    Reply r = call("ImportPKCS12CertAndKey", {Value::Long(token_context() + 1), Value::Octets("x"), Value::Bool(true),
                                              Value::Bool(false), Value::Octets("a"), Value::Octets("a")});
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Bool(false), Value::Count(0), Value::Long(1)}))
        << qeltest::describe(r.values);
}

}  // namespace
