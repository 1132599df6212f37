// The certificate store's own security-layer context: the key-size policy
// and the predefined profiles it reports, and the hooks that run around
// every start of the layer in the library.
//
// The state below is the engine's; every function here except the hooks
// and the memory upcalls takes the engine lock (tcengine.h).
#ifndef TCRLX_H
#define TCRLX_H

#include "rlx.h"

#include <cstddef>
#include <stdint.h>

// The store's context; 0 while the layer is not started.
extern RLX_CTX tc_rlxContext;
// Entries of the profile table (kept when the table is released).
extern int32_t tc_rlxProfileCount;
// 0 until the key-size policy was read, then 1024 or 512 bits; a later
// failed start or a stop leaves it.
extern int32_t tc_maxRSAKeySize;
// The strong-key answer of tc__isStrongKeyAllowed and the maximum it was
// drawn from (0 or less: not yet known).
extern int32_t tc_strongKeyMax;
extern int tc_strongKeyAllowed;

// Starts the layer, or reuses the context started before, then reads the
// key-size policy and builds the profile table anew.  1 when the layer runs
// and both properties were read; else 0, and the table and the context are
// given up (tc__exitRLX).
[[nodiscard]] int tc__initRLX();
// Releases the profile table and gives back the store's context.
void tc__exitRLX();

// The three profile queries set *error_slot to -1 and report only through
// their results.  Each starts the layer when the table is missing.
// Texts they return belong to the table; callers copy them.
//
// 1 with the table's entry count in *count, 0 when the start fails.
[[nodiscard]] int tc_getRLXProfileCount(int32_t *count, int32_t *error_slot);
// The name of entry index, or null for an index out of range or a failed start.
const char *tc_getRLXProfileName(int32_t index, int32_t *error_slot);
// The description of the first entry named exactly name (case counts), or
// null for a null or unknown name or a failed start.
const char *tc_getRLXProfileInfo(const char *name, int32_t *error_slot);

// The largest RSA key the policy allows, in bits, into *bits; starts the
// layer while the policy is unknown.  Non-zero on success.  *bits is 0
// after a start that failed before the policy was read.
[[nodiscard]] int tc_getMaxRSAKeySize(int32_t *bits);
// 1 when keys above 512 bits are allowed.  Asks the layer until a positive
// maximum is known, then answers from the cache.
int tc__isStrongKeyAllowed();

// Fixed points before and after a start of the layer; each answers 1 and
// keeps no state.  They take no lock.
int tc__rlxPreInitHook();
int tc__rlxPreInitHook2();
// The first call registers the software token's function list with the
// layer as "tndpkcs11", so that the layer reaches its anchors and keys;
// 1 once that is done, 0 when the registration failed.
int tc__rlxPostInitHook(RLX_CTX context, RLX_ERROR *error);

// The layer's memory upcalls over the C heap; the first argument is ignored.
void *tc__rlxMalloc(void *ignored, size_t size);
void tc__rlxFree(void *ignored, void *block);
void *tc__rlxRealloc(void *ignored, void *block, size_t size);

// The layer's calls as the store makes them.  Tests put a layer of their
// own in place; nothing else does.
struct TcRlxCalls {
    int (*init)(RLX_CTX parent, uint32_t version, const RLX_INIT_TABLE *table, RLX_CTX *context,
                RLX_ERROR *error);
    int (*exit)(RLX_CTX context, uint32_t code, RLX_ERROR *error);
    int (*property)(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length,
                    uint32_t *out_length, RLX_ERROR *error);
    int (*get_comp_str)(RLX_CTX context, uint32_t reserved1, uint32_t reserved2, const RLX_ERROR *record,
                        char **text);
    int (*free_comp_str)(RLX_CTX context, uint32_t reserved1, uint32_t reserved2, char *text);
    int (*get_comn_ctx)(RLX_CTX *context, RLX_ERROR *error);
};

// Makes the store call `calls` (null: the real layer) and answers the
// calls used before (null for the real layer).  Give up the store's
// context first (tc__exitRLX).
const TcRlxCalls *tc_setRLXCalls(const TcRlxCalls *calls);
// The layer's calls the store makes now.
const TcRlxCalls *tc_getRlxCalls();

#endif  // TCRLX_H
