// The test certificate authority: making it, signing requests with it,
// issuing into the token and removing it.
#include "tctestca.h"

#include "base64.h"
#include "oid.h"
#include "pkcs.h"
#include "tcerrors.h"
#include "tcinstall.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcrlx.h"
#include "tctoken.h"
#include "tctrust.h"
#include "tcutil.h"
#include "x509.h"
#include "tcholders.h"
#include "tndpkcs11_module.h"

#include <openssl/crypto.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr const char *kUnit = "tcpkcs11";

// Format bits of tc_genCertTestCA.
enum : int32_t { kFormatPem = 1, kFormatX509 = 2 };

const char kBeginCertificate[] = "\n-----BEGIN CERTIFICATE-----\n";
const char kEndCertificate[] = "-----END CERTIFICATE-----\n";
// Room for the armour lines beside the base64 text.
constexpr size_t kCertificateTextSlack = 512;

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::EngineText;
using tcholders::Node;
using tcholders::NodeFree;
using tcholders::OwnedBuffer;

struct KeyObjectFree {
    void operator()(B_KeyObject *key) const { B_DestroyKeyObject(&key); }
};
using KeyObject = std::unique_ptr<B_KeyObject, KeyObjectFree>;

// The CA's private key as DER, held in engine memory and wiped when it goes.
struct KeyDer {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    KeyDer() = default;
    KeyDer(const KeyDer &) = delete;
    KeyDer &operator=(const KeyDer &) = delete;
    ~KeyDer() {
        if (data) OPENSSL_cleanse(data, length);
        TNDCERT_FREE(data);
    }
};

int codec_failure(int32_t code, int line, int rc, int32_t *err) {
    *err = code;
    tndcert_log_codec("tcGenCertTestCA", kUnit, line, rc);
    return 0;
}

int toolkit_failure(const char *call, int line, int status, int32_t *err) {
    *err = TC_E_TOOLKIT;
    tndcert_log_toolkit(call, kUnit, line, static_cast<unsigned int>(status));
    return 0;
}

// The certificate as the caller asked for it: PEM text with format bit 1,
// else the DER.
int certificate_output(int32_t format, const ASNBuffer &der, unsigned char **data, uint32_t *data_len,
                       int32_t *err) {
    auto no_memory = [err](int line) {
        *err = TC_E_MEMORY;
        tndcert_log_message("tc_genCertTestCA:memory alloc failed", kUnit, line, 0);
        return 0;
    };
    if (!(format & kFormatPem)) {
        EngineBytes copy(static_cast<uint8_t *>(TNDCERT_MALLOC(der.length)));
        if (!copy) return no_memory(__LINE__);
        std::memcpy(copy.get(), der.data, der.length);
        *data = copy.release();
        *data_len = der.length;
        return 1;
    }
    OwnedBuffer base64;
    const int rc = EncodeBase64Buffer(&der, &base64.b);
    if (rc != 0) return codec_failure(TC_E_BASE64_ENCODE, __LINE__, rc, err);
    const size_t capacity = static_cast<size_t>(base64.b.length) + kCertificateTextSlack;
    EngineText block(static_cast<char *>(TNDCERT_MALLOC(capacity)));
    if (!block) return no_memory(__LINE__);
    char *out = block.get();
    std::memcpy(out, kBeginCertificate, sizeof kBeginCertificate - 1);
    out += sizeof kBeginCertificate - 1;
    std::memcpy(out, base64.b.data, base64.b.length);
    out += base64.b.length;
    std::memcpy(out, kEndCertificate, sizeof kEndCertificate);  // with its terminating zero
    *data_len = static_cast<uint32_t>(out - block.get()) + sizeof kEndCertificate - 1;
    *data = reinterpret_cast<unsigned char *>(block.release());
    return 1;
}

}  // namespace

