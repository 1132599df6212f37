/*
 * Object entry points and search of the software token.
 *
 * Every entry point is a thin shell: argument checks, then the session and
 * object lookups under the token lock, then one shared path. A change is
 * built whole (a new record, or a working copy of a live one), checked,
 * put into the store and saved; when the save fails the store is put back
 * as it was, so memory keeps matching the files. Inside a change of
 * several objects (tndpkcs11_change.h) the save waits for the change's one
 * commit: the change is logged, and what it replaces or destroys is kept
 * until then.
 */
#include "tndpkcs11_object_ep.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tndpkcs11_change.h"
#include "tndpkcs11_module.h"
#include "tndpkcs11_session.h"
#include "tndpkcs11_state.h"

namespace {

/* ---- sessions and the store ---------------------------------------- */

bool isReadOnly(const TNDCKISession *session) {
  return session->info.state == CKS_RO_PUBLIC_SESSION ||
         session->info.state == CKS_RO_USER_FUNCTIONS;
}

bool isUserSession(const TNDCKISession *session) {
  return session->info.state == CKS_RW_USER_FUNCTIONS;
}

bool seesPrivateObjects(const TNDCKISession *session) {
  return session->info.state == CKS_RO_USER_FUNCTIONS ||
         session->info.state == CKS_RW_USER_FUNCTIONS;
}

/* Runs fn(entries, count) on the typed object array of a class. */
template <typename Fn>
CK_RV withArray(TNDCKIToken *token, CK_OBJECT_CLASS objClass, Fn &&fn) {
  switch (objClass) {
    case CKO_DATA:
      return fn(token->dataobjects, token->dataobjectcount);
    case CKO_CERTIFICATE:
      return fn(token->x509certs, token->x509certcount);
    case CKO_PUBLIC_KEY:
      return fn(token->rsapublickeys, token->rsapublickeycount);
    case CKO_PRIVATE_KEY:
      return fn(token->rsaprivatekeys, token->rsaprivatekeycount);
    default:
      return CKR_FUNCTION_FAILED;
  }
}

/* Puts `replacement` into `record`'s place in its array, releasing nothing.
 * CKR_FUNCTION_FAILED when `record` is not there. */
CK_RV swapInPlace(TNDCKIToken *token, CK_OBJECT_CLASS objClass, const void *record,
                  void *replacement) {
  return withArray(token, objClass, [&](auto **&entries, CK_ULONG &count) -> CK_RV {
    using Record = std::remove_reference_t<decltype(*entries)>;
    for (CK_ULONG i = 0; i < count; ++i) {
      if (entries[i] != record) continue;
      entries[i] = static_cast<Record>(replacement);
      return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
  });
}

/* Takes a record out of its array the way TNDCKIRemoveObject does (the
 * last entry moves into its place) without releasing it; *at receives its
 * former place, for putBack. */
CK_RV detach(TNDCKIToken *token, CK_OBJECT_CLASS objClass, const void *record, CK_ULONG *at) {
  return withArray(token, objClass, [&](auto **&entries, CK_ULONG &count) -> CK_RV {
    for (CK_ULONG i = 0; i < count; ++i) {
      if (entries[i] != record) continue;
      entries[i] = entries[count - 1];
      entries[count - 1] = nullptr;
      --count;
      *at = i;
      return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
  });
}

/* Undoes detach: the array keeps its capacity, so this cannot fail. */
void putBack(TNDCKIToken *token, CK_OBJECT_CLASS objClass, void *record, CK_ULONG at) {
  (void)withArray(token, objClass, [&](auto **&entries, CK_ULONG &count) -> CK_RV {
    using Record = std::remove_reference_t<decltype(*entries)>;
    entries[count] = entries[at];
    entries[at] = static_cast<Record>(record);
    ++count;
    return CKR_OK;
  });
}

/* Logs an object change in this thread's change, to be committed with it;
 * outside one, marks the token modified and saves it. On failure the
 * caller undoes its change and sets the modified flag back to
 * *wasModified, since memory then matches the files again. */
CK_RV logOrSave(TNDCKIToken *token, const TNDCKIChangeEntry &entry, CK_BBOOL *wasModified) {
  *wasModified = token->ismodified;
  if (TNDCKIInChange()) return TNDCKILogChange(entry);
  token->ismodified = CK_TRUE;
  return TNDCKISaveToken(token);
}

/* The refusals every change of the store makes, in this order. */
CK_RV changeAllowed(const TNDCKISession *session, CK_OBJECT_CLASS objClass, uint32_t flags) {
  if (isReadOnly(session)) return CKR_SESSION_READ_ONLY;
  const TNDCKIToken *token = &TNDCKITokenRecord;
  if ((token->flags & CKF_WRITE_PROTECTED) != 0) return CKR_TOKEN_WRITE_PROTECTED;
  if ((flags & TNDCKI_FLAG_PRIVATE) != 0 && !isUserSession(session)) return CKR_USER_NOT_LOGGED_IN;
  /* Nothing the files cannot hold now is accepted, to be lost at logout. */
  return TNDCKICheckStorable(token, objClass, flags);
}

/* Releases a record on every early return unless released(). */
class RecordGuard {
 public:
  RecordGuard(void *record, CK_OBJECT_CLASS objClass, const void *keep = nullptr)
      : record_(record), keep_(keep), class_(objClass) {}
  ~RecordGuard() {
    if (record_) TNDCKIFreeObject(record_, keep_, class_);
  }
  RecordGuard(const RecordGuard &) = delete;
  RecordGuard &operator=(const RecordGuard &) = delete;
  void *get() const { return record_; }
  void *release() {
    void *r = record_;
    record_ = nullptr;
    return r;
  }

 private:
  void *record_;
  const void *keep_;
  CK_OBJECT_CLASS class_;
};

/* Adds a finished record to the store and saves; on a failed save the
 * record leaves the store again and the handle counter goes back, so the
 * token is exactly as before. Takes the record in every case. */
CK_RV addAndSave(RecordGuard &guard, CK_OBJECT_CLASS objClass, CK_OBJECT_HANDLE *handleOut) {
  TNDCKIToken *token = &TNDCKITokenRecord;
  const CK_OBJECT_HANDLE nextBefore = token->nextObjectHandle;
  CK_OBJECT_HANDLE handle = 0;
  CK_RV rv = TNDCKIAddObject(token, guard.get(), objClass, &handle);
  if (rv != CKR_OK) return rv;
  void *record = guard.release();

  CK_BBOOL wasModified = CK_FALSE;
  rv = logOrSave(token, {TNDCKIChangeKind::Created, objClass, record, nullptr, 0}, &wasModified);
  if (rv != CKR_OK) {
    (void)TNDCKIRemoveObject(token, record, objClass);
    token->nextObjectHandle = nextBefore;
    token->ismodified = wasModified;
    return rv;
  }
  *handleOut = handle;
  return CKR_OK;
}

/* ---- templates ----------------------------------------------------- */

/* What a template says about the three type attributes the entry points
 * handle themselves, and whether it carries CKA_TOKEN TRUE / FALSE. */
struct TemplateTypes {
  bool hasClass = false;
  CK_OBJECT_CLASS objClass = 0;
  bool hasCertType = false;
  CK_CERTIFICATE_TYPE certType = 0;
  bool hasKeyType = false;
  CK_KEY_TYPE keyType = 0;
  bool tokenTrue = false;
  bool tokenFalse = false; /* the scan stopped at it */
};

CK_ULONG ulongValue(const CK_ATTRIBUTE &attr) {
  CK_ULONG v = 0;
  std::memcpy(&v, attr.pValue, sizeof v);
  return v;
}

bool isTypeAttribute(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE;
}

/* Validates the template in order and notes its types (the last of each
 * wins). Stops at a CKA_TOKEN FALSE, leaving the rest unchecked. */
CK_RV scanTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount, TemplateTypes *types) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE &attr = pTemplate[i];
    const CK_RV rv = TNDCKICheckAttribute(&attr);
    if (rv != CKR_OK) return rv;
    switch (attr.type) {
      case CKA_CLASS:
        types->hasClass = true;
        types->objClass = ulongValue(attr);
        break;
      case CKA_CERTIFICATE_TYPE:
        types->hasCertType = true;
        types->certType = ulongValue(attr);
        break;
      case CKA_KEY_TYPE:
        types->hasKeyType = true;
        types->keyType = ulongValue(attr);
        break;
      case CKA_TOKEN:
        if (*static_cast<const CK_BBOOL *>(attr.pValue) == CK_FALSE) {
          types->tokenFalse = true;
          return CKR_OK;
        }
        types->tokenTrue = true;
        break;
      default:
        break;
    }
  }
  return CKR_OK;
}

