/*
 * Keeps a growing body in one anonymous private mapping. size_ is the length in use and mapped_
 * the length obtained from the system. A refused shrink leaves mapped_ larger than size_ needs,
 * and the next grow draws on that surplus before it asks for pages.
 */
#include "pageblock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// size rounded up to whole pages; 0 when that does not fit in a size_t.
size_t whole_pages(size_t size) {
    // With pages of 4096 octets, 5000 becomes 8192 and 4096 stays; the check keeps the sum from
    // wrapping.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) return 0;
    return (size + page - 1) / page * page;
}

}  // namespace

PageBlock::PageBlock(PageBlock &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBlock &PageBlock::operator=(PageBlock &&other) noexcept {
    if (this != &other) {
        // The old mapping goes first, or its address would be lost.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

bool PageBlock::grow(size_t first, size_t limit) {
    if (size_ >= limit) return false;
    // With first 4096 and limit 10000 the sizes run 4096, 8192, 10000. The size_ + 1 below makes
    // even a first of 0 add an octet.
    const size_t wanted = size_ == 0 ? first : size_ > SIZE_MAX / 2 ? SIZE_MAX : size_ * 2;
    const size_t size = std::min(std::max(wanted, size_ + 1), limit);
    if (size <= mapped_) {
        size_ = size;  // pages a refused shrink kept
        return true;
    }
    const size_t mapped = whole_pages(size);
    if (mapped == 0) return false;
    void *moved = data_ ? mremap(data_, mapped_, mapped, MREMAP_MAYMOVE)
                        : mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping intact, so the members still describe it.
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<unsigned char *>(moved);
    size_ = size;
    mapped_ = mapped;
    return true;
}

void PageBlock::shrink(size_t size) {
    if (size >= size_) return;
    if (size == 0) {
        release();
        return;
    }
    // Set before the remapping, so the new length holds even if the pages stay.
    size_ = size;
    const size_t mapped = whole_pages(size);
    if (mapped >= mapped_) return;
    // In place: a shrink never moves the pages it keeps.
    if (mremap(data_, mapped_, mapped, 0) != MAP_FAILED) mapped_ = mapped;
}

void PageBlock::release() {
    if (data_) munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}
