// The token folder rule and the crash-safe commit of the token files.
#include "tndpkcs11_commit.h"
#include "tndpkcs11_paths.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_steps.h"

#include "child.h"
#include "lgx.h"
#include "token_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- files and folders ---------------------------------------------------

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "tndcommit-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name.data();
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& data, mode_t mode = 0600)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The folder's entries but its lock file and log, which stay once made.
std::set<std::string> entries(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "tndcert.lock" && name != "tndpkcs11.log")
            names.insert(name);
    }
    return names;
}

const std::set<std::string> kBothFiles = {"tndcert.db", "tndkey.db"};
const std::vector<std::string> kTemporaries = {"tndkey.db.new", "tndcert.db.new",
                                               "tndcert.db.tmp"};

bool hasTemporaries(const std::string& folder)
{
    for (const std::string& name : kTemporaries)
        if (fs::exists(fs::symlink_status(folder + "/" + name)))
            return true;
    return false;
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t modeOf(const std::string& path)
{
    return statOf(path).st_mode & 07777;
}

// ---- generations ---------------------------------------------------------
//
// Generation g of the token is a certificate image that names g and the
// generation of its key file, and a key image that names its own
// generation; every byte of both follows from those numbers.  Every third
// generation replaces the certificate file alone, as a save while nobody is
// logged in does.

bool isPairGeneration(uint32_t gen)
{
    return gen % 3 != 2;
}

uint32_t keyGenerationOf(uint32_t gen)
{
    return isPairGeneration(gen) ? gen : gen - 1;
}

void putU32(std::string* out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t getU32(const std::string& in, size_t offset)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(in[offset + i]);
    return value;
}

// Sizes vary from generation to generation, so a short file shows.
std::string image(const char tag[4], uint32_t gen, uint32_t keyGen)
{
    std::string out(tag, 4);
    putU32(&out, gen);
    putU32(&out, keyGen);
    size_t size = 512 + (gen * 2654435761u) % (96 * 1024);
    uint32_t x = gen * 2246822519u + static_cast<uint8_t>(tag[0]) + 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(static_cast<char>(x & 0xFF));
    }
    return out;
}

// Both images are token files around that payload, as recovery reads a
// lone cert temporary: the certificate file's token record and the key
// header carry the label "generation <key generation>"; the public stream
// is one certificate whose value is the payload, the encrypted private
// stream the payload itself.
constexpr size_t kCertPayloadOffset = 4 + 34 + 4 + 20; // records, entry head, value head
constexpr size_t kKeyPayloadOffset = 4 + 50 + 4;

std::string generationLabel(uint32_t keyGen)
{
    std::string label = "generation " + std::to_string(keyGen);
    label.resize(32, ' ');
    return label;
}

std::string certImage(uint32_t gen, uint32_t keyGen)
{
    const std::string payload = image("CERT", gen, keyGen);
    std::string out;
    putU32(&out, 34);
    out += std::string(2, '\0') + generationLabel(keyGen);
    putU32(&out, static_cast<uint32_t>(16 + 8 + payload.size()));
    putU32(&out, static_cast<uint32_t>(8 + 8 + payload.size())); // entry length
    putU32(&out, 0);
    putU32(&out, 1);    // CKO_CERTIFICATE
    putU32(&out, 0x11); // CKA_VALUE
    putU32(&out, static_cast<uint32_t>(payload.size()));
    out += payload;
    putU32(&out, 0x7E4E4450); // the public stream's end marker
    return out;
}

std::string keyImage(uint32_t keyGen)
{
    const std::string payload = image("KEYS", keyGen, keyGen);
    std::string out;
    putU32(&out, 50);
    out += std::string("\x01\x00", 2) + generationLabel(keyGen) + std::string(8, '\0');
    putU32(&out, 0); // no user blob
    putU32(&out, 0); // no SO blob
    putU32(&out, static_cast<uint32_t>(payload.size()));
    return out + payload;
}

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

CK_RV commitPair(const std::string& folder, const std::string& cert, const std::string& key)
{
    return TNDCKICommitFiles(folder.c_str(), bytes(cert), cert.size(), bytes(key), key.size());
}

CK_RV commitCertOnly(const std::string& folder, const std::string& cert)
{
    return TNDCKICommitFiles(folder.c_str(), bytes(cert), cert.size(), nullptr, 0);
}

CK_RV commitGeneration(const std::string& folder, uint32_t gen)
{
    std::string cert = certImage(gen, keyGenerationOf(gen));
    if (!isPairGeneration(gen))
        return commitCertOnly(folder, cert);
    return commitPair(folder, cert, keyImage(gen));
}

// Loads the token files as the token's load does (recovery, the file check,
// whole reads) and answers the generation they hold; fails unless they are a
// matching pair of one generation and nothing else is left in the folder.
::testing::AssertionResult loadGeneration(const std::string& folder, uint32_t* gen,
                                          bool checkKeyGeneration = true)
{
    TNDCKITokenFiles present{};
    CK_RV rv = TNDCKICheckTokenFiles(folder.c_str(), &present);
    if (rv != CKR_OK)
        return ::testing::AssertionFailure() << "file check gave 0x" << std::hex << rv;
    if (!present.cert || !present.key)
        return ::testing::AssertionFailure() << "missing: cert " << present.cert << " key "
                                             << present.key;
    if (entries(folder) != kBothFiles)
        return ::testing::AssertionFailure() << "leftovers after recovery";

    std::vector<uint8_t> certData;
    std::vector<uint8_t> keyData;
    if (TNDCKIReadFile((folder + "/tndcert.db").c_str(), &certData) != CKR_OK ||
        TNDCKIReadFile((folder + "/tndkey.db").c_str(), &keyData) != CKR_OK)
        return ::testing::AssertionFailure() << "read failed";
    std::string cert(certData.begin(), certData.end());
    std::string key(keyData.begin(), keyData.end());
    if (cert.size() < kCertPayloadOffset + 12 || cert.compare(kCertPayloadOffset, 4, "CERT") != 0)
        return ::testing::AssertionFailure() << "cert file is not an image (" << cert.size()
                                             << " bytes)";
    uint32_t certGen = getU32(cert, kCertPayloadOffset + 4);
    uint32_t keyGen = getU32(cert, kCertPayloadOffset + 8);
    if (cert != certImage(certGen, keyGen))
        return ::testing::AssertionFailure() << "cert file of generation " << certGen
                                             << " is damaged (" << cert.size() << " bytes)";
    if (key != keyImage(keyGen))
        return ::testing::AssertionFailure()
               << "cert of generation " << certGen << " beside a key file that is not of "
               << "generation " << keyGen << " (" << key.size() << " bytes, names "
               << (key.size() >= kKeyPayloadOffset + 8 ? getU32(key, kKeyPayloadOffset + 4) : 0)
               << ")";
    if (checkKeyGeneration && keyGen != keyGenerationOf(certGen))
        return ::testing::AssertionFailure() << "generation " << certGen << " with key "
                                             << keyGen;
    *gen = certGen;
    return ::testing::AssertionSuccess();
}

// ---- commit --------------------------------------------------------------

class CommitTest : public ::testing::Test {
protected:
    TempFolder dir_;
};

TEST_F(CommitTest, PairThenCertificateOnly)
{
    ASSERT_EQ(commitGeneration(dir_.path(), 0), CKR_OK);
    uint32_t gen = 99;
    ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
    EXPECT_EQ(gen, 0u);

    ASSERT_EQ(commitGeneration(dir_.path(), 1), CKR_OK);
    const std::string keyBefore = readAll(dir_ / "tndkey.db");
    ASSERT_EQ(commitGeneration(dir_.path(), 2), CKR_OK); // certificate only
    EXPECT_EQ(entries(dir_.path()), kBothFiles);
    EXPECT_EQ(readAll(dir_ / "tndkey.db"), keyBefore);
    EXPECT_EQ(readAll(dir_ / "tndcert.db"), certImage(2, 1));
    ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
    EXPECT_EQ(gen, 2u);

    // Empty images are written as empty files.
    ASSERT_EQ(commitPair(dir_.path(), "", ""), CKR_OK);
    EXPECT_EQ(fs::file_size(dir_ / "tndcert.db"), 0u);
    EXPECT_EQ(fs::file_size(dir_ / "tndkey.db"), 0u);
}