/* Sets the flag word of a record of any class. */
void setFlags(void *record, CK_OBJECT_CLASS objClass, uint32_t flags) {
  switch (objClass) {
    case CKO_DATA:
      static_cast<TNDCKI_DATA *>(record)->flags = flags;
      break;
    case CKO_CERTIFICATE:
      static_cast<TNDCKI_X509CERT *>(record)->flags = flags;
      break;
    case CKO_PUBLIC_KEY:
      static_cast<TNDCKI_RSAPUBLICKEY *>(record)->flags = flags;
      break;
    case CKO_PRIVATE_KEY:
      static_cast<TNDCKI_RSAPRIVKEY *>(record)->flags = flags;
      break;
    default:
      break;
  }
}

bool isKeyClass(CK_OBJECT_CLASS objClass) {
  return objClass == CKO_PUBLIC_KEY || objClass == CKO_PRIVATE_KEY;
}

/* The type checks of a copy or an attribute change of an object. */
CK_RV checkTypesAgainst(const TemplateTypes &types, CK_OBJECT_CLASS objClass) {
  if (types.hasClass && types.objClass != objClass) return CKR_TEMPLATE_INCONSISTENT;
  if (objClass == CKO_CERTIFICATE && types.hasCertType && types.certType != CKC_X_509)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (isKeyClass(objClass) && types.hasKeyType && types.keyType != CKK_RSA)
    return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

/* Applies every template attribute but the three type attributes. */
CK_RV applyTemplate(void *record, CK_OBJECT_CLASS objClass, const CK_ATTRIBUTE *pTemplate,
                    CK_ULONG ulCount, CK_ULONG opcode, const void *shared = nullptr) {
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    if (isTypeAttribute(pTemplate[i].type)) continue;
    const CK_RV rv = TNDCKISetAttribute(record, objClass, &pTemplate[i], opcode, shared);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

/* ---- search -------------------------------------------------------- */

enum class Match {
  Class,     /* CK_ULONG equal to the record's class */
  CertType,  /* CK_ULONG equal to CKC_X_509 */
  KeyType,   /* CK_ULONG equal to CKK_RSA */
  Flag,      /* boolean against a flag bit (arg) */
  Bytes,     /* byte string at offset arg */
  Text,      /* zero-terminated text at offset arg */
  Date,      /* 8 bytes at offset arg */
  Bits,      /* u32 at offset arg against a CK_ULONG */
  Secret,    /* a private key's secret part: the search fails */
};

struct MatchRule {
  CK_ATTRIBUTE_TYPE type;
  Match kind;
  size_t arg;
};

#define TNDCKI_COMMON_RULES(Record)                                  \
  {CKA_CLASS, Match::Class, 0}, {CKA_TOKEN, Match::Flag, TNDCKI_FLAG_TOKEN}, \
      {CKA_PRIVATE, Match::Flag, TNDCKI_FLAG_PRIVATE},               \
      {CKA_MODIFIABLE, Match::Flag, TNDCKI_FLAG_MODIFIABLE},         \
      {CKA_LABEL, Match::Bytes, offsetof(Record, label)}

#define TNDCKI_KEY_RULES(Record)                                        \
  {CKA_KEY_TYPE, Match::KeyType, 0}, {CKA_ID, Match::Bytes, offsetof(Record, id)}, \
      {CKA_SUBJECT, Match::Bytes, offsetof(Record, subject)},           \
      {CKA_MODULUS, Match::Bytes, offsetof(Record, modulus)},           \
      {CKA_PUBLIC_EXPONENT, Match::Bytes, offsetof(Record, publicExponent)}, \
      {CKA_START_DATE, Match::Date, offsetof(Record, startDate)},       \
      {CKA_END_DATE, Match::Date, offsetof(Record, endDate)},           \
      {CKA_DERIVE, Match::Flag, TNDCKI_FLAG_DERIVE}, {CKA_LOCAL, Match::Flag, TNDCKI_FLAG_LOCAL}

const MatchRule kDataRules[] = {
    TNDCKI_COMMON_RULES(TNDCKI_DATA),
    {CKA_APPLICATION, Match::Text, offsetof(TNDCKI_DATA, application)},
    {CKA_VALUE, Match::Bytes, offsetof(TNDCKI_DATA, value)},
};

const MatchRule kCertRules[] = {
    TNDCKI_COMMON_RULES(TNDCKI_X509CERT),
    {CKA_CERTIFICATE_TYPE, Match::CertType, 0},
    {CKA_SUBJECT, Match::Bytes, offsetof(TNDCKI_X509CERT, subject)},
    {CKA_ID, Match::Bytes, offsetof(TNDCKI_X509CERT, id)},
    {CKA_ISSUER, Match::Bytes, offsetof(TNDCKI_X509CERT, issuer)},
    {CKA_SERIAL_NUMBER, Match::Bytes, offsetof(TNDCKI_X509CERT, serialNumber)},
    {CKA_VALUE, Match::Bytes, offsetof(TNDCKI_X509CERT, value)},
};

const MatchRule kPublicKeyRules[] = {
    TNDCKI_COMMON_RULES(TNDCKI_RSAPUBLICKEY),
    TNDCKI_KEY_RULES(TNDCKI_RSAPUBLICKEY),
    {CKA_MODULUS_BITS, Match::Bits, offsetof(TNDCKI_RSAPUBLICKEY, modulusBits)},
    {CKA_ENCRYPT, Match::Flag, TNDCKI_FLAG_ENCRYPT},
    {CKA_WRAP, Match::Flag, TNDCKI_FLAG_WRAP},
    {CKA_VERIFY, Match::Flag, TNDCKI_FLAG_VERIFY},
    {CKA_VERIFY_RECOVER, Match::Flag, TNDCKI_FLAG_VERIFY_RECOVER},
};

const MatchRule kPrivateKeyRules[] = {
    TNDCKI_COMMON_RULES(TNDCKI_RSAPRIVKEY),
    TNDCKI_KEY_RULES(TNDCKI_RSAPRIVKEY),
    {CKA_SENSITIVE, Match::Flag, TNDCKI_FLAG_SENSITIVE},
    {CKA_DECRYPT, Match::Flag, TNDCKI_FLAG_DECRYPT},
    {CKA_UNWRAP, Match::Flag, TNDCKI_FLAG_UNWRAP},
    {CKA_SIGN, Match::Flag, TNDCKI_FLAG_SIGN},
    {CKA_SIGN_RECOVER, Match::Flag, TNDCKI_FLAG_SIGN_RECOVER},
    {CKA_EXTRACTABLE, Match::Flag, TNDCKI_FLAG_EXTRACTABLE},
    {CKA_NEVER_EXTRACTABLE, Match::Flag, TNDCKI_FLAG_NEVER_EXTRACTABLE},
    {CKA_ALWAYS_SENSITIVE, Match::Flag, TNDCKI_FLAG_ALWAYS_SENSITIVE},
    {CKA_PRIVATE_EXPONENT, Match::Secret, 0},
    {CKA_PRIME_1, Match::Secret, 0},
    {CKA_PRIME_2, Match::Secret, 0},
    {CKA_EXPONENT_1, Match::Secret, 0},
    {CKA_EXPONENT_2, Match::Secret, 0},
    {CKA_COEFFICIENT, Match::Secret, 0},
};

#undef TNDCKI_COMMON_RULES
#undef TNDCKI_KEY_RULES

struct RuleTable {
  const MatchRule *rules;
  size_t count;
};

template <size_t N>
constexpr RuleTable tableOf(const MatchRule (&rules)[N]) {
  return {rules, N};
}

/* Indexed by class code. */
const RuleTable kMatchTables[TNDCKI_CLASS_COUNT] = {
    tableOf(kDataRules), tableOf(kCertRules), tableOf(kPublicKeyRules),
    tableOf(kPrivateKeyRules)};

const MatchRule *findRule(CK_OBJECT_CLASS objClass, CK_ATTRIBUTE_TYPE type) {
  const RuleTable &table = kMatchTables[objClass];
  for (size_t i = 0; i < table.count; ++i)
    if (table.rules[i].type == type) return &table.rules[i];
  return nullptr;
}

bool bytesEqual(const TNDCKI_BYTES &field, const CK_ATTRIBUTE &attr) {
  return field.data != nullptr && field.len == attr.ulValueLen &&
         std::memcmp(field.data, attr.pValue, field.len) == 0;
}

/* The template value read as text: its bytes up to the first zero byte. */
bool textEqual(const char *text, const CK_ATTRIBUTE &attr) {
  if (text == nullptr) return false;
  const auto *value = static_cast<const char *>(attr.pValue);
  const void *zero = std::memchr(value, 0, attr.ulValueLen);
  const size_t len = zero ? static_cast<size_t>(static_cast<const char *>(zero) - value)
                          : static_cast<size_t>(attr.ulValueLen);
  return std::strlen(text) == len && std::memcmp(text, value, len) == 0;
}

/* One entry against one record: 1 holds, 0 does not, CKR_ATTRIBUTE_SENSITIVE
 * through *rv. */
bool entryHolds(const void *record, CK_OBJECT_CLASS objClass, const CK_ATTRIBUTE &attr,
                CK_RV *rv) {
  const MatchRule *rule = findRule(objClass, attr.type);
  if (rule == nullptr) return false;
  switch (rule->kind) {
    case Match::Class:
      return ulongValue(attr) == objClass;
    case Match::CertType:
      return ulongValue(attr) == CKC_X_509;
    case Match::KeyType:
      return ulongValue(attr) == CKK_RSA;
    case Match::Flag: {
      const bool set = (TNDCKIObjectFlags(record, objClass) & rule->arg) != 0;
      return (*static_cast<const CK_BBOOL *>(attr.pValue) == CK_TRUE) == set;
    }
    case Match::Bytes:
      return bytesEqual(*TNDCKIFieldAt<TNDCKI_BYTES>(record, rule->arg), attr);
    case Match::Text:
      return textEqual(*TNDCKIFieldAt<char *>(record, rule->arg), attr);
    case Match::Date:
      return std::memcmp(TNDCKIFieldAt<CK_BYTE>(record, rule->arg), attr.pValue,
                         TNDCKI_DATE_LEN) == 0;
    case Match::Bits:
      return *TNDCKIFieldAt<uint32_t>(record, rule->arg) == ulongValue(attr);
    case Match::Secret:
      *rv = CKR_ATTRIBUTE_SENSITIVE;
      return false;
  }
  return false;
}

/* The classes a search looks at, from the template's types. */
struct SearchScope {
  bool classes[TNDCKI_CLASS_COUNT] = {};
  bool empty = false;
};

SearchScope scopeOf(const TemplateTypes &types) {
  SearchScope scope;
  if (types.tokenFalse || (types.hasClass && types.objClass >= TNDCKI_CLASS_COUNT) ||
      (types.hasCertType && types.certType != CKC_X_509) ||
      (types.hasKeyType && types.keyType != CKK_RSA)) {
    scope.empty = true;
    return scope;
  }
  if (types.hasClass) {
    scope.classes[types.objClass] = true;
  } else if (types.hasCertType) {
    scope.classes[CKO_CERTIFICATE] = true;
  } else if (types.hasKeyType) {
    scope.classes[CKO_PUBLIC_KEY] = scope.classes[CKO_PRIVATE_KEY] = true;
  } else {
    for (bool &c : scope.classes) c = true;
  }
  return scope;
}

/* Collects the matching handles of one class, in array order. */
CK_RV collectClass(TNDCKISession *session, CK_OBJECT_CLASS objClass, bool withPrivate,
                   const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) {
  return withArray(&TNDCKITokenRecord, objClass, [&](auto **&entries, CK_ULONG &count) -> CK_RV {
    for (CK_ULONG i = 0; i < count; ++i) {
      const auto *record = entries[i];
      if ((record->flags & TNDCKI_FLAG_PRIVATE) != 0 && !withPrivate) continue;
      bool matches = false;
      CK_RV rv = TNDCKIMatchObject(record, objClass, pTemplate, ulCount, &matches);
      if (rv == CKR_OK && matches) rv = TNDCKIAddFoundHandle(session, record->handle);
      if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
  });
}

/* ---- locked steps -------------------------------------------------- */

/* An object found by handle. */
struct FoundObject {
  void *record = nullptr;
  CK_OBJECT_CLASS objClass = 0;
};

/* The object under the session lookup's locks. */
CK_RV findObject(CK_OBJECT_HANDLE hObject, FoundObject *object) {
  return TNDCKIFindObject(&TNDCKITokenRecord, hObject, &object->record, &object->objClass);
}

/* The session of an object change, under the folder's exclusive lock, the
 * token brought up to date with its files; then a change of several
 * objects (TNDCKIChange) that another process's change has since overtaken
 * refuses it, before anything is looked up: an object that other process
 * changed is refused as the change is, not as a handle gone. */
CK_RV findForChange(TNDCKISessionCall &call, CK_SESSION_HANDLE hSession) {
  const CK_RV rv = call.find(hSession, TNDCKIFind::ForChange);
  return rv != CKR_OK ? rv : TNDCKICheckUnchangedView(TNDCKITokenRecord.version);
}

/* An entry point on one object: as TNDCKIOnSession (the token brought up
 * to date with its files; for a change, as findForChange), then the
 * object, then fn(call, object). */
template <typename Fn>
CK_RV onObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, TNDCKIFind how, Fn &&fn) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    TNDCKISessionCall call;
    rv = how == TNDCKIFind::ForChange ? findForChange(call, hSession) : call.find(hSession, how);
    FoundObject object;
    if (rv == CKR_OK) rv = findObject(hObject, &object);
    return rv != CKR_OK ? rv : fn(call, object);
  });
}

