/*
 * Reads a component's log level and writes lines that this level admits to the ORB's log.
 */
#include "netlog.h"

#include "orv.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace netlog {

int32_t level_from_env(const char *variable) {
    const char *value = std::getenv(variable);
    if (!value) return 0;
    return static_cast<int32_t>(std::strtol(value, nullptr, 16));
}

void write(int32_t level, int32_t line_level, const char *format, ...) {
    if (!enabled(level, line_level)) return;
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (needed >= 0) {
        // The extra octet takes vsnprintf's NUL and is cut off again below.
        std::string line(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(&line[0], line.size(), format, again);
        line.resize(static_cast<size_t>(needed));
        // Passed as an argument, so a '%' in the finished text is not formatted again.
        OrvORB_log("%s", line.c_str());
    }
    va_end(again);
}

}  // namespace netlog
