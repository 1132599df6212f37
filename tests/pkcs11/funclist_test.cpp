// The function list: its shape, the stubs, every working entry reached
// through it, and the one-time naming of the product environment.
#include "pkcs11.h"

#include "kitcallbacks.h"
#include "lgx.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Fetches the list through the exported C_GetFunctionList. The check is non-fatal, so a failed
// call still returns, with the pointer null unless the call wrote to it; ShapeAndStubs asserts on
// that before it uses the list.
CK_FUNCTION_LIST_PTR List() {
    CK_FUNCTION_LIST_PTR list = nullptr;
    EXPECT_EQ(C_GetFunctionList(&list), CKR_OK);
    return list;
}

// Every entry of the list, in order, as a pointer.
const void *const *Entries(CK_FUNCTION_LIST_PTR list) {
    // Steps over the version at the head of the structure. Taking the offset of the first function
    // pointer rather than the size of the version allows for padding: a 2-byte version before
    // 8-byte pointers puts C_Initialize at offset 8, not 2. Indexing from there relies on the
    // entries being contiguous and of pointer size.
    return reinterpret_cast<const void *const *>(reinterpret_cast<const char *>(list) + offsetof(CK_FUNCTION_LIST, C_Initialize));
}

TEST(TokenFunctionList, ShapeAndStubs) {
    EXPECT_EQ(C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    CK_FUNCTION_LIST_PTR list = List();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 1);
    EXPECT_EQ(Entries(list)[0], reinterpret_cast<const void *>(&C_Initialize));
    // A missing or extra entry further up would shift this one to another index, so matching the
    // first and last addresses also pins the length of the list. The loop below then rules out
    // holes in between.
    EXPECT_EQ(Entries(list)[TND_PKCS11_FUNCTION_COUNT - 1], reinterpret_cast<const void *>(&C_WaitForSlotEvent));
    for (int i = 0; i < TND_PKCS11_FUNCTION_COUNT; ++i) EXPECT_NE(Entries(list)[i], nullptr) << i;

    // The stubs answer at once, before C_Initialize and whatever they are given.
    EXPECT_EQ(list->C_EncryptInit(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DigestInit(0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_SignUpdate(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DecryptUpdate(0, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_DecryptFinal(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_VerifyInit(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_GenerateRandom(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(list->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

// Each working entry through the list: not initialised first, then a
// session handle that was never given.
TEST(TokenFunctionList, WorkingEntriesAnswerThroughTheList) {
    KitInstallCallbacks();
    qeltest::ScratchDir folder;
    // Points the token at the scratch folder before anything can load it. Being declared after the
    // folder, it is destroyed first, while the folder still exists.
    qeltest::ScopedEnv env("TNDPKCS11TOKEN", folder.path().c_str());
    CK_FUNCTION_LIST_PTR f = List();
    // Far above any handle this test is given. It must be one never issued, because a handle that
    // was issued and then closed gets CKR_SESSION_CLOSED instead, as the end of the test shows.
    const CK_SESSION_HANDLE bad = 0x7FFFFFF0;
    CK_INFO info;
    CK_ULONG count = 0;
    CK_SESSION_INFO session_info;
    CK_OBJECT_HANDLE object = 0;
    CK_BYTE buffer[256];
    CK_ULONG length = sizeof buffer;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_ATTRIBUTE attribute = {CKA_LABEL, buffer, 4};

    // The lambdas are stored as plain function pointers, which works only without captures. What
    // they need from the test therefore travels through the void pointer.
    struct Call {
        const char *name;
        CK_RV (*run)(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, void *);
    };
    // Carries the addresses of the test's variables to the capture-free lambdas. It owns nothing
    // and must not outlive this function.
    struct Locals {
        CK_INFO *info;
        CK_ULONG *count;
        CK_SESSION_INFO *session_info;
        CK_OBJECT_HANDLE *object;
        CK_BYTE *buffer;
        CK_ULONG *length;
        CK_MECHANISM *mechanism;
        CK_ATTRIBUTE *attribute;
    } l{&info, &count, &session_info, &object, buffer, &length, &mechanism, &attribute};
// Expands to the Locals behind a parameter named p, so a lambda that uses it has to name its third
// parameter that way. It is undefined again right after the table.
#define L (*static_cast<Locals *>(p))
    // The table is run twice with the same arguments, before and after C_Initialize. Pointers are
    // non-null and lengths fit the buffer, so the answer should come from the state check first
    // and from the handle check second.
    const Call session_calls[] = {
        {"C_CloseSession", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *) { return f->C_CloseSession(h); }},
        {"C_GetSessionInfo", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_GetSessionInfo(h, L.session_info); }},
        {"C_Login", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_Login(h, CKU_USER, L.buffer, 6); }},
        {"C_Logout", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *) { return f->C_Logout(h); }},
        {"C_InitPIN", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_InitPIN(h, L.buffer, 6); }},
        {"C_SetPIN", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_SetPIN(h, L.buffer, 6, L.buffer, 6); }},
        {"C_CreateObject", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_CreateObject(h, L.attribute, 1, L.object); }},
        {"C_CopyObject", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_CopyObject(h, 1, L.attribute, 1, L.object); }},
        {"C_DestroyObject", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *) { return f->C_DestroyObject(h, 1); }},
        {"C_GetObjectSize", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_GetObjectSize(h, 1, L.count); }},
        {"C_GetAttributeValue", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_GetAttributeValue(h, 1, L.attribute, 1); }},
        {"C_SetAttributeValue", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_SetAttributeValue(h, 1, L.attribute, 1); }},
        {"C_FindObjectsInit", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_FindObjectsInit(h, L.attribute, 1); }},
        {"C_FindObjects", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_FindObjects(h, L.object, 1, L.count); }},
        {"C_FindObjectsFinal", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *) { return f->C_FindObjectsFinal(h); }},
        {"C_SignInit", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_SignInit(h, L.mechanism, 1); }},
        {"C_Sign", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_Sign(h, L.buffer, 4, L.buffer, L.length); }},
        {"C_SignFinal", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_SignFinal(h, L.buffer, L.length); }},
        {"C_DecryptInit", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_DecryptInit(h, L.mechanism, 1); }},
        {"C_Decrypt", [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, void *p) { return f->C_Decrypt(h, L.buffer, 4, L.buffer, L.length); }},
    };
