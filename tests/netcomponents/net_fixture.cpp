#include "net_fixture.h"

#include "orb_call.h"
#include "orv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" void _sk_NetComponents_Socket(OrvSkeletonRegistry *registry);
extern "C" void _sk_NetComponents_SocketInputStream(OrvSkeletonRegistry *registry);
extern "C" void _sk_NetComponents_SocketOutputStream(OrvSkeletonRegistry *registry);
extern "C" void _sk_NetComponents_HttpURLConnection(OrvSkeletonRegistry *registry);

namespace nettest {

void register_components() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const char *const socket_ids[] = {"IDL:NetComponents/Socket:1.0",
                                                 "IDL:NetComponents/SocketInputStream:1.0",
                                                 "IDL:NetComponents/SocketOutputStream:1.0", nullptr};
        static const char *const input_ids[] = {"IDL:NetComponents/SocketInputStream:1.0", nullptr};
        static const char *const output_ids[] = {"IDL:NetComponents/SocketOutputStream:1.0", nullptr};
        static const char *const http_ids[] = {"IDL:NetComponents/HttpURLConnection:1.0", nullptr};
        qeltest::register_component("NetComponents", "Socket", _sk_NetComponents_Socket, socket_ids);
        qeltest::register_component("NetComponents", "SocketInputStream", _sk_NetComponents_SocketInputStream,
                                    input_ids);
        qeltest::register_component("NetComponents", "SocketOutputStream", _sk_NetComponents_SocketOutputStream,
                                    output_ids);
        qeltest::register_component("NetComponents", "HttpURLConnection", _sk_NetComponents_HttpURLConnection,
                                    http_ids);
    });
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(int port, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Nginx::Nginx() : root_(dir_.file("www")), port_(free_port()) {
    const std::string d = dir_.path();
    const std::string p = std::to_string(port_);
    const std::string base = "http://127.0.0.1:" + p;
    for (const char *sub : {"www", "tmp"}) dir_.run(std::string("mkdir -p ") + sub);
    qeltest::write_file(dir_.file("www/hello.txt"), std::string("hello, world\n"));
    std::ostringstream conf;
    conf << "master_process off;\ndaemon off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format t escape=json '$connection $connection_requests \"$request\" \"$http_user_agent\" "
            "\"$http_x_test\" \"$request_body\"';\n"
         << "  access_log " << d << "/access.log t;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  types { text/plain txt; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n  keepalive_timeout 30;\n  server_tokens off;\n"
         << "  server {\n    listen 127.0.0.1:" << p << ";\n    server_name 127.0.0.1;\n"
         << "    root " << root_ << ";\n"
         << "    location = /teapot { return 418; }\n"
         << "    location = /custom { add_header X-Custom \"custom value\"; add_header Set-Cookie \"id=secret\"; "
            "return 200 \"custom\\n\"; }\n"
         << "    location = /post { proxy_pass " << base << "/sink; }\n"
         << "    location = /sink { return 200 \"posted\\n\"; }\n"
         << "    location = /r5 { return 302 " << base << "/r4; }\n"
         << "    location = /r4 { return 302 " << base << "/r3; }\n"
         << "    location = /r3 { return 301 " << base << "/r2; }\n"
         << "    location = /r2 { return 302 " << base << "/r1; }\n"
         << "    location = /r1 { return 302 " << base << "/hello.txt; }\n"
         << "    location = /see-other { return 303 " << base << "/hello.txt; }\n"
         << "  }\n}\n";
    qeltest::write_file(dir_.file("nginx.conf"), conf.str());
    process_ = std::make_unique<qeltest::Process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    started_ = process_->started() && wait_for_port(port_);
    if (!started_) ADD_FAILURE() << "nginx did not start: " << dir_.capture("cat error.log");
}

std::string Nginx::url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> Nginx::access_lines() const {
    // nginx writes a line when the request is done; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string odd_server_command(const std::string &arguments) {
    return "python3 " + std::string(QEL_SOURCE_DIR) + "/tests/netcomponents/odd_server.py " + arguments;
}

OddServer::OddServer() {
    started_ = peer_.start(QEL_BINARY_DIR, odd_server_command("PORT"));
    if (!started_) ADD_FAILURE() << "the odd-case server did not start";
}

std::string OddServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

LogCapture::LogCapture() { OrvHost_setLogSink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { OrvHost_setLogSink(nullptr, nullptr); }

void LogCapture::sink(const char *line, void *context) {
    auto *self = static_cast<LogCapture *>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string &piece) const {
    for (const std::string &line : lines())
        if (line.find(piece) != std::string::npos) return true;
    return false;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace nettest
