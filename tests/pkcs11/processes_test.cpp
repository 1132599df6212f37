// Several processes on one token folder: token workers (token_worker.cpp)
// creating, destroying and reading at the same time, killed at random
// moments; and this process beside one of them, whose changes it sees on
// its next call with its handles and its login kept.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "kitcallbacks.h"
#include "pkcs11.h"
#include "process.h"
#include "shell.h"
#include "token_check.h"
#include "tndpkcs11_state.h"
#include "token_test_support.h"

namespace {

using qeltest::Process;

constexpr const char *kUserPin = "tandor";           // the first-use PINs
constexpr const char *kSoPin = "tandor-so-pin-16";

std::unique_ptr<Process> StartWorker(const std::string &folder) {
  auto worker = std::make_unique<Process>(std::vector<std::string>{QEL_TOKEN_WORKER},
                                          std::vector<std::string>{"TNDPKCS11TOKEN=" + folder});
  EXPECT_TRUE(worker->started());
  return worker;
}

// A worker with a read/write session, nobody logged in.
std::unique_ptr<Process> OpenWorker(const std::string &folder) {
  auto worker = StartWorker(folder);
  EXPECT_EQ(worker->ask("open"), "0x0");
  return worker;
}

// A worker with a read/write session and the user logged in.
std::unique_ptr<Process> LoggedInWorker(const std::string &folder) {
  auto worker = OpenWorker(folder);
  EXPECT_EQ(worker->ask(std::string("login ") + kUserPin), "0x0");
  return worker;
}

struct stat StatOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

bool SameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::vector<std::string> Split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// What the workers' batches were told, label by label: each call answered
// settles its object; a call cut short by a kill leaves it open.
class Ledger {
 public:
  enum Fate { kPresent, kAbsent, kEither };

  // Takes every line a worker wrote until its end of output or "done".
  void Read(Process &worker) {
    std::string line;
    while (worker.read_line(&line, 60000) && line != "done") Take(line);
  }

  void Take(const std::string &line) {
    const std::vector<std::string> w = Split(line, ' ');
    if (w.size() == 3 && w[0] == "begin") {
      before_[w[2]] = fates_.count(w[2]) ? fates_[w[2]] : kAbsent;
      fates_[w[2]] = kEither;
    } else if (w.size() == 4 && w[0] == "end") {
      const bool ok = w[3] == "0x0";
      if (!ok) failures_.push_back(line);
      ++answered_;
      const bool create = w[1] == "create";
      fates_[w[2]] = ok ? (create ? kPresent : kAbsent) : before_[w[2]];
    } else if (w.size() == 4 && w[0] == "scan") {
      if (w[2] != "0x0") failures_.push_back(line);
    } else {
      failures_.push_back("unexpected line: " + line);
    }
  }

  const std::map<std::string, Fate> &fates() const { return fates_; }
  const std::vector<std::string> &failures() const { return failures_; }
  int answered() const { return answered_; }

 private:
  std::map<std::string, Fate> fates_;
  std::map<std::string, Fate> before_;
  std::vector<std::string> failures_;
  int answered_ = 0;
};

class TokenProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    KitInstallCallbacks();
    // The workers' token is made with the first-use PINs.
    env_.set(TNDCKI_DEFAULT_SO_PIN_SETTING, nullptr);
    env_.set(TNDCKI_DEFAULT_USER_PIN_SETTING, nullptr);
    // The token is made once, before the workers meet on it.
    auto first = StartWorker(dir_.path());
    ASSERT_EQ(first->ask("open"), "0x0");
    first->close_input();
    ASSERT_EQ(first->wait(), 0);
  }

  // The objects on the token as a fresh process loads and lists them (its
  // load recovers what a kill left behind), "<kind>:<label>" each, checked
  // against what an independent reader finds in the files.
  std::multiset<std::string> OnToken() {
    std::multiset<std::string> seen;
    auto reader = LoggedInWorker(dir_.path());
    const std::vector<std::string> listed = Split(reader->ask("labels"), '|');
    EXPECT_FALSE(listed.empty());
    EXPECT_EQ(listed.empty() ? "" : listed[0], "0x0");
    for (size_t i = 1; i < listed.size(); ++i) seen.insert(listed[i]);
    for (const char *leftover : {"tndkey.db.new", "tndcert.db.new", "tndcert.db.tmp"})
      EXPECT_FALSE(std::filesystem::exists(dir_.file(leftover))) << leftover;

    std::vector<qeltest::StoredObject> stored;
    std::string report;
    EXPECT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py",
                                          dir_.path(), kUserPin, kSoPin, &stored, &report),
              0)
        << report;
    static const char *const kKinds[] = {"data", "cert", "pub", "priv"};
    std::multiset<std::string> inFiles;
    for (const qeltest::StoredObject &object : stored)
      if (object.objectClass >= 0 && object.objectClass < 4)
        inFiles.insert(std::string(kKinds[object.objectClass]) + ":" + object.label());
    EXPECT_EQ(inFiles, seen);
    return seen;
  }

  // Every object whose creation was answered true, and not destroyed with
  // an answer true, is on the token once; every other one of the batches is
  // not; one a kill cut short may be either.
  void ExpectLedgerOnToken(const Ledger &ledger) {
    const std::multiset<std::string> seen = OnToken();
    std::map<std::string, size_t> byLabel;
    for (const std::string &entry : seen) ++byLabel[entry.substr(entry.find(':') + 1)];
    for (const auto &[label, fate] : ledger.fates()) {
      const size_t n = byLabel.count(label) ? byLabel[label] : 0;
      if (fate == Ledger::kPresent) {
        EXPECT_EQ(n, 1u) << label << " answered true";
      } else if (fate == Ledger::kAbsent) {
        EXPECT_EQ(n, 0u) << label << " answered false or destroyed";
      } else {
        EXPECT_LE(n, 1u) << label;
      }
    }
    for (const auto &[label, n] : byLabel) {
      if (label.rfind("w", 0) == 0) {
        EXPECT_TRUE(ledger.fates().count(label)) << label << " never made";
      }
    }
  }

  qeltest::ScratchDir dir_;
  qeltest::ScopedEnv env_;
};

