// Building blocks of the IDL-generated classes: objects in ORB memory,
// sequence records over octets, longs and texts, owning holders and out
// references, and structs of string members.
//
// A generated class is a thin named class over these templates; its
// allocation records (object and element buffer) live in its own header:
//
//   struct TndCert_NAMES_records {
//       static constexpr OrvAllocRecord object{0, "TndCert_NAMES*", __FILE__, __LINE__};
//       static constexpr OrvAllocRecord buffer{0, "CORBA_Char**", __FILE__, __LINE__};
//   };
//   class TndCert_NAMES : public orv::TextSequence<TndCert_NAMES_records> {};
#ifndef ORV_SEQUENCE_H
#define ORV_SEQUENCE_H

#include "corba.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv {

// Gives a class operator new and delete over ORB memory, under the
// allocation record Records::object.  A failed allocation raises
// CORBA::NO_MEMORY.
template <class Records>
class OrbAllocated {
public:
    static void *operator new(std::size_t size) {
        void *block = OrvMemory__alloc(&Records::object, size, nullptr);
        if (!block) throw CORBA::NO_MEMORY();
        return block;
    }
    static void operator delete(void *block) { OrvMemory__free(block, 1); }
};

// ------------------------------------------------------------------
// Element kinds.  Each says how a buffer's slots are prepared, copied
// on growth, emptied and written to a stream.
// ------------------------------------------------------------------

// Plain values (octets, longs): raw memory, nothing to prepare or free.
template <class T>
struct PlainElement {
    using value_type = T;
    static void clear(T *, std::size_t) {}
    static bool copy(T *to, const T *from, CORBA::ULong count) {
        if (count) std::memcpy(to, from, std::size_t(count) * sizeof(T));
        return true;
    }
    static void drop(T *, std::size_t, std::size_t) {}
};

// Octets travel as one octet-sequence value.
struct OctetElement : PlainElement<CORBA::Octet> {
    static void write(OrvStream *s, CORBA::Octet *buffer, CORBA::ULong length) {
        s->ops->write_octet_seq(s, &buffer, &length);
    }
};

// Longs travel as a count, then one long each while the stream is healthy.
struct LongElement : PlainElement<CORBA::Long> {
    static void write(OrvStream *s, CORBA::Long *buffer, CORBA::ULong length) {
        s->ops->write_ulong(s, &length);
        for (CORBA::ULong i = 0; i < length && s->status == 0; ++i) s->ops->write_long(s, &buffer[i]);
    }
};

// Owned texts in ORB memory; an empty slot holds null.
struct TextElement {
    using value_type = char *;
    static void clear(char **slots, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) slots[i] = nullptr;
    }
    // Copies into empty slots; false when a copy could not be allocated
    // (the copies made so far stay in the target for its owner to free).
    static bool copy(char **to, char *const *from, CORBA::ULong count) {
        for (CORBA::ULong i = 0; i < count; ++i) {
            if (!from[i]) continue;
            to[i] = CORBA::string_dup(from[i]);
            if (!to[i]) return false;
        }
        return true;
    }
    // Frees the texts of slots [begin, end) and empties them.
    static void drop(char **slots, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            CORBA::string_free(slots[i]);
            slots[i] = nullptr;
        }
    }
    // A count, then one string each while the stream is healthy; the
    // stream writes a null text as "".
    static void write(OrvStream *s, char **buffer, CORBA::ULong length) {
        s->ops->write_ulong(s, &length);
        for (CORBA::ULong i = 0; i < length && s->status == 0; ++i) s->ops->write_string(s, &buffer[i], 0);
    }
};

// ------------------------------------------------------------------
// Sequences
// ------------------------------------------------------------------

// The sequence record {buffer, length, maximum, release}.  An owned buffer
// (release set) comes from allocbuf, its maximum is its usable size over
// the element size, and for texts it owns every text in it.  Slots of an
// owned text buffer past the length are always empty.  A sequence whose
// buffer could not be allocated has none, with length and maximum 0.
template <class Element, class Records>
class Sequence : public OrbAllocated<Records> {
public:
    using value_type = typename Element::value_type;

