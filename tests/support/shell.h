// Test helpers for fixtures made by independent tools: a scratch folder
// removed with the fixture, commands run in it, files read and written.
#ifndef QEL_TESTS_SHELL_H
#define QEL_TESTS_SHELL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

using Bytes = std::vector<uint8_t>;

// A new folder under /tmp, removed with everything in it on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Runs a shell command in the folder; its exit status (0 for success).
    int run(const std::string &command) const;
    // Runs a shell command in the folder and returns its standard output.
    std::string capture(const std::string &command) const;

private:
    std::string path_;
};

// Sets or unsets environment variables for a scope; the destructor gives
// each the value (or absence) it had before the first change.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const char *name, const char *value) { set(name, value); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    // Sets `name` to `value`, or unsets it for a null value.
    void set(const char *name, const char *value);

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// Runs a shell command and returns its standard output; `status`, when
// given, gets its exit status (-1 when it did not start).
std::string capture_command(const std::string &command, int *status = nullptr);

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
void write_file(const std::string &path, const std::string &text);

}  // namespace qeltest

#endif  // QEL_TESTS_SHELL_H
