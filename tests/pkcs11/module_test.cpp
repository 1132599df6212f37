// The token module: initialisation and its arguments, library, slot, token
// and mechanism information, token initialisation, the token lock through
// the caller's mutex callbacks and through the thread layer, finalisation.
#include "tndpkcs11_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kitcallbacks.h"
#include "shell.h"
#include "tndpkcs11_session.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"
#include "token_test_support.h"

namespace {

// Calls below pass the length as a literal 16, so a PIN of another length means changing those
// too.
const std::string kSoPin = "so-pin-for-tests";  // 16 bytes
// Six bytes, exactly the minimum PIN length the token reports; the length is passed as a literal
// 6.
const std::string kUserPin = "userpn";

// PKCS#11 takes PINs through non-const pointers, hence the cast. The result borrows the string's
// storage, carries no length and is valid only while the string lives unchanged.
CK_UTF8CHAR_PTR Pin(const std::string &pin) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data()));
}

// Information fields have a fixed width and no terminator, so the whole width is taken and the
// trailing blanks take part in the comparison.
std::string Field(const CK_UTF8CHAR *field, size_t width) {
  return std::string(reinterpret_cast<const char *>(field), width);
}

// Builds the expected value of a field: "TANDOR" at width 32 gets 26 blanks. The text must not be
// longer than the width, since the unsigned subtraction would wrap round to a huge count.
std::string Padded(const std::string &text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}

// Mutex callbacks that count their calls and check the lock discipline: a
// mutex is never locked twice or unlocked while free.
struct FakeMutex {
  // A flag rather than a real lock, so a second lock by the same thread shows up as a failed
  // expectation instead of a hang.
  bool locked = false;
};

// All state is static because the PKCS#11 callbacks are plain function pointers without a context
// argument. Nothing here is synchronised, so it suits single-threaded tests; the threaded test
// uses the module's own mutexes.
struct FakeMutexes {
  static inline int creates = 0;
  static inline int destroys = 0;
  static inline int locks = 0;
  static inline int unlocks = 0;
  static inline CK_RV lockResult = CKR_OK;  // returned, without locking, when not CKR_OK
  static inline int failCreateAt = 0;       // the n-th create (1-based) fails; 0 never
  // Mutexes made and not yet destroyed. Reset leaves the set alone, so a leaked mutex is still
  // there for the check in TearDown.
  static inline std::set<FakeMutex *> live;
  // Runs once, at the start of the next LockMutex of this mutex.
  static inline void *hookMutex = nullptr;
  static inline std::function<void()> hook;

  static void Reset() {
    creates = destroys = locks = unlocks = 0;
    lockResult = CKR_OK;
    failCreateAt = 0;
    hookMutex = nullptr;
    hook = nullptr;
  }

  static CK_RV Create(CK_VOID_PTR_PTR out) {
    ++creates;
    // The count is raised first, so failCreateAt = 1 fails the very first create, and 0 can never
    // match. A failing create allocates nothing and leaves the output unwritten.
    if (creates == failCreateAt) return CKR_GENERAL_ERROR;
    auto *m = new FakeMutex;
    live.insert(m);
    *out = m;
    return CKR_OK;
  }
  static CK_RV Destroy(CK_VOID_PTR p) {
    auto *m = static_cast<FakeMutex *>(p);
    ++destroys;
    EXPECT_EQ(live.count(m), 1u) << "destroying a mutex not made";
    EXPECT_FALSE(m->locked) << "destroying a held mutex";
    live.erase(m);
    delete m;
    return CKR_OK;
  }
  static CK_RV Lock(CK_VOID_PTR p) {
    // Runs before the lock result is read and before the mutex is taken. A hook can therefore make
    // this very call fail, or let another caller use the mutex first.
    if (hook && p == hookMutex) {
      // Taken out and cleared before it runs, because the hook may itself lock this mutex through
      // C_OpenSession and would otherwise start itself again without end.
      auto run = std::move(hook);
      hook = nullptr;
      run();
    }
    // An injected failure leaves the flag and the counter as they were, so comparing locks with
    // unlocks stays meaningful.
    if (lockResult != CKR_OK) return lockResult;
    auto *m = static_cast<FakeMutex *>(p);
    EXPECT_FALSE(m->locked) << "a mutex locked twice would deadlock";
    m->locked = true;
    ++locks;
    return CKR_OK;
  }
  static CK_RV Unlock(CK_VOID_PTR p) {
    auto *m = static_cast<FakeMutex *>(p);
    EXPECT_TRUE(m->locked) << "unlocking a free mutex";
    m->locked = false;
    ++unlocks;
    return CKR_OK;
  }
  // All four callbacks and no flags, so the module has to lock through this class. The initialiser
  // follows the member order of the structure: create, destroy, lock, unlock, flags, reserved.
  static CK_C_INITIALIZE_ARGS Args() {
    return {Create, Destroy, Lock, Unlock, 0, nullptr};
  }
  static bool AnyHeld() {
    for (FakeMutex *m : live)
      if (m->locked) return true;
    return false;
  }
};

