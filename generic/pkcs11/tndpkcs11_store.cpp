/*
 * The token's object store: four arrays of record pointers, one per class,
 * in insertion order, with handles numbered by the token.
 */
#include "tndpkcs11_store.h"

#include <cstring>
#include <type_traits>

// Defines the process's single token, its loaded flag and its session data, and keeps the token's
// objects in four typed arrays reached through one class switch. Adding numbers a record from the
// token's counter and passes ownership to the array. Replacing and removing find a record by its
// pointer and release the old one, while lookup goes by handle and hides private records unless
// the user is logged in. Nothing here sets `ismodified`, so recording a change for the next save
// is left to the caller.
TNDCKIToken TNDCKITokenRecord;
CK_BBOOL TNDCKITokenLoaded = CK_FALSE;
TNDCKI_SESSIONDATA TNDCKISessionData = {nullptr, 0, 0, 0, 0, 1};

namespace {

/* Runs fn(entries, count, capacity) on the typed object array of a class;
 * `unknown` for a class code above 3. */
template <typename Fn>
CK_RV withArray(TNDCKIToken *token, CK_OBJECT_CLASS objClass, CK_RV unknown, Fn &&fn) {
  // The four arrays hold different record types, so `fn` must be a generic callable, instantiated
  // once per case. It receives references to the token's own fields, which is how growing or
  // emptying an array takes effect in the token.
  switch (objClass) {
    case CKO_DATA:
      return fn(token->dataobjects, token->dataobjectcount, token->dataobjectbufsize);
    case CKO_CERTIFICATE:
      return fn(token->x509certs, token->x509certcount, token->x509certbufsize);
    case CKO_PUBLIC_KEY:
      return fn(token->rsapublickeys, token->rsapublickeycount, token->rsapublickeybufsize);
    case CKO_PRIVATE_KEY:
      return fn(token->rsaprivatekeys, token->rsaprivatekeycount, token->rsaprivkeybufsize);
    default:
      return unknown;
  }
}

/* Index of a record in an array, or -1. */
template <typename T>
long indexOf(T *const *entries, CK_ULONG count, const void *record) {
  for (CK_ULONG i = 0; i < count; ++i)
    if (entries[i] == record) return static_cast<long>(i);
  return -1;
}

// An SO login does not count: private objects stay hidden from the SO.
bool userLoggedIn(const TNDCKIToken *token) {
  return token->loggedin && token->userType == CKU_USER;
}

/* Releases every record of one array and empties it. */
void freeArray(TNDCKIToken *token, CK_OBJECT_CLASS objClass) {
  (void)withArray(token, objClass, CKR_OK, [&](auto **&entries, CK_ULONG &count, CK_ULONG &capacity) {
    for (CK_ULONG i = 0; i < count; ++i) TNDCKIFreeObject(entries[i], nullptr, objClass);
    TNDCKIFree(entries);
    // With count and capacity back at 0, the next add allocates a new array instead of writing
    // through the released pointer.
    entries = nullptr;
    count = 0;
    capacity = 0;
    return CKR_OK;
  });
}

}  // namespace

CK_RV TNDCKIAddObject(TNDCKIToken *token, void *record, CK_OBJECT_CLASS objClass,
                      CK_OBJECT_HANDLE *handle) {
  if (!token || !record) return CKR_FUNCTION_FAILED;
  return withArray(token, objClass, CKR_FUNCTION_FAILED,
                   [&](auto **&entries, CK_ULONG &count, CK_ULONG &capacity) -> CK_RV {
    using Record = std::remove_reference_t<decltype(*entries)>;
    if (count >= capacity) {
      // Starting empty, capacity goes 0, 2, 4: the third add finds count 2 and capacity 2, and
      // moves two pointers into an array of four. This runs before a handle is drawn, so running
      // out of memory uses up no number.
      const CK_ULONG grownCapacity = capacity + TNDCKI_OBJECT_ARRAY_STEP;
      auto **grown = static_cast<Record *>(TNDCKICalloc(grownCapacity, sizeof(Record)));
      if (!grown) return CKR_HOST_MEMORY;
      if (count > 0) std::memcpy(grown, entries, count * sizeof(Record));
      TNDCKIFree(entries);
      entries = grown;
      capacity = grownCapacity;
    }
    /* Handle 0 is never valid; a cleared token record starts numbering at 1. */
    if (token->nextObjectHandle == 0) token->nextObjectHandle = 1;
    // One counter serves all four classes and removal never lowers it, so a removed object's
    // number is not given to a later one.
    const CK_OBJECT_HANDLE given = token->nextObjectHandle++;
    TNDCKISetObjectHandle(record, objClass, given);
    entries[count++] = static_cast<Record>(record);
    if (handle) *handle = given;
    return CKR_OK;
  });
}

