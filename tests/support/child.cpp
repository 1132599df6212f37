/*
 * Runs test work in forked children and carries their answers back as text over a pipe, with an
 * optional time limit after which the child is killed. On top of that it stages a fork made while
 * another thread stands inside a locked section: ForkWhileInside starts the thread and forks,
 * HoldInSection keeps the thread in place, and the two meet through the atomics of one shared
 * Inside. That state is never reset, so the whole scene plays in a child of its own.
 */
#include "child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace qeltest {

namespace {

// Forks `body`, collects what it writes, and tells how it ended; with a
// bound of at least 0 ms, a child that has not ended by then is killed and
// answers "no answer".
std::string run_child(const std::function<std::string()> &body, long long bound_ms) {
    // The answer's end is the pipe's end of file, which comes once no process holds the write end.
    // The parent therefore closes its copy before reading; otherwise its own descriptor would keep
    // the read waiting.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    // The child leaves through _exit, so that neither the parent's exit handlers nor its buffered
    // output, both inherited by the fork, run a second time.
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
            // Waits are cut to a minute so that the count fits poll's int; a bound of 150000 ms is
            // waited out in three turns of the loop.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
        }
        struct pollfd ready {fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check instead of ending the
        // wait.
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
    // A negative bound would mean no limit to run_child, so it is raised to 0, which answers "no
    // answer" at once.
    return run_child(body, std::max<long long>(bound.count(), 0));
}

bool drop_root_privileges() {
    if (::geteuid() != 0) return true;
    // The user id goes last: once it is given up, the process may no longer change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool ThreadSleeps(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[1024];
    size_t length = 0;
    while (length < sizeof line) {
        const ssize_t got = ::read(fd, line + length, sizeof line - length);
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    // The name may hold blanks and parentheses: the state follows the last ')'.
    size_t end = length;
    while (end > 0 && line[end - 1] != ')') --end;
    // For "42 (a) b) S 1", end stops just past the second ')', so a blank and then the state
    // letter must follow. Anything else, a thread that has gone included, counts as not sleeping.
    return end > 0 && end + 1 < length && line[end] == ' ' && line[end + 1] == 'S';
}

namespace {

// What ForkWhileInside and HoldInSection share, in the child that runs it.
struct Inside {
    std::atomic<bool> held{false};
    std::atomic<bool> fork_begun{false};
    std::atomic<bool> fork_made{false};
    // Set before the fork begins, so HoldInSection has a valid thread id by the time fork_begun is
    // seen.
    std::atomic<pid_t> forker{0};
};

// A function rather than a captured reference, because the fork handlers are plain function
// pointers and can capture nothing.
Inside &inside() {
    static Inside s;
    return s;
}

thread_local bool t_entering = false;

void Pause() {
    const struct timespec brief = {0, 1000000};
    (void)::nanosleep(&brief, nullptr);
}

}  // namespace

void HoldInSection() {
    if (!t_entering) return;
    // Cleared first, so that a second pass through the hook in the same call is not held.
    t_entering = false;
    // The two waits below must stay in this order: the forking thread also sleeps in Pause before
    // its fork, and that sleep must not be taken for waiting on the lock.
    Inside &s = inside();
    s.held.store(true);
    // Nothing here takes a lock of the C library, which the fork takes
    // once its handlers have run.
    while (!s.fork_begun.load()) Pause();
    while (!s.fork_made.load() && !ThreadSleeps(s.forker.load())) Pause();
}

std::string ForkWhileInside(const std::function<void()> &enter, const std::function<std::string()> &in_child,
                            std::chrono::milliseconds bound) {
    // The outer limit is twice the inner one, leaving time for an inner "no answer" to be reported
    // before the outer child is killed.
    return run_in_child_within(bound * 2, [&] {
        Inside &s = inside();
        // Registered after the lock's handlers, at the load of its library,
        // so that its prepare runs before theirs.
        if (::pthread_atfork([] { inside().fork_begun.store(true); }, [] { inside().fork_made.store(true); },
                             nullptr) != 0)
            return std::string("no fork handler");
        std::atomic<bool> returned{false};
        std::thread entering([&] {
            t_entering = true;
            enter();
            t_entering = false;
            returned.store(true);
        });
        while (!s.held.load() && !returned.load()) Pause();
        // Without this check a call that never takes the lock would pass as a fork made inside it.
        if (!s.held.load()) {
            entering.join();
            return std::string("the call did not reach the test hook");
        }
        s.forker.store(static_cast<pid_t>(::gettid()));
        const std::string answered = run_in_child_within(bound, in_child);
        // The thread uses locals of this lambda by reference, and destroying a joinable
        // std::thread ends the process, so it is joined before returning.
        entering.join();
        return answered;
    });
}

std::string ReadWithin(int fd, int ms, size_t want) {
    std::string out;
    // One deadline covers all the reads together, so data that trickles in does not extend the
    // wait; what has arrived by then is returned.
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
        // An error ends the writing silently; the reader sees a shorter text.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

Pipe::Pipe() {
    // After a failure both ends stay -1, which closeEnd passes over.
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
}

Pipe::~Pipe() {
    closeRead();
    closeWrite();
}

// Resetting the descriptor makes a second close harmless: the destructor runs after explicit
// closes, and the number may by then belong to another file.
void Pipe::closeEnd(int *fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

}  // namespace qeltest
