// The token's object entry points and search, through a real token in a
// scratch folder: template rules, session and login rules, handle order,
// search order and visibility, and that a failed save changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kitcallbacks.h"
#include "pkcs11.h"
#include "shell.h"
#include "tndpkcs11_change.h"
#include "tndpkcs11_object_ep.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"

namespace {

// A template that owns its values.
class Template {
 public:
  // The value goes in as its own bytes, sizeof(CK_ULONG) long. Passing the parameter's address is
  // fine because raw() copies before it returns.
  Template &ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return raw(type, &value, sizeof value);
  }
  Template &boolean(CK_ATTRIBUTE_TYPE type, bool value) {
    // A CK_BBOOL is one byte, so the entry is 1 byte long whatever the size of a C++ bool.
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return raw(type, &b, 1);
  }
  Template &text(CK_ATTRIBUTE_TYPE type, const std::string &value) {
    return raw(type, value.data(), value.size());
  }
  // Appends and never replaces: calling it twice with one type leaves two entries, in call order.
  // Several tests use that to override a helper's template, so Data("x").boolean(CKA_TOKEN, false)
  // holds CKA_TOKEN twice, TRUE first and FALSE last.
  Template &raw(CK_ATTRIBUTE_TYPE type, const void *value, size_t len) {
    const auto *p = static_cast<const uint8_t *>(value);
    values_.emplace_back(p, p + len);
    types_.push_back(type);
    return *this;
  }
  // Builds the C array anew on each call, since its pointers lead into values_: a copied Template
  // would otherwise still point into the one it was copied from. The result holds until the next
  // raw() or data() call or the end of the Template. An empty value becomes a null pointer with
  // length 0, and an empty template a null array to go with a count() of 0.
  CK_ATTRIBUTE *data() {
    attrs_.clear();
    for (size_t i = 0; i < types_.size(); ++i)
      attrs_.push_back({types_[i], values_[i].empty() ? nullptr : values_[i].data(),
                        values_[i].size()});
    return attrs_.empty() ? nullptr : attrs_.data();
  }
  CK_ULONG count() const { return types_.size(); }

 private:
  // types_ and values_ run in parallel: entry i of one belongs to entry i of the other, and raw()
  // is the one place that adds to both.
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<std::vector<uint8_t>> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// The label also goes into the subject and the value, so certificates with different labels differ
// in all three: Cert("A") has "subject of A" and "der of A". CKA_PRIVATE is not given, and such a
// certificate can be created without login.
Template Cert(const std::string &label) {
  Template t;
  t.ulong(CKA_CLASS, CKO_CERTIFICATE).boolean(CKA_TOKEN, true).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  t.text(CKA_LABEL, label).text(CKA_SUBJECT, "subject of " + label).text(CKA_VALUE, "der of " + label);
  return t;
}

// All keys made here share the modulus "modulus", so tests tell them apart by label or handle.
Template PublicKey(const std::string &label) {
  Template t;
  t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).boolean(CKA_TOKEN, true).ulong(CKA_KEY_TYPE, CKK_RSA);
  t.text(CKA_LABEL, label).text(CKA_MODULUS, "modulus").text(CKA_PUBLIC_EXPONENT, "\x01\x00\x01");
  return t;
}

// The modulus is 7 bytes long, which the length checks in GetAttributeValue and CopyObject count
// on. No primes are given, and creating the key needs a login even though CKA_PRIVATE is not in
// the template.
Template PrivateKey(const std::string &label) {
  Template t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).boolean(CKA_TOKEN, true).ulong(CKA_KEY_TYPE, CKK_RSA);
  t.text(CKA_LABEL, label).text(CKA_MODULUS, "modulus").text(CKA_PRIVATE_EXPONENT, "secret");
  return t;
}

// Each data object gets the application "app", which the search test looks for. Creating one needs
// a login, even with CKA_PRIVATE FALSE added.
Template Data(const std::string &label) {
  Template t;
  t.ulong(CKA_CLASS, CKO_DATA).boolean(CKA_TOKEN, true).text(CKA_LABEL, label);
  t.text(CKA_APPLICATION, "app").text(CKA_VALUE, "value of " + label);
  return t;
}

// A hook that returns false makes the commit fail; ignoring the step means the first one reported
// already does so.
bool FailEveryCommit(TNDCKICommitStep, void *) { return false; }

// A template an entry point refuses, and its answer.
struct TemplateCase {
  // Streamed into the failure message, as the checks in a loop share one source line.
  const char *reason;
  // Loops over the cases take them by non-const reference because Template::data() rebuilds its
  // array.
  Template tmpl;
  CK_RV expected;
};

