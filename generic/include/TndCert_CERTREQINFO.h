// TndCert::CERTREQINFO: the subject data of a certificate request (in-parameter only).
#ifndef TNDCERT_CERTREQINFO_H
#define TNDCERT_CERTREQINFO_H

#include "orv_sequence.h"

// Every member starts empty (null).
class TndCert_CERTREQINFO {
public:
    CORBA::String_var CommonName;
    CORBA::String_var UserID;
    CORBA::String_var EmailID;
    CORBA::String_var Org;
    CORBA::String_var OrgUnit;
    CORBA::String_var Locality;
    CORBA::String_var State;
    CORBA::String_var Country;
    CORBA::String_var ReqName;
    CORBA::String_var SvrAdmn;
    CORBA::String_var Phone;

    // The members in IDL order.
    static const orv::StringMember<TndCert_CERTREQINFO> kMembers[11];

    // Reads every member as a string, in member order, freeing what it held.
    void _unmarshal(OrvStream *stream) { orv::read_string_members(stream, *this, kMembers); }
};

inline const orv::StringMember<TndCert_CERTREQINFO> TndCert_CERTREQINFO::kMembers[11] = {
    &TndCert_CERTREQINFO::CommonName,
    &TndCert_CERTREQINFO::UserID,
    &TndCert_CERTREQINFO::EmailID,
    &TndCert_CERTREQINFO::Org,
    &TndCert_CERTREQINFO::OrgUnit,
    &TndCert_CERTREQINFO::Locality,
    &TndCert_CERTREQINFO::State,
    &TndCert_CERTREQINFO::Country,
    &TndCert_CERTREQINFO::ReqName,
    &TndCert_CERTREQINFO::SvrAdmn,
    &TndCert_CERTREQINFO::Phone,
};

#endif  // TNDCERT_CERTREQINFO_H
