// Texts of error records and profile descriptions, and the comparisons.
#include "internal.h"

namespace rlx {

namespace {

struct ErrorText {
    int32_t rlxerr;
    const char *text;
};

const ErrorText kErrorTexts[] = {
    {RLX_ERR_NONE, "No error"},
    {RLX_ERR_ARGUMENT, "Invalid argument"},
    {RLX_ERR_HANDLE, "Invalid handle"},
    {RLX_ERR_MEMORY, "Out of memory"},
    {RLX_ERR_VERSION, "Unsupported version"},
    {RLX_ERR_INIT_TABLE, "Invalid initialisation table"},
    {RLX_ERR_PROPERTY, "Unknown property"},
    {RLX_ERR_READ_ONLY, "Property is read-only"},
    {RLX_ERR_VALUE_LENGTH, "Invalid property value length"},
    {RLX_ERR_MODE, "Invalid property mode"},
    {RLX_ERR_NO_COMMON_CONTEXT, "No common context"},
    {RLX_ERR_REFERENCES, "Too many references"},
};

const char *error_text(int32_t rlxerr) {
    for (const ErrorText &e : kErrorTexts)
        if (e.rlxerr == rlxerr) return e.text;
    return nullptr;
}

// Whether text is one that rlx_get_comp_str hands out.
bool handed_out(const char *text) {
    for (const ErrorText &e : kErrorTexts)
        if (e.text == text) return true;
    for (const RLX_PREDEF_PROFILE *p = predefined_profiles(); p->name; ++p)
        if (profile_description(p->desc_id) == text) return true;
    return false;
}

int compare(const char *a, const char *b, bool fold) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        int cx = *x, cy = *y;
        if (fold) {
            if (cx >= 'A' && cx <= 'Z') cx += 'a' - 'A';
            if (cy >= 'A' && cy <= 'Z') cy += 'a' - 'A';
        }
        if (cx != cy || cx == 0) return cx - cy;
    }
}

}  // namespace

}  // namespace rlx

using namespace rlx;

extern "C" RLX_API int rlx_get_comp_str(RLX_CTX, uint32_t reserved1, uint32_t reserved2, const RLX_ERROR *record,
                                        char **text) {
    if (!record || !text || reserved1 != 0 || reserved2 != 0) return 0;
    const char *found = profile_description(record->rlxerr);
    if (!found) found = error_text(record->rlxerr);
    if (!found) return 0;
    *text = const_cast<char *>(found);
    return 1;
}

extern "C" RLX_API int rlx_free_comp_str(RLX_CTX, uint32_t reserved1, uint32_t reserved2, char *text) {
    if (reserved1 != 0 || reserved2 != 0) return 0;
    if (!text) return 1;
    return handed_out(text) ? 1 : 0;
}

extern "C" RLX_API int rlx_unsignstricmp(const char *a, const char *b) { return compare(a, b, true); }

extern "C" RLX_API int rlx_unsignstrcmp(const char *a, const char *b) { return compare(a, b, false); }
