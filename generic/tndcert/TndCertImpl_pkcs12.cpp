// The PKCS#12 methods: import, export, the private-key sensitivity and the
// password-based suites offered.
#include "TndCertImpl.h"

#include "tcengine.h"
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
    // Copies the octets up to the first zero octet, so length_ matches what strlen would give:
    // octets 61 62 00 63 become "ab" with a length of 2. An empty sequence still gets a one-byte
    // buffer, so ok() is false only when the allocation fails.
    explicit PasswordText(const TndCert_BINARY &octets) {
        const CORBA::ULong n = octets.length();
        const CORBA::Octet *bytes = octets.get_buffer();
        size_t length = 0;
        while (length < n && bytes[length] != 0) ++length;
        text_ = static_cast<char *>(TNDCERT_MALLOC(length + 1));
        if (!text_) return;
        if (length) std::memcpy(text_, bytes, length);
        text_[length] = '\0';
        length_ = static_cast<uint32_t>(length);
    }
    ~PasswordText() {
        if (!text_) return;
        // Wipes before the free, through OPENSSL_cleanse because a compiler may drop a plain
        // memset on memory that is about to be freed.
        OPENSSL_cleanse(text_, length_);
        TNDCERT_FREE(text_);
    }
    PasswordText(const PasswordText &) = delete;
    PasswordText &operator=(const PasswordText &) = delete;

    bool ok() const { return text_ != nullptr; }
    const char *text() const { return text_; }
    uint32_t length() const { return length_; }

private:
    char *text_ = nullptr;
    uint32_t length_ = 0;
};

}  // namespace

CORBA::Boolean TndCertImpl::ImportPKCS12CertAndKey(CORBA::Long ref, const TndCert_BINARY &pfx,
                                                   CORBA::Boolean exportable, CORBA::Boolean flag,
                                                   const TndCert_BINARY &integrity_password,
                                                   const TndCert_BINARY &privacy_password,
                                                   TndCert_LABELS_out labels, CORBA::Long &err) {
    // Declared first so that it is destroyed last: the password texts and the engine's label array
    // are released while the lock is still held.
    TcEngineLock lock;
    TndCert_LABELS_var sequence = new TndCert_LABELS;
    // Hands over an empty sequence before any check, so the early returns leave labels pointing at
    // a valid object.
    labels = sequence._retn();
    if (tndcert_token_ref_invalid(ref)) {
        err = 1;
        return 0;
    }
    PasswordText integrity(integrity_password);
    PasswordText privacy(privacy_password);
    if (!integrity.ok() || !privacy.ok()) return 0;

    char **raw = nullptr;
    uint32_t count = 0;
    int32_t slot = 0;
    // The argument after the two passwords is the inverse of exportable: true passes 0 and false
    // passes 1.
    const int ok = tc_importPKCS12CertAndKey(pfx.get_buffer(), pfx.length(), flag ? 1 : 0, integrity.text(),
                                             integrity.length(), privacy.text(), privacy.length(),
                                             exportable ? 0 : 1, &raw, &count, &slot);
    // Frees each string and then the array on every way out from here, including the throw below.
    // A null array is skipped.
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
    out.length(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The sequence frees its strings with the CORBA allocator, so it needs its own copies and
        // cannot adopt the engine's.
        out[i] = CORBA::string_dup(raw[i]);
        if (!out[i]) throw CORBA::NO_MEMORY();
    }
    err = 0;
    return 1;
}
