/*
 * Serves the calls that come before a token is opened, from the names compiled in here and the
 * engine's error texts. GetModules yields the one module name, and GetTokens accepts only that
 * name before it yields the token label. These methods hold the engine lock throughout and hand
 * out fresh ORB copies. The bounded copy at the top takes no lock and touches no shared state.
 */
#include "TndCertImpl.h"

#include "tcerrors.h"
#include "tcengine.h"
#include "tclog.h"

#include <cstring>

namespace {

const char kModuleName[] = "tndpkcs11";
// The software token's PKCS#11 label: "TANDOR" padded with blanks to 32.
const char kTokenLabel[] = "TANDOR                          ";
// The size includes the terminating zero: 32 characters plus 1.
static_assert(sizeof kTokenLabel == 33, "token labels are 32 characters");

}  // namespace

bool tndcert_copy_binary(const TndCert_BINARY &sequence, CORBA::Long length, unsigned char *buffer,
                         CORBA::Long bound) {
    // The negative test comes first, so the cast keeps the value. A length of 8 against a sequence
    // of 5 is refused even with a bound of 100.
    if (length < 0 || length > bound || static_cast<CORBA::ULong>(length) > sequence.length()) return false;
    if (length > 0) std::memcpy(buffer, sequence.get_buffer(), static_cast<size_t>(length));
    return true;
}

CORBA::Boolean TndCertImpl::GetErrMsg(CORBA::Long code, CORBA::String_out text) {
    TcEngineLock lock;
    // The limit itself, 1000, still goes to the engine table; 1001 does not.
    if (code <= 0 || code > TC_E_INVALID_CODE) {
        text = CORBA::string_dup("Invalid Error Code");
        if (!text.ptr()) throw CORBA::NO_MEMORY();
        return 0;
    }
    text = CORBA::string_dup(tc_getErrMsg(code));
    if (!text.ptr()) throw CORBA::NO_MEMORY();
    return 1;
}

CORBA::Boolean TndCertImpl::GetModules(TndCert_NAMES_out list, CORBA::Long &err) {
    TcEngineLock lock;
    TndCert_NAMES_var names = new TndCert_NAMES;
    tndcert_log_init();
    names->length(1);
    names[0] = CORBA::string_dup(kModuleName);
    if (!names[0]) throw CORBA::NO_MEMORY();
    list = names._retn();
    err = 0;
    tndcert_log_result("GetModules", 1, err);
    return 1;
}

CORBA::Boolean TndCertImpl::GetTokens(const char *module_name, TndCert_NAMES_out list, CORBA::Long &err) {
    TcEngineLock lock;
    // Allocated before the name check, so a refused module still hands out a sequence, with no
    // entries.
    TndCert_NAMES_var names = new TndCert_NAMES;
    CORBA::Boolean result = 0;
    if (!module_name || std::strcmp(module_name, kModuleName) != 0) {
        err = TC_E_MODULE_NAME;
    } else {
        names->length(1);
        names[0] = CORBA::string_dup(kTokenLabel);
        if (!names[0]) throw CORBA::NO_MEMORY();
        err = 0;
        result = 1;
    }
    list = names._retn();
    tndcert_log_result("GetTokens", result, err);
    return result;
}
