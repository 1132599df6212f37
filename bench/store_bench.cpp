// The certificate store's GetTrustedCAs on a token of 300 trusted CAs, in
// an orvhost of its own, timed alone and beside three other orvhosts that
// each install, trust and delete a CA of their own in a loop: prints the
// ratio of the median listing beside them to the median alone, and the
// longest listing beside them.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca_set.h"
#include "process.h"
#include "shell.h"

namespace {

const std::string kOrvhost = QEL_BINARY_DIR "/bin/orvhost";
const std::string kContextRequest =
    "TndCert GetTokenContext s:tndpkcs11 \"s:TANDOR" + std::string(26, ' ') + "\"";
const std::string kRef = "l:1413696305";
const std::string kLogin = "TndCert Login " + kRef + " x:74616e646f72 l:6 l:1";  // "tandor"
constexpr int kListings = 7;
constexpr int kChangers = 3;

// One request to a long-running orvhost; true when it answered true.  A
// request without an answer of its own ends each one.
bool Call(qeltest::Process &host, const std::string &request) {
    const std::string fence = "TndCert GetErrMsg l:0";
    if (!host.send(request) || !host.send(fence)) return false;
    std::vector<std::string> lines;
    std::string line;
    while (host.read_line(&line, 120000) && line != fence.substr(0, 17)) lines.push_back(line);
    for (int i = 0; i < 3 && host.read_line(&line, 120000); ++i) {
    }
    return lines.size() > 2 && lines[1] == "status 0" && lines[2] == "  boolean true";
}

// The seconds of each of kListings listings.
std::vector<double> TimeListings(qeltest::Process &lister) {
    std::vector<double> took;
    for (int i = 0; i < kListings; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!Call(lister, "TndCert GetTrustedCAs " + kRef)) return {};
        took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return took;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    qeltest::ScratchDir dir;
    if (chdir(dir.path().c_str()) != 0) return 1;
    setenv("TNDPKCS11TOKEN", dir.path().c_str(), 1);
    bool made = qeltest::WriteCaSet(dir.file("many.p7b"), 300, "Many Org");
    for (int n = 1; made && n <= kChangers; ++n)
        made = qeltest::WriteCaSet(dir.file("changer" + std::to_string(n) + ".p7b"), 1, "Changer " + std::to_string(n));
    qeltest::Process lister({kOrvhost});
    if (!made || !Call(lister, kContextRequest) || !Call(lister, kLogin) ||
        !Call(lister, "TndCert InstallCert " + kRef + " @many.p7b l:0")) {
        std::fprintf(stderr, "no ratio: the token could not be made\n");
        return 1;
    }
    const std::vector<double> alone = TimeListings(lister);

    std::vector<std::unique_ptr<qeltest::Process>> changers;
    std::vector<std::thread> drains;
    // Lines each changer has answered: the listings begin once every one
    // is at its changes.
    std::vector<std::atomic<int>> answered(kChangers);
    for (int n = 1; n <= kChangers; ++n) {
        const std::string label = "\"s:Changer " + std::to_string(n) + " 0's  CA\"";
        std::vector<std::string> argv = {kOrvhost, kContextRequest, kLogin};
        for (int i = 0; i < 5000; ++i) {
            argv.push_back("TndCert InstallCert " + kRef + " @changer" + std::to_string(n) + ".p7b l:0");
            argv.push_back("TndCert ModifyCATrustInfo " + kRef + " " + label + " l:1");
            argv.push_back("TndCert DeleteCert " + kRef + " " + label);
        }
        changers.push_back(std::make_unique<qeltest::Process>(argv));
        changers.back()->close_input();
        qeltest::Process *changer = changers.back().get();
        std::atomic<int> *lines = &answered[n - 1];
        drains.emplace_back([changer, lines] {
            std::string line;
            while (changer->read_line(&line, 120000)) ++*lines;
        });
    }
    for (std::atomic<int> &lines : answered)
        while (lines.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<double> beside = TimeListings(lister);
    for (auto &changer : changers) changer->kill9();
    for (std::thread &drain : drains) drain.join();
    for (auto &changer : changers) (void)changer->wait();

    if (alone.empty() || beside.empty()) {
        std::fprintf(stderr, "no ratio: a listing failed\n");
        return 1;
    }
    std::printf("ratio GetTrustedCAs beside %d changers/alone = %.2f (median %.0f ms vs %.0f ms; longest beside %.0f ms)\n",
                kChangers, Median(beside) / Median(alone), Median(beside) * 1000, Median(alone) * 1000,
                *std::max_element(beside.begin(), beside.end()) * 1000);
    return 0;
}
