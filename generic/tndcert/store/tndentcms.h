// The entry points of the Entrust bridge library "liborventcms", loaded at
// run time: the certificate store calls them through these types.  Each
// returns 1 for success; err is the store's caller's error slot, which the
// bridge may set.
//
// Byte strings going out of the bridge (certificates, error texts) are
// ASNBuffer records that the store clears before the call; data the bridge
// marks owned must come from the C library's malloc (the codecs' allocator)
// and is freed by the store.  An error text need not be zero-terminated:
// its length bounds it.
#ifndef TNDENTCMS_H
#define TNDENTCMS_H

#include "asn.h"

#include <cstdint>

extern "C" {

// One certificate of a chain: its DER.
struct TndEntCmsCert {
    uint32_t length;
    const uint8_t *data;
};

// The longest chain handed to tndentcms_verifycert.
constexpr int32_t kTndEntCmsMaxChain = 20;

// Opens a context for the CMS named by context_text.
typedef int (*tndentcms_getcontext_fn)(const char *context_text, void **context, ASNBuffer *error_text,
                                       int32_t *err);
// Has the CMS certify the DER PKCS#10 request; on 1, the user certificate
// and its CA's certificate, both DER.
typedef int (*tndentcms_requestcert_fn)(void *context, const char *first_request, const char *second_request,
                                        const ASNBuffer *request, ASNBuffer *user_cert, ASNBuffer *ca_cert,
                                        ASNBuffer *error_text, int32_t *err);
// 1 when the CMS accepts the chain, root first and the certificate verified
// last; reserved is 0.
typedef int (*tndentcms_verifycert_fn)(void *context, int32_t reserved, const TndEntCmsCert *chain, int32_t count,
                                       ASNBuffer *error_text, int32_t *err);
// Ends a context; reserved is 0.
typedef int (*tndentcms_releasecontext_fn)(void *context, int32_t reserved, int32_t *err);

}  // extern "C"

#endif  // TNDENTCMS_H
