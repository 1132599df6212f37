/*
 * Object records of the software token: attribute validation, the set
 * dispatcher and setters, the getters, the completeness check and the
 * deep copy, all driven by one table of fields per class.
 */
#include "tndpkcs11_objects.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <openssl/crypto.h>

/* ---- allocation ---------------------------------------------------- */

namespace {

/* Successful allocations left before the test hook makes them fail;
 * negative: never fail. */
std::atomic<long> g_allocationsLeft{-1};

// Spends one unit of the test budget per allocation. After a lost race compare_exchange_weak
// reloads left, so the loop tests the fresh count again. With a budget of 2, two calls pass and
// the third fails; the count then stays at 0, so later calls keep failing until the hook is set
// again.
bool allocationAllowed() {
  long left = g_allocationsLeft.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allocationsLeft.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

}  // namespace

// A request for 0 bytes becomes 1 byte, so a null result means failure and not an empty block.
void *TNDCKIMalloc(size_t size) {
  if (!allocationAllowed()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Goes through the same test budget as TNDCKIMalloc. A zero count or size still yields a real
// one-byte block, so null keeps its single meaning.
void *TNDCKICalloc(size_t count, size_t size) {
  if (!allocationAllowed()) return nullptr;
  if (count == 0 || size == 0) return std::calloc(1, 1);
  return std::calloc(count, size);
}

void TNDCKIFree(void *block) { std::free(block); }

// 0 makes the very next allocation fail; any negative count is stored as -1, which switches the
// limit off.
void TNDCKIFailAllocationsAfter(long count) { g_allocationsLeft.store(count < 0 ? -1 : count); }

// The caller must pass the block's real length, since just that many bytes are cleared.
// OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
void TNDCKIWipeAndFree(void *block, size_t len) {
  if (!block) return;
  OPENSSL_cleanse(block, len);
  TNDCKIFree(block);
}

// Frees the buffer but not the TNDCKI_BYTES itself. Pointer and length are reset, so releasing the
// same field again does nothing. The secret path needs len to be still correct, as it sets how
// much is wiped.
void TNDCKIReleaseBytes(TNDCKI_BYTES *bytes, bool secret) {
  if (!bytes) return;
  if (secret)
    TNDCKIWipeAndFree(bytes->data, bytes->len);
  else
    TNDCKIFree(bytes->data);
  bytes->data = nullptr;
  bytes->len = 0;
}

/* ---- tables -------------------------------------------------------- */

namespace {

/* Validation rule of an attribute type. */
enum class ValueRule { ULong, Bool, Date, Bytes };

// How a value of this type must look, whatever class the object has. Whether a class takes the
// type at all is decided by its FieldRule table.
struct TypeRule {
  CK_ATTRIBUTE_TYPE type;
  ValueRule rule;
};

// TNDCKICheckAttribute answers CKR_ATTRIBUTE_TYPE_INVALID for a type without a row here, so a new
// settable attribute needs a row in this table as well as in the rules of its class.
const TypeRule kTypeRules[] = {
    {CKA_CLASS, ValueRule::ULong},
    {CKA_CERTIFICATE_TYPE, ValueRule::ULong},
    {CKA_KEY_TYPE, ValueRule::ULong},
    {CKA_MODULUS_BITS, ValueRule::ULong},
    {CKA_TOKEN, ValueRule::Bool},
    {CKA_PRIVATE, ValueRule::Bool},
    {CKA_SENSITIVE, ValueRule::Bool},
    {CKA_ENCRYPT, ValueRule::Bool},
    {CKA_DECRYPT, ValueRule::Bool},
    {CKA_WRAP, ValueRule::Bool},
    {CKA_UNWRAP, ValueRule::Bool},
    {CKA_SIGN, ValueRule::Bool},
    {CKA_SIGN_RECOVER, ValueRule::Bool},
    {CKA_VERIFY, ValueRule::Bool},
    {CKA_VERIFY_RECOVER, ValueRule::Bool},
    {CKA_DERIVE, ValueRule::Bool},
    {CKA_EXTRACTABLE, ValueRule::Bool},
    {CKA_LOCAL, ValueRule::Bool},
    {CKA_NEVER_EXTRACTABLE, ValueRule::Bool},
    {CKA_ALWAYS_SENSITIVE, ValueRule::Bool},
    {CKA_MODIFIABLE, ValueRule::Bool},
    {CKA_START_DATE, ValueRule::Date},
    {CKA_END_DATE, ValueRule::Date},
    {CKA_LABEL, ValueRule::Bytes},
    {CKA_APPLICATION, ValueRule::Bytes},
    {CKA_VALUE, ValueRule::Bytes},
    {CKA_ISSUER, ValueRule::Bytes},
    {CKA_SERIAL_NUMBER, ValueRule::Bytes},
    {CKA_SUBJECT, ValueRule::Bytes},
    {CKA_ID, ValueRule::Bytes},
    {CKA_MODULUS, ValueRule::Bytes},
    {CKA_PUBLIC_EXPONENT, ValueRule::Bytes},
    {CKA_PRIVATE_EXPONENT, ValueRule::Bytes},
    {CKA_PRIME_1, ValueRule::Bytes},
    {CKA_PRIME_2, ValueRule::Bytes},
    {CKA_EXPONENT_1, ValueRule::Bytes},
    {CKA_EXPONENT_2, ValueRule::Bytes},
    {CKA_COEFFICIENT, ValueRule::Bytes},
};

// Ties a boolean attribute to its bit in the record's flag word. The mapping is the same for all
// classes; the class tables decide which flags a class has.
struct FlagBit {
  CK_ATTRIBUTE_TYPE type;
  uint32_t bit;
};

const FlagBit kFlagBits[] = {
    {CKA_TOKEN, TNDCKI_FLAG_TOKEN},
    {CKA_PRIVATE, TNDCKI_FLAG_PRIVATE},
    {CKA_MODIFIABLE, TNDCKI_FLAG_MODIFIABLE},
    {CKA_DERIVE, TNDCKI_FLAG_DERIVE},
    {CKA_LOCAL, TNDCKI_FLAG_LOCAL},
    {CKA_ENCRYPT, TNDCKI_FLAG_ENCRYPT},
    {CKA_VERIFY, TNDCKI_FLAG_VERIFY},
    {CKA_VERIFY_RECOVER, TNDCKI_FLAG_VERIFY_RECOVER},
    {CKA_WRAP, TNDCKI_FLAG_WRAP},
    {CKA_SENSITIVE, TNDCKI_FLAG_SENSITIVE},
    {CKA_DECRYPT, TNDCKI_FLAG_DECRYPT},
    {CKA_SIGN, TNDCKI_FLAG_SIGN},
    {CKA_SIGN_RECOVER, TNDCKI_FLAG_SIGN_RECOVER},
    {CKA_UNWRAP, TNDCKI_FLAG_UNWRAP},
    {CKA_EXTRACTABLE, TNDCKI_FLAG_EXTRACTABLE},
    {CKA_ALWAYS_SENSITIVE, TNDCKI_FLAG_ALWAYS_SENSITIVE},
    {CKA_NEVER_EXTRACTABLE, TNDCKI_FLAG_NEVER_EXTRACTABLE},
};

// An unlisted type gives 0. As a mask that reads as false and changes nothing when set, so a
// Field::Flag rule without a row in kFlagBits would fail silently.
uint32_t flagBitOf(CK_ATTRIBUTE_TYPE type) {
  for (const FlagBit &f : kFlagBits)
    if (f.type == type) return f.bit;
  return 0;
}

/* Attributes the set dispatcher refuses, by opcode (a mask of opcodes) and
 * for one class or every class. */
constexpr CK_ULONG kOpAll = TNDCKI_OP_CREATE | TNDCKI_OP_COPY | TNDCKI_OP_SET;
constexpr CK_ULONG kOpCopySet = TNDCKI_OP_COPY | TNDCKI_OP_SET;
// A wildcard that cannot clash with a supported class, because those codes are indexes below
// TNDCKI_CLASS_COUNT.
constexpr CK_OBJECT_CLASS kAnyClass = ~0UL;

// The rule covers the attribute types from first to last, both included, compared as numbers. A
// single attribute has the same value in both.
struct ReadOnlyRule {
  CK_ULONG opcodes;
  CK_ATTRIBUTE_TYPE first;
  CK_ATTRIBUTE_TYPE last;
  CK_OBJECT_CLASS objClass;
};

// The range from CKA_MODULUS to CKA_COEFFICIENT also takes in CKA_MODULUS_BITS, so with its own
// create row the bit count is refused for all three opcodes. CKA_VALUE and CKA_SUBJECT are fixed
// for certificates alone: a data object's value and a key's subject can still be changed by
// TNDCKI_OP_SET.
const ReadOnlyRule kReadOnly[] = {
    {TNDCKI_OP_CREATE, CKA_MODULUS_BITS, CKA_MODULUS_BITS, kAnyClass},
    {kOpCopySet, CKA_CLASS, CKA_CLASS, kAnyClass},
    {kOpCopySet, CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_TYPE, kAnyClass},
    {kOpCopySet, CKA_KEY_TYPE, CKA_KEY_TYPE, kAnyClass},
    {kOpCopySet, CKA_MODULUS, CKA_COEFFICIENT, kAnyClass}, /* a key's components */
    {kOpAll, CKA_LOCAL, CKA_LOCAL, kAnyClass},
    {kOpAll, CKA_NEVER_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, kAnyClass},
    {kOpAll, CKA_ALWAYS_SENSITIVE, CKA_ALWAYS_SENSITIVE, kAnyClass},
    {TNDCKI_OP_SET, CKA_TOKEN, CKA_TOKEN, kAnyClass},
    {TNDCKI_OP_SET, CKA_PRIVATE, CKA_PRIVATE, kAnyClass},
    {TNDCKI_OP_SET, CKA_MODIFIABLE, CKA_MODIFIABLE, kAnyClass},
    {TNDCKI_OP_SET, CKA_VALUE, CKA_VALUE, CKO_CERTIFICATE},
    {TNDCKI_OP_SET, CKA_SUBJECT, CKA_SUBJECT, CKO_CERTIFICATE},
};

// The first rule that fits opcode, class and type decides. The opcode is tested as a mask, so one
// row can serve several operations.
bool isReadOnly(CK_ULONG opcode, CK_OBJECT_CLASS objClass, CK_ATTRIBUTE_TYPE type) {
  for (const ReadOnlyRule &r : kReadOnly) {
    if ((r.opcodes & opcode) == 0) continue;
    if (r.objClass != kAnyClass && r.objClass != objClass) continue;
    if (type >= r.first && type <= r.last) return true;
  }
  return false;
}

/* What a record field is. */
enum class Field {
  Flag,        /* a bit of the flag word */
  Bytes,       /* a TNDCKI_BYTES */
  Application, /* zero-terminated text */
  Date,        /* 8 bytes */
  ModulusBits, /* uint32_t, read as CK_ULONG */
  ClassCode,   /* the class itself, read as CK_ULONG */
  CertType,    /* always CKC_X_509 */
  KeyType,     /* always CKK_RSA */
};

/* Access bits of a field rule. */
constexpr unsigned kSet = 1;       /* the class's setter takes it */
constexpr unsigned kGet = 2;       /* the class's getter answers it */
constexpr unsigned kSensitive = 4; /* read only from a non-sensitive, extractable key */
constexpr unsigned kSecret = 8;    /* wiped before release */
constexpr unsigned kSetGet = kSet | kGet;

// One row drives reading, writing, copying, pointer comparison and release of a field. The kind
// must agree with the member's real type, because the code casts the address at offset to whatever
// type the kind implies.
struct FieldRule {
  CK_ATTRIBUTE_TYPE type;
  Field kind;
  size_t offset; /* of the field in the record; unused for Flag and constants */
  unsigned access;
};

// These macros take the record type because a member of the same name may lie at a different
// offset in each record. Constants get kGet alone, which makes the setter refuse them.
#define TND_RULE_FLAG(type, access) {type, Field::Flag, 0, access}
#define TND_RULE_CONST(type, kind) {type, kind, 0, kGet}
#define TND_RULE_FIELD(rec, type, kind, member, access) {type, kind, offsetof(rec, member), access}

/* The fields every class has, then those every key has. */
#define TND_STORAGE_RULES(rec)                    \
  TND_RULE_CONST(CKA_CLASS, Field::ClassCode),    \
      TND_RULE_FLAG(CKA_TOKEN, kSetGet),          \
      TND_RULE_FLAG(CKA_PRIVATE, kSetGet),        \
      TND_RULE_FLAG(CKA_MODIFIABLE, kSetGet),     \
      TND_RULE_FIELD(rec, CKA_LABEL, Field::Bytes, label, kSetGet)
// CKA_LOCAL has kGet alone, so setByRules answers CKR_ATTRIBUTE_TYPE_INVALID for it, while the
// dispatcher stops it earlier with CKR_ATTRIBUTE_READ_ONLY.
#define TND_KEY_RULES(rec)                                                     \
  TND_STORAGE_RULES(rec), TND_RULE_CONST(CKA_KEY_TYPE, Field::KeyType),        \
      TND_RULE_FIELD(rec, CKA_ID, Field::Bytes, id, kSetGet),                  \
      TND_RULE_FLAG(CKA_DERIVE, kSetGet),                                      \
      TND_RULE_FIELD(rec, CKA_START_DATE, Field::Date, startDate, kSetGet),    \
      TND_RULE_FIELD(rec, CKA_END_DATE, Field::Date, endDate, kSetGet),        \
      TND_RULE_FLAG(CKA_LOCAL, kGet),                                          \
      TND_RULE_FIELD(rec, CKA_SUBJECT, Field::Bytes, subject, kSetGet)

const FieldRule kDataRules[] = {
    TND_STORAGE_RULES(TNDCKI_DATA),
    TND_RULE_FIELD(TNDCKI_DATA, CKA_APPLICATION, Field::Application, application, kSetGet),
    TND_RULE_FIELD(TNDCKI_DATA, CKA_VALUE, Field::Bytes, value, kSetGet),
};

const FieldRule kCertRules[] = {
    TND_STORAGE_RULES(TNDCKI_X509CERT),
    TND_RULE_CONST(CKA_CERTIFICATE_TYPE, Field::CertType),
    TND_RULE_FIELD(TNDCKI_X509CERT, CKA_SUBJECT, Field::Bytes, subject, kSetGet),
    TND_RULE_FIELD(TNDCKI_X509CERT, CKA_ID, Field::Bytes, id, kSetGet),
    TND_RULE_FIELD(TNDCKI_X509CERT, CKA_ISSUER, Field::Bytes, issuer, kSetGet),
    TND_RULE_FIELD(TNDCKI_X509CERT, CKA_SERIAL_NUMBER, Field::Bytes, serialNumber, kSetGet),
    TND_RULE_FIELD(TNDCKI_X509CERT, CKA_VALUE, Field::Bytes, value, kSetGet),
};

// modulusBits is a separate stored number: setting CKA_MODULUS through these rules does not
// recompute it.
const FieldRule kPublicKeyRules[] = {
    TND_KEY_RULES(TNDCKI_RSAPUBLICKEY),
    TND_RULE_FLAG(CKA_ENCRYPT, kSetGet),
    TND_RULE_FLAG(CKA_WRAP, kSetGet),
    TND_RULE_FLAG(CKA_VERIFY, kSetGet),
    TND_RULE_FLAG(CKA_VERIFY_RECOVER, kSetGet),
    TND_RULE_FIELD(TNDCKI_RSAPUBLICKEY, CKA_MODULUS, Field::Bytes, modulus, kSetGet),
    TND_RULE_FIELD(TNDCKI_RSAPUBLICKEY, CKA_MODULUS_BITS, Field::ModulusBits, modulusBits, kGet),
    TND_RULE_FIELD(TNDCKI_RSAPUBLICKEY, CKA_PUBLIC_EXPONENT, Field::Bytes, publicExponent, kSetGet),
};

// The four access bits together: settable, readable only while the key's flags permit it, and
// wiped when replaced or released.
constexpr unsigned kSecretPart = kSet | kGet | kSensitive | kSecret;

// The modulus and public exponent lack kSensitive and kSecret, so they stay readable on a
// sensitive key and are freed without a wipe. keyObject has no row and is handled separately on
// release.
const FieldRule kPrivateKeyRules[] = {
    TND_KEY_RULES(TNDCKI_RSAPRIVKEY),
    TND_RULE_FLAG(CKA_SENSITIVE, kSetGet),
    TND_RULE_FLAG(CKA_DECRYPT, kSetGet),
    TND_RULE_FLAG(CKA_UNWRAP, kSetGet),
    TND_RULE_FLAG(CKA_SIGN, kSetGet),
    TND_RULE_FLAG(CKA_SIGN_RECOVER, kSetGet),
    TND_RULE_FLAG(CKA_EXTRACTABLE, kSetGet),
    TND_RULE_FLAG(CKA_NEVER_EXTRACTABLE, kGet),
    TND_RULE_FLAG(CKA_ALWAYS_SENSITIVE, kGet),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_MODULUS, Field::Bytes, modulus, kSetGet),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_PUBLIC_EXPONENT, Field::Bytes, publicExponent, kSetGet),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_PRIVATE_EXPONENT, Field::Bytes, privateExponent, kSecretPart),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_PRIME_1, Field::Bytes, prime1, kSecretPart),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_PRIME_2, Field::Bytes, prime2, kSecretPart),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_EXPONENT_1, Field::Bytes, exponent1, kSecretPart),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_EXPONENT_2, Field::Bytes, exponent2, kSecretPart),
    TND_RULE_FIELD(TNDCKI_RSAPRIVKEY, CKA_COEFFICIENT, Field::Bytes, coefficient, kSecretPart),
};

