// What the toolkit's fork gate costs: the toolkit and the same sources built
// without the gate, each loaded with dlopen into this process, side by side.
// Prints digests per second of a 64-octet SHA-1 at 1 to 16 threads and the
// ratio without-gate/with-gate for each count; and the time a fork() takes
// beside 16 digesting threads, and beside an RSA key generation too, with
// the longest call the digesting threads saw meanwhile.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_support.h"
#include "cryptokit.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- The two libraries -------------------------------------------------------

// The symbols used here; both libraries export the same ones.
#define KIT_SYMBOLS(X)                                                                     \
    X(B_RegisterCallbacks) X(B_CreateAlgorithmObject) X(B_DestroyAlgorithmObject)         \
    X(B_SetAlgorithmInfo) X(B_CreateKeyObject) X(B_DestroyKeyObject) X(B_DigestInit)       \
    X(B_DigestUpdate) X(B_DigestFinal) X(B_RandomInit) X(B_RandomUpdate) X(B_GenerateInit) \
    X(B_GenerateKeypair) X(AlgInfoSHA1) X(AlgInfoMD5Random) X(AlgInfoRSAKeyGen)            \
    X(MethodSHA1) X(MethodMD5Random) X(MethodRSAKeyGen)

// One library, loaded on its own: a pointer to each function and to each
// exported selector and method object.
struct Kit {
    void *handle = nullptr;
#define KIT_MEMBER(name) std::add_pointer_t<decltype(::name)> name = nullptr;
    KIT_SYMBOLS(KIT_MEMBER)
#undef KIT_MEMBER
};

void kitMemset(void *dst, int value, unsigned int len) {
    if (len != 0) std::memset(dst, value, len);
}
void kitMemcpy(void *dst, const void *src, unsigned int len) {
    if (len != 0) std::memcpy(dst, src, len);
}
void kitMemmove(void *dst, const void *src, unsigned int len) {
    if (len != 0) std::memmove(dst, src, len);
}
int kitMemcmp(const void *a, const void *b, unsigned int len) { return len == 0 ? 0 : std::memcmp(a, b, len); }
void *kitMalloc(unsigned int len) { return std::malloc(len != 0 ? len : 1); }
void *kitRealloc(void *block, unsigned int len) {
    void *moved = std::realloc(block, len != 0 ? len : 1);
    if (moved == nullptr) std::free(block);
    return moved;
}
void kitFree(void *block) { std::free(block); }
unsigned int kitStrlen(const char *s) { return static_cast<unsigned int>(std::strlen(s)); }
void kitStrcpy(char *dst, const char *src) { std::strcpy(dst, src); }
int kitStrcmp(const char *a, const char *b) { return std::strcmp(a, b); }

const B_CALLBACKS kCallbacks = {kitMemset, kitMemcpy,  kitMemmove, kitMemcmp, kitMalloc,
                                kitRealloc, kitFree, kitStrlen,  kitStrcpy, kitStrcmp};

