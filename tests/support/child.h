// Test helpers for work that must run in a process of its own: a forked
// child that answers a text, and dropping root's privileges inside it.
#ifndef QEL_TESTS_CHILD_H
#define QEL_TESTS_CHILD_H

#include <functional>
#include <string>

namespace qeltest {

// Runs `body` in a forked child and returns the text it answered.  A child
// that is killed or exits other than through `body` answers "child did not
// finish (...): ", how it ended (its signal or exit status), and what it had
// written.
std::string run_in_child(const std::function<std::string()> &body);

// For a child running as root: becomes the unprivileged user and group
// 65534, for whom file permissions bind.  A no-op for any other user.
// False when the change fails.
bool drop_root_privileges();

}  // namespace qeltest

#endif  // QEL_TESTS_CHILD_H