#undef TND_KEY_RULES
#undef TND_STORAGE_RULES
#undef TND_RULE_FLAG
#undef TND_RULE_CONST
#undef TND_RULE_FIELD

/* One class: its record, its field rules and what a new record of it must
 * carry. */
struct ClassInfo {
  size_t size;
  // Handle and flags are reached by offset, so code holding an untyped record pointer can use them
  // once it knows the class.
  size_t handleOffset;
  size_t flagsOffset;
  const FieldRule *rules;
  size_t ruleCount;
  bool isKey;
  CK_ATTRIBUTE_TYPE required[2]; /* byte strings a new record needs; 0 ends early */
  // The number of entries in required that TNDCKICheckTemplate reads; 0 for a data object. Each of
  // them must have a Field::Bytes rule, because the check uses the rule it finds without testing
  // it for null.
  size_t requiredCount;
};

/* A record's layout and its rules, the first five fields of a ClassInfo. */
#define TND_CLASS(rec, rules) \
  sizeof(rec), offsetof(rec, handle), offsetof(rec, flags), rules, std::size(rules)

// Indexed directly by the class code, so the order must follow CKO_DATA 0, CKO_CERTIFICATE 1,
// CKO_PUBLIC_KEY 2 and CKO_PRIVATE_KEY 3.
const ClassInfo kClasses[TNDCKI_CLASS_COUNT] = {
    {TND_CLASS(TNDCKI_DATA, kDataRules), false, {0, 0}, 0},
    {TND_CLASS(TNDCKI_X509CERT, kCertRules), false, {CKA_SUBJECT, CKA_VALUE}, 2},
    {TND_CLASS(TNDCKI_RSAPUBLICKEY, kPublicKeyRules), true, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, 2},
    {TND_CLASS(TNDCKI_RSAPRIVKEY, kPrivateKeyRules), true, {CKA_MODULUS, CKA_PRIVATE_EXPONENT}, 2},
};

