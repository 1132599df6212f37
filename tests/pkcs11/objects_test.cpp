// Object records and attribute rules of the software token.
#include "tndpkcs11_objects.h"
#include "tndpkcs11_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The header follows the platform's PKCS#11 ABI: 8-byte CK_ULONG, natural
// packing, the 68 entries of the function list in the standard order.
static_assert(sizeof(CK_ULONG) == 8 && sizeof(CK_ATTRIBUTE) == 24 && sizeof(CK_DATE) == 8);
// The list starts with a 2-byte CK_VERSION that natural alignment pads to 8 bytes, so 68 pointers
// of 8 bytes give 8 + 544 = 552. Packing the struct to 1 byte would move every entry and fail
// here.
static_assert(sizeof(CK_FUNCTION_LIST) == 8 + 68 * sizeof(void *));
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 8);
// Each offset is 8 plus the entry's zero-based position times 8, so C_GetFunctionList, the fourth
// entry, lies at 32. Callers reach the functions through these offsets, and two swapped entries
// would still leave the total size right, which is why positions spread over the list are pinned
// as well.
static_assert(offsetof(CK_FUNCTION_LIST, C_GetFunctionList) == 8 + 3 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_Login) == 8 + 18 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_CreateObject) == 8 + 20 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_DecryptInit) == 8 + 33 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_SignInit) == 8 + 42 * 8);
static_assert(offsetof(CK_FUNCTION_LIST, C_GenerateKey) == 8 + 58 * 8);
// Position 67 is the last of the 68 entries: it starts at 544 and ends at 552, the size asserted
// above.
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 8 + 67 * 8);
// These sizes include padding. In CK_INFO, 2 + 32 bytes are padded to 40, the flags and the
// description bring it to 80, and the 2-byte library version is padded to 88.
static_assert(sizeof(CK_INFO) == 88 && sizeof(CK_SLOT_INFO) == 112 && sizeof(CK_TOKEN_INFO) == 208);
static_assert(sizeof(CK_SESSION_INFO) == 32 && sizeof(CK_C_INITIALIZE_ARGS) == 48);

namespace {

// Makes every token allocation after the first `count` fail while alive.
struct AllocationFailure {
  // A count of 0 makes the very first allocation fail. The limit belongs to the token code and not
  // to this object, so keep the scope tight around the one call under test.
  explicit AllocationFailure(long count) { TNDCKIFailAllocationsAfter(count); }
  // The destructor sets -1 and does not restore an earlier limit, so two of these objects must not
  // be nested.
  ~AllocationFailure() { TNDCKIFailAllocationsAfter(-1); }
};

// A record of one class, released with TNDCKIFreeObject.
struct Record {
  // The default flags are written explicitly, so a test starts from TNDCKIDefaultFlags for the
  // class. SetFlags writes through ptr, so a Record has to be built outside any AllocationFailure
  // scope.
  explicit Record(CK_OBJECT_CLASS c) : cls(c), ptr(TNDCKINewObject(c)) {
    SetFlags(TNDCKIDefaultFlags(c));
  }
  ~Record() { TNDCKIFreeObject(ptr, nullptr, cls); }
  // The destructor frees ptr, so a copied Record would release the same object twice.
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;

  void SetFlags(uint32_t flags) {
    // Each class has its own struct, so the cast has to follow cls before flags can be written.
    // Private keys take the default branch.
    switch (cls) {
      case CKO_DATA: static_cast<TNDCKI_DATA *>(ptr)->flags = flags; break;
      case CKO_CERTIFICATE: static_cast<TNDCKI_X509CERT *>(ptr)->flags = flags; break;
      case CKO_PUBLIC_KEY: static_cast<TNDCKI_RSAPUBLICKEY *>(ptr)->flags = flags; break;
      default: static_cast<TNDCKI_RSAPRIVKEY *>(ptr)->flags = flags; break;
    }
  }
  uint32_t Flags() const { return TNDCKIObjectFlags(ptr, cls); }
  // The cast is unchecked: T must be the struct that belongs to cls.
  template <typename T> T *As() { return static_cast<T *>(ptr); }

  CK_OBJECT_CLASS cls;
  void *ptr;
};

// Attribute values that pass validation, kept alive for the attribute.
struct Value {
  // attr.pValue points into this vector, so it must not be resized or reassigned once the
  // constructor has run.
  std::vector<CK_BYTE> bytes;
  CK_ATTRIBUTE attr{};
  // The bytes are moved in first and the pointer is taken afterwards from the member. An empty
  // vector gives a null pointer with length 0.
  Value(CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> b) : bytes(std::move(b)) {
    attr = {type, bytes.empty() ? nullptr : bytes.data(), bytes.size()};
  }
  // Copying rebuilds attr from the copied bytes. A memberwise copy would leave attr.pValue
  // pointing into the other object's vector, which dangles once that object is gone.
  Value(const Value &other) : Value(other.attr.type, other.bytes) {}
  Value &operator=(const Value &) = delete;
};

Value Bool(CK_ATTRIBUTE_TYPE type, bool on) { return Value(type, {CK_BYTE(on ? 1 : 0)}); }
// The length is the string's size without a terminator, so "abc" gives 3 bytes. A literal with an
// embedded zero would be cut there on its way into std::string; such values go through the Value
// constructor directly.
Value Bytes(CK_ATTRIBUTE_TYPE type, const std::string &s) {
  return Value(type, std::vector<CK_BYTE>(s.begin(), s.end()));
}
// The number is copied in the machine's byte order and full width, 8 bytes, because a shorter
// CK_ULONG is refused by the attribute check.
Value ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
  std::vector<CK_BYTE> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return Value(type, b);
}

// The kind picks a valid sample value in ValidValue and also the length a getter is expected to
// report for a field that was not set.
enum class Kind { ULong, Bool, Date, Bytes };

