// The C library's (or the next object's) definition of a function a test
// program defines in front of it, for that definition to call on to.
#ifndef QEL_TESTS_NEXT_SYMBOL_H
#define QEL_TESTS_NEXT_SYMBOL_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qeltest {

// Ends the program when there is none: the test could not run.
template <class Fn>
Fn next_symbol(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "%s: no definition after this program's\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace qeltest

#endif  // QEL_TESTS_NEXT_SYMBOL_H