uint8_t tc_testCATypeByte(int32_t usage) {
    uint8_t type = 0;
    if (usage & 1) type |= TC_NS_SSL_CLIENT;
    if (usage & 2) type |= TC_NS_SSL_SERVER;
    return type;
}

namespace {

// The signature of tc_genCertTestCA, in the caller's change of the token:
// the look at the CA's key copy, and the serial written back into it.
int sign_with_test_ca(const uint8_t *password, uint32_t password_len, int32_t format, const char *text,
                      int32_t months, uint8_t ns_type, unsigned char **data, uint32_t *data_len, int self_signed,
                      int32_t *err) {
    if (format == 0) format = kFormatPem | kFormatX509;
    if (!(format & kFormatX509)) {
        *err = TC_E_CERT_FORMAT;
        tndcert_log_message("generate cert signed by Test CA :unsuppported cert. format", kUnit, __LINE__, 0);
        return 0;
    }

    CK_OBJECT_HANDLE key_copy = CK_INVALID_HANDLE;
    KeyDer ca_der;
    uint32_t serial = 0;
    if (!tc__verifyTestCAPrivKey(kTcTestCALabel, password, password_len, &key_copy, &ca_der.data, &ca_der.length,
                                 &serial, err)) {
        *err = TC_E_TEST_CA_ABSENT;
        tndcert_log_message("tc_genCert", kUnit, __LINE__, 0);
        return 0;
    }

    B_KEY_OBJ raw_key = nullptr;
    int status = B_CreateKeyObject(&raw_key);
    KeyObject ca_key(raw_key);
    if (status != 0) return toolkit_failure("tcGenCertTestCA", __LINE__, status, err);
    const ITEM ca_item = {ca_der.data, ca_der.length};
    status = B_SetKeyInfo(ca_key.get(), KeyInfoRSAPrivateBER, &ca_item);
    if (status != 0) return toolkit_failure("tcGenCertTestCA", __LINE__, status, err);

    OwnedBuffer request_der;
    const char *request_text = text ? text : "";
    if (!tc__decodeBase64CertReqBuffer(request_text, static_cast<uint32_t>(std::strlen(request_text)),
                                       &request_der.b, err)) {
        *err = TC_E_BASE64_DECODE;
        tndcert_log_message("tcGenCertTestCA", kUnit, __LINE__, 0);
        return 0;
    }
    ASNNode *raw = nullptr;
    int rc = ASNNewNode(&raw);
    Node request(raw);
    if (rc != 0) return codec_failure(TC_E_ASN_ALLOC, __LINE__, rc, err);
    rc = ASNDecodeBER(request_der.b, request.get());
    if (rc != 0) return codec_failure(TC_E_PARSE_REQUEST, __LINE__, rc, err);
    const ASNNode *request_info = ASNGetChild(request.get(), 1);
    const ASNNode *subject = ASNGetChild(request_info, 2);
    const ASNNode *spki = ASNGetChild(request_info, 3);

    uint32_t key_algorithm = 0;
    rc = ASNGetOID(ASNGetChild(ASNGetChild(spki, 1), 1), &key_algorithm);
    if (rc != 0) return codec_failure(TC_E_ASN_DECODE, __LINE__, rc, err);
    if (key_algorithm != kOidRsaEncryption) return codec_failure(TC_E_SIGN_ALGORITHM, __LINE__, 0, err);
    raw_key = nullptr;
    status = B_CreateKeyObject(&raw_key);
    KeyObject request_key(raw_key);
    if (status != 0) return toolkit_failure("tcGenCertTestCA", __LINE__, status, err);
    rc = X509DecodePublicKey(ASNGetChild(spki, 2), request_key.get());
    if (rc != 0) return codec_failure(TC_E_ASN_DECODE, __LINE__, rc, err);
    rc = X509VerifySignature(request.get(), request_key.get());
    if (rc != 0) return codec_failure(TC_E_BAD_REQUEST, __LINE__, rc, err);

    raw = nullptr;
    rc = ASNNewNode(&raw);
    Node tbs(raw);
    if (rc != 0) return codec_failure(TC_E_ASN_ALLOC, __LINE__, rc, err);
    if (!tc_genCert(tbs.get(), subject, spki, request_key.get(), months, ns_type, &serial, self_signed, err))
        return 0;

    raw = nullptr;
    rc = ASNNewNode(&raw);
    Node certificate(raw);
    if (rc != 0) return codec_failure(TC_E_ASN_ALLOC, __LINE__, rc, err);
    rc = X509SignObject(tbs.get(), ca_key.get(), certificate.get());
    if (rc != 0) return codec_failure(TC_E_SIGN_CERT, __LINE__, rc, err);
    OwnedBuffer der;
    rc = ASNEncodeDER(certificate.get(), &der.b);
    if (rc != 0) return codec_failure(TC_E_ASN_ENCODE, __LINE__, rc, err);

    unsigned char *raw_out = nullptr;
    uint32_t out_len = 0;
    if (!certificate_output(format, der.b, &raw_out, &out_len, err)) return 0;
    EngineBytes out(raw_out);
    // The new serial is written back last, the only change: when it fails,
    // no certificate carrying it is handed out.
    if (!tc__saveTestCAPrivKey(kTcTestCALabel, key_copy, ca_der.data, ca_der.length, serial, password,
                               password_len, nullptr, err))
        return 0;
    *data = out.release();
    *data_len = out_len;
    tndcert_log_result("tc_genTestCA", 1, *err);
    return 1;
}

// Runs change on a read-write USER session (26, 44) as one change of the
// token (tc_inOneChange): the look and every change after it, committed
// once, with no other process's change in between.
int held_change(const std::function<int()> &change, int32_t *err) {
    *err = TC_OK;
    if (!tc_openWritableUserSession(err)) return 0;
    return tc_inOneChange(change, err);
}

}  // namespace