// A fresh token folder for every test and a module that is not initialised.
class TokenModule : public qeltest::TokenFolderTest {
 protected:
  TokenModule() : TokenFolderTest(kSoPin.c_str(), kUserPin.c_str()) {}

  void SetUp() override {
    FakeMutexes::Reset();
    TokenFolderTest::SetUp();
  }

  // Injected failures and hooks are removed first so that nothing in the base tear-down runs into
  // them. The check for leaked mutexes has to come last, as several tests end with the module
  // still initialised and its mutexes alive.
  void TearDown() override {
    TNDCKISetCommitHook(nullptr, nullptr);
    FakeMutexes::lockResult = CKR_OK;
    FakeMutexes::hook = nullptr;
    TokenFolderTest::TearDown();
    EXPECT_TRUE(FakeMutexes::live.empty()) << "a mutex was not destroyed";
  }

  // Loads the token if that has not happened yet, and some tests call it just for that. The
  // structure starts zeroed, so a failed call gives zeros to compare rather than stray bytes.
  CK_TOKEN_INFO TokenInfo() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    return info;
  }

  bool FileExists(const char *name) const { return access(dir_.file(name).c_str(), F_OK) == 0; }
};

// ---- platform interface ----------------------------------------------

TEST(TokenModuleAbi, StructuresHaveThePlatformLayout) {
  // LP64 with natural packing, as every PKCS#11 consumer of the platform expects.
  EXPECT_EQ(sizeof(CK_ULONG), 8u);
  // The version and manufacturer take 2 + 32 = 34 bytes, which pads to 40 for the 8-byte flags.
  // Flags, description and library version then reach 82, rounded up to 88.
  EXPECT_EQ(offsetof(CK_INFO, flags), 40u);
  EXPECT_EQ(sizeof(CK_INFO), 88u);
  EXPECT_EQ(offsetof(CK_SLOT_INFO, flags), 96u);
  EXPECT_EQ(sizeof(CK_SLOT_INFO), 112u);
  EXPECT_EQ(offsetof(CK_TOKEN_INFO, flags), 96u);
  // Flags end at 104, ten 8-byte counters follow up to 184, and two 2-byte versions up to 188. The
  // 16 bytes of time end at 204, which rounds up to 208.
  EXPECT_EQ(offsetof(CK_TOKEN_INFO, utcTime), 188u);
  EXPECT_EQ(sizeof(CK_TOKEN_INFO), 208u);
  EXPECT_EQ(sizeof(CK_SESSION_INFO), 32u);
  EXPECT_EQ(sizeof(CK_MECHANISM_INFO), 24u);
  EXPECT_EQ(sizeof(CK_C_INITIALIZE_ARGS), 48u);
}

// ---- not initialised ---------------------------------------------------

