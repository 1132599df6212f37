// The predefined profiles and their descriptions.
#include "internal.h"

namespace rlx {

namespace {

// Description identifiers lie apart from the error codes, so that one
// record word tells a description from an error.
enum : int32_t {
    kDescDomestic = 0x1001,
    kDescInternational = 0x1002,
    kDescNone = 0x1003,
};

struct Description {
    int32_t desc_id;
    const char *text;
};

const Description kDescriptions[] = {
    {kDescDomestic, "Full-strength encryption with server authentication"},
    {kDescInternational, "Export-strength encryption with server authentication"},
    {kDescNone, "Server authentication and message integrity without encryption"},
};

const RLX_PREDEF_PROFILE kPredefinedProfiles[] = {
    {kDescDomestic, "tndpks_domestic"},
    {kDescInternational, "tndpks_intl"},
    {kDescNone, "tndpks_none"},
    {0, nullptr},
};

}  // namespace

const RLX_PREDEF_PROFILE *predefined_profiles() { return kPredefinedProfiles; }

const char *profile_description(int32_t desc_id) {
    for (const Description &d : kDescriptions)
        if (d.desc_id == desc_id) return d.text;
    return nullptr;
}

}  // namespace rlx
