// The token's log (see the header).
#include "tndpkcs11_log.h"

#include "tndpkcs11_lock.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Formats one UTC-stamped line in a fixed buffer and appends it to the folder's log, opening and
// closing the file on each call; failures are dropped silently.
void TNDCKITokenLog(const char* folder, const char* message)
{
    if (folder == nullptr || message == nullptr)
        return;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    char when[32] = "-";
    if (::gmtime_r(&now, &utc) != nullptr)
        (void)std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    char line[512];
    int len = std::snprintf(line, sizeof line, "%s pid %ld: %s\n", when,
                            static_cast<long>(::getpid()), message);
    if (len <= 0)
        return;
    // snprintf returns the uncut length: for 600, len becomes 511 and the newline replaces the
    // last kept character, line[510], so a cut message still ends its line.
    if (static_cast<size_t>(len) >= sizeof line) {
        len = static_cast<int>(sizeof line) - 1;
        line[len - 1] = '\n';
    }
    int fd = TNDCKIOpenFolderFile(folder, TNDCKI_LOG_FILE_NAME, O_WRONLY | O_APPEND);
    if (fd < 0)
        return;
    // One write: appended whole beside other processes' lines.
    (void)!::write(fd, line, static_cast<size_t>(len));
    (void)::close(fd);
}