TEST_F(TokenModule, EveryEntryPointNeedsInitialisation) {
  CK_INFO info;
  CK_SLOT_INFO slot;
  CK_TOKEN_INFO token;
  CK_MECHANISM_INFO mech;
  CK_SESSION_INFO session;
  CK_ULONG count = 1;
  CK_SLOT_ID slots[1];
  CK_SESSION_HANDLE h = 0;
  CK_BYTE label[32] = {};
  // The arguments name slot 1, the right PINs and real output variables, so the missing
  // initialisation is what explains the refusals.
  const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
      {"C_Finalize", [&] { return C_Finalize(nullptr); }},
      {"C_GetInfo", [&] { return C_GetInfo(&info); }},
      {"C_GetSlotList", [&] { return C_GetSlotList(CK_TRUE, slots, &count); }},
      {"C_GetSlotInfo", [&] { return C_GetSlotInfo(1, &slot); }},
      {"C_GetTokenInfo", [&] { return C_GetTokenInfo(1, &token); }},
      {"C_GetMechanismList", [&] { return C_GetMechanismList(1, nullptr, &count); }},
      {"C_GetMechanismInfo", [&] { return C_GetMechanismInfo(1, CKM_RSA_PKCS, &mech); }},
      {"C_InitToken", [&] { return C_InitToken(1, Pin(kSoPin), 16, label); }},
      {"C_OpenSession", [&] { return C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
      {"C_CloseSession", [&] { return C_CloseSession(1); }},
      {"C_CloseAllSessions", [&] { return C_CloseAllSessions(1); }},
      {"C_GetSessionInfo", [&] { return C_GetSessionInfo(1, &session); }},
      {"C_Login", [&] { return C_Login(1, CKU_USER, Pin(kUserPin), 6); }},
      {"C_Logout", [&] { return C_Logout(1); }},
      {"C_InitPIN", [&] { return C_InitPIN(1, Pin(kUserPin), 6); }},
      {"C_SetPIN", [&] { return C_SetPIN(1, Pin(kUserPin), 6, Pin(kUserPin), 6); }},
  };
  for (const auto &[name, call] : calls) EXPECT_EQ(call(), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  // A refused call must not have gone as far as loading the token, because the first load creates
  // this file.
  EXPECT_FALSE(FileExists(TNDCKI_CERT_FILE_NAME));
}

// ---- C_Initialize ----------------------------------------------------

TEST_F(TokenModule, InitializeChecksItsArguments) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);

  // Callbacks all or none.
  CK_C_INITIALIZE_ARGS partial = {FakeMutexes::Create, nullptr, FakeMutexes::Lock, nullptr, 0,
                                  nullptr};
  // Two callbacks of four are refused, and so are three of four below.
  EXPECT_EQ(C_Initialize(&partial), CKR_ARGUMENTS_BAD);
  CK_C_INITIALIZE_ARGS noUnlock = FakeMutexes::Args();
  noUnlock.UnlockMutex = nullptr;
  EXPECT_EQ(C_Initialize(&noUnlock), CKR_ARGUMENTS_BAD);
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  // The arguments are checked before any mutex is made, so a refusal has nothing to undo.
  EXPECT_EQ(FakeMutexes::creates, 0);

  // A mutex that cannot be made: host memory, nothing kept.
  CK_C_INITIALIZE_ARGS args = FakeMutexes::Args();
  // C_Initialize makes two mutexes. When the first create fails there is nothing to give back;
  // when the second fails, the first has to be destroyed. The callback's CKR_GENERAL_ERROR is not
  // passed on: the caller gets CKR_HOST_MEMORY either way.
  for (int failing : {1, 2}) {
    FakeMutexes::Reset();
    FakeMutexes::failCreateAt = failing;
    EXPECT_EQ(C_Initialize(&args), CKR_HOST_MEMORY) << "create " << failing;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_TRUE(FakeMutexes::live.empty()) << "the first mutex is destroyed again";
  }
  FakeMutexes::Reset();

  // A failed call leaves nothing behind: the next one starts afresh.
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  EXPECT_EQ(FakeMutexes::creates, 2);
  EXPECT_EQ(TNDCKIModuleState.initArgs.LockMutex, &FakeMutexes::Lock);
}

TEST_F(TokenModule, InitializeWithoutArgumentsNeverLocks) {
  CK_C_INITIALIZE_ARGS args = {};  // no callbacks, no flags: like NULL
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  // With both mutex pointers null there is nothing to lock, yet opening and closing a session must
  // still work.
  EXPECT_EQ(TNDCKIModuleState.tokenMutex, nullptr);
  EXPECT_EQ(TNDCKIModuleState.countMutex, nullptr);
  CK_SESSION_HANDLE h = Open();
  EXPECT_EQ(C_CloseSession(h), CKR_OK);
}

// ---- information ------------------------------------------------------

TEST_F(TokenModule, LibraryAndSlotIdentity) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_INFO info;
  // Filled with a pattern so that a field the call leaves unwritten cannot pass for the expected
  // zeros in the flags and the minor version.
  std::memset(&info, 0xAA, sizeof info);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 1);
  EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Tandor, Inc.", 32));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(Field(info.libraryDescription, 32), Padded("Tandor PKCS11 Library", 32));
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 0);
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);

  CK_SLOT_INFO slot;
  ASSERT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
  EXPECT_EQ(Field(slot.slotDescription, 64),
            Padded("Tandor User Private Key and Certificate Services", 64));
  EXPECT_EQ(Field(slot.manufacturerID, 32), Padded("Tandor, Inc.", 32));
  EXPECT_EQ(slot.flags, CKF_TOKEN_PRESENT);
  EXPECT_EQ(slot.hardwareVersion.major, 1);
  EXPECT_EQ(slot.hardwareVersion.minor, 0);
  EXPECT_EQ(slot.firmwareVersion.major, 0);
  EXPECT_EQ(slot.firmwareVersion.minor, 0);
  EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);

  // None of these touches the token files.
  EXPECT_FALSE(FileExists(TNDCKI_CERT_FILE_NAME));
  // The token is loaded on demand, by the first call that needs its contents, not by C_Initialize
  // or these queries.
  EXPECT_FALSE(TNDCKITokenLoaded);
}

