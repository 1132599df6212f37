// The Entrust bridge: loading it, certificates from the CMS, chains verified
// by it.
#include "tcentrust.h"

#include "orv.h"
#include "tcerrors.h"
#include "tcinstall.h"
#include "tclog.h"
#include "tcmaint.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcverify.h"
#include "tcholders.h"

#include <cstring>
#include <memory>

// Connects the store to an optional CMS library through four looked-up function pointers held in
// this one process-wide record. Both public operations go through tc__loadEntrustCMS first, since
// the code after it calls the pointers without checking them. Enrolment makes a key and request,
// has the CMS certify it and installs the answer, deleting the key if that fails. Verification
// builds and checks the chain locally and asks the CMS only about a chain that passed. The record
// has no lock of its own, so callers must hold the engine lock.
TcEntrustCMS tc_entrustCMS = {0, nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

constexpr const char *kUnit = "tcpkcs11";

// Found by the ORB's loader in its own folders; the name is fixed.
constexpr char kBridgeLibrary[] = "liborventcms";
// Both public operations log this same text when the bridge is absent; the line number logged with
// it tells them apart.
constexpr char kBridgeUnavailable[] = "tc_generateAndSaveEntrustCert()";
constexpr char kVerificationFailed[] = "Entrust verification failed";
constexpr char kUnknownAsnError[] = "Unknown ASN error";

using tcholders::EngineFree;
using tcholders::EngineText;
using tcholders::OwnedBuffer;

// The bridge's error text, when it gave one, as a new zero-terminated text:
// at most its given length, up to a zero byte inside it.
char *copy_error_text(const ASNBuffer &text) {
    if (!text.data || text.length == 0) return nullptr;
    // The text need not end in a zero byte, so the search is bounded by the given length. With
    // length 8 and a zero at index 5, 5 bytes are copied into 6; without a zero, 8 are copied into
    // 9.
    const void *zero = std::memchr(text.data, 0, text.length);
    const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - text.data) : text.length;
    char *copy = static_cast<char *>(TNDCERT_MALLOC(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data, length);
    copy[length] = '\0';
    return copy;
}

// Keeps the latest error text the bridge gave.
void keep_error_text(EngineText &kept, const ASNBuffer &text) {
    // An empty text or a failed copy leaves the earlier one in place, so a message from getcontext
    // survives a later call that gives none.
    if (char *copy = copy_error_text(text)) kept.reset(copy);
}

// A context of the bridge, released when it goes.
class BridgeContext {
public:
    BridgeContext() = default;
    // A copy would release the same handle a second time.
    BridgeContext(const BridgeContext &) = delete;
    BridgeContext &operator=(const BridgeContext &) = delete;
    ~BridgeContext() {
        if (!open_) return;
        // The release's code is dropped here so that it cannot replace the error the caller is
        // about to report.
        int32_t scratch = TC_OK;
        (void)tc_entrustCMS.releasecontext(handle_, 0, &scratch);
    }
    // tndentcms_getcontext; the error text (if any) goes into kept.
    bool open(const char *context_text, EngineText &kept, int32_t *err) {
        OwnedBuffer text;
        const int ok = tc_entrustCMS.getcontext(context_text ? context_text : "", &handle_, text.cleared(), err);
        keep_error_text(kept, text.b);
        // Only an answer of exactly 1 counts as open and is released later. The text is kept
        // before this point, so a refused context still yields its message.
        open_ = ok == 1;
        return open_;
    }
    void *handle() const { return handle_; }

private:
    void *handle_ = nullptr;
    bool open_ = false;
};

// Returns 0 so that callers can pass the result straight on; line is theirs, so the log points at
// the operation that failed.
int bridge_unavailable(int line, int32_t *err) {
    *err = TC_E_ENTRUST_UNAVAILABLE;
    tndcert_log_message(kBridgeUnavailable, kUnit, line, TC_E_ENTRUST_UNAVAILABLE);
    return 0;
}

// Obtains the certificates for the request and installs them: 1, or 0 with
// the failing step's code.
int certify(const char *context, const char *first_request, const char *second_request, const char *request_text,
            EngineText &error_text, int32_t *err) {
    OwnedBuffer request;
    // Whatever code the decoder sets is replaced by 202, so the caller sees one code for a request
    // that does not decode.
    if (!tc__decodeBase64CertReqBuffer(request_text, static_cast<uint32_t>(std::strlen(request_text)), &request.b,
                                       err)) {
        *err = TC_E_BASE64_DECODE;
        tndcert_log_message("tc_generateAndSaveEntrustCert", kUnit, __LINE__, 0);
        return 0;
    }
    // Stays open until the function returns by whichever path, so the early returns below need no
    // release of their own.
    BridgeContext cms;
    if (!cms.open(context, error_text, err)) return 0;
    OwnedBuffer user_cert, ca_cert, text;
    const int answered =
        tc_entrustCMS.requestcert(cms.handle(), first_request ? first_request : "",
                                  second_request ? second_request : "", &request.b, user_cert.cleared(),
                                  ca_cert.cleared(), text.cleared(), err);
    // Done before the answer is tested, because a refusal's text is what the caller hands out.
    keep_error_text(error_text, text.b);
    if (answered != 1) return 0;

    char *raw_label = nullptr;
    const int installed =
        tc_installCertificate(TC_INSTALL_X509, user_cert.b.data, user_cert.b.length, nullptr, &raw_label, err);
    EngineText label(raw_label);
    // Without the user certificate the whole step fails and the caller deletes the key; past this
    // line the result is 1 whatever happens to the CA.
    if (!installed) return 0;
    // The CA may be on the token already; its installation decides nothing.
    if (ca_cert.b.data && ca_cert.b.length) {
        char *raw_ca_label = nullptr;
        int32_t scratch = TC_OK;
        (void)tc_installCertificate(TC_INSTALL_X509, ca_cert.b.data, ca_cert.b.length, nullptr, &raw_ca_label,
                                    &scratch);
        TNDCERT_FREE(raw_ca_label);
    }
    return 1;
}

}  // namespace

