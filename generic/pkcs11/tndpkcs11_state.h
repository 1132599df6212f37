/*
 * Token state and PIN protection: load the token from its two files
 * (creating a new token on first use), save it after every change, log the
 * SO or the user in and out, initialise the token and its PINs, free it;
 * and the PIN crypto behind it.
 *
 * Neither PIN is stored. Each user has a 40-byte verification blob: a
 * 36-byte check digest encrypted under that user's 20-byte PIN key. The
 * SO's check digest covers the key header (version, label, salt); the
 * user's covers the encrypted private stream. The private objects (RSA
 * private keys, data objects) are stored as one stream encrypted with
 * pbeWithSHA1AndDES-CBC (PKCS #5 v1.5) under the user's PIN key.
 *
 * Every save is one commit of whole file images (TNDCKICommitFiles): the
 * files hold the state before the save or the state after it, never a mix.
 * A save that fails changes nothing in memory either.
 *
 * Other processes may use the same folder: loads hold the folder lock
 * shared, saves exclusive (tndpkcs11_lock.h), and the token remembers its
 * folder and the stamps of its files as last read or written, which a save
 * checks so that it never overwrites a change made since by someone else.
 *
 * Nothing here locks: the entry points hold the token mutex when the
 * module was initialised with locking.
 */
#ifndef TNDPKCS11_STATE_H
#define TNDPKCS11_STATE_H

#include <cstddef>

#include "pkcs11.h"
#include "tndpkcs11_store.h"

/* Length of the token constant appended to every PIN and check-digest input. */
constexpr size_t TNDCKI_TOKEN_CONSTANT_LEN = 16;
/* Length of both verification blobs: Enc of a 36-byte digest. */
constexpr size_t TNDCKI_BLOB_LEN = 40;
/* Iteration count of the PIN encryption. */
constexpr int TNDCKI_PBE_ITERATIONS = 5;

/* First-use PIN settings, read through the localisation layer. */
constexpr const char *TNDCKI_DEFAULT_SO_PIN_SETTING = "TNDPKCS11_DEFAULT_SO_PIN";
constexpr const char *TNDCKI_DEFAULT_USER_PIN_SETTING = "TNDPKCS11_DEFAULT_USER_PIN";
constexpr size_t TNDCKI_DEFAULT_SO_PIN_LEN = 16;  /* any 16 bytes */
constexpr size_t TNDCKI_DEFAULT_USER_PIN_LEN = 6; /* 6 letters 'a' to 'z' */

/* Label of a token created on first use: "TANDOR" and 26 blanks. */
extern const CK_BYTE TNDCKIFirstUseLabel[TNDCKI_LABEL_LEN];

/* ---- token operations ---------------------------------------------- */

/*
 * Loads the token from its files, in the folder the folder rule names, into
 * *token unless *loaded is already set (TNDCKILoadTokenFromFolder). On
 * success *loaded = 1 and the token is loaded and logged out.
 * Failures free the token (*loaded = 0): CKR_DEVICE_ERROR for a folder or
 * file that cannot be used, a key file without certificate file, or a
 * damaged file; CKR_TOKEN_NOT_RECOGNIZED for a file of another kind;
 * CKR_PIN_INVALID when a first-use PIN setting has the wrong form;
 * CKR_HOST_MEMORY; CKR_FUNCTION_FAILED for a toolkit failure.
 */
[[nodiscard]] CK_RV TNDCKILoadToken(TNDCKIToken *token, CK_BBOOL *loaded);

/*
 * Loads a free token from the files of `folder`. When neither file exists,
 * a new token is created in memory (first-use SO and user PINs, the label
 * "TANDOR", the built-in anchors and the trust list) and committed once.
 * The files are read under the folder's shared lock, or its exclusive lock
 * when leftovers of a commit are to be recovered or the token is to be
 * created (or when this thread holds it already). The token remembers the
 * folder and the stamps of the files, takes a new version, and is logged
 * out; CKF_WRITE_PROTECTED is set when a file or the folder refuses
 * writing, and when the key file's header names another token than the
 * certificate file's token record (the pair is read as it is, and the
 * token's log names both labels). Failure codes as for TNDCKILoadToken; the
 * caller frees the token.
 */
[[nodiscard]] CK_RV TNDCKILoadTokenFromFolder(TNDCKIToken *token, const char *folder);