TEST_F(TokenProcesses, WritersAndReadersAtOnceLoseNothing) {
  constexpr int kWriters = 6, kReaders = 2, kRounds = 8;
  std::vector<std::unique_ptr<Process>> writers, readers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(LoggedInWorker(dir_.path()));
  for (int i = 0; i < kReaders; ++i) readers.push_back(LoggedInWorker(dir_.path()));
  for (int i = 0; i < kWriters; ++i)
    ASSERT_TRUE(writers[i]->send("batch w" + std::to_string(i) + " " + std::to_string(kRounds)));
  for (auto &reader : readers) ASSERT_TRUE(reader->send("scan 40"));

  Ledger ledger;
  for (auto &worker : writers) ledger.Read(*worker);
  for (auto &worker : readers) ledger.Read(*worker);
  EXPECT_EQ(ledger.failures(), std::vector<std::string>{});
  EXPECT_EQ(ledger.answered(), kWriters * (kRounds * 4 + kRounds / 3));
  ExpectLedgerOnToken(ledger);
}

// Writers and readers are killed at random moments and others start in
// their place; what was answered stays answered, and the folder always
// loads.  A process waiting for the lock of one that is killed goes on.
// Kills go on for 8 seconds, and on a loaded machine beyond that until one
// has landed inside a commit (kMaxKills at most).
TEST_F(TokenProcesses, KillsAtRandomMomentsLoseNothingCommitted) {
  constexpr int kWriters = 4, kReaders = 2, kRounds = 6;
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  struct Running {
    std::unique_ptr<Process> process;
    bool writer;
  };
  int next = 0;
  auto start = [&](bool writer) {
    Running r{LoggedInWorker(dir_.path()), writer};
    EXPECT_TRUE(r.process->send(writer ? "batch w" + std::to_string(next++) + " " +
                                             std::to_string(kRounds)
                                       : std::string("scan 1000")));
    return r;
  };
  std::vector<Running> running;
  for (int i = 0; i < kWriters + kReaders; ++i) running.push_back(start(i < kWriters));

  Ledger ledger;
  int kills = 0;
  int interrupted = 0; // kills that left a commit's temporaries behind
  constexpr int kMaxKills = 400;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (kills < kMaxKills &&
         (std::chrono::steady_clock::now() < deadline || interrupted == 0)) {
    ::usleep(std::uniform_int_distribution<useconds_t>(2000, 60000)(rng));
    Running &victim = running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(rng)];
    victim.process->kill9();
    victim.process->wait();
    ledger.Read(*victim.process);
    ++kills;
    for (const char *leftover : {"tndkey.db.new", "tndcert.db.new", "tndcert.db.tmp"})
      if (std::filesystem::exists(dir_.file(leftover))) {
        ++interrupted;
        break;
      }
    victim = start(victim.writer);
  }
  for (Running &r : running) {
    if (!r.writer) r.process->kill9();
    ledger.Read(*r.process);
  }
  RecordProperty("kills", kills);
  RecordProperty("interrupted", interrupted);
  RecordProperty("answered", ledger.answered());
  EXPECT_GT(interrupted, 0) << "no kill landed inside a commit in " << kills;
  EXPECT_EQ(ledger.failures(), std::vector<std::string>{});
  ExpectLedgerOnToken(ledger);
}

TEST_F(TokenProcesses, ABlockedProcessGoesOnWhenTheLockHolderIsKilled) {
  auto waiter = LoggedInWorker(dir_.path());
  auto holder = OpenWorker(dir_.path());
  ASSERT_EQ(holder->ask("hold"), "0x0");
  ASSERT_TRUE(waiter->send("create cert w-after-the-holder"));
  EXPECT_FALSE(waiter->line_ready(500)) << "the change did not wait for the lock";
  holder->kill9();
  holder->wait();
  std::string answer;
  ASSERT_TRUE(waiter->read_line(&answer, 60000));
  EXPECT_EQ(answer.substr(0, 4), "0x0 ");
  Ledger ledger;
  ledger.Take("begin create w-after-the-holder");
  ledger.Take("end create w-after-the-holder 0x0");
  ExpectLedgerOnToken(ledger);
}

