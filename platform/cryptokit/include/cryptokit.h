/*
 * libcryptokit: the crypto toolkit's C interface.
 *
 * Calls over opaque algorithm and key objects.  Every call that returns int
 * returns 0 on success or one of the statuses below, which callers keep or
 * log.  Before any other call the host hands over its memory and string
 * routines once with B_RegisterCallbacks; the toolkit allocates its object
 * records, the data B_GetKeyInfo hands out and its internal buffers through
 * them.  Secret material held in those records is wiped before it is freed.
 *
 * Life of an algorithm object:
 *   B_CreateAlgorithmObject -> B_SetAlgorithmInfo (once, with a selector)
 *   -> one of the Init calls (with a key where the algorithm takes one and a
 *   method list that names the algorithm's methods) -> Update calls ->
 *   Final -> B_DestroyAlgorithmObject.
 * A new Init on the same object starts a new operation.  After a Final,
 * digests, HMAC, signing and verifying start over with the same key, so the
 * next Update begins a new message; ciphers and RSA need a new Init.
 *
 * Objects are not locked: one object is used by one thread at a time;
 * different objects may be used on different threads at once.
 */
#ifndef CRYPTOKIT_H
#define CRYPTOKIT_H

#if defined(__GNUC__)
#define CRYPTOKIT_API __attribute__((visibility("default")))
#else
#define CRYPTOKIT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses ------------------------------------------------------------
 * All lie in 512..546, so a caller can tell a toolkit status from its own
 * codes by range. */
enum {
    B_OK = 0,
    B_ERR_ARGUMENT = 512,          /* null or malformed argument, an object of
                                      the wrong kind, a method list without its
                                      terminating null within 64 entries */
    B_ERR_NOT_REGISTERED = 513,    /* called before B_RegisterCallbacks */
    B_ERR_ALGORITHM_INFO = 514,    /* no algorithm info set, or B_GetAlgorithmInfo
                                      asked for another selector */
    B_ERR_ALGORITHM_ALREADY_SET = 515, /* B_SetAlgorithmInfo on a set object */
    B_ERR_ALGORITHM_PARAMS = 516,  /* parameters invalid for the selector */
    B_ERR_WRONG_OPERATION = 517,   /* the algorithm does not do this operation */
    B_ERR_MEMORY = 518,            /* an allocation through the callbacks failed */
    B_ERR_METHOD_MISSING = 519,    /* the method list lacks a method the
                                      algorithm needs for this operation */
    B_ERR_WRONG_KEY = 520,         /* no key, or a key of a form the algorithm
                                      cannot use (a public key for a private
                                      operation, a DES key for RC4, ...) */
    B_ERR_KEY_ALREADY_SET = 521,   /* B_SetKeyInfo or B_GenerateKeypair on a key
                                      object that already holds a key */
    B_ERR_KEY_DATA = 522,          /* malformed or inconsistent key data */
    B_ERR_KEY_INFO = 523,          /* the key does not hold the asked form (an
                                      RSA key given as modulus and private
                                      exponent has no public forms) */
    B_ERR_SIGNATURE = 524,         /* B_VerifyFinal: a well-formed signature
                                      block that does not match the data */
    B_ERR_NOT_INITIALIZED = 525,   /* Update/Final without the matching Init,
                                      a cipher or RSA Update after its Final,
                                      B_KeyAgreementSecret before
                                      B_KeyAgreementPublicValue */
    B_ERR_OUTPUT_LEN = 526,        /* the output maximum is too small; nothing
                                      is written */
    B_ERR_INPUT_LEN = 527,         /* input too long for RSA, not a whole
                                      number of blocks for unpadded CBC,
                                      a padded decryption not ending on a block */
    B_ERR_INPUT_DATA = 528,        /* input value out of range (RSA input not
                                      below the modulus, a DH public value
                                      outside 2..p-2) */
    B_ERR_PADDING = 529,           /* bad PKCS #5 padding, or a bad PKCS #1 block
                                      on RSA decryption */
    B_ERR_CANCELLED = 530,         /* the surrender callback asked to stop */
    B_ERR_LIBRARY = 531,           /* the underlying crypto library failed or
                                      lacks the algorithm */
    B_ERR_CALLBACKS_CHANGED = 532, /* a second B_RegisterCallbacks with a
                                      different table */
    B_ERR_RANDOM_OBJECT = 533,     /* the random object passed is not an
                                      initialised random generator */
    B_ERR_NOT_AVAILABLE = 534,     /* not available in this process: a child
                                      forked while another thread of its parent
                                      was inside a toolkit call */
    B_ERR_SIGNATURE_FORMAT = 540,  /* B_VerifyFinal: signature of the wrong
                                      length, not below the modulus, or not a
                                      PKCS #1 block of type 1 */
    B_ERR_WEAK_KEY = 546           /* KeyInfoDES3: one of the three DES keys is
                                      weak or semi-weak */
};

