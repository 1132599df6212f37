// The token's object store: handle numbering, growth, lookup, replacement,
// removal and release.
#include "tndpkcs11_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kitcallbacks.h"

namespace {

// Scope guard for forced allocation failures: the constructor arms the countdown and the
// destructor passes -1 to lift it, so a test leaving the scope early cannot leave later
// allocations failing. With a count of 0 the very next allocation fails.
struct AllocationFailure {
  explicit AllocationFailure(long count) { TNDCKIFailAllocationsAfter(count); }
  ~AllocationFailure() { TNDCKIFailAllocationsAfter(-1); }
};

// The attribute points at the caller's text and its length leaves out the terminator, so "app"
// gives length 3. The cast is needed because the attribute's value pointer is not const; the text
// must outlive the attribute.
CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const char *text) {
  return {type, const_cast<char *>(text), std::strlen(text)};
}

// Reads by stored length and so needs no terminator. A null buffer and an empty one both come back
// as an empty string.
std::string Label(const TNDCKI_BYTES &b) {
  return b.data ? std::string(reinterpret_cast<const char *>(b.data), b.len) : std::string();
}

// A fresh fixture, and so a fresh token, is built for each test, which is why the tests may count
// on exact handle numbers.
class TokenStore : public ::testing::Test {
 protected:
  // Both calls are needed because they release different arrays. They also run on arrays that are
  // already empty, so the release functions must accept null arrays with zero counts.
  void TearDown() override {
    TNDCKIFreePrivateObjects(&token);
    TNDCKIFreePublicObjects(&token);
  }

  // A new record of the class with a label and the given flags.
  void *Make(CK_OBJECT_CLASS cls, const char *label, uint32_t flags = TNDCKI_FLAG_TOKEN) {
    // The record belongs to the caller until it is added to the token; one that is never added
    // must be passed to TNDCKIFreeObject. Failures are reported with EXPECT because ASSERT cannot
    // be used in a function that returns a value.
    void *rec = TNDCKINewObject(cls);
    CK_ATTRIBUTE a = Text(CKA_LABEL, label);
    EXPECT_EQ(TNDCKISetAttribute(rec, cls, &a, TNDCKI_OP_CREATE), CKR_OK);
    // The record types are separate structs, so flags must be set through the matching cast. The
    // assignment replaces whatever flags the record had before.
    switch (cls) {
      case CKO_DATA: static_cast<TNDCKI_DATA *>(rec)->flags = flags; break;
      case CKO_CERTIFICATE: static_cast<TNDCKI_X509CERT *>(rec)->flags = flags; break;
      case CKO_PUBLIC_KEY: static_cast<TNDCKI_RSAPUBLICKEY *>(rec)->flags = flags; break;
      default: static_cast<TNDCKI_RSAPRIVKEY *>(rec)->flags = flags | TNDCKI_FLAG_PRIVATE; break;
    }
    return rec;
  }

  CK_OBJECT_HANDLE Add(CK_OBJECT_CLASS cls, const char *label, uint32_t flags = TNDCKI_FLAG_TOKEN) {
    void *rec = Make(cls, label, flags);
    // Starts at 0, which is no valid handle, so a failed add does not return something that looks
    // usable.
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(TNDCKIAddObject(&token, rec, cls, &h), CKR_OK);
    return h;
  }

  // Labels come back in array order, so comparisons check the position of the records as well as
  // their presence.
  std::vector<std::string> CertLabels() const {
    std::vector<std::string> out;
    for (CK_ULONG i = 0; i < token.x509certcount; ++i) out.push_back(Label(token.x509certs[i]->label));
    return out;
  }

  TNDCKIToken token{};
};