// Without a login a change commits the certificate file alone, and the key
// file stays as it was: the other process sees the change all the same.
TEST_F(TokenProcesses, ChangesMadeWithoutALoginAreSeenByTheOther) {
  auto a = OpenWorker(dir_.path());
  auto b = OpenWorker(dir_.path());
  // Both have read the token before either changes it.
  ASSERT_EQ(a->ask("find of-b"), "0x0");
  ASSERT_EQ(b->ask("find of-a"), "0x0");
  const struct stat keyBefore = StatOf(dir_.file("tndkey.db"));

  EXPECT_EQ(a->ask("create cert w-of-a").substr(0, 4), "0x0 ");
  EXPECT_EQ(Split(b->ask("find w-of-a"), ' ').size(), 2u) << "b does not see a's change";
  EXPECT_EQ(b->ask("create pub w-of-b").substr(0, 4), "0x0 ");
  EXPECT_EQ(Split(a->ask("find w-of-b"), ' ').size(), 2u) << "a does not see b's change";
  EXPECT_EQ(Split(a->ask("find w-of-a"), ' ').size(), 2u);
  EXPECT_EQ(Split(b->ask("find w-of-b"), ' ').size(), 2u);

  const struct stat keyAfter = StatOf(dir_.file("tndkey.db"));
  EXPECT_EQ(keyAfter.st_ino, keyBefore.st_ino) << "a commit without a login wrote the key file";
  EXPECT_TRUE(SameTime(keyAfter.st_mtim, keyBefore.st_mtim));
  Ledger ledger;
  for (const char *label : {"w-of-a", "w-of-b"}) {
    ledger.Take(std::string("begin create ") + label);
    ledger.Take(std::string("end create ") + label + " 0x0");
  }
  ExpectLedgerOnToken(ledger);
}

// A lock file of an earlier version is empty: readers use it as it is,
// the first change grows it to the change counter, and each process sees
// the other's change on its next call throughout.
TEST_F(TokenProcesses, AnEmptyLockFileOfAnEarlierVersionKeepsWorking) {
  ASSERT_EQ(dir_.run("truncate -s 0 tndcert.lock"), 0);
  auto a = OpenWorker(dir_.path());
  auto b = OpenWorker(dir_.path());
  ASSERT_EQ(a->ask("find w-of-b"), "0x0");
  ASSERT_EQ(b->ask("find w-of-a"), "0x0");
  EXPECT_EQ(StatOf(dir_.file("tndcert.lock")).st_size, 0) << "a reader wrote the lock file";

  EXPECT_EQ(a->ask("create cert w-of-a").substr(0, 4), "0x0 ");
  EXPECT_EQ(StatOf(dir_.file("tndcert.lock")).st_size, 8) << "not grown to the counter";
  EXPECT_EQ(Split(b->ask("find w-of-a"), ' ').size(), 2u) << "b does not see a's change";
  EXPECT_EQ(b->ask("create cert w-of-b").substr(0, 4), "0x0 ");
  EXPECT_EQ(Split(a->ask("find w-of-b"), ' ').size(), 2u) << "a does not see b's change";
  EXPECT_EQ(a->ask("create cert w-again-of-a").substr(0, 4), "0x0 ");
  EXPECT_EQ(Split(b->ask("find w-again-of-a"), ' ').size(), 2u);
  EXPECT_EQ(StatOf(dir_.file("tndcert.lock")).st_size, 8);
}

// Two processes commit at the same moment, again and again, without a login
// (certificate file alone) and with one (both files): every creation
// answered true is in the files.
TEST_F(TokenProcesses, TwoProcessesCommittingAtOnceLoseNothing) {
  constexpr int kCommits = 25;
  Ledger ledger;
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "logged in" : "without a login");
    std::unique_ptr<Process> workers[2] = {
        login ? LoggedInWorker(dir_.path()) : OpenWorker(dir_.path()),
        login ? LoggedInWorker(dir_.path()) : OpenWorker(dir_.path())};
    const std::string prefix = login ? "w-pair-" : "w-cert-";
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(workers[i]->send("commits " + prefix + std::to_string(i) + " " +
                                   std::to_string(kCommits)));
    const int before = ledger.answered();
    for (auto &worker : workers) ledger.Read(*worker);
    EXPECT_EQ(ledger.failures(), std::vector<std::string>{});
    EXPECT_EQ(ledger.answered() - before, 2 * kCommits);
    ExpectLedgerOnToken(ledger);
  }
}

