/*
 * Signing and decryption with the token's RSA private keys (CKM_RSA_PKCS).
 *
 * Every call holds the token lock from the session lookup to its end: the
 * toolkit key object lives in the key's record, which another thread's
 * destroy, attribute change or logout may release the moment the lock is
 * let go.
 */
#include "tndpkcs11_sign.h"

#include <openssl/crypto.h>

#include <cstring>

#include "tndpkcs11_module.h"
#include "tndpkcs11_session.h"
#include "tndpkcs11_state.h"

namespace {

const B_ALGORITHM_METHOD *const kSignMethods[] = {&MethodRSAPrivateEncrypt, nullptr};
const B_ALGORITHM_METHOD *const kDecryptMethods[] = {&MethodRSAPrivateDecrypt, nullptr};

bool isUserState(const TNDCKISession *session) {
  return session->info.state == CKS_RO_USER_FUNCTIONS ||
         session->info.state == CKS_RW_USER_FUNCTIONS;
}

/* The two kinds of operation: their state in the session, the flag that
 * lets a key do them, and their answers to a missing or empty input. */
struct SignKind {
  using State = TNDCKI_SIGNSTATE;
  static State &of(TNDCKISession *s) { return s->sign; }
  static constexpr uint32_t usage = TNDCKI_FLAG_SIGN;
  static constexpr CK_RV noInput = CKR_DATA_INVALID;
  static constexpr CK_RV inputLenRange = CKR_DATA_LEN_RANGE;
  static void end(TNDCKISession *s, bool failed, CK_ULONG err) { TNDCKIEndSign(s, failed, err); }
  static CK_ULONG heldLen(const State &op) { return op.outputSize; }
};

struct DecryptKind {
  using State = TNDCKI_DECRYPTSTATE;
  static State &of(TNDCKISession *s) { return s->decrypt; }
  static constexpr uint32_t usage = TNDCKI_FLAG_DECRYPT;
  static constexpr CK_RV noInput = CKR_ENCRYPTED_DATA_INVALID;
  static constexpr CK_RV inputLenRange = CKR_ENCRYPTED_DATA_LEN_RANGE;
  static void end(TNDCKISession *s, bool failed, CK_ULONG err) {
    TNDCKIEndDecrypt(s, failed, err);
  }
  static CK_ULONG heldLen(const State &op) { return op.outputLen; }
};

/* The private key of hKey as this session may use it for `usage`, with its
 * toolkit key object made when the record lacks it: CKR_OK with *keyOut,
 * the lookup's code, CKR_KEY_TYPE_INCONSISTENT for another class,
 * CKR_USER_NOT_LOGGED_IN, CKR_KEY_FUNCTION_NOT_PERMITTED, or the key
 * object's failure. */
CK_RV usableKey(const TNDCKISession *session, CK_OBJECT_HANDLE hKey, uint32_t usage,
                TNDCKI_RSAPRIVKEY **keyOut) {
  void *record = nullptr;
  CK_OBJECT_CLASS objClass = 0;
  CK_RV rv = TNDCKIFindObject(&TNDCKITokenRecord, hKey, &record, &objClass);
  if (rv != CKR_OK) return rv;
  if (objClass != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
  auto *key = static_cast<TNDCKI_RSAPRIVKEY *>(record);
  if ((key->flags & TNDCKI_FLAG_PRIVATE) != 0 && !isUserState(session))
    return CKR_USER_NOT_LOGGED_IN;
  if ((key->flags & usage) == 0) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  rv = TNDCKIMakePrivateKeyObject(key, CKO_PRIVATE_KEY);
  if (rv != CKR_OK) return rv;
  *keyOut = key;
  return CKR_OK;
}

/* The key of a running operation, resolved again by its handle: a key gone
 * since Init (destroyed, released at logout) is CKR_FUNCTION_FAILED, one
 * no longer allowed the operation CKR_KEY_FUNCTION_NOT_PERMITTED. */
CK_RV resolveKey(const TNDCKISession *session, CK_OBJECT_HANDLE hKey, uint32_t usage,
                 TNDCKI_RSAPRIVKEY **keyOut) {
  const CK_RV rv = usableKey(session, hKey, usage, keyOut);
  if (rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_KEY_FUNCTION_NOT_PERMITTED) return rv;
  return rv == CKR_OK && (*keyOut)->keyObject != nullptr ? CKR_OK : CKR_FUNCTION_FAILED;
}

/* C_SignInit and C_DecryptInit, under the token lock. */
template <typename Kind>
CK_RV initOperation(TNDCKISession *session, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  typename Kind::State &op = Kind::of(session);
  if (op.active) return CKR_OPERATION_ACTIVE;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (pMechanism->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  CK_RV rv = TNDCKIEnsureTokenLoaded();
  if (rv != CKR_OK) return rv;

  TNDCKI_RSAPRIVKEY *key = nullptr;
  rv = usableKey(session, hKey, Kind::usage, &key);
  if (rv != CKR_OK) return rv;

  B_ALGORITHM_OBJ algorithm = nullptr;
  int status = B_CreateAlgorithmObject(&algorithm);
  if (status == 0) status = B_SetAlgorithmInfo(algorithm, AlgInfoRSAPrivatePKCS1, nullptr);
  if (status != 0) {
    B_DestroyAlgorithmObject(&algorithm);
    session->info.ulDeviceError = static_cast<CK_ULONG>(status);
    return CKR_FUNCTION_FAILED;
  }
  op.mechanism = *pMechanism;
  op.hKey = hKey;
  op.algorithm = algorithm;
  op.active = CK_TRUE;
  return CKR_OK;
}

/* The entry point of a call on a running operation: under the token lock,
 * runs step(session) for the session with its operation running. */
template <typename Kind, typename Step>
CK_RV onActiveSession(CK_SESSION_HANDLE hSession, Step &&step) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &call) -> CK_RV {
    if (!Kind::of(call.session).active) return CKR_OPERATION_NOT_INITIALIZED;
    return step(call.session);
  });
}