TEST_F(TokenModule, OneEntryListsFollowTheSizeProtocol) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Slot identifiers and mechanism types are both CK_ULONG, so one signature serves both list
  // functions and the same steps run over each.
  struct Lister {
    const char *name;
    std::function<CK_RV(CK_ULONG *, CK_ULONG *)> call;
    CK_ULONG entry;
  };
  const std::vector<Lister> listers = {
      {"slots", [](CK_ULONG *l, CK_ULONG *n) { return C_GetSlotList(CK_FALSE, l, n); }, 1},
      {"mechanisms", [](CK_ULONG *l, CK_ULONG *n) { return C_GetMechanismList(1, l, n); },
       CKM_RSA_PKCS},
  };
  for (const Lister &lister : listers) {
    SCOPED_TRACE(lister.name);
    // Starts at a wrong value, so the 1 expected below must have been written by the call.
    CK_ULONG count = 7;
    EXPECT_EQ(lister.call(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);

    // 99 matches no expected entry, so an element that still holds it was not written.
    CK_ULONG list[3] = {99, 99, 99};
    count = 0;
    EXPECT_EQ(lister.call(list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u) << "the needed count is still reported";
    EXPECT_EQ(list[0], 99u);

    // On input the count is the capacity, on output the number of entries: 3 goes in, 1 comes out,
    // and the second element keeps its 99.
    count = 3;
    EXPECT_EQ(lister.call(list, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0], lister.entry);
    EXPECT_EQ(list[1], 99u);

    EXPECT_EQ(lister.call(list, nullptr), CKR_ARGUMENTS_BAD);
  }
}

TEST_F(TokenModule, OnlySlotOneExists) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_INFO slot;
  CK_TOKEN_INFO token;
  CK_MECHANISM_INFO mech;
  CK_ULONG count = 1;
  CK_BYTE label[32] = {};
  CK_SESSION_HANDLE h;
  // The neighbours on both sides of the valid slot, plus the largest value, which would get past a
  // check that treated the number as signed.
  for (CK_SLOT_ID id : {0UL, 2UL, ~0UL}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(C_GetSlotInfo(id, &slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetTokenInfo(id, &token), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetMechanismList(id, nullptr, &count), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(id, CKM_RSA_PKCS, &mech), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_InitToken(id, Pin(kSoPin), 16, label), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_CloseAllSessions(id), CKR_SLOT_ID_INVALID);
  }
  EXPECT_FALSE(TNDCKITokenLoaded) << "a refused call does not load the token";
}

TEST_F(TokenModule, MechanismInfo) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_MECHANISM_INFO mech{};
  EXPECT_EQ(C_GetMechanismInfo(1, CKM_RSA_X_509, &mech), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(1, CKM_RSA_X_509, nullptr), CKR_MECHANISM_INVALID)
      << "the type is checked before the pointer";
  EXPECT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS, &mech), CKR_OK);
  EXPECT_EQ(mech.ulMinKeySize, 512u);
  EXPECT_EQ(mech.ulMaxKeySize, 512u);
  EXPECT_EQ(mech.flags, 0xA00u);
  // Unlike the slot queries, a successful mechanism query loads the token.
  EXPECT_TRUE(TNDCKITokenLoaded);
}

TEST_F(TokenModule, TokenInfoOfANewToken) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The null pointer is refused before the load, so no token file has appeared yet.
  EXPECT_EQ(C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(FileExists(TNDCKI_CERT_FILE_NAME));

  const CK_TOKEN_INFO info = TokenInfo();
  EXPECT_TRUE(FileExists(TNDCKI_CERT_FILE_NAME)) << "the first load creates the token";
  EXPECT_TRUE(FileExists(TNDCKI_KEY_FILE_NAME));
  EXPECT_EQ(Field(info.label, 32), Padded("TANDOR", 32));
  EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Tandor, Inc.", 32));
  // Exactly 16 characters, so this field has no padding.
  EXPECT_EQ(Field(info.model, 16), "Libtndpkcs11 1.0");
  EXPECT_EQ(Field(info.serialNumber, 16), "0000000000000000");
  // A token created by the first load already has a user PIN. After C_InitToken that flag is gone,
  // as InitTokenChecksAndResult checks.
  EXPECT_EQ(info.flags, CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
  // The low 32 bits set in a 64-bit field, not the all-ones value of a CK_ULONG, so the comparison
  // must stay exact.
  EXPECT_EQ(info.ulMaxSessionCount, 0xFFFFFFFFu);
  EXPECT_EQ(info.ulSessionCount, 0u);
  EXPECT_EQ(info.ulMaxRwSessionCount, 1u);
  EXPECT_EQ(info.ulRwSessionCount, 0u);
  EXPECT_EQ(info.ulMaxPinLen, 256u);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  for (CK_ULONG memory : {info.ulTotalPublicMemory, info.ulFreePublicMemory,
                          info.ulTotalPrivateMemory, info.ulFreePrivateMemory})
    EXPECT_EQ(memory, 0xFFFFFFFFu);
  EXPECT_EQ(info.hardwareVersion.major, 1);
  EXPECT_EQ(info.firmwareVersion.major, 0);
  EXPECT_EQ(Field(info.utcTime, 16), std::string(16, ' '));

  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
  Open();
  // One read-only session plus the default of Open, which is read-write: two in total, one of them
  // a writer.
  const CK_TOKEN_INFO counted = TokenInfo();
  EXPECT_EQ(counted.ulSessionCount, 2u);
  EXPECT_EQ(counted.ulRwSessionCount, 1u);
  EXPECT_EQ(C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(TokenInfo().ulSessionCount, 1u);
}

TEST_F(TokenModule, LoadFailureIsReportedAndRetried) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // A key file without certificate file is never replaced by a new token.
  qeltest::write_file(dir_.file(TNDCKI_KEY_FILE_NAME), std::string("keep me"));
  CK_TOKEN_INFO info;
  CK_SESSION_HANDLE h;
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_DEVICE_ERROR);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
  EXPECT_FALSE(TNDCKITokenLoaded);
  // The failed open must give back whatever it counted, or later limits would be reached by
  // sessions that do not exist.
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u);

  // With the obstacle gone the same call succeeds without a new C_Initialize, so the failure was
  // not remembered.
  ASSERT_EQ(std::remove(dir_.file(TNDCKI_KEY_FILE_NAME).c_str()), 0);
  EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK) << "the next call loads again";
}