/* ---- Basic types --------------------------------------------------------- */

typedef struct B_AlgorithmObject *B_ALGORITHM_OBJ;
typedef struct B_KeyObject *B_KEY_OBJ;

/* Selectors: distinct constants, compared with ==. */
typedef const struct B_AlgorithmInfoType *B_ALG_INFO_TYPE;
typedef const struct B_KeyInfoType *B_KEY_INFO_TYPE;

/* Method objects; a method list is a null-terminated array of pointers to
 * them, e.g. { &MethodSHA1, 0 }.  Extra methods in a list are ignored. */
typedef struct B_AlgorithmMethod B_ALGORITHM_METHOD;

/* A byte string.  Integers are unsigned big-endian. */
typedef struct {
    unsigned char *data;
    unsigned int len;
} ITEM;

/* Passed last to the calls that take it; may be null.  During long
 * operations (key-pair generation) the toolkit calls Surrender(handle); a
 * non-zero answer stops the operation with B_ERR_CANCELLED. */
typedef struct B_SurrenderContext {
    int (*Surrender)(void *handle);
    void *handle;
    void *reserved;
} B_SURRENDER_CTX;

/* ---- Parameter and key records --------------------------------------------
 * Everything handed to a Set call is copied; what a Get call hands out stays
 * the object's and lives until the object is destroyed. */

/* KeyInfoRSAPublic {modulus, public exponent};
 * KeyInfoRSAPrivateModExp {modulus, private exponent}. */
typedef struct {
    ITEM modulus;
    ITEM exponent;
} B_RSA_KEY;

/* KeyInfoRSAPrivate: the eight items of PKCS #1 RSAPrivateKey, in its order. */
typedef struct {
    ITEM modulus;
    ITEM publicExponent;
    ITEM privateExponent;
    ITEM prime1;
    ITEM prime2;
    ITEM exponent1;   /* d mod (p-1) */
    ITEM exponent2;   /* d mod (q-1) */
    ITEM coefficient; /* q^-1 mod p */
} B_RSA_PRIVATE_KEY;

/* AlgInfoRSAKeyGen: 512..4096 modulus bits; odd public exponent of 1..8
 * bytes, at least 3 (01 00 01 for 65537). */
typedef struct {
    unsigned int modulusBits;
    ITEM publicExponent;
} B_RSA_KEYGEN_PARAMS;

/* AlgInfoRC2CBC: effective key bits 1..1024 (RFC 2268), 8-byte IV. */
typedef struct {
    unsigned int effectiveKeyBits;
    unsigned char *iv;
} B_RC2_CBC_PARAMS;

/* AlgInfoPBESHA1DESCBC: 8-byte salt, iteration count 1..10000000. */
typedef struct {
    unsigned char *salt;
    unsigned int iterationCount;
} B_PBE_PARAMS;

/* AlgInfoDHKeyAgree: odd prime of 2..1024 bytes, base 2..p-2, bits of the
 * private value (0 or not below the prime's bit count: one bit fewer than
 * the prime). */
