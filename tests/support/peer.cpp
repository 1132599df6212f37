#include "peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace qeltest {

namespace {

// How long a peer may take to become ready on a machine loaded by builds
// (a python interpreter behind a version manager's shim has taken over a
// minute to start).
constexpr auto kReadyWait = std::chrono::minutes(3);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Starts of a peer whose port another process took before it bound it.
constexpr int kPortAttempts = 8;
// Octets of the peer's output shown in a failure.
constexpr size_t kShownOctets = 4000;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The contents of a memory file from `from` on.
std::string read_from(int fd, size_t from) {
    std::string text;
    if (fd < 0) return text;
    char buffer[4096];
    for (off_t at = static_cast<off_t>(from);;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

std::string tail(const std::string &text) {
    return text.size() <= kShownOctets ? text : "..." + text.substr(text.size() - kShownOctets);
}

// The port a line tells: the number ending it, or 0.
int told_port(const std::string &line) {
    size_t begin = line.size();
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
    if (begin == line.size() || line.size() - begin > 5) return 0;
    const int port = std::stoi(line.substr(begin));
    return port < 65536 ? port : 0;
}

void chomp(std::string *line) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The inodes of the sockets listening on `port`, over IPv4 and IPv6.
std::vector<std::string> listening_sockets(int port) {
    std::vector<std::string> inodes;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    return inodes;
}

// What the descriptors in an fd folder of /proc link to.
std::vector<std::string> fd_targets(const std::string &fd_folder) {
    std::vector<std::string> targets;
    DIR *fds = opendir(fd_folder.c_str());
    if (!fds) return targets;
    while (const dirent *fd = readdir(fds)) {
        char target[64];
        const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
        if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(fds);
    return targets;
}

// The sockets without those this process holds too: a peer's process
// holds this process's sockets from its fork until it closes them.
std::vector<std::string> not_held_here(std::vector<std::string> sockets) {
    for (const std::string &held : fd_targets("/proc/self/fd"))
        sockets.erase(std::remove(sockets.begin(), sockets.end(), held), sockets.end());
    return sockets;
}

// Whether a process of the group holds one of the sockets.
bool group_holds(pid_t group, const std::vector<std::string> &sockets) {
    if (sockets.empty()) return false;
    bool holds = false;
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    while (const dirent *entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        std::ifstream in(folder + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const size_t name_end = stat.rfind(')');  // the name may hold anything
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        long parent = 0, its_group = 0;
        fields >> state >> parent >> its_group;
        if (its_group != group) continue;
        for (const std::string &target : fd_targets(folder + "/fd"))
            holds = holds || std::find(sockets.begin(), sockets.end(), target) != sockets.end();
        if (holds) break;
    }
    closedir(proc);
    return holds;
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0;
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

std::string with_port(std::string text, int port) {
    const std::string number = std::to_string(port);
    for (size_t at = 0; (at = text.find("PORT", at)) != std::string::npos; at += number.size())
        text.replace(at, 4, number);
    return text;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

LoopbackPeer::~LoopbackPeer() {
    stop();
    release();
}

bool LoopbackPeer::start(const std::string &folder, const std::string &command) {
    if (command.find("PORT") != std::string::npos) return attempts(folder, command, 0, {});
    stop();
    release();
    port_ = 0;
    if (!launch(folder, command)) return false;
    switch (wait_ready(true)) {
    case Outcome::Ready:
        return true;
    case Outcome::Ended:
        fail(command, "ended (" + exit_status_ + ") before it told its port");
        break;
    case Outcome::TimedOut:
        fail(command, "did not tell its port within three minutes");
        break;
    }
    stop();
    return false;
}

bool LoopbackPeer::start(const std::string &folder, const std::string &command, const BeforeStart &before) {
    return attempts(folder, command, 0, before);
}

bool LoopbackPeer::start(const std::string &folder, const std::string &command, int port) {
    return port == 0 ? start(folder, command) : attempts(folder, command, port, {});
}

bool LoopbackPeer::attempts(const std::string &folder, const std::string &command, int port,
                            const BeforeStart &before) {
    for (int attempt = 1;; ++attempt) {
        stop();
        release();
        port_ = port ? port : free_loopback_port();
        if (port_ == 0) {
            fail(command, "found no free port");
            return false;
        }
        if (before) before(port_);
        const std::string line = with_port(command, port_);
        const std::string number = std::to_string(port_);
        if (!launch(folder, line)) return false;
        switch (wait_ready(false)) {
        case Outcome::Ready:
            return true;
        case Outcome::Ended:
            if (port == 0 && attempt < kPortAttempts && port_taken()) continue;
            fail(line, "ended (" + exit_status_ + ") before port " + number + " accepted");
            break;
        case Outcome::TimedOut:
            fail(line, "did not listen on port " + number + " within three minutes");
            break;
        }
        stop();
        return false;
    }
}

bool LoopbackPeer::launch(const std::string &folder, const std::string &line) {
    failure_.clear();
    out_ = memfd_create("peer-output", MFD_CLOEXEC);
    err_ = memfd_create("peer-errors", MFD_CLOEXEC);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int guard[2] = {-1, -1};
    if (out_ < 0 || err_ < 0 || null < 0 || pipe2(guard, O_CLOEXEC) != 0) {
        if (null >= 0) close(null);
        fail(line, std::string("could not be started: ") + std::strerror(errno));
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe in the child of a threaded process.
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(signal, &default_action, nullptr);
        dup2(null, 0);
        dup2(out_, 1);
        dup2(err_, 2);
        // Nothing of this process's (sockets, other peers' guard pipes)
        // may live on in the peer.
        close_range(3, ~0U, 0);
        if (chdir(folder.c_str()) != 0) {
            static const char message[] = "cannot enter the peer's folder\n";
            (void)!write(2, message, sizeof message - 1);
            _exit(127);
        }
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(null);
    if (pid < 0) {
        close_fd(&guard[0]);
        close_fd(&guard[1]);
        fail(line, "could not be started: fork failed");
        return false;
    }
    setpgid(pid, pid);  // also from here, so that the group exists at once
    pid_ = pid;
    exited_ = false;
    // The guard holds the read end of a pipe whose write end only this
    // process holds: its end, by any means, ends the peer's group.  The
    // guard leaves this process's group, which a test runner may kill.
    const pid_t guard_pid = fork();
    if (guard_pid == 0) {
        setpgid(0, 0);
        dup2(guard[0], 0);
        close_range(1, ~0U, 0);
        char octet;
        for (;;) {
            const ssize_t n = read(0, &octet, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        kill(-pid, SIGKILL);
        _exit(0);
    }
    close_fd(&guard[0]);
    if (guard_pid < 0) {
        close_fd(&guard[1]);
        stop();
        fail(line, "could not be started: fork of its guard failed");
        return false;
    }
    guard_ = guard_pid;
    guard_pipe_ = guard[1];
    return true;
}

LoopbackPeer::Outcome LoopbackPeer::wait_ready(bool told) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    for (;;) {
        // Whatever accepts once the peer has ended is not the peer.
        if (ended()) return Outcome::Ended;
        if (told) {
            const std::string text = read_from(out_, 0);
            for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
                std::string line = text.substr(begin, end - begin);
                chomp(&line);
                if (const int port = told_port(line)) {
                    port_ = port;
                    taken_ = end + 1;
                    return Outcome::Ready;
                }
            }
        } else if (group_holds(pid_, not_held_here(listening_sockets(port_)))) {
            // Not just any listener: another process (this one included)
            // may have taken the port, and the peer not yet found out.
            return Outcome::Ready;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Outcome::TimedOut;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool LoopbackPeer::port_taken() const {
    // The peer says so ("Address already in use", "address is in use"),
    // or the port is bound now by someone else.
    std::string said = errors() + output();
    for (char &c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (said.find("in use") != std::string::npos) return true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port_);
    const bool taken = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

bool LoopbackPeer::ended() {
    if (pid_ <= 0 || exited_) return true;
    // Looked at without reaping: until stop() the peer's number, and so
    // its group's, cannot be given to another process.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
        return false;
    exited_ = true;
    exit_status_ = info.si_code == CLD_EXITED ? "exit status " + std::to_string(info.si_status)
                                               : "signal " + std::to_string(info.si_status);
    return true;
}

void LoopbackPeer::stop() {
    // The guard first, so that it cannot kill a group whose number was
    // given again after the peer was reaped.
    if (guard_ > 0) {
        kill(guard_, SIGKILL);
        reap(guard_);
        guard_ = -1;
    }
    close_fd(&guard_pipe_);
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(pid_);
    pid_ = -1;
}

void LoopbackPeer::release() {
    close_fd(&out_);
    close_fd(&err_);
    taken_ = 0;
    exited_ = false;
    exit_status_.clear();
}

void LoopbackPeer::fail(const std::string &command, const std::string &why) {
    failure_ = "the peer `" + command + "` " + why;
    const std::string said = errors();
    if (!said.empty()) failure_ += "; its error output:\n" + tail(said);
    const std::string out = output();
    if (!out.empty()) failure_ += "\nits output:\n" + tail(out);
}

std::string LoopbackPeer::output() const { return read_from(out_, 0); }

std::string LoopbackPeer::errors() const { return read_from(err_, 0); }

bool LoopbackPeer::read_line(std::string *line, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const bool gone = ended();
        const std::string text = read_from(out_, taken_);
        const size_t end = text.find('\n');
        if (end != std::string::npos) {
            *line = text.substr(0, end);
            taken_ += end + 1;
            chomp(line);
            return true;
        }
        if (gone) {
            taken_ += text.size();
            *line = text;
            return !text.empty();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace qeltest
