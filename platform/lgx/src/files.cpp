// Token-file I/O over stdio, and the steps of an atomic file replacement
// (write a temporary beside the file, sync it, rename it over the file, sync
// the folder).
#include "lgx.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// An lgx_file is the stdio stream itself; the type only keeps callers from
// mixing it with other streams.
namespace {

std::FILE* stream(lgx_file* file)
{
    return reinterpret_cast<std::FILE*>(file);
}

// Token files hold key material: created private to the owner, and not
// inherited by child processes.
constexpr mode_t kNewFileMode = S_IRUSR | S_IWUSR;

// The stdio mode of an lgx mode, or null (EINVAL) for neither.
const char* stdioModeOf(int mode)
{
    switch (mode) {
    case LGX_IOCSF_READ:
        return "rb";
    case LGX_IOCSF_WRITE:
        return "wb";
    default:
        errno = EINVAL;
        return nullptr;
    }
}

// The stream on descriptor `fd`, which it then owns; null (fd closed,
// errno kept) when it cannot be made.
lgx_file* streamOn(int fd, const char* stdioMode)
{
    std::FILE* fp = ::fdopen(fd, stdioMode);
    if (fp == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    return reinterpret_cast<lgx_file*>(fp);
}

} // namespace

extern "C" {

lgx_file* lgx_iocsfopen(const char* path, int mode)
{
    if (path == nullptr)
        return nullptr;
    const char* stdioMode = stdioModeOf(mode);
    if (stdioMode == nullptr)
        return nullptr;
    const int flags = mode == LGX_IOCSF_READ ? O_RDONLY | O_CLOEXEC
                                             : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = ::open(path, flags, kNewFileMode);
    return fd < 0 ? nullptr : streamOn(fd, stdioMode);
}

lgx_file* lgx_iocsfdopen(int fd, int mode)
{
    const char* stdioMode = stdioModeOf(mode);
    if (stdioMode == nullptr)
        return nullptr;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? nullptr : streamOn(copy, stdioMode);
}

int lgx_iocsfread(void* buffer, size_t item_size, size_t item_count, lgx_file* file)
{
    if (buffer == nullptr || file == nullptr || item_count > INT_MAX)
        return -1;
    return static_cast<int>(std::fread(buffer, item_size, item_count, stream(file)));
}

int lgx_iocsfwrite(const void* buffer, size_t item_size, size_t item_count, lgx_file* file)
{
    if (buffer == nullptr || file == nullptr || item_count > INT_MAX)
        return -1;
    return static_cast<int>(std::fwrite(buffer, item_size, item_count, stream(file)));
}

int lgx_iocsffileno(lgx_file* file)
{
    return file == nullptr ? -1 : ::fileno(stream(file));
}

int lgx_iocsfsync(lgx_file* file)
{
    if (file == nullptr)
        return -1;
    if (std::fflush(stream(file)) != 0)
        return -1;
    return ::fsync(::fileno(stream(file))) == 0 ? 0 : -1;
}

int lgx_iocsfclose(lgx_file* file)
{
    if (file == nullptr)
        return -1;
    return std::fclose(stream(file)) == 0 ? 0 : -1;
}

int lgx_rename(const char* from, const char* to)
{
    if (from == nullptr || to == nullptr)
        return -1;
    return std::rename(from, to) == 0 ? 0 : -1;
}

int lgx_syncdir(const char* folder)
{
    if (folder == nullptr)
        return -1;
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? 0 : -1;
}

} // extern "C"
