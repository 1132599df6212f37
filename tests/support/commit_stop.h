// A commit of this process stopped at its first step, for tests that fork
// while a thread is inside a change.
#ifndef QEL_TESTS_COMMIT_STOP_H
#define QEL_TESTS_COMMIT_STOP_H

#include "child.h"
#include "tndpkcs11_commit.h"

#include <unistd.h>

#include <atomic>

namespace qeltest {

// Stops the first commit step of the process that set it (as the context
// of StopOnce) until resumed, and tells when it got there; other processes
// (a forked child) pass.
struct CommitStop {
    pid_t owner = ::getpid();
    std::atomic<bool> reached{false};
    Pipe entered, resume;
};

// The commit hook of a CommitStop: writes "in" to entered, then waits for
// a byte on resume.
inline bool StopOnce(TNDCKICommitStep, void *context) {
    auto *stop = static_cast<CommitStop *>(context);
    if (::getpid() != stop->owner || stop->reached.exchange(true)) return true;
    WriteAll(stop->entered.write(), "in");
    char byte;
    (void)!::read(stop->resume.read(), &byte, 1);
    return true;
}

}  // namespace qeltest

#endif  // QEL_TESTS_COMMIT_STOP_H
