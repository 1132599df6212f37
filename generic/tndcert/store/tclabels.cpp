// Listings of certificate and private-key labels.
#include "tclabels.h"

#include "tcattribute.h"
#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tctrust.h"
#include "tcutil.h"
#include "tcholders.h"

#include <cstdint>
#include <memory>

namespace {

constexpr const char *kUnit = "tcpkcs11";

using tcholders::EngineFree;
struct StringListFree {
    void operator()(char **list) const { tc__freeStringList(list); }
};
template <class T>
using EngineArray = std::unique_ptr<T[], EngineFree>;
// A null-terminated label array under construction; entries past the last
// label stay null, so freeing it frees exactly the labels taken.
using LabelList = std::unique_ptr<char *[], StringListFree>;

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, void *value, CK_ULONG length) {
    return CK_ATTRIBUTE{type, value, length};
}

// Opens the session when none is open.  A read-only session lists like any
// other, so its code 44 is not kept.
bool open_session(int32_t *err) {
    if (!tc_initPKCSSession(err)) return false;
    *err = 0;
    if (!tc_functionList()) {
        *err = TC_E_PKCS11_INIT;
        return false;
    }
    return true;
}

void end_search(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session) {
    const CK_RV rv = functions->C_FindObjectsFinal(session);
    if (rv != CKR_OK) tndcert_log_pkcs11("C_FINDOBJECTSFINAL", kUnit, __LINE__, rv);
}

// Begins a search and counts its matches (the token's answer without a
// handle array).  False with error 114 and no search left open.
bool begin_search(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_ATTRIBUTE *templ,
                  CK_ULONG num_attributes, CK_ULONG *count, int32_t *err) {
    CK_RV rv = functions->C_FindObjectsInit(session, templ, num_attributes);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_FINDOBJECTSINIT", kUnit, __LINE__, rv);
        return false;
    }
    *count = 0;
    rv = functions->C_FindObjects(session, nullptr, 0, count);
    if (rv != CKR_OK) {
        end_search(functions, session);
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, rv);
        return false;
    }
    return true;
}

// The label array of count + 1 cleared entries, the handle array of count
// entries and the handles the search begun finds (*found); the search ends
// either way.  False with error 6 or 114.
bool fetch_handles(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_ULONG count, LabelList *labels,
                   EngineArray<CK_OBJECT_HANDLE> *handles, CK_ULONG *found, int32_t *err) {
    labels->reset(static_cast<char **>(TNDCERT_CALLOC(count + 1, sizeof(char *))));
    handles->reset(static_cast<CK_OBJECT_HANDLE *>(TNDCERT_CALLOC(count, sizeof(CK_OBJECT_HANDLE))));
    if (!*labels || !*handles) {
        end_search(functions, session);
        *err = TC_E_MEMORY;
        tndcert_log_message("TNDCERT_CALLOC", kUnit, __LINE__, 0);
        return false;
    }
    *found = 0;
    const CK_RV rv = functions->C_FindObjects(session, handles->get(), count, found);
    end_search(functions, session);
    if (rv != CKR_OK) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_FINDOBJECTS", kUnit, __LINE__, rv);
        return false;
    }
    return true;
}

// Hands out the labels taken: the array when it holds one, else null.
void hand_out(LabelList list, uint32_t taken, char ***labels, uint32_t *count) {
    *count = taken;
    *labels = taken ? list.release() : nullptr;
}

// The attributes read from each listed certificate, in this order.
enum CertAttribute { kLabel, kSubject, kIssuer, kId, kValue, kNumCertAttributes };

// The five attributes of one certificate in buffers sized from a first
// read, so no value is cut or overflows.  The label buffer holds one byte
// more, for the terminator.  kFailed with error 114 or 6.
TcPass read_cert_attributes(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE (&templ)[kNumCertAttributes],
                            EngineArray<uint8_t> (&buffers)[kNumCertAttributes], int32_t *err) {
    static const CK_ATTRIBUTE_TYPE kTypes[kNumCertAttributes] = {CKA_LABEL, CKA_SUBJECT, CKA_ISSUER, CKA_ID,
                                                                  CKA_VALUE};
    for (int i = 0; i < kNumCertAttributes; ++i) templ[i] = attribute(kTypes[i], nullptr, 0);
    CK_RV rv = functions->C_GetAttributeValue(session, object, templ, kNumCertAttributes);
    if (rv != CKR_OK) return tc_readFailed("KS_GETATTR", __LINE__, rv, err);
    for (int i = 0; i < kNumCertAttributes; ++i) {
        if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            *err = TC_E_PKCS11_SEARCH;
            tndcert_log_pkcs11("KS_GETATTR", kUnit, __LINE__, rv);
            return TcPass::kFailed;
        }
        buffers[i].reset(static_cast<uint8_t *>(TNDCERT_MALLOC(templ[i].ulValueLen + 1)));
        if (!buffers[i]) {
            *err = TC_E_MEMORY;
            tndcert_log_message("TNDCERT_MALLOC", kUnit, __LINE__, 0);
            return TcPass::kFailed;
        }
        templ[i].pValue = buffers[i].get();
    }
    rv = functions->C_GetAttributeValue(session, object, templ, kNumCertAttributes);
    if (rv != CKR_OK) return tc_readFailed("KS_GETATTR", __LINE__, rv, err);
    buffers[kLabel][templ[kLabel].ulValueLen] = '\0';
    return TcPass::kDone;
}