/* A version no token has had yet, for a token whose memory changed without
 * a load or a save (a change of several objects undone). */
[[nodiscard]] uint64_t TNDCKINewTokenVersion();

/*
 * Writes the token to its files (in its own folder, else the one the folder
 * rule names) when `ismodified` is set, as one commit under the folder's
 * exclusive lock:
 * the certificate file always; the key file too while the SO or the user
 * is logged in (the user's login re-encrypts the private objects under the
 * user's PIN key and makes a new user blob). CKR_OK clears `ismodified`.
 * The token then holds the stamps of the new files and a new version.
 * On failure (CKR_DEVICE_ERROR for the files, also when another process has
 * replaced the files since this token read or wrote them;
 * CKR_TOKEN_WRITE_PROTECTED for a token read write-protected from the
 * files it would write; CKR_FUNCTION_FAILED, CKR_HOST_MEMORY,
 * CKR_GENERAL_ERROR) nothing in
 * *token has changed and the files are as before; the caller undoes its
 * change in memory and then clears `ismodified` (memory again matches the
 * files). *overtaken, when given, tells whether the files were refused as
 * replaced by another process since this token read them.
 */
[[nodiscard]] CK_RV TNDCKISaveToken(TNDCKIToken *token, bool *overtaken = nullptr);

/* TNDCKISaveToken into the given folder instead of the one the folder rule
 * names (for tools and fixtures that write token files directly). */
[[nodiscard]] CK_RV TNDCKISaveTokenToFolder(TNDCKIToken *token, const char *folder,
                                            bool *overtaken = nullptr);

/*
 * Logs the SO (CKU_SO) or the user (CKU_USER) in; called only while nobody
 * is logged in. Verifies the PIN against that user's blob, keeps the PIN
 * key, reads the private objects for the user (new handles), and moves the
 * sessions: read/write to CKS_RW_SO_FUNCTIONS or CKS_RW_USER_FUNCTIONS,
 * read-only (user only) to CKS_RO_USER_FUNCTIONS.
 * CKR_PIN_INCORRECT (wrong PIN, altered key header or private stream, no
 * blob); CKR_USER_PIN_NOT_INITIALIZED; the private stream's parse codes.
 * A failure leaves the token logged out and the sessions as they were.
 */
[[nodiscard]] CK_RV TNDCKILogin(CK_USER_TYPE userType, const CK_UTF8CHAR *pin, CK_ULONG pinLen,
                                TNDCKIToken *token, TNDCKISession **sessions,
                                CK_ULONG sessionCount);

/*
 * Logs out: saves a pending change first; a failing save returns its code
 * and keeps everything logged in. Then releases the PIN key and (user) the
 * private objects, clears `loggedin` and puts the sessions in their public
 * states.
 */
[[nodiscard]] CK_RV TNDCKILogout(TNDCKIToken *token, TNDCKISession **sessions,
                                 CK_ULONG sessionCount);

/*
 * Logout when the last session closes: saves a pending change, then drops
 * the login, the PIN key and the private objects whatever the save gave.
 * Returns the save's result (for the record; the login is gone either way).
 */
CK_RV TNDCKILogoutAlways(TNDCKIToken *token, TNDCKISession **sessions, CK_ULONG sessionCount);

/*
 * Initialises the token (C_InitToken): checks the SO PIN against the SO
 * blob when there is one (a token without one accepts any SO PIN), then
 * empties the token, draws a new random salt, sets the 32-byte label and
 * a new SO blob, and commits both files. Leaves the token loaded, logged
 * out, without objects and without user PIN; *loaded = 1.
 * Any failure (CKR_PIN_INCORRECT for a wrong SO PIN) frees the whole
 * in-memory token and clears *loaded; the files are unchanged and the next
 * call that needs the token loads them again.
 */
[[nodiscard]] CK_RV TNDCKIInitToken(const CK_UTF8CHAR *soPin, CK_ULONG soPinLen,
                                    const CK_UTF8CHAR *label, TNDCKIToken *token,
                                    CK_BBOOL *loaded);

/*
 * Sets the user PIN (C_InitPIN, SO logged in) of a token whose private
 * stream is empty, installs the built-in anchors and the trust list when
 * the token holds no object, and commits once. CKR_FUNCTION_FAILED for a
 * token that already has private objects stored (they are left as they
 * are). CKR_GENERAL_ERROR when the token holds objects but no private
 * stream: the new PIN is saved, no anchors installed (as before).
 * Any other failure leaves the token and its files unchanged.
 */
