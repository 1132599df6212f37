// The loopback peer helper: a peer that tells its port, a peer started
// again when its port was taken, a peer that ends early reported at once
// with its error output, and no process of a peer left once its owner has
// stopped it, exited without destructors or been killed.
#include "peer.h"
#include "shell.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using qeltest::LoopbackPeer;

// A python peer that listens on the port given as its argument (0: one of
// its own, printed), then prints "ready" and serves nothing.
constexpr const char kListener[] =
    "import socket, sys, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen(4)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "print('ready', flush=True)\n"
    "time.sleep(600)\n";

class Peers : public ::testing::Test {
protected:
    void SetUp() override { qeltest::write_file(dir_.file("listener.py"), std::string(kListener)); }
    qeltest::ScratchDir dir_;
};

// The processes of group `group` that have not ended.
int live_members(pid_t group) {
    int count = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return -1;
    while (const dirent *entry = readdir(proc)) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        long parent = 0, its_group = 0;
        fields >> state >> parent >> its_group;
        if (its_group == group && state != 'Z') ++count;
    }
    closedir(proc);
    return count;
}

// Waits (a loaded machine may take a while) until the group has no live
// member; its count then.
int members_after_waiting(pid_t group) {
    int count = live_members(group);
    for (int i = 0; i < 600 && count != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = live_members(group);
    }
    return count;
}

TEST_F(Peers, APeerTellsItsPortAndItsLaterLines) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.start(dir_.path(), "exec python3 listener.py 0")) << peer.failure();
    ASSERT_GT(peer.port(), 0);
    const int fd = qeltest::connect_loopback(peer.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    std::string line;
    ASSERT_TRUE(peer.read_line(&line));
    EXPECT_EQ(line, "ready");
    EXPECT_FALSE(peer.read_line(&line, 100));  // nothing more yet
    peer.stop();
    EXPECT_LT(qeltest::connect_loopback(peer.port()), 0);
}

TEST_F(Peers, APeerWhosePortWasTakenStartsAgainOnAnother) {
    // Another process takes the first port between its choice and the
    // peer's bind; the peer says so, or (its error output thrown away) the
    // port is found bound.
    for (const char *errors : {"", " 2>/dev/null"}) {
        SCOPED_TRACE(std::string("errors") + errors);
        int taker = -1, taken = 0, calls = 0;
        LoopbackPeer peer;
        const bool started = peer.start(dir_.path(), std::string("exec python3 listener.py PORT") + errors,
                                        [&](int port) {
                                            if (++calls > 1) return;
                                            taken = port;
                                            taker = socket(AF_INET, SOCK_STREAM, 0);
                                            sockaddr_in addr{};
                                            addr.sin_family = AF_INET;
                                            addr.sin_port = htons(static_cast<uint16_t>(port));
                                            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                                            EXPECT_EQ(bind(taker, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
                                            EXPECT_EQ(listen(taker, 1), 0);
                                        });
        EXPECT_TRUE(started) << peer.failure();
        EXPECT_EQ(calls, 2);
        EXPECT_NE(peer.port(), taken);
        std::string line;
        EXPECT_TRUE(peer.read_line(&line));
        EXPECT_EQ(line, std::to_string(peer.port()));
        close(taker);
    }
}

TEST_F(Peers, APeerThatEndsIsReportedAtOnceWithItsErrorOutput) {
    for (const char *command : {"echo broken configuration >&2; exit 3", "echo broken configuration PORT >&2; exit 3"}) {
        SCOPED_TRACE(command);
        LoopbackPeer peer;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(peer.start(dir_.path(), command));
        // Far below the minutes a peer that runs is given.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
        EXPECT_NE(peer.failure().find("exit status 3"), std::string::npos) << peer.failure();
        EXPECT_NE(peer.failure().find("broken configuration"), std::string::npos) << peer.failure();
        EXPECT_FALSE(peer.running());
    }
    LoopbackPeer missing;
    EXPECT_FALSE(missing.start(dir_.path(), "exec no-such-peer-program"));
    EXPECT_NE(missing.failure().find("exit status 127"), std::string::npos) << missing.failure();
}

TEST_F(Peers, NoProcessOfAPeerOutlivesItsOwner) {
    // The peer's shell leaves a process of its own in the group, as a
    // wrapper or a forking server would.  Its owner, a process standing in
    // for a test binary, stops it, exits without running destructors, or
    // is killed as a test runner's timeout kills.
    enum class End { Stop, ExitWithoutDestructors, Kill };
    for (End end : {End::Stop, End::ExitWithoutDestructors, End::Kill}) {
        SCOPED_TRACE(static_cast<int>(end));
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t owner = fork();
        ASSERT_GE(owner, 0);
        if (owner == 0) {
            close(report[0]);
            auto *peer = new LoopbackPeer;  // never deleted unless stopped
            pid_t group = 0;
            if (peer->start(dir_.path(), "echo $$ >group." + std::to_string(getpid()) +
                                             "; sleep 600 & exec python3 listener.py 0")) {
                std::ifstream(dir_.file("group." + std::to_string(getpid()))) >> group;
            }
            (void)!write(report[1], &group, sizeof group);
            if (end == End::Stop) {
                peer->stop();
                _exit(0);
            }
            if (end == End::ExitWithoutDestructors) _exit(0);
            pause();
            _exit(0);
        }
        close(report[1]);
        pid_t group = 0;
        ASSERT_EQ(read(report[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
        ASSERT_GT(group, 0) << "the peer did not start";
        if (end == End::Kill) {
            EXPECT_EQ(live_members(group), 2);  // the peer and its sleep
            kill(owner, SIGKILL);
        }
        int status = 0;
        waitpid(owner, &status, 0);
        close(report[0]);
        EXPECT_EQ(members_after_waiting(group), 0) << "processes of the peer's group " << group << " live on";
        kill(-group, SIGKILL);  // should the test have failed
    }
}

}  // namespace