uint32_t length_of(const CK_ATTRIBUTE &a) {
    return a.ulValueLen > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(a.ulValueLen);
}

// Runs passes of a listing until one is not cut short by another process's
// change.  A listing that needs the user's login needs it from its first
// pass to the end of its last: another process's change of the PIN may end
// it at any call.  1, or 0 with the pass's error (114 when every pass was
// cut short, 26 for a login gone).
template <class OnePass>
int run_passes(bool needs_login, CK_SESSION_HANDLE session, char ***labels, uint32_t *count, OnePass &&one_pass,
               int32_t *err) {
    TNDCKIFolderLock hold;
    for (int pass = 1;; ++pass) {
        tc_holdFolderWhenOvertaken(pass, &hold);
        *err = 0;
        if (needs_login && !tc_isUSERLoggedIn(session)) {
            *err = TC_E_USER_LOGIN_REQUIRED;
            return 0;
        }
        const TcPass outcome = one_pass(pass);
        if (outcome == TcPass::kFailed) return 0;
        if (outcome == TcPass::kDone) {
            if (!needs_login || tc_isUSERLoggedIn(session)) return 1;
            tc__freeStringList(*labels);
            *labels = nullptr;
            *count = 0;
            *err = TC_E_USER_LOGIN_REQUIRED;
            return 0;
        }
        if (pass == kTcSearchPasses) {
            *err = TC_E_PKCS11_SEARCH;
            return 0;
        }
    }
}

// One pass of the certificate listing: the labels of the certificates of
// the kind that one search found.  The trusted CAs are those the trust list
// marks as it was at that search: it is loaded first, and the pass begins
// again when the token changed from its load to the end of the search.  A
// first pass also begins again as soon as the token changes under its
// reads, rather than read the rest of a token being changed: the next
// holds the folder's lock.
TcPass list_certificates_once(int kind, bool first_pass, CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                              char ***labels, uint32_t *count, int32_t *err) {
    const bool trusted_only = kind == TC_CERT_KIND_TRUSTED_CA;
    const uint64_t start_version = first_pass ? tc_tokenVersion() : 0;
    if (trusted_only && !tc__getTrustInfo(err)) return TcPass::kFailed;
    TcSearchTemplate templ(TcObjectKind::kX509Certificate);
    CK_ULONG max_count = 0;
    if (!begin_search(functions, session, templ.entries(), templ.count(), &max_count, err)) return TcPass::kFailed;
    if (max_count == 0) {
        end_search(functions, session);
        tndcert_log_result("returning on objcountmax", 0, 0);
        return TcPass::kDone;
    }
    tndcert_log_result("getcertlabels: check objcmax", static_cast<int>(max_count), static_cast<int32_t>(max_count));

    LabelList list;
    EngineArray<CK_OBJECT_HANDLE> handles;
    CK_ULONG found = 0;
    if (!fetch_handles(functions, session, max_count, &list, &handles, &found, err)) return TcPass::kFailed;
    if (trusted_only && !tc_trustInfoCurrent()) return TcPass::kAgain;
    if (found == 0) {
        tndcert_log_result("returning on objcount", 0, 0);
        return TcPass::kDone;
    }
    tndcert_log_result("getcertlabels: after getting objs", static_cast<int>(found), 0);
    if (found > max_count) found = max_count;

    uint32_t taken = 0;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE attrs[kNumCertAttributes];
        EngineArray<uint8_t> buffers[kNumCertAttributes];
        const TcPass read = read_cert_attributes(functions, session, handles[i], attrs, buffers, err);
        if (read != TcPass::kDone) return read;
        if (start_version != 0 && !tc_tokenStillAt(start_version)) return TcPass::kAgain;

        int32_t scratch = 0;
        const int cert_kind = tc_findcerttype(
            handles[i], buffers[kSubject].get(), length_of(attrs[kSubject]), buffers[kIssuer].get(),
            length_of(attrs[kIssuer]), buffers[kId].get(), length_of(attrs[kId]), buffers[kValue].get(),
            length_of(attrs[kValue]), &scratch);
        // A certificate of no kind is left out, unless memory ran out.
        if (cert_kind == 0 && scratch == TC_E_MEMORY) {
            *err = TC_E_MEMORY;
            return TcPass::kFailed;
        }
        bool take = cert_kind == kind;
        if (trusted_only && cert_kind == TC_CERT_KIND_CA) {
            int32_t trust = 0;
            if (!tc_loadedCertTrust(buffers[kValue].get(), length_of(attrs[kValue]), &trust, err))
                return TcPass::kFailed;
            take = trust == kTcTrusted;
        }
        if (take) list[taken++] = reinterpret_cast<char *>(buffers[kLabel].release());
    }
    tndcert_log_result("getcertlabels: check objcmax, realcount", static_cast<int>(max_count),
                       static_cast<int32_t>(taken));
    hand_out(std::move(list), taken, labels, count);
    return TcPass::kDone;
}

