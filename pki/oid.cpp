// The OID table and the conversions of object identifiers between DER
// contents octets and dotted text (X.690 8.19).
#include "oid.h"

#include "bytes.h"

#include <cstring>

namespace {

// Maps known object identifiers between a numeric id, DER contents octets and a name, and converts
// any identifier between DER octets and dotted text. The known ones sit in two constant arrays
// joined as a linked list, which the lookups walk from OIDTable until an entry with id 0 ends each
// array. Node functions build on those lookups, while the text functions work arc by arc on the
// octets and need no table entry. Text for a new buffer is made in two passes of the same routine,
// one to measure and one to write.
constexpr ASNBuffer kEnd{0, nullptr, 0};

// N is deduced from the array, so the length always agrees with the octets listed. The const_cast
// is there only because the data member of ASNBuffer is not const; the octets are constants, and
// writing through a view is undefined behaviour.
template <size_t N>
constexpr ASNBuffer view(const uint8_t (&octets)[N]) {
    return ASNBuffer{static_cast<uint32_t>(N), const_cast<uint8_t *>(octets), 0};
}

// DER contents octets of each known identifier.
// 1.2.840.113549.1.1.1
constexpr uint8_t kRSAEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// 1.2.840.113549.1.1.2
constexpr uint8_t kMD2WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02};
// 1.2.840.113549.1.1.3
constexpr uint8_t kMD4WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x03};
// 1.2.840.113549.1.1.4
constexpr uint8_t kMD5WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
// 1.2.840.113549.1.1.5
constexpr uint8_t kSHA1WithRSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
// 1.2.840.113549.1.3.1
constexpr uint8_t kDKKeyAgreement[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01};
// 1.2.840.113549.1.5.1
constexpr uint8_t kPBEWithMD2AndDES_CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x01};
// 1.2.840.113549.1.5.3
constexpr uint8_t kPBEWithMD5AndDES_CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x03};
// 1.2.840.113549.1.9.1
constexpr uint8_t kEmailAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
// 1.2.840.113549.1.9.2
constexpr uint8_t kUnstructuredName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x02};
// 1.2.840.113549.1.9.3
constexpr uint8_t kContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
// 1.2.840.113549.1.9.4
constexpr uint8_t kMessageDigest[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
// 1.2.840.113549.1.9.5
constexpr uint8_t kSigningTime[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
// 1.2.840.113549.1.9.6
constexpr uint8_t kCounterSignature[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};
// 1.2.840.113549.1.9.7
constexpr uint8_t kChallengePassword[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07};
// 1.2.840.113549.1.9.8
constexpr uint8_t kUnstructuredAddress[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x08};
// 1.2.840.113549.1.9.9
constexpr uint8_t kExtendedCertificateAttributes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x09};
// 2.5.4.3
constexpr uint8_t kCommonName[] = {0x55, 0x04, 0x03};
// 2.5.4.4
constexpr uint8_t kSurName[] = {0x55, 0x04, 0x04};
// 2.5.4.5
constexpr uint8_t kSerialNumber[] = {0x55, 0x04, 0x05};
// 2.5.4.6
constexpr uint8_t kCountryName[] = {0x55, 0x04, 0x06};
// 2.5.4.7
constexpr uint8_t kLocalityName[] = {0x55, 0x04, 0x07};
// 2.5.4.8
constexpr uint8_t kStateProvinceName[] = {0x55, 0x04, 0x08};
// 2.5.4.9
constexpr uint8_t kStreetAddress[] = {0x55, 0x04, 0x09};
// 2.5.4.10
constexpr uint8_t kOrganizationName[] = {0x55, 0x04, 0x0A};
// 2.5.4.11
constexpr uint8_t kOrganizationalUnitName[] = {0x55, 0x04, 0x0B};
// 2.5.4.12
constexpr uint8_t kTitle[] = {0x55, 0x04, 0x0C};
// 2.5.4.13
constexpr uint8_t kDescription[] = {0x55, 0x04, 0x0D};
// 2.5.4.15
constexpr uint8_t kBusinessCategory[] = {0x55, 0x04, 0x0F};
// 2.5.4.16
constexpr uint8_t kPostalAddress[] = {0x55, 0x04, 0x10};
// 2.5.4.17
constexpr uint8_t kPostalCode[] = {0x55, 0x04, 0x11};
// 2.5.4.18
constexpr uint8_t kPostOfficeBox[] = {0x55, 0x04, 0x12};
// 2.5.4.19
constexpr uint8_t kPhysicalDeliveryOfficeName[] = {0x55, 0x04, 0x13};
// 2.5.4.20
constexpr uint8_t kTelephoneNumber[] = {0x55, 0x04, 0x14};
// 2.5.4.21
constexpr uint8_t kTelexNumber[] = {0x55, 0x04, 0x15};
// 2.5.4.22
constexpr uint8_t kTelexTerminalIdentifier[] = {0x55, 0x04, 0x16};
// 2.5.4.23
constexpr uint8_t kFacsimileTelephoneNumber[] = {0x55, 0x04, 0x17};
// 2.5.4.24
constexpr uint8_t kX_121Address[] = {0x55, 0x04, 0x18};
// 2.5.4.25
constexpr uint8_t kInternationalISDNNumber[] = {0x55, 0x04, 0x19};
// 2.5.4.26
constexpr uint8_t kRegisteredAddress[] = {0x55, 0x04, 0x1A};
// 2.5.4.27
constexpr uint8_t kDestinationIndicator[] = {0x55, 0x04, 0x1B};
// 2.5.4.28
constexpr uint8_t kPreferredDeliveryMethod[] = {0x55, 0x04, 0x1C};
// 2.5.4.29
constexpr uint8_t kPresentationAddress[] = {0x55, 0x04, 0x1D};
// 2.5.4.30
constexpr uint8_t kSupportedApplicationContext[] = {0x55, 0x04, 0x1E};
// 2.5.4.31
constexpr uint8_t kMember[] = {0x55, 0x04, 0x1F};
// 2.5.4.32
constexpr uint8_t kOwner[] = {0x55, 0x04, 0x20};
// 2.5.4.33
constexpr uint8_t kRoleOccupant[] = {0x55, 0x04, 0x21};
// 2.5.29.15
constexpr uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
// 2.5.29.19
constexpr uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
// 2.5.29.35
constexpr uint8_t kAuthorityKeyId[] = {0x55, 0x1D, 0x23};
// 2.5.29.14
constexpr uint8_t kSubjectKeyId[] = {0x55, 0x1D, 0x0E};
// 2.5.29.17
constexpr uint8_t kSubjectAlternateName[] = {0x55, 0x1D, 0x11};
// 2.5.29.18
constexpr uint8_t kIssuerAlternateName[] = {0x55, 0x1D, 0x12};
// 2.5.29.31
constexpr uint8_t kCrlDistributionPoints[] = {0x55, 0x1D, 0x1F};
// 2.5.29.37
constexpr uint8_t kExtendedKeyUsage[] = {0x55, 0x1D, 0x25};
// 2.16.840.1.113730.2.5
constexpr uint8_t kNetscapeCertSequence[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x05};
// 2.16.840.1.113730.1.1
constexpr uint8_t kNetscapeCertType[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x01};
// 2.16.840.1.113730.1.2
constexpr uint8_t kNetscapeBaseUrl[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x02};
// 2.16.840.1.113730.1.3
constexpr uint8_t kNetscapeRevocationUrl[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x03};
// 2.16.840.1.113730.1.4
constexpr uint8_t kNetscapeCaRevocationUrl[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x04};
// 2.16.840.1.113730.1.7
constexpr uint8_t kNetscapeCertRenewalUrl[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x07};
// 2.16.840.1.113730.1.8
constexpr uint8_t kNetscapeCaPolicyUrl[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x08};
// 2.16.840.1.113730.1.12
constexpr uint8_t kNetscapeSslServerName[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0C};
// 2.16.840.1.113730.1.13
constexpr uint8_t kNetscapeComment[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0D};
// 2.16.840.1.113730.4.1
constexpr uint8_t kNetscapeSgcKeyUsage[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x04, 0x01};
// 1.3.6.1.4.1.311.10.3.2
constexpr uint8_t kMicrosoftSgcKeyUsage[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x03, 0x02};
// 0.9.2342.19200300.100.1.1
constexpr uint8_t kMysteryUserID[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01};
// 1.2.840.113549.1.7.8
constexpr uint8_t kMysteryPKCS7_PKCS5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x08};
// 1.2.840.113549.1.12.1.1
constexpr uint8_t kPBEWithSHA1And128BitRC4[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x01};
// 1.2.840.113549.1.12.1.2
constexpr uint8_t kPBEWithSHA1And40BitRC4[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x02};
// 1.2.840.113549.1.12.1.3
constexpr uint8_t kPBEWithSHA1And3_KeyTripleDES_CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03};
// 1.2.840.113549.1.12.1.4
constexpr uint8_t kPBEWithSHA1And2_KeyTripleDES_CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x04};
// 1.2.840.113549.1.12.1.5
constexpr uint8_t kPBEWithSHA1And128BitRC2_CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x05};
// 1.2.840.113549.1.12.1.6
constexpr uint8_t kPBEWithSHA1And40BitRC2_CBC[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x06};
// 1.2.840.113549.1.12.10.1.1
constexpr uint8_t kKeyBagIds[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
// 1.2.840.113549.1.12.10.1.2
constexpr uint8_t kPKCS8ShroudedKeyBagIds[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
// 1.2.840.113549.1.12.10.1.3
constexpr uint8_t kCertBagIds[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
// 1.2.840.113549.1.12.10.1.4
constexpr uint8_t kCRLBagIds[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x04};
// 1.2.840.113549.1.12.10.1.5
constexpr uint8_t kSecretBagIds[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x05};
// 1.2.840.113549.1.12.10.1.6
constexpr uint8_t kSafeContentBagIds[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};
// 1.2.840.113549.1.9.20
constexpr uint8_t kFriendlyName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
// 1.2.840.113549.1.9.21
constexpr uint8_t kLocalKeyID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};
// 1.2.840.113549.1.9.22
constexpr uint8_t kCertTypes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16};
// 1.2.840.113549.1.9.23
constexpr uint8_t kCrlTypes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x17};
// 1.2.840.113549.1.9.22.1
constexpr uint8_t kX509CertificateType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
// 1.2.840.113549.1.9.22.2
constexpr uint8_t kSDSICertificateType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x02};
// 1.2.840.113549.1.9.23.1
constexpr uint8_t kX509CrlType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x17, 0x01};
// 1.2.840.113549.1.7.1
constexpr uint8_t kDataContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
// 1.2.840.113549.1.7.2
constexpr uint8_t kSignedDataContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// 1.2.840.113549.1.7.3
constexpr uint8_t kEnvelopedDataContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
// 1.2.840.113549.1.7.4
constexpr uint8_t kSignedAndEnvelopedDataContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x04};
// 1.2.840.113549.1.7.5
constexpr uint8_t kDigestedDataContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05};
// 1.2.840.113549.1.7.6
constexpr uint8_t kEncryptedDataContentType[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
// 1.2.840.113549.2.2
constexpr uint8_t kMD2DigestAlg[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};
// 1.2.840.113549.2.4
constexpr uint8_t kMD4DigestAlg[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x04};
// 1.2.840.113549.2.5
constexpr uint8_t kMD5DigestAlg[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
// 1.3.14.3.2.26
constexpr uint8_t kSHA1DigestAlg[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
// 1.2.840.113549.2.7
constexpr uint8_t kHMACWithSHA1Alg[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};

// Holds ids 4 to 71. The last entry, with id 0, is what stops the search loops, so new entries go
// before it and need a nonzero id that neither array uses yet. The searches compare every entry in
// turn and do not rely on the ascending order.
constexpr OIDTableEntry kEntriesLow[] = {
    {4, view(kRSAEncryption), "RSAEncryption"},
    {5, view(kMD2WithRSA), "MD2WithRSA"},
    {6, view(kMD4WithRSA), "MD4WithRSA"},
    {7, view(kMD5WithRSA), "MD5WithRSA"},
    {8, view(kSHA1WithRSA), "SHA1WithRSA"},
    {9, view(kDKKeyAgreement), "DKKeyAgreement"},
    {10, view(kPBEWithMD2AndDES_CBC), "PBEWithMD2AndDES_CBC"},
    {11, view(kPBEWithMD5AndDES_CBC), "PBEWithMD5AndDES_CBC"},
    {12, view(kEmailAddress), "EmailAddress"},
    {13, view(kUnstructuredName), "UnstructuredName"},
    {14, view(kContentType), "ContentType"},
    {15, view(kMessageDigest), "MessageDigest"},
    {16, view(kSigningTime), "SigningTime"},
    {17, view(kCounterSignature), "CounterSignature"},
    {18, view(kChallengePassword), "ChallengePassword"},
    {19, view(kUnstructuredAddress), "UnstructuredAddress"},
    {20, view(kExtendedCertificateAttributes), "ExtendedCertificateAttributes"},
    {21, view(kCommonName), "CommonName"},
    {22, view(kSurName), "SurName"},
    {23, view(kSerialNumber), "SerialNumber"},
    {24, view(kCountryName), "CountryName"},
    {25, view(kLocalityName), "LocalityName"},
    {26, view(kStateProvinceName), "StateProvinceName"},
    {27, view(kStreetAddress), "StreetAddress"},
    {28, view(kOrganizationName), "OrganizationName"},
    {29, view(kOrganizationalUnitName), "OrganizationalUnitName"},
    {30, view(kTitle), "Title"},
    {31, view(kDescription), "Description"},
    {32, view(kBusinessCategory), "BusinessCategory"},
    {33, view(kPostalAddress), "PostalAddress"},
    {34, view(kPostalCode), "PostalCode"},
    {35, view(kPostOfficeBox), "PostOfficeBox"},
    {36, view(kPhysicalDeliveryOfficeName), "PhysicalDeliveryOfficeName"},
    {37, view(kTelephoneNumber), "TelephoneNumber"},
    {38, view(kTelexNumber), "TelexNumber"},
    {39, view(kTelexTerminalIdentifier), "TelexTerminalIdentifier"},
    {40, view(kFacsimileTelephoneNumber), "FacsimileTelephoneNumber"},
    {41, view(kX_121Address), "X_121Address"},
    {42, view(kInternationalISDNNumber), "InternationalISDNNumber"},
    {43, view(kRegisteredAddress), "RegisteredAddress"},
    {44, view(kDestinationIndicator), "DestinationIndicator"},
    {45, view(kPreferredDeliveryMethod), "PreferredDeliveryMethod"},
    {46, view(kPresentationAddress), "PresentationAddress"},
    {47, view(kSupportedApplicationContext), "SupportedApplicationContext"},
    {48, view(kMember), "Member"},
    {49, view(kOwner), "Owner"},
    {50, view(kRoleOccupant), "RoleOccupant"},
    {51, view(kKeyUsage), "KeyUsage"},
    {52, view(kBasicConstraints), "BasicConstraints"},
    {53, view(kAuthorityKeyId), "AuthorityKeyId"},
    {54, view(kSubjectKeyId), "SubjectKeyId"},
    {55, view(kSubjectAlternateName), "SubjectAlternateName"},
    {56, view(kIssuerAlternateName), "IssuerAlternateName"},
    {57, view(kCrlDistributionPoints), "CrlDistributionPoints"},
    {58, view(kExtendedKeyUsage), "ExtendedKeyUsage"},
    {59, view(kNetscapeCertSequence), "NetscapeCertSequence"},
    {60, view(kNetscapeCertType), "NetscapeCertType"},
    {61, view(kNetscapeBaseUrl), "NetscapeBaseUrl"},
    {62, view(kNetscapeRevocationUrl), "NetscapeRevocationUrl"},
    {63, view(kNetscapeCaRevocationUrl), "NetscapeCaRevocationUrl"},
    {64, view(kNetscapeCertRenewalUrl), "NetscapeCertRenewalUrl"},
    {65, view(kNetscapeCaPolicyUrl), "NetscapeCaPolicyUrl"},
    {66, view(kNetscapeSslServerName), "NetscapeSslServerName"},
    {67, view(kNetscapeComment), "NetscapeComment"},
    {68, view(kNetscapeSgcKeyUsage), "NetscapeSgcKeyUsage"},
    {69, view(kMicrosoftSgcKeyUsage), "MicrosoftSgcKeyUsage"},
    {70, view(kMysteryUserID), "MysteryUserID"},
    {71, view(kMysteryPKCS7_PKCS5), "MysteryPKCS7_PKCS5"},
    {0, kEnd, nullptr},
};

// Continues with ids 72 to 101 and needs its own closing entry with id 0, because the loops know
// no array length and would otherwise run past the end.
constexpr OIDTableEntry kEntriesHigh[] = {
    {72, view(kPBEWithSHA1And128BitRC4), "PBEWithSHA1And128BitRC4"},
    {73, view(kPBEWithSHA1And40BitRC4), "PBEWithSHA1And40BitRC4"},
    {74, view(kPBEWithSHA1And3_KeyTripleDES_CBC), "PBEWithSHA1And3_KeyTripleDES_CBC"},
    {75, view(kPBEWithSHA1And2_KeyTripleDES_CBC), "PBEWithSHA1And2_KeyTripleDES_CBC"},
    {76, view(kPBEWithSHA1And128BitRC2_CBC), "PBEWithSHA1And128BitRC2_CBC"},
    {77, view(kPBEWithSHA1And40BitRC2_CBC), "PBEWithSHA1And40BitRC2_CBC"},
    {78, view(kKeyBagIds), "KeyBagIds"},
    {79, view(kPKCS8ShroudedKeyBagIds), "PKCS8ShroudedKeyBagIds"},
    {80, view(kCertBagIds), "CertBagIds"},
    {81, view(kCRLBagIds), "CRLBagIds"},
    {82, view(kSecretBagIds), "SecretBagIds"},
    {83, view(kSafeContentBagIds), "SafeContentBagIds"},
    {84, view(kFriendlyName), "FriendlyName"},
    {85, view(kLocalKeyID), "LocalKeyID"},
    {86, view(kCertTypes), "CertTypes"},
    {87, view(kCrlTypes), "CrlTypes"},
    {88, view(kX509CertificateType), "X509CertificateType"},
    {89, view(kSDSICertificateType), "SDSICertificateType"},
    {90, view(kX509CrlType), "X509CrlType"},
    {91, view(kDataContentType), "DataContentType"},
    {92, view(kSignedDataContentType), "SignedDataContentType"},
    {93, view(kEnvelopedDataContentType), "EnvelopedDataContentType"},
    {94, view(kSignedAndEnvelopedDataContentType), "SignedAndEnvelopedDataContentType"},
    {95, view(kDigestedDataContentType), "DigestedDataContentType"},
    {96, view(kEncryptedDataContentType), "EncryptedDataContentType"},
    {97, view(kMD2DigestAlg), "MD2DigestAlg"},
    {98, view(kMD4DigestAlg), "MD4DigestAlg"},
    {99, view(kMD5DigestAlg), "MD5DigestAlg"},
    {100, view(kSHA1DigestAlg), "SHA1DigestAlg"},
    {101, view(kHMACWithSHA1Alg), "HMACWithSHA1Alg"},
    {0, kEnd, nullptr},
};

// Defined before kNodeLow, which takes its address. The null link marks it as the last node of the
// list.
constexpr OIDTableNode kNodeHigh{nullptr, kEntriesHigh};
// Head of the list: ids 4 to 71 are tried first, then the link leads on to 72 to 101. A further
// array needs a node linked into this chain, or the searches will not see it.
constexpr OIDTableNode kNodeLow{&kNodeHigh, kEntriesLow};

}  // namespace

// Both lookups start here, so whatever this list reaches is the full set of identifiers they can
// find.
const OIDTableNode *const OIDTable = &kNodeLow;

namespace {

// Bounded text output that keeps counting past its end, so one walk both
// measures and writes; the last byte of the area is kept for the NUL.
class TextSink {
public:
    // A null text forces the size to 0, which turns the sink into a pure counter: put stores
    // nothing and finish returns false.
    TextSink(char *text, uint32_t size) : text_(text), size_(text ? size : 0) {}

    // used_ grows for each character, stored or not, so it ends as the full length the text needs.
    // A character is stored only if a byte remains after it for the NUL: with size_ 4, indexes 0
    // to 2 can be filled and index 3 is left to finish.
    void put(const char *chars, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++used_)
            if (used_ + 1 < size_) text_[used_] = chars[i];
    }
    void put_decimal(uint32_t value) {
        // Ten digits hold the largest 32-bit value, 4294967295, so ASNWriteDecimal cannot run out
        // of room here and end is not null.
        char digits[10];
        char *end = ASNWriteDecimal(digits, digits + sizeof digits, value);
        put(digits, static_cast<uint32_t>(end - digits));
    }
    uint64_t used() const { return used_; }
    // Ends the text; false when it and its NUL did not fit.
    bool finish() {
        // The text "1.2.840" has used_ 7 and needs size_ 8. If it does not fit, no NUL is written,
        // so the area may hold a cut-off text without an end and must not be read as a string.
        if (used_ + 1 > size_) return false;
        text_[used_] = '\0';
        return true;
    }

private:
    char *text_;
    // 64 bits wide, like used_, so that the count and the + 1 in the comparisons do not wrap for
    // any 32-bit input length.
    uint64_t size_;
    uint64_t used_ = 0;
};

// Next arc of DER contents octets: 7-bit groups up to an octet with bit 8
// clear.  False for a truncated arc or one above kOidMaxArc.
bool read_arc(ByteReader &in, uint32_t *arc) {
    uint32_t value = 0;
    uint8_t octet = 0;
    // Octets 0x86 0x48 give 6 from the first, whose top bit asks for more, then 6 * 128 + 72 = 840
    // from the second, whose clear top bit ends the arc.
    do {
        // The limit is tested before the shift, while value still has its earlier bits; after the
        // shift, lost high bits could no longer be noticed. The read fails if the input ends while
        // the last octet still asked for another one.
        if (!in.read_u8(&octet) || value > (kOidMaxArc >> 7)) return false;
        value = (value << 7) | (octet & 0x7F);
    } while (octet & 0x80);
    *arc = value;
    // *arc is set only on success. After a failure the reader may already stand inside the arc, so
    // the callers give up on the whole identifier instead of reading on.
    return true;
}

}  // namespace

// Finds the entry whose octets equal der exactly; a prefix does not match. *entry points into the
// constant table, so the caller does not free it, and it is left unchanged on failure. An empty
// der, even with null data, is a permitted argument and gives ASN_E_UNKNOWN_OID, since each listed
// identifier has octets. Comparing the lengths first also keeps memcmp within both areas.
int ASNFindOIDByDER(const ASNBuffer *der, const OIDTableEntry **entry) {
    if (!der || !entry || (der->length && !der->data)) return ASN_E_ARGUMENT;
    for (const OIDTableNode *node = OIDTable; node; node = node->next)
        for (const OIDTableEntry *e = node->entries; e->id; ++e)
            if (e->der.length == der->length && std::memcmp(e->der.data, der->data, der->length) == 0) {
                *entry = e;
                return ASN_OK;
            }
    return ASN_E_UNKNOWN_OID;
}

// Id 0 is reported as unknown: it marks the end of an array, so the inner loop stops before
// comparing it. As in the search by DER, *entry is written only when a match is found.
int ASNFindOIDById(uint32_t id, const OIDTableEntry **entry) {
    if (!entry) return ASN_E_ARGUMENT;
    for (const OIDTableNode *node = OIDTable; node; node = node->next)
        for (const OIDTableEntry *e = node->entries; e->id; ++e)
            if (e->id == id) {
                *entry = e;
                return ASN_OK;
            }
    return ASN_E_UNKNOWN_OID;
}

// Gives the table id for the node's contents. An identifier that is well formed but not in the
// table fails with ASN_E_UNKNOWN_OID; ASNOIDToText can still show such a node as text. *id is
// written only on success and is then never 0.
int ASNGetOID(const ASNNode *node, uint32_t *id) {
    if (!node || !id || ASNGetTag(node) != ASN_OBJECT_IDENTIFIER) return ASN_E_ARGUMENT;
    const OIDTableEntry *entry = nullptr;
    if (int rc = ASNFindOIDByDER(&node->contents, &entry)) return rc;
    *id = entry->id;
    return ASN_OK;
}

int ASNSetOID(uint32_t id, ASNNode *node) {
    if (!node) return ASN_E_ARGUMENT;
    const OIDTableEntry *entry = nullptr;
    // The lookup comes before any change, so an unknown id leaves the node as it was.
    if (int rc = ASNFindOIDById(id, &entry)) return rc;
    // The old contents are released before the descriptor is overwritten, as their address would
    // be lost afterwards.
    ASNFreeBuffer(&node->contents);
    // Copies the descriptor, not the octets: the node now points at the table's constant data,
    // which must not be modified through the node.
    node->contents = entry->der;
    // With explicitTag 1 the identifier's own tag belongs in innerTag, and node->tag keeps its
    // value; otherwise node->tag takes it.
    if (node->explicitTag == 1) node->innerTag = ASN_OBJECT_IDENTIFIER;
    else node->tag = ASN_OBJECT_IDENTIFIER;
    node->tagClass = ASN_CLASS_UNIVERSAL;
    return ASN_OK;
}

// Writes value in decimal without a NUL and returns the position after the last digit. It returns
// null if the digits do not fit before end or either pointer is null, and in that case nothing has
// been written.
char *ASNWriteDecimal(char *position, char *end, uint32_t value) {
    char digits[10];
    unsigned n = 0;
    // Digits come out lowest first: 840 is collected as 0, 4, 8 and then copied backwards. The
    // test at the bottom of the loop makes value 0 yield one digit, "0", instead of an empty text.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    // Room is checked for all n digits before the first is stored, so a number is never left half
    // written. The null tests come first because the subtraction needs two valid pointers into one
    // area.
    if (!position || !end || end - position < static_cast<ptrdiff_t>(n)) return nullptr;
    while (n) *position++ = digits[--n];
    return position;
}

// Writes the dotted text and its NUL. *text_len is the length without the NUL and is also set for
// ASN_E_SMALL_OUTPUT, so a call with a null text measures the space needed. For malformed octets
// *text_len stays untouched, although part of the text may already have been written.
int ASNOIDBytesToText(const uint8_t *der, uint32_t der_len, char *text, uint32_t text_size, uint32_t *text_len) {
    if (!text_len || (der_len && !der)) return ASN_E_ARGUMENT;
    ByteReader in(der, der_len);
    // Contents without octets hold no arc at all and so cannot be an identifier.
    if (in.empty()) return ASN_E_MALFORMED;
    TextSink out(text, text_size);
    uint32_t arc = 0;
    if (!read_arc(in, &arc)) return ASN_E_MALFORMED;
    // The first arc carries two: X = arc / 40 (at most 2), Y the rest.
    uint32_t x = arc / 40 < 2 ? arc / 40 : 2;
    // Octet 0x2A is 42, so x is 1 and the rest 2, giving "1.2"; 0x55 is 85, giving "2.5". The cap
    // at 2 matters from 120 upwards: 136 becomes "2.56", where plain division would give a first
    // arc of 3.
    out.put_decimal(x);
    out.put(".", 1);
    out.put_decimal(arc - 40 * x);
    // From here each arc stands for itself and brings its own leading dot, so no dot is left at
    // the end of the text.
    while (!in.empty()) {
        if (!read_arc(in, &arc)) return ASN_E_MALFORMED;
        out.put(".", 1);
        out.put_decimal(arc);
    }
    // Up to four characters an octet: a text whose length and NUL do not
    // fit in 32 bits is refused.
    if (out.used() >= 0xFFFFFFFFu) return ASN_E_MALFORMED;
    *text_len = static_cast<uint32_t>(out.used());
    // The length has been stored already, so a caller told that the area is too small can allocate
    // *text_len + 1 bytes and call again.
    return out.finish() ? ASN_OK : ASN_E_SMALL_OUTPUT;
}

// Writes value in 7-bit groups, highest first, and returns the position after them, or null if
// they do not fit. Callers pass flag 0 for the final octet; the recursion passes 0x80 to mark the
// octets before it. For 840 the inner call writes 6 | 0x80 = 0x86, then this one writes 72 = 0x48.
uint8_t *ASNWriteBase128(uint8_t *position, uint32_t value, uint8_t flag, uint8_t *end) {
    if (value > 0x7F) position = ASNWriteBase128(position, value >> 7, 0x80, end);
    // A null from the inner call is caught here too and passed up, so one failure ends the whole
    // chain. Higher groups written before the room ran out stay in the area.
    if (!position || !end || position >= end) return nullptr;
    *position++ = static_cast<uint8_t>((value & 0x7F) | flag);
    return position;
}

// Encodes dotted text into at most max_len contents octets, without tag or length. The text ends
// at text_len or at an earlier NUL. *out_len is set only on success; after a failure, out may hold
// the octets of the arcs already encoded.
int ASNOIDTextToBytes(const char *text, uint32_t text_len, uint32_t max_len, uint8_t *out, uint32_t *out_len) {
    if (!text || !out || !out_len) return ASN_E_ARGUMENT;
    uint8_t *position = out;
    uint8_t *const end = out + max_len;
    uint32_t i = 0;
    uint32_t arcs = 0;
    uint32_t first = 0;
    // The index is tested before the character is read, so text without a NUL is not read past
    // text_len.
    auto at_end = [&] { return i >= text_len || text[i] == '\0'; };
    auto is_digit = [&] { return !at_end() && text[i] >= '0' && text[i] <= '9'; };
    while (!at_end()) {
        // Each arc must begin with a digit, which refuses a leading dot, two dots in a row, signs
        // and spaces.
        if (!is_digit()) return ASN_E_ARGUMENT;
        uint32_t arc = 0;
        for (; is_digit(); ++i) {
            uint32_t digit = static_cast<uint32_t>(text[i] - '0');
            // Tests whether arc * 10 + digit would pass the limit without computing it, so the
            // product cannot overflow first. With a limit of 100, arc 10 and digit 1 give (100 -
            // 1) / 10 = 9, and 10 > 9 refuses what would be 101.
            if (arc > (kOidMaxArc - digit) / 10) return ASN_E_ARGUMENT;
            arc = arc * 10 + digit;
        }
        if (!at_end()) {
            if (text[i] != '.') return ASN_E_ARGUMENT;
            ++i;
        }
        // The first arc has no octets of its own; it is held in first until the second arc is
        // known.
        if (arcs++ == 0) {
            first = arc;
            continue;
        }
        // arcs already includes the current arc, so 2 means that this is the second one.
        if (arcs == 2) {
            if (first > 2 || arc >= 40) return -1;
            // Joins the first two arcs into one value, the reverse of the split in
            // ASNOIDBytesToText: "1.2" gives 40 + 2 = 42, or 0x2A, and "2.5" gives 80 + 5 = 85, or
            // 0x55. The check above keeps the sum at 119 or less, so it takes a single octet.
            arc += 40 * first;
        }
        position = ASNWriteBase128(position, arc, 0, end);
        if (!position) return ASN_E_ARGUMENT;
    }
    // Empty text and a lone arc such as "1" end up here. Nothing has been written for them,
    // because the first arc is only held back.
    if (arcs < 2) return ASN_E_ARGUMENT;
    *out_len = static_cast<uint32_t>(position - out);
    return ASN_OK;
}

namespace {

// Dotted text of contents octets into a new owned buffer sized from them.
int text_of(const ASNBuffer &der, ASNBuffer *text) {
    // Clearing comes before the checks, so an early return does not leave the caller's old
    // descriptor in text. der is a reference, so text must not be the same buffer as the one being
    // converted.
    ASNClearBuffer(text);
    if (der.length && !der.data) return ASN_E_ARGUMENT;
    uint32_t length = 0;
    int rc = ASNOIDBytesToText(der.data, der.length, nullptr, 0, &length);
    // With a null area of size 0 the measuring call cannot return ASN_OK. ASN_E_SMALL_OUTPUT is
    // therefore the expected result and means that length is valid; any other code is a real error
    // and is passed on.
    if (rc != ASN_E_SMALL_OUTPUT) return rc;
    // The extra byte is for the NUL. It cannot wrap to 0, since ASNOIDBytesToText refuses a text
    // of 0xFFFFFFFF characters or more.
    if (int alloc = ASNAllocBuffer(text, length + 1)) return alloc;
    rc = ASNOIDBytesToText(der.data, der.length, reinterpret_cast<char *>(text->data), length + 1, &length);
    // A failed second pass releases the new buffer here, so the caller has nothing to free after
    // an error.
    if (rc) ASNFreeBuffer(text);
    return rc;
}

}  // namespace

// An unknown id returns before text_of runs, so text is then left exactly as the caller passed it.
// On success the caller owns the buffer.
int ASNOIDIdToText(uint32_t id, ASNBuffer *text) {
    if (!text) return ASN_E_ARGUMENT;
    const OIDTableEntry *entry = nullptr;
    if (int rc = ASNFindOIDById(id, &entry)) return rc;
    return text_of(entry->der, text);
}

// Converts the node's contents directly, without a table lookup, so identifiers missing from the
// table work as well. A node with another tag is refused before text is touched.
int ASNOIDToText(const ASNNode *node, ASNBuffer *text) {
    if (!node || !text || ASNGetTag(node) != ASN_OBJECT_IDENTIFIER) return ASN_E_ARGUMENT;
    return text_of(node->contents, text);
}