// ---- write protection ------------------------------------------------

TEST_F(TokenModule, WriteProtectedTokenIsReportedAndRefusesWriters) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The token has to be loaded before the flag is set by hand, since the flag belongs to the
  // loaded record.
  TokenInfo();
  // What the load sets when a token file or the folder refuses writing.
  TNDCKITokenRecord.flags |= CKF_WRITE_PROTECTED;

  EXPECT_EQ(TokenInfo().flags & CKF_WRITE_PROTECTED, CKF_WRITE_PROTECTED);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_TOKEN_WRITE_PROTECTED);
  // A refused writer must not occupy the single writer place.
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 0u);
  const CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
  EXPECT_NE(ro, 0u);
  EXPECT_EQ(C_CloseSession(ro), CKR_OK);

  CK_BYTE label[32];
  std::memset(label, ' ', sizeof label);
  EXPECT_EQ(C_InitToken(1, Pin(kSoPin), 16, label), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_TRUE(TNDCKITokenLoaded) << "the refused initialisation keeps the token";
}

// The module starts in a child; as root it drops to an unprivileged user,
// for whom the root-owned folder is read-only.
TEST_F(TokenModule, ReadOnlyFolderMakesTheTokenWriteProtected) {
  // This first run creates the token files while the folder is still writable. Finalising matters
  // too: the child then starts from an uninitialised module and has to load the token under the
  // new permissions.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  TokenInfo();
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  const bool root = geteuid() == 0;
  // Root is not bound by permission bits, which is why the child gives up its privileges. The
  // files are made readable for everybody so that the unprivileged user can still load them.
  ASSERT_EQ(dir_.run(root ? "chmod 0644 tndcert.db tndkey.db && chmod 0555 ." : "chmod 0500 ."), 0);
  const std::string found = qeltest::run_in_child([]() -> std::string {
    if (!qeltest::drop_root_privileges()) return "cannot drop privileges";
    if (C_Initialize(nullptr) != CKR_OK) return "no start";
    // The steps after the start add their complaint to one string, so the parent's comparison
    // shows all that went wrong rather than just the first.
    std::string result;
    CK_TOKEN_INFO info{};
    if (C_GetTokenInfo(1, &info) != CKR_OK) result += "no token information; ";
    if ((info.flags & CKF_WRITE_PROTECTED) == 0) result += "not write-protected; ";
    CK_SESSION_HANDLE h = 0;
    if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) !=
        CKR_TOKEN_WRITE_PROTECTED)
      result += "read-write session not refused; ";
    if (C_Finalize(nullptr) != CKR_OK) result += "no finalize; ";
    return result.empty() ? "ok" : result;
  });
  EXPECT_EQ(found, "ok");
  // Removing files needs write permission on their folder, so it is given back before the
  // clean-up.
  ASSERT_EQ(dir_.run("chmod 0700 ."), 0);
}

// ---- C_InitToken -----------------------------------------------------

