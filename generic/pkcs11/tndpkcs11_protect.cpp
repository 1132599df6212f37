// The causes of a token's write protection (see the header).
#include "tndpkcs11_protect.h"

#include <cerrno>
#include <unistd.h>

#include "pkcs11.h"
#include "tndpkcs11_commit.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_store.h"

namespace {

// Collects the reasons this process may not change the token into one bit set and keeps
// CKF_WRITE_PROTECTED in step with it. Folder and file causes come from access checks made on the
// spot, the lock file's from the lock code, and the two are ORed. A refused change and the
// periodic look only add causes to the token; when one has gone, the look returns true so that its
// caller reads the token again. The rule table decides which causes that look handles.
constexpr const char* kWriteProtected = "; the token is write-protected for this process";
constexpr const char* kReadUnlocked =
    "; the token is read without the lock and is write-protected for this process";

// Whether the folder's existing token files let this process write them.
bool tokenFilesWritable(const char* folder)
{
    for (const char* name : {TNDCKI_CERT_FILE_NAME, TNDCKI_KEY_FILE_NAME}) {
        char path[TNDCKI_TOKEN_PATH_MAX + 16];
        if (TNDCKITokenFilePath(folder, name, path, sizeof path) != CKR_OK)
            continue;
        // A file that does not exist cannot refuse writing, so ENOENT passes; any other error
        // counts as a refusal.
        if (::access(path, W_OK) != 0 && errno != ENOENT)
            return false;
    }
    return true;
}

TNDCKIWriteCauses folderCauses(const char* folder)
{
    if (!TNDCKIFolderWritable(folder))
        return TNDCKI_WP_FOLDER;
    // The files are checked only in a writable folder, so a folder that refuses writing hides a
    // token file that does too.
    return tokenFilesWritable(folder) ? 0 : TNDCKI_WP_TOKEN_FILE;
}

} // namespace

// Row order is priority, as TNDCKIWriteCauseRuleOf returns the first match: for 0x22 it gives the
// token file's row, not the ENOLCK one.
const TNDCKIWriteCauseRule TNDCKIWriteCauseRules[8] = {
    {TNDCKI_WP_FOLDER, true, "the folder refuses writing", nullptr},
    {TNDCKI_WP_TOKEN_FILE, true, "a token file refuses writing", nullptr},
    {TNDCKI_WP_LOCK_REFUSED, true, "this process may not open tndcert.lock", kReadUnlocked},
    {TNDCKI_WP_LOCK_READ_ONLY, true, "tndcert.lock may be opened for reading only",
     kWriteProtected},
    {TNDCKI_WP_LOCK_NOT_REGULAR, true, "tndcert.lock is not a regular file", kReadUnlocked},
    {TNDCKI_WP_NO_LOCKS, false,
     "flock on tndcert.lock answers ENOLCK: the file system has no locks", kWriteProtected},
    {TNDCKI_WP_FOREIGN_KEY_FILE, false, "tndkey.db is not the key file of tndcert.db", nullptr},
    {TNDCKI_WP_UNRECOVERED, false,
     "an interrupted commit left temporaries this process cannot recover", nullptr},
};

// ORs the rows marked liftedByLook, bits 0 to 4, giving 0x1F.
TNDCKIWriteCauses TNDCKIWriteCausesLiftedByLook()
{
    TNDCKIWriteCauses lifted = 0;
    for (const TNDCKIWriteCauseRule& rule : TNDCKIWriteCauseRules)
        if (rule.liftedByLook)
            lifted |= rule.cause;
    return lifted;
}

const TNDCKIWriteCauseRule* TNDCKIWriteCauseRuleOf(TNDCKIWriteCauses causes)
{
    for (const TNDCKIWriteCauseRule& rule : TNDCKIWriteCauseRules)
        if ((causes & rule.cause) != 0)
            return &rule;
    return nullptr;
}

TNDCKIWriteCauses TNDCKIFindWriteCauses(const char* folder)
{
    return folderCauses(folder) | TNDCKILockFileWriteCauses(folder);
}

TNDCKIWriteCauses TNDCKIFindWriteCausesAgain(const char* folder)
{
    return folderCauses(folder) | TNDCKILookAgainAtLockFile(folder);
}

void TNDCKISetWriteCauses(TNDCKIToken* token, TNDCKIWriteCauses causes)
{
    token->writeCauses = causes;
    if (causes != 0)
        token->flags |= CKF_WRITE_PROTECTED;
    else
        token->flags &= ~static_cast<CK_FLAGS>(CKF_WRITE_PROTECTED);
}

CK_RV TNDCKIRefuseForWriteCauses(TNDCKIToken* token, CK_RV otherwise)
{
    const TNDCKIWriteCauses causes = TNDCKIFindWriteCausesAgain(token->folder);
    if (causes == 0)
        return otherwise;
    // ORed with the causes already held, so that one found at the load, such as a foreign key
    // file, is not lost.
    TNDCKISetWriteCauses(token, token->writeCauses | causes);
    return CKR_TOKEN_WRITE_PROTECTED;
}

bool TNDCKILookAgainAtWriteCauses(TNDCKIToken* token)
{
    if (token == nullptr || !token->folder[0])
        return false;
    // For a writable token whose change counter serves, the look goes with
    // the stamps' own look at the files, about once a second, and costs no
    // clock of its own on the calls between.
    if (token->writeCauses == 0 && token->stamp.counted) {
        // Equal times mean the stamps have not looked at the files since the last check here.
        if (token->stamp.filesCheckedNs == token->writeCheckedNs)
            return false;
        token->writeCheckedNs = token->stamp.filesCheckedNs;
    } else {
        const int64_t now = TNDCKIMonotonicNs();
        if (now - token->writeCheckedNs < TNDCKI_LOOK_INTERVAL_NS)
            return false;
        token->writeCheckedNs = now;
    }
    const TNDCKIWriteCauses liftable = TNDCKIWriteCausesLiftedByLook();
    const TNDCKIWriteCauses held = token->writeCauses;
    // The mask drops causes a look cannot lift, so ENOLCK found here is not added.
    const TNDCKIWriteCauses found = TNDCKIFindWriteCausesAgain(token->folder) & liftable;
    if ((found & ~held) != 0)
        TNDCKISetWriteCauses(token, held | found);
    // A cause gone is lifted by reading the token again, where no cause
    // that a look cannot lift holds it.
    const bool gone = (held & liftable & ~found) != 0;
    // Held 0x81 with nothing found gives true, since the unrecovered bit does not block a new
    // read; held 0x41 gives false, as the foreign key file remains.
    return gone && (held & ~liftable & ~TNDCKI_WP_UNRECOVERED) == 0;
}
