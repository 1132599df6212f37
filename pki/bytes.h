// Bounded reading of outside data.  A ByteReader is a non-owning view with
// a remaining length; every read checks the length first, and a failed
// read leaves the reader where it was.  Decoders read only through it.
#ifndef PKI_BYTES_H
#define PKI_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t *data, size_t length) : data_(length ? data : nullptr), length_(data ? length : 0) {}

    size_t remaining() const { return length_; }
    bool empty() const { return length_ == 0; }
    const uint8_t *data() const { return data_; }

    [[nodiscard]] bool read_u8(uint8_t *out) {
        if (length_ < 1) return false;
        *out = data_[0];
        advance(1);
        return true;
    }
    [[nodiscard]] bool peek_u8(uint8_t *out) const {
        if (length_ < 1) return false;
        *out = data_[0];
        return true;
    }
    // Big-endian unsigned integer of n (1 to 4) octets.
    [[nodiscard]] bool read_be32(size_t n, uint32_t *out) {
        if (n < 1 || n > 4 || length_ < n) return false;
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[i];
        *out = v;
        advance(n);
        return true;
    }
    // The next n octets as a reader of their own.
    [[nodiscard]] bool read_bytes(size_t n, ByteReader *out) {
        if (length_ < n) return false;
        *out = ByteReader(data_, n);
        advance(n);
        return true;
    }
    [[nodiscard]] bool copy_bytes(void *out, size_t n) {
        if (length_ < n) return false;
        if (n) std::memcpy(out, data_, n);
        advance(n);
        return true;
    }
    [[nodiscard]] bool skip(size_t n) {
        if (length_ < n) return false;
        advance(n);
        return true;
    }
    // True when the next octets are exactly prefix (nothing is consumed).
    bool starts_with(const void *prefix, size_t n) const {
        return length_ >= n && (n == 0 || std::memcmp(data_, prefix, n) == 0);
    }

private:
    void advance(size_t n) {
        data_ = length_ == n ? nullptr : data_ + n;
        length_ -= n;
    }

    const uint8_t *data_ = nullptr;
    size_t length_ = 0;
};

// Bounded writing into a caller's area; once a write fails the writer stays
// failed and writes nothing more.
class ByteWriter {
public:
    ByteWriter(uint8_t *data, size_t capacity) : data_(data), capacity_(data ? capacity : 0) {}

    bool ok() const { return ok_; }
    size_t written() const { return used_; }
    uint8_t *position() const { return data_ + used_; }

    // Bytes that can still be written.
    size_t room() const { return ok_ ? capacity_ - used_ : 0; }
    // The next n bytes of the area for the caller to fill, or null (and the
    // writer failed) when they do not fit.
    uint8_t *reserve(size_t n) {
        if (!ok_ || capacity_ - used_ < n) {
            ok_ = false;
            return nullptr;
        }
        uint8_t *at = data_ + used_;
        used_ += n;
        return at;
    }

    bool write_u8(uint8_t v) { return write(&v, 1); }
    bool write(const void *bytes, size_t n) {
        if (!ok_ || capacity_ - used_ < n || (n && !bytes)) return ok_ = false;
        if (n) std::memcpy(data_ + used_, bytes, n);
        used_ += n;
        return true;
    }

private:
    uint8_t *data_;
    size_t capacity_;
    size_t used_ = 0;
    bool ok_ = true;
};

#endif  // PKI_BYTES_H
