// TndCert::CERTINFO: a certificate's label and the texts of its fields.
#ifndef TNDCERT_CERTINFO_H
#define TNDCERT_CERTINFO_H

#include "orv_sequence.h"

// Holds twenty-nine texts about one certificate and writes them to a stream as a plain run of
// strings. A static table of member pointers drives the writing: _marshal hands it to
// write_string_members, which visits the entries in turn without looking at the stream status. No
// count or field name goes out, so a reader depends on the table order alone. Each member owns its
// text, and the _var and _out types pass ownership of the whole object.
struct TndCert_CERTINFO_records {
    static constexpr OrvAllocRecord object{0, "TndCert_CERTINFO*", __FILE__, __LINE__};
};

// Every member starts empty (null).
class TndCert_CERTINFO : public orv::OrbAllocated<TndCert_CERTINFO_records> {
public:
    CORBA::String_var CertLabel;
    CORBA::String_var SubjectCountry;
    CORBA::String_var SubjectState;
    CORBA::String_var SubjectLocality;
    CORBA::String_var SubjectOrg;
    CORBA::String_var SubjectOrgUnit;
    CORBA::String_var SubjectEmailID;
    CORBA::String_var SubjectCommonName;
    // The issuer group has no e-mail member, so it does not run parallel to the subject group: in
    // kMembers the two countries are 7 entries apart (1 and 8), the two common names only 6 (7 and
    // 13).
    CORBA::String_var IssuerCountry;
    CORBA::String_var IssuerState;
    CORBA::String_var IssuerLocality;
    CORBA::String_var IssuerOrg;
    CORBA::String_var IssuerOrgUnit;
    CORBA::String_var IssuerCommonName;
    CORBA::String_var CertFingerPrint;
    CORBA::String_var SerialNum;
    CORBA::String_var FromDate;
    CORBA::String_var ToDate;
    CORBA::String_var Version;
    CORBA::String_var SignAlgo;
    CORBA::String_var SubjectPubKeyInfoModulus;
    CORBA::String_var SubjectPubKeyInfoExponent;
    CORBA::String_var ExtnNetscapeCertType;
    CORBA::String_var ExtnNetscapeComment;
    CORBA::String_var ExtnStdKeyUsage;
    CORBA::String_var ExtnStdBasicConstraints;
    CORBA::String_var ExtnStdAuthorityKeyID;
    CORBA::String_var ExtnStdSubjectKeyID;
    CORBA::String_var Signature;

    // The members in IDL order.
    static const orv::StringMember<TndCert_CERTINFO> kMembers[29];

    // Writes every member as a string, in member order.
    void _marshal(OrvStream *stream) const { orv::write_string_members(stream, *this, kMembers); }
};

// The order here, not that of the declarations above, is the order on the stream. A 30th entry
// would not compile, but a missing one would leave a null member pointer at the end, which the
// write loop would still apply.
inline const orv::StringMember<TndCert_CERTINFO> TndCert_CERTINFO::kMembers[29] = {
    &TndCert_CERTINFO::CertLabel,
    &TndCert_CERTINFO::SubjectCountry,
    &TndCert_CERTINFO::SubjectState,
    &TndCert_CERTINFO::SubjectLocality,
    &TndCert_CERTINFO::SubjectOrg,
    &TndCert_CERTINFO::SubjectOrgUnit,
    &TndCert_CERTINFO::SubjectEmailID,
    &TndCert_CERTINFO::SubjectCommonName,
    &TndCert_CERTINFO::IssuerCountry,
    &TndCert_CERTINFO::IssuerState,
    &TndCert_CERTINFO::IssuerLocality,
    &TndCert_CERTINFO::IssuerOrg,
    &TndCert_CERTINFO::IssuerOrgUnit,
    &TndCert_CERTINFO::IssuerCommonName,
    &TndCert_CERTINFO::CertFingerPrint,
    &TndCert_CERTINFO::SerialNum,
    &TndCert_CERTINFO::FromDate,
    &TndCert_CERTINFO::ToDate,
    &TndCert_CERTINFO::Version,
    &TndCert_CERTINFO::SignAlgo,
    &TndCert_CERTINFO::SubjectPubKeyInfoModulus,
    &TndCert_CERTINFO::SubjectPubKeyInfoExponent,
    &TndCert_CERTINFO::ExtnNetscapeCertType,
    &TndCert_CERTINFO::ExtnNetscapeComment,
    &TndCert_CERTINFO::ExtnStdKeyUsage,
    &TndCert_CERTINFO::ExtnStdBasicConstraints,
    &TndCert_CERTINFO::ExtnStdAuthorityKeyID,
    &TndCert_CERTINFO::ExtnStdSubjectKeyID,
    &TndCert_CERTINFO::Signature,
};

typedef orv::Var<TndCert_CERTINFO> TndCert_CERTINFO_var;
typedef orv::Out<TndCert_CERTINFO> TndCert_CERTINFO_out;

#endif  // TNDCERT_CERTINFO_H
