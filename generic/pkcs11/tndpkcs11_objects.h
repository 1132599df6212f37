/*
 * Object records of the software token and their attribute rules.
 *
 * Four classes, one plain record each: data objects, X.509 certificates,
 * RSA public keys and RSA private keys. The class code (CKO_DATA 0 to
 * CKO_PRIVATE_KEY 3) travels with a record's address wherever a function
 * takes "any record". Every byte string, the application text and the key
 * object belong to the record and are released with it (TNDCKIFreeObject).
 *
 * The functions here turn PKCS#11 templates into record fields and back:
 * validation of one attribute, the set dispatcher and per-class setters,
 * the per-class getters (two-call size protocol, sensitive key parts),
 * the completeness check of a new record and the deep copy.
 */
#ifndef TNDPKCS11_OBJECTS_H
#define TNDPKCS11_OBJECTS_H

#include <cstddef>
#include <cstdint>

#include "cryptokit.h"
#include "pkcs11.h"

/* ---- classes, flag word, opcodes ----------------------------------- */

/* Number of object classes; a class code at or above it is no class of ours. */
constexpr CK_OBJECT_CLASS TNDCKI_CLASS_COUNT = 4;

/* Flag word: one bit per boolean attribute. */
constexpr uint32_t TNDCKI_FLAG_TOKEN = 0x1;
constexpr uint32_t TNDCKI_FLAG_PRIVATE = 0x2;
constexpr uint32_t TNDCKI_FLAG_MODIFIABLE = 0x4;
constexpr uint32_t TNDCKI_FLAG_DERIVE = 0x8;
constexpr uint32_t TNDCKI_FLAG_LOCAL = 0x10;
constexpr uint32_t TNDCKI_FLAG_ENCRYPT = 0x20;
constexpr uint32_t TNDCKI_FLAG_VERIFY = 0x40;
constexpr uint32_t TNDCKI_FLAG_VERIFY_RECOVER = 0x80;
constexpr uint32_t TNDCKI_FLAG_WRAP = 0x100;
constexpr uint32_t TNDCKI_FLAG_SENSITIVE = 0x200;
constexpr uint32_t TNDCKI_FLAG_DECRYPT = 0x400;
constexpr uint32_t TNDCKI_FLAG_SIGN = 0x800;
constexpr uint32_t TNDCKI_FLAG_SIGN_RECOVER = 0x1000;
constexpr uint32_t TNDCKI_FLAG_UNWRAP = 0x2000;
constexpr uint32_t TNDCKI_FLAG_EXTRACTABLE = 0x4000;
constexpr uint32_t TNDCKI_FLAG_ALWAYS_SENSITIVE = 0x8000;
constexpr uint32_t TNDCKI_FLAG_NEVER_EXTRACTABLE = 0x10000;

/* Flags of a record before its creation template is applied. */
constexpr uint32_t TNDCKI_DEFAULT_FLAGS = TNDCKI_FLAG_MODIFIABLE;
constexpr uint32_t TNDCKI_DEFAULT_PRIVKEY_FLAGS =
    TNDCKI_FLAG_MODIFIABLE | TNDCKI_FLAG_PRIVATE | TNDCKI_FLAG_DECRYPT | TNDCKI_FLAG_SIGN; /* 0xC06 */

/* Opcodes of the set dispatcher. */
constexpr CK_ULONG TNDCKI_OP_CREATE = 1; /* C_CreateObject */
constexpr CK_ULONG TNDCKI_OP_COPY = 2;   /* C_CopyObject */
constexpr CK_ULONG TNDCKI_OP_SET = 4;    /* C_SetAttributeValue */

/* Longest byte-array value a record takes: lengths are 32-bit in the token
 * files, and CKA_APPLICATION is stored with one more byte. */
constexpr CK_ULONG TNDCKI_MAX_VALUE_LEN = 0xFFFFFFFEUL;

/* Length of CKA_START_DATE / CKA_END_DATE (a CK_DATE). */
constexpr size_t TNDCKI_DATE_LEN = 8;

/* ---- records ------------------------------------------------------- */

/* Byte string: absent is a null pointer and length 0. */
struct TNDCKI_BYTES {
  CK_BYTE *data;
  uint32_t len;
};

/* Every record starts with `handle` (given by the store, 0 until then) and
 * the flag word. */