// Every attribute type the token knows, by its validation rule.
const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Kind>> kAllTypes = {
    {CKA_CLASS, Kind::ULong}, {CKA_CERTIFICATE_TYPE, Kind::ULong}, {CKA_KEY_TYPE, Kind::ULong},
    {CKA_MODULUS_BITS, Kind::ULong}, {CKA_TOKEN, Kind::Bool}, {CKA_PRIVATE, Kind::Bool},
    {CKA_SENSITIVE, Kind::Bool}, {CKA_ENCRYPT, Kind::Bool}, {CKA_DECRYPT, Kind::Bool},
    {CKA_WRAP, Kind::Bool}, {CKA_UNWRAP, Kind::Bool}, {CKA_SIGN, Kind::Bool},
    {CKA_SIGN_RECOVER, Kind::Bool}, {CKA_VERIFY, Kind::Bool}, {CKA_VERIFY_RECOVER, Kind::Bool},
    {CKA_DERIVE, Kind::Bool}, {CKA_EXTRACTABLE, Kind::Bool}, {CKA_LOCAL, Kind::Bool},
    {CKA_NEVER_EXTRACTABLE, Kind::Bool}, {CKA_ALWAYS_SENSITIVE, Kind::Bool},
    {CKA_MODIFIABLE, Kind::Bool}, {CKA_START_DATE, Kind::Date}, {CKA_END_DATE, Kind::Date},
    {CKA_LABEL, Kind::Bytes}, {CKA_APPLICATION, Kind::Bytes}, {CKA_VALUE, Kind::Bytes},
    {CKA_ISSUER, Kind::Bytes}, {CKA_SERIAL_NUMBER, Kind::Bytes}, {CKA_SUBJECT, Kind::Bytes},
    {CKA_ID, Kind::Bytes}, {CKA_MODULUS, Kind::Bytes}, {CKA_PUBLIC_EXPONENT, Kind::Bytes},
    {CKA_PRIVATE_EXPONENT, Kind::Bytes}, {CKA_PRIME_1, Kind::Bytes}, {CKA_PRIME_2, Kind::Bytes},
    {CKA_EXPONENT_1, Kind::Bytes}, {CKA_EXPONENT_2, Kind::Bytes}, {CKA_COEFFICIENT, Kind::Bytes},
};

// The values are valid in form only: 8 bytes for a number, one byte for a boolean, 8 digits for a
// date and a non-empty string for the rest, since an empty one is refused. With form out of the
// way, a refusal in the tests below comes from the type, the class or the opcode.
Value ValidValue(CK_ATTRIBUTE_TYPE type, Kind kind) {
  switch (kind) {
    case Kind::ULong: return ULong(type, 0);
    case Kind::Bool: return Bool(type, true);
    case Kind::Date: return Bytes(type, "20240131");
    case Kind::Bytes: break;
  }
  return Bytes(type, "xyz");
}

