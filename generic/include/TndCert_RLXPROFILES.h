// TndCert::RLXPROFILES: a sequence of TndCert::RLXPROFILE texts (security-layer profile names).
#ifndef TNDCERT_RLXPROFILES_H
#define TNDCERT_RLXPROFILES_H

#include "orv_sequence.h"

// Gives a growable list of owned texts in ORB memory, written as a count followed by the strings.
struct TndCert_RLXPROFILES_records {
    static constexpr OrvAllocRecord object{0, "TndCert_RLXPROFILES*", __FILE__, __LINE__};
    static constexpr OrvAllocRecord buffer{0, "CORBA_Char**", __FILE__, __LINE__};
};

// Elements are bare char pointers: assigning one does not free the text it replaces.
class TndCert_RLXPROFILES : public orv::TextSequence<TndCert_RLXPROFILES_records> {};

typedef orv::SequenceVar<TndCert_RLXPROFILES> TndCert_RLXPROFILES_var;
typedef orv::Out<TndCert_RLXPROFILES> TndCert_RLXPROFILES_out;

#endif  // TNDCERT_RLXPROFILES_H
