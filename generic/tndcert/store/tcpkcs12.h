// PKCS#12 (RFC 7292, PFX version 3) in the certificate store: the records
// keys and certificates travel in between the token and PFX bags, the
// reader that checks a PFX's MAC, decrypts its safes and installs each
// certificate and RSA private key into the token, and the private-key
// installation it uses.
//
// Engine convention where a function takes an error slot: 1 success, 0
// failure with a code of tc_errorTable in the slot.  The internal reader
// steps return 0 or a code of their own (codec, toolkit, -6988) and leave
// the slot to the mapping the reader applies.  The caller holds the engine
// lock and has opened a read-write USER session.
#ifndef TCPKCS12_H
#define TCPKCS12_H

#include "asn.h"
#include "cryptokit.h"
#include "tclookup.h"

#include <cstdint>

// OID-table ids of the bag types.
enum : uint32_t {
    TC_P12_KEY_BAG = 78,
    TC_P12_SHROUDED_KEY_BAG = 79,
    TC_P12_CERT_BAG = 80,
};

// A private key on its way into or out of a key bag.  friendlyName holds a
// zero-terminated text whose length counts the zero (empty: no name).
struct P12_KEYINFO {
    ASNBuffer friendlyName;
    ASNBuffer localKeyID;
    B_KEY_OBJ key;
};

// A certificate on its way into or out of a certificate bag.
struct P12_CERTINFO {
    ASNBuffer certificate;
    ASNBuffer friendlyName;
    ASNBuffer localKeyID;
};

// One object installed from a PFX.  The list's head is the first object
// installed; each later entry goes directly after the head.
struct P12_INSTALLEDBAGS {
    uint32_t bagType;  // 78 or 79 for a private key, 80 for a certificate
    char *label;       // the object's token label (engine memory, owned)
    P12_INSTALLEDBAGS *next;
};

// Frees every entry of the list and its label; null does nothing.
void tc_freePKCS12InstalledBags(P12_INSTALLEDBAGS *list);

// Frees the buffers of a record and destroys its key; the record is then
// clear.  Key bytes and names are wiped.
void tc_clearP12KeyInfo(P12_KEYINFO *info);
void tc_clearP12CertInfo(P12_CERTINFO *info);

// Reads a PFX: checks its MAC with the integrity password, decrypts its
// safes with the privacy password (each an ASNBuffer holding a
// zero-terminated text) and installs every certificate and private key,
// the keys sensitive and not extractable when sensitive is 1.  A PFX must
// be exactly {version 3, authSafe, macData} with nothing after it: one
// without MacData fails with 212 and any other shape with 206.  *installed
// gets the installed objects, also after a failure (the caller frees and,
// on failure, removes them).  0 with 6, 47, 50, 51, 53 (an iteration count
// above kPkcs12MaxIterations), 203, 205, 206, 211, 212, 399 or an
// installation's code.
[[nodiscard]] int tc__pkcs12ParseBER(const ASNBuffer *pfx, const ASNBuffer *integrityPassword,
                                     const ASNBuffer *privacyPassword, int sensitive,
                                     P12_INSTALLEDBAGS **installed, int32_t *err);

// Checks the HMAC-SHA1 of the authSafe contents against the MacData: 0 on
// a match; 205 (malformed MacData), 212 (no MacData, or not SHA-1 of 20
// bytes), 53 (an iteration count above the bound), 399 (toolkit) with the
// slot set; 3008 with 50 on a mismatch.
[[nodiscard]] int VerifyMacData(const ASNNode *macData, const ASNBuffer *authSafe, const ASNBuffer *integrityBmp,
                                int32_t *err);

// Installs the key of info as an RSA private-key object of the token: its
// CKA_ID the key identifier of its public part, its label that of the
// certificate on the token with that CKA_ID, else the friendly name (or
// "Private Key: ") made unique with " 1", " 2", ...; its CKA_SUBJECT that
// certificate's subject when there is one.  *label gets the label (engine
// memory, the caller frees it).  0 with 25, 35 (the key is on the token),
// 46, 49, 114, 115, 120, 199, 399, 6 or the label lookup's code.
[[nodiscard]] int tc__installPrivateKey(P12_KEYINFO *info, int sensitive, char **label, int32_t *err);

// The installations the reader calls.  Tests and the fuzz target put their
// own in place; nothing else does.  Each installs one object and hands out
// the label (engine memory), with the engine convention.
struct TcP12Installers {
    int (*installCertificate)(const ASNBuffer *der, const char *friendlyName, char **label,
                              P12_INSTALLEDBAGS *entry, int32_t *err);
    int (*installPrivateKey)(P12_KEYINFO *info, int sensitive, char **label, P12_INSTALLEDBAGS *entry,
                             int32_t *err);
};
// The token's installations, the reader's own: tc_installCertificate of
// the DER (format 2) with the friendly name as the given label, and
// tc__installPrivateKey.
[[nodiscard]] int tc_installPKCS12Certificate(const ASNBuffer *der, const char *friendlyName, char **label,
                                               P12_INSTALLEDBAGS *entry, int32_t *err);
[[nodiscard]] int tc_installPKCS12PrivateKey(P12_KEYINFO *info, int sensitive, char **label,
                                              P12_INSTALLEDBAGS *entry, int32_t *err);
// Makes the reader call `installers` (null: the token's) and answers the
// ones used before (null for the token's).
const TcP12Installers *tc_setPKCS12Installers(const TcP12Installers *installers);

#endif  // TCPKCS12_H
