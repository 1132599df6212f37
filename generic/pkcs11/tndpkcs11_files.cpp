/*
 * Codec of the token files: the top-level records, the token record, the
 * key header and the two object streams, driven by one table of stored
 * attributes per class.
 */
#include "tndpkcs11_files.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "bytes.h"
#include "tndpkcs11_steps.h"

namespace {

/* ---- the stored attributes of each class --------------------------- */

/* How a stored attribute is written. */
enum class Form {
  Flags,       /* the flag word as u32, no length; always written */
  StartDate,   /* 8 bytes, no length; always written */
  EndDate,     /* 8 bytes, no length; always written */
  Bits,        /* u32, no length; always written */
  Bytes,       /* u32 length, bytes; written when not empty */
  Application  /* u32 length, the text and its zero; written when present */
};

// One row of a class table. Writing follows the row order, so the order is part of the bytes a
// file gets; reading looks the row up by type and takes attributes in whatever order they come.
struct StoredAttribute {
  CK_ATTRIBUTE_TYPE type;
  Form form;
  // TNDCKIFieldAt reinterprets the record at this offset, so the member must have the type the
  // form implies: TNDCKI_BYTES for Bytes, uint32_t for Bits, char * for Application and kDateLen
  // raw bytes for the dates.
  size_t offset; /* of the field in the record; unused for Flags */
  bool secret;   /* wiped when replaced */
};

// Dates carry no length in the file, so this width is used alike by readAttribute, entrySize and
// writeEntry.
constexpr size_t kDateLen = TNDCKI_DATE_LEN;
/* Length word, reserved word, class word and end marker. */
constexpr uint64_t kEntryFrame = TNDCKI_ENTRY_HEAD_LEN + 4;
/* Growth of a stream buffer that is too short. */
constexpr CK_ULONG kStreamGrowth = 4096;

#define FIELD(type, member) offsetof(type, member)

/* The entries every class starts with, then those both keys go on with. */
#define STORED_COMMON(rec)                    \
  {CKA_VENDOR_DEFINED, Form::Flags, 0, false}, \
      {CKA_LABEL, Form::Bytes, FIELD(rec, label), false}
// Both key classes share these rows, so a row added or moved here changes the stored bytes of
// public and private keys together.
#define STORED_KEY(rec)                                                 \
  STORED_COMMON(rec), {CKA_ID, Form::Bytes, FIELD(rec, id), false},     \
      {CKA_START_DATE, Form::StartDate, FIELD(rec, startDate), false}, \
      {CKA_END_DATE, Form::EndDate, FIELD(rec, endDate), false},       \
      {CKA_SUBJECT, Form::Bytes, FIELD(rec, subject), false},          \
      {CKA_MODULUS, Form::Bytes, FIELD(rec, modulus), false}

// With all its byte strings empty, a public key still takes 56 bytes: 16 of frame, 8 for the
// flags, 12 for each of the two dates and 8 for the modulus bits.
const StoredAttribute kPublicKeyAttributes[] = {
    STORED_KEY(TNDCKI_RSAPUBLICKEY),
    {CKA_MODULUS_BITS, Form::Bits, FIELD(TNDCKI_RSAPUBLICKEY, modulusBits), false},
    {CKA_PUBLIC_EXPONENT, Form::Bytes, FIELD(TNDCKI_RSAPUBLICKEY, publicExponent), false},
};

const StoredAttribute kCertAttributes[] = {
    STORED_COMMON(TNDCKI_X509CERT),
    {CKA_SUBJECT, Form::Bytes, FIELD(TNDCKI_X509CERT, subject), false},
    {CKA_ID, Form::Bytes, FIELD(TNDCKI_X509CERT, id), false},
    {CKA_ISSUER, Form::Bytes, FIELD(TNDCKI_X509CERT, issuer), false},
    {CKA_SERIAL_NUMBER, Form::Bytes, FIELD(TNDCKI_X509CERT, serialNumber), false},
    {CKA_VALUE, Form::Bytes, FIELD(TNDCKI_X509CERT, value), false},
};

// The rows marked secret pass true to TNDCKIReleaseBytes when a repeated attribute replaces them.
// The modulus and public exponent are public values and are not marked.
const StoredAttribute kPrivateKeyAttributes[] = {
    STORED_KEY(TNDCKI_RSAPRIVKEY),
    {CKA_PRIVATE_EXPONENT, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, privateExponent), true},
    {CKA_PUBLIC_EXPONENT, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, publicExponent), false},
    {CKA_PRIME_1, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, prime1), true},
    {CKA_PRIME_2, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, prime2), true},
    {CKA_EXPONENT_1, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, exponent1), true},
    {CKA_EXPONENT_2, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, exponent2), true},
    {CKA_COEFFICIENT, Form::Bytes, FIELD(TNDCKI_RSAPRIVKEY, coefficient), true},
};

// The only table with an Application row. Its stored length counts the closing zero, so the text
// "abc" takes 4 bytes after its type and length words.
const StoredAttribute kDataAttributes[] = {
    STORED_COMMON(TNDCKI_DATA),
    {CKA_APPLICATION, Form::Application, FIELD(TNDCKI_DATA, application), false},
    {CKA_VALUE, Form::Bytes, FIELD(TNDCKI_DATA, value), false},
};

#undef STORED_KEY
#undef STORED_COMMON
#undef FIELD