typedef struct {
    ITEM prime;
    ITEM base;
    unsigned int exponentBits;
} B_DH_KEY_AGREE_PARAMS;

/* AlgInfoHMAC: the digest (AlgInfoMD5 or AlgInfoSHA1); params null. */
typedef struct {
    B_ALG_INFO_TYPE digestInfoType;
    void *digestInfoParams;
} B_DIGEST_SPECIFIER;

/* ---- Host callbacks ------------------------------------------------------
 * Semantics the toolkit relies on: memset/memcpy/memmove do nothing for 0
 * bytes, memcmp of 0 bytes is 0, malloc(0) gives a 1-byte block, realloc of
 * null allocates, realloc to 0 gives 1 byte, a failed realloc frees the
 * block and returns null, free ignores null. */
typedef struct B_Callbacks {
    void (*kit_memset)(void *dst, int value, unsigned int len);
    void (*kit_memcpy)(void *dst, const void *src, unsigned int len);
    void (*kit_memmove)(void *dst, const void *src, unsigned int len);
    int (*kit_memcmp)(const void *a, const void *b, unsigned int len);
    void *(*kit_malloc)(unsigned int len);
    void *(*kit_realloc)(void *block, unsigned int len);
    void (*kit_free)(void *block);
    unsigned int (*kit_strlen)(const char *s);
    void (*kit_strcpy)(char *dst, const char *src);
    int (*kit_strcmp)(const char *a, const char *b);
} B_CALLBACKS;

/* Hands the host's callbacks to the toolkit; the table is copied.  Every
 * member must be set (B_ERR_ARGUMENT).  A repeated call with the same
 * routines succeeds; one with different routines gives
 * B_ERR_CALLBACKS_CHANGED and changes nothing. */
CRYPTOKIT_API int B_RegisterCallbacks(const B_CALLBACKS *callbacks);