struct TNDCKI_DATA {
  CK_OBJECT_HANDLE handle;
  uint32_t flags;            /* TOKEN, PRIVATE, MODIFIABLE */
  TNDCKI_BYTES label;        /* CKA_LABEL */
  char *application;         /* CKA_APPLICATION: text ending in a zero byte, or null */
  TNDCKI_BYTES value;        /* CKA_VALUE */
};

struct TNDCKI_X509CERT {
  CK_OBJECT_HANDLE handle;
  uint32_t flags;            /* TOKEN, PRIVATE, MODIFIABLE */
  TNDCKI_BYTES label;        /* CKA_LABEL */
  TNDCKI_BYTES subject;      /* CKA_SUBJECT */
  TNDCKI_BYTES id;           /* CKA_ID */
  TNDCKI_BYTES issuer;       /* CKA_ISSUER */
  TNDCKI_BYTES serialNumber; /* CKA_SERIAL_NUMBER */
  TNDCKI_BYTES value;        /* CKA_VALUE: the DER certificate */
};

struct TNDCKI_RSAPUBLICKEY {
  CK_OBJECT_HANDLE handle;
  uint32_t flags; /* TOKEN, PRIVATE, MODIFIABLE, DERIVE, LOCAL, ENCRYPT, VERIFY, VERIFY_RECOVER, WRAP */
  TNDCKI_BYTES label;                /* CKA_LABEL */
  TNDCKI_BYTES id;                   /* CKA_ID */
  CK_BYTE startDate[TNDCKI_DATE_LEN]; /* CKA_START_DATE (CK_DATE bytes) */
  CK_BYTE endDate[TNDCKI_DATE_LEN];   /* CKA_END_DATE */
  TNDCKI_BYTES subject;              /* CKA_SUBJECT */
  TNDCKI_BYTES modulus;              /* CKA_MODULUS, big-endian */
  uint32_t modulusBits;              /* CKA_MODULUS_BITS: from the token file or a copy; never computed */
  TNDCKI_BYTES publicExponent;       /* CKA_PUBLIC_EXPONENT */
};

struct TNDCKI_RSAPRIVKEY {
  CK_OBJECT_HANDLE handle;
  uint32_t flags; /* TOKEN, PRIVATE, MODIFIABLE, DERIVE, LOCAL, SENSITIVE, DECRYPT, SIGN,
                     SIGN_RECOVER, UNWRAP, EXTRACTABLE, ALWAYS_SENSITIVE, NEVER_EXTRACTABLE */
  TNDCKI_BYTES label;                /* CKA_LABEL */
  TNDCKI_BYTES id;                   /* CKA_ID */
  CK_BYTE startDate[TNDCKI_DATE_LEN]; /* CKA_START_DATE */
  CK_BYTE endDate[TNDCKI_DATE_LEN];   /* CKA_END_DATE */
  TNDCKI_BYTES subject;              /* CKA_SUBJECT */
  TNDCKI_BYTES modulus;              /* CKA_MODULUS */
  TNDCKI_BYTES privateExponent;      /* CKA_PRIVATE_EXPONENT (secret) */
  TNDCKI_BYTES publicExponent;       /* CKA_PUBLIC_EXPONENT */
  TNDCKI_BYTES prime1;               /* CKA_PRIME_1 (secret) */
  TNDCKI_BYTES prime2;               /* CKA_PRIME_2 (secret) */
  TNDCKI_BYTES exponent1;            /* CKA_EXPONENT_1 (secret) */
  TNDCKI_BYTES exponent2;            /* CKA_EXPONENT_2 (secret) */
  TNDCKI_BYTES coefficient;          /* CKA_COEFFICIENT (secret) */
  /* Not an attribute: the toolkit's RSA private key made from this record on
   * first use (TNDCKIMakePrivateKeyObject), or null; destroyed with the
   * record, never copied. */
  B_KEY_OBJ keyObject;
};

/* The field of type T at `offset` (the offsetof of its member) in a record:
 * how the per-class tables of the token reach a record's fields. */
template <typename T>
T *TNDCKIFieldAt(void *record, size_t offset) {
  return reinterpret_cast<T *>(static_cast<unsigned char *>(record) + offset);
}
template <typename T>
const T *TNDCKIFieldAt(const void *record, size_t offset) {
  return reinterpret_cast<const T *>(static_cast<const unsigned char *>(record) + offset);
}

/* ---- allocation ---------------------------------------------------- */

/* The token's allocator (the run-time library's malloc/calloc/free). Every
 * record, array and byte string of the token comes from here. */
