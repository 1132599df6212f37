/*
 * Exercises the lgx calls against the real environment and file system: copying variables into
 * bounded buffers, choosing which variable gives the product's home folder, reading and writing
 * record files, and replacing a file atomically. The chosen product is shared by the whole
 * process, so the tests that read it select it first. File tests write through lgx handles in a
 * fresh temporary folder and look at the outcome with plain system calls. The last test forks
 * while another thread is inside a selection.
 */
#include "child.h"
#include "lgx.h"
#include "lock_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kVar = "QEL_LGX_TEST_VALUE";

TEST(LgxGetenvTest, CopiesOnlyWhatFits)
{
    ASSERT_EQ(setenv(kVar, "abcdef", 1), 0); // 6 characters

    struct Case {
        size_t size;
        int expected;
        const char* contents;
    } cases[] = {
        {64, 6, "abcdef"},
        {7, 6, "abcdef"}, // value and NUL exactly
        {6, -2, ""},      // the NUL does not fit
        {1, -2, ""},
    };
    for (const Case& c : cases) {
        char buffer[80]; // room past every size, to see overruns
        std::memset(buffer, 'x', sizeof buffer);
        // A value that does not fit gives -2 and leaves an empty string, not a shortened value
        // that could pass for the real one.
        EXPECT_EQ(lgxgetenv(buffer, c.size, kVar), c.expected) << "size " << c.size;
        EXPECT_STREQ(buffer, c.contents) << "size " << c.size;
        // The first byte outside the size passed in. It exists for each case because the largest
        // size, 64, is below the 80 of the buffer.
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past size " << c.size;
    }
}

TEST(LgxGetenvTest, UnsetEmptyAndBadArguments)
{
    // Starts with text in it, so the empty string checked below must have been written by the
    // call.
    char buffer[16] = "junk";
    ASSERT_EQ(unsetenv(kVar), 0);
    EXPECT_LT(lgxgetenv(buffer, sizeof buffer, kVar), 1);
    EXPECT_STREQ(buffer, "");

    ASSERT_EQ(setenv(kVar, "", 1), 0);
    // A variable that is set but empty gives exactly 0, its length; an unset one is only required
    // to give less than 1.
    EXPECT_EQ(lgxgetenv(buffer, sizeof buffer, kVar), 0);

    EXPECT_LT(lgxgetenv(nullptr, sizeof buffer, kVar), 1);
    EXPECT_LT(lgxgetenv(buffer, 0, kVar), 1);
    EXPECT_LT(lgxgetenv(buffer, sizeof buffer, nullptr), 1);
}

TEST(LgxProductTest, HomeFollowsTheSelectedProduct)
{
    ASSERT_EQ(setenv("ORVANE", "/srv/orvane", 1), 0);
    ASSERT_EQ(setenv("ORVANE_CLIENT_ROOT", "/opt/orvane-client", 1), 0);
    char home[255];

    ASSERT_EQ(lgx_set_productenvvars("ORVANE", "orvane"), 0);
    // This pointer is kept across the next selection and read again after it, so a selection must
    // not overwrite or free the name handed out earlier.
    const char* server = lgx_get_productname_envvar();
    EXPECT_STREQ(server, "ORVANE");
    // The result is the length without the NUL: "/srv/orvane" has 11 characters.
    EXPECT_EQ(lgx_home(home, sizeof home), 11);
    EXPECT_STREQ(home, "/srv/orvane");

    ASSERT_EQ(lgx_set_productenvvars("ORVANE_CLIENT_ROOT", "orvaneclient"), 0);
    EXPECT_STREQ(lgx_get_productname_envvar(), "ORVANE_CLIENT_ROOT");
    EXPECT_STREQ(server, "ORVANE") << "an earlier answer stays valid";
    EXPECT_EQ(lgx_home(home, sizeof home), 18);
    EXPECT_STREQ(home, "/opt/orvane-client");

    EXPECT_LT(lgx_home(home, 5), 1) << "home longer than the buffer";
    // The selection stays as it is while the variable changes, so the failures here show that
    // lgx_home reads the environment at each call and keeps no earlier answer.
    ASSERT_EQ(setenv("ORVANE_CLIENT_ROOT", "", 1), 0);
    EXPECT_LT(lgx_home(home, sizeof home), 1);
    ASSERT_EQ(unsetenv("ORVANE_CLIENT_ROOT"), 0);
    EXPECT_LT(lgx_home(home, sizeof home), 1);
}