// The library at `path`, its symbols resolved and the callbacks registered
// with it; null (and why on stderr) when one step fails.
std::unique_ptr<Kit> loadKit(const char *path) {
    auto kit = std::make_unique<Kit>();
    kit->handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (kit->handle == nullptr) {
        std::fprintf(stderr, "dlopen %s: %s\n", path, ::dlerror());
        return nullptr;
    }
#define KIT_RESOLVE(name)                                                             \
    kit->name = reinterpret_cast<decltype(kit->name)>(::dlsym(kit->handle, #name));   \
    if (kit->name == nullptr) {                                                       \
        std::fprintf(stderr, "%s: no symbol %s\n", path, #name);                      \
        return nullptr;                                                               \
    }
    KIT_SYMBOLS(KIT_RESOLVE)
#undef KIT_RESOLVE
    const int status = kit->B_RegisterCallbacks(&kCallbacks);
    if (status != B_OK) {
        std::fprintf(stderr, "%s: B_RegisterCallbacks: %d\n", path, status);
        return nullptr;
    }
    return kit;
}

// ---- Work --------------------------------------------------------------------

// A SHA-1 algorithm object of one thread, reused for every digest of 64
// octets.
class Sha1 {
public:
    explicit Sha1(const Kit &kit) : kit_(kit), methods_{kit.MethodSHA1, nullptr} {
        if (kit_.B_CreateAlgorithmObject(&obj_) == B_OK &&
            kit_.B_SetAlgorithmInfo(obj_, *kit_.AlgInfoSHA1, nullptr) == B_OK)
            ready_ = true;
    }
    ~Sha1() { kit_.B_DestroyAlgorithmObject(&obj_); }
    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;

    bool ready() const { return ready_; }

    // Step `i` of a digest: 0 Init, 1 Update, 2 Final.
    int step(int i) {
        unsigned int len = 0;
        switch (i) {
            case 0: return kit_.B_DigestInit(obj_, nullptr, methods_, nullptr);
            case 1: return kit_.B_DigestUpdate(obj_, data_, sizeof data_, nullptr);
            default: return kit_.B_DigestFinal(obj_, out_, &len, sizeof out_, nullptr);
        }
    }

    int digest() {
        for (int i = 0; i < 3; ++i)
            if (const int status = step(i); status != B_OK) return status;
        return B_OK;
    }

private:
    const Kit &kit_;
    const B_ALGORITHM_METHOD *methods_[2];
    B_ALGORITHM_OBJ obj_ = nullptr;
    bool ready_ = false;
    unsigned char data_[64] = {};
    unsigned char out_[20];
};

// A key generation's surrender callback: stops it when asked, or past its
// deadline.
struct Stop {
    std::atomic<bool> asked{false};
    Clock::time_point deadline = Clock::time_point::max();
};

int surrenderWhenStopped(void *handle) {
    const Stop *stop = static_cast<const Stop *>(handle);
    return stop->asked.load(std::memory_order_relaxed) || Clock::now() > stop->deadline ? 1 : 0;
}

// One RSA key pair of `bits` bits (exponent 65537), drawn with a random
// object of its own; the first failing status, B_ERR_CANCELLED once `stop`
// is asked or past its deadline.
int generateKeyPair(const Kit &kit, unsigned int bits, Stop &stop) {
    B_ALGORITHM_OBJ random = nullptr, gen = nullptr;
    B_KEY_OBJ pub = nullptr, priv = nullptr;
    const B_ALGORITHM_METHOD *const randomMethods[] = {kit.MethodMD5Random, nullptr};
    const B_ALGORITHM_METHOD *const genMethods[] = {kit.MethodMD5Random, kit.MethodRSAKeyGen, nullptr};
    unsigned char seed[32] = {1, 2, 3};
    unsigned char f4[] = {0x01, 0x00, 0x01};
    B_RSA_KEYGEN_PARAMS params{bits, {f4, sizeof f4}};
    B_SURRENDER_CTX surrender{surrenderWhenStopped, &stop, nullptr};
    int status = kit.B_CreateAlgorithmObject(&random);
    if (status == B_OK) status = kit.B_SetAlgorithmInfo(random, *kit.AlgInfoMD5Random, nullptr);
    if (status == B_OK) status = kit.B_RandomInit(random, randomMethods, nullptr);
    if (status == B_OK) status = kit.B_RandomUpdate(random, seed, sizeof seed, nullptr);
    if (status == B_OK) status = kit.B_CreateAlgorithmObject(&gen);
    if (status == B_OK) status = kit.B_SetAlgorithmInfo(gen, *kit.AlgInfoRSAKeyGen, &params);
    if (status == B_OK) status = kit.B_GenerateInit(gen, genMethods, nullptr);
    if (status == B_OK) status = kit.B_CreateKeyObject(&pub);
    if (status == B_OK) status = kit.B_CreateKeyObject(&priv);
    if (status == B_OK) status = kit.B_GenerateKeypair(gen, pub, priv, random, &surrender);
    kit.B_DestroyKeyObject(&priv);
    kit.B_DestroyKeyObject(&pub);
    kit.B_DestroyAlgorithmObject(&gen);
    kit.B_DestroyAlgorithmObject(&random);
    return status;
}

// Threads that digest through a library until stopped, each timing every
// call; the longest counts from record() on.
class Digesters {
public:
    Digesters(const Kit &kit, int threads) : longest_(static_cast<size_t>(threads), 0.0) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this, &kit, i] { run(kit, i); });
        while (started_.load() < threads && !failed_.load()) std::this_thread::yield();
    }
    ~Digesters() { stop(); }

    void record() { phase_.store(kRecording); }

    // The longest call seen while recording, in ms; < 0 when a call failed.
    double stop() {
        phase_.store(kStopped);
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
        return failed_.load() ? -1.0 : *std::max_element(longest_.begin(), longest_.end());
    }

private:
    enum { kWarming, kRecording, kStopped };

    void run(const Kit &kit, int i) {
        Sha1 sha(kit);
        if (!sha.ready()) {
            failed_.store(true);
            return;
        }
        started_.fetch_add(1);
        double longest = 0;
        for (int phase; (phase = phase_.load(std::memory_order_relaxed)) != kStopped;) {
            for (int step = 0; step < 3; ++step) {
                const Clock::time_point start = Clock::now();
                if (sha.step(step) != B_OK) {
                    failed_.store(true);
                    return;
                }
                if (phase == kRecording) longest = std::max(longest, msSince(start));
            }
        }
        longest_[static_cast<size_t>(i)] = longest;
    }

    std::atomic<int> phase_{kWarming};
    std::atomic<int> started_{0};
    std::atomic<bool> failed_{false};
    std::vector<double> longest_;
    std::vector<std::thread> threads_;
};

