// RSA keys in their ASN.1 forms (PKCS #1 RFC 8017 A.1, the X.509 key bit
// string RFC 3279 2.3.1, PKCS #8 RFC 5208 plain and PKCS #5 v1.5 RFC 8018
// 6.1 encrypted), PKCS #10 certification requests (RFC 2986), and signing
// and checking signed objects.
//
// Every function returns 0 or a codec code (asn.h), or a toolkit status
// (512 and up) passed on unchanged.  Keys are RSA only; signatures are MD2,
// MD5 or SHA-1 with RSA (OID table ids 5, 7, 8).  Output nodes are empty
// nodes from ASNNewNode; after a failure what was built stays under them and
// the caller frees the tree.  Temporary trees, buffers and toolkit objects
// are freed on every path, and private-key bytes and derived keys held
// temporarily are wiped.
#ifndef PKI_PKCS_H
#define PKI_PKCS_H

#include "asn.h"
#include "cryptokit.h"

#include <cstdint>

// ---- Items and INTEGERs -----------------------------------------------------

// Views (owned 0) between a toolkit item and a buffer; nothing is copied.
// 0; 3000 for a null argument.
[[nodiscard]] int ASNBufferFromItem(const ITEM *item, ASNBuffer *buffer);
[[nodiscard]] int ASNItemFromBuffer(const ASNBuffer *buffer, ITEM *item);

// The unsigned big-endian bytes of an INTEGER leaf as a view into the node,
// without one leading 00 octet.  0; 3000 for a null argument or a node that
// is not a primitive INTEGER with contents.
[[nodiscard]] int ASNIntegerToItem(const ASNNode *node, ITEM *item);

// Makes the node an INTEGER of the item's unsigned bytes (00 put in front
// when the first byte has bit 8 set): 0, 3000, 3004.
[[nodiscard]] int ASNItemToInteger(const ITEM *item, ASNNode *node);

// The length in bytes of the key's modulus (its public form): 0 or a
// toolkit status; 3000 for a null argument.
[[nodiscard]] int RSAGetModulusLength(B_KEY_OBJ key, uint32_t *length);

// ---- PKCS #1 and the X.509 key bit string -----------------------------------

// RSAPrivateKey: SEQUENCE of INTEGER 0 and the eight items of the private
// key.  The node then holds key material; the caller wipes and frees it.
// 0; 3000; a toolkit status of B_GetKeyInfo; codec codes.
[[nodiscard]] int PKCS1EncodePrivateKey(B_KEY_OBJ privateKey, ASNNode *node);

// RSAPublicKey: SEQUENCE {modulus, publicExponent}; a private key gives its
// public half.  0; 3000; a toolkit status; codec codes.
[[nodiscard]] int PKCS1EncodePublicKey(B_KEY_OBJ key, ASNNode *node);

// Loads an RSAPrivateKey into the (empty) key object: 0; 3000 for a null
// argument, an effective tag other than 16 or a missing INTEGER; 3005 for a
// version other than 0; 3012 for a version that is not a small unsigned
// number; a toolkit status.
[[nodiscard]] int PKCS1DecodePrivateKey(const ASNNode *node, B_KEY_OBJ privateKey);

// Loads an RSAPublicKey into the (empty) key object: 0; 3000 for a null
// argument, an effective tag other than 16 or a missing INTEGER; a toolkit
// status.
[[nodiscard]] int PKCS1DecodePublicKey(const ASNNode *node, B_KEY_OBJ key);

// Makes the node a BIT STRING (0 unused bits) holding the DER RSAPublicKey
// of the key, the subjectPublicKey of a SubjectPublicKeyInfo.
[[nodiscard]] int X509EncodePublicKey(B_KEY_OBJ key, ASNNode *node);

// Decodes the bytes of a BIT STRING as RSAPublicKey and loads them into the
// (empty) key object: 0; 3000 for a null argument or a node that is not a
// BIT STRING; 3008 when the unused-bits octet is not 0; decoder codes; the
// codes of PKCS1DecodePublicKey.
[[nodiscard]] int X509DecodePublicKey(const ASNNode *bitString, B_KEY_OBJ key);

// ---- PKCS #8 -----------------------------------------------------------------

// PrivateKeyInfo: SEQUENCE {INTEGER 0, AlgorithmIdentifier {rsaEncryption,
// NULL}, OCTET STRING of the DER RSAPrivateKey}, no attributes.  The node
// then holds key material; the caller wipes and frees it.
[[nodiscard]] int PKCS8EncodePrivateKey(B_KEY_OBJ privateKey, ASNNode *node);

// Loads a PrivateKeyInfo into the (empty) key object; the key OCTET STRING
// may be constructed and attributes after it are ignored.  0; 3000 for a
// null argument, a raw tag other than 16 or a missing or malformed element;
// 3005 for a version other than 0 or an algorithm other than rsaEncryption;
// 3009 for an algorithm outside the OID table; codec codes; a toolkit
// status.
[[nodiscard]] int PKCS8DecodePrivateKey(const ASNNode *node, B_KEY_OBJ privateKey);

// ---- PKCS #5 v1.5 and encrypted PKCS #8 ----------------------------------------

// Iteration counts above this are refused: a count from outside data must
// not make one call run for hours.
constexpr uint32_t kPkcs5MaxIterations = 10000000;

