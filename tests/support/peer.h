// A peer on loopback for tests that need a real server or proxy: a shell
// command (openssl s_server, a python script, tinyproxy) started in a
// folder of its own process group, ready once its port accepts, killed
// with the object.
#ifndef QEL_TESTS_PEER_H
#define QEL_TESTS_PEER_H

#include <sys/types.h>

#include <string>

namespace qeltest {

// A port on 127.0.0.1 that nothing listened on when asked.
int free_loopback_port();
// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(int port);

class LoopbackPeer {
public:
    LoopbackPeer() = default;
    ~LoopbackPeer() { stop(); }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    // Runs `command` with sh in `folder`, every "PORT" in it replaced by
    // the port (the one given, else a free one), and waits until the port
    // accepts a connection.  False when the command ended first or the
    // port never accepted within a minute; a peer still running then is
    // stopped.
    bool start(const std::string &folder, const std::string &command, int port = 0);
    // Kills the peer's process group and reaps it; the port is kept, so
    // that start(folder, command, port()) runs a new peer on it.
    void stop();
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace qeltest

#endif  // QEL_TESTS_PEER_H
