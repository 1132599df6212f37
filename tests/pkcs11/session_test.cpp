// Sessions of the token: opening and closing, handles, session states
// through login and logout, the last session's logout, and the PIN entry
// points.
#include "tndpkcs11_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kitcallbacks.h"
#include "shell.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"
#include "token_test_support.h"

namespace {

// The tests give PIN lengths as the literals 16 and 6, so changing either PIN means changing those
// numbers too. Six bytes is also the shortest length the PIN tests below see accepted.
const std::string kSoPin = "so-pin-for-tests";  // 16 bytes
const std::string kUserPin = "userpn";

// PKCS #11 requires CKF_SERIAL_SESSION on every open, so a read-only session is one that merely
// lacks CKF_RW_SESSION.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// Cryptoki takes PINs through non-const pointers, hence the casts. The result points into the
// string's own buffer without a copy, so the string must outlive the call, and the length has to
// be passed separately.
CK_UTF8CHAR_PTR Pin(const std::string &pin) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data()));
}

// Commit hook that answers false at whichever step it is asked about, which makes a save fail. The
// second argument is the pointer registered with the hook, unused here.
bool FailEveryCommitStep(TNDCKICommitStep, void *) { return false; }

// A fresh token folder for every test; the module initialised without locks.
class TokenSessions : public qeltest::TokenFolderTest {
 protected:
  TokenSessions() : TokenFolderTest(kSoPin.c_str(), kUserPin.c_str()) {}

  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function. The wrapper passes the
    // stop on, so C_Initialize does not run on a folder that was not set up.
    ASSERT_NO_FATAL_FAILURE(TokenFolderTest::SetUp());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }

  void TearDown() override {
    // The hook and the allocation limit are global to the process. A test that stops at an ASSERT
    // may leave them set, so they are reset first, before the base class cleans up and before the
    // next test starts.
    TNDCKISetCommitHook(nullptr, nullptr);
    TNDCKIFailAllocationsAfter(-1);
    TokenFolderTest::TearDown();
  }

  CK_STATE State(CK_SESSION_HANDLE h) {
    // Zeroed so that a failed call returns a defined value. That value, 0, equals
    // CKS_RO_PUBLIC_SESSION, so after a failure the caller's comparison may still pass and the
    // EXPECT below is what reports it.
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }

  // Empties the token (no objects, no user PIN) with the SO PIN.
  void ReinitialiseToken() {
    CK_BYTE label[32];
    // A token label is 32 bytes padded with blanks and has no terminating null.
    std::memset(label, ' ', sizeof label);
    // Must run before the test opens a session, since PKCS #11 refuses C_InitToken while one is
    // open.
    ASSERT_EQ(C_InitToken(1, Pin(kSoPin), kSoPin.size(), label), CKR_OK);
  }
};

// ---- opening and handles ---------------------------------------------