/* The key of a running operation and its modulus length k, with the
 * checks every one-step call makes, its input's first. */
template <typename Kind>
CK_RV operationKey(const TNDCKISession *session, const typename Kind::State &op,
                   const CK_BYTE *in, CK_ULONG inLen, TNDCKI_RSAPRIVKEY **key, CK_ULONG *k) {
  if (in == nullptr) return Kind::noInput;
  if (inLen == 0) return Kind::inputLenRange;
  const CK_RV rv = resolveKey(session, op.hKey, Kind::usage, key);
  if (rv != CKR_OK) return rv;
  if (op.mechanism.mechanism != CKM_RSA_PKCS) return CKR_FUNCTION_FAILED;
  *k = (*key)->modulus.len;
  return *k < TNDCKI_PKCS1_PAD_LEN ? CKR_FUNCTION_FAILED : CKR_OK;
}

/* Makes the held buffer `size` bytes long, wiping the one it replaces. */
CK_RV replaceHeld(CK_BYTE **output, CK_ULONG *outputSize, CK_ULONG size) {
  auto *buffer = static_cast<CK_BYTE *>(TNDCKIMalloc(size));
  if (buffer == nullptr) return CKR_HOST_MEMORY;
  TNDCKIWipeAndFree(*output, *outputSize);
  *output = buffer;
  *outputSize = size;
  return CKR_OK;
}

/* Computes the signature of the data into the held buffer (k bytes). A
 * failure ends the operation; *status is the toolkit's. */
