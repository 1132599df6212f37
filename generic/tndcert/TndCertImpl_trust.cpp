// The methods over the CA trust list.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tctoken.h"
#include "tctrust.h"

// Trust values of the interface.
constexpr CORBA::Long kTrustYes = 1;
constexpr CORBA::Long kTrustNo = 2;

CORBA::Boolean TndCertImpl::GetCATrustInfo(CORBA::Long ref, const char *label, CORBA::Long &trust,
                                           CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t slot = 0;
    int32_t value = 0;
    // A null label reaches the engine as an empty string.
    if (!tc_getCATrustInfo(label ? label : "", &value, &slot)) {
        // A failure that leaves slot at 0 is reported as TC_E_INTERNAL, so this path does not
        // depend on the engine having set a code.
        err = slot ? slot : TC_E_INTERNAL;
        return 0;
    }
    // Any engine value other than kTcTrusted is reported as 2. trust is written on success only.
    trust = value == kTcTrusted ? kTrustYes : kTrustNo;
    err = 0;
    return 1;
}

CORBA::Boolean TndCertImpl::ModifyCATrustInfo(CORBA::Long ref, const char *label, CORBA::Long trust,
                                              CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t slot = 0;
    // Only 1 asks for trust; 2, 0 or 7 all pass kTcNotTrusted.
    if (!tc_modifyCATrustInfo(label ? label : "", trust == kTrustYes ? kTcTrusted : kTcNotTrusted, &slot)) {
        err = slot ? slot : TC_E_INTERNAL;
        return 0;
    }
    err = 0;
    return 1;
}