// A thread that generates RSA key pairs one after another until stopped.
class KeyGenerator {
public:
    KeyGenerator(const Kit &kit, unsigned int bits) : thread_([this, &kit, bits] {
        while (generateKeyPair(kit, bits, stop_) == B_OK) {
        }
        done_.store(true);
    }) {}
    ~KeyGenerator() { stop(); }

    // Whether it is still generating (no generation failed).
    bool running() const { return !done_.load(); }

    void stop() {
        stop_.asked.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    Stop stop_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// ---- Digests per second ------------------------------------------------------

constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};

// Keeps the calling thread on the n-th of the processors it may run on
// (wrapping round) while it lives: each thread count runs on the same
// processors through either library, and no thread wanders between them.
class Pinned {
public:
    explicit Pinned(int n) {
        if (::pthread_getaffinity_np(::pthread_self(), sizeof before_, &before_) != 0) return;
        int left = n % CPU_COUNT(&before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before_) && left-- == 0) {
                CPU_SET(cpu, &one);
                pinned_ = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
                break;
            }
    }
    ~Pinned() {
        if (pinned_) ::pthread_setaffinity_np(::pthread_self(), sizeof before_, &before_);
    }
    Pinned(const Pinned &) = delete;
    Pinned &operator=(const Pinned &) = delete;

private:
    cpu_set_t before_;
    bool pinned_ = false;
};