CK_RV computeSignature(TNDCKISession *session, const CK_BYTE *pData, CK_ULONG ulDataLen,
                       const CK_ULONG *pulSignatureLen, int *status) {
  TNDCKI_SIGNSTATE &op = session->sign;
  TNDCKI_RSAPRIVKEY *key = nullptr;
  CK_ULONG k = 0;
  CK_RV rv = operationKey<SignKind>(session, op, pData, ulDataLen, &key, &k);
  if (rv != CKR_OK) return rv;
  if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (ulDataLen > k - TNDCKI_PKCS1_PAD_LEN) return CKR_DATA_LEN_RANGE;

  /* The held buffer is exactly one signature long, whatever key an earlier
   * operation of the session used. */
  if (op.output == nullptr || op.outputSize != k) {
    rv = replaceHeld(&op.output, &op.outputSize, k);
    if (rv != CKR_OK) return rv;
  }

  const auto size = static_cast<unsigned int>(k);
  unsigned int written = 0;
  *status = TNDCKIRunCipher(TNDCKIEncryptCalls, op.algorithm, key->keyObject, kSignMethods,
                            pData, ulDataLen, op.output, size, &written);
  if (*status != 0 || written != size) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

/* Decrypts one block into the held buffer (capacity k - 11); the held
 * length is the plaintext's. A failure ends the operation. */
CK_RV computePlaintext(TNDCKISession *session, const CK_BYTE *pEncryptedData,
                       CK_ULONG ulEncryptedDataLen, const CK_ULONG *pulDataLen, int *status) {
  TNDCKI_DECRYPTSTATE &op = session->decrypt;
  TNDCKI_RSAPRIVKEY *key = nullptr;
  CK_ULONG k = 0;
  CK_RV rv = operationKey<DecryptKind>(session, op, pEncryptedData, ulEncryptedDataLen, &key, &k);
  if (rv != CKR_OK) return rv;
  if (ulEncryptedDataLen != k) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;

  const CK_ULONG capacity = k - TNDCKI_PKCS1_PAD_LEN;
  if (op.output == nullptr || op.outputCapacity < capacity) {
    rv = replaceHeld(&op.output, &op.outputCapacity, capacity);
    if (rv != CKR_OK) return rv;
  }

  op.outputLen = 0;
  const auto limit = static_cast<unsigned int>(op.outputCapacity);
  unsigned int written = 0;
  *status = TNDCKIRunCipher(TNDCKIDecryptCalls, op.algorithm, key->keyObject, kDecryptMethods,
                            pEncryptedData, ulEncryptedDataLen, op.output, limit, &written);
  if (*status != 0 || written > limit) return CKR_FUNCTION_FAILED;
  op.outputLen = written;
  return CKR_OK;
}

/* Hands out `held` bytes by the two-call size protocol; ends the operation
 * once they are copied. */
template <typename Kind>
CK_RV handOut(TNDCKISession *session, const CK_BYTE *held, CK_ULONG heldLen, CK_BYTE_PTR out,
              CK_ULONG_PTR pulLen) {
  if (out != nullptr) {
    if (*pulLen < heldLen) {
      *pulLen = heldLen;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (heldLen > 0) std::memcpy(out, held, heldLen);
    Kind::end(session, false, 0);
  }
  *pulLen = heldLen;
  return CKR_OK;
}

/* C_Sign and C_Decrypt: compute(session, &status) fills the held buffer,
 * which is then handed out; a failure ends the operation with the
 * toolkit's status. */
template <typename Kind, typename Compute>
CK_RV oneStep(CK_SESSION_HANDLE hSession, CK_BYTE_PTR out, CK_ULONG_PTR pulOutLen,
              Compute &&compute) {
  return onActiveSession<Kind>(hSession, [&](TNDCKISession *session) -> CK_RV {
    int status = 0;
    const CK_RV rv = compute(session, &status);
    if (rv != CKR_OK) {
      Kind::end(session, true, static_cast<CK_ULONG>(status));
      return rv;
    }
    const typename Kind::State &op = Kind::of(session);
    return handOut<Kind>(session, op.output, Kind::heldLen(op), out, pulOutLen);
  });
}

}  // namespace

/* ---- ending operations --------------------------------------------- */

void TNDCKIEndSign(TNDCKISession *session, bool failed, CK_ULONG deviceError) {
  TNDCKI_SIGNSTATE &op = session->sign;
  B_DestroyAlgorithmObject(&op.algorithm);
  TNDCKIWipeAndFree(op.output, op.outputSize);
  op = TNDCKI_SIGNSTATE{};
  if (failed) session->info.ulDeviceError = deviceError;
}

void TNDCKIEndDecrypt(TNDCKISession *session, bool failed, CK_ULONG deviceError) {
  TNDCKI_DECRYPTSTATE &op = session->decrypt;
  B_DestroyAlgorithmObject(&op.algorithm);
  if (op.output != nullptr) OPENSSL_cleanse(op.output, op.outputCapacity);
  op.active = CK_FALSE;
  op.mechanism = CK_MECHANISM{};
  op.hKey = 0;
  op.outputLen = 0;
  if (failed) session->info.ulDeviceError = deviceError;
}

/* ---- entry points -------------------------------------------------- */

extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &call) {
    return initOperation<SignKind>(call.session, pMechanism, hKey);
  });
}

extern "C" CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  /* Every call signs anew, a length query included. */
  return oneStep<SignKind>(hSession, pSignature, pulSignatureLen,
                           [&](TNDCKISession *session, int *status) {
                             return computeSignature(session, pData, ulDataLen, pulSignatureLen,
                                                     status);
                           });
}

extern "C" CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  return onActiveSession<SignKind>(hSession, [&](TNDCKISession *session) -> CK_RV {
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    /* The signature was made while the key was usable; a key gone or
     * barred since then ends the operation all the same. */
    TNDCKI_RSAPRIVKEY *key = nullptr;
    const CK_RV rv = resolveKey(session, session->sign.hKey, TNDCKI_FLAG_SIGN, &key);
    if (rv != CKR_OK) {
      TNDCKIEndSign(session, true, 0);
      return rv;
    }
    const TNDCKI_SIGNSTATE &op = session->sign;
    const CK_ULONG held = op.output != nullptr ? op.outputSize : 0;
    return handOut<SignKind>(session, op.output, held, pSignature, pulSignatureLen);
  });
}

extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  return TNDCKIOnSession(hSession, TNDCKIFind::Session, [&](TNDCKISessionCall &call) {
    return initOperation<DecryptKind>(call.session, pMechanism, hKey);
  });
}

extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) {
  return oneStep<DecryptKind>(hSession, pData, pulDataLen,
                              [&](TNDCKISession *session, int *status) {
                                return computePlaintext(session, pEncryptedData,
                                                        ulEncryptedDataLen, pulDataLen, status);
                              });
}
