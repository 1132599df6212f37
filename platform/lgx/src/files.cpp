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

} // namespace

extern "C" {

lgx_file* lgx_iocsfopen(const char* path, int mode)
{
    if (path == nullptr)
        return nullptr;
    int flags;
    const char* stdioMode;
    switch (mode) {
    case LGX_IOCSF_READ:
        flags = O_RDONLY | O_CLOEXEC;
        stdioMode = "rb";
        break;
    case LGX_IOCSF_WRITE:
        flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        stdioMode = "wb";
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(path, flags, kNewFileMode);
    if (fd < 0)
        return nullptr;
    std::FILE* fp = ::fdopen(fd, stdioMode);
    if (fp == nullptr) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    return reinterpret_cast<lgx_file*>(fp);
}

lgx_file* lgx_iocsfdopen(int fd, int mode)
{
    const char* stdioMode;
    switch (mode) {
    case LGX_IOCSF_READ:
        stdioMode = "rb";
        break;
    case LGX_IOCSF_WRITE:
        stdioMode = "wb";
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    std::FILE* fp = ::fdopen(copy, stdioMode);
    if (fp == nullptr) {
        int saved = errno;
        ::close(copy);
        errno = saved;
        return nullptr;
    }
    return reinterpret_cast<lgx_file*>(fp);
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
