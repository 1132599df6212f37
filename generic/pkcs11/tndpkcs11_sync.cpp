/*
 * The reload of a token whose files another process has replaced, and what
 * it carries over from the token it replaces.
 */
#include "tndpkcs11_sync.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tndpkcs11_files.h"
#include "tndpkcs11_protect.h"
#include "tndpkcs11_session.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_steps.h"

namespace {

/* The stored entries of one array's records, end to end in one buffer
 * (private objects included: wiped on release). */
class Entries {
 public:
  Entries() = default;
  Entries(const Entries &) = delete;
  Entries &operator=(const Entries &) = delete;
  ~Entries() {
    TNDCKIWipeAndFree(data_, capacity_);
  }

  template <typename Record>
  CK_RV write(Record *const *records, CK_ULONG count, CK_OBJECT_CLASS objClass) {
    uint64_t total = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      const uint64_t size = TNDCKIEntrySize(records[i], objClass);
      if (size == 0) return CKR_DEVICE_MEMORY;
      total += size;
    }
    if (total > TNDCKI_TOKEN_FILE_MAX) return CKR_DEVICE_MEMORY;
    ends_.reserve(count);
    if (total == 0) return CKR_OK;
    data_ = static_cast<CK_BYTE *>(TNDCKIMalloc(total));
    if (!data_) return CKR_HOST_MEMORY;
    capacity_ = static_cast<CK_ULONG>(total);
    for (CK_ULONG i = 0; i < count; ++i) {
      const CK_RV rv = append(records[i]);
      if (rv != CKR_OK) return rv;
      ends_.push_back(used_);
    }
    return CKR_OK;
  }

  std::string_view entry(size_t i) const {
    const CK_ULONG begin = i == 0 ? 0 : ends_[i - 1];
    return {reinterpret_cast<const char *>(data_) + begin, ends_[i] - begin};
  }

 private:
  CK_RV append(const TNDCKI_X509CERT *r) {
    return TNDCKIWriteCert(nullptr, r, &data_, &used_, &capacity_);
  }
  CK_RV append(const TNDCKI_RSAPUBLICKEY *r) {
    return TNDCKIWritePublicKey(nullptr, r, &data_, &used_, &capacity_);
  }
  CK_RV append(const TNDCKI_RSAPRIVKEY *r) {
    return TNDCKIWritePrivateKey(nullptr, r, &data_, &used_, &capacity_);
  }
  CK_RV append(const TNDCKI_DATA *r) {
    return TNDCKIWriteData(nullptr, r, &data_, &used_, &capacity_);
  }

  CK_BYTE *data_ = nullptr;
  CK_ULONG used_ = 0;
  CK_ULONG capacity_ = 0;
  std::vector<CK_ULONG> ends_;
};

/* Gives each record of `after` the handle of a record of `before` with the
 * same stored bytes, each handle once; the others are noted in
 * *unmatched. */
template <typename Record>
CK_RV matchHandles(Record *const *before, CK_ULONG beforeCount, Record *const *after,
                   CK_ULONG afterCount, CK_OBJECT_CLASS objClass,
                   std::vector<CK_OBJECT_HANDLE *> *unmatched) {
  Entries old, now;
  CK_RV rv = old.write(before, beforeCount, objClass);
  if (rv == CKR_OK) rv = now.write(after, afterCount, objClass);
  if (rv != CKR_OK) return rv;
  std::unordered_map<std::string_view, std::vector<CK_OBJECT_HANDLE>> handles;
  handles.reserve(beforeCount);
  for (CK_ULONG i = 0; i < beforeCount; ++i) handles[old.entry(i)].push_back(before[i]->handle);
  for (CK_ULONG i = 0; i < afterCount; ++i) {
    auto found = handles.find(now.entry(i));
    if (found == handles.end() || found->second.empty()) {
      unmatched->push_back(&after[i]->handle);
      continue;
    }
    after[i]->handle = found->second.back();
    found->second.pop_back();
  }
  return CKR_OK;
}

/* Handles for the records of `fresh`: the old ones where the stored bytes
 * match, new ones, from where `old` counts, for the rest. Private objects
 * are matched only when both tokens hold them. */