void *TNDCKIMalloc(size_t size);
void *TNDCKICalloc(size_t count, size_t size);
void TNDCKIFree(void *block);

/* Test hook: after `count` more successful allocations every TNDCKIMalloc
 * and TNDCKICalloc fails, until called again; a negative count (the
 * default) never fails. */
void TNDCKIFailAllocationsAfter(long count);

/* Wipes the `len` bytes at block and releases it; null is nothing. */
void TNDCKIWipeAndFree(void *block, size_t len);

/* Releases a byte string and makes it absent; `secret` wipes it first. */
void TNDCKIReleaseBytes(TNDCKI_BYTES *bytes, bool secret);

/* ---- records by class ---------------------------------------------- */

/* Size of the record of a class; 0 for a class code above 3. */
size_t TNDCKIObjectRecordSize(CK_OBJECT_CLASS objClass);

/* A new cleared record of the class (handle 0, flags 0); null for an
 * unknown class or when memory runs out. Release it with TNDCKIFreeObject. */
void *TNDCKINewObject(CK_OBJECT_CLASS objClass);

/* The flag word of a new record of the class before its template is
 * applied: 0xC06 for an RSA private key, CKA_MODIFIABLE for the others. */
uint32_t TNDCKIDefaultFlags(CK_OBJECT_CLASS objClass);

/* The handle and the flag word of any record (null record or unknown class:
 * 0). */
CK_OBJECT_HANDLE TNDCKIObjectHandle(const void *record, CK_OBJECT_CLASS objClass);
void TNDCKISetObjectHandle(void *record, CK_OBJECT_CLASS objClass, CK_OBJECT_HANDLE handle);
uint32_t TNDCKIObjectFlags(const void *record, CK_OBJECT_CLASS objClass);

/* Releases what a record holds (byte strings, application text, a private
 * key's key object), each unless `keep` (a record of the same class, or
 * null) holds the same pointer, wiping a private key's secret parts; then
 * clears the record. The record itself stays allocated (TNDCKIFreeObject
 * releases it too). */
void TNDCKIReleaseObjectFields(void *record, const void *keep, CK_OBJECT_CLASS objClass);

/* ---- attribute functions ------------------------------------------- */

/* Validates one template attribute by the rule of its type: CK_ULONG
 * (exactly sizeof(CK_ULONG) bytes), CK_BBOOL (one byte 0 or 1), CK_DATE
 * (8 bytes), byte array (not empty, at most TNDCKI_MAX_VALUE_LEN); pValue
 * must not be null. CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID for a type the token
 * does not know, CKR_ATTRIBUTE_VALUE_INVALID for a value breaking its rule. */
[[nodiscard]] CK_RV TNDCKICheckAttribute(const CK_ATTRIBUTE *attr);

/*
 * Applies one attribute to a record: the read-only test of the opcode
 * (CKR_ATTRIBUTE_READ_ONLY), then the setter of the class. CKA_CLASS,
 * CKA_CERTIFICATE_TYPE and CKA_KEY_TYPE are the caller's to handle.
 * An unknown class or opcode gives CKR_FUNCTION_FAILED.
 *
 * Buffers: a byte string set here is a new buffer of exactly ulValueLen
 * bytes. The buffer it replaces is released at once (wiped when secret)
 * unless `shared` holds the same pointer: a C_SetAttributeValue working
 * copy shares its buffers with the live record and passes that record as
 * `shared`. Under TNDCKI_OP_SET with no `shared` record a replaced buffer
 * is never released, since it may belong to the live record. With
 * TNDCKI_OP_CREATE and TNDCKI_OP_COPY the record owns all its buffers.
 */
[[nodiscard]] CK_RV TNDCKISetAttribute(void *record, CK_OBJECT_CLASS objClass,
                                       const CK_ATTRIBUTE *attr, CK_ULONG opcode,
                                       const void *shared = nullptr);

/* Per-class setters: CKR_OK; CKR_ATTRIBUTE_TYPE_INVALID for a type the
 * class does not take; CKR_ATTRIBUTE_READ_ONLY for a one-way flag of a
 * private key; CKR_ATTRIBUTE_VALUE_INVALID for a value failing
 * TNDCKICheckAttribute; CKR_HOST_MEMORY. A refused attribute leaves the
 * record unchanged. `shared` as for TNDCKISetAttribute. */
