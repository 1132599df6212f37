// The crash-safe replacement of the two token files.  The folder and its
// paths are tndpkcs11_paths.h's; recovery and its waits
// tndpkcs11_recovery.h's; the steps both take, behind the test hook, and
// the read of a whole file tndpkcs11_steps.h's.
//
// A save replaces "tndkey.db" and "tndcert.db" together, or "tndcert.db"
// alone, as one commit: whatever moment the process or the machine stops,
// the next load (after TNDCKIRecoverFiles) sees the files as they were before
// the save or as they are after it.
//
// Pair commit, over the localisation layer's file calls:
//   1. finish or discard what an earlier, interrupted commit left;
//   2. write "tndkey.db.new" whole and sync it, then sync the folder;
//   3. write "tndcert.db.new" whole and sync it, then sync the folder;
//   4. rename "tndkey.db.new" over "tndkey.db" and sync the folder: this is
//      the commit point;
//   5. rename "tndcert.db.new" over "tndcert.db" and sync the folder.
// So "tndcert.db.new" without "tndkey.db.new" beside it exists only after the
// commit point, and it is complete: recovery renames it into place, once it
// has read it whole as a certificate file whose label is the key file's
// (anything else of that name is removed, the certificate file kept, and the
// token's log says so).  Where "tndkey.db.new" is still there, the commit
// point was not reached, and recovery removes both temporaries (the cert
// temporary first).
//
// Certificate-only commit (the key file is left as it is): claim an empty
// "tndkey.db.new", write "tndcert.db.tmp" whole, sync it, rename it over
// "tndcert.db", sync the folder, remove the claim.  A "tndcert.db.tmp" is
// never trusted: recovery removes it, and the empty key temporary with it.
//
// Every temporary is claimed whole before its name can be seen: its writer
// creates it exclusively under its claim name ("<temporary>.claim"),
// flocks it, gives it its mode and owner, links it to the temporary's name
// (which fails when that name is taken) and removes the claim name; it
// writes the data through the claimed descriptor, and unlocks the claim
// explicitly when its commit ends (a child forked meanwhile shares the
// descriptor, and would otherwise hold the lock on).  A commit that finds a
// temporary's name taken runs recovery again, which notes a held one for the
// entry point's wait as at the commit's start.  Renames and removals go by
// name: right before the commit point both temporaries are checked to be
// the claimed files, of the size written, and a commit whose temporary was
// replaced or cut short by hand fails there, removing only what is still its
// own (a replaced cert temporary keeps the key temporary beside it, so that
// recovery discards both).  Every descriptor a commit holds is
// close-on-exec.  Recovery leaves a temporary that is so held alone (its
// commit is alive, or a child of a dead one holds it) and fails, removing
// nothing; the entry point that ran it waits for the holder with every lock
// let go (TNDCKIEntryWait), and gives up after its bound (by default
// TNDCKI_LIVE_COMMIT_WAIT_SECONDS) with a line in the token's log.  A claim
// name left by a writer that died is removed by recovery once no process
// holds it; one that is held is left as it is.
//
// A temporary takes the mode and owner of the file it replaces; a file that
// did not exist is created 0600.
//
// Recovery and the commit hold the folder's exclusive lock
// (tndpkcs11_lock.h), so neither runs while another process reads or
// commits, and advance the folder's change counter before their first
// change to the token files (a recovery that changes none does not).
#ifndef TNDPKCS11_COMMIT_H
#define TNDPKCS11_COMMIT_H

#include "pkcs11.h"

#include <cstddef>
#include <cstdint>

struct TNDCKITokenStamp;

// Replaces the token files in `folder` with the given images as one commit.
// `key` null: the certificate file alone is replaced and the key file is left
// as it is.  CKR_OK once both are in place and on the disk.
// CKR_DEVICE_ERROR on any failure before the commit point (the folder's
// change counter not writable included: nothing is written then), which
// leaves the files as they were and no temporary behind.  Past the commit
// point the change is made, and the answer is CKR_OK: a step that fails there
// is tried again, then recovery finishes the commit under the lock the commit
// still holds; where the disk refuses even that, the new key file and a
// complete "tndcert.db.new" stay for the next recovery (or the next commit,
// which recovers first), and the token's log says so.  Either way no stamp
// is given, and the next check reads the files again.
//
// `current`, when given, is the stamp of the files the images were made
// from: a commit whose files changed meanwhile is refused.  It is checked
// once the commit holds its first temporary, and again right before the
// renames (a file put in place by hand after that is overwritten: such
// put-backs belong under the folder's lock), which every commit claims
// exclusively (and holds under flock until it ends, so that no recovery
// takes it for a leftover), so that two writers whose folder locks are not
// one (a lock file replaced by hand) cannot both commit on one state.  A
// claim that another such writer's recovery takes away before it is whole
// fails the commit, which then changed nothing.
//
// `committed`, when given, receives the stamp of the files this commit put
// in place, taken before it lets go of them (TNDCKIStampCommitted), or "no
// stamp"; never one of files another writer renamed in after them.
// `overtaken`, when given, tells whether the commit was refused because the
// files were no longer those of `current` (the answer is then
// CKR_DEVICE_ERROR, nothing renamed).
[[nodiscard]] CK_RV TNDCKICommitFiles(const char* folder, const uint8_t* cert, size_t cert_len,
                                      const uint8_t* key, size_t key_len,
                                      const TNDCKITokenStamp* current = nullptr,
                                      TNDCKITokenStamp* committed = nullptr,
                                      bool* overtaken = nullptr);

// True when the folder lets this process create, rename and remove files in
// it, as every commit does.  A token whose folder refuses that is
// write-protected.
[[nodiscard]] bool TNDCKIFolderWritable(const char* folder);

#endif // TNDPKCS11_COMMIT_H
