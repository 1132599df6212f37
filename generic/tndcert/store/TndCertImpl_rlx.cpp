// The methods over the security layer's predefined profiles.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcrlx.h"

// Lists the predefined security profiles and looks up the description of one by name. Neither
// method takes a token reference, so they work without a token context, but both hold the engine
// lock while they read and copy the engine's texts.
CORBA::Boolean TndCertImpl::GetRLXProfiles(TndCert_RLXPROFILES_out list, CORBA::Long &err) {
    TcEngineLock lock;
    TndCert_RLXPROFILES_var profiles = new TndCert_RLXPROFILES;
    int32_t slot = 0;
    int32_t count = 0;
    // A count of zero or less is treated as a failure too, and the caller gets an empty sequence.
    if (!tc_getRLXProfileCount(&count, &slot) || count <= 0) {
        list = profiles._retn();
        err = TC_E_RLX_PROFILES;
        return 0;
    }
    profiles->length(static_cast<CORBA::ULong>(count));
    for (int32_t i = 0; i < count; ++i) {
        const char *name = tc_getRLXProfileName(i, &slot);
        // string_dup needs real text, so a null name is replaced and the list keeps one element
        // per index.
        profiles[static_cast<CORBA::ULong>(i)] = CORBA::string_dup(name ? name : "");
        if (!profiles[static_cast<CORBA::ULong>(i)]) throw CORBA::NO_MEMORY();
    }
    list = profiles._retn();
    err = 0;
    return 1;
}

CORBA::Boolean TndCertImpl::GetRLXProfileInfo(const char *profile_name, CORBA::String_out description,
                                              CORBA::Long &err) {
    TcEngineLock lock;
    int32_t slot = 0;
    const char *text = tc_getRLXProfileInfo(profile_name, &slot);
    if (!text) {
        err = TC_E_RLX_PROFILE_NAME;
        return 0;
    }
    description = CORBA::string_dup(text);
    if (!description.ptr()) throw CORBA::NO_MEMORY();
    err = 0;
    return 1;
}
