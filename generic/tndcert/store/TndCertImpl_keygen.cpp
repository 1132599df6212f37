// The methods that make RSA key pairs and certificate requests.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tckeygen.h"
#include "tcservant.h"
#include "tctoken.h"
#include "tcutil.h"

namespace {

using tcservant::dup;
using tcservant::outcome;

}  // namespace

// Serves key pair and certificate request calls in two forms, where the short form delegates to
// its __1 twin with sensitive set to 0. Both forms construct a TcEngineLock, so the lock has to
// tolerate nesting within one thread. The request path gathers the subject fields into a
// TcCertReqInfo and turns the engine's text into a CORBA string.
CORBA::Boolean TndCertImpl::GenerateKeyPair(CORBA::Long ref, CORBA::Long key_size, const char *label,
                                            CORBA::Long &err) {
    TcEngineLock lock;
    return GenerateKeyPair__1(ref, key_size, 0, label, err);
}

// Checks ref first, so a bad reference gives TC_E_TOKEN_REF and a valid one TC_E_NOT_IMPLEMENTED.
CORBA::Boolean TndCertImpl::GenerateKeyPair__1(CORBA::Long ref, CORBA::Long /*key_size*/,
                                               CORBA::Boolean /*sensitive*/, const char * /*label*/,
                                               CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    return outcome(0, TC_E_NOT_IMPLEMENTED, err);
}

CORBA::Boolean TndCertImpl::GenCertRequest(CORBA::Long ref, CORBA::Long key_size, const char *label,
                                           const TndCert_CERTREQINFO &info, CORBA::String_out request,
                                           CORBA::Long &err) {
    TcEngineLock lock;
    TndCert_CERTREQINFO copy;
    for (const auto &member : TndCert_CERTREQINFO::kMembers) {
        const char *text = (info.*member).in();
        // A null member is skipped and keeps the state the struct's constructor gave it.
        if (text) copy.*member = dup(text);
    }
    return GenCertRequest__1(ref, key_size, 0, label, copy, request, err);
}

CORBA::Boolean TndCertImpl::GenCertRequest__1(CORBA::Long ref, CORBA::Long key_size, CORBA::Boolean sensitive,
                                              const char *label, const TndCert_CERTREQINFO &info,
                                              CORBA::String_out request, CORBA::Long &err) {
    TcEngineLock lock;
    // Set before the checks so that every failure return leaves request with a string.
    request = dup("");
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    // Filled by position, so the order must match the fields of TcCertReqInfo. The pointers are
    // borrowed from info, which outlives the engine call.
    const TcCertReqInfo details = {
        info.CommonName.in(), info.UserID.in(),   info.EmailID.in(), info.Org.in(),     info.OrgUnit.in(),
        info.Locality.in(),   info.State.in(),    info.Country.in(), info.SvrAdmn.in(), info.Phone.in(),
    };
    char *text = nullptr;
    int32_t code = 0;
    if (!tc_genKeyPairAndCertReq(tcservant::modulus_bits(key_size), label, sensitive ? 1 : 0, &details, &text, &code))
        return outcome(0, code, err);
    // The engine's text is freed before the null check, so the throw cannot leak it.
    char *copy = CORBA::string_dup(text);
    TNDCERT_FREE(text);
    if (!copy) throw CORBA::NO_MEMORY();
    // Assigning to a String_out does not release the old pointer, so the first string is freed by
    // hand.
    CORBA::string_free(request.ptr());
    request = copy;
    return outcome(1, 0, err);
}
