// POSIX-side helpers for the Windows Sockets tests, kept out of the files
// that include win32sock.h.
#ifndef POSIX_SOCKET_HELPER_H
#define POSIX_SOCKET_HELPER_H

// The local port a socket is bound to, or -1.
int boundPort(int fd);

#endif
