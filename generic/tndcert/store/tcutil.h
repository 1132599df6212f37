// The certificate-store engine's shared utilities: engine memory over the
// ORB allocator, string copies, the hex form, name-attribute and
// distinguished-name texts, the end-entity test, digests through the crypto
// toolkit, and the DER certificate or request inside PEM text.
//
// Functions with an error slot follow the engine convention: 1 for success,
// 0 for failure with a code of the error table in the slot.  The others
// return a code of their own, as each says.
#ifndef TCUTIL_H
#define TCUTIL_H

#include "asn.h"
#include "cryptokit.h"
#include "tcerrors.h"
#include "x509.h"

#include <cstddef>
#include <cstdint>

// ---- Engine memory --------------------------------------------------------
// Every text and buffer the engine hands out comes from here, so that a
// text can go straight into a CORBA::String_var, which frees it with the
// ORB's free.

// A block of at least size bytes from OrvMemory__alloc, or null.
[[nodiscard]] void *TNDCERT_MALLOC(size_t size);
// A zero-filled block of count * size bytes, or null (also when the product
// overflows).
[[nodiscard]] void *TNDCERT_CALLOC(size_t count, size_t size);
// Null block: a new block.  A block already holding size bytes is returned
// unchanged.  Otherwise a new block with the old contents; the old block is
// wiped and freed.  When no new block can be had the old one is returned
// unchanged.
[[nodiscard]] void *TNDCERT_REALLOC(void *block, size_t size);
// Frees a block of this allocator (or of the ORB's); null is ignored.
void TNDCERT_FREE(void *block);

// A copy of text in engine memory; null for null text or no memory.
[[nodiscard]] char *tc__strdup(const char *text);
// Frees each text of a null-terminated array, then the array; null does
// nothing.
void tc__freeStringList(char **list);

// With bytes: item->data becomes a fresh copy of count bytes in engine
// memory (the old data wiped and freed) and item->len count; 0 and error 6
// when no copy can be had, the item unchanged.  Without bytes: the data is
// wiped and freed, data null and len 0.  A negative count with bytes is a
// broken invariant and stops the process.
[[nodiscard]] int tc__setItem(ITEM *item, const unsigned char *bytes, int count, int32_t *err);

// ---- Texts ----------------------------------------------------------------

// Short name of a name attribute by OID-table id ("CN", "O", ...);
// "Unknown_type" for ids without one.  A constant text.
const char *tc__attrTypeName(uint32_t id);

// 1 when a byte of the item is a C-locale control character (0x00 to 0x1F,
// 0x7F), 0 otherwise and for a null item.
int tc__hasControlChars(const ASNBuffer *item);

// Writes prefix (none when null), then each byte as two lower-case hex
// digits, one blank between bytes.  The text needs strlen(prefix) +
// 3 * count (1 for count 0) + 3 bytes of capacity; otherwise -6997 and
// nothing is written.  Null bytes write the prefix alone.  0, -6997; 3000
// for a null output.
[[nodiscard]] int tc__formatHex(char *output, uint32_t capacity, const char *prefix, const uint8_t *bytes,
                                uint32_t count);

// The first attribute of record->subject whose type is id, as a new text
// in engine memory: PrintableString, T61String and IA5String as they are,
// UTF8String as its UTF-8 and BMPString converted to UTF-8; a value with a
// control character (C0, DEL, and for the Unicode types C1), a UTF8String
// that is not well formed, a BMPString of odd length or with a surrogate,
// and every UniversalString in hex form "0x xx xx ..." of the value bytes.
// Other string types give no text.  1 with *text set; 0 with *text null
// when there is none (error 0) or no memory (error 6).
int tc__getDNAttribute(const X509CertificateData *record, char **text, uint32_t id, int32_t *err);
// tc__getDNAttribute of the organisation name.
int tc__getOrgNameFromCert(const X509CertificateData *record, char **text, int32_t *err);

// The text of record->subject: its attributes in order, each "<short
// name> = <value>" with the value read as tc__getDNAttribute reads it
// (string types it gives no text for: their bytes), a value in hex form as
// "<short name> = 0x xx xx ...", joined by ", ".  output holds at most
// capacity bytes, its terminating zero included; *length counts the
// characters written.  0; -6997 when an attribute does not fit (output
// keeps the attributes before it); -7000 when the work area (or room for
// a converted value) cannot be had; a code of the name accessors; 3000 for
// a null output or length.  To get the issuer text a caller puts the
// issuer tree into subject for the time of the call.  Takes the engine
// lock.
[[nodiscard]] int tc__nameToText(const X509CertificateData *record, char *output, uint32_t capacity,
                                 uint32_t *length);

// 0 for a certificate-authority certificate (subject equal to issuer,
// basicConstraints with cA set, or Netscape certificate type with an SSL,
// S/MIME or object-signing CA bit), 1 for an end-entity certificate.
int tc__isEndEntityCert(X509CertificateData *record);

// ---- Digests --------------------------------------------------------------

// Digest of length bytes of data into output (20 bytes for AlgInfoSHA1, 16
// for AlgInfoMD5 and AlgInfoMD2); *digest_length gets its length when
// digest_length is not null.  0; -1 for another selector, null data, zero
// length, null output or a capacity below the digest size; otherwise the
// failing toolkit call's status, which is logged and kept as the engine's
// last toolkit status.  Takes the engine lock.
[[nodiscard]] int tc_computeDigest(B_ALG_INFO_TYPE selector, const unsigned char *data, unsigned int length,
                                   unsigned char *output, unsigned int capacity, unsigned int *digest_length);
// tc_computeDigest with AlgInfoSHA1.
[[nodiscard]] int ts_computeSHA1Digest(const unsigned char *data, unsigned int length, unsigned char *output,
                                       unsigned int capacity, unsigned int *digest_length);
// SHA-1 key identifier of length bytes of data into 20 bytes of output.
// 1; 0 with error 399 when the digest cannot be made.  Takes the engine
// lock.
[[nodiscard]] int tc__computeKeyDigest(const unsigned char *data, unsigned int length, unsigned char *output,
                                       int32_t *err);

// The status of the engine's last failing toolkit call (0 when none failed
// yet), and its setter.  Read and written under the engine lock.
int tc_lastToolkitStatus();
void tc_recordToolkitStatus(int status);

// ---- PEM extraction -------------------------------------------------------

// The decoded bytes of the first "CERTIFICATE" (or "X.509 CERTIFICATE")
// block of length bytes of text go to item, which then owns them (free with
// ASNFreeBuffer).  1; 0 with item empty when the text does not parse or has
// no such block.  The error slot is not touched.
[[nodiscard]] int tc__decodeBase64Buffer(const char *text, uint32_t length, ASNBuffer *item, int32_t *err);
// The same for the first "NEW CERTIFICATE REQUEST" block.
[[nodiscard]] int tc__decodeBase64CertReqBuffer(const char *text, uint32_t length, ASNBuffer *item,
                                                int32_t *err);

#endif  // TCUTIL_H