/* ---- Algorithm selectors {parameter passed to B_SetAlgorithmInfo} ---------
 * Operations, the methods the Init's list must hold, and the key form:
 *
 * AlgInfoMD2, AlgInfoMD5, AlgInfoSHA1 {null}: digest of 16, 16, 20 bytes;
 *   MethodMD2, MethodMD5, MethodSHA1; no key.
 * AlgInfoHMAC {B_DIGEST_SPECIFIER *}: B_DigestInit; MethodHMAC;
 *   key KeyInfoItem.
 * AlgInfoMD5Random {null}: random generator; MethodMD5Random.  Drawn from a
 *   generator seeded by the operating system; every B_RandomUpdate block is
 *   mixed in.  Two generators never give the same bytes.
 * AlgInfoRSAKeyGen {B_RSA_KEYGEN_PARAMS *}: B_GenerateInit,
 *   B_GenerateKeypair; MethodRSAKeyGen.
 * AlgInfoRSAPKCS1 {null}, public key: encrypt = PKCS #1 block type 2
 *   (MethodRSAPublicEncrypt), decrypt = recover the data of a type 1 block
 *   (MethodRSAPublicDecrypt).
 * AlgInfoRSAPrivatePKCS1 {null}, private key: encrypt = block type 1
 *   (MethodRSAPrivateEncrypt), decrypt = block type 2
 *   (MethodRSAPrivateDecrypt).
 * AlgInfoRSARaw {null}, public key; AlgInfoRSAPrivateRaw {null}, private
 *   key: the bare RSA function on exactly modulus-length input, both
 *   directions, same methods as the PKCS #1 selectors.
 *   RSA Updates only collect input (output 0 bytes); Final writes the result.
 * AlgInfoMD2WithRSA, AlgInfoMD5WithRSA, AlgInfoSHA1WithRSA {null}: sign with
 *   a private key (the digest's method and MethodRSAPrivateEncrypt), verify
 *   with a public key (the digest's method and MethodRSAPublicDecrypt).
 * AlgInfoDESCBCPad {unsigned char *iv, 8 bytes}: DES-CBC with PKCS #5
 *   padding; key KeyInfoDES8; MethodDESCBCEncrypt / MethodDESCBCDecrypt.
 * AlgInfoDESCBC {iv}: DES-CBC without padding (whole blocks), chaining across
 *   Updates; key KeyInfoDES8; same methods.
 * AlgInfoPBESHA1DESCBC {B_PBE_PARAMS *}: PKCS #5 v1.5 pbeWithSHA1AndDES-CBC;
 *   key KeyInfoItem (the password); same methods.
 * AlgInfoDES3CBC {iv}: triple DES EDE CBC with PKCS #5 padding; key
 *   KeyInfoDES3; MethodDES3CBCEncrypt / MethodDES3CBCDecrypt.
 * AlgInfoDES3CBCSSL {iv}: the same without padding; key KeyInfoDES3SSL or
 *   KeyInfoDES3; same methods.
 * AlgInfoRC2CBC {B_RC2_CBC_PARAMS *}: RC2-CBC with PKCS #5 padding; key
 *   KeyInfoItem of 1..128 bytes; MethodRC2CBCEncrypt / MethodRC2CBCDecrypt.
 * AlgInfoRC4 {null}: key KeyInfoItem of 1..256 bytes; MethodRC4 for both.
 * AlgInfoDHKeyAgree {B_DH_KEY_AGREE_PARAMS *}: B_KeyAgreementInit (no key),
 *   MethodDHKeyAgree; public value and secret are written with the prime's
 *   length (leading zeros kept).
 */
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoMD2;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoMD5;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoSHA1;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoHMAC;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoMD5Random;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRSAKeyGen;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRSAPKCS1;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRSAPrivatePKCS1;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRSARaw;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRSAPrivateRaw;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoMD2WithRSA;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoMD5WithRSA;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoSHA1WithRSA;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoDESCBCPad;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoDESCBC;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoPBESHA1DESCBC;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoDES3CBC;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoDES3CBCSSL;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRC2CBC;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoRC4;
CRYPTOKIT_API extern const B_ALG_INFO_TYPE AlgInfoDHKeyAgree;

/* ---- Key selectors {data passed to B_SetKeyInfo / handed out by
 * B_GetKeyInfo} --------------------------------------------------------------
 * KeyInfoItem {ITEM *}: a byte string key or password (at most 65536 bytes).
 * KeyInfoDES8 {unsigned char *, 8 bytes}; KeyInfoDES3 {unsigned char *,
 *   24 bytes; B_ERR_WEAK_KEY when a third is weak or semi-weak};
 *   KeyInfoDES3SSL {unsigned char *, 24 bytes, not checked for weak keys}.
 * KeyInfoRSAPublic {B_RSA_KEY *: modulus, public exponent}.
 * KeyInfoRSAPrivate {B_RSA_PRIVATE_KEY *}: all eight items present, primes
 *   multiplying to the modulus.
 * KeyInfoRSAPrivateModExp {B_RSA_KEY *: modulus, private exponent}: usable
 *   for private operations only.
 * KeyInfoRSAPublicBER {ITEM *}: DER SubjectPublicKeyInfo (rsaEncryption).
 * KeyInfoRSAPrivateBER {ITEM *}: DER PKCS #8 PrivateKeyInfo (rsaEncryption).
 * Modulus of 16..2048 bytes, odd.  Items are handed out without leading zero
 * bytes.  A full private key also gives KeyInfoRSAPublic,
 * KeyInfoRSAPublicBER, KeyInfoRSAPrivateBER and KeyInfoRSAPrivateModExp.
 */
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoItem;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoDES8;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoDES3;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoDES3SSL;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoRSAPublic;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoRSAPrivate;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoRSAPrivateModExp;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoRSAPublicBER;
CRYPTOKIT_API extern const B_KEY_INFO_TYPE KeyInfoRSAPrivateBER;