[[nodiscard]] CK_RV TNDCKISetDataAttribute(TNDCKI_DATA *record, const CK_ATTRIBUTE *attr,
                                           CK_ULONG opcode, const void *shared = nullptr);
[[nodiscard]] CK_RV TNDCKISetCertAttribute(TNDCKI_X509CERT *record, const CK_ATTRIBUTE *attr,
                                           CK_ULONG opcode, const void *shared = nullptr);
[[nodiscard]] CK_RV TNDCKISetPublicKeyAttribute(TNDCKI_RSAPUBLICKEY *record,
                                                const CK_ATTRIBUTE *attr, CK_ULONG opcode,
                                                const void *shared = nullptr);
[[nodiscard]] CK_RV TNDCKISetPrivateKeyAttribute(TNDCKI_RSAPRIVKEY *record,
                                                 const CK_ATTRIBUTE *attr, CK_ULONG opcode,
                                                 const void *shared = nullptr);

/*
 * Reads one attribute of a record into attr by the two-call size protocol:
 * with pValue null, ulValueLen receives the value's length n; with a buffer
 * shorter than n, ulValueLen = n and CKR_BUFFER_TOO_SMALL; otherwise the n
 * bytes are copied and ulValueLen = n. CK_ULONG values are sizeof(CK_ULONG)
 * bytes, booleans 1, dates 8. CKR_ATTRIBUTE_TYPE_INVALID (type not readable
 * for the class) and CKR_ATTRIBUTE_SENSITIVE (a private key's secret part
 * while the key is sensitive or not extractable) leave ulValueLen as given.
 * Never changes the record. Unknown class: CKR_FUNCTION_FAILED.
 */
[[nodiscard]] CK_RV TNDCKIGetAttribute(const void *record, CK_OBJECT_CLASS objClass,
                                       CK_ATTRIBUTE *attr);
[[nodiscard]] CK_RV TNDCKIGetDataAttribute(const TNDCKI_DATA *record, CK_ATTRIBUTE *attr);
[[nodiscard]] CK_RV TNDCKIGetCertAttribute(const TNDCKI_X509CERT *record, CK_ATTRIBUTE *attr);
[[nodiscard]] CK_RV TNDCKIGetPublicKeyAttribute(const TNDCKI_RSAPUBLICKEY *record,
                                                CK_ATTRIBUTE *attr);
[[nodiscard]] CK_RV TNDCKIGetPrivateKeyAttribute(const TNDCKI_RSAPRIVKEY *record,
                                                 CK_ATTRIBUTE *attr);

/* The attributes every class has: CKA_CLASS, CKA_TOKEN, CKA_PRIVATE,
 * CKA_LABEL, CKA_MODIFIABLE; other types CKR_ATTRIBUTE_TYPE_INVALID. */
[[nodiscard]] CK_RV TNDCKIGetCommonAttribute(CK_ATTRIBUTE *attr, CK_OBJECT_CLASS objClass,
                                             uint32_t flags, const TNDCKI_BYTES *label);

/* The attributes both key classes have: CKA_KEY_TYPE, CKA_ID, CKA_DERIVE,
 * CKA_START_DATE, CKA_END_DATE, CKA_LOCAL; other types
 * CKR_ATTRIBUTE_TYPE_INVALID. */
[[nodiscard]] CK_RV TNDCKIGetKeyAttribute(CK_ATTRIBUTE *attr, CK_KEY_TYPE keyType,
                                          const TNDCKI_BYTES *id, uint32_t flags,
                                          const CK_BYTE *startDate, const CK_BYTE *endDate);

/* Completeness of a new record after its template: certificate needs
 * subject and value; public key modulus and public exponent; private key
 * modulus and private exponent (CKR_TEMPLATE_INCOMPLETE); a key with
 * CKA_LOCAL set is CKR_TEMPLATE_INCONSISTENT. Unknown class:
 * CKR_FUNCTION_FAILED. */
[[nodiscard]] CK_RV TNDCKICheckTemplate(const void *record, CK_OBJECT_CLASS objClass);

/* Deep copy: clears `dst`, copies the flag word, every present byte string
 * and the application text into new buffers, the dates and (public key)
 * the modulus bits. The handle stays 0 and a key object is not copied.
 * CKR_HOST_MEMORY leaves `dst` cleared with nothing allocated. */
[[nodiscard]] CK_RV TNDCKICopyObject(void *dst, const void *src, CK_OBJECT_CLASS objClass);

#endif /* TNDPKCS11_OBJECTS_H */
