// nginx from the system's packages as a loopback peer for the HTTP and
// HTTPS suites and the benchmark: one process in the foreground (no master
// process, no daemon), so that its process group is all of it.
#ifndef QEL_TESTS_NGINX_H
#define QEL_TESTS_NGINX_H

#include "peer.h"

#include <string>

namespace qeltest {

class NginxPeer {
public:
    // Writes folder/nginx.conf, with its pid file and temporary files in
    // `folder` and its error log on its standard error, and `http` as the
    // directives inside http { } with every "PORT" replaced by the port;
    // then starts nginx on a free port, again on another when the port was
    // taken.  False when it did not start: failure() says why.
    bool start(const std::string &folder, const std::string &http);
    void stop() { peer_.stop(); }
    int port() const { return peer_.port(); }
    const std::string &failure() const { return peer_.failure(); }

private:
    LoopbackPeer peer_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_NGINX_H