#undef TND_CLASS

// Null for a class the token does not keep. getByRules and setByRules index kClasses without this
// test, so a class that comes from outside must pass through here first.
const ClassInfo *classInfo(CK_OBJECT_CLASS objClass) {
  return objClass < TNDCKI_CLASS_COUNT ? &kClasses[objClass] : nullptr;
}

const FieldRule *findRule(const ClassInfo &info, CK_ATTRIBUTE_TYPE type) {
  for (size_t i = 0; i < info.ruleCount; ++i)
    if (info.rules[i].type == type) return &info.rules[i];
  return nullptr;
}

// Returns a reference, so assigning to the result changes the record; the const overload below
// returns a copy.
uint32_t &flagsOf(void *record, const ClassInfo &info) {
  return *TNDCKIFieldAt<uint32_t>(record, info.flagsOffset);
}
uint32_t flagsOf(const void *record, const ClassInfo &info) {
  return *TNDCKIFieldAt<uint32_t>(record, info.flagsOffset);
}

/* Does `record` hold `pointer` in any of its buffers? */
bool holdsPointer(const void *record, const ClassInfo &info, const void *pointer) {
  // A null record means nothing is shared, which lets callers pass null for "no other owner". A
  // null pointer never counts as held, although many fields may be null.
  if (!record || !pointer) return false;
  for (size_t i = 0; i < info.ruleCount; ++i) {
    const FieldRule &r = info.rules[i];
    if (r.kind == Field::Bytes && TNDCKIFieldAt<TNDCKI_BYTES>(record, r.offset)->data == pointer)
      return true;
    if (r.kind == Field::Application && *TNDCKIFieldAt<char *>(record, r.offset) == pointer)
      return true;
  }
  return false;
}

