// The certificate store in several processes on one token folder, each an
// orvhost: a server holding its token context while an operator's orvhost
// installs certificates beside it, and many installing, making key pairs and
// listing at once, some killed at random moments.  What every process was
// answered true is on the token afterwards and what it was answered false is
// not, the certificates counted in the token file by an independent reader.
#include "process.h"
#include "shell.h"
#include "ca_set.h"
#include "token_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qeltest::Process;

const std::string kOrvhost = QEL_BINARY_DIR "/bin/orvhost";
const std::string kContextRequest =
    "TndCert GetTokenContext s:tndpkcs11 \"s:TANDOR" + std::string(26, ' ') + "\"";
// The token context is one fixed value for every process.
const std::string kRef = "l:1413696305";
const std::string kLogin = "TndCert Login " + kRef + " x:74616e646f72 l:6 l:1";  // "tandor"

std::string Unquote(const std::string &quoted) {
    std::string out;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 2 >= quoted.size()) {
            out += quoted[i];
            continue;
        }
        const char c = quoted[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < quoted.size()) {
            out += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// One request's reply as orvhost prints it: the request's name, then
// "status N" and one indented line per value.
struct Reply {
    std::string operation;
    std::vector<std::string> lines;

    bool ok() const { return lines.size() > 1 && lines[0] == "status 0" && lines[1] == "  boolean true"; }
    // The texts it holds, in order.
    std::vector<std::string> strings() const {
        std::vector<std::string> out;
        for (const std::string &line : lines)
            if (line.rfind("  string ", 0) == 0) out.push_back(Unquote(line.substr(9)));
        return out;
    }
    long error() const {
        return !lines.empty() && lines.back().rfind("  long ", 0) == 0 ? std::stol(lines.back().substr(7)) : -1;
    }
};

std::vector<Reply> ParseReplies(const std::vector<std::string> &output) {
    std::vector<Reply> replies;
    for (const std::string &line : output) {
        if (line.rfind("TndCert ", 0) == 0) {
            replies.push_back({line.substr(8), {}});
        } else if (!replies.empty()) {
            replies.back().lines.push_back(line);
        }
    }
    return replies;
}

// Lines a reply of the operation has when it is whole.
size_t WholeReplyLines(const std::string &operation) {
    if (operation == "InstallCert" || operation == "GenCertRequest") return 4;
    if (operation == "ModifyCATrustInfo") return 3;
    return 0;
}

// An orvhost running the requests given, with its output.
struct HostRun {
    std::unique_ptr<Process> process;
    std::vector<std::string> requests;
    std::vector<std::string> output;

    void Start() {
        std::vector<std::string> argv = {kOrvhost};
        argv.insert(argv.end(), requests.begin(), requests.end());
        process = std::make_unique<Process>(argv);
        EXPECT_TRUE(process->started());
        process->close_input();
    }
    // Reads to the end and reaps; true when it ran to its end by itself.
    bool Finish() {
        std::string line;
        while (process->read_line(&line, 120000)) output.push_back(line);
        const int status = process->wait();
        return WIFEXITED(status);
    }
};

std::vector<std::string> RunHost(const std::vector<std::string> &requests) {
    HostRun run{nullptr, requests, {}};
    run.Start();
    EXPECT_TRUE(run.Finish());
    return run.output;
}

// The replies of one orvhost run, each asserted true.
std::vector<Reply> RunHostOk(const std::vector<std::string> &requests) {
    std::vector<Reply> replies = ParseReplies(RunHost(requests));
    EXPECT_EQ(replies.size(), requests.size());
    for (const Reply &r : replies) EXPECT_TRUE(r.ok()) << r.operation << " " << r.error();
    return replies;
}

// A long-running orvhost, the server: one request at a time.
class Server {
public:
    Server() : process_({kOrvhost}) {}
    Reply Call(const std::string &request) {
        // A request without an answer of its own ends each one.
        const std::string fence = "TndCert GetErrMsg l:0";
        EXPECT_TRUE(process_.send(request) && process_.send(fence));
        std::vector<std::string> lines;
        std::string line;
        while (process_.read_line(&line, 60000)) {
            if (line == fence.substr(0, 17)) break;
            lines.push_back(line);
        }
        for (int i = 0; i < 3 && process_.read_line(&line, 60000); ++i) {
        }
        std::vector<Reply> replies = ParseReplies(lines);
        EXPECT_EQ(replies.size(), 1u) << request;
        return replies.empty() ? Reply{} : replies[0];
    }

private:
    Process process_;
};

class TndCertProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        // Every orvhost writes its TNDCERT.LOG and works on the token here.
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        setenv("TNDPKCS11TOKEN", dir_.path().c_str(), 1);
        const int status = dir_.run(
            "set -e; printf '[req]\\ndistinguished_name = dn\\nstring_mask = default\\n"
            "x509_extensions = ca\\n[dn]\\n[ca]\\nbasicConstraints = critical,CA:true\\n' > req.cnf; "
            "export OPENSSL_CONF=$PWD/req.cnf; for n in $(seq 1 " + std::to_string(kCas) + "); do "
            "  openssl req -x509 -newkey rsa:1024 -nodes -keyout ca$n.key -out ca$n.pem -days 30"
            "    -subj \"/O=Org $n/CN=CA $n\" 2>/dev/null;"
            "  openssl x509 -in ca$n.pem -outform DER -out ca$n.der; done");
        ASSERT_EQ(status, 0);
        // The token is made once, before the processes meet on it.
        RunHostOk({kContextRequest});
    }
    void TearDown() override {
        unsetenv("TNDPKCS11TOKEN");
        if (saved_cwd_[0]) (void)chdir(saved_cwd_);
    }

    static std::string Install(int ca) {
        return "TndCert InstallCert " + kRef + " @ca" + std::to_string(ca) + ".pem l:1";
    }
    // The label the store makes for a CA from its organisation.
    static std::string LabelOf(int ca) { return "Org " + std::to_string(ca) + "'s  CA"; }
    static std::string SetTrust(const std::string &label, bool trusted) {
        return "TndCert ModifyCATrustInfo " + kRef + " \"s:" + label + "\" l:" + (trusted ? "1" : "2");
    }
    static std::string Trust(int ca) { return SetTrust(LabelOf(ca), true); }
    static std::string Delete(int ca) { return "TndCert DeleteCert " + kRef + " \"s:" + LabelOf(ca) + "\""; }
    // The DER of a CA certificate, as openssl wrote it.
    std::string Der(int ca) const {
        const qeltest::Bytes bytes = qeltest::read_file(dir_.file("ca" + std::to_string(ca) + ".der"));
        return std::string(bytes.begin(), bytes.end());
    }

    // What an independent reader finds in the token files: the
    // certificates by their DER value, with their labels, and the labels of
    // the private keys.
    void ReadFiles(std::multimap<std::string, std::string> *certificates, std::vector<std::string> *keys) const {
        std::vector<qeltest::StoredObject> stored;
        std::string report;
        EXPECT_EQ(qeltest::check_token_folder(QEL_SOURCE_DIR "/tests/pkcs11/tokenfile_check.py", dir_.path(),
                                              "tandor", "tandor-so-pin-16", &stored, &report),
                  0)
            << report;
        for (const qeltest::StoredObject &object : stored) {
            if (object.objectClass == 1) certificates->emplace(object.attributes.at("value"), object.label());
            if (object.objectClass == 3 && keys) keys->push_back(object.label());
        }
    }
    std::multimap<std::string, std::string> CertificatesInFile() const {
        std::multimap<std::string, std::string> certificates;
        ReadFiles(&certificates, nullptr);
        return certificates;
    }

    // The labels a fresh process lists.
    std::vector<std::string> Listed(const std::string &operation) const {
        std::vector<Reply> r = RunHostOk({kContextRequest, kLogin, "TndCert " + operation + " " + kRef});
        return r.size() == 3 ? r[2].strings() : std::vector<std::string>{};
    }

    // Starts the lister and has the changer make the changes of one cycle
    // after another (changes_of(cycle)), each answered true, until the
    // lister has had its last answer; its output is read meanwhile, so that
    // it never waits for the pipe.  The number of changes made; the lister
    // is left to finish.
    static int ChangeWhileListing(HostRun *lister, Server *changer,
                                  const std::function<std::vector<std::string>(int)> &changes_of) {
        lister->Start();
        size_t answered = 0;
        int changes = 0;
        auto drain = [&] {
            std::string line;
            while (lister->process->line_ready(0) && lister->process->read_line(&line, 0)) {
                lister->output.push_back(line);
                if (line.rfind("TndCert ", 0) == 0) ++answered;
            }
        };
        for (int cycle = 0; answered < lister->requests.size() && cycle < 20000; ++cycle) {
            for (const std::string &change : changes_of(cycle)) {
                const Reply r = changer->Call(change);
                EXPECT_TRUE(r.ok()) << change << ": " << r.error();
                ++changes;
                drain();
            }
        }
        return changes;
    }

    static constexpr int kCas = 14;
    qeltest::ScratchDir dir_;
    char saved_cwd_[4096] = {};
};

