// Direct token access for the store suites' fixtures and checks: searches,
// attribute reads and writes, and RSA key and certificate objects made from
// what openssl wrote, all in the store's session under the engine lock.
#ifndef QEL_TESTS_TNDCERT_TOKEN_OBJECTS_H
#define QEL_TESTS_TNDCERT_TOKEN_OBJECTS_H

#include "key_material.h"
#include "pkcs11.h"
#include "tcengine.h"
#include "tctoken.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tndcert_test {

inline CK_FUNCTION_LIST_PTR functions() {
    TcEngineLock lock;
    return tc_functionList();
}

inline CK_SESSION_HANDLE session() {
    TcEngineLock lock;
    return tc_sessionHandle();
}

// Swaps in a function list of our own, a copy of the store's, for the time
// of a test.
class FunctionListOverride {
public:
    FunctionListOverride() {
        TcEngineLock lock;
        original_ = tc_currentModule->functionList;
        copy_ = *original_;
        tc_currentModule->functionList = &copy_;
    }
    ~FunctionListOverride() {
        TcEngineLock lock;
        tc_currentModule->functionList = original_;
    }
    FunctionListOverride(const FunctionListOverride &) = delete;
    FunctionListOverride &operator=(const FunctionListOverride &) = delete;
    CK_FUNCTION_LIST &list() { return copy_; }
    static CK_FUNCTION_LIST_PTR original() { return original_; }

private:
    static inline CK_FUNCTION_LIST_PTR original_ = nullptr;
    CK_FUNCTION_LIST copy_{};
};

// A seam between two of the store's calls: run() once, before the first
// call through the function-list entry Member whose arguments picks() takes
// (every call when it is empty), then the token's own entry.  Put in place
// with arm() in an override's list for the time of a test.
template <auto Member, typename Entry = std::remove_reference_t<decltype(std::declval<CK_FUNCTION_LIST &>().*Member)>>
struct SeamBefore;

template <auto Member, typename... Args>
struct SeamBefore<Member, CK_RV (*)(Args...)> {
    static inline std::function<void()> run;
    static inline std::function<bool(Args...)> picks;

    static void arm(FunctionListOverride &override, std::function<void()> seam,
                    std::function<bool(Args...)> when = {}) {
        run = std::move(seam);
        picks = std::move(when);
        override.list().*Member = call;
    }
    static bool ran() { return !run; }
    static CK_RV call(Args... args) {
        if (run && (!picks || picks(args...))) {
            const std::function<void()> once = std::move(run);
            run = nullptr;
            once();
        }
        return (FunctionListOverride::original()->*Member)(args...);
    }
};

// Whether a template carries attribute type with the length bytes of value.
inline bool template_has(const CK_ATTRIBUTE *templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type, const void *value,
                         size_t length) {
    for (CK_ULONG i = 0; i < count; ++i)
        if (templ[i].type == type && templ[i].ulValueLen == length && std::memcmp(templ[i].pValue, value, length) == 0)
            return true;
    return false;
}

// Every object matching templ; empty when the search cannot begin.
inline std::vector<CK_OBJECT_HANDLE> find_objects(std::vector<CK_ATTRIBUTE> templ) {
    TcEngineLock lock;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_FUNCTION_LIST_PTR f = tc_functionList();
    const CK_SESSION_HANDLE s = tc_sessionHandle();
    if (f->C_FindObjectsInit(s, templ.data(), templ.size()) != CKR_OK) return found;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    while (f->C_FindObjects(s, &handle, 1, &count) == CKR_OK && count == 1) found.push_back(handle);
    f->C_FindObjectsFinal(s);
    return found;
}

// The objects of object_class whose attribute type is value.
inline std::vector<CK_OBJECT_HANDLE> objects_with(CK_OBJECT_CLASS object_class, CK_ATTRIBUTE_TYPE type,
                                                  const std::vector<uint8_t> &value) {
    return find_objects({{CKA_CLASS, &object_class, sizeof object_class},
                         {type, const_cast<uint8_t *>(value.data()), value.size()}});
}

inline std::vector<CK_OBJECT_HANDLE> trust_objects() {
    return objects_with(CKO_DATA, CKA_LABEL, bytes_of("Tandor PKCS11 Trust Information"));
}

// The first certificate carrying label, CK_INVALID_HANDLE when none does.
inline CK_OBJECT_HANDLE cert_by_label(const std::string &label) {
    const std::vector<CK_OBJECT_HANDLE> found = objects_with(CKO_CERTIFICATE, CKA_LABEL, bytes_of(label));
    return found.empty() ? CK_INVALID_HANDLE : found.front();
}

