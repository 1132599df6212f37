// The methods of the test certificate authority.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcerrors.h"
#include "tcservant.h"
#include "tctestca.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcholders.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

using tcservant::outcome;

// Format bits a caller of GenerateCertSignedByTestCA must give: PEM text of
// one X.509 certificate.
constexpr CORBA::Long kPemCertificate = 3;

// The caller's password, copied and wiped when it goes.
class Password {
public:
    // False (nothing copied) for a password above kTndCertSecretBound octets.
    bool copy(const TndCert_BINARY &password) {
        // The size is compared while still unsigned. A length of 3000000000 would turn into
        // -1294967296 as a CORBA::Long, so the check must come before the cast below.
        const CORBA::ULong length = password.length();
        if (length > static_cast<CORBA::ULong>(kTndCertSecretBound)) return false;
        // Set before the octets are copied, so an object whose copy returned false must not be
        // used; the callers in this class return at once.
        length_ = static_cast<uint32_t>(length);
        return tndcert_copy_binary(password, static_cast<CORBA::Long>(length), bytes_, kTndCertSecretBound);
    }
    // Runs on every way out of a method that holds a Password, and clears the full array whatever
    // length was copied.
    ~Password() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
    const uint8_t *bytes() const { return bytes_; }
    uint32_t length() const { return length_; }

private:
    // Lives inside the object, so no separate heap block holds the secret. Pointers from bytes()
    // are valid only while the object lives.
    uint8_t bytes_[kTndCertSecretBound] = {};
    uint32_t length_ = 0;
};

using tcholders::EngineFree;

}  // namespace

// Sets the pattern for the test CA methods: check ref, copy the password into a Password, call the
// engine with its octets and length, and report through outcome.
CORBA::Boolean TndCertImpl::GenerateTestCA(CORBA::Long ref, const TndCert_BINARY &password, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    Password secret;
    if (!secret.copy(password)) return outcome(0, TC_E_INTERNAL, err);
    int32_t code = TC_OK;
    const int ok = tc_genTestCA(secret.bytes(), secret.length(), &code);
    return outcome(ok, code, err);
}

CORBA::Boolean TndCertImpl::GenerateCertSignedByTestCA(CORBA::Long ref, const TndCert_BINARY &password,
                                                       const char *request, CORBA::Long format, CORBA::Long months,
                                                       CORBA::Long usage, TndCert_BINARY_out cert,
                                                       CORBA::Long &err) {
    TcEngineLock lock;
    // The certificate is handed out in all cases, empty on failure.
    TndCert_BINARY_var out = new TndCert_BINARY;
    // Each return must go through finish, and only once, because _retn gives up ownership of the
    // sequence. out is captured by reference, so finish hands out whichever sequence out holds at
    // that moment.
    auto finish = [&](int ok, int32_t code) {
        cert = out._retn();
        return outcome(ok, code, err);
    };
    if (tndcert_token_ref_invalid(ref)) return finish(0, TC_E_TOKEN_REF);
    Password secret;
    if (!secret.copy(password)) return finish(0, TC_E_INTERNAL);
    // Both low bits must be set; further bits are allowed. Format 3 gives 3 and passes, 7 also
    // gives 3 and passes, while 1 gives 1 and 2 gives 2, and both end in TC_E_CERT_FORMAT.
    if ((format & kPemCertificate) != kPemCertificate) return finish(0, TC_E_CERT_FORMAT);

    unsigned char *raw = nullptr;
    uint32_t length = 0;
    int32_t code = TC_OK;
    // format goes to the engine unmasked, so bits above the tested two still reach it. usage is
    // first converted by tc_testCATypeByte.
    const int ok = tc_genCertTestCA(secret.bytes(), secret.length(), format, request, months,
                                    tc_testCATypeByte(usage), &raw, &length, 0, &code);
    // Takes over the engine's block before the result is tested, so a failure or an exception
    // frees it too.
    std::unique_ptr<unsigned char, EngineFree> bytes(raw);
    if (!ok) return finish(0, code);
    // Assigning to the _var releases the empty sequence made at the start. The constructor
    // argument only reserves room; the length has to be set before the copy.
    out = new TndCert_BINARY(length);
    out->length(length);
    if (length) std::memcpy(&out[0], bytes.get(), length);
    return finish(1, TC_OK);
}

// The form without a sensitive argument: it passes 0 for it and leaves all checks to the __1
// method. The lock is taken in both, so it is held twice for a while.
CORBA::Boolean TndCertImpl::GenerateAndSaveCertSignedByTestCA(CORBA::Long ref, const TndCert_BINARY &password,
                                                              const TndCert_CERTREQINFO &info, const char *label,
                                                              CORBA::Long key_size, CORBA::Long months,
                                                              CORBA::Long usage, CORBA::Long &err) {
    TcEngineLock lock;
    return GenerateAndSaveCertSignedByTestCA__1(ref, password, info, label, key_size, 0, months, usage, err);
}

// Makes the key and its certificate in one engine call and hands nothing back but the result and
// code. The result is stored under label rather than returned as octets.
CORBA::Boolean TndCertImpl::GenerateAndSaveCertSignedByTestCA__1(CORBA::Long ref, const TndCert_BINARY &password,
                                                                 const TndCert_CERTREQINFO &info, const char *label,
                                                                 CORBA::Long key_size, CORBA::Boolean sensitive,
                                                                 CORBA::Long months, CORBA::Long usage,
                                                                 CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    Password secret;
    if (!secret.copy(password)) return outcome(0, TC_E_INTERNAL, err);
    // Positional, so the order must follow the fields of TcCertReqInfo. The pointers belong to
    // info, which has to stay alive until the engine call returns.
    const TcCertReqInfo details = {
        info.CommonName.in(), info.UserID.in(),   info.EmailID.in(), info.Org.in(),     info.OrgUnit.in(),
        info.Locality.in(),   info.State.in(),    info.Country.in(), info.SvrAdmn.in(), info.Phone.in(),
    };
    int32_t code = TC_OK;
    // The key size passes through tcservant::modulus_bits, as it does for certificate requests.
    const int ok = tc_genAndSaveCertTestCA(secret.bytes(), secret.length(), label, tcservant::modulus_bits(key_size),
                                           sensitive ? 1 : 0, months, tc_testCATypeByte(usage), &details, &code);
    return outcome(ok, code, err);
}

// The password is required for removal as well and is copied and wiped in the same way as for
// creation.
CORBA::Boolean TndCertImpl::RemoveTestCA(CORBA::Long ref, const TndCert_BINARY &password, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) return outcome(0, TC_E_TOKEN_REF, err);
    Password secret;
    if (!secret.copy(password)) return outcome(0, TC_E_INTERNAL, err);
    int32_t code = TC_OK;
    const int ok = tc_delTestCA(secret.bytes(), secret.length(), &code);
    return outcome(ok, code, err);
}
