// Signing and decryption with the token's RSA private keys, checked against
// the openssl command line: keys made by openssl are put on the token with
// C_CreateObject, signatures verified and ciphertexts made by openssl.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kitcallbacks.h"
#include "pkcs11.h"
#include "shell.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_sign.h"
#include "tndpkcs11_state.h"
#include "rsa_key_support.h"
#include "suite_setup.h"

namespace {

using qeltest::Bytes;

// An RSA key made by openssl: its files and its PKCS #1 parts.
struct KeyParts : qeltest::RsaKeyParts {
  std::string pem;     // private key file
  std::string pubPem;  // public key file
};

// Makes an RSA key of `bits` with openssl and reads its parts.
KeyParts MakeKey(const qeltest::ScratchDir &dir, int bits) {
  // The two file names are set before openssl runs, so a failed run still returns them. The empty
  // number parts are the sign of failure, and SetUp asserts on parts[0].
  KeyParts key;
  key.pem = dir.file("key" + std::to_string(bits) + ".pem");
  key.pubPem = dir.file("pub" + std::to_string(bits) + ".pem");
  // The && makes the public file only after a private key was written. A failure of either command
  // gives a nonzero status for the check below.
  const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                          std::to_string(bits) + " -out '" + key.pem + "' 2>/dev/null && " +
                          "openssl pkey -in '" + key.pem + "' -pubout -out '" + key.pubPem + "'";
  if (dir.run(cmd) != 0) return key;
  (void)qeltest::ReadRsaKeyParts(key.pem, &key);
  return key;
}

// DigestInfo of SHA-256 (RFC 8017 section 9.2) over a message.
Bytes DigestInfo(const std::string &message) {
  // The 19 prefix bytes and the 32 digest bytes make 51, which still fits the 53 bytes that a
  // 512-bit key can sign (64 - 11). The tests with the small key depend on that.
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes out(kPrefix, kPrefix + sizeof kPrefix);
  uint8_t md[32];
  unsigned int mdLen = 0;
  EVP_Digest(message.data(), message.size(), md, &mdLen, EVP_sha256(), nullptr);
  out.insert(out.end(), md, md + mdLen);
  return out;
}

// Reads the device error that the session keeps from a failed toolkit call. The struct starts
// zeroed, so *error has a defined value even if the query fails; callers still have to check the
// returned code first.
CK_RV SessionDeviceError(CK_SESSION_HANDLE s, CK_ULONG *error) {
  CK_SESSION_INFO info = {};
  const CK_RV rv = C_GetSessionInfo(s, &info);
  *error = info.ulDeviceError;
  return rv;
}

// Gives each test a logged-in read-write session on a token of its own. The two RSA keys are
// static and made once for the suite, since making keys is slow; tests read them and put copies on
// their token with PutKey. The folder, PINs and session belong to a single test, so objects and
// running operations do not carry over.
class TokenSigning : public qeltest::SharedSetUpTest<TokenSigning> {
 public:
  static void PrepareSuite() {
    KitInstallCallbacks();
    // The folder has to exist before MakeKey, which writes the key files into it. It is separate
    // from dir_, because the key files must outlive the single test.
    keyDir_ = new qeltest::ScratchDir;
    key1024_ = new KeyParts(MakeKey(*keyDir_, 1024));
    key512_ = new KeyParts(MakeKey(*keyDir_, 512));
  }
  static void TearDownTestSuite() {
    delete key512_;
    delete key1024_;
    delete keyDir_;
  }

  void SetUp() override {
    // MakeKey has no error result, so a failed openssl run shows here as an empty first part and
    // stops the test before a token is made.
    ASSERT_FALSE(key1024_->parts[0].empty()) << "openssl made no key";
    ASSERT_FALSE(key512_->parts[0].empty());
    // The library finds its token folder through this variable, so it has to be set before
    // C_Initialize and the first use of the token.
    env_.set("TNDPKCS11TOKEN", dir_.path().c_str());
    ASSERT_EQ(TNDCKIFirstUsePINs(soPin_, sizeof soPin_, userPin_, sizeof userPin_), CKR_OK);
    // With the thread layer's locks, so that every lock path runs.
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(C_Initialize(&args), CKR_OK);
    // PKCS #11 requires the serial flag on every session. The read-write flag is needed because
    // PutKey creates token objects.
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
    Login();
  }

