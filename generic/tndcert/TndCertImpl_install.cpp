// The method that installs certificates into the token.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcinstall.h"
#include "tctoken.h"
#include "tcutil.h"

CORBA::Boolean TndCertImpl::InstallCert(CORBA::Long ref, const TndCert_BINARY &cert, CORBA::Long format,
                                        CORBA::String_out label, CORBA::Long &err) {
    TcEngineLock lock;
    label = CORBA::string_dup("");
    if (!label.ptr()) throw CORBA::NO_MEMORY();
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t slot = 0;
    if (!tc_initPKCSSession(&slot)) {
        err = slot ? slot : TC_E_PKCS11_SESSION;
        return 0;
    }
    slot = 0;
    char *installed = nullptr;
    if (!tc_installCertificate(format, cert.get_buffer(), cert.length(), nullptr, &installed, &slot)) {
        TNDCERT_FREE(installed);
        err = slot ? slot : TC_E_INSTALL_CERT;
        return 0;
    }
    if (installed) {
        // Engine texts come from the ORB allocator: hand it over as it is.
        CORBA::string_free(label.ptr());
        label = installed;
    }
    err = 0;
    return 1;
}
