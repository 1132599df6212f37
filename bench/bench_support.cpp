/*
 * Keeps the times Google Benchmark reports while it runs, then divides one side's by the other's.
 * ReportRuns fills two maps by function name, and each_pair reads them back through time(), so
 * ratios exist only after the runs have been reported. The scratch folder is independent of this
 * and ties a temporary directory to an object's lifetime.
 */
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qelbench {

void RatioReporter::ReportRuns(const std::vector<Run> &runs) {
    for (const Run &run : runs) {
        // Adjusted times are in the benchmark's own time unit, so both sides of a pair must use
        // the same one.
        const double t = clock_ == Clock::kCpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
        // Without a median, the last repetition reported wins; other aggregates, such as the mean,
        // are dropped.
        if (run.run_type != Run::RT_Aggregate)
            times_[run.run_name.function_name] = t;
        else if (run.aggregate_name == "median")
            medians_[run.run_name.function_name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
}

std::optional<double> RatioReporter::time(const std::string &name) const {
    // Medians are searched first, so a single repetition's time never hides one.
    for (const auto *m : {&medians_, &times_}) {
        auto it = m->find(name);
        if (it != m->end()) return it->second;
    }
    return std::nullopt;
}

void RatioReporter::each_pair(std::initializer_list<const char *> pairs, const std::string &ours,
                              const std::string &theirs,
                              const std::function<void(const char *, double, double)> &print) const {
    for (const char *pair : pairs) {
        const std::optional<double> a = time(std::string("BM_") + pair + "_" + ours);
        const std::optional<double> b = time(std::string("BM_") + pair + "_" + theirs);
        if (a && b && *b > 0) print(pair, *a, *b);
    }
}

void RatioReporter::print_ratios(std::initializer_list<const char *> pairs, const std::string &ours,
                                 const std::string &theirs, int width) const {
    each_pair(pairs, ours, theirs, [&](const char *pair, double a, double b) {
        // Times of 30 and 20 print 1.50: above 1, ours is slower.
        std::printf("ratio %-*s %s/%s = %.2f\n", width, pair, "ours", theirs.c_str(), a / b);
    });
}

int ratio_main(int argc, char **argv, std::initializer_list<const char *> pairs, const std::string &theirs,
               int width) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(pairs, "Ours", theirs, width);
    return 0;
}

ScratchFolder::ScratchFolder(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp needs the six trailing X's and overwrites them in place with the name it made.
    std::string name = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/" + prefix + ".XXXXXX";
    if (mkdtemp(name.data())) path_ = name;
}

ScratchFolder::~ScratchFolder() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace qelbench