/* ---- Method objects ------------------------------------------------------ */
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodMD2;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodMD5;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodSHA1;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodHMAC;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodMD5Random;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRSAKeyGen;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRSAPublicEncrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRSAPublicDecrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRSAPrivateEncrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRSAPrivateDecrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodDESCBCEncrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodDESCBCDecrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodDES3CBCEncrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodDES3CBCDecrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRC2CBCEncrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRC2CBCDecrypt;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodRC4;
CRYPTOKIT_API extern const B_ALGORITHM_METHOD MethodDHKeyAgree;

/* ---- Objects ------------------------------------------------------------- */

/* Creates an empty object; *out is null on failure. */
CRYPTOKIT_API int B_CreateAlgorithmObject(B_ALGORITHM_OBJ *out);
/* Destroys the object (wiping what it holds) and sets *object to null;
 * null or an already null handle does nothing. */
CRYPTOKIT_API void B_DestroyAlgorithmObject(B_ALGORITHM_OBJ *object);
CRYPTOKIT_API int B_SetAlgorithmInfo(B_ALGORITHM_OBJ object,
                                     B_ALG_INFO_TYPE selector,
                                     const void *params);
/* *params = the object's copy of its parameters for the selector it was set
 * with (null for selectors without parameters). */
CRYPTOKIT_API int B_GetAlgorithmInfo(void **params, B_ALGORITHM_OBJ object,
                                     B_ALG_INFO_TYPE selector);

CRYPTOKIT_API int B_CreateKeyObject(B_KEY_OBJ *out);
CRYPTOKIT_API void B_DestroyKeyObject(B_KEY_OBJ *key);
CRYPTOKIT_API int B_SetKeyInfo(B_KEY_OBJ key, B_KEY_INFO_TYPE selector,
                               const void *data);
/* *info = the key in the selector's form; it stays the key's. */
CRYPTOKIT_API int B_GetKeyInfo(void **info, B_KEY_OBJ key,
                               B_KEY_INFO_TYPE selector);