/* A new record built whole from a creation template (no lock needed: the
 * record is not in the store yet). */
CK_RV buildNewObject(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount, void **recordOut,
                     CK_OBJECT_CLASS *classOut) {
  TemplateTypes types;
  CK_RV rv = scanTemplate(pTemplate, ulCount, &types);
  if (rv != CKR_OK) return rv;
  if (types.tokenFalse) return CKR_FUNCTION_FAILED; /* session objects are not kept */
  if (!types.hasClass || !types.tokenTrue) return CKR_TEMPLATE_INCOMPLETE;

  const CK_OBJECT_CLASS objClass = types.objClass;
  if (objClass == CKO_CERTIFICATE) {
    if (!types.hasCertType) return CKR_TEMPLATE_INCOMPLETE;
    if (types.certType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  } else if (isKeyClass(objClass)) {
    if (!types.hasKeyType) return CKR_TEMPLATE_INCOMPLETE;
    if (types.keyType != CKK_RSA) return CKR_FUNCTION_FAILED;
  } else if (objClass != CKO_DATA) {
    return CKR_FUNCTION_FAILED;
  }

  RecordGuard guard(TNDCKINewObject(objClass), objClass);
  if (guard.get() == nullptr) return CKR_HOST_MEMORY;
  setFlags(guard.get(), objClass, TNDCKIDefaultFlags(objClass));
  rv = applyTemplate(guard.get(), objClass, pTemplate, ulCount, TNDCKI_OP_CREATE);
  if (rv != CKR_OK) return rv;
  rv = TNDCKICheckTemplate(guard.get(), objClass);
  if (rv != CKR_OK) return rv;
  *classOut = objClass;
  *recordOut = guard.release();
  return CKR_OK;
}

}  // namespace

