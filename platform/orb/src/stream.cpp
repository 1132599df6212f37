// Request streams.  Every value carries its type, so a read of the wrong
// type fails with MARSHAL instead of misreading.  One stream carries a
// request and then its reply: the client writes the in-arguments, the
// handler reads them and writes the reply, and the client reads the reply.
#include "internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

const OrvAllocRecord kOctetRecord = {0, "CORBA_Octet*", __FILE__, __LINE__};

// Blocks that are zeroed before they go: a string or octet value may be a
// secret (a PIN, a password, a proxy's credentials), which the stream
// cannot tell, and nothing of it may stay in freed memory.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const WipingAllocator<U> &) const { return false; }
};

// A vector, not a string: a string keeps short texts in its own storage,
// which its allocator never sees.
using Bytes = std::vector<char, WipingAllocator<char>>;

struct Value {
    OrvValueType type = ORV_T_NONE;
    int64_t integer = 0;
    double real = 0;
    Bytes bytes;                     // strings (without their NUL) and octet sequences
    OrvObjectRef *object = nullptr;  // owned reference, null for nil
};

// The values of one direction of a request, read from the front.  A
// request carries a few values: the first ones live in the stream itself,
// so that most requests make no allocation for their lists.
class ValueList {
public:
    bool empty() const { return next_ == count_; }
    size_t size() const { return count_ - next_; }
    Value &front() { return at(next_); }
    const Value &front() const { return const_cast<ValueList *>(this)->at(next_); }
    // The front value goes (its object reference already taken).
    void pop_front() {
        at(next_) = Value();
        if (++next_ == count_) clear();
    }
    void push_back(Value &&v) {
        if (count_ < kInline)
            inline_[count_] = std::move(v);
        else
            more_.push_back(std::move(v));
        ++count_;
    }
    // Releases the object references of the values not yet read.
    void release_objects() {
        for (size_t i = next_; i < count_; ++i) {
            delete_OrvObjectRef(at(i).object);
            at(i).object = nullptr;
        }
    }
    void clear() {
        for (size_t i = 0; i < count_ && i < kInline; ++i) inline_[i] = Value();
        more_.clear();
        count_ = next_ = 0;
    }

private:
    static constexpr size_t kInline = 4;
    Value &at(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }

    Value inline_[kInline];
    std::vector<Value> more_;
    size_t count_ = 0;
    size_t next_ = 0;
};

enum class Phase { kClientWriting, kServer, kClientReading };

struct StreamImpl {
    OrvStream base;  // first: callers see only this
    std::string operation;
    OrvObjectRef *target = nullptr;  // owned reference, null for host requests
    ValueList request;
    ValueList reply;
    bool in_args_ended = false;
    bool user_exception = false;
    Phase phase = Phase::kClientWriting;

    ~StreamImpl() {
        request.release_objects();
        reply.release_objects();
        delete_OrvObjectRef(target);
    }
};

StreamImpl *impl(OrvStream *s) { return reinterpret_cast<StreamImpl *>(s); }

void fail(OrvStream *s, CORBA_Long code) {
    if (s->status == 0 || s->status == ORV_USER_EXCEPTION) s->status = code;
}

// The list the current phase writes to, or null when writing is out of order.
ValueList *write_list(StreamImpl *st) {
    switch (st->phase) {
    case Phase::kClientWriting: return &st->request;
    case Phase::kServer: return &st->reply;
    case Phase::kClientReading: return nullptr;
    }
    return nullptr;
}

ValueList *read_list(StreamImpl *st) {
    switch (st->phase) {
    case Phase::kClientWriting: return nullptr;
    case Phase::kServer: return st->in_args_ended ? nullptr : &st->request;
    case Phase::kClientReading: return &st->reply;
    }
    return nullptr;
}

