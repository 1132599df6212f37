// The methods that read certificates, digests and key descriptions out of
// the token, and plain base64.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcexport.h"
#include "tclookup.h"
#include "tcservant.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcholders.h"

#include <cstring>
#include <memory>

namespace {

using tcservant::hand_over;
using tcservant::start_empty;

using tcholders::EngineBytes;
using tcholders::EngineFree;

// A new BINARY holding a copy of count bytes.
TndCert_BINARY *binary_of(const unsigned char *bytes, uint32_t count) {
    // The constructor argument only reserves room; the length call is what makes the elements
    // exist. The holder frees the sequence if anything throws before _retn gives it to the caller.
    TndCert_BINARY_var binary = new TndCert_BINARY(count);
    binary->length(count);
    // With a count of 0 there is no element 0 to take the address of, and bytes may be null, so
    // the copy is skipped.
    if (count) std::memcpy(&(*binary.operator->())[0], bytes, count);
    return binary._retn();
}

}  // namespace

// The two results are written only after the engine succeeds; until then they hold 0 and the empty
// string, which is what a failed call returns.
CORBA::Boolean TndCertImpl::GetPrivateKeyInfo__1(CORBA::Long ref, const char *label, CORBA::Boolean &protected_flag,
                                                 CORBA::String_out description, CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    protected_flag = 0;
    start_empty(description);
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    char *text = nullptr;
    int32_t flag = 0;
    int32_t slot = 0;
    if (!tc_getPrivateKeyInfo(label, &text, &flag, &slot)) {
        // A text may have been set before the failure, so it is released here rather than handed
        // out.
        TNDCERT_FREE(text);
        err = slot;
        return 0;
    }
    hand_over(description, text);
    // Turns whatever nonzero value the engine gives into 1.
    protected_flag = flag ? 1 : 0;
    return 1;
}

CORBA::Boolean TndCertImpl::GetPrivateKeyInfo(CORBA::Long ref, const char *label, CORBA::String_out description,
                                              CORBA::Long &err) {
    // The caller did not ask for the flag, so it goes to a local and is dropped.
    CORBA::Boolean protected_flag = 0;
    return GetPrivateKeyInfo__1(ref, label, protected_flag, description, err);
}

CORBA::Boolean TndCertImpl::GetCert(CORBA::Long ref, const char *label, CORBA::Long format,
                                    TndCert_BINARY_out cert, CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    // Starts as an empty sequence so that each failure path has something to hand out; a null out
    // sequence is not allowed in CORBA.
    TndCert_BINARY_var out = new TndCert_BINARY;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        cert = out._retn();
        return 0;
    }
    unsigned char *raw = nullptr;
    uint32_t length = 0;
    int32_t slot = 0;
    const int result = tc_exportCertificate(label, format, &raw, &length, &slot);
    // Takes the buffer before the result is tested, so it is released on failure, on success and
    // when the copy below throws.
    EngineBytes bytes(raw);
    if (!result) {
        err = slot;
        cert = out._retn();
        return 0;
    }
    // Assigning the new sequence frees the empty one held until now.
    out = binary_of(bytes.get(), length);
    cert = out._retn();
    return 1;
}

CORBA::Boolean TndCertImpl::GetCertificateDigest(CORBA::Long ref, const char *label, CORBA::String_out text,
                                                 TndCert_BINARY_out digest, CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    start_empty(text);
    // The room is reserved but the length is still 0, so the failure paths hand out an empty
    // digest, not one of zero bytes.
    TndCert_BINARY_var out = new TndCert_BINARY(kTcDigestLength);
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        digest = out._retn();
        return 0;
    }
    // A fixed local buffer that the engine fills; unlike the base64 text, it needs no release.
    unsigned char bytes[kTcDigestLength];
    char *base64 = nullptr;
    int32_t slot = 0;
    if (!tc_getCertificateDigest(label, bytes, &base64, &slot)) {
        TNDCERT_FREE(base64);
        err = slot;
        digest = out._retn();
        return 0;
    }
    hand_over(text, base64);
    out = binary_of(bytes, kTcDigestLength);
    digest = out._retn();
    return 1;
}

// The inverse of GetCertificateDigest: text is the base64 form that method hands out. The label
// stays empty unless a certificate is found.
CORBA::Boolean TndCertImpl::GetCertificateByDigest(CORBA::Long ref, const char *text, CORBA::String_out label,
                                                   CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    start_empty(label);
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    char *found = nullptr;
    int32_t slot = 0;
    if (!tc_getCertificateLabelByDigest(text, &found, &slot)) {
        TNDCERT_FREE(found);
        err = slot;
        return 0;
    }
    hand_over(label, found);
    return 1;
}

// There is no token reference to check, so the error code can come only from the engine. The input
// is read in place from the sequence, without a copy.
CORBA::Boolean TndCertImpl::Base64Encode(const TndCert_BINARY &data, CORBA::String_out text, CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    start_empty(text);
    char *encoded = nullptr;
    int32_t slot = 0;
    if (!tc_base64Encode(data.get_buffer(), data.length(), &encoded, &slot)) {
        TNDCERT_FREE(encoded);
        err = slot;
        return 0;
    }
    hand_over(text, encoded);
    return 1;
}

// Follows the same ownership steps as GetCert: an empty sequence first, the engine's buffer in a
// holder, then a copy on success. Decoded data of length 0 succeeds with an empty sequence, so
// callers must go by the result and not by the length.
CORBA::Boolean TndCertImpl::Base64Decode(const char *text, TndCert_BINARY_out data, CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    TndCert_BINARY_var out = new TndCert_BINARY;
    unsigned char *raw = nullptr;
    uint32_t length = 0;
    int32_t slot = 0;
    const int result = tc_base64Decode(text, &raw, &length, &slot);
    EngineBytes bytes(raw);
    if (!result) {
        err = slot;
        data = out._retn();
        return 0;
    }
    out = binary_of(bytes.get(), length);
    data = out._retn();
    return 1;
}