bool Contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The server logs in and waits; the operator installs a certificate; the
// server installs one of its own: both stay, and the server saw the
// operator's on its next call.
// The replies of a listing run after its context and login: each must
// answer true, and goes to `check`.
void ExpectEveryListingTrue(const HostRun &lister, const std::function<void(const Reply &)> &check) {
    const std::vector<Reply> replies = ParseReplies(lister.output);
    ASSERT_EQ(replies.size(), lister.requests.size());
    int failures = 0;
    for (size_t i = 2; i < replies.size(); ++i) {
        const Reply &r = replies[i];
        if (r.ok()) {
            check(r);
            continue;
        }
        ++failures;
        ADD_FAILURE() << r.operation << " answered false: " << r.error();
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(TndCertProcesses, InstallsBesideARunningServerAreAllKept) {
    Server server;
    ASSERT_TRUE(server.Call(kContextRequest).ok());
    ASSERT_TRUE(server.Call(kLogin).ok());
    ASSERT_TRUE(server.Call("TndCert GetCACertificates " + kRef).ok());

    const std::vector<Reply> operatorRun = RunHostOk({kContextRequest, kLogin, Install(1)});
    ASSERT_EQ(operatorRun.size(), 3u);
    const std::string first = operatorRun[2].strings().at(0);

    EXPECT_TRUE(Contains(server.Call("TndCert GetCACertificates " + kRef).strings(), first));
    const Reply own = server.Call(Install(2));
    ASSERT_TRUE(own.ok()) << own.error();
    const std::string second = own.strings().at(0);

    const std::vector<std::string> cas = Listed("GetCACertificates");
    EXPECT_TRUE(Contains(cas, first)) << first;
    EXPECT_TRUE(Contains(cas, second)) << second;
    const auto inFile = CertificatesInFile();
    EXPECT_EQ(inFile.count(Der(1)), 1u);
    EXPECT_EQ(inFile.count(Der(2)), 1u);
    EXPECT_EQ(inFile.size(), 9u + 2u);  // the built-in anchors and the two
}

// The server reads the trust list, the operator trusts one CA, the server
// another: both marks stay, and the server reads the operator's.
TEST_F(TndCertProcesses, TrustChangesOfTwoProcessesBothStay) {
    const std::string kClass1 = "s:VeriSign Class 1 Primary CA", kBasic = "s:Thawte Personal Basic CA";
    Server server;
    ASSERT_TRUE(server.Call(kContextRequest).ok());
    ASSERT_TRUE(server.Call(kLogin).ok());
    const Reply before = server.Call("TndCert GetCATrustInfo " + kRef + " \"" + kClass1 + "\"");
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before.lines.at(2), "  long 2") << "not trusted at first";

    RunHostOk({kContextRequest, kLogin, "TndCert ModifyCATrustInfo " + kRef + " \"" + kClass1 + "\" l:1"});
    EXPECT_TRUE(server.Call("TndCert ModifyCATrustInfo " + kRef + " \"" + kBasic + "\" l:1").ok());
    EXPECT_EQ(server.Call("TndCert GetCATrustInfo " + kRef + " \"" + kClass1 + "\"").lines.at(2), "  long 1");

    const std::vector<std::string> trusted = Listed("GetTrustedCAs");
    EXPECT_TRUE(Contains(trusted, kClass1.substr(2)));
    EXPECT_TRUE(Contains(trusted, kBasic.substr(2)));
    EXPECT_EQ(trusted.size(), 6u + 2u);
}

// Another process's change of the PIN ends the server's login.
TEST_F(TndCertProcesses, APinChangedElsewhereEndsTheLogin) {
    Server server;
    ASSERT_TRUE(server.Call(kContextRequest).ok());
    ASSERT_TRUE(server.Call(kLogin).ok());
    ASSERT_TRUE(server.Call("TndCert GetPrivateKeys " + kRef).ok());
    RunHostOk({kContextRequest, kLogin, "TndCert ChangePin " + kRef + " x:74616e646f72 l:6 x:6e6577706e31 l:6"});
    // Whatever needs the login answers that it is required, the first call
    // to see it gone as well as later ones.
    for (const std::string &request :
         {Install(1), "TndCert GetPrivateKeys " + kRef, "TndCert GetTrustedCAs " + kRef, Trust(1), Install(1),
          "TndCert GenCertRequest " + kRef + " l:512 s:k \"s:Key k\" s:u s:a@b.test s:Org s:Unit s:Town s:State"
          " s:DE s:x s:Admin s:123",
          "TndCert ImportPKCS12CertAndKey " + kRef + " x:3000 b:1 b:0 x:61 x:61",
          "TndCert SetPrivateKeySensitivity " + kRef + " s:nokey"}) {
        const Reply after = server.Call(request);
        EXPECT_FALSE(after.ok()) << request;
        EXPECT_EQ(after.error(), 26) << request;
    }
    EXPECT_TRUE(server.Call("TndCert Login " + kRef + " x:6e6577706e31 l:6 l:1").ok());
    EXPECT_TRUE(server.Call("TndCert GetPrivateKeys " + kRef).ok());
    // A session without the login for another cause keeps its own code.
    ASSERT_TRUE(server.Call("TndCert Logout " + kRef).ok());
    EXPECT_EQ(server.Call(Install(1)).error(), 44);
}

// One process lists certificates and keys over and over while another
// installs and deletes them, one at a time: every listing answers true, with
// what was on the token at one moment (the anchors, and at most one of the
// other's certificates and keys).
TEST_F(TndCertProcesses, ListingsHoldWhileAnotherProcessChangesTheToken) {
    const std::vector<std::string> anchors = Listed("GetCACertificates");
    ASSERT_EQ(anchors.size(), 9u);
    constexpr int kRounds = 1000;
    const char *const kListings[] = {"GetOtherCertificates", "GetCACertificates", "GetUserCertificates",
                                     "GetPrivateKeys"};
    HostRun lister{nullptr, {kContextRequest, kLogin}, {}};
    for (int i = 0; i < kRounds; ++i)
        for (const char *op : kListings) lister.requests.push_back(std::string("TndCert ") + op + " " + kRef);

    Server changer;
    ASSERT_TRUE(changer.Call(kContextRequest).ok());
    ASSERT_TRUE(changer.Call(kLogin).ok());
    const int changes = ChangeWhileListing(&lister, &changer, [&](int cycle) {
        const int ca = 1 + cycle % kCas;
        const std::string key = "churn-" + std::to_string(cycle);
        return std::vector<std::string>{
            Install(ca),
            Delete(ca),
            "TndCert GenCertRequest " + kRef + " l:512 s:" + key + " \"s:Key " + key +
                "\" s:u s:a@b.test s:Org s:Unit s:Town s:State s:DE s:x s:Admin s:123",
            "TndCert DeletePrivateKey " + kRef + " s:" + key,
        };
    });
    ASSERT_TRUE(lister.Finish());
    RecordProperty("changes", changes);

    ExpectEveryListingTrue(lister, [&](const Reply &r) {
        const std::vector<std::string> labels = r.strings();
        if (r.operation.rfind("GetCACertificates", 0) == 0) {
            for (const std::string &anchor : anchors) EXPECT_TRUE(Contains(labels, anchor)) << anchor;
            EXPECT_LE(labels.size(), anchors.size() + 1);
        } else if (r.operation.rfind("GetPrivateKeys", 0) == 0) {
            EXPECT_LE(labels.size(), 1u);
        } else {
            EXPECT_EQ(labels.size(), 0u) << r.operation;
        }
    });
}

// One process lists the trusted CAs and reads two CAs' trust over and over
// while another changes the trust list, one change at a time, from no extra
// CA trusted to one: an anchor, a CA installed before, or a CA it installs,
// trusts and deletes.  Every answer is true and shows one of those states:
// never two of the three trusted at once.
TEST_F(TndCertProcesses, TrustListingsHoldWhileAnotherProcessChangesTheTrust) {
    const std::vector<std::string> trustedAnchors = Listed("GetTrustedCAs");
    ASSERT_EQ(trustedAnchors.size(), 6u);
    const std::string anchor = "VeriSign Class 1 Primary CA";  // not trusted at first
    ASSERT_FALSE(Contains(trustedAnchors, anchor));
    const std::string installed = LabelOf(1), churned = LabelOf(2);

    Server changer;
    ASSERT_TRUE(changer.Call(kContextRequest).ok());
    ASSERT_TRUE(changer.Call(kLogin).ok());
    ASSERT_TRUE(changer.Call(Install(1)).ok());

    constexpr int kRounds = 600;
    HostRun lister{nullptr, {kContextRequest, kLogin}, {}};
    for (int i = 0; i < kRounds; ++i) {
        lister.requests.push_back("TndCert GetTrustedCAs " + kRef);
        for (const std::string &label : {anchor, installed})
            lister.requests.push_back("TndCert GetCATrustInfo " + kRef + " \"s:" + label + "\"");
    }
    const int changes = ChangeWhileListing(&lister, &changer, [&](int) {
        return std::vector<std::string>{
            SetTrust(anchor, true), SetTrust(anchor, false), SetTrust(installed, true), SetTrust(installed, false),
            Install(2),             Trust(2),                Delete(2),
        };
    });
    ASSERT_TRUE(lister.Finish());
    RecordProperty("changes", changes);

    ExpectEveryListingTrue(lister, [&](const Reply &r) {
        if (r.operation.rfind("GetCATrustInfo", 0) == 0) {
            ASSERT_EQ(r.lines.size(), 4u) << r.operation;
            EXPECT_TRUE(r.lines[2] == "  long 1" || r.lines[2] == "  long 2") << r.operation << r.lines[2];
            return;
        }
        std::vector<std::string> extra;
        for (const std::string &label : r.strings())
            if (!Contains(trustedAnchors, label)) extra.push_back(label);
        EXPECT_EQ(r.strings().size(), trustedAnchors.size() + extra.size()) << "an anchor missing";
        const bool known = extra.empty() ||
                           (extra.size() == 1 && (extra[0] == anchor || extra[0] == installed || extra[0] == churned));
        EXPECT_TRUE(known) << "trusted at no moment: " << ::testing::PrintToString(extra);
    });
}

// On a token of 300 CA certificates, one process lists the trusted CAs
// while three others each install, trust and delete a CA of their own in a
// loop: every listing answers true within a bound (alone it takes a small
// part of a second), its passes cut short by the others' commits no more
// than once before it holds the folder's lock.
TEST_F(TndCertProcesses, ListingsOfTrustedCAsAnswerWithinABoundBesideBusyChangers) {
    ASSERT_TRUE(qeltest::WriteCaSet(dir_.file("many.p7b"), 300, "Many Org"));
    RunHostOk({kContextRequest, kLogin, "TndCert InstallCert " + kRef + " @many.p7b l:0"});
    const size_t trusted = Listed("GetTrustedCAs").size();

    constexpr int kRounds = 2000;
    std::vector<HostRun> changers;
    for (int n = 1; n <= 3; ++n) {
        HostRun changer{nullptr, {kContextRequest, kLogin}, {}};
        for (int i = 0; i < kRounds; ++i)
            for (const std::string &request : {Install(n), Trust(n), Delete(n)}) changer.requests.push_back(request);
        changers.push_back(std::move(changer));
    }
    Server lister;
    ASSERT_TRUE(lister.Call(kContextRequest).ok());
    ASSERT_TRUE(lister.Call(kLogin).ok());
    for (HostRun &changer : changers) changer.Start();
    // The changers' replies are read as they come, so that none of them
    // stops on a full pipe while the listings run.
    std::vector<size_t> replied(changers.size(), 0);
    std::vector<std::thread> drains;
    for (size_t c = 0; c < changers.size(); ++c)
        drains.emplace_back([&changers, &replied, c] {
            std::string line;
            while (changers[c].process->read_line(&line, 120000)) ++replied[c];
        });
    constexpr double kBoundSeconds = 10.0;
    double longest = 0;
    for (int i = 0; i < 8; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Reply r = lister.Call("TndCert GetTrustedCAs " + kRef);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, took);
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_GE(r.strings().size(), trusted);
        EXPECT_LE(took, kBoundSeconds) << "listing " << i;
    }
    RecordProperty("longest_listing_ms", static_cast<int>(longest * 1000));
    for (HostRun &changer : changers) changer.process->kill9();
    for (std::thread &drain : drains) drain.join();
    for (size_t c = 0; c < changers.size(); ++c) {
        (void)changers[c].process->wait();
        // Each changer went on beside the listings (replies are several
        // lines each).
        EXPECT_GT(replied[c], 20u) << "changer " << c;
    }
}

