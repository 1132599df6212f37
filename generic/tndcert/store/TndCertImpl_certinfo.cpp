// The methods that describe a certificate.
#include "TndCertImpl.h"

#include "tccertinfo.h"
#include "tcengine.h"
#include "tctoken.h"
#include "tcutil.h"

#include <iterator>

// Runs one straight path for success and failure. After a stale reference or an engine error the
// record's remaining null members become empty strings, so the caller gets a complete structure.
CORBA::Boolean TndCertImpl::GetCertInfo__1(CORBA::Long ref, const char *label, CORBA::Boolean &protected_flag,
                                           TndCert_CERTINFO_out info, CORBA::Long &err) {
    TcEngineLock lock;
    err = 0;
    protected_flag = 0;
    CORBA::Boolean result = 1;
    TndCert_CERTINFO_var out = new TndCert_CERTINFO;
    CertInfoRecord record{};
    int32_t slot = 0;
    int32_t flag = 0;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        result = 0;
    } else if (!tc_getCertInfo(label, nullptr, &record, &flag, &slot)) {
        // On failure the engine leaves its error code in slot.
        err = slot;
        result = 0;
    }
    protected_flag = flag ? 1 : 0;

    // Both tables are walked with one index, so they must also agree in order, which this length
    // check cannot see.
    static_assert(std::size(kCertInfoMembers) == std::size(TndCert_CERTINFO::kMembers), "29 members each");
    // Engine texts come from the ORB allocator: the holders take them as
    // they are, before anything here can fail.
    for (size_t i = 0; i < std::size(kCertInfoMembers); ++i) {
        char *&text = record.*kCertInfoMembers[i];
        if (text) (*out.operator->()).*TndCert_CERTINFO::kMembers[i] = text;
        // The holder owns the text now; clearing the record leaves a single owner.
        text = nullptr;
    }
    // CORBA strings may not be null, so members without a value get an allocated empty one.
    for (const auto member : TndCert_CERTINFO::kMembers) {
        CORBA::String_var &text = (*out.operator->()).*member;
        if (text.in()) continue;
        text = CORBA::string_dup("");
        if (!text.in()) throw CORBA::NO_MEMORY();
    }
    info = out._retn();
    return result;
}

CORBA::Boolean TndCertImpl::GetCertInfo(CORBA::Long ref, const char *label, TndCert_CERTINFO_out info,
                                        CORBA::Long &err) {
    // The flag is computed all the same and dropped here. The lock is taken in the called method.
    CORBA::Boolean protected_flag = 0;
    return GetCertInfo__1(ref, label, protected_flag, info, err);
}