bool Contains(const std::vector<CK_ATTRIBUTE_TYPE> &list, CK_ATTRIBUTE_TYPE t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

TEST(TokenAttributeCheck, ValidationRulesPerType) {
  CK_BYTE two = 2, one = 1, zero = 0;
  CK_ULONG ul = 1;
  // Passed with length 4, this checks that a CK_ULONG attribute is not widened from a 32-bit
  // integer.
  uint32_t u32 = 1;
  // One array serves both date cases: length 7 is refused and length 8 accepted.
  CK_BYTE date[8] = {'2', '0', '2', '4', '0', '1', '3', '1'};
  // One case pairs this 3-byte array with a length just above TNDCKI_MAX_VALUE_LEN, so the check
  // has to refuse on the length alone, without reading the bytes.
  CK_BYTE text[3] = {'a', 'b', 'c'};
  struct Case {
    CK_ATTRIBUTE attr;
    CK_RV expected;
    const char *reason;
  } cases[] = {
      {{CKA_LABEL, text, 0}, CKR_ATTRIBUTE_VALUE_INVALID, "empty byte array"},
      {{CKA_LABEL, nullptr, 3}, CKR_ATTRIBUTE_VALUE_INVALID, "null byte array"},
      {{CKA_LABEL, text, 3}, CKR_OK, "byte array"},
      {{CKA_COEFFICIENT, text, TNDCKI_MAX_VALUE_LEN + 1}, CKR_ATTRIBUTE_VALUE_INVALID,
       "longer than the files' 32-bit lengths"},
      {{CKA_TOKEN, &two, 1}, CKR_ATTRIBUTE_VALUE_INVALID, "boolean byte 2"},
      {{CKA_TOKEN, &one, 2}, CKR_ATTRIBUTE_VALUE_INVALID, "boolean of 2 bytes"},
      {{CKA_TOKEN, nullptr, 1}, CKR_ATTRIBUTE_VALUE_INVALID, "null boolean"},
      {{CKA_MODIFIABLE, &zero, 1}, CKR_OK, "boolean false"},
      {{CKA_NEVER_EXTRACTABLE, &one, 1}, CKR_OK, "boolean true"},
      {{CKA_CLASS, &u32, 4}, CKR_ATTRIBUTE_VALUE_INVALID, "CK_ULONG of 4 bytes"},
      {{CKA_CLASS, &ul, sizeof ul}, CKR_OK, "CK_ULONG of sizeof(CK_ULONG) bytes"},
      {{CKA_MODULUS_BITS, &ul, sizeof ul}, CKR_OK, "modulus bits"},
      {{CKA_KEY_TYPE, nullptr, sizeof ul}, CKR_ATTRIBUTE_VALUE_INVALID, "null CK_ULONG"},
      {{CKA_START_DATE, date, 7}, CKR_ATTRIBUTE_VALUE_INVALID, "short date"},
      {{CKA_END_DATE, date, 8}, CKR_OK, "date"},
      {{CKA_VENDOR_DEFINED, text, 3}, CKR_ATTRIBUTE_TYPE_INVALID, "vendor defined"},
      {{CKA_VALUE_LEN, &ul, sizeof ul}, CKR_ATTRIBUTE_TYPE_INVALID, "secret-key attribute"},
  };
  // The check sees only the attribute, with no object or opcode, so these rules hold for every
  // class alike.
  for (const Case &c : cases) EXPECT_EQ(TNDCKICheckAttribute(&c.attr), c.expected) << c.reason;
}

TEST(TokenSetAttribute, ReadOnlyPerOpcode) {
  const std::vector<CK_ATTRIBUTE_TYPE> keyParts = {
      CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
      CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
  // These may not appear even in a creation template. The other key parts may, which is how a
  // key's modulus and exponents get in.
  std::vector<CK_ATTRIBUTE_TYPE> create = {CKA_MODULUS_BITS, CKA_LOCAL, CKA_NEVER_EXTRACTABLE,
                                           CKA_ALWAYS_SENSITIVE};
  std::vector<CK_ATTRIBUTE_TYPE> copy = {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_LOCAL,
                                         CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE};
  // After creation the key material is fixed, so a copy template may not replace it.
  // CKA_MODULUS_BITS comes in through this list too.
  copy.insert(copy.end(), keyParts.begin(), keyParts.end());
  // Setting refuses everything that copying refuses and three more: a copy may still choose its
  // own CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE, while an existing object may not change them.
  std::vector<CK_ATTRIBUTE_TYPE> set = copy;
  set.insert(set.end(), {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE});
  struct Case {
    CK_ULONG opcode;
    // The cases point at the local vectors above, so the vectors must be complete before this
    // table is used.
    const std::vector<CK_ATTRIBUTE_TYPE> *readOnly;
  } cases[] = {{TNDCKI_OP_CREATE, &create}, {TNDCKI_OP_COPY, &copy}, {TNDCKI_OP_SET, &set}};

  for (const Case &c : cases) {
    // The class constants serve as consecutive numbers from 0, so counting up to
    // TNDCKI_CLASS_COUNT visits each class.
    for (CK_OBJECT_CLASS cls = 0; cls < TNDCKI_CLASS_COUNT; ++cls) {
      for (const auto &[type, kind] : kAllTypes) {
        // A fresh record for each attribute keeps an accepted value from influencing the answer
        // for the next one.
        Record rec(cls);
        // FALSE: a private key's one-way CKA_EXTRACTABLE would refuse TRUE itself.
        Value v = kind == Kind::Bool ? Bool(type, false) : ValidValue(type, kind);
        // The lists apply whatever the class: CKA_MODULUS is expected to be read-only under a copy
        // even for a data object, which has no modulus. The one class-specific addition is a
        // certificate's value and subject, fixed once the object exists but still open to a copy
        // template.
        bool readOnly = Contains(*c.readOnly, type) ||
                        (c.opcode == TNDCKI_OP_SET && cls == CKO_CERTIFICATE &&
                         (type == CKA_VALUE || type == CKA_SUBJECT));
        CK_RV rv = TNDCKISetAttribute(rec.ptr, cls, &v.attr, c.opcode);
        // In the other branch only "not read-only" is checked, because a class may still refuse
        // the type as one it doesn't have. The exact answers per class are tested with ClassRules.
        if (readOnly)
          EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY) << "op " << c.opcode << " class " << cls
                                                 << " type 0x" << std::hex << type;
        else
          EXPECT_NE(rv, CKR_ATTRIBUTE_READ_ONLY) << "op " << c.opcode << " class " << cls
                                                 << " type 0x" << std::hex << type;
      }
    }
  }
  Record rec(CKO_DATA);
  Value label = Bytes(CKA_LABEL, "a");
  // A class number outside the known ones, and then an unknown opcode, must end in an error and
  // not fall into some class's setter.
  EXPECT_EQ(TNDCKISetAttribute(rec.ptr, 4, &label.attr, TNDCKI_OP_CREATE), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TNDCKISetAttribute(rec.ptr, CKO_DATA, &label.attr, 3), CKR_FUNCTION_FAILED);
}

// What each class's setter takes and its getter answers.
struct ClassRules {
  CK_OBJECT_CLASS cls;
  // Types the class setter accepts under TNDCKI_OP_CREATE when it is called directly.
  std::vector<CK_ATTRIBUTE_TYPE> settable;
  // Every settable type is also readable. The extra ones, such as CKA_CLASS, CKA_LOCAL or a public
  // key's CKA_MODULUS_BITS, can be read but not set by a template.
  std::vector<CK_ATTRIBUTE_TYPE> readable;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new attribute type needs an entry in kAllTypes as well, because the tests loop
// over that list.
const std::vector<ClassRules> &AllClassRules() {
  static const std::vector<ClassRules> rules = {
      {CKO_DATA,
       {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE},
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE}},
      {CKO_CERTIFICATE,
       {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_ISSUER,
        CKA_SERIAL_NUMBER, CKA_VALUE},
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_CERTIFICATE_TYPE,
        CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE}},
      {CKO_PUBLIC_KEY,
       {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_ENCRYPT,
        CKA_WRAP, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE,
        CKA_MODULUS, CKA_PUBLIC_EXPONENT},
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
        CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_LOCAL, CKA_SUBJECT, CKA_ENCRYPT, CKA_WRAP,
        CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}},
      {CKO_PRIVATE_KEY,
       {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_SENSITIVE,
        CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE, CKA_EXTRACTABLE,
        CKA_START_DATE, CKA_END_DATE, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
        CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT},
       {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
        CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_LOCAL, CKA_SUBJECT, CKA_SENSITIVE,
        CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_EXTRACTABLE,
        CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_MODULUS, CKA_PUBLIC_EXPONENT,
        CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
        CKA_COEFFICIENT}},
  };
  return rules;
}

