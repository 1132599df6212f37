// Texts of error records and profile descriptions, and the comparisons.
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace rlx {

namespace {

struct ErrorText {
    int32_t rlxerr;
    const char *text;
};

// A code missing from this table has no text, and unless profile_description knows it,
// rlx_get_comp_str returns 0 for it.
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
    {RLX_ERR_WRITE_ONLY, "Property can only be written"},
    {RLX_ERR_PROFILE_NAME, "Unknown profile"},
    {RLX_ERR_STATE, "Session is in the wrong state"},
    {RLX_ERR_NO_HOST, "Session has no peer host"},
    {RLX_ERR_NO_TRANSPORT, "Session has no transport"},
    {RLX_ERR_VERIFY, "Peer certificate chain not accepted"},
    {RLX_ERR_HANDSHAKE, "SSL protocol failure"},
    {RLX_ERR_TRANSPORT, "Transport failure"},
    {RLX_ERR_CLOSED, "Peer closed the SSL session"},
    {RLX_ERR_CREDENTIAL, "No usable client credential"},
    {RLX_ERR_LOGIN_ABORTED, "Login aborted by the user"},
};

// Texts handed out and not yet given back.
// Taken around a host's fork, as the state's lock.
qtk::ForkSafeMutex &texts_mutex() {
    // Built on the first call, so the initialiser of kTextsWatched can use it while the library's
    // globals are still being set up.
    static qtk::ForkSafeMutex m;
    return m;
}
const int kTextsWatched = qtk::forkSafeHandlers<texts_mutex>();
// Callers hold texts_mutex() while they use the set. It is keyed by address, not by content, so
// two equal texts are two entries.
std::set<char *> &handed_out_texts() {
    // Allocated and never deleted, so that a text can still be given back while static objects are
    // being destroyed at exit.
    static std::set<char *> *texts = new std::set<char *>;
    return *texts;
}

const char *error_text(int32_t rlxerr) {
    for (const ErrorText &e : kErrorTexts)
        if (e.rlxerr == rlxerr) return e.text;
    return nullptr;
}


int compare(const char *a, const char *b, bool fold) {
    // Null sorts before every string, even an empty one: null against "a" gives -1, "a" against
    // null gives 1, and two nulls are equal.
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    // Bytes compare as 0 to 255, so 0xE9 (233) sorts after 'z' (122) even where plain char is
    // signed.
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        int cx = *x, cy = *y;
        if (fold) {
            // Folds ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
            if (cx >= 'A' && cx <= 'Z') cx += 'a' - 'A';
            if (cy >= 'A' && cy <= 'Z') cy += 'a' - 'A';
        }
        // The zero test is reached only when both bytes are equal, so it means both strings ended.
        // A shorter string differs at its terminator: "ab" against "abc" gives 0 - 99 = -99.
        if (cx != cy || cx == 0) return cx - cy;
    }
}

}  // namespace

}  // namespace rlx

using namespace rlx;

// Returns 1 with *text set, or 0 with *text untouched. The caller owns the text until it passes it
// to rlx_free_comp_str.
extern "C" RLX_API int rlx_get_comp_str(RLX_CTX, RLX_SESSION session, RLX_PROFILE profile, const RLX_ERROR *record,
                                        char **text) {
    if (!record || !text) return 0;
    std::string composed;
    // A profile description wins over the error table, and then neither session nor profile is
    // looked at.
    if (const char *description = profile_description(record->rlxerr)) {
        composed = description;
    } else {
        const char *found = error_text(record->rlxerr);
        if (!found) return 0;
        std::string detail;
        // Asked for every table error, so a false result fails the call even for codes that would
        // not use the detail.
        if (!failure_text(session, profile, &detail)) return 0;
        composed = found;
        // The SSL failure's own text where the record is one.
        if (!detail.empty() && record->rlxerr >= RLX_ERR_VERIFY) composed += ": " + detail;
    }
    char *copy = static_cast<char *>(std::malloc(composed.size() + 1));
    if (!copy) return 0;
    std::memcpy(copy, composed.c_str(), composed.size() + 1);
    // The copy must be registered before it is handed out, as rlx_free_comp_str refuses unknown
    // pointers. If the insert runs out of memory, the copy is released here.
    try {
        std::lock_guard<qtk::ForkSafeMutex> lock(texts_mutex());
        test_point(QTK_LOCK_POINT_RLX_TEXTS);
        handed_out_texts().insert(copy);
    } catch (const std::bad_alloc &) {
        std::free(copy);
        return 0;
    }
    *text = copy;
    return 1;
}

extern "C" RLX_API int rlx_free_comp_str(RLX_CTX, uint32_t, uint32_t, char *text) {
    if (!text) return 1;
    std::lock_guard<qtk::ForkSafeMutex> lock(texts_mutex());
    // The lookup uses the address alone, so a pointer that is not registered returns 0 without
    // being read or freed.
    if (handed_out_texts().erase(text) == 0) return 0;
    std::free(text);
    return 1;
}

extern "C" RLX_API int rlx_unsignstricmp(const char *a, const char *b) { return compare(a, b, true); }

extern "C" RLX_API int rlx_unsignstrcmp(const char *a, const char *b) { return compare(a, b, false); }
