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
    // The octets of the pages it holds: its size rounded up to whole pages,
    // or more after a shrink that the system refused.
    size_t capacity() const { return mapped_; }
    // Makes the block longer for octets still to come, keeping those it
    // holds: twice its size, or first octets when it is empty, but never
    // past limit; its address may change.  False, the block as it was,
    // when it is limit octets long already or the system refuses the pages.
    [[nodiscard]] bool grow(size_t first, size_t limit);
    // Makes the block size octets long (no more than it is), giving its
    // pages past them back.  When the system keeps them, so does the
    // block: its first size octets stay where they are, valid.
    void shrink(size_t size);

private:
    void release();

    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // size_ rounded up to whole pages, or more
};

#endif  // PAGEBLOCK_H