// Processes installing CA certificates and trusting them, making key pairs
// with requests, and listing, all at once; in the second run some are
// killed at random moments and others take their place.
class TndCertProcessesAtOnce : public TndCertProcesses {
protected:
    struct Outcome {
        enum Kind { kTrue, kFalse, kUnknown } kind = kUnknown;
        std::string label;  // of a true install
    };

    // A process's run: installs of two CAs, the first one trusted; or two
    // key pairs with their requests; or listings.
    HostRun Installer(int firstCa) {
        return {nullptr, {kContextRequest, kLogin, Install(firstCa), Install(firstCa + 1), Trust(firstCa)}, {}};
    }
    HostRun KeyMaker(const std::string &prefix) {
        HostRun run{nullptr, {kContextRequest, kLogin}, {}};
        for (int i = 0; i < 2; ++i)
            run.requests.push_back("TndCert GenCertRequest " + kRef + " l:512 s:" + prefix + "-" + std::to_string(i) +
                                   " \"s:Key " + prefix + "\" s:u s:a@b.test s:Org s:Unit s:Town s:State s:DE"
                                   " s:x s:Admin s:123");
        return run;
    }
    HostRun Lister() {
        HostRun run{nullptr, {kContextRequest, kLogin}, {}};
        for (int i = 0; i < 6; ++i)
            for (const char *op : {"GetCACertificates", "GetPrivateKeys", "GetOtherCertificates"})
                run.requests.push_back(std::string("TndCert ") + op + " " + kRef);
        return run;
    }

