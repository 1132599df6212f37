// The SSL socket's upcalls.  Each answers failure until its work is built.
#include "SSLSocketUpcalls.h"

void *SSLSocketMallocUpcall(void *, size_t) { return nullptr; }

// Nothing to release here: the two allocating upcalls only ever return null.
void SSLSocketFreeUpcall(void *, void *) {}

// The block passed in is neither moved nor released, as after a failed realloc.
void *SSLSocketReallocUpcall(void *, void *, size_t) { return nullptr; }

// Writes through none of its pointer arguments, so whatever they point to stays as it was.
int ReadUpcall(void *, void *, uint32_t, unsigned char **, uint32_t *, uint32_t, uint32_t, void *, void *) { return 0; }

int writeUpcall(void *, void *, uint32_t, const unsigned char *, uint32_t, int32_t, void *) { return 0; }

void RLXCompUpcall(void *, void *, void *, void *) {}

int TrustCheck(void *, uint32_t, const RLX_BUFFER *, void *, void *, void *, const RLX_ERROR *) { return 0; }

int SSLSocketLogin(void *, const char *, void *, RLX_PIN_BUFFER *) { return 0; }

int CredFunc(void *, void *, uint32_t, uint32_t, const RLX_BUFFER *, const char *const *, uint32_t, const RLX_ERROR *) {
    return 0;
}
