// The library's callback routines and their registration with the toolkit.
#include <cstring>
#include <thread>

#include "kit_test.h"

namespace kittest {
namespace {

// Checks the memory and string routines that the toolkit is given to call back, first by calling
// them directly and then through objects the toolkit builds with them. The object tests rely on a
// shared count of live blocks and on a watch that looks for a secret in blocks being freed, so
// they compare against a reading taken beforehand. Registration lasts as long as the process, so
// the calls made before it and the race to perform it run in child processes that report through
// their exit code.
TEST(KitCallbacks, MemoryRoutinesDoNothingForZeroBytes) {
    // Null pointers with a length of 0 must not be touched.
    kit_memset(nullptr, 0, 0);
    kit_memcpy(nullptr, nullptr, 0);
    kit_memmove(nullptr, nullptr, 0);
    EXPECT_EQ(0, kit_memcmp(nullptr, nullptr, 0));
    EXPECT_EQ(0, kit_memcmp("a", "b", 0));

    char buf[8] = "abcdefg";
    kit_memset(buf, 'x', 3);
    EXPECT_STREQ("xxxdefg", buf);
    // Source and target share three bytes: "xxxd" lands at offsets 1 to 4 and gives "xxxxdfg". A
    // plain forward byte copy would reread what it had just written and give "xxxxxfg".
    kit_memmove(buf + 1, buf, 4);  // overlapping
    EXPECT_STREQ("xxxxdfg", buf);
    kit_memcpy(buf, "12", 2);
    EXPECT_STREQ("12xxdfg", buf);
    EXPECT_LT(kit_memcmp("abc", "abd", 3), 0);
    EXPECT_GT(kit_memcmp("abd", "abc", 3), 0);
}

TEST(KitCallbacks, AllocationEdgeCases) {
    void *one = kit_malloc(0);
    ASSERT_NE(nullptr, one);
    static_cast<unsigned char *>(one)[0] = 1;  // the 1-byte block is usable
    void *grown = kit_realloc(one, 100);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(1, static_cast<unsigned char *>(grown)[0]);
    // Shrinking to zero returns a block, not null, so the result still has to be freed and the old
    // pointer must not be used again.
    void *shrunk = kit_realloc(grown, 0);
    ASSERT_NE(nullptr, shrunk);
    kit_free(shrunk);
    void *fresh = kit_realloc(nullptr, 16);
    ASSERT_NE(nullptr, fresh);
    kit_free(fresh);
    kit_free(nullptr);
}

TEST(KitCallbacks, StringRoutines) {
    EXPECT_EQ(0u, kit_strlen(""));
    EXPECT_EQ(5u, kit_strlen("token"));
    char buf[8];
    kit_strcpy(buf, "label");
    EXPECT_STREQ("label", buf);
    EXPECT_EQ(0, kit_strcmp("a", "a"));
    EXPECT_LT(kit_strcmp("a", "b"), 0);
    EXPECT_GT(kit_strcmp("b", "a"), 0);
}

TEST(KitCallbacks, TableHoldsTheRoutines) {
    const B_CALLBACKS *t = KitCallbacks();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(&kit_malloc, t->kit_malloc);
    EXPECT_EQ(&kit_realloc, t->kit_realloc);
    EXPECT_EQ(&kit_free, t->kit_free);
    EXPECT_EQ(&kit_memcmp, t->kit_memcmp);
    EXPECT_EQ(&kit_strcmp, t->kit_strcmp);
    // The address must be stable between calls, because registration tells tables apart even when
    // their contents are equal.
    EXPECT_EQ(t, KitCallbacks());
}

class RegistrationTest : public KitTest {};

TEST_F(RegistrationTest, ToolkitRecordsComeFromTheCallbacks) {
    const long before = LiveBlocks().load();
    B_ALGORITHM_OBJ alg = nullptr;
    ASSERT_EQ(B_OK, B_CreateAlgorithmObject(&alg));
    EXPECT_GT(LiveBlocks().load(), before);
    B_KEY_OBJ key = nullptr;
    ASSERT_EQ(B_OK, B_CreateKeyObject(&key));
    unsigned char bytes[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // This second reading already includes the empty key object, so the rise checked next comes
    // from storing the key bytes.
    const long with_key = LiveBlocks().load();
    ASSERT_EQ(B_OK, B_SetKeyInfo(key, KeyInfoDES3SSL, bytes));
    EXPECT_GT(LiveBlocks().load(), with_key);
    B_DestroyKeyObject(&key);
    B_DestroyAlgorithmObject(&alg);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(nullptr, alg);
    EXPECT_EQ(before, LiveBlocks().load());
    // Destroying null handles does nothing.
    B_DestroyKeyObject(&key);
    B_DestroyAlgorithmObject(nullptr);
}

TEST_F(RegistrationTest, ASecondTableIsRefused) {
    B_CALLBACKS other = *KitCallbacks();
    // The copy holds the same routine pointers at another address, and that alone gets it refused.
    EXPECT_EQ(B_ERR_CALLBACKS_CHANGED, B_RegisterCallbacks(&other));
    other.kit_free = nullptr;
    // This is still a second table, yet the null routine decides which error comes back.
    EXPECT_EQ(B_ERR_ARGUMENT, B_RegisterCallbacks(&other));
    EXPECT_EQ(B_ERR_ARGUMENT, B_RegisterCallbacks(nullptr));
}

TEST_F(RegistrationTest, SecretsAreWipedBeforeTheirBlocksAreFreed) {
    Bytes secret(32);
    // The step of 13 is odd, so the 32 values differ from one another modulo 256 (0xa4, 0xab and
    // so on), which makes a chance match very unlikely.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(0xa5 ^ (i * 13 + 1));
    ScopedWatch watch(secret);
    // The watch sees a block freed with the secret in it.
    void *probe = KitCallbacks()->kit_malloc(64);
    ASSERT_NE(nullptr, probe);
    // The secret starts at offset 5, so the watch has to search inside the block and not just
    // compare its beginning.
    std::memcpy(static_cast<unsigned char *>(probe) + 5, secret.data(), secret.size());
    // The probe was taken straight from the kit's table, so the count is raised by hand to pair
    // with the release through CountingFree.
    ++LiveBlocks();
    CountingFree(probe);
    ASSERT_EQ(1, watch.Hits());

    {
        // The wrappers go out of scope before the final count, so blocks released on their
        // destruction are covered too.
        B_DIGEST_SPECIFIER sha1{AlgInfoSHA1, nullptr};
        Alg hmac(AlgInfoHMAC, &sha1), rc4(AlgInfoRC4);
        unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        B_PBE_PARAMS pbe{salt, 5};
        Alg pbe_alg(AlgInfoPBESHA1DESCBC, &pbe);
        Key key;
        ITEM item = ItemOf(secret);
        ASSERT_EQ(B_OK, B_SetKeyInfo(key, KeyInfoItem, &item));
        ASSERT_EQ(B_OK, B_DigestInit(hmac, key, AllMethods(), nullptr));
        Bytes out;
        ASSERT_EQ(B_OK, Crypt(true, rc4, key, FromText("data"), &out));
        ASSERT_EQ(B_OK, Crypt(true, pbe_alg, key, FromText("data"), &out));
        // Input that is secret goes through the cipher's pending block.
        Alg des(AlgInfoDESCBCPad, salt);
        Key des_key;
        ASSERT_EQ(B_OK, B_SetKeyInfo(des_key, KeyInfoDES8, salt));
        ASSERT_EQ(B_OK, Crypt(true, des, des_key, secret, &out));
        Alg undo(AlgInfoDESCBCPad, salt);
        Bytes back;
        ASSERT_EQ(B_OK, Crypt(false, undo, des_key, out, &back));
        ASSERT_EQ(secret, back);
    }
    // The one hit is the probe's own. A second would mean that some block was freed with the
    // secret still in it.
    EXPECT_EQ(1, watch.Hits());
}

// The following run in a fresh process of their own, before anything was
// registered there.
class FreshProcessDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the child, so no registration made by an
    // earlier test is inherited.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void CallsBeforeRegistration() {
    // The handles start as non-null junk, so finding null afterwards proves that the failed create
    // call cleared them.
    B_ALGORITHM_OBJ alg = reinterpret_cast<B_ALGORITHM_OBJ>(1);
    B_KEY_OBJ key = reinterpret_cast<B_KEY_OBJ>(1);
    bool ok = B_CreateAlgorithmObject(&alg) == B_ERR_NOT_REGISTERED && alg == nullptr;
    ok = ok && B_CreateKeyObject(&key) == B_ERR_NOT_REGISTERED && key == nullptr;
    // The other arguments are null as well, so this also fixes that missing registration is
    // reported ahead of bad handles.
    ok = ok && B_SetAlgorithmInfo(nullptr, AlgInfoMD5, nullptr) == B_ERR_NOT_REGISTERED;
    ok = ok && B_DigestInit(nullptr, nullptr, nullptr, nullptr) == B_ERR_NOT_REGISTERED;
    unsigned char out[8];
    ok = ok && B_GenerateRandomBytes(nullptr, out, 8, nullptr) == B_ERR_NOT_REGISTERED;
    std::_Exit(ok ? 0 : 1);
}

TEST_F(FreshProcessDeathTest, CallsBeforeRegistrationFail) {
    EXPECT_EXIT(CallsBeforeRegistration(), ::testing::ExitedWithCode(0), "");
}

void InstallFromManyThreads() {
    std::thread threads[8];
    for (auto &t : threads) t = std::thread(KitInstallCallbacks);
    for (auto &t : threads) t.join();
    // One more call after the eight racing ones shows that installing again later is harmless.
    KitInstallCallbacks();
    B_ALGORITHM_OBJ alg = nullptr;
    bool ok = B_CreateAlgorithmObject(&alg) == B_OK;
    B_DestroyAlgorithmObject(&alg);
    // The installed table is the one registered.
    ok = ok && B_RegisterCallbacks(KitCallbacks()) == B_OK;
    std::_Exit(ok ? 0 : 1);
}

TEST_F(FreshProcessDeathTest, KitInstallCallbacksRegistersOnce) {
    EXPECT_EXIT(InstallFromManyThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kittest
