// Token state and PIN protection: first use, persistence, login, PIN
// initialisation and change, failed saves, write protection, the built-in
// anchors and the trust list.
#include "tndpkcs11_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include "kitcallbacks.h"
#include "shell.h"
#include "tndpkcs11_anchors.h"
#include "tndpkcs11_anchors_data.h"
#include "tndpkcs11_files.h"
#include "tndpkcs11_steps.h"
#include "token_check.h"
#include "token_fixture.h"
#include "token_test_support.h"

namespace {

using qeltest::Bytes;

// The built-in first-use PINs.
constexpr const char *kSOPin = "tandor-so-pin-16";
// The SO PIN has 16 characters and the user PIN six small letters, the forms that the PIN settings
// test below demands.
constexpr const char *kUserPin = "tandor";

const CK_UTF8CHAR *Pin(const char *pin) { return reinterpret_cast<const CK_UTF8CHAR *>(pin); }
// The length leaves out the terminating zero, as the PIN functions take a pointer and a count.
CK_ULONG Len(const char *pin) { return std::strlen(pin); }

// A field without data gives an empty vector, so null and zero length compare as equal.
Bytes Of(const TNDCKI_BYTES &b) { return b.data ? Bytes(b.data, b.data + b.len) : Bytes(); }
std::string Str(const TNDCKI_BYTES &b) {
  return b.data ? std::string(reinterpret_cast<const char *>(b.data), b.len) : std::string();
}

// The memory comes from TNDCKIMalloc because the library releases the fields of its objects. An
// earlier value is not freed, so use this on fresh fields.
void SetBytes(TNDCKI_BYTES *field, const Bytes &value) {
  field->data = static_cast<CK_BYTE *>(TNDCKIMalloc(value.size()));
  std::memcpy(field->data, value.data(), value.size());
  field->len = static_cast<uint32_t>(value.size());
}

// An empty needle is found in any haystack that has bytes, so a test for a secret has to pass real
// bytes.
bool Contains(const Bytes &haystack, const Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The same length and seed give the same bytes each time, so a test can make the expected value
// again instead of keeping it. Different seeds keep the values of one test apart.
Bytes Pattern(size_t len, uint8_t seed) {
  Bytes out(len);
  uint32_t x = seed * 2654435761u + 7;
  for (auto &b : out) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after a few steps.
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// Counts the commit steps, or fails every step while `fail` is set.
struct CommitSpy {
  std::map<TNDCKICommitStep, int> steps;
  bool fail = false;
  // The hook is one setting for the whole library, so there should be one spy at a time. It works
  // from construction until the end of its scope.
  CommitSpy() { TNDCKISetCommitHook(&Hook, this); }
  ~CommitSpy() { TNDCKISetCommitHook(nullptr, nullptr); }
  static bool Hook(TNDCKICommitStep step, void *self) {
    auto *spy = static_cast<CommitSpy *>(self);
    // The step is counted before the answer is given, so steps that were made to fail are counted
    // too.
    ++spy->steps[step];
    return !spy->fail;
  }
  // Counts the renames that put a save in place. Either kind stands for one commit, so a first use
  // that saved twice would show as 2.
  int commits() const {
    auto count = [&](TNDCKICommitStep s) { return steps.count(s) ? steps.at(s) : 0; };
    return count(TNDCKICommitStep::RenameKey) + count(TNDCKICommitStep::RenameCertOnly);
  }
};

// Works on a token structure directly, below the C_ entry points, so tests can look at its fields
// and at the bytes on disk. The token and its loaded mark go together: Load fills both and
// TNDCKIFreeToken releases them. Two plain session records stand in for open sessions, and Login
// and Logout pass them on to have their states moved.
class TokenState : public qeltest::TokenFolderTest {
 protected:
  TokenState() : TokenFolderTest(nullptr, nullptr) {}
  void TearDown() override {
    TNDCKIFreeToken(&token, &loaded);
    TokenFolderTest::TearDown();
  }

  CK_RV Load() { return TNDCKILoadToken(&token, &loaded); }
  // Drops the copy in memory and reads the files again, so that what is checked afterwards really
  // came from disk.
  CK_RV Reload() {
    TNDCKIFreeToken(&token, &loaded);
    return Load();
  }
  CK_RV Login(CK_USER_TYPE who, const char *pin) {
    return TNDCKILogin(who, Pin(pin), Len(pin), &token, sessions, 2);
  }
  CK_RV Logout() { return TNDCKILogout(&token, sessions, 2); }
  // Reads the fixture's own folder, even while a test has pointed the environment variable to
  // another one.
  Bytes CertFile() const { return qeltest::read_file(dir_.file("tndcert.db")); }
  Bytes KeyFile() const { return qeltest::read_file(dir_.file("tndkey.db")); }
  // The salt in the key file: after the record length, version and label.
  Bytes FileSalt() const {
    // The offsets add up as 4 bytes of record length, 2 of version and 32 of label, which is 38,
    // and then 8 bytes of salt up to 46. A shorter file gives an empty result, not a read past its
    // end.
    Bytes key = KeyFile();
    return key.size() < 46 ? Bytes() : Bytes(key.begin() + 38, key.begin() + 46);
  }

  // Adds a data object while the user is logged in and saves.
  void AddData(const Bytes &value, const char *label = "note") {
    // The token takes over the object, which the test must not free. A failed ASSERT leaves this
    // method alone, with the modified mark not set.
    auto *d = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
    d->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_PRIVATE | TNDCKI_FLAG_MODIFIABLE;
    SetBytes(&d->label, Bytes(label, label + std::strlen(label)));
    SetBytes(&d->value, value);
    ASSERT_EQ(TNDCKIAddObject(&token, d, CKO_DATA, nullptr), CKR_OK);
    // Set by hand, as the object was added without an entry point. The mark tells a logout that
    // there is a change to save.
    token.ismodified = 1;
  }

  // The pointer leads into the token and is good until the object is released, for example by a
  // logout or a reload. Null means there is no such label.
  const TNDCKI_DATA *FindData(const char *label) const {
    for (CK_ULONG i = 0; i < token.dataobjectcount; ++i)
      if (Str(token.dataobjects[i]->label) == label) return token.dataobjects[i];
    return nullptr;
  }

  // Puts one read-write and one read-only session in the public state, where a login starts from.
  // Tests that do not look at session states leave both zeroed.
  void SetUpSessions() {
    rw.info.flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
    rw.info.state = CKS_RW_PUBLIC_SESSION;
    ro.info.flags = CKF_SERIAL_SESSION;
    ro.info.state = CKS_RO_PUBLIC_SESSION;
  }

  TNDCKIToken token{};
  CK_BBOOL loaded = CK_FALSE;
  TNDCKISession rw{}, ro{};
  TNDCKISession *sessions[2] = {&rw, &ro};
};

// ---- first use -------------------------------------------------------------

TEST_F(TokenState, FirstUseCreatesTheAnchorsAndTheTrustListInOneCommit) {
  // The spy has to be in place before Load, because the first load is what writes the files.
  CommitSpy spy;
  ASSERT_EQ(Load(), CKR_OK);
  EXPECT_TRUE(loaded);
  EXPECT_EQ(spy.commits(), 1);
  EXPECT_EQ(spy.steps[TNDCKICommitStep::RenameKey], 1);
  // Compares the whole word, so an unexpected flag such as write protection would fail here as
  // well.
  EXPECT_EQ(token.flags, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(token.loggedin, 0);
  EXPECT_EQ(token.userPinKey.data, nullptr);
  EXPECT_EQ(token.dataobjectcount, 0u);  // private: not before a login

  ASSERT_EQ(token.x509certcount, TNDCKI_BUILTIN_ANCHOR_COUNT);
  for (size_t i = 0; i < TNDCKI_BUILTIN_ANCHOR_COUNT; ++i) {
    const TNDCKI_X509CERT *c = token.x509certs[i];
    // Handles count from 1 in the order of the table, which leaves 0 free to mean no object.
    EXPECT_EQ(c->handle, i + 1);
    EXPECT_EQ(Str(c->label), TNDCKIBuiltinAnchors[i].label);
    EXPECT_EQ(c->flags, TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_MODIFIABLE);
    EXPECT_EQ(Of(c->value), Bytes(TNDCKIBuiltinAnchors[i].der,
                                  TNDCKIBuiltinAnchors[i].der + TNDCKIBuiltinAnchors[i].length));
  }
  // Written out here and not taken from the table, so a change of order is noticed. The
  // identifiers and trust bytes below are matched by the same positions.
  const char *labels[] = {"VeriSign Class 1 Primary CA",   "VeriSign Class 2 Primary CA",
                          "VeriSign Class 3 Primary CA",   "RSA/VeriSign Secure Server CA",
                          "Thawte Personal Basic CA",      "Thawte Personal Freemail CA",
                          "Thawte Personal Premium CA",    "Thawte Server CA",
                          "Thawte Server Premium CA"};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(Str(token.x509certs[i]->label), labels[i]);

  // The key identifiers, by openssl: SHA-1 of the DER SubjectPublicKeyInfo.
  std::vector<Bytes> ids;
  for (size_t i = 0; i < 9; ++i) {
    const std::string name = std::to_string(i) + ".der";
    // The certificates go into the token folder as 0.der to 8.der, since the command runs there
    // and uses the bare name.
    qeltest::write_file(dir_.file(name), Of(token.x509certs[i]->value));
    std::string out = dir_.capture("openssl x509 -inform DER -in " + name +
                                  " -pubkey -noout | openssl pkey -pubin -outform DER | "
                                  "openssl sha1");
    // The digest is printed after "= ". Searching from the end skips any such text before it, and
    // the 40 hex digits that follow give 20 bytes.
    const size_t eq = out.rfind("= ");
    ASSERT_NE(eq, std::string::npos) << out;
    const std::string hex = out.substr(eq + 2, 40);
    Bytes id;
    for (size_t h = 0; h + 1 < hex.size() + 1 && h < 40; h += 2)
      id.push_back(static_cast<uint8_t>(std::stoul(hex.substr(h, 2), nullptr, 16)));
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(Of(token.x509certs[i]->id), id) << labels[i];
    ids.push_back(id);
  }

  // The trust list is a private object, so it comes into view with the user's login and not
  // before.
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(token.dataobjectcount, 1u);
  const TNDCKI_DATA *trust = token.dataobjects[0];
  EXPECT_GT(trust->handle, 9u);  // after the anchors
  EXPECT_EQ(Str(trust->label), "Tandor PKCS11 Trust Information");
  EXPECT_STREQ(trust->application, "Tandor Rylex");
  EXPECT_EQ(trust->flags, TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_PRIVATE | TNDCKI_FLAG_MODIFIABLE);
  const Bytes value = Of(trust->value);
  // 6 header bytes and 9 entries of 21 bytes each, an identifier of 20 and one trust byte, make
  // 195.
  ASSERT_EQ(value.size(), 195u);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 6), (Bytes{1, 0, 0, 0, 0, 9}));
  const uint8_t trustBytes[] = {0, 1, 1, 1, 0, 0, 1, 1, 1};
  for (size_t i = 0; i < 9; ++i) {
    // Entry 4, for example, starts at 6 + 21 * 4 = 90 and has its trust byte at 110. The order is
    // that of the certificates, so ids[i] and trustBytes[i] belong to labels[i].
    const auto entry = value.begin() + 6 + 21 * static_cast<long>(i);
    EXPECT_EQ(Bytes(entry, entry + 20), ids[i]) << i;
    EXPECT_EQ(entry[20], trustBytes[i]) << i;
  }
  ASSERT_EQ(Logout(), CKR_OK);
  EXPECT_EQ(Login(CKU_SO, kSOPin), CKR_OK);
}

TEST_F(TokenState, InstallingAnchorsIntoATokenWithAnObjectAddsNothing) {
  TNDCKIToken t{};
  // Set by hand because this token was not loaded. Handles must start at 1, as 0 means no object.
  t.nextObjectHandle = 1;
  auto *d = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
  ASSERT_EQ(TNDCKIAddObject(&t, d, CKO_DATA, nullptr), CKR_OK);
  // The anchors are meant for an empty token, and one object is enough to refuse them. The refusal
  // must come before anything is added, which the two counts show.
  EXPECT_EQ(TNDCKIInstallTrustedCAs(&t), CKR_GENERAL_ERROR);
  EXPECT_EQ(t.x509certcount, 0u);
  EXPECT_EQ(t.dataobjectcount, 1u);
  TNDCKIFreeToken(&t, nullptr);
}

// A null setting is left unset and the built-in PIN applies. An empty string is a setting with the
// wrong form and is refused.
struct SettingCase {
  const char *so;
  const char *user;
  CK_RV expected;
};

TEST_F(TokenState, FirstUsePinSettingsMustHaveTheirForm) {
  const std::string tooLong(600, 'a');
  // The accepted rows show the form: 16 characters for the SO and six small letters for the user.
  // The others miss it by length, by a capital or by a digit, and the 600-character value is far
  // longer than a PIN buffer.
  const SettingCase cases[] = {
      {"0123456789abcdef", nullptr, CKR_OK},
      {nullptr, "qwerty", CKR_OK},
      {"short", nullptr, CKR_PIN_INVALID},
      {"0123456789abcdefg", nullptr, CKR_PIN_INVALID},
      {"", nullptr, CKR_PIN_INVALID},
      {tooLong.c_str(), nullptr, CKR_PIN_INVALID},
      {nullptr, "Qwerty", CKR_PIN_INVALID},
      {nullptr, "qwer7y", CKR_PIN_INVALID},
      {nullptr, "qwert", CKR_PIN_INVALID},
      {nullptr, "qwertyu", CKR_PIN_INVALID},
      {nullptr, "", CKR_PIN_INVALID},
  };
  for (const SettingCase &c : cases) {
    // Each case needs an empty folder, because the settings matter just when a token is first
    // made.
    qeltest::ScratchDir folder;
    env_.set("TNDPKCS11TOKEN", folder.path().c_str());
    env_.set(TNDCKI_DEFAULT_SO_PIN_SETTING, c.so);
    env_.set(TNDCKI_DEFAULT_USER_PIN_SETTING, c.user);
    const std::string what = std::string("so=") + (c.so ? c.so : "-") + " user=" + (c.user ? c.user : "-");
    ASSERT_EQ(Reload(), c.expected) << what;
    if (c.expected != CKR_OK) {
      EXPECT_FALSE(loaded) << what;
      // A bad setting must be noticed before the files are written, or the folder would keep a
      // token with a PIN that nobody chose.
      EXPECT_TRUE(qeltest::read_file(folder.file("tndcert.db")).empty()) << what;
      continue;
    }
    const char *so = c.so ? c.so : kSOPin;
    const char *user = c.user ? c.user : kUserPin;
    EXPECT_EQ(Login(CKU_SO, so), CKR_OK) << what;
    ASSERT_EQ(Logout(), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, user), CKR_OK) << what;
    ASSERT_EQ(Logout(), CKR_OK);
    if (c.user) {
      // The setting replaces the built-in PIN and does not stand beside it.
      EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    }
  }
}

// ---- persistence and protection -------------------------------------------

TEST_F(TokenState, ObjectsPersistAndPrivateOnesAreEncrypted) {
  ASSERT_EQ(Load(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);

  // Each value has its own seed, so finding one of them in the files cannot be a match with
  // another. The modulus is shared by both key objects on purpose.
  const Bytes certValue = Pattern(500, 1), modulus = Pattern(128, 2), privExp = Pattern(128, 3),
              prime = Pattern(64, 4), secretData = Pattern(48, 5);
  auto *cert = static_cast<TNDCKI_X509CERT *>(TNDCKINewObject(CKO_CERTIFICATE));
  // Without the private flag the certificate belongs in the part that can be read before a login.
  cert->flags = TNDCKI_FLAG_TOKEN;
  SetBytes(&cert->label, {'c'});
  SetBytes(&cert->value, certValue);
  auto *pub = static_cast<TNDCKI_RSAPUBLICKEY *>(TNDCKINewObject(CKO_PUBLIC_KEY));
  pub->flags = TNDCKI_FLAG_TOKEN;
  SetBytes(&pub->modulus, modulus);
  SetBytes(&pub->publicExponent, {1, 0, 1});
  auto *priv = static_cast<TNDCKI_RSAPRIVKEY *>(TNDCKINewObject(CKO_PRIVATE_KEY));
  priv->flags = TNDCKI_DEFAULT_PRIVKEY_FLAGS | TNDCKI_FLAG_TOKEN;
  SetBytes(&priv->label, {'k'});
  SetBytes(&priv->modulus, modulus);
  SetBytes(&priv->privateExponent, privExp);
  SetBytes(&priv->prime1, prime);
  ASSERT_EQ(TNDCKIAddObject(&token, cert, CKO_CERTIFICATE, nullptr), CKR_OK);
  ASSERT_EQ(TNDCKIAddObject(&token, pub, CKO_PUBLIC_KEY, nullptr), CKR_OK);
  ASSERT_EQ(TNDCKIAddObject(&token, priv, CKO_PRIVATE_KEY, nullptr), CKR_OK);
  AddData(secretData, "secret");
  ASSERT_EQ(TNDCKISaveToken(&token), CKR_OK);
  // A successful save clears the mark, so the logout below has nothing more to write.
  EXPECT_EQ(token.ismodified, 0);
  ASSERT_EQ(Logout(), CKR_OK);

  // Not in the clear in either file; the public value is (the search works).
  const Bytes files = [&] {
    Bytes all = CertFile();
    Bytes key = KeyFile();
    all.insert(all.end(), key.begin(), key.end());
    return all;
  }();
  EXPECT_TRUE(Contains(files, certValue));
  // Searches for the first 16 bytes instead of the whole value, so a secret that stands in the
  // clear only in part is found as well.
  for (const Bytes &secret : {privExp, prime, secretData})
    EXPECT_FALSE(Contains(files, Bytes(secret.begin(), secret.begin() + 16)));

  ASSERT_EQ(Reload(), CKR_OK);
  // The nine anchors and the new certificate, which was added last and so has index 9.
  EXPECT_EQ(token.x509certcount, 10u);
  EXPECT_EQ(token.rsapublickeycount, 1u);
  // The counts are unsigned, so a sum of zero means that both are zero.
  EXPECT_EQ(token.rsaprivatekeycount + token.dataobjectcount, 0u);
  EXPECT_EQ(Of(token.x509certs[9]->value), certValue);
  EXPECT_EQ(Of(token.rsapublickeys[0]->modulus), modulus);
  void *record = nullptr;
  CK_OBJECT_CLASS cls = 0;
  // Tries each handle given out so far, so a private object that is missing from the lists but
  // still reachable by handle would be found.
  for (CK_OBJECT_HANDLE h = 1; h < token.nextObjectHandle; ++h)
    if (TNDCKIFindObject(&token, h, &record, &cls) == CKR_OK) {
      EXPECT_TRUE(cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY) << h;
    }

  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  ASSERT_EQ(token.rsaprivatekeycount, 1u);
  EXPECT_EQ(Str(token.rsaprivatekeys[0]->label), "k");
  EXPECT_EQ(Of(token.rsaprivatekeys[0]->privateExponent), privExp);
  EXPECT_EQ(Of(token.rsaprivatekeys[0]->prime1), prime);
  ASSERT_NE(FindData("secret"), nullptr);
  EXPECT_EQ(Of(FindData("secret")->value), secretData);
  EXPECT_NE(FindData("Tandor PKCS11 Trust Information"), nullptr);
}

TEST_F(TokenState, LoginChecksThePinAndMovesTheSessions) {
  SetUpSessions();
  ASSERT_EQ(Load(), CKR_OK);
  // Differs from the right PIN in the last letter, so the whole PIN has to be compared.
  EXPECT_EQ(Login(CKU_USER, "tandoq"), CKR_PIN_INCORRECT);
  // Each PIN is good for its own user type, and a failed login must leave the sessions and objects
  // as they were.
  EXPECT_EQ(Login(CKU_SO, kUserPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(token.loggedin, 0);
  EXPECT_EQ(rw.info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(ro.info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(token.dataobjectcount, 0u);

  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(rw.info.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(ro.info.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(Logout(), CKR_OK);
  EXPECT_EQ(rw.info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(ro.info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(token.dataobjectcount, 0u);
  // The logout drops the key made from the PIN along with the objects it opened.
  EXPECT_EQ(token.userPinKey.data, nullptr);

  ASSERT_EQ(Login(CKU_SO, kSOPin), CKR_OK);
  EXPECT_EQ(rw.info.state, CKS_RW_SO_FUNCTIONS);
  // PKCS #11 has no state for a read-only session of the SO, so this one stays public.
  EXPECT_EQ(ro.info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(token.dataobjectcount, 0u);  // the SO sees no private object
}

TEST_F(TokenState, TamperedKeyFileFailsThePinCheck) {
  ASSERT_EQ(Load(), CKR_OK);
  EXPECT_EQ(token.userBlob.len, TNDCKI_BLOB_LEN);
  EXPECT_EQ(token.soBlob.len, TNDCKI_BLOB_LEN);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  CK_BYTE *plain = nullptr;
  CK_ULONG n = 0;
  // Writes the private objects out unencrypted to learn their length n. The buffer belongs to the
  // caller and is freed at once.
  ASSERT_EQ(TNDCKIWritePrivateObjects(&token, &plain, &n), CKR_OK);
  TNDCKIFree(plain);
  // The padding fills up to the next multiple of 8 and adds a full block when n is one already:
  // 100 gives 104, and 96 gives 104 too.
  EXPECT_EQ(token.encryptedPrivateStream.len, n + 8 - n % 8);
  ASSERT_EQ(Logout(), CKR_OK);

  const Bytes original = KeyFile();
  Bytes bad = original;
  // The stream is covered by the user's check and not by the SO's, so the user is refused while
  // the SO can still log in.
  bad[bad.size() - 20] ^= 1;  // in the encrypted private stream
  qeltest::write_file(dir_.file("tndkey.db"), bad);
  ASSERT_EQ(Reload(), CKR_OK);
  EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(CKU_SO, kSOPin), CKR_OK);
  ASSERT_EQ(Logout(), CKR_OK);

  bad = original;
  // Byte 9 is the fourth byte of the label, after 4 bytes of length and 2 of version. A change
  // there makes even the correct SO PIN fail.
  bad[4 + 2 + 3] ^= 1;  // a label byte of the key header
  qeltest::write_file(dir_.file("tndkey.db"), bad);
  ASSERT_EQ(Reload(), CKR_OK);
  EXPECT_EQ(Login(CKU_SO, kSOPin), CKR_PIN_INCORRECT);
}

// ---- PINs ------------------------------------------------------------------

TEST_F(TokenState, PinChangesKeepEveryObjectAndTheSalt) {
  ASSERT_EQ(Load(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  AddData(Pattern(40, 9), "kept");
  ASSERT_EQ(TNDCKISaveToken(&token), CKR_OK);
  const Bytes salt = FileSalt();
  const Bytes soBlob = Of(token.soBlob);

  // The old PIN is checked again although the user is logged in, so being logged in is not enough
  // to change it.
  EXPECT_EQ(TNDCKISetPIN(CKU_USER, Pin("wrongo"), 6, Pin("newpin"), 6, &token),
            CKR_PIN_INCORRECT);
  ASSERT_EQ(TNDCKISetPIN(CKU_USER, Pin(kUserPin), Len(kUserPin), Pin("newpin"), 6, &token),
            CKR_OK);
  // Both PINs share the salt of the key file. The user's change keeps the SO's blob byte for byte,
  // so the salt must stay with it, or the SO's PIN would stop working.
  EXPECT_EQ(FileSalt(), salt);
  ASSERT_EQ(Reload(), CKR_OK);
  EXPECT_EQ(Of(token.soBlob), soBlob);
  EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(CKU_USER, "newpin"), CKR_OK);
  // The trust list from the first use and the object added above.
  EXPECT_EQ(token.dataobjectcount, 2u);
  ASSERT_NE(FindData("kept"), nullptr);
  EXPECT_EQ(Of(FindData("kept")->value), Pattern(40, 9));
  ASSERT_EQ(Logout(), CKR_OK);

  const Bytes userBlob = Of(token.userBlob);
  ASSERT_EQ(Login(CKU_SO, kSOPin), CKR_OK);
  ASSERT_EQ(TNDCKISetPIN(CKU_SO, Pin(kSOPin), Len(kSOPin), Pin("another-so-pin-x"), 16, &token),
            CKR_OK);
  ASSERT_EQ(Reload(), CKR_OK);
  EXPECT_EQ(FileSalt(), salt);
  // The same rule the other way round: the SO's change leaves the user's blob alone, so the user's
  // PIN still opens every private object.
  EXPECT_EQ(Of(token.userBlob), userBlob);
  EXPECT_EQ(Login(CKU_SO, kSOPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(CKU_SO, "another-so-pin-x"), CKR_OK);
  ASSERT_EQ(Logout(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, "newpin"), CKR_OK);
  EXPECT_EQ(token.dataobjectcount, 2u);
  EXPECT_EQ(token.x509certcount, 9u);
}

TEST_F(TokenState, SaltIsRandomAndChangesOnlyWhenTheTokenIsInitialised) {
  ASSERT_EQ(Load(), CKR_OK);
  const Bytes first = FileSalt();
  ASSERT_EQ(first.size(), 8u);
  {
    qeltest::ScratchDir other;
    env_.set("TNDPKCS11TOKEN", other.path().c_str());
    ASSERT_EQ(Reload(), CKR_OK);
    const Bytes otherKey = qeltest::read_file(other.file("tndkey.db"));
    // The same offsets as in FileSalt, which cannot be used here because it reads the fixture's
    // folder.
    EXPECT_NE(Bytes(otherKey.begin() + 38, otherKey.begin() + 46), first);
    // Set back inside the block, because the other folder goes away at its end and the next Reload
    // has to find the first token.
    env_.set("TNDPKCS11TOKEN", dir_.path().c_str());
  }
  ASSERT_EQ(Reload(), CKR_OK);

  // A wrong SO PIN unloads the token and leaves the files as they are.
  const Bytes cert = CertFile(), key = KeyFile();
  CK_BYTE label[TNDCKI_LABEL_LEN];
  // A token label has a fixed length, filled up with blanks and without a terminating zero.
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "Renamed", 7);
  // The user PIN in place of the SO PIN. The token is unloaded on this failure, so it has to be
  // loaded again before the next attempt.
  EXPECT_EQ(TNDCKIInitToken(Pin(kUserPin), Len(kUserPin), label, &token, &loaded),
            CKR_PIN_INCORRECT);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(CertFile(), cert);
  EXPECT_EQ(KeyFile(), key);
  ASSERT_EQ(Load(), CKR_OK);
  EXPECT_EQ(token.x509certcount, 9u);

  // Made after the load, so it counts the commit of the initialisation alone.
  CommitSpy spy;
  ASSERT_EQ(TNDCKIInitToken(Pin(kSOPin), Len(kSOPin), label, &token, &loaded), CKR_OK);
  EXPECT_EQ(spy.commits(), 1);
  EXPECT_TRUE(loaded);
  // The old PINs and private objects are gone with the initialisation, so nothing depends on the
  // old salt any more.
  EXPECT_NE(FileSalt(), first);
  // The anchors go too. They come back when the SO sets a user PIN, which the next test shows.
  EXPECT_EQ(token.x509certcount, 0u);
  EXPECT_EQ(token.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(token.soPinKey.data, nullptr);
  EXPECT_EQ(0, std::memcmp(token.tokenInfo.label, label, sizeof label));
  // The answer is not CKR_PIN_INCORRECT: there is no user PIN to compare with until the SO sets
  // one. The checks after the reload show that the files say the same.
  EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
  ASSERT_EQ(Reload(), CKR_OK);
  EXPECT_EQ(token.x509certcount, 0u);
  EXPECT_EQ(token.userBlob.len, 0u);
  EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
}

TEST_F(TokenState, InitPinInstallsTheAnchorsOnceAndKeepsStoredObjects) {
  ASSERT_EQ(Load(), CKR_OK);
  CK_BYTE label[TNDCKI_LABEL_LEN];
  std::memcpy(label, TNDCKIFirstUseLabel, sizeof label);
  // Leaves a token without objects and without a user PIN, the state in which TNDCKIInitPIN may be
  // called.
  ASSERT_EQ(TNDCKIInitToken(Pin(kSOPin), Len(kSOPin), label, &token, &loaded), CKR_OK);
  const Bytes salt = FileSalt();
  ASSERT_EQ(Login(CKU_SO, kSOPin), CKR_OK);
  CommitSpy spy;
  ASSERT_EQ(TNDCKIInitPIN(Pin("freshy"), 6, &token), CKR_OK);
  // The new PIN, the anchors and the trust list are saved together, so a failure cannot leave a
  // PIN without its anchors.
  EXPECT_EQ(spy.commits(), 1);
  EXPECT_EQ(FileSalt(), salt);
  EXPECT_TRUE(token.flags & CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(token.x509certcount, 9u);
  // The trust list has been written for the user, and the SO's login does not get to see it. The
  // user's login at the end finds it.
  EXPECT_EQ(token.dataobjectcount, 0u);  // the SO holds no private object
  EXPECT_EQ(token.userPinKey.data, nullptr);
  EXPECT_EQ(token.userType, CKU_SO);

  // A second InitPIN would lose the stored private objects: refused.
  const Bytes key = KeyFile();
  EXPECT_EQ(TNDCKIInitPIN(Pin("otherp"), 6, &token), CKR_FUNCTION_FAILED);
  // The refusal comes before any write, and the logins below show that the first PIN still holds.
  EXPECT_EQ(KeyFile(), key);
  ASSERT_EQ(Logout(), CKR_OK);
  EXPECT_EQ(Login(CKU_USER, "otherp"), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(CKU_USER, "freshy"), CKR_OK);
  EXPECT_EQ(token.dataobjectcount, 1u);
  EXPECT_NE(FindData("Tandor PKCS11 Trust Information"), nullptr);
}

// ---- failures --------------------------------------------------------------

TEST_F(TokenState, FailedSaveChangesNothingInMemoryOrOnDisk) {
  ASSERT_EQ(Load(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  const Bytes cert = CertFile(), key = KeyFile();
  // These copies keep the addresses of the buffers. A save has to build its new buffers apart and
  // swap them in after the commit, so after a failure the token must still point to the old ones.
  const TNDCKI_BYTES stream = token.encryptedPrivateStream, blob = token.userBlob;
  // The bytes are copied as well, since an equal address would not show a buffer that was
  // overwritten in place.
  const Bytes streamBytes = Of(stream);
  AddData(Pattern(30, 3), "unsaved");
  {
    CommitSpy spy;
    spy.fail = true;
    EXPECT_EQ(TNDCKISaveToken(&token), CKR_DEVICE_ERROR);
    EXPECT_EQ(token.encryptedPrivateStream.data, stream.data);
    EXPECT_EQ(Of(token.encryptedPrivateStream), streamBytes);
    EXPECT_EQ(token.userBlob.data, blob.data);
    // The mark stays set, so the change is still waiting and a later save can write it.
    EXPECT_EQ(token.ismodified, 1);
    // A PIN change whose save fails keeps the old PIN.
    EXPECT_EQ(TNDCKISetPIN(CKU_USER, Pin(kUserPin), Len(kUserPin), Pin("changd"), 6, &token),
              CKR_DEVICE_ERROR);
    // Giving the new PIN as the old one is refused, so the failed change has not reached memory
    // either. The PIN check comes before the save, which is still made to fail here.
    EXPECT_EQ(TNDCKISetPIN(CKU_USER, Pin("changd"), 6, Pin("again_"), 6, &token),
              CKR_PIN_INCORRECT);
  }
  EXPECT_EQ(CertFile(), cert);
  EXPECT_EQ(KeyFile(), key);

  // An object too large for the files is refused before anything is written.
  auto *big = static_cast<TNDCKI_X509CERT *>(TNDCKINewObject(CKO_CERTIFICATE));
  // The value alone is as large as a file may be, so with its record around it there is no room.
  // The spy is gone by now, so the refusal comes from the size.
  SetBytes(&big->value, Bytes(TNDCKI_TOKEN_FILE_MAX, 0));
  ASSERT_EQ(TNDCKIAddObject(&token, big, CKO_CERTIFICATE, nullptr), CKR_OK);
  EXPECT_EQ(TNDCKISaveToken(&token), CKR_DEVICE_MEMORY);
  EXPECT_EQ(CertFile(), cert);
  // The object has to go, or the logout below could not save the token.
  ASSERT_EQ(TNDCKIRemoveObject(&token, big, CKO_CERTIFICATE), CKR_OK);

  ASSERT_EQ(Logout(), CKR_OK);  // the pending change is saved first
  ASSERT_EQ(Reload(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  // The change made before the failed saves was kept in memory and has now reached the disk.
  EXPECT_NE(FindData("unsaved"), nullptr);
}

TEST_F(TokenState, ClosingTheLastSessionDropsTheLoginEvenWhenTheSaveFails) {
  SetUpSessions();
  ASSERT_EQ(Load(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  // Gives the logouts something to save. Without a pending change the failing hook would not be
  // met.
  AddData(Pattern(10, 1));
  CommitSpy spy;
  spy.fail = true;
  EXPECT_EQ(Logout(), CKR_DEVICE_ERROR);  // C_Logout: stays logged in
  EXPECT_EQ(token.loggedin, 1);
  EXPECT_EQ(token.dataobjectcount, 2u);
  // Gives the same error but ends the login all the same, as no session is left that could try
  // again. The unsaved object is lost with the private ones.
  EXPECT_EQ(TNDCKILogoutAlways(&token, sessions, 2), CKR_DEVICE_ERROR);
  EXPECT_EQ(token.loggedin, 0);
  EXPECT_EQ(token.dataobjectcount, 0u);
  EXPECT_EQ(token.userPinKey.data, nullptr);
  EXPECT_EQ(rw.info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(ro.info.state, CKS_RO_PUBLIC_SESSION);
}

TEST_F(TokenState, ObjectsTheFilesCannotHoldAreRefused) {
  ASSERT_EQ(Load(), CKR_OK);
  // Both classes are stored in the encrypted part, which can be written only with the user's key.
  // Certificates and public keys do not need it.
  for (CK_OBJECT_CLASS cls : {CKO_DATA, CKO_PRIVATE_KEY})
    EXPECT_EQ(TNDCKICheckStorable(&token, cls, TNDCKI_FLAG_TOKEN), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(TNDCKICheckStorable(&token, CKO_CERTIFICATE, TNDCKI_FLAG_TOKEN), CKR_OK);
  EXPECT_EQ(TNDCKICheckStorable(&token, CKO_PUBLIC_KEY, TNDCKI_FLAG_TOKEN), CKR_OK);
  ASSERT_EQ(Login(CKU_SO, kSOPin), CKR_OK);
  // Being logged in is not enough: the SO does not hold the user's key.
  EXPECT_EQ(TNDCKICheckStorable(&token, CKO_DATA, TNDCKI_FLAG_TOKEN), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Logout(), CKR_OK);
  ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(TNDCKICheckStorable(&token, CKO_DATA, TNDCKI_FLAG_TOKEN), CKR_OK);
  EXPECT_EQ(TNDCKICheckStorable(&token, CKO_PRIVATE_KEY, TNDCKI_FLAG_TOKEN), CKR_OK);
}

TEST_F(TokenState, ExistingFilesAreNeverReplacedByANewToken) {
  ASSERT_EQ(Load(), CKR_OK);
  TNDCKIFreeToken(&token, &loaded);
  const Bytes key = KeyFile();

  // A key file without its certificate file.
  ASSERT_EQ(::rename(dir_.file("tndcert.db").c_str(), dir_.file("saved.db").c_str()), 0);
  // A missing certificate file alone must not count as a first use. A new token would write over
  // the key file and lose its private objects.
  EXPECT_EQ(Load(), CKR_DEVICE_ERROR);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(KeyFile(), key);

  // A certificate file that cannot be read.
  ASSERT_EQ(::mkdir(dir_.file("tndcert.db").c_str(), 0700), 0);
  // A folder in place of the file makes reading fail even for root, which a file mode would not
  // do.
  EXPECT_EQ(Load(), CKR_DEVICE_ERROR);
  ASSERT_EQ(::rmdir(dir_.file("tndcert.db").c_str()), 0);

  // A certificate file without key file loads: no user PIN, no SO blob.
  ASSERT_EQ(::rename(dir_.file("saved.db").c_str(), dir_.file("tndcert.db").c_str()), 0);
  ASSERT_EQ(::unlink(dir_.file("tndkey.db").c_str()), 0);
  ASSERT_EQ(Load(), CKR_OK);
  EXPECT_EQ(token.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(token.x509certcount, 9u);
  // Without a key file there is nothing to check the PIN against, so even the former SO PIN is
  // refused.
  EXPECT_EQ(Login(CKU_SO, kSOPin), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_USER_PIN_NOT_INITIALIZED);
  CK_BYTE label[TNDCKI_LABEL_LEN];
  std::memset(label, ' ', sizeof label);
  EXPECT_EQ(TNDCKIInitToken(Pin("any-so-pin-at-all"), 17, label, &token, &loaded), CKR_OK);
  // The initialisation has written a key file again, so the token is a pair of files once more.
  EXPECT_FALSE(KeyFile().empty());
}

TEST_F(TokenState, OverlongTokenFolderIsRefused) {
  std::string deep = dir_.path();
  while (deep.size() <= TNDCKI_TOKEN_FOLDER_MAX) deep += "/" + std::string(60, 'd');
  // The folder really exists, so its length is the one reason left for the refusal.
  ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
  env_.set("TNDPKCS11TOKEN", deep.c_str());
  EXPECT_EQ(Load(), CKR_DEVICE_ERROR);
  EXPECT_TRUE(qeltest::read_file(deep + "/tndcert.db").empty());
}

// Runs `body` in a child as an unprivileged user (when root) and answers its
// exit status.
template <typename Fn>
int AsUnprivilegedChild(Fn body) {
  // Dropping the user's rights cannot be undone, so it happens in a child. The body reports
  // through the exit status, as expectations made there would not reach the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The groups have to go before the user, because after setuid the process may no longer change
    // them. Status 100 means that the rights could not be dropped.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 101 stands for a child that did not exit normally. Neither 100 nor 101 can be mistaken for an
  // answer of loadFlags, which gives 0, 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(TokenState, FolderOrFileThatRefusesWritingMakesTheTokenWriteProtected) {
  ASSERT_EQ(Load(), CKR_OK);
  TNDCKIFreeToken(&token, &loaded);
  const std::string cert = dir_.file("tndcert.db"), key = dir_.file("tndkey.db");
  // Runs in the child with a token of its own. The answer is 1 for write-protected, 0 for writable
  // and 2 for a load that failed.
  auto loadFlags = [&]() -> int {
    TNDCKIToken t{};
    CK_BBOOL l = 0;
    if (TNDCKILoadToken(&t, &l) != CKR_OK) return 2;
    const int result = (t.flags & CKF_WRITE_PROTECTED) ? 1 : 0;
    TNDCKIFreeToken(&t, &l);
    return result;
  };
  const bool root = ::geteuid() == 0;
  // Folder refuses, files would allow.
  ASSERT_EQ(::chmod(cert.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  // For root the child is another user, and 0755 is enough to refuse it. Otherwise the child is
  // the owner itself, so the owner's write bit has to go as well.
  ASSERT_EQ(::chmod(dir_.path().c_str(), root ? 0755 : 0555), 0);
  EXPECT_EQ(AsUnprivilegedChild(loadFlags), 1);
  // Folder allows, a file refuses.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0444), 0);
  EXPECT_EQ(AsUnprivilegedChild(loadFlags), 1);
  // Both allow, but the lock file, made with the files' first mode, refuses
  // another user: the token reads, and nothing may change it.
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);
  // Without root the child has the same user as the lock file, which does not refuse its owner, so
  // this case cannot be set up.
  if (root) {
    EXPECT_EQ(AsUnprivilegedChild(loadFlags), 1);
  }
  // All three allow.
  ASSERT_EQ(::chmod(dir_.file("tndcert.lock").c_str(), 0666), 0);
  EXPECT_EQ(AsUnprivilegedChild(loadFlags), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
}

// A certificate object in the session, by the entry point.
CK_RV CreateCertificate(CK_SESSION_HANDLE session, const std::string &label) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  // Copies that can be written to, as the template takes plain pointers. The value is made from
  // the label, so certificates with different labels differ in content too, and it serves as the
  // subject as well.
  std::string name = label, value = "value of " + label;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_LABEL, &name[0], name.size()},
                      {CKA_SUBJECT, &value[0], value.size()},
                      {CKA_VALUE, &value[0], value.size()}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(session, t, 6, &h);
}

// The key file of another token (both tokens made here, with labels of
// their own) put beside the certificate file, as a restore from the wrong
// backup does: the pair is no token.  What this proves is the load's
// comparison of the key header's label with the token record's: the token
// reads write-protected (its public objects in view, every change and
// read-write session refused, even a save asked for directly), nothing on
// disk changes, and the token's log names the mismatch.  When the own key
// file is put back, the next look at the files (within about a second)
// reads the pair again and the token is writable.
TEST_F(TokenState, AKeyFileOfAnotherTokenIsReadWriteProtectedUntilItsOwnIsBack) {
  // The fixture's two certificates come on top of the nine anchors, which gives the 11 counted
  // below.
  qeltest::TokenFixtureCounts counts;
  counts.certificates = 2;
  ASSERT_EQ(qeltest::WriteTokenFixture(dir_.path(), counts), CKR_OK);  // "TANDOR"
  qeltest::ScratchDir elsewhere;
  {
    CK_UTF8CHAR label[TNDCKI_LABEL_LEN];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "ANOTHER TOKEN", 13);
    TNDCKIToken other{};
    // Builds the second token in memory and saves it in a folder of its own, so its key file is
    // sound in itself and wrong just for this certificate file.
    ASSERT_EQ(TNDCKIBuildNewToken(&other, Pin("another-so-pin16"), 16, Pin("anothr"), 6, label),
              CKR_OK);
    EXPECT_EQ(TNDCKISaveTokenToFolder(&other, elsewhere.path().c_str()), CKR_OK);
    TNDCKIFreeToken(&other, nullptr);
  }
  const Bytes cert = CertFile(), ownKey = KeyFile();
  const Bytes foreignKey = qeltest::read_file(elsewhere.file("tndkey.db"));
  // The rename replaces the key file in one step, so the module cannot read a half-written one.
  auto putKeyFile = [&](const Bytes &image) {  // beside it, then renamed into place
    qeltest::write_file(dir_.file("key.restored"), image);
    ASSERT_EQ(::rename(dir_.file("key.restored").c_str(), dir_.file("tndkey.db").c_str()), 0);
  };
  const std::string checker = QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py";
  std::vector<qeltest::StoredObject> stored;
  std::string report;

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Hides the fixture's session record of the same name. The session is opened while the pair
  // still matches, because later a read-write session is refused.
  const CK_SESSION_HANDLE rw = Open();
  ASSERT_NE(rw, 0u);
  putKeyFile(foreignKey);
  // Checked with the PINs of the foreign key file, so the logins are not what fails. The report
  // must name the token record.
  EXPECT_NE(qeltest::check_token_folder(checker, dir_.path(), "anothr", "another-so-pin16", &stored,
                                        &report),
            0);
  EXPECT_NE(report.find("FAIL token record"), std::string::npos) << report;

  // A change looks at the files first, and refuses.
  EXPECT_EQ(CreateCertificate(rw, "refused"), CKR_TOKEN_WRITE_PROTECTED);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_WRITE_PROTECTED, CKF_WRITE_PROTECTED);
  // The label shown is the one from the certificate file, 6 letters and 26 blanks, not the one in
  // the key file.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), sizeof info.label),
            "TANDOR" + std::string(26, ' '));
  CK_SESSION_HANDLE refused = 0;
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &refused),
            CKR_TOKEN_WRITE_PROTECTED);
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
  EXPECT_EQ(qeltest::CertificatesFound(ro), 9 + 2);
  // Loaded afresh the pair reads the same, and no save goes over it.
  TNDCKIToken fresh{};
  // A second load past the module, to show that the protection comes from the files and not from
  // what the module remembered.
  ASSERT_EQ(TNDCKILoadTokenFromFolder(&fresh, dir_.path().c_str()), CKR_OK);
  EXPECT_EQ(fresh.flags & CKF_WRITE_PROTECTED, CKF_WRITE_PROTECTED);
  void *added = qeltest::fixture_detail::makeObject(CKO_CERTIFICATE, 2);
  ASSERT_NE(added, nullptr);
  ASSERT_EQ(TNDCKIAddObject(&fresh, added, CKO_CERTIFICATE, nullptr), CKR_OK);
  // Marks the change by hand, so the save has something to write and its refusal comes from the
  // write protection.
  fresh.ismodified = 1;
  EXPECT_EQ(TNDCKISaveToken(&fresh), CKR_TOKEN_WRITE_PROTECTED);
  TNDCKIFreeToken(&fresh, nullptr);

  EXPECT_EQ(CertFile(), cert) << "changed on disk";
  EXPECT_EQ(KeyFile(), foreignKey) << "changed on disk";
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // No temporary file of a broken-off save is left, and key.restored is gone because it was
  // renamed.
  EXPECT_EQ(names, (std::vector<std::string>{"tndcert.db", "tndcert.lock", "tndkey.db",
                                             "tndpkcs11.log"}));
  // One line for each load of the pair: the module's and the one above.
  auto logLines = [&] {
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("tndpkcs11.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::vector<std::string> log = logLines();
  EXPECT_EQ(log.size(), 2u);
  for (const std::string &line : log) {
    EXPECT_NE(line.find("tndkey.db is not the key file of tndcert.db"), std::string::npos) << line;
    EXPECT_NE(line.find("\"ANOTHER TOKEN\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"TANDOR\""), std::string::npos) << line;
    EXPECT_NE(line.find("write-protected"), std::string::npos) << line;
  }
  // Past the once-a-second look at what may lift a write protection, the
  // pair is neither read again nor logged again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // Each call gives the module a chance to look at the files again. As they have not changed, the
  // flag stays and the log must not grow.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_WRITE_PROTECTED, CKF_WRITE_PROTECTED);
  EXPECT_EQ(logLines(), log) << "the pair read again";

  putKeyFile(ownKey);
  const auto start = std::chrono::steady_clock::now();
  // A generous limit for a slow machine; the loop normally ends much earlier. The assertion after
  // it tells a timeout from success.
  const auto limit = start + std::chrono::seconds(30);
  while (C_GetTokenInfo(1, &info) == CKR_OK && (info.flags & CKF_WRITE_PROTECTED) != 0 &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RecordProperty("writable_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
  ASSERT_EQ(info.flags & CKF_WRITE_PROTECTED, 0u) << "the own key file put back is not seen";
  // Uses the session opened before the swap, which has lived through the write protection and can
  // change the token again.
  EXPECT_EQ(CreateCertificate(rw, "after-the-own-key"), CKR_OK);
  // A new certificate is public, so saving it does not touch the key file.
  EXPECT_EQ(KeyFile(), ownKey);
  // The separate checker now accepts the folder with the fixture's PINs, so the certificate was
  // saved into a pair that belongs together.
  ASSERT_EQ(qeltest::check_token_folder(checker, dir_.path(), qeltest::kFixtureUserPin,
                                        qeltest::kFixtureSOPin, &stored, &report),
            0)
      << report;
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const qeltest::StoredObject &o) {
    return o.label() == "after-the-own-key";
  }));
  EXPECT_EQ(logLines(), log) << "a line for the pair that matches";
}

// ---- the RSA key object ----------------------------------------------------

TEST_F(TokenState, PrivateKeyObjectIsMadeOnceFromEitherForm) {
  // Makes a real key with the toolkit and fills three private key records from it: one with just
  // the modulus and private exponent, one with all eight numbers, and one that cannot work. It
  // then checks what kind of key object each one gets.
  B_ALGORITHM_OBJ gen = nullptr;
  B_KEY_OBJ pubKey = nullptr, privKey = nullptr;
  unsigned char e[] = {1, 0, 1};
  // A 512-bit key with the exponent bytes 1, 0, 1, which is 65537. The short modulus keeps the
  // test quick.
  B_RSA_KEYGEN_PARAMS params{512, {e, 3}};
  static const B_ALGORITHM_METHOD *const kGen[] = {&MethodRSAKeyGen, nullptr};
  ASSERT_EQ(B_CreateAlgorithmObject(&gen), 0);
  ASSERT_EQ(B_SetAlgorithmInfo(gen, AlgInfoRSAKeyGen, &params), 0);
  ASSERT_EQ(B_GenerateInit(gen, kGen, nullptr), 0);
  ASSERT_EQ(B_CreateKeyObject(&pubKey), 0);
  ASSERT_EQ(B_CreateKeyObject(&privKey), 0);
  ASSERT_EQ(B_GenerateKeypair(gen, pubKey, privKey, nullptr, nullptr), 0);
  void *info = nullptr;
  // The info stays in the hands of privKey, so the key object has to live until the numbers are
  // copied below.
  ASSERT_EQ(B_GetKeyInfo(&info, privKey, KeyInfoRSAPrivate), 0);
  const auto *items = static_cast<const B_RSA_PRIVATE_KEY *>(info);
  auto bytes = [](const ITEM &i) { return Bytes(i.data, i.data + i.len); };

  TNDCKI_RSAPRIVKEY twoItems{}, full{}, broken{};
  SetBytes(&twoItems.modulus, bytes(items->modulus));
  SetBytes(&twoItems.privateExponent, bytes(items->privateExponent));
  const ITEM *all[] = {&items->modulus, &items->publicExponent, &items->privateExponent,
                       &items->prime1,  &items->prime2,         &items->exponent1,
                       &items->exponent2, &items->coefficient};
  // The order must match the list above, as the copying loop pairs the two by index. A swap would
  // give a full record with mixed-up numbers.
  TNDCKI_BYTES *fields[] = {&full.modulus, &full.publicExponent, &full.privateExponent,
                            &full.prime1,  &full.prime2,         &full.exponent1,
                            &full.exponent2, &full.coefficient};
  for (size_t i = 0; i < 8; ++i) SetBytes(fields[i], bytes(*all[i]));
  // The bytes 2 and 4 make 516, an even number, which no RSA modulus is.
  SetBytes(&broken.modulus, {2, 4});
  SetBytes(&broken.privateExponent, {3});

  EXPECT_EQ(TNDCKIMakePrivateKeyObject(&twoItems, CKO_PRIVATE_KEY), CKR_OK);
  ASSERT_NE(twoItems.keyObject, nullptr);
  // Kept to compare addresses: a second call has to leave the existing object in place and not
  // make another.
  B_KEY_OBJ first = twoItems.keyObject;
  EXPECT_EQ(TNDCKIMakePrivateKeyObject(&twoItems, CKO_PRIVATE_KEY), CKR_OK);
  EXPECT_EQ(twoItems.keyObject, first);
  void *modExp = nullptr;
  // An object made from two numbers has no primes, so the toolkit cannot give it out in the full
  // private form. The record with all eight numbers can be read that way below.
  EXPECT_EQ(B_GetKeyInfo(&modExp, twoItems.keyObject, KeyInfoRSAPrivate), B_ERR_KEY_INFO);
  EXPECT_EQ(TNDCKIMakePrivateKeyObject(&full, CKO_PRIVATE_KEY), CKR_OK);
  void *fullInfo = nullptr;
  EXPECT_EQ(B_GetKeyInfo(&fullInfo, full.keyObject, KeyInfoRSAPrivate), 0);
  EXPECT_EQ(TNDCKIMakePrivateKeyObject(&broken, CKO_PRIVATE_KEY), CKR_FUNCTION_FAILED);
  // A failed attempt must leave no half-made object behind in the record.
  EXPECT_EQ(broken.keyObject, nullptr);
  // The same broken record passes under another class, because there is no key object to make for
  // a data object.
  EXPECT_EQ(TNDCKIMakePrivateKeyObject(&broken, CKO_DATA), CKR_OK);

  // The records are locals, so just their fields and key objects are released here, not the
  // records themselves.
  TNDCKIReleaseObjectFields(&twoItems, nullptr, CKO_PRIVATE_KEY);
  TNDCKIReleaseObjectFields(&full, nullptr, CKO_PRIVATE_KEY);
  TNDCKIReleaseObjectFields(&broken, nullptr, CKO_PRIVATE_KEY);
  B_DestroyKeyObject(&pubKey);
  B_DestroyKeyObject(&privKey);
  B_DestroyAlgorithmObject(&gen);
}

}  // namespace
