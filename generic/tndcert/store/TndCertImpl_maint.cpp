// The methods that change and remove the token's objects and describe the
// module and the token.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcmaint.h"
#include "tcservant.h"
#include "tctoken.h"

#include <openssl/crypto.h>

namespace {

using tcservant::dup;
using tcservant::outcome;

// A PIN copied out of a request; wiped when it goes.
struct PinCopy {
    // Zero-filled at construction; its size is also the capacity given to tndcert_copy_binary.
    unsigned char bytes[kTndCertSecretBound] = {};
    // Wipes the whole array, since the PIN's length is not kept here. OPENSSL_cleanse is used
    // because a compiler may drop a plain memset on an object about to die.
    ~PinCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

// Follows the pattern of the delete methods below: lock, check ref, call the engine, then let
// outcome turn the engine's result and code into the return value and err.
CORBA::Boolean TndCertImpl::RenameLabel(CORBA::Long ref, const char *old_label, const char *new_label,
                                        CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t code = 0;
    int ok = tc_renameLabel(old_label, new_label, &code);
    return outcome(ok, code, err);
}

// Copies both PINs into bounded local buffers before the engine sees them. The buffers are
// destroyed, and so wiped, on every return after their construction.
CORBA::Boolean TndCertImpl::ChangePin(CORBA::Long ref, const TndCert_BINARY &old_pin, CORBA::Long old_len,
                                      const TndCert_BINARY &new_pin, CORBA::Long new_len, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    PinCopy old_copy;
    PinCopy new_copy;
    // The second copy is not tried when the first fails. Both must succeed before the lengths are
    // cast to the unsigned CK_ULONG below, so a length the copy refuses never reaches the engine.
    if (!tndcert_copy_binary(old_pin, old_len, old_copy.bytes, kTndCertSecretBound) ||
        !tndcert_copy_binary(new_pin, new_len, new_copy.bytes, kTndCertSecretBound))
        return outcome(0, TC_E_INTERNAL, err);
    int32_t code = 0;
    int ok = tc_ChangePin(old_copy.bytes, static_cast<CK_ULONG>(old_len), new_copy.bytes,
                          static_cast<CK_ULONG>(new_len), &code);
    return outcome(ok, code, err);
}

// The struct is allocated before the first check, so a bad ref or an engine failure still hands
// out a struct with its members as constructed.
CORBA::Boolean TndCertImpl::ModuleInfo(CORBA::Long ref, TndCert_MODULEINFO_out info, CORBA::Long &err) {
    TcEngineLock lock;
    info = new TndCert_MODULEINFO;
    TndCert_MODULEINFO &out = *info.ptr();
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    // Points at the engine's own record, which is read under the lock and not freed here.
    const TcModuleInfo *module = nullptr;
    int32_t code = 0;
    if (!tc_getModuleInfo(&module, &code)) return outcome(0, code, err);
    out.ModuleName = dup(module->moduleName);
    // cryptokiVersion fills two members, this one and PKCS11Version below.
    out.CryptoKeyVersion = dup(module->cryptokiVersion);
    out.ManufacturerID = dup(module->manufacturer);
    out.LibDesc = dup(module->libraryDescription);
    out.LibVersion = dup(module->libraryVersion);
    out.PKCS11Version = dup(module->cryptokiVersion);
    return outcome(1, 0, err);
}

// Works as ModuleInfo does: allocate the result, check ref, borrow the engine's record and copy
// its texts one by one. A new member of TndCert_TOKENINFO needs its own line here to be filled.
CORBA::Boolean TndCertImpl::TokenInfo(CORBA::Long ref, TndCert_TOKENINFO_out info, CORBA::Long &err) {
    TcEngineLock lock;
    info = new TndCert_TOKENINFO;
    TndCert_TOKENINFO &out = *info.ptr();
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    const TcTokenInfo *token = nullptr;
    int32_t code = 0;
    if (!tc_getTokenInfo(&token, &code)) return outcome(0, code, err);
    out.TokenName = dup(token->tokenLabel);
    out.SlotDesc = dup(token->slotDescription);
    out.SlotMfr = dup(token->slotManufacturer);
    out.SlotHwVer = dup(token->slotHardwareVersion);
    out.SlotFwVer = dup(token->slotFirmwareVersion);
    out.Model = dup(token->model);
    out.SerialNum = dup(token->serialNumber);
    out.TokenMfr = dup(token->tokenManufacturer);
    out.TokenHwVer = dup(token->tokenHardwareVersion);
    out.TokenFwVer = dup(token->tokenFirmwareVersion);
    out.LoginType = dup(token->loginType);
    out.State = dup(token->state);
    return outcome(1, 0, err);
}

// Goes to the certificate-only engine call; the key stored under a label has its own method.
CORBA::Boolean TndCertImpl::DeleteCert(CORBA::Long ref, const char *label, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t code = 0;
    int ok = tc_deleteCert(label, &code);
    return outcome(ok, code, err);
}

CORBA::Boolean TndCertImpl::DeletePrivateKey(CORBA::Long ref, const char *label, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t code = 0;
    int ok = tc_deletePrivKey(label, &code);
    return outcome(ok, code, err);
}

// Uses a single combined engine call rather than DeleteCert followed by DeletePrivateKey, so there
// is one result and one code to report.
CORBA::Boolean TndCertImpl::DeleteCertAndPrivateKey(CORBA::Long ref, const char *label, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t code = 0;
    int ok = tc_deleteCertAndPrivKey(label, &code);
    return outcome(ok, code, err);
}

// Answers TC_E_NOT_IMPLEMENTED for any input, without looking at ref or the PIN.
CORBA::Boolean TndCertImpl::InitUserPin(CORBA::Long, const TndCert_BINARY &, CORBA::Long, CORBA::Long &err) {
    TcEngineLock lock;
    err = TC_E_NOT_IMPLEMENTED;
    return 0;
}