int tc_genCertTestCA(const uint8_t *password, uint32_t password_len, int32_t format, const char *text,
                     int32_t months, uint8_t ns_type, unsigned char **data, uint32_t *data_len, int self_signed,
                     int32_t *err) {
    *data = nullptr;
    *data_len = 0;
    // Signers in several processes at once each take a serial of their own.
    const int ret = held_change(
        [&] {
            TNDCERT_FREE(*data);
            *data = nullptr;
            *data_len = 0;
            return sign_with_test_ca(password, password_len, format, text, months, ns_type, data, data_len,
                                     self_signed, err);
        },
        err);
    if (!ret) {
        TNDCERT_FREE(*data);
        *data = nullptr;
        *data_len = 0;
    }
    return ret;
}

namespace {

// The look for a CA and the making of one, in the caller's change of the
// token: the key pair, its key copy, its self-signed certificate installed
// under the CA's label with a trust entry, then trusted.
int make_test_ca(const uint8_t *password, uint32_t password_len, int32_t *err) {
    CK_OBJECT_HANDLE existing = CK_INVALID_HANDLE;
    int32_t probe = 0;
    if (tc_getCertByLabel(kTcTestCALabel, &existing, &probe)) {
        *err = TC_E_TEST_CA_PRESENT;
        tndcert_log_message("tc_genTestCA", kUnit, __LINE__, 0);
        return 0;
    }
    // A key copy left without its certificate is the CA too: a second copy
    // would never be read, since the reads take the first one.
    probe = TC_OK;
    if (tc_findTestCAPrivKey(kTcTestCALabel, &existing, &probe) || probe != TC_E_LABEL) {
        *err = probe == TC_E_PKCS11_SEARCH ? probe : TC_E_TEST_CA_PRESENT;
        tndcert_log_message("tc_genTestCA", kUnit, __LINE__, 0);
        return 0;
    }
    int32_t bits = 0;
    if (!tc_getMaxRSAKeySize(&bits) || bits <= 0) {
        *err = TC_E_INTERNAL;
        tndcert_log_message("tc_genTestCA", kUnit, __LINE__, 0);
        return 0;
    }

    B_KEY_OBJ raw_public = nullptr, raw_private = nullptr;
    if (!tc_generateRSAKeyPair(static_cast<unsigned int>(bits), 1, kTcTestCALabel, &raw_public, &raw_private, 0,
                               err))
        return 0;
    KeyObject public_key(raw_public), private_key(raw_private);

    void *info = nullptr;
    int status = B_GetKeyInfo(&info, private_key.get(), KeyInfoRSAPrivateBER);
    const ITEM *key_item = static_cast<const ITEM *>(info);
    if (status != 0 || !key_item || !key_item->data) return toolkit_failure("B_GetKeyInfo", __LINE__, status, err);

    CK_OBJECT_HANDLE key_copy = CK_INVALID_HANDLE;
    if (!tc__saveTestCAPrivKey(kTcTestCALabel, CK_INVALID_HANDLE, key_item->data, key_item->len, 0, password,
                               password_len, &key_copy, err))
        return 0;

    TcInstalledCert installed;
    auto made = [&]() -> int {
        KeyDer read_back;
        uint32_t serial = 1;
        if (!tc__verifyTestCAPrivKey(kTcTestCALabel, password, password_len, nullptr, &read_back.data,
                                     &read_back.length, &serial, err) ||
            read_back.length != key_item->len || std::memcmp(read_back.data, key_item->data, read_back.length) != 0 ||
            serial != 0) {
            *err = TC_E_TEST_CA_ABSENT;
            tndcert_log_message("tc_genCert", kUnit, __LINE__, 0);
            return 0;
        }

        TcCertReqInfo details = {};
        details.CommonName = kTcTestCACommonName;
        details.Org = kTcTestCAOrg;
        details.Locality = kTcTestCALocality;
        char *raw_request = nullptr;
        if (!tc__genCertRequest(public_key.get(), private_key.get(), &details, &raw_request, err)) return 0;
        EngineText request(raw_request);

        unsigned char *raw_cert = nullptr;
        uint32_t cert_len = 0;
        if (!tc_genCertTestCA(password, password_len, kFormatX509, request.get(), 0, 0, &raw_cert, &cert_len, 1,
                              err))
            return 0;
        EngineBytes cert(raw_cert);

        // Installed under the CA's label at once: no rename after it to
        // fail between the two.
        char *raw_label = nullptr;
        const int done = tc_installCertificate(TC_INSTALL_X509, cert.get(), cert_len, kTcTestCALabel, &raw_label,
                                               &installed, err);
        EngineText label(raw_label);
        if (!done || !label) {
            if (*err == TC_OK) *err = TC_E_INSTALL_CA_CERT;
            return 0;
        }
        if (std::strcmp(label.get(), kTcTestCALabel) != 0) {
            // The label is a private key's: the CA cannot carry it.
            *err = TC_E_LABEL_NOT_UNIQUE;
            tndcert_log_pkcs11("tc_getPrivKeyByLabel", kUnit, __LINE__, 0);
            return 0;
        }
        if (!tc_modifyCATrustInfo(kTcTestCALabel, kTcTrusted, err)) return 0;
        return 1;
    };
    return made();
}

}  // namespace