/* ---- support operations -------------------------------------------- */

CK_RV TNDCKIAddFoundHandle(TNDCKISession *session, CK_OBJECT_HANDLE handle) {
  if (session->handlecount == session->handlebufsize) {
    const CK_ULONG capacity = session->handlebufsize + TNDCKI_FOUND_HANDLE_STEP;
    auto *grown =
        static_cast<CK_OBJECT_HANDLE *>(TNDCKICalloc(capacity, sizeof(CK_OBJECT_HANDLE)));
    if (grown == nullptr) return CKR_HOST_MEMORY;
    if (session->handlecount > 0)
      std::memcpy(grown, session->handles, session->handlecount * sizeof(CK_OBJECT_HANDLE));
    TNDCKIFree(session->handles);
    session->handles = grown;
    session->handlebufsize = capacity;
  }
  session->handles[session->handlecount++] = handle;
  return CKR_OK;
}

CK_RV TNDCKIMatchObject(const void *record, CK_OBJECT_CLASS objClass,
                        const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount, bool *matches) {
  *matches = false;
  if (record == nullptr || objClass >= TNDCKI_CLASS_COUNT) return CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_RV rv = CKR_OK;
    if (!entryHolds(record, objClass, pTemplate[i], &rv)) return rv;
  }
  *matches = true;
  return CKR_OK;
}

