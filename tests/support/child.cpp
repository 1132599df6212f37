#include "child.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qeltest {

std::string run_in_child(const std::function<std::string()> &body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + sent, out.size() - sent);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "child did not finish (killed by signal " + std::to_string(WTERMSIG(status)) + "): " + out;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child did not finish (exit status " + std::to_string(WEXITSTATUS(status)) + "): " + out;
    return out;
}

bool drop_root_privileges() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

}  // namespace qeltest
