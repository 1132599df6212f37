// RSA key pairs on the token and the PKCS#10 certificate request for a new
// key: the private key becomes a token object whose CKA_ID is the SHA-1 of
// its DER SubjectPublicKeyInfo; the request goes out as text, a header of
// the request details followed by the base64 DER request between "NEW
// CERTIFICATE REQUEST" armour lines.
//
// Engine convention: 1 success, 0 failure with a code of tc_errorTable in
// the last parameter.  The caller holds the engine lock.
#ifndef TCKEYGEN_H
#define TCKEYGEN_H

#include "cryptokit.h"
#include "pkcs11.h"

#include <cstdint>

// The subject data of a request; each text may be null (absent).
struct TcCertReqInfo {
    const char *CommonName;
    const char *UserID;
    const char *EmailID;
    const char *Org;
    const char *OrgUnit;
    const char *Locality;
    const char *State;
    const char *Country;
    const char *SvrAdmn;
    const char *Phone;
};

// The public exponent of every key made here: 65537.
constexpr unsigned char kTcRSAPublicExponent[] = {0x01, 0x00, 0x01};

// Generates an RSA key pair of modulus_bits with the store's random
// generator.  With create_object not 0 the private key becomes a token
// object carrying label (sensitive and not extractable when sensitive is
// 1).  Needs a read-write USER session (26, 44).  The key objects asked
// for (public_key, private_key; either may be null) are handed out and
// the caller destroys them with B_DestroyKeyObject.  0 with 39 when a
// private key or certificate carries label, 399 when the toolkit refuses
// (also a modulus size outside its limits), 116 when the token refuses the
// object; nothing is then left on the token and no key object handed out.
[[nodiscard]] int tc_generateRSAKeyPair(unsigned int modulus_bits, int sensitive, const char *label,
                                        B_KEY_OBJ *public_key, B_KEY_OBJ *private_key, int create_object,
                                        int32_t *err);

// Makes a key pair (tc_generateRSAKeyPair) and its request text
// (tc__genCertRequest), then the private-key object on the token; *text is
// then a block of TNDCERT_MALLOC the caller frees.  A taken label (39) and
// details the request refuses (25, 38, 45) are refused before a key is
// made; a request that still cannot be made, or a key object the token
// refuses (116), leaves nothing on the token.  The label is looked at again
// and the key made in one change of the token (tc_inOneChange; 119 when it
// cannot begin or commit), again when another process changed the token
// since the look.
[[nodiscard]] int tc_genKeyPairAndCertReq(unsigned int modulus_bits, const char *label, int sensitive,
                                          const TcCertReqInfo *info, char **text, int32_t *err);
// The same, handing out the private-key object's handle in *key.
[[nodiscard]] int tc_genKeyPairAndCertReq(unsigned int modulus_bits, const char *label, int sensitive,
                                          const TcCertReqInfo *info, char **text, CK_OBJECT_HANDLE *key,
                                          int32_t *err);

// The request text for private_key with the subject from info, signed with
// MD5 with RSA.  public_key is not used.  0 with 25 for a missing
// argument, 38 when the details break their rules, 45 for a character
// outside PrintableString in a printable member, an EmailID that is not
// IA5 text or a control character in EmailID, SvrAdmn or Phone, 205
// (encoding), 499 (base64) or 6 (memory).
[[nodiscard]] int tc__genCertRequest(B_KEY_OBJ public_key, B_KEY_OBJ private_key, const TcCertReqInfo *info,
                                     char **text, int32_t *err);

// 1 when every one of length bytes of data is in the PrintableString set
// (letters, digits, space and ' ( ) + , - . / : = ?); 0 otherwise and for
// null data.
int tc__isPrintableAttr(uint32_t length, const unsigned char *data);

#endif  // TCKEYGEN_H