int tc__loadEntrustCMS(char ** /*text*/, int32_t *err) {
    TcEntrustCMS &cms = tc_entrustCMS;
    if (!cms.tried) {
        if (!cms.library) cms.library = OrvClient_LoadLibrary(kBridgeLibrary);
        if (cms.library) {
            cms.getcontext =
                reinterpret_cast<tndentcms_getcontext_fn>(OrvClient_FuncLookup(cms.library, "tndentcms_getcontext"));
            cms.requestcert = reinterpret_cast<tndentcms_requestcert_fn>(
                OrvClient_FuncLookup(cms.library, "tndentcms_requestcert"));
            cms.verifycert =
                reinterpret_cast<tndentcms_verifycert_fn>(OrvClient_FuncLookup(cms.library, "tndentcms_verifycert"));
            cms.releasecontext = reinterpret_cast<tndentcms_releasecontext_fn>(
                OrvClient_FuncLookup(cms.library, "tndentcms_releasecontext"));
            // A library without all four counts as absent; it stays loaded.
            if (!cms.getcontext || !cms.requestcert || !cms.verifycert || !cms.releasecontext) {
                // A null library makes the final test fail on this call and on later ones, and
                // clearing the pointers leaves no half-filled bridge.
                cms.library = nullptr;
                cms.getcontext = nullptr;
                cms.requestcert = nullptr;
                cms.verifycert = nullptr;
                cms.releasecontext = nullptr;
            }
        }
        // Set after a failure too, so a missing library is looked for once and later calls answer
        // from the library member alone.
        cms.tried = 1;
    }
    if (cms.library) return 1;
    *err = TC_E_ENTRUST_UNAVAILABLE;
    return 0;
}

