/*
 * Creates, seeds and destroys toolkit random objects that use the MD5 random algorithm. Seeding
 * collects bytes from several sources and hands each block to an update callback, so the same
 * gathering code can feed the toolkit or another receiver. A system-state record goes first, then
 * a small volatile block, then either a seed file or the performance data. An object must be
 * created before it is seeded, and the temporary seed buffers are wiped after use.
 */
#include "tcrandom.h"

#include "tclog.h"
#include "win32.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

// Starts out null, which tc__destroyRandom accepts as nothing to destroy.
B_ALGORITHM_OBJ tc_randomObject = nullptr;

namespace {

const char kUnit[] = "tcrandom";

// The performance counters asked for: system, processor, memory, cache,
// disk, network and process objects.
const char kPerformanceValue[] = "2 4 86 230 232 234 236 238 260 330 502 700 1300";

// The second block: further volatile data behind the system-state record.
constexpr size_t kVolatileBlockLen = 60;
// The counter, the time and a 64-bit stack address take 8 bytes each and the process id 4, so 28
// of the 60 bytes are filled and the rest stay zero.
static_assert(3 * sizeof(int64_t) + sizeof(int32_t) <= kVolatileBlockLen, "volatile data fits its block");

// Room for the 15 characters of a NetBIOS computer name and its terminating zero.
constexpr DWORD kComputerNameLen = 16;
constexpr DWORD kUserNameLen = 256;
constexpr DWORD kDriveStringsLen = 256;

// System state, cleared and then filled; a call that fails leaves its
// field cleared.
struct SeedRecord {
    DWORD tick_count;
    DWORD tick_count_again;
    LARGE_INTEGER performance_counter;
    SYSTEM_INFO system_info;
    char computer_name[kComputerNameLen];
    char user_name[kUserNameLen];
    MEMORYSTATUS memory_status;
    HANDLE process_heap;
    OSVERSIONINFOA version;
    char drive_strings[kDriveStringsLen];
};

// The whole struct is later fed as raw bytes, so the memset also gives padding and the fields of
// failed calls a defined value.
void fill_record(SeedRecord &r) {
    std::memset(&r, 0, sizeof r);
    r.tick_count = GetTickCount();
    r.tick_count_again = GetTickCount();
    QueryPerformanceCounter(&r.performance_counter);
    GetSystemInfo(&r.system_info);
    DWORD size = kComputerNameLen;
    GetComputerNameA(r.computer_name, &size);
    // The name calls use size as capacity on entry and overwrite it with a length, so it has to be
    // set again for the larger buffer.
    size = kUserNameLen;
    GetUserNameA(r.user_name, &size);
    r.memory_status.dwLength = sizeof r.memory_status;
    GlobalMemoryStatus(&r.memory_status);
    r.process_heap = GetProcessHeap();
    // GetVersionExA uses this size to recognise the structure and fails if it is not set first.
    r.version.dwOSVersionInfoSize = sizeof r.version;
    GetVersionExA(&r.version);
    GetLogicalDriveStringsA(kDriveStringsLen, r.drive_strings);
}

void fill_volatile_block(unsigned char (&block)[kVolatileBlockLen]) {
    std::memset(block, 0, sizeof block);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int32_t pid = static_cast<int32_t>(getpid());
    // The address of a local varies with the stack placement of the process and thread; only its
    // value is used.
    const uintptr_t stack = reinterpret_cast<uintptr_t>(&counter);
    size_t at = 0;
    std::memcpy(block + at, &counter.QuadPart, sizeof counter.QuadPart);
    at += sizeof counter.QuadPart;
    std::memcpy(block + at, &now, sizeof now);
    at += sizeof now;
    std::memcpy(block + at, &pid, sizeof pid);
    at += sizeof pid;
    std::memcpy(block + at, &stack, sizeof stack);
}

// A C-heap seed buffer, wiped before it is freed.
struct WipedBufferFree {
    // Wipes the full kTcSeedBufferLen however much was filled, so this deleter fits only buffers
    // of that size. OPENSSL_cleanse is used because a plain memset just before free may be
    // optimised away.
    void operator()(unsigned char *buffer) const {
        OPENSSL_cleanse(buffer, kTcSeedBufferLen);
        std::free(buffer);
    }
};
using SeedBuffer = std::unique_ptr<unsigned char, WipedBufferFree>;

SeedBuffer new_seed_buffer() { return SeedBuffer(static_cast<unsigned char *>(std::malloc(kTcSeedBufferLen))); }

struct FileClose {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

// The first bytes of the seed file, one read of at most kTcSeedBufferLen.
void seed_from_file(const char *path, void *seed_context, B_ALGORITHM_OBJ random, tc_seedUpdateFn update) {
    std::unique_ptr<FILE, FileClose> fp(std::fopen(path, "rb"));
    if (!fp) return;
    SeedBuffer buffer = new_seed_buffer();
    if (!buffer) return;
    // A short read is fine: a 20-byte file contributes 20 bytes, and an empty one makes no update
    // call.
    size_t got = std::fread(buffer.get(), 1, kTcSeedBufferLen, fp.get());
    if (got > 0) update(seed_context, random, buffer.get(), static_cast<unsigned int>(got));
}

void seed_from_performance_data(void *seed_context, B_ALGORITHM_OBJ random, tc_seedUpdateFn update) {
    SeedBuffer buffer = new_seed_buffer();
    if (!buffer) return;
    // Holds the buffer's capacity going into the query and the data's length coming out.
    DWORD length = kTcSeedBufferLen;
    RegQueryValueExA(HKEY_PERFORMANCE_DATA, kPerformanceValue, nullptr, nullptr, buffer.get(), &length);
    // A block too large for the buffer reports its full length.
    if (length > kTcSeedBufferLen) length = kTcSeedBufferLen;
    if (length > 0) update(seed_context, random, buffer.get(), length);
    // The query opens this predefined key implicitly; closing it releases what the system holds
    // for the performance data.
    RegCloseKey(HKEY_PERFORMANCE_DATA);
}

}  // namespace

// Writes *random only on success. After a failed later step the half-built object is destroyed
// first, so the caller has nothing to release.
int tc__createRandomObject(B_ALGORITHM_OBJ *random, int32_t *error_slot) {
    B_ALGORITHM_OBJ object = nullptr;
    int status = B_CreateAlgorithmObject(&object);
    if (status != 0) {
        if (error_slot) *error_slot = TC_E_TOOLKIT;
        tndcert_log_toolkit("B_CreateAlgorithmObject", kUnit, __LINE__, static_cast<unsigned>(status));
        return 0;
    }
    status = B_SetAlgorithmInfo(object, AlgInfoMD5Random, nullptr);
    if (status != 0) {
        B_DestroyAlgorithmObject(&object);
        if (error_slot) *error_slot = TC_E_TOOLKIT;
        tndcert_log_toolkit("B_SetAlgorithmInfo", kUnit, __LINE__, static_cast<unsigned>(status));
        return 0;
    }
    // The toolkit finds the end of the method list by its null entry.
    static const B_ALGORITHM_METHOD *const kMethods[] = {&MethodMD5Random, nullptr};
    status = B_RandomInit(object, kMethods, nullptr);
    if (status != 0) {
        B_DestroyAlgorithmObject(&object);
        if (error_slot) *error_slot = TC_E_TOOLKIT;
        tndcert_log_toolkit("B_RandomInit", kUnit, __LINE__, static_cast<unsigned>(status));
        return 0;
    }
    *random = object;
    return 1;
}

// The seed context is null because tc__seedUpdate ignores it. On a failed creation nothing is
// gathered and *random keeps its old value.
int tc__initRandom(B_ALGORITHM_OBJ *random, int32_t *error_slot) {
    if (!tc__createRandomObject(random, error_slot)) return 0;
    tc__gatherSeed(nullptr, *random, tc__seedUpdate);
    return 1;
}

int tc__destroyRandom(B_ALGORITHM_OBJ *random, int32_t *) {
    if (random && *random) B_DestroyAlgorithmObject(random);
    return 1;
}

// Returns the toolkit's status, where 0 is success, unlike the 1 for success of the functions
// above.
int tc__seedUpdate(void *, B_ALGORITHM_OBJ random, const unsigned char *data, unsigned int length) {
    return B_RandomUpdate(random, data, length, nullptr);
}

// The callback must consume or copy the bytes before it returns, because each block is wiped or
// freed right afterwards.
void tc__gatherSeed(void *seed_context, B_ALGORITHM_OBJ random, tc_seedUpdateFn update) {
    SeedRecord record;
    fill_record(record);
    update(seed_context, random, reinterpret_cast<const unsigned char *>(&record), sizeof record);
    OPENSSL_cleanse(&record, sizeof record);

    unsigned char block[kVolatileBlockLen];
    fill_volatile_block(block);
    update(seed_context, random, block, sizeof block);
    OPENSSL_cleanse(block, sizeof block);

    // Keeps Windows from showing a critical-error dialog, such as for a drive with no medium,
    // while the seed file is opened. The mode is process-wide, so both paths below restore it.
    const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS);
    if (const char *path = std::getenv(kTcRandomSeedVariable)) {
        // Set, even to nothing: the file alone, never the performance data.
        seed_from_file(path, seed_context, random, update);
        SetErrorMode(previous_mode);
        return;
    }
    SetErrorMode(previous_mode);
    seed_from_performance_data(seed_context, random, update);
}

// Feeds just the low 32 bits of the current time, as four bytes in native order, and passes the
// callback's own result back.
int tc__timeSeed(void *seed_context, B_ALGORITHM_OBJ random, tc_seedUpdateFn update) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    unsigned char bytes[sizeof now];
    std::memcpy(bytes, &now, sizeof now);
    return update(seed_context, random, bytes, sizeof bytes);
}