  void TearDown() override {
    // Finalizing ends whatever sessions, logins and operations a test left behind, so tests may
    // stop halfway without cleaning up.
    C_Finalize(nullptr);
  }

  // Also called by a test that has logged out. A failed ASSERT here returns from Login alone, and
  // the caller goes on, so later checks may fail as a consequence.
  void Login() {
    ASSERT_EQ(C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(userPin_), std::strlen(userPin_)),
              CKR_OK);
  }

  // The key as a token private key; `sign` and `decrypt` set its usage.
  CK_OBJECT_HANDLE PutKey(const KeyParts &key, bool sign = true, bool decrypt = true) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    // The template stores the addresses of these locals, so they have to live until C_CreateObject
    // returns. A bool converts to 1 or 0, the values of CK_TRUE and CK_FALSE.
    CK_BBOOL yes = CK_TRUE, signFlag = sign, decryptFlag = decrypt;
    // CKA_TOKEN puts the key in the token files, where it outlasts the session. The label length
    // 11 counts the characters of the text without its terminating zero.
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_LABEL, const_cast<char *>("signing key"), 11},
                                   {CKA_SIGN, &signFlag, 1},
                                   {CKA_DECRYPT, &decryptFlag, 1}};
    key.AppendTo(&t);
    // If the creation fails, the expectation is recorded and 0 is returned. The init calls refuse
    // handle 0 as invalid, so the test then fails there too.
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s_, t.data(), t.size(), &h), CKR_OK);
    return h;
  }

  // Starts a signature in the fixture's session. The mechanism has no parameter, and its type can
  // be changed to try one that the module refuses.
  CK_RV SignInit(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
    CK_MECHANISM m = {type, nullptr, 0};
    return C_SignInit(s_, &m, key);
  }
  CK_RV DecryptInit(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
    CK_MECHANISM m = {type, nullptr, 0};
    return C_DecryptInit(s_, &m, key);
  }

  // C_Sign into an area of `area` bytes; the signature or empty.
  CK_RV Sign(const Bytes &data, CK_ULONG area, Bytes *sig) {
    // With a nonzero area the output pointer is not null, so this is a real signing call and no
    // length query. Queries are made by calling C_Sign directly.
    sig->assign(area, 0);
    CK_ULONG len = area;
    const CK_RV rv = C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), sig->data(), &len);
    // After an error the length may hold the size needed, not the bytes written. Emptying the
    // result keeps zero filler from being taken for a signature.
    sig->resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  // A one-step call (C_Sign, C_Decrypt) with bad arguments and its answer.
  struct BadCall {
    const char *reason;
    const CK_BYTE *in;
    CK_ULONG inLen;
    // False passes a null pointer for the length; true passes the caller's variable.
    bool lengthPointer;
    CK_RV expected;
  };
  using OneStepCall = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                CK_ULONG_PTR);

  // Each bad call gives its answer and ends the operation init() began:
  // init() succeeds again after it, and finish(len) ends that one. The
  // calls write into `out` with *len set to 64.
  template <typename Init, typename Finish>
  void ExpectBadCallsEndTheOperation(const std::vector<BadCall> &cases, Init init,
                                     OneStepCall call, Bytes *out, CK_ULONG *len, Finish finish) {
    for (const BadCall &c : cases) {
      // ASSERT leaves just this helper, not the test that called it. A caller with more steps
      // after it has to look at HasFatalFailure().
      ASSERT_EQ(init(), CKR_OK) << c.reason;
      *len = 64;
      EXPECT_EQ(call(s_, const_cast<CK_BYTE *>(c.in), c.inLen, out->data(),
                     c.lengthPointer ? len : nullptr),
                c.expected)
          << c.reason;
      // While an operation runs, a further init answers CKR_OPERATION_ACTIVE, as InitRefusals
      // checks. CKR_OK here therefore proves that the bad call ended the first one.
      EXPECT_EQ(init(), CKR_OK) << c.reason << ": the operation ended";
      // The second operation has to be ended as well, or the init of the next case would be
      // refused.
      ASSERT_EQ(finish(len), CKR_OK);
    }
  }

  // The message encrypted by openssl to the key's public half (PKCS #1
  // v1.5 padding); empty when openssl fails.
  Bytes OpensslEncrypts(const KeyParts &key, const Bytes &message) {
    // The message and ciphertext have plain names in the command, which runs in dir_. The key lies
    // in the suite's folder and is given by its full path.
    qeltest::write_file(dir_.file("msg.bin"), message);
    if (dir_.run("openssl pkeyutl -encrypt -pubin -inkey '" + key.pubPem +
                 "' -in msg.bin -out enc.bin") != 0)
      return {};
    return qeltest::read_file(dir_.file("enc.bin"));
  }

  // With no digest option, pkeyutl compares the signed block with the data as it is. The data must
  // be exactly what the token was given, here a DigestInfo or plain filler bytes.
  bool OpensslVerifies(const KeyParts &key, const Bytes &data, const Bytes &sig) {
    qeltest::write_file(dir_.file("data.bin"), data);
    qeltest::write_file(dir_.file("sig.bin"), sig);
    return dir_.run("openssl pkeyutl -verify -pubin -inkey '" + key.pubPem +
                    "' -in data.bin -sigfile sig.bin >/dev/null 2>&1") == 0;
  }

  // The suite owns these three: PrepareSuite allocates them and TearDownTestSuite deletes them.
  static qeltest::ScratchDir *keyDir_;
  static KeyParts *key1024_;
  static KeyParts *key512_;
  qeltest::ScratchDir dir_;
  qeltest::ScopedEnv env_;
  // Both PIN buffers have one byte more than the PIN and start zeroed, because Login measures the
  // user PIN with strlen.
  char soPin_[TNDCKI_DEFAULT_SO_PIN_LEN + 1] = {};
  char userPin_[TNDCKI_DEFAULT_USER_PIN_LEN + 1] = {};
  CK_SESSION_HANDLE s_ = 0;
};

