// The token's function list, in the standard order: 32 entry points that
// work and 36 stubs that answer CKR_FUNCTION_NOT_SUPPORTED at once, in every
// state of the module; and C_GetFunctionList, which hands the list out and
// names the product environment once.
#include "pkcs11.h"

#include "lgx.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

// The stubs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define TND_PKCS11_STUB(name, args) \
    extern "C" CK_RV name args { return CKR_FUNCTION_NOT_SUPPORTED; }
// Each line expands to a complete C-linkage definition whose body reads none of its arguments, so
// null pointers or dead handles get the same answer and output lengths stay untouched. The
// parameter list must still match the function type in the list below, or its initialiser does not
// compile. Giving one of these functions a real body elsewhere means dropping its line here, since
// two definitions of one C name clash.
TND_PKCS11_STUB(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen))
TND_PKCS11_STUB(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))
TND_PKCS11_STUB(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
TND_PKCS11_STUB(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen))
TND_PKCS11_STUB(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
TND_PKCS11_STUB(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen))
TND_PKCS11_STUB(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
TND_PKCS11_STUB(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))
TND_PKCS11_STUB(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))
TND_PKCS11_STUB(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))
TND_PKCS11_STUB(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
TND_PKCS11_STUB(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))
TND_PKCS11_STUB(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))
TND_PKCS11_STUB(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
TND_PKCS11_STUB(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
TND_PKCS11_STUB(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))
TND_PKCS11_STUB(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
TND_PKCS11_STUB(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
TND_PKCS11_STUB(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))
TND_PKCS11_STUB(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))
TND_PKCS11_STUB(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))
TND_PKCS11_STUB(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))
TND_PKCS11_STUB(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
TND_PKCS11_STUB(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
TND_PKCS11_STUB(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))
TND_PKCS11_STUB(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))
TND_PKCS11_STUB(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))
TND_PKCS11_STUB(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))
TND_PKCS11_STUB(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen))
TND_PKCS11_STUB(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))
TND_PKCS11_STUB(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))
TND_PKCS11_STUB(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))
TND_PKCS11_STUB(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen))
TND_PKCS11_STUB(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))
TND_PKCS11_STUB(C_CancelFunction, (CK_SESSION_HANDLE hSession))
TND_PKCS11_STUB(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))
#undef TND_PKCS11_STUB
#pragma GCC diagnostic pop

namespace {

// The entry macro drops the argument list and keeps the name with a comma, so the table is filled
// by position after the version, 2.1. Hosts call through those positions. The compiler catches a
// misplaced entry only where the types differ: C_DigestUpdate and C_SignUpdate have the same
// signature, so swapping them would build and then send calls to the wrong function.
const CK_FUNCTION_LIST kFunctionList = {
    {2, 1},
#define TND_PKCS11_ENTRY(name, args) name,
    TND_PKCS11_FUNCTIONS(TND_PKCS11_ENTRY)
#undef TND_PKCS11_ENTRY
};

// Selects the product whose home holds the token files: the server product
// when ORVANE is set, else the client product when ORVANE_CLIENT_ROOT is; a
// client product already selected is kept.
void name_product_environment() {
    // Null is taken as no product selected yet, so both comparisons below test for it first.
    const char *selected = lgx_get_productname_envvar();
    // This comes before any look at the environment, so a client selection stands even when ORVANE
    // is set as well.
    if (selected && std::strcmp(selected, "ORVANE_CLIENT_ROOT") == 0) return;
    // Only presence counts: ORVANE set to an empty string still takes this branch and keeps the
    // client variable from being looked at.
    if (std::getenv("ORVANE")) {
        // A selection that is already ORVANE is not set again; a different one, or none, is
        // replaced.
        if (!selected || std::strcmp(selected, "ORVANE") != 0) lgx_set_productenvvars("ORVANE", "orvane");
    } else if (std::getenv("ORVANE_CLIENT_ROOT")) {
        // No comparison is needed, because a client selection has returned above. With ORVANE
        // selected but only ORVANE_CLIENT_ROOT in the environment, the selection moves to the
        // client; with neither variable set it stays as it was.
        lgx_set_productenvvars("ORVANE_CLIENT_ROOT", "orvaneclient");
    }
}

// One flag for the whole process: variables changed after the first completed pass have no effect
// here, and a forked child inherits the flag as already done.
std::once_flag names_mapped;

}  // namespace

// Needs no earlier call into the module, since the table is static data.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    // Runs ahead of the argument check, so even a call with a null pointer settles the product.
    // Threads arriving together wait here until the selection is finished, and none gets the list
    // before it.
    std::call_once(names_mapped, name_product_environment);
    if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctionList);
    // The caller now holds the address of the one shared table, the same on each call. It must
    // neither free nor write it: the cast above only satisfies the interface's non-const type, and
    // the object itself stays const.
    return CKR_OK;
}