int tc_genTestCA(const uint8_t *password, uint32_t password_len, int32_t *err) {
    // One test CA, however many processes make it at once.
    const int ret = held_change([&] { return make_test_ca(password, password_len, err); }, err);
    if (ret) *err = TC_OK;
    tndcert_log_result("tc_genTestCA", ret, *err);
    return ret;
}

namespace {

// Issuing a certificate into the token, in the caller's change of the
// token: the key pair, the serial the signature takes, and the certificate.
int issue_into_token(const uint8_t *password, uint32_t password_len, const char *label, unsigned int key_bits,
                     int sensitive, int32_t months, uint8_t ns_type, const TcCertReqInfo *info, int32_t *err) {
    char *raw_request = nullptr;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    if (!tc_genKeyPairAndCertReq(key_bits, label, sensitive, info, &raw_request, &key, err)) return 0;
    EngineText request(raw_request);

    TcInstalledCert installed;
    auto issued = [&]() -> int {
        unsigned char *raw_cert = nullptr;
        uint32_t cert_len = 0;
        if (!tc_genCertTestCA(password, password_len, kFormatX509, request.get(), months, ns_type, &raw_cert,
                              &cert_len, 0, err))
            return 0;
        EngineBytes cert(raw_cert);
        char *raw_label = nullptr;
        const int done =
            tc_installCertificate(TC_INSTALL_X509, cert.get(), cert_len, nullptr, &raw_label, &installed, err);
        EngineText installed_label(raw_label);
        if (!done) return 0;
        if (!installed_label || std::strcmp(installed_label.get(), label) != 0) {
            *err = TC_E_INTERNAL;
            tndcert_log_message("labels dont match", kUnit, __LINE__, 0);
            return 0;
        }
        return 1;
    };
    return issued();
}

}  // namespace

