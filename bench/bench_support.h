// Shared by the benchmarks that time our code beside an independent one:
// a console reporter that keeps each benchmark's time per iteration, the
// ratios of pairs "BM_<pair>_<ours>" and "BM_<pair>_<theirs>", and the main
// of a benchmark that prints only those ratios after the runs; and a
// scratch folder for the peers' files.
#ifndef QEL_BENCH_SUPPORT_H
#define QEL_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qelbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    enum class Clock { kReal, kCpu };
    // Keeps the adjusted real time, or the CPU time (the work done, less
    // the machine's load).
    explicit RatioReporter(Clock clock = Clock::kReal) : clock_(clock) {}

    void ReportRuns(const std::vector<Run> &runs) override;

    // The time per iteration of the benchmark function `name` (its median
    // where it was repeated), or nothing when it did not run.
    std::optional<double> time(const std::string &name) const;

    // For each pair whose two benchmarks ran, theirs with a time above 0:
    // print(pair, our time, their time).
    void each_pair(std::initializer_list<const char *> pairs, const std::string &ours, const std::string &theirs,
                   const std::function<void(const char *pair, double ours, double theirs)> &print) const;

    // "ratio <pair> ours/<theirs> = <ratio>" for each pair that ran, the
    // pair's name in a column of `width`.
    void print_ratios(std::initializer_list<const char *> pairs, const std::string &ours, const std::string &theirs,
                      int width) const;

private:
    Clock clock_;
    std::map<std::string, double> times_;
    std::map<std::string, double> medians_;
};

// Runs the benchmarks the command line selects, then prints the ratios of
// the pairs "BM_<pair>_Ours" and "BM_<pair>_<theirs>".
int ratio_main(int argc, char **argv, std::initializer_list<const char *> pairs, const std::string &theirs, int width);

// A folder of its own under $TMPDIR (else the system's temporary folder),
// removed with all it holds when the object goes; path() is empty when it
// could not be made.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qelbench

#endif  // QEL_BENCH_SUPPORT_H
