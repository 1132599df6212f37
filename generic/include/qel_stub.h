// The client-stub convention of the generated proxies: a request stream
// per attempt, in-arguments, invoke, result; a user-exception reply
// matched by repository id against the operation's declared exceptions in
// order, an unknown id logged with the stub's text and raised as
// CORBA::UNKNOWN; a TRANSIENT reply sent again, at most ten attempts in
// all.  Also the object-reference helpers and the proxy holders that the
// generated classes share.
#ifndef QEL_STUB_H
#define QEL_STUB_H

#include "corba.h"

#include <cstring>
#include <memory>

namespace qel_stub {

// A request is sent at most this many times while it is answered TRANSIENT.
constexpr int kMaxAttempts = 10;

struct StreamRelease {
    void operator()(OrvStream *s) const { s->ops->release(s); }
};
using Stream = std::unique_ptr<OrvStream, StreamRelease>;

// Takes the stream's status, releases the stream, then raises the status.
inline void finish_request(Stream &s) {
    const CORBA::Long status = s->status;
    s.reset();
    CORBA::raise_status(status);
}

// One declared exception of an operation: its repository id, and the
// function that reads its members from the reply, finishes the request and
// throws a copy.
struct Declared {
    const char *repository_id;
    void (*raise)(Stream &s);
};

template <class E>
void raise_declared(Stream &s) {
    E exception;
    exception._unmarshal(s.get());
    finish_request(s);  // a member that could not be read raises the stream's status
    throw E(exception);
}

// What an operation without a result gives back.
struct Nothing {};

// Runs one operation: write(stream) writes the in-arguments, read(stream)
// reads this attempt's result (an owning value), whatever the status.  The
// result of an attempt that ends in an exception or is sent again is freed
// with it.
template <size_t N, class Write, class Read>
auto call(OrvObjectRef *target, const char *operation, const char *log_format, const Declared (&declared)[N],
          Write write, Read read) -> decltype(read(static_cast<OrvStream *>(nullptr))) {
    for (int attempt = 1;; ++attempt) {
        CORBA::Long status = 0;
        OrvStream *raw = new_OrvStream(&status, target, 0, operation);
        CORBA::raise_status(status);
        if (!raw) throw CORBA::NO_MEMORY();
        Stream s(raw);
        write(raw);
        raw->ops->invoke(raw);
        auto result = read(raw);
        if (raw->status == ORV_USER_EXCEPTION) {
            raw->status = 0;
            char *read_id = nullptr;
            raw->ops->read_string(raw, &read_id, 0);
            CORBA::String_var id_holder(read_id);
            const char *id = read_id ? read_id : "";
            if (raw->status == 0) {
                for (const Declared &d : declared)
                    if (d.repository_id && std::strcmp(id, d.repository_id) == 0) d.raise(s);
                OrvORB_log(log_format, id);
                raw->status = ORV_UNKNOWN;
            }
        }
        if (raw->status == ORV_TRANSIENT && attempt < kMaxAttempts) continue;
        finish_request(s);
        return result;
    }
}

// An operation without declared exceptions.
inline constexpr Declared kNone[1] = {{nullptr, nullptr}};

// ---- Writing in-arguments ---------------------------------------------------

inline void write_long(OrvStream *s, CORBA::Long v) { s->ops->write_long(s, &v); }
inline void write_boolean(OrvStream *s, CORBA::Boolean v) { s->ops->write_boolean(s, &v); }
inline void write_string(OrvStream *s, const char *text) {
    char *t = const_cast<char *>(text);
    s->ops->write_string(s, &t, 0);
}

// ---- Reading results ----------------------------------------------------------

struct StringFree {
    void operator()(char *text) const { CORBA::string_free(text); }
};
using String = std::unique_ptr<char, StringFree>;

struct ProxyRelease {
    void operator()(CORBA::Object *proxy) const { CORBA::release(proxy); }
};
template <class P>
using Proxy = std::unique_ptr<P, ProxyRelease>;

inline Nothing read_nothing(OrvStream *) { return {}; }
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
inline String read_string(OrvStream *s) {
    char *text = nullptr;
    s->ops->read_string(s, &text, 0);
    return String(text);
}
// A sequence or struct as a new object, then its _unmarshal.
template <class T>
std::unique_ptr<T> read_new(OrvStream *s) {
    std::unique_ptr<T> result(new T);
    result->_unmarshal(s);
    return result;
}
template <class T>
T read_value(OrvStream *s) {
    T value{};
    value._unmarshal(s);
    return value;
}

// ---- Object references ----------------------------------------------------

// Writes the proxy's reference (a nil proxy or a null pointer writes nil).
inline void writeObjectReference(OrvStream *s, const CORBA::Object *proxy) {
    OrvObjectRef *ref = proxy ? proxy->_reference() : nullptr;
    s->ops->write_object(s, &ref);
}
// Drops the proxy's reference, then reads one into it.
inline void readObjectReference(OrvStream *s, CORBA::Object *proxy) {
    OrvObjectRef *&slot = proxy->_reference_slot();
    delete_OrvObjectRef(slot);
    slot = nullptr;
    s->ops->read_object(s, &slot);
}
// A result that is an object reference: a new nil proxy, read into.
template <class P>
Proxy<P> read_object(OrvStream *s) {
    Proxy<P> proxy(P::_nil());
    readObjectReference(s, proxy.get());
    return proxy;
}

// A new proxy of class P over ref, which it adopts (also when new fails).
template <class P>
P *adopt_reference(OrvObjectRef *ref) {
    try {
        return new P(ref);
    } catch (...) {
        delete_OrvObjectRef(ref);
        throw;
    }
}

// _narrow: a new proxy of P for the object when it is of P's interface,
// else a nil proxy; the given proxy stays the caller's.
template <class P>
P *narrow(const CORBA::Object *object) {
    CORBA::Long status = 0;
    OrvObjectRef *ref = object && object->_reference()
                            ? OrvObjectRef_narrow(&status, object->_reference(), P::kRepositoryId)
                            : nullptr;
    if (status != 0) {
        delete_OrvObjectRef(ref);
        CORBA::raise_system_exception(status);
    }
    return adopt_reference<P>(ref);
}

template <class P>
P *duplicate(const CORBA::Object *object) {
    return adopt_reference<P>(object ? OrvObjectRef_dup(object->_reference()) : nullptr);
}

// Checks a count read from a stream against the values left in it, so
// that nothing is allocated for elements that cannot be there.  False,
// with MARSHAL, when the count cannot fit.
inline bool count_fits(OrvStream *s, CORBA::ULong count) {
    if (s->status != 0) return false;
    if (count > OrvStream_remaining(s)) {
        s->status = ORV_MARSHAL;
        return false;
    }
    return true;
}

}  // namespace qel_stub

