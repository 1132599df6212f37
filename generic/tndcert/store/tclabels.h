// Listings of the token's labels: the X.509 certificates of one kind and
// the RSA private keys that have no certificate yet.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  A label list is an array of texts ended by a null
// entry; the array and every text come from TNDCERT_MALLOC and belong to
// the caller (free with tc__freeStringList).  An empty listing hands out a
// null list and count 0.
//
// A listing holds what was on the token at one moment, while other
// processes change it: when an object it found is gone before it was read,
// or the trust list of a listing of trusted CAs changed during it, it
// searches again (kTcSearchPasses of tclookup.h at most, then 114).
#ifndef TCLABELS_H
#define TCLABELS_H

#include <cstdint>

// The query kind beside the certificate kinds of tclookup.h: a CA whose
// trust byte is set.
enum : int { TC_CERT_KIND_TRUSTED_CA = 4 };

// The labels of the certificates of kind (1 CA, 2 user, 3 other, 4 trusted
// CA), in the token's order.  A certificate that does not parse or whose
// classification fails is in no list.  0 with the session's code, 26
// (kind 4 without a USER login, also one that ends during the listing), 114
// (search or attribute read), 6 (memory) or the trust list's code.
[[nodiscard]] int tc_getcertlabel(int kind, char ***labels, uint32_t *count, int32_t *err);

// The labels of the RSA private keys for which no single certificate
// carries the key's CKA_ID.  Needs a USER login from start to end (26); 0
// with the session's code, 114 or 6.
[[nodiscard]] int tc_getPrivKeyLabels(char ***labels, uint32_t *count, int32_t *err);

#endif  // TCLABELS_H