TEST_F(CommitTest, NewFilesAre0600WhateverTheUmask)
{
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        TempFolder dir;
        TempFolder certOnlyDir;
        mode_t old = ::umask(mask);
        CK_RV pair = commitGeneration(dir.path(), 0);
        CK_RV certOnly = commitCertOnly(certOnlyDir.path(), certImage(5, 4));
        ::umask(old);
        ASSERT_EQ(pair, CKR_OK);
        ASSERT_EQ(certOnly, CKR_OK);
        EXPECT_EQ(modeOf(dir / "tndcert.db"), 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(modeOf(dir / "tndkey.db"), 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(modeOf(certOnlyDir / "tndcert.db"), 0600u) << "umask " << std::oct << mask;
    }
}

TEST_F(CommitTest, ReplacedFilesKeepModeAndOwner)
{
    writeAll(dir_ / "tndcert.db", "old cert", 0644);
    writeAll(dir_ / "tndkey.db", "old key", 0640);
    // Only root can hand a file to another user; others keep their own.
    const bool root = ::geteuid() == 0;
    const uid_t certUid = root ? 1234 : ::geteuid();
    const gid_t certGid = root ? 5678 : ::getegid();
    const uid_t keyUid = root ? 4321 : ::geteuid();
    const gid_t keyGid = root ? 8765 : ::getegid();
    ASSERT_EQ(::chown((dir_ / "tndcert.db").c_str(), certUid, certGid), 0);
    ASSERT_EQ(::chown((dir_ / "tndkey.db").c_str(), keyUid, keyGid), 0);

    ASSERT_EQ(commitGeneration(dir_.path(), 0), CKR_OK);
    ASSERT_EQ(commitGeneration(dir_.path(), 2), CKR_OK); // certificate only
    struct stat cert = statOf(dir_ / "tndcert.db");
    struct stat key = statOf(dir_ / "tndkey.db");
    EXPECT_EQ(cert.st_mode & 07777, 0644u);
    EXPECT_EQ(key.st_mode & 07777, 0640u);
    EXPECT_EQ(cert.st_uid, certUid);
    EXPECT_EQ(cert.st_gid, certGid);
    EXPECT_EQ(key.st_uid, keyUid);
    EXPECT_EQ(key.st_gid, keyGid);
    EXPECT_EQ(readAll(dir_ / "tndcert.db"), certImage(2, 1));
    EXPECT_EQ(readAll(dir_ / "tndkey.db"), keyImage(0));
}

TEST_F(CommitTest, RefusesWhatTheLoadCouldNotReadBack)
{
    ASSERT_EQ(commitGeneration(dir_.path(), 0), CKR_OK);
    std::string huge(TNDCKI_TOKEN_FILE_MAX + 1, 'x');
    EXPECT_EQ(commitPair(dir_.path(), huge, "key"), CKR_DEVICE_ERROR);
    EXPECT_EQ(commitPair(dir_.path(), "cert", huge), CKR_DEVICE_ERROR);
    EXPECT_EQ(commitCertOnly(dir_.path(), huge), CKR_DEVICE_ERROR);
    EXPECT_EQ(TNDCKICommitFiles(nullptr, bytes(huge), 1, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(TNDCKICommitFiles(dir_.c_str(), nullptr, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
    uint32_t gen = 99;
    ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
    EXPECT_EQ(gen, 0u);
}

// ---- steps of a commit: crashes and failures -------------------------------

const char* stepName(TNDCKICommitStep step)
{
    using S = TNDCKICommitStep;
    switch (step) {
    case S::WriteKeyTemp: return "WriteKeyTemp";
    case S::LinkKeyTemp: return "LinkKeyTemp";
    case S::SyncKeyTemp: return "SyncKeyTemp";
    case S::SyncFolderAfterKeyTemp: return "SyncFolderAfterKeyTemp";
    case S::WriteCertTemp: return "WriteCertTemp";
    case S::LinkCertTemp: return "LinkCertTemp";
    case S::SyncCertTemp: return "SyncCertTemp";
    case S::SyncFolderAfterCertTemp: return "SyncFolderAfterCertTemp";
    case S::RenameKey: return "RenameKey";
    case S::SyncFolderAfterKeyRename: return "SyncFolderAfterKeyRename";
    case S::RenameCert: return "RenameCert";
    case S::SyncFolderAfterCertRename: return "SyncFolderAfterCertRename";
    case S::ClaimCertOnlyKeyTemp: return "ClaimCertOnlyKeyTemp";
    case S::LinkCertOnlyKeyTemp: return "LinkCertOnlyKeyTemp";
    case S::WriteCertOnlyTemp: return "WriteCertOnlyTemp";
    case S::LinkCertOnlyTemp: return "LinkCertOnlyTemp";
    case S::SyncCertOnlyTemp: return "SyncCertOnlyTemp";
    case S::RenameCertOnly: return "RenameCertOnly";
    case S::SyncFolderAfterCertOnlyRename: return "SyncFolderAfterCertOnlyRename";
    case S::RemoveCertOnlyClaim: return "RemoveCertOnlyClaim";
    case S::RollbackRemoveCertTemp: return "RollbackRemoveCertTemp";
    case S::RollbackSyncFolderAfterCertTemp: return "RollbackSyncFolderAfterCertTemp";
    case S::RollbackRemoveKeyTemp: return "RollbackRemoveKeyTemp";
    case S::RollbackRemoveCertOnlyTemp: return "RollbackRemoveCertOnlyTemp";
    case S::RollbackRemoveCertOnlyClaim: return "RollbackRemoveCertOnlyClaim";
    case S::RecoverRemoveCertTemp: return "RecoverRemoveCertTemp";
    case S::RecoverSyncFolderAfterCertTemp: return "RecoverSyncFolderAfterCertTemp";
    case S::RecoverRemoveKeyTemp: return "RecoverRemoveKeyTemp";
    case S::RecoverReadLoneCertTemp: return "RecoverReadLoneCertTemp";
    case S::RecoverRenameCert: return "RecoverRenameCert";
    case S::RecoverRemoveLoneCertTemp: return "RecoverRemoveLoneCertTemp";
    case S::RecoverRemoveCertOnlyTemp: return "RecoverRemoveCertOnlyTemp";
    case S::RecoverRemoveStaleClaim: return "RecoverRemoveStaleClaim";
    case S::RecoverSyncFolder: return "RecoverSyncFolder";
    case S::ApplyInChange: return "ApplyInChange";
    case S::LookInChange: return "LookInChange";
    }
    return "unknown step";
}

struct StepCase {
    TNDCKICommitStep step;
    bool pair;
    bool committed; // the commit point lies before this step
};

// The steps of both commits.
const StepCase kSteps[] = {
    {TNDCKICommitStep::WriteKeyTemp, true, false},
    {TNDCKICommitStep::LinkKeyTemp, true, false},
    {TNDCKICommitStep::SyncKeyTemp, true, false},
    {TNDCKICommitStep::SyncFolderAfterKeyTemp, true, false},
    {TNDCKICommitStep::WriteCertTemp, true, false},
    {TNDCKICommitStep::LinkCertTemp, true, false},
    {TNDCKICommitStep::SyncCertTemp, true, false},
    {TNDCKICommitStep::SyncFolderAfterCertTemp, true, false},
    {TNDCKICommitStep::RenameKey, true, false},
    {TNDCKICommitStep::SyncFolderAfterKeyRename, true, true},
    {TNDCKICommitStep::RenameCert, true, true},
    {TNDCKICommitStep::SyncFolderAfterCertRename, true, true},
    {TNDCKICommitStep::ClaimCertOnlyKeyTemp, false, false},
    {TNDCKICommitStep::LinkCertOnlyKeyTemp, false, false},
    {TNDCKICommitStep::WriteCertOnlyTemp, false, false},
    {TNDCKICommitStep::LinkCertOnlyTemp, false, false},
    {TNDCKICommitStep::SyncCertOnlyTemp, false, false},
    {TNDCKICommitStep::RenameCertOnly, false, false},
    {TNDCKICommitStep::SyncFolderAfterCertOnlyRename, false, true},
    {TNDCKICommitStep::RemoveCertOnlyClaim, false, true},
};

const std::vector<TNDCKICommitStep> kPairRollbackSteps = {
    TNDCKICommitStep::RollbackRemoveCertTemp,
    TNDCKICommitStep::RollbackSyncFolderAfterCertTemp,
    TNDCKICommitStep::RollbackRemoveKeyTemp,
};
const std::vector<TNDCKICommitStep> kCertOnlyRollbackSteps = {
    TNDCKICommitStep::RollbackRemoveCertOnlyTemp,
    TNDCKICommitStep::RollbackRemoveCertOnlyClaim,
};
const std::vector<TNDCKICommitStep> kRecoverySteps = {
    TNDCKICommitStep::RecoverRemoveCertTemp,     TNDCKICommitStep::RecoverSyncFolderAfterCertTemp,
    TNDCKICommitStep::RecoverRemoveKeyTemp,      TNDCKICommitStep::RecoverRenameCert,
    TNDCKICommitStep::RecoverRemoveCertOnlyTemp, TNDCKICommitStep::RecoverRemoveStaleClaim,
    TNDCKICommitStep::RecoverSyncFolder,
};

// The state before each case's commit is generation 1; the pair case
// commits generation 3, the certificate-only case generation 2.
constexpr uint32_t kOldGeneration = 1;
uint32_t newGeneration(const StepCase& c)
{
    return c.pair ? 3 : 2;
}

// Fails one step as if its I/O had failed, and dies at one.
struct HookTarget {
    std::optional<TNDCKICommitStep> fail;
    std::optional<TNDCKICommitStep> kill;
};

bool stepHook(TNDCKICommitStep step, void* context)
{
    const auto* target = static_cast<const HookTarget*>(context);
    if (step == target->kill)
        ::raise(SIGKILL);
    return step != target->fail;
}

enum class ChildEnd { Killed, Finished, Lost };

// Runs `body` in a child with the hook set: killed (SIGKILL), or finished
// with the status 0 that body answered.
ChildEnd runWithHook(TNDCKICommitHook hook, void* context, const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return ChildEnd::Lost;
    if (pid == 0) {
        TNDCKISetCommitHook(hook, context);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return ChildEnd::Lost;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return ChildEnd::Killed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ChildEnd::Finished;
    return ChildEnd::Lost;
}

// Runs `body` in a child with the hook set to `target`: killed at the step,
// or finished without reaching it.
ChildEnd runHooked(const HookTarget& target, const std::function<void()>& body)
{
    HookTarget own = target;
    return runWithHook(stepHook, &own, [&] {
        body();
        return 0;
    });
}

class CommitStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(commitGeneration(dir_.path(), 0), CKR_OK);
        ASSERT_EQ(commitGeneration(dir_.path(), kOldGeneration), CKR_OK);
    }
    void TearDown() override { TNDCKISetCommitHook(nullptr, nullptr); }

    // Commits the case's generation in a child that dies at the step.
    ::testing::AssertionResult commitKilledAt(const StepCase& c, uint32_t gen)
    {
        ChildEnd end = runHooked({std::nullopt, c.step},
                                 [&] { (void)commitGeneration(dir_.path(), gen); });
        if (end != ChildEnd::Killed)
            return ::testing::AssertionFailure() << "the commit never reached the step";
        return ::testing::AssertionSuccess();
    }

    TempFolder dir_;
};

TEST_F(CommitStepTest, CrashAtEachStepLoadsTheStateBeforeOrAfter)
{
    for (const StepCase& c : kSteps) {
        SCOPED_TRACE(stepName(c.step));
        ASSERT_EQ(commitGeneration(dir_.path(), kOldGeneration), CKR_OK);
        ASSERT_TRUE(commitKilledAt(c, newGeneration(c)));
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
        EXPECT_EQ(gen, c.committed ? newGeneration(c) : kOldGeneration);
    }
}

TEST_F(CommitStepTest, FailedStepShowsNothingHalfWritten)
{
    for (const StepCase& c : kSteps) {
        SCOPED_TRACE(stepName(c.step));
        ASSERT_EQ(commitGeneration(dir_.path(), kOldGeneration), CKR_OK);
        HookTarget target{c.step, std::nullopt};
        TNDCKISetCommitHook(stepHook, &target);
        // Past its commit point the commit is made: a step that fails there
        // every time leaves recovery to finish it at once.  A claim that
        // outlives its commit is only a leftover for recovery.
        EXPECT_EQ(commitGeneration(dir_.path(), newGeneration(c)),
                  c.committed ? CKR_OK : CKR_DEVICE_ERROR);
        TNDCKISetCommitHook(nullptr, nullptr);
        if (!c.committed) {
            // Taken back at once: the old files and nothing else.
            EXPECT_EQ(entries(dir_.path()), kBothFiles);
            EXPECT_EQ(readAll(dir_ / "tndcert.db"), certImage(1, 1));
            EXPECT_EQ(readAll(dir_ / "tndkey.db"), keyImage(1));
        } else if (c.step != TNDCKICommitStep::RemoveCertOnlyClaim) {
            EXPECT_EQ(entries(dir_.path()), kBothFiles);
        }
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
        EXPECT_EQ(gen, c.committed ? newGeneration(c) : kOldGeneration);
    }
}

// A commit whose disk refuses its cert rename, and recovery's too, is made
// and leaves a complete cert temporary, which the token's log tells of; the
// next commit must put it in place before it writes its own key temporary,
// or a crash of that commit would leave the new key file beside the old
// certificate file.
TEST_F(CommitStepTest, NextCommitFinishesAnInterruptedOneFirst)
{
    auto refuseRenames = [](TNDCKICommitStep step, void*) {
        return step != TNDCKICommitStep::RenameCert && step != TNDCKICommitStep::RecoverRenameCert;
    };
    TNDCKISetCommitHook(refuseRenames, nullptr);
    ASSERT_EQ(commitGeneration(dir_.path(), 3), CKR_OK);
    TNDCKISetCommitHook(nullptr, nullptr);
    ASSERT_TRUE(fs::exists(dir_ / "tndcert.db.new"));
    EXPECT_NE(readAll(dir_ / "tndpkcs11.log").find("not yet in place"), std::string::npos);

    const StepCase killBeforeCommitPoint{TNDCKICommitStep::RenameKey, true, false};
    ASSERT_TRUE(commitKilledAt(killBeforeCommitPoint, 4));
    uint32_t gen = 0;
    ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
    EXPECT_EQ(gen, 3u);
}

// A commit that fails before its commit point takes its temporaries back; a
// process killed at any step of that rollback still leaves the old files to
// the next load, never a cert temporary that recovery would take for a
// complete one.
TEST_F(CommitStepTest, CrashInRollbackLoadsTheStateBefore)
{
    std::set<TNDCKICommitStep> reached;
    for (const StepCase& failed : kSteps) {
        if (failed.committed)
            continue;
        for (TNDCKICommitStep kill : failed.pair ? kPairRollbackSteps : kCertOnlyRollbackSteps) {
            SCOPED_TRACE(std::string(stepName(failed.step)) + " fails, killed at " +
                         stepName(kill));
            ASSERT_EQ(commitGeneration(dir_.path(), kOldGeneration), CKR_OK);
            ChildEnd end = runHooked({failed.step, kill}, [&] {
                (void)commitGeneration(dir_.path(), newGeneration(failed));
            });
            ASSERT_NE(end, ChildEnd::Lost);
            if (end == ChildEnd::Killed)
                reached.insert(kill);
            uint32_t gen = 0;
            ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
            EXPECT_EQ(gen, kOldGeneration);
        }
    }
    for (const auto* steps : {&kPairRollbackSteps, &kCertOnlyRollbackSteps})
        for (TNDCKICommitStep step : *steps)
            EXPECT_EQ(reached.count(step), 1u) << "never killed at " << stepName(step);
}

// Whatever a commit killed at any step left, a recovery killed at any of its
// own steps leaves to the next recovery and load the state before the commit
// or, past its commit point, the state after it.
TEST_F(CommitStepTest, CrashInRecoveryLoadsTheStateBeforeOrAfter)
{
    std::set<TNDCKICommitStep> reached;
    for (const StepCase& c : kSteps) {
        for (TNDCKICommitStep kill : kRecoverySteps) {
            SCOPED_TRACE(std::string("commit killed at ") + stepName(c.step) +
                         ", recovery killed at " + stepName(kill));
            ASSERT_EQ(commitGeneration(dir_.path(), kOldGeneration), CKR_OK);
            ASSERT_TRUE(commitKilledAt(c, newGeneration(c)));
            ChildEnd end = runHooked({std::nullopt, kill},
                                     [&] { (void)TNDCKIRecoverFiles(dir_.c_str()); });
            ASSERT_NE(end, ChildEnd::Lost);
            if (end == ChildEnd::Killed)
                reached.insert(kill);
            uint32_t gen = 0;
            ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
            EXPECT_EQ(gen, c.committed ? newGeneration(c) : kOldGeneration);
        }
    }
    for (TNDCKICommitStep step : kRecoverySteps)
        EXPECT_EQ(reached.count(step), 1u) << "never killed at " << stepName(step);
}

// ---- claims: forked children and racing recoveries -------------------------

// Long enough for a recovery that waits out its deadline on a loaded machine.
const std::chrono::seconds kRecoveryBound(TNDCKI_LIVE_COMMIT_WAIT_SECONDS + 120);

// Whether a process holds the flock of the file at `path`, as a commit holds
// its claims; false when it cannot be opened.
bool flockedElsewhere(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The descriptors of this process and what they name.
std::map<int, std::string> openDescriptors()
{
    std::map<int, std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec)
            open[std::stoi(entry.path().filename().string())] = target.string();
    }
    return open;
}

// The folder's entries (see entries) with their contents.
std::map<std::string, std::string> folderContents(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    for (const std::string& name : entries(folder))
        contents[name] = readAll(folder + "/" + name);
    return contents;
}

// A host's child forked in the middle of a commit (without exec): it lives
// on with the commit's descriptors until its release pipe ends.  It lets go
// of the lock file's descriptors, as a child does once it uses the token.
struct ForkedChild {
    std::string folder;
    TNDCKICommitStep forkAt;
    std::optional<TNDCKICommitStep> fail; // a step that fails after the fork
    bool leaked = false;  // a descriptor of the folder was not close-on-exec
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};

    ForkedChild(std::string dir, TNDCKICommitStep step) : folder(std::move(dir)), forkAt(step) {}
    ~ForkedChild()
    {
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            if (fd >= 0)
                ::close(fd);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    [[nodiscard]] bool open() { return ::pipe(ready) == 0 && ::pipe(release) == 0; }

    // In this process: true once the child has closed the lock file's
    // descriptors.
    [[nodiscard]] bool waitReady()
    {
        closeEnd(&ready[1]);
        closeEnd(&release[0]);
        char byte = 0;
        return ::read(ready[0], &byte, 1) == 1;
    }
    // Lets the child end, and waits until it has (its end of ready closed).
    void letGo()
    {
        closeEnd(&release[1]);
        char byte;
        while (ready[0] >= 0) {
            const ssize_t got = ::read(ready[0], &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                closeEnd(&ready[0]);
        }
    }

    static void closeEnd(int* fd)
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }

    // In the committing process, at the step.
    void forkNow()
    {
        for (const auto& [fd, name] : openDescriptors())
            if (name.compare(0, folder.size() + 1, folder + "/") == 0 &&
                (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
                leaked = true;
        if (::fork() != 0)
            return;
        closeEnd(&release[1]);
        closeEnd(&ready[0]);
        for (const auto& [fd, name] : openDescriptors())
            if (fs::path(name).filename() == "tndcert.lock")
                ::close(fd);
        // ready[1] stays open until the child ends, so that letGo can wait for that.
        (void)!::write(ready[1], "r", 1);
        char byte;
        for (;;) {
            const ssize_t got = ::read(release[0], &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
        ::_exit(0);
    }
};

bool forkingHook(TNDCKICommitStep step, void* context)
{
    auto* child = static_cast<ForkedChild*>(context);
    if (step == child->fail)
        return false;
    if (step == child->forkAt)
        child->forkNow();
    return true;
}

class CommitClaimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(commitGeneration(dir_.path(), 0), CKR_OK);
        ASSERT_EQ(commitGeneration(dir_.path(), kOldGeneration), CKR_OK);
    }

    TempFolder dir_;
};

// The committing process is stopped in the middle of its commit (a debugger,
// a frozen group), holding the claim on the key temporary, and the lock file
// it holds is removed by hand, so that another process takes a lock of its
// own: recovery does not wait for the claim (the entry point that ran it
// does, with its locks let go: putback_test) and fails at once, removing
// nothing.  Once the commit is gone, recovery goes on.
TEST_F(CommitClaimTest, RecoveryLeavesAClaimThatOutlivesItsCommit)
{
    const pid_t committer = ::fork();
    ASSERT_GE(committer, 0);
    if (committer == 0) {
        TNDCKISetCommitHook(
            [](TNDCKICommitStep step, void*) {
                if (step == TNDCKICommitStep::SyncKeyTemp)
                    ::raise(SIGSTOP);
                return true;
            },
            nullptr);
        (void)commitGeneration(dir_.path(), 3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(committer, &status, WUNTRACED), committer);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the commit did not reach its step";
    const auto before = folderContents(dir_.path());
    ASSERT_EQ(before.count("tndkey.db.new"), 1u);
    ASSERT_EQ(::unlink((dir_ / "tndcert.lock").c_str()), 0);

    const std::string answer = qeltest::run_in_child_within(kRecoveryBound, [&] {
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = TNDCKIRecoverFiles(dir_.c_str());
        const auto waited = std::chrono::steady_clock::now() - start;
        return std::to_string(rv) +
               (waited < std::chrono::seconds(TNDCKI_LIVE_COMMIT_WAIT_SECONDS / 2)
                    ? " at once"
                    : " after a wait");
    });
    EXPECT_EQ(answer, std::to_string(CKR_DEVICE_ERROR) + " at once");
    EXPECT_EQ(folderContents(dir_.path()), before) << "recovery removed something";
    EXPECT_EQ(readAll(dir_ / "tndcert.lock"), "") << "counted without a change";

    ::kill(committer, SIGKILL);
    ASSERT_EQ(::waitpid(committer, &status, 0), committer);
    EXPECT_EQ(qeltest::run_in_child_within(kRecoveryBound,
                           [&] { return std::to_string(TNDCKIRecoverFiles(dir_.c_str())); }),
              "0");
    uint32_t gen = 0;
    ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
    EXPECT_EQ(gen, kOldGeneration);
}

// A commit lets go of its claims before it recovers what its failed cert
// rename left, although a child it forked meanwhile shares their
// descriptors (none of which a program the child runs would inherit): the
// cert temporary is recovery's at once, and the commit puts it in place.
TEST_F(CommitClaimTest, ACommitLetsGoOfClaimsAForkedChildShares)
{
    ForkedChild child(dir_.path(), TNDCKICommitStep::SyncCertTemp);
    child.fail = TNDCKICommitStep::RenameCert;
    ASSERT_TRUE(child.open());
    ASSERT_EQ(runWithHook(forkingHook, &child,
                          [&] {
                              if (commitGeneration(dir_.path(), 3) != CKR_OK)
                                  return 1;
                              return child.leaked ? 2 : 0;
                          }),
              ChildEnd::Finished)
        << "the commit past its commit point did not answer CKR_OK, or a program run by a "
           "child would inherit one of its descriptors";
    ASSERT_TRUE(child.waitReady());
    EXPECT_FALSE(fs::exists(dir_ / "tndcert.db.new")) << "the commit's recovery found its claim held";
    uint32_t gen = 0;
    ASSERT_TRUE(loadGeneration(dir_.path(), &gen));
    EXPECT_EQ(gen, 3u);
    child.letGo();
}

// Stops the commit at each of its steps until the other side answers.
struct StopHook {
    std::set<TNDCKICommitStep> stops;
    int report;
    int resume;
};

bool stoppingHook(TNDCKICommitStep step, void* context)
{
    const auto* hook = static_cast<const StopHook*>(context);
    if (hook->stops.count(step) != 0) {
        char byte = static_cast<char>(step);
        if (::write(hook->report, &byte, 1) != 1 || ::read(hook->resume, &byte, 1) < 0)
            ::_exit(3);
    }
    return true;
}

// A writer in a child of its own, stopped at chosen steps.
class StoppedWriter {
public:
    StoppedWriter(const std::string& folder, uint32_t gen, std::set<TNDCKICommitStep> stops)
    {
        if (::pipe(report_) != 0 || ::pipe(resume_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            StopHook hook{std::move(stops), report_[1], resume_[0]};
            TNDCKISetCommitHook(stoppingHook, &hook);
            ::_exit(commitGeneration(folder, gen) == CKR_OK ? 0 : 1);
        }
        close(&report_[1]);
        close(&resume_[0]);
    }
    ~StoppedWriter()
    {
        close(&resume_[1]); // a stopped writer goes on
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        close(&report_[0]);
    }
    StoppedWriter(const StoppedWriter&) = delete;
    StoppedWriter& operator=(const StoppedWriter&) = delete;

    // True once the writer stands at `step`.
    [[nodiscard]] bool stoppedAt(TNDCKICommitStep step)
    {
        char byte = 0;
        return pid_ > 0 && ::read(report_[0], &byte, 1) == 1 &&
               byte == static_cast<char>(step);
    }
    void goOn() { (void)!::write(resume_[1], "g", 1); }
    // True when the writer's commit answered CKR_OK.
    [[nodiscard]] bool committed()
    {
        int status = 0;
        const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static void close(int* fd)
    {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }

    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    int resume_[2] = {-1, -1};
};

// A writer stopped between the steps of its first claim: every name of a
// temporary that another process can see is claimed, so a recovery past
// another lock (the lock file replaced by hand) leaves it alone, and the
// temporary the writer goes on with is the one it claimed.
TEST(CommitClaimRaceTest, ATemporaryIsClaimedBeforeItsNameIsSeen)
{
    using S = TNDCKICommitStep;
    const struct {
        const char* name;
        uint32_t gen;
        S beforeName; // the claim is made, its temporary's name not yet given
        S afterName;
    } cases[] = {
        {"pair commit", 3, S::LinkKeyTemp, S::SyncKeyTemp},
        {"certificate-only commit", 2, S::LinkCertOnlyKeyTemp, S::WriteCertOnlyTemp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // Set up in a child, so that the only lock file of the folder this
        // process opens is the one put in place of the writer's.
        ASSERT_EQ(qeltest::run_in_child([&] {
                      const CK_RV first = commitGeneration(dir.path(), 0);
                      return std::to_string(first) + " " +
                             std::to_string(commitGeneration(dir.path(), kOldGeneration));
                  }),
                  "0 0");
        StoppedWriter writer(dir.path(), c.gen, {c.beforeName, c.afterName});
        ASSERT_TRUE(writer.stoppedAt(c.beforeName));
        for (const std::string& name : kTemporaries) {
            if (fs::exists(fs::symlink_status(dir / name))) {
                EXPECT_TRUE(flockedElsewhere(dir / name)) << name << " is seen unclaimed";
            }
        }

        ASSERT_EQ(::unlink((dir / "tndcert.lock").c_str()), 0);
        EXPECT_EQ(TNDCKIRecoverFiles(dir.c_str()), CKR_OK);
        writer.goOn();
        ASSERT_TRUE(writer.stoppedAt(c.afterName));
        EXPECT_TRUE(flockedElsewhere(dir / "tndkey.db.new"))
            << "the writer goes on with a temporary it does not hold";
        writer.goOn();
        EXPECT_TRUE(writer.committed());
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir.path(), &gen));
        EXPECT_EQ(gen, c.gen);
    }
}

// At one link step, the claim name is taken away and made again by another
// writer, as a recovery past another lock and that writer can do between the
// claim's checks and its link.
struct ClaimSwap {
    TNDCKICommitStep at;
    std::string claim;
    bool swapped = false;
};

bool claimSwapHook(TNDCKICommitStep step, void* context)
{
    auto* swap = static_cast<ClaimSwap*>(context);
    if (step == swap->at) {
        swap->swapped = ::unlink(swap->claim.c_str()) == 0;
        writeAll(swap->claim, "another writer's claim");
    }
    return true;
}

// A claim whose name was given to another writer's file is not linked in its
// place: the commit fails, and nothing of that file becomes a token file.
TEST(CommitClaimRaceTest, AClaimNameGivenToAnotherWriterIsNotCommitted)
{
    using S = TNDCKICommitStep;
    const struct {
        S at;
        const char* claim;
        uint32_t gen;
    } cases[] = {
        {S::LinkKeyTemp, "tndkey.db.new.claim", 3},
        {S::LinkCertTemp, "tndcert.db.new.claim", 3},
        {S::LinkCertOnlyKeyTemp, "tndkey.db.new.claim", 2},
        {S::LinkCertOnlyTemp, "tndcert.db.tmp.claim", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(stepName(c.at));
        TempFolder dir;
        ASSERT_EQ(commitGeneration(dir.path(), 0), CKR_OK);
        ASSERT_EQ(commitGeneration(dir.path(), kOldGeneration), CKR_OK);
        ClaimSwap swap{c.at, dir / c.claim};
        TNDCKISetCommitHook(claimSwapHook, &swap);
        const CK_RV rv = commitGeneration(dir.path(), c.gen);
        TNDCKISetCommitHook(nullptr, nullptr);
        ASSERT_TRUE(swap.swapped);
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
        for (const char* name : {"tndcert.db", "tndkey.db"})
            EXPECT_EQ(readAll(dir / name).find("another writer"), std::string::npos) << name;
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir.path(), &gen));
        EXPECT_EQ(gen, kOldGeneration);
    }
}

// Another file in a temporary's name at one step of a commit: made there and
// held (a live commit past another lock) or left (a dead writer's), put there
// by hand over the commit's own (one that is no token file, or a certificate
// file that fits the key file), or the commit's own cut short by hand.
enum class Intrusion { HeldNew, LeftNew, Replaced, ReplacedFitting, Truncated };

struct IntrusionAt {
    TNDCKICommitStep at;
    std::string path;
    Intrusion how;
    std::string content;
    int holder = -1;
    bool done = false;
};

const char kIntruder[] = "another writer's temporary";

bool intrusionHook(TNDCKICommitStep step, void* context)
{
    auto* in = static_cast<IntrusionAt*>(context);
    if (step != in->at || in->done)
        return true;
    in->done = true;
    switch (in->how) {
    case Intrusion::HeldNew:
    case Intrusion::LeftNew: {
        const int fd = ::open(in->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, in->content.data(), in->content.size()),
                  static_cast<ssize_t>(in->content.size()));
        if (in->how == Intrusion::HeldNew) {
            EXPECT_EQ(::flock(fd, LOCK_EX), 0);
            in->holder = fd;
        } else {
            ::close(fd);
        }
        break;
    }
    case Intrusion::Replaced:
    case Intrusion::ReplacedFitting:
        writeAll(in->path + ".by-hand", in->content);
        EXPECT_EQ(::rename((in->path + ".by-hand").c_str(), in->path.c_str()), 0);
        break;
    case Intrusion::Truncated:
        EXPECT_EQ(::truncate(in->path.c_str(), 1), 0);
        break;
    }
    return true;
}

// The commit fails before its commit point: nothing of the other file
// becomes a token file, and the commit removes only its own temporaries.  A
// name found taken runs recovery again, which notes a held temporary for the
// entry point's wait and removes a dead writer's.
TEST(CommitClaimRaceTest, AnotherFileInATemporarysNameIsNeverCommitted)
{
    using S = TNDCKICommitStep;
    using I = Intrusion;
    const struct {
        S at;
        const char* name;
        I how;
        uint32_t gen;
        bool heldNoted; // the commit's recovery found a temporary held
        bool stays;     // the other file is still there after the commit
    } cases[] = {
        {S::LinkKeyTemp, "tndkey.db.new", I::HeldNew, 3, true, true},
        {S::LinkKeyTemp, "tndkey.db.new", I::LeftNew, 3, false, false},
        {S::LinkCertTemp, "tndcert.db.new", I::HeldNew, 3, true, true},
        {S::LinkCertTemp, "tndcert.db.new", I::LeftNew, 3, false, false},
        {S::LinkCertOnlyKeyTemp, "tndkey.db.new", I::HeldNew, 2, true, true},
        {S::LinkCertOnlyTemp, "tndcert.db.tmp", I::LeftNew, 2, false, false},
        {S::SyncFolderAfterCertTemp, "tndkey.db.new", I::Replaced, 3, false, true},
        {S::SyncFolderAfterCertTemp, "tndcert.db.new", I::Replaced, 3, false, true},
        {S::SyncFolderAfterCertTemp, "tndcert.db.new", I::ReplacedFitting, 3, false, true},
        {S::SyncFolderAfterCertTemp, "tndkey.db.new", I::Truncated, 3, false, false},
        {S::SyncFolderAfterCertTemp, "tndcert.db.new", I::Truncated, 3, false, false},
        {S::SyncCertOnlyTemp, "tndcert.db.tmp", I::Replaced, 2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(stepName(c.at)) + " " + c.name + " " +
                     std::to_string(static_cast<int>(c.how)));
        TempFolder dir;
        ASSERT_EQ(commitGeneration(dir.path(), 0), CKR_OK);
        ASSERT_EQ(commitGeneration(dir.path(), kOldGeneration), CKR_OK);
        // Generation 77 of the certificate file, for the key file in place.
        const std::string content =
            c.how == I::ReplacedFitting ? certImage(77, kOldGeneration) : kIntruder;
        IntrusionAt in{c.at, dir / c.name, c.how, content};
        TNDCKISetCommitHook(intrusionHook, &in);
        const CK_RV rv = commitGeneration(dir.path(), c.gen);
        const bool heldNoted = TNDCKIRecoveryFoundHeld();
        TNDCKISetCommitHook(nullptr, nullptr);
        ASSERT_TRUE(in.done);
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
        EXPECT_EQ(heldNoted, c.heldNoted);
        const bool there = fs::exists(fs::symlink_status(dir / c.name));
        EXPECT_EQ(there, c.stays);
        if (there && c.how != I::Truncated) {
            EXPECT_EQ(readAll(dir / c.name), content) << "the other file was changed";
        }
        for (const char* name : {"tndcert.db", "tndkey.db"})
            EXPECT_EQ(readAll(dir / name).find(kIntruder), std::string::npos) << name;
        if (in.holder >= 0)
            ::close(in.holder);
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir.path(), &gen));
        EXPECT_EQ(gen, kOldGeneration);
    }
}

// ---- order of the file calls ----------------------------------------------
//
// The test binary is linked with the token's file calls wrapped (see
// CMakeLists.txt): while a Trace is active, each call lands in it beside the
// steps the hook reports, so the trace shows both the documented order of the
// steps and that each step's call runs right after it.

struct Trace {
    std::string folder;
    std::optional<TNDCKICommitStep> fail;
    std::vector<std::string> events;
    std::map<const lgx_file*, std::string> written; // open files, by handle
    std::map<std::pair<dev_t, ino_t>, std::string> linked; // files by the name linked last

    // A name in the traced folder, or the whole path.
    std::string name(const char* path) const
    {
        std::string p = path;
        if (p.compare(0, folder.size() + 1, folder + "/") == 0)
            return p.substr(folder.size() + 1);
        return p;
    }
};

Trace* activeTrace = nullptr;

bool traceHook(TNDCKICommitStep step, void* context)
{
    auto* trace = static_cast<Trace*>(context);
    trace->events.push_back(std::string("step ") + stepName(step));
    return step != trace->fail;
}

} // namespace

extern "C" {
lgx_file* __real_lgx_iocsfopen(const char* path, int mode);
lgx_file* __real_lgx_iocsfdopen(int fd, int mode);
int __real_link(const char* from, const char* to);
int __real_lgx_iocsfsync(lgx_file* file);
int __real_lgx_rename(const char* from, const char* to);
int __real_lgx_syncdir(const char* folder);
int __real_unlink(const char* path);

lgx_file* __wrap_lgx_iocsfopen(const char* path, int mode)
{
    lgx_file* file = __real_lgx_iocsfopen(path, mode);
    if (activeTrace != nullptr && mode == LGX_IOCSF_WRITE && path != nullptr) {
        activeTrace->events.push_back("open " + activeTrace->name(path));
        activeTrace->written[file] = activeTrace->name(path);
    }
    return file;
}

// A file opened on a descriptor is named by the name it was last linked to.
lgx_file* __wrap_lgx_iocsfdopen(int fd, int mode)
{
    lgx_file* file = __real_lgx_iocsfdopen(fd, mode);
    struct stat st {};
    if (activeTrace != nullptr && mode == LGX_IOCSF_WRITE && ::fstat(fd, &st) == 0) {
        auto found = activeTrace->linked.find({st.st_dev, st.st_ino});
        const std::string name =
            found != activeTrace->linked.end() ? found->second : "(unnamed file)";
        activeTrace->events.push_back("open " + name);
        activeTrace->written[file] = name;
    }
    return file;
}

int __wrap_link(const char* from, const char* to)
{
    const int rc = __real_link(from, to);
    struct stat st {};
    if (activeTrace != nullptr && from != nullptr && to != nullptr) {
        activeTrace->events.push_back("link " + activeTrace->name(from) + " " +
                                      activeTrace->name(to));
        if (rc == 0 && ::lstat(to, &st) == 0)
            activeTrace->linked[{st.st_dev, st.st_ino}] = activeTrace->name(to);
    }
    return rc;
}

int __wrap_lgx_iocsfsync(lgx_file* file)
{
    if (activeTrace != nullptr) {
        auto found = activeTrace->written.find(file);
        activeTrace->events.push_back(
            "fsync " + (found != activeTrace->written.end() ? found->second : "(unknown file)"));
    }
    return __real_lgx_iocsfsync(file);
}

int __wrap_lgx_rename(const char* from, const char* to)
{
    if (activeTrace != nullptr && from != nullptr && to != nullptr)
        activeTrace->events.push_back("rename " + activeTrace->name(from) + " " +
                                      activeTrace->name(to));
    return __real_lgx_rename(from, to);
}

int __wrap_lgx_syncdir(const char* folder)
{
    if (activeTrace != nullptr && folder != nullptr)
        activeTrace->events.push_back(folder == activeTrace->folder
                                          ? std::string("fsync folder")
                                          : std::string("fsync folder ") + folder);
    return __real_lgx_syncdir(folder);
}

int __wrap_unlink(const char* path)
{
    if (activeTrace != nullptr && path != nullptr)
        activeTrace->events.push_back("unlink " + activeTrace->name(path));
    return __real_unlink(path);
}
} // extern "C"

namespace {

// A step and the calls it runs; none when the step fails.  The creation of
// a claim under its claim name is not traced.
struct TracedStep {
    TNDCKICommitStep step;
    std::vector<std::string> calls;
};

// The name a claim is linked to, and the claim name going.
std::vector<std::string> linkCalls(const std::string& temporary)
{
    return {"link " + temporary + ".claim " + temporary, "unlink " + temporary + ".claim"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<TracedStep> pairCommitSteps()
{
    using S = TNDCKICommitStep;
    return {
        {S::WriteKeyTemp, {}},
        {S::LinkKeyTemp,
         linkCalls("tndkey.db.new") + std::vector<std::string>{"open tndkey.db.new"}},
        {S::SyncKeyTemp, {"fsync tndkey.db.new"}},
        {S::SyncFolderAfterKeyTemp, {"fsync folder"}},
        {S::WriteCertTemp, {}},
        {S::LinkCertTemp,
         linkCalls("tndcert.db.new") + std::vector<std::string>{"open tndcert.db.new"}},
        {S::SyncCertTemp, {"fsync tndcert.db.new"}},
        {S::SyncFolderAfterCertTemp, {"fsync folder"}},
        {S::RenameKey, {"rename tndkey.db.new tndkey.db"}},
        {S::SyncFolderAfterKeyRename, {"fsync folder"}},
        {S::RenameCert, {"rename tndcert.db.new tndcert.db"}},
        {S::SyncFolderAfterCertRename, {"fsync folder"}},
    };
}

std::vector<TracedStep> certOnlyCommitSteps()
{
    using S = TNDCKICommitStep;
    return {
        {S::ClaimCertOnlyKeyTemp, {}},
        {S::LinkCertOnlyKeyTemp, linkCalls("tndkey.db.new")},
        {S::WriteCertOnlyTemp, {}},
        {S::LinkCertOnlyTemp,
         linkCalls("tndcert.db.tmp") + std::vector<std::string>{"open tndcert.db.tmp"}},
        {S::SyncCertOnlyTemp, {"fsync tndcert.db.tmp"}},
        {S::RenameCertOnly, {"rename tndcert.db.tmp tndcert.db"}},
        {S::SyncFolderAfterCertOnlyRename, {"fsync folder"}},
        {S::RemoveCertOnlyClaim, {"unlink tndkey.db.new"}},
    };
}

// The steps up to (without) `last`, then `last` failing.
std::vector<TracedStep> failingAt(std::vector<TracedStep> steps, TNDCKICommitStep last)
{
    auto at = std::find_if(steps.begin(), steps.end(),
                           [&](const TracedStep& s) { return s.step == last; });
    steps.erase(at, steps.end());
    steps.push_back({last, {}});
    return steps;
}

std::vector<TracedStep> operator+(std::vector<TracedStep> a, const std::vector<TracedStep>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CommitOrderTest, FileCallsFollowTheDocumentedOrder)
{
    using S = TNDCKICommitStep;
    struct Case {
        const char* name;
        std::function<void(const TempFolder&)> leftovers; // beside generation 1
        std::optional<S> fail;
        std::function<CK_RV(const TempFolder&)> run;
        CK_RV rv;
        std::vector<TracedStep> expected;
    } cases[] = {
        {"pair commit", [](const TempFolder&) {}, std::nullopt,
         [](const TempFolder& d) { return commitGeneration(d.path(), 3); }, CKR_OK,
         pairCommitSteps()},
        {"certificate-only commit", [](const TempFolder&) {}, std::nullopt,
         [](const TempFolder& d) { return commitGeneration(d.path(), 2); }, CKR_OK,
         certOnlyCommitSteps()},
        {"pair commit failing at its commit point, and its rollback",
         [](const TempFolder&) {}, S::RenameKey,
         [](const TempFolder& d) { return commitGeneration(d.path(), 3); }, CKR_DEVICE_ERROR,
         failingAt(pairCommitSteps(), S::RenameKey) +
             std::vector<TracedStep>{
                 {S::RollbackRemoveCertTemp, {"unlink tndcert.db.new"}},
                 {S::RollbackSyncFolderAfterCertTemp, {"fsync folder"}},
                 {S::RollbackRemoveKeyTemp, {"unlink tndkey.db.new"}},
             }},
        {"certificate-only commit failing at its rename, and its rollback",
         [](const TempFolder&) {}, S::RenameCertOnly,
         [](const TempFolder& d) { return commitGeneration(d.path(), 2); }, CKR_DEVICE_ERROR,
         failingAt(certOnlyCommitSteps(), S::RenameCertOnly) +
             std::vector<TracedStep>{{S::RollbackRemoveCertOnlyTemp, {"unlink tndcert.db.tmp"}},
                                     {S::RollbackRemoveCertOnlyClaim, {"unlink tndkey.db.new"}}}},
        {"recovery of an unfinished pair commit, a certificate-only temporary and a claim name",
         [](const TempFolder& d) {
             writeAll(d / "tndkey.db.new", keyImage(3));
             writeAll(d / "tndcert.db.new", certImage(3, 3));
             writeAll(d / "tndcert.db.tmp", certImage(2, 1));
             writeAll(d / "tndcert.db.new.claim", "");
         },
         std::nullopt, [](const TempFolder& d) { return TNDCKIRecoverFiles(d.c_str()); }, CKR_OK,
         {
             {S::RecoverRemoveCertTemp, {"unlink tndcert.db.new"}},
             {S::RecoverSyncFolderAfterCertTemp, {"fsync folder"}},
             {S::RecoverRemoveKeyTemp, {"unlink tndkey.db.new"}},
             {S::RecoverRemoveCertOnlyTemp, {"unlink tndcert.db.tmp"}},
             {S::RecoverRemoveStaleClaim, {"unlink tndcert.db.new.claim"}},
             {S::RecoverSyncFolder, {"fsync folder"}},
         }},
        {"pair commit beside a finished one's cert temporary: recovery first",
         [](const TempFolder& d) {
             writeAll(d / "tndkey.db", keyImage(3));
             writeAll(d / "tndcert.db.new", certImage(3, 3));
         },
         std::nullopt, [](const TempFolder& d) { return commitGeneration(d.path(), 4); },
         CKR_OK,
         std::vector<TracedStep>{
             {S::RecoverReadLoneCertTemp, {}},
             {S::RecoverRenameCert, {"rename tndcert.db.new tndcert.db"}},
             {S::RecoverSyncFolder, {"fsync folder"}},
         } + pairCommitSteps()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        ASSERT_EQ(commitGeneration(dir.path(), kOldGeneration), CKR_OK);
        c.leftovers(dir);

        Trace trace;
        trace.folder = dir.path();
        trace.fail = c.fail;
        activeTrace = &trace;
        TNDCKISetCommitHook(traceHook, &trace);
        CK_RV rv = c.run(dir);
        TNDCKISetCommitHook(nullptr, nullptr);
        activeTrace = nullptr;

        EXPECT_EQ(rv, c.rv);
        std::vector<std::string> expected;
        for (const TracedStep& s : c.expected) {
            expected.push_back(std::string("step ") + stepName(s.step));
            expected.insert(expected.end(), s.calls.begin(), s.calls.end());
        }
        EXPECT_EQ(trace.events, expected);
        uint32_t gen = 0;
        EXPECT_TRUE(loadGeneration(dir.path(), &gen));
    }
}

// ---- killed at random moments ---------------------------------------------

// What the committing child tells the parent, one u32 at a time: a
// generation it starts to commit (with kStarting), or one it has committed.
constexpr uint32_t kStarting = 0x80000000u;

struct StartReport {
    int fd;
    uint32_t gen;
};

// The child's commit hook: tells of the commit's first write.
bool reportStart(TNDCKICommitStep step, void* context)
{
    auto* report = static_cast<StartReport*>(context);
    if (step == TNDCKICommitStep::WriteKeyTemp || step == TNDCKICommitStep::WriteCertOnlyTemp) {
        const uint32_t value = report->gen | kStarting;
        if (::write(report->fd, &value, sizeof value) != sizeof value)
            ::_exit(3);
    }
    return true;
}

// A child commits generation after generation, telling of each start and
// each end; it is killed a random delay after it told of its first start,
// and the token is loaded: always a whole generation, the last one told
// done or the one in progress.  The kill is timed from the child's own word
// that it is inside a commit, and the budget is counted in kills, not in
// time, so that a loaded machine still lands kills inside commits.
TEST(CommitCrashTest, RandomKillsLoseNothing)
{
    TempFolder dir;
    uint32_t state = 0;
    ASSERT_EQ(commitGeneration(dir.path(), state), CKR_OK);

    // Delays span a few commits, so that kills land in every part of one.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(commitGeneration(dir.path(), ++state), CKR_OK);
    auto perCommit = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start) / 6;
    const long maxDelayUs = std::clamp<long>(3 * perCommit.count(), 300, 30000);

    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", delays up to " +
                 std::to_string(maxDelayUs) + " us");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long> delay(0, maxDelayUs);

    // At least kKills kills; more, up to kMaxKills, until one has landed
    // inside a commit.
    constexpr int kKills = 200;
    constexpr int kMaxKills = 2000;
    int iterations = 0;
    int interrupted = 0;         // temporaries were left behind
    int inProgressCommitted = 0; // the unreported generation had passed its commit point
    for (; iterations < kKills || (interrupted == 0 && iterations < kMaxKills); ++iterations) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            StartReport report{fds[1], 0};
            TNDCKISetCommitHook(reportStart, &report);
            for (uint32_t gen = state + 1;; ++gen) {
                report.gen = gen;
                if (commitGeneration(dir.path(), gen) != CKR_OK)
                    ::_exit(2);
                if (::write(fds[1], &gen, sizeof gen) != sizeof gen)
                    ::_exit(3);
            }
        }
        ::close(fds[1]);
        uint32_t reported = state;
        uint32_t value = 0;
        bool started = false;
        while (!started && ::read(fds[0], &value, sizeof value) == sizeof value) {
            if ((value & kStarting) != 0)
                started = true;
            else
                reported = value;
        }
        if (started)
            ::usleep(static_cast<useconds_t>(delay(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child stopped by itself: a commit failed";

        while (::read(fds[0], &value, sizeof value) == sizeof value)
            if ((value & kStarting) == 0)
                reported = value;
        ::close(fds[0]);

        if (hasTemporaries(dir.path()))
            ++interrupted;
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir.path(), &gen)) << "iteration " << iterations;
        ASSERT_TRUE(gen == reported || gen == reported + 1)
            << "loaded generation " << gen << ", last reported " << reported;
        if (gen == reported + 1)
            ++inProgressCommitted;
        state = gen;
    }
    RecordProperty("iterations", iterations);
    RecordProperty("interrupted", interrupted);
    RecordProperty("in_progress_committed", inProgressCommitted);
    EXPECT_GT(interrupted, 0) << "no kill landed inside a commit in " << iterations;
}

// ---- recovery and the load's file check ------------------------------------

// Before recovery: generation 1 on disk, plus leftovers of an interrupted
// commit of generation 3.
TEST(CommitRecoveryTest, EachLeftoverCombination)
{
    struct Case {
        bool keyTemp, certTemp, certOnlyTemp;
        uint32_t expected;
    } cases[] = {
        {false, false, false, 1}, {false, false, true, 1}, {false, true, false, 3},
        {false, true, true, 3},   {true, false, false, 1}, {true, false, true, 1},
        {true, true, false, 1},   {true, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "key temp " << c.keyTemp << ", cert temp "
                                          << c.certTemp << ", cert-only temp "
                                          << c.certOnlyTemp);
        TempFolder dir;
        writeAll(dir / "tndcert.db", certImage(1, 1));
        // A lone cert temporary exists only once the key file is replaced.
        bool keyReplaced = c.certTemp && !c.keyTemp;
        writeAll(dir / "tndkey.db", keyImage(keyReplaced ? 3 : 1));
        const std::string newCert = certImage(3, 3);
        if (c.keyTemp)
            writeAll(dir / "tndkey.db.new", keyImage(3).substr(0, 100));
        if (c.certTemp) // cut short unless its key file is in place
            writeAll(dir / "tndcert.db.new", keyReplaced ? newCert : newCert.substr(0, 7));
        if (c.certOnlyTemp)
            writeAll(dir / "tndcert.db.tmp", certImage(2, 1).substr(0, 300));

        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir.path(), &gen));
        EXPECT_EQ(gen, c.expected);
        EXPECT_EQ(TNDCKIRecoverFiles(dir.c_str()), CKR_OK) << "again";
        ASSERT_TRUE(loadGeneration(dir.path(), &gen));
        EXPECT_EQ(gen, c.expected);
    }
}

TEST(CommitRecoveryTest, LoadFileCheck)
{
    struct Case {
        const char* name;
        std::function<void(const TempFolder&)> setUp;
        CK_RV rv;
        bool cert, key;
    } cases[] = {
        {"no files: a new token", [](const TempFolder&) {}, CKR_OK, false, false},
        {"certificate file alone",
         [](const TempFolder& d) { writeAll(d / "tndcert.db", "c"); }, CKR_OK, true, false},
        {"both files",
         [](const TempFolder& d) {
             writeAll(d / "tndcert.db", "c");
             writeAll(d / "tndkey.db", "k");
         },
         CKR_OK, true, true},
        {"key file alone", [](const TempFolder& d) { writeAll(d / "tndkey.db", "k"); },
         CKR_DEVICE_ERROR, false, false},
        {"key file alone, with a finished first save to complete",
         [](const TempFolder& d) {
             writeAll(d / "tndkey.db", keyImage(1));
             writeAll(d / "tndcert.db.new", certImage(1, 1));
         },
         CKR_OK, true, true},
        {"key file alone, beside the cert temporary of another key file",
         [](const TempFolder& d) {
             writeAll(d / "tndkey.db", keyImage(1));
             writeAll(d / "tndcert.db.new", certImage(3, 3));
         },
         CKR_DEVICE_ERROR, false, false},
        {"key file alone, beside an unfinished first save",
         [](const TempFolder& d) {
             writeAll(d / "tndkey.db", "k");
             writeAll(d / "tndkey.db.new", "k2");
             writeAll(d / "tndcert.db.new", "c");
         },
         CKR_DEVICE_ERROR, false, false},
        {"certificate file that is a folder",
         [](const TempFolder& d) {
             fs::create_directory(d / "tndcert.db");
             writeAll(d / "tndkey.db", "k");
         },
         CKR_DEVICE_ERROR, false, false},
        {"key file that is a folder",
         [](const TempFolder& d) {
             writeAll(d / "tndcert.db", "c");
             fs::create_directory(d / "tndkey.db");
         },
         CKR_DEVICE_ERROR, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        c.setUp(dir);
        TNDCKITokenFiles present{true, true};
        ASSERT_EQ(TNDCKICheckTokenFiles(dir.c_str(), &present), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(present.cert, c.cert);
            EXPECT_EQ(present.key, c.key);
        }
        EXPECT_FALSE(hasTemporaries(dir.path()));
    }

    {
        // An unreadable file; root reads every file, so the check runs in a
        // child that drops root's privileges.
        TempFolder dir;
        writeAll(dir / "tndcert.db", "c", 0000);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        const std::string rv = qeltest::run_in_child([&]() -> std::string {
            if (!qeltest::drop_root_privileges())
                return "cannot drop privileges";
            TNDCKITokenFiles present{};
            return std::to_string(TNDCKICheckTokenFiles(dir.c_str(), &present));
        });
        EXPECT_EQ(rv, std::to_string(CKR_DEVICE_ERROR));
    }
}

// A cert temporary alone takes the certificate file's place only as the
// whole certificate file of the key file beside it; anything else is
// removed, the good files stay, and the token's log tells.
TEST(CommitRecoveryTest, LoneCertTemporaryThatIsNotTheCertificateFileGoes)
{
    const std::string whole = certImage(1, 1);
    std::string entryTooLong = whole;
    entryTooLong[4 + 34 + 4 + 3] = static_cast<char>(0xFF); // the entry runs past its stream
    const struct {
        const char* name;
        std::string temp;
    } cases[] = {
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
        {"not a token file", std::string(4096, 'x')},
        {"an entry longer than its stream", entryTooLong},
        {"no token record", std::string(8, '\0')},
        {"the label of another key file", certImage(3, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        writeAll(dir / "tndcert.db", whole);
        writeAll(dir / "tndkey.db", keyImage(1));
        writeAll(dir / "tndcert.db.new", c.temp);

        ASSERT_EQ(TNDCKIRecoverFiles(dir.c_str()), CKR_OK);
        EXPECT_FALSE(hasTemporaries(dir.path()));
        EXPECT_EQ(readAll(dir / "tndcert.db"), whole);
        EXPECT_EQ(readAll(dir / "tndkey.db"), keyImage(1));
        const std::string log = readAll(dir / "tndpkcs11.log");
        EXPECT_NE(log.find("removed tndcert.db.new"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

// A live commit past its commit point moves a temporary into place while a
// recovery beside it looks at the folder: the recovery looks again and puts
// the commit's cert temporary in place, never removing it.  The commit
// renames its held lone cert temporary while the recovery reads it; or it
// renames its key temporary between the recovery's look that finds it and
// the look whether it is held, and dies before its cert rename.
struct LiveCommit {
    std::string from, to;
    int fd = -1; // a claim it holds, let go as it moves on
    int renames = 0;
    void moveOn()
    {
        if (renames++ > 0)
            return;
        EXPECT_EQ(::rename(from.c_str(), to.c_str()), 0);
        if (fd >= 0)
            (void)::close(fd);
        fd = -1;
    }
};
LiveCommit* openingCommit = nullptr;

TEST(CommitRecoveryTest, ATemporaryMovedIntoPlaceDuringTheLookIsLookedAtAgain)
{
    const struct {
        const char* name;
        bool keyTemp;
    } cases[] = {
        {"a held lone cert temporary, while it is read", false},
        {"the key temporary, before the look whether it is held", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        writeAll(dir / "tndcert.db", certImage(1, 1));
        writeAll(dir / "tndkey.db", keyImage(c.keyTemp ? 1 : 3));
        if (c.keyTemp)
            writeAll(dir / "tndkey.db.new", keyImage(3));
        writeAll(dir / "tndcert.db.new", certImage(3, 3));
        LiveCommit live;
        if (c.keyTemp) {
            live.from = dir / "tndkey.db.new";
            live.to = dir / "tndkey.db";
            openingCommit = &live;
            qeltest::g_whileOpening = [](const char* path, int) {
                if (openingCommit->from == path)
                    openingCommit->moveOn();
            };
        } else {
            live.from = dir / "tndcert.db.new";
            live.to = dir / "tndcert.db";
            live.fd = ::open(live.from.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(live.fd, 0);
            ASSERT_EQ(::flock(live.fd, LOCK_EX), 0);
            TNDCKISetCommitHook(
                [](TNDCKICommitStep step, void* context) {
                    if (step == TNDCKICommitStep::RecoverReadLoneCertTemp)
                        static_cast<LiveCommit*>(context)->moveOn();
                    return true;
                },
                &live);
        }
        const CK_RV rv = TNDCKIRecoverFiles(dir.c_str());
        TNDCKISetCommitHook(nullptr, nullptr);
        qeltest::g_whileOpening = nullptr;
        openingCommit = nullptr;
        if (live.fd >= 0)
            (void)::close(live.fd);
        EXPECT_EQ(live.renames, 1);
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_FALSE(hasTemporaries(dir.path()));
        EXPECT_TRUE(readAll(dir / "tndcert.db") == certImage(3, 3))
            << "not the commit's tndcert.db";
        EXPECT_TRUE(readAll(dir / "tndkey.db") == keyImage(3)) << "not the commit's tndkey.db";
    }
}

// A claim name that a writer which died left (empty, or as a second name of
// its temporary) goes with the next load's recovery, and the files load as
// before the commit; one that a live writer holds stays until it lets go,
// and a recovery that finds nothing else changes nothing, not even the
// folder's change counter (other processes need not read the token again).
TEST(CommitRecoveryTest, ClaimNamesGoOnceNoProcessHoldsThem)
{
    const struct {
        const char* name;
        std::function<void(const TempFolder&)> leave;
    } cases[] = {
        {"an empty claim name",
         [](const TempFolder& d) { writeAll(d / "tndkey.db.new.claim", ""); }},
        {"the claim name of each temporary",
         [](const TempFolder& d) {
             for (const std::string& name : kTemporaries)
                 writeAll(d / (name + ".claim"), "");
         }},
        {"a second name of its temporary",
         [](const TempFolder& d) {
             writeAll(d / "tndcert.db.new", "");
             ASSERT_EQ(::link((d / "tndcert.db.new").c_str(),
                              (d / "tndcert.db.new.claim").c_str()),
                       0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        ASSERT_EQ(commitGeneration(dir.path(), 1), CKR_OK);
        c.leave(dir);
        bool any = false;
        ASSERT_EQ(TNDCKIHasLeftovers(dir.c_str(), &any), CKR_OK);
        EXPECT_TRUE(any);
        uint32_t gen = 0;
        ASSERT_TRUE(loadGeneration(dir.path(), &gen));
        EXPECT_EQ(gen, 1u);
    }

    TempFolder dir;
    ASSERT_EQ(commitGeneration(dir.path(), 1), CKR_OK);
    const std::string claim = dir / "tndkey.db.new.claim";
    const int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::string counter = readAll(dir / "tndcert.lock");
    EXPECT_EQ(TNDCKIRecoverFiles(dir.c_str()), CKR_OK);
    EXPECT_TRUE(fs::exists(claim)) << "a held claim name was removed";
    EXPECT_EQ(readAll(dir / "tndcert.lock"), counter) << "counted without a change";
    ::close(fd);
    uint32_t gen = 0;
    ASSERT_TRUE(loadGeneration(dir.path(), &gen));
    EXPECT_EQ(gen, 1u);
}

TEST(CommitRecoveryTest, ReadFileIsBounded)
{
    TempFolder dir;
    std::vector<uint8_t> data{1, 2, 3};
    EXPECT_EQ(TNDCKIReadFile((dir / "missing").c_str(), &data), CKR_DEVICE_ERROR);
    EXPECT_TRUE(data.empty());

    writeAll(dir / "empty", "");
    EXPECT_EQ(TNDCKIReadFile((dir / "empty").c_str(), &data), CKR_OK);
    EXPECT_TRUE(data.empty());

    for (size_t size : {size_t{1}, size_t{64 * 1024}, size_t{64 * 1024 + 1},
                        TNDCKI_TOKEN_FILE_MAX}) {
        std::string contents = image("SIZE", static_cast<uint32_t>(size), 0);
        contents.resize(size, 'z');
        writeAll(dir / "f", contents);
        ASSERT_EQ(TNDCKIReadFile((dir / "f").c_str(), &data), CKR_OK) << size;
        EXPECT_TRUE(std::string(data.begin(), data.end()) == contents) << size;
    }

    // One byte over: refused, and nothing handed out.
    fs::resize_file(dir / "f", TNDCKI_TOKEN_FILE_MAX + 1);
    EXPECT_EQ(TNDCKIReadFile((dir / "f").c_str(), &data), CKR_DEVICE_ERROR);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(TNDCKIReadFile(nullptr, &data), CKR_ARGUMENTS_BAD);
}

// ---- write protection ------------------------------------------------------

// The check and the refused commit run in a child: as root it drops to an
// unprivileged user, for whom the root-owned folder is read-only.
TEST(CommitFolderTest, FolderThatRefusesWriting)
{
    TempFolder dir;
    EXPECT_TRUE(TNDCKIFolderWritable(dir.c_str()));
    EXPECT_FALSE(TNDCKIFolderWritable((dir / "missing").c_str()));
    EXPECT_FALSE(TNDCKIFolderWritable(nullptr));

    ASSERT_EQ(commitGeneration(dir.path(), 0), CKR_OK);
    ASSERT_EQ(::chmod((dir / "tndcert.db").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "tndkey.db").c_str(), 0644), 0);
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(dir.c_str(), root ? 0755 : 0555), 0);

    std::string out = qeltest::run_in_child([&]() -> std::string {
        if (!qeltest::drop_root_privileges())
            return "cannot drop privileges";
        std::string result;
        if (TNDCKIFolderWritable(dir.c_str()))
            result += "writable; ";
        if (commitGeneration(dir.path(), 1) != CKR_DEVICE_ERROR)
            result += "pair commit not refused; ";
        if (commitGeneration(dir.path(), 2) != CKR_DEVICE_ERROR)
            result += "certificate-only commit not refused; ";
        TNDCKITokenFiles present{};
        if (TNDCKICheckTokenFiles(dir.c_str(), &present) != CKR_OK || !present.cert ||
            !present.key)
            result += "files no longer load; ";
        return result.empty() ? "ok" : result;
    });
    EXPECT_EQ(out, "ok");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    uint32_t gen = 99;
    ASSERT_TRUE(loadGeneration(dir.path(), &gen));
    EXPECT_EQ(gen, 0u);
}

// ---- folder rule -----------------------------------------------------------

class CommitFolderRuleTest : public ::testing::Test {
protected:
    // Answers "<rv in hex> <folder>" from a child with the given
    // environment and product selection.
    std::string folderFor(const char* tokenVariable, const char* productVariable,
                          const char* home, size_t size = TNDCKI_TOKEN_FOLDER_MAX + 1)
    {
        return qeltest::run_in_child([=]() -> std::string {
            if (tokenVariable != nullptr)
                ::setenv("TNDPKCS11TOKEN", tokenVariable, 1);
            else
                ::unsetenv("TNDPKCS11TOKEN");
            if (productVariable != nullptr) {
                lgx_set_productenvvars(productVariable, "product");
                if (home != nullptr)
                    ::setenv(productVariable, home, 1);
                else
                    ::unsetenv(productVariable);
            }
            std::vector<char> folder(size + 1, '#');
            CK_RV rv = TNDCKITokenFolder(folder.data(), size);
            char code[16];
            std::snprintf(code, sizeof code, "%lx", rv);
            std::string out = code;
            if (rv == CKR_OK)
                out += std::string(" ") + folder.data();
            if (folder[size] != '#')
                out += " (wrote past the buffer)";
            return out;
        });
    }

    std::string ok(const std::string& folder) { return "0 " + folder; }

    TempFolder home_;
};

const std::string kDeviceError = "30";

TEST_F(CommitFolderRuleTest, VariableNamesTheFolder)
{
    const std::string& h = home_.path();
    EXPECT_EQ(folderFor(h.c_str(), "ORVANE", h.c_str()), ok(h));
    EXPECT_EQ(folderFor(h.c_str(), nullptr, nullptr), ok(h)) << "no product needed";
    // Used as it is: a missing folder is not replaced by the product's.
    fs::create_directories(h + "/Repository/Security");
    EXPECT_EQ(folderFor((h + "/missing").c_str(), "ORVANE", h.c_str()), kDeviceError);
    writeAll(h + "/plain", "x");
    EXPECT_EQ(folderFor((h + "/plain").c_str(), nullptr, nullptr), kDeviceError)
        << "not a folder";
    // An empty value counts as unset.
    EXPECT_EQ(folderFor("", "ORVANE", h.c_str()), ok(h));

    // The longest folder that still takes "/tndcert.db" in a path buffer.
    std::string longest = h;
    while (longest.size() < TNDCKI_TOKEN_FOLDER_MAX) {
        size_t room = TNDCKI_TOKEN_FOLDER_MAX - longest.size() - 1;
        longest += "/" + std::string(std::min<size_t>(room, 200), 'd');
    }
    ASSERT_EQ(longest.size(), TNDCKI_TOKEN_FOLDER_MAX);
    fs::create_directories(longest);
    EXPECT_EQ(folderFor(longest.c_str(), nullptr, nullptr), ok(longest));
    EXPECT_EQ(folderFor((longest + "/").c_str(), nullptr, nullptr), kDeviceError)
        << "one character over";
    EXPECT_EQ(folderFor(std::string(4000, 'a').c_str(), nullptr, nullptr), kDeviceError)
        << "longer than the variable's buffer";
    EXPECT_EQ(folderFor(h.c_str(), nullptr, nullptr, h.size()), "150") << "buffer too small";
    EXPECT_EQ(folderFor(h.c_str(), nullptr, nullptr, h.size() + 1), ok(h));
}

TEST_F(CommitFolderRuleTest, ProductHome)
{
    const std::string& h = home_.path();
    const std::string server = h + "/Repository/Security";
    const std::string client = h + "/db";

    // No product folder: refused, not replaced by the home.
    EXPECT_EQ(folderFor(nullptr, "ORVANE", h.c_str()), kDeviceError);
    EXPECT_EQ(folderFor(nullptr, "ORVANE_CLIENT_ROOT", h.c_str()), kDeviceError);

    // A product folder without a certificate file: the home itself.
    fs::create_directories(server);
    fs::create_directories(client);
    EXPECT_EQ(folderFor(nullptr, "ORVANE", h.c_str()), ok(h));
    EXPECT_EQ(folderFor(nullptr, "ORVANE_CLIENT_ROOT", h.c_str()), ok(h));
    EXPECT_EQ(folderFor(nullptr, "ORVANE", (h + "/").c_str()), ok(h + "/"));

    // With one, the product folder.
    writeAll(server + "/tndcert.db", "c");
    writeAll(client + "/tndcert.db", "c");
    EXPECT_EQ(folderFor(nullptr, "ORVANE", h.c_str()), ok(server));
    EXPECT_EQ(folderFor(nullptr, "ORVANE_CLIENT_ROOT", h.c_str()), ok(client));

    EXPECT_EQ(folderFor(nullptr, "OTHER_PRODUCT", h.c_str()), kDeviceError) << "unknown product";
    EXPECT_EQ(folderFor(nullptr, "ORVANE", nullptr), kDeviceError) << "no home";
    EXPECT_EQ(folderFor(nullptr, "ORVANE", (h + "/missing").c_str()), kDeviceError);
}

TEST(CommitPathTest, FilePaths)
{
    char path[32];
    ASSERT_EQ(TNDCKITokenFilePath("/a/b", TNDCKI_KEY_FILE_NAME, path, sizeof path), CKR_OK);
    EXPECT_STREQ(path, "/a/b/tndkey.db");
    ASSERT_EQ(TNDCKITokenFilePath("/a/b/", TNDCKI_CERT_FILE_NAME, path, sizeof path), CKR_OK);
    EXPECT_STREQ(path, "/a/b/tndcert.db");
    EXPECT_EQ(TNDCKITokenFilePath("/a/b", TNDCKI_CERT_FILE_NAME, path, 15), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(TNDCKITokenFilePath("/a/b", TNDCKI_CERT_FILE_NAME, path, 16), CKR_OK);
    EXPECT_EQ(TNDCKITokenFilePath(nullptr, "x", path, sizeof path), CKR_ARGUMENTS_BAD);
}

} // namespace
