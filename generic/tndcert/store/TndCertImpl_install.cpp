// The method that installs certificates into the token.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcinstall.h"
#include "tcservant.h"
#include "tctoken.h"
#include "tcutil.h"

using tcservant::engine_outcome;
using tcservant::hand_over;
using tcservant::outcome;
using tcservant::start_empty;

// Passes a certificate's octets to the engine and returns the resulting label, holding the engine
// lock throughout. The label is started before the first check, and the token reference and the
// session must both pass before the install is tried.
CORBA::Boolean TndCertImpl::InstallCert(CORBA::Long ref, const TndCert_BINARY &cert, CORBA::Long format,
                                        CORBA::String_out label, CORBA::Long &err) {
    TcEngineLock lock;
    start_empty(label);
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t slot = 0;
    if (!tc_initPKCSSession(&slot)) return engine_outcome(0, slot, TC_E_PKCS11_SESSION, err);
    // Cleared so that a value left by the session call cannot be reported as the install's code.
    slot = 0;
    char *installed = nullptr;
    if (!tc_installCertificate(format, cert.get_buffer(), cert.length(), nullptr, &installed, &slot)) {
        TNDCERT_FREE(installed);
        return engine_outcome(0, slot, TC_E_INSTALL_CERT, err);
    }
    hand_over(label, installed);
    return outcome(1, 0, err);
}
