/*
 * In-memory state of the software token: the token record with its PIN
 * material and four object arrays, the session records and the
 * module-wide session data, and the object store on the arrays
 * (insertion with handle numbering, lookup by handle, in-place
 * replacement, removal, release).
 *
 * Nothing here locks: callers hold the token mutex when the module was
 * initialised with locking, and otherwise use it from one thread at a time.
 */
#ifndef TNDPKCS11_STORE_H
#define TNDPKCS11_STORE_H

#include <cstdint>

#include "cryptokit.h"
#include "pkcs11.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_objects.h"

/* Object arrays grow by this many entries when full. */
constexpr CK_ULONG TNDCKI_OBJECT_ARRAY_STEP = 2;
/* The session array grows by this many entries when full. */
constexpr CK_ULONG TNDCKI_SESSION_ARRAY_STEP = 2;
/* The found-handle array of a session grows by this many entries. */
constexpr CK_ULONG TNDCKI_FOUND_HANDLE_STEP = 10;

/* Lengths of the PIN material. */
constexpr size_t TNDCKI_PIN_KEY_LEN = 20;      /* SHA-1 of PIN and token constant */
constexpr size_t TNDCKI_CHECK_DIGEST_LEN = 36; /* MD5 then SHA-1 */
constexpr size_t TNDCKI_LABEL_LEN = 32;        /* blank-padded, no terminator */
constexpr size_t TNDCKI_SALT_LEN = 8;
constexpr size_t TNDCKI_KEY_HEADER_FIXED_LEN = 42; /* version, label, salt */

/* The certificate file's first record. */
struct TNDCKI_TOKENINFO {
  CK_BYTE reserved[2]; /* 0, 0 for a token made here; written back as read */
  CK_BYTE label[TNDCKI_LABEL_LEN];
};

/* The key file's first record without its blobs; its 42 bytes in this
 * order are what the SO check digest covers. */
struct TNDCKI_KEYHEADER {
  CK_BYTE version[2]; /* 1, 0 */
  CK_BYTE label[TNDCKI_LABEL_LEN];
  CK_BYTE salt[TNDCKI_SALT_LEN];
};

/* The token: one record for the process (TNDCKITokenRecord). Every byte
 * string and record it points to comes from the token's allocator and is
 * owned by it; the PIN keys are wiped on release. */
struct TNDCKIToken {
  CK_USER_TYPE userType;  /* CKU_SO or CKU_USER: the current or last login */
  CK_BBOOL loggedin;      /* 1 while the SO or the user is logged in */
  CK_FLAGS flags;         /* CK_TOKEN_INFO flags: CKF_LOGIN_REQUIRED always,
                             CKF_WRITE_PROTECTED, CKF_USER_PIN_INITIALIZED */
  CK_BBOOL ismodified;    /* 1 when the record differs from the files */
  CK_OBJECT_HANDLE nextObjectHandle; /* 1 after a load; only grows while loaded */

  TNDCKI_BYTES userPinKey; /* 20 bytes while the user is logged in (secret) */
  TNDCKI_BYTES soPinKey;   /* 20 bytes while the SO is logged in (secret) */
  CK_BYTE soCheckDigest[TNDCKI_CHECK_DIGEST_LEN];   /* over the key header's 42 bytes */
  CK_BYTE userCheckDigest[TNDCKI_CHECK_DIGEST_LEN]; /* over the encrypted private stream */
  TNDCKI_BYTES encryptedPrivateStream; /* the key file's second record */

  TNDCKI_TOKENINFO tokenInfo;

  TNDCKI_X509CERT **x509certs;
  CK_ULONG x509certcount;
  CK_ULONG x509certbufsize;

  TNDCKI_RSAPUBLICKEY **rsapublickeys;
  CK_ULONG rsapublickeycount;
  CK_ULONG rsapublickeybufsize;

  TNDCKI_KEYHEADER keyHeader;
  TNDCKI_BYTES userBlob; /* empty before the user PIN is set */
  TNDCKI_BYTES soBlob;

  /* Held only while the user is logged in. */
  TNDCKI_RSAPRIVKEY **rsaprivatekeys;
  CK_ULONG rsaprivatekeycount;
  CK_ULONG rsaprivkeybufsize;

  TNDCKI_DATA **dataobjects;
  CK_ULONG dataobjectcount;
  CK_ULONG dataobjectbufsize;

  /* The folder the token was read from or last saved to ("" for neither),
   * and the stamps of its files as then read or written. */
  char folder[TNDCKI_TOKEN_FOLDER_MAX + 1];
  TNDCKITokenStamp stamp;
  /* A new number of the process at every load and save: what was read from
   * the token under an older number may be out of date. */
  uint64_t version;
  /* Why CKF_WRITE_PROTECTED is set, TNDCKI_WP_* (tndpkcs11_protect.h), and
   * when they were last looked at (CLOCK_MONOTONIC_COARSE, ns). */
  uint32_t writeCauses;
  int64_t writeCheckedNs;
};

/* A signature under way in a session (C_SignInit to the end of C_Sign or
 * C_SignFinal). The key is kept by handle and resolved again under the
 * token lock, since its record may be replaced, destroyed or released at
 * logout while the operation is open. */
