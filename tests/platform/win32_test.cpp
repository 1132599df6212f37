/*
 * Checks Win32 calls for time, system information and registry performance data, largely against
 * what the system reports by another route: /proc/uptime, uname, sysconf and the id command. Calls
 * that fill a buffer are tried with sizes too short and sizes that fit, and the tests look at the
 * result, the length handed back and, in places, whether the buffer was touched. No fixture ties
 * the tests together; two small helpers run a command and search binary data.
 */
#include "win32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the command through the shell and returns its standard output without the trailing line
// ends. A failed popen gives an empty string, just like a command that prints nothing, so the
// caller has to check for empty.
std::string commandOutput(const char* command)
{
    std::string out;
    if (std::FILE* p = popen(command, "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(Win32TimeTest, TickCountIsMillisecondsSinceBoot)
{
    DWORD first = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DWORD second = GetTickCount();
    // Unsigned subtraction works modulo 2^32: from 0xFFFFFFF0 to 0x0000000E it gives 30, although
    // the counter passed zero between.
    DWORD elapsed = second - first; // wrap-safe
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 5000u);

    // Against the kernel's own uptime, modulo the 32-bit wrap.
    double uptime = 0;
    std::FILE* fp = std::fopen("/proc/uptime", "r");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(std::fscanf(fp, "%lf", &uptime), 1);
    std::fclose(fp);
    // Goes through uint64_t because converting a double too large for DWORD is undefined. The
    // second cast keeps the low 32 bits: 5,000,000 seconds are 5,000,000,000 ms, which become
    // 705,032,704.
    auto expected = static_cast<DWORD>(static_cast<uint64_t>(uptime * 1000));
    // Read as signed, the difference is small whether the ticks lead or lag, also when only one of
    // the two values has wrapped.
    auto drift = static_cast<int32_t>(GetTickCount() - expected);
    EXPECT_LT(std::abs(drift), 2000) << "ticks " << GetTickCount() << " uptime " << uptime;
}

TEST(Win32TimeTest, PerformanceCounterAdvancesInNanoseconds)
{
    LARGE_INTEGER before{}, after{};
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    LONGLONG elapsed = after.QuadPart - before.QuadPart;
    // The raw count is compared without asking for a frequency, so this holds only while one count
    // is one nanosecond: 20 ms are 20,000,000.
    EXPECT_GE(elapsed, 20'000'000);
    EXPECT_LT(elapsed, 5'000'000'000);

    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Win32InfoTest, ComputerNameFollowsTheBufferSizeProtocol)
{
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    // The expected name is the host name up to its first dot, cut to the Windows limit and
    // upper-cased: "build-07.lan" gives "BUILD-07". Without a dot, strcspn returns the whole
    // length.
    std::string expected(uts.nodename, std::strcspn(uts.nodename, "."));
    expected = expected.substr(0, MAX_COMPUTERNAME_LENGTH);
    for (char& c : expected)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto len = static_cast<DWORD>(expected.size());

    struct Case {
        // The size counts the NUL: for a name of 8 characters, 8 is refused and 9 is the smallest
        // that fits.
        DWORD size;
        bool ok;
    } cases[] = {{0, false}, {len, false}, {len + 1, true}, {MAX_COMPUTERNAME_LENGTH + 1, true}};
    for (const Case& c : cases) {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        DWORD size = c.size;
        // Cleared each round, so that an error left by the previous case cannot satisfy the check
        // below.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetComputerNameA(buffer, &size), c.ok ? TRUE : FALSE) << "size " << c.size;
        if (c.ok) {
            EXPECT_EQ(size, len) << "length without the NUL";
            EXPECT_EQ(std::string(buffer), expected);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
            EXPECT_EQ(size, len + 1) << "size needed, NUL included";
            EXPECT_EQ(buffer[0], 'x') << "nothing written";
        }
    }
    EXPECT_FALSE(GetComputerNameA(nullptr, nullptr));
}

TEST(Win32InfoTest, UserNameFollowsTheBufferSizeProtocol)
{
    const std::string expected = commandOutput("id -un");
    ASSERT_FALSE(expected.empty());
    const auto len = static_cast<DWORD>(expected.size());

    char buffer[300];
    // Unlike the computer name, the user name's length includes the NUL on success as well as on
    // failure, so both checks expect len + 1.
    DWORD size = len; // one short: no room for the NUL
    EXPECT_FALSE(GetUserNameA(buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, len + 1);

    size = sizeof buffer;
    ASSERT_TRUE(GetUserNameA(buffer, &size));
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(size, len + 1) << "length with the NUL";
}

TEST(Win32InfoTest, VersionSystemAndMemory)
{
    OSVERSIONINFOA version{};
    // A size that does not match the structure has to be refused before the real query is tried.
    version.dwOSVersionInfoSize = sizeof version - 1;
    EXPECT_FALSE(GetVersionExA(&version));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_TRUE(GetVersionExA(&version));
    utsname uts{};
    ASSERT_EQ(uname(&uts), 0);
    // The closing dot keeps 5.1 from matching a release such as 5.15.0, and rfind from position 0
    // accepts a match only at the start.
    std::string release = std::to_string(version.dwMajorVersion) + "." +
                          std::to_string(version.dwMinorVersion) + ".";
    EXPECT_EQ(std::string(uts.release).rfind(release, 0), 0u) << uts.release;
    EXPECT_EQ(version.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));

    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_NE(info.dwActiveProcessorMask, 0u);
    EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);

    MEMORYSTATUS memory{};
    // Here the caller's length is not checked, as it is for the version: the call overwrites it
    // with the structure's size.
    memory.dwLength = 32;
    GlobalMemoryStatus(&memory);
    EXPECT_EQ(memory.dwLength, static_cast<DWORD>(sizeof memory));
    EXPECT_EQ(memory.dwTotalPhys,
              static_cast<SIZE_T>(sysconf(_SC_PHYS_PAGES)) * static_cast<SIZE_T>(sysconf(_SC_PAGESIZE)));
    EXPECT_GT(memory.dwAvailPhys, 0u);
    EXPECT_LE(memory.dwAvailPhys, memory.dwTotalPhys);
    EXPECT_GE(memory.dwTotalPageFile, memory.dwTotalPhys);
    EXPECT_LE(memory.dwMemoryLoad, 100u);
    EXPECT_LT(memory.dwAvailVirtual, memory.dwTotalVirtual);

    EXPECT_NE(GetProcessHeap(), nullptr);
    EXPECT_EQ(GetProcessHeap(), GetProcessHeap());
}

TEST(Win32InfoTest, DriveStringsAndErrorMode)
{
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    // The list is "/", its NUL and one more NUL to end the list: 3 bytes needed. Success returns
    // 2, leaving out the final NUL.
    EXPECT_EQ(GetLogicalDriveStringsA(0, nullptr), 3u) << "size needed";
    EXPECT_EQ(GetLogicalDriveStringsA(2, buffer), 3u);
    EXPECT_EQ(buffer[0], 'x') << "nothing written to a short buffer";
    EXPECT_EQ(GetLogicalDriveStringsA(sizeof buffer, buffer), 2u);
    EXPECT_EQ(std::memcmp(buffer, "/\0\0", 3), 0);

    // Each call returns the mode it replaces, so the second one both reads back the mode just set
    // and restores the earlier one.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
    EXPECT_EQ(SetErrorMode(previous), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}

// Builds the string with an explicit length, so NUL bytes inside the binary data do not end the
// search. len must not exceed data.size().
bool contains(const std::vector<BYTE>& data, size_t len, const char* text)
{
    std::string haystack(reinterpret_cast<const char*>(data.data()), len);
    return haystack.find(text) != std::string::npos;
}

TEST(Win32RegistryTest, PerformanceDataGrowsWithMoreData)
{
    const char* counters = "2 4 86 230 232 234 236 238 260 330 502 700 1300";
    // Far too small on purpose, to get ERROR_MORE_DATA along with a partly filled buffer.
    std::vector<BYTE> buffer(16, 0);
    DWORD len = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    LONG rc = RegQueryValueExA(HKEY_PERFORMANCE_DATA, counters, nullptr, &type, buffer.data(), &len);
    ASSERT_EQ(rc, ERROR_MORE_DATA);
    EXPECT_GT(len, buffer.size()) << "the length the data had";
    EXPECT_NE(std::vector<BYTE>(16, 0), buffer) << "the short buffer holds the first bytes";

    // The usual caller's loop: grow and ask again until it fits.
    int rounds = 0;
    // The buffer grows by a fixed step, since the data may have changed size by the next query.
    // The round limit ends the loop at 16 + 100 * 8192 bytes, and the assertion after it then
    // fails.
    while (rc == ERROR_MORE_DATA && rounds++ < 100) {
        buffer.resize(buffer.size() + 8192);
        // Set again each round, because the call replaces the buffer size with a data length.
        len = static_cast<DWORD>(buffer.size());
        rc = RegQueryValueExA(HKEY_PERFORMANCE_DATA, counters, nullptr, &type, buffer.data(), &len);
    }
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_LE(len, buffer.size());
    EXPECT_TRUE(contains(buffer, len, "MemTotal:")) << "memory counters";
    EXPECT_TRUE(contains(buffer, len, "cpu ")) << "processor counters";

    // Seed material: every query is fresh.
    std::vector<BYTE> again(buffer.size() + 8192);
    DWORD againLen = static_cast<DWORD>(again.size());
    ASSERT_EQ(RegQueryValueExA(HKEY_PERFORMANCE_DATA, counters, nullptr, nullptr, again.data(), &againLen),
              ERROR_SUCCESS);
    // Either a different length or different bytes will do. The lengths are compared first, so
    // memcmp runs only when both buffers hold len bytes.
    EXPECT_FALSE(againLen == len && std::memcmp(again.data(), buffer.data(), len) == 0);

    // With no data buffer the call only measures: it succeeds and gives a length, not
    // ERROR_MORE_DATA.
    DWORD measured = 0;
    EXPECT_EQ(RegQueryValueExA(HKEY_PERFORMANCE_DATA, counters, nullptr, nullptr, nullptr, &measured),
              ERROR_SUCCESS);
    EXPECT_GT(measured, 0u);
    EXPECT_EQ(RegCloseKey(HKEY_PERFORMANCE_DATA), ERROR_SUCCESS);
}

TEST(Win32RegistryTest, RefusedQueries)
{
    // The cast through LONG makes the value negative, so with 64-bit pointers it is sign-extended
    // to 0xFFFFFFFF80000002.
    const HKEY localMachine = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002)));
    BYTE data[16];
    DWORD len = sizeof data;
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExA(localMachine, "x", nullptr, nullptr, data, &len), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(HKEY_PERFORMANCE_DATA, "x", &reserved, nullptr, data, &len),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(HKEY_PERFORMANCE_DATA, "x", nullptr, nullptr, data, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(localMachine), ERROR_INVALID_HANDLE);
}

} // namespace
