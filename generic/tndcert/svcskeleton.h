// The dispatch convention of the SSL services' skeletons.
//
// A handler reads its in-arguments in order, ends them, and calls the
// servant only when the stream status is then 0.  An exception the
// operation declares is written to the reply as its repository id and
// members; a CORBA system exception sets the status to its code; after
// either nothing more is written, and other exceptions are not caught.
// Otherwise the result is written: a long, boolean, string or date also
// when the servant was skipped (with its initial value), a sequence or
// struct only when the servant produced one.
#ifndef SVCSKELETON_H
#define SVCSKELETON_H

#include "corba.h"

namespace svcskel {

// Starts a user-exception reply: the repository id, then the members.
template <class E>
void write_user_exception(OrvStream *s, const E &e) {
    s->ops->begin_user_exception(s);
    char *id = const_cast<char *>(E::kRepositoryId);
    s->ops->write_string(s, &id, 0);
    e._marshal(s);
}

// Runs f, catching the declared exceptions Declared... and the system
// exceptions; true when f returned.
template <class... Declared>
struct Catching;

template <>
struct Catching<> {
    template <class F>
    static bool run(OrvStream *s, F &f) {
        try {
            f();
            return true;
        } catch (const CORBA::SystemException &e) {
            s->status = e.code();
            return false;
        }
    }
};

template <class E, class... Rest>
struct Catching<E, Rest...> {
    template <class F>
    static bool run(OrvStream *s, F &f) {
        try {
            return Catching<Rest...>::run(s, f);
        } catch (const E &e) {
            write_user_exception(s, e);
            return false;
        }
    }
};

template <class... Declared, class F>
bool invoke(OrvStream *s, F f) {
    return Catching<Declared...>::run(s, f);
}

// Ends the in-arguments; true when the servant is to be called.
inline bool end_in_args(OrvStream *s, void *servant) {
    s->ops->end_in_args(s);
    if (s->status != 0) return false;
    if (!servant) {
        s->status = ORV_OBJ_ADAPTER;
        return false;
    }
    return true;
}

inline void write_long(OrvStream *s, CORBA::Long v) { s->ops->write_long(s, &v); }
inline void write_boolean(OrvStream *s, CORBA::Boolean v) { s->ops->write_boolean(s, &v); }
inline void write_string(OrvStream *s, const char *text) {
    char *t = const_cast<char *>(text ? text : "");
    s->ops->write_string(s, &t, 0);
}

}  // namespace svcskel

#endif  // SVCSKELETON_H