    // Notes what a run's replies told: the CA or key of each install or
    // request settled true or false, or left open by a kill.
    void Note(const HostRun &run, bool killed) {
        const std::vector<Reply> replies = ParseReplies(run.output);
        for (size_t i = 0; i < replies.size() && i < run.requests.size(); ++i) {
            const Reply &r = replies[i];
            const bool whole = i + 1 < replies.size() || !killed || r.lines.size() == WholeReplyLines(r.operation);
            const std::string &request = run.requests[i];
            Outcome outcome;
            if (whole) outcome.kind = r.ok() ? Outcome::kTrue : Outcome::kFalse;
            if (r.operation == "InstallCert") {
                const size_t at = request.find("@ca") + 3;
                const int ca = std::stoi(request.substr(at));
                if (outcome.kind == Outcome::kTrue) {
                    outcome.label = r.strings().at(0);
                    EXPECT_EQ(outcome.label, LabelOf(ca));
                }
                installs_[ca] = outcome;
            } else if (r.operation == "ModifyCATrustInfo") {
                const size_t at = request.find("s:Org ") + 6;
                trusts_[std::stoi(request.substr(at))] = outcome;
            } else if (r.operation == "GenCertRequest") {
                const size_t at = request.find(" s:") + 3;
                keys_[request.substr(at, request.find(' ', at) - at)] = outcome;
            } else if (whole && !r.ok()) {
                ADD_FAILURE() << r.operation << " answered false: " << r.error();
            }
        }
        // Whatever was never answered was never done, or was cut short.
        for (size_t i = replies.size(); i < run.requests.size(); ++i) {
            const std::string &request = run.requests[i];
            if (request.find("InstallCert") != std::string::npos)
                installs_.emplace(std::stoi(request.substr(request.find("@ca") + 3)), Outcome{});
            if (request.find("ModifyCATrustInfo") != std::string::npos)
                trusts_.emplace(std::stoi(request.substr(request.find("s:Org ") + 6)), Outcome{});
            if (request.find("GenCertRequest") != std::string::npos) {
                const size_t at = request.find(" s:") + 3;
                keys_.emplace(request.substr(at, request.find(' ', at) - at), Outcome{});
            }
        }
    }