// PKCS #5 v1.5 PBKDF1: D = H(password || salt), then D = H(D) count - 1
// more times, H MD2 for id 10 and MD5 for id 11; key[0..7] is the DES key,
// key[8..15] the IV.  The caller wipes key.  0; 3000 for a null argument,
// another id or a count outside 1 to kPkcs5MaxIterations; a toolkit status.
[[nodiscard]] int PKCS5DeriveKeyIV(const ASNBuffer *password, const ASNBuffer *salt, uint8_t key[16],
                                   uint32_t iterationCount, uint32_t algorithmId);

// DES-CBC with PKCS #5 padding under the key and IV derived from the
// password and salt (ids 10, 11).  The output becomes an owned buffer of the
// bytes the toolkit produced (encryption allocates n + 8 - n mod 8 bytes,
// decryption n); it is empty after a failure.  0; 3000 for a null argument,
// another id or a bad count; 3004; a toolkit status (529 for bad padding).
[[nodiscard]] int PKCS5EncryptDESCBC(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *password,
                                     const ASNBuffer *salt, uint32_t iterationCount, uint32_t algorithmId);
[[nodiscard]] int PKCS5DecryptDESCBC(const ASNBuffer *input, ASNBuffer *output, const ASNBuffer *password,
                                     const ASNBuffer *salt, uint32_t iterationCount, uint32_t algorithmId);

// EncryptedPrivateKeyInfo: SEQUENCE {AlgorithmIdentifier
// {pbeWithMD5AndDES-CBC, SEQUENCE {OCTET STRING salt, INTEGER 5}}, OCTET
// STRING encrypted plaintext}; the 8-byte salt comes from the random object.
// 0; 3000; codec codes; a toolkit status.
[[nodiscard]] int PKCS8BuildEncryptedPrivateKeyInfo(const ASNBuffer *plaintext, const ASNBuffer *password,
                                                    ASNNode *node, B_ALGORITHM_OBJ random);

// The DER of PKCS8BuildEncryptedPrivateKeyInfo as a new owned buffer.
[[nodiscard]] int PKCS8EncodeEncryptedPrivateKey(const ASNBuffer *plaintext, const ASNBuffer *password,
                                                 ASNBuffer *output, B_ALGORITHM_OBJ random);

// Decrypts an EncryptedPrivateKeyInfo of id 10 or 11 into a new owned
// buffer, which the caller wipes.  0; 3000 for a null argument, a missing
// element or one of the wrong tag, a salt that is not 8 bytes or a bad
// count; 3005 for another algorithm; 3009; 3012; codec codes; a toolkit
// status (529: wrong password or damaged data).
[[nodiscard]] int PKCS8DecryptPrivateKeyInfo(const ASNNode *node, const ASNBuffer *password, ASNBuffer *output);

// ---- Signatures and requests ---------------------------------------------------

// Signs the bytes with the private key and algorithm id 5, 7 or 8 into a new
// owned buffer of the modulus length.  0; 3000 for a null argument or
// another id; 3004; the first failing toolkit status (output then empty).
[[nodiscard]] int X509SignData(const ASNBuffer *data, B_KEY_OBJ privateKey, uint32_t algorithmId,
                               ASNBuffer *signature);

// Checks a signature over the bytes with the public key and algorithm id 5,
// 7 or 8: 0 on a match; 3015 when the toolkit reports 524 or 540; 3000 for a
// null argument or another id; any other toolkit status.
[[nodiscard]] int X509VerifyData(const ASNBuffer *data, B_KEY_OBJ publicKey, uint32_t algorithmId,
                                 const ASNBuffer *signature);

// Makes the node SEQUENCE {copy of the to-be-signed tree, AlgorithmIdentifier
// {md5WithRSAEncryption, NULL}, BIT STRING of the signature over the DER of
// the to-be-signed tree}.  0; 3000; codec codes; a toolkit status.
[[nodiscard]] int X509SignObject(const ASNNode *toBeSigned, B_KEY_OBJ privateKey, ASNNode *signedObject);

// Checks a signed object {to-be-signed, AlgorithmIdentifier, BIT STRING}
// against the public key over the fresh DER of its first child.  A decoded
// object or a certificate record still holds the octets it was received
// as; when its to-be-signed part was not received as that DER, it does
// not verify.  0 on a match; 3015 on a mismatch or a to-be-signed part
// received in another encoding; 3005 for an algorithm other than MD2, MD5
// or SHA-1 with RSA;
// 3000 for a null argument or an element of the wrong tag; 3008 for a
// missing element or unused bits in the signature; 3009; codec codes.
[[nodiscard]] int X509VerifySignature(const ASNNode *signedObject, B_KEY_OBJ publicKey);

// Builds a CertificationRequest signed with MD5 and RSA: the request info is
// SEQUENCE {INTEGER 0, copy of the subject Name, SubjectPublicKeyInfo
// {AlgorithmIdentifier {rsaEncryption, NULL}, BIT STRING of the key},
// attributes [0] IMPLICIT SET OF Attribute}.  attributes may be null (the
// element is then written empty, A0 00); a given node must be a SET or
// SEQUENCE whose children are the Attributes.  0; 3000 for a null subject,
// key or output, or attributes that are not constructed; codec codes; a
// toolkit status.
[[nodiscard]] int PKCS10BuildRequest(const ASNNode *subject, const ASNNode *attributes, B_KEY_OBJ privateKey,
                                     ASNNode *request);

#endif  // PKI_PKCS_H