qeltest::ScratchDir *TokenSigning::keyDir_ = nullptr;
KeyParts *TokenSigning::key1024_ = nullptr;
KeyParts *TokenSigning::key512_ = nullptr;

TEST_F(TokenSigning, SignatureVerifiesWithOpenssl) {
  const CK_OBJECT_HANDLE key = PutKey(*key1024_);
  const Bytes data = DigestInfo("a message to sign");
  ASSERT_EQ(SignInit(key), CKR_OK);
  Bytes sig;
  // A signature is as long as the modulus: 1024 bits make 128 bytes, so the area fits exactly.
  ASSERT_EQ(Sign(data, 128, &sig), CKR_OK);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_TRUE(OpensslVerifies(*key1024_, data, sig));

  // PKCS #1 v1.5 signatures are deterministic: openssl's own is the same.
  qeltest::write_file(dir_.file("data.bin"), data);
  ASSERT_EQ(dir_.run("openssl pkeyutl -sign -inkey '" + key1024_->pem +
                     "' -in data.bin -out theirs.bin 2>/dev/null"),
            0);
  // Equal bytes show more than a successful verification: the padding is the same as openssl's
  // down to the last byte.
  EXPECT_EQ(qeltest::read_file(dir_.file("theirs.bin")), sig);

  // One flipped bit must make the check fail. This shows that OpensslVerifies can tell a bad pair
  // from a good one.
  Bytes wrong = data;
  wrong.back() ^= 1;
  EXPECT_FALSE(OpensslVerifies(*key1024_, wrong, sig));
}