// The end marker belongs to the stream rather than to the class alone: the two classes that share
// a stream have the same one, and it must be the marker that stream's parser passes to
// parseStream.
struct ClassLayout {
  const StoredAttribute *attributes;
  size_t count;
  uint32_t endMarker;
};

// Gives the table of a class, or null for a class number out of range, which callers turn into an
// error before they touch a record.
const ClassLayout *layoutOf(CK_OBJECT_CLASS objClass) {
  // Indexed directly by the PKCS #11 class number, so the rows must stay in the order CKO_DATA
  // (0), CKO_CERTIFICATE (1), CKO_PUBLIC_KEY (2), CKO_PRIVATE_KEY (3).
  static const ClassLayout kLayouts[TNDCKI_CLASS_COUNT] = {
      {kDataAttributes, std::size(kDataAttributes), TNDCKI_PRIVATE_END_MARKER},
      {kCertAttributes, std::size(kCertAttributes), TNDCKI_PUBLIC_END_MARKER},
      {kPublicKeyAttributes, std::size(kPublicKeyAttributes), TNDCKI_PUBLIC_END_MARKER},
      {kPrivateKeyAttributes, std::size(kPrivateKeyAttributes), TNDCKI_PRIVATE_END_MARKER},
  };
  return objClass < TNDCKI_CLASS_COUNT ? &kLayouts[objClass] : nullptr;
}

/* Every record starts with its handle and then the flag word. */
uint32_t *flagsField(void *record, CK_OBJECT_CLASS objClass) {
  // The default stands for the private key. parseObject and appendEntry have already had a layout
  // for the class by the time this runs, so an out-of-range number does not end up there.
  switch (objClass) {
    case CKO_DATA: return &static_cast<TNDCKI_DATA *>(record)->flags;
    case CKO_CERTIFICATE: return &static_cast<TNDCKI_X509CERT *>(record)->flags;
    case CKO_PUBLIC_KEY: return &static_cast<TNDCKI_RSAPUBLICKEY *>(record)->flags;
    default: return &static_cast<TNDCKI_RSAPRIVKEY *>(record)->flags;
  }
}

// Big-endian whatever the host's byte order, the counterpart of readU32: 0x01020304 is stored as
// the bytes 01 02 03 04.
void putU32(CK_BYTE *out, uint32_t v) {
  out[0] = static_cast<CK_BYTE>(v >> 24);
  out[1] = static_cast<CK_BYTE>(v >> 16);
  out[2] = static_cast<CK_BYTE>(v >> 8);
  out[3] = static_cast<CK_BYTE>(v);
}

/* Stored length of an Application field: the text and its zero. */
uint64_t applicationLength(const char *text) { return text ? std::strlen(text) + 1 : 0; }

/* ---- reading ------------------------------------------------------- */

[[nodiscard]] bool readU32(ByteReader *in, uint32_t *out) { return in->read_be32(4, out); }

/* Reads the value of one stored attribute into the record. */
CK_RV readAttribute(void *record, CK_OBJECT_CLASS objClass, const StoredAttribute &attr,
                    ByteReader *in) {
  // The fixed-width forms are read and answered inside the switch; only the two forms with a
  // length word leave it and go on below.
  switch (attr.form) {
    case Form::Flags:
      return readU32(in, flagsField(record, objClass)) ? CKR_OK : CKR_DEVICE_ERROR;
    case Form::Bits:
      return readU32(in, TNDCKIFieldAt<uint32_t>(record, attr.offset)) ? CKR_OK : CKR_DEVICE_ERROR;
    case Form::StartDate:
    case Form::EndDate:
      // The eight bytes are taken as they are; whether they spell a date is not checked here.
      return in->copy_bytes(TNDCKIFieldAt<CK_BYTE>(record, attr.offset), kDateLen) ? CKR_OK
                                                                              : CKR_DEVICE_ERROR;
    case Form::Bytes:
    case Form::Application:
      break;
  }

  uint32_t length = 0;
  ByteReader value;
  // The bytes must be there before memory is asked for, so a damaged length word ends as
  // CKR_DEVICE_ERROR and not as a huge allocation.
  if (!readU32(in, &length) || !in->read_bytes(length, &value)) return CKR_DEVICE_ERROR;

  if (attr.form == Form::Application) {
    char **field = TNDCKIFieldAt<char *>(record, attr.offset);
    TNDCKIFree(*field); /* a repeated attribute keeps the later value */
    *field = nullptr;
    // Length 0 reads as no text at all. An empty text is written with length 1, its zero alone, so
    // null and "" stay distinct through a save and a load.
    if (length == 0) return CKR_OK;
    auto *text = static_cast<char *>(TNDCKIMalloc(length));
    if (!text) return CKR_HOST_MEMORY;
    std::memcpy(text, value.data(), length);
    // Four stored bytes "abcd" without a zero thus become "abc"; a text that was written with its
    // zero is unchanged.
    text[length - 1] = '\0'; /* the text ends within the bytes read */
    *field = text;
    return CKR_OK;
  }

  TNDCKI_BYTES *field = TNDCKIFieldAt<TNDCKI_BYTES>(record, attr.offset);
  // Released before the new value is stored, so a repeated attribute does not leak the earlier
  // one, and a later value of length 0 leaves the field empty.
  TNDCKIReleaseBytes(field, attr.secret);
  if (length == 0) return CKR_OK;
  auto *copy = static_cast<CK_BYTE *>(TNDCKIMalloc(length));
  if (!copy) return CKR_HOST_MEMORY;
  std::memcpy(copy, value.data(), length);
  field->data = copy;
  field->len = length;
  return CKR_OK;
}