// This calls the class setter itself and so skips the read-only check of TNDCKISetAttribute. The
// answers differ: CKA_LOCAL in a creation is CKR_ATTRIBUTE_READ_ONLY through the dispatcher, but
// CKR_ATTRIBUTE_TYPE_INVALID here.
CK_RV SetByClass(Record &rec, const CK_ATTRIBUTE *attr, CK_ULONG opcode) {
  switch (rec.cls) {
    case CKO_DATA: return TNDCKISetDataAttribute(rec.As<TNDCKI_DATA>(), attr, opcode);
    case CKO_CERTIFICATE: return TNDCKISetCertAttribute(rec.As<TNDCKI_X509CERT>(), attr, opcode);
    case CKO_PUBLIC_KEY:
      return TNDCKISetPublicKeyAttribute(rec.As<TNDCKI_RSAPUBLICKEY>(), attr, opcode);
    default: return TNDCKISetPrivateKeyAttribute(rec.As<TNDCKI_RSAPRIVKEY>(), attr, opcode);
  }
}

// The counterpart of SetByClass for reading, used to test the getters apart from the dispatch in
// TNDCKIGetAttribute.
CK_RV GetByClass(Record &rec, CK_ATTRIBUTE *attr) {
  switch (rec.cls) {
    case CKO_DATA: return TNDCKIGetDataAttribute(rec.As<TNDCKI_DATA>(), attr);
    case CKO_CERTIFICATE: return TNDCKIGetCertAttribute(rec.As<TNDCKI_X509CERT>(), attr);
    case CKO_PUBLIC_KEY: return TNDCKIGetPublicKeyAttribute(rec.As<TNDCKI_RSAPUBLICKEY>(), attr);
    default: return TNDCKIGetPrivateKeyAttribute(rec.As<TNDCKI_RSAPRIVKEY>(), attr);
  }
}

