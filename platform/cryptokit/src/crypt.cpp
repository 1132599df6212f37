// The encryption and decryption entry points, shared by the symmetric
// ciphers and the RSA selectors.
#include "internal.h"

namespace cryptokit {
namespace {

// Routes encryption and decryption calls to the cipher or RSA code. Each exported function enters
// the fork gate and passes its direction as a flag to CryptInit, CryptUpdate or CryptFinal.
// CryptInit chooses the family by algorithm id and stores the started operation in the algorithm
// object; the later calls find it there and choose by its kind. An Init must therefore come first,
// and Update and Final must be of the same direction as that Init.
int CryptInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key, const B_ALGORITHM_METHOD *const *methods,
              bool encrypt) {
    B_AlgorithmObject *rec = nullptr;
    int status = PrepareInit(object, encrypt ? Purpose::kEncrypt : Purpose::kDecrypt, methods, &rec);
    if (status != B_OK) return status;
    const B_KeyObject *key_rec = KeyRecord(key);
    // A null key is passed on for the family's start function to judge, and CipherStart answers
    // B_ERR_WRONG_KEY. A handle that is not null but not a live key object is an argument error.
    if (key != nullptr && key_rec == nullptr) return B_ERR_ARGUMENT;
    const KeyData *data = key_rec != nullptr ? &key_rec->key : nullptr;
    OperationPtr op;
    const AlgId id = rec->info->id;
    if (IsCipher(id))
        status = CipherStart(rec, data, encrypt, op);
    else if (IsRsaCipher(id))
        status = RsaStart(rec, data, encrypt, op);
    else
        status = B_ERR_WRONG_OPERATION;
    if (status != B_OK) return status;
    // The object receives the operation only after a full start; on the error returns above, the
    // local pointer releases it.
    rec->op = std::move(op);
    return B_OK;
}

int CryptUpdate(B_ALGORITHM_OBJ object, bool encrypt, unsigned char *out, unsigned int *outLen,
                unsigned int maxOutLen, const unsigned char *in, unsigned int inLen) {
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    // Null input is accepted with length 0. The output length is zeroed right after this test, so
    // later failures report no output.
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return B_ERR_ARGUMENT;
    *outLen = 0;
    const OpKind cipher = encrypt ? OpKind::kCipherEncrypt : OpKind::kCipherDecrypt;
    const OpKind rsa = encrypt ? OpKind::kRsaEncrypt : OpKind::kRsaDecrypt;
    // Looks for this direction alone, so an object set up for encryption is not found by a decrypt
    // call.
    Operation *op = RunningOperation(object, cipher, rsa);
    // A live object without a matching operation is not initialized; anything else is a bad
    // handle.
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    if (op->kind == cipher) return CipherUpdate(op, out, outLen, maxOutLen, in, inLen);
    // RSA gets no output buffer here; it can write its result in RsaFinal.
    return RsaUpdate(op, outLen, in, inLen);
}

int CryptFinal(B_ALGORITHM_OBJ object, bool encrypt, unsigned char *out, unsigned int *outLen,
               unsigned int maxOutLen, B_ALGORITHM_OBJ random) {
    if (!CallbacksRegistered()) return B_ERR_NOT_REGISTERED;
    if (outLen == nullptr) return B_ERR_ARGUMENT;
    *outLen = 0;
    const OpKind cipher = encrypt ? OpKind::kCipherEncrypt : OpKind::kCipherDecrypt;
    const OpKind rsa = encrypt ? OpKind::kRsaEncrypt : OpKind::kRsaDecrypt;
    Operation *op = RunningOperation(object, cipher, rsa);
    if (op == nullptr) return AlgRecord(object) ? B_ERR_NOT_INITIALIZED : B_ERR_ARGUMENT;
    if (op->kind == cipher) return CipherFinal(op, out, outLen, maxOutLen);
    // The random object goes to RSA alone; the ciphers draw no random bytes.
    return RsaFinal(op, out, outLen, maxOutLen, random);
}

}  // namespace
}  // namespace cryptokit

using namespace cryptokit;

extern "C" int B_EncryptInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                             const B_ALGORITHM_METHOD *const *methods, B_SURRENDER_CTX *) {
    // The section must last until the function returns, so it is a named local and not a
    // temporary. It refuses in a child forked beside another thread's call.
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CryptInit(object, key, methods, true);
}

extern "C" int B_DecryptInit(B_ALGORITHM_OBJ object, B_KEY_OBJ key,
                             const B_ALGORITHM_METHOD *const *methods, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CryptInit(object, key, methods, false);
}

extern "C" int B_EncryptUpdate(B_ALGORITHM_OBJ object, unsigned char *out, unsigned int *outLen,
                               unsigned int maxOutLen, const unsigned char *in, unsigned int inLen,
                               B_ALGORITHM_OBJ, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CryptUpdate(object, true, out, outLen, maxOutLen, in, inLen);
}

extern "C" int B_DecryptUpdate(B_ALGORITHM_OBJ object, unsigned char *out, unsigned int *outLen,
                               unsigned int maxOutLen, const unsigned char *in, unsigned int inLen,
                               B_ALGORITHM_OBJ, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CryptUpdate(object, false, out, outLen, maxOutLen, in, inLen);
}

extern "C" int B_EncryptFinal(B_ALGORITHM_OBJ object, unsigned char *out, unsigned int *outLen,
                              unsigned int maxOutLen, B_ALGORITHM_OBJ random, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CryptFinal(object, true, out, outLen, maxOutLen, random);
}

extern "C" int B_DecryptFinal(B_ALGORITHM_OBJ object, unsigned char *out, unsigned int *outLen,
                              unsigned int maxOutLen, B_ALGORITHM_OBJ random, B_SURRENDER_CTX *) {
    GateSection gate;
    if (gate.refused()) return B_ERR_NOT_AVAILABLE;
    return CryptFinal(object, false, out, outLen, maxOutLen, random);
}