TEST_F(TokenSessions, OpenSessionChecks) {
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(1, kRW, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // Without CKF_SERIAL_SESSION the open is refused, whether or not CKF_RW_SESSION is given. The
  // handle variable must still be 0 after these refusals.
  EXPECT_EQ(C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(1, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(h, 0u);

  const CK_SESSION_HANDLE rw = Open(kRW);
  // The token takes one read-write session at a time. The counts below show that this refused open
  // was not counted: one writer, not two.
  EXPECT_EQ(C_OpenSession(1, kRW, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  std::vector<CK_SESSION_HANDLE> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(Open(kRO));  // the array grows past its capacity
  // The same sessions are counted in two places, per session list and per module, and both must
  // agree: 5 readers + 1 writer = 6.
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 6u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadOnlySessionCount, 5u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadWriteSessionCount, 1u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 5u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 1u);

  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 1u);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, kRW);
  EXPECT_EQ(info.ulDeviceError, 0u);
  ASSERT_EQ(C_GetSessionInfo(readers[2], &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(info.flags, kRO);

  // Closing one keeps the others and their handles.
  ASSERT_EQ(C_CloseSession(readers[1]), CKR_OK);
  // The closed session sat between the others, so this shows that handles are looked up by value
  // and do not depend on a session's position in the list.
  for (CK_SESSION_HANDLE r : {readers[0], readers[2], readers[3], readers[4]})
    EXPECT_EQ(State(r), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 4u);
}

// Handles come from a counter that only moves forward. The checks are relative to the first handle
// because earlier tests in the same process may already have advanced it: with a = 7 the others
// would be 8, 9, 10 and 11.
TEST_F(TokenSessions, HandlesGrowAndAreNeverReused) {
  const CK_SESSION_HANDLE a = Open(kRO);
  const CK_SESSION_HANDLE b = Open(kRW);
  const CK_SESSION_HANDLE c = Open(kRO);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  ASSERT_EQ(C_CloseSession(b), CKR_OK);
  ASSERT_EQ(C_CloseSession(c), CKR_OK);
  const CK_SESSION_HANDLE d = Open(kRW);
  // Only one session is open before this call, so a handle derived from the session count or from
  // a freed place would not give c + 1.
  EXPECT_EQ(d, c + 1);

  ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE e = Open(kRO);
  // The counter survives C_Finalize. If it restarted, a handle kept from before could name a new
  // session.
  EXPECT_EQ(e, d + 1);
  CK_SESSION_INFO info;
  // Old handles are still reported as closed, not as invalid, after the module was initialised
  // again.
  for (CK_SESSION_HANDLE old : {a, b, c, d}) EXPECT_EQ(C_GetSessionInfo(old, &info), CKR_SESSION_CLOSED);
}

// Runs 7 calls against 4 bad handles, 28 combinations. The handle has to be checked before the
// other arguments and the login state: a null info pointer or a C_InitPIN without login still
// yields the handle's error.
TEST_F(TokenSessions, BadHandlesAreRefusedEverywhere) {
  const CK_SESSION_HANDLE closed = Open(kRW);
  ASSERT_EQ(C_CloseSession(closed), CKR_OK);
  // Opened after the first one is closed, because a second read-write session would be refused. It
  // holds the newest handle, so open + 1 stays a handle never given as long as nothing else is
  // opened before the loop.
  const CK_SESSION_HANDLE open = Open(kRW);
  CK_SESSION_INFO info;
  const std::vector<std::pair<const char *, std::function<CK_RV(CK_SESSION_HANDLE)>>> calls = {
      {"C_CloseSession", [](CK_SESSION_HANDLE h) { return C_CloseSession(h); }},
      {"C_GetSessionInfo", [&](CK_SESSION_HANDLE h) { return C_GetSessionInfo(h, &info); }},
      {"C_GetSessionInfo(null)", [](CK_SESSION_HANDLE h) { return C_GetSessionInfo(h, nullptr); }},
      {"C_Login", [](CK_SESSION_HANDLE h) { return C_Login(h, CKU_USER, Pin(kUserPin), 6); }},
      {"C_Logout", [](CK_SESSION_HANDLE h) { return C_Logout(h); }},
      {"C_InitPIN", [](CK_SESSION_HANDLE h) { return C_InitPIN(h, Pin(kUserPin), 6); }},
      {"C_SetPIN",
       [](CK_SESSION_HANDLE h) { return C_SetPIN(h, Pin(kUserPin), 6, Pin(kUserPin), 6); }},
  };
  const std::vector<std::pair<CK_SESSION_HANDLE, CK_RV>> handles = {
      {0, CKR_SESSION_HANDLE_INVALID},
      {open + 1, CKR_SESSION_HANDLE_INVALID},  // never given
      {~0UL, CKR_SESSION_HANDLE_INVALID},
      {closed, CKR_SESSION_CLOSED},
  };
  for (const auto &[name, call] : calls)
    for (const auto &[handle, expected] : handles)
      EXPECT_EQ(call(handle), expected) << name << " handle " << handle;
  // With a good handle the null pointer is what gets reported, unlike in the table above.
  EXPECT_EQ(C_GetSessionInfo(open, nullptr), CKR_ARGUMENTS_BAD);
  // The table passed the correct user PIN to C_Login, so a login that ignored the bad handle would
  // show here.
  EXPECT_FALSE(TNDCKITokenRecord.loggedin);
  EXPECT_EQ(State(open), CKS_RW_PUBLIC_SESSION);
}

TEST_F(TokenSessions, AllocationFailureReleasesTheCount) {
  // Fill the session array (it keeps its capacity across C_Finalize).
  const CK_SESSION_HANDLE first = Open(kRO);
  // Stops when the count equals the capacity, so that the next open has to grow the array. The
  // sessions are all read-only, which is why the reader count can be compared with the total
  // below.
  while (TNDCKISessionData.TNDCKITotalSessionCount < TNDCKISessionData.TNDCKISessionBufSize)
    Open(kRO);
  const CK_ULONG open = TNDCKISessionData.TNDCKITotalSessionCount;
  // With 0 allowed, the array's growth fails; with 1, the array grows and the session record
  // fails. The 0 round goes first, while the array is certainly still full.
  for (long allowed : {0L, 1L}) {
    SCOPED_TRACE(allowed);
    TNDCKIFailAllocationsAfter(allowed);  // the grown array, then the record
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(1, kRO, nullptr, nullptr, &h), CKR_HOST_MEMORY);
    // The limit is lifted before the checks, so that they and the next round start with allocation
    // working again.
    TNDCKIFailAllocationsAfter(-1);
    EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, open);
    EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, open);
  }
  EXPECT_EQ(State(first), CKS_RO_PUBLIC_SESSION);
  EXPECT_NE(Open(kRO), 0u);
  // Exactly one more than before the failures: neither failed open left a session or a count
  // behind.
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, open + 1);
}

