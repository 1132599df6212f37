// Tick counts, the performance counter, and the system, computer, user,
// version, drive and memory information of kernel32 and advapi32.
#include "internal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pwd.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// Lowest address a process may map (the kernel's default mmap_min_addr,
// also the Windows value) and the top of a 48-bit user address space.
constexpr uintptr_t kMinApplicationAddress = 0x10000;
#if UINTPTR_MAX > 0xffffffffu
constexpr uintptr_t kMaxApplicationAddress = (uintptr_t{1} << 47) - 1;
#else
constexpr uintptr_t kMaxApplicationAddress = 0xbfffffffu;
#endif

// Windows processor types (dwProcessorType).
constexpr DWORD kProcessorAmdX8664 = 8664;

// The drive list: the one root, its NUL, and the list's closing NUL.
constexpr char kDriveStrings[] = "/\0";
constexpr DWORD kDriveStringsSize = sizeof kDriveStrings; // 3

// Password entries larger than this are not looked up.
constexpr size_t kMaxPasswdBuffer = 1 << 20;

std::atomic<UINT> errorMode{0};

// Stands for the process heap; its address is the handle.
char processHeap;

// The seconds are widened before the multiplication, so the product is formed in 64 bits even
// where time_t is narrower. A clock that cannot be read gives 0.
uint64_t clockNanoseconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

size_t pageSize()
{
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

// One "Name: value kB" line of /proc/meminfo in bytes, or 0.
uint64_t meminfoBytes(const char* name)
{
    std::FILE* fp = std::fopen("/proc/meminfo", "re");
    if (fp == nullptr)
        return 0;
    uint64_t bytes = 0;
    size_t nameLen = std::strlen(name);
    char line[256];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        // The colon check demands the whole name: "Mem" does not match "MemTotal:". For
        // "MemAvailable:  2048 kB" strtoull skips the blanks and stops at the unit, giving 2048 *
        // 1024 = 2097152.
        if (std::strncmp(line, name, nameLen) == 0 && line[nameLen] == ':') {
            bytes = std::strtoull(line + nameLen + 1, nullptr, 10) * 1024u;
            break;
        }
    }
    std::fclose(fp);
    return bytes;
}

// Bytes of address space the process has mapped, or 0.
uint64_t processVirtualBytes()
{
    std::FILE* fp = std::fopen("/proc/self/statm", "re");
    if (fp == nullptr)
        return 0;
    unsigned long long pages = 0;
    // The first field of statm is the total program size, counted in pages.
    if (std::fscanf(fp, "%llu", &pages) != 1)
        pages = 0;
    std::fclose(fp);
    return pages * pageSize();
}

// Copies a name with its NUL into a caller's buffer of *size characters.
// On success *size becomes the length without the NUL, plus
// `countNul`; a buffer too small gives `tooSmallError` and the size needed.
BOOL copyName(const char* name, LPSTR buffer, LPDWORD size, bool countNul, DWORD tooSmallError)
{
    // For "ada" `needed` is 4. Success then sets *size to 4 with `countNul` and to 3 without it.
    // `size` itself must not be null; the callers check that.
    DWORD needed = static_cast<DWORD>(std::strlen(name)) + 1;
    // A null buffer with *size 0 asks for the size. As `needed` is at least 1, such a call ends in
    // the too-small branch and never reaches the memcpy.
    if (buffer == nullptr && *size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*size < needed) {
        *size = needed;
        SetLastError(tooSmallError);
        return FALSE;
    }
    std::memcpy(buffer, name, needed);
    *size = countNul ? needed : needed - 1;
    return TRUE;
}

} // namespace