    // An owned buffer of one element, length 0.
    Sequence() : Sequence(1) {}
    ~Sequence() {
        if (release_) freebuf(buffer_);
    }
    Sequence(const Sequence &) = delete;
    Sequence &operator=(const Sequence &) = delete;

    CORBA::ULong length() const { return length_; }

    // Sets the length.  Growing past both the length and the maximum moves
    // the elements in use into a new owned buffer (texts as new copies);
    // when that cannot be allocated it raises CORBA::NO_MEMORY and leaves
    // the sequence as it was.  Shrinking an owned text buffer frees the
    // texts past the new length.
    void length(CORBA::ULong n) {
        if (n > length_ && n > maximum_) {
            value_type *fresh = allocbuf(n);
            if (!fresh) throw CORBA::NO_MEMORY();
            if (!Element::copy(fresh, buffer_, length_)) {
                freebuf(fresh);
                throw CORBA::NO_MEMORY();
            }
            adopt(fresh);
        } else if (n < length_ && release_) {
            Element::drop(buffer_, n, length_);
        }
        length_ = n;
    }

    CORBA::ULong maximum() const { return maximum_; }
    bool release() const { return release_; }
    const value_type *get_buffer() const { return buffer_; }

    // Element index, unchecked: callers keep index below the length.
    value_type &operator[](CORBA::ULong index) { return buffer_[index]; }
    const value_type &operator[](CORBA::ULong index) const { return buffer_[index]; }

    // A buffer of at least count elements, or null.  Text slots of the
    // whole usable block are empty.
    static value_type *allocbuf(CORBA::ULong count) {
        static_assert(sizeof(std::size_t) > sizeof(CORBA::ULong), "count * element size must not overflow");
        auto *block = static_cast<value_type *>(
            OrvMemory__alloc(&Records::buffer, std::size_t(count) * sizeof(value_type), nullptr));
        if (block) Element::clear(block, capacity(block));
        return block;
    }
    // Frees a buffer of allocbuf and, for texts, every text in its usable
    // block; null is ignored.
    static void freebuf(value_type *buffer) {
        if (!buffer) return;
        Element::drop(buffer, 0, capacity(buffer));
        OrvMemory__free(buffer, 1);
    }

    void _marshal(OrvStream *s) const { Element::write(s, buffer_, length_); }

protected:
    // An owned buffer of maximum elements, length 0.
    explicit Sequence(CORBA::ULong maximum) : buffer_(allocbuf(maximum)) { maximum_ = clamp(capacity(buffer_)); }

    // Takes buffer as it is.  With release set the buffer must come from
    // allocbuf and the maximum is its usable size; otherwise the buffer is
    // borrowed and never freed here.
    Sequence(CORBA::ULong maximum, CORBA::ULong length, value_type *buffer, bool release)
        : buffer_(buffer), length_(length), maximum_(maximum), release_(release) {
        if (release_) maximum_ = clamp(capacity(buffer_));
    }

    // Frees the current buffer when owned and takes buffer as the owned one.
    void adopt(value_type *buffer) {
        if (release_) freebuf(buffer_);
        buffer_ = buffer;
        maximum_ = clamp(capacity(buffer));
        release_ = true;
    }
    void set_length_unchecked(CORBA::ULong n) { length_ = n; }

private:
    static std::size_t capacity(const value_type *buffer) {
        return buffer ? OrvMemory_size(buffer) / sizeof(value_type) : 0;
    }
    static CORBA::ULong clamp(std::size_t count) {
        return count > UINT32_MAX ? CORBA::ULong(UINT32_MAX) : CORBA::ULong(count);
    }

    value_type *buffer_ = nullptr;
    CORBA::ULong length_ = 0;
    CORBA::ULong maximum_ = 0;
    bool release_ = true;
};

