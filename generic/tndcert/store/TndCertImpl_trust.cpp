// The methods over the CA trust list.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcservant.h"
#include "tctoken.h"
#include "tctrust.h"

using tcservant::engine_outcome;
using tcservant::outcome;

// Trust values of the interface.
constexpr CORBA::Long kTrustYes = 1;
// Reported for any engine value other than kTcTrusted.
constexpr CORBA::Long kTrustNo = 2;

CORBA::Boolean TndCertImpl::GetCATrustInfo(CORBA::Long ref, const char *label, CORBA::Long &trust,
                                           CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t slot = 0;
    int32_t value = 0;
    // A null label is replaced before the call, so the engine never receives a null pointer.
    if (!tc_getCATrustInfo(label ? label : "", &value, &slot)) return engine_outcome(0, slot, TC_E_INTERNAL, err);
    // Translates the engine's value into the interface's, so callers never see the engine's
    // constants.
    trust = value == kTcTrusted ? kTrustYes : kTrustNo;
    return outcome(1, 0, err);
}

CORBA::Boolean TndCertImpl::ModifyCATrustInfo(CORBA::Long ref, const char *label, CORBA::Long trust,
                                              CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    int32_t slot = 0;
    // Only kTrustYes grants trust: 1 maps to kTcTrusted, while 2 and any other number map to
    // kTcNotTrusted.
    const int ok = tc_modifyCATrustInfo(label ? label : "", trust == kTrustYes ? kTcTrusted : kTcNotTrusted, &slot);
    return engine_outcome(ok, slot, TC_E_INTERNAL, err);
}