TEST_F(TokenModule, InitTokenChecksAndResult) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_BYTE label[32];
  std::memset(label, ' ', sizeof label);
  // Written over 32 blanks, which gives the blank-padded form C_InitToken expects, without a
  // terminator.
  std::memcpy(label, "RENAMED", 7);

  EXPECT_EQ(C_InitToken(1, Pin(kSoPin), 16, nullptr), CKR_ARGUMENTS_BAD);
  // A missing PIN is answered as an invalid PIN, not as a bad argument like the missing label
  // above.
  EXPECT_EQ(C_InitToken(1, nullptr, 16, label), CKR_PIN_INVALID);

  // A read-only session is enough to block the initialisation.
  const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION);
  EXPECT_EQ(C_InitToken(1, Pin(kSoPin), 16, label), CKR_SESSION_EXISTS);
  EXPECT_EQ(C_CloseSession(h), CKR_OK);

  // A wrong SO PIN drops the loaded token; the next call reads the unchanged files.
  const qeltest::Bytes certBefore = qeltest::read_file(dir_.file(TNDCKI_CERT_FILE_NAME));
  // As long as the right PIN, 16 bytes, so it is refused for its value and not for its length.
  const std::string wrong = "wrong-so-pin-abc";
  EXPECT_EQ(C_InitToken(1, Pin(wrong), 16, label), CKR_PIN_INCORRECT);
  EXPECT_FALSE(TNDCKITokenLoaded);
  EXPECT_EQ(qeltest::read_file(dir_.file(TNDCKI_CERT_FILE_NAME)), certBefore);
  EXPECT_EQ(Field(TokenInfo().label, 32), Padded("TANDOR", 32));

  ASSERT_EQ(C_InitToken(1, Pin(kSoPin), 16, label), CKR_OK);
  const CK_TOKEN_INFO info = TokenInfo();
  EXPECT_EQ(Field(info.label, 32), Padded("RENAMED", 32));
  EXPECT_EQ(info.flags, CKF_LOGIN_REQUIRED) << "no user PIN after initialisation";
}

// ---- C_Finalize ------------------------------------------------------

TEST_F(TokenModule, FinalizeClosesSessionsSavesAndFreesTheToken) {
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_C_INITIALIZE_ARGS args = FakeMutexes::Args();
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  int dummy = 0;
  // The reserved argument must be null. The refusal leaves the module running, and the sessions
  // below are opened in it.
  EXPECT_EQ(C_Finalize(&dummy), CKR_ARGUMENTS_BAD);

  Open(CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = Open();
  ASSERT_EQ(C_Login(rw, CKU_USER, Pin(kUserPin), 6), CKR_OK);
  // Set directly, so C_Finalize has something to save without an object having to be created
  // first.
  TNDCKITokenRecord.ismodified = CK_TRUE;  // a change waiting to be saved

  // Static because the hook is a lambda without captures. It is set to zero separately, since the
  // initialiser of a static runs only once even if the test is repeated.
  static int commitSteps;
  commitSteps = 0;
  // The counter is raised before it is compared, so the hook returns true from the first step on
  // while counting the steps.
  TNDCKISetCommitHook([](TNDCKICommitStep, void *) { return ++commitSteps > 0; }, nullptr);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_GT(commitSteps, 0) << "the pending change is written";
  EXPECT_FALSE(TNDCKIModuleState.initialized);
  EXPECT_FALSE(TNDCKITokenLoaded);
  EXPECT_FALSE(TNDCKITokenRecord.loggedin);
  EXPECT_EQ(TNDCKITokenRecord.dataobjectcount, 0u);
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 0u);
  // One destroy for the token mutex and one for the count mutex.
  EXPECT_EQ(FakeMutexes::destroys, 2);
  EXPECT_TRUE(FakeMutexes::live.empty());
  // The caller's callbacks are forgotten, so the C_Initialize without arguments below cannot go on
  // using them.
  EXPECT_EQ(TNDCKIModuleState.initArgs.LockMutex, nullptr);

  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_SESSION_CLOSED);
  const CK_SESSION_HANDLE next = Open();
  // If numbers started again, the handle kept from before C_Finalize could name somebody else's
  // new session. As it is, the old handle is recognised as closed.
  EXPECT_GT(next, rw) << "numbering continues after C_Finalize";
}

// ---- locking through the caller's callbacks --------------------------

TEST_F(TokenModule, EntryPointsLockTheTokenMutexAndReleaseIt) {
  CK_C_INITIALIZE_ARGS args = FakeMutexes::Args();
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  EXPECT_EQ(FakeMutexes::creates, 2);
  // Making the mutexes takes no lock; the count starts with the first call that needs the token.
  EXPECT_EQ(FakeMutexes::locks, 0);

  // Information that needs no token takes no lock.
  CK_INFO info;
  CK_SLOT_INFO slot;
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  ASSERT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(FakeMutexes::locks, 0);

  // Runs one call that must succeed and returns how many locks it took, as the difference of the
  // running total. It also checks that nothing stays held, so the expectations below only have to
  // name the number.
  auto locksOf = [](const std::function<CK_RV()> &call) {
    const int before = FakeMutexes::locks;
    EXPECT_EQ(call(), CKR_OK);
    EXPECT_EQ(FakeMutexes::locks, FakeMutexes::unlocks) << "every lock released";
    EXPECT_FALSE(FakeMutexes::AnyHeld());
    return FakeMutexes::locks - before;
  };
  CK_TOKEN_INFO token;
  // This is the call that loads the token, and the load happens under the same single lock.
  EXPECT_EQ(locksOf([&] { return C_GetTokenInfo(1, &token); }), 1);
  CK_MECHANISM_INFO mech;
  EXPECT_EQ(locksOf([&] { return C_GetMechanismInfo(1, CKM_RSA_PKCS, &mech); }), 1);
  CK_SESSION_HANDLE h = 0;
  // Token mutex, count mutex, token mutex again.
  EXPECT_EQ(locksOf([&] {
              return C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h);
            }),
            3);
  CK_SESSION_INFO session;
  EXPECT_EQ(locksOf([&] { return C_GetSessionInfo(h, &session); }), 1);
  EXPECT_EQ(locksOf([&] { return C_Login(h, CKU_USER, Pin(kUserPin), 6); }), 1);
  EXPECT_EQ(locksOf([&] { return C_Logout(h); }), 1);
  // Closing takes two locks, against one for the session calls above.
  EXPECT_EQ(locksOf([&] { return C_CloseSession(h); }), 2);

  // Refusals release the lock as well.
  const int before = FakeMutexes::locks;
  EXPECT_EQ(C_GetSessionInfo(h, &session), CKR_SESSION_CLOSED);
  // A handle never issued, against the closed one in the line before: two different refusals, each
  // costing one lock and one unlock.
  EXPECT_EQ(C_Logout(12345), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(FakeMutexes::locks, before + 2);
  EXPECT_EQ(FakeMutexes::locks, FakeMutexes::unlocks);
}

