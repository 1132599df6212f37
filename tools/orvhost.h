// The parts of orvhost: reading request words and arguments, printing
// replies, and the trust callback component it can host.
#ifndef QEL_TOOLS_ORVHOST_H
#define QEL_TOOLS_ORVHOST_H

#include "orv.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvhost {

template <class T, void (*Free)(T *)>
struct FreeWith {
    void operator()(T *p) const { Free(p); }
};
inline void release_stream(OrvStream *s) { s->ops->release(s); }
using ObjectPtr = std::unique_ptr<OrvObjectRef, FreeWith<OrvObjectRef, delete_OrvObjectRef>>;
using StreamPtr = std::unique_ptr<OrvStream, FreeWith<OrvStream, release_stream>>;

// The object a request line names by a word, or null when it names none.
using ObjectLookup = std::function<OrvObjectRef *(const std::string &name)>;

// Text fit for a message: control characters and backslashes escaped as
// split_words reads them, cut to a readable length.
std::string shown(const std::string &text);

// Splits a line into words; double quotes group, with escapes inside.
bool split_words(const std::string &line, std::vector<std::string> *words, std::string *error);

// Writes one argument into the request; false with a message when malformed.
bool write_argument(OrvStream *s, const std::string &word, const ObjectLookup &objects, std::string *error);

// Text in double quotes with the escapes split_words reads.
std::string quoted(const std::string &text);

// Prints every value of the reply, in order, each with its type.  When
// first_object is given, the first object the reply holds is kept there
// and its line ends with " as <name>".
void print_reply(OrvStream *s, std::ostream &out, const std::string &name = {}, ObjectPtr *first_object = nullptr);

// Calls operation, without arguments, on target; the reply's first value
// as text ("" when there is none or the call failed), or its object.
std::string call_for_text(OrvObjectRef *target, const char *operation);
ObjectPtr call_for_object(OrvObjectRef *target, const char *operation);

// The name the trust callback is registered under, as callbackImpl names it.
inline constexpr const char kTrustCallbackName[] = "TrustCallback";

// Registers the trust callback: it answers every trustVerify with answer
// and prints each question to out (reason, the peer's subject and issuer).
bool register_trust_callback(CORBA_Long answer, std::ostream *out);

}  // namespace orvhost

#endif  // QEL_TOOLS_ORVHOST_H