/* One object of a class from its attribute bytes, added to the token. */
CK_RV parseObject(TNDCKIToken *token, CK_OBJECT_CLASS objClass, const CK_BYTE *data,
                  CK_ULONG len) {
  // The data are the attribute bytes alone, without the entry's length, reserved and class words
  // or its end marker.
  const ClassLayout *layout = layoutOf(objClass);
  if (!token || !layout) return CKR_FUNCTION_FAILED;
  void *record = TNDCKINewObject(objClass);
  if (!record) return CKR_HOST_MEMORY;

  ByteReader in(data, len);
  CK_RV rv = CKR_OK;
  // There is no attribute count: the object ends where its bytes end. Attributes that are absent
  // keep what TNDCKINewObject gave them, and empty input makes an object of those values alone.
  while (rv == CKR_OK && !in.empty()) {
    uint32_t type = 0;
    if (!readU32(&in, &type)) {
      rv = CKR_DEVICE_ERROR;
      break;
    }
    // An unknown type cannot be skipped, because whether a length word follows depends on the form
    // in its row. The whole object is refused with CKR_TOKEN_NOT_RECOGNIZED.
    const StoredAttribute *attr = nullptr;
    for (size_t i = 0; i < layout->count && !attr; ++i)
      if (layout->attributes[i].type == type) attr = &layout->attributes[i];
    rv = attr ? readAttribute(record, objClass, *attr, &in) : CKR_TOKEN_NOT_RECOGNIZED;
  }
  if (rv == CKR_OK) rv = TNDCKIAddObject(token, record, objClass, nullptr);
  // The record belongs to this function until TNDCKIAddObject succeeds, so it is freed here both
  // when an attribute was bad and when the token did not take it.
  if (rv != CKR_OK) TNDCKIFreeObject(record, nullptr, objClass);
  return rv;
}

/* Makes room for `more` records in the array of a class at once, so that a
 * load of n objects does not copy the array n / 2 times. Failure is left to
 * the store's own growth. */
void reserveObjects(TNDCKIToken *token, CK_OBJECT_CLASS objClass, CK_ULONG more) {
  // The array pointer and the capacity are references to the token's own fields, so replacing them
  // here updates the token. One generic lambda serves the four record types.
  auto reserve = [more](auto **&entries, CK_ULONG count, CK_ULONG &capacity) {
    using Record = std::remove_reference_t<decltype(*entries)>;
    // With 2 records in an array of 4 and 5 more to come, only 2 slots are free, so the array is
    // replaced by one of 7. The subtraction needs the capacity never to be below the count.
    if (more == 0 || capacity - count >= more) return;
    const CK_ULONG wanted = count + more;
    auto **grown = static_cast<Record *>(TNDCKICalloc(wanted, sizeof(Record)));
    // The old array and its capacity are still in place, so the token stays usable.
    if (!grown) return;
    // Only the pointers move to the new array; the records stay where they are, so pointers to
    // them remain valid.
    if (count) std::memcpy(grown, entries, count * sizeof(Record));
    TNDCKIFree(entries);
    entries = grown;
    capacity = wanted;
  };
  switch (objClass) {
    case CKO_DATA:
      reserve(token->dataobjects, token->dataobjectcount, token->dataobjectbufsize);
      break;
    case CKO_CERTIFICATE:
      reserve(token->x509certs, token->x509certcount, token->x509certbufsize);
      break;
    case CKO_PUBLIC_KEY:
      reserve(token->rsapublickeys, token->rsapublickeycount, token->rsapublickeybufsize);
      break;
    case CKO_PRIVATE_KEY:
      reserve(token->rsaprivatekeys, token->rsaprivatekeycount, token->rsaprivkeybufsize);
      break;
    default:
      break;
  }
}

/* Counts the well-formed entries of each class at the start of a stream
 * (the parse itself reports what is wrong with the rest). */
void countEntries(const CK_BYTE *data, CK_ULONG len, CK_ULONG counts[TNDCKI_CLASS_COUNT]) {
  // A dry run over the entry frames; attributes and end markers are stepped over unread. An entry
  // takes at least 16 bytes, so the counts, and with them the memory reserved, are bounded by the
  // stream's length: 1000 bytes give at most 62.
  ByteReader in(data, len);
  while (!in.empty()) {
    uint32_t entryLen = 0, reserved = 0, objClass = 0;
    // The minimum is tested before it is subtracted in the skip below; a shorter length would wrap
    // to a huge unsigned number. The 4 added there covers the end marker, which the length word
    // leaves out.
    if (!readU32(&in, &entryLen) || entryLen < TNDCKI_ENTRY_MIN_L ||
        !readU32(&in, &reserved) || !readU32(&in, &objClass) ||
        !in.skip(entryLen - TNDCKI_ENTRY_MIN_L + 4) || objClass >= TNDCKI_CLASS_COUNT)
      return;
    ++counts[objClass];
  }
}

/* Reads a stream whose entries carry `marker` and classes `first` and
 * `second`. */
