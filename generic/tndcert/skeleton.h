// The skeleton side of the library's components: the reply and catch
// helper every subsystem's skeletons share, then the dispatch convention of
// the certificate store.
//
// run() calls the servant and turns what it raises into the reply: a
// declared user exception into a user-exception reply (repository id, then
// its members), a CORBA system exception into the status, and any other
// user exception as the subsystem's rule says (status UNKNOWN, or out of
// the dispatch function).  After a caught exception nothing more is written.
//
// The certificate store's dispatch function sets up one argument holder
// per parameter, then calls dispatch: every in-argument is read in order
// (no status test in between), the in-arguments are ended, and only when
// the stream status is 0 the servant is called.  Unless an exception was
// caught, the result and the out-arguments are written, also when the
// servant was skipped (then with their initial values).
#ifndef SKELETON_H
#define SKELETON_H

#include "corba.h"
#include "qel_stub.h"

#include <cstddef>
#include <new>
#include <tuple>

namespace skel {

// The value readers and writers of the stubs; a null text is written as "".
using qel_stub::read_boolean;
using qel_stub::read_long;
using qel_stub::write_boolean;
using qel_stub::write_long;
using qel_stub::write_string;
inline void read_string(OrvStream *s, CORBA::String_var &text) { s->ops->read_string(s, &text.out(), 0); }
inline void end_in_args(OrvStream *s) { s->ops->end_in_args(s); }
// An octet sequence for an in-argument that _unmarshal fills: it has no
// buffer of its own, as the stream brings one, where a default sequence's
// would be one ORB block more made and freed by every request.
template <class Seq>
Seq unfilled_sequence() {
    return Seq(0, 0, nullptr, false);
}

// Starts a user-exception reply and writes the exception.
template <class E>
void write_user_exception(OrvStream *s, const E &e) {
    if (!s->ops) return;
    s->ops->begin_user_exception(s);
    write_string(s, E::kRepositoryId);
    e._marshal(s);
}

// What becomes of a user exception that the operation does not declare.
enum class Undeclared {
    kUnknown,    // status UNKNOWN
    kPropagate,  // leaves the dispatch function
};

// Runs call, writing a caught exception of Declared... as a user-exception
// reply; true when none was caught.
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

// Runs call under the catch rules; true when nothing was caught.
template <Undeclared Rule, class... Declared, class Call>
bool run(OrvStream *s, Call &&call) {
    try {
        return Catching<Declared...>::run(s, call);
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
        return false;
    } catch (const CORBA::UserException &) {
        if (Rule == Undeclared::kPropagate) throw;
        s->status = ORV_UNKNOWN;
        return false;
    }
}

// _create: a new servant in the slot, or status NO_MEMORY; system
// exceptions from its construction become the status.  Held is the type
// the other handlers take the servant as.
template <class Servant, class Held = Servant>
void create(OrvStream *s, void *slot) {
    try {
        Servant *servant = new (std::nothrow) Servant;
        if (!servant) {
            s->status = ORV_NO_MEMORY;
            return;
        }
        *static_cast<void **>(slot) = static_cast<Held *>(servant);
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

// A registration table row.
struct Operation {
    const char *name;
    OrvSkeletonHandler handler;
};

template <size_t N>
void register_all(OrvSkeletonRegistry *registry, const Operation (&table)[N]) {
    for (const Operation &op : table) registry->ops->register_operation(registry, op.name, op.handler);
}

// ---- The certificate store's convention ------------------------------------

// Holders of the parameter kinds.  In-holders read; out-holders write;
// arg() is what the servant's method takes.
template <class T, T (*Read)(OrvStream *)>
struct InScalar {
    T value = 0;
    void read(OrvStream *s) { value = Read(s); }
    void write(OrvStream *) {}
    T arg() const { return value; }
};

template <class T, void (*Write)(OrvStream *, T)>
struct OutScalar {
    T value = 0;
    void read(OrvStream *) {}
    void write(OrvStream *s) { Write(s, value); }
    T &arg() { return value; }
};

using InLong = InScalar<CORBA::Long, read_long>;
using OutLong = OutScalar<CORBA::Long, write_long>;
using InBoolean = InScalar<CORBA::Boolean, read_boolean>;
using OutBoolean = OutScalar<CORBA::Boolean, write_boolean>;

struct InString {
    CORBA::String_var value;
    void read(OrvStream *s) { read_string(s, value); }
    void write(OrvStream *) {}
    const char *in() const { return value.in(); }
    const char *arg() const { return value.in(); }
};

struct OutString {
    CORBA::String_var value;
    void read(OrvStream *) {}
    void write(OrvStream *s) { write_string(s, value.in()); }
    CORBA::String_out arg() { return value.out(); }
};

// An in-argument of a generated type with _unmarshal.
template <typename T>
struct InValue {
    T value;
    void read(OrvStream *s) { value._unmarshal(s); }
    void write(OrvStream *) {}
    const T &arg() const { return value; }
};

// An out-argument of a generated sequence or struct held in its _var;
// written empty (count 0, an empty octet sequence, empty strings) when the
// servant did not set it.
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
    decltype(value.out()) arg() { return value.out(); }
};

template <typename Var, typename T>
using OutStruct = OutSequence<Var, T>;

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
        if (!run<Undeclared::kUnknown>(s, [&] { result = call(*static_cast<Servant *>(servant)); })) return;
    }
    write_boolean(s, result);
    try {
        (args.write(s), ...);
    } catch (const CORBA::SystemException &e) {
        // An empty value that could not be made for the reply.
        s->status = e.code();
    }
}

template <class Method>
struct ServantOf;
template <class R, class C, class... A>
struct ServantOf<R (C::*)(A...)> {
    using type = C;
};

// A dispatch function of Method whose parameters the holders give, in order.
template <auto Method, class... Holders>
void serve(OrvStream *s, void *servant) {
    using Servant = typename ServantOf<decltype(Method)>::type;
    std::tuple<Holders...> holders;
    std::apply(
        [&](Holders &...h) {
            dispatch<Servant>(s, servant, [&](Servant &impl) { return (impl.*Method)(h.arg()...); }, h...);
        },
        holders);
}

}  // namespace skel

#endif  // SKELETON_H