struct TNDCKI_SIGNSTATE {
  CK_BBOOL active;
  CK_MECHANISM mechanism;     /* copy of the structure; parameter bytes not copied */
  CK_OBJECT_HANDLE hKey;      /* the RSA private key */
  B_ALGORITHM_OBJ algorithm;  /* AlgInfoRSAPrivatePKCS1 */
  CK_BYTE *output;            /* held signature buffer */
  CK_ULONG outputSize;        /* its size: the length of the signature it holds */
};

/* A decryption under way in a session. The held output is plaintext:
 * wipe it before release. */
struct TNDCKI_DECRYPTSTATE {
  CK_BBOOL active;
  CK_MECHANISM mechanism;
  CK_OBJECT_HANDLE hKey;
  B_ALGORITHM_OBJ algorithm;
  CK_BYTE *output;            /* held plaintext buffer */
  CK_ULONG outputLen;         /* bytes of plaintext held */
  CK_ULONG outputCapacity;    /* size of the buffer */
};

/* One open session. */
struct TNDCKISession {
  CK_SESSION_HANDLE handle;
  CK_SESSION_INFO info;        /* slotID 1; state mirrors the token's login;
                                  flags as given to C_OpenSession */
  CK_BBOOL searchActive;       /* a C_FindObjectsInit search is under way */
  CK_OBJECT_HANDLE *handles;   /* found handles waiting to be handed out */
  CK_ULONG handlecount;        /* number of waiting handles */
  CK_ULONG handlebufsize;      /* capacity of `handles`; grows by 10 */
  TNDCKI_SIGNSTATE sign;
  TNDCKI_DECRYPTSTATE decrypt;
};

/* The module-wide session data: one instance for the process
 * (TNDCKISessionData). */
struct TNDCKI_SESSIONDATA {
  TNDCKISession **sessions;             /* open sessions, in no particular order */
  CK_ULONG TNDCKISessionBufSize;        /* capacity of `sessions`; grows by 2 */
  CK_ULONG TNDCKITotalSessionCount;     /* entries in use */
  CK_ULONG TNDCKIReadOnlySessionCount;  /* open sessions without CKF_RW_SESSION */
  CK_ULONG TNDCKIReadWriteSessionCount; /* open sessions with CKF_RW_SESSION: 0 or 1 */
  CK_SESSION_HANDLE nextSessionHandle;  /* 1 at library load; never reset, not by C_Finalize */
};

/* The process's token, its loaded flag (1 while TNDCKITokenRecord holds a
 * loaded token; set and cleared by the load and free operations, which
 * take it by address) and its session data. */
extern TNDCKIToken TNDCKITokenRecord;
extern CK_BBOOL TNDCKITokenLoaded;
extern TNDCKI_SESSIONDATA TNDCKISessionData;

/* ---- object store -------------------------------------------------- */

/*
 * Appends a record to the array of its class and numbers it: the record's
 * handle becomes the token's next object handle, which is stored in
 * *handle (when given) and then incremented. A full array is replaced by
 * one of 2 more entries. CKR_HOST_MEMORY leaves the store unchanged;
 * an unknown class or a null record gives CKR_FUNCTION_FAILED. On success
 * the store owns the record.
 */
[[nodiscard]] CK_RV TNDCKIAddObject(TNDCKIToken *token, void *record, CK_OBJECT_CLASS objClass,
                                    CK_OBJECT_HANDLE *handle);

/*
 * Finds the record of a handle: certificates, then RSA public keys, then
 * data objects, then (only while the user is logged in) RSA private keys.
 * A record with CKA_PRIVATE set counts only while the user is logged in.
 * CKR_OBJECT_HANDLE_INVALID for handle 0, a handle not yet given, or no
 * reachable record; otherwise CKR_OK with *record and *objClass set.
 */
[[nodiscard]] CK_RV TNDCKIFindObject(const TNDCKIToken *token, CK_OBJECT_HANDLE handle,
                                     void **record, CK_OBJECT_CLASS *objClass);

/*
 * Puts newRecord in oldRecord's place (array order kept), gives it
 * `handle`, and releases oldRecord keeping every buffer and the key object
 * newRecord shares with it. CKR_FUNCTION_FAILED when oldRecord is not in
 * the array of the class; then nothing changes and both records stay the
 * caller's.
 */
[[nodiscard]] CK_RV TNDCKIReplaceObject(TNDCKIToken *token, void *oldRecord, void *newRecord,
                                        CK_OBJECT_CLASS objClass, CK_OBJECT_HANDLE handle);

/* Removes a record: the array's last entry moves into its place, the count
 * drops and the record is released. CKR_FUNCTION_FAILED when it is not in
 * the array of the class. */
[[nodiscard]] CK_RV TNDCKIRemoveObject(TNDCKIToken *token, void *record, CK_OBJECT_CLASS objClass);

/*
 * Releases a record: every byte string, the application text and a private
 * key's toolkit key object, each unless `keep` (a record of the same
 * class, or null) holds the same pointer; then the record itself is
 * cleared and released. A private key's secret parts are wiped. A null
 * record does nothing. CKR_OK.
 */
CK_RV TNDCKIFreeObject(void *record, const void *keep, CK_OBJECT_CLASS objClass);

/* Release every RSA private key and then every data object (private), or
 * every RSA public key and then every certificate (public), and empty
 * those arrays (pointer null, count and capacity 0). CKR_OK. */
CK_RV TNDCKIFreePrivateObjects(TNDCKIToken *token);
CK_RV TNDCKIFreePublicObjects(TNDCKIToken *token);

#endif /* TNDPKCS11_STORE_H */
