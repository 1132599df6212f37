// The build identification export.
#include "qel_export.h"

#include <cstdio>
#include <cstring>

#ifndef QEL_PRODUCT_VERSION
#define QEL_PRODUCT_VERSION "1.0.0"
#endif
#ifndef QEL_BUILD_NUMBER
#define QEL_BUILD_NUMBER 1
#endif

namespace {

// "libqelsecsrv/Version 1.0.0 (Build 1)/B/PC Intel/Windows NT 4.0/DEBUG/Dec 6 2026 04:12:59;":
// the compiler's date with the day's padding blank removed.
const char *make_info() {
    static char text[160];
    char month[4] = {};
    int day = 0;
    int year = 0;
    std::sscanf(__DATE__, "%3s %d %d", month, &day, &year);
    std::snprintf(text, sizeof text, "libqelsecsrv/Version %s (Build %d)/B/PC Intel/Windows NT 4.0/DEBUG/%s %d %d %s;",
                  QEL_PRODUCT_VERSION, QEL_BUILD_NUMBER, month, day, year, __TIME__);
    return text;
}

}  // namespace

extern "C" QEL_EXPORT const char *_tandor_DLL_info() {
    static const char *const info = make_info();
    return info;
}