TEST_F(TokenModule, LockFailureIsPassedThroughAndFinalizeStops) {
  CK_C_INITIALIZE_ARGS args = FakeMutexes::Args();
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  // Opened while locking still works, so there is a loaded token and a session that the failed
  // calls could damage.
  const CK_SESSION_HANDLE h = Open();

  FakeMutexes::lockResult = CKR_MUTEX_BAD;
  CK_TOKEN_INFO token;
  CK_SESSION_INFO session;
  CK_SESSION_HANDLE other = 0;
  // The callback's own error code reaches the caller unchanged, unlike a failed create in
  // C_Initialize.
  EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_MUTEX_BAD);
  EXPECT_EQ(C_GetSessionInfo(h, &session), CKR_MUTEX_BAD);
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_MUTEX_BAD);
  EXPECT_EQ(C_CloseSession(h), CKR_MUTEX_BAD);

  // C_Finalize without its lock does nothing at all.
  EXPECT_EQ(C_Finalize(nullptr), CKR_MUTEX_BAD);
  EXPECT_TRUE(TNDCKIModuleState.initialized);
  EXPECT_TRUE(TNDCKITokenLoaded);
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 1u);
  EXPECT_EQ(FakeMutexes::destroys, 0);
  // A failed lock must not be followed by an unlock, which the fake would report as releasing a
  // free mutex.
  EXPECT_EQ(FakeMutexes::unlocks, FakeMutexes::locks);

  FakeMutexes::lockResult = CKR_OK;
  // Locking works again and the session is still there, so the refused C_CloseSession and
  // C_Finalize changed nothing.
  ASSERT_EQ(C_GetSessionInfo(h, &session), CKR_OK);
  EXPECT_EQ(session.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(FakeMutexes::destroys, 2);
}

TEST_F(TokenModule, CountLockFailureLeavesNoSessionBehind) {
  CK_C_INITIALIZE_ARGS args = FakeMutexes::Args();
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  // Loads the token beforehand, leaving the count mutex as the point where the open below fails.
  TokenInfo();
  FakeMutexes::hookMutex = TNDCKIModuleState.countMutex;
  // The token mutex is locked normally at first. The failure begins with the lock of the count
  // mutex, since the hook runs before the result is read, and it lasts until the test resets it.
  FakeMutexes::hook = [] { FakeMutexes::lockResult = CKR_CANT_LOCK; };
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_CANT_LOCK);
  FakeMutexes::lockResult = CKR_OK;
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u);
  EXPECT_FALSE(FakeMutexes::AnyHeld());
}

// What C_OpenSession checked before it left the lock to take its count is
// checked again once it holds the lock again: here the SO logs in between.
TEST_F(TokenModule, OpenSessionChecksAgainAfterRetakingTheLock) {
  CK_C_INITIALIZE_ARGS args = FakeMutexes::Args();
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  TokenInfo();

  CK_SESSION_HANDLE so = 0;
  FakeMutexes::hookMutex = TNDCKIModuleState.countMutex;
  // Runs a whole second open on the same thread, in the middle of the first. That works because
  // the first has released the token mutex by then; otherwise the fake would report a double lock.
  FakeMutexes::hook = [&so] {
    // Another caller, while the first waits for the count mutex.
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so),
              CKR_OK);
    ASSERT_EQ(C_Login(so, CKU_SO, Pin(kSoPin), 16), CKR_OK);
  };
  CK_SESSION_HANDLE ro = 0;
  // This read-only open passed its first check when no SO was logged in. By the time it holds the
  // token mutex again the SO is, so it has to give its reader back and fail.
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro),
            CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(ro, 0u);
  // The one session left is the SO's, opened inside the hook.
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 1u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadOnlySessionCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u) << "the reader taken is released";
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 1u);
  EXPECT_FALSE(FakeMutexes::AnyHeld());

  // Two writers that both passed the check: the second is refused at the count.
  ASSERT_EQ(C_CloseSession(so), CKR_OK);
  CK_SESSION_HANDLE first = 0;
  // Only the hook is armed again, as it is used up after one run; hookMutex still names the count
  // mutex.
  FakeMutexes::hook = [&first] {
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &first),
              CKR_OK);
  };
  CK_SESSION_HANDLE second = 0;
  // The inner open has taken the single writer place in the meantime, so the outer one fails when
  // it takes its count, although it found no writer when it checked.
  EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &second),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadWriteSessionCount, 1u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 1u);
}

