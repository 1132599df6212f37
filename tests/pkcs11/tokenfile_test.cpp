// The token files against a reader outside the token's code:
// tokenfile_check.py (hashlib, DES through the openssl command line)
// derives the PIN keys, decrypts both PIN blobs and the private stream and
// recomputes the check digests of files the token wrote; and the token
// folder kept in tests/data/token-v1, written by an earlier build, must keep
// loading with its PINs and objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kitcallbacks.h"
#include "pkcs11.h"
#include "shell.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"
#include "token_test_support.h"

namespace {

using qeltest::Bytes;

// ---- what the token-v1 folder holds --------------------------------------
// The first test makes a fresh token by these steps; tests/data/token-v1 is
// one such token, written once. Its files hold these values: changing one
// breaks the tests of that folder.

constexpr char kFirstUseSOPin[] = "first-use-so-pin";  // 16 bytes
constexpr char kFirstUseUserPin[] = "firstu";
constexpr char kSOPin[] = "v1-so-pin-0042";
constexpr char kUserPin[] = "v1-user-pin";

constexpr char kDataLabel[] = "token-v1 note";
constexpr char kDataApplication[] = "qel tests";
constexpr char kKeyLabel[] = "token-v1 key";

// len bytes start, start + 37, start + 74, ... (mod 256).
Bytes Filler(size_t len, uint8_t start) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(start + 37 * i);
  return out;
}

Bytes DataValue() {
  const std::string text = "token-v1 data value";
  Bytes value(text.begin(), text.end());
  for (uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) value.push_back(b);
  return value;
}

struct KeyPart {
  CK_ATTRIBUTE_TYPE type;
  const char *fileName;  // the checker's name of the attribute
  Bytes value;
};

// The parts of the RSA private key, filler of the sizes of a 512-bit key.
std::vector<KeyPart> KeyParts() {
  return {{CKA_ID, "id", Filler(4, 0x11)},
          {CKA_MODULUS, "modulus", Filler(64, 0xc1)},
          {CKA_PUBLIC_EXPONENT, "public_exponent", {0x01, 0x00, 0x01}},
          {CKA_PRIVATE_EXPONENT, "private_exponent", Filler(64, 0x52)},
          {CKA_PRIME_1, "prime_1", Filler(32, 0xe3)},
          {CKA_PRIME_2, "prime_2", Filler(32, 0xd4)},
          {CKA_EXPONENT_1, "exponent_1", Filler(32, 0x35)},
          {CKA_EXPONENT_2, "exponent_2", Filler(32, 0x26)},
          {CKA_COEFFICIENT, "coefficient", Filler(32, 0x97)}};
}

// ---- helpers ---------------------------------------------------------------

CK_UTF8CHAR_PTR Pin(const char *pin) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin));
}
CK_ULONG Len(const char *pin) { return std::strlen(pin); }

Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const Bytes &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string SourceDir() {
  const char *source = std::getenv("QEL_SOURCE_DIR");
  return source != nullptr ? source : QEL_SOURCE_DIR;
}

std::string CheckedInFolder() { return SourceDir() + "/tests/data/token-v1"; }

// One run of the checker: its exit status and its lines.
struct CheckRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string output;

  bool Has(const std::string &line) const {
    for (const auto &l : lines)
      if (l == line) return true;
    return false;
  }
  bool HasPrefix(const std::string &prefix) const {
    for (const auto &l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // The attributes of each object line of a stream ("public", "private").
  std::vector<std::map<std::string, std::string>> Objects(const std::string &stream) const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto &l : lines) {
      std::istringstream words(l);
      std::string word;
      if (!(words >> word) || word != stream) continue;
      std::map<std::string, std::string> fields;
      while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      out.push_back(fields);
    }
    return out;
  }
  // The object of a stream with this label; empty when none or several.
  std::map<std::string, std::string> Object(const std::string &stream,
                                            const std::string &label) const {
    std::vector<std::map<std::string, std::string>> found;
    for (auto &fields : Objects(stream))
      if (fields["label"] == Hex(Text(label))) found.push_back(fields);
    return found.size() == 1 ? found[0] : std::map<std::string, std::string>{};
  }
};

