// TndCert::TOKENINFO: the description of a token and its slot.
#ifndef TNDCERT_TOKENINFO_H
#define TNDCERT_TOKENINFO_H

#include "orv_sequence.h"

// Carries twelve texts about a token and its slot from an object in ORB memory to a stream. The
// inherited operator new raises CORBA::NO_MEMORY when the object cannot be allocated; once its
// members are filled, _marshal writes them in kMembers order with no count in front.
struct TndCert_TOKENINFO_records {
    static constexpr OrvAllocRecord object{0, "TndCert_TOKENINFO*", __FILE__, __LINE__};
};

// Every member starts empty (null).
class TndCert_TOKENINFO : public orv::OrbAllocated<TndCert_TOKENINFO_records> {
public:
    CORBA::String_var TokenName;
    CORBA::String_var SlotDesc;
    CORBA::String_var SlotMfr;
    CORBA::String_var SlotHwVer;
    CORBA::String_var SlotFwVer;
    CORBA::String_var Model;
    CORBA::String_var SerialNum;
    CORBA::String_var TokenMfr;
    CORBA::String_var TokenHwVer;
    CORBA::String_var TokenFwVer;
    CORBA::String_var LoginType;
    CORBA::String_var State;

    // The members in IDL order.
    static const orv::StringMember<TndCert_TOKENINFO> kMembers[12];

    // Writes every member as a string, in member order.
    void _marshal(OrvStream *stream) const { orv::write_string_members(stream, *this, kMembers); }
};

// A new member needs an entry here and a larger bound in both places; without the entry it would
// compile but never reach the stream.
inline const orv::StringMember<TndCert_TOKENINFO> TndCert_TOKENINFO::kMembers[12] = {
    &TndCert_TOKENINFO::TokenName,
    &TndCert_TOKENINFO::SlotDesc,
    &TndCert_TOKENINFO::SlotMfr,
    &TndCert_TOKENINFO::SlotHwVer,
    &TndCert_TOKENINFO::SlotFwVer,
    &TndCert_TOKENINFO::Model,
    &TndCert_TOKENINFO::SerialNum,
    &TndCert_TOKENINFO::TokenMfr,
    &TndCert_TOKENINFO::TokenHwVer,
    &TndCert_TOKENINFO::TokenFwVer,
    &TndCert_TOKENINFO::LoginType,
    &TndCert_TOKENINFO::State,
};

typedef orv::Var<TndCert_TOKENINFO> TndCert_TOKENINFO_var;
// Building one from a TndCert_TOKENINFO_var deletes what the holder held, so no pointer to the old
// object may be used afterwards.
typedef orv::Out<TndCert_TOKENINFO> TndCert_TOKENINFO_out;

#endif  // TNDCERT_TOKENINFO_H