TEST(LgxProductTest, RefusedSelectionKeepsThePreviousOne)
{
    ASSERT_EQ(lgx_set_productenvvars("ORVANE", "orvane"), 0);
    // One character over the limit. Together with the name of exactly LGX_MAX_PRODUCT_NAME
    // characters below, it fixes the limit from both sides.
    std::string tooLong(LGX_MAX_PRODUCT_NAME + 1, 'V');
    EXPECT_EQ(lgx_set_productenvvars(tooLong.c_str(), "p"), -1);
    EXPECT_EQ(lgx_set_productenvvars("", "p"), -1);
    EXPECT_EQ(lgx_set_productenvvars(nullptr, "p"), -1);
    EXPECT_EQ(lgx_set_productenvvars("V", nullptr), -1);
    EXPECT_STREQ(lgx_get_productname_envvar(), "ORVANE");
    std::string longest(LGX_MAX_PRODUCT_NAME, 'V');
    EXPECT_EQ(lgx_set_productenvvars(longest.c_str(), "p"), 0);
    EXPECT_EQ(lgx_get_productname_envvar(), longest);
}

// A fresh folder of the test's own, removed with what it holds.
class LgxFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "lgx_test_XXXXXX";
        // mkdtemp writes the final name over the XXXXXX in place, so folder_ is taken from pattern
        // only after the call has succeeded.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override
    {
        // rmdir removes only an empty folder, so a test that creates a file under a new name has
        // to add it here. Names that do not exist just make unlink fail, which is ignored.
        for (const char* name : {"tndcert.db", "tndcert.db.tmp", "other"})
            unlink(path(name).c_str());
        rmdir(folder_.c_str());
    }
    std::string path(const char* name) const { return folder_ + "/" + name; }

    static void writeFile(const std::string& file, const std::string& contents)
    {
        lgx_file* f = lgx_iocsfopen(file.c_str(), LGX_IOCSF_WRITE);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(lgx_iocsfwrite(contents.data(), contents.size(), 1, f), 1);
        // The close is checked as well, because buffered octets may reach the file only then and a
        // failed write can show up here first.
        ASSERT_EQ(lgx_iocsfclose(f), 0);
    }
    // Reads with plain stdio, so the contents are judged independently of the lgx calls. A missing
    // file gives an empty string, just as an empty file does.
    static std::string readAll(const std::string& file)
    {
        std::string contents;
        if (std::FILE* fp = std::fopen(file.c_str(), "rb")) {
            char buf[256];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
                contents.append(buf, n);
            std::fclose(fp);
        }
        return contents;
    }

    std::string folder_;
};

TEST_F(LgxFileTest, RecordsRoundTripAndReadStopsAtTheEnd)
{
    const std::string file = path("tndcert.db");
    const unsigned char length[4] = {0, 0, 0, 5};
    lgx_file* out = lgx_iocsfopen(file.c_str(), LGX_IOCSF_WRITE);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(lgx_iocsfwrite(length, sizeof length, 1, out), 1);
    EXPECT_EQ(lgx_iocsfwrite("hello", 5, 1, out), 1);
    ASSERT_EQ(lgx_iocsfclose(out), 0);

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // A newly created file is open to its owner alone; the mask 0777 drops the file type bits from
    // st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    lgx_file* in = lgx_iocsfopen(file.c_str(), LGX_IOCSF_READ);
    ASSERT_NE(in, nullptr);
    unsigned char readLength[4];
    // Zero-filled and longer than the five octets read, so the text is terminated for the string
    // comparison.
    char record[8] = {};
    EXPECT_EQ(lgx_iocsfread(readLength, sizeof readLength, 1, in), 1);
    EXPECT_EQ(std::memcmp(readLength, length, 4), 0);
    EXPECT_EQ(lgx_iocsfread(record, 5, 1, in), 1);
    EXPECT_STREQ(record, "hello");
    EXPECT_LT(lgx_iocsfread(record, 1, 1, in), 1) << "at the end";
    EXPECT_EQ(lgx_iocsfclose(in), 0);

    // A record longer than what is left is not a whole item.
    in = lgx_iocsfopen(file.c_str(), LGX_IOCSF_READ);
    ASSERT_NE(in, nullptr);
    char big[16];
    // The file holds 4 + 5 = 9 octets, so one item of 16 cannot be completed and counts as none.
    EXPECT_LT(lgx_iocsfread(big, sizeof big, 1, in), 1);
    EXPECT_EQ(lgx_iocsfclose(in), 0);
}

