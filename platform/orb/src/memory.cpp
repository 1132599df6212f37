// ORB memory: blocks with a header that records their usable size and the
// block they belong to.  Freeing a block frees every block that belongs to
// it, depth first.
#include "internal.h"
#include "qtk_forklock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint64_t kLiveMagic = 0x4f52564d454d3031ULL;  // "ORVMEM01"
constexpr uint64_t kDeadMagic = 0x4f52564d46524545ULL;  // "ORVMFREE"
constexpr size_t kGranule = 16;

struct alignas(16) BlockHeader {
    uint64_t magic;
    size_t usable;
    const OrvAllocRecord *record;
    BlockHeader *parent;
    BlockHeader *first_child;
    BlockHeader *next_sibling;
    BlockHeader *prev_sibling;
};

// Taken around a host's fork: a child frees blocks its parent made.
qtk::ForkSafeMutex &links_mutex() {
    static qtk::ForkSafeMutex m;
    return m;
}
const int kLinksWatched = qtk::forkSafeHandlers<links_mutex>();

BlockHeader *header_of(const void *block) {
    auto *h = reinterpret_cast<BlockHeader *>(const_cast<char *>(static_cast<const char *>(block)) -
                                              sizeof(BlockHeader));
    if (h->magic != kLiveMagic) {
        std::fprintf(stderr, "liborvcc: %s of a block that is not live ORB memory\n",
                     h->magic == kDeadMagic ? "use" : "free");
        std::abort();
    }
    return h;
}

void unlink_locked(BlockHeader *h) {
    if (h->prev_sibling) h->prev_sibling->next_sibling = h->next_sibling;
    else if (h->parent) h->parent->first_child = h->next_sibling;
    if (h->next_sibling) h->next_sibling->prev_sibling = h->prev_sibling;
    h->parent = h->prev_sibling = h->next_sibling = nullptr;
}

void free_tree_locked(BlockHeader *h) {
    // Children first, iteratively along the sibling chain.
    while (BlockHeader *child = h->first_child) {
        h->first_child = child->next_sibling;
        child->parent = nullptr;
        free_tree_locked(child);
    }
    h->magic = kDeadMagic;
    std::free(h);
}

}  // namespace

extern "C" {

void *OrvMemory__alloc(const OrvAllocRecord *record, size_t size, void *parent) {
    if (size > (SIZE_MAX - sizeof(BlockHeader)) / 2) return nullptr;
    size_t usable = size == 0 ? kGranule : (size + kGranule - 1) / kGranule * kGranule;
    void *raw = std::malloc(sizeof(BlockHeader) + usable);
    if (!raw) return nullptr;
    auto *h = new (raw) BlockHeader{kLiveMagic, usable, record, nullptr, nullptr, nullptr, nullptr};
    if (parent) {
        BlockHeader *p = header_of(parent);
        std::lock_guard<qtk::ForkSafeMutex> lock(links_mutex());
        orv::test_point(QTK_LOCK_POINT_ORB_LINKS);
        h->parent = p;
        h->next_sibling = p->first_child;
        if (p->first_child) p->first_child->prev_sibling = h;
        p->first_child = h;
    }
    return h + 1;
}

void OrvMemory__free(void *block, int /*flag*/) {
    if (!block) return;
    BlockHeader *h = header_of(block);
    // A block that belongs to none and owns none has no links to change;
    // only its owner may touch it, so they are read without the lock.
    if (!h->parent && !h->first_child) {
        h->magic = kDeadMagic;
        std::free(h);
        return;
    }
    std::lock_guard<qtk::ForkSafeMutex> lock(links_mutex());
    unlink_locked(h);
    free_tree_locked(h);
}

size_t OrvMemory_size(const void *block) {
    if (!block) return 0;
    return header_of(block)->usable;
}

}  // extern "C"
