// What the generated user-exception classes share: allocation in ORB
// memory (operator delete frees with OrvMemory__free) and the writing of a
// text member.
#ifndef QEL_EXCEPTION_H
#define QEL_EXCEPTION_H

#include "corba.h"

#include <cstddef>

namespace qel_exception {

class Allocated {
public:
    static void *operator new(std::size_t size) {
        static const OrvAllocRecord record = {0, "CORBA_UserException*", __FILE__, __LINE__};
        void *block = OrvMemory__alloc(&record, size, nullptr);
        if (!block) throw CORBA::NO_MEMORY();
        return block;
    }
    static void operator delete(void *block) { OrvMemory__free(block, 1); }
};

// A null text is written as "".
inline void write_string(OrvStream *s, const CORBA::String_var &text) {
    char *t = const_cast<char *>(text.in());
    s->ops->write_string(s, &t, 0);
}

}  // namespace qel_exception

#endif  // QEL_EXCEPTION_H
