// Certificate kinds and the engine's object lookups on the token: a
// certificate sorted into CA, user or other; a private key or certificate by
// its label; a certificate by its key identifier; the label of an object;
// the description of a private key.
//
// The lookups use the current session as they find it: callers open it
// first.  Results follow the engine convention (1 success, 0 failure with a
// code of the error table in the last parameter) unless a function says
// otherwise.  Every search begun is ended before a function returns.
#ifndef TCLOOKUP_H
#define TCLOOKUP_H

#include "asn.h"
#include "pkcs11.h"
#include "x509.h"

#include <cstdint>

// Certificate kinds.
enum : int {
    TC_CERT_KIND_CA = 1,     // not an end-entity certificate
    TC_CERT_KIND_USER = 2,   // end-entity, exactly one RSA private key with its CKA_ID (store login only)
    TC_CERT_KIND_OTHER = 3,  // every other parsable certificate
};

// Length of a key identifier made by the store: a SHA-1 digest.
constexpr unsigned TC_KEY_ID_LEN = 20;

// The key identifier of record's public key: the SHA-1 of its DER
// SubjectPublicKeyInfo.  1 with id filled; 0 after logging the failing
// toolkit call (the caller sets its own code).
[[nodiscard]] int tc_getCertKeyId(X509CertificateData *record, uint8_t id[TC_KEY_ID_LEN]);

// The kind of the certificate with DER value (value_len bytes) and CKA_ID
// id (id_len bytes).  The handle, subject and issuer are accepted and not
// used.  1, 2 or 3; 0 with error 34 when the value does not parse (6 when
// memory ran out while parsing); -1 with error 114 when the private-key
// search fails.  Logs the closing result line.
int tc_findcerttype(CK_OBJECT_HANDLE object, const uint8_t *subject, uint32_t subject_len, const uint8_t *issuer,
                    uint32_t issuer_len, const uint8_t *id, uint32_t id_len, const uint8_t *value,
                    uint32_t value_len, int32_t *err);

// The first RSA private key carrying label.  1 with *object set; 0 with
// error 24 when none carries it, 114 when the search fails.
[[nodiscard]] int tc_getPrivKeyByLabel(const char *label, CK_OBJECT_HANDLE *object, int32_t *err);

// The first X.509 certificate carrying label.  1 with *object set; 0 with
// error 24 when none carries it, 114 when the search fails.
[[nodiscard]] int tc_getCertByLabel(const char *label, CK_OBJECT_HANDLE *object, int32_t *err);

// A lookup or listing searches, then reads what it found in further calls:
// another process may destroy or change a found object in between, and the
// token then answers its handle as invalid.  The lookup is then begun again
// with a new search, up to this many searches in all, and then fails with
// 114.
constexpr int kTcSearchPasses = 64;

// The outcome of one search and the reads of what it found.
enum class TcPass {
    kDone,
    kFailed,  // with the error set
    kAgain,   // cut short by another process's change: search again
};

// The token's version now (TNDCKIGetTokenVersion), which every read of the
// token files and every commit changes; 0 when it cannot be read.
uint64_t tc_tokenVersion();

// Whether the token is still at `version`, one tc_tokenVersion gave: false
// for 0, and when the version cannot be read now.
bool tc_tokenStillAt(uint64_t version);

// A failed read (call, at line, answered rv) of a found object: kAgain when
// the token no longer knows the handle, else kFailed with error 114.
// Logged either way.
TcPass tc_readFailed(const char *call, int line, CK_RV rv, int32_t *err);

// The one search every lookup makes: C_FindObjectsInit with the template
// of num_attributes attributes on session; when count_first, the number of
// matches from C_FindObjects without a handle array (the token answers the
// number not yet handed out), stopping there when it is 0; up to room
// handles into found (room 0 takes none); and C_FindObjectsFinal once the
// search was begun, whatever came after.  The first failing call stops the
// search; the caller reports it in its own codes and log lines.  Without
// functions, the begin fails with CKR_GENERAL_ERROR.
enum class TcSearchCall { kNone, kInit, kCount, kFetch };
struct TcSearchOutcome {
    TcSearchCall failed = TcSearchCall::kNone;
    CK_RV rv = CKR_OK;        // the failed call's answer
    CK_ULONG matches = 0;     // counted first
    CK_ULONG fetched = 0;     // handles taken
    CK_RV final_rv = CKR_OK;  // C_FindObjectsFinal's answer
};
TcSearchOutcome tc_searchObjects(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ,
                                  CK_ULONG num_attributes, bool count_first, CK_OBJECT_HANDLE *found,
                                  CK_ULONG room);
// The log name of the call that failed ("C_FINDOBJECTSINIT", "C_FINDOBJECTS"
// for the count or the fetch, else "C_FINDOBJECTSFINAL") and its answer.
const char *tc_failedSearchCall(const TcSearchOutcome &search);
CK_RV tc_failedSearchRv(const TcSearchOutcome &search);

// Begins a search of the store's session with the template of
// num_attributes attributes, takes at most one match and ends the search.
// 1 with *object (CK_INVALID_HANDLE when nothing matches); 0 with 114 when
// a search call fails, logged under init_name (the begin) or
// "C_FINDOBJECTS".
[[nodiscard]] int tc_findOneObject(CK_ATTRIBUTE *templ, CK_ULONG num_attributes, const char *init_name,
                                    CK_OBJECT_HANDLE *object, int32_t *err);

// The first object on the token matching the template of num_attributes
// attributes, in the store's session.  1 with *object set; 0 with 114 when
// there is no function list or a search call fails, 24 when nothing
// matches.
[[nodiscard]] int tc_findFirstObject(CK_ATTRIBUTE *templ, CK_ULONG num_attributes, CK_OBJECT_HANDLE *object,
                                      int32_t *err);

// The one certificate whose CKA_ID is the key identifier of record's
// public key (record given), or else the given identifier (then subject and
// serial, when both are given, narrow the search and, when the identifier
// matches nothing, are tried alone).  1 with *object set; 0 with error 37
// when nothing matches, -2 for a toolkit failure, a failed search call or
// more than one match; 0 with the slot untouched when neither record nor
// identifier is given.
[[nodiscard]] int tc__findObjectByKeyId(X509CertificateData *record, const ASNBuffer *key_id,
                                        const ASNBuffer *subject, const ASNBuffer *serial,
                                        CK_OBJECT_HANDLE *object, int32_t *err);

// The description "<bits> bit RSA Key" of the private key carrying label,
// as a new text of TNDCERT_MALLOC that the caller frees, and its protection
// flag: 0 when the key is neither sensitive nor unextractable, else 1.
// 1; 0 with error 37 (no such key), 114 (attribute read) or 6 (memory),
// outputs null and 0.
[[nodiscard]] int tc_getPrivateKeyInfo(const char *label, char **description, int32_t *protected_flag,
                                       int32_t *err);

// The CKA_LABEL of object as a new zero-terminated text of TNDCERT_MALLOC
// that the caller frees.  1; 0 with error 115 (attribute read), 199 (empty
// label) or 6 (memory).
[[nodiscard]] int tc_getLabelFromPrivKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, char **label,
                                         int32_t *err);

#endif  // TCLOOKUP_H