// A reader beside two writers committing both files, again and again: one
// that may open the lock file, and one that may read the token files but
// not open the lock file (a report run as another user), which reads
// without the lock.  Neither meets an answer other than CKR_OK: a reader
// without the lock that reads a commit's temporary as recovery will leave
// it reads the files again once the commit has moved it on.
TEST_F(TokenProcesses, AReaderWithOrWithoutTheLockIsNotFailedByLiveCommits) {
  ASSERT_EQ(::geteuid(), 0u) << "the reader without the lock runs as another user";
  constexpr int kCommits = 60, kScans = 1500;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  for (const char *file : {"tndcert.db", "tndkey.db"})
    ASSERT_EQ(::chmod(dir_.file(file).c_str(), 0644), 0) << file;
  int round = 0;
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "a reader that may not open the lock file" : "a reader that holds the lock");
    Process reader({QEL_TOKEN_WORKER}, {"TNDPKCS11TOKEN=" + dir_.path()});
    if (asNobody) {
      ASSERT_EQ(reader.ask("as-nobody"), "0x0");
    }
    ASSERT_EQ(reader.ask("open-ro"), "0x0");
    ASSERT_EQ(reader.ask(std::string("login ") + kUserPin), "0x0");
    std::unique_ptr<Process> writers[2] = {LoggedInWorker(dir_.path()),
                                           LoggedInWorker(dir_.path())};
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(writers[i]->send("commits w" + std::to_string(round) + "-" +
                                   std::to_string(i) + " " + std::to_string(kCommits)));
    ASSERT_TRUE(reader.send("scan " + std::to_string(kScans)));
    Ledger ledger;
    for (auto &writer : writers) ledger.Read(*writer);
    ledger.Read(reader);
    EXPECT_EQ(ledger.failures(), std::vector<std::string>{});
    EXPECT_EQ(ledger.answered(), 2 * kCommits);
    ++round;
  }
}

// An operator replaces the lock file (a restore, mv, rsync) or removes it
// while a long-running worker commits and others start, commit and end
// beside it.  What this proves is the commits' claim of their temporaries:
// each is created exclusively and held under flock to the end of its
// commit, and the files' stamp is checked once it is held, so two commits
// whose folder locks are not one never both commit on one state.  Every
// creation answered true is in the files, and the token loads after every
// round.  A commit under way when the lock file went may be refused
// (CKR_DEVICE_ERROR), and nothing else.  That the lock itself follows the
// name is the next test's.
TEST_F(TokenProcesses, ALockFileReplacedOrRemovedDuringCommitsLosesNothing) {
  constexpr int kSteadyCommits = 40, kLaterWorkers = 8, kLaterCommits = 5;
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Ledger ledger;
  int round = 0;
  for (const bool login : {true, false, true}) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto startWorker = [&] { return login ? LoggedInWorker(dir_.path()) : OpenWorker(dir_.path()); };
    const std::string prefix = "w-" + std::to_string(round) + "-";
    std::unique_ptr<Process> steady = startWorker();
    std::atomic<bool> stop{false};
    std::atomic<int> replaced{0};
    std::thread operatorAtWork([&] {
      std::mt19937 rng(seed + round);
      const std::string lock = dir_.file("tndcert.lock"), other = dir_.file("lock.restored");
      while (!stop) {
        if (rng() % 3 == 0) {
          (void)::unlink(lock.c_str());
        } else {
          qeltest::write_file(other, qeltest::Bytes(8, 0));
          (void)::rename(other.c_str(), lock.c_str());
        }
        ++replaced;
        ::usleep(std::uniform_int_distribution<useconds_t>(200, 5000)(rng));
      }
    });
    EXPECT_TRUE(steady->send("commits " + prefix + "steady " + std::to_string(kSteadyCommits)));
    for (int i = 0; i < kLaterWorkers; ++i) {
      std::unique_ptr<Process> later = startWorker();
      EXPECT_TRUE(later->send("commits " + prefix + std::to_string(i) + " " +
                              std::to_string(kLaterCommits)));
      ledger.Read(*later);
    }
    ledger.Read(*steady);
    stop = true;
    operatorAtWork.join();
    EXPECT_GT(replaced.load(), 0);
    ExpectLedgerOnToken(ledger);
    ++round;
  }
  int refused = 0;
  for (const std::string &failure : ledger.failures()) {
    EXPECT_EQ(failure.substr(failure.size() - 5), " 0x30") << failure;
    ++refused;
  }
  RecordProperty("refused", refused);
  EXPECT_LT(refused, ledger.answered() / 2);
}

// An operator puts both token files back from a backup, holding the
// folder's lock (flock -x tndcert.lock), while two processes commit: the
// put-back is kept whole, with cp -p and with copies renamed into place.
// The backup holds a public and a private object that are destroyed before
// it is put back: both are on the token afterwards, as the files show.
TEST_F(TokenProcesses, APutBackUnderTheFoldersLockIsKeptWhileProcessesCommit) {
  const struct {
    const char *how;
    const char *command;
  } cases[] = {{"cp -p", "cp -p saved/tndcert.db saved/tndkey.db ."},
               {"renamed copies", "cp saved/tndcert.db put.cert && cp saved/tndkey.db put.key && "
                                  "mv put.cert tndcert.db && mv put.key tndkey.db"}};
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    const std::string r = std::to_string(round++);
    auto maker = LoggedInWorker(dir_.path());
    ASSERT_EQ(maker->ask("create cert saved-pub-" + r).substr(0, 4), "0x0 ");
    ASSERT_EQ(maker->ask("create data saved-priv-" + r).substr(0, 4), "0x0 ");
    ASSERT_EQ(dir_.run("mkdir -p saved && flock -x tndcert.lock cp -p tndcert.db tndkey.db saved/"), 0);
    for (const std::string &label : {"saved-pub-" + r, "saved-priv-" + r}) {
      const std::vector<std::string> found = Split(maker->ask("find " + label), ' ');
      ASSERT_EQ(found.size(), 2u) << label;
      ASSERT_EQ(maker->ask("destroy " + found[1]), "0x0");
    }
    std::unique_ptr<Process> writers[2] = {LoggedInWorker(dir_.path()), LoggedInWorker(dir_.path())};
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(writers[i]->send("commits w-put-" + r + "-" + std::to_string(i) + " 30"));
    ::usleep(150000);
    ASSERT_EQ(dir_.run(std::string("flock -x tndcert.lock sh -c '") + c.command + "'"), 0);
    Ledger ledger;
    for (auto &writer : writers) ledger.Read(*writer);
    EXPECT_EQ(ledger.failures(), std::vector<std::string>{});

    std::vector<qeltest::StoredObject> stored;
    std::string report;
    ASSERT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py",
                                          dir_.path(), kUserPin, kSoPin, &stored, &report),
              0)
        << report;
    std::multiset<std::string> labels;
    for (const qeltest::StoredObject &object : stored) labels.insert(object.label());
    EXPECT_EQ(labels.count("saved-pub-" + r), 1u) << "the put-back of tndcert.db was undone";
    EXPECT_EQ(labels.count("saved-priv-" + r), 1u) << "the put-back of tndkey.db was undone";
  }
}