int tc_genAndSaveCertTestCA(const uint8_t *password, uint32_t password_len, const char *label, unsigned int key_bits,
                            int sensitive, int32_t months, uint8_t ns_type, const TcCertReqInfo *info,
                            int32_t *err) {
    return held_change(
        [&] { return issue_into_token(password, password_len, label, key_bits, sensitive, months, ns_type, info, err); },
        err);
}

namespace {

// The removal, in the caller's change of the token: the CA's trust entry,
// its key copy and its certificate.  A certificate left without its key
// copy (by an earlier version) goes on its own.
int remove_test_ca(const uint8_t *password, uint32_t password_len, int32_t *err) {
    CK_OBJECT_HANDLE key_copy = CK_INVALID_HANDLE;
    KeyDer ca_der;
    uint32_t serial = 0;
    CK_OBJECT_HANDLE cert = CK_INVALID_HANDLE;
    int32_t lookup = TC_OK;
    const bool has_cert = tc_getCertByLabel(kTcTestCALabel, &cert, &lookup) != 0;
    if (!tc__verifyTestCAPrivKey(kTcTestCALabel, password, password_len, &key_copy, &ca_der.data, &ca_der.length,
                                 &serial, err)) {
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        int32_t probe = TC_OK;
        if (!has_cert || tc_findTestCAPrivKey(kTcTestCALabel, &found, &probe) || probe != TC_E_LABEL) {
            *err = TC_E_TEST_CA_ABSENT;
            tndcert_log_message("tc_delTestCA", kUnit, __LINE__, 0);
            return 0;
        }
        key_copy = CK_INVALID_HANDLE;
        tndcert_log_message("tc_delTestCA: certificate without its key copy", kUnit, __LINE__, 0);
    }
    *err = TC_OK;
    if (has_cert && !tc__deleteCATrustInfo(kTcTestCALabel, err)) return 0;

    CK_FUNCTION_LIST_PTR functions = tc_functionList();
    const CK_SESSION_HANDLE session = tc_sessionHandle();
    for (const CK_OBJECT_HANDLE object : {key_copy, cert}) {
        if (object == CK_INVALID_HANDLE) continue;
        const CK_RV rv = functions->C_DestroyObject(session, object);
        if (rv != CKR_OK) {
            tndcert_log_pkcs11("C_DESTROYOBJECT", kUnit, __LINE__, rv);
            *err = TC_E_PKCS11_INTERNAL;
            return 0;
        }
    }
    *err = TC_OK;
    return 1;
}

}  // namespace

int tc_delTestCA(const uint8_t *password, uint32_t password_len, int32_t *err) {
    const int ret = held_change([&] { return remove_test_ca(password, password_len, err); }, err);
    tndcert_log_result("tc_delTestCA", ret, *err);
    return ret;
}
