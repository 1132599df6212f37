/*
 * Creates the one recursive mutex on first use, thread-safely.
 */
#include "tcengine.h"

std::recursive_mutex &tc_engineMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