CheckRun RunCheck(const qeltest::ScratchDir &dir, const std::string &folder,
                  const std::string &userPin, const std::string &soPin) {
  const std::string script = SourceDir() + "/tests/pkcs11/tokenfile_check.py";
  CheckRun run;
  run.output = dir.capture("python3 '" + script + "' '" + folder + "' '" + userPin + "' '" +
                           soPin + "' 2>&1; echo \"exit=$?\"");
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "exit=") == 0)
      run.status = std::atoi(line.c_str() + 5);
    else
      run.lines.push_back(line);
  }
  return run;
}

// Both PINs check out and the private stream holds the trust list, the
// data object and the key with their values.
void ExpectTokenV1Contents(const CheckRun &run) {
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(run.Has("so-pin ok"));
  EXPECT_TRUE(run.Has("user-pin ok"));
  EXPECT_EQ(run.Objects("public").size(), 9u) << "the built-in certificate authorities";
  EXPECT_EQ(run.Objects("private").size(), 3u) << "trust list, data object, key";

  auto data = run.Object("private", kDataLabel);
  EXPECT_EQ(data["class"], "0");
  EXPECT_EQ(data["application"], Hex(Text(kDataApplication)) + "00");
  EXPECT_EQ(data["value"], Hex(DataValue()));

  auto key = run.Object("private", kKeyLabel);
  EXPECT_EQ(key["class"], "3");
  for (const KeyPart &part : KeyParts())
    EXPECT_EQ(key[part.fileName], Hex(part.value)) << part.fileName;
}

class TokenFiles : public qeltest::TokenFolderTest {
 protected:
  TokenFiles() : TokenFolderTest(kFirstUseSOPin, kFirstUseUserPin) {}

  // First use, then both PINs changed; the data object is stored before the
  // user PIN changes, so that the change re-encrypts it, the key after.
  void MakeTokenV1() {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(C_Login(s, CKU_USER, Pin(kFirstUseUserPin), Len(kFirstUseUserPin)), CKR_OK);

    CK_OBJECT_CLASS dataClass = CKO_DATA, keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Bytes value = DataValue();
    std::vector<CK_ATTRIBUTE> data = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, 1},
        {CKA_LABEL, const_cast<char *>(kDataLabel), std::strlen(kDataLabel)},
        {CKA_APPLICATION, const_cast<char *>(kDataApplication), std::strlen(kDataApplication)},
        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(s, data.data(), data.size(), &h), CKR_OK);

    ASSERT_EQ(C_SetPIN(s, Pin(kFirstUseUserPin), Len(kFirstUseUserPin), Pin(kUserPin),
                       Len(kUserPin)),
              CKR_OK);

    // Not sensitive and extractable, so that every part can be read back.
    std::vector<KeyPart> parts = KeyParts();
    std::vector<CK_ATTRIBUTE> key = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_TOKEN, &yes, 1},
        {CKA_KEY_TYPE, &rsa, sizeof rsa},
        {CKA_LABEL, const_cast<char *>(kKeyLabel), std::strlen(kKeyLabel)},
        {CKA_SENSITIVE, &no, 1},
        {CKA_EXTRACTABLE, &yes, 1}};
    for (KeyPart &part : parts) key.push_back({part.type, part.value.data(), part.value.size()});
    ASSERT_EQ(C_CreateObject(s, key.data(), key.size(), &h), CKR_OK);
    ASSERT_EQ(C_Logout(s), CKR_OK);

    ASSERT_EQ(C_Login(s, CKU_SO, Pin(kFirstUseSOPin), Len(kFirstUseSOPin)), CKR_OK);
    ASSERT_EQ(C_SetPIN(s, Pin(kFirstUseSOPin), Len(kFirstUseSOPin), Pin(kSOPin), Len(kSOPin)),
              CKR_OK);
    ASSERT_EQ(C_Logout(s), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }

  // The one object of a class with a label, 0 when none or several.
  CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const char *label) {
    std::vector<CK_ATTRIBUTE> match = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_LABEL, const_cast<char *>(label), std::strlen(label)}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsInit(s, match.data(), match.size()), CKR_OK);
    EXPECT_EQ(C_FindObjects(s, found, 2, &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(count, 1u) << label;
    return count == 1 ? found[0] : 0;
  }

  Bytes Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attr = {type, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &attr, 1), CKR_OK) << std::hex << type;
    Bytes out(attr.ulValueLen);
    attr.pValue = out.data();
    EXPECT_EQ(C_GetAttributeValue(s, h, &attr, 1), CKR_OK) << std::hex << type;
    return out;
  }
};

