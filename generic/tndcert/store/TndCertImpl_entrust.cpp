// The methods of the Entrust bridge and the security layer's Entrust answer.
#include "TndCertImpl.h"

#include "rlx.h"
#include "tcengine.h"
#include "tcentrust.h"
#include "tcerrors.h"
#include "tcrlx.h"
#include "tcservant.h"
#include "tctoken.h"
#include "tcutil.h"

namespace {

using tcservant::hand_over;
using tcservant::outcome;
using tcservant::start_empty;

}  // namespace

// A result of 0 has two meanings that err separates: with TC_OK the layer answered that it is not
// ready, with another code it could not be asked.
CORBA::Boolean TndCertImpl::IsEntrustAvailable(CORBA::Long &err) {
    TcEngineLock lock;
    err = TC_OK;
    if (!tc__initRLX()) return outcome(0, TC_E_RLX_INIT, err);
    const TcRlxCalls *layer = tc_getRlxCalls();
    RLX_CTX common = 0;
    RLX_ERROR error{};
    if (layer->get_comn_ctx(&common, &error) != 1) return outcome(0, TC_E_ENTRUST_QUERY, err);
    int32_t ready = 0;
    // The outcome is kept and tested only after the exit below, so a failed read also gives the
    // context back.
    const int read = layer->property(common, RLX_MODE_GET, RLX_PROP_ENTRUSTREADY, &ready, sizeof ready, nullptr,
                                     &error);
    // The common context came with a reference of its own.
    RLX_ERROR ignored{};
    // Has its own error record, and its result is not looked at: the answer depends on the read
    // alone.
    layer->exit(common, RLX_EXIT_NORMAL, &ignored);
    if (read != 1) return outcome(0, TC_E_ENTRUST_QUERY, err);
    // Keeps the low byte, the width of the CORBA boolean: 1 gives 1, 0 gives 0.
    return static_cast<CORBA::Boolean>(ready & 0xFF);
}

CORBA::Boolean TndCertImpl::IsEntrustCMSAvailable(CORBA::String_out text, CORBA::Long &err) {
    TcEngineLock lock;
    // Nothing later in this method writes text, so it stays as set here, whatever the outcome.
    start_empty(text);
    int32_t code = TC_OK;
    const int ok = tc__loadEntrustCMS(nullptr, &code);
    return outcome(ok, code, err);
}

CORBA::Boolean TndCertImpl::GenerateAndSaveEntrustCert(CORBA::Long ref, CORBA::Long key_size,
                                                       CORBA::Boolean sensitive, const char *label,
                                                       const TndCert_CERTREQINFO &info, const char *context,
                                                       const char *first_request, const char *second_request,
                                                       CORBA::String_out text, CORBA::Long &err) {
    TcEngineLock lock;
    start_empty(text);
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    // The members are matched by position, so this order must follow the declaration of
    // TcCertReqInfo. The pointers are borrowed from info without copying and serve only for the
    // engine call below.
    const TcCertReqInfo details = {
        info.CommonName.in(), info.UserID.in(),   info.EmailID.in(), info.Org.in(),     info.OrgUnit.in(),
        info.Locality.in(),   info.State.in(),    info.Country.in(), info.SvrAdmn.in(), info.Phone.in(),
    };
    char *engine_text = nullptr;
    int32_t code = TC_OK;
    const int ok = tc_generateAndSaveEntrustCert(context, tcservant::modulus_bits(key_size), sensitive ? 1 : 0, label,
                                                 first_request, second_request, &details, &engine_text, &code);
    // Done before the result is turned into an outcome, because the text matters most when the
    // call has failed.
    hand_over(text, engine_text);
    return outcome(ok, code, err);
}

CORBA::Boolean TndCertImpl::VerifyEntrustCert(CORBA::Long ref, const char *label, const char *context,
                                              CORBA::String_out status, CORBA::String_out second_text,
                                              CORBA::Long &err) {
    TcEngineLock lock;
    // Both out strings are set before the first return, so a stale reference also leaves them
    // valid.
    start_empty(status);
    start_empty(second_text);
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    char *status_text = nullptr;
    char *other = nullptr;
    int32_t code = TC_OK;
    // Note the argument order: the engine takes context before label, the reverse of this method.
    const int ok = tc_verifyEntrustCert(context, label, &status_text, &other, &code);
    hand_over(status, status_text);
    // The engine's second text is released here and not handed out, which is why second_text keeps
    // its empty start value.
    TNDCERT_FREE(other);
    return outcome(ok, code, err);
}
