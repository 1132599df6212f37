// A peer on loopback for tests and benchmarks that need a real server or
// proxy: a shell command (openssl s_server, a python script, nginx,
// tinyproxy, selfserv) run in a folder as a process group of its own, with
// a guard process that kills the group once this process has gone, however
// it ends (an assertion, an abort, SIGKILL from a test runner's timeout).
#ifndef QEL_TESTS_PEER_H
#define QEL_TESTS_PEER_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace qeltest {

// A port on 127.0.0.1 that nothing listened on when asked; 0 on failure.
// Another process may take it before it is used: peers should rather bind
// port 0 and tell their port (LoopbackPeer).
int free_loopback_port();
// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port);
// text with every "PORT" replaced by port.
std::string with_port(std::string text, int port);

class LoopbackPeer {
public:
    // Called with the port before each attempt to start a peer, e.g. to
    // write a configuration that names it.
    using BeforeStart = std::function<void(int port)>;

    LoopbackPeer() = default;
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    // Runs `command` with sh in `folder`, standard input /dev/null, its
    // standard output and error kept here (unless the command sends them
    // elsewhere), and waits until it is ready: up to three minutes, for a
    // loaded machine, and not at all once the peer has ended.
    //  - A command without "PORT" binds a port of its own choosing and
    //    tells it on its standard output: the number ending the first line
    //    that ends in a number ("41711", "ACCEPT 127.0.0.1:41711").  Ready
    //    once it has told it.
    //  - In a command with "PORT" every "PORT" is replaced by a free port.
    //    Ready once a process of the peer's group listens on it (no probe
    //    connection).  A peer that ended first because the port had been
    //    taken meanwhile is started again on another.
    // False when it did not become ready (failure() says why); a peer
    // still running then is stopped.
    bool start(const std::string &folder, const std::string &command);
    // As with "PORT" above, with `before(port)` called before each attempt.
    bool start(const std::string &folder, const std::string &command, const BeforeStart &before);
    // On the port given, PORT replaced by it, in one attempt: to run a peer
    // again on the port of one stopped.  A port of 0 is the first form.
    bool start(const std::string &folder, const std::string &command, int port);

    // Kills the peer's process group and reaps it; the port is kept.
    void stop();

    int port() const { return port_; }
    // Started and not stopped (it may have ended since).
    bool running() const { return pid_ > 0; }
    // True once the peer has ended (or was never started).
    bool ended();
    // Why the last start failed, with the peer's exit status and the end
    // of its error output and output.
    const std::string &failure() const { return failure_; }
    // What the peer wrote so far to its standard output and error.
    std::string output() const;
    std::string errors() const;
    // The next line of its standard output after the lines taken so far
    // (the line that told the port is taken), without the line feed,
    // waiting at most timeout_ms; false at its end or on the timeout.
    bool read_line(std::string *line, int timeout_ms = 180000);

private:
    enum class Outcome { Ready, Ended, TimedOut };
    bool attempts(const std::string &folder, const std::string &command, int port, const BeforeStart &before);
    bool launch(const std::string &folder, const std::string &line);
    Outcome wait_ready(bool told);
    bool port_taken() const;
    void fail(const std::string &command, const std::string &why);
    void release();

    pid_t pid_ = -1;    // the peer, leader of its process group
    pid_t guard_ = -1;  // kills the group when guard_pipe_ reaches its end
    int guard_pipe_ = -1;
    int out_ = -1;  // memory files holding its standard output and error
    int err_ = -1;
    bool exited_ = false;  // ended, not yet reaped: its number stays taken
    std::string exit_status_;
    size_t taken_ = 0;  // octets of its output taken by read_line
    int port_ = 0;
    std::string failure_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_PEER_H