    void ExpectOutcomesOnToken() {
        const auto inFile = CertificatesInFile();
        const std::vector<std::string> cas = Listed("GetCACertificates");
        const std::vector<std::string> keys = Listed("GetPrivateKeys");
        size_t installed = 0;
        for (const auto &[ca, outcome] : installs_) {
            const size_t n = inFile.count(Der(ca));
            if (outcome.kind == Outcome::kTrue) {
                EXPECT_EQ(n, 1u) << "CA " << ca << " answered true";
                EXPECT_TRUE(Contains(cas, outcome.label)) << outcome.label;
            } else if (outcome.kind == Outcome::kFalse) {
                EXPECT_EQ(n, 0u) << "CA " << ca << " answered false";
            } else {
                EXPECT_LE(n, 1u) << "CA " << ca;
            }
            installed += n;
        }
        // Nothing in the file but the anchors and what was installed, and
        // the store lists every certificate of the file.
        EXPECT_EQ(inFile.size(), 9u + installed);
        EXPECT_EQ(cas.size(), inFile.size());
        for (const auto &[value, label] : inFile) EXPECT_TRUE(Contains(cas, label)) << label;
        for (const auto &[label, outcome] : keys_) {
            const bool listed = Contains(keys, label);
            if (outcome.kind == Outcome::kTrue) {
                EXPECT_TRUE(listed) << label << " answered true";
            } else if (outcome.kind == Outcome::kFalse) {
                EXPECT_FALSE(listed) << label << " answered false";
            }
        }
        for (const std::string &label : keys) EXPECT_TRUE(keys_.count(label)) << label << " never requested";
        std::multimap<std::string, std::string> ignored;
        std::vector<std::string> keysInFile;
        ReadFiles(&ignored, &keysInFile);
        std::sort(keysInFile.begin(), keysInFile.end());
        std::vector<std::string> keysListed = keys;
        std::sort(keysListed.begin(), keysListed.end());
        EXPECT_EQ(keysInFile, keysListed);
        // No process wrote a trust list over another's.
        const std::vector<std::string> trusted = Listed("GetTrustedCAs");
        size_t marked = 0;
        for (const auto &[ca, outcome] : trusts_) {
            const bool listed = Contains(trusted, LabelOf(ca));
            if (outcome.kind == Outcome::kTrue) {
                EXPECT_TRUE(listed) << LabelOf(ca) << " answered true";
            } else if (outcome.kind == Outcome::kFalse) {
                EXPECT_FALSE(listed) << LabelOf(ca) << " answered false";
            }
            marked += listed;
        }
        EXPECT_EQ(trusted.size(), 6u + marked);
        for (const char *leftover : {"tndkey.db.new", "tndcert.db.new", "tndcert.db.tmp"})
            EXPECT_FALSE(std::filesystem::exists(dir_.file(leftover))) << leftover;
    }