TEST_F(TokenStore, HandlesAreConsecutiveAndRemovalFillsTheGapWithTheLast) {
  // A cleared token numbers from 1 (handle 0 is never given).
  EXPECT_EQ(Add(CKO_CERTIFICATE, "a"), 1u);
  EXPECT_EQ(Add(CKO_CERTIFICATE, "b"), 2u);
  // One counter serves all classes: the public key takes 3, so the next certificate gets 4.
  EXPECT_EQ(Add(CKO_PUBLIC_KEY, "k"), 3u);
  EXPECT_EQ(Add(CKO_CERTIFICATE, "c"), 4u);

  void *first = token.x509certs[0];
  ASSERT_EQ(TNDCKIRemoveObject(&token, first, CKO_CERTIFICATE), CKR_OK);
  // The last record, c, moves into slot 0, turning a, b, c into c, b. After the next add the
  // handles in array order are 4, 2, 5, so neither an index nor sorted order can stand in for a
  // handle search.
  EXPECT_EQ(CertLabels(), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(Add(CKO_CERTIFICATE, "d"), 5u) << "a removed handle is not given again";
  EXPECT_EQ(CertLabels(), (std::vector<std::string>{"c", "b", "d"}));

  void *rec = nullptr;
  CK_OBJECT_CLASS cls = 0;
  EXPECT_EQ(TNDCKIFindObject(&token, 1, &rec, &cls), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(TNDCKIFindObject(&token, 4, &rec, &cls), CKR_OK);
  EXPECT_EQ(Label(static_cast<TNDCKI_X509CERT *>(rec)->label), "c");

  // A record not in the array is refused and the store is unchanged.
  void *stray = Make(CKO_CERTIFICATE, "stray");
  EXPECT_EQ(TNDCKIRemoveObject(&token, stray, CKO_CERTIFICATE), CKR_FUNCTION_FAILED);
  // The class picks the array to search, so a live certificate is not found among the public keys.
  EXPECT_EQ(TNDCKIRemoveObject(&token, token.x509certs[0], CKO_PUBLIC_KEY), CKR_FUNCTION_FAILED);
  EXPECT_EQ(CertLabels(), (std::vector<std::string>{"c", "b", "d"}));
  TNDCKIFreeObject(stray, nullptr, CKO_CERTIFICATE);
}

TEST_F(TokenStore, ArraysGrowByTwoAndAFailedGrowthChangesNothing) {
  // One row per object array, so the same checks run on all four. The entries function gives a
  // common pointer type that is only compared, never dereferenced.
  struct Array {
    CK_OBJECT_CLASS cls;
    void *const *(*entries)(const TNDCKIToken &);
    const CK_ULONG TNDCKIToken::*count;
    const CK_ULONG TNDCKIToken::*capacity;
  } arrays[] = {
      {CKO_DATA, [](const TNDCKIToken &t) { return reinterpret_cast<void *const *>(t.dataobjects); },
       &TNDCKIToken::dataobjectcount, &TNDCKIToken::dataobjectbufsize},
      {CKO_CERTIFICATE, [](const TNDCKIToken &t) { return reinterpret_cast<void *const *>(t.x509certs); },
       &TNDCKIToken::x509certcount, &TNDCKIToken::x509certbufsize},
      {CKO_PUBLIC_KEY, [](const TNDCKIToken &t) { return reinterpret_cast<void *const *>(t.rsapublickeys); },
       &TNDCKIToken::rsapublickeycount, &TNDCKIToken::rsapublickeybufsize},
      {CKO_PRIVATE_KEY, [](const TNDCKIToken &t) { return reinterpret_cast<void *const *>(t.rsaprivatekeys); },
       &TNDCKIToken::rsaprivatekeycount, &TNDCKIToken::rsaprivkeybufsize},
  };
  for (const Array &a : arrays) {
    EXPECT_EQ(a.entries(token), nullptr);
    EXPECT_EQ(token.*a.capacity, 0u);
    // Capacity after adds one to five: the first allocates 2, the third grows it to 4, the fifth
    // to 6.
    const CK_ULONG capacities[] = {2, 2, 4, 4, 6};
    for (CK_ULONG expected : capacities) {
      Add(a.cls, "x");
      EXPECT_EQ(token.*a.capacity, expected) << "class " << a.cls;
    }
    Add(a.cls, "x");  // full again: 6 of 6

    void *const *before = a.entries(token);
    const CK_OBJECT_HANDLE next = token.nextObjectHandle;
    // Made before the failure is armed, since building a record allocates too and would fail
    // first.
    void *rec = Make(a.cls, "y");
    // 99 is a marker no add can produce here: four classes with seven objects each stop at handle
    // 28.
    CK_OBJECT_HANDLE h = 99;
    {
      AllocationFailure fail(0);
      EXPECT_EQ(TNDCKIAddObject(&token, rec, a.cls, &h), CKR_HOST_MEMORY);
    }
    EXPECT_EQ(a.entries(token), before);
    EXPECT_EQ(token.*a.count, 6u);
    EXPECT_EQ(token.*a.capacity, 6u);
    // A failed add uses up no number, so the retry below gets the handle the first attempt would
    // have had.
    EXPECT_EQ(token.nextObjectHandle, next);
    EXPECT_EQ(h, 99u);
    EXPECT_EQ(TNDCKIObjectHandle(rec, a.cls), 0u);

    // The same record is added again, which works only because the failure left it intact and
    // still owned by the caller.
    ASSERT_EQ(TNDCKIAddObject(&token, rec, a.cls, &h), CKR_OK);
    EXPECT_EQ(h, next);
    EXPECT_EQ(token.*a.capacity, 8u);
  }
  // Classes run from 0 to 3, so 4 is the first unknown one. Passing a record already in the store
  // leaves nothing extra to release.
  EXPECT_EQ(TNDCKIAddObject(&token, token.x509certs[0], 4, nullptr), CKR_FUNCTION_FAILED);
}

TEST_F(TokenStore, PrivateObjectsAreReachableOnlyWhileTheUserIsLoggedIn) {
  const uint32_t pub = TNDCKI_FLAG_TOKEN, priv = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_PRIVATE;
  // isPrivate is the expected result, kept apart from the flags because the private key row passes
  // only the public flags.
  struct Object {
    CK_OBJECT_CLASS cls;
    uint32_t flags;
    bool isPrivate;
    CK_OBJECT_HANDLE handle;
  } objects[] = {
      {CKO_CERTIFICATE, pub, false, 0}, {CKO_CERTIFICATE, priv, true, 0},
      {CKO_PUBLIC_KEY, pub, false, 0},  {CKO_PUBLIC_KEY, priv, true, 0},
      {CKO_DATA, pub, false, 0},        {CKO_DATA, priv, true, 0},
      {CKO_PRIVATE_KEY, pub, true, 0},  // a private key is always private
  };
  // Iterates by reference so the handles are stored in the table for the lookups below.
  for (Object &o : objects) o.handle = Add(o.cls, "o", o.flags);

  // Neither field is enough alone: the first row has the user type without a login, the second a
  // login with another type.
  struct Login {
    CK_BBOOL loggedin;
    CK_USER_TYPE userType;
    bool user;
    const char *name;
  } logins[] = {{CK_FALSE, CKU_USER, false, "nobody (last login user)"},
                {CK_TRUE, CKU_SO, false, "SO"},
                {CK_TRUE, CKU_USER, true, "user"}};
  for (const Login &l : logins) {
    token.loggedin = l.loggedin;
    token.userType = l.userType;
    for (const Object &o : objects) {
      void *rec = nullptr;
      // CKO_DATA is 0, so starting from 0 would hide a lookup that never wrote the class.
      CK_OBJECT_CLASS cls = 99;
      CK_RV rv = TNDCKIFindObject(&token, o.handle, &rec, &cls);
      // A hidden object gives the same error as an unknown handle, so the caller cannot tell that
      // it exists.
      if (o.isPrivate && !l.user) {
        EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << l.name << " handle " << o.handle;
        continue;
      }
      ASSERT_EQ(rv, CKR_OK) << l.name << " handle " << o.handle;
      EXPECT_EQ(cls, o.cls);
      EXPECT_EQ(TNDCKIObjectHandle(rec, cls), o.handle);
    }
    void *rec = nullptr;
    CK_OBJECT_CLASS cls = 0;
    EXPECT_EQ(TNDCKIFindObject(&token, 0, &rec, &cls), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(TNDCKIFindObject(&token, token.nextObjectHandle, &rec, &cls),
              CKR_OBJECT_HANDLE_INVALID)
        << "a handle not given yet";
  }
}

TEST_F(TokenStore, ReplaceKeepsPlaceAndHandleAndFreesOnlyUnsharedBuffers) {
  Add(CKO_DATA, "first");
  // The middle of three, so a replacement that moved the record to either end would show.
  const CK_OBJECT_HANDLE h = Add(CKO_DATA, "middle");
  Add(CKO_DATA, "last");
  TNDCKI_DATA *live = token.dataobjects[1];
  CK_ATTRIBUTE app = Text(CKA_APPLICATION, "app"), value = Text(CKA_VALUE, "value");
  ASSERT_EQ(TNDCKISetAttribute(live, CKO_DATA, &app, TNDCKI_OP_CREATE), CKR_OK);
  ASSERT_EQ(TNDCKISetAttribute(live, CKO_DATA, &value, TNDCKI_OP_CREATE), CKR_OK);

  // A refused change: the working copy shares the live buffers and is
  // dropped keeping them.
  auto *copy = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
  *copy = *live;
  CK_ATTRIBUTE label1 = Text(CKA_LABEL, "changed once");
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE tokenFalse = {CKA_TOKEN, &no, 1};
  // Passing live lets the call tell shared buffers from the copy's own: the old label still
  // belongs to live and must survive.
  ASSERT_EQ(TNDCKISetAttribute(copy, CKO_DATA, &label1, TNDCKI_OP_SET, live), CKR_OK);
  // The refusal comes after the label was already changed, so the copy now holds one buffer of its
  // own among shared ones.
  EXPECT_EQ(TNDCKISetAttribute(copy, CKO_DATA, &tokenFalse, TNDCKI_OP_SET, live),
            CKR_ATTRIBUTE_READ_ONLY);
  TNDCKIFreeObject(copy, live, CKO_DATA);
  EXPECT_EQ(Label(live->label), "middle");
  EXPECT_STREQ(live->application, "app");

  // An accepted change, the label given twice: the last value wins, the
  // first new buffer and the old label are released, the rest kept.
  copy = static_cast<TNDCKI_DATA *>(TNDCKINewObject(CKO_DATA));
  *copy = *live;
  CK_ATTRIBUTE label2 = Text(CKA_LABEL, "changed twice");
  ASSERT_EQ(TNDCKISetAttribute(copy, CKO_DATA, &label1, TNDCKI_OP_SET, live), CKR_OK);
  ASSERT_EQ(TNDCKISetAttribute(copy, CKO_DATA, &label2, TNDCKI_OP_SET, live), CKR_OK);
  // Saved beforehand because live must not be read once it has been replaced.
  char *sharedApp = live->application;
  ASSERT_EQ(TNDCKIReplaceObject(&token, live, copy, CKO_DATA, h), CKR_OK);

  ASSERT_EQ(token.dataobjectcount, 3u);
  EXPECT_EQ(token.dataobjects[1], copy);
  EXPECT_EQ(copy->handle, h);
  // The same pointer shows the buffer was handed over, not duplicated; reading it next shows it
  // was not released.
  EXPECT_EQ(copy->application, sharedApp);
  EXPECT_STREQ(copy->application, "app");
  EXPECT_EQ(Label(copy->label), "changed twice");
  EXPECT_EQ(Label(token.dataobjects[0]->label), "first");
  EXPECT_EQ(Label(token.dataobjects[2]->label), "last");
  void *found = nullptr;
  CK_OBJECT_CLASS cls = 0;
  ASSERT_EQ(TNDCKIFindObject(&token, h, &found, &cls), CKR_OK);
  EXPECT_EQ(found, copy);

  // Replacing a record that is not in the store fails and frees nothing.
  void *stray = Make(CKO_DATA, "stray");
  void *other = Make(CKO_DATA, "other");
  // Both records stay with the caller after the failure, hence the two releases below.
  EXPECT_EQ(TNDCKIReplaceObject(&token, stray, other, CKO_DATA, h), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Label(static_cast<TNDCKI_DATA *>(stray)->label), "stray");
  EXPECT_EQ(token.dataobjects[1], copy);
  TNDCKIFreeObject(stray, nullptr, CKO_DATA);
  TNDCKIFreeObject(other, nullptr, CKO_DATA);
}

TEST_F(TokenStore, KeyObjectIsDestroyedWithItsRecordUnlessShared) {
  KitInstallCallbacks();
  token.loggedin = CK_TRUE;
  token.userType = CKU_USER;
  CK_OBJECT_HANDLE h = Add(CKO_PRIVATE_KEY, "key");
  TNDCKI_RSAPRIVKEY *live = token.rsaprivatekeys[0];
  ASSERT_EQ(B_CreateKeyObject(&live->keyObject), 0);
  CK_ATTRIBUTE prime = Text(CKA_PRIME_1, "p");
  ASSERT_EQ(TNDCKISetAttribute(live, CKO_PRIVATE_KEY, &prime, TNDCKI_OP_CREATE), CKR_OK);

  // A replacement sharing the key object keeps it alive...
  auto *sharing = static_cast<TNDCKI_RSAPRIVKEY *>(TNDCKINewObject(CKO_PRIVATE_KEY));
  *sharing = *live;
  ASSERT_EQ(TNDCKIReplaceObject(&token, live, sharing, CKO_PRIVATE_KEY, h), CKR_OK);
  ASSERT_NE(sharing->keyObject, nullptr);
  EXPECT_EQ(Label(sharing->prime1), "p");

  // ...a working copy without it (as for C_SetAttributeValue) lets the old
  // record's key object go; the leak checker sees it otherwise.
  auto *working = static_cast<TNDCKI_RSAPRIVKEY *>(TNDCKINewObject(CKO_PRIVATE_KEY));
  *working = *sharing;
  // With the pointers now different, the key object counts as unshared and goes with the old
  // record, while prime1 is still shared and stays.
  working->keyObject = nullptr;
  ASSERT_EQ(TNDCKIReplaceObject(&token, sharing, working, CKO_PRIVATE_KEY, h), CKR_OK);
  EXPECT_EQ(token.rsaprivatekeys[0], working);
  EXPECT_EQ(Label(working->prime1), "p");
}

TEST_F(TokenStore, BulkReleaseEmptiesPrivateOrPublicArraysOnly) {
  for (CK_OBJECT_CLASS cls = 0; cls < TNDCKI_CLASS_COUNT; ++cls)
    for (int i = 0; i < 3; ++i) Add(cls, "o");

  // Release goes by array, not by flag: the data objects here lack the private flag and are
  // released all the same.
  EXPECT_EQ(TNDCKIFreePrivateObjects(&token), CKR_OK);
  EXPECT_EQ(token.rsaprivatekeys, nullptr);
  EXPECT_EQ(token.rsaprivatekeycount + token.rsaprivkeybufsize, 0u);
  EXPECT_EQ(token.dataobjects, nullptr);
  EXPECT_EQ(token.dataobjectcount + token.dataobjectbufsize, 0u);
  EXPECT_EQ(token.x509certcount, 3u);
  EXPECT_EQ(token.rsapublickeycount, 3u);

  EXPECT_EQ(TNDCKIFreePublicObjects(&token), CKR_OK);
  EXPECT_EQ(token.x509certs, nullptr);
  EXPECT_EQ(token.x509certcount + token.x509certbufsize, 0u);
  EXPECT_EQ(token.rsapublickeys, nullptr);
  EXPECT_EQ(token.rsapublickeycount + token.rsapublickeybufsize, 0u);
  // Four classes with three objects each used handles 1 to 12.
  EXPECT_EQ(token.nextObjectHandle, 13u) << "handles are not reused after a release";
  // Adding also shows that a released array can grow again from null.
  EXPECT_EQ(Add(CKO_CERTIFICATE, "again"), 13u);
}

}  // namespace
