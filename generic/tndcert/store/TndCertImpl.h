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
#include "TndCert_PBEALGOS.h"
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

    // The test certificate authority, whose private key is kept encrypted
    // under password (at most 100 octets, else 999).  GenerateTestCA makes
    // it: a trusted self-signed CA certificate "Tandor Orvane User Test
    // CA" and the key copy (40 when it is there).  GenerateCertSignedByTestCA
    // signs the PEM request in request for months (0: 60) and usage (bit 1
    // SSL client, bit 2 SSL server) and hands out the PEM certificate;
    // format must have bits 1 and 2 (21).  GenerateAndSaveCertSignedByTestCA
    // makes a key pair under label (sensitive for __1 with sensitive true)
    // and installs its certificate from the CA.  RemoveTestCA takes the CA
    // away.  41 when the CA is absent or the password wrong.
    CORBA::Boolean GenerateTestCA(CORBA::Long ref, const TndCert_BINARY &password, CORBA::Long &err);
    CORBA::Boolean GenerateCertSignedByTestCA(CORBA::Long ref, const TndCert_BINARY &password, const char *request,
                                              CORBA::Long format, CORBA::Long months, CORBA::Long usage,
                                              TndCert_BINARY_out cert, CORBA::Long &err);
    CORBA::Boolean GenerateAndSaveCertSignedByTestCA(CORBA::Long ref, const TndCert_BINARY &password,
                                                     const TndCert_CERTREQINFO &info, const char *label,
                                                     CORBA::Long key_size, CORBA::Long months, CORBA::Long usage,
                                                     CORBA::Long &err);
    CORBA::Boolean GenerateAndSaveCertSignedByTestCA__1(CORBA::Long ref, const TndCert_BINARY &password,
                                                        const TndCert_CERTREQINFO &info, const char *label,
                                                        CORBA::Long key_size, CORBA::Boolean sensitive,
                                                        CORBA::Long months, CORBA::Long usage, CORBA::Long &err);
    CORBA::Boolean RemoveTestCA(CORBA::Long ref, const TndCert_BINARY &password, CORBA::Long &err);

    // Whether the security layer is ready for Entrust: false with 503 when
    // it does not start, 504 when it does not answer.
    CORBA::Boolean IsEntrustAvailable(CORBA::Long &err);
    // Whether the Entrust bridge library is there (52 when not); text is
    // always empty.
    CORBA::Boolean IsEntrustCMSAvailable(CORBA::String_out text, CORBA::Long &err);
    // Makes a key pair under label and a request from info, has Entrust
    // certify it and installs the certificate and its CA's.  text gets the
    // bridge's error text on failure, else stays empty; a failure leaves no
    // new key behind.
    CORBA::Boolean GenerateAndSaveEntrustCert(CORBA::Long ref, CORBA::Long key_size, CORBA::Boolean sensitive,
                                              const char *label, const TndCert_CERTREQINFO &info,
                                              const char *context, const char *first_request,
                                              const char *second_request, CORBA::String_out text,
                                              CORBA::Long &err);
    // Verifies the chain of the certificate carrying label on the token,
    // then has Entrust verify it; status gets the outcome's text.  false
    // with 33 when the chain fails the local checks (Entrust is not asked),
    // with the chain's code when it cannot be built, with the bridge's code
    // when Entrust refuses.  second_text is always empty.
    CORBA::Boolean VerifyEntrustCert(CORBA::Long ref, const char *label, const char *context,
                                     CORBA::String_out status, CORBA::String_out second_text, CORBA::Long &err);

    // Installs the certificates and private keys of a PFX (PKCS#12 v3 with
    // a SHA-1 MAC) checked with the integrity password and decrypted with
    // the privacy password; the keys are exportable later when exportable
    // is true, else sensitive and not extractable.  flag is not used.
    // labels gets one label per key-and-certificate pair or lone object.
    // All or nothing: false (25, 35, 44, 46, 47, 50, 51, 206, 211, 212,
    // 399, ...) leaves the token as it was.
    CORBA::Boolean ImportPKCS12CertAndKey(CORBA::Long ref, const TndCert_BINARY &pfx, CORBA::Boolean exportable,
                                          CORBA::Boolean flag, const TndCert_BINARY &integrity_password,
                                          const TndCert_BINARY &privacy_password, TndCert_LABELS_out labels,
                                          CORBA::Long &err);
    // The PFX of the certificate carrying label, with its private key
    // (include_key) and the certificates of its chain (include_chain), the
    // key and the certificates encrypted under the suites of the PBEALGO
    // codes with enc_iterations, the SHA-1 MAC made with mac_iterations.
    // With separate_passwords the integrity password makes the MAC and the
    // privacy password encrypts; otherwise the first given does both.  pfx
    // is handed out in all cases, empty on failure (25, 26, 47, 114, 121,
    // 399, ...).
    CORBA::Boolean ExportPKCS12CertAndKey(CORBA::Long ref, CORBA::Boolean separate_passwords,
                                          const TndCert_BINARY &integrity_password,
                                          const TndCert_BINARY &privacy_password, const char *label,
                                          CORBA::Boolean include_key, CORBA::Boolean include_chain,
                                          CORBA::Long key_algorithm, CORBA::Long cert_algorithm,
                                          CORBA::Long enc_iterations, CORBA::Long mac_iterations,
                                          TndCert_BINARY_out pfx, CORBA::Long &err);
    // Makes the private key carrying label sensitive and not extractable,
    // so that it no longer exports; false with 26, 37, 44 or 119.
    CORBA::Boolean SetPrivateKeySensitivity(CORBA::Long ref, const char *label, CORBA::Long &err);
    // The PBEALGO codes ExportPKCS12CertAndKey takes: 1 (SHA-1 and 3-key
    // triple DES), 3 and 4 (128- and 40-bit RC2), 5 and 6 (128- and 40-bit
    // RC4).  The reference is not checked.
    CORBA::Boolean GetAvailablePbeAlgorithms(CORBA::Long ref, TndCert_PBEALGOS_out algorithms, CORBA::Long &err);
};

// The longest PIN or password a method copies.
constexpr CORBA::Long kTndCertSecretBound = 100;

// Copies the first length octets of sequence into buffer (no terminating
// zero) and returns true; false, copying nothing, when length is negative
// or exceeds bound or the sequence's own length.
bool tndcert_copy_binary(const TndCert_BINARY &sequence, CORBA::Long length, unsigned char *buffer,
                         CORBA::Long bound);

#endif  // TNDCERTIMPL_H
