// The copy a backup is made of: written through a temporary beside the
// destination under a name no operator's own copy carries, renamed over it,
// and complete once renamed even when the close after the rename fails, as
// a close may on some file systems.  This program's own close and rename in
// front of the C library's record and fail them.
#include "next_symbol.h"
#include "shell.h"
#include "tctoken.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

namespace {

using qeltest::next_symbol;

// The file whose descriptor's close answers EIO (after closing it, as the
// kernel does), and the name the last rename moved away from.  Plain
// storage: close runs in every part of the program.
char g_failing[PATH_MAX];
char g_renamed_from[PATH_MAX];
// How often a name of a file appeared (made by mkostemp or linked), and how
// often its file was not held under flock at that moment.
int g_named = 0;
int g_named_unheld = 0;
// Set: this process runs as one where /proc is not mounted.
bool g_no_proc = false;

bool under_proc(const char *path) { return g_no_proc && path && std::strncmp(path, "/proc/", 6) == 0; }

// Counts a name that has just appeared, and whether another open of it may
// take the flock a live maker holds.
void note_new_name(const char *path) {
    ++g_named;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++g_named_unheld;
    ::close(fd);
}

}  // namespace

extern "C" int mkostemp(char *templ, int flags) {
    using MkostempFn = int (*)(char *, int);
    static const MkostempFn real = next_symbol<MkostempFn>("mkostemp");
    const int fd = real(templ, flags);
    if (fd >= 0) note_new_name(templ);
    return fd;
}

extern "C" int access(const char *path, int mode) {
    using AccessFn = int (*)(const char *, int);
    static const AccessFn real = next_symbol<AccessFn>("access");
    if (under_proc(path)) {
        errno = ENOENT;
        return -1;
    }
    return real(path, mode);
}

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    using LinkatFn = int (*)(int, const char *, int, const char *, int);
    static const LinkatFn real = next_symbol<LinkatFn>("linkat");
    if (under_proc(oldpath)) {
        errno = ENOENT;
        return -1;
    }
    const int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
    if (rc == 0) note_new_name(newpath);
    return rc;
}

extern "C" int close(int fd) {
    using CloseFn = int (*)(int);
    static const CloseFn real = next_symbol<CloseFn>("close");
    bool failing = false;
    if (g_failing[0]) {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        failing = n > 0 && std::string(target, static_cast<size_t>(n)) == g_failing;
    }
    const int rc = real(fd);
    if (!failing || rc != 0) return rc;
    errno = EIO;
    return -1;
}

extern "C" int rename(const char *from, const char *to) {
    using RenameFn = int (*)(const char *, const char *);
    static const RenameFn real = next_symbol<RenameFn>("rename");
    std::snprintf(g_renamed_from, sizeof g_renamed_from, "%s", from);
    return real(from, to);
}

TEST(CopyFile, ACopyRenamedIntoPlaceIsComplete) {
    const struct {
        const char *what;
        bool close_fails;
    } rows[] = {
        {"its close succeeds", false},
        {"its close fails after the rename", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        qeltest::ScratchDir dir;
        const std::string source = dir.file("tndcert.db");
        const std::string destination = dir.file("tndcert.db.bak");
        // More than one block of the copy, and an older copy to replace.
        ASSERT_EQ(dir.run("head -c 10000 /dev/urandom > tndcert.db && echo older > tndcert.db.bak"), 0);
        // The name the kernel gives the descriptor: the folder's with no link.
        char real_destination[PATH_MAX];
        ASSERT_NE(realpath(destination.c_str(), real_destination), nullptr);
        std::snprintf(g_failing, sizeof g_failing, "%s", row.close_fails ? real_destination : "");
        g_renamed_from[0] = '\0';
        const bool copied = tc__copyFile(destination.c_str(), source.c_str());
        g_failing[0] = '\0';
        EXPECT_TRUE(copied);
        EXPECT_EQ(dir.run("cmp -s tndcert.db tndcert.db.bak"), 0);
        const std::string from(g_renamed_from), folder = dir.path() + "/";
        EXPECT_EQ(from.compare(0, folder.size(), folder), 0) << from;
        EXPECT_TRUE(std::regex_match(from.substr(std::min(folder.size(), from.size())),
                                     std::regex(R"(\.tndcert\.db\.bak\.tmp-[A-Za-z0-9]{6})")))
            << from;
        EXPECT_EQ(dir.capture("ls -A | sort | tr '\\n' ' '"), "tndcert.db tndcert.db.bak ");
    }
}

// The temporary of a copy has a name only once its maker holds it: a
// backup's removal of the temporaries no process holds never takes a live
// one between its making and its flock.  Where /proc is not mounted, so
// that an unnamed file could not be named, the temporary is made by name
// (and held at once) and the copy succeeds.
TEST(CopyFile, ATemporaryIsNamedOnlyOnceHeld) {
    for (const bool no_proc : {false, true}) {
        SCOPED_TRACE(no_proc ? "/proc not mounted" : "/proc mounted");
        qeltest::ScratchDir dir;
        ASSERT_EQ(dir.run("head -c 5000 /dev/urandom > tndkey.db"), 0);
        g_named = g_named_unheld = 0;
        g_no_proc = no_proc;
        const bool copied = tc__copyFile(dir.file("tndkey.db.bak").c_str(), dir.file("tndkey.db").c_str());
        g_no_proc = false;
        EXPECT_TRUE(copied);
        EXPECT_EQ(g_named, 1);
        // Made by name, it is held a moment after its name appears.
        if (!no_proc) {
            EXPECT_EQ(g_named_unheld, 0);
        }
        EXPECT_EQ(dir.run("cmp -s tndkey.db tndkey.db.bak"), 0);
        EXPECT_EQ(dir.capture("ls -A | sort | tr '\\n' ' '"), "tndkey.db tndkey.db.bak ");
    }
}