[[nodiscard]] CK_RV TNDCKIInitPIN(const CK_UTF8CHAR *pin, CK_ULONG pinLen, TNDCKIToken *token);

/*
 * Changes the PIN of the logged-in user type (C_SetPIN): the old PIN's key
 * must equal the held key (CKR_PIN_INCORRECT), then the new key and blob
 * replace the old ones and the token is saved. The salt and every object
 * stay. A failing save keeps the old PIN in memory and on disk.
 */
[[nodiscard]] CK_RV TNDCKISetPIN(CK_USER_TYPE userType, const CK_UTF8CHAR *oldPin,
                                 CK_ULONG oldLen, const CK_UTF8CHAR *newPin, CK_ULONG newLen,
                                 TNDCKIToken *token);

/*
 * Builds a whole new token in *token (which must be free), in memory only:
 * the label in both records, a random salt, the SO blob for soPin, the
 * user PIN key and blob for userPin, the built-in anchors and the trust
 * list. Leaves the user logged in (userType CKU_USER, `loggedin` 1, the
 * user PIN key held, no SO PIN key) and `ismodified` set: the caller's
 * TNDCKISaveToken commits it in one go. On failure *token is freed.
 */
[[nodiscard]] CK_RV TNDCKIBuildNewToken(TNDCKIToken *token, const CK_UTF8CHAR *soPin,
                                        CK_ULONG soPinLen, const CK_UTF8CHAR *userPin,
                                        CK_ULONG userPinLen, const CK_UTF8CHAR *label);

/*
 * The first-use PINs: the settings TNDPKCS11_DEFAULT_SO_PIN (16 bytes) and
 * TNDPKCS11_DEFAULT_USER_PIN (6 letters 'a' to 'z'), read through the
 * localisation layer, each replaced by its built-in default only when it
 * is not set. soPin takes 17 bytes and userPin 7 (with a NUL); both are
 * secret. CKR_PIN_INVALID when a setting is set but of the wrong form
 * (empty and too long included).
 */
[[nodiscard]] CK_RV TNDCKIFirstUsePINs(char *soPin, size_t soPinSize, char *userPin,
                                       size_t userPinSize);

/* Frees every object, key and blob of the token (secrets wiped), clears the
 * record and *loaded. CKR_OK. */
CK_RV TNDCKIFreeToken(TNDCKIToken *token, CK_BBOOL *loaded);

/*
 * Makes the toolkit RSA private key of a private-key record, once: a record
 * that already has its key object, or a class other than CKO_PRIVATE_KEY,
 * gives CKR_OK unchanged. Without a coefficient the key is {modulus,
 * private exponent}, else the eight PKCS #1 items. The key object stays in
 * the record. CKR_FUNCTION_FAILED on a toolkit failure.
 */
[[nodiscard]] CK_RV TNDCKIMakePrivateKeyObject(void *record, CK_OBJECT_CLASS objClass);

/* The toolkit's init, update and final of one direction. */
struct TNDCKICipherCalls {
  int (*init)(B_ALGORITHM_OBJ, B_KEY_OBJ, const B_ALGORITHM_METHOD *const *, B_SURRENDER_CTX *);
  int (*update)(B_ALGORITHM_OBJ, unsigned char *, unsigned int *, unsigned int,
                const unsigned char *, unsigned int, B_ALGORITHM_OBJ, B_SURRENDER_CTX *);
  int (*final)(B_ALGORITHM_OBJ, unsigned char *, unsigned int *, unsigned int, B_ALGORITHM_OBJ,
               B_SURRENDER_CTX *);
};

extern const TNDCKICipherCalls TNDCKIEncryptCalls;
extern const TNDCKICipherCalls TNDCKIDecryptCalls;

/*
 * Runs one direction's init (with `key` and `methods`), update over the
 * inLen bytes at `in`, and final, into out of `limit` bytes, without a
 * random object or a surrender context. The toolkit's status (0 on
 * success); *written is the bytes the update and the final wrote.
 */
