// The method that verifies a certificate's chain.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcservant.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcverify.h"

// Asks the engine to verify the certificate under a label and returns a status text with the
// verdict. The text is handed over before the result is tested, so a failed verification also
// delivers it. Only a result of exactly 1 is success; otherwise err takes the engine's code.
CORBA::Boolean TndCertImpl::VerifyCert(CORBA::Long ref, const char *label, CORBA::String_out status,
                                       CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    tcservant::start_empty(status);
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t slot = 0;
    char *text = nullptr;
    const int result = tc_verifyCert(label, &text, &slot);
    tcservant::hand_over(status, text);
    if (result == 1) return 1;
    err = slot;
    return 0;
}
