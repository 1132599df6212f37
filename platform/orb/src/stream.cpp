// Request streams.  Every value carries its type, so a read of the wrong
// type fails with MARSHAL instead of misreading.  One stream carries a
// request and then its reply: the client writes the in-arguments, the
// handler reads them and writes the reply, and the client reads the reply.
#include "internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const OrvAllocRecord kOctetRecord = {0, "CORBA_Octet*", __FILE__, __LINE__};

// The octets of a string (without its NUL) or octet-sequence value.  A few
// live in the value itself, as most requests' do (a 4-octet handle, a
// short name), so that they cost no block of their own; more go in one.
// Either is zeroed before it goes: a value may be a secret (a PIN, a
// password, a proxy's credentials), which the stream cannot tell, and
// nothing of it may stay in freed or reused memory.
class Octets {
public:
    Octets() = default;
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    Octets(Octets &&other) noexcept { take(other); }
    Octets &operator=(Octets &&other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~Octets() { reset(); }

    // Holds a copy of the n octets at data; false, holding none, when
    // there is no memory for them.
    [[nodiscard]] bool assign(const char *data, size_t n) {
        reset();
        char *to = inline_;
        if (n > kInline) {
            heap_ = static_cast<char *>(std::malloc(n));
            if (!heap_) return false;
            to = heap_;
        }
        if (n) std::memcpy(to, data, n);
        size_ = n;
        return true;
    }
    const char *data() const { return heap_ ? heap_ : inline_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void reset() {
        if (heap_) {
            explicit_bzero(heap_, size_);
            std::free(heap_);
            heap_ = nullptr;
        } else if (size_) {
            explicit_bzero(inline_, size_);
        }
        size_ = 0;
    }

private:
    static constexpr size_t kInline = 16;

    // Takes other's octets; other holds none after, its own copy wiped.
    void take(Octets &other) {
        size_ = other.size_;
        heap_ = other.heap_;
        if (!heap_ && size_) {
            std::memcpy(inline_, other.inline_, size_);
            explicit_bzero(other.inline_, size_);
        }
        other.heap_ = nullptr;
        other.size_ = 0;
    }

    char inline_[kInline];
    char *heap_ = nullptr;
    size_t size_ = 0;
};

struct Value {
    OrvValueType type = ORV_T_NONE;
    int64_t integer = 0;
    double real = 0;
    Octets bytes;
    OrvObjectRef *object = nullptr;  // owned reference, null for nil

    // Empty again; its object reference, if any, already taken or released.
    void reset() {
        type = ORV_T_NONE;
        integer = 0;
        real = 0;
        bytes.reset();
        object = nullptr;
    }
};

// The values of one direction of a request, read from the front.  A
// request carries a few values: the first ones live in the stream itself,
// so that most requests make no allocation for their lists.  A value read
// is wiped at once; the places of values read stay until the list is
// empty, when all go at once.
class ValueList {
public:
    bool empty() const { return next_ == count_; }
    size_t size() const { return count_ - next_; }
    Value &front() { return at(next_); }
    const Value &front() const { return const_cast<ValueList *>(this)->at(next_); }
    // Passes the front value, read (its object reference already taken).
    void pop_front() {
        at(next_).bytes.reset();
        if (++next_ == count_) clear();
    }
    // A new empty value at the back, filled in place; null when there is
    // no room for it.
    Value *emplace_back() {
        if (count_ >= kInline) return emplace_more();
        return &inline_[count_++];
    }
    // The value at the back goes again (it holds no object reference).
    void drop_back() {
        --count_;
        if (count_ >= kInline)
            more_.pop_back();
        else
            inline_[count_].reset();
    }
    // Releases the object references of the values not yet read.
    void release_objects() {
        for (size_t i = next_; i < count_; ++i) {
            delete_OrvObjectRef(at(i).object);
            at(i).object = nullptr;
        }
    }
    void clear() {
        for (size_t i = 0; i < count_ && i < kInline; ++i) inline_[i].reset();
        more_.clear();
        count_ = next_ = 0;
    }

private:
    static constexpr size_t kInline = 4;
    Value &at(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    Value *emplace_more() {
        try {
            more_.emplace_back();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        ++count_;
        return &more_.back();
    }

    // Those from count_ on are empty.
    Value inline_[kInline];
    std::vector<Value> more_;
    size_t count_ = 0;
    size_t next_ = 0;
};

enum class Phase { kClientWriting, kServer, kClientReading };

struct StreamImpl {
    OrvStream base;  // first: callers see only this
    std::string operation;
    // The handler of operation that a request found on handler_of's
    // component, kept while the stream is reused for the same operation: a
    // component's handlers never change once it is registered.
    const orv::Component *handler_of = nullptr;
    OrvSkeletonHandler handler = nullptr;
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
    // Back to a new stream's state, its references released and its values
    // wiped; the operation and its handler stay for the next use.
    void reset() {
        request.release_objects();
        reply.release_objects();
        request.clear();
        reply.clear();
        delete_OrvObjectRef(target);
        target = nullptr;
        in_args_ended = false;
        user_exception = false;
        phase = Phase::kClientWriting;
    }
};

// One released stream kept for the next request: requests made one after
// another, as a head read a few octets at a time makes them, then cost no
// allocation and no construction of a stream.  It stays for the process.
std::atomic<StreamImpl *> g_spare{nullptr};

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

// A new value of type at the back of the list the phase writes to, for the
// writer to fill; null, with the status set, when writing is out of order
// or there is no memory for it.
Value *push(OrvStream *s, OrvValueType type) {
    ValueList *list = write_list(impl(s));
    if (!list) {
        fail(s, ORV_BAD_INV_ORDER);
        return nullptr;
    }
    Value *value = list->emplace_back();
    if (!value) {
        fail(s, ORV_NO_MEMORY);
        return nullptr;
    }
    value->type = type;
    return value;
}

// Takes back the value push gave last when it cannot be filled.
void unpush(OrvStream *s) {
    write_list(impl(s))->drop_back();
    fail(s, ORV_NO_MEMORY);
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
    if (Value *value = push(s, kType)) value->integer = static_cast<int64_t>(*v);
}

void op_release(OrvStream *s) {
    StreamImpl *st = impl(s);
    st->reset();
    StreamImpl *none = nullptr;
    if (!g_spare.compare_exchange_strong(none, st, std::memory_order_release, std::memory_order_relaxed)) delete st;
}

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
    if (Value *value = push(s, ORV_T_DOUBLE)) value->real = *v;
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
    if (Value *value = push(s, ORV_T_OBJECT)) value->object = OrvObjectRef_dup(*v);
}

// Copies bytes into a new ORB block (at least one byte, so that an empty
// sequence still has a buffer).
CORBA_Octet *copy_octets(const Octets &bytes) {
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
    Value *value = push(s, ORV_T_OCTET_SEQ);
    if (value && !value->bytes.assign(reinterpret_cast<const char *>(*buffer), *length)) unpush(s);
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
    Value *value = push(s, ORV_T_STRING);
    if (value && *text && !value->bytes.assign(*text, std::strlen(*text))) unpush(s);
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
    StreamImpl *st = g_spare.exchange(nullptr, std::memory_order_acquire);
    if (!st) st = new (std::nothrow) StreamImpl;
    if (!st) return nullptr;
    st->base.ops = &kOps;
    st->base.orb_private1 = nullptr;
    st->base.orb_private2 = nullptr;
    st->base.status = 0;
    try {
        if (st->operation != operation) {
            st->operation = operation;
            st->handler_of = nullptr;
        }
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
        if (target && target->component && st->handler_of != target->component) {
            st->handler = target->component->request(st->operation);
            st->handler_of = target->component;
        }
        OrvSkeletonHandler handler = target && target->component ? st->handler : nullptr;
        if (!target) {
            fail(s, ORV_INV_OBJREF);
        } else if (!handler) {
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
