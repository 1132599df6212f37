// The skeleton of QelSecurity::TndCert: one dispatch function per
// operation and the registrar that registers them in operation order.
#include "TndCertImpl.h"
#include "kitcallbacks.h"
#include "qel_export.h"
#include "skeleton.h"

namespace {

using skel::InLong;
using skel::OutLong;
using skel::OutString;
using Names = skel::OutSequence<TndCert_NAMES_var, TndCert_NAMES>;
using Profiles = skel::OutSequence<TndCert_RLXPROFILES_var, TndCert_RLXPROFILES>;

}  // namespace

extern "C" {

void _sk_QelSecurity_TndCert_GetErrMsg(OrvStream *s, void *servant) {
    InLong code;
    OutString text;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetErrMsg(code.value, text.value.out()); }, code, text);
}

void _sk_QelSecurity_TndCert_GetModules(OrvStream *s, void *servant) {
    Names list;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetModules(list.value.out(), err.value); }, list, err);
}

void _sk_QelSecurity_TndCert_GetTokens(OrvStream *s, void *servant) {
    skel::InString module_name;
    Names list;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) { return impl.GetTokens(module_name.in(), list.value.out(), err.value); },
        module_name, list, err);
}

void _sk_QelSecurity_TndCert_GetRLXProfiles(OrvStream *s, void *servant) {
    Profiles list;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant, [&](TndCertImpl &impl) { return impl.GetRLXProfiles(list.value.out(), err.value); }, list, err);
}

void _sk_QelSecurity_TndCert_GetRLXProfileInfo(OrvStream *s, void *servant) {
    skel::InString profile_name;
    OutString description;
    OutLong err;
    skel::dispatch<TndCertImpl>(
        s, servant,
        [&](TndCertImpl &impl) {
            return impl.GetRLXProfileInfo(profile_name.in(), description.value.out(), err.value);
        },
        profile_name, description, err);
}

void _sk_QelSecurity_TndCert__create(OrvStream *s, void *slot) { skel::create<TndCertImpl>(s, slot); }

void _sk_QelSecurity_TndCert__destroy(OrvStream *s, void *servant) { skel::destroy<TndCertImpl>(s, servant); }

// Operations in the interface's order; operations not served yet are left
// out, so the ORB answers them with BAD_OPERATION.
QEL_EXPORT void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry) {
    static const skel::Operation kOperations[] = {
        {"GetErrMsg", _sk_QelSecurity_TndCert_GetErrMsg},
        {"GetModules", _sk_QelSecurity_TndCert_GetModules},
        {"GetTokens", _sk_QelSecurity_TndCert_GetTokens},
        {"GetRLXProfiles", _sk_QelSecurity_TndCert_GetRLXProfiles},
        {"GetRLXProfileInfo", _sk_QelSecurity_TndCert_GetRLXProfileInfo},
        {"_create", _sk_QelSecurity_TndCert__create},
        {"_destroy", _sk_QelSecurity_TndCert__destroy},
    };
    KitInstallCallbacks();
    skel::register_all(registry, kOperations);
}

}  // extern "C"
