/*
 * Runs a child program with its standard input and output on two pipes and speaks to it in lines.
 * The constructor forks and execs; send writes to the child, while fill alone reads from it and
 * appends to buffer_, where line_ready and read_line look for whole lines. A child must be reaped
 * through wait, which the destructor does after killing it.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char **environ;

namespace qeltest {

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    // Everything the child needs is made before the fork.
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    // Keyed by name, so an entry here replaces the inherited one: "A=1" in environ and "A=2" in
    // env leave only "A=2".
    for (const std::string &entry : env) vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> envStrings;
    for (const auto &v : vars) envStrings.push_back(v.second);
    std::vector<char *> envp, args;
    // These pointers reach into envStrings, which must not grow or go away before execve.
    for (std::string &s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = argv;
    for (std::string &s : argStrings) args.push_back(&s[0]);
    args.push_back(nullptr);

    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of other programs started later, where a stray write end
    // would hold back the end of input. The dup2 copies on 0 and 1 lose the flag and survive the
    // exec.
    if (argv.empty() || ::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (pid < 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return;
    }
    // Set once the fork worked: a failed exec still counts as started and shows as exit status
    // 127.
    pid_ = pid;
    in_ = toChild[1];
    out_ = fromChild[0];
}

Process::~Process() {
    if (pid_ > 0) {
        kill9();
        (void)wait();
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

bool Process::send(const std::string &line) {
    if (in_ < 0) return false;
    const std::string data = line + "\n";
    size_t sent = 0;
    // A process that has gone must not end this one with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    while (sent < data.size()) {
        const ssize_t n = ::write(in_, data.data() + sent, data.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    return sent == data.size();
}

void Process::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

bool Process::fill(int timeout_ms) {
    if (eof_ || out_ < 0) return false;
    struct pollfd p {out_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
        // Text after the last line feed stays in buffer_ and is never returned as a line.
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

bool Process::line_ready(int timeout_ms) {
    // Fixed once, so output without a line feed can't prolong the wait: of 100 ms, a chunk after
    // 60 leaves 40.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buffer_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0 || !fill(static_cast<int>(left.count()))) return false;
    }
    return true;
}

bool Process::read_line(std::string *line, int timeout_ms) {
    if (!line_ready(timeout_ms)) return false;
    const size_t end = buffer_.find('\n');
    *line = buffer_.substr(0, end);
    // Later lines of the same chunk stay: "a\nb\n" gives "a" and keeps "b\n".
    buffer_.erase(0, end + 1);
    return true;
}

std::string Process::ask(const std::string &line, int timeout_ms) {
    std::string answer;
    if (!send(line) || !read_line(&answer, timeout_ms)) return "";
    return answer;
}

void Process::kill9() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Process::wait() {
    if (pid_ <= 0) return status_;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    // Stops kill9 from signalling a reused number, and lets a second wait return the kept status.
    pid_ = -1;
    return status_;
}

}  // namespace qeltest