/* ---- a change of several objects ------------------------------------ */

void TNDCKIUndoChangeEntry(const TNDCKIChangeEntry &entry) {
  TNDCKIToken *token = &TNDCKITokenRecord;
  switch (entry.kind) {
    case TNDCKIChangeKind::Created:
      (void)TNDCKIRemoveObject(token, entry.record, entry.objClass);
      break;
    case TNDCKIChangeKind::Destroyed:
      putBack(token, entry.objClass, entry.record, entry.at);
      break;
    case TNDCKIChangeKind::Replaced:
      (void)swapInPlace(token, entry.objClass, entry.record, entry.other);
      TNDCKIFreeObject(entry.record, entry.other, entry.objClass);
      break;
  }
}

void TNDCKIFinishChangeEntry(const TNDCKIChangeEntry &entry) {
  switch (entry.kind) {
    case TNDCKIChangeKind::Created:
      break;
    case TNDCKIChangeKind::Destroyed:
      TNDCKIFreeObject(entry.record, nullptr, entry.objClass);
      break;
    case TNDCKIChangeKind::Replaced:
      TNDCKIFreeObject(entry.other, entry.record, entry.objClass);
      break;
  }
}

/* ---- entry points -------------------------------------------------- */

extern "C" CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr) return CKR_ARGUMENTS_BAD;

    {
      TNDCKISessionCall call;
      rv = call.find(hSession, TNDCKIFind::Session);
      if (rv != CKR_OK) return rv;
    }

    /* Built outside the lock: the record is nobody else's yet. */
    void *built = nullptr;
    CK_OBJECT_CLASS objClass = 0;
    rv = buildNewObject(pTemplate, ulCount, &built, &objClass);
    if (rv != CKR_OK) return rv;
    RecordGuard guard(built, objClass);

    TNDCKISessionCall call;
    rv = findForChange(call, hSession);
    if (rv != CKR_OK) return rv;
    rv = changeAllowed(call.session, objClass, TNDCKIObjectFlags(guard.get(), objClass));
    if (rv != CKR_OK) return rv;
    return addAndSave(guard, objClass, phObject);
  });
}