CK_RV parseStream(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len, uint32_t marker,
                  CK_OBJECT_CLASS first, CK_OBJECT_CLASS second) {
  if (!token) return CKR_FUNCTION_FAILED;
  // Counts of classes foreign to this stream may be filled in too, but only those of `first` and
  // `second` are used; a foreign class is refused in the loop below.
  CK_ULONG counts[TNDCKI_CLASS_COUNT] = {};
  countEntries(data, len, counts);
  reserveObjects(token, first, counts[first]);
  reserveObjects(token, second, counts[second]);

  ByteReader in(data, len);
  // An empty stream is valid and adds nothing. On an error the objects of earlier entries stay in
  // the token, so a caller that gets one must not take the token for fully loaded.
  while (!in.empty()) {
    uint32_t entryLen = 0, reserved = 0, objClass = 0, endMarker = 0;
    if (!readU32(&in, &entryLen)) return CKR_DEVICE_ERROR;
    // A zero length word is answered as an unknown format, while one that is merely too short
    // counts as damage.
    if (entryLen == 0) return CKR_TOKEN_NOT_RECOGNIZED;
    if (entryLen < TNDCKI_ENTRY_MIN_L) return CKR_DEVICE_ERROR;
    if (!readU32(&in, &reserved)) return CKR_DEVICE_ERROR;
    if (reserved != 0) return CKR_TOKEN_NOT_RECOGNIZED;
    if (!readU32(&in, &objClass)) return CKR_DEVICE_ERROR;
    // Keeps each class in its own stream: a private key found among the public objects is refused
    // even if its entry is well formed.
    if (objClass != first && objClass != second) return CKR_TOKEN_NOT_RECOGNIZED;
    ByteReader attributes;
    // The attributes get a reader of their own that ends with the entry, so a wrong length inside
    // one object cannot run on into the next.
    if (!in.read_bytes(entryLen - TNDCKI_ENTRY_MIN_L, &attributes)) return CKR_DEVICE_ERROR;
    // The object joins the token before its end marker is checked, so a wrong marker is reported
    // with that object already added.
    CK_RV rv = parseObject(token, objClass, attributes.data(), attributes.remaining());
    if (rv != CKR_OK) return rv;
    if (!readU32(&in, &endMarker)) return CKR_DEVICE_ERROR;
    if (endMarker != marker) return CKR_TOKEN_NOT_RECOGNIZED;
  }
  return CKR_OK;
}

/* A byte string of `len` bytes copied from the reader into *out. */
CK_RV readBlob(ByteReader *in, TNDCKI_BYTES *out) {
  uint32_t length = 0;
  ByteReader bytes;
  // Read in full before the old value is released, so input that is too short leaves *out as it
  // was.
  if (!readU32(in, &length) || !in->read_bytes(length, &bytes)) return CKR_DEVICE_ERROR;
  TNDCKIReleaseBytes(out, false);
  if (length == 0) return CKR_OK;
  out->data = static_cast<CK_BYTE *>(TNDCKIMalloc(length));
  if (!out->data) return CKR_HOST_MEMORY;
  std::memcpy(out->data, bytes.data(), length);
  out->len = length;
  return CKR_OK;
}

/* ---- writing ------------------------------------------------------- */

/* Size of the entry of a record: the frame, then per attribute. */
uint64_t entrySize(const void *record, const ClassLayout &layout) {
  // Must agree case by case with the switch in writeEntry. A data object with no label, no
  // application and a 5-byte value gives 16 for the frame, 8 for the flags and 8 + 5 for the
  // value: 37 bytes.
  uint64_t size = kEntryFrame;
  for (size_t i = 0; i < layout.count; ++i) {
    const StoredAttribute &attr = layout.attributes[i];
    switch (attr.form) {
      case Form::Flags:
      case Form::Bits:
        size += 8;
        break;
      case Form::StartDate:
      case Form::EndDate:
        size += 4 + kDateLen;
        break;
      case Form::Bytes: {
        uint32_t len = TNDCKIFieldAt<TNDCKI_BYTES>(record, attr.offset)->len;
        // An empty string costs nothing because it is left out of the file altogether; reading it
        // back finds the field as a new object has it.
        if (len) size += 8 + uint64_t{len};
        break;
      }
      case Form::Application: {
        uint64_t len = applicationLength(*TNDCKIFieldAt<char *>(record, attr.offset));
        if (len) size += 8 + len;
        break;
      }
    }
  }
  return size;
}

/* Writes the entry of a record at `out`, which has room for `size`
 * bytes. */
CK_RV writeEntry(const void *record, CK_OBJECT_CLASS objClass, const ClassLayout &layout,
                 uint64_t size, CK_BYTE *out) {
  // The writer is bounded by `size`, and single writes are not checked; the test at the end
  // answers for all of them.
  ByteWriter w(out, size);
  CK_BYTE word[4];
  auto u32 = [&](uint32_t v) {
    putU32(word, v);
    w.write(word, 4);
  };
  // The length word counts neither itself nor the end marker, which is the 8 taken off: an entry
  // of 37 bytes stores 29. The frame alone is larger than 8, so this cannot wrap.
  u32(static_cast<uint32_t>(size - 8));
  // The reserved word; parseStream refuses an entry where it is not zero.
  u32(0);
  u32(static_cast<uint32_t>(objClass));
  for (size_t i = 0; i < layout.count; ++i) {
    const StoredAttribute &attr = layout.attributes[i];
    switch (attr.form) {
      case Form::Flags:
        u32(static_cast<uint32_t>(attr.type));
        // The cast only lets reading and writing share flagsField; the record is not changed.
        u32(*flagsField(const_cast<void *>(record), objClass));
        break;
      case Form::Bits:
        u32(static_cast<uint32_t>(attr.type));
        u32(*TNDCKIFieldAt<uint32_t>(record, attr.offset));
        break;
      case Form::StartDate:
      case Form::EndDate:
        u32(static_cast<uint32_t>(attr.type));
        w.write(TNDCKIFieldAt<CK_BYTE>(record, attr.offset), kDateLen);
        break;
      case Form::Bytes: {
        const TNDCKI_BYTES *field = TNDCKIFieldAt<TNDCKI_BYTES>(record, attr.offset);
        if (field->len == 0) break;
        // A length without bytes marks a broken record. The entry is then left half written, which
        // does no harm as appendEntry does not count it in *used.
        if (!field->data) return CKR_GENERAL_ERROR;
        u32(static_cast<uint32_t>(attr.type));
        u32(field->len);
        w.write(field->data, field->len);
        break;
      }
      case Form::Application: {
        const char *text = *TNDCKIFieldAt<char *>(record, attr.offset);
        if (!text) break;
        const uint64_t len = applicationLength(text);
        u32(static_cast<uint32_t>(attr.type));
        u32(static_cast<uint32_t>(len));
        w.write(text, len);
        break;
      }
    }
  }
  u32(layout.endMarker);
  // Equality, not just room enough: a form sized one way and written another would shift every
  // later entry in the stream.
  return w.ok() && w.written() == size ? CKR_OK : CKR_GENERAL_ERROR;
}

