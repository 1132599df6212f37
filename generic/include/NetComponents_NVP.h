// NetComponents::NVP (alias NetComponents::NameValuePair): a name and a
// value, the element of the header and property sequences.
#ifndef NETCOMPONENTS_NVP_H
#define NETCOMPONENTS_NVP_H

#include "orv_sequence.h"

#include <new>

struct NetComponents_NVP {
    CORBA::String_var name;
    CORBA::String_var value;

    NetComponents_NVP() = default;
    NetComponents_NVP(const NetComponents_NVP &) = delete;
    // Each member takes a copy of the other's text.
    NetComponents_NVP &operator=(const NetComponents_NVP &other) {
        if (this != &other) {
            name = static_cast<const char *>(other.name);
            value = static_cast<const char *>(other.value);
        }
        return *this;
    }
};

namespace orv {

// Name-value pairs: every slot of a buffer is a constructed pair with both
// texts null; growth carries pairs over as copies.
struct NvpElement {
    using value_type = NetComponents_NVP;
    static void clear(NetComponents_NVP *slots, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) new (&slots[i]) NetComponents_NVP;
    }
    static bool copy(NetComponents_NVP *to, const NetComponents_NVP *from, CORBA::ULong count) {
        for (CORBA::ULong i = 0; i < count; ++i) {
            to[i] = from[i];
            if ((from[i].name.in() && !to[i].name.in()) || (from[i].value.in() && !to[i].value.in())) return false;
        }
        return true;
    }
    // Frees both texts of slots [begin, end); the slots stay usable.
    static void drop(NetComponents_NVP *slots, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            slots[i].name = static_cast<char *>(nullptr);
            slots[i].value = static_cast<char *>(nullptr);
        }
    }
};

// A sequence of name-value pairs; made with a maximum, never read from or
// written to a stream.
template <class Records>
class NvpSequence : public Sequence<NvpElement, Records> {
    using Base = Sequence<NvpElement, Records>;

public:
    explicit NvpSequence(CORBA::ULong maximum) : Base(maximum) {}
    NvpSequence(CORBA::ULong maximum, CORBA::ULong length, NetComponents_NVP *buffer, bool release)
        : Base(maximum, length, buffer, release) {}
};

}  // namespace orv

namespace NetComponents {
typedef NetComponents_NVP NVP;
typedef NetComponents_NVP NameValuePair;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_NVP_H
