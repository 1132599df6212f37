// Full and resumed SSL handshakes per second of the SSL socket against
// openssl s_server on loopback, beside openssl s_time -new and -reuse
// against the same servers in the same run; prints ours/s_time for each.
// Each connection sends "GET / HTTP/1.0" and reads the page, as s_time
// -www / does.  Full handshakes run against a server without session
// cache or tickets, resumed ones against a server with both.  The log
// lines of the trust check go to standard error.
#include "SSLServiceProviderImpl.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "bench_support.h"
#include "library_components.h"
#include "peer.h"
#include "ssl_callback.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr double kSeconds = 3.0;

// openssl s_server in the current folder, quiet so that no output of its
// own slows it.
bool serve(qeltest::LoopbackPeer &peer, const std::string &options) {
    if (peer.start(".", "exec openssl s_server -quiet -www " + options +
                            " -accept 127.0.0.1:PORT -cert c.pem -key k.pem"))
        return true;
    std::fprintf(stderr, "%s\n", peer.failure().c_str());
    return false;
}

// Connections per second of the SSL socket, each a GET and its page.
// Counts the opens that resumed a session in *resumed.
double ours(int port, const char *qop, bool *failed, int *resumed, int *opens) {
    const std::string port_text = std::to_string(port);
    QelSecurity_OctetSeq request;
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    request.length(sizeof get - 1);
    std::memcpy(&request[0], get, sizeof get - 1);
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < kSeconds) {
        SSLSocketImpl s;
        try {
            CORBA::String_var previous(s.setProperty("qop", qop));
            s.open("127.0.0.1", port_text.c_str(), false);
            CORBA::String_var reuse(s.getProperty("reuseSession"));
            if (std::strcmp(reuse.in(), "TRUE") == 0) ++*resumed;
            s.write(request);
            for (;;) {
                QelSecurity::OctetSeq_var part(s.read(1, 16384));
            }
        } catch (const QelSecurity_SSLException &e) {
            if (!s.descriptor() || s.descriptor()->session == 0) {
                std::fprintf(stderr, "open failed: %s\n", e.message.in());
                *failed = true;
                return 0;
            }
        } catch (const QelSecurity_TransportException &e) {
            std::fprintf(stderr, "open failed: transport %d\n", int(e.code));
            *failed = true;
            return 0;
        }
        ++count;
        ++*opens;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return count / elapsed;
}

// Connections per second of openssl s_time (real time).
double s_time(int port, const char *mode) {
    const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + mode +
                                " -time 3 -www / 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, p)) {
        long connections = 0, seconds = 0;
        if (std::sscanf(line, "%ld connections in %ld real seconds", &connections, &seconds) == 2 && seconds > 0)
            rate = double(connections) / double(seconds);
    }
    pclose(p);
    return rate;
}

}  // namespace

int main() {
    const qelbench::ScratchFolder folder("sslsocket_bench");
    if (folder.path().empty() || chdir(folder.path().c_str()) != 0) return 1;
    setenv("TNDPKCS11TOKEN", folder.path().c_str(), 1);
    if (std::system("openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=bench -days 2 "
                    "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1") != 0)
        return 1;
    // The user's callback accepts the self-signed server for good (5), so
    // that only the first full handshake asks and its session is resumed.
    qeltest::SSLCallbackAnswers answers;
    answers.trust = [](OrvObjectRef *, int32_t) -> std::optional<int32_t> { return 5; };
    if (QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSessionInfo) != 0 ||
        QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider) != 0 ||
        qeltest::register_ssl_callback("BenchCallback", answers) != 0)
        return 1;
    if (sslSocketGlobalInit() != 0) return 1;
    delete SSLServiceProviderImpl::globalProperty("callbackImpl", "BenchCallback", true);

    int status = 0;
    // Each version's settings are new when its resumed run starts; the
    // count of resumed opens shows that one session ID serves them all.
    for (auto [version, qop] : {std::pair{"-tls1_3", "tndpks_domestic"}, std::pair{"-tls1_2", "tndpks_intl"}}) {
        qeltest::LoopbackPeer full, resume;
        if (!serve(full, std::string(version) + " -no_cache -no_ticket") || !serve(resume, version)) return 1;
        const int full_port = full.port();
        const int resume_port = resume.port();
        bool failed = false;
        int resumed[2] = {0, 0}, opens[2] = {0, 0};
        const double our_resumed = ours(resume_port, qop, &failed, &resumed[0], &opens[0]);
        const double their_resumed = s_time(resume_port, "-reuse");
        const double our_full = ours(full_port, qop, &failed, &resumed[1], &opens[1]);
        const double their_full = s_time(full_port, "-new");
        std::printf("%s full:    ours %8.1f/s  s_time -new   %8.1f/s  ratio %.2f  (%d of %d opens resumed)\n",
                    version, our_full, their_full, their_full > 0 ? our_full / their_full : 0, resumed[1], opens[1]);
        std::printf("%s resumed: ours %8.1f/s  s_time -reuse %8.1f/s  ratio %.2f  (%d of %d opens resumed)\n",
                    version, our_resumed, their_resumed, their_resumed > 0 ? our_resumed / their_resumed : 0,
                    resumed[0], opens[0]);
        if (failed) status = 1;
    }
    return status;
}
