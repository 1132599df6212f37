// Commits of this process stopped at their first step, for tests that
// fork while a thread is inside a change, or failed, for tests of what a
// change leaves when a later commit of it fails.
#ifndef QEL_TESTS_COMMIT_STOP_H
#define QEL_TESTS_COMMIT_STOP_H

#include "child.h"
#include "tndpkcs11_steps.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <utility>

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
inline bool StopOnce(TNDCKICommitStep step, void *context) {
    auto *stop = static_cast<CommitStop *>(context);
    if (step == TNDCKICommitStep::LookInChange) return true;  // a change's look, no commit's step
    if (::getpid() != stop->owner || stop->reached.exchange(true)) return true;
    WriteAll(stop->entered.write(), "in");
    char byte;
    (void)!::read(stop->resume.read(), &byte, 1);
    return true;
}

// Sets this process's commit hook while it stands and clears it after.
struct ScopedCommitHook {
    ScopedCommitHook(TNDCKICommitHook hook, void *context) { TNDCKISetCommitHook(hook, context); }
    ~ScopedCommitHook() { TNDCKISetCommitHook(nullptr, nullptr); }
    ScopedCommitHook(const ScopedCommitHook &) = delete;
    ScopedCommitHook &operator=(const ScopedCommitHook &) = delete;
};

// Fails whole commits of this process while it stands, counted from its
// making: each commit whose number (1 for the first) is in `failing` fails
// at its first step, as if its first write had failed; the others run.
struct CommitFailures {
    int commits = 0;
    std::set<int> failing;
    static bool hook(TNDCKICommitStep step, void *context) {
        auto *self = static_cast<CommitFailures *>(context);
        if (step == TNDCKICommitStep::WriteKeyTemp || step == TNDCKICommitStep::WriteCertOnlyTemp) ++self->commits;
        return self->failing.count(self->commits) == 0;
    }
    ScopedCommitHook set{hook, this};
    explicit CommitFailures(std::set<int> numbers) : failing(std::move(numbers)) {}
};

// Fails the object changes of this process's changes of several objects
// while it stands, counted from its making: each whose number (1 for the
// first) is in `failing` fails as it is applied in memory, as if its save
// had failed; the others go on.
struct ChangeFailures {
    int changes = 0;
    std::set<int> failing;
    static bool hook(TNDCKICommitStep step, void *context) {
        auto *self = static_cast<ChangeFailures *>(context);
        return step != TNDCKICommitStep::ApplyInChange || self->failing.count(++self->changes) == 0;
    }
    ScopedCommitHook set{hook, this};
    explicit ChangeFailures(std::set<int> numbers) : failing(std::move(numbers)) {}
};

// Fails each of `steps` of this process's commits while it stands, as if
// its I/O had failed: `times` times each, or every time when `times` is
// negative.  `failed` counts the failures made.
struct StepFailures {
    std::set<TNDCKICommitStep> steps;
    int times;
    std::map<TNDCKICommitStep, int> each;
    int failed = 0;
    static bool hook(TNDCKICommitStep step, void *context) {
        auto *self = static_cast<StepFailures *>(context);
        if (self->steps.count(step) == 0) return true;
        int &made = self->each[step];
        if (self->times >= 0 && made >= self->times) return true;
        ++made;
        ++self->failed;
        return false;
    }
    ScopedCommitHook set{hook, this};
    StepFailures(std::set<TNDCKICommitStep> failing, int count) : steps(std::move(failing)), times(count) {}
};

// Kills this process with SIGKILL at a step: the `nth` time it reaches
// `step` (1 for the first), counted from its making.  For a forked child.
struct KillAtStep {
    TNDCKICommitStep step;
    int nth;
    int reached = 0;
    static bool hook(TNDCKICommitStep step, void *context) {
        auto *self = static_cast<KillAtStep *>(context);
        if (step == self->step && ++self->reached == self->nth) ::kill(::getpid(), SIGKILL);
        return true;
    }
    ScopedCommitHook set{hook, this};
    KillAtStep(TNDCKICommitStep at, int number) : step(at), nth(number) {}
};

// Runs a function once, at the first step of this process's first commit
// while it stands, before anything of that commit is written: the seam
// between a change's read of the token files and its commit.
struct BeforeFirstCommit {
    std::function<void()> run;
    static bool hook(TNDCKICommitStep step, void *context) {
        auto *self = static_cast<BeforeFirstCommit *>(context);
        if ((step == TNDCKICommitStep::WriteKeyTemp || step == TNDCKICommitStep::ClaimCertOnlyKeyTemp) &&
            self->run)
            std::exchange(self->run, nullptr)();
        return true;
    }
    ScopedCommitHook set{hook, this};
    explicit BeforeFirstCommit(std::function<void()> seam) : run(std::move(seam)) {}
    bool ran() const { return !run; }
};

}  // namespace qeltest

#endif  // QEL_TESTS_COMMIT_STOP_H
