/*
 * Signing and decryption of the software token with its RSA private keys,
 * mechanism CKM_RSA_PKCS only (PKCS #1 v1.5, RFC 8017 section 8.2 and
 * 7.2): C_SignInit, C_Sign, C_SignFinal, C_DecryptInit, C_Decrypt (the
 * plain extern "C" functions of pkcs11.h). The multi-part calls
 * C_SignUpdate, C_DecryptUpdate and C_DecryptFinal are defined here too and
 * answer CKR_FUNCTION_NOT_SUPPORTED at once, in every state.
 *
 * A session runs at most one signature and one decryption. The operation
 * keeps its key by handle and resolves it again under the token lock at
 * every step: a key destroyed, released at logout or replaced by an
 * attribute change is never used through a stale record. A key whose
 * CKA_SIGN (CKA_DECRYPT) is false is refused with
 * CKR_KEY_FUNCTION_NOT_PERMITTED at Init and at every later step. The held
 * plaintext of a decryption is wiped before release.
 */
#ifndef TNDPKCS11_SIGN_H
#define TNDPKCS11_SIGN_H

#include "pkcs11.h"
#include "tndpkcs11_store.h"

/* Shortest modulus, in bytes, that leaves room for PKCS #1 v1.5 padding. */
constexpr CK_ULONG TNDCKI_PKCS1_PAD_LEN = 11;

/* End a session's signature or decryption: destroy the algorithm object,
 * mark the state inactive and, when `failed`, put `deviceError` (the
 * toolkit status, or 0) into the session's ulDeviceError. A signature's
 * held buffer is released; a decryption's is wiped and kept for the next
 * operation. The caller holds the token lock. */
void TNDCKIEndSign(TNDCKISession *session, bool failed, CK_ULONG deviceError);
void TNDCKIEndDecrypt(TNDCKISession *session, bool failed, CK_ULONG deviceError);

#endif /* TNDPKCS11_SIGN_H */
