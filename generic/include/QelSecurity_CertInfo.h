// QelSecurity::CertInfo: the 28 texts that describe a certificate.
#ifndef QELSECURITY_CERTINFO_H
#define QELSECURITY_CERTINFO_H

#include "orv_sequence.h"

// Carries the description of one certificate as a flat set of texts that can be sent through and
// read back from an ORB stream. The member table drives both directions: writing and reading walk
// the same list of member pointers, so the two sides agree on the order without naming a field in
// either method. Each text is owned by its own String_var, so the struct needs no destructor code
// of its own. The allocation record only labels heap objects of the type.
struct QelSecurity_CertInfo_records {
    static constexpr OrvAllocRecord object{0, "QelSecurity_CertInfo*", "QelSecurity_CertInfo.h", __LINE__};
};

// Every member starts empty (null) and is freed with the struct.
class QelSecurity_CertInfo : public orv::OrbAllocated<QelSecurity_CertInfo_records> {
public:
    CORBA::String_var subjectCountry;
    CORBA::String_var subjectState;
    CORBA::String_var subjectLocality;
    CORBA::String_var subjectOrg;
    CORBA::String_var subjectOrgUnit;
    CORBA::String_var subjectEmailID;
    CORBA::String_var subjectCommonName;
    CORBA::String_var issuerCountry;
    CORBA::String_var issuerState;
    CORBA::String_var issuerLocality;
    CORBA::String_var issuerOrg;
    CORBA::String_var issuerOrgUnit;
    CORBA::String_var issuerCommonName;
    CORBA::String_var certFingerPrint;
    CORBA::String_var serialNum;
    // The validity dates are plain texts like the rest, so nothing here parses or compares them.
    CORBA::String_var fromDate;
    CORBA::String_var toDate;
    CORBA::String_var version;
    CORBA::String_var signAlgo;
    CORBA::String_var subjectPubKeyInfoModulus;
    CORBA::String_var subjectPubKeyInfoExponent;
    CORBA::String_var extnNetscapeCertType;
    CORBA::String_var extnNetscapeComment;
    CORBA::String_var extnStdKeyUsage;
    CORBA::String_var extnStdBasicConstraints;
    CORBA::String_var extnStdAuthorityKeyID;
    CORBA::String_var extnStdSubjectKeyID;
    CORBA::String_var signature;

    // The members in IDL order.
    static const orv::StringMember<QelSecurity_CertInfo> kMembers[28];

    // Writes every member as a string, in member order.
    void _marshal(OrvStream *stream) const { orv::write_string_members(stream, *this, kMembers); }
    // Frees, empties and reads each member in order, all 28 whatever the
    // stream's status.
    void _unmarshal(OrvStream *stream) { orv::read_string_members(stream, *this, kMembers); }
};

// The position in this table, not the declaration order above, fixes the place on the wire: entry
// 0 is subjectCountry, entry 7 issuerCountry and entry 27 signature. All entries have the same
// type, so swapping two still compiles but puts texts into the wrong members at a peer that keeps
// the old order. A new member needs a field, an entry and a larger bound in both places; with
// fewer entries than the bound, the rest become null member pointers.
inline const orv::StringMember<QelSecurity_CertInfo> QelSecurity_CertInfo::kMembers[28] = {
    &QelSecurity_CertInfo::subjectCountry,
    &QelSecurity_CertInfo::subjectState,
    &QelSecurity_CertInfo::subjectLocality,
    &QelSecurity_CertInfo::subjectOrg,
    &QelSecurity_CertInfo::subjectOrgUnit,
    &QelSecurity_CertInfo::subjectEmailID,
    &QelSecurity_CertInfo::subjectCommonName,
    &QelSecurity_CertInfo::issuerCountry,
    &QelSecurity_CertInfo::issuerState,
    &QelSecurity_CertInfo::issuerLocality,
    &QelSecurity_CertInfo::issuerOrg,
    &QelSecurity_CertInfo::issuerOrgUnit,
    &QelSecurity_CertInfo::issuerCommonName,
    &QelSecurity_CertInfo::certFingerPrint,
    &QelSecurity_CertInfo::serialNum,
    &QelSecurity_CertInfo::fromDate,
    &QelSecurity_CertInfo::toDate,
    &QelSecurity_CertInfo::version,
    &QelSecurity_CertInfo::signAlgo,
    &QelSecurity_CertInfo::subjectPubKeyInfoModulus,
    &QelSecurity_CertInfo::subjectPubKeyInfoExponent,
    &QelSecurity_CertInfo::extnNetscapeCertType,
    &QelSecurity_CertInfo::extnNetscapeComment,
    &QelSecurity_CertInfo::extnStdKeyUsage,
    &QelSecurity_CertInfo::extnStdBasicConstraints,
    &QelSecurity_CertInfo::extnStdAuthorityKeyID,
    &QelSecurity_CertInfo::extnStdSubjectKeyID,
    &QelSecurity_CertInfo::signature,
};

namespace QelSecurity {
typedef QelSecurity_CertInfo CertInfo;
typedef orv::Var<QelSecurity_CertInfo> CertInfo_var;
typedef orv::Out<QelSecurity_CertInfo> CertInfo_out;
}  // namespace QelSecurity

#endif  // QELSECURITY_CERTINFO_H
