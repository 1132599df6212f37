// The fatal stop of the common services.
#include "bsv.h"

#include <cstdio>
#include <cstdlib>

extern "C" void bsv_bomb(const char* file, int line)
{
    // One formatted write, so the line is not torn by other threads' output.
    std::fprintf(stderr, "bsv_bomb: fatal internal error at %s:%d\n",
                 file != nullptr ? file : "?", line);
    std::fflush(stderr);
    std::abort();
}