int TNDCKIRunCipher(const TNDCKICipherCalls &calls, B_ALGORITHM_OBJ algorithm, B_KEY_OBJ key,
                    const B_ALGORITHM_METHOD *const *methods, const CK_BYTE *in, CK_ULONG inLen,
                    CK_BYTE *out, unsigned int limit, unsigned int *written);

/*
 * Whether the token files can hold an object of this class and flag word
 * now: an RSA private key or a data object (stored only in the encrypted
 * private stream) needs the user logged in. CKR_OK, else
 * CKR_USER_NOT_LOGGED_IN. For the object entry points, before an object is
 * created or changed, so that nothing is accepted and then lost.
 */
[[nodiscard]] CK_RV TNDCKICheckStorable(const TNDCKIToken *token, CK_OBJECT_CLASS objClass,
                                        uint32_t flags);

/* ---- PIN crypto ---------------------------------------------------- */

/* K(PIN) = SHA-1(PIN || token constant): a new 20-byte buffer in *key
 * (release it wiped). `token` is not used. CKR_HOST_MEMORY,
 * CKR_FUNCTION_FAILED. */
[[nodiscard]] CK_RV TNDCKIDerivePINKey(const TNDCKIToken *token, const CK_UTF8CHAR *pin,
                                       CK_ULONG pinLen, CK_BYTE **key, CK_ULONG *keyLen);

/* Draws a new random salt of outLen bytes (8) from the toolkit's MD5-based
 * generator, which seeds itself from the operating system; `seed` (may be
 * absent) is mixed in as well. Two calls never give the same salt. `token`
 * is not used. CKR_FUNCTION_FAILED when the generator fails. */
[[nodiscard]] CK_RV TNDCKIGenerateSalt(const TNDCKIToken *token, const CK_BYTE *seed,
                                       CK_ULONG seedLen, CK_BYTE *out, CK_ULONG outLen);

/* Enc / Dec under key K with the token's salt, iteration count 5: a new
 * buffer in *out (null and length 0 for an empty input). Decryption output
 * is secret: release it wiped. CKR_HOST_MEMORY; CKR_FUNCTION_FAILED on a
 * toolkit failure (a wrong key's bad padding included), *out then null. */
[[nodiscard]] CK_RV TNDCKIEncrypt(const TNDCKIToken *token, const CK_BYTE *in, CK_ULONG inLen,
                                  const CK_BYTE *key, CK_ULONG keyLen, CK_BYTE **out,
                                  CK_ULONG *outLen);
[[nodiscard]] CK_RV TNDCKIDecrypt(const TNDCKIToken *token, const CK_BYTE *in, CK_ULONG inLen,
                                  const CK_BYTE *key, CK_ULONG keyLen, CK_BYTE **out,
                                  CK_ULONG *outLen);

/* D36(data) = MD5(data, salt, constant) || SHA-1(data, salt, constant) into
 * out; outLen must be 36, else CKR_FUNCTION_FAILED. Empty data contributes
 * nothing. */
[[nodiscard]] CK_RV TNDCKICheckDigest(const TNDCKIToken *token, const CK_BYTE *data,
                                      CK_ULONG len, CK_BYTE *out, CK_ULONG outLen);

/* A verification blob: Enc(key, digest). */
[[nodiscard]] CK_RV TNDCKIEncryptCheckDigest(const TNDCKIToken *token, const CK_BYTE *digest,
                                             CK_ULONG digestLen, const CK_BYTE *key,
                                             CK_ULONG keyLen, CK_BYTE **blob,
                                             CK_ULONG *blobLen);

/* CKR_OK when Dec(key, blob) equals the digest (constant-time compare);
 * CKR_PIN_INCORRECT when it does not decrypt, differs or the blob is
 * empty; CKR_HOST_MEMORY passed on. */
[[nodiscard]] CK_RV TNDCKIVerifyPIN(const TNDCKIToken *token, const CK_BYTE *key,
                                    CK_ULONG keyLen, const CK_BYTE *blob, CK_ULONG blobLen,
                                    const CK_BYTE *digest, CK_ULONG digestLen);

/* Decrypts the encrypted private stream with the user PIN key and reads its
 * objects into the private arrays (new handles); the plaintext is wiped.
 * An empty stream reads nothing. On failure the private arrays are emptied
 * again. */
[[nodiscard]] CK_RV TNDCKILoadPrivateObjects(TNDCKIToken *token);

#endif /* TNDPKCS11_STATE_H */