// What this proves is the check, after taking the lock, that
// "tndcert.lock" still names the file locked.  A process opened the lock
// file, and then it was replaced: a flock on the file it holds open keeps
// out nobody who opens the name now.  Its next change must take the lock of
// the file the name names, and so wait while another process holds that
// one (seen in /proc/locks, not guessed from a pause).
TEST_F(TokenProcesses, AChangeWaitsForTheHolderOfTheLockFileNowNamed) {
  auto a = OpenWorker(dir_.path());
  ASSERT_EQ(a->ask("find w-none"), "0x0");  // a holds the lock file open
  const std::string lock = dir_.file("tndcert.lock"), other = dir_.file("lock.restored");
  qeltest::write_file(other, qeltest::Bytes(8, 0));
  ASSERT_EQ(::rename(other.c_str(), lock.c_str()), 0);
  const ino_t named = StatOf(lock).st_ino;

  auto b = OpenWorker(dir_.path());
  ASSERT_EQ(b->ask("hold"), "0x0");
  ASSERT_TRUE(a->send("create cert w-after-the-holder"));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool waits = false;
  while (!(waits = qeltest::FlockWaitsOn(named, a->pid())) && std::chrono::steady_clock::now() < limit)
    ASSERT_FALSE(a->line_ready(20)) << "the change did not wait for the holder of the lock file named";
  EXPECT_TRUE(waits) << "a is not waiting for the lock file named";
  ASSERT_EQ(b->ask("release"), "0x0");
  std::string answer;
  ASSERT_TRUE(a->read_line(&answer, 60000));
  EXPECT_EQ(answer.substr(0, 4), "0x0 ");
  Ledger ledger;
  ledger.Take("begin create w-after-the-holder");
  ledger.Take("end create w-after-the-holder 0x0");
  ExpectLedgerOnToken(ledger);
}

// A lock file cut short (an empty one of an earlier version put back, or
// cp -p of a saved one over it, which truncates first) is no counter: the
// processes using the token go on, see each other's changes, and the next
// commit grows it back.
TEST_F(TokenProcesses, ALockFileCutShortNeverStopsAProcess) {
  auto a = LoggedInWorker(dir_.path());
  auto b = LoggedInWorker(dir_.path());
  ASSERT_EQ(a->ask("find w-none"), "0x0");
  ASSERT_EQ(b->ask("find w-none"), "0x0");
  Ledger ledger;
  for (const int size : {0, 3}) {
    SCOPED_TRACE("cut to " + std::to_string(size));
    ASSERT_EQ(::truncate(dir_.file("tndcert.lock").c_str(), size), 0);
    const std::string ofA = "w-of-a-" + std::to_string(size), ofB = "w-of-b-" + std::to_string(size);
    EXPECT_EQ(a->ask("find " + ofB), "0x0");
    EXPECT_EQ(b->ask("find " + ofA), "0x0");
    ASSERT_EQ(b->ask("create cert " + ofB).substr(0, 4), "0x0 ");
    EXPECT_EQ(Split(a->ask("find " + ofB), ' ').size(), 2u) << "a does not see b's change";
    ASSERT_EQ(::truncate(dir_.file("tndcert.lock").c_str(), size), 0);
    ASSERT_EQ(a->ask("create cert " + ofA).substr(0, 4), "0x0 ");
    EXPECT_EQ(Split(b->ask("find " + ofA), ' ').size(), 2u) << "b does not see a's change";
    EXPECT_EQ(StatOf(dir_.file("tndcert.lock")).st_size, 8) << "not grown to the counter";
    for (const std::string &label : {ofA, ofB}) {
      ledger.Take("begin create " + label);
      ledger.Take("end create " + label + " 0x0");
    }
  }
  ExpectLedgerOnToken(ledger);
}

// What the host of the token does with SIGBUS.
enum class SigbusHost { kOwnHandler, kDefault, kThreadBlockingAll };