void digestLoop(benchmark::State &state, const Kit &kit) {
    const Pinned pinned(state.thread_index());
    Sha1 sha(kit);
    if (!sha.ready()) return state.SkipWithError("no SHA-1 object");
    for (auto _ : state) {
        if (sha.digest() != B_OK) {
            state.SkipWithError("digest failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::string digestPair(int threads) { return "Digest64x" + std::to_string(threads); }

// Runs "BM_Digest64x<n>_WithGate" and "_WithoutGate" for each thread count
// n, the pairs one after the other: the two of a pair alternate, so that
// their medians are taken over the same spells of the machine's load.  The
// time per iteration is the wall time per digest of all threads.
void runDigestBenchmarks(const Kit &gated, const Kit &ungated, qelbench::RatioReporter &reporter) {
    for (const int threads : kThreadCounts) {
        benchmark::ClearRegisteredBenchmarks();
        for (const Kit *kit : {&gated, &ungated}) {
            const std::string name = "BM_" + digestPair(threads) + (kit == &gated ? "_WithGate" : "_WithoutGate");
            benchmark::RegisterBenchmark(name.c_str(), [kit](benchmark::State &state) { digestLoop(state, *kit); })
                ->Threads(threads)
                ->UseRealTime();
        }
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
}

void printDigestRatios(const qelbench::RatioReporter &reporter) {
    for (const int threads : kThreadCounts) {
        const std::string pair = digestPair(threads);
        const char *unit = threads == 1 ? "thread" : "threads";
        // Times per digest in ns: their inverse ratio is that of the rates.
        auto print = [&](const char *, double gated, double ungated) {
            std::printf("digest64 at %d %s: %.2f M/s with the gate, %.2f M/s without\n", threads, unit,
                        1e3 / gated, 1e3 / ungated);
            std::printf("ratio digest64 without-gate/with-gate at %d %s: %.2f (target <= 1.1)\n", threads, unit,
                        gated / ungated);
        };
        reporter.each_pair({pair.c_str()}, "WithGate", "WithoutGate", print);
    }
}

// ---- Forks -------------------------------------------------------------------

constexpr int kCallers = 16;
constexpr int kForks = 50;

struct ForkFigures {
    double medianMs = -1;
    double maxMs = -1;
    double longestCallMs = -1;  // of the digesting threads
};

// The durations in ms of fork() in the parent, for children that _exit at
// once; the parent waits for each, then lets the others run a while.
std::vector<double> timeForks(int count) {
    std::vector<double> durations;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Clock::time_point start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        const double ms = msSince(start);
        if (child < 0) break;
        int status = 0;
        (void)::waitpid(child, &status, 0);
        durations.push_back(ms);
    }
    return durations;
}

// Forks while the digesters run, their longest call recorded meanwhile.
ForkFigures forkAmong(Digesters &digesters) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    digesters.record();
    std::vector<double> forks = timeForks(kForks);
    ForkFigures figures;
    figures.longestCallMs = digesters.stop();
    if (forks.empty()) return figures;
    std::sort(forks.begin(), forks.end());
    figures.medianMs = forks[forks.size() / 2];
    figures.maxMs = forks.back();
    return figures;
}

ForkFigures forksBesideCallers(const Kit &kit) {
    Digesters digesters(kit, kCallers);
    return forkAmong(digesters);
}

// The same while another thread generates RSA keys of `bits` bits.
ForkFigures forksBesideKeyGeneration(const Kit &kit, unsigned int bits) {
    KeyGenerator generator(kit, bits);
    Digesters digesters(kit, kCallers);
    ForkFigures figures = forkAmong(digesters);
    if (!generator.running()) figures = ForkFigures{};
    return figures;
}

// One RSA-4096 generation, stopped past 15 s: then it takes much over 10 s
// here, and the forks are made beside RSA-2048 instead.
struct KeyGenProbe {
    int status;
    double seconds;
    unsigned int bits() const { return status == B_OK ? 4096 : 2048; }
};

KeyGenProbe probeKeyGeneration(const Kit &kit) {
    Stop stop;
    stop.deadline = Clock::now() + std::chrono::seconds(15);
    const Clock::time_point start = Clock::now();
    const int status = generateKeyPair(kit, 4096, stop);
    return {status, msSince(start) / 1e3};
}

void printForks(const char *beside, const char *which, const ForkFigures &f) {
    if (f.medianMs < 0 || f.longestCallMs < 0) {
        std::printf("fork beside %s, %s: not measured (a fork or a toolkit call failed)\n", beside, which);
        return;
    }
    std::printf("fork beside %s, %s: median %.2f ms, max %.2f ms; longest other call %.2f ms\n", beside, which,
                f.medianMs, f.maxMs, f.longestCallMs);
}

}  // namespace

int main(int argc, char **argv) {
    // Many short runs, a pair's taking turns: each ratio compares medians
    // taken under the same load.  Flags given on the command line come later
    // and win.
    std::vector<char *> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=100";
    static char minTime[] = "--benchmark_min_time=0.02";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, minTime, interleaving, aggregates});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());

    // The forks without the gate come first, before the gated library is
    // loaded: once it is, its fork handlers run at every fork of the
    // process.
    const std::unique_ptr<Kit> ungated = loadKit(CRYPTOKIT_WITHOUT_GATE_PATH);
    if (!ungated) return 1;
    const KeyGenProbe probe = probeKeyGeneration(*ungated);
    const unsigned int bits = probe.bits();
    const ForkFigures callersUngated = forksBesideCallers(*ungated);
    const ForkFigures keyGenUngated = forksBesideKeyGeneration(*ungated, bits);

    const std::unique_ptr<Kit> gated = loadKit(CRYPTOKIT_WITH_GATE_PATH);
    if (!gated) return 1;
    qelbench::RatioReporter reporter;
    runDigestBenchmarks(*gated, *ungated, reporter);
    const ForkFigures callersGated = forksBesideCallers(*gated);
    const ForkFigures keyGenGated = forksBesideKeyGeneration(*gated, bits);

    printDigestRatios(reporter);
    const std::string callers = std::to_string(kCallers) + " callers";
    printForks(callers.c_str(), "gate", callersGated);
    printForks(callers.c_str(), "no gate", callersUngated);
    if (probe.status == B_OK)
        std::printf("RSA-4096 key generation: %.1f s for one here\n", probe.seconds);
    else
        std::printf("RSA-4096 key generation stopped after %.1f s here (status %d): RSA-2048 instead\n",
                    probe.seconds, probe.status);
    const std::string keyGen = "RSA-" + std::to_string(bits) + " key generation and " + callers;
    printForks(keyGen.c_str(), "gate", keyGenGated);
    printForks(keyGen.c_str(), "no gate", keyGenUngated);
    return 0;
}
