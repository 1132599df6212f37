// The log levels of the network components: a component writes a line
// through the ORB's log when its level, read from its environment variable
// when it was created, is not 0 and at least the line's level.
#ifndef NETLOG_H
#define NETLOG_H

#include <cstdint>

namespace netlog {

// Log levels.
constexpr int32_t kStartup = 1;  // a failed start-up, a refused read
constexpr int32_t kError = 2;    // exceptions and failures
constexpr int32_t kTrace = 4;    // the exchange step by step

// The value of the variable as a hexadecimal number (strtol, base 16); 0
// when it is not set.
int32_t level_from_env(const char *variable);

inline bool enabled(int32_t level, int32_t line_level) { return level != 0 && level >= line_level; }

}  // namespace netlog

#endif  // NETLOG_H