constexpr int kHostHandlerExit = 70;
void HostSigbusHandler(int) { ::_exit(kHostHandlerExit); }

bool SameAction(const struct sigaction &a, const struct sigaction &b) {
  return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
}

// A host process of the token, beside a worker on the same folder: its
// first call reads the token, then the host does with SIGBUS what `host`
// says and the lock file is cut to `size` (again after its own commit grew
// it back).  "<certificates of the worker's label> ..." as the calls
// answered, then whether SIGBUS is as the host left it.
std::string UseTokenUnderHost(SigbusHost host, off_t size, const std::string &folder,
                              const std::string &ofWorker, const std::string &ofHost) {
  const std::string lock = folder + "/tndcert.lock";
  (void)::setenv("TNDPKCS11TOKEN", folder.c_str(), 1);
  struct sigaction hostAction {};
  (void)::sigaction(SIGBUS, nullptr, &hostAction);
  Process worker({QEL_TOKEN_WORKER}, {"TNDPKCS11TOKEN=" + folder});
  if (worker.ask("open") != "0x0") return "the worker did not open the token";
  CK_SESSION_HANDLE session = 0;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return "no session";
  auto count = [&](const std::string &label) {
    CK_ATTRIBUTE templ = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    CK_RV rv = C_FindObjectsInit(session, &templ, 1);
    if (rv == CKR_OK) rv = C_FindObjects(session, found, 4, &n);
    const CK_RV final = C_FindObjectsFinal(session);
    return rv == CKR_OK && final == CKR_OK ? std::to_string(n) : "failed";
  };
  auto create = [&](const std::string &label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    char value[] = "value";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                        {CKA_SUBJECT, value, 5},
                        {CKA_VALUE, value, 5}};
    CK_OBJECT_HANDLE h = 0;
    std::ostringstream rv;
    rv << "0x" << std::hex << C_CreateObject(session, t, 6, &h);
    return rv.str();
  };

  std::string out = count(ofWorker);
  if (host != SigbusHost::kThreadBlockingAll) {
    struct sigaction action {};
    action.sa_handler = host == SigbusHost::kOwnHandler ? HostSigbusHandler : SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGBUS, &action, nullptr);
    (void)::sigaction(SIGBUS, nullptr, &hostAction);
  }
  auto calls = [&] {
    if (host == SigbusHost::kThreadBlockingAll) {
      sigset_t all;
      sigfillset(&all);
      (void)::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    (void)::truncate(lock.c_str(), size);
    out += " " + count(ofWorker);
    out += worker.ask("create cert " + ofWorker).substr(0, 4) == "0x0 " ? "" : " (worker failed)";
    out += " " + count(ofWorker);
    out += " " + create(ofHost);
    struct stat st {};
    out += " " + std::to_string(::stat(lock.c_str(), &st) == 0 ? st.st_size : -1);
    (void)::truncate(lock.c_str(), size);
    out += " " + std::to_string(Split(worker.ask("find " + ofHost), ' ').size() - 1);
    out += " " + count(ofHost);
  };
  if (host == SigbusHost::kThreadBlockingAll)
    std::thread(calls).join();
  else
    calls();
  struct sigaction now {};
  (void)::sigaction(SIGBUS, nullptr, &now);
  out += SameAction(now, hostAction) ? ", SIGBUS as the host left it" : ", SIGBUS changed";
  (void)C_Finalize(nullptr);
  return out;
}

// The counter is read so that no change to the lock file can fault, in a
// host that does what it likes with SIGBUS: one that installs its own
// handler after the token's first use, one that resets it to the default,
// and a thread that blocks every signal (where the kernel would kill the
// process for a fault).  With the lock file cut to 0 and to 3 octets every
// later call answers, the host sees the worker's change and its own commit
// grows the lock file back, and SIGBUS is left as the host set it.  Each
// host runs in a child, so that a death is an answer.
TEST_F(TokenProcesses, ALockFileCutShortNeverFaultsWhateverTheHostDoesWithSigbus) {
  const struct {
    SigbusHost host;
    const char *what;
  } hosts[] = {
      {SigbusHost::kOwnHandler, "a handler of the host's"},
      {SigbusHost::kDefault, "the default action"},
      {SigbusHost::kThreadBlockingAll, "a thread blocking every signal"},
  };
  Ledger ledger;
  int round = 0;
  for (const auto &h : hosts) {
    for (const off_t size : {0, 3}) {
      SCOPED_TRACE(std::string(h.what) + ", cut to " + std::to_string(size));
      const std::string ofWorker = "w-worker-" + std::to_string(round);
      const std::string ofHost = "w-host-" + std::to_string(round++);
      const std::string seen = qeltest::run_in_child(
          [&] { return UseTokenUnderHost(h.host, size, dir_.path(), ofWorker, ofHost); });
      EXPECT_EQ(seen, "0 0 1 0x0 8 1 1, SIGBUS as the host left it");
      if (seen.rfind("0 0 1 0x0", 0) != 0) continue;
      for (const std::string &label : {ofWorker, ofHost}) {
        ledger.Take("begin create " + label);
        ledger.Take("end create " + label + " 0x0");
      }
    }
  }
  ExpectLedgerOnToken(ledger);
}