// ---- locking through the thread layer --------------------------------

TEST_F(TokenModule, OsLockingUsesTheThreadLayer) {
  CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  ASSERT_EQ(C_Initialize(&args), CKR_OK);
  // Without callbacks but with CKF_OS_LOCKING_OK, the module puts its own functions in the same
  // places, so the rest of it locks in one way whatever the caller chose.
  EXPECT_EQ(TNDCKIModuleState.initArgs.CreateMutex, &TNDCKICreateMutex);
  EXPECT_EQ(TNDCKIModuleState.initArgs.LockMutex, &TNDCKILockMutex);
  ASSERT_NE(TNDCKIModuleState.tokenMutex, nullptr);
  ASSERT_NE(TNDCKIModuleState.countMutex, nullptr);
  // Loads the token before the threads start, so they compete over sessions and not over the first
  // load.
  TokenInfo();

  // Many callers at once: every count stays consistent, one writer at a time.
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<int> writersAtOnce{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the shared
    // counters are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads 0 and 4 of the eight open read-write sessions, the other six read-only ones.
        const bool rw = (t % 4) == 0;
        CK_SESSION_HANDLE h = 0;
        const CK_RV rv = C_OpenSession(1, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0),
                                       nullptr, nullptr, &h);
        // A writer may lose to the other writer, either at the first check or when it takes its
        // count, and simply goes on to its next round. A reader has no such excuse: any refusal
        // counts as a failure.
        if (rw && (rv == CKR_SESSION_COUNT || rv == CKR_FUNCTION_FAILED)) continue;
        if (rv != CKR_OK) {
          ++failures;
          continue;
        }
        // Raised after the open and lowered before the close, so it covers less than the life of
        // the session, and a value above 1 proves that two writers overlapped. Lowering it after
        // the close would let the next writer in first and report a false failure.
        if (rw && ++writersAtOnce > 1) ++failures;
        CK_SESSION_INFO info;
        if (C_GetSessionInfo(h, &info) != CKR_OK || info.flags != (CKF_SERIAL_SESSION |
                                                                  (rw ? CKF_RW_SESSION : 0)))
          ++failures;
        CK_TOKEN_INFO token;
        if (C_GetTokenInfo(1, &token) != CKR_OK || token.ulRwSessionCount > 1) ++failures;
        if (rw) --writersAtOnce;
        if (C_CloseSession(h) != CKR_OK) ++failures;
      }
    });
  }
  // The counts below are read without the lock, so all threads must have ended first.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // After up to 320 opens and closes, a single lost or doubled update would leave a count away
  // from zero.
  EXPECT_EQ(TNDCKISessionData.TNDCKITotalSessionCount, 0u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadOnlySessionCount, 0u);
  EXPECT_EQ(TNDCKISessionData.TNDCKIReadWriteSessionCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIReaderCount, 0u);
  EXPECT_EQ(TNDCKIModuleState.TNDCKIWriterCount, 0u);
}

// Calls the module's own callbacks directly; they need no C_Initialize.
TEST(TokenModuleMutexes, DefaultCallbacksMapTheThreadLayer) {
  CK_VOID_PTR mutex = nullptr;
  ASSERT_EQ(TNDCKICreateMutex(&mutex), CKR_OK);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(TNDCKIUnlockMutex(mutex), CKR_FUNCTION_FAILED) << "not held";
  ASSERT_EQ(TNDCKILockMutex(mutex), CKR_OK);
  // The mutex is not recursive, and the second lock by its holder is answered with an error
  // instead of waiting for itself.
  EXPECT_EQ(TNDCKILockMutex(mutex), CKR_CANT_LOCK) << "held by this thread already";
  // The refused destroy leaves the mutex intact: it can still be unlocked and then destroyed.
  EXPECT_EQ(TNDCKIDestroyMutex(mutex), CKR_FUNCTION_FAILED) << "still locked";
  ASSERT_EQ(TNDCKIUnlockMutex(mutex), CKR_OK);
  EXPECT_EQ(TNDCKIDestroyMutex(mutex), CKR_OK);
  EXPECT_EQ(TNDCKICreateMutex(nullptr), CKR_FUNCTION_FAILED);
}

}  // namespace