// A loaded token in a scratch folder with one read/write session.
class TokenObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { KitInstallCallbacks(); }

  // The environment variable has to name the scratch folder before the first-use call and
  // C_Initialize, which work on the token there. The first-use call fills both PIN buffers, and
  // Login() relies on the user PIN it leaves. A failed ASSERT here keeps the test body from
  // running, while TearDown still runs.
  void SetUp() override {
    env_.set("TNDPKCS11TOKEN", dir_.path().c_str());
    ASSERT_EQ(TNDCKIFirstUsePINs(soPin_, sizeof soPin_, userPin_, sizeof userPin_), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw_), CKR_OK);
  }

  void TearDown() override {
    // The hook goes first. A test that stopped at a failed ASSERT may have left one installed
    // whose context was a local of the test body, and that local is gone by now.
    TNDCKISetCommitHook(nullptr, nullptr);
    C_Finalize(nullptr);
  }

  // An ASSERT in a helper returns from the helper only, so after a failed login the test body
  // carries on and its own checks fail too.
  void Login() {
    ASSERT_EQ(C_Login(rw_, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(userPin_), std::strlen(userPin_)),
              CKR_OK);
  }

  // Finalises and loads the token again from its files.
  void Reload() {
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // C_Finalize ended the old session, so rw_ must take a new handle. Nobody is logged in
    // afterwards: tests call Login() again before they look for private objects, and find objects
    // by label instead of by their old handles.
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw_), CKR_OK);
  }

  // Takes the template by value so that a temporary can be passed although data() is not const;
  // the copy lives until the call has returned. Session 0 stands for rw_, so a test of handle 0
  // itself has to call C_CreateObject directly.
  CK_RV Create(Template t, CK_OBJECT_HANDLE *h, CK_SESSION_HANDLE s = 0) {
    return C_CreateObject(s ? s : rw_, t.data(), t.count(), h);
  }

  // The check is not fatal: if creation fails the test goes on with handle 0, which the entry
  // points refuse as an object handle.
  CK_OBJECT_HANDLE MustCreate(Template t) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(Create(std::move(t), &h), CKR_OK);
    return h;
  }

  // Runs one whole search: start, ask how many handles there are, fetch exactly that many, end.
  // The closing C_FindObjectsFinal matters, because a search left open would make the next Find()
  // on that session fail with CKR_OPERATION_ACTIVE. An empty template finds every object the
  // session may see.
  std::vector<CK_OBJECT_HANDLE> Find(Template t, CK_SESSION_HANDLE s = 0) {
    if (!s) s = rw_;
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(C_FindObjectsInit(s, t.data(), t.count()), CKR_OK);
    CK_ULONG n = 0;
    // A null array asks for the number of handles still to be fetched and uses none of them up.
    EXPECT_EQ(C_FindObjects(s, nullptr, 0, &n), CKR_OK);
    found.resize(n);
    CK_ULONG got = 0;
    // With nothing found the fetch is skipped and got stays 0, which still equals n.
    if (n) {
      EXPECT_EQ(C_FindObjects(s, found.data(), n, &got), CKR_OK);
    }
    EXPECT_EQ(got, n);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    return found;
  }

  std::string Label(CK_OBJECT_HANDLE h) {
    char buf[128] = {};
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    if (C_GetAttributeValue(rw_, h, &a, 1) != CKR_OK) return "<none>";
    // The token reports the length and the label is taken by it, not by a closing zero byte.
    return std::string(buf, a.ulValueLen);
  }

  std::vector<std::string> Labels(const std::vector<CK_OBJECT_HANDLE> &handles) {
    std::vector<std::string> out;
    for (CK_OBJECT_HANDLE h : handles) out.push_back(Label(h));
    return out;
  }

  // Both files in one byte string, so comparing two results shows a change in either of them.
  qeltest::Bytes Files() {
    qeltest::Bytes all = qeltest::read_file(dir_.file("tndcert.db"));
    qeltest::Bytes key = qeltest::read_file(dir_.file("tndkey.db"));
    all.insert(all.end(), key.begin(), key.end());
    return all;
  }

  // TearDown runs before the members are destroyed, and env_ is destroyed before dir_, so the
  // token is finalised while its folder still stands. Keep this order of declaration.
  qeltest::ScratchDir dir_;
  qeltest::ScopedEnv env_;
  // One byte more than the PIN and zero-filled, so that strlen finds the end.
  char soPin_[TNDCKI_DEFAULT_SO_PIN_LEN + 1] = {};
  char userPin_[TNDCKI_DEFAULT_USER_PIN_LEN + 1] = {};
  CK_SESSION_HANDLE rw_ = 0;
};

