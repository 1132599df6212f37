// TndCertImpl: the servant of QelSecurity::TndCert.  It has no state; each
// method checks its arguments, calls the certificate-store engine and turns
// the outcome into a boolean result and an error code of tc_errorTable.
#ifndef TNDCERTIMPL_H
#define TNDCERTIMPL_H

#include "TndCert_BINARY.h"
#include "TndCert_NAMES.h"
#include "TndCert_RLXPROFILES.h"
#include "corba.h"

class TndCertImpl {
public:
    // The text of an error code; false with "Invalid Error Code" for a code
    // of 0 or less or above 1000.
    CORBA::Boolean GetErrMsg(CORBA::Long code, CORBA::String_out text);
    // The one module, "tndpkcs11".  Opens the log on its first call.
    CORBA::Boolean GetModules(TndCert_NAMES_out list, CORBA::Long &err);
    // The token of module "tndpkcs11": its blank-padded 32-character label.
    CORBA::Boolean GetTokens(const char *module_name, TndCert_NAMES_out list, CORBA::Long &err);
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
