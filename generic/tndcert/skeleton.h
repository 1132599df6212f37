// The skeleton dispatch convention shared by the library's components.
//
// A dispatch function sets up one argument holder per parameter, then
// calls skeleton_dispatch: every in-argument is read in order (no status
// test in between), the in-arguments are ended, and only when the stream
// status is 0 the servant is called.  Unless an exception was caught, the
// result and the out-arguments are written, also when the servant was
// skipped (then with their initial values).
#ifndef SKELETON_H
#define SKELETON_H

#include "corba.h"

#include <cstddef>
#include <new>

namespace skel {

inline void read_long(OrvStream *s, CORBA::Long *v) { s->ops->read_long(s, v); }
inline void write_long(OrvStream *s, CORBA::Long v) { s->ops->write_long(s, &v); }
inline void read_boolean(OrvStream *s, CORBA::Boolean *v) { s->ops->read_boolean(s, v); }
inline void write_boolean(OrvStream *s, CORBA::Boolean v) { s->ops->write_boolean(s, &v); }
inline void read_string(OrvStream *s, char **text) { s->ops->read_string(s, text, 0); }
inline void write_string(OrvStream *s, const char *text) {
    char *t = const_cast<char *>(text ? text : "");
    s->ops->write_string(s, &t, 0);
}
inline void write_seq_count(OrvStream *s, CORBA::ULong count) { s->ops->write_ulong(s, &count); }

// Holders of the parameter kinds.  In-holders read; out-holders write.
struct InLong {
    CORBA::Long value = 0;
    void read(OrvStream *s) { read_long(s, &value); }
    void write(OrvStream *) {}
};

struct OutLong {
    CORBA::Long value = 0;
    void read(OrvStream *) {}
    void write(OrvStream *s) { write_long(s, value); }
};

struct InBoolean {
    CORBA::Boolean value = 0;
    void read(OrvStream *s) { read_boolean(s, &value); }
    void write(OrvStream *) {}
};

struct OutBoolean {
    CORBA::Boolean value = 0;
    void read(OrvStream *) {}
    void write(OrvStream *s) { write_boolean(s, value); }
};

struct InString {
    CORBA::String_var value;
    void read(OrvStream *s) { read_string(s, &value.out()); }
    void write(OrvStream *) {}
    const char *in() const { return value.in(); }
};

struct OutString {
    CORBA::String_var value;
    void read(OrvStream *) {}
    void write(OrvStream *s) { write_string(s, value.in()); }
};

// An in-argument of a generated type with _unmarshal.
template <typename T>
struct InValue {
    T value;
    void read(OrvStream *s) { value._unmarshal(s); }
    void write(OrvStream *) {}
};

// An out-argument of a generated sequence held in its _var; written empty
// (count 0 or an empty octet sequence) when the servant did not set it.
template <typename Var, typename T>
struct OutSequence {
    Var value;
    void read(OrvStream *) {}
    void write(OrvStream *s) {
        if (value.operator->()) {
            value->_marshal(s);
        } else {
            T empty;
            empty._marshal(s);
        }
    }
};

// An out-argument of a generated struct; written as empty strings when
// the servant did not set it.
template <typename Var, typename T>
struct OutStruct {
    Var value;
    void read(OrvStream *) {}
    void write(OrvStream *s) {
        if (value.operator->()) {
            value->_marshal(s);
        } else {
            T empty;
            empty._marshal(s);
        }
    }
};

template <typename Servant, typename Call, typename... Args>
void dispatch(OrvStream *s, void *servant, Call call, Args &...args) {
    (args.read(s), ...);
    s->ops->end_in_args(s);
    CORBA::Boolean result = 0;
    if (s->status == 0) {
        if (!servant) {
            s->status = ORV_OBJ_ADAPTER;
            return;
        }
        try {
            result = call(*static_cast<Servant *>(servant));
        } catch (const CORBA::UserException &) {
            s->status = ORV_UNKNOWN;
            return;
        } catch (const CORBA::SystemException &e) {
            s->status = e.code();
            return;
        }
    }
    write_boolean(s, result);
    try {
        (args.write(s), ...);
    } catch (const CORBA::SystemException &e) {
        // An empty value that could not be made for the reply.
        s->status = e.code();
    }
}

// _create: a new servant in the slot, or status NO_MEMORY.
template <typename Servant>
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

template <typename Servant>
void destroy(OrvStream *s, void *servant) {
    try {
        delete static_cast<Servant *>(servant);
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
    }
}

// A registration table row.
struct Operation {
    const char *name;
    OrvSkeletonHandler handler;
};

template <size_t N>
void register_all(OrvSkeletonRegistry *registry, const Operation (&table)[N]) {
    for (const Operation &op : table) registry->ops->register_operation(registry, op.name, op.handler);
}

}  // namespace skel

#endif  // SKELETON_H
