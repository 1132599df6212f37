#include "net_fixture.h"

#include "orb_call.h"
#include "orv.h"

#include <gtest/gtest.h>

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

std::string value_of(XDT_StringValue *v) {
    XDT::StringValue_var holder(v);
    return holder->isNull ? "<null>" : std::string(holder->value.in());
}

std::string body_of(XDT_Binary *b) {
    XDT::Binary_var holder(b);
    return std::string(reinterpret_cast<const char *>(holder->get_buffer()), holder->length());
}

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

Nginx::Nginx() : root_(dir_.file("www")) {
    const std::string d = dir_.path();
    const std::string base = "http://127.0.0.1:PORT";
    dir_.run("mkdir -p www");
    qeltest::write_file(dir_.file("www/hello.txt"), std::string("hello, world\n"));
    std::ostringstream http;
    http << "  log_format t escape=json '$connection $connection_requests \"$request\" \"$http_user_agent\" "
            "\"$http_x_test\" \"$request_body\"';\n"
         << "  access_log " << d << "/access.log t;\n"
         << "  types { text/plain txt; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n  keepalive_timeout 30;\n  server_tokens off;\n"
         << "  server {\n    listen 127.0.0.1:PORT;\n    server_name 127.0.0.1;\n"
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
         << "  }\n";
    started_ = nginx_.start(d, http.str());
    if (!started_) ADD_FAILURE() << nginx_.failure();
}

std::string Nginx::url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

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
    started_ = peer_.start(QEL_BINARY_DIR, "exec " + odd_server_command("0"));
    if (!started_) ADD_FAILURE() << peer_.failure();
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
