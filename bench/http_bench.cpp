// HTTP/1.0 requests per second over loopback against nginx: our HTTP
// connection (through the ORB to the socket component) against libcurl,
// with a kept-alive connection and with a new connection per request, and
// for an answer whose head is near 64 KiB of short field lines; prints
// ours/libcurl for each pair (time per request, so above 1 means slower).
// Then a 100 MB body from python's http.server, each side in a
// fresh process of its own: the time ratio, and each side's peak resident
// memory over the body's size.
#include "HttpURLConnectionImpl.h"
#include "SocketImpl.h"
#include "bench_support.h"
#include "library_components.h"
#include "nginx.h"
#include "peer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *kBody = "hello, world\n";
// The field lines of the large head: "a: 0" to "z: 9", 6 octets each, so
// that with nginx's own fields the head stays within 64 KiB.
constexpr int kHeadLines = 10800;

// nginx's directives that add the large head's field lines.
std::string large_head_fields() {
    std::string out;
    for (int i = 0; i < kHeadLines; ++i)
        out += "add_header " + std::string(1, char('a' + i % 26)) + " " + std::to_string(i % 10) + ";";
    return out;
}

// nginx in the foreground in a scratch folder, stopped with the object.
class Nginx {
public:
    Nginx() : dir_("qelbench") {
        if (dir_.path().empty()) return;
        std::ofstream(dir_.path() + "/hello.txt") << kBody;
        const bool started = nginx_.start(dir_.path(), "  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 60;\n"
                                                "  default_type text/plain;\n"
                                                "  server { listen 127.0.0.1:PORT; root " +
                                                    dir_.path() + "; location = /large-head { " +
                                                    large_head_fields() + " return 200 \"x\"; } }\n");
        if (!started) std::fprintf(stderr, "%s\n", nginx_.failure().c_str());
    }
    ~Nginx() { nginx_.stop(); }
    std::string url(const char *path = "/hello.txt") const {
        return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path;
    }

private:
    qelbench::ScratchFolder dir_;
    qeltest::NginxPeer nginx_;
};

Nginx &server() {
    static Nginx nginx;
    return nginx;
}

void register_socket() {
    static const bool done = QELTEST_REGISTER_COMPONENT(NetComponents, Socket) == 0;
    (void)done;
}

void ours(benchmark::State &state, bool keep_alive) {
    register_socket();
    const std::string url = server().url();
    for (auto _ : state) {
        HttpURLConnectionImpl c;
        c.setURL(url.c_str());
        if (!keep_alive) c.setRequestProperty("Connection", "close");
        c.connect();
        const CORBA::Long code = c.getResponseCode();
        XDT::Binary_var body(c.getContent());
        c.disconnect();
        if (code != 200 || body->length() != 13) state.SkipWithError("unexpected answer");
    }
    state.SetItemsProcessed(state.iterations());
}

size_t count_body(char *, size_t size, size_t n, void *total) {
    *static_cast<size_t *>(total) += size * n;
    return size * n;
}

void curl(benchmark::State &state, bool keep_alive) {
    const std::string url = server().url();
    CURL *handle = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, keep_alive ? "Connection: Keep-Alive" : "Connection: close");
    for (auto _ : state) {
        size_t total = 0;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, keep_alive ? 0L : 1L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, count_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &total);
        if (curl_easy_perform(handle) != CURLE_OK || total != 13) state.SkipWithError("unexpected answer");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations());
}

// The answer with the large head over a kept-alive connection: its
// fields read, then the body.
void BM_LargeHead_Ours(benchmark::State &state) {
    register_socket();
    const std::string url = server().url("/large-head");
    for (auto _ : state) {
        HttpURLConnectionImpl c;
        c.setURL(url.c_str());
        c.connect();
        const CORBA::Long code = c.getResponseCode();
        XDT::StringValue_var last(c.getHeaderFieldByLong(kHeadLines));  // nginx's fields come first
        XDT::Binary_var body(c.getContent());
        c.disconnect();
        if (code != 200 || last->isNull || body->length() != 1) state.SkipWithError("unexpected answer");
    }
    state.SetItemsProcessed(state.iterations());
}

