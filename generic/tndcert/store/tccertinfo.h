// Certificate information: the 29 texts of a certificate that GetCertInfo
// returns (names, fingerprint, serial number, dates, version, signature,
// public key and extensions), read from the token by label or from a
// certificate record a caller holds.
//
// Engine convention where a function takes an error slot: 1 success, 0
// failure with a code of tc_errorTable in the slot.  Every text is
// zero-terminated and comes from TNDCERT_MALLOC.
#ifndef TCCERTINFO_H
#define TCCERTINFO_H

#include "asn.h"
#include "x509.h"

#include <cstddef>
#include <cstdint>

// The texts of one certificate in the member order of TndCert::CERTINFO;
// a null member has no value.  Its holder owns the texts.
struct CertInfoRecord {
    char *CertLabel;
    char *SubjectCountry;
    char *SubjectState;
    char *SubjectLocality;
    char *SubjectOrg;
    char *SubjectOrgUnit;
    char *SubjectEmailID;
    char *SubjectCommonName;
    char *IssuerCountry;
    char *IssuerState;
    char *IssuerLocality;
    char *IssuerOrg;
    char *IssuerOrgUnit;
    char *IssuerCommonName;
    char *CertFingerPrint;
    char *SerialNum;
    char *FromDate;
    char *ToDate;
    char *Version;
    char *SignAlgo;
    char *SubjectPubKeyInfoModulus;
    char *SubjectPubKeyInfoExponent;
    char *ExtnNetscapeCertType;
    char *ExtnNetscapeComment;
    char *ExtnStdKeyUsage;
    char *ExtnStdBasicConstraints;
    char *ExtnStdAuthorityKeyID;
    char *ExtnStdSubjectKeyID;
    char *Signature;
};

// The members of CertInfoRecord in order.
extern char *CertInfoRecord::*const kCertInfoMembers[29];

// Fills info (cleared first) for the certificate record, or, without a
// record, for the certificate object carrying label.  The fingerprint is
// the MD5 of the whole DER certificate.  *protected_flag is 1 when a label
// is given, the certificate is an end-entity certificate and the private
// key of that label is sensitive or not extractable; else 0.  1 filled
// (error 6 when a name text could not be allocated, 37 after a label
// without a private key); 0 with the members freed (CertLabel may stay)
// and 25, 34, -5, 6 or the session's and lookup's code.  With a record, a
// part that cannot be made (such as the algorithm name of a signature
// other than MD2, MD5 or SHA-1 with RSA) leaves its members null and the
// rest are filled: 0 with that code and the members kept for the caller
// to free.  The error slot is not cleared on entry.  Takes the engine lock; the record's subject and
// issuer are exchanged for a moment.
[[nodiscard]] int tc_getCertInfo(const char *label, X509CertificateData *record, CertInfoRecord *info,
                                 int32_t *protected_flag, int32_t *err);

// Frees the members from SubjectCountry to Signature and sets them null;
// CertLabel stays.
void tc__freeCertInfo(CertInfoRecord *info);

// The serial number's contents octets (leading zero octet kept) in hex
// form with prefix "0x ".  1; 0 with *text null and 34 (not a primitive
// INTEGER) or 6.
[[nodiscard]] int tc__getSerialText(const X509CertificateData *record, char **text, int32_t *err);

// MD5 fingerprint of the certificate bytes in cert, name of the signature
// algorithm and signature bytes, the two hex texts without prefix.  1;
// 0 with the texts null and 25 (no record) or -5.
[[nodiscard]] int tc__getSignatureInfoFromCert(const ASNBuffer *cert, const X509CertificateData *record,
                                               char **fingerprint, char **algorithm, char **signature,
                                               int32_t *err);

// The ctime form of seconds in the local time zone, "Www Mmm dd hh:mm:ss
// yyyy\n" with a blank-padded day, made without shared state.  1; 0 for a
// capacity below 26 or a time that cannot be converted.
[[nodiscard]] int tc__timeToText(uint32_t seconds, char *output, size_t capacity);

// "ver 1 (0x1)", "ver 2 (0x1)" or "ver 3 (0x2)" as a new text.  1; 0 for
// another version value or no memory.
[[nodiscard]] int tc__getCertVersionFromCert(const X509CertificateData *record, char **text);

// The modulus in hex form without prefix and the public exponent with
// prefix "0x ", as new texts.  1; 0 with both null and 34 or 6.
[[nodiscard]] int tc__getPubKeyInfoFromCert(const X509CertificateData *record, char **modulus, char **exponent,
                                            int32_t *err);

// The texts of the key usage, key identifier and Netscape certificate type
// extensions present; basic constraints and the Netscape comment stay
// null.  Always 1.
int tc__getExtensionsText(const X509CertificateData *record, char **key_usage, char **authority_key_id,
                          char **subject_key_id, char **basic_constraints, char **netscape_cert_type,
                          char **netscape_comment, int32_t *err);

#endif  // TCCERTINFO_H