    std::map<int, Outcome> installs_;
    std::map<int, Outcome> trusts_;
    std::map<std::string, Outcome> keys_;
};

TEST_F(TndCertProcessesAtOnce, EveryAnswerHoldsOnTheToken) {
    std::vector<HostRun> runs;
    for (int i = 0; i < 6; ++i) runs.push_back(Installer(1 + 2 * i));
    for (int i = 0; i < 4; ++i) runs.push_back(KeyMaker("key" + std::to_string(i)));
    for (int i = 0; i < 2; ++i) runs.push_back(Lister());
    for (HostRun &run : runs) run.Start();
    for (HostRun &run : runs) {
        EXPECT_TRUE(run.Finish());
        Note(run, false);
    }
    for (const auto &[ca, outcome] : installs_) EXPECT_EQ(outcome.kind, Outcome::kTrue) << "CA " << ca;
    for (const auto &[label, outcome] : keys_) EXPECT_EQ(outcome.kind, Outcome::kTrue) << label;
    for (const auto &[ca, outcome] : trusts_) EXPECT_EQ(outcome.kind, Outcome::kTrue) << "trust of CA " << ca;
    EXPECT_EQ(installs_.size(), 12u);
    EXPECT_EQ(trusts_.size(), 6u);
    EXPECT_EQ(keys_.size(), 8u);
    ExpectOutcomesOnToken();
}

