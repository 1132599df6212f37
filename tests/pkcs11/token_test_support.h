// The starting point of the token's tests in this folder: a fresh token
// folder for every test, with the PIN settings of a new token chosen by the
// suite.
#ifndef QEL_TESTS_PKCS11_TOKEN_TEST_SUPPORT_H
#define QEL_TESTS_PKCS11_TOKEN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <fstream>
#include <string>

#include "kitcallbacks.h"
#include "pkcs11.h"
#include "shell.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"

namespace qeltest {

// Called by the test binary's wrapper of open(2) inside each open, before
// the file is opened, when set.
extern void (*g_whileOpening)(const char *path, int flags);
// Called by the same wrapper once the file is opened, with its descriptor
// (or -1), when set.
extern void (*g_afterOpening)(const char *path, int fd);

// Every test finds the module finalised and TNDPKCS11TOKEN naming a folder
// of its own; a new token there takes soPin and userPin, or the first-use
// PINs where they are null. The module is finalised after every test.
class TokenFolderTest : public ::testing::Test {
 protected:
  TokenFolderTest(const char *soPin, const char *userPin) : soPin_(soPin), userPin_(userPin) {}

  static void SetUpTestSuite() { KitInstallCallbacks(); }

  void SetUp() override
  {
    if (TNDCKIModuleState.initialized) {
      ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    env_.set("TNDPKCS11TOKEN", dir_.path().c_str());
    env_.set(TNDCKI_DEFAULT_SO_PIN_SETTING, soPin_);
    env_.set(TNDCKI_DEFAULT_USER_PIN_SETTING, userPin_);
  }

  void TearDown() override
  {
    if (TNDCKIModuleState.initialized) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
  }

  // A new session of the slot, read/write unless `flags` say otherwise.
  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }

  ScratchDir dir_;
  ScopedEnv env_;

 private:
  const char *soPin_;
  const char *userPin_;
};

// The certificates a session finds; -1 when the search fails.
inline long CertificatesFound(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE templ = {CKA_CLASS, &cls, sizeof cls};
  CK_ULONG found = 0;
  if (C_FindObjectsInit(session, &templ, 1) != CKR_OK) return -1;
  const bool ok = C_FindObjects(session, nullptr, 0, &found) == CKR_OK;
  return C_FindObjectsFinal(session) == CKR_OK && ok ? static_cast<long>(found) : -1;
}

// Whether /proc/locks shows a flock request waiting ("->") on the file of
// inode `ino`, by process `pid` (any process for 0).
inline bool FlockWaitsOn(ino_t ino, pid_t pid = 0) {
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(ino) + " ";
  const std::string owner = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK ") != std::string::npos && line.find(inode) != std::string::npos &&
        (pid == 0 || line.find(owner) != std::string::npos))
      return true;
  return false;
}

}  // namespace qeltest

#endif  // QEL_TESTS_PKCS11_TOKEN_TEST_SUPPORT_H
