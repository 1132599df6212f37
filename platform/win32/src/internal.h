// Helpers shared by the files of liborvwin32; not exported.
#ifndef WIN32_INTERNAL_H
#define WIN32_INTERNAL_H

#include "win32.h"

namespace win32 {

// The Windows Sockets error number for a POSIX errno value;
// WSASYSCALLFAILURE for one without a counterpart.
int wsaErrorFromErrno(int error);

// Sets the thread's last error from errno, mapped as above.
void setLastErrorFromErrno();

// True after WSAStartup (and before the matching WSACleanup); otherwise sets
// WSANOTINITIALISED and answers false.
bool socketsStarted();

} // namespace win32

#endif
