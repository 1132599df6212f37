/*
 * Object entry points of the software token and their search:
 * C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize,
 * C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit,
 * C_FindObjects and C_FindObjectsFinal (the plain extern "C" functions of
 * pkcs11.h).
 *
 * Every change of the store is saved to the token files at once (inside a
 * change of several objects, at its one commit: tndpkcs11_change.h), under the
 * token lock and the token folder's exclusive lock, taken before the change
 * looks at the token: the token is first brought up to date with its files,
 * so a change applies to what other processes saved, and an object another
 * process destroyed answers CKR_OBJECT_HANDLE_INVALID. A change whose save
 * fails is undone in memory: the caller gets the save's error and the store
 * is as it was before the call. Searches and every lookup of an object by
 * its handle bring the token up to date first as well.
 * Objects the token files could not hold now (a private key or data object
 * while the user is not logged in) are refused before anything changes.
 *
 * A private object (CKA_PRIVATE set) is reachable by its handle, and takes
 * part in searches, only while the user is logged in; creating, copying,
 * changing or destroying one needs a read/write user session.
 */
#ifndef TNDPKCS11_OBJECT_EP_H
#define TNDPKCS11_OBJECT_EP_H

#include "pkcs11.h"
#include "tndpkcs11_store.h"

/*
 * Appends a handle to the session's found-handle array, growing it by
 * TNDCKI_FOUND_HANDLE_STEP entries when full. CKR_HOST_MEMORY leaves the
 * array as it was. The caller holds the token lock.
 */
[[nodiscard]] CK_RV TNDCKIAddFoundHandle(TNDCKISession *session, CK_OBJECT_HANDLE handle);

/*
 * Tests a record against a search template, entries in template order,
 * stopping at the first entry that does not hold. Byte strings match by
 * length and bytes (an absent value never matches), booleans by the flag
 * bit, CKA_CLASS / CKA_CERTIFICATE_TYPE / CKA_KEY_TYPE / CKA_MODULUS_BITS
 * as CK_ULONG values, CKA_APPLICATION as text up to its first zero byte;
 * a type the class does not know makes the record not match.
 * CKR_OK with *matches set, or CKR_ATTRIBUTE_SENSITIVE when the test of a
 * private key reaches one of its secret parts (every entry before it
 * having held). The template has passed TNDCKICheckAttribute.
 */
[[nodiscard]] CK_RV TNDCKIMatchObject(const void *record, CK_OBJECT_CLASS objClass,
                                      const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount,
                                      bool *matches);

#endif /* TNDPKCS11_OBJECT_EP_H */
