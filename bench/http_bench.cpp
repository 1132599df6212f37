// HTTP/1.0 requests per second over loopback against nginx: our HTTP
// connection (through the ORB to the socket component) against libcurl,
// with a kept-alive connection and with a new connection per request;
// prints ours/libcurl for each pair (time per request, so above 1 means
// slower).
#include "HttpURLConnectionImpl.h"
#include "SocketImpl.h"
#include "nginx.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

extern "C" void _sk_NetComponents_Socket(OrvSkeletonRegistry *registry);

namespace {

constexpr const char *kBody = "hello, world\n";

// nginx in the foreground in a scratch folder, stopped with the object.
class Nginx {
public:
    Nginx() {
        char folder[] = "/tmp/qelbenchXXXXXX";
        if (!mkdtemp(folder)) return;
        dir_ = folder;
        std::ofstream(dir_ + "/hello.txt") << kBody;
        const bool started = nginx_.start(dir_, "  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 60;\n"
                                                "  default_type text/plain;\n"
                                                "  server { listen 127.0.0.1:PORT; root " +
                                                    dir_ + "; }\n");
        if (!started) std::fprintf(stderr, "%s\n", nginx_.failure().c_str());
    }
    ~Nginx() {
        nginx_.stop();
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/hello.txt"; }

private:
    std::string dir_;
    qeltest::NginxPeer nginx_;
};

Nginx &server() {
    static Nginx nginx;
    return nginx;
}

void register_socket() {
    static const bool done = [] {
        static const char *const ids[] = {"IDL:NetComponents/Socket:1.0", "IDL:NetComponents/SocketInputStream:1.0",
                                          "IDL:NetComponents/SocketOutputStream:1.0", nullptr};
        return OrvHost_registerComponent("pseudo://cpp/libqelsecsrv/NetComponents/Socket", _sk_NetComponents_Socket,
                                         ids) == 0;
    }();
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

void BM_KeepAlive_Ours(benchmark::State &state) { ours(state, true); }
void BM_KeepAlive_Curl(benchmark::State &state) { curl(state, true); }
void BM_NewConnection_Ours(benchmark::State &state) { ours(state, false); }
void BM_NewConnection_Curl(benchmark::State &state) { curl(state, false); }
BENCHMARK(BM_KeepAlive_Ours)->MinTime(2.0);
BENCHMARK(BM_KeepAlive_Curl)->MinTime(2.0);
BENCHMARK(BM_NewConnection_Ours)->MinTime(2.0);
BENCHMARK(BM_NewConnection_Curl)->MinTime(2.0);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const char *pair : {"KeepAlive", "NewConnection"}) {
            auto a = times_.find(std::string("BM_") + pair + "_Ours");
            auto b = times_.find(std::string("BM_") + pair + "_Curl");
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            std::printf("ratio %-13s time per request ours/libcurl = %.2f (requests per second %.0f vs %.0f)\n",
                        pair, a->second / b->second, 1e9 / a->second, 1e9 / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    curl_global_cleanup();
    return 0;
}
