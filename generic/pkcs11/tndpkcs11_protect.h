// Why a process may not change the token: the causes of CKF_WRITE_PROTECTED.
//
// They are one set in the token record (TNDCKIToken::writeCauses), found
// when the token is read and again while it is used: about once a second
// (TNDCKILookAgainAtWriteCauses), and at a change that finds the folder's
// lock or its commit refused, so that a cause which arises while the
// process runs answers as one found at the load does: CKF_WRITE_PROTECTED,
// and CKR_TOKEN_WRITE_PROTECTED for read/write sessions and changes.  One
// table (TNDCKIWriteCauseRules) says of each cause whether a look lifts it
// once it has gone and what it leaves in the token's log.
#ifndef TNDPKCS11_PROTECT_H
#define TNDPKCS11_PROTECT_H

#include <cstddef>
#include <cstdint>

#include "pkcs11.h"

struct TNDCKIToken;

using TNDCKIWriteCauses = uint32_t;

constexpr TNDCKIWriteCauses TNDCKI_WP_FOLDER = 1u << 0;          // the folder refuses writing
constexpr TNDCKIWriteCauses TNDCKI_WP_TOKEN_FILE = 1u << 1;      // a token file refuses writing
constexpr TNDCKIWriteCauses TNDCKI_WP_LOCK_REFUSED = 1u << 2;    // the lock file may not be opened
constexpr TNDCKIWriteCauses TNDCKI_WP_LOCK_READ_ONLY = 1u << 3;  // ... or for reading only
constexpr TNDCKIWriteCauses TNDCKI_WP_LOCK_NOT_REGULAR = 1u << 4; // its name is no regular file
constexpr TNDCKIWriteCauses TNDCKI_WP_NO_LOCKS = 1u << 5;        // flock answers ENOLCK
constexpr TNDCKIWriteCauses TNDCKI_WP_FOREIGN_KEY_FILE = 1u << 6; // the key file is another token's
constexpr TNDCKIWriteCauses TNDCKI_WP_UNRECOVERED = 1u << 7;     // leftovers this process cannot recover

// The causes of the folder's lock file.
constexpr TNDCKIWriteCauses TNDCKI_WP_LOCK_CAUSES = TNDCKI_WP_LOCK_REFUSED |
                                                    TNDCKI_WP_LOCK_READ_ONLY |
                                                    TNDCKI_WP_LOCK_NOT_REGULAR | TNDCKI_WP_NO_LOCKS;

struct TNDCKIWriteCauseRule {
    TNDCKIWriteCauses cause;
    // Whether a look lifts it once an operator has mended it (the token is
    // then read again).  The others go only when the token is read again
    // for another reason: other files, a recovery, the next C_Initialize.
    bool liftedByLook;
    // What it is, as the token's log says why.
    const char* text;
    // What follows the text in the line this process notes in the token's
    // log when it finds the cause (once, until it goes), or null: the
    // operator's own modes are not logged, and the last two are logged by
    // the load with what they name.
    const char* logged;
};

extern const TNDCKIWriteCauseRule TNDCKIWriteCauseRules[8];

// The causes a look lifts.
[[nodiscard]] TNDCKIWriteCauses TNDCKIWriteCausesLiftedByLook();

// The rule of the first cause in `causes`, or null for none.
[[nodiscard]] const TNDCKIWriteCauseRule* TNDCKIWriteCauseRuleOf(TNDCKIWriteCauses causes);

// The causes of `folder` now: the folder and its existing token files
// refusing writing (access(2)), and the folder's lock as it was last found
// (TNDCKILockFileWriteCauses).
[[nodiscard]] TNDCKIWriteCauses TNDCKIFindWriteCauses(const char* folder);

// The same, after a new look at the lock file (TNDCKILookAgainAtLockFile).
[[nodiscard]] TNDCKIWriteCauses TNDCKIFindWriteCausesAgain(const char* folder);

// Makes `causes` the token's: CKF_WRITE_PROTECTED set when there is one,
// cleared when there is none.
void TNDCKISetWriteCauses(TNDCKIToken* token, TNDCKIWriteCauses causes);

// A lock or a commit of the token's own folder refused, or about to run:
// looks for causes of write protection there (TNDCKIFindWriteCausesAgain) and
// adds them to the token's, so that the change answers as one of a token
// read so.  CKR_TOKEN_WRITE_PROTECTED when there is one, else `otherwise`.
[[nodiscard]] CK_RV TNDCKIRefuseForWriteCauses(TNDCKIToken* token, CK_RV otherwise);

// About once a second for a token of a folder (for a writable one whose
// change counter serves, with the stamps' look at the files): finds the
// causes again.
// A cause that has arisen is added to the token at once.  True when one
// the look lifts has gone and nothing else holds the token: it is to be
// read again, which finds it writable.
[[nodiscard]] bool TNDCKILookAgainAtWriteCauses(TNDCKIToken* token);

#endif // TNDPKCS11_PROTECT_H