// A sequence of octets, read back as one octet-sequence value.
template <class Records>
class OctetSequence : public Sequence<OctetElement, Records> {
    using Base = Sequence<OctetElement, Records>;

public:
    OctetSequence() = default;

    // Reads one octet sequence.  Only when the stream status is then 0 it
    // replaces the buffer (freeing the old one when owned) and owns the new
    // one; otherwise nothing changes and whatever the read allocated is
    // freed.
    void _unmarshal(OrvStream *s) {
        CORBA::Octet *fresh = nullptr;
        CORBA::ULong fresh_length = 0;
        s->ops->read_octet_seq(s, &fresh, &fresh_length);
        if (s->status != 0) {
            OrvMemory__free(fresh, 1);
            return;
        }
        this->adopt(fresh);
        this->set_length_unchecked(fresh_length);
    }

protected:
    using Base::Base;
};

template <class Records>
using LongSequence = Sequence<LongElement, Records>;
template <class Records>
using TextSequence = Sequence<TextElement, Records>;

// ------------------------------------------------------------------
// Holders
// ------------------------------------------------------------------

struct Delete {
    template <class T>
    void operator()(T *object) const {
        delete object;
    }
};

// Owning holder of one object of a generated class.
template <class T>
class Var : public OwnedSlot<T, Delete> {
public:
    Var() = default;
    Var(T *object) : OwnedSlot<T, Delete>(object) {}  // takes ownership
    // Moves: what other held is held here, other is left empty.
    Var(Var &&other) noexcept : OwnedSlot<T, Delete>(other._retn()) {}
    Var &operator=(Var &&other) noexcept {
        this->reset(other._retn());
        return *this;
    }

    // Deletes the held object and takes object.
    Var &operator=(T *object) {
        this->reset(object);
        return *this;
    }

    T *operator->() const { return this->ptr_; }
};

// Owning holder of a sequence, with element access.
template <class T>
class SequenceVar : public Var<T> {
public:
    using Var<T>::Var;
    SequenceVar &operator=(T *object) {
        Var<T>::operator=(object);
        return *this;
    }
    typename T::value_type &operator[](CORBA::ULong index) { return (*this->ptr_)[index]; }
    const typename T::value_type &operator[](CORBA::ULong index) const { return (*this->ptr_)[index]; }
};

// Out reference on a pointer slot: constructing it empties the slot
// (through a holder: deletes what the holder held); assigning stores an
// object there for the caller to own.
template <class T>
class Out {
public:
    Out(T *&slot) : slot_(slot) { slot_ = nullptr; }
    Out(Var<T> &holder) : slot_(holder.out()) {}
    Out(const Out &other) = default;
    Out &operator=(const Out &) = delete;

    Out &operator=(T *object) {
        slot_ = object;
        return *this;
    }
    operator T *&() { return slot_; }
    T *&ptr() { return slot_; }
    T *operator->() { return slot_; }

private:
    T *&slot_;
};

// ------------------------------------------------------------------
// Structs of strings
// ------------------------------------------------------------------

// One string member of struct S; a struct lists its members in IDL order
// in a table of these.
template <class S>
using StringMember = CORBA::String_var S::*;

// Writes each member as a string, in table order, without status tests.
template <class S, std::size_t N>
void write_string_members(OrvStream *s, const S &record, const StringMember<S> (&members)[N]) {
    for (StringMember<S> member : members) {
        char *text = const_cast<char *>((record.*member).in());
        s->ops->write_string(s, &text, 0);
    }
}

// For each member in table order: frees its text, empties it and reads a
// string into it, without status tests.
template <class S, std::size_t N>
void read_string_members(OrvStream *s, S &record, const StringMember<S> (&members)[N]) {
    for (StringMember<S> member : members) s->ops->read_string(s, &(record.*member).out(), 0);
}

}  // namespace orv

#endif  // ORV_SEQUENCE_H