// The files of a fresh token, read by the checker. A changed token constant,
// iteration count, salt use or check-digest composition fails here.
TEST_F(TokenFiles, CheckerReadsWhatTheTokenWrote) {
  ASSERT_NO_FATAL_FAILURE(MakeTokenV1());
  ExpectTokenV1Contents(RunCheck(dir_, dir_.path(), kUserPin, kSOPin));

  // The replaced PINs no longer open the blobs, so the checker is not
  // content with any key.
  const CheckRun old = RunCheck(dir_, dir_.path(), kFirstUseUserPin, kFirstUseSOPin);
  EXPECT_NE(old.status, 0);
  EXPECT_TRUE(old.HasPrefix("so-pin FAIL")) << old.output;
  EXPECT_TRUE(old.HasPrefix("user-pin FAIL")) << old.output;
  EXPECT_FALSE(old.HasPrefix("private ")) << old.output;

  // How tests/data/token-v1 was made: set QEL_KEEP_TOKEN to a folder.
  if (const char *keep = std::getenv("QEL_KEEP_TOKEN")) {
    for (const char *name : {"tndcert.db", "tndkey.db"})
      qeltest::write_file(std::string(keep) + "/" + name, qeltest::read_file(dir_.file(name)));
  }
}

TEST_F(TokenFiles, CheckerReadsTheCheckedInToken) {
  ExpectTokenV1Contents(RunCheck(dir_, CheckedInFolder(), kUserPin, kSOPin));
}

// The checked-in token loads with its PINs and gives back its objects.
TEST_F(TokenFiles, CheckedInTokenStillLoads) {
  for (const char *name : {"tndcert.db", "tndkey.db"}) {
    const Bytes file = qeltest::read_file(CheckedInFolder() + "/" + name);
    ASSERT_FALSE(file.empty()) << name;
    qeltest::write_file(dir_.file(name), file);
  }
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), sizeof info.label),
            std::string(reinterpret_cast<const char *>(TNDCKIFirstUseLabel), 32));

  const CK_SESSION_HANDLE s = Open();
  // The stored PINs are the changed ones, not the first-use settings.
  EXPECT_EQ(C_Login(s, CKU_USER, Pin(kFirstUseUserPin), Len(kFirstUseUserPin)), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(s, CKU_SO, Pin(kFirstUseSOPin), Len(kFirstUseSOPin)), CKR_PIN_INCORRECT);

  ASSERT_EQ(C_Login(s, CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);
  const CK_OBJECT_HANDLE data = FindOne(s, CKO_DATA, kDataLabel);
  ASSERT_NE(data, 0u);
  EXPECT_EQ(Attribute(s, data, CKA_VALUE), DataValue());
  Bytes application = Text(kDataApplication);
  application.push_back(0);
  EXPECT_EQ(Attribute(s, data, CKA_APPLICATION), application);

  const CK_OBJECT_HANDLE key = FindOne(s, CKO_PRIVATE_KEY, kKeyLabel);
  ASSERT_NE(key, 0u);
  for (const KeyPart &part : KeyParts())
    EXPECT_EQ(Attribute(s, key, part.type), part.value) << part.fileName;
  ASSERT_EQ(C_Logout(s), CKR_OK);

  EXPECT_EQ(C_Login(s, CKU_SO, Pin(kSOPin), Len(kSOPin)), CKR_OK);
  EXPECT_EQ(C_Logout(s), CKR_OK);
}

}  // namespace
