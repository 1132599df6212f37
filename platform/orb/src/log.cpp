// The server log: one line per call, on standard error or in the file that
// ORV_LOG_FILE names.  Control bytes are escaped so a line stays one line.
#include "orv.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex &log_mutex() {
    static std::mutex m;
    return m;
}

FILE *log_stream() {
    // Opened once, at the first line that needs it, and kept for the process, so a later change of
    // ORV_LOG_FILE has no effect. A file that cannot be opened falls back to standard error.
    static FILE *stream = [] {
        const char *path = std::getenv("ORV_LOG_FILE");
        FILE *f = path && *path ? std::fopen(path, "a") : nullptr;
        if (f) std::setvbuf(f, nullptr, _IOLBF, 0);
        return f ? f : stderr;
    }();
    return stream;
}

struct LogSink {
    OrvLogSink sink = nullptr;
    void *context = nullptr;
};

LogSink &log_sink() {
    static LogSink s;
    return s;
}

std::string escape(const char *text, size_t length) {
    // The first pass has no room and only counts; the second fills a string of exactly that size.
    std::string out(OrvLog_escape(text, length, nullptr, 0), '\0');
    OrvLog_escape(text, length, out.data(), out.size());
    return out;
}

}  // namespace

extern "C" size_t OrvLog_escape(const char *text, size_t length, char *out, size_t capacity) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t used = 0;
    // Counts each character even when it no longer fits, so the return value is the full length
    // needed. No terminating NUL is written.
    auto put = [&](char c) {
        if (used < capacity) out[used] = c;
        ++used;
    };
    for (size_t i = 0; text && i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is doubled so that a literal one in the text cannot be taken for the start
        // of an escape.
        if (c == '\\') {
            put('\\');
            put('\\');
        } else if (c == '\n') {
            put('\\');
            put('n');
        } else if (c == '\r') {
            put('\\');
            put('r');
        } else if (c < 0x20 || c == 0x7f) {
            // The byte 0x1B, for example, becomes \x1B: its high half is 1 and its low half 11,
            // the B of kHex. Bytes from 0x80 up pass unchanged.
            put('\\');
            put('x');
            put(kHex[c >> 4]);
            put(kHex[c & 15]);
        } else {
            put(static_cast<char>(c));
        }
    }
    return used;
}

extern "C" void OrvORB_log(const char *format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and the formatting pass
    // keeps the original.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return;
    }
    try {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        // A trailing line feed is the line's own end, not caller text.
        size_t length = static_cast<size_t>(n);
        if (length > 0 && text[length - 1] == '\n') --length;
        std::string line = escape(text.data(), length);
        std::lock_guard<std::mutex> lock(log_mutex());
        const LogSink &sink = log_sink();
        // The sink replaces the stream and runs with the log mutex held, so it must not log or
        // change the sink itself. Its text is valid only during the call.
        if (sink.sink) {
            sink.sink(line.c_str(), sink.context);
            return;
        }
        line += "\n";
        std::fputs(line.c_str(), log_stream());
        std::fflush(log_stream());
    } catch (...) {
        // Logging never fails the caller.
    }
}

// A null sink sends lines to the stream again. Since lines are delivered under the same mutex, the
// former sink is no longer running once this returns.
extern "C" void OrvHost_setLogSink(OrvLogSink sink, void *context) {
    std::lock_guard<std::mutex> lock(log_mutex());
    log_sink() = LogSink{sink, context};
}
