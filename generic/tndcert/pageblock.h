// A block of whole pages mapped from the system for a body whose length is
// known only as its octets arrive: it grows and shrinks by moving its
// pages (mremap), never by copying them, and only the pages written to
// become resident.
#ifndef PAGEBLOCK_H
#define PAGEBLOCK_H

#include <cstddef>

class PageBlock {
public:
    PageBlock() = default;
    ~PageBlock() { release(); }
    PageBlock(PageBlock &&other) noexcept;
    PageBlock &operator=(PageBlock &&other) noexcept;
    PageBlock(const PageBlock &) = delete;
    PageBlock &operator=(const PageBlock &) = delete;

    // Null while the block is empty.
    unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    // Makes the block size octets long, keeping the first octets of both
    // sizes; its address may change.  False, the block as it was, when the
    // system refuses the pages.
    [[nodiscard]] bool resize(size_t size);

private:
    void release();

    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // size_ rounded up to whole pages
};

#endif  // PAGEBLOCK_H
