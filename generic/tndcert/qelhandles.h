// The process-wide handle table of the 4-octet hand-over.  Between the
// library's own components an octet sequence of exactly 4 octets names an
// in-process record or buffer; it carries a handle of this table, never an
// address, so no request can make the library read, write or free memory
// it chose.  A handle that is not in the table (or names another kind) is
// treated like a sequence of the wrong length.
#ifndef QELHANDLES_H
#define QELHANDLES_H

#include <cstddef>
#include <cstdint>

namespace qel_handles {

enum class Kind : uint32_t {
    kSessionRecord = 1,    // an SSL session record, adopted once by its session-information component
    kCertificateData = 2,  // one RLX_BUFFER entry, read during one setInternalCertData
    kBuffer = 3,           // a caller's read or write buffer with its size
};

// The length of the wire form.
constexpr uint32_t kWireLength = 4;

// Registers address (size octets) under a new handle of kind; 0 when the
// table is full or memory ran out.
uint32_t add(Kind kind, void *address, size_t size);
// The address and size of a live handle of kind; false otherwise.
bool find(uint32_t handle, Kind kind, void **address, size_t *size);
// Marks a live, not yet adopted handle of kind as adopted and gives its
// address; false otherwise, so a record has one owner.  The handle stays
// live (find still answers) until remove.
bool adopt(uint32_t handle, Kind kind, void **address);
// Ends a handle; an unknown one is ignored.
void remove(uint32_t handle);

// The wire form: the handle's 4 octets in the machine's byte order.
void to_octets(uint32_t handle, unsigned char out[kWireLength]);
// The handle of a wire form; false unless length is 4 and the handle is not 0.
bool from_octets(const unsigned char *octets, uint32_t length, uint32_t *handle);

// A buffer of this process lent to a component for one call, named by the
// wire form (of sequence type Seq) of its handle; no handle for no buffer.
template <class Seq>
class BufferLease {
public:
    BufferLease(unsigned char *address, size_t size)
        : handle_(address ? add(Kind::kBuffer, address, size) : 0), wire_(kWireLength) {
        wire_.length(kWireLength);
        to_octets(handle_, &wire_[0]);
    }
    ~BufferLease() { remove(handle_); }
    BufferLease(const BufferLease &) = delete;
    BufferLease &operator=(const BufferLease &) = delete;

    // Whether the lease names address: always for no buffer.
    bool ok(const unsigned char *address) const { return !address || handle_ != 0; }
    const Seq &wire() const { return wire_; }

private:
    uint32_t handle_;
    Seq wire_;
};

}  // namespace qel_handles

#endif  // QELHANDLES_H
