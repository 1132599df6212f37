/*
 * The byte layout of the two token files and the codec between them and
 * the token's in-memory records.
 *
 * Every number is an unsigned 32-bit big-endian integer (u32), whatever
 * the width of CK_ULONG in memory. Each file is two top-level records,
 * each a u32 length n and n bytes:
 *   tndcert.db  1: token record (2 reserved bytes, 32-byte label)
 *               2: public stream (RSA public keys, then certificates)
 *   tndkey.db   1: key header (version 1 0, label, 8-byte salt,
 *                  u32 U, user blob, u32 S, SO blob)
 *               2: the encrypted private stream, kept as it is; its
 *                  plaintext holds the RSA private keys, then the data
 *                  objects.
 * A stream is a concatenation of entries:
 *   u32 L (8 + attribute bytes), u32 0, u32 class, attributes, end marker
 * and an attribute is a u32 type followed by: the flag word as u32
 * (CKA_VENDOR_DEFINED), 8 date bytes (CKA_START_DATE, CKA_END_DATE), a u32
 * (CKA_MODULUS_BITS), or a u32 length and that many bytes (the rest).
 *
 * Every parser reads through a bounded reader: nothing is read past the
 * data whatever it holds. The files are read by tndpkcs11_steps.h and
 * written by the commit (tndpkcs11_commit.h); here only images in memory.
 */
#ifndef TNDPKCS11_FILES_H
#define TNDPKCS11_FILES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkcs11.h"
#include "tndpkcs11_store.h"

/* End markers of the entries of the public and of the private stream. */
constexpr uint32_t TNDCKI_PUBLIC_END_MARKER = 0x7E4E4450;  /* "~NDP" */
constexpr uint32_t TNDCKI_PRIVATE_END_MARKER = 0x7E4E444B; /* "~NDK" */

constexpr size_t TNDCKI_TOKEN_INFO_LEN = 34;
/* Shortest key header the parser takes past the 42 fixed bytes. */
constexpr size_t TNDCKI_KEY_HEADER_MIN_LEN = 43;
/* Length word, reserved word and class word of an entry. */
constexpr size_t TNDCKI_ENTRY_HEAD_LEN = 12;
/* An entry's L counts the reserved and the class word at least. */
constexpr uint32_t TNDCKI_ENTRY_MIN_L = 8;

/* ---- records of the files ------------------------------------------ */

/* Fills the token record from the certificate file's first record:
 * length 0 leaves it as it is, any length but 34 is CKR_DEVICE_ERROR. */
[[nodiscard]] CK_RV TNDCKIParseTokenInfo(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len);

/* Fills version, label, salt and both blobs from the key file's first
 * record: length 0 leaves them empty; 1 to 42 bytes or a blob running past
 * the end is CKR_DEVICE_ERROR; CKR_HOST_MEMORY. Bytes after the SO blob
 * are ignored. */
[[nodiscard]] CK_RV TNDCKIParseKeyHeader(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len);

/*
 * Read a stream into the token's arrays, in stream order, each object
 * taking the token's next handle: the public stream into the public-key
 * and certificate arrays, the (decrypted) private stream into the
 * private-key and data-object arrays.
 * CKR_DEVICE_ERROR for anything that runs past the data and for an entry
 * length of 1 to 7; CKR_TOKEN_NOT_RECOGNIZED for an entry length 0, a
 * reserved word not 0, a class or attribute type the stream does not hold,
 * a wrong end marker; CKR_HOST_MEMORY. On failure the objects read so far
 * stay in the arrays, for the caller to free.
 */
[[nodiscard]] CK_RV TNDCKIParsePublicObjects(TNDCKIToken *token, const CK_BYTE *data,
                                             CK_ULONG len);
[[nodiscard]] CK_RV TNDCKIParsePrivateObjects(TNDCKIToken *token, const CK_BYTE *data,
                                              CK_ULONG len);

/* One object of a class from the attribute bytes of one entry, added to
 * the token (next handle). Attributes may come in any order; a repeated
 * one keeps the later value; a length of 0 leaves the field empty; a
 * CKA_APPLICATION without its terminating zero ends within the bytes
 * read. Codes as for the streams; a failure adds nothing. */
[[nodiscard]] CK_RV TNDCKIParsePublicKey(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len);
[[nodiscard]] CK_RV TNDCKIParseCert(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len);
[[nodiscard]] CK_RV TNDCKIParseData(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len);
[[nodiscard]] CK_RV TNDCKIParsePrivateKey(TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len);

/* The 34-byte token record in a new buffer. CKR_HOST_MEMORY. */
[[nodiscard]] CK_RV TNDCKIWriteTokenInfo(const TNDCKIToken *token, CK_BYTE **data,
                                         CK_ULONG *len);

/* The key header (50 + U + S bytes) from a header and two blobs, in a new
 * buffer. CKR_HOST_MEMORY. */
[[nodiscard]] CK_RV TNDCKIWriteKeyHeaderParts(const TNDCKI_KEYHEADER *header,
                                              const TNDCKI_BYTES *userBlob,
                                              const TNDCKI_BYTES *soBlob, CK_BYTE **data,
                                              CK_ULONG *len);