namespace orv {

// Holder of one proxy: releases what it holds (CORBA::release), adopts on
// assignment.  Holders whose interface starts with a nil proxy make one in
// the default constructor.
struct ProxyRelease {
    template <class P>
    void operator()(P *proxy) const {
        CORBA::release(proxy);
    }
};

template <class P, bool kStartsNil>
class ProxyVar : public OwnedSlot<P, ProxyRelease> {
public:
    ProxyVar() : OwnedSlot<P, ProxyRelease>(kStartsNil ? P::_nil() : nullptr) {}
    ProxyVar(P *proxy) : OwnedSlot<P, ProxyRelease>(proxy) {}  // takes ownership; null allowed

    ProxyVar &operator=(P *proxy) {
        this->reset(proxy);
        return *this;
    }
    P *operator->() const { return this->ptr_; }
    void release() { this->out(); }
};

}  // namespace orv

// Declares the allocation of a proxy class in ORB memory under its own
// record, its repository id, _nil, _duplicate and _narrow.
#define QEL_PROXY_COMMON(CLASS, RECORD_NAME, REPOSITORY_ID)                                   \
public:                                                                                         \
    static constexpr const char *kRepositoryId = REPOSITORY_ID;                                \
    static void *operator new(std::size_t size) {                                               \
        static const OrvAllocRecord record = {0, RECORD_NAME, #CLASS ".h", __LINE__};          \
        void *block = OrvMemory__alloc(&record, size, nullptr);                                 \
        if (!block) throw CORBA::NO_MEMORY();                                                   \
        return block;                                                                           \
    }                                                                                           \
    /* Reached only when a constructor fails inside new; proxies go back */                    \
    /* through CORBA::release. */                                                              \
    static void operator delete(void *block) { OrvMemory__free(block, 1); }                     \
    explicit CLASS(OrvObjectRef *reference) : CORBA_Object(reference) {}                        \
    static CLASS *_nil() { return new CLASS(nullptr); }                                         \
    static CLASS *_duplicate(const CORBA::Object *proxy) { return qel_stub::duplicate<CLASS>(proxy); } \
    static CLASS *_narrow(const CORBA::Object *proxy) { return qel_stub::narrow<CLASS>(proxy); }

#endif  // QEL_STUB_H
