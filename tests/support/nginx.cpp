/*
 * Runs nginx through LoopbackPeer, which calls back before every launch so that the configuration
 * is written anew for the port about to be tried.
 */
#include "nginx.h"

#include <sys/stat.h>

#include <fstream>

namespace qeltest {

bool NginxPeer::start(const std::string &folder, const std::string &http) {
    const std::string temp = folder + "/tmp";
    (void)mkdir(temp.c_str(), 0700);
    const std::string conf = folder + "/nginx.conf";
    // exec puts nginx in the shell's place, so the process LoopbackPeer watches and kills is nginx
    // itself.
    return peer_.start(folder, "exec /usr/sbin/nginx -p '" + folder + "' -e stderr -c '" + conf + "'", [&](int port) {
        const std::string body = with_port(http, port);
        // Truncated so that a retry keeps nothing of the last port; closed when the callback
        // returns, before nginx reads it.
        std::ofstream out(conf, std::ios::trunc);
        out << "master_process off;\ndaemon off;\nworker_processes 1;\n"
            << "pid " << folder << "/nginx.pid;\nerror_log stderr warn;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
            << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
            << "  scgi_temp_path " << temp << "/scgi;\n"
            << body << "}\n";
    });
}

}  // namespace qeltest