// Each template is wrong in one way, and the answer tells the ways apart: a missing attribute is
// CKR_TEMPLATE_INCOMPLETE, a badly formed value CKR_ATTRIBUTE_VALUE_INVALID, and a well-formed
// request the token does not support CKR_FUNCTION_FAILED. The login comes first so that
// CKR_USER_NOT_LOGGED_IN cannot hide these answers.
TEST_F(TokenObjects, CreateRefusesBadTemplates) {
  Login();
  Template noToken;
  noToken.ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "x");
  Template tokenFalse = Data("x");
  // Follows the CKA_TOKEN TRUE that Data() put in; the later FALSE entry is what gets the template
  // refused.
  tokenFalse.boolean(CKA_TOKEN, false);
  Template noClass;
  noClass.boolean(CKA_TOKEN, true).text(CKA_LABEL, "x");
  Template certNoType;
  certNoType.ulong(CKA_CLASS, CKO_CERTIFICATE).boolean(CKA_TOKEN, true).text(CKA_SUBJECT, "s").text(CKA_VALUE, "v");
  Template certNoValue;
  certNoValue.ulong(CKA_CLASS, CKO_CERTIFICATE).boolean(CKA_TOKEN, true).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).text(CKA_SUBJECT, "s");
  Template certOtherType = Cert("x");
  // Again a second entry, after the CKC_X_509 from Cert().
  certOtherType.ulong(CKA_CERTIFICATE_TYPE, 1);
  Template keyNoType;
  keyNoType.ulong(CKA_CLASS, CKO_PUBLIC_KEY).boolean(CKA_TOKEN, true).text(CKA_MODULUS, "m").text(CKA_PUBLIC_EXPONENT, "e");
  Template keyDsa = PublicKey("x");
  keyDsa.ulong(CKA_KEY_TYPE, 1);
  Template secretKey;
  secretKey.ulong(CKA_CLASS, CKO_SECRET_KEY).boolean(CKA_TOKEN, true);
  Template classShort;  // a CK_ULONG must be sizeof(CK_ULONG) bytes
  // Four bytes are the wrong length only where CK_ULONG is wider, as on 64-bit Linux with its 8
  // bytes. Where CK_ULONG has 4 bytes this template would be well formed.
  const uint32_t four = CKO_DATA;
  classShort.raw(CKA_CLASS, &four, sizeof four).boolean(CKA_TOKEN, true);
  Template emptyLabel = Data("x");
  emptyLabel.raw(CKA_LABEL, "", 0);
  Template unknownType = Data("x");
  // A genuine PKCS#11 attribute, but not one a data object takes, hence
  // CKR_ATTRIBUTE_TYPE_INVALID.
  unknownType.ulong(CKA_VALUE_LEN, 4);
  Template modulusBits = PublicKey("x");
  // Unlike the case above, public keys do know this attribute; a caller just may not supply it,
  // hence CKR_ATTRIBUTE_READ_ONLY.
  modulusBits.ulong(CKA_MODULUS_BITS, 1024);
  Template privNoExponent;
  privNoExponent.ulong(CKA_CLASS, CKO_PRIVATE_KEY).boolean(CKA_TOKEN, true).ulong(CKA_KEY_TYPE, CKK_RSA).text(CKA_MODULUS, "m");

  std::vector<TemplateCase> cases;
  cases.push_back({"no CKA_TOKEN", noToken, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"CKA_TOKEN false", tokenFalse, CKR_FUNCTION_FAILED});
  cases.push_back({"no CKA_CLASS", noClass, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"certificate without type", certNoType, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"certificate without value", certNoValue, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"certificate type not X.509", certOtherType, CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"key without key type", keyNoType, CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"key type not RSA", keyDsa, CKR_FUNCTION_FAILED});
  cases.push_back({"class 4", secretKey, CKR_FUNCTION_FAILED});
  cases.push_back({"CKA_CLASS of 4 bytes", classShort, CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"empty label", emptyLabel, CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"unknown attribute", unknownType, CKR_ATTRIBUTE_TYPE_INVALID});
  cases.push_back({"CKA_MODULUS_BITS given", modulusBits, CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"private key without exponent", privNoExponent, CKR_TEMPLATE_INCOMPLETE});

  // Counted while logged in, so that private objects left behind by a refused call would show as
  // well.
  const size_t before = Find(Template()).size();
  for (TemplateCase &c : cases) {
    // A refused creation must not write to the handle variable; the odd start value would reveal
    // even a written 0.
    CK_OBJECT_HANDLE h = 0xdead;
    EXPECT_EQ(Create(c.tmpl, &h), c.expected) << c.reason;
    EXPECT_EQ(h, 0xdeadu) << c.reason;
  }
  EXPECT_EQ(Find(Template()).size(), before);

  Template good = Data("x");
  CK_OBJECT_HANDLE h = 0;
  // From here the template is good and one argument at a time is bad: a null template with count
  // 1, no place for the handle, session 0, and a session number that was never given.
  EXPECT_EQ(C_CreateObject(rw_, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CreateObject(rw_, good.data(), good.count(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CreateObject(0, good.data(), good.count(), &h), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_CreateObject(rw_ + 100, good.data(), good.count(), &h), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(TokenObjects, SessionAndLoginRules) {
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  CK_OBJECT_HANDLE h = 0;

  // A read-only session is refused only after the template passed.
  Template bad = Cert("ro");
  // The empty label comes as a second CKA_LABEL after "ro". It gets its own answer even on a
  // read-only session, which shows the order of the two checks.
  bad.raw(CKA_LABEL, "", 0);
  EXPECT_EQ(Create(bad, &h, ro), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Create(Cert("ro"), &h, ro), CKR_SESSION_READ_ONLY);

  // Logged out: private objects and objects only the key file holds.
  EXPECT_EQ(Create(PrivateKey("k"), &h), CKR_USER_NOT_LOGGED_IN);
  Template privCert = Cert("private cert");
  // The same kind of certificate is accepted without login further down; CKA_PRIVATE TRUE alone
  // makes the difference.
  privCert.boolean(CKA_PRIVATE, true);
  EXPECT_EQ(Create(privCert, &h), CKR_USER_NOT_LOGGED_IN);
  Template publicData = Data("public data");
  publicData.boolean(CKA_PRIVATE, false);
  EXPECT_EQ(Create(publicData, &h), CKR_USER_NOT_LOGGED_IN);  // would be lost at the next save
  EXPECT_TRUE(Find(Template().text(CKA_LABEL, "public data")).empty());

  // Public certificates and public keys are fine without login.
  const CK_OBJECT_HANDLE cert = MustCreate(Cert("public cert"));
  // All three kinds of change are tried on an existing object through the read-only session, and
  // the label is read back to show that none took effect.
  EXPECT_EQ(C_DestroyObject(ro, cert), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(Label(cert), "public cert");
  Template relabel;
  relabel.text(CKA_LABEL, "changed");
  EXPECT_EQ(C_SetAttributeValue(ro, cert, relabel.data(), relabel.count()), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_CopyObject(ro, cert, relabel.data(), relabel.count(), &h), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(Label(cert), "public cert");

  // The created data object survives logout and a reload, and is private.
  Login();
  const CK_OBJECT_HANDLE data = MustCreate(publicData);
  EXPECT_NE(data, 0u);
  ASSERT_EQ(C_Logout(rw_), CKR_OK);
  Login();
  // Exactly one: had the refused creation above left an object behind, it would be found here as a
  // second one now that the user is logged in.
  EXPECT_EQ(Find(Template().text(CKA_LABEL, "public data")).size(), 1u);
}

// Handles come from a counter that goes up by one for each object and is not turned back by
// destroying. Search order, by contrast, follows the place in the token's lists, so handles in a
// result need not ascend.
TEST_F(TokenObjects, HandlesAndSearchOrder) {
  Login();
  const CK_OBJECT_HANDLE a = MustCreate(Cert("A"));
  const CK_OBJECT_HANDLE b = MustCreate(Cert("B"));
  const CK_OBJECT_HANDLE c = MustCreate(Cert("C"));
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);

  Template mine;
  mine.ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_SUBJECT, "subject of A");
  // All entries of a search template must match. The class alone would find A, B and C; the
  // subject leaves A.
  EXPECT_EQ(Find(mine), std::vector<CK_OBJECT_HANDLE>{a});

  // The last certificate moves into the destroyed one's place; the handle
  // is not given again.
  ASSERT_EQ(C_DestroyObject(rw_, a), CKR_OK);
  const CK_OBJECT_HANDLE d = MustCreate(Cert("D"));
  EXPECT_EQ(d, c + 1);
  EXPECT_EQ(Label(a), "<none>");
  // The three places go from A, B, C to C, B when A is destroyed, and D is added behind them,
  // giving C, B, D. Only the last three labels are compared, so certificates the token may hold
  // before them do not matter.
  std::vector<std::string> labels = Labels(Find(Template().ulong(CKA_CLASS, CKO_CERTIFICATE)));
  std::vector<std::string> tail(labels.end() - 3, labels.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"C", "B", "D"}));

  // Across classes: data, certificates, public keys, private keys.
  MustCreate(PrivateKey("same"));
  MustCreate(PublicKey("same"));
  MustCreate(Cert("same"));
  MustCreate(Data("same"));
  const std::vector<CK_OBJECT_HANDLE> same = Find(Template().text(CKA_LABEL, "same"));
  ASSERT_EQ(same.size(), 4u);
  CK_ULONG classes[4];
  for (size_t i = 0; i < 4; ++i) {
    CK_ATTRIBUTE a1 = {CKA_CLASS, &classes[i], sizeof classes[i]};
    ASSERT_EQ(C_GetAttributeValue(rw_, same[i], &a1, 1), CKR_OK);
    EXPECT_EQ(a1.ulValueLen, sizeof(CK_ULONG));
  }
  EXPECT_EQ(std::vector<CK_ULONG>(classes, classes + 4),
            (std::vector<CK_ULONG>{CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));

  // Without a class: a key type names both key classes, a certificate type
  // the certificates.
  EXPECT_EQ(Find(Template().ulong(CKA_KEY_TYPE, CKK_RSA).text(CKA_LABEL, "same")).size(), 2u);
  EXPECT_EQ(Find(Template().ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).text(CKA_LABEL, "same")).size(), 1u);
  // The explicit length 8 keeps the zero byte and "junk" in the value; built from the literal
  // alone, the string would end after "app" and the check would prove nothing. Data("same") is the
  // one object here with that application.
  EXPECT_EQ(Find(Template().text(CKA_APPLICATION, std::string("app\0junk", 8))).size(), 1u)
      << "the application is compared as text up to the first zero byte";
}

TEST_F(TokenObjects, SearchStatesAndCounts) {
  Login();
  for (const char *l : {"n1", "n2", "n3"}) {
    // Label and value are each given twice, first by Data("x") and then here. The later entry is
    // the one the object keeps, as the labels read back below show.
    Template t = Data("x");
    t.text(CKA_VALUE, "needle");
    t.text(CKA_LABEL, l);
    MustCreate(t);
  }
  CK_ULONG n = 0;
  CK_OBJECT_HANDLE h[3];
  // Without a started search both fetching and ending are errors, so callers must not call
  // C_FindObjectsFinal just in case.
  EXPECT_EQ(C_FindObjects(rw_, h, 3, &n), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsFinal(rw_), CKR_OPERATION_NOT_INITIALIZED);

  Template needle;
  needle.text(CKA_VALUE, "needle");
  ASSERT_EQ(C_FindObjectsInit(rw_, needle.data(), needle.count()), CKR_OK);
  // The refused second start leaves the first search as it was; the fetches below still work on
  // it.
  EXPECT_EQ(C_FindObjectsInit(rw_, needle.data(), needle.count()), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_FindObjects(rw_, h, 3, nullptr), CKR_ARGUMENTS_BAD);
  // With a null array the maximum of 5 plays no part; the answer is the full 3 still waiting.
  ASSERT_EQ(C_FindObjects(rw_, nullptr, 5, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
  // Takes one of the three, and the next call goes on from the second.
  ASSERT_EQ(C_FindObjects(rw_, h, 1, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(Label(h[0]), "n1");
  // Objects made during a search do not join it.
  Template late = Data("n4");
  // It matches the running search, but the handles were collected by C_FindObjectsInit, so the
  // count below is 2 and not 3.
  late.text(CKA_VALUE, "needle");
  MustCreate(late);
  // A maximum of 0 only counts as well, even with an array given.
  ASSERT_EQ(C_FindObjects(rw_, h, 0, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  // Asking for more than is left gives what there is: room for 3, 2 fetched.
  ASSERT_EQ(C_FindObjects(rw_, h, 3, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Labels({h[0], h[1]}), (std::vector<std::string>{"n2", "n3"}));
  // A search that has run out answers CKR_OK with 0 and stays open until C_FindObjectsFinal.
  ASSERT_EQ(C_FindObjects(rw_, h, 3, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(C_FindObjectsFinal(rw_), CKR_OK);

  // Empty results that are not errors.
  EXPECT_TRUE(Find(Template().ulong(CKA_CLASS, CKO_SECRET_KEY)).empty());
  EXPECT_TRUE(Find(Template().ulong(CKA_CERTIFICATE_TYPE, 5)).empty());
  // On its own the empty label is an error, as checked below. Here CKA_TOKEN FALSE stands before
  // it and ends the scan first, so the order of entries decides the answer.
  EXPECT_TRUE(Find(Template().boolean(CKA_TOKEN, false).raw(CKA_LABEL, "", 0)).empty())
      << "the scan stops at CKA_TOKEN FALSE";
  EXPECT_TRUE(Find(Template().text(CKA_LABEL, "n1").text(CKA_MODULUS, "m")).empty())
      << "an attribute data objects do not have";

  // Errors end the search before it starts.
  Template bad;
  bad.raw(CKA_LABEL, "", 0);
  EXPECT_EQ(C_FindObjectsInit(rw_, bad.data(), bad.count()), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(C_FindObjectsInit(rw_, nullptr, 1), CKR_ARGUMENTS_BAD);
  MustCreate(PrivateKey("pk"));
  Template secret;
  // The label matches the key made above, so the comparison goes on to the secret attribute and
  // the whole search is refused.
  secret.text(CKA_LABEL, "pk").text(CKA_PRIME_1, "p");
  EXPECT_EQ(C_FindObjectsInit(rw_, secret.data(), secret.count()), CKR_ATTRIBUTE_SENSITIVE);
  // The refused start left no search open, so there is nothing to fetch from or to end.
  EXPECT_EQ(C_FindObjects(rw_, h, 3, &n), CKR_OPERATION_NOT_INITIALIZED);
  // A key that fails an earlier entry never reaches the secret one.
  Template other;
  other.text(CKA_LABEL, "nope").text(CKA_PRIME_1, "p");
  EXPECT_TRUE(Find(other).empty());
  EXPECT_EQ(C_FindObjectsInit(0, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

// While logged out, a private object is missing from searches and its handle is answered like one
// that was never given, so a caller cannot learn that it exists.
TEST_F(TokenObjects, PrivateObjectsNeedLogin) {
  Login();
  Template privCert = Cert("hidden");
  privCert.boolean(CKA_PRIVATE, true);
  const CK_OBJECT_HANDLE cert = MustCreate(privCert);
  const CK_OBJECT_HANDLE key = MustCreate(PrivateKey("hidden key"));
  ASSERT_EQ(C_Logout(rw_), CKR_OK);

  EXPECT_TRUE(Find(Template().text(CKA_LABEL, "hidden")).empty());
  EXPECT_TRUE(Find(Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY)).empty());
  EXPECT_TRUE(Find(Template().ulong(CKA_CLASS, CKO_DATA)).empty()) << "the trust list is private";
  CK_ULONG cls = 0;
  CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(C_GetAttributeValue(rw_, cert, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetAttributeValue(rw_, key, &a, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_DestroyObject(rw_, cert), CKR_OBJECT_HANDLE_INVALID);
  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(rw_, cert, &size), CKR_OBJECT_HANDLE_INVALID);

  // A read-only user session sees them too.
  Login();
  CK_SESSION_HANDLE ro = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  // The handle is the one from before the logout: logging out hides the object but does not
  // renumber it. Login is made through rw_ and holds for the token's other session too.
  EXPECT_EQ(Find(Template().text(CKA_LABEL, "hidden"), ro), std::vector<CK_OBJECT_HANDLE>{cert});
  EXPECT_EQ(Find(Template().text(CKA_LABEL, "hidden key"), ro).size(), 1u);
  EXPECT_EQ(C_GetAttributeValue(rw_, cert, &a, 1), CKR_OK);
}

TEST_F(TokenObjects, GetAttributeValue) {
  Login();
  const CK_OBJECT_HANDLE key = MustCreate(PrivateKey("key"));
  char label[8] = {};
  CK_ULONG bits = 0;
  char prime[8] = {};
  // One readable entry followed by two refused ones. The call handles them all and does not stop
  // at the first failure, so the label is filled in although the call as a whole fails.
  CK_ATTRIBUTE t[3] = {{CKA_LABEL, label, sizeof label},
                       {CKA_VALUE_LEN, &bits, sizeof bits},
                       {CKA_PRIME_1, prime, sizeof prime}};
  // The key was created without a prime, so this answer depends on the attribute's type and not on
  // whether a value is there.
  EXPECT_EQ(C_GetAttributeValue(rw_, key, t, 3), CKR_ATTRIBUTE_SENSITIVE) << "the last failure";
  EXPECT_EQ(std::string(label, t[0].ulValueLen), "key");
  EXPECT_EQ(t[1].ulValueLen, sizeof bits) << "a refused entry keeps its length";

  // A null value pointer asks for the length only: 7 for "modulus".
  CK_ATTRIBUTE len = {CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(rw_, key, &len, 1), CKR_OK);
  EXPECT_EQ(len.ulValueLen, 7u);
  // One byte too short for the 7-byte modulus. The needed length is still reported, unlike for a
  // refused entry, so a caller can allocate and try again.
  char shortBuf[6];
  CK_ATTRIBUTE small = {CKA_MODULUS, shortBuf, sizeof shortBuf};
  EXPECT_EQ(C_GetAttributeValue(rw_, key, &small, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.ulValueLen, 7u);

  // CKK_RSA is 0, so a variable starting at 0 would pass even if the call wrote nothing.
  CK_ULONG keyType = 99;
  CK_ATTRIBUTE kt = {CKA_KEY_TYPE, &keyType, sizeof keyType};
  EXPECT_EQ(C_GetAttributeValue(rw_, key, &kt, 1), CKR_OK);
  EXPECT_EQ(keyType, CKK_RSA);
  EXPECT_EQ(kt.ulValueLen, sizeof(CK_ULONG));

  EXPECT_EQ(C_GetAttributeValue(rw_, key, nullptr, 1), CKR_ARGUMENTS_BAD);
  // A count of 0 is an error here, whereas C_CopyObject accepts an empty template.
  EXPECT_EQ(C_GetAttributeValue(rw_, key, t, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_GetAttributeValue(rw_, 0, t, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetAttributeValue(rw_, key + 1000, t, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_GetAttributeValue(0, key, t, 1), CKR_SESSION_HANDLE_INVALID);

  // The private key's size is refused even to a logged-in user, and the variable keeps its value.
  CK_ULONG size = 1234;
  EXPECT_EQ(C_GetObjectSize(rw_, key, &size), CKR_INFORMATION_SENSITIVE);
  EXPECT_EQ(size, 1234u);
}

TEST_F(TokenObjects, SetAttributeValue) {
  Login();
  const CK_OBJECT_HANDLE cert = MustCreate(Cert("before"));

  // One bad entry among good ones: nothing changes.
  Template mixed;
  // The read-only CKA_VALUE comes last on purpose: the two good entries before it have been looked
  // at by then and must still not be applied.
  mixed.text(CKA_LABEL, "after").text(CKA_ID, "id").text(CKA_VALUE, "new der");
  EXPECT_EQ(C_SetAttributeValue(rw_, cert, mixed.data(), mixed.count()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Label(cert), "before");
  CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(rw_, cert, &id, 1), CKR_OK);
  // A certificate created without CKA_ID answers CKR_OK with length 0, so 0 shows that "id" was
  // not stored.
  EXPECT_EQ(id.ulValueLen, 0u);

  std::vector<TemplateCase> cases;
  cases.push_back({"CKA_TOKEN FALSE", Template().boolean(CKA_TOKEN, false), CKR_FUNCTION_FAILED});
  // Refused although it is the value the object already has. TRUE and FALSE get different answers:
  // FALSE asks for something the token does not support, TRUE tries to write a fixed attribute.
  cases.push_back({"CKA_TOKEN TRUE", Template().boolean(CKA_TOKEN, true), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"other class", Template().ulong(CKA_CLASS, CKO_DATA), CKR_TEMPLATE_INCONSISTENT});
  cases.push_back({"other certificate type", Template().ulong(CKA_CERTIFICATE_TYPE, 2), CKR_ATTRIBUTE_VALUE_INVALID});
  cases.push_back({"bad value", Template().raw(CKA_LABEL, "", 0), CKR_ATTRIBUTE_VALUE_INVALID});
  for (TemplateCase &c : cases)
    EXPECT_EQ(C_SetAttributeValue(rw_, cert, c.tmpl.data(), c.tmpl.count()), c.expected) << c.reason;
  EXPECT_EQ(C_SetAttributeValue(rw_, cert, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SetAttributeValue(rw_, cert, mixed.data(), 0), CKR_ARGUMENTS_BAD);

  // A good change is saved and survives a reload.
  Template good;
  good.text(CKA_LABEL, "after").text(CKA_ID, "id");
  ASSERT_EQ(C_SetAttributeValue(rw_, cert, good.data(), good.count()), CKR_OK);
  EXPECT_EQ(Label(cert), "after");
  Reload();
  // Found without login, since the certificate is not private. Searching by the new label and ID
  // together shows that both were saved.
  EXPECT_EQ(Find(Template().text(CKA_LABEL, "after").text(CKA_ID, "id")).size(), 1u);

  // An object made unmodifiable stays as it is.
  Login();
  // Data objects need the login, which Reload() dropped.
  Template fixed = Data("fixed");
  fixed.boolean(CKA_MODIFIABLE, false);
  const CK_OBJECT_HANDLE data = MustCreate(fixed);
  Template relabel;
  relabel.text(CKA_LABEL, "moved");
  EXPECT_EQ(C_SetAttributeValue(rw_, data, relabel.data(), relabel.count()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Label(data), "fixed");
  EXPECT_EQ(C_DestroyObject(rw_, data), CKR_OK) << "CKA_MODIFIABLE does not bar destroying";
}

// A copy takes everything from its source, changed by the entries of the template, and gets the
// next free handle. The source keeps its own values.
TEST_F(TokenObjects, CopyObject) {
  Login();
  const CK_OBJECT_HANDLE key = MustCreate(PrivateKey("original"));
  Template t;
  t.text(CKA_LABEL, "copy").boolean(CKA_SIGN, false);
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(C_CopyObject(rw_, key, t.data(), t.count(), &copy), CKR_OK);
  EXPECT_EQ(copy, key + 1);
  EXPECT_EQ(Label(copy), "copy");
  EXPECT_EQ(Label(key), "original");
  // Starts as TRUE so that the FALSE expected below must come from the call.
  CK_BBOOL sign = 1;
  CK_ATTRIBUTE a = {CKA_SIGN, &sign, 1};
  ASSERT_EQ(C_GetAttributeValue(rw_, copy, &a, 1), CKR_OK);
  EXPECT_EQ(sign, CK_FALSE);
  CK_ATTRIBUTE m = {CKA_MODULUS, nullptr, 0};
  ASSERT_EQ(C_GetAttributeValue(rw_, copy, &m, 1), CKR_OK);
  // The modulus was not in the template, so its 7 bytes were carried over from the source.
  EXPECT_EQ(m.ulValueLen, 7u);

  std::vector<TemplateCase> cases;
  cases.push_back({"CKA_TOKEN FALSE", Template().boolean(CKA_TOKEN, false), CKR_FUNCTION_FAILED});
  cases.push_back({"other class", Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_TEMPLATE_INCONSISTENT});
  cases.push_back({"other key type", Template().ulong(CKA_KEY_TYPE, 3), CKR_TEMPLATE_INCONSISTENT});
  // A private key has a modulus, but a copy may not change it; it has no CKA_VALUE at all. That is
  // why this case and the next get different answers.
  cases.push_back({"key component", Template().text(CKA_MODULUS, "m2"), CKR_ATTRIBUTE_READ_ONLY});
  cases.push_back({"unknown attribute", Template().text(CKA_VALUE, "v"), CKR_ATTRIBUTE_TYPE_INVALID});
  const size_t before = Find(Template()).size();
  for (TemplateCase &c : cases) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CopyObject(rw_, key, c.tmpl.data(), c.tmpl.count(), &h), c.expected) << c.reason;
    EXPECT_EQ(h, 0u) << c.reason;
  }
  EXPECT_EQ(Find(Template()).size(), before);
  EXPECT_EQ(C_CopyObject(rw_, key, nullptr, 1, &copy), CKR_ARGUMENTS_BAD);
  // A null template with count 0 is allowed and means an unchanged copy, so what is refused here
  // is the missing place for the handle, and in the next call object handle 0.
  EXPECT_EQ(C_CopyObject(rw_, key, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_CopyObject(rw_, 0, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);

  // An unmodifiable source may be copied.
  Template fixed = Cert("fixed");
  fixed.boolean(CKA_MODIFIABLE, false);
  const CK_OBJECT_HANDLE cert = MustCreate(fixed);
  EXPECT_EQ(C_CopyObject(rw_, cert, nullptr, 0, &copy), CKR_OK);
  EXPECT_EQ(Label(copy), "fixed");
}

// A save that fails leaves memory and files as they were, for every kind
// of change; the handle numbering goes on as if nothing had happened.
TEST_F(TokenObjects, FailedSaveChangesNothing) {
  Login();
  const CK_OBJECT_HANDLE cert = MustCreate(Cert("kept"));
  const CK_OBJECT_HANDLE key = MustCreate(PrivateKey("key"));
  // Both snapshots are taken after the two objects are saved and before the hook goes in; with the
  // hook already set these creations would fail too.
  const std::vector<CK_OBJECT_HANDLE> all = Find(Template());
  const qeltest::Bytes files = Files();

  TNDCKISetCommitHook(FailEveryCommit, nullptr);
  CK_OBJECT_HANDLE h = 0;
  // Any error will do for these calls. Each kind of change is tried on a certificate and on a
  // private key, apart from the copy, which uses the certificate.
  EXPECT_NE(Create(Cert("lost"), &h), CKR_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_NE(Create(PrivateKey("lost"), &h), CKR_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_NE(C_CopyObject(rw_, cert, nullptr, 0, &h), CKR_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_NE(C_DestroyObject(rw_, cert), CKR_OK);
  EXPECT_NE(C_DestroyObject(rw_, key), CKR_OK);
  Template relabel;
  relabel.text(CKA_LABEL, "changed");
  EXPECT_NE(C_SetAttributeValue(rw_, cert, relabel.data(), relabel.count()), CKR_OK);
  EXPECT_NE(C_SetAttributeValue(rw_, key, relabel.data(), relabel.count()), CKR_OK);

  // Order counts because destroying a certificate moves the last one into its place; undoing that
  // has to put both back where they were.
  EXPECT_EQ(Find(Template()), all) << "same objects in the same order";
  EXPECT_EQ(Label(cert), "kept");
  EXPECT_EQ(Label(key), "key");
  EXPECT_EQ(Files(), files);

  // The failed creations gave no handle away.
  TNDCKISetCommitHook(nullptr, nullptr);
  // Two creations and one copy failed in between, yet the next handle directly follows the key's.
  // An undone TNDCKIChange behaves differently, as its own test shows.
  EXPECT_EQ(MustCreate(Cert("next")), key + 1);
  // Loading again makes the checks below read what is on disk and not what memory still holds.
  Reload();
  Login();
  EXPECT_TRUE(Find(Template().text(CKA_LABEL, "lost")).empty());
  EXPECT_TRUE(Find(Template().text(CKA_LABEL, "changed")).empty());
  EXPECT_EQ(Find(Template().text(CKA_LABEL, "kept")).size(), 1u);
  EXPECT_EQ(Find(Template().text(CKA_LABEL, "key")).size(), 1u);
}

// Every entry point answers for a closed and a never-given session handle,
// and every change is refused on a write-protected token.
TEST_F(TokenObjects, SessionHandlesAndWriteProtection) {
  Login();
  const CK_OBJECT_HANDLE cert = MustCreate(Cert("c"));
  CK_SESSION_HANDLE closed = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &closed), CKR_OK);
  // The token tells this handle, which was once valid, from one it never gave: CKR_SESSION_CLOSED
  // against CKR_SESSION_HANDLE_INVALID.
  ASSERT_EQ(C_CloseSession(closed), CKR_OK);

  Template t = Cert("d");
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
  using Call = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, Template &, CK_OBJECT_HANDLE *,
                         CK_ULONG *, CK_ATTRIBUTE *);
  // One common signature lets a single loop drive every entry point; each lambda uses just the
  // arguments its call needs. They capture nothing, which is what lets them convert to the plain
  // function pointer Call.
  const struct {
    const char *name;
    Call call;
    // Marks the calls that must be refused on a write-protected token; reading and searching are
    // left out of that check.
    bool changes;
  } calls[] = {
      {"C_CreateObject", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, Template &tt, CK_OBJECT_HANDLE *ph,
                            CK_ULONG *, CK_ATTRIBUTE *) { return C_CreateObject(s, tt.data(), tt.count(), ph); }, true},
      {"C_CopyObject", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, Template &, CK_OBJECT_HANDLE *ph,
                          CK_ULONG *, CK_ATTRIBUTE *) { return C_CopyObject(s, o, nullptr, 0, ph); }, true},
      {"C_SetAttributeValue", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, Template &, CK_OBJECT_HANDLE *,
                                 CK_ULONG *, CK_ATTRIBUTE *) {
         // A CK_ATTRIBUTE has a non-const value pointer even when the call only reads through it,
         // hence the cast.
         CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char *>("x"), 1};
         return C_SetAttributeValue(s, o, &a, 1);
       }, true},
      {"C_DestroyObject", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, Template &, CK_OBJECT_HANDLE *,
                             CK_ULONG *, CK_ATTRIBUTE *) { return C_DestroyObject(s, o); }, true},
      {"C_GetObjectSize", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, Template &, CK_OBJECT_HANDLE *,
                             CK_ULONG *pn, CK_ATTRIBUTE *) { return C_GetObjectSize(s, o, pn); }, false},
      {"C_GetAttributeValue", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, Template &, CK_OBJECT_HANDLE *,
                                 CK_ULONG *, CK_ATTRIBUTE *a) { return C_GetAttributeValue(s, o, a, 1); }, false},
      {"C_FindObjectsInit", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, Template &, CK_OBJECT_HANDLE *,
                               CK_ULONG *, CK_ATTRIBUTE *) { return C_FindObjectsInit(s, nullptr, 0); }, false},
      {"C_FindObjects", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, Template &, CK_OBJECT_HANDLE *ph,
                           CK_ULONG *pn, CK_ATTRIBUTE *) { return C_FindObjects(s, ph, 1, pn); }, false},
      {"C_FindObjectsFinal", [](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, Template &, CK_OBJECT_HANDLE *,
                                CK_ULONG *, CK_ATTRIBUTE *) { return C_FindObjectsFinal(s); }, false},
  };
  for (const auto &c : calls) {
    EXPECT_EQ(c.call(closed, cert, t, &h, &n, &label), CKR_SESSION_CLOSED) << c.name;
    EXPECT_EQ(c.call(0, cert, t, &h, &n, &label), CKR_SESSION_HANDLE_INVALID) << c.name;
    EXPECT_EQ(c.call(rw_ + 99, cert, t, &h, &n, &label), CKR_SESSION_HANDLE_INVALID) << c.name;
  }

  // A token file refused writing at load: the flag is the token's.
  const std::vector<CK_OBJECT_HANDLE> all = Find(Template());
  // Sets the flag straight in the shared token record. The session, object and template are all
  // valid here, so the flag is what the refusals come from. It must be cleared again below, before
  // anything else relies on writing.
  TNDCKITokenRecord.flags |= CKF_WRITE_PROTECTED;
  for (const auto &c : calls) {
    if (c.changes) {
      EXPECT_EQ(c.call(rw_, cert, t, &h, &n, &label), CKR_TOKEN_WRITE_PROTECTED) << c.name;
    }
  }
  TNDCKITokenRecord.flags &= ~CKF_WRITE_PROTECTED;
  EXPECT_EQ(Find(Template()), all);
  EXPECT_EQ(Label(cert), "c");
}

// A plain TEST without the fixture, so nothing has called C_Initialize. It relies on the fixture's
// TearDown having finalised the library if its tests ran earlier in the same process.
TEST(TokenObjectsUninitialised, EveryEntryPointNeedsInitialize) {
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  CK_ATTRIBUTE a = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_CreateObject(1, &a, 1, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_CopyObject(1, 1, &a, 1, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_DestroyObject(1, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetObjectSize(1, 1, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_GetAttributeValue(1, 1, &a, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_SetAttributeValue(1, 1, &a, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsInit(1, &a, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjects(1, &h, 1, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjectsFinal(1), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The found-handle array grows by 10 and keeps the order of collection.
TEST(TokenFoundHandles, GrowsByTenInOrder) {
  // A bare zeroed session that belongs to no token; the function under test needs only its handle
  // array, count and size.
  TNDCKISession session = {};
  for (CK_OBJECT_HANDLE h = 1; h <= 25; ++h) ASSERT_EQ(TNDCKIAddFoundHandle(&session, h), CKR_OK);
  EXPECT_EQ(session.handlecount, 25u);
  // The array grows at the 1st, 11th and 21st handle, to 10, 20 and 30 places, so 25 handles leave
  // 5 places free.
  EXPECT_EQ(session.handlebufsize, 30u);
  for (CK_ULONG i = 0; i < 25; ++i) EXPECT_EQ(session.handles[i], i + 1);
  // From here allocations fail. Handles 26 to 30 fit into the free places and succeed without one;
  // number 31 needs the array to grow and gets CKR_HOST_MEMORY, with the 30 handles already held
  // kept.
  TNDCKIFailAllocationsAfter(0);
  for (CK_OBJECT_HANDLE h = 26; h <= 30; ++h) EXPECT_EQ(TNDCKIAddFoundHandle(&session, h), CKR_OK);
  EXPECT_EQ(TNDCKIAddFoundHandle(&session, 31), CKR_HOST_MEMORY);
  // Switches the forced failures off again, so that they do not reach later tests in the process.
  TNDCKIFailAllocationsAfter(-1);
  EXPECT_EQ(session.handlecount, 30u);
  // No session close will release the array here, so the test does it.
  TNDCKIFree(session.handles);
}

}  // namespace

namespace {

// Counts the commits of this process while it stands.
struct CommitCount {
  int commits = 0;
  // Makes the hook refuse the steps while set; a refused commit may still add to the count.
  bool failing = false;
  // Static because the library takes a plain function pointer; the object itself arrives as the
  // context and must outlive the time the hook is installed.
  static bool hook(TNDCKICommitStep step, void *context) {
    auto *self = static_cast<CommitCount *>(context);
    // The hook is called for several steps of a commit. Counting just these two makes a commit
    // count once and not once for each step.
    if (step == TNDCKICommitStep::WriteKeyTemp || step == TNDCKICommitStep::WriteCertOnlyTemp) ++self->commits;
    return !self->failing;
  }
};

// A change of several objects: made in memory, committed once; undone
// whole when it is left uncommitted or its commit fails, a nested one
// undoing only its own objects; handles stay, and one made in an undone
// change is not given again.
TEST_F(TokenObjects, AChangeOfSeveralObjectsCommitsOnceOrNotAtAll) {
  Login();
  const CK_OBJECT_HANDLE a = MustCreate(Data("a"));
  const CK_OBJECT_HANDLE b = MustCreate(Cert("b"));
  const CK_OBJECT_HANDLE c = MustCreate(Cert("c"));
  const qeltest::Bytes before = Files();
  // Holds everything on the token, for comparing order, while the list below holds the three
  // objects made here, for comparing labels.
  const std::vector<CK_OBJECT_HANDLE> every = Find(Template());
  const std::vector<CK_OBJECT_HANDLE> all = {a, b, c};
  CommitCount count;
  // Installed after the three creations, so the count starts at 0 with the change below.
  TNDCKISetCommitHook(CommitCount::hook, &count);

  CK_OBJECT_HANDLE undone = 0;
  {
    // The change is open for as long as this object lives. Leaving the block without commit()
    // undoes it in the destructor, which is what this first block checks.
    TNDCKIChange change;
    ASSERT_EQ(change.result(), CKR_OK);
    ASSERT_TRUE(change.outermost());
    undone = MustCreate(Data("d"));
    Template relabel;
    relabel.text(CKA_LABEL, "a2");
    EXPECT_EQ(C_SetAttributeValue(rw_, a, relabel.data(), relabel.count()), CKR_OK);
    // Calls under the change already see its effect in memory, though nothing has been saved.
    EXPECT_EQ(Label(a), "a2");
    // Destroying b and c, and in between an object made in the same change, makes the undo restore
    // places in the certificate list as well as values.
    EXPECT_EQ(C_DestroyObject(rw_, b), CKR_OK);
    EXPECT_EQ(C_DestroyObject(rw_, undone), CKR_OK);
    EXPECT_EQ(C_DestroyObject(rw_, c), CKR_OK);
  }
  EXPECT_EQ(count.commits, 0);
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Find(Template()), every);
  EXPECT_EQ(Labels(all), (std::vector<std::string>{"a", "b", "c"}));
  // Unlike a single call whose save fails, an undone change does use up its handles: they were
  // already given to the caller, who may still hold them. The lookup below shows that the old
  // handle names nothing.
  EXPECT_NE(MustCreate(Data("e")), undone);
  char buf[8];
  CK_ATTRIBUTE label = {CKA_LABEL, buf, sizeof buf};
  EXPECT_EQ(C_GetAttributeValue(rw_, undone, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  // The creation of "e" just above ran outside any change and so was committed by itself.
  ASSERT_EQ(count.commits, 1);

  // A commit that fails leaves everything as it was, memory and files.
  const qeltest::Bytes withE = Files();
  {
    TNDCKIChange change;
    ASSERT_EQ(change.result(), CKR_OK);
    (void)MustCreate(Data("f"));
    EXPECT_EQ(C_DestroyObject(rw_, a), CKR_OK);
    // Set just before the commit: the creation and the destroying above succeed in memory, and
    // only the save fails.
    count.failing = true;
    EXPECT_EQ(change.commit(), CKR_DEVICE_ERROR);
    count.failing = false;
  }
  EXPECT_EQ(Files(), withE);
  EXPECT_EQ(Label(a), "a");
  // The whole template serves as the search, so label, application and value must all match.
  EXPECT_TRUE(Find(Data("f")).empty());

  // A nested change left uncommitted takes its own objects away; the outer
  // one commits the rest in one commit.
  count.commits = 0;
  {
    TNDCKIChange change;
    ASSERT_EQ(change.result(), CKR_OK);
    (void)MustCreate(Data("g"));
    {
      TNDCKIChange nested;
      EXPECT_FALSE(nested.outermost());
      (void)MustCreate(Data("h"));
      EXPECT_EQ(C_DestroyObject(rw_, c), CKR_OK);
    }
    // The nested change has ended uncommitted, so c is back while the outer change is still open
    // and keeps "g".
    EXPECT_EQ(Label(c), "c");
    {
      TNDCKIChange nested;
      EXPECT_EQ(C_DestroyObject(rw_, b), CKR_OK);
      // Committing a nested change hands its objects to the outer one and writes nothing; the
      // count is still 0 just below.
      EXPECT_EQ(nested.commit(), CKR_OK);
    }
    EXPECT_EQ(count.commits, 0);
    EXPECT_EQ(change.commit(), CKR_OK);
  }
  EXPECT_EQ(count.commits, 1);
  // The hook is removed while count still exists, and before the token is finalised and loaded
  // again.
  TNDCKISetCommitHook(nullptr, nullptr);
  Reload();
  Login();
  // Read back from disk, the outcome is that "g" was created and b destroyed by the outer commit,
  // while the nested "h" and the destroying of c left no trace.
  EXPECT_EQ(Find(Data("g")).size(), 1u);
  EXPECT_TRUE(Find(Data("h")).empty());
  EXPECT_TRUE(Find(Cert("b")).empty());
  EXPECT_EQ(Find(Cert("c")).size(), 1u);
}

// Under a change holding objects, its own thread's calls that would save
// the token or free its records are refused; the change is then undone
// whole, nothing of it on disk.  So is a change one of whose calls was
// refused, at its commit.
TEST_F(TokenObjects, CallsThatWouldSaveOrFreeAChangesObjectsAreRefusedUnderIt) {
  Login();
  const CK_OBJECT_HANDLE a = MustCreate(Data("a"));
  const qeltest::Bytes before = Files();
  std::string newPin = std::string(userPin_) + "x";
  CK_UTF8CHAR label[32];
  // PKCS#11 token labels are 32 characters padded with blanks, without a closing zero byte.
  std::memset(label, ' ', sizeof label);
  // The lambdas read the session and PINs through the fixture when they are called, so they need
  // std::function and not a plain function pointer.
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_SetPIN",
       [&] {
         return C_SetPIN(rw_, reinterpret_cast<CK_UTF8CHAR *>(userPin_), std::strlen(userPin_),
                         reinterpret_cast<CK_UTF8CHAR *>(newPin.data()), newPin.size());
       }},
      {"C_Logout", [&] { return C_Logout(rw_); }},
      {"C_CloseSession", [&] { return C_CloseSession(rw_); }},
      {"C_CloseAllSessions", [&] { return C_CloseAllSessions(1); }},
      {"C_Finalize", [&] { return C_Finalize(nullptr); }},
      {"C_InitPIN",
       [&] { return C_InitPIN(rw_, reinterpret_cast<CK_UTF8CHAR *>(newPin.data()), newPin.size()); }},
      {"C_InitToken",
       [&] { return C_InitToken(1, reinterpret_cast<CK_UTF8CHAR *>(soPin_), std::strlen(soPin_), label); }},
  };
  for (const auto &[name, call] : calls) {
    {
      // Each call gets a change of its own, holding one changed, one created and one destroyed
      // object, so that each undo has all three kinds to put back.
      TNDCKIChange change;
      ASSERT_EQ(change.result(), CKR_OK);
      Template relabel;
      relabel.text(CKA_LABEL, "a2");
      EXPECT_EQ(C_SetAttributeValue(rw_, a, relabel.data(), relabel.count()), CKR_OK);
      (void)MustCreate(Cert("uncommitted"));
      EXPECT_EQ(C_DestroyObject(rw_, a), CKR_OK);
      EXPECT_EQ(call(), CKR_OPERATION_ACTIVE) << name;
    }
    EXPECT_EQ(Files(), before) << name;
    // Reading the label also shows that the refused call had no effect: data objects are private,
    // so this works only while rw_ is open and the user is logged in.
    EXPECT_EQ(Label(a), "a") << name;
    EXPECT_TRUE(Find(Cert("uncommitted")).empty()) << name;
  }
  // A change one of whose calls was refused (its files changed) commits
  // none of it.
  {
    TNDCKIChange change;
    ASSERT_EQ(change.result(), CKR_OK);
    (void)MustCreate(Cert("uncommitted"));
    (void)TNDCKIRefuseChange();
    // TNDCKIRefuseChange() marked the open change as refused, so its commit saves nothing and
    // answers with the reason, although the creation itself had succeeded.
    EXPECT_EQ(change.commit(), CKR_TNDCKI_TOKEN_CHANGED);
  }
  EXPECT_EQ(Files(), before);
  // Loads from disk and logs in, since "a" is private, to show that the files hold the old state
  // and not just that memory was put back.
  Reload();
  Login();
  EXPECT_EQ(Find(Data("a")).size(), 1u);
  EXPECT_TRUE(Find(Cert("uncommitted")).empty());
}

}  // namespace
