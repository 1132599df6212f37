#include "child.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace qeltest {

namespace {

// Forks `body`, collects what it writes, and tells how it ended; with a
// bound of at least 0 ms, a child that has not ended by then is killed and
// answers "no answer".
std::string run_child(const std::function<std::string()> &body, long long bound_ms) {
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
        WriteAll(fds[1], body());
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    std::string out;
    bool ended = false;
    for (;;) {
        int wait_ms = -1;
        if (bound_ms >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
        }
        struct pollfd ready {fds[0], POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            ended = true;
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return "no answer";
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "child did not finish (killed by signal " + std::to_string(WTERMSIG(status)) + "): " + out;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child did not finish (exit status " + std::to_string(WEXITSTATUS(status)) + "): " + out;
    return out;
}

}  // namespace

std::string run_in_child(const std::function<std::string()> &body) { return run_child(body, -1); }

std::string run_in_child_within(std::chrono::milliseconds bound, const std::function<std::string()> &body) {
    return run_child(body, std::max<long long>(bound.count(), 0));
}

bool drop_root_privileges() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');  // the name may hold blanks and parentheses
    return end != std::string::npos && line.compare(end, 3, ") S") == 0;
}

std::string ReadWithin(int fd, int ms, size_t want) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, want - out.size()));
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

void WriteAll(int fd, const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

Pipe::Pipe() {
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
}

Pipe::~Pipe() {
    closeRead();
    closeWrite();
}

void Pipe::closeEnd(int *fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

}  // namespace qeltest