extern "C" CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phNewObject) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    if ((pTemplate == nullptr && ulCount != 0) || phNewObject == nullptr)
      return CKR_ARGUMENTS_BAD;

    TNDCKISessionCall call;
    FoundObject object;
    rv = findForChange(call, hSession);
    if (rv == CKR_OK) rv = findObject(hObject, &object);
    if (rv != CKR_OK) return rv;
    const void *source = object.record;
    const CK_OBJECT_CLASS objClass = object.objClass;

    TemplateTypes types;
    rv = scanTemplate(pTemplate, ulCount, &types);
    if (rv != CKR_OK) return rv;
    if (types.tokenFalse) return CKR_FUNCTION_FAILED;
    rv = checkTypesAgainst(types, objClass);
    if (rv != CKR_OK) return rv;

    RecordGuard guard(TNDCKINewObject(objClass), objClass);
    if (guard.get() == nullptr) return CKR_HOST_MEMORY;
    rv = TNDCKICopyObject(guard.get(), source, objClass);
    if (rv != CKR_OK) return rv;
    rv = applyTemplate(guard.get(), objClass, pTemplate, ulCount, TNDCKI_OP_COPY);
    if (rv != CKR_OK) return rv;

    rv = changeAllowed(call.session, objClass, TNDCKIObjectFlags(guard.get(), objClass));
    if (rv != CKR_OK) return rv;
    return addAndSave(guard, objClass, phNewObject);
  });
}

extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return onObject(hSession, hObject, TNDCKIFind::ForChange, [&](TNDCKISessionCall &call, FoundObject &object) -> CK_RV {
    void *record = object.record;
    const CK_OBJECT_CLASS objClass = object.objClass;
    CK_RV rv = changeAllowed(call.session, objClass, TNDCKIObjectFlags(record, objClass));
    if (rv != CKR_OK) return rv;

    /* Out of the store but kept until the save has succeeded. */
    TNDCKIToken *token = &TNDCKITokenRecord;
    CK_ULONG at = 0;
    rv = detach(token, objClass, record, &at);
    if (rv != CKR_OK) return rv;
    CK_BBOOL wasModified = CK_FALSE;
    const bool inChange = TNDCKIInChange();
    rv = logOrSave(token, {TNDCKIChangeKind::Destroyed, objClass, record, nullptr, at}, &wasModified);
    if (rv != CKR_OK) {
      putBack(token, objClass, record, at);
      token->ismodified = wasModified;
      return rv;
    }
    if (inChange) return CKR_OK; /* released once the change is committed */
    /* A sign or decrypt operation holding this key finds its handle gone. */
    TNDCKIFreeObject(record, nullptr, objClass);
    return CKR_OK;
  });
}

extern "C" CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR /*pulSize*/) {
  return onObject(hSession, hObject, TNDCKIFind::InStep, [&](TNDCKISessionCall &, FoundObject &) -> CK_RV {
    /* The token does not tell how much room its objects take. */
    return CKR_INFORMATION_SENSITIVE;
  });
}

extern "C" CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return onObject(hSession, hObject, TNDCKIFind::InStep, [&](TNDCKISessionCall &, FoundObject &object) -> CK_RV {
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;

    /* Every entry is answered; the result is the last failure. */
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      const CK_RV entry = TNDCKIGetAttribute(object.record, object.objClass, &pTemplate[i]);
      if (entry != CKR_OK) result = entry;
    }
    return result;
  });
}

