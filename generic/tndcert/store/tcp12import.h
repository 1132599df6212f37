// PKCS#12 import into the token: the PFX is read and its certificates and
// private keys installed, and the labels of what was installed handed out.
// The import is all or nothing: when it fails, the objects it installed are
// removed again.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.
#ifndef TCP12IMPORT_H
#define TCP12IMPORT_H

#include "tcpkcs12.h"

#include <cstdint>

// Imports pfx_len bytes of PFX with the integrity password (MAC) and the
// privacy password (safes and shrouded keys), texts of the given lengths;
// keys go in sensitive and not extractable when sensitive is 1.  flag is
// not used.  *labels gets a null-terminated array of *count labels (engine
// memory; the caller frees each and the array).  0 with 25 (missing or
// empty argument), 44 (no read-write USER session), 35 (everything was on
// the token already), the session's code or the reader's; 119 when the
// token folder's lock, held for the whole import (tc_holdTokenFolder),
// cannot be taken.
[[nodiscard]] int tc_importPKCS12CertAndKey(const uint8_t *pfx, uint32_t pfx_len, int flag,
                                            const char *integrity_password, uint32_t integrity_len,
                                            const char *privacy_password, uint32_t privacy_len, int sensitive,
                                            char ***labels, uint32_t *count, int32_t *err);

// The labels of the installed objects, one per key-and-certificate pair
// (equal labels) or lone object, in list order; a taken label leaves its
// entry.  1; 0 with 6.
[[nodiscard]] int tc__constructPKCS12InstalledLabels(char ***labels, uint32_t *count, P12_INSTALLEDBAGS *list,
                                                     int32_t *err);

#endif  // TCP12IMPORT_H
