/*
 * PKCS#11 v2.x C interface (Cryptoki) of the software token.
 *
 * Written from the public PKCS#11 standard, version 2.11: base types,
 * structures, the constants this token uses or reports, and the 68-entry
 * function list in the standard order. Linux x86-64 ABI: CK_ULONG is
 * `unsigned long` (8 bytes), natural packing, so any PKCS#11 consumer of
 * the platform can use the list.
 */
#ifndef TND_PKCS11_H
#define TND_PKCS11_H

#ifdef __cplusplus
extern "C" {
#endif

/* Expands textually to a star, so one token serves data pointers (CK_BYTE CK_PTR) and function
   pointers: CK_RV (CK_PTR CK_NOTIFY)(...) reads as CK_RV (*CK_NOTIFY)(...). */
#define CK_PTR *
/* A plain integer 0. It converts to a null pointer where a pointer is expected, but in a variadic
   argument list it travels as an int, so cast it there. */
#define NULL_PTR 0

/* ---- base types ---------------------------------------------------- */

typedef unsigned char CK_BYTE;
/* CK_CHAR, CK_UTF8CHAR and CK_BBOOL are one and the same type to the compiler: it neither warns
   when they are mixed nor lets C++ overload on them. A plain char string needs a cast to be passed
   as any of them. */
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
/* One byte wide, so a boolean attribute has ulValueLen 1. Passing the address of an int or a
   CK_ULONG with its own size gives a value of the wrong length. */
typedef CK_BYTE CK_BBOOL;
/* The handles, enumerations, flags and lengths below build on this type, so its width fixes the
   layout of the structures. A numeric attribute such as CKA_CLASS therefore takes 8 bytes in a
   template, not 4. */
typedef unsigned long int CK_ULONG;
typedef long int CK_LONG;
/* A flag bit has a meaning only together with the field or argument it belongs to. The value 0x1,
   for example, is CKF_TOKEN_PRESENT, CKF_RNG, CKF_HW, CKF_DONT_BLOCK and
   CKF_LIBRARY_CANT_CREATE_OS_THREADS, and the compiler cannot tell these apart. */
typedef CK_ULONG CK_FLAGS;

/* In the pointer typedefs a leading const binds to the pointer: const CK_BYTE_PTR is unsigned char
   *const, and the bytes stay writable. Read-only data needs const CK_BYTE * written out. */
typedef CK_BYTE CK_PTR CK_BYTE_PTR;
typedef CK_CHAR CK_PTR CK_CHAR_PTR;
typedef CK_UTF8CHAR CK_PTR CK_UTF8CHAR_PTR;
typedef CK_ULONG CK_PTR CK_ULONG_PTR;
typedef void CK_PTR CK_VOID_PTR;
/* Used where a callee hands back an opaque pointer, as the CK_CREATEMUTEX callback does with the
   new mutex. */
typedef CK_VOID_PTR CK_PTR CK_VOID_PTR_PTR;

#define CK_FALSE 0
#define CK_TRUE 1
#ifndef FALSE
/* Guarded because other headers define FALSE and TRUE too; an earlier definition is kept. CK_FALSE
   and CK_TRUE do not depend on include order. */
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

/* With an 8-byte CK_ULONG this is 0xFFFFFFFFFFFFFFFF. A copy cut down to 32 bits becomes
   0xFFFFFFFF and no longer compares equal, so keep such values in a CK_ULONG. It also appears in
   ulValueLen for an attribute that could not be returned, so check for it before using the length
   to allocate or copy. */
#define CK_UNAVAILABLE_INFORMATION (~0UL)
/* Stands for "no practical limit" in the maximum session counts. Test for it before comparing:
   with a maximum of 0 and 3 open sessions, a bare "3 >= 0" would read as a full token. */
#define CK_EFFECTIVELY_INFINITE 0UL
/* Zero is reserved for session and object handles, so code that issues handles has to start above
   it, and a zeroed handle variable can be recognised as empty. */
#define CK_INVALID_HANDLE 0UL

/* Two numbers, not decimal digits: version 2.11 is major 2, minor 11, while 2.1 in the standard's
   notation is major 2, minor 10. The struct is 2 bytes with alignment 1, which is why padding
   follows it where a CK_ULONG comes next. */
typedef struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION CK_PTR CK_VERSION_PTR;

/* With natural packing the version takes bytes 0-1 and manufacturerID bytes 2-33; 6 bytes of
   padding then put flags at offset 40. libraryDescription starts at 48, libraryVersion at 80, and
   the size is 88. A consumer compiled with 1-byte packing would look for flags at 34. */
typedef struct CK_INFO {
  CK_VERSION cryptokiVersion;
  /* The fixed-width text fields here and in the slot and token structures are filled up with
     blanks and carry no terminating zero: a 5-letter name is followed by 27 spaces. Use the array
     size, since strlen or %s would run on into the next field. */
  CK_UTF8CHAR manufacturerID[32];
  /* Reserved by the standard and set to zero; no flag constants are defined for it here. */
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  /* The release of the library itself, independent of cryptokiVersion, which tells the interface
     version. */
  CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO CK_PTR CK_INFO_PTR;

typedef CK_ULONG CK_NOTIFICATION;
/* Passed to the CK_NOTIFY callback during a long operation. The callback answers CKR_OK to go on
   or CKR_CANCEL to have the operation given up, in which case the caller sees
   CKR_FUNCTION_CANCELED. */
#define CKN_SURRENDER 0UL

/* An identifier obtained from C_GetSlotList, not an index: the values need not be consecutive.
   Unlike a session or object handle, 0 can be a valid slot, so it cannot serve as the "no slot"
   mark. */
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID CK_PTR CK_SLOT_ID_PTR;

/* The two text fields fill bytes 0-95, so flags lands on an 8-byte boundary at 96 without padding.
   The versions sit at 104 and 106, and tail padding brings the size to 112. */
typedef struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO CK_PTR CK_SLOT_INFO_PTR;

/* CK_SLOT_INFO flags */
#define CKF_TOKEN_PRESENT 0x00000001UL
/* Without this flag the token cannot be taken out, so CKF_TOKEN_PRESENT is expected to stay set;
   with it, presence can change between two calls. */
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL

/* Four text fields fill bytes 0-95, flags is at 96, and the ten CK_ULONG counters occupy 104-183.
   The versions follow at 184 and 186, utcTime at 188-203, and 4 bytes of tail padding make the
   size 208. */
typedef struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  /* May hold CK_EFFECTIVELY_INFINITE or CK_UNAVAILABLE_INFORMATION instead of a number, so handle
     both before doing arithmetic. The same goes for ulMaxRwSessionCount. */
  CK_ULONG ulMaxSessionCount;
  /* Includes the read/write sessions: two read-only sessions and one read/write session give 3
     here and 1 in ulRwSessionCount. */
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  /* PIN lengths are counted in bytes, not characters, so a UTF-8 PIN with multi-byte characters
     reaches the limit sooner. A length outside the range is reported as CKR_PIN_LEN_RANGE. */
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  /* The four memory figures are in bytes, and each may be CK_UNAVAILABLE_INFORMATION when the
     token does not report it. */
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  /* Laid out as YYYYMMDDhhmmss followed by two '0' characters, which fills the 16 bytes and leaves
     no room for a terminator. It has a meaning only when CKF_CLOCK_ON_TOKEN is set. */
  CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO CK_PTR CK_TOKEN_INFO_PTR;

/* CK_TOKEN_INFO flags */
#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
/* While this is clear a user login ends in CKR_USER_PIN_NOT_INITIALIZED; the security officer sets
   the first user PIN with C_InitPIN. */
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
/* Tells that a saved operation state already holds the keys it needs, so C_SetOperationState can
   be called without key handles. Bit 0x10 is skipped just before it, so the flags cannot be
   generated by counting. */
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
/* The PIN is entered on the token's own path, so C_Login is called with a null pPin instead of a
   PIN from the application. */
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
/* Covers the combined calls such as C_DigestEncryptUpdate, which need two active operations in one
   session. */
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_SECONDARY_AUTHENTICATION 0x00000800UL
/* The four user PIN bits have security officer twins 4 bits higher: CKF_USER_PIN_COUNT_LOW
   0x00010000 shifted left by 4 gives CKF_SO_PIN_COUNT_LOW 0x00100000, and so on up to the
   TO_BE_CHANGED pair. */
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL

typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE CK_PTR CK_SESSION_HANDLE_PTR;

typedef CK_ULONG CK_USER_TYPE;
#define CKU_SO 0UL
#define CKU_USER 1UL

/* A plain enumeration, not bits: it combines how the session was opened with who is logged in.
   Login applies to the application's sessions with that token as a whole, so one C_Login or
   C_Logout changes the state of its other sessions too. */
typedef CK_ULONG CK_STATE;
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
/* There is no read-only counterpart. Hence an officer login fails with
   CKR_SESSION_READ_ONLY_EXISTS while a read-only session is open, and opening one during an
   officer login fails with CKR_SESSION_READ_WRITE_SO_EXISTS. */
#define CKS_RW_SO_FUNCTIONS 4UL

/* Four CK_ULONG-sized fields, 32 bytes without padding. */
typedef struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO CK_PTR CK_SESSION_INFO_PTR;

/* CK_SESSION_INFO flags */
#define CKF_RW_SESSION 0x00000002UL
/* C_OpenSession requires this bit for both kinds of session: 0x4 opens a read-only one, 0x4 | 0x2
   = 0x6 a read/write one. Without it the call is answered with CKR_SESSION_PARALLEL_NOT_SUPPORTED. */
#define CKF_SERIAL_SESSION 0x00000004UL

/* Valid for the running application only. To find a token object again after a restart, search for
   its attributes, such as CKA_CLASS with CKA_ID, instead of storing the handle. */
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE CK_PTR CK_OBJECT_HANDLE_PTR;

typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS CK_PTR CK_OBJECT_CLASS_PTR;
/* Zero is a real class, as it is a real value for CKK_RSA, CKC_X_509, CKA_CLASS and
   CKM_RSA_PKCS_KEY_PAIR_GEN. A zeroed variable therefore does not mean "not given"; track presence
   separately. */
#define CKO_DATA 0x00000000UL
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY 0x00000004UL
#define CKO_HW_FEATURE 0x00000005UL
#define CKO_DOMAIN_PARAMETERS 0x00000006UL
/* The vendor ranges start at bit 31, also where CK_ULONG has 64 bits. Compare with >=
   0x80000000UL; a sign test on a CK_LONG would look at bit 63 and miss them. */
#define CKO_VENDOR_DEFINED 0x80000000UL

/* Goes into CKA_HW_FEATURE_TYPE and applies only to objects of class CKO_HW_FEATURE. */
typedef CK_ULONG CK_HW_FEATURE_TYPE;
#define CKH_MONOTONIC_COUNTER 0x00000001UL
#define CKH_CLOCK 0x00000002UL
#define CKH_VENDOR_DEFINED 0x80000000UL

/* The value of CKA_KEY_TYPE. It names the algorithm only, so an RSA public key and its private key
   share CKK_RSA and are told apart by CKA_CLASS. */
typedef CK_ULONG CK_KEY_TYPE;
#define CKK_RSA 0x00000000UL
#define CKK_DSA 0x00000001UL
#define CKK_DH 0x00000002UL
#define CKK_EC 0x00000003UL
#define CKK_X9_42_DH 0x00000004UL
#define CKK_KEA 0x00000005UL
/* The numbers jump from 0x05 to 0x10 here, so a table indexed by key type has to allow for the
   gap. */
#define CKK_GENERIC_SECRET 0x00000010UL
#define CKK_RC2 0x00000011UL
#define CKK_RC4 0x00000012UL
/* The three DES types differ in key length: 8 bytes for DES, 16 for DES2 and 24 for DES3, parity
   bits included. */
#define CKK_DES 0x00000013UL
#define CKK_DES2 0x00000014UL
#define CKK_DES3 0x00000015UL
#define CKK_CAST 0x00000016UL
#define CKK_CAST3 0x00000017UL
#define CKK_CAST128 0x00000018UL
#define CKK_RC5 0x00000019UL
#define CKK_IDEA 0x0000001AUL
#define CKK_SKIPJACK 0x0000001BUL
#define CKK_BATON 0x0000001CUL
#define CKK_JUNIPER 0x0000001DUL
#define CKK_CDMF 0x0000001EUL
#define CKK_AES 0x0000001FUL
#define CKK_VENDOR_DEFINED 0x80000000UL

typedef CK_ULONG CK_CERTIFICATE_TYPE;
#define CKC_X_509 0x00000000UL
#define CKC_X_509_ATTR_CERT 0x00000001UL
#define CKC_VENDOR_DEFINED 0x80000000UL

/* Sparse numbers that tell how pValue is to be read. The type alone does not carry a length, so
   the reader has to check ulValueLen against what it expects before casting. */
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
#define CKA_CLASS 0x00000000UL
/* True makes a token object that outlives the session; false makes a session object that
   disappears when its session closes. Creating a token object needs a read/write session. */
#define CKA_TOKEN 0x00000001UL
/* Until the user has logged in, a private object is left out of search results, so an empty search
   does not prove that the object is missing. */
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
/* Its content depends on the class: the raw data of a data object, the encoded certificate, or the
   key bytes of a secret key. */
#define CKA_VALUE 0x00000011UL
#define CKA_OBJECT_ID 0x00000012UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
/* Issuer, serial number and subject are compared as DER-encoded bytes. The serial number includes
   its INTEGER tag and length, so the bare number does not match. */
#define CKA_ISSUER 0x00000081UL
#define CKA_SERIAL_NUMBER 0x00000082UL
#define CKA_AC_ISSUER 0x00000083UL
#define CKA_OWNER 0x00000084UL
#define CKA_ATTR_TYPES 0x00000085UL
#define CKA_TRUSTED 0x00000086UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
/* Free-form bytes by which an application ties a key pair and its certificate together; the
   standard does not make them unique. */
#define CKA_ID 0x00000102UL
/* A one-way switch: it may go from false to true but not back. Reading the secret part of such a
   key gives CKR_ATTRIBUTE_SENSITIVE and a length of CK_UNAVAILABLE_INFORMATION. CKA_EXTRACTABLE
   works the other way round, from true to false only. */
#define CKA_SENSITIVE 0x00000103UL
#define CKA_ENCRYPT 0x00000104UL
#define CKA_DECRYPT 0x00000105UL
#define CKA_WRAP 0x00000106UL
#define CKA_UNWRAP 0x00000107UL
#define CKA_SIGN 0x00000108UL
#define CKA_SIGN_RECOVER 0x00000109UL
#define CKA_VERIFY 0x0000010AUL
#define CKA_VERIFY_RECOVER 0x0000010BUL
#define CKA_DERIVE 0x0000010CUL
#define CKA_START_DATE 0x00000110UL
#define CKA_END_DATE 0x00000111UL
/* Big integers are unsigned and stored most significant byte first, so on this little-endian
   platform a native integer cannot be copied in as it stands. */
#define CKA_MODULUS 0x00000120UL
/* A CK_ULONG holding a number of bits, used when a key pair is generated; CKA_MODULUS holds the
   number itself. A 2048-bit modulus means 2048 here and 256 bytes there. */
#define CKA_MODULUS_BITS 0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL
#define CKA_PRIME 0x00000130UL
#define CKA_SUBPRIME 0x00000131UL
#define CKA_BASE 0x00000132UL
#define CKA_PRIME_BITS 0x00000133UL
#define CKA_SUB_PRIME_BITS 0x00000134UL
#define CKA_VALUE_BITS 0x00000160UL
/* Counted in bytes, whereas CKA_VALUE_BITS above is counted in bits: a 24-byte secret has
   CKA_VALUE_LEN 24. */
#define CKA_VALUE_LEN 0x00000161UL
#define CKA_EXTRACTABLE 0x00000162UL
#define CKA_LOCAL 0x00000163UL
/* This and CKA_ALWAYS_SENSITIVE record the key's history, not its present setting. The token
   maintains them, so a template cannot claim them for an imported key. */
#define CKA_NEVER_EXTRACTABLE 0x00000164UL
#define CKA_ALWAYS_SENSITIVE 0x00000165UL
/* Meaningful only when CKA_LOCAL is true; for a key made elsewhere it is
   CK_UNAVAILABLE_INFORMATION. */
#define CKA_KEY_GEN_MECHANISM 0x00000166UL
#define CKA_MODIFIABLE 0x00000170UL
#define CKA_EC_PARAMS 0x00000180UL
#define CKA_EC_POINT 0x00000181UL
#define CKA_SECONDARY_AUTH 0x00000200UL
#define CKA_AUTH_PIN_FLAGS 0x00000201UL
#define CKA_HW_FEATURE_TYPE 0x00000300UL
#define CKA_RESET_ON_INIT 0x00000301UL
#define CKA_HAS_RESET 0x00000302UL
#define CKA_VENDOR_DEFINED 0x80000000UL

/* Three 8-byte fields, so a template of ulCount entries is an array with a stride of 24 bytes. */
typedef struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  /* Untyped and without an alignment promise: copy a numeric value out with memcpy after checking
     its length. In C_GetAttributeValue a null pointer asks for the length only. */
  CK_VOID_PTR pValue;
  /* Input and output at once in C_GetAttributeValue: the caller gives the buffer size in bytes and
     gets the actual length back, so set it again before reusing the template. */
  CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE CK_PTR CK_ATTRIBUTE_PTR;

/* Eight ASCII digits without a terminator, with leading zeros: the month March is '0','3'. The
   members are byte arrays, so there is no padding and the size is 8. */
typedef struct CK_DATE {
  CK_CHAR year[4];
  CK_CHAR month[2];
  CK_CHAR day[2];
} CK_DATE;

typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE CK_PTR CK_MECHANISM_TYPE_PTR;
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
/* PKCS #1 v1.5 padding takes at least 11 bytes: a 1024-bit key, 128 bytes, encrypts at most 128 -
   11 = 117 bytes. When signing, it does not hash; the caller supplies the finished DigestInfo.
   CKM_SHA1_RSA_PKCS does both steps itself. */
#define CKM_RSA_PKCS 0x00000001UL
#define CKM_RSA_9796 0x00000002UL
/* Raw RSA without padding: the input is treated as one number and the output has the length of the
   modulus. Any padding is up to the caller. */
#define CKM_RSA_X_509 0x00000003UL
#define CKM_MD2_RSA_PKCS 0x00000004UL
#define CKM_MD5_RSA_PKCS 0x00000005UL
#define CKM_SHA1_RSA_PKCS 0x00000006UL
#define CKM_RSA_PKCS_OAEP 0x00000009UL
#define CKM_DSA_KEY_PAIR_GEN 0x00000010UL
#define CKM_DSA 0x00000011UL
#define CKM_DSA_SHA1 0x00000012UL
#define CKM_RC2_KEY_GEN 0x00000100UL
#define CKM_RC2_ECB 0x00000101UL
#define CKM_RC2_CBC 0x00000102UL
#define CKM_RC4_KEY_GEN 0x00000110UL
#define CKM_RC4 0x00000111UL
#define CKM_DES_KEY_GEN 0x00000120UL
#define CKM_DES_ECB 0x00000121UL
/* Takes an 8-byte initialisation vector as the mechanism parameter and data in multiples of 8
   bytes. Other lengths need the CBC_PAD form. */
#define CKM_DES_CBC 0x00000122UL
/* Adds 1 to 8 bytes of padding, a whole block when the data already fits: 13 bytes become 16, and
   16 become 24. Output buffers have to allow for this. */
#define CKM_DES_CBC_PAD 0x00000125UL
#define CKM_DES3_KEY_GEN 0x00000131UL
#define CKM_DES3_ECB 0x00000132UL
#define CKM_DES3_CBC 0x00000133UL
#define CKM_DES3_CBC_PAD 0x00000136UL
#define CKM_MD2 0x00000200UL
#define CKM_MD5 0x00000210UL
/* Yields 20 bytes, against 16 for MD2 and MD5; digest buffers are sized accordingly. */
#define CKM_SHA_1 0x00000220UL
#define CKM_SHA_1_HMAC 0x00000221UL
#define CKM_VENDOR_DEFINED 0x80000000UL

/* A mechanism without a parameter is passed with a null pParameter and length 0. For the CBC modes
   the pair describes the initialisation vector. */
typedef struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM CK_PTR CK_MECHANISM_PTR;

/* The key sizes have no common unit: RSA mechanisms count bits, while some symmetric ones count
   bytes. Interpret them per mechanism. */
typedef struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO CK_PTR CK_MECHANISM_INFO_PTR;

/* CK_MECHANISM_INFO flags */
#define CKF_HW 0x00000001UL
/* These bits tell which functions accept the mechanism, so one mechanism can carry several. They
   overlap with token flags: 0x100 is CKF_PROTECTED_AUTHENTICATION_PATH there, and 0x800 is both
   CKF_SIGN and CKF_SECONDARY_AUTHENTICATION. */
#define CKF_ENCRYPT 0x00000100UL
#define CKF_DECRYPT 0x00000200UL
#define CKF_DIGEST 0x00000400UL
#define CKF_SIGN 0x00000800UL
#define CKF_SIGN_RECOVER 0x00001000UL
#define CKF_VERIFY 0x00002000UL
#define CKF_VERIFY_RECOVER 0x00004000UL
#define CKF_GENERATE 0x00008000UL
#define CKF_GENERATE_KEY_PAIR 0x00010000UL
#define CKF_WRAP 0x00020000UL
#define CKF_UNWRAP 0x00040000UL
#define CKF_DERIVE 0x00080000UL
#define CKF_EXTENSION 0x80000000UL

/* C_WaitForSlotEvent flags */
#define CKF_DONT_BLOCK 0x00000001UL

/* ---- return values ------------------------------------------------- */

typedef CK_ULONG CK_RV;
/* Zero is success, so a CK_RV used directly as a condition is true on failure. */
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
/* C_GetAttributeValue still works through the rest of the template after this code,
   CKR_ATTRIBUTE_TYPE_INVALID or CKR_BUFFER_TOO_SMALL. Entries it could not fill have ulValueLen
   set to CK_UNAVAILABLE_INFORMATION, so the others remain usable. */
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
/* The fixed answer of the legacy calls C_GetFunctionStatus and C_CancelFunction. */
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
/* What an entry point returns when the token does not implement it. The function list needs a
   callable stub there, because consumers call its members without a null test. */
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_NOT_NEEDED 0x00000064UL
#define CKR_KEY_CHANGED 0x00000065UL
#define CKR_KEY_NEEDED 0x00000066UL
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#define CKR_KEY_UNEXTRACTABLE 0x0000006AUL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
/* Starting a second operation of the same kind gives this code; continuing one that was not
   started gives CKR_OPERATION_NOT_INITIALIZED. The Init, Update and Final calls have to follow
   each other in that order. */
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
/* The signature has the right length but does not match; a wrong length is
   CKR_SIGNATURE_LEN_RANGE. Callers that only want a yes or no must treat both as a mismatch. */
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
/* The same user type is already logged in, which many callers can accept.
   CKR_USER_ANOTHER_ALREADY_LOGGED_IN means the other type is, and a C_Logout has to come first. */
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
/* The needed length is written back and the operation stays active, so the caller can repeat the
   call with a larger buffer. A null output buffer asks for the length in the same way, but returns
   CKR_OK. */
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
/* Returned by calls made before C_Initialize or after C_Finalize. A second C_Initialize gives
   CKR_CRYPTOKI_ALREADY_INITIALIZED, which a component sharing the library in one process has to
   expect. */
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
#define CKR_VENDOR_DEFINED 0x80000000UL

/* ---- callbacks and initialisation ---------------------------------- */

typedef CK_RV (CK_PTR CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                 CK_VOID_PTR pApplication);

/* Creates a mutex and returns it through ppMutex; the other three callbacks take that same opaque
   pointer. */
typedef CK_RV (CK_PTR CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV (CK_PTR CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (CK_PTR CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (CK_PTR CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

/* The argument of C_Initialize, passed as a void pointer. The four callbacks belong together:
   supply them all or leave them all null, as a mixture is answered with CKR_ARGUMENTS_BAD. */
typedef struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  /* Has to be null; another value is a CKR_ARGUMENTS_BAD case. */
  CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS CK_PTR CK_C_INITIALIZE_ARGS_PTR;

/* CK_C_INITIALIZE_ARGS flags */
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
/* Null callbacks with this flag ask for the system's own locks; callbacks without it demand that
   those be used; both together leave the choice to the library. With neither, the application
   promises not to call from several threads at once. */
#define CKF_OS_LOCKING_OK 0x00000002UL

/* ---- functions ----------------------------------------------------- */

struct CK_FUNCTION_LIST;
/* Names the struct while it is still incomplete. C_GetFunctionList takes a pointer to it and is
   itself one of its members, so the prototypes and pointer types have to come before the
   definition. */
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST CK_PTR CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR CK_PTR CK_FUNCTION_LIST_PTR_PTR;

/*
 * Each entry point once: TND_PKCS11_FUNCTION(name, parameter list), in the
 * standard order of the function list. Expanded below into the prototypes,
 * the CK_<name> pointer types and the members of CK_FUNCTION_LIST.
 */
#define TND_PKCS11_FUNCTIONS(TND_PKCS11_FUNCTION)                                            \
  TND_PKCS11_FUNCTION(C_Initialize, (CK_VOID_PTR pInitArgs))                                 \
  TND_PKCS11_FUNCTION(C_Finalize, (CK_VOID_PTR pReserved))                                   \
  TND_PKCS11_FUNCTION(C_GetInfo, (CK_INFO_PTR pInfo))                                        \
  TND_PKCS11_FUNCTION(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList))          \
  TND_PKCS11_FUNCTION(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,       \
                                      CK_ULONG_PTR pulCount))                                \
  TND_PKCS11_FUNCTION(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))            \
  TND_PKCS11_FUNCTION(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))          \
  TND_PKCS11_FUNCTION(C_GetMechanismList, (CK_SLOT_ID slotID,                                \
                                           CK_MECHANISM_TYPE_PTR pMechanismList,             \
                                           CK_ULONG_PTR pulCount))                           \
  TND_PKCS11_FUNCTION(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,        \
                                           CK_MECHANISM_INFO_PTR pInfo))                     \
  TND_PKCS11_FUNCTION(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin,                 \
                                    CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))              \
  TND_PKCS11_FUNCTION(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin,          \
                                  CK_ULONG ulPinLen))                                        \
  TND_PKCS11_FUNCTION(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,        \
                                 CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,                 \
                                 CK_ULONG ulNewLen))                                         \
  TND_PKCS11_FUNCTION(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags,                     \
                                      CK_VOID_PTR pApplication, CK_NOTIFY Notify,            \
                                      CK_SESSION_HANDLE_PTR phSession))                      \
  TND_PKCS11_FUNCTION(C_CloseSession, (CK_SESSION_HANDLE hSession))                          \
  TND_PKCS11_FUNCTION(C_CloseAllSessions, (CK_SLOT_ID slotID))                               \
  TND_PKCS11_FUNCTION(C_GetSessionInfo, (CK_SESSION_HANDLE hSession,                         \
                                         CK_SESSION_INFO_PTR pInfo))                         \
  TND_PKCS11_FUNCTION(C_GetOperationState, (CK_SESSION_HANDLE hSession,                      \
                                            CK_BYTE_PTR pOperationState,                     \
                                            CK_ULONG_PTR pulOperationStateLen))              \
  TND_PKCS11_FUNCTION(C_SetOperationState, (CK_SESSION_HANDLE hSession,                      \
                                            CK_BYTE_PTR pOperationState,                     \
                                            CK_ULONG ulOperationStateLen,                    \
                                            CK_OBJECT_HANDLE hEncryptionKey,                 \
                                            CK_OBJECT_HANDLE hAuthenticationKey))            \
  TND_PKCS11_FUNCTION(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,           \
                                CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))                    \
  TND_PKCS11_FUNCTION(C_Logout, (CK_SESSION_HANDLE hSession))                                \
  TND_PKCS11_FUNCTION(C_CreateObject, (CK_SESSION_HANDLE hSession,                           \
                                       CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,         \
                                       CK_OBJECT_HANDLE_PTR phObject))                       \
  TND_PKCS11_FUNCTION(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,   \
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,           \
                                     CK_OBJECT_HANDLE_PTR phNewObject))                      \
  TND_PKCS11_FUNCTION(C_DestroyObject, (CK_SESSION_HANDLE hSession,                          \
                                        CK_OBJECT_HANDLE hObject))                           \
  TND_PKCS11_FUNCTION(C_GetObjectSize, (CK_SESSION_HANDLE hSession,                          \
                                        CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))     \
  TND_PKCS11_FUNCTION(C_GetAttributeValue, (CK_SESSION_HANDLE hSession,                      \
                                            CK_OBJECT_HANDLE hObject,                        \
                                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))   \
  TND_PKCS11_FUNCTION(C_SetAttributeValue, (CK_SESSION_HANDLE hSession,                      \
                                            CK_OBJECT_HANDLE hObject,                        \
                                            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))   \
  TND_PKCS11_FUNCTION(C_FindObjectsInit, (CK_SESSION_HANDLE hSession,                        \
                                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))     \
  TND_PKCS11_FUNCTION(C_FindObjects, (CK_SESSION_HANDLE hSession,                            \
                                      CK_OBJECT_HANDLE_PTR phObject,                         \
                                      CK_ULONG ulMaxObjectCount,                             \
                                      CK_ULONG_PTR pulObjectCount))                          \
  TND_PKCS11_FUNCTION(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))                      \
  TND_PKCS11_FUNCTION(C_EncryptInit, (CK_SESSION_HANDLE hSession,                            \
                                      CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))   \
  TND_PKCS11_FUNCTION(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,             \
                                  CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,            \
                                  CK_ULONG_PTR pulEncryptedDataLen))                         \
  TND_PKCS11_FUNCTION(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,       \
                                        CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,      \
                                        CK_ULONG_PTR pulEncryptedPartLen))                   \
  TND_PKCS11_FUNCTION(C_EncryptFinal, (CK_SESSION_HANDLE hSession,                           \
                                       CK_BYTE_PTR pLastEncryptedPart,                       \
                                       CK_ULONG_PTR pulLastEncryptedPartLen))                \
  TND_PKCS11_FUNCTION(C_DecryptInit, (CK_SESSION_HANDLE hSession,                            \
                                      CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))   \
  TND_PKCS11_FUNCTION(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,    \
                                  CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,            \
                                  CK_ULONG_PTR pulDataLen))                                  \
  TND_PKCS11_FUNCTION(C_DecryptUpdate, (CK_SESSION_HANDLE hSession,                          \
                                        CK_BYTE_PTR pEncryptedPart,                          \
                                        CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,      \
                                        CK_ULONG_PTR pulPartLen))                            \
  TND_PKCS11_FUNCTION(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,    \
                                       CK_ULONG_PTR pulLastPartLen))                         \
  TND_PKCS11_FUNCTION(C_DigestInit, (CK_SESSION_HANDLE hSession,                             \
                                     CK_MECHANISM_PTR pMechanism))                           \
  TND_PKCS11_FUNCTION(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,              \
                                 CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,                    \
                                 CK_ULONG_PTR pulDigestLen))                                 \
  TND_PKCS11_FUNCTION(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,        \
                                       CK_ULONG ulPartLen))                                  \
  TND_PKCS11_FUNCTION(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))      \
  TND_PKCS11_FUNCTION(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,       \
                                      CK_ULONG_PTR pulDigestLen))                            \
  TND_PKCS11_FUNCTION(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,  \
                                   CK_OBJECT_HANDLE hKey))                                   \
  TND_PKCS11_FUNCTION(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,                \
                               CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                   \
                               CK_ULONG_PTR pulSignatureLen))                                \
  TND_PKCS11_FUNCTION(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,          \
                                     CK_ULONG ulPartLen))                                    \
  TND_PKCS11_FUNCTION(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,      \
                                    CK_ULONG_PTR pulSignatureLen))                           \
  TND_PKCS11_FUNCTION(C_SignRecoverInit, (CK_SESSION_HANDLE hSession,                        \
                                          CK_MECHANISM_PTR pMechanism,                       \
                                          CK_OBJECT_HANDLE hKey))                            \
  TND_PKCS11_FUNCTION(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,         \
                                      CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,            \
                                      CK_ULONG_PTR pulSignatureLen))                         \
  TND_PKCS11_FUNCTION(C_VerifyInit, (CK_SESSION_HANDLE hSession,                             \
                                     CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))    \
  TND_PKCS11_FUNCTION(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,              \
                                 CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,                 \
                                 CK_ULONG ulSignatureLen))                                   \
  TND_PKCS11_FUNCTION(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,        \
                                       CK_ULONG ulPartLen))                                  \
  TND_PKCS11_FUNCTION(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,    \
                                      CK_ULONG ulSignatureLen))                              \
  TND_PKCS11_FUNCTION(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession,                      \
                                            CK_MECHANISM_PTR pMechanism,                     \
                                            CK_OBJECT_HANDLE hKey))                          \
  TND_PKCS11_FUNCTION(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,  \
                                        CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,          \
                                        CK_ULONG_PTR pulDataLen))                            \
  TND_PKCS11_FUNCTION(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, \
                                              CK_ULONG ulPartLen,                            \
                                              CK_BYTE_PTR pEncryptedPart,                    \
                                              CK_ULONG_PTR pulEncryptedPartLen))             \
  TND_PKCS11_FUNCTION(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession,                    \
                                              CK_BYTE_PTR pEncryptedPart,                    \
                                              CK_ULONG ulEncryptedPartLen,                   \
                                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))   \
  TND_PKCS11_FUNCTION(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,   \
                                            CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,  \
                                            CK_ULONG_PTR pulEncryptedPartLen))               \
  TND_PKCS11_FUNCTION(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession,                    \
                                              CK_BYTE_PTR pEncryptedPart,                    \
                                              CK_ULONG ulEncryptedPartLen,                   \
                                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))   \
  TND_PKCS11_FUNCTION(C_GenerateKey, (CK_SESSION_HANDLE hSession,                            \
                                      CK_MECHANISM_PTR pMechanism,                           \
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,          \
                                      CK_OBJECT_HANDLE_PTR phKey))                           \
  TND_PKCS11_FUNCTION(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession,                        \
                                          CK_MECHANISM_PTR pMechanism,                       \
                                          CK_ATTRIBUTE_PTR pPublicKeyTemplate,               \
                                          CK_ULONG ulPublicKeyAttributeCount,                \
                                          CK_ATTRIBUTE_PTR pPrivateKeyTemplate,              \
                                          CK_ULONG ulPrivateKeyAttributeCount,               \
                                          CK_OBJECT_HANDLE_PTR phPublicKey,                  \
                                          CK_OBJECT_HANDLE_PTR phPrivateKey))                \
  TND_PKCS11_FUNCTION(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,   \
                                  CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,      \
                                  CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))   \
  TND_PKCS11_FUNCTION(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, \
                                    CK_OBJECT_HANDLE hUnwrappingKey,                         \
                                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,       \
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,   \
                                    CK_OBJECT_HANDLE_PTR phKey))                             \
  TND_PKCS11_FUNCTION(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, \
                                    CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,   \
                                    CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))  \
  TND_PKCS11_FUNCTION(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,          \
                                     CK_ULONG ulSeedLen))                                    \
  TND_PKCS11_FUNCTION(C_GenerateRandom, (CK_SESSION_HANDLE hSession,                         \
                                         CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen))     \
  TND_PKCS11_FUNCTION(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))                     \
  TND_PKCS11_FUNCTION(C_CancelFunction, (CK_SESSION_HANDLE hSession))                        \
  TND_PKCS11_FUNCTION(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,             \
                                           CK_VOID_PTR pReserved))

