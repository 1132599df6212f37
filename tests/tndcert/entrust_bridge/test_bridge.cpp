// A stand-in of the Entrust bridge library for the tests, loaded by the
// certificate store as "liborventcms".  Its CMS is a CA of the test's own
// that signs each request with SHA-1.  The environment tells it, at every
// call:
//   TEST_ENTCMS_MODE  how to answer (below); empty or unset: accept all
//   TEST_ENTCMS_CA    folder holding the CA's ca.key (PEM) and ca.der
//   TEST_ENTCMS_LOG   file each call appends a line to
// Modes: no-context (getcontext refuses), refuse (requestcert refuses),
// bad-cert (requestcert answers bytes that are no certificate),
// verify-refuse, verify-refuse-silent (without an error text),
// verify-refuse-short (an error text whose length stops inside it).
// Refusals set the caller's error slot to kTestBridgeError.
//
// Built without TEST_BRIDGE_WITHOUT_VERIFY it has all four entry points;
// with it, tndentcms_verifycert is missing.
#include "test_bridge.h"
#include "tndentcms.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kContextMagic = 0x434D5331;

struct Context {
    uint32_t magic;
};

std::string setting(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool mode_is(const char *mode) { return setting("TEST_ENTCMS_MODE") == mode; }

void log_line(const std::string &line) {
    const std::string path = setting("TEST_ENTCMS_LOG");
    if (path.empty()) return;
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// An owned buffer of the C library's malloc holding bytes.
void give(ASNBuffer *out, const void *bytes, size_t length) {
    out->data = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    if (!out->data) return;
    if (length) std::memcpy(out->data, bytes, length);
    out->length = static_cast<uint32_t>(length);
    out->owned = 1;
}

// An error text without a terminating zero: its length is all there is.
void give_text(ASNBuffer *out, const char *text) { give(out, text, std::strlen(text)); }

int refuse(ASNBuffer *error_text, const char *text, int32_t *err) {
    if (text) give_text(error_text, text);
    *err = kTestBridgeError;
    return 0;
}

template <typename T, typename F>
std::string der_of(T *value, F encode) {
    unsigned char *der = nullptr;
    const int length = encode(value, &der);
    std::string out = length > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<size_t>(length)) : "";
    OPENSSL_free(der);
    return out;
}

std::string read_file(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

// The certificate the test CA issues for the request, or empty.
std::string issue(X509_REQ *request) {
    static long serial = 1000;
    const std::string folder = setting("TEST_ENTCMS_CA");
    const std::string ca_der = read_file(folder + "/ca.der");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ca_der.data());
    X509 *ca = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
    FILE *key_file = std::fopen((folder + "/ca.key").c_str(), "r");
    EVP_PKEY *ca_key = key_file ? PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr) : nullptr;
    if (key_file) std::fclose(key_file);
    EVP_PKEY *subject_key = X509_REQ_get_pubkey(request);
    X509 *cert = X509_new();
    std::string out;
    if (ca && ca_key && subject_key && cert && X509_set_version(cert, 2) &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial) &&
        X509_set_issuer_name(cert, X509_get_subject_name(ca)) &&
        X509_set_subject_name(cert, X509_REQ_get_subject_name(request)) && X509_set_pubkey(cert, subject_key) &&
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400 * 30) &&
        X509_sign(cert, ca_key, EVP_sha1()) > 0)
        out = der_of(cert, i2d_X509);
    X509_free(cert);
    EVP_PKEY_free(subject_key);
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    return out;
}

bool valid(void *context) { return context && static_cast<Context *>(context)->magic == kContextMagic; }

}  // namespace

BRIDGE_EXPORT int tndentcms_getcontext(const char *context_text, void **context, ASNBuffer *error_text,
                                       int32_t *err) {
    log_line(std::string("getcontext ") + (context_text ? context_text : "(null)"));
    if (mode_is("no-context")) return refuse(error_text, kTestNoContextText, err);
    Context *made = static_cast<Context *>(std::malloc(sizeof(Context)));
    if (!made) return refuse(error_text, "out of memory", err);
    made->magic = kContextMagic;
    *context = made;
    return 1;
}

BRIDGE_EXPORT int tndentcms_requestcert(void *context, const char *first_request, const char *second_request,
                                        const ASNBuffer *request, ASNBuffer *user_cert, ASNBuffer *ca_cert,
                                        ASNBuffer *error_text, int32_t *err) {
    const unsigned char *p = request ? request->data : nullptr;
    X509_REQ *req = p ? d2i_X509_REQ(nullptr, &p, static_cast<long>(request->length)) : nullptr;
    EVP_PKEY *key = req ? X509_REQ_get_pubkey(req) : nullptr;
    const bool verified = key && X509_REQ_verify(req, key) == 1;
    EVP_PKEY_free(key);
    log_line(std::string("requestcert ") + (valid(context) ? "" : "(bad context) ") + first_request + "|" +
             second_request + "|" + (verified ? "verified" : "unverified"));
    if (mode_is("refuse") || !verified || !valid(context)) {
        X509_REQ_free(req);
        return refuse(error_text, kTestRefusedText, err);
    }
    const std::string issued = mode_is("bad-cert") ? std::string("not a certificate") : issue(req);
    X509_REQ_free(req);
    if (issued.empty()) return refuse(error_text, "the test CA could not sign", err);
    const std::string ca = read_file(setting("TEST_ENTCMS_CA") + "/ca.der");
    give(user_cert, issued.data(), issued.size());
    give(ca_cert, ca.data(), ca.size());
    return 1;
}

#ifndef TEST_BRIDGE_WITHOUT_VERIFY
namespace {

std::string subject_line(const uint8_t *der, uint32_t length) {
    const unsigned char *p = der;
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    if (!cert) return "(not a certificate)";
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    X509_free(cert);
    return text;
}

}  // namespace

BRIDGE_EXPORT int tndentcms_verifycert(void *context, int32_t reserved, const TndEntCmsCert *chain, int32_t count,
                                       ASNBuffer *error_text, int32_t *err) {
    std::string line = std::string("verifycert ") + (valid(context) ? "" : "(bad context) ") +
                       "reserved=" + std::to_string(reserved) + " count=" + std::to_string(count) + ":";
    for (int32_t i = 0; i < count; ++i) line += " " + subject_line(chain[i].data, chain[i].length) + ";";
    log_line(line);
    if (mode_is("verify-refuse")) return refuse(error_text, kTestChainRefusedText, err);
    if (mode_is("verify-refuse-silent")) return refuse(error_text, nullptr, err);
    if (mode_is("verify-refuse-short")) {
        // The whole text with its zero byte, but a length that ends earlier.
        give(error_text, kTestChainRefusedText, sizeof kTestChainRefusedText);
        error_text->length = kTestShortTextLength;
        *err = kTestBridgeError;
        return 0;
    }
    return valid(context) ? 1 : refuse(error_text, "bad context", err);
}
#endif

BRIDGE_EXPORT int tndentcms_releasecontext(void *context, int32_t reserved, int32_t *) {
    log_line(std::string("releasecontext ") + (valid(context) ? "ok" : "bad") +
             (reserved ? " reserved=" + std::to_string(reserved) : ""));
    if (valid(context)) {
        static_cast<Context *>(context)->magic = 0;
        std::free(context);
    }
    return 1;
}