extern "C" {

DWORD GetTickCount(void)
{
    // CLOCK_BOOTTIME goes on counting while the system is suspended. The cast keeps the low 32
    // bits, so the count returns to 0 after about 49.7 days; callers should compare ticks by
    // unsigned subtraction.
    return static_cast<DWORD>(clockNanoseconds(CLOCK_BOOTTIME) / 1000000u);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One count is one nanosecond, so a second is 1000000000 counts. The monotonic clock does not
    // jump when the wall clock is set.
    count->QuadPart = static_cast<LONGLONG>(clockNanoseconds(CLOCK_MONOTONIC));
    return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info)
{
    if (info == nullptr)
        return;
    std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = kProcessorAmdX8664;
#elif defined(__i386__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->dwProcessorType = 586;  // PROCESSOR_INTEL_PENTIUM
#elif defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    info->dwPageSize = static_cast<DWORD>(pageSize());
    // mmap can place a mapping on any page boundary, so the granularity is the page size.
    info->dwAllocationGranularity = info->dwPageSize;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kMinApplicationAddress);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kMaxApplicationAddress);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwNumberOfProcessors = online > 0 ? static_cast<DWORD>(online) : 1;

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        // The mask has one bit for each bit of DWORD_PTR, so processors beyond that width are left
        // out. A process allowed on processors 0 and 2 gets mask 5. The processor count above
        // comes from the online processors instead, so the two can differ.
        for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
            if (CPU_ISSET(cpu, &cpus))
                info->dwActiveProcessorMask |= DWORD_PTR{1} << cpu;
        }
    }
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
    // terminated even if it was cut short.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        win32::setLastErrorFromErrno();
        return FALSE;
    }
    // Only the first label is kept, cut to the Windows length limit and put in upper case:
    // "build7.example.org" becomes "BUILD7". Without a dot strcspn gives the full length and the
    // write merely replaces the NUL.
    host[std::strcspn(host, ".")] = '\0';
    host[MAX_COMPUTERNAME_LENGTH] = '\0';
    for (char* p = host; *p != '\0'; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return copyName(host, buffer, size, false, ERROR_BUFFER_OVERFLOW);
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size)
{
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The strings of `entry` lie in this buffer, so it must live until copyName has copied the
    // name.
    std::vector<char> scratch;
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small, so the size grows fourfold from 1024 to 1048576, six
    // tries at most. Any other outcome ends the loop, and `found` then tells whether there is an
    // entry.
    for (size_t len = 1024; len <= kMaxPasswdBuffer; len *= 4) {
        try {
            scratch.resize(len);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        int rc = getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found);
        if (rc != ERANGE)
            break;
    }
    if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    return copyName(found->pw_name, buffer, size, true, ERROR_INSUFFICIENT_BUFFER);
}

void GlobalMemoryStatus(LPMEMORYSTATUS status)
{
    if (status == nullptr)
        return;
    std::memset(status, 0, sizeof *status);
    status->dwLength = sizeof *status;

    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        // sysinfo counts in units of mem_unit bytes. Holding the unit in 64 bits widens the
        // products below, and a unit of 0 is taken as 1.
        uint64_t unit = si.mem_unit != 0 ? si.mem_unit : 1;
        uint64_t totalPhys = si.totalram * unit;
        uint64_t availPhys = meminfoBytes("MemAvailable");
        // The fallback serves when the MemAvailable line is missing or exceeds the total. A larger
        // value would make the unsigned subtraction for the memory load wrap around.
        if (availPhys == 0 || availPhys > totalPhys)
            availPhys = (si.freeram + si.bufferram) * unit;
        status->dwTotalPhys = totalPhys;
        status->dwAvailPhys = availPhys;
        // The page file figures are physical memory plus swap, not swap alone.
        status->dwTotalPageFile = totalPhys + si.totalswap * unit;
        status->dwAvailPageFile = availPhys + si.freeswap * unit;
        if (totalPhys != 0)
            status->dwMemoryLoad = static_cast<DWORD>((totalPhys - availPhys) * 100 / totalPhys);
    }
    // Both end addresses are usable, hence the 1 added.
    uint64_t totalVirtual = kMaxApplicationAddress - kMinApplicationAddress + 1;
    uint64_t used = processVirtualBytes();
    status->dwTotalVirtual = totalVirtual;
    // The clamp keeps the unsigned difference from wrapping if the mapped size reaches the whole
    // range.
    status->dwAvailVirtual = used < totalVirtual ? totalVirtual - used : 0;
}

HANDLE GetProcessHeap(void)
{
    return &processHeap;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info)
{
    // The caller must fill in the size field before the call; a structure of another size is
    // refused and left untouched.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    utsname uts{};
    if (uname(&uts) != 0) {
        win32::setLastErrorFromErrno();
        return FALSE;
    }
    // Parts that the release text lacks stay 0: "6.1.9-generic" gives 6, 1 and 9, while "6.1-rc3"
    // gives 6, 1 and 0.
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(uts.release, "%u.%u.%u", &major, &minor, &patch);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = patch;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", uts.version);
    return TRUE;
}

DWORD GetLogicalDriveStringsA(DWORD length, LPSTR buffer)
{
    // The length is tested before the pointer, so a length of 0 with a null buffer works as a size
    // query. That answer, 3, counts the closing NUL; the 2 returned on success does not.
    if (length < kDriveStringsSize)
        return kDriveStringsSize;
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(buffer, kDriveStrings, kDriveStringsSize);
    return kDriveStringsSize - 1;
}

UINT SetErrorMode(UINT mode)
{
    // The exchange is one atomic step, so of two threads setting a mode at once each gets the
    // value it really replaced. The first call returns 0.
    return errorMode.exchange(mode);
}

} // extern "C"
