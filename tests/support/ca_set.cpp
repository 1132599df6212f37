// The CA sets of ca_set.h.
#include "ca_set.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shell.h"

namespace qeltest {

// Each failure is folded into `ok`, so one exit frees p7 whatever happened, and nothing is written
// unless the whole set was built and encoded.
bool WriteCaSet(const std::string &path, int count, const std::string &org_prefix) {
    PKCS7 *p7 = PKCS7_new();
    bool ok = p7 && PKCS7_set_type(p7, NID_pkcs7_signed);
    // Certificates only: a data content type without content.
    if (ok) p7->d.sign->contents->type = OBJ_nid2obj(NID_pkcs7_data);
    // A failed round ends the loop, since `ok` is part of its condition; a count of 0 gives a
    // SignedData without certificates.
    for (int i = 0; ok && i < count; ++i) {
        EVP_PKEY *key = EVP_RSA_gen(512);
        X509 *cert = X509_new();
        X509_NAME *name = X509_NAME_new();
        const std::string org = org_prefix + " " + std::to_string(i);
        // The && chain stops at the first failure. Subject and issuer are the same name, which
        // makes the certificate self-issued, and serials run from 1 while the names run from 0.
        ok = key && cert && name &&
             X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(org.c_str()), -1, -1, 0) &&
             X509_set_version(cert, 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert), i + 1) &&
             X509_set_subject_name(cert, name) && X509_set_issuer_name(cert, name) &&
             X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30) &&
             X509_set_pubkey(cert, key);
        X509_EXTENSION *ext = ok ? X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE")
                                 : nullptr;
        ok = ok && ext && X509_add_ext(cert, ext, -1) && X509_sign(cert, key, EVP_sha256()) &&
             PKCS7_add_certificate(p7, cert);
        // PKCS7_add_certificate takes a reference of its own and X509_add_ext a copy, so these are
        // released on success too; the free functions accept null.
        X509_EXTENSION_free(ext);
        X509_NAME_free(name);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    unsigned char *der = nullptr;
    // With der null, i2d_PKCS7 allocates the buffer itself, hence the OPENSSL_free below.
    const int len = ok ? i2d_PKCS7(p7, &der) : -1;
    PKCS7_free(p7);
    if (len <= 0) return false;
    write_file(path, Bytes(der, der + len));
    OPENSSL_free(der);
    return true;
}

}  // namespace qeltest
