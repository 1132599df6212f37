/*
 * Keeping a loaded token in step with its files while other processes
 * change them: the check of the folder's change counter and the files'
 * stamps (TNDCKIStampCurrent) on every call that reads or changes the
 * token, the look at whether a cause of write protection has gone or
 * arisen (TNDCKILookAgainAtWriteCauses), and the reload that carries over what this
 * process holds of the token.
 *
 * Across a reload an object that is still there, byte for byte as stored,
 * keeps its handle; a destroyed one (and one changed by another process)
 * loses it, and new objects get new handles. A login stays while its PIN
 * still opens the files; otherwise it ends and the sessions go back to
 * their public states, their sign and decrypt operations ended.
 *
 * Nothing here locks: callers hold the token mutex when the module was
 * initialised with locking; the reload takes the folder lock itself.
 */
#ifndef TNDPKCS11_SYNC_H
#define TNDPKCS11_SYNC_H

#include "pkcs11.h"
#include "tndpkcs11_store.h"

/*
 * Brings a loaded token up to date: when its files are still what it last
 * read or wrote (TNDCKIStampCurrent) and no write protection of it has been
 * lifted (TNDCKILookAgainAtWriteCauses), CKR_OK at once; otherwise the files are
 * read again (TNDCKILoadTokenFromFolder) and replace the token, with
 * handles and login carried over as above. A token without a folder is
 * left as it is. On failure the token and the sessions are as they were,
 * with the load's code (CKR_DEVICE_ERROR, CKR_TOKEN_NOT_RECOGNIZED,
 * CKR_HOST_MEMORY, ...).
 */
[[nodiscard]] CK_RV TNDCKISyncToken(TNDCKIToken *token, TNDCKISession **sessions,
                                    CK_ULONG sessionCount);

#endif /* TNDPKCS11_SYNC_H */