// What the store checks before it makes something (a certificate already
// there, a label in use) holds while it makes it: one certificate and one
// key, however many processes try at once.
TEST_F(TndCertProcessesAtOnce, TheSameCertificateOrLabelAtOnceIsMadeOnce) {
    std::vector<HostRun> runs;
    for (int i = 0; i < 4; ++i) {
        HostRun run = KeyMaker("shared");
        run.requests.resize(3);  // one request, for the label "shared-0"
        run.requests.push_back(Install(1));
        runs.push_back(std::move(run));
    }
    for (HostRun &run : runs) run.Start();
    int installed = 0, made = 0;
    for (HostRun &run : runs) {
        ASSERT_TRUE(run.Finish());
        const std::vector<Reply> replies = ParseReplies(run.output);
        ASSERT_EQ(replies.size(), 4u);
        made += replies[2].ok();
        if (!replies[2].ok()) {
            EXPECT_EQ(replies[2].error(), 39);
        }
        installed += replies[3].ok();
        if (!replies[3].ok()) {
            EXPECT_EQ(replies[3].error(), 35);
        }
    }
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(CertificatesInFile().count(Der(1)), 1u);
    const std::vector<std::string> keys = Listed("GetPrivateKeys");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "shared-0"), 1);
}

TEST_F(TndCertProcessesAtOnce, KillsAtRandomMomentsLoseNothingAnswered) {
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int nextCa = 1, nextKeys = 0, kills = 0;
    for (int wave = 0; wave < 3; ++wave) {
        std::vector<HostRun> runs;
        for (int i = 0; i < 2 && nextCa + 1 <= kCas; ++i, nextCa += 2) runs.push_back(Installer(nextCa));
        for (int i = 0; i < 2; ++i) runs.push_back(KeyMaker("key" + std::to_string(nextKeys++)));
        runs.push_back(Lister());
        for (HostRun &run : runs) run.Start();
        std::set<size_t> killed;
        for (int k = 0; k < 2; ++k) {
            ::usleep(std::uniform_int_distribution<useconds_t>(20000, 400000)(rng));
            const size_t victim = std::uniform_int_distribution<size_t>(0, runs.size() - 1)(rng);
            runs[victim].process->kill9();
            killed.insert(victim);
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            const bool ended = runs[i].Finish();
            const bool wasKilled = killed.count(i) && !ended;
            kills += wasKilled;
            Note(runs[i], wasKilled);
        }
        // The folder loads after every wave.
        RunHostOk({kContextRequest, kLogin});
    }
    RecordProperty("kills", kills);
    ExpectOutcomesOnToken();
}

}  // namespace
