// The certificate store's random generator: the toolkit's generator, made
// and seeded once per token context, for key-pair generation and the
// salts of PKCS#12 export.
#ifndef TCRANDOM_H
#define TCRANDOM_H

#include "cryptokit.h"
#include "tcerrors.h"

#include <cstddef>
#include <stdint.h>

// The process's generator; null while there is none.  Engine state, used
// under the engine lock (tcengine.h).
extern B_ALGORITHM_OBJ tc_randomObject;

// Bytes one seeding takes at most from the seed file or the performance
// data (one read, one query).
constexpr size_t kTcSeedBufferLen = 204800;
// The environment variable naming the seed file.
constexpr char kTcRandomSeedVariable[] = "ORVANE_RANDOMSEED";

// Takes one block of seed bytes: the gatherer's seed context and random
// object, then the bytes.  Answers a toolkit status.
using tc_seedUpdateFn = int (*)(void *seed_context, B_ALGORITHM_OBJ random, const unsigned char *data,
                                unsigned int length);

// Makes a generator into *random and seeds it (tc__gatherSeed with
// tc__seedUpdate).  1 on success; 0 with error 399 in *error_slot when the
// toolkit refuses.  *error_slot is left alone on success.
[[nodiscard]] int tc__initRandom(B_ALGORITHM_OBJ *random, int32_t *error_slot);
// Makes an unseeded generator (the toolkit's own seeding only).  1, or 0
// with error 399, the failing call logged and nothing left over.
[[nodiscard]] int tc__createRandomObject(B_ALGORITHM_OBJ *random, int32_t *error_slot);
// Destroys *random when it is not null and leaves it null; answers 1.
int tc__destroyRandom(B_ALGORITHM_OBJ *random, int32_t *error_slot);

// Hands the seed material to update in blocks: the system-state record, a
// block of further volatile data, then either the first bytes of the file
// that ORVANE_RANDOMSEED names (when the variable is set, even empty) or
// the system's performance data.  Parts that cannot be read are left out.
// Every block is wiped after use.
void tc__gatherSeed(void *seed_context, B_ALGORITHM_OBJ random, tc_seedUpdateFn update);
// Mixes a block into the generator (B_RandomUpdate); the toolkit's status.
int tc__seedUpdate(void *seed_context, B_ALGORITHM_OBJ random, const unsigned char *data, unsigned int length);
// A gatherer that hands over only the current time (4 bytes of seconds);
// answers update's status.
int tc__timeSeed(void *seed_context, B_ALGORITHM_OBJ random, tc_seedUpdateFn update);

#endif  // TCRANDOM_H
