// TndCertImpl: the servant of QelSecurity::TndCert.  It has no state; each
// method checks its arguments, calls the certificate-store engine and turns
// the outcome into a boolean result and an error code of tc_errorTable.
#ifndef TNDCERTIMPL_H
#define TNDCERTIMPL_H

#include "TndCert_BINARY.h"
#include "TndCert_CERTINFO.h"
#include "TndCert_CERTREQINFO.h"
#include "TndCert_LABELS.h"
#include "TndCert_MODULEINFO.h"
#include "TndCert_NAMES.h"
#include "TndCert_RLXPROFILES.h"
#include "TndCert_TOKENINFO.h"
#include "corba.h"
#include "tcerrors.h"

class TndCertImpl {
public:
    // The text of an error code; false with "Invalid Error Code" for a code
    // of 0 or less or above 1000.
    CORBA::Boolean GetErrMsg(CORBA::Long code, CORBA::String_out text);
    // The one module, "tndpkcs11".  Opens the log on its first call.
    CORBA::Boolean GetModules(TndCert_NAMES_out list, CORBA::Long &err);
    // The token of module "tndpkcs11": its blank-padded 32-character label.
    CORBA::Boolean GetTokens(const char *module_name, TndCert_NAMES_out list, CORBA::Long &err);
    // Starts the engine on first use and hands out the token context; false
    // with 3 (module), 4 (token) or the start's code, the context 0.
    CORBA::Boolean GetTokenContext(const char *module_name, const char *token_name, CORBA::Long &context,
                                   CORBA::Long &err);
    // The labels of the user certificates (those with their private key, as
    // seen by the store's USER login), the CA certificates and the other
    // certificates, in the token's order.  list is handed out in all cases,
    // empty when there is nothing or on failure (1 for a stale reference,
    // 114 for a failed search).
    CORBA::Boolean GetUserCertificates(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err);
    CORBA::Boolean GetCACertificates(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err);
    CORBA::Boolean GetOtherCertificates(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err);
    // Logs in user type 1 (user) or 2 (SO) with the first pin_len octets of
    // pin; true with 0, or 44 for a write-protected token.
    CORBA::Boolean Login(CORBA::Long ref, const TndCert_BINARY &pin, CORBA::Long pin_len, CORBA::Long user_type,
                         CORBA::Long &err);
    // Ends the token's login; false with 112 while it stays logged in.
    CORBA::Boolean Logout(CORBA::Long ref, CORBA::Long &err);
    // Gives the certificate and the private key carrying old_label the
    // label new_label; false with 37 (none), 39 (new label taken) or 119.
    CORBA::Boolean RenameLabel(CORBA::Long ref, const char *old_label, const char *new_label, CORBA::Long &err);
    // The trust of the CA certificate carrying label: 1 trusted, 2 not
    // trusted or not listed.  Needs a USER login (26); 36 for a certificate
    // that is not a CA, 114 for an unknown label, 115 for a damaged list.
    CORBA::Boolean GetCATrustInfo(CORBA::Long ref, const char *label, CORBA::Long &trust, CORBA::Long &err);
    // The labels of the trusted CA certificates; needs a USER login (26).
    CORBA::Boolean GetTrustedCAs(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err);
    // The labels of the RSA private keys that have no certificate yet;
    // needs a USER login (26).
    CORBA::Boolean GetPrivateKeys(CORBA::Long ref, TndCert_LABELS_out list, CORBA::Long &err);
    // The largest RSA key the policy allows, in bits; false with 999 when
    // the security layer does not start.
    CORBA::Boolean GetMaxRSAKeySize(CORBA::Long ref, CORBA::Long &bits, CORBA::Long &err);
    // Not offered: false with 998 (1 for a stale reference); nothing is
    // generated.
    CORBA::Boolean GenerateKeyPair(CORBA::Long ref, CORBA::Long key_size, const char *label, CORBA::Long &err);
    CORBA::Boolean GenerateKeyPair__1(CORBA::Long ref, CORBA::Long key_size, CORBA::Boolean sensitive,
                                      const char *label, CORBA::Long &err);
    // Makes an RSA key pair of key_size bits whose private key carries label
    // (sensitive and not extractable when sensitive is true) and the
    // PKCS#10 request text for it.  GenCertRequest makes a key that is not
    // sensitive.  request is handed out in all cases, empty on failure (26,
    // 38, 39, 44, 45, 399, ...); a failed request leaves no key behind.
    CORBA::Boolean GenCertRequest(CORBA::Long ref, CORBA::Long key_size, const char *label,
                                  const TndCert_CERTREQINFO &info, CORBA::String_out request, CORBA::Long &err);
    CORBA::Boolean GenCertRequest__1(CORBA::Long ref, CORBA::Long key_size, CORBA::Boolean sensitive,
                                     const char *label, const TndCert_CERTREQINFO &info,
                                     CORBA::String_out request, CORBA::Long &err);
    // Installs a certificate, a PKCS#7 certificate set or a Netscape
    // certificate sequence, as DER or PEM text (format bits 1 PEM, 2 one
    // X.509 certificate).  label gets the first installed certificate's
    // label (empty on failure: 21, 25, 29, 35, 44, ...).
    CORBA::Boolean InstallCert(CORBA::Long ref, const TndCert_BINARY &cert, CORBA::Long format,
                               CORBA::String_out label, CORBA::Long &err);
    // Marks the CA certificate carrying label trusted (trust 1) or not
    // trusted (any other value).  A label of a certificate that is not a CA
    // changes nothing and succeeds.  Needs a read-write USER session (26,
    // 44).
    CORBA::Boolean ModifyCATrustInfo(CORBA::Long ref, const char *label, CORBA::Long trust, CORBA::Long &err);
    // Changes the user's PIN; false with 999 for a PIN above 100 octets,
    // 122 when the token refuses the new PIN's length.
    CORBA::Boolean ChangePin(CORBA::Long ref, const TndCert_BINARY &old_pin, CORBA::Long old_len,
                             const TndCert_BINARY &new_pin, CORBA::Long new_len, CORBA::Long &err);
    // The module's description; info is handed out (empty on failure).
    CORBA::Boolean ModuleInfo(CORBA::Long ref, TndCert_MODULEINFO_out info, CORBA::Long &err);
    // The token's and its slot's description; info is handed out (empty on
    // failure).
    CORBA::Boolean TokenInfo(CORBA::Long ref, TndCert_TOKENINFO_out info, CORBA::Long &err);
    // The description "<bits> bit RSA Key" of the private key carrying
    // label and, for __1, whether it is protected (sensitive or not
    // extractable).  false with 37 for no such key; the description stays
    // empty.
    CORBA::Boolean GetPrivateKeyInfo(CORBA::Long ref, const char *label, CORBA::String_out description,
                                     CORBA::Long &err);
    CORBA::Boolean GetPrivateKeyInfo__1(CORBA::Long ref, const char *label, CORBA::Boolean &protected_flag,
                                        CORBA::String_out description, CORBA::Long &err);
    // The texts of the certificate carrying label; every member is set,
    // empty where there is no value.  For __1 the flag tells whether the
    // certificate is an end-entity one whose private key (same label) is
    // protected.  false with 1, 24, 34, -5, ...
    CORBA::Boolean GetCertInfo(CORBA::Long ref, const char *label, TndCert_CERTINFO_out info, CORBA::Long &err);
    CORBA::Boolean GetCertInfo__1(CORBA::Long ref, const char *label, CORBA::Boolean &protected_flag,
                                  TndCert_CERTINFO_out info, CORBA::Long &err);
    // Builds and verifies the chain of the certificate carrying label;
    // status gets the outcome's text.  true when the chain was built,
    // whatever it says; false when not (24, 32, 37, 114; 0 at the depth
    // limit) and when a signature in it does not verify (33).
    CORBA::Boolean VerifyCert(CORBA::Long ref, const char *label, CORBA::String_out status, CORBA::Long &err);
    // Remove the certificate (and its trust-list entry), the private key, or
    // both (same CKA_ID) carrying label.
    CORBA::Boolean DeleteCert(CORBA::Long ref, const char *label, CORBA::Long &err);
    CORBA::Boolean DeletePrivateKey(CORBA::Long ref, const char *label, CORBA::Long &err);
    CORBA::Boolean DeleteCertAndPrivateKey(CORBA::Long ref, const char *label, CORBA::Long &err);
    // The certificate carrying label as DER (format 2), a name summary and
    // PEM (3, also 0), a PKCS#7 SignedData (4) or a Netscape certificate
    // sequence (8) of its chain, the last two in PEM lines with 1 added.
    // cert is handed out in all cases, empty on failure (21, 24, ...).
    CORBA::Boolean GetCert(CORBA::Long ref, const char *label, CORBA::Long format, TndCert_BINARY_out cert,
                           CORBA::Long &err);
    // Not offered: false with 998, always.
    CORBA::Boolean InitUserPin(CORBA::Long ref, const TndCert_BINARY &pin, CORBA::Long pin_len, CORBA::Long &err);
    // The certificate's 20-byte key identifier (its CKA_ID) and that in
    // base64; the way back from such a text to the certificate's label.
    CORBA::Boolean GetCertificateDigest(CORBA::Long ref, const char *label, CORBA::String_out text,
                                        TndCert_BINARY_out digest, CORBA::Long &err);
    CORBA::Boolean GetCertificateByDigest(CORBA::Long ref, const char *text, CORBA::String_out label,
                                          CORBA::Long &err);
    // Base64 in 64-character lines each ended by a line feed, and back;
    // false with 201 or 202.
    CORBA::Boolean Base64Encode(const TndCert_BINARY &data, CORBA::String_out text, CORBA::Long &err);
    CORBA::Boolean Base64Decode(const char *text, TndCert_BINARY_out data, CORBA::Long &err);
    // Closes the session and releases the context (the module stays loaded).
    CORBA::Boolean ReleaseTokenContext(CORBA::Long ref, CORBA::Long &err);
    // The names of the security layer's predefined profiles, in its order;
    // false with error 501 and an empty list when there are none or the
    // layer does not start.
    CORBA::Boolean GetRLXProfiles(TndCert_RLXPROFILES_out list, CORBA::Long &err);
    // The description of the profile named exactly profile_name; false with
    // error 502, the description unset, for an unknown name or when the
    // layer does not start.
    CORBA::Boolean GetRLXProfileInfo(const char *profile_name, CORBA::String_out description, CORBA::Long &err);
};

// The longest PIN or password a method copies.
constexpr CORBA::Long kTndCertSecretBound = 100;

// Copies the first length octets of sequence into buffer (no terminating
// zero) and returns true; false, copying nothing, when length is negative
// or exceeds bound or the sequence's own length.
bool tndcert_copy_binary(const TndCert_BINARY &sequence, CORBA::Long length, unsigned char *buffer,
                         CORBA::Long bound);

#endif  // TNDCERTIMPL_H