void push(OrvStream *s, Value &&v) {
    StreamImpl *st = impl(s);
    ValueList *list = write_list(st);
    if (!list) {
        delete_OrvObjectRef(v.object);
        fail(s, ORV_BAD_INV_ORDER);
        return;
    }
    try {
        list->push_back(std::move(v));
    } catch (const std::bad_alloc &) {
        delete_OrvObjectRef(v.object);
        fail(s, ORV_NO_MEMORY);
    }
}

// The next value when it has the type; null (and the status set) otherwise.
// A stream whose status is not 0 reads nothing, a user-exception reply
// included: the reader clears the status before it reads the exception.
Value *front(OrvStream *s, OrvValueType type) {
    if (s->status != 0) return nullptr;
    ValueList *list = read_list(impl(s));
    if (!list) {
        fail(s, ORV_BAD_INV_ORDER);
        return nullptr;
    }
    if (list->empty() || list->front().type != type) {
        fail(s, ORV_MARSHAL);
        return nullptr;
    }
    return &list->front();
}

void pop(OrvStream *s) { read_list(impl(s))->pop_front(); }

Value integer_value(OrvValueType type, int64_t v) {
    Value value;
    value.type = type;
    value.integer = v;
    return value;
}

template <typename T, OrvValueType kType>
void read_integer(OrvStream *s, T *v) {
    if (!v) return fail(s, ORV_BAD_PARAM);
    if (Value *value = front(s, kType)) {
        *v = static_cast<T>(value->integer);
        pop(s);
    }
}

template <typename T, OrvValueType kType>
void write_integer(OrvStream *s, const T *v) {
    if (!v) return fail(s, ORV_BAD_PARAM);
    push(s, integer_value(kType, static_cast<int64_t>(*v)));
}

void op_release(OrvStream *s) { delete impl(s); }

void op_invoke(OrvStream *s) {
    StreamImpl *st = impl(s);
    if (st->phase != Phase::kClientWriting) return fail(s, ORV_BAD_INV_ORDER);
    CORBA_Long injected = 0;
    if (st->target && orv::take_injected_status(st->target->component, st->operation, &injected)) {
        // The host made this request fail before it reaches the servant.
        st->phase = Phase::kClientReading;
        if (s->status == 0) s->status = injected;
        return;
    }
    orv::run_request(s, st->target);
}

void op_begin_user_exception(OrvStream *s) {
    StreamImpl *st = impl(s);
    if (st->phase != Phase::kServer) return fail(s, ORV_BAD_INV_ORDER);
    st->reply.release_objects();
    st->reply.clear();
    st->user_exception = true;
}

void op_end_in_args(OrvStream *s) {
    StreamImpl *st = impl(s);
    if (st->phase != Phase::kServer) return fail(s, ORV_BAD_INV_ORDER);
    if (!st->in_args_ended && !st->request.empty()) fail(s, ORV_MARSHAL);
    st->in_args_ended = true;
}

void op_reserved(OrvStream *s) { fail(s, ORV_NO_IMPLEMENT); }

void op_read_double(OrvStream *s, CORBA_Double *v) {
    if (!v) return fail(s, ORV_BAD_PARAM);
    if (Value *value = front(s, ORV_T_DOUBLE)) {
        *v = value->real;
        pop(s);
    }
}

void op_write_double(OrvStream *s, const CORBA_Double *v) {
    if (!v) return fail(s, ORV_BAD_PARAM);
    Value value;
    value.type = ORV_T_DOUBLE;
    value.real = *v;
    push(s, std::move(value));
}

void op_read_object(OrvStream *s, OrvObjectRef **v) {
    if (!v) return fail(s, ORV_BAD_PARAM);
    if (Value *value = front(s, ORV_T_OBJECT)) {
        *v = value->object;
        value->object = nullptr;
        pop(s);
    }
}

void op_write_object(OrvStream *s, OrvObjectRef *const *v) {
    if (!v) return fail(s, ORV_BAD_PARAM);
    Value value;
    value.type = ORV_T_OBJECT;
    value.object = OrvObjectRef_dup(*v);
    push(s, std::move(value));
}

