// The dispatch convention of the NetComponents skeletons: the in-arguments
// are read in order and ended, the servant runs only when the stream
// status is 0, a declared user exception is written as its repository id
// and members, any other user exception sets status 30 (UNKNOWN) and a
// system exception its own code; after a caught exception nothing more is
// written.  _create and _destroy catch only system exceptions.
#ifndef NETSKELETON_H
#define NETSKELETON_H

#include "corba.h"

#include <new>

namespace netskel {

template <class E>
void write_user_exception(OrvStream *s, const E &e) {
    s->ops->begin_user_exception(s);
    if (!s->ops) return;
    char *id = const_cast<char *>(E::kRepositoryId);
    s->ops->write_string(s, &id, 0);
    e._marshal(s);
}

// Runs call, writing a caught exception of the list as a user-exception reply.
template <class... Declared>
struct Catching;

template <>
struct Catching<> {
    template <class Call>
    static bool run(OrvStream *, Call &call) {
        call();
        return true;
    }
};

template <class E, class... Rest>
struct Catching<E, Rest...> {
    template <class Call>
    static bool run(OrvStream *s, Call &call) {
        try {
            return Catching<Rest...>::run(s, call);
        } catch (const E &e) {
            write_user_exception(s, e);
            return false;
        }
    }
};

// Ends the in-arguments (read by the caller before), runs call on the
// servant when the status is 0 and answers whether the reply may carry
// the results: true when nothing was caught (also when the servant was
// skipped); ran tells whether the servant ran.
template <class Servant, class... Declared, class Call>
bool dispatch(OrvStream *s, void *servant, Call call, bool *ran = nullptr) {
    s->ops->end_in_args(s);
    if (ran) *ran = false;
    if (s->status != 0) return true;
    if (!servant) {
        s->status = ORV_OBJ_ADAPTER;
        return false;
    }
    Servant &impl = *static_cast<Servant *>(servant);
    auto bound = [&] { call(impl); };
    try {
        if (!Catching<Declared...>::run(s, bound)) return false;
    } catch (const CORBA::UserException &) {
        s->status = ORV_UNKNOWN;
        return false;
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
        return false;
    }
    if (ran) *ran = true;
    return true;
}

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

inline CORBA::Long read_long(OrvStream *s) {
    CORBA::Long v = 0;
    s->ops->read_long(s, &v);
    return v;
}
inline CORBA::Boolean read_boolean(OrvStream *s) {
    CORBA::Boolean v = 0;
    s->ops->read_boolean(s, &v);
    return v;
}
inline void read_string(OrvStream *s, CORBA::String_var &text) { s->ops->read_string(s, &text.out(), 0); }
inline void write_long(OrvStream *s, CORBA::Long v) { s->ops->write_long(s, &v); }
inline void write_boolean(OrvStream *s, CORBA::Boolean v) { s->ops->write_boolean(s, &v); }
inline void write_string(OrvStream *s, const char *text) {
    char *t = const_cast<char *>(text ? text : "");
    s->ops->write_string(s, &t, 0);
}
// Writes the proxy's reference; nil for null.
inline void write_object(OrvStream *s, const CORBA::Object *proxy) {
    OrvObjectRef *ref = proxy ? proxy->_reference() : nullptr;
    s->ops->write_object(s, &ref);
}

}  // namespace netskel

#endif  // NETSKELETON_H