size_t count_line(char *, size_t size, size_t n, void *lines) {
    ++*static_cast<size_t *>(lines);
    return size * n;
}

void BM_LargeHead_Curl(benchmark::State &state) {
    const std::string url = server().url("/large-head");
    CURL *handle = curl_easy_init();
    curl_slist *headers = curl_slist_append(nullptr, "Connection: Keep-Alive");
    for (auto _ : state) {
        size_t total = 0;
        size_t lines = 0;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, count_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &total);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, count_line);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &lines);
        if (curl_easy_perform(handle) != CURLE_OK || total != 1 || lines <= size_t(kHeadLines))
            state.SkipWithError("unexpected answer");
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations());
}

void BM_KeepAlive_Ours(benchmark::State &state) { ours(state, true); }
void BM_KeepAlive_Curl(benchmark::State &state) { curl(state, true); }
void BM_NewConnection_Ours(benchmark::State &state) { ours(state, false); }
void BM_NewConnection_Curl(benchmark::State &state) { curl(state, false); }
BENCHMARK(BM_KeepAlive_Ours)->MinTime(2.0);
BENCHMARK(BM_KeepAlive_Curl)->MinTime(2.0);
BENCHMARK(BM_NewConnection_Ours)->MinTime(2.0);
BENCHMARK(BM_NewConnection_Curl)->MinTime(2.0);
BENCHMARK(BM_LargeHead_Ours)->MinTime(2.0);
BENCHMARK(BM_LargeHead_Curl)->MinTime(2.0);

// python's http.server in a scratch folder holding one file of
// kLargeBody octets, stopped with the object.
constexpr size_t kLargeBody = 100u * 1000 * 1000;