// This process and a worker on one token: each sees what the other did on
// its next call, without a restart.
class TokenBesideAnotherProcess : public TokenProcesses {
 protected:
  void SetUp() override {
    TokenProcesses::SetUp();
    env_.set("TNDPKCS11TOKEN", dir_.path().c_str());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    other_ = LoggedInWorker(dir_.path());
  }
  void TearDown() override { C_Finalize(nullptr); }

  CK_RV Login(CK_USER_TYPE who, const std::string &pin) {
    std::string copy = pin;
    return C_Login(session_, who, reinterpret_cast<CK_UTF8CHAR *>(&copy[0]), copy.size());
  }

  // Creates an object through the worker's template: "<kind> <label>".
  CK_OBJECT_HANDLE Create(const std::string &kind, const std::string &label) {
    CK_OBJECT_CLASS cls = kind == "cert" ? CKO_CERTIFICATE : kind == "data" ? CKO_DATA
                                                                           : CKO_PRIVATE_KEY;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    const std::string value = "value of " + label, app = "app";
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
    if (cls == CKO_CERTIFICATE) {
      t.push_back({CKA_CERTIFICATE_TYPE, &certType, sizeof certType});
      t.push_back({CKA_SUBJECT, const_cast<char *>(value.data()), value.size()});
      t.push_back({CKA_VALUE, const_cast<char *>(value.data()), value.size()});
    } else if (cls == CKO_DATA) {
      t.push_back({CKA_APPLICATION, const_cast<char *>(app.data()), app.size()});
      t.push_back({CKA_VALUE, const_cast<char *>(value.data()), value.size()});
    } else {
      t.push_back({CKA_KEY_TYPE, &keyType, sizeof keyType});
      t.push_back({CKA_MODULUS, const_cast<char *>(value.data()), value.size()});
      t.push_back({CKA_PRIVATE_EXPONENT, const_cast<char *>(value.data()), value.size()});
    }
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(session_, t.data(), t.size(), &h), CKR_OK) << label;
    return h;
  }

  // The label of an object, or the call's failure.
  std::string LabelOf(CK_OBJECT_HANDLE h) {
    char label[128];
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
    const CK_RV rv = C_GetAttributeValue(session_, h, &a, 1);
    if (rv != CKR_OK) return "rv " + std::to_string(rv);
    return std::string(label, a.ulValueLen);
  }

  std::vector<CK_OBJECT_HANDLE> Find(const std::string &label) {
    CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char *>(label.data()), label.size()};
    std::vector<CK_OBJECT_HANDLE> found(8);
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(session_, &t, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(session_, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
    found.resize(n);
    return found;
  }

  CK_STATE State() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session_, &info), CKR_OK);
    return info.state;
  }

  // The worker's handle of the one object carrying label.
  std::string OthersHandle(const std::string &label) {
    const std::vector<std::string> answer = Split(other_->ask("find " + label), ' ');
    EXPECT_EQ(answer.size(), 2u) << label;
    return answer.size() == 2 ? answer[1] : "";
  }

  CK_SESSION_HANDLE session_ = 0;
  std::unique_ptr<Process> other_;
};

TEST_F(TokenBesideAnotherProcess, ObjectsKeepTheirHandlesAndDestroyedOnesAreGone) {
  const CK_OBJECT_HANDLE kept = Create("cert", "kept");
  const CK_OBJECT_HANDLE keptPrivate = Create("data", "kept-private");
  const CK_OBJECT_HANDLE doomed = Create("cert", "doomed");
  const CK_OBJECT_HANDLE doomedKey = Create("priv", "doomed-key");
  const CK_OBJECT_HANDLE renamed = Create("cert", "before-the-rename");

  EXPECT_EQ(other_->ask("relabel " + OthersHandle("before-the-rename") + " after-the-rename"), "0x0");
  EXPECT_EQ(other_->ask("destroy " + OthersHandle("doomed")), "0x0");
  EXPECT_EQ(other_->ask("destroy " + OthersHandle("doomed-key")), "0x0");
  EXPECT_EQ(other_->ask("create cert from-the-other").substr(0, 4), "0x0 ");

  // Seen on the next call, with the handles of what is still there.
  const std::vector<CK_OBJECT_HANDLE> added = Find("from-the-other");
  ASSERT_EQ(added.size(), 1u);
  for (CK_OBJECT_HANDLE h : {kept, keptPrivate, doomed, doomedKey}) EXPECT_NE(added[0], h);
  EXPECT_EQ(LabelOf(kept), "kept");
  EXPECT_EQ(LabelOf(keptPrivate), "kept-private");
  EXPECT_EQ(LabelOf(added[0]), "from-the-other");
  EXPECT_EQ(LabelOf(doomed), "rv " + std::to_string(CKR_OBJECT_HANDLE_INVALID));
  // An object another process changed is another object, as stored.
  EXPECT_EQ(LabelOf(renamed), "rv " + std::to_string(CKR_OBJECT_HANDLE_INVALID));
  ASSERT_EQ(Find("after-the-rename").size(), 1u);
  EXPECT_NE(Find("after-the-rename")[0], renamed);
  EXPECT_EQ(C_DestroyObject(session_, doomed), CKR_OBJECT_HANDLE_INVALID);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(session_, &mechanism, doomedKey), CKR_OBJECT_HANDLE_INVALID);

  // A change applies to what the other saved, and the other sees it.
  const CK_OBJECT_HANDLE mine = Create("cert", "after-the-other");
  EXPECT_NE(mine, 0u);
  const std::string labels = other_->ask("labels");
  for (const char *label : {"cert:kept", "data:kept-private", "cert:from-the-other",
                            "cert:after-the-other"})
    EXPECT_NE(labels.find(std::string("|") + label), std::string::npos) << label << " in " << labels;
  EXPECT_EQ(labels.find("doomed"), std::string::npos) << labels;
}

