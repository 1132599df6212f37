// The SSL sockets' debug trace.
#include "SSLSocketTrace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Writes debug text for the SSL sockets to one stream shared by the process. The writers and the
// switch take the same mutex, so an entry is not split by another entry or by a change of stream.
// Each entry is flushed at once, and writers return without effect while no stream is set.
struct Trace {
    std::mutex mutex;
    FILE *stream = nullptr;
    std::string name;
    bool owned = false;
};

Trace &trace() {
    static Trace *t = new Trace;  // never closed at unload
    return *t;
}

// Writes one entry to the open trace, with a line end after it when asked.
void writeEntry(bool lineEnd, const char *format, va_list args) {
    Trace &t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Tested under the lock, since a switch may close the stream at any other time.
    if (!t.stream) return;
    std::vfprintf(t.stream, format, args);
    if (lineEnd) std::fputc('\n', t.stream);
    std::fflush(t.stream);
}

// Adds no line end, so the formats passed to it carry their own.
void traceLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
void traceLine(const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeEntry(false, format, args);
    va_end(args);
}

}  // namespace

void sslTrace(const char *format, ...) {
    va_list args;
    va_start(args, format);
    writeEntry(true, format, args);
    va_end(args);
}

void traceSecurityException(const void *socket, const QelSecurity_SSLException &e) {
    traceLine("this: 0x%p: Security Exception: %s, (RLX:%d, Protocol:%d, Driver:%d, OS:%d\n", socket,
              e.message.in() ? e.message.in() : "", e.rlxerr, e.proterr, e.drverr, e.oserr);
}

void traceTransportException(const void *socket, const QelSecurity_TransportException &e) {
    traceLine("this: 0x%p: Transport Exception: %s, (%d)\n", socket, e.message.in() ? e.message.in() : "", e.code);
}

void traceSessionID(uint32_t length, const unsigned char *octets) {
    Trace &t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.stream) return;
    std::fprintf(t.stream, "SessionID: len = %d, ", int(length));
    // Octets are not padded: 01 23 prints as "123", and so does 12 03. With null octets only the
    // length is shown.
    for (uint32_t i = 0; i < length && octets; ++i) std::fprintf(t.stream, "%x", unsigned(octets[i]));
    std::fputc('\n', t.stream);
    std::fflush(t.stream);
}

bool sslTraceSwitch(const char *value, std::string *error) {
    Trace &t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Only files opened here are closed, never stderr or stdout. The old file goes before the new
    // one is opened, so naming the same file again empties it.
    if (t.stream && t.owned) std::fclose(t.stream);
    t.stream = nullptr;
    t.owned = false;
    if (std::strcmp(value, "stderr") == 0) {
        t.stream = stderr;
    } else if (std::strcmp(value, "stdout") == 0) {
        t.stream = stdout;
    } else {
        FILE *file = std::fopen(value, "w");
        if (!file) {
            // Saved at once, before another library call can change errno.
            const int code = errno;
            *error = std::strerror(code);
            return false;
        }
        t.stream = file;
        t.owned = true;
    }
    t.name = value;
    return true;
}

std::string sslTraceName() {
    Trace &t = trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Returns a copy made under the lock, so a later switch cannot alter the caller's text.
    return t.name;
}