// ---- login and logout ------------------------------------------------

TEST_F(TokenSessions, UserLoginMovesEverySession) {
  const CK_SESSION_HANDLE ro1 = Open(kRO);
  const CK_SESSION_HANDLE rw = Open(kRW);
  const CK_SESSION_HANDLE ro2 = Open(kRO);

  // CKU_SO is 0 and CKU_USER is 1, so 2 is the first value that is neither of them.
  EXPECT_EQ(C_Login(rw, 2, Pin(kUserPin), 6), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 6), CKR_PIN_INVALID);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  const std::string wrong = "wrongp";
  // The wrong PIN has the right length, so the refusal comes from its content. No session may
  // change state because of it.
  EXPECT_EQ(C_Login(ro1, CKU_USER, Pin(wrong), 6), CKR_PIN_INCORRECT);
  for (CK_SESSION_HANDLE h : {ro1, ro2}) EXPECT_EQ(State(h), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);

  // Login from a read-only session logs in the whole token.
  ASSERT_EQ(C_Login(ro2, CKU_USER, Pin(kUserPin), 6), CKR_OK);
  EXPECT_EQ(State(ro1), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(State(ro2), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_GT(TNDCKITokenRecord.dataobjectcount, 0u) << "the private objects are in memory";
  const CK_SESSION_HANDLE late = Open(kRO);
  EXPECT_EQ(State(late), CKS_RO_USER_FUNCTIONS) << "a new session opens logged in";

  EXPECT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_USER_ALREADY_LOGGED_IN);
  // Read-only sessions are open too, which alone would refuse an SO login, but the existing user
  // login is what gets reported.
  EXPECT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);

  // Logs out through a session other than the one that logged in. The login belongs to the token,
  // so the remaining sessions go back to public with it.
  ASSERT_EQ(C_Logout(ro1), CKR_OK);
  for (CK_SESSION_HANDLE h : {ro1, ro2, late}) EXPECT_EQ(State(h), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(TNDCKITokenRecord.dataobjectcount, 0u);
  EXPECT_EQ(TNDCKITokenRecord.userPinKey.data, nullptr);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
}

// PKCS #11 has no read-only SO state, so the exclusion works both ways: an open reader blocks the
// SO login, and an SO login blocks new readers.
TEST_F(TokenSessions, SoLoginExcludesOtherSessions) {
  const CK_SESSION_HANDLE ro = Open(kRO);
  const CK_SESSION_HANDLE rw = Open(kRW);
  EXPECT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);

  // Also 16 bytes long, like the real SO PIN.
  const std::string wrong = "wrong-so-pin-abc";
  EXPECT_EQ(C_Login(rw, CKU_SO, Pin(wrong), 16), CKR_PIN_INCORRECT);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(TNDCKITokenRecord.dataobjectcount, 0u) << "the SO sees no private objects";

  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(1, kRO, nullptr, nullptr, &h), CKR_SESSION_READ_WRITE_SO_EXISTS);
  // A second writer gets the plain count error, since rw already holds the single read-write
  // place. Only the read-only open is refused on account of the SO.
  EXPECT_EQ(C_OpenSession(1, kRW, nullptr, nullptr, &h), CKR_SESSION_COUNT);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u);
  EXPECT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_USER_ALREADY_LOGGED_IN);

  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(TNDCKITokenRecord.soPinKey.data, nullptr);
}