int tc_generateAndSaveEntrustCert(const char *context, unsigned int key_bits, int sensitive, const char *label,
                                  const char *first_request, const char *second_request, const TcCertReqInfo *info,
                                  char **text, int32_t *err) {
    *text = nullptr;
    // Tested before the key pair is made, so an absent bridge leaves no new key to clean up.
    if (!tc__loadEntrustCMS(nullptr, err)) return bridge_unavailable(__LINE__, err);

    char *raw_request = nullptr;
    if (!tc_genKeyPairAndCertReq(key_bits, label, sensitive, info, &raw_request, err)) return 0;
    EngineText request(raw_request);

    EngineText error_text;
    if (certify(context, first_request, second_request, request.get(), error_text, err)) {
        *err = TC_OK;
        return 1;
    }
    // A request the CMS did not certify leaves no key behind.
    int32_t scratch = TC_OK;
    // The separate code keeps the error from certify in err; a failed deletion is only logged.
    if (!tc_deletePrivKey(label, &scratch)) tndcert_log_message("tc_deletePrivKey", kUnit, __LINE__, scratch);
    *text = error_text.release();
    return 0;
}

int tc_verifyEntrustCert(const char *context, const char *label, char **status, char ** /*other*/, int32_t *err) {
    *status = nullptr;
    if (!tc__loadEntrustCMS(nullptr, err)) return bridge_unavailable(__LINE__, err);
    if (!label) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_verifyEntrustCert", kUnit, __LINE__, 0);
        return 0;
    }
    if (!tc_initPKCSSession(err)) return 0;
    *err = TC_OK;  // a read-only session verifies like any other

    TcCertChain chain;
    // This starting value still gives a status text if building the chain fails without setting a
    // more exact one.
    int32_t local = TC_VERIFY_INTERNAL;
    if (!tc__getCertChain(chain.entries, &chain.count, kTcMaxChainDepth, label, nullptr, nullptr, nullptr, &local,
                          err)) {
        *status = tc__strdup(tc__getVerifyStatusText(local));
        return 0;
    }
    // The chain is verified only when the extension check passes, so local holds the first failure
    // and picks the status text.
    local = tc__checkCriticalExtensions(chain.entries, chain.count);
    if (local == TC_VERIFY_OK) local = tc__verifyCertChain(chain.entries, chain.count);
    if (local != TC_VERIFY_OK) {
        // The chain is not sound here: the CMS is not asked, and the
        // verification fails.
        *err = TC_E_VERIFY_CERT;
        *status = tc__strdup(tc__getVerifyStatusText(local));
        return 0;
    }

    // Declared outside the block so that the text outlives the context, which is released before
    // the status is chosen.
    EngineText error_text;
    int answered = 0;
    {
        BridgeContext cms;
        if (cms.open(context, error_text, err)) {
            // Root first, the certificate verified last.
            OwnedBuffer der[kTndEntCmsMaxChain];
            TndEntCmsCert list[kTndEntCmsMaxChain];
            // The index below runs down from count - 1: with 3 entries, entry 2 goes first and
            // entry 0 last. A chain above the limit loses the entries nearest the root, not the
            // certificate being verified.
            const int32_t count = chain.count < kTndEntCmsMaxChain ? chain.count : kTndEntCmsMaxChain;
            for (int32_t i = 0; i < count; ++i) {
                const int rc = ASNEncodeDER(chain.entries[count - 1 - i]->tree, &der[i].b);
                if (rc != 0) {
                    *err = TC_E_ASN_ENCODE;
                    tndcert_log_codec("tc_verifyEntrustCert", kUnit, __LINE__, rc);
                    *status = tc__strdup(kUnknownAsnError);
                    return 0;
                }
                // Holds only a pointer into der, so der must live until verifycert has returned.
                list[i] = {der[i].b.length, der[i].b.data};
            }
            OwnedBuffer text;
            answered = tc_entrustCMS.verifycert(cms.handle(), 0, list, count, text.cleared(), err);
            keep_error_text(error_text, text.b);
        }
    }
    // If the context did not open, answered is still 0 and the call ends in the failure status
    // below.
    if (answered == 1) {
        *err = TC_OK;
        *status = tc__strdup(tc__getVerifyStatusText(TC_VERIFY_OK));
        return 1;
    }
    *status = error_text ? error_text.release() : tc__strdup(kVerificationFailed);
    return 0;
}