// The value of an attribute; empty (after a failure) when it cannot be read.
inline std::vector<uint8_t> attribute_bytes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    TcEngineLock lock;
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (functions()->C_GetAttributeValue(session(), object, &a, 1) != CKR_OK) {
        ADD_FAILURE() << "attribute " << type << " of object " << object;
        return {};
    }
    std::vector<uint8_t> value(a.ulValueLen);
    a.pValue = value.data();
    if (functions()->C_GetAttributeValue(session(), object, &a, 1) != CKR_OK) {
        ADD_FAILURE() << "attribute " << type << " of object " << object;
        return {};
    }
    return value;
}

inline CK_RV set_value(CK_OBJECT_HANDLE object, const std::vector<uint8_t> &value) {
    TcEngineLock lock;
    CK_ATTRIBUTE a{CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()};
    return functions()->C_SetAttributeValue(session(), object, &a, 1);
}

inline CK_OBJECT_HANDLE create_object(std::vector<CK_ATTRIBUTE> templ) {
    static_assert(sizeof(CK_ULONG) == 8, "template values are 8 bytes");
    TcEngineLock lock;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_EQ(tc_functionList()->C_CreateObject(tc_sessionHandle(), templ.data(), templ.size(), &object), CKR_OK);
    return object;
}

inline void destroy_object(CK_OBJECT_HANDLE object) {
    TcEngineLock lock;
    EXPECT_EQ(tc_functionList()->C_DestroyObject(tc_sessionHandle(), object), CKR_OK);
}

// The entries a test RSA private key gets beside its class, type, token and
// private flags, label, identifier, modulus and exponents.
struct KeyEntries {
    bool sign = true;
    bool decrypt = false;
    bool crt = true;  // the primes, their exponents and the coefficient
};

// An RSA private-key object with the material of key under CKA_ID id.
inline CK_OBJECT_HANDLE create_rsa_private_key(const std::string &label, std::vector<uint8_t> id, EVP_PKEY *key,
                                               KeyEntries entries = {}) {
    std::vector<uint8_t> name = bytes_of(label);
    RsaParts parts(key, entries.crt);
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE key_type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> templ = {
        {CKA_CLASS, &key_class, sizeof key_class}, {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    if (entries.sign) templ.push_back({CKA_SIGN, &yes, 1});
    if (entries.decrypt) templ.push_back({CKA_DECRYPT, &yes, 1});
    templ.push_back(attr(CKA_LABEL, name));
    templ.push_back(attr(CKA_ID, id));
    parts.append_to(templ);
    return create_object(templ);
}

// The DER subject, issuer and serial number of a certificate, by openssl;
// empty when der is not one.
struct CertNames {
    std::vector<uint8_t> subject, issuer, serial;
    explicit CertNames(const std::vector<uint8_t> &der) {
        const unsigned char *p = der.data();
        X509 *x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!x509) return;
        subject = der_of(X509_get_subject_name(x509), i2d_X509_NAME);
        issuer = der_of(X509_get_issuer_name(x509), i2d_X509_NAME);
        serial = der_of(X509_get_serialNumber(x509), i2d_ASN1_INTEGER);
        X509_free(x509);
    }
};

// A public X.509 certificate object with value; subject, issuer and serial
// number come from names_from (default: the value itself).
inline CK_OBJECT_HANDLE create_cert_object(const std::string &label, std::vector<uint8_t> value,
                                           std::vector<uint8_t> id, const std::vector<uint8_t> &names_from = {}) {
    std::vector<uint8_t> name = bytes_of(label);
    CertNames names(names_from.empty() ? value : names_from);
    EXPECT_FALSE(names.subject.empty()) << label << ": the names' certificate does not parse";
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE cert_type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    return create_object({
        {CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_CERTIFICATE_TYPE, &cert_type, sizeof cert_type},
        {CKA_TOKEN, &yes, 1}, attr(CKA_LABEL, name), attr(CKA_ID, id), attr(CKA_SUBJECT, names.subject),
        attr(CKA_ISSUER, names.issuer), attr(CKA_SERIAL_NUMBER, names.serial), attr(CKA_VALUE, value),
    });
}

}  // namespace tndcert_test

#endif  // QEL_TESTS_TNDCERT_TOKEN_OBJECTS_H
