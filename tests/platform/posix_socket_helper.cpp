/*
 * Asks the kernel for a socket's local address and returns its port in host byte order.
 */
#include "posix_socket_helper.h"

#include <netinet/in.h>
#include <sys/socket.h>

int boundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}