// ---- closing and the last session's logout ---------------------------

TEST_F(TokenSessions, ClosingTheLastSessionLogsOut) {
  const CK_SESSION_HANDLE ro = Open(kRO);
  const CK_SESSION_HANDLE rw = Open(kRW);
  ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);
  // Closes the very session that logged in. The login stays, because it ends with the last session
  // and not with the one that made it.
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  EXPECT_TRUE(TNDCKITokenRecord.loggedin) << "one session still open";
  EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);

  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  EXPECT_FALSE(TNDCKITokenRecord.loggedin);
  EXPECT_EQ(TNDCKITokenRecord.dataobjectcount, 0u);
  EXPECT_EQ(TNDCKITokenRecord.rsaprivatekeycount, 0u);
  EXPECT_EQ(State(Open(kRW)), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(State(Open(kRO)), CKS_RO_PUBLIC_SESSION);
}

// Closing the last session drops the login and the private objects even
// when the save of a pending change fails; the session closes and the
// failure is reported. The same holds for closing all sessions and for
// C_Finalize.
TEST_F(TokenSessions, LastSessionDropsTheLoginEvenWhenItsSaveFails) {
  // Three ways to close the last session behind one signature; the latter two ignore the handle.
  const std::vector<std::pair<const char *, std::function<CK_RV(CK_SESSION_HANDLE)>>> closers = {
      {"C_CloseSession", [](CK_SESSION_HANDLE h) { return C_CloseSession(h); }},
      {"C_CloseAllSessions", [](CK_SESSION_HANDLE) { return C_CloseAllSessions(1); }},
      {"C_Finalize", [](CK_SESSION_HANDLE) { return C_Finalize(nullptr); }},
  };
  for (const auto &[name, close] : closers) {
    SCOPED_TRACE(name);
    const CK_SESSION_HANDLE rw = Open(kRW);
    ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);
    // Set by hand after the login, so that closing has something to save and reaches the commit
    // steps.
    TNDCKITokenRecord.ismodified = CK_TRUE;  // a change waiting to be saved
    const qeltest::Bytes keyBefore = qeltest::read_file(dir_.file(TNDCKI_KEY_FILE_NAME));

    // Installed around the close alone, so that the login before it and the reopening after it run
    // with working saves.
    TNDCKISetCommitHook(FailEveryCommitStep, nullptr);
    const CK_RV rv = close(rw);
    TNDCKISetCommitHook(nullptr, nullptr);
    EXPECT_NE(rv, CKR_OK) << "the failed save is reported";
    EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 0u) << "the session is closed anyway";
    EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 0u);
    EXPECT_FALSE(TNDCKITokenRecord.loggedin);
    EXPECT_EQ(TNDCKITokenRecord.dataobjectcount, 0u);
    EXPECT_EQ(TNDCKITokenRecord.rsaprivatekeycount, 0u);
    EXPECT_EQ(TNDCKITokenRecord.userPinKey.data, nullptr);
    // The failed save must leave the key file byte for byte as it was, or the login further down
    // could not succeed.
    EXPECT_EQ(qeltest::read_file(dir_.file(TNDCKI_KEY_FILE_NAME)), keyBefore);
    // True only in the C_Finalize round: the module is shut down although the call returned an
    // error, and the checks below need it running.
    if (!TNDCKIModuleState.initialized) {
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_SESSION_CLOSED);

    const CK_SESSION_HANDLE next = Open(kRW);
    EXPECT_EQ(State(next), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(next), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_Login(next, CKU_USER, Pin(kUserPin), 6), CKR_OK) << "the files still hold the token";
    // Leaves no session open, because the next round needs the single read-write place.
    ASSERT_EQ(C_CloseSession(next), CKR_OK);
  }
}

