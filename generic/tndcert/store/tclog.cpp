/*
 * Writes diagnostic lines to one process-wide log file, which stays silent until it has been
 * opened. The reporting functions format their numbers, then pass the pieces to one writer that
 * escapes and joins them. An atomic flag tells that writer whether the shared file pointer may be
 * used.
 */
#include "tclog.h"

#include "orv.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <initializer_list>
#include <string>

namespace {

std::atomic<bool> tndcert_log_off{true};
FILE *tndcert_log_fp = nullptr;
std::once_flag tndcert_log_tried;

void append_escaped(std::string &out, const char *text, size_t length) {
    const size_t at = out.size();
    // The first call has no buffer and only measures; the second fills exactly the space added.
    out.resize(at + OrvLog_escape(text, length, nullptr, 0));
    OrvLog_escape(text, length, out.data() + at, out.size() - at);
}

// Writes the concatenation of parts as one line: each part escaped, the
// last part's final line feed kept as the end of the line.
void write_line(std::initializer_list<std::string> parts) {
    if (tndcert_log_off.load()) return;
    try {
        std::string line;
        bool ends_line = false;
        for (const std::string &part : parts) {
            size_t length = part.size();
            // Overwritten for each part, so only the last decides: "a\n" and "b\n" give "ab" and
            // one line feed.
            ends_line = length > 0 && part[length - 1] == '\n';
            append_escaped(line, part.data(), ends_line ? length - 1 : length);
        }
        if (ends_line) line += '\n';
        std::fwrite(line.data(), 1, line.size(), tndcert_log_fp);
    } catch (...) {
        // The log never fails an operation.
    }
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0) return {};
    // vsnprintf returns the untruncated length, so a result of 300 is cut to the 255 characters
    // stored.
    return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

}  // namespace

void tndcert_log_open() {
    FILE *fp = std::fopen("TNDCERT.LOG", "w+");
    if (!fp) {
        std::fputs("Cannot open Log File TNDCERT.LOG\n", stderr);
        return;
    }
    // Unbuffered, so a line does not wait in the process for a flush.
    std::setvbuf(fp, nullptr, _IONBF, 0);
    tndcert_log_fp = fp;
    // Cleared only after the pointer is set, since a writer that sees false uses the pointer at
    // once.
    tndcert_log_off.store(false);
}

// A failed open counts as the one try, so later calls leave logging off.
void tndcert_log_init() { std::call_once(tndcert_log_tried, tndcert_log_open); }

void tndcert_log(const char *text) {
    if (text) write_line({text});
}

void tndcert_log_result(const char *name, int ret, int32_t err) {
    write_line({name, format(" ret=%d,err=%d\n", ret, err)});
}

void tndcert_log_pkcs11(const char *call, const char *unit, int line, unsigned long rv) {
    // No separator is added after call: "C_X", "u", 7 and 0x30 give "C_Xu:7:PKCS11_ERROR:0X30".
    write_line({call, format("%s:%d:PKCS11_ERROR:0X%lX\n", unit, line, rv)});
}

void tndcert_log_toolkit(const char *call, const char *unit, int line, unsigned int status) {
    write_line({call, format("%s:%d:BSAFE_ERROR:0X%X\n", unit, line, status)});
}

void tndcert_log_codec(const char *call, const char *unit, int line, int code) {
    write_line({call, format("%s:%d:SSLERROR:%d\n", unit, line, code)});
}

void tndcert_log_message(const char *message, const char *unit, int line, int detail) {
    write_line({message, format(" %s:%d:%d\n", unit, line, detail)});
}
