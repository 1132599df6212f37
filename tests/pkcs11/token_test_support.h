// The starting point of the token's tests in this folder: a fresh token
// folder for every test, with the PIN settings of a new token chosen by the
// suite.
#ifndef QEL_TESTS_PKCS11_TOKEN_TEST_SUPPORT_H
#define QEL_TESTS_PKCS11_TOKEN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include "kitcallbacks.h"
#include "pkcs11.h"
#include "shell.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"

namespace qeltest {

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

}  // namespace qeltest

#endif  // QEL_TESTS_PKCS11_TOKEN_TEST_SUPPORT_H