/* A new copy of n bytes (n > 0), or null when memory runs out. */
void *duplicate(const void *src, size_t n) {
  // Allocates with TNDCKIMalloc, so the copy is subject to the test budget and must be released
  // with TNDCKIFree.
  void *copy = TNDCKIMalloc(n);
  if (copy) std::memcpy(copy, src, n);
  return copy;
}

/* Copies one field of `src` into the cleared `dst`; false when memory runs
 * out. Flags and constants are not fields to copy. */
bool copyField(void *dst, const void *src, const FieldRule &r) {
  switch (r.kind) {
    case Field::Bytes: {
      const TNDCKI_BYTES *from = TNDCKIFieldAt<TNDCKI_BYTES>(src, r.offset);
      // An empty source field needs no work: dst was cleared beforehand, so its pointer and length
      // are already zero.
      if (!from->data || from->len == 0) return true;
      auto *copy = static_cast<CK_BYTE *>(duplicate(from->data, from->len));
      if (!copy) return false;
      *TNDCKIFieldAt<TNDCKI_BYTES>(dst, r.offset) = TNDCKI_BYTES{copy, from->len};
      return true;
    }
    case Field::Application: {
      const char *from = *TNDCKIFieldAt<char *>(src, r.offset);
      if (!from) return true;
      // The terminating zero is copied too, because the record keeps no length for this text.
      auto *copy = static_cast<char *>(duplicate(from, std::strlen(from) + 1));
      if (!copy) return false;
      *TNDCKIFieldAt<char *>(dst, r.offset) = copy;
      return true;
    }
    case Field::Date:
      std::memcpy(TNDCKIFieldAt<CK_BYTE>(dst, r.offset), TNDCKIFieldAt<CK_BYTE>(src, r.offset),
                  TNDCKI_DATE_LEN);
      return true;
    case Field::ModulusBits:
      *TNDCKIFieldAt<uint32_t>(dst, r.offset) = *TNDCKIFieldAt<uint32_t>(src, r.offset);
      return true;
    // Flags are copied as one whole word by TNDCKICopyObject, and constants follow from the class,
    // so neither needs anything here.
    default:
      return true;
  }
}