#undef L
    // Six bytes without a terminator, set before the table runs. The same buffer is the PIN of the
    // real C_Login further down, so the refused C_Sign, C_SignFinal and C_Decrypt calls, which
    // have it as their output, must leave it untouched.
    std::memcpy(buffer, "tandor", 6);

    for (const Call &c : session_calls) EXPECT_EQ(c.run(f, bad, &l), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // Only the module state has changed since the first run, and no session has been opened yet,
    // so the answer moves on from the missing initialisation to the unknown handle.
    for (const Call &c : session_calls) EXPECT_EQ(c.run(f, bad, &l), CKR_SESSION_HANDLE_INVALID) << c.name;

    // The module-level entries with their own errors.
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(f->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_SLOT_ID slot = 0;
    // The count of 1 stored by the size query above now serves as the capacity of the one-element
    // output. With 0 in it the call would be refused as too small a buffer.
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
    CK_SLOT_INFO slot_info;
    EXPECT_EQ(f->C_GetSlotInfo(slot, &slot_info), CKR_OK);
    EXPECT_EQ(f->C_GetSlotInfo(slot + 7, &slot_info), CKR_SLOT_ID_INVALID);
    CK_TOKEN_INFO token_info;
    EXPECT_EQ(f->C_GetTokenInfo(slot, &token_info), CKR_OK);
    // The label is a fixed field of 32 bytes padded with blanks and without a terminator, so the
    // string is built by length: 6 letters plus 26 blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(token_info.label), 32), std::string("TANDOR") + std::string(26, ' '));
    EXPECT_EQ(f->C_GetTokenInfo(slot + 7, &token_info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_GetMechanismList(slot, nullptr, &count), CKR_OK);
    CK_MECHANISM_INFO mechanism_info;
    EXPECT_EQ(f->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &mechanism_info), CKR_OK);
    // A mechanism type known to PKCS#11 but not offered by this token.
    EXPECT_EQ(f->C_GetMechanismInfo(slot, CKM_SHA_1, &mechanism_info), CKR_MECHANISM_INVALID);

    // A session through the list: read-write without CKF_SERIAL_SESSION is refused.
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(f->C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &session), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(f->C_GetSessionInfo(session, &session_info), CKR_OK);
    EXPECT_EQ(session_info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_Login(session, CKU_USER, buffer, 6), CKR_OK);
    // The PIN is right again; being logged in is what refuses the second call.
    EXPECT_EQ(f->C_Login(session, CKU_USER, buffer, 6), CKR_USER_ALREADY_LOGGED_IN);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE incomplete[] = {{CKA_CLASS, &data, sizeof data}};
    EXPECT_EQ(f->C_CreateObject(session, incomplete, 1, &object), CKR_TEMPLATE_INCOMPLETE) << "no CKA_TOKEN TRUE";
    EXPECT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(f->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(f->C_CloseAllSessions(slot), CKR_OK);
    // The handle was issued once, so the answer differs from the one the never-issued handle got
    // above.
    EXPECT_EQ(f->C_CloseSession(session), CKR_SESSION_CLOSED);
    EXPECT_EQ(f->C_InitToken(slot + 7, buffer, 6, buffer), CKR_SLOT_ID_INVALID);
    // The module state is shared by the whole process, so it is shut down here rather than left
    // initialised for the next test.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// The naming is done once per process, so it is checked in a fresh one.
TEST(TokenFunctionList, NamesTheServerProductOnce) {
    // In this style the child runs the test binary afresh instead of continuing a copy of this
    // process, where earlier tests may already have fetched the list and fixed the name.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first call sees only ORVANE set and settles on it, though it is refused for its null
    // argument. The variables are then swapped, and the second call must keep the name. Exit codes
    // 2 to 5 tell which step failed, and the changes to the environment stay in the child.
    EXPECT_EXIT(
        {
            unsetenv("ORVANE_CLIENT_ROOT");
            setenv("ORVANE", "/nonexistent/home", 1);
            CK_FUNCTION_LIST_PTR list = nullptr;
            if (C_GetFunctionList(nullptr) != CKR_ARGUMENTS_BAD) std::exit(2);  // names anyway
            if (std::strcmp(lgx_get_productname_envvar(), "ORVANE") != 0) std::exit(3);
            unsetenv("ORVANE");
            setenv("ORVANE_CLIENT_ROOT", "/nonexistent/client", 1);
            if (C_GetFunctionList(&list) != CKR_OK) std::exit(4);
            if (std::strcmp(lgx_get_productname_envvar(), "ORVANE") != 0) std::exit(5);  // unchanged
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
