// The dispatch convention of the SSL services' skeletons: the in-arguments
// are read and ended, the servant runs only when the stream status is 0,
// a declared user exception becomes a user-exception reply (repository id,
// then its members), a CORBA system exception becomes the status, and any
// other exception leaves the dispatch function.  After a caught exception
// nothing more is written.
#ifndef SSLSKELETON_H
#define SSLSKELETON_H

#include "corba.h"

namespace sslskel {

inline void read_string(OrvStream *s, CORBA::String_var &text) { s->ops->read_string(s, &text.out(), 0); }
inline void write_string(OrvStream *s, const char *text) {
    char *t = const_cast<char *>(text);
    s->ops->write_string(s, &t, 0);
}
inline void end_in_args(OrvStream *s) { s->ops->end_in_args(s); }

// Starts a user-exception reply and writes the exception.
template <class E>
void write_user_exception(OrvStream *s, const E &e) {
    if (!s->ops) return;
    s->ops->begin_user_exception(s);
    write_string(s, E::kRepositoryId);
    e._marshal(s);
}

// Runs call, catching the declared exceptions Declared... and system
// exceptions; true when nothing was caught.
template <class Call>
bool run(OrvStream *s, Call &&call) {
    try {
        call();
        return true;
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
        return false;
    }
}
template <class First, class... Rest, class Call>
bool run(OrvStream *s, Call &&call) {
    try {
        return run<Rest...>(s, call);
    } catch (const First &e) {
        write_user_exception(s, e);
        return false;
    }
}

// _create: a new servant in the slot, or status NO_MEMORY; system
// exceptions from its construction become the status.
template <class Servant>
void create(OrvStream *s, void *slot) {
    try {
        Servant *servant = new (std::nothrow) Servant;
        if (!servant) {
            s->status = ORV_NO_MEMORY;
            return;
        }
        *static_cast<void **>(slot) = servant;
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
    }
}

template <class Servant>
void destroy(OrvStream *s, void *servant) {
    try {
        delete static_cast<Servant *>(servant);
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
    }
}

struct Operation {
    const char *name;
    OrvSkeletonHandler handler;
};

template <size_t N>
void register_all(OrvSkeletonRegistry *registry, const Operation (&table)[N]) {
    for (const Operation &op : table) registry->ops->register_operation(registry, op.name, op.handler);
}

}  // namespace sslskel

#endif  // SSLSKELETON_H
