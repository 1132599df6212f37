// The methods over the token context: context, login, logout, release, and
// the key-size policy that needs a context.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tclog.h"
#include "tcrlx.h"
#include "tctoken.h"

#include <openssl/crypto.h>

#include <cstring>

// Manages the token context's life: GetTokenContext checks the names and yields the reference that
// the other methods test, Login and Logout act on the token, and ReleaseTokenContext releases the
// module. Errors are gathered in a local slot before they reach err.
CORBA::Boolean TndCertImpl::GetTokenContext(const char *module_name, const char *token_name, CORBA::Long &context,
                                            CORBA::Long &err) {
    TcEngineLock lock;
    int32_t slot = 0;
    int result = 0;
    context = 0;
    // The names must match exactly, case included. The module is judged first, so two wrong names
    // report TC_E_MODULE_NAME.
    if (!module_name || std::strcmp(module_name, kTcModuleName) != 0) {
        slot = TC_E_MODULE_NAME;
    } else if (!token_name || std::strcmp(token_name, kTcTokenName) != 0) {
        slot = TC_E_TOKEN_NAME;
    } else if (initPKCSModule(module_name, &slot) && tc_verifyToken(token_name, &slot)) {
        int32_t current = 0;
        tc_getTokenContext(&current);
        context = current;
        slot = 0;
        result = 1;
    }
    // A failed engine call may leave no code; this keeps result 0 from going out with err 0.
    if (!result && slot == 0) slot = TC_E_INTERNAL;
    err = slot;
    tndcert_log_result("GetTokenContext", result, err);
    return result;
}

CORBA::Boolean TndCertImpl::Login(CORBA::Long ref, const TndCert_BINARY &pin, CORBA::Long pin_len,
                                  CORBA::Long user_type, CORBA::Long &err) {
    TcEngineLock lock;
    int32_t slot = 0;
    int result = 0;
    // Not initialised, as it is either filled by the copy or never read; the wipe below covers it
    // in every case.
    unsigned char buffer[kTndCertSecretBound];
    if (tndcert_token_ref_invalid(ref)) {
        slot = TC_E_TOKEN_REF;
    } else if (!tndcert_copy_binary(pin, pin_len, buffer, kTndCertSecretBound)) {
        slot = TC_E_INTERNAL;
    } else if (user_type != 1 && user_type != 2) {
        slot = TC_E_USER_TYPE;
    } else {
        // After the check above only 1 and 2 remain: 1 logs in as CKU_USER, and 2 as CKU_SO, the
        // security officer in PKCS#11.
        CK_USER_TYPE type = user_type == 1 ? CKU_USER : CKU_SO;
        result = tc_Login(type, buffer, static_cast<CK_ULONG>(pin_len), &slot);
        if (!result && slot == 0) slot = TC_E_INTERNAL;
    }
    // All branches meet here, so the PIN is wiped after refusals and failed logins too. An early
    // return above would skip it.
    OPENSSL_cleanse(buffer, sizeof buffer);
    err = slot;
    tndcert_log_result("Login", result, err);
    return result;
}

CORBA::Boolean TndCertImpl::Logout(CORBA::Long ref, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t slot = 0;
    if (!tc_Logout(&slot)) {
        // The engine's own code wins; TC_E_PKCS11_LOGOUT stands in when there is none.
        err = slot ? slot : TC_E_PKCS11_LOGOUT;
        return 0;
    }
    err = 0;
    return 1;
}

CORBA::Boolean TndCertImpl::GetMaxRSAKeySize(CORBA::Long ref, CORBA::Long &bits, CORBA::Long &err) {
    TcEngineLock lock;
    bits = 0;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t max_bits = 0;
    if (!tc_getMaxRSAKeySize(&max_bits)) {
        // The engine call returns no code of its own, so a general one is reported and bits stays
        // 0.
        err = TC_E_INTERNAL;
        return 0;
    }
    bits = max_bits;
    err = 0;
    return 1;
}

CORBA::Boolean TndCertImpl::ReleaseTokenContext(CORBA::Long ref, CORBA::Long &err) {
    TcEngineLock lock;
    int result = 0;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
    } else {
        int32_t slot = 0;
        (void)relPKCSModule(kTcModuleName, &slot);
        // For a valid ref the release's own result is not consulted, so the caller gets 1 and err
        // 0.
        err = 0;
        result = 1;
    }
    tndcert_log_result("ReleaseTokenContext", result, err);
    return result;
}
