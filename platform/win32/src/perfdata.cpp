// The registry's performance data: a fresh block of the system's counters,
// read from the kernel's statistics files and clocks.  Only the key
// HKEY_PERFORMANCE_DATA exists.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Statistics files that go into the block, each as far as it reads.
constexpr const char* kCounterSources[] = {
    "/proc/stat",        "/proc/meminfo",      "/proc/vmstat",
    "/proc/loadavg",     "/proc/uptime",       "/proc/diskstats",
    "/proc/net/dev",     "/proc/self/stat",    "/proc/self/status",
    "/proc/self/io",     "/proc/sys/kernel/random/uuid",
};

// Bounds one source, so a huge statistics file cannot blow up the block.
constexpr size_t kMaxSourceBytes = 64 * 1024;

using Block = std::vector<unsigned char>;

void appendBytes(Block& block, const void* data, size_t len)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    block.insert(block.end(), bytes, bytes + len);
}

void appendClocks(Block& block)
{
    constexpr clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME,
                                     CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
    for (clockid_t clock : kClocks) {
        timespec ts{};
        clock_gettime(clock, &ts);
        appendBytes(block, &ts, sizeof ts);
    }
    pid_t ids[] = {getpid(), getppid(), gettid()};
    appendBytes(block, ids, sizeof ids);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    appendBytes(block, &usage, sizeof usage);
}

void appendFile(Block& block, const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    unsigned char chunk[4096];
    size_t total = 0;
    while (total < kMaxSourceBytes) {
        size_t want = std::min(sizeof chunk, kMaxSourceBytes - total);
        ssize_t got = ::read(fd, chunk, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        appendBytes(block, chunk, static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    ::close(fd);
}

Block gatherPerformanceData()
{
    Block block;
    block.reserve(32 * 1024);
    appendClocks(block);
    for (const char* path : kCounterSources)
        appendFile(block, path);
    appendClocks(block); // the time the gathering took varies too
    return block;
}

} // namespace

extern "C" {

LONG RegQueryValueExA(HKEY key, LPCSTR /*value_name*/, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD data_len)
{
    if (key != HKEY_PERFORMANCE_DATA)
        return ERROR_INVALID_HANDLE;
    if (reserved != nullptr || data_len == nullptr)
        return ERROR_INVALID_PARAMETER;

    Block block;
    try {
        block = gatherPerformanceData();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (type != nullptr)
        *type = REG_BINARY;
    const auto size = static_cast<DWORD>(block.size());
    if (data == nullptr) {
        *data_len = size;
        return ERROR_SUCCESS;
    }
    if (size > *data_len) {
        // Whatever the caller then uses of the buffer holds real counters.
        std::memcpy(data, block.data(), *data_len);
        *data_len = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, block.data(), size);
    *data_len = size;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key)
{
    return key == HKEY_PERFORMANCE_DATA ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

} // extern "C"