/* The token's own key header. */
[[nodiscard]] CK_RV TNDCKIWriteKeyHeader(const TNDCKIToken *token, CK_BYTE **data,
                                         CK_ULONG *len);

/*
 * The public stream, or the plaintext private stream (secret: wipe it,
 * OPENSSL_cleanse, before release), sized first and written in one pass
 * into a new buffer; null and length 0 when there is no object.
 * CKR_GENERAL_ERROR for an attribute with a length but no data;
 * CKR_DEVICE_MEMORY when the stream would not fit a file
 * (TNDCKI_TOKEN_FILE_MAX); CKR_HOST_MEMORY. Changes nothing in the token.
 */
[[nodiscard]] CK_RV TNDCKIWritePublicObjects(const TNDCKIToken *token, CK_BYTE **data,
                                             CK_ULONG *len);
[[nodiscard]] CK_RV TNDCKIWritePrivateObjects(const TNDCKIToken *token, CK_BYTE **data,
                                              CK_ULONG *len);

/* Append one entry of a class to a stream buffer (*buffer, *used bytes of
 * *capacity), growing it by at least 4096 bytes when short (the old buffer
 * is wiped before release). `token` is not used. CKR_GENERAL_ERROR,
 * CKR_DEVICE_MEMORY, CKR_HOST_MEMORY; the buffer's contents stay valid on
 * failure. */
[[nodiscard]] CK_RV TNDCKIWritePublicKey(const TNDCKIToken *token, const TNDCKI_RSAPUBLICKEY *key,
                                         CK_BYTE **buffer, CK_ULONG *used, CK_ULONG *capacity);
[[nodiscard]] CK_RV TNDCKIWriteCert(const TNDCKIToken *token, const TNDCKI_X509CERT *cert,
                                    CK_BYTE **buffer, CK_ULONG *used, CK_ULONG *capacity);
[[nodiscard]] CK_RV TNDCKIWriteData(const TNDCKIToken *token, const TNDCKI_DATA *data,
                                    CK_BYTE **buffer, CK_ULONG *used, CK_ULONG *capacity);
[[nodiscard]] CK_RV TNDCKIWritePrivateKey(const TNDCKIToken *token, const TNDCKI_RSAPRIVKEY *key,
                                          CK_BYTE **buffer, CK_ULONG *used, CK_ULONG *capacity);

/* Size of the entry of a record in its stream; 0 when it would not fit a
 * 32-bit length. */
uint64_t TNDCKIEntrySize(const void *record, CK_OBJECT_CLASS objClass);

/* ---- whole file images --------------------------------------------- */

/*
 * Splits a file image into its two top-level records (views into the
 * image). CKR_DEVICE_ERROR when a length or its bytes run past the image
 * (an empty image included). Bytes after the second record are ignored.
 */
[[nodiscard]] CK_RV TNDCKISplitFile(const uint8_t *image, size_t len, const CK_BYTE **first,
                                    CK_ULONG *firstLen, const CK_BYTE **second,
                                    CK_ULONG *secondLen);

/* Reads the certificate file image: the token record and the public
 * objects. Codes of the parsers above. */
[[nodiscard]] CK_RV TNDCKIParseCertFile(TNDCKIToken *token, const uint8_t *image, size_t len);

/* Reads the key file image: the key header and the encrypted private
 * stream, which is copied unparsed. CKR_DEVICE_ERROR, CKR_HOST_MEMORY. */
[[nodiscard]] CK_RV TNDCKIParseKeyFile(TNDCKIToken *token, const uint8_t *image, size_t len);

/*
 * Whether a certificate file image belongs beside the key file image `key`:
 * it reads whole as a certificate file (both records, a 34-byte token record,
 * every entry of the public stream inside it and well formed) and its label
 * is the key header's. CKR_OK when it does; CKR_DEVICE_ERROR or
 * CKR_TOKEN_NOT_RECOGNIZED (the parse's codes) when either image does not
 * read or the labels differ; CKR_HOST_MEMORY.
 */
[[nodiscard]] CK_RV TNDCKICheckCertImageFits(const uint8_t *cert, size_t certLen,
                                             const uint8_t *key, size_t keyLen);

/* Joins two records into a file image (replacing *image). CKR_DEVICE_MEMORY
 * when it would exceed TNDCKI_TOKEN_FILE_MAX; CKR_HOST_MEMORY. */
[[nodiscard]] CK_RV TNDCKIBuildFile(const CK_BYTE *first, CK_ULONG firstLen,
                                    const CK_BYTE *second, CK_ULONG secondLen,
                                    std::vector<uint8_t> *image);

/* The certificate file image of the token. */
[[nodiscard]] CK_RV TNDCKIBuildCertFile(const TNDCKIToken *token, std::vector<uint8_t> *image);

/* The key file image of a header, two blobs and an encrypted stream. */
[[nodiscard]] CK_RV TNDCKIBuildKeyFile(const TNDCKI_KEYHEADER *header,
                                       const TNDCKI_BYTES *userBlob, const TNDCKI_BYTES *soBlob,
                                       const TNDCKI_BYTES *encryptedStream,
                                       std::vector<uint8_t> *image);

#endif /* TNDPKCS11_FILES_H */
