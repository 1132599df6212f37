/*
 * Gives tests a temporary folder, shell commands run inside it, environment changes undone at the
 * end of a scope, and whole-file reads and writes. ScratchDir and ScopedEnv clean up in their
 * destructors.
 */
#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>

namespace qeltest {

ScratchDir::ScratchDir() {
    char folder[] = "/tmp/qeltestXXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    path_ = folder;
}

ScratchDir::~ScratchDir() {
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
}

int ScratchDir::run(const std::string &command) const {
    // The && keeps the command from running elsewhere when cd fails. The result is the raw status
    // from system, so on Linux an exit with 3 comes back as 768.
    return std::system(("cd '" + path_ + "' && " + command).c_str());
}

std::string ScratchDir::capture(const std::string &command) const {
    return capture_command("cd '" + path_ + "' && " + command);
}

std::string capture_command(const std::string &command, int *status) {
    // Stays -1 when popen or pclose fails, and is -1 too when a signal ended the shell.
    if (status) *status = -1;
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status && rc != -1) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

ScopedEnv::~ScopedEnv() {
    for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
        if (saved->had)
            ::setenv(saved->name.c_str(), saved->value.c_str(), 1);
        else
            ::unsetenv(saved->name.c_str());
    }
}

void ScopedEnv::set(const char *name, const char *value) {
    bool known = false;
    // Only the first set of a name saves its value: with A at "1", setting "2" then "3" still
    // restores "1".
    for (const Saved &saved : saved_) known = known || saved.name == name;
    if (!known) {
        const char *old = std::getenv(name);
        // Keeps an unset variable apart from an empty one, so the destructor knows whether to
        // unset or set it.
        saved_.push_back({name, old != nullptr, old ? old : ""});
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace qeltest