TEST_F(TokenSessions, CloseAllSessions) {
  Open(kRO);
  const CK_SESSION_HANDLE rw = Open(kRW);
  Open(kRO);
  ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);
  ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 0u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadOnlySessionCount, 0u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadWriteSessionCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 0u);
  EXPECT_FALSE(TNDCKITokenRecord.loggedin);
  EXPECT_EQ(TNDCKITokenRecord.dataobjectcount, 0u);
  // With no session open the call still succeeds, so callers need not check first.
  EXPECT_EQ(C_CloseAllSessions(1), CKR_OK) << "nothing to close";
  EXPECT_EQ(State(Open(kRW)), CKS_RW_PUBLIC_SESSION);
}

// Logout, by C_Logout or with the last session, ends every operation in
// progress: none may go on with the key records the logout released.
TEST_F(TokenSessions, LogoutEndsOperationsInProgress) {
  const CK_SESSION_HANDLE rw = Open(kRW);
  const CK_SESSION_HANDLE ro = Open(kRO);
  ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);

  // Fills the operation records directly instead of going through the init calls, so no real key
  // is needed. An ASSERT in here leaves the lambda only, not the test.
  auto startOperations = [](CK_SESSION_HANDLE h) {
    TNDCKISession *s = nullptr;
    ASSERT_EQ(TNDCKIFindSession(h, &s), CKR_OK);
    s->sign.active = CK_TRUE;
    s->sign.hKey = 42;
    ASSERT_EQ(B_CreateAlgorithmObject(&s->sign.algorithm), 0);
    // Taken from the module's own allocator, because the module is what releases these buffers.
    s->sign.output = static_cast<CK_BYTE *>(TNDCKIMalloc(64));
    s->sign.outputSize = 64;
    s->decrypt.active = CK_TRUE;
    s->decrypt.hKey = 43;
    s->decrypt.output = static_cast<CK_BYTE *>(TNDCKIMalloc(32));
    s->decrypt.outputCapacity = 32;
    s->decrypt.outputLen = 5;
  };
  startOperations(rw);
  startOperations(ro);

  ASSERT_EQ(C_Logout(rw), CKR_OK);
  // Both sessions are checked, although the logout was called on rw alone.
  for (CK_SESSION_HANDLE h : {rw, ro}) {
    TNDCKISession *s = nullptr;
    ASSERT_EQ(TNDCKIFindSession(h, &s), CKR_OK);
    EXPECT_FALSE(s->sign.active);
    EXPECT_EQ(s->sign.hKey, 0u);
    EXPECT_EQ(s->sign.algorithm, nullptr);
    EXPECT_EQ(s->sign.output, nullptr);
    EXPECT_FALSE(s->decrypt.active);
    EXPECT_EQ(s->decrypt.output, nullptr);
  }

  // Closing a session releases what its operations hold (the sanitizer
  // build reports a leak otherwise).
  ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);
  // The order covers two paths: ro closes while rw keeps the login alive, so its operations are
  // released by the close itself, and then rw closes as the last session, with the logout.
  startOperations(ro);
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  startOperations(rw);
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
}

// ---- PIN entry points ------------------------------------------------

TEST_F(TokenSessions, InitPinChecks) {
  // Removes the user PIN, so that the flag check after the refusals can tell whether one of them
  // set a PIN.
  ReinitialiseToken();
  const CK_SESSION_HANDLE rw = Open(kRW);
  const std::string six = "abcdef";
  EXPECT_EQ(C_InitPIN(rw, Pin(six), 6), CKR_USER_NOT_LOGGED_IN) << "public session";
  ASSERT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_OK);

  const std::string longPin(257, 'p');
  EXPECT_EQ(C_InitPIN(rw, nullptr, 6), CKR_PIN_INVALID);
  // Five bytes and 257 bytes are both refused, which puts the accepted lengths at 6 to 256.
  EXPECT_EQ(C_InitPIN(rw, Pin(six), 5), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(C_InitPIN(rw, Pin(longPin), 257), CKR_PIN_LEN_RANGE);
  // Changes the flag in the token record in memory, and has to be undone before the C_InitPIN that
  // should succeed.
  TNDCKITokenRecord.flags |= CKF_WRITE_PROTECTED;
  EXPECT_EQ(C_InitPIN(rw, Pin(six), 6), CKR_TOKEN_WRITE_PROTECTED);
  TNDCKITokenRecord.flags &= ~CKF_WRITE_PROTECTED;
  EXPECT_EQ(TNDCKITokenRecord.flags & CKF_USER_PIN_INITIALIZED, 0u) << "refusals change nothing";

  ASSERT_EQ(C_InitPIN(rw, Pin(six), 6), CKR_OK);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  // Logging in with the new PIN proves it was really set, beyond the return code.
  EXPECT_EQ(C_Login(rw, CKU_USER, Pin(six), 6), CKR_OK);
  EXPECT_EQ(C_InitPIN(rw, Pin(six), 6), CKR_USER_NOT_LOGGED_IN) << "user session";
}

