// TndCert::MODULEINFO: the description of a PKCS#11 module.
#ifndef TNDCERT_MODULEINFO_H
#define TNDCERT_MODULEINFO_H

#include "orv_sequence.h"

struct TndCert_MODULEINFO_records {
    static constexpr OrvAllocRecord object{0, "TndCert_MODULEINFO*", __FILE__, __LINE__};
};

// Every member starts empty (null).
class TndCert_MODULEINFO : public orv::OrbAllocated<TndCert_MODULEINFO_records> {
public:
    CORBA::String_var ModuleName;
    CORBA::String_var CryptoKeyVersion;
    CORBA::String_var ManufacturerID;
    CORBA::String_var LibDesc;
    CORBA::String_var LibVersion;
    CORBA::String_var PKCS11Version;

    // The members in IDL order.
    static const orv::StringMember<TndCert_MODULEINFO> kMembers[6];

    // Writes every member as a string, in member order.
    void _marshal(OrvStream *stream) const { orv::write_string_members(stream, *this, kMembers); }
};

inline const orv::StringMember<TndCert_MODULEINFO> TndCert_MODULEINFO::kMembers[6] = {
    &TndCert_MODULEINFO::ModuleName,
    &TndCert_MODULEINFO::CryptoKeyVersion,
    &TndCert_MODULEINFO::ManufacturerID,
    &TndCert_MODULEINFO::LibDesc,
    &TndCert_MODULEINFO::LibVersion,
    &TndCert_MODULEINFO::PKCS11Version,
};

typedef orv::Var<TndCert_MODULEINFO> TndCert_MODULEINFO_var;
typedef orv::Out<TndCert_MODULEINFO> TndCert_MODULEINFO_out;

#endif  // TNDCERT_MODULEINFO_H
