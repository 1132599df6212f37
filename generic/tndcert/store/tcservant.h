// What the store's servant functions (TndCertImpl_*.cpp) share: the
// result convention and out texts in ORB memory.
#ifndef TCSERVANT_H
#define TCSERVANT_H

#include "TndCertImpl.h"
#include "tcerrors.h"

#include <cstdint>

namespace tcservant {

// The operation's result: true with error 0, or false with code.
inline CORBA::Boolean outcome(int ok, int32_t code, CORBA::Long &err) {
    err = ok ? TC_OK : code;
    return ok ? 1 : 0;
}

// The result of an engine call: true with error 0, or false with the
// engine's code, fallback when it gave none.
inline CORBA::Boolean engine_outcome(int ok, int32_t code, int32_t fallback, CORBA::Long &err) {
    return outcome(ok, code ? code : fallback, err);
}

// A copy of text in ORB memory; NO_MEMORY when there is none.
inline char *dup(const char *text) {
    char *copy = CORBA::string_dup(text);
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

// An out text that starts as the empty text.
inline void start_empty(CORBA::String_out &text) {
    text = CORBA::string_dup("");
    if (!text.ptr()) throw CORBA::NO_MEMORY();
}

// A negative key size goes to the toolkit as 0 bits, which it refuses.
inline unsigned int modulus_bits(CORBA::Long key_size) {
    return key_size < 0 ? 0u : static_cast<unsigned int>(key_size);
}

// Engine texts come from the ORB allocator: the out text takes one as it is.
inline void hand_over(CORBA::String_out &out, char *text) {
    if (!text) return;
    CORBA::string_free(out.ptr());
    out = text;
}

}  // namespace tcservant

#endif  // TCSERVANT_H
