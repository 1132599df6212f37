// The PKCS#12 methods: import, export, the private-key sensitivity and the
// password-based suites offered.
#include "TndCertImpl.h"

#include "tcengine.h"
#include "tcerrors.h"
#include "tcp12export.h"
#include "tcp12import.h"
#include "tctoken.h"
#include "tcutil.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace {

// A password's octets as a zero-terminated text in engine memory, cut at
// a zero octet, wiped and freed when it goes.
class PasswordText {
public:
    // Measures up to the first zero octet or the end of the sequence, then allocates one octet
    // more for the terminator. The octets a, b, 0, c give length 2 and a block of 3. If the
    // allocation fails, text_ stays null and length_ stays 0.
    explicit PasswordText(const TndCert_BINARY &octets) {
        const CORBA::ULong n = octets.length();
        const CORBA::Octet *bytes = octets.get_buffer();
        size_t length = 0;
        while (length < n && bytes[length] != 0) ++length;
        text_ = static_cast<char *>(TNDCERT_MALLOC(length + 1));
        if (!text_) return;
        // An empty password skips the copy, as the sequence's buffer may then be null.
        if (length) std::memcpy(text_, bytes, length);
        text_[length] = '\0';
        length_ = static_cast<uint32_t>(length);
    }
    // The wipe must come before the free, while the block is still owned.
    ~PasswordText() {
        if (!text_) return;
        OPENSSL_cleanse(text_, length_);
        TNDCERT_FREE(text_);
    }
    // A copy would share text_, and both objects would then wipe and free the same block.
    PasswordText(const PasswordText &) = delete;
    PasswordText &operator=(const PasswordText &) = delete;

    // Tells whether the constructor got its memory; an empty password still counts as ok. Check it
    // before using text().
    bool ok() const { return text_ != nullptr; }
    const char *text() const { return text_; }
    uint32_t length() const { return length_; }

private:
    char *text_ = nullptr;
    // Counts the octets before the terminator, which is also the length given to the engine.
    uint32_t length_ = 0;
};

}  // namespace

CORBA::Boolean TndCertImpl::ImportPKCS12CertAndKey(CORBA::Long ref, const TndCert_BINARY &pfx,
                                                   CORBA::Boolean exportable, CORBA::Boolean flag,
                                                   const TndCert_BINARY &integrity_password,
                                                   const TndCert_BINARY &privacy_password,
                                                   TndCert_LABELS_out labels, CORBA::Long &err) {
    TcEngineLock lock;
    TndCert_LABELS_var sequence = new TndCert_LABELS;
    // The empty sequence is handed out before any check, so later returns need not touch labels;
    // success fills it in place through labels.ptr().
    labels = sequence._retn();
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    PasswordText integrity(integrity_password);
    PasswordText privacy(privacy_password);
    if (!integrity.ok() || !privacy.ok()) return 0;

    char **raw = nullptr;
    uint32_t count = 0;
    int32_t slot = 0;
    // exportable goes in inverted as the argument after the passwords: 1 becomes 0 and 0 becomes
    // 1.
    const int ok = tc_importPKCS12CertAndKey(pfx.get_buffer(), pfx.length(), flag ? 1 : 0, integrity.text(),
                                             integrity.length(), privacy.text(), privacy.length(),
                                             exportable ? 0 : 1, &raw, &count, &slot);
    // Built straight after the engine call, so the labels are released on failure, on success and
    // when a copy throws. The strings go first, then the array that holds them; a null array needs
    // nothing.
    struct LabelsFree {
        char **labels;
        uint32_t count;
        ~LabelsFree() {
            if (!labels) return;
            for (uint32_t i = 0; i < count; ++i) TNDCERT_FREE(labels[i]);
            TNDCERT_FREE(labels);
        }
    } release{raw, count};
    if (!ok) {
        err = slot;
        return 0;
    }
    TndCert_LABELS &out = *labels.ptr();
    // The sequence must be sized before its elements are assigned. Each element then owns its own
    // CORBA copy, independent of the engine strings freed at return.
    out.length(count);
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = CORBA::string_dup(raw[i]);
        if (!out[i]) throw CORBA::NO_MEMORY();
    }
    err = TC_OK;
    return 1;
}