CK_RV TNDCKIFindObject(const TNDCKIToken *token, CK_OBJECT_HANDLE handle, void **record,
                       CK_OBJECT_CLASS *objClass) {
  if (!token || !record || !objClass) return CKR_ARGUMENTS_BAD;
  // After three adds to a fresh token the counter is 4: handles 1 to 3 go on to the search, 4 is
  // refused here.
  if (handle == 0 || handle >= token->nextObjectHandle) return CKR_OBJECT_HANDLE_INVALID;

  const bool user = userLoggedIn(token);
  static const CK_OBJECT_CLASS kSearchOrder[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_DATA,
                                                 CKO_PRIVATE_KEY};
  auto *arrays = const_cast<TNDCKIToken *>(token); /* only read below */
  for (CK_OBJECT_CLASS cls : kSearchOrder) {
    if (cls == CKO_PRIVATE_KEY && !user) continue;
    CK_RV rv = withArray(arrays, cls, CKR_OBJECT_HANDLE_INVALID,
                         [&](auto **&entries, CK_ULONG &count, CK_ULONG &) -> CK_RV {
      for (CK_ULONG i = 0; i < count; ++i) {
        if (entries[i]->handle != handle) continue;
        // A hidden record gives the same answer as a missing one.
        if ((entries[i]->flags & TNDCKI_FLAG_PRIVATE) && !user) continue;
        *record = entries[i];
        *objClass = cls;
        return CKR_OK;
      }
      return CKR_OBJECT_HANDLE_INVALID;
    });
    if (rv == CKR_OK) return CKR_OK;
  }
  return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV TNDCKIReplaceObject(TNDCKIToken *token, void *oldRecord, void *newRecord,
                          CK_OBJECT_CLASS objClass, CK_OBJECT_HANDLE handle) {
  if (!token || !oldRecord || !newRecord) return CKR_FUNCTION_FAILED;
  return withArray(token, objClass, CKR_FUNCTION_FAILED,
                   [&](auto **&entries, CK_ULONG &count, CK_ULONG &) -> CK_RV {
    using Record = std::remove_reference_t<decltype(*entries)>;
    const long at = indexOf(entries, count, oldRecord);
    if (at < 0) return CKR_FUNCTION_FAILED;
    TNDCKISetObjectHandle(newRecord, objClass, handle);
    entries[at] = static_cast<Record>(newRecord);
    // Passing newRecord as `keep` matters when it shares buffers with the old record; without it
    // they would be freed while still in use.
    TNDCKIFreeObject(oldRecord, newRecord, objClass);
    return CKR_OK;
  });
}

CK_RV TNDCKIRemoveObject(TNDCKIToken *token, void *record, CK_OBJECT_CLASS objClass) {
  if (!token || !record) return CKR_FUNCTION_FAILED;
  return withArray(token, objClass, CKR_FUNCTION_FAILED,
                   [&](auto **&entries, CK_ULONG &count, CK_ULONG &) -> CK_RV {
    const long at = indexOf(entries, count, record);
    if (at < 0) return CKR_FUNCTION_FAILED;
    // Removing A from [A, B, C] leaves [C, B], so a caller looping by index must look at the same
    // slot again.
    entries[at] = entries[count - 1];
    entries[count - 1] = nullptr;
    --count;
    TNDCKIFreeObject(record, nullptr, objClass);
    return CKR_OK;
  });
}

CK_RV TNDCKIFreeObject(void *record, const void *keep, CK_OBJECT_CLASS objClass) {
  if (!record) return CKR_OK;
  TNDCKIReleaseObjectFields(record, keep, objClass);
  TNDCKIFree(record);
  return CKR_OK;
}

CK_RV TNDCKIFreePrivateObjects(TNDCKIToken *token) {
  if (!token) return CKR_OK;
  freeArray(token, CKO_PRIVATE_KEY);
  freeArray(token, CKO_DATA);
  return CKR_OK;
}

CK_RV TNDCKIFreePublicObjects(TNDCKIToken *token) {
  if (!token) return CKR_OK;
  freeArray(token, CKO_PUBLIC_KEY);
  freeArray(token, CKO_CERTIFICATE);
  return CKR_OK;
}
