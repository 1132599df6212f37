/*
 * Holds one anonymous private mapping, which resize creates, remaps or, for size 0, gives up. The
 * three members change together once the system has granted the pages, so a refusal leaves the
 * block usable. A move empties its source, so one object unmaps the pages.
 */
#include "pageblock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

PageBlock::PageBlock(PageBlock &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBlock &PageBlock::operator=(PageBlock &&other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

bool PageBlock::resize(size_t size) {
    if (size == 0) {
        release();
        return true;
    }
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Keeps the rounding below from wrapping; with pages of 4096 octets, 5000 becomes 8192.
    if (size > SIZE_MAX - page) return false;
    const size_t mapped = (size + page - 1) / page * page;
    void *moved = data_ ? mremap(data_, mapped_, mapped, MREMAP_MAYMOVE)
                        : mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (moved == MAP_FAILED) return false;
    data_ = static_cast<unsigned char *>(moved);
    size_ = size;
    mapped_ = mapped;
    return true;
}

void PageBlock::release() {
    // munmap takes the mapped length, not size_.
    if (data_) munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}