/* Appends one entry to a stream buffer, growing it when short. */
CK_RV appendEntry(const void *record, CK_OBJECT_CLASS objClass, CK_BYTE **buffer,
                  CK_ULONG *used, CK_ULONG *capacity) {
  const ClassLayout *layout = layoutOf(objClass);
  if (!record || !layout || !buffer || !used || !capacity) return CKR_FUNCTION_FAILED;
  const uint64_t size = entrySize(record, *layout);
  // The size is tested alone first, then with what the buffer already holds. TNDCKIBuildFile tests
  // the limit again, since the other part and two length words come on top.
  if (size > TNDCKI_TOKEN_FILE_MAX || *used + size > TNDCKI_TOKEN_FILE_MAX)
    return CKR_DEVICE_MEMORY;
  // The buffer grows by the entry's size or by 4096, whichever is more, so one step is enough: a
  // 37-byte entry adds 4096 bytes, one of 5000 adds 5000.
  if (*capacity - *used < size) {
    const CK_ULONG growth = size > kStreamGrowth ? static_cast<CK_ULONG>(size) : kStreamGrowth;
    // A new block and a copy instead of a realloc, which could move the data and free the old
    // block before it is wiped. If there is no memory, the caller's buffer is untouched and still
    // the caller's.
    auto *grown = static_cast<CK_BYTE *>(TNDCKIMalloc(*capacity + growth));
    if (!grown) return CKR_HOST_MEMORY;
    if (*used) std::memcpy(grown, *buffer, *used);
    /* The private stream's plaintext may be in the old buffer. */
    TNDCKIWipeAndFree(*buffer, *capacity);
    *buffer = grown;
    *capacity += growth;
  }
  // Written behind the entries already there; *used moves on only after success, so a failed entry
  // is overwritten by the next.
  CK_RV rv = writeEntry(record, objClass, *layout, size, *buffer + *used);
  if (rv != CKR_OK) return rv;
  *used += static_cast<CK_ULONG>(size);
  return CKR_OK;
}

/* A stream of every record of two arrays, sized first and written in one
 * pass. */
template <typename A, typename B>
CK_RV writeStream(A *const *first, CK_ULONG firstCount, CK_OBJECT_CLASS firstClass,
                  B *const *second, CK_ULONG secondCount, CK_OBJECT_CLASS secondClass,
                  CK_BYTE **data, CK_ULONG *len) {
  // Both outputs are cleared before any work, so a caller that frees *data after a failure finds
  // null there.
  if (!data || !len) return CKR_FUNCTION_FAILED;
  *data = nullptr;
  *len = 0;
  uint64_t total = 0;
  for (CK_ULONG i = 0; i < firstCount; ++i) total += entrySize(first[i], *layoutOf(firstClass));
  for (CK_ULONG i = 0; i < secondCount; ++i)
    total += entrySize(second[i], *layoutOf(secondClass));
  // No objects means no buffer: *data stays null with length 0, a pair TNDCKIBuildFile accepts.
  if (total == 0) return CKR_OK;
  if (total > TNDCKI_TOKEN_FILE_MAX) return CKR_DEVICE_MEMORY;

  // The buffer has the exact total, so appendEntry has no need to grow it, and private plaintext
  // is not copied from block to block on the way.
  CK_ULONG capacity = static_cast<CK_ULONG>(total), used = 0;
  CK_BYTE *buffer = static_cast<CK_BYTE *>(TNDCKIMalloc(capacity));
  if (!buffer) return CKR_HOST_MEMORY;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; rv == CKR_OK && i < firstCount; ++i)
    rv = appendEntry(first[i], firstClass, &buffer, &used, &capacity);
  for (CK_ULONG i = 0; rv == CKR_OK && i < secondCount; ++i)
    rv = appendEntry(second[i], secondClass, &buffer, &used, &capacity);
  if (rv != CKR_OK) {
    // The entries written so far may hold private key values, so the buffer is wiped and not just
    // freed.
    TNDCKIWipeAndFree(buffer, capacity);
    return rv;
  }
  *data = buffer;
  *len = used;
  return CKR_OK;
}

}  // namespace

/* ---- records of the files ------------------------------------------ */