extern "C" CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return onObject(hSession, hObject, TNDCKIFind::ForChange, [&](TNDCKISessionCall &call, FoundObject &object) -> CK_RV {
    void *live = object.record;
    const CK_OBJECT_CLASS objClass = object.objClass;
    if (pTemplate == nullptr || ulCount == 0) return CKR_ARGUMENTS_BAD;

    TemplateTypes types;
    CK_RV rv = scanTemplate(pTemplate, ulCount, &types);
    if (rv != CKR_OK) return rv;
    if (types.tokenFalse) return CKR_FUNCTION_FAILED;
    rv = checkTypesAgainst(types, objClass);
    if (rv != CKR_OK) return rv;

    /* A working copy sharing every buffer (and a private key's key object,
     * whose components no attribute change can touch) with the live
     * record; the template is applied to it whole before it takes the live
     * record's place, so the object changes all at once or not at all. */
    RecordGuard copy(TNDCKINewObject(objClass), objClass, live);
    if (copy.get() == nullptr) return CKR_HOST_MEMORY;
    std::memcpy(copy.get(), live, TNDCKIObjectRecordSize(objClass));
    if ((TNDCKIObjectFlags(copy.get(), objClass) & TNDCKI_FLAG_MODIFIABLE) == 0)
      return CKR_ATTRIBUTE_READ_ONLY;
    rv = applyTemplate(copy.get(), objClass, pTemplate, ulCount, TNDCKI_OP_SET, live);
    if (rv != CKR_OK) return rv;
    rv = changeAllowed(call.session, objClass, TNDCKIObjectFlags(copy.get(), objClass));
    if (rv != CKR_OK) return rv;

    TNDCKIToken *token = &TNDCKITokenRecord;
    rv = swapInPlace(token, objClass, live, copy.get());
    if (rv != CKR_OK) return rv;
    CK_BBOOL wasModified = CK_FALSE;
    const bool inChange = TNDCKIInChange();
    rv = logOrSave(token, {TNDCKIChangeKind::Replaced, objClass, copy.get(), live, 0}, &wasModified);
    if (rv != CKR_OK) {
      (void)swapInPlace(token, objClass, copy.get(), live);
      token->ismodified = wasModified;
      return rv; /* the guard releases what only the copy holds */
    }
    if (inChange) {
      /* The live record stays, out of the store, until the commit. */
      copy.release();
      return CKR_OK;
    }
    /* The live record goes, keeping what the copy took over from it. */
    TNDCKIFreeObject(live, copy.get(), objClass);
    copy.release();
    return CKR_OK;
  });
}

extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  return TNDCKIEntry([&]() -> CK_RV {
    CK_RV rv = TNDCKICheckInitialized();
    if (rv != CKR_OK) return rv;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;

    TNDCKISessionCall call;
    rv = call.find(hSession, TNDCKIFind::Session);
    if (rv != CKR_OK) return rv;
    TNDCKISession *session = call.session;
    if (session->searchActive) return CKR_OPERATION_ACTIVE;
    rv = TNDCKIEnsureTokenLoaded();
    if (rv != CKR_OK) return rv;

    TemplateTypes types;
    rv = scanTemplate(pTemplate, ulCount, &types);
    if (rv != CKR_OK) return rv;

    session->handlecount = 0;
    const SearchScope scope = scopeOf(types);
    if (!scope.empty) {
      const bool withPrivate = seesPrivateObjects(session);
      for (CK_OBJECT_CLASS objClass = 0; objClass < TNDCKI_CLASS_COUNT; ++objClass) {
        if (!scope.classes[objClass]) continue;
        rv = collectClass(session, objClass, withPrivate, pTemplate, ulCount);
        if (rv != CKR_OK) {
          session->handlecount = 0;
          return rv;
        }
      }
    }
    session->searchActive = CK_TRUE;
    return CKR_OK;
  });
}

extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &call) -> CK_RV {
    TNDCKISession *session = call.session;
    if (!session->searchActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;

    /* A count query: how many handles wait, nothing consumed. */
    if (phObject == nullptr || ulMaxObjectCount == 0) {
      *pulObjectCount = session->handlecount;
      return CKR_OK;
    }
    const CK_ULONG n =
        ulMaxObjectCount < session->handlecount ? ulMaxObjectCount : session->handlecount;
    if (n > 0) {
      std::memcpy(phObject, session->handles, n * sizeof(CK_OBJECT_HANDLE));
      std::memmove(session->handles, session->handles + n,
                   (session->handlecount - n) * sizeof(CK_OBJECT_HANDLE));
      session->handlecount -= n;
    }
    *pulObjectCount = n;
    return CKR_OK;
  });
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &call) -> CK_RV {
    TNDCKISession *session = call.session;
    if (!session->searchActive) return CKR_OPERATION_NOT_INITIALIZED;
    /* The array stays for the next search. */
    session->searchActive = CK_FALSE;
    session->handlecount = 0;
    return CKR_OK;
  });
}