int list_certificates(int kind, char ***labels, uint32_t *count, int32_t *err) {
    if (!open_session(err)) return 0;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    return run_passes(
        kind == TC_CERT_KIND_TRUSTED_CA, session, labels, count,
        [&](int pass) { return list_certificates_once(kind, pass == 1, functions, session, labels, count, err); },
        err);
}

// The key's label as a new text, and whether a certificate carries its
// CKA_ID.  Both are read into buffers sized from a first read, so an
// identifier of any length is read whole.  kFailed with error 114 or 6.
TcPass read_key(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                EngineArray<char> *label, bool *has_cert, int32_t *err) {
    CK_ATTRIBUTE templ[] = {attribute(CKA_LABEL, nullptr, 0), attribute(CKA_ID, nullptr, 0)};
    CK_RV rv = functions->C_GetAttributeValue(session, key, templ, 2);
    if (rv != CKR_OK) return tc_readFailed("C_GETATTR", __LINE__, rv, err);
    if (templ[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || templ[1].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTR", kUnit, __LINE__, rv);
        return TcPass::kFailed;
    }
    const CK_ULONG label_len = templ[0].ulValueLen;
    const CK_ULONG id_len = templ[1].ulValueLen;
    if (id_len > UINT32_MAX) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTR", kUnit, __LINE__, rv);
        return TcPass::kFailed;
    }
    label->reset(static_cast<char *>(TNDCERT_MALLOC(label_len + 1)));
    EngineArray<uint8_t> id(static_cast<uint8_t *>(TNDCERT_MALLOC(id_len ? id_len : 1)));
    if (!*label || !id) {
        *err = TC_E_MEMORY;
        tndcert_log_message("TNDCERT_MALLOC", kUnit, __LINE__, 0);
        return TcPass::kFailed;
    }
    templ[0].pValue = label->get();
    templ[1].pValue = id.get();
    rv = functions->C_GetAttributeValue(session, key, templ, 2);
    if (rv != CKR_OK) return tc_readFailed("C_GETATTR", __LINE__, rv, err);
    if (templ[0].ulValueLen != label_len || templ[1].ulValueLen != id_len) {
        *err = TC_E_PKCS11_SEARCH;
        tndcert_log_pkcs11("C_GETATTR", kUnit, __LINE__, rv);
        return TcPass::kFailed;
    }
    (*label)[label_len] = '\0';

    // Only one certificate found by the identifier counts; none, several or
    // a failed search leave the key listed.
    const ASNBuffer key_id{static_cast<uint32_t>(id_len), id.get(), 0};
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    int32_t scratch = 0;
    *has_cert = tc__findObjectByKeyId(nullptr, &key_id, nullptr, nullptr, &cert, &scratch) == 1;
    return TcPass::kDone;
}

// One pass of the private-key listing: the labels of the keys that one
// search found and that have no certificate.
TcPass list_keys_once(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, char ***labels, uint32_t *count,
                      int32_t *err) {
    TcSearchTemplate templ(TcObjectKind::kRsaPrivateKey);
    CK_ULONG max_count = 0;
    if (!begin_search(functions, session, templ.entries(), templ.count(), &max_count, err)) return TcPass::kFailed;
    if (max_count == 0) {
        end_search(functions, session);
        return TcPass::kDone;
    }
    LabelList list;
    EngineArray<CK_OBJECT_HANDLE> handles;
    CK_ULONG found = 0;
    if (!fetch_handles(functions, session, max_count, &list, &handles, &found, err)) return TcPass::kFailed;
    tndcert_log_result("getprvkey: check objcnt, newobjcnt", static_cast<int>(max_count),
                       static_cast<int32_t>(found));
    if (found > max_count) found = max_count;

    uint32_t kept = 0;
    for (CK_ULONG i = 0; i < found; ++i) {
        EngineArray<char> label;
        bool has_cert = false;
        const TcPass read = read_key(functions, session, handles[i], &label, &has_cert, err);
        if (read != TcPass::kDone) return read;
        if (!has_cert) list[kept++] = label.release();
    }
    hand_out(std::move(list), kept, labels, count);
    return TcPass::kDone;
}

}  // namespace

int tc_getcertlabel(int kind, char ***labels, uint32_t *count, int32_t *err) {
    TcEngineLock lock;
    *labels = nullptr;
    *count = 0;
    *err = 0;
    const int result = list_certificates(kind, labels, count, err);
    tndcert_log_result("tc_getcertlabel", result, *err);
    return result;
}

int tc_getPrivKeyLabels(char ***labels, uint32_t *count, int32_t *err) {
    TcEngineLock lock;
    *labels = nullptr;
    *count = 0;
    *err = 0;
    if (!open_session(err)) return 0;
    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    return run_passes(
        true, session, labels, count, [&](int) { return list_keys_once(functions, session, labels, count, err); },
        err);
}