CK_RV TNDCKIParseTokenInfo(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  if (!token) return CKR_FUNCTION_FAILED;
  // An empty record is accepted and leaves the token's label as it was. TNDCKICheckCertImageFits
  // is stricter and refuses it.
  if (len == 0) return CKR_OK;
  if (len != TNDCKI_TOKEN_INFO_LEN || !data) return CKR_DEVICE_ERROR;
  // Two reserved bytes, then the label from offset 2, the place where the key header has its label
  // too.
  std::memcpy(token->tokenInfo.reserved, data, 2);
  std::memcpy(token->tokenInfo.label, data + 2, TNDCKI_LABEL_LEN);
  return CKR_OK;
}

CK_RV TNDCKIParseKeyHeader(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  if (!token) return CKR_FUNCTION_FAILED;
  if (len == 0) return CKR_OK;
  if (len < TNDCKI_KEY_HEADER_MIN_LEN || !data) return CKR_DEVICE_ERROR;
  ByteReader in(data, len);
  // Filled as a local first, so input that ends within the fixed fields leaves the token's header
  // alone. Once it is copied over, a failure in one of the blobs no longer takes it back.
  TNDCKI_KEYHEADER header;
  if (!in.copy_bytes(header.version, 2) || !in.copy_bytes(header.label, TNDCKI_LABEL_LEN) ||
      !in.copy_bytes(header.salt, TNDCKI_SALT_LEN))
    return CKR_DEVICE_ERROR;
  token->keyHeader = header;
  // The user blob comes before the SO blob, as TNDCKIWriteKeyHeaderParts writes them; nothing in
  // the file tells the two apart except this order.
  CK_RV rv = readBlob(&in, &token->userBlob);
  if (rv == CKR_OK) rv = readBlob(&in, &token->soBlob);
  return rv;
}

CK_RV TNDCKIParsePublicObjects(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  return parseStream(token, data, len, TNDCKI_PUBLIC_END_MARKER, CKO_PUBLIC_KEY, CKO_CERTIFICATE);
}

// Needs the stream already decrypted. TNDCKIParseKeyFile only stores the encrypted bytes and does
// not call this.
CK_RV TNDCKIParsePrivateObjects(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  return parseStream(token, data, len, TNDCKI_PRIVATE_END_MARKER, CKO_PRIVATE_KEY, CKO_DATA);
}

// This and the three parsers below take bare attribute bytes, while the matching writers append a
// full entry with its frame; what a writer made must go through a stream parser.
CK_RV TNDCKIParsePublicKey(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  return parseObject(token, CKO_PUBLIC_KEY, data, len);
}
CK_RV TNDCKIParseCert(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  return parseObject(token, CKO_CERTIFICATE, data, len);
}
CK_RV TNDCKIParseData(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  return parseObject(token, CKO_DATA, data, len);
}
CK_RV TNDCKIParsePrivateKey(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len) {
  return parseObject(token, CKO_PRIVATE_KEY, data, len);
}

// The buffer passes to the caller on success; on failure *data and *len are not touched.
CK_RV TNDCKIWriteTokenInfo(const TNDCKIToken *token, CK_BYTE **data, CK_ULONG *len) {
  if (!token || !data || !len) return CKR_FUNCTION_FAILED;
  auto *out = static_cast<CK_BYTE *>(TNDCKIMalloc(TNDCKI_TOKEN_INFO_LEN));
  if (!out) return CKR_HOST_MEMORY;
  std::memcpy(out, token->tokenInfo.reserved, 2);
  std::memcpy(out + 2, token->tokenInfo.label, TNDCKI_LABEL_LEN);
  *data = out;
  *len = TNDCKI_TOKEN_INFO_LEN;
  return CKR_OK;
}

// Takes the header and blobs one by one, so that a key file can be built from values that are not,
// or not yet, those of a token.
CK_RV TNDCKIWriteKeyHeaderParts(const TNDCKI_KEYHEADER *header, const TNDCKI_BYTES *userBlob,
                                const TNDCKI_BYTES *soBlob, CK_BYTE **data, CK_ULONG *len) {
  if (!header || !userBlob || !soBlob || !data || !len) return CKR_FUNCTION_FAILED;
  if ((userBlob->len && !userBlob->data) || (soBlob->len && !soBlob->data))
    return CKR_GENERAL_ERROR;
  // The 8 is for the two blob length words. The lengths are widened before they are added, so that
  // where CK_ULONG has 64 bits the sum of two 32-bit lengths cannot wrap.
  const CK_ULONG size = TNDCKI_KEY_HEADER_FIXED_LEN + 8 + CK_ULONG{userBlob->len} + soBlob->len;
  auto *out = static_cast<CK_BYTE *>(TNDCKIMalloc(size));
  if (!out) return CKR_HOST_MEMORY;
  ByteWriter w(out, size);
  CK_BYTE word[4];
  w.write(header->version, 2);
  w.write(header->label, TNDCKI_LABEL_LEN);
  w.write(header->salt, TNDCKI_SALT_LEN);
  putU32(word, userBlob->len);
  w.write(word, 4);
  w.write(userBlob->data, userBlob->len);
  putU32(word, soBlob->len);
  w.write(word, 4);
  w.write(soBlob->data, soBlob->len);
  if (!w.ok()) {
    TNDCKIFree(out);
    return CKR_GENERAL_ERROR;
  }
  *data = out;
  *len = size;
  return CKR_OK;
}