TEST(TokenSetAttribute, SettersTakeTheirClassesAttributesOnly) {
  for (const ClassRules &rules : AllClassRules()) {
    for (const auto &[type, kind] : kAllTypes) {
      Record rec(rules.cls);
      Value v = ValidValue(type, kind);
      CK_RV expected = Contains(rules.settable, type) ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID;
      EXPECT_EQ(SetByClass(rec, &v.attr, TNDCKI_OP_CREATE), expected)
          << "class " << rules.cls << " type 0x" << std::hex << type;
    }
    Record rec(rules.cls);
    // The byte 7 is neither 0 nor 1. The class setter must refuse it by itself, without relying on
    // its caller to validate, and must leave the token bit clear.
    CK_BYTE bad = 7;
    CK_ATTRIBUTE token = {CKA_TOKEN, &bad, 1};
    EXPECT_EQ(SetByClass(rec, &token, TNDCKI_OP_CREATE), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(rec.Flags() & TNDCKI_FLAG_TOKEN, 0u);
  }
}

TEST(TokenGetAttribute, GettersAnswerTheirClassesAttributesOnly) {
  for (const ClassRules &rules : AllClassRules()) {
    Record rec(rules.cls);
    rec.SetFlags(rec.Flags() | TNDCKI_FLAG_EXTRACTABLE);  // secret parts readable
    for (const auto &[type, kind] : kAllTypes) {
      // A null pointer asks only for the length. The 99 matches no real answer, so it shows
      // whether the getter wrote the length.
      CK_ATTRIBUTE attr = {type, nullptr, 99};
      bool readable = Contains(rules.readable, type);
      CK_RV rv = GetByClass(rec, &attr);
      EXPECT_EQ(rv, readable ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID)
          << "class " << rules.cls << " type 0x" << std::hex << type;
      // Nothing was set on this record, yet a date still reports its fixed 8 bytes, while an
      // absent byte string succeeds with length 0. A refused type must leave the 99 in place.
      CK_ULONG expectedLen = !readable            ? 99
                             : kind == Kind::ULong ? sizeof(CK_ULONG)
                             : kind == Kind::Bool  ? 1
                             : kind == Kind::Date  ? 8
                                                   : 0;  // absent byte string
      EXPECT_EQ(attr.ulValueLen, expectedLen) << "class " << rules.cls << " type 0x" << std::hex
                                              << type;
    }
    CK_ATTRIBUTE attr = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(TNDCKIGetAttribute(rec.ptr, 4, &attr), CKR_FUNCTION_FAILED);
  }
}

TEST(TokenGetAttribute, TwoCallProtocol) {
  Record cert(CKO_CERTIFICATE);
  Value value = Bytes(CKA_VALUE, "certificate");
  ASSERT_EQ(TNDCKISetAttribute(cert.ptr, CKO_CERTIFICATE, &value.attr, TNDCKI_OP_CREATE), CKR_OK);

  // First call: with a null pointer the getter reports the size, 11 for "certificate", and copies
  // nothing.
  CK_ATTRIBUTE query = {CKA_VALUE, nullptr, 0};
  EXPECT_EQ(TNDCKIGetAttribute(cert.ptr, CKO_CERTIFICATE, &query), CKR_OK);
  EXPECT_EQ(query.ulValueLen, 11u);

  // The filler 0xEE does not occur in the value, so a partial copy would show.
  std::vector<CK_BYTE> buf(11, 0xEE);
  // One byte too few. The call fails but still reports the 11 bytes needed, so the caller can
  // retry with a larger buffer.
  CK_ATTRIBUTE shortBuf = {CKA_VALUE, buf.data(), 10};
  EXPECT_EQ(TNDCKIGetAttribute(cert.ptr, CKO_CERTIFICATE, &shortBuf), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortBuf.ulValueLen, 11u);
  EXPECT_EQ(buf[0], 0xEE) << "nothing copied into a short buffer";

  CK_ATTRIBUTE exact = {CKA_VALUE, buf.data(), buf.size()};
  EXPECT_EQ(TNDCKIGetAttribute(cert.ptr, CKO_CERTIFICATE, &exact), CKR_OK);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "certificate");

  // CK_ULONG values are sizeof(CK_ULONG) bytes: a 4-byte buffer is too small.
  struct ClassCase {
    CK_OBJECT_CLASS cls;
  } classes[] = {{CKO_PUBLIC_KEY}, {CKO_PRIVATE_KEY}};
  for (const ClassCase &c : classes) {
    Record key(c.cls);
    uint32_t small = 0;
    CK_ATTRIBUTE four = {CKA_CLASS, &small, sizeof small};
    EXPECT_EQ(TNDCKIGetAttribute(key.ptr, c.cls, &four), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(four.ulValueLen, sizeof(CK_ULONG));
    // The 99 is no class in this test, so a getter that returned success without writing would be
    // caught.
    CK_ULONG cls = 99;
    CK_ATTRIBUTE full = {CKA_CLASS, &cls, sizeof cls};
    EXPECT_EQ(TNDCKIGetAttribute(key.ptr, c.cls, &full), CKR_OK);
    EXPECT_EQ(cls, c.cls);
  }

  // A refused attribute keeps the caller's length.
  CK_ATTRIBUTE unknown = {CKA_MODULUS, buf.data(), 5};
  // The length 5 is not what causes the refusal: a certificate has no modulus, so the type is
  // rejected and the length is left untouched.
  EXPECT_EQ(TNDCKIGetAttribute(cert.ptr, CKO_CERTIFICATE, &unknown), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(unknown.ulValueLen, 5u);
}

TEST(TokenAttributes, ApplicationTextAndLastValueWins) {
  Record data(CKO_DATA);
  Value first = Bytes(CKA_APPLICATION, "first application");
  Value abc = Bytes(CKA_APPLICATION, "abc");
  ASSERT_EQ(TNDCKISetAttribute(data.ptr, CKO_DATA, &first.attr, TNDCKI_OP_CREATE), CKR_OK);
  // The second value is shorter than the first, so leftovers of "first application" would show up
  // in the length or the text.
  ASSERT_EQ(TNDCKISetAttribute(data.ptr, CKO_DATA, &abc.attr, TNDCKI_OP_CREATE), CKR_OK);

  CK_BYTE out[8] = {};
  CK_ATTRIBUTE read = {CKA_APPLICATION, out, sizeof out};
  ASSERT_EQ(TNDCKIGetAttribute(data.ptr, CKO_DATA, &read), CKR_OK);
  // The application text is read back with its terminating zero: 3 characters plus 1 gives 4,
  // although the template passed only 3 bytes.
  ASSERT_EQ(read.ulValueLen, 4u);
  EXPECT_EQ(std::memcmp(out, "abc\0", 4), 0);

  // The text ends at the first zero byte.
  Value embedded(CKA_APPLICATION, {'x', 0, 'y'});
  ASSERT_EQ(TNDCKISetAttribute(data.ptr, CKO_DATA, &embedded.attr, TNDCKI_OP_CREATE), CKR_OK);
  CK_ATTRIBUTE len = {CKA_APPLICATION, nullptr, 0};
  ASSERT_EQ(TNDCKIGetAttribute(data.ptr, CKO_DATA, &len), CKR_OK);
  // From the bytes x, 0, y only "x" is kept; with its terminator that makes 2, and the y is lost.
  EXPECT_EQ(len.ulValueLen, 2u);

  Record empty(CKO_DATA);
  CK_ATTRIBUTE absent = {CKA_APPLICATION, nullptr, 7};
  ASSERT_EQ(TNDCKIGetAttribute(empty.ptr, CKO_DATA, &absent), CKR_OK);
  // An application that was never set has length 0, not 1 for a lone terminator. The starting 7
  // proves that the length is written.
  EXPECT_EQ(absent.ulValueLen, 0u);
}

TEST(TokenAttributes, KeyDatesAndModulusBits) {
  for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    Record key(cls);
    Value start = Bytes(CKA_START_DATE, "20240101");
    Value end = Bytes(CKA_END_DATE, "20341231");
    ASSERT_EQ(TNDCKISetAttribute(key.ptr, cls, &start.attr, TNDCKI_OP_CREATE), CKR_OK);
    ASSERT_EQ(TNDCKISetAttribute(key.ptr, cls, &end.attr, TNDCKI_OP_CREATE), CKR_OK);
    char out[8];
    CK_ATTRIBUTE readStart = {CKA_START_DATE, out, 8};
    ASSERT_EQ(TNDCKIGetAttribute(key.ptr, cls, &readStart), CKR_OK);
    // The date fills all 8 bytes and has no terminator, so the string needs the explicit length.
    EXPECT_EQ(std::string(out, 8), "20240101");
    CK_ATTRIBUTE readEnd = {CKA_END_DATE, out, 8};
    ASSERT_EQ(TNDCKIGetAttribute(key.ptr, cls, &readEnd), CKR_OK);
    EXPECT_EQ(std::string(out, 8), "20341231");
  }

  Record pub(CKO_PUBLIC_KEY);
  Value bits = ULong(CKA_MODULUS_BITS, 512);
  EXPECT_EQ(TNDCKISetAttribute(pub.ptr, CKO_PUBLIC_KEY, &bits.attr, TNDCKI_OP_CREATE),
            CKR_ATTRIBUTE_READ_ONLY);
  CK_ULONG n = 99;
  CK_ATTRIBUTE read = {CKA_MODULUS_BITS, &n, sizeof n};
  ASSERT_EQ(TNDCKIGetAttribute(pub.ptr, CKO_PUBLIC_KEY, &read), CKR_OK);
  EXPECT_EQ(n, 0u);
  // The getter returns this field as it stands: no modulus has been set here, and 1024 still comes
  // back. Code that fills in a modulus therefore has to maintain modulusBits itself.
  pub.As<TNDCKI_RSAPUBLICKEY>()->modulusBits = 1024;
  ASSERT_EQ(TNDCKIGetAttribute(pub.ptr, CKO_PUBLIC_KEY, &read), CKR_OK);
  EXPECT_EQ(n, 1024u);
}

TEST(TokenAttributes, PrivateKeyFlagsAndSensitiveParts) {
  // These are the parts hidden by the sensitivity rules. The modulus and the public exponent are
  // not among them.
  const CK_ATTRIBUTE_TYPE parts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                     CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
  // Asks for the length only, starting from 42, so that the caller can tell whether a refusal left
  // the length alone.
  auto readPart = [](Record &key, CK_ATTRIBUTE_TYPE type, CK_ULONG *len) {
    CK_ATTRIBUTE a = {type, nullptr, 42};
    CK_RV rv = TNDCKIGetAttribute(key.ptr, CKO_PRIVATE_KEY, &a);
    *len = a.ulValueLen;
    return rv;
  };

  // Default flags: the secret parts are hidden, the caller's length kept.
  Record hidden(CKO_PRIVATE_KEY);
  // The literal pins the default flags, so a changed default shows up here and not only in its
  // effects.
  EXPECT_EQ(hidden.Flags(), 0xC06u);
  for (CK_ATTRIBUTE_TYPE t : parts) {
    Value v = Bytes(t, "secret");
    // Hiding affects reading only; a creation template can still store the secret parts.
    ASSERT_EQ(TNDCKISetAttribute(hidden.ptr, CKO_PRIVATE_KEY, &v.attr, TNDCKI_OP_CREATE), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(readPart(hidden, t, &len), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(len, 42u);
  }

  // CKA_PRIVATE FALSE leaves the key private.
  Value notPrivate = Bool(CKA_PRIVATE, false);
  // The request is answered with CKR_OK although it has no effect, so a caller learns the result
  // only by reading the attribute back.
  EXPECT_EQ(TNDCKISetAttribute(hidden.ptr, CKO_PRIVATE_KEY, &notPrivate.attr, TNDCKI_OP_CREATE),
            CKR_OK);
  EXPECT_TRUE(hidden.Flags() & TNDCKI_FLAG_PRIVATE);

  // Extractable and not sensitive: readable; one-way afterwards.
  Record open(CKO_PRIVATE_KEY);
  Value extractable = Bool(CKA_EXTRACTABLE, true), unextractable = Bool(CKA_EXTRACTABLE, false);
  Value sensitive = Bool(CKA_SENSITIVE, true), insensitive = Bool(CKA_SENSITIVE, false);
  Value prime = Bytes(CKA_PRIME_1, "p1");
  // This has to use the create opcode: on a key that is not extractable, setting CKA_EXTRACTABLE
  // to TRUE with the set or copy opcode is refused.
  ASSERT_EQ(TNDCKISetAttribute(open.ptr, CKO_PRIVATE_KEY, &extractable.attr, TNDCKI_OP_CREATE), CKR_OK);
  ASSERT_EQ(TNDCKISetAttribute(open.ptr, CKO_PRIVATE_KEY, &insensitive.attr, TNDCKI_OP_CREATE), CKR_OK);
  ASSERT_EQ(TNDCKISetAttribute(open.ptr, CKO_PRIVATE_KEY, &prime.attr, TNDCKI_OP_CREATE), CKR_OK);
  CK_ULONG len = 0;
  EXPECT_EQ(readPart(open, CKA_PRIME_1, &len), CKR_OK);
  EXPECT_EQ(len, 2u);

  struct Step {
    // The steps run in order on the same key, each starting from the bits the previous one left,
    // so inserting or moving a row changes what the later rows must expect.
    const CK_ATTRIBUTE *attr;
    CK_ULONG opcode;
    CK_RV expected;
    // Each holds either 0 or the flag's own mask, because it is compared with the masked flags and
    // not with a boolean.
    uint32_t sensitive, extractable;  // bits afterwards
  } steps[] = {
      {&unextractable.attr, TNDCKI_OP_SET, CKR_OK, 0, 0},
      {&extractable.attr, TNDCKI_OP_SET, CKR_ATTRIBUTE_READ_ONLY, 0, 0},
      {&extractable.attr, TNDCKI_OP_COPY, CKR_ATTRIBUTE_READ_ONLY, 0, 0},
      {&unextractable.attr, TNDCKI_OP_SET, CKR_OK, 0, 0},
      {&sensitive.attr, TNDCKI_OP_SET, CKR_OK, TNDCKI_FLAG_SENSITIVE, 0},
      {&insensitive.attr, TNDCKI_OP_SET, CKR_ATTRIBUTE_READ_ONLY, TNDCKI_FLAG_SENSITIVE, 0},
      {&insensitive.attr, TNDCKI_OP_COPY, CKR_ATTRIBUTE_READ_ONLY, TNDCKI_FLAG_SENSITIVE, 0},
      {&sensitive.attr, TNDCKI_OP_SET, CKR_OK, TNDCKI_FLAG_SENSITIVE, 0},
      // A creation template may still undo its own earlier values.
      {&insensitive.attr, TNDCKI_OP_CREATE, CKR_OK, 0, 0},
      {&extractable.attr, TNDCKI_OP_CREATE, CKR_OK, 0, TNDCKI_FLAG_EXTRACTABLE},
  };
  for (const Step &s : steps) {
    // The private-key setter is called directly, so the one-way rules must be enforced there.
    // Repeating the current value is accepted; only the step back, to extractable or to not
    // sensitive, is refused.
    EXPECT_EQ(TNDCKISetPrivateKeyAttribute(open.As<TNDCKI_RSAPRIVKEY>(), s.attr, s.opcode),
              s.expected);
    EXPECT_EQ(open.Flags() & TNDCKI_FLAG_SENSITIVE, s.sensitive);
    EXPECT_EQ(open.Flags() & TNDCKI_FLAG_EXTRACTABLE, s.extractable);
  }
  // The last two steps made the key extractable and not sensitive again. The prime stored earlier
  // is readable once more, so hiding depends on the current bits and never erased the value.
  EXPECT_EQ(readPart(open, CKA_PRIME_1, &len), CKR_OK);
}

TEST(TokenAttributes, RefusedSetterChangesNothing) {
  Record key(CKO_PRIVATE_KEY);
  Value label = Bytes(CKA_LABEL, "old");
  ASSERT_EQ(TNDCKISetAttribute(key.ptr, CKO_PRIVATE_KEY, &label.attr, TNDCKI_OP_CREATE), CKR_OK);
  // Keeping the address, not just the text, lets the test tell an untouched buffer from one that
  // was freed and rebuilt.
  CK_BYTE *before = key.As<TNDCKI_RSAPRIVKEY>()->label.data;

  Value longer = Bytes(CKA_LABEL, "new label");
  {
    // The first allocation inside the block fails. This works only if the setter obtains the new
    // buffer before it releases the old one; the other order would lose the label.
    AllocationFailure fail(0);
    EXPECT_EQ(TNDCKISetAttribute(key.ptr, CKO_PRIVATE_KEY, &longer.attr, TNDCKI_OP_CREATE),
              CKR_HOST_MEMORY);
  }
  const TNDCKI_BYTES &now = key.As<TNDCKI_RSAPRIVKEY>()->label;
  EXPECT_EQ(now.data, before);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(now.data), now.len), "old");

  // The pointer is valid and only the length is 0, so it is the empty value that gets refused,
  // again before the old label is touched.
  CK_ATTRIBUTE empty = {CKA_LABEL, longer.bytes.data(), 0};
  EXPECT_EQ(TNDCKISetAttribute(key.ptr, CKO_PRIVATE_KEY, &empty, TNDCKI_OP_CREATE),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(key.As<TNDCKI_RSAPRIVKEY>()->label.data, before);
}

TEST(TokenCheckTemplate, CompletenessPerClass) {
  Value subject = Bytes(CKA_SUBJECT, "s"), value = Bytes(CKA_VALUE, "v");
  Value modulus = Bytes(CKA_MODULUS, "m"), pubExp = Bytes(CKA_PUBLIC_EXPONENT, "e");
  Value privExp = Bytes(CKA_PRIVATE_EXPONENT, "d");
  struct Case {
    CK_OBJECT_CLASS cls;
    // Pointers to the Value objects above, applied in this order before the template is checked.
    std::vector<const Value *> attrs;
    // Set straight in the flags, because CKA_LOCAL is read-only for templates.
    bool local;
    CK_RV expected;
    const char *reason;
  } cases[] = {
      {CKO_DATA, {}, false, CKR_OK, "data needs nothing"},
      {CKO_CERTIFICATE, {&subject}, false, CKR_TEMPLATE_INCOMPLETE, "certificate without value"},
      {CKO_CERTIFICATE, {&value}, false, CKR_TEMPLATE_INCOMPLETE, "certificate without subject"},
      {CKO_CERTIFICATE, {&subject, &value}, false, CKR_OK, "certificate"},
      {CKO_PUBLIC_KEY, {&modulus}, false, CKR_TEMPLATE_INCOMPLETE, "no public exponent"},
      {CKO_PUBLIC_KEY, {&modulus, &pubExp}, false, CKR_OK, "public key"},
      {CKO_PUBLIC_KEY, {&modulus, &pubExp}, true, CKR_TEMPLATE_INCONSISTENT, "local public key"},
      {CKO_PRIVATE_KEY, {&modulus, &pubExp}, false, CKR_TEMPLATE_INCOMPLETE, "no private exponent"},
      {CKO_PRIVATE_KEY, {&modulus, &privExp}, false, CKR_OK, "private key"},
      {CKO_PRIVATE_KEY, {}, true, CKR_TEMPLATE_INCONSISTENT, "local private key"},
  };
  for (const Case &c : cases) {
    Record rec(c.cls);
    for (const Value *v : c.attrs)
      ASSERT_EQ(TNDCKISetAttribute(rec.ptr, c.cls, &v->attr, TNDCKI_OP_CREATE), CKR_OK);
    if (c.local) rec.SetFlags(rec.Flags() | TNDCKI_FLAG_LOCAL);
    // The local flag is judged before completeness: the local private key with no attributes at
    // all is expected to be inconsistent, not incomplete. A private key needs its modulus and
    // private exponent, but not the public exponent.
    EXPECT_EQ(TNDCKICheckTemplate(rec.ptr, c.cls), c.expected) << c.reason;
  }
}

// A private key with every field set, and a key object.
void FillPrivateKey(Record &key) {
  for (const auto &[type, kind] : kAllTypes) {
    // Adding the type number makes each byte string different, for example "v258" for CKA_ID
    // (0x102), so fields mixed up by a copy would be noticed. Results are ignored because the list
    // also holds types a private key refuses, such as CKA_ISSUER.
    Value v = kind == Kind::Bytes ? Bytes(type, "v" + std::to_string(type)) : ValidValue(type, kind);
    (void)TNDCKISetPrivateKeyAttribute(key.As<TNDCKI_RSAPRIVKEY>(), &v.attr, TNDCKI_OP_CREATE);
  }
  // ValidValue gave both dates the same text, so the end date is changed to tell them apart.
  Value end = Bytes(CKA_END_DATE, "20991231");
  // A failed ASSERT here leaves only this helper, not the calling test, and needs the helper to
  // return void.
  ASSERT_EQ(TNDCKISetPrivateKeyAttribute(key.As<TNDCKI_RSAPRIVKEY>(), &end.attr, TNDCKI_OP_CREATE),
            CKR_OK);
  // A non-zero handle lets the copy test see that the handle is not carried over.
  key.As<TNDCKI_RSAPRIVKEY>()->handle = 7;
}

TEST(TokenCopyObject, DeepCopyOfEveryClass) {
  // Data with an application text, public key with bits and dates, private key.
  Record data(CKO_DATA);
  Value app = Bytes(CKA_APPLICATION, "app"), dv = Bytes(CKA_VALUE, "value");
  ASSERT_EQ(TNDCKISetAttribute(data.ptr, CKO_DATA, &app.attr, TNDCKI_OP_CREATE), CKR_OK);
  ASSERT_EQ(TNDCKISetAttribute(data.ptr, CKO_DATA, &dv.attr, TNDCKI_OP_CREATE), CKR_OK);
  Record copy(CKO_DATA);
  ASSERT_EQ(TNDCKICopyObject(copy.ptr, data.ptr, CKO_DATA), CKR_OK);
  EXPECT_STREQ(copy.As<TNDCKI_DATA>()->application, "app");
  // Equal text at a different address means the copy owns its own buffer. A shared pointer would
  // be freed twice when both records are destroyed.
  EXPECT_NE(copy.As<TNDCKI_DATA>()->application, data.As<TNDCKI_DATA>()->application);
  EXPECT_NE(copy.As<TNDCKI_DATA>()->value.data, data.As<TNDCKI_DATA>()->value.data);
  EXPECT_EQ(copy.Flags(), data.Flags());

  Record pub(CKO_PUBLIC_KEY);
  Value start = Bytes(CKA_START_DATE, "20200202"), mod = Bytes(CKA_MODULUS, "modulus");
  ASSERT_EQ(TNDCKISetAttribute(pub.ptr, CKO_PUBLIC_KEY, &start.attr, TNDCKI_OP_CREATE), CKR_OK);
  ASSERT_EQ(TNDCKISetAttribute(pub.ptr, CKO_PUBLIC_KEY, &mod.attr, TNDCKI_OP_CREATE), CKR_OK);
  // Written directly, since no template can set it: the 7 bytes of "modulus" make 56 bits.
  pub.As<TNDCKI_RSAPUBLICKEY>()->modulusBits = 56;
  pub.As<TNDCKI_RSAPUBLICKEY>()->handle = 3;
  Record pubCopy(CKO_PUBLIC_KEY);
  ASSERT_EQ(TNDCKICopyObject(pubCopy.ptr, pub.ptr, CKO_PUBLIC_KEY), CKR_OK);
  const auto *pc = pubCopy.As<TNDCKI_RSAPUBLICKEY>();
  EXPECT_EQ(pc->handle, 0u);
  EXPECT_EQ(pc->modulusBits, 56u);
  EXPECT_EQ(std::memcmp(pc->startDate, "20200202", 8), 0);
  ASSERT_EQ(pc->modulus.len, 7u);
  EXPECT_NE(pc->modulus.data, pub.As<TNDCKI_RSAPUBLICKEY>()->modulus.data);

  // Every attribute of a private key reads back the same from the copy; the
  // source is released first, so the copy shares nothing with it.
  auto src = std::make_unique<Record>(CKO_PRIVATE_KEY);
  FillPrivateKey(*src);
  // FillPrivateKey sets every boolean to TRUE, CKA_SENSITIVE included. Without clearing that bit
  // the secret parts would be refused on both sides and compare equal as empty buffers.
  src->SetFlags((src->Flags() | TNDCKI_FLAG_EXTRACTABLE) & ~TNDCKI_FLAG_SENSITIVE);
  std::vector<std::vector<CK_BYTE>> expected;
  for (const auto &[type, kind] : kAllTypes) {
    std::vector<CK_BYTE> buf(64);
    CK_ATTRIBUTE a = {type, buf.data(), buf.size()};
    // The 64-byte buffer is larger than any value set here and is cut to the reported length. A
    // refused type is stored as an empty buffer, which keeps expected in step with kAllTypes.
    if (TNDCKIGetAttribute(src->ptr, CKO_PRIVATE_KEY, &a) == CKR_OK) buf.resize(a.ulValueLen);
    else buf.clear();
    expected.push_back(buf);
  }
  Record keyCopy(CKO_PRIVATE_KEY);
  ASSERT_EQ(TNDCKICopyObject(keyCopy.ptr, src->ptr, CKO_PRIVATE_KEY), CKR_OK);
  src.reset();
  EXPECT_EQ(keyCopy.As<TNDCKI_RSAPRIVKEY>()->handle, 0u);
  EXPECT_EQ(keyCopy.As<TNDCKI_RSAPRIVKEY>()->keyObject, nullptr);
  // The same index serves both lists, because expected was filled in the order of kAllTypes.
  for (size_t i = 0; i < kAllTypes.size(); ++i) {
    std::vector<CK_BYTE> buf(64);
    CK_ATTRIBUTE a = {kAllTypes[i].first, buf.data(), buf.size()};
    if (TNDCKIGetAttribute(keyCopy.ptr, CKO_PRIVATE_KEY, &a) == CKR_OK) buf.resize(a.ulValueLen);
    else buf.clear();
    EXPECT_EQ(buf, expected[i]) << "type 0x" << std::hex << kAllTypes[i].first;
  }
}

TEST(TokenCopyObject, MemoryFailureLeavesTheCopyEmpty) {
  Record src(CKO_PRIVATE_KEY);
  FillPrivateKey(src);
  // Each round allows one more allocation, so the copy fails at its first, second, third
  // allocation and so on until it succeeds. That visits each failure point without the test
  // knowing how many there are.
  for (long allowed = 0;; ++allowed) {
    Record dst(CKO_PRIVATE_KEY);
    CK_RV rv;
    {
      // The limit covers the copy alone; dst is built before it starts, and the checks run after
      // it has ended.
      AllocationFailure fail(allowed);
      rv = TNDCKICopyObject(dst.ptr, src.ptr, CKO_PRIVATE_KEY);
    }
    if (rv == CKR_OK) {
      // A private key has 11 byte strings: label, subject, id, modulus, the two exponents, two
      // primes, two CRT exponents and the coefficient. With one allocation each, a copy that
      // succeeds with 10 or fewer must have skipped or shared one.
      EXPECT_GT(allowed, 10) << "every byte string is copied";
      break;
    }
    // Any other error stops the test here, which also keeps the open-ended loop from running
    // forever.
    ASSERT_EQ(rv, CKR_HOST_MEMORY);
    std::vector<unsigned char> zero(sizeof(TNDCKI_RSAPRIVKEY), 0);
    // The whole struct is compared, flags included. Record had given dst its non-zero default
    // flags, so a failed copy must clear those too, and the destructor of dst then has to accept
    // an all-zero record.
    EXPECT_EQ(std::memcmp(dst.ptr, zero.data(), zero.size()), 0) << "after " << allowed;
  }
}

}  // namespace
