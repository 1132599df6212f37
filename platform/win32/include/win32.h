/*
 * liborvwin32: the kernel32 and advapi32 calls the security services make,
 * over POSIX, with their Windows names, types and error codes.
 *
 * Failing calls set the calling thread's last-error value (GetLastError),
 * which Windows Sockets shares (WSAGetLastError, win32sock.h).
 */
#ifndef WIN32_H
#define WIN32_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define W32_API __attribute__((visibility("default")))
#else
#define W32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef size_t SIZE_T;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef char CHAR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;

#define TRUE 1
#define FALSE 0

#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)(BYTE)(high)) << 8)))
#define LOBYTE(w) ((BYTE)((w) & 0xff))
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xff))

/* Error codes (GetLastError, and the results of the registry calls). */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NONE_MAPPED 1332L

W32_API DWORD GetLastError(void);
W32_API void SetLastError(DWORD error);

/* --- Time --- */

/* Milliseconds since the system started (suspended time included); wraps
   after 49.7 days. */
W32_API DWORD GetTickCount(void);

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

/* A monotonic counter in nanoseconds.  FALSE (ERROR_INVALID_PARAMETER) for
   a null argument. */
W32_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

/* --- System, computer, user, version, drives, memory --- */

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff

typedef struct _SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

/* Fills the processor architecture and count, the page size and the
   process's address range. */
W32_API void GetSystemInfo(LPSYSTEM_INFO info);

#define MAX_COMPUTERNAME_LENGTH 15

/* The host name up to its first dot, at most MAX_COMPUTERNAME_LENGTH
   characters, in upper case.  *size is the buffer's size in characters; on
   success it becomes the name's length without the NUL.  A buffer too small
   for the name and its NUL gives FALSE, ERROR_BUFFER_OVERFLOW and in *size
   the size needed, NUL included. */
W32_API BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

/* The name of the process's effective user.  *size is the buffer's size in
   characters; on success it becomes the name's length with the NUL.  A
   buffer too small gives FALSE, ERROR_INSUFFICIENT_BUFFER and in *size the
   size needed; a user without a name gives FALSE, ERROR_NONE_MAPPED. */
W32_API BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

/* Physical memory, physical memory plus swap ("page file") and the
   process's address space: totals and what is free, in bytes; the load is
   the percentage of physical memory in use.  Sets dwLength. */
W32_API void GlobalMemoryStatus(LPMEMORYSTATUS status);

/* A handle that names the process's heap; never null. */
W32_API HANDLE GetProcessHeap(void);

#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

/* The kernel's release numbers (major, minor, patch as the build number)
   and its version text.  dwOSVersionInfoSize must be
   sizeof(OSVERSIONINFOA), else FALSE with ERROR_INSUFFICIENT_BUFFER. */
W32_API BOOL GetVersionExA(LPOSVERSIONINFOA info);

/* The root strings of the drives, each with its NUL, then one more NUL: the
   file system has the one root "/".  Answers the characters written without
   the last NUL; when `length` is too small, writes nothing and answers the
   size needed.  0 with ERROR_INVALID_PARAMETER for a null buffer of a
   length above 0. */
W32_API DWORD GetLogicalDriveStringsA(DWORD length, LPSTR buffer);

#define SEM_FAILCRITICALERRORS 0x0001

/* Sets the process's error mode and answers the previous one.  The mode is
   kept and answered; POSIX has no error dialogs to switch off. */
W32_API UINT SetErrorMode(UINT mode);

/* --- Registry: the performance data --- */

typedef struct HKEY__* HKEY;
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))

#define REG_BINARY 3

/* Reads the performance data under HKEY_PERFORMANCE_DATA (any value name):
   a fresh block of the system's current counters (clocks, processor,
   memory, disk, network and process statistics).  *data_len is the
   buffer's size in bytes.  When the block fits: ERROR_SUCCESS and *data_len
   its length.  When it does not: ERROR_MORE_DATA, the buffer filled with
   the block's first bytes and *data_len the block's full length; the next
   block may be longer, so callers grow the buffer and ask again.  A null
   `data` only measures (ERROR_SUCCESS).  `type` (may be null) receives
   REG_BINARY.  Other keys give ERROR_INVALID_HANDLE; a non-null `reserved`
   or a null `data_len` ERROR_INVALID_PARAMETER. */
W32_API LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved,
                              LPDWORD type, LPBYTE data, LPDWORD data_len);

/* Closes a key: ERROR_SUCCESS for HKEY_PERFORMANCE_DATA, else
   ERROR_INVALID_HANDLE. */
W32_API LONG RegCloseKey(HKEY key);

#ifdef __cplusplus
}
#endif

#endif /* WIN32_H */