// Copies bytes into a new ORB block (at least one byte, so that an empty
// sequence still has a buffer).
CORBA_Octet *copy_octets(const Bytes &bytes) {
    auto *buffer = static_cast<CORBA_Octet *>(
        OrvMemory__alloc(&kOctetRecord, bytes.empty() ? 1 : bytes.size(), nullptr));
    if (buffer && !bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

void op_read_octet_seq(OrvStream *s, CORBA_Octet **buffer, CORBA_ULong *length) {
    if (!buffer || !length) return fail(s, ORV_BAD_PARAM);
    Value *value = front(s, ORV_T_OCTET_SEQ);
    if (!value) return;
    CORBA_Octet *copy = copy_octets(value->bytes);
    if (!copy) return fail(s, ORV_NO_MEMORY);
    *buffer = copy;
    *length = static_cast<CORBA_ULong>(value->bytes.size());
    pop(s);
}

void op_write_octet_seq(OrvStream *s, CORBA_Octet *const *buffer, const CORBA_ULong *length) {
    if (!buffer || !length || (*length > 0 && !*buffer)) return fail(s, ORV_BAD_PARAM);
    Value value;
    value.type = ORV_T_OCTET_SEQ;
    try {
        const char *octets = reinterpret_cast<const char *>(*buffer);
        value.bytes.assign(octets, octets + *length);
    } catch (const std::bad_alloc &) {
        return fail(s, ORV_NO_MEMORY);
    }
    push(s, std::move(value));
}

void op_read_string(OrvStream *s, char **text, int) {
    if (!text) return fail(s, ORV_BAD_PARAM);
    Value *value = front(s, ORV_T_STRING);
    if (!value) return;
    char *copy = OrvString_alloc(value->bytes.size());
    if (!copy) return fail(s, ORV_NO_MEMORY);
    if (!value->bytes.empty()) std::memcpy(copy, value->bytes.data(), value->bytes.size());
    *text = copy;
    pop(s);
}

void op_write_string(OrvStream *s, char *const *text, int) {
    if (!text) return fail(s, ORV_BAD_PARAM);
    Value value;
    value.type = ORV_T_STRING;
    try {
        if (*text) value.bytes.assign(*text, *text + std::strlen(*text));
    } catch (const std::bad_alloc &) {
        return fail(s, ORV_NO_MEMORY);
    }
    push(s, std::move(value));
}

const OrvStreamOps kOps = {
    op_release,
    op_invoke,
    op_begin_user_exception,
    op_end_in_args,
    read_integer<CORBA_Short, ORV_T_SHORT>,
    write_integer<CORBA_Short, ORV_T_SHORT>,
    read_integer<CORBA_UShort, ORV_T_USHORT>,
    write_integer<CORBA_UShort, ORV_T_USHORT>,
    read_integer<CORBA_Char, ORV_T_CHAR>,
    write_integer<CORBA_Char, ORV_T_CHAR>,
    read_integer<CORBA_Long, ORV_T_LONG>,
    write_integer<CORBA_Long, ORV_T_LONG>,
    read_integer<CORBA_ULong, ORV_T_ULONG>,
    write_integer<CORBA_ULong, ORV_T_ULONG>,
    op_reserved, op_reserved, op_reserved, op_reserved, op_reserved, op_reserved,
    op_read_double,
    op_write_double,
    read_integer<CORBA_Octet, ORV_T_OCTET>,
    write_integer<CORBA_Octet, ORV_T_OCTET>,
    read_integer<CORBA_Boolean, ORV_T_BOOLEAN>,
    write_integer<CORBA_Boolean, ORV_T_BOOLEAN>,
    op_read_object,
    op_write_object,
    op_read_octet_seq,
    op_write_octet_seq,
    op_reserved, op_reserved, op_reserved, op_reserved,
    op_read_string,
    op_write_string,
};

StreamImpl *new_stream(const char *operation, OrvObjectRef *target) {
    auto *st = new (std::nothrow) StreamImpl;
    if (!st) return nullptr;
    st->base.ops = &kOps;
    st->base.orb_private1 = nullptr;
    st->base.orb_private2 = nullptr;
    st->base.status = 0;
    try {
        st->operation = operation;
    } catch (const std::bad_alloc &) {
        delete st;
        return nullptr;
    }
    st->target = OrvObjectRef_dup(target);
    return st;
}

}  // namespace

namespace orv {

OrvStream *new_server_stream(const char *operation) {
    StreamImpl *st = new_stream(operation, nullptr);
    if (!st) return nullptr;
    st->phase = Phase::kServer;
    st->in_args_ended = true;
    return &st->base;
}

void run_request(OrvStream *s, OrvObjectRef *target) {
    StreamImpl *st = impl(s);
    st->phase = Phase::kServer;
    if (s->status == 0) {
        OrvSkeletonHandler handler =
            target && target->component ? target->component->find(st->operation) : nullptr;
        if (!target) {
            fail(s, ORV_INV_OBJREF);
        } else if (!handler || st->operation == "_create" || st->operation == "_destroy") {
            fail(s, ORV_BAD_OPERATION);
        } else {
            try {
                handler(s, target->servant);
            } catch (...) {
                // Nothing may unwind into the caller's ORB.
                fail(s, ORV_UNKNOWN);
            }
        }
    }
    st->phase = Phase::kClientReading;
    if (st->user_exception && s->status == 0) s->status = ORV_USER_EXCEPTION;
}

}  // namespace orv

extern "C" {

OrvStream *new_OrvStream(CORBA_Long *status, OrvObjectRef *target, int, const char *operation) {
    CORBA_Long ignored = 0;
    if (!status) status = &ignored;
    if (!operation) {
        *status = ORV_BAD_PARAM;
        return nullptr;
    }
    if (!target) {
        *status = ORV_INV_OBJREF;
        return nullptr;
    }
    StreamImpl *st = new_stream(operation, target);
    if (!st) {
        *status = ORV_NO_MEMORY;
        return nullptr;
    }
    *status = 0;
    return &st->base;
}

OrvStream *OrvHost_newRequest(const char *operation) {
    if (!operation) return nullptr;
    StreamImpl *st = new_stream(operation, nullptr);
    return st ? &st->base : nullptr;
}

void OrvHost_dispatch(OrvStream *request, OrvObjectRef *target) {
    if (!request) return;
    StreamImpl *st = impl(request);
    if (st->phase != Phase::kClientWriting) return fail(request, ORV_BAD_INV_ORDER);
    orv::run_request(request, target);
}

OrvValueType OrvStream_peek(const OrvStream *stream) {
    if (!stream) return ORV_T_NONE;
    auto *st = reinterpret_cast<const StreamImpl *>(stream);
    const ValueList *list = nullptr;
    switch (st->phase) {
    case Phase::kClientWriting: return ORV_T_NONE;
    case Phase::kServer: list = st->in_args_ended ? nullptr : &st->request; break;
    case Phase::kClientReading: list = &st->reply; break;
    }
    return list && !list->empty() ? list->front().type : ORV_T_NONE;
}

CORBA_ULong OrvStream_remaining(const OrvStream *stream) {
    if (!stream) return 0;
    auto *st = reinterpret_cast<const StreamImpl *>(stream);
    size_t n = 0;
    switch (st->phase) {
    case Phase::kClientWriting: n = 0; break;
    case Phase::kServer: n = st->in_args_ended ? 0 : st->request.size(); break;
    case Phase::kClientReading: n = st->reply.size(); break;
    }
    return n > UINT32_MAX ? UINT32_MAX : static_cast<CORBA_ULong>(n);
}

const char *OrvStream_operation(const OrvStream *stream) {
    return stream ? reinterpret_cast<const StreamImpl *>(stream)->operation.c_str() : nullptr;
}

}  // extern "C"