CK_RV carryHandles(const TNDCKIToken *old, TNDCKIToken *fresh) {
  std::vector<CK_OBJECT_HANDLE *> unmatched;
  CK_RV rv = matchHandles(old->x509certs, old->x509certcount, fresh->x509certs,
                          fresh->x509certcount, CKO_CERTIFICATE, &unmatched);
  if (rv == CKR_OK)
    rv = matchHandles(old->rsapublickeys, old->rsapublickeycount, fresh->rsapublickeys,
                      fresh->rsapublickeycount, CKO_PUBLIC_KEY, &unmatched);
  if (rv == CKR_OK)
    rv = matchHandles(old->rsaprivatekeys, old->rsaprivatekeycount, fresh->rsaprivatekeys,
                      fresh->rsaprivatekeycount, CKO_PRIVATE_KEY, &unmatched);
  if (rv == CKR_OK)
    rv = matchHandles(old->dataobjects, old->dataobjectcount, fresh->dataobjects,
                      fresh->dataobjectcount, CKO_DATA, &unmatched);
  if (rv != CKR_OK) return rv;
  fresh->nextObjectHandle = old->nextObjectHandle;
  for (CK_OBJECT_HANDLE *handle : unmatched) *handle = fresh->nextObjectHandle++;
  return CKR_OK;
}

/* Keeps the login of `old` in `fresh` when its PIN key still verifies
 * against the new files (the user's then reads the private objects); a PIN
 * changed meanwhile leaves `fresh` logged out. */
CK_RV carryLogin(const TNDCKIToken *old, TNDCKIToken *fresh) {
  if (!old->loggedin) return CKR_OK;
  const bool so = old->userType == CKU_SO;
  const TNDCKI_BYTES &key = so ? old->soPinKey : old->userPinKey;
  const TNDCKI_BYTES &blob = so ? fresh->soBlob : fresh->userBlob;
  const CK_BYTE *digest = so ? fresh->soCheckDigest : fresh->userCheckDigest;
  if (!key.data || key.len == 0 || !blob.data || blob.len == 0) return CKR_OK;
  CK_RV rv = TNDCKIVerifyPIN(fresh, key.data, key.len, blob.data, blob.len, digest,
                             TNDCKI_CHECK_DIGEST_LEN);
  if (rv == CKR_PIN_INCORRECT) return CKR_OK;
  if (rv != CKR_OK) return rv;

  TNDCKI_BYTES copy{static_cast<CK_BYTE *>(TNDCKIMalloc(key.len)), key.len};
  if (!copy.data) return CKR_HOST_MEMORY;
  std::memcpy(copy.data, key.data, key.len);
  if (so) {
    fresh->soPinKey = copy;
  } else {
    fresh->userPinKey = copy;
    rv = TNDCKILoadPrivateObjects(fresh);
    if (rv != CKR_OK) {
      TNDCKIReleaseBytes(&fresh->userPinKey, true);
      /* A private stream that does not read ends the login, as a login
       * would fail on it. */
      return rv == CKR_HOST_MEMORY ? rv : CKR_OK;
    }
  }
  fresh->userType = old->userType;
  fresh->loggedin = CK_TRUE;
  return CKR_OK;
}

/* The login is gone: the sessions become public, and no operation goes on
 * with a key it may no longer reach. */
void endSessionLogins(TNDCKISession **sessions, CK_ULONG count) {
  for (CK_ULONG i = 0; sessions && i < count; ++i) {
    TNDCKISession *session = sessions[i];
    if (!session) continue;
    session->info.state = (session->info.flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION
                                                                 : CKS_RO_PUBLIC_SESSION;
    TNDCKIEndOperations(session);
  }
}

}  // namespace

CK_RV TNDCKISyncToken(TNDCKIToken *token, TNDCKISession **sessions, CK_ULONG sessionCount) {
  if (!token) return CKR_FUNCTION_FAILED;
  if (!token->folder[0]) return CKR_OK;
  /* A write protection whose cause has gone is lifted by reading the token
   * again, as a change of the files is; one that has arisen is the token's
   * at once. */
  if (TNDCKIStampCurrent(&token->stamp) && !TNDCKILookAgainAtWriteCauses(token)) return CKR_OK;

  TNDCKIToken fresh{};
  CK_RV rv = TNDCKILoadTokenFromFolder(&fresh, token->folder);
  if (rv == CKR_OK) rv = carryLogin(token, &fresh);
  if (rv == CKR_OK) rv = carryHandles(token, &fresh);
  if (rv != CKR_OK) {
    TNDCKIFreeToken(&fresh, nullptr);
    return rv;
  }
  const bool loginEnded = token->loggedin && !fresh.loggedin;
  fresh.userType = token->userType;
  TNDCKIFreeToken(token, nullptr);
  *token = fresh; /* the records, buffers and held files move over */
  if (loginEnded) endSessionLogins(sessions, sessionCount);
  return CKR_OK;
}