/* ---- Digests and HMAC ---------------------------------------------------- */
CRYPTOKIT_API int B_DigestInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                               const B_ALGORITHM_METHOD *const *methods,
                               B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_DigestUpdate(B_ALGORITHM_OBJ object,
                                 const unsigned char *data, unsigned int len,
                                 B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_DigestFinal(B_ALGORITHM_OBJ object, unsigned char *digest,
                                unsigned int *digestLen,
                                unsigned int maxDigestLen,
                                B_SURRENDER_CTX *surrender);

/* ---- Encryption and decryption -------------------------------------------
 * Update writes what it can (*outLen) and never more than maxOutLen; Final
 * writes the rest.  A random object is used by RSA type 2 encryption (null:
 * the toolkit's own generator) and ignored otherwise. */
CRYPTOKIT_API int B_EncryptInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                                const B_ALGORITHM_METHOD *const *methods,
                                B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_EncryptUpdate(B_ALGORITHM_OBJ object, unsigned char *out,
                                  unsigned int *outLen, unsigned int maxOutLen,
                                  const unsigned char *in, unsigned int inLen,
                                  B_ALGORITHM_OBJ random,
                                  B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_EncryptFinal(B_ALGORITHM_OBJ object, unsigned char *out,
                                 unsigned int *outLen, unsigned int maxOutLen,
                                 B_ALGORITHM_OBJ random,
                                 B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_DecryptInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                                const B_ALGORITHM_METHOD *const *methods,
                                B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_DecryptUpdate(B_ALGORITHM_OBJ object, unsigned char *out,
                                  unsigned int *outLen, unsigned int maxOutLen,
                                  const unsigned char *in, unsigned int inLen,
                                  B_ALGORITHM_OBJ random,
                                  B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_DecryptFinal(B_ALGORITHM_OBJ object, unsigned char *out,
                                 unsigned int *outLen, unsigned int maxOutLen,
                                 B_ALGORITHM_OBJ random,
                                 B_SURRENDER_CTX *surrender);

/* ---- Signatures (PKCS #1 v1.5 over a DigestInfo) ------------------------- */
CRYPTOKIT_API int B_SignInit(B_ALGORITHM_OBJ object, B_KEY_OBJ privateKey,
                             const B_ALGORITHM_METHOD *const *methods,
                             B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_SignUpdate(B_ALGORITHM_OBJ object,
                               const unsigned char *data, unsigned int len,
                               B_SURRENDER_CTX *surrender);
/* The signature has the modulus length. */
CRYPTOKIT_API int B_SignFinal(B_ALGORITHM_OBJ object, unsigned char *signature,
                              unsigned int *signatureLen,
                              unsigned int maxSignatureLen,
                              B_ALGORITHM_OBJ random,
                              B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_VerifyInit(B_ALGORITHM_OBJ object, B_KEY_OBJ publicKey,
                               const B_ALGORITHM_METHOD *const *methods,
                               B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_VerifyUpdate(B_ALGORITHM_OBJ object,
                                 const unsigned char *data, unsigned int len,
                                 B_SURRENDER_CTX *surrender);
/* 0 on a match; B_ERR_SIGNATURE or B_ERR_SIGNATURE_FORMAT otherwise. */
CRYPTOKIT_API int B_VerifyFinal(B_ALGORITHM_OBJ object,
                                const unsigned char *signature,
                                unsigned int signatureLen,
                                B_ALGORITHM_OBJ random,
                                B_SURRENDER_CTX *surrender);

/* ---- Random generator ---------------------------------------------------- */
CRYPTOKIT_API int B_RandomInit(B_ALGORITHM_OBJ object,
                               const B_ALGORITHM_METHOD *const *methods,
                               B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_RandomUpdate(B_ALGORITHM_OBJ object,
                                 const unsigned char *seed, unsigned int len,
                                 B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_GenerateRandomBytes(B_ALGORITHM_OBJ object,
                                        unsigned char *out, unsigned int len,
                                        B_SURRENDER_CTX *surrender);

/* ---- RSA key-pair generation ----------------------------------------------
 * The public key object receives KeyInfoRSAPublic, the private one the full
 * key; both must be empty.  random: an initialised generator whose bytes are
 * mixed into the toolkit's own, or null. */
CRYPTOKIT_API int B_GenerateInit(B_ALGORITHM_OBJ object,
                                 const B_ALGORITHM_METHOD *const *methods,
                                 B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_GenerateKeypair(B_ALGORITHM_OBJ object,
                                    B_KEY_OBJ publicKey, B_KEY_OBJ privateKey,
                                    B_ALGORITHM_OBJ random,
                                    B_SURRENDER_CTX *surrender);

/* ---- Diffie-Hellman key agreement ------------------------------------------
 * PublicValue makes a fresh private value (from random, or the toolkit's
 * own generator when null) and writes g^x mod p; Secret writes y^x mod p for
 * the peer's value y. */
CRYPTOKIT_API int B_KeyAgreementInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                                     const B_ALGORITHM_METHOD *const *methods,
                                     B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_KeyAgreementPublicValue(B_ALGORITHM_OBJ object,
                                            unsigned char *out,
                                            unsigned int *outLen,
                                            unsigned int maxOutLen,
                                            B_ALGORITHM_OBJ random,
                                            B_SURRENDER_CTX *surrender);
CRYPTOKIT_API int B_KeyAgreementSecret(B_ALGORITHM_OBJ object,
                                       unsigned char *out,
                                       unsigned int *outLen,
                                       unsigned int maxOutLen,
                                       const unsigned char *otherPublic,
                                       unsigned int otherPublicLen,
                                       B_SURRENDER_CTX *surrender);

#ifdef __cplusplus
}
#endif

#endif /* CRYPTOKIT_H */