class PythonServer {
public:
    PythonServer() : dir_("qelbench") {
        if (dir_.path().empty()) return;
        {
            std::ofstream out(dir_.path() + "/large.bin", std::ios::binary);
            std::vector<char> block(1 << 20);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
            for (size_t left = kLargeBody; left > 0;) {
                const size_t n = left < block.size() ? left : block.size();
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        if (!peer_.start(dir_.path(), "python3 -m http.server PORT --bind 127.0.0.1 --directory ."))
            std::fprintf(stderr, "%s\n", peer_.failure().c_str());
    }
    ~PythonServer() { peer_.stop(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/large.bin"; }

private:
    qelbench::ScratchFolder dir_;
    qeltest::LoopbackPeer peer_;
};

// The process's peak resident memory in octets (VmHWM).
size_t peak_resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One HTTP/1.0 GET of url on handle, which it cleans up; each piece of the
// body goes to write with data.  False when the transfer failed.
bool curl_get(CURL *handle, const std::string &url, curl_write_callback write, void *data) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
    const bool done = curl_easy_perform(handle) == CURLE_OK;
    curl_easy_cleanup(handle);
    return done;
}

struct HeldBody {
    CURL *handle;
    std::string body;
};

size_t hold_body(char *data, size_t size, size_t count, void *user) {
    auto *held = static_cast<HeldBody *>(user);
    if (held->body.capacity() == 0) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(held->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0)
            held->body.reserve(static_cast<size_t>(announced));
    }
    held->body.append(data, size * count);
    return size * count;
}

// One fetch of the large body in this (fresh) process; prints
// "seconds peak-octets body-octets".  Ours holds the body as its caller
// reads it through the ORB: the connection's own buffer, from which the
// getContent skeleton writes its reply.
int large_body_child(const std::string &side, const std::string &url) {
    size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    if (side == "touch") {
        // Only writes a fresh block of the body's size: what holding the
        // body costs the system on this machine, whoever receives it.
        std::unique_ptr<char[]> block(new char[kLargeBody]);
        for (size_t i = 0; i < kLargeBody; i += 4096) block[i] = static_cast<char>(i);
        benchmark::DoNotOptimize(block.get());
        benchmark::ClobberMemory();
        got = kLargeBody;
    } else if (side == "ours") {
        register_socket();
        HttpURLConnectionImpl c;
        c.setURL(url.c_str());
        c.connect();
        const XDT_Binary *body = c.heldContent();
        if (c.getResponseCode() != 200 || !body) return 1;
        got = body->length();
    } else if (side == "curl-held") {
        // libcurl with the body kept whole, as a caller of ours gets it:
        // one buffer of the announced length, filled as the octets come.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        CURL *handle = curl_easy_init();
        HeldBody held{handle, {}};
        if (!curl_get(handle, url, hold_body, &held)) return 1;
        benchmark::DoNotOptimize(held.body.data());
        got = held.body.size();
    } else {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (!curl_get(curl_easy_init(), url, count_body, &got)) return 1;
    }
    std::printf("%.6f %zu %zu\n", seconds_since(start), peak_resident(), got);
    return got == kLargeBody ? 0 : 1;
}

struct Fetch {
    bool ok = false;
    double seconds = 0;
    double peak = 0;
};

Fetch fetch_in_child(const char *self, const char *side, const std::string &url) {
    Fetch f;
    const std::string command = std::string("'") + self + "' --large-body-child " + side + " '" + url + "'";
    FILE *child = popen(command.c_str(), "r");
    if (!child) return f;
    size_t got = 0;
    f.ok = std::fscanf(child, "%lf %lf %zu", &f.seconds, &f.peak, &got) == 3 && got == kLargeBody;
    f.ok = pclose(child) == 0 && f.ok;
    return f;
}

// The best of three fetches each side, alternating.
void report_large_body(const char *self) {
    PythonServer python;
    Fetch best[4];
    const char *sides[4] = {"ours", "curl", "touch", "curl-held"};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            const Fetch f = fetch_in_child(self, sides[i], python.url());
            if (!f.ok) {
                std::printf("large body: the %s fetch failed\n", sides[i]);
                return;
            }
            if (!best[i].ok || f.seconds < best[i].seconds) best[i] = f;
        }
    }
    const double body = static_cast<double>(kLargeBody);
    std::printf("ratio LargeBody     time ours/curl = %.2f (%.3f s vs %.3f s for %zu octets)\n",
                best[0].seconds / best[1].seconds, best[0].seconds, best[1].seconds, kLargeBody);
    std::printf("ratio LargeBody     peak memory / body: ours %.2f, curl %.2f\n", best[0].peak / body,
                best[1].peak / body);
    std::printf("ratio LargeBody     time ours/libcurl holding the body = %.2f (%.3f s vs %.3f s), its peak memory / body %.2f\n",
                best[0].seconds / best[3].seconds, best[0].seconds, best[3].seconds, best[3].peak / body);
    std::printf("LargeBody reference: writing a fresh block of the body's size takes %.3f s here\n",
                best[2].seconds);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--large-body-child") return large_body_child(argv[2], argv[3]);
    // The large body is fetched unless a filter leaves it out.
    bool large_body = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_filter=", 0) == 0) large_body = arg.find("LargeBody") != std::string::npos;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    qelbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.each_pair({"KeepAlive", "NewConnection"}, "Ours", "Curl", [](const char *pair, double ours, double curl) {
        std::printf("ratio %-13s time per request ours/libcurl = %.2f (requests per second %.0f vs %.0f)\n", pair,
                    ours / curl, 1e9 / ours, 1e9 / curl);
    });
    reporter.each_pair({"LargeHead"}, "Ours", "Curl", [](const char *pair, double ours, double curl) {
        std::printf("ratio %-13s time per request ours/libcurl = %.2f (%.3f ms vs %.3f ms for a head of %d field "
                    "lines and nginx's own, under 64 KiB)\n",
                    pair, ours / curl, ours / 1e6, curl / 1e6, kHeadLines);
    });
    curl_global_cleanup();
    if (large_body) report_large_body(argv[0]);
    return 0;
}