/* Number of entries in CK_FUNCTION_LIST. */
#define TND_PKCS11_FUNCTION_COUNT 68

/* The parameter list is passed with its own parentheses, so its commas do not split the macro
   argument. The entry (C_Finalize, (CK_VOID_PTR pReserved)) becomes CK_RV C_Finalize (CK_VOID_PTR
   pReserved); */
#define TND_PKCS11_PROTOTYPE(name, args) CK_RV name args;
/* Expanded inside extern "C", so C++ code sees the entry points with unmangled names. The
   prototypes, pointer types and members come from one list, so a changed signature reaches the
   three of them together. */
TND_PKCS11_FUNCTIONS(TND_PKCS11_PROTOTYPE)
#undef TND_PKCS11_PROTOTYPE

#define TND_PKCS11_POINTER_TYPE(name, args) typedef CK_RV(CK_PTR CK_##name) args;
TND_PKCS11_FUNCTIONS(TND_PKCS11_POINTER_TYPE)
#undef TND_PKCS11_POINTER_TYPE

struct CK_FUNCTION_LIST {
  /* Takes 2 bytes plus 6 of padding, so the first function pointer is at offset 8. Entry n,
     counted from 0, is at 8 + 8n: C_GetFunctionList, entry 3, is at 32, and the 68 entries end at
     552. */
  CK_VERSION version;
/* A member bears the name of its function, as in CK_C_Login C_Login; the two do not clash because
   members have a scope of their own. */
#define TND_PKCS11_MEMBER(name, args) CK_##name name;
  /* The order of the list becomes the binary layout here. Inserting, removing or swapping an entry
     shifts the offsets, and a consumer compiled against the standard order would then call the
     wrong function. */
  TND_PKCS11_FUNCTIONS(TND_PKCS11_MEMBER)
#undef TND_PKCS11_MEMBER
};

#ifdef __cplusplus
}
#endif

#endif /* TND_PKCS11_H */