TEST_F(TokenSigning, DecryptOpensOpensslCiphertext) {
  const CK_OBJECT_HANDLE key = PutKey(*key1024_);
  const std::string message = "a secret of thirty-two bytes ...";
  Bytes enc = OpensslEncrypts(*key1024_, Bytes(message.begin(), message.end()));
  ASSERT_EQ(enc.size(), 128u);

  ASSERT_EQ(DecryptInit(key), CKR_OK);
  CK_ULONG len = 0;
  // The null output makes this a length query. It answers the exact plaintext length, 32, not the
  // block size 128, and leaves the operation running for the next call.
  ASSERT_EQ(C_Decrypt(s_, enc.data(), enc.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, message.size());
  Bytes plain(len);
  ASSERT_EQ(C_Decrypt(s_, enc.data(), enc.size(), plain.data(), &len), CKR_OK);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), message);
  // The call that delivered the plaintext ended the operation, so the same ciphertext cannot be
  // opened again without a new init.
  EXPECT_EQ(C_Decrypt(s_, enc.data(), enc.size(), plain.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(TokenSigning, InitRefusals) {
  const CK_OBJECT_HANDLE key = PutKey(*key512_);
  const CK_OBJECT_HANDLE noSign = PutKey(*key512_, false, true);
  const CK_OBJECT_HANDLE noDecrypt = PutKey(*key512_, true, false);
  CK_OBJECT_HANDLE cert = 0;
  {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_SUBJECT, const_cast<char *>("s"), 1},
                        {CKA_VALUE, const_cast<char *>("v"), 1}};
    // The certificate exists to give a valid handle of the wrong class. Its value is a single
    // letter, which the module stores without parsing it.
    ASSERT_EQ(C_CreateObject(s_, t, 5, &cert), CKR_OK);
  }

  using Init = CK_RV (TokenSigning::*)(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE);
  // Both inits must refuse the same cases with the same answers. A refusal must also leave nothing
  // running, or the inits expected to succeed further down would answer CKR_OPERATION_ACTIVE.
  for (Init init : {&TokenSigning::SignInit, &TokenSigning::DecryptInit}) {
    EXPECT_EQ((this->*init)(key, CKM_RSA_X_509), CKR_MECHANISM_INVALID);
    EXPECT_EQ((this->*init)(cert, CKM_RSA_PKCS), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ((this->*init)(0, CKM_RSA_PKCS), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ((this->*init)(key + 1000, CKM_RSA_PKCS), CKR_OBJECT_HANDLE_INVALID);
  }
  EXPECT_EQ(C_SignInit(s_, nullptr, key), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_DecryptInit(s_, nullptr, key), CKR_ARGUMENTS_BAD);
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(0, &m, key), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_DecryptInit(s_ + 50, &m, key), CKR_SESSION_HANDLE_INVALID);

  // The usage flags are honoured.
  EXPECT_EQ(SignInit(noSign), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(DecryptInit(noDecrypt), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // Each key lacks one usage, so the other still works. The two calls leave a decryption and a
  // signature running side by side in one session.
  ASSERT_EQ(DecryptInit(noSign), CKR_OK);
  ASSERT_EQ(SignInit(noDecrypt), CKR_OK);
  // The operation is counted per session and kind, not per key: another key that may sign is
  // refused as well.
  EXPECT_EQ(SignInit(key), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(DecryptInit(key), CKR_OPERATION_ACTIVE);

  // Without the operation started.
  CK_SESSION_HANDLE other = 0;
  // Operations belong to their session. This one has none, although s_ has both kinds running at
  // this point.
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  CK_BYTE buf[64];
  CK_ULONG len = sizeof buf;
  EXPECT_EQ(C_Sign(other, buf, 10, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_SignFinal(other, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Decrypt(other, buf, 64, buf, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Sign(0, buf, 10, buf, &len), CKR_SESSION_HANDLE_INVALID);

  // Logged out, the private key is not there at all.
  ASSERT_EQ(C_Logout(s_), CKR_OK);
  // The answer is about the handle, not CKR_KEY_FUNCTION_NOT_PERMITTED or CKR_OPERATION_ACTIVE,
  // although both operations were running before the logout.
  EXPECT_EQ(SignInit(key), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(DecryptInit(key), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(TokenSigning, SignLengthRules) {
  const CK_OBJECT_HANDLE key = PutKey(*key512_);
  Bytes sig;
  ASSERT_EQ(SignInit(key), CKR_OK);
  // A 512-bit modulus has k = 64 bytes, and the padding takes at least 11, so 53 bytes are the
  // longest data that can be signed.
  ASSERT_EQ(Sign(Bytes(53, 0x5a), 64, &sig), CKR_OK);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(*key512_, Bytes(53, 0x5a), sig));

  // Too long for k - 11: the operation ends.
  ASSERT_EQ(SignInit(key), CKR_OK);
  EXPECT_EQ(Sign(Bytes(54, 1), 64, &sig), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Sign(Bytes(20, 1), 64, &sig), CKR_OPERATION_NOT_INITIALIZED);

  // Length query, a short area, then the signature.
  const Bytes data = DigestInfo("length rules");
  ASSERT_EQ(SignInit(key), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 64u);
  Bytes area(64);
  len = 63;
  // One byte short is an error that can be mended: the length is corrected to 64 and the operation
  // goes on, so the Sign below succeeds without a new init.
  EXPECT_EQ(C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), area.data(), &len),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  ASSERT_EQ(Sign(data, 64, &sig), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(*key512_, data, sig));
  EXPECT_EQ(Sign(data, 64, &sig), CKR_OPERATION_NOT_INITIALIZED);

  // A length query, then C_SignFinal hands out the held signature.
  ASSERT_EQ(SignInit(key), CKR_OK);
  ASSERT_EQ(C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &len), CKR_OK);
  // Here a null length leaves the operation and its signature alone, unlike the same mistake in
  // C_Sign, which the last bad call below shows to end it.
  EXPECT_EQ(C_SignFinal(s_, area.data(), nullptr), CKR_ARGUMENTS_BAD);
  len = 10;
  EXPECT_EQ(C_SignFinal(s_, area.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  ASSERT_EQ(C_SignFinal(s_, area.data(), &len), CKR_OK);
  EXPECT_EQ(len, 64u);
  EXPECT_TRUE(OpensslVerifies(*key512_, data, area));
  EXPECT_EQ(C_SignFinal(s_, area.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  // C_SignFinal with nothing signed yet holds nothing.
  ASSERT_EQ(SignInit(key), CKR_OK);
  len = 64;
  // Success with length 0 also ends the operation. The bad-call helper below uses this as its way
  // to finish.
  ASSERT_EQ(C_SignFinal(s_, area.data(), &len), CKR_OK);
  EXPECT_EQ(len, 0u);

  // Bad arguments end the operation.
  ExpectBadCallsEndTheOperation(
      {{"null data", nullptr, 10, true, CKR_DATA_INVALID},
       {"empty data", data.data(), 0, true, CKR_DATA_LEN_RANGE},
       {"null length", data.data(), data.size(), false, CKR_ARGUMENTS_BAD}},
      [&] { return SignInit(key); }, C_Sign, &area, &len,
      [&](CK_ULONG *n) { return C_SignFinal(s_, area.data(), n); });
}

// A session that signed with a larger key signs with a smaller one.
TEST_F(TokenSigning, SmallerKeyAfterLargerKey) {
  const CK_OBJECT_HANDLE big = PutKey(*key1024_);
  const CK_OBJECT_HANDLE small = PutKey(*key512_);
  const Bytes data = DigestInfo("two keys");
  Bytes sig;
  ASSERT_EQ(SignInit(big), CKR_OK);
  CK_ULONG len = 0;
  // The query makes the 128-byte signature and keeps it in the session, so there is a larger
  // result to be left over.
  ASSERT_EQ(C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &len), CKR_OK);
  // 200 bytes are more than 128 - 11 = 117, so the call fails and ends the operation while that
  // larger result is held.
  EXPECT_EQ(Sign(Bytes(200, 1), 128, &sig), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(SignInit(small), CKR_OK);
  // The result must be 64 bytes made with the small key, with nothing of the 128 held before.
  // Going back to the large key below checks the step up in size.
  ASSERT_EQ(Sign(data, 64, &sig), CKR_OK);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(*key512_, data, sig));
  ASSERT_EQ(SignInit(big), CKR_OK);
  ASSERT_EQ(Sign(data, 128, &sig), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(*key1024_, data, sig));
}

TEST_F(TokenSigning, DecryptLengthRules) {
  const CK_OBJECT_HANDLE key = PutKey(*key512_);
  const Bytes message(20, 0x42);
  Bytes enc = OpensslEncrypts(*key512_, message);
  ASSERT_EQ(enc.size(), 64u);
  Bytes plain(64);
  CK_ULONG len = plain.size();

  ASSERT_EQ(DecryptInit(key), CKR_OK);
  // The ciphertext must be exactly as long as the modulus. One byte less is refused and ends the
  // operation, which the next call shows.
  EXPECT_EQ(C_Decrypt(s_, enc.data(), 63, plain.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(C_Decrypt(s_, enc.data(), 64, plain.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(DecryptInit(key), CKR_OK);
  // The plaintext has 20 bytes, so 19 is one too few. The failed call writes 20 into len, which is
  // then just enough for the retry.
  len = 19;
  EXPECT_EQ(C_Decrypt(s_, enc.data(), 64, plain.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
  ASSERT_EQ(C_Decrypt(s_, enc.data(), 64, plain.data(), &len), CKR_OK);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), message);

  ExpectBadCallsEndTheOperation(
      {{"null input", nullptr, 64, true, CKR_ENCRYPTED_DATA_INVALID},
       {"empty input", enc.data(), 0, true, CKR_ENCRYPTED_DATA_LEN_RANGE},
       {"null length", enc.data(), 64, false, CKR_ARGUMENTS_BAD}},
      [&] { return DecryptInit(key); }, C_Decrypt, &plain, &len,
      [&](CK_ULONG *n) { return C_Decrypt(s_, enc.data(), 64, plain.data(), n); });
  // The helper's ASSERT does not stop this test, and an operation left open would spoil the checks
  // below.
  if (HasFatalFailure()) return;

  // A block that is no PKCS #1 type 2 block: the toolkit's status is kept.
  CK_ULONG deviceError = 0;
  ASSERT_EQ(SessionDeviceError(s_, &deviceError), CKR_OK);
  // The refused arguments above left no device error; a failure inside the toolkit is what sets
  // it.
  EXPECT_EQ(deviceError, 0u);
  // The top bit of a 512-bit modulus is set, so a block starting with 0x01 is a smaller number and
  // can be decrypted. What fails is the padding of the result.
  Bytes junk(64, 0x01);
  ASSERT_EQ(DecryptInit(key), CKR_OK);
  EXPECT_EQ(C_Decrypt(s_, junk.data(), 64, plain.data(), &len), CKR_FUNCTION_FAILED);
  ASSERT_EQ(SessionDeviceError(s_, &deviceError), CKR_OK);
  EXPECT_NE(deviceError, 0u);
  EXPECT_EQ(C_Decrypt(s_, enc.data(), 64, plain.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
}

// The key of a running operation is looked up again at every step.
TEST_F(TokenSigning, KeyChangesDuringOperation) {
  const Bytes data = DigestInfo("changes");
  Bytes sig;

  // Destroyed.
  CK_OBJECT_HANDLE key = PutKey(*key512_);
  ASSERT_EQ(SignInit(key), CKR_OK);
  // The operation does not keep the destroyed key alive: the next step fails and ends it, and the
  // one after finds no operation.
  ASSERT_EQ(C_DestroyObject(s_, key), CKR_OK);
  EXPECT_EQ(Sign(data, 64, &sig), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Sign(data, 64, &sig), CKR_OPERATION_NOT_INITIALIZED);

  // Relabelled: the same key goes on signing.
  key = PutKey(*key512_);
  ASSERT_EQ(SignInit(key), CKR_OK);
  CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char *>("renamed"), 7};
  ASSERT_EQ(C_SetAttributeValue(s_, key, &label, 1), CKR_OK);
  ASSERT_EQ(Sign(data, 64, &sig), CKR_OK);
  EXPECT_TRUE(OpensslVerifies(*key512_, data, sig));

  // Barred from signing or decrypting on the way.
  CK_BBOOL no = CK_FALSE;
  ASSERT_EQ(SignInit(key), CKR_OK);
  ASSERT_EQ(DecryptInit(key), CKR_OK);
  // Both flags go in one call while a signature and a decryption are running with this key, so
  // each has to notice its own flag at the next step.
  CK_ATTRIBUTE bar[] = {{CKA_SIGN, &no, 1}, {CKA_DECRYPT, &no, 1}};
  ASSERT_EQ(C_SetAttributeValue(s_, key, bar, 2), CKR_OK);
  EXPECT_EQ(Sign(data, 64, &sig), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(Sign(data, 64, &sig), CKR_OPERATION_NOT_INITIALIZED);
  Bytes block(64, 0);
  CK_ULONG len = 64;
  EXPECT_EQ(C_Decrypt(s_, block.data(), 64, block.data(), &len), CKR_KEY_FUNCTION_NOT_PERMITTED);

  // Logged out: the private keys are released, the operation with them.
  key = PutKey(*key512_);
  ASSERT_EQ(SignInit(key), CKR_OK);
  ASSERT_EQ(C_Sign(s_, const_cast<uint8_t *>(data.data()), data.size(), nullptr, &len), CKR_OK);
  ASSERT_EQ(C_Logout(s_), CKR_OK);
  EXPECT_NE(Sign(data, 64, &sig), CKR_OK);
  EXPECT_NE(C_SignFinal(s_, block.data(), &len), CKR_OK);
  Login();
  EXPECT_NE(Sign(data, 64, &sig), CKR_OK) << "the old handle names nothing after a new login";
}

// The plaintext a decryption held is wiped when the operation ends.
TEST_F(TokenSigning, HeldPlaintextIsWiped) {
  const CK_OBJECT_HANDLE key = PutKey(*key512_);
  const Bytes message(40, 0x77);
  Bytes enc = OpensslEncrypts(*key512_, message);
  ASSERT_EQ(enc.size(), 64u);
  // Looks into the session itself, because the entry points cannot show what is left in memory. It
  // copies the whole capacity of the buffer, not just the message length, so leftovers behind the
  // message are seen too.
  auto held = [&]() {
    TNDCKISession *session = nullptr;
    EXPECT_EQ(TNDCKIFindSession(s_, &session), CKR_OK);
    const TNDCKI_DECRYPTSTATE &op = session->decrypt;
    return op.output ? Bytes(op.output, op.output + op.outputCapacity) : Bytes();
  };
  // The operation ends once by delivering the plaintext and once by failing on a destroyed key.
  // The order matters, because the second round uses up the key.
  for (bool destroyFirst : {false, true}) {
    ASSERT_EQ(DecryptInit(key), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(C_Decrypt(s_, enc.data(), enc.size(), nullptr, &len), CKR_OK);
    Bytes now = held();
    ASSERT_GE(now.size(), message.size());
    // Without this check the test would prove nothing: the plaintext must really have been in the
    // buffer for the zeros below to mean a wipe.
    EXPECT_EQ(Bytes(now.begin(), now.begin() + 40), message);
    Bytes plain(64);
    len = plain.size();
    if (destroyFirst) {
      ASSERT_EQ(C_DestroyObject(s_, key), CKR_OK);
      EXPECT_EQ(C_Decrypt(s_, enc.data(), enc.size(), plain.data(), &len), CKR_FUNCTION_FAILED);
    } else {
      ASSERT_EQ(C_Decrypt(s_, enc.data(), enc.size(), plain.data(), &len), CKR_OK);
    }
    // The buffer is still there with its old size, and all of its bytes are zero.
    EXPECT_EQ(held(), Bytes(now.size(), 0));
  }
}

// Needs no fixture: it runs while the module is not initialised. The three unsupported calls give
// their answer even then, and the others report the missing C_Initialize ahead of the made-up
// session handle.
TEST(TokenSigningModule, StubsAndUninitialised) {
  CK_BYTE buf[8];
  CK_ULONG len = sizeof buf;
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignUpdate(1, buf, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_DecryptUpdate(1, buf, 1, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_DecryptFinal(1, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_SignInit(1, &m, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Sign(1, buf, 1, buf, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_SignFinal(1, buf, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_DecryptInit(1, &m, 1), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Decrypt(1, buf, 1, buf, &len), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
