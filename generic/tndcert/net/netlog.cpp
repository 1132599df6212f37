/*
 * Reads a log level as hexadecimal text; without leading digits it is 0.
 */
#include "netlog.h"

#include <cstdlib>

namespace netlog {

int32_t level_from_env(const char *variable) {
    const char *value = std::getenv(variable);
    if (!value) return 0;
    return static_cast<int32_t>(std::strtol(value, nullptr, 16));
}

}  // namespace netlog