CK_RV TNDCKIWriteKeyHeader(const TNDCKIToken *token, CK_BYTE **data, CK_ULONG *len) {
  if (!token) return CKR_FUNCTION_FAILED;
  return TNDCKIWriteKeyHeaderParts(&token->keyHeader, &token->userBlob, &token->soBlob, data, len);
}

CK_RV TNDCKIWritePublicObjects(const TNDCKIToken *token, CK_BYTE **data, CK_ULONG *len) {
  if (!token) return CKR_FUNCTION_FAILED;
  return writeStream(token->rsapublickeys, token->rsapublickeycount, CKO_PUBLIC_KEY,
                     token->x509certs, token->x509certcount, CKO_CERTIFICATE, data, len);
}

// The result is plaintext with private key values in it, so the caller should let go of it with
// TNDCKIWipeAndFree, not a plain free.
CK_RV TNDCKIWritePrivateObjects(const TNDCKIToken *token, CK_BYTE **data, CK_ULONG *len) {
  if (!token) return CKR_FUNCTION_FAILED;
  return writeStream(token->rsaprivatekeys, token->rsaprivatekeycount, CKO_PRIVATE_KEY,
                     token->dataobjects, token->dataobjectcount, CKO_DATA, data, len);
}

// The buffer, its used length and its capacity belong together and are carried from call to call
// by the caller. Growth replaces *buffer, so pointers into it do not outlive the next call.
CK_RV TNDCKIWritePublicKey(const TNDCKIToken *, const TNDCKI_RSAPUBLICKEY *key, CK_BYTE **buffer,
                           CK_ULONG *used, CK_ULONG *capacity) {
  return appendEntry(key, CKO_PUBLIC_KEY, buffer, used, capacity);
}
CK_RV TNDCKIWriteCert(const TNDCKIToken *, const TNDCKI_X509CERT *cert, CK_BYTE **buffer,
                      CK_ULONG *used, CK_ULONG *capacity) {
  return appendEntry(cert, CKO_CERTIFICATE, buffer, used, capacity);
}
CK_RV TNDCKIWriteData(const TNDCKIToken *, const TNDCKI_DATA *data, CK_BYTE **buffer,
                      CK_ULONG *used, CK_ULONG *capacity) {
  return appendEntry(data, CKO_DATA, buffer, used, capacity);
}
CK_RV TNDCKIWritePrivateKey(const TNDCKIToken *, const TNDCKI_RSAPRIVKEY *key, CK_BYTE **buffer,
                            CK_ULONG *used, CK_ULONG *capacity) {
  return appendEntry(key, CKO_PRIVATE_KEY, buffer, used, capacity);
}

uint64_t TNDCKIEntrySize(const void *record, CK_OBJECT_CLASS objClass) {
  const ClassLayout *layout = layoutOf(objClass);
  if (!record || !layout) return 0;
  const uint64_t size = entrySize(record, *layout);
  // The length word holds size - 8 in 32 bits: 4294967303 is the largest size that fits, and
  // anything above answers 0, as a null record or unknown class does.
  return size - 8 > UINT32_MAX ? 0 : size;
}

/* ---- whole file images --------------------------------------------- */

CK_RV TNDCKISplitFile(const uint8_t *image, size_t len, const CK_BYTE **first,
                      CK_ULONG *firstLen, const CK_BYTE **second, CK_ULONG *secondLen) {
  // The results point into the image and are valid only as long as it is. They are set once both
  // parts have been read, so a failure leaves them alone.
  if (!first || !firstLen || !second || !secondLen) return CKR_FUNCTION_FAILED;
  ByteReader in(image, len);
  ByteReader one, two;
  uint32_t n = 0;
  // Each part is a length word and its bytes. In 00 00 00 02 AA BB 00 00 00 01 CC the first part
  // is the 2 bytes at offset 4 and the second the single byte at offset 10.
  if (!readU32(&in, &n) || !in.read_bytes(n, &one)) return CKR_DEVICE_ERROR;
  if (!readU32(&in, &n) || !in.read_bytes(n, &two)) return CKR_DEVICE_ERROR;
  *first = one.data();
  *firstLen = one.remaining();
  *second = two.data();
  *secondLen = two.remaining();
  return CKR_OK;
}

// Works on the token directly: if the objects turn out bad, the label is already replaced and some
// objects may have been added.
CK_RV TNDCKIParseCertFile(TNDCKIToken *token, const uint8_t *image, size_t len) {
  const CK_BYTE *info = nullptr, *objects = nullptr;
  CK_ULONG infoLen = 0, objectsLen = 0;
  CK_RV rv = TNDCKISplitFile(image, len, &info, &infoLen, &objects, &objectsLen);
  if (rv == CKR_OK) rv = TNDCKIParseTokenInfo(token, info, infoLen);
  if (rv == CKR_OK) rv = TNDCKIParsePublicObjects(token, objects, objectsLen);
  return rv;
}

CK_RV TNDCKIParseKeyFile(TNDCKIToken *token, const uint8_t *image, size_t len) {
  if (!token) return CKR_FUNCTION_FAILED;
  const CK_BYTE *header = nullptr, *stream = nullptr;
  CK_ULONG headerLen = 0, streamLen = 0;
  CK_RV rv = TNDCKISplitFile(image, len, &header, &headerLen, &stream, &streamLen);
  if (rv == CKR_OK) rv = TNDCKIParseKeyHeader(token, header, headerLen);
  // Without a private stream in the file, any encrypted stream the token already holds is kept.
  if (rv != CKR_OK || streamLen == 0) return rv;
  TNDCKIReleaseBytes(&token->encryptedPrivateStream, false);
  // Copied because `stream` points into the caller's image, which may be gone by the time the
  // stream is decrypted.
  auto *copy = static_cast<CK_BYTE *>(TNDCKIMalloc(streamLen));
  if (!copy) return CKR_HOST_MEMORY;
  std::memcpy(copy, stream, streamLen);
  token->encryptedPrivateStream.data = copy;
  // The length came from a 32-bit word in the file, so the cast loses nothing.
  token->encryptedPrivateStream.len = static_cast<uint32_t>(streamLen);
  return CKR_OK;
}

