// The SSL socket's data transfer: into and out of new sequences, and into
// and out of buffers of the caller's process named by a 4-octet handle.
#include "SSLSocketImpl.h"

#include "SSLSocketTrace.h"
#include "qelhandles.h"

#include <cstddef>

namespace {

// The most octets one read allocates for its caller.
constexpr CORBA::Long kMaxReadLength = 1 << 20;

// The buffer named by a 4-octet handle sequence; false for any other
// sequence.  A null handle (0) names no buffer: *buffer null, *size 0.
bool bufferOf(const QelSecurity_OctetSeq &address, unsigned char **buffer, size_t *size) {
    if (address.length() != qel_handles::kWireLength) return false;
    *buffer = nullptr;
    *size = 0;
    uint32_t handle = 0;
    if (!qel_handles::from_octets(address.get_buffer(), address.length(), &handle)) return true;
    void *found = nullptr;
    if (!qel_handles::find(handle, qel_handles::Kind::kBuffer, &found, size)) return false;
    *buffer = static_cast<unsigned char *>(found);
    return true;
}

}  // namespace

void SSLSocketImpl::readIntoBuffer(CORBA::Long &length, const QelSecurity_OctetSeq &address) {
    ReadIntoBuffer(length, address);
}
void SSLSocketImpl::writeFromBuffer(CORBA::Long length, const QelSecurity_OctetSeq &address) {
    WriteFromBuffer(length, address);
}
QelSecurity_OctetSeq *SSLSocketImpl::read(CORBA::Long minimum, CORBA::Long maximum) { return Read(minimum, maximum); }
void SSLSocketImpl::write(const QelSecurity_OctetSeq &data) { Write(data); }

QelSecurity_OctetSeq *SSLSocketImpl::Read(CORBA::Long minimum, CORBA::Long maximum) {
    if (!descriptor_ || descriptor_->session == 0) raiseSSL(nullptr, "Read: No SSL Socket Estabished.");
    // The caller's numbers are checked before anything is allocated.
    if (minimum < 0 || maximum < 1 || minimum > maximum || minimum > kMaxReadLength)
        raiseSSL(nullptr, "Read: Bad Input Arguments");
    if (maximum > kMaxReadLength) maximum = kMaxReadLength;
    QelSecurity::OctetSeq_var data(new QelSecurity_OctetSeq(CORBA::ULong(maximum)));
    data->length(CORBA::ULong(maximum));
    unsigned char *buffer = &data[0];
    uint32_t count = 0;
    int32_t more = 0;
    if (rlx_sess_read(descriptor_->session, 0, &buffer, uint32_t(maximum), uint32_t(minimum), &count, &more, 1,
                      &error_) != 1)
        raiseSSL(&error_, "Read:");
    data->length(count);
    return data._retn();
}

void SSLSocketImpl::ReadIntoBuffer(CORBA::Long &length, const QelSecurity_OctetSeq &address) {
    // Out, the octets received: none until the read brings them.
    const CORBA::Long asked = length;
    length = 0;
    unsigned char *buffer = nullptr;
    size_t size = 0;
    if (!descriptor_ || descriptor_->session == 0 || asked < 0 || !bufferOf(address, &buffer, &size) ||
        (asked >= 1 && (!buffer || size_t(asked) > size)))
        raiseSSL(nullptr, "Read: Bad Input Arguments");
    uint32_t count = 0;
    int32_t more = 0;
    if (rlx_sess_read(descriptor_->session, 0, &buffer, uint32_t(asked), uint32_t(asked), &count, &more, 1,
                      &error_) != 1)
        raiseSSL(&error_, "Read: RLX Read failed");
    length = CORBA::Long(count);
}

void SSLSocketImpl::Write(const QelSecurity_OctetSeq &data) {
    if (!descriptor_ || descriptor_->session == 0) raiseSSL(nullptr, "Write: No SSL Socket Estabished.");
    if (rlx_sess_write(descriptor_->session, 0, data.get_buffer(), data.length(), 0, 1, &error_) != 1)
        raiseSSL(&error_, "");
}

void SSLSocketImpl::WriteFromBuffer(CORBA::Long length, const QelSecurity_OctetSeq &address) {
    unsigned char *buffer = nullptr;
    size_t size = 0;
    if (!descriptor_ || descriptor_->session == 0 || length < 0 || !bufferOf(address, &buffer, &size) ||
        (length >= 1 && (!buffer || size_t(length) > size)))
        raiseSSL(nullptr, "Write: Bad Input Arguments");
    if (rlx_sess_write(descriptor_->session, 0, buffer, uint32_t(length), 0, 1, &error_) != 1)
        raiseSSL(&error_, "Write: failed");
}