// The upper end of the range: 256 bytes pass here, both when set and at login, while the test
// above has 257 refused.
TEST_F(TokenSessions, InitPinTakesTheLongestPin) {
  ReinitialiseToken();
  const CK_SESSION_HANDLE rw = Open(kRW);
  ASSERT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_OK);
  const std::string longest(256, 'q');
  ASSERT_EQ(C_InitPIN(rw, Pin(longest), 256), CKR_OK);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(C_Login(rw, CKU_USER, Pin(longest), 256), CKR_OK);
}

TEST_F(TokenSessions, SetPinChecksAndChangesThePin) {
  const CK_SESSION_HANDLE ro = Open(kRO);
  const CK_SESSION_HANDLE rw = Open(kRW);
  const std::string next = "newpin";
  // The session is read-write, yet without a login it gets the same error as a read-only one.
  EXPECT_EQ(C_SetPIN(rw, Pin(kUserPin), 6, Pin(next), 6), CKR_SESSION_READ_ONLY) << "public";
  ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);
  EXPECT_EQ(C_SetPIN(ro, Pin(kUserPin), 6, Pin(next), 6), CKR_SESSION_READ_ONLY) << "RO user";

  EXPECT_EQ(C_SetPIN(rw, Pin(kUserPin), 6, nullptr, 6), CKR_PIN_INVALID);
  EXPECT_EQ(C_SetPIN(rw, nullptr, 6, Pin(next), 6), CKR_PIN_INVALID);
  EXPECT_EQ(C_SetPIN(rw, Pin(kUserPin), 6, Pin(next), 5), CKR_PIN_LEN_RANGE);
  const std::string longPin(257, 'p');
  EXPECT_EQ(C_SetPIN(rw, Pin(kUserPin), 6, Pin(longPin), 257), CKR_PIN_LEN_RANGE);
  const std::string wrong = "wrongp";
  // The new PIN is valid here, so the wrong old PIN is the cause. None of these refusals may
  // change the PIN, since the later calls still give the original one as the old PIN.
  EXPECT_EQ(C_SetPIN(rw, Pin(wrong), 6, Pin(next), 6), CKR_PIN_INCORRECT);
  TNDCKITokenRecord.flags |= CKF_WRITE_PROTECTED;
  EXPECT_EQ(C_SetPIN(rw, Pin(kUserPin), 6, Pin(next), 6), CKR_TOKEN_WRITE_PROTECTED);
  TNDCKITokenRecord.flags &= ~CKF_WRITE_PROTECTED;

  // The old PIN's length is not range-checked: only the new one's.
  ASSERT_EQ(C_SetPIN(rw, Pin(kUserPin), 6, Pin(next), 6), CKR_OK);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  // The old PIN must stop working, not merely the new one start.
  EXPECT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(rw, CKU_USER, Pin(next), 6), CKR_OK);
  ASSERT_EQ(C_Logout(rw), CKR_OK);

  // The SO changes the SO PIN.
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_OK);
  const std::string nextSo = "another-so-pin";
  // The same call changes a different PIN depending on who is logged in. The new SO PIN has 14
  // bytes against the old 16, so the length may change as well.
  ASSERT_EQ(C_SetPIN(rw, Pin(kSoPin), 16, Pin(nextSo), nextSo.size()), CKR_OK);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(C_Login(rw, CKU_SO, Pin(kSoPin), 16), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(rw, CKU_SO, Pin(nextSo), nextSo.size()), CKR_OK);
}

}  // namespace
