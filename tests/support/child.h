// Test helpers for work that must run in a process of its own: a forked
// child that answers a text, and dropping root's privileges inside it.
#ifndef QEL_TESTS_CHILD_H
#define QEL_TESTS_CHILD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace qeltest {

// Runs `body` in a forked child and returns the text it answered.  A child
// that is killed or exits other than through `body` answers "child did not
// finish (...): ", how it ended (its signal or exit status), and what it had
// written.
std::string run_in_child(const std::function<std::string()> &body);

// The same, but a child that has not ended within `bound` is killed and
// answers "no answer": a call that hangs fails the test instead of
// stopping it.
std::string run_in_child_within(std::chrono::milliseconds bound, const std::function<std::string()> &body);

// For a child running as root: becomes the unprivileged user and group
// 65534, for whom file permissions bind.  A no-op for any other user.
// False when the change fails.
bool drop_root_privileges();

// Whether the thread `tid` of this process sleeps in the kernel, as one
// waiting for a lock does: for a test that holds a lock until another
// thread waits for it.  It takes none of the heap's locks, so a holder may
// ask while a fork takes them.
bool ThreadSleeps(pid_t tid);

// A fork while another thread is inside a lock's section.  `enter` runs on
// a thread of its own and makes a call that takes the lock, inside which
// the lock's library's test hook calls HoldInSection(); that thread stays
// there until a fork, begun meanwhile, waits for it (or, when the lock has
// no fork handlers, is made).  Answers what `in_child` answered in that
// fork's child, "no answer" when it did not end within `bound`.  All of it
// runs in a child of its own, so that the thread, the hook's state and the
// fork handlers it adds stay there.
std::string ForkWhileInside(const std::function<void()> &enter, const std::function<std::string()> &in_child,
                            std::chrono::milliseconds bound);

// For a test hook inside a lock's section: holds the thread of
// ForkWhileInside's `enter` there, once; returns at once on any other.
void HoldInSection();

// What arrives on fd within ms, up to its end or `want` bytes.
std::string ReadWithin(int fd, int ms, size_t want = SIZE_MAX);

// Writes all of text to fd, or as much as it takes.
void WriteAll(int fd, const std::string &text);

// A pipe between a test and the child it forks, whose ends either side
// closes once it is done with them.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int read() const { return fds[0]; }
    int write() const { return fds[1]; }
    void closeRead() { closeEnd(&fds[0]); }
    void closeWrite() { closeEnd(&fds[1]); }
    static void closeEnd(int *fd);
};

}  // namespace qeltest

#endif  // QEL_TESTS_CHILD_H