TEST_F(LgxFileTest, WriteModeRewritesFromTheStart)
{
    const std::string file = path("tndcert.db");
    writeFile(file, std::string(100, 'a'));
    // A mode other than the 0600 of a new file, so that recreating the file or resetting its mode
    // would show. The shorter text written next would likewise leave old letters behind if the
    // file were not cut.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    writeFile(file, "xyz");
    EXPECT_EQ(readAll(file), "xyz");

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
}

TEST_F(LgxFileTest, OpenFailures)
{
    EXPECT_EQ(lgx_iocsfopen(path("missing").c_str(), LGX_IOCSF_READ), nullptr);
    EXPECT_EQ(lgx_iocsfopen((folder_ + "/no/such/tndcert.db").c_str(), LGX_IOCSF_WRITE), nullptr);
    EXPECT_EQ(lgx_iocsfopen(nullptr, LGX_IOCSF_READ), nullptr);
    for (int mode : {0, 1, 3, 5}) {
        EXPECT_EQ(lgx_iocsfopen(path("other").c_str(), mode), nullptr) << "mode " << mode;
        // A refused mode has to be noticed before the file is opened for writing, or an empty file
        // would stay behind.
        EXPECT_NE(access(path("other").c_str(), F_OK), 0) << "mode " << mode << " created a file";
    }
    char buf[4];
    EXPECT_LT(lgx_iocsfread(buf, 1, 1, nullptr), 1);
    EXPECT_LT(lgx_iocsfwrite(buf, 1, 1, nullptr), 1);
    EXPECT_NE(lgx_iocsfclose(nullptr), 0);
}

// A file on the caller's descriptor writes where the descriptor points, and
// its close leaves the descriptor, and the flock held through it, as they
// were; no program the process runs inherits the duplicate.
TEST_F(LgxFileTest, FileOnADescriptorLeavesTheDescriptorToItsCaller)
{
    const std::string file = path("tndcert.db");
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Moves the offset to 2. A duplicated descriptor shares the offset, so "cde" must land behind
    // "ab", and "f" later at offset 5.
    ASSERT_EQ(write(fd, "ab", 2), 2);

    lgx_file* out = lgx_iocsfdopen(fd, LGX_IOCSF_WRITE);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(lgx_iocsfwrite("cde", 3, 1, out), 1);
    EXPECT_EQ(lgx_iocsfsync(out), 0);
    int duplicates = 0;
    // Searches the descriptor numbers for others that refer to the same file, known by inode and
    // device together. The one expected is the duplicate inside the lgx file.
    for (int other = 0; other < 1024; ++other) {
        struct stat st {};
        struct stat own {};
        if (other == fd || fstat(other, &st) != 0 || fstat(fd, &own) != 0 ||
            st.st_ino != own.st_ino || st.st_dev != own.st_dev)
            continue;
        ++duplicates;
        EXPECT_NE(fcntl(other, F_GETFD) & FD_CLOEXEC, 0) << "the duplicate is inherited by exec";
    }
    EXPECT_EQ(duplicates, 1);
    ASSERT_EQ(lgx_iocsfclose(out), 0);

    EXPECT_EQ(write(fd, "f", 1), 1) << "the caller's descriptor was closed";
    EXPECT_EQ(readAll(file), "abcdef");
    // A second open has a lock state of its own, so even in this process its flock is refused
    // while fd holds the lock. LOCK_NB makes that a failure instead of a wait.
    const int other = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock went with the file";
    close(other);
    close(fd);

    EXPECT_EQ(lgx_iocsfdopen(-1, LGX_IOCSF_WRITE), nullptr);
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The refused call leaves reader open, as the next call uses it again.
    EXPECT_EQ(lgx_iocsfdopen(reader, 3), nullptr);
    lgx_file* in = lgx_iocsfdopen(reader, LGX_IOCSF_READ);
    ASSERT_NE(in, nullptr);
    char got[6] = {};
    EXPECT_EQ(lgx_iocsfread(got, sizeof got, 1, in), 1);
    EXPECT_EQ(std::string(got, sizeof got), "abcdef");
    EXPECT_EQ(lgx_iocsfclose(in), 0);
    close(reader);
}

