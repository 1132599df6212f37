// The text container's memory reader on arbitrary text; whatever it reads
// is written out again.
#include "pem.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    PEMCursor cursor{0, static_cast<uint32_t>(size), data};
    PEMItem *list = nullptr;
    if (PEMParseBuffer(&cursor, &list) == 0 && list) {
        if (FILE *sink = std::fopen("/dev/null", "w")) {
            (void)PEMWriteFile(list, sink);
            std::fclose(sink);
        }
    }
    PEMFreeItems(list);
    return 0;
}