TEST_F(TokenBesideAnotherProcess, ALoginLastsUntilTheOtherChangesThePin) {
  const CK_OBJECT_HANDLE secret = Create("data", "secret");
  EXPECT_EQ(other_->ask("create cert a-change-of-the-files").substr(0, 4), "0x0 ");
  EXPECT_EQ(State(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(LabelOf(secret), "secret");

  EXPECT_EQ(other_->ask(std::string("setpin ") + kUserPin + " changed"), "0x0");
  EXPECT_EQ(State(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(LabelOf(secret), "rv " + std::to_string(CKR_OBJECT_HANDLE_INVALID));
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(C_CreateObject(session_, data, 2, &h), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(CKU_USER, "changed"), CKR_OK);
  EXPECT_EQ(Find("secret").size(), 1u);

  // The SO's login, too, lasts while its PIN opens the files.
  ASSERT_EQ(C_Logout(session_), CKR_OK);
  ASSERT_EQ(Login(CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(other_->ask("create cert under-the-so").substr(0, 4), "0x0 ");
  EXPECT_EQ(Find("under-the-so").size(), 1u);
  EXPECT_EQ(State(), CKS_RW_SO_FUNCTIONS);
}

// A token file put back by hand in place, which does not go through the
// folder's lock: the same inode and length, as `cp -p` of a backup leaves
// it (its modification time set back to the backup's), or written over and
// then touched back to the very modification time this process saw.  What
// this proves is the stamp's look at the files: in the second case the
// change time alone tells the file changed.  The process reads the file
// again within about a second; polled here with room for a loaded machine.
TEST_F(TokenBesideAnotherProcess, AFilePutBackInPlaceIsReadAgain) {
  const struct {
    const char *how;
    bool touchedToTheTimeSeen;
  } cases[] = {{"cp -p of a backup", false}, {"written over, then touch -d to the time seen", true}};
  // Without a login the other changes the certificate file alone, and a
  // label of the same length keeps its length.
  auto changer = OpenWorker(dir_.path());
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    const std::string before = "label-before-" + std::to_string(round),
                      after = "label-after!-" + std::to_string(round);
    ++round;
    ASSERT_NE(Create("cert", before), 0u);
    ASSERT_EQ(dir_.run("cp -p tndcert.db backup.db"), 0);
    const std::vector<std::string> found = Split(changer->ask("find " + before), ' ');
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(changer->ask("relabel " + found[1] + " " + after), "0x0");
    ASSERT_EQ(Find(after).size(), 1u);  // this process has read the changed file
    const struct stat seen = StatOf(dir_.file("tndcert.db"));

    if (c.touchedToTheTimeSeen) {
      ASSERT_EQ(dir_.run("cp backup.db tndcert.db"), 0);
      char when[64];
      std::snprintf(when, sizeof when, "@%lld.%09ld", static_cast<long long>(seen.st_mtim.tv_sec),
                    static_cast<long>(seen.st_mtim.tv_nsec));
      ASSERT_EQ(dir_.run(std::string("touch -m -d ") + when + " tndcert.db"), 0);
    } else {
      ASSERT_EQ(dir_.run("cp -p backup.db tndcert.db"), 0);
    }
    const struct stat restored = StatOf(dir_.file("tndcert.db"));
    ASSERT_EQ(qeltest::read_file(dir_.file("tndcert.db")), qeltest::read_file(dir_.file("backup.db")));
    ASSERT_EQ(restored.st_ino, seen.st_ino) << "not put back in place";
    ASSERT_EQ(restored.st_size, seen.st_size);
    if (c.touchedToTheTimeSeen) {
      ASSERT_TRUE(SameTime(restored.st_mtim, seen.st_mtim));
      ASSERT_FALSE(SameTime(restored.st_ctim, seen.st_ctim));
    } else {
      ASSERT_TRUE(SameTime(restored.st_mtim, StatOf(dir_.file("backup.db")).st_mtim));
      ASSERT_FALSE(SameTime(restored.st_mtim, seen.st_mtim));
    }

    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(30);
    std::vector<CK_OBJECT_HANDLE> again;
    while ((again = Find(before)).empty() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RecordProperty(std::string("seen_after_ms_") + (c.touchedToTheTimeSeen ? "touched" : "cp_p"),
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
    ASSERT_EQ(again.size(), 1u) << "the file put back was not read again";
    EXPECT_EQ(LabelOf(again[0]), before);
    EXPECT_TRUE(Find(after).empty());
  }
}

}  // namespace