// The token's commit: temporary beside the file, sync, rename, sync folder.
TEST_F(LgxFileTest, AtomicReplacementSteps)
{
    const std::string file = path("tndcert.db");
    const std::string temporary = path("tndcert.db.tmp");
    writeFile(file, "old contents");

    lgx_file* out = lgx_iocsfopen(temporary.c_str(), LGX_IOCSF_WRITE);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(lgx_iocsfwrite("new", 3, 1, out), 1);
    EXPECT_EQ(lgx_iocsfsync(out), 0);
    // Read while the stream is still open, so the octets can only have come through the sync and
    // not through the close. The target keeps its old contents until the rename.
    EXPECT_EQ(readAll(temporary), "new") << "sync flushes the stream's buffer";
    EXPECT_EQ(readAll(file), "old contents");
    ASSERT_EQ(lgx_iocsfclose(out), 0);

    EXPECT_EQ(lgx_rename(temporary.c_str(), file.c_str()), 0);
    // The rename changes the folder, not the file, so the folder needs its own sync for the new
    // name to last through a power loss.
    EXPECT_EQ(lgx_syncdir(folder_.c_str()), 0);
    EXPECT_EQ(readAll(file), "new");
    EXPECT_NE(access(temporary.c_str(), F_OK), 0);

    EXPECT_NE(lgx_rename(temporary.c_str(), file.c_str()), 0) << "temporary is gone";
    EXPECT_EQ(readAll(file), "new");
    EXPECT_NE(lgx_syncdir(path("missing").c_str()), 0);
    EXPECT_NE(lgx_syncdir(file.c_str()), 0) << "a file is no folder";
    EXPECT_NE(lgx_syncdir(nullptr), 0);
    EXPECT_NE(lgx_iocsfsync(nullptr), 0);
    EXPECT_NE(lgx_rename(nullptr, file.c_str()), 0);
}

// Another thread is inside the selection's section when the host forks: the
// fork waits for it, and the child's own selection answers.
TEST(LgxProductTest, AChildForkedBesideASelectionSelectsItsOwn)
{
    // Far beyond a fork and a selection on a busy machine.
    constexpr std::chrono::milliseconds kForkBound(30000);
    // The first function runs as the holder that stops inside the selection, the second in the
    // forked child. A child that inherited the section as taken would wait without end, which the
    // time bound turns into a failed comparison.
    const std::string answered = qeltest::ForkWhileInside(
        [] {
            // The point to stop at is stored before the hook is installed, and both before the
            // selection, since the hook is reached during that call.
            qeltest::held_point.store(QTK_LOCK_POINT_LGX_SELECTION);
            lgx_set_test_hook(qeltest::HoldAtPoint);
            (void)lgx_set_productenvvars("QEL_LGX_FORK_ROOT", "holder");
        },
        [] {
            if (lgx_set_productenvvars("QEL_LGX_FORK_ROOT", "child") != 0)
                return std::string("refused");
            return std::string(lgx_get_productname_envvar());
        },
        kForkBound);
    EXPECT_EQ(answered, "QEL_LGX_FORK_ROOT");
}

} // namespace