// Hands out an empty sequence at first, as the import does, and fills it only once the engine has
// produced the PFX.
CORBA::Boolean TndCertImpl::ExportPKCS12CertAndKey(CORBA::Long ref, CORBA::Boolean separate_passwords,
                                                   const TndCert_BINARY &integrity_password,
                                                   const TndCert_BINARY &privacy_password, const char *label,
                                                   CORBA::Boolean include_key, CORBA::Boolean include_chain,
                                                   CORBA::Long key_algorithm, CORBA::Long cert_algorithm,
                                                   CORBA::Long enc_iterations, CORBA::Long mac_iterations,
                                                   TndCert_BINARY_out pfx, CORBA::Long &err) {
    TcEngineLock lock;
    TndCert_BINARY_var out = new TndCert_BINARY;
    pfx = out._retn();
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    // The interface's algorithm codes are translated into the engine's suites, separately for the
    // key and the certificates.
    const uint32_t key_suite = tndcert_pbe_alg_map(key_algorithm);
    const uint32_t cert_suite = tndcert_pbe_alg_map(cert_algorithm);
    PasswordText integrity(integrity_password);
    PasswordText privacy(privacy_password);
    if (!integrity.ok() || !privacy.ok()) return 0;

    uint8_t *raw = nullptr;
    uint32_t length = 0;
    int32_t slot = 0;
    // The engine takes the MAC iterations before the encryption iterations, the reverse of this
    // method's parameters. Both are plain integers, so a swap would compile.
    const int ok = tc_exportPKCS12CertAndKey(label, include_key ? 1 : 0, include_chain ? 1 : 0, key_suite, cert_suite,
                                             mac_iterations, enc_iterations, separate_passwords ? 1 : 0,
                                             integrity.text(), integrity.length(), privacy.text(), privacy.length(),
                                             &raw, &length, &slot);
    // Frees the engine's block on every path below; unique_ptr does not call the deleter for a
    // null pointer.
    std::unique_ptr<uint8_t, void (*)(void *)> bytes(raw, TNDCERT_FREE);
    if (!ok) {
        err = slot;
        return 0;
    }
    TndCert_BINARY &binary = *pfx.ptr();
    binary.length(length);
    // Guarded because indexing element 0 of an empty sequence is not valid.
    if (length) std::memcpy(&binary[0], bytes.get(), length);
    err = TC_OK;
    return 1;
}

CORBA::Boolean TndCertImpl::SetPrivateKeySensitivity(CORBA::Long ref, const char *label, CORBA::Long &err) {
    TcEngineLock lock;
    if (tndcert_token_ref_invalid(ref)) {
        err = TC_E_TOKEN_REF;
        return 0;
    }
    int32_t slot = 0;
    const int ok = tc_setPrivateKeySensitivity(label, &slot);
    // The engine's code is passed on whatever the result, and only a result of exactly 1 counts as
    // success.
    err = slot;
    return ok == 1 ? 1 : 0;
}

// Needs no engine lock or token check, as it makes no engine call and reads only the
// tc_pbeAlgorithms table. ref is ignored.
CORBA::Boolean TndCertImpl::GetAvailablePbeAlgorithms(CORBA::Long /*ref*/, TndCert_PBEALGOS_out algorithms,
                                                      CORBA::Long &err) {
    TndCert_PBEALGOS_var list = new TndCert_PBEALGOS;
    // Derived from the array itself, so a new table entry is listed without a change here.
    // tc_pbeAlgorithms must stay an array, not a pointer.
    const CORBA::ULong count = sizeof tc_pbeAlgorithms / sizeof tc_pbeAlgorithms[0];
    list->length(count);
    for (CORBA::ULong i = 0; i < count; ++i) list[i] = tc_pbeAlgorithms[i].code;
    algorithms = list._retn();
    err = TC_OK;
    return 1;
}
