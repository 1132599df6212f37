// A program run as a process of its own, spoken to one line at a time over
// its standard input and output: for tests of several processes at once.
#ifndef QEL_TESTS_PROCESS_H
#define QEL_TESTS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qeltest {

class Process {
public:
    // Starts argv[0] (a path) with the arguments, in this process's
    // environment with `env` ("NAME=value") set over it.  Its standard
    // error is this process's.
    explicit Process(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    // Kills (SIGKILL) and reaps a process still running.
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes the line and a line feed; false when the process has gone.
    bool send(const std::string &line);
    // Ends its standard input.
    void close_input();
    // The next line of its output, without the line feed, waiting at most
    // timeout_ms; false at the end of its output or on the timeout.
    bool read_line(std::string *line, int timeout_ms = 30000);
    // send, then read_line; "" when no answer came.
    std::string ask(const std::string &line, int timeout_ms = 30000);
    // True when a whole line is waiting or comes within timeout_ms.
    bool line_ready(int timeout_ms);

    void kill9();
    // Waits for the end and answers the status as waitpid gives it.
    int wait();

private:
    bool fill(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool eof_ = false;
    int status_ = 0;
    std::string buffer_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_PROCESS_H
