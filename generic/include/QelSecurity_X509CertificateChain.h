// QelSecurity::X509CertificateChain: a sequence of certificate proxies.  A
// slot never holds null: a slot without a certificate holds a nil proxy.
#ifndef QELSECURITY_X509CERTIFICATECHAIN_H
#define QELSECURITY_X509CERTIFICATECHAIN_H

#include "QelSecurity_X509Certificate.h"
#include "orv_sequence.h"
#include "qel_stub.h"

#include <cstdint>

struct QelSecurity_X509CertificateChain_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_X509CertificateChain*",
                                           "QelSecurity_X509CertificateChain.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "QelSecurity_X509Certificate_ptr*",
                                           "QelSecurity_X509CertificateChain.h", __LINE__};
};

// The sequence record {buffer, length, maximum, release}.  An owned buffer
// holds a proxy in every slot of its capacity and releases them all when it
// is freed; elements past the length stay in the buffer until then.
class QelSecurity_X509CertificateChain : public orv::OrbAllocated<QelSecurity_X509CertificateChain_records> {
public:
    using value_type = QelSecurity_X509Certificate *;

    // An owned buffer of one slot (a nil proxy), length 0.
    QelSecurity_X509CertificateChain() : buffer_(allocbuf(1)) {
        if (!buffer_) throw CORBA::NO_MEMORY();
        maximum_ = capacity(buffer_);
    }
    // Takes buffer as it is: owned (from allocbuf) when release is set, else
    // borrowed.
    QelSecurity_X509CertificateChain(CORBA::ULong maximum, CORBA::ULong length, value_type *buffer, bool release)
        : buffer_(buffer), length_(length), maximum_(maximum), release_(release) {
        if (release_) maximum_ = capacity(buffer_);
    }
    ~QelSecurity_X509CertificateChain() {
        if (release_) freebuf(buffer_);
    }
    QelSecurity_X509CertificateChain(const QelSecurity_X509CertificateChain &) = delete;
    QelSecurity_X509CertificateChain &operator=(const QelSecurity_X509CertificateChain &) = delete;

    CORBA::ULong length() const { return length_; }
    CORBA::ULong maximum() const { return maximum_; }
    bool release() const { return release_; }

    // Growing past the maximum moves the proxies in use into a new owned
    // buffer as duplicates (CORBA::NO_MEMORY, nothing changed, when that
    // fails); the new slots hold nil proxies.  A smaller n only lowers the
    // length.
    void length(CORBA::ULong n) {
        if (n > length_ && n > maximum_) {
            value_type *fresh = allocbuf(n);
            if (!fresh) throw CORBA::NO_MEMORY();
            try {
                for (CORBA::ULong i = 0; i < length_; ++i) {
                    value_type copy = QelSecurity_X509Certificate::_duplicate(buffer_[i]);
                    CORBA::release(fresh[i]);
                    fresh[i] = copy;
                }
            } catch (...) {
                freebuf(fresh);
                throw;
            }
            if (release_) freebuf(buffer_);
            buffer_ = fresh;
            maximum_ = capacity(fresh);
            release_ = true;
        }
        length_ = n;
    }

    value_type &operator[](CORBA::ULong index) { return buffer_[index]; }
    const value_type &operator[](CORBA::ULong index) const { return buffer_[index]; }

    // A buffer with a new nil proxy in every slot of its usable block, or
    // null.
    static value_type *allocbuf(CORBA::ULong count) {
        auto *block = static_cast<value_type *>(OrvMemory__alloc(
            &QelSecurity_X509CertificateChain_records::buffer, std::size_t(count) * sizeof(value_type), nullptr));
        if (!block) return nullptr;
        const std::size_t slots = OrvMemory_size(block) / sizeof(value_type);
        for (std::size_t i = 0; i < slots; ++i) block[i] = nullptr;
        try {
            for (std::size_t i = 0; i < slots; ++i) block[i] = QelSecurity_X509Certificate::_nil();
        } catch (...) {
            freebuf(block);
            return nullptr;
        }
        return block;
    }
    // Releases the proxy in every slot of the capacity, then frees the block.
    static void freebuf(value_type *buffer) {
        if (!buffer) return;
        const std::size_t slots = OrvMemory_size(buffer) / sizeof(value_type);
        for (std::size_t i = 0; i < slots; ++i) CORBA::release(buffer[i]);
        OrvMemory__free(buffer, 1);
    }

    // The length as a count, then one object reference each while the
    // stream is healthy.
    void _marshal(OrvStream *s) const {
        CORBA::ULong n = length_;
        s->ops->write_ulong(s, &n);
        for (CORBA::ULong i = 0; i < length_ && s->status == 0; ++i) qel_stub::writeObjectReference(s, buffer_[i]);
    }
    // Reads the count (refused with MARSHAL when it cannot fit in what is
    // left of the stream), sets the length, then reads each reference into
    // the proxy in its slot while the stream is healthy.
    void _unmarshal(OrvStream *s) {
        CORBA::ULong count = 0;
        s->ops->read_ulong(s, &count);
        if (!qel_stub::count_fits(s, count)) return;
        length(count);
        for (CORBA::ULong i = 0; i < count && s->status == 0; ++i) qel_stub::readObjectReference(s, buffer_[i]);
    }

private:
    static CORBA::ULong capacity(const value_type *buffer) {
        const std::size_t n = buffer ? OrvMemory_size(buffer) / sizeof(value_type) : 0;
        return n > UINT32_MAX ? CORBA::ULong(UINT32_MAX) : CORBA::ULong(n);
    }

    value_type *buffer_ = nullptr;
    CORBA::ULong length_ = 0;
    CORBA::ULong maximum_ = 0;
    bool release_ = true;
};

namespace QelSecurity {
typedef QelSecurity_X509CertificateChain X509CertificateChain;
typedef orv::SequenceVar<QelSecurity_X509CertificateChain> X509CertificateChain_var;
typedef orv::Out<QelSecurity_X509CertificateChain> X509CertificateChain_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_X509CERTIFICATECHAIN_H
