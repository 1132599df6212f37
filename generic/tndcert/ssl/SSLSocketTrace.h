// The SSL sockets' debug trace: one stream for the whole process, chosen
// by the last logFile property set on any socket.  A change of stream and
// the writing of a line exclude each other.  Nothing is traced while no
// stream is set.  No PIN, password or profile key is ever traced.
#ifndef SSLSOCKETTRACE_H
#define SSLSOCKETTRACE_H

#include "QelSecurity_SSLException.h"
#include "QelSecurity_TransportException.h"

#include <cstdint>
#include <string>

// The formatted text and a line feed.
void sslTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "this: 0x%p: Security Exception: %s, (RLX:%d, Protocol:%d, Driver:%d, OS:%d\n"
void traceSecurityException(const void *socket, const QelSecurity_SSLException &e);
// "this: 0x%p: Transport Exception: %s, (%d)\n"
void traceTransportException(const void *socket, const QelSecurity_TransportException &e);
// "SessionID: len = %d, " then each octet with "%x", then a line feed.
void traceSessionID(uint32_t length, const unsigned char *octets);

// Switches the trace: "stderr" and "stdout" (exactly) select those
// streams, any other value is a file opened with mode "w".  The stream
// set before is closed when it was a file.  True with the new name; false
// when the file cannot be opened: then no stream is set, the name stays,
// and *error gets the system's text for the failure.
bool sslTraceSwitch(const char *value, std::string *error);
// The name last accepted, "" when none.
std::string sslTraceName();

#endif  // SSLSOCKETTRACE_H