// Tells whether a certificate image can stand beside a key image: both split cleanly, their labels
// are equal and every public object parses. No live token is involved.
CK_RV TNDCKICheckCertImageFits(const uint8_t *cert, size_t certLen, const uint8_t *key,
                               size_t keyLen) {
  const CK_BYTE *info = nullptr, *objects = nullptr, *header = nullptr, *stream = nullptr;
  CK_ULONG infoLen = 0, objectsLen = 0, headerLen = 0, streamLen = 0;
  CK_RV rv = TNDCKISplitFile(cert, certLen, &info, &infoLen, &objects, &objectsLen);
  if (rv == CKR_OK) rv = TNDCKISplitFile(key, keyLen, &header, &headerLen, &stream, &streamLen);
  if (rv != CKR_OK) return rv;
  // The lengths are tested first so that the comparison stays inside both records; the label
  // follows two leading bytes in each.
  if (infoLen != TNDCKI_TOKEN_INFO_LEN || headerLen < TNDCKI_KEY_HEADER_FIXED_LEN ||
      std::memcmp(info + 2, header + 2, TNDCKI_LABEL_LEN) != 0)
    return CKR_DEVICE_ERROR;
  TNDCKIToken scratch{};
  // Zero is CK_INVALID_HANDLE in PKCS #11, so the scratch token hands out handles from 1.
  scratch.nextObjectHandle = 1;
  rv = TNDCKIParsePublicObjects(&scratch, objects, objectsLen);
  // Freed whatever the parse answered, since one that fails midway leaves the earlier objects in
  // the scratch token.
  TNDCKIFreePublicObjects(&scratch);
  return rv;
}

CK_RV TNDCKIBuildFile(const CK_BYTE *first, CK_ULONG firstLen, const CK_BYTE *second,
                      CK_ULONG secondLen, std::vector<uint8_t> *image) {
  if (!image || (firstLen && !first) || (secondLen && !second)) return CKR_FUNCTION_FAILED;
  // Each length is held against the limit before they are added, so the sum cannot wrap round and
  // pass.
  if (firstLen > TNDCKI_TOKEN_FILE_MAX || secondLen > TNDCKI_TOKEN_FILE_MAX ||
      8 + firstLen + secondLen > TNDCKI_TOKEN_FILE_MAX)
    return CKR_DEVICE_MEMORY;
  // Callers expect a CK_RV, so the vector's exception is turned into one here and does not travel
  // further.
  try {
    image->assign(8 + firstLen + secondLen, 0);
  } catch (const std::bad_alloc &) {
    return CKR_HOST_MEMORY;
  }
  CK_BYTE *out = image->data();
  putU32(out, static_cast<uint32_t>(firstLen));
  if (firstLen) std::memcpy(out + 4, first, firstLen);
  putU32(out + 4 + firstLen, static_cast<uint32_t>(secondLen));
  if (secondLen) std::memcpy(out + 8 + firstLen, second, secondLen);
  return CKR_OK;
}

CK_RV TNDCKIBuildCertFile(const TNDCKIToken *token, std::vector<uint8_t> *image) {
  CK_BYTE *info = nullptr, *objects = nullptr;
  CK_ULONG infoLen = 0, objectsLen = 0;
  CK_RV rv = TNDCKIWriteTokenInfo(token, &info, &infoLen);
  if (rv == CKR_OK) rv = TNDCKIWritePublicObjects(token, &objects, &objectsLen);
  if (rv == CKR_OK) rv = TNDCKIBuildFile(info, infoLen, objects, objectsLen, image);
  // Reached on success and failure alike; a step that was not reached has left its pointer null. A
  // plain free is enough, as these are public objects.
  TNDCKIFree(info);
  TNDCKIFree(objects);
  return rv;
}

// The private stream goes in as given, so it must be encrypted already; nothing here encrypts it.
CK_RV TNDCKIBuildKeyFile(const TNDCKI_KEYHEADER *header, const TNDCKI_BYTES *userBlob,
                         const TNDCKI_BYTES *soBlob, const TNDCKI_BYTES *encryptedStream,
                         std::vector<uint8_t> *image) {
  // Only the stream is checked here; the header and both blobs are checked by
  // TNDCKIWriteKeyHeaderParts. An empty stream is allowed and is stored as a zero length word.
  if (!encryptedStream || (encryptedStream->len && !encryptedStream->data))
    return CKR_FUNCTION_FAILED;
  CK_BYTE *headerBytes = nullptr;
  CK_ULONG headerLen = 0;
  CK_RV rv = TNDCKIWriteKeyHeaderParts(header, userBlob, soBlob, &headerBytes, &headerLen);
  if (rv == CKR_OK)
    rv = TNDCKIBuildFile(headerBytes, headerLen, encryptedStream->data, encryptedStream->len,
                         image);
  TNDCKIFree(headerBytes);
  return rv;
}