/* Releases a buffer a setter has just replaced, unless another record may
 * still use it (see TNDCKISetAttribute). */
void releaseReplaced(void *old, size_t len, bool secret, CK_ULONG opcode, const void *shared,
                     const ClassInfo &info) {
  if (!old) return;
  // With a shared record, ownership is judged by pointer. Suppose a template sets CKA_LABEL twice
  // on a record that still points to shared's label: the first old buffer is found in shared and
  // left alone, the second belongs to this record alone and is freed.
  if (shared) {
    if (holdsPointer(shared, info, old)) return;
  } else if (opcode == TNDCKI_OP_SET) {
    // Without a shared record there is nothing to compare with during TNDCKI_OP_SET, so the old
    // buffer is left allocated and its release is up to whoever still holds it. Create and copy
    // fall through and free it.
    return;
  }
  if (secret)
    TNDCKIWipeAndFree(old, len);
  else
    TNDCKIFree(old);
}

/* ---- getters' output ----------------------------------------------- */

/* The two-call size protocol for a value of n bytes at src (src may be
 * null when n is 0). */
CK_RV putValue(CK_ATTRIBUTE *attr, const void *src, CK_ULONG n) {
  // A null pValue asks for the size alone. For an 8-byte date and a 4-byte buffer, the length
  // becomes 8, the result is CKR_BUFFER_TOO_SMALL and the buffer is untouched, so the caller can
  // retry with enough room. A larger buffer has its length cut down to 8.
  if (attr->pValue && attr->ulValueLen < n) {
    attr->ulValueLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (attr->pValue && src && n > 0) std::memcpy(attr->pValue, src, n);
  attr->ulValueLen = n;
  return CKR_OK;
}

// Passing the address of the parameter works because putValue copies the bytes before it returns.
CK_RV putULong(CK_ATTRIBUTE *attr, CK_ULONG value) { return putValue(attr, &value, sizeof value); }

CK_RV putBool(CK_ATTRIBUTE *attr, bool value) {
  CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return putValue(attr, &b, sizeof b);
}

// A field that was never set reads as length 0 with CKR_OK, not as an error.
CK_RV putBytes(CK_ATTRIBUTE *attr, const TNDCKI_BYTES *bytes) {
  if (!bytes || !bytes->data) return putValue(attr, nullptr, 0);
  return putValue(attr, bytes->data, bytes->len);
}

// Both conditions must hold: a non-sensitive key that is not extractable keeps its secret parts
// closed too.
bool keyPartsReadable(uint32_t flags) {
  return (flags & TNDCKI_FLAG_SENSITIVE) == 0 && (flags & TNDCKI_FLAG_EXTRACTABLE) != 0;
}

// Callers must have validated objClass, as it indexes kClasses here. A type the class lacks is
// told apart from one it has but may not reveal.
CK_RV getByRules(const void *record, CK_OBJECT_CLASS objClass, CK_ATTRIBUTE *attr) {
  if (!record || !attr) return CKR_ARGUMENTS_BAD;
  const ClassInfo &info = kClasses[objClass];
  const FieldRule *rule = findRule(info, attr->type);
  if (!rule || (rule->access & kGet) == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
  uint32_t flags = flagsOf(record, info);
  // Tested before attr is written, so for a protected part not even the length is given out and
  // ulValueLen keeps the caller's value.
  if ((rule->access & kSensitive) && !keyPartsReadable(flags)) return CKR_ATTRIBUTE_SENSITIVE;

  switch (rule->kind) {
    case Field::Flag:
      return putBool(attr, (flags & flagBitOf(rule->type)) != 0);
    case Field::Bytes:
      return putBytes(attr, TNDCKIFieldAt<TNDCKI_BYTES>(record, rule->offset));
    case Field::Application: {
      const char *text = *TNDCKIFieldAt<char *>(record, rule->offset);
      // The reported length includes the terminating zero: an application set from the 3 bytes
      // "abc" reads back as 4 bytes.
      return text ? putValue(attr, text, std::strlen(text) + 1) : putValue(attr, nullptr, 0);
    }
    case Field::Date:
      // The date is fixed in size, so one that was never set reads as TNDCKI_DATE_LEN zero bytes
      // and not as an empty value.
      return putValue(attr, TNDCKIFieldAt<CK_BYTE>(record, rule->offset), TNDCKI_DATE_LEN);
    case Field::ModulusBits:
      // Widened from the stored uint32_t, so the caller sees a value of sizeof(CK_ULONG) bytes.
      return putULong(attr, *TNDCKIFieldAt<uint32_t>(record, rule->offset));
    case Field::ClassCode:
      return putULong(attr, objClass);
    case Field::CertType:
      return putULong(attr, CKC_X_509);
    case Field::KeyType:
      return putULong(attr, CKK_RSA);
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

/* ---- setters ------------------------------------------------------- */

/* The one-way and fixed flags of an RSA private key. Returns true when it
 * handled the attribute, with the result in *rv. */
bool setPrivateKeyFlag(uint32_t &flags, CK_ATTRIBUTE_TYPE type, bool on, CK_ULONG opcode,
                       CK_RV *rv) {
  *rv = CKR_OK;
  // The flag word is changed only when the result is CKR_OK, so a refused attribute leaves the key
  // as it was.
  switch (type) {
    // The requested value is ignored: asking for false still succeeds and leaves the flag on.
    case CKA_PRIVATE: /* a private key is always private */
      flags |= TNDCKI_FLAG_PRIVATE;
      return true;
    // Only a real step from on to off is restricted. Creation may take it, while copy and set get
    // CKR_ATTRIBUTE_READ_ONLY. Asking for off when it is off already succeeds without a change.
    case CKA_SENSITIVE: /* once sensitive, always sensitive */
      if (on) {
        flags |= TNDCKI_FLAG_SENSITIVE;
      } else if (flags & TNDCKI_FLAG_SENSITIVE) {
        if (opcode == TNDCKI_OP_CREATE)
          flags &= ~TNDCKI_FLAG_SENSITIVE;
        else
          *rv = CKR_ATTRIBUTE_READ_ONLY;
      }
      return true;
    // The mirror image of CKA_SENSITIVE: switching off works for all opcodes, switching back on
    // only during creation, and repeating the current value succeeds.
    case CKA_EXTRACTABLE: /* once unextractable, always so */
      if (!on) {
        flags &= ~TNDCKI_FLAG_EXTRACTABLE;
      } else if ((flags & TNDCKI_FLAG_EXTRACTABLE) == 0) {
        if (opcode == TNDCKI_OP_CREATE)
          flags |= TNDCKI_FLAG_EXTRACTABLE;
        else
          *rv = CKR_ATTRIBUTE_READ_ONLY;
      }
      return true;
    // The remaining flags have no special rule; setByRules then sets or clears their bit itself.
    default:
      return false;
  }
}

CK_RV setByRules(void *record, CK_OBJECT_CLASS objClass, const CK_ATTRIBUTE *attr,
                 CK_ULONG opcode, const void *shared) {
  // Every check and allocation comes before the first write to the record, so any error return
  // leaves the record unchanged. The opcode matters here only for the one-way key flags and for
  // releasing the replaced buffer.
  if (!record || !attr) return CKR_ARGUMENTS_BAD;
  const ClassInfo &info = kClasses[objClass];
  const FieldRule *rule = findRule(info, attr->type);
  if (!rule || (rule->access & kSet) == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
  // The casts and copies below rely on this check: pValue is not null, a boolean is one byte, a
  // date has its exact length and a byte string is not empty.
  CK_RV rv = TNDCKICheckAttribute(attr);
  if (rv != CKR_OK) return rv;

  const bool secret = (rule->access & kSecret) != 0;
  switch (rule->kind) {
    case Field::Flag: {
      uint32_t &flags = flagsOf(record, info);
      const bool on = *static_cast<const CK_BBOOL *>(attr->pValue) == CK_TRUE;
      if (objClass == CKO_PRIVATE_KEY && setPrivateKeyFlag(flags, attr->type, on, opcode, &rv))
        return rv;
      const uint32_t bit = flagBitOf(attr->type);
      flags = on ? (flags | bit) : (flags & ~bit);
      return CKR_OK;
    }
    case Field::Bytes: {
      // The record gets its own copy, so the caller's buffer need not outlive the call. It is made
      // before the old value is touched, so running out of memory loses nothing.
      auto *copy = static_cast<CK_BYTE *>(duplicate(attr->pValue, attr->ulValueLen));
      if (!copy) return CKR_HOST_MEMORY;
      TNDCKI_BYTES *field = TNDCKIFieldAt<TNDCKI_BYTES>(record, rule->offset);
      TNDCKI_BYTES old = *field;
      field->data = copy;
      // The narrowing relies on TNDCKICheckAttribute having capped the length at
      // TNDCKI_MAX_VALUE_LEN, which must therefore fit in 32 bits.
      field->len = static_cast<uint32_t>(attr->ulValueLen);
      releaseReplaced(old.data, old.len, secret, opcode, shared, info);
      return CKR_OK;
    }
    case Field::Application: {
      // One extra byte for the terminator, as the attribute value need not carry one. Readers stop
      // at the first zero byte: the five bytes "ab", zero, "cd" are all stored but read back as 3
      // bytes, "ab" and its zero.
      auto *text = static_cast<char *>(TNDCKIMalloc(attr->ulValueLen + 1));
      if (!text) return CKR_HOST_MEMORY;
      std::memcpy(text, attr->pValue, attr->ulValueLen);
      text[attr->ulValueLen] = '\0';
      char **field = TNDCKIFieldAt<char *>(record, rule->offset);
      char *old = *field;
      *field = text;
      // The length may be 0 because it is used only for wiping, and this text is not secret.
      releaseReplaced(old, 0, false, opcode, shared, info);
      return CKR_OK;
    }
    case Field::Date:
      std::memcpy(TNDCKIFieldAt<CK_BYTE>(record, rule->offset), attr->pValue, TNDCKI_DATE_LEN);
      return CKR_OK;
    // The other kinds carry no kSet in the tables and are turned away at the top; this keeps a
    // wrong table row from writing anything.
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

}  // namespace

/* ---- records by class ---------------------------------------------- */

size_t TNDCKIObjectRecordSize(CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  return info ? info->size : 0;
}

// The record comes back zeroed, with no handle and without the default flags, which the caller has
// to apply itself. Null means either an unknown class or no memory.
void *TNDCKINewObject(CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  return info ? TNDCKICalloc(1, info->size) : nullptr;
}

// Any class other than a private key, even an unknown one, gets the general defaults; no error is
// signalled.
uint32_t TNDCKIDefaultFlags(CK_OBJECT_CLASS objClass) {
  return objClass == CKO_PRIVATE_KEY ? TNDCKI_DEFAULT_PRIVKEY_FLAGS : TNDCKI_DEFAULT_FLAGS;
}

// 0 stands for "no handle" and also answers a null record or an unknown class.
CK_OBJECT_HANDLE TNDCKIObjectHandle(const void *record, CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  return info && record ? *TNDCKIFieldAt<CK_OBJECT_HANDLE>(record, info->handleOffset) : 0;
}

void TNDCKISetObjectHandle(void *record, CK_OBJECT_CLASS objClass, CK_OBJECT_HANDLE handle) {
  const ClassInfo *info = classInfo(objClass);
  if (info && record) *TNDCKIFieldAt<CK_OBJECT_HANDLE>(record, info->handleOffset) = handle;
}

uint32_t TNDCKIObjectFlags(const void *record, CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  return info && record ? flagsOf(record, *info) : 0;
}

// Empties a record without freeing the record itself. Buffers that keep also points to are left
// for it to own; pass null when the record shares nothing.
void TNDCKIReleaseObjectFields(void *record, const void *keep, CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  if (!info || !record) return;
  for (size_t i = 0; i < info->ruleCount; ++i) {
    const FieldRule &r = info->rules[i];
    if (r.kind == Field::Bytes) {
      TNDCKI_BYTES *field = TNDCKIFieldAt<TNDCKI_BYTES>(record, r.offset);
      // A null data pointer is never found in keep, so it reaches the release call, where it is
      // harmless.
      if (!holdsPointer(keep, *info, field->data))
        TNDCKIReleaseBytes(field, (r.access & kSecret) != 0);
    } else if (r.kind == Field::Application) {
      char **field = TNDCKIFieldAt<char *>(record, r.offset);
      if (!holdsPointer(keep, *info, *field)) TNDCKIFree(*field);
    }
  }
  // The key object is outside the rule table, so holdsPointer cannot see it and sharing has to be
  // tested by comparing the two pointers directly.
  if (objClass == CKO_PRIVATE_KEY) {
    auto *key = static_cast<TNDCKI_RSAPRIVKEY *>(record);
    const auto *kept = static_cast<const TNDCKI_RSAPRIVKEY *>(keep);
    if (key->keyObject && !(kept && kept->keyObject == key->keyObject))
      B_DestroyKeyObject(&key->keyObject);
  }
  // Also drops the pointers left to keep, so this record no longer refers to them and a second
  // release finds nothing to free. Handle and flags are cleared as well.
  std::memset(record, 0, info->size);
}

/* ---- attribute functions ------------------------------------------- */

CK_RV TNDCKICheckAttribute(const CK_ATTRIBUTE *attr) {
  if (!attr) return CKR_ARGUMENTS_BAD;
  for (const TypeRule &t : kTypeRules) {
    if (t.type != attr->type) continue;
    // A null value is refused whatever length it claims, so the typed reads below can dereference
    // it.
    if (!attr->pValue) return CKR_ATTRIBUTE_VALUE_INVALID;
    switch (t.rule) {
      case ValueRule::ULong:
        return attr->ulValueLen == sizeof(CK_ULONG) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
      case ValueRule::Bool: {
        if (attr->ulValueLen != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_BBOOL b = *static_cast<const CK_BBOOL *>(attr->pValue);
        // Only the two defined values pass; a byte such as 2 is refused instead of being taken as
        // true.
        return b == CK_FALSE || b == CK_TRUE ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
      }
      case ValueRule::Date:
        return attr->ulValueLen == TNDCKI_DATE_LEN ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
      case ValueRule::Bytes:
        // An empty byte string is refused, so a label or ID can be replaced by a setter but not
        // emptied. This also gives duplicate the non-zero size it needs.
        return attr->ulValueLen > 0 && attr->ulValueLen <= TNDCKI_MAX_VALUE_LEN
                   ? CKR_OK
                   : CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

CK_RV TNDCKISetAttribute(void *record, CK_OBJECT_CLASS objClass, const CK_ATTRIBUTE *attr,
                         CK_ULONG opcode, const void *shared) {
  // Must come first, as setByRules uses the class as an index. The opcode test after it accepts
  // exactly one operation, so a combined mask is refused.
  if (!classInfo(objClass)) return CKR_FUNCTION_FAILED;
  if (opcode != TNDCKI_OP_CREATE && opcode != TNDCKI_OP_COPY && opcode != TNDCKI_OP_SET)
    return CKR_FUNCTION_FAILED;
  if (!record || !attr) return CKR_ARGUMENTS_BAD;
  // Runs before the class's own table is consulted. Setting CKA_MODULUS on a data object therefore
  // answers CKR_ATTRIBUTE_READ_ONLY, although the class has no such attribute.
  if (isReadOnly(opcode, objClass, attr->type)) return CKR_ATTRIBUTE_READ_ONLY;
  return setByRules(record, objClass, attr, opcode, shared);
}

// Like the three setters after it, this goes straight to setByRules and does not consult
// kReadOnly. Rules that depend on the opcode, such as a fixed CKA_TOKEN, are applied only through
// TNDCKISetAttribute.
CK_RV TNDCKISetDataAttribute(TNDCKI_DATA *record, const CK_ATTRIBUTE *attr, CK_ULONG opcode,
                             const void *shared) {
  return setByRules(record, CKO_DATA, attr, opcode, shared);
}

CK_RV TNDCKISetCertAttribute(TNDCKI_X509CERT *record, const CK_ATTRIBUTE *attr, CK_ULONG opcode,
                             const void *shared) {
  return setByRules(record, CKO_CERTIFICATE, attr, opcode, shared);
}

CK_RV TNDCKISetPublicKeyAttribute(TNDCKI_RSAPUBLICKEY *record, const CK_ATTRIBUTE *attr,
                                  CK_ULONG opcode, const void *shared) {
  return setByRules(record, CKO_PUBLIC_KEY, attr, opcode, shared);
}

// The one-way rules for CKA_SENSITIVE and CKA_EXTRACTABLE still hold on this path, because they
// sit in setByRules.
CK_RV TNDCKISetPrivateKeyAttribute(TNDCKI_RSAPRIVKEY *record, const CK_ATTRIBUTE *attr,
                                   CK_ULONG opcode, const void *shared) {
  return setByRules(record, CKO_PRIVATE_KEY, attr, opcode, shared);
}

CK_RV TNDCKIGetAttribute(const void *record, CK_OBJECT_CLASS objClass, CK_ATTRIBUTE *attr) {
  if (!classInfo(objClass)) return CKR_FUNCTION_FAILED;
  return getByRules(record, objClass, attr);
}

CK_RV TNDCKIGetDataAttribute(const TNDCKI_DATA *record, CK_ATTRIBUTE *attr) {
  return getByRules(record, CKO_DATA, attr);
}

CK_RV TNDCKIGetCertAttribute(const TNDCKI_X509CERT *record, CK_ATTRIBUTE *attr) {
  return getByRules(record, CKO_CERTIFICATE, attr);
}

CK_RV TNDCKIGetPublicKeyAttribute(const TNDCKI_RSAPUBLICKEY *record, CK_ATTRIBUTE *attr) {
  return getByRules(record, CKO_PUBLIC_KEY, attr);
}

// Secret parts are guarded here exactly as through TNDCKIGetAttribute, since the test is made in
// getByRules.
CK_RV TNDCKIGetPrivateKeyAttribute(const TNDCKI_RSAPRIVKEY *record, CK_ATTRIBUTE *attr) {
  return getByRules(record, CKO_PRIVATE_KEY, attr);
}

// Works from loose values instead of a record, so no class table is involved and objClass is
// returned as given, without a check.
CK_RV TNDCKIGetCommonAttribute(CK_ATTRIBUTE *attr, CK_OBJECT_CLASS objClass, uint32_t flags,
                               const TNDCKI_BYTES *label) {
  if (!attr) return CKR_ARGUMENTS_BAD;
  switch (attr->type) {
    case CKA_CLASS:
      return putULong(attr, objClass);
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
      return putBool(attr, (flags & flagBitOf(attr->type)) != 0);
    case CKA_LABEL:
      return putBytes(attr, label);
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

// Takes loose values too. The flag word must use the same TNDCKI_FLAG bits as a record, since the
// bit is looked up in kFlagBits.
CK_RV TNDCKIGetKeyAttribute(CK_ATTRIBUTE *attr, CK_KEY_TYPE keyType, const TNDCKI_BYTES *id,
                            uint32_t flags, const CK_BYTE *startDate, const CK_BYTE *endDate) {
  if (!attr) return CKR_ARGUMENTS_BAD;
  switch (attr->type) {
    case CKA_KEY_TYPE:
      return putULong(attr, keyType);
    case CKA_ID:
      return putBytes(attr, id);
    case CKA_DERIVE:
    case CKA_LOCAL:
      return putBool(attr, (flags & flagBitOf(attr->type)) != 0);
    case CKA_START_DATE:
      // A null date gives an empty value here, unlike a record's date field, which always has its
      // full length.
      return putValue(attr, startDate, startDate ? TNDCKI_DATE_LEN : 0);
    case CKA_END_DATE:
      return putValue(attr, endDate, endDate ? TNDCKI_DATE_LEN : 0);
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

// Meant for a filled-in record, not for a template: it looks at the stored fields, so the order in
// which attributes were set does not matter.
CK_RV TNDCKICheckTemplate(const void *record, CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  if (!info) return CKR_FUNCTION_FAILED;
  if (!record) return CKR_ARGUMENTS_BAD;
  // The setters refuse CKA_LOCAL, so this bit can only have been put into the flag word directly.
  // Data objects and certificates are not tested for it.
  if (info->isKey && (flagsOf(record, *info) & TNDCKI_FLAG_LOCAL)) return CKR_TEMPLATE_INCONSISTENT;
  for (size_t i = 0; i < info->requiredCount; ++i) {
    const FieldRule *rule = findRule(*info, info->required[i]);
    const TNDCKI_BYTES *field = TNDCKIFieldAt<TNDCKI_BYTES>(record, rule->offset);
    if (!field->data || field->len == 0) return CKR_TEMPLATE_INCOMPLETE;
  }
  return CKR_OK;
}

// The handle and a private key's keyObject are not copied: the copy has handle 0 and a null key
// object.
CK_RV TNDCKICopyObject(void *dst, const void *src, CK_OBJECT_CLASS objClass) {
  const ClassInfo *info = classInfo(objClass);
  if (!info) return CKR_FUNCTION_FAILED;
  if (!dst || !src) return CKR_ARGUMENTS_BAD;
  // dst is overwritten, not released, so it must own no buffers on entry, and it must not be the
  // same record as src.
  std::memset(dst, 0, info->size);
  flagsOf(dst, *info) = flagsOf(src, *info);

  for (size_t i = 0; i < info->ruleCount; ++i) {
    if (!copyField(dst, src, info->rules[i])) {
      // Undoes a partial copy. Passing null for keep is right because each buffer in dst was newly
      // allocated here and none belongs to src. The caller gets an all-zero record back.
      TNDCKIReleaseObjectFields(dst, nullptr, objClass);
      return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}
