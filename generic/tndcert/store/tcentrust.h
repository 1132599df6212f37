// The Entrust bridge: the optional library "liborventcms", loaded once per
// process through the ORB's library loader, that obtains certificates from
// an Entrust CMS and has chains verified by it.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.  Texts handed out
// come from TNDCERT_MALLOC.
#ifndef TCENTRUST_H
#define TCENTRUST_H

#include "tckeygen.h"
#include "tndentcms.h"

#include <cstdint>

// The bridge state, kept for the life of the process.
struct TcEntrustCMS {
    int tried;      // set after the first load attempt
    void *library;  // null when the library is absent or incomplete
    tndentcms_getcontext_fn getcontext;
    tndentcms_requestcert_fn requestcert;
    tndentcms_verifycert_fn verifycert;
    tndentcms_releasecontext_fn releasecontext;
};
extern TcEntrustCMS tc_entrustCMS;

// Loads the bridge on the first call; a failed load is final.  1 when it is
// loaded; 0 with 52.  text is never written.
[[nodiscard]] int tc__loadEntrustCMS(char **text, int32_t *err);

// Makes a key pair under label with a request from info, has the CMS
// certify it and installs the user and CA certificates.  On failure *text
// gets a copy of the bridge's error text when it gave one, and the new key
// is deleted.  0 with 52, the key pair's or installation's code, 202 or the
// bridge's code.
[[nodiscard]] int tc_generateAndSaveEntrustCert(const char *context, unsigned int key_bits, int sensitive,
                                                const char *label, const char *first_request,
                                                const char *second_request, const TcCertReqInfo *info, char **text,
                                                int32_t *err);

// Builds and checks the chain of the certificate carrying label, then has
// the CMS verify it; *status gets the outcome's text.  1 when the CMS
// accepts it.  0 with 52, the chain's code when it cannot be built, 33
// when it fails the local checks (the CMS is not asked), 205 when a
// certificate does not encode, or the bridge's code.  other is never
// written.
[[nodiscard]] int tc_verifyEntrustCert(const char *context, const char *label, char **status, char **other,
                                       int32_t *err);

#endif  // TCENTRUST_H
