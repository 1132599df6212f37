// Writes token files directly, without the entry points: a new token (the
// built-in anchors and the trust list) plus a chosen number of objects of
// each class, committed once. For tests and benchmarks of the token files.
#ifndef QEL_TESTS_TOKEN_FIXTURE_H
#define QEL_TESTS_TOKEN_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pkcs11.h"
#include "tndpkcs11_state.h"
#include "tndpkcs11_store.h"

namespace qeltest {

// How many objects of each class the fixture token gets, besides the nine
// anchors and the trust list.
struct TokenFixtureCounts {
    size_t certificates = 0;
    size_t publicKeys = 0;
    size_t privateKeys = 0;
    size_t dataObjects = 0;
};

constexpr const char *kFixtureSOPin = "fixture-so-pin16";
constexpr const char *kFixtureUserPin = "fixpin";

// Byte sizes of the fixture's values, about those of a 2048-bit RSA key and
// its certificate.
constexpr size_t kFixtureCertValueLen = 900;
constexpr size_t kFixtureModulusLen = 256;
constexpr size_t kFixturePrimeLen = 128;
constexpr size_t kFixtureDataValueLen = 64;

namespace fixture_detail {

// `len` bytes that differ from object to object and attribute to attribute.
inline bool fill(TNDCKI_BYTES *field, size_t len, uint32_t seed)
{
    field->data = static_cast<CK_BYTE *>(TNDCKIMalloc(len));
    if (!field->data) return false;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        field->data[i] = static_cast<CK_BYTE>(x);
    }
    field->len = static_cast<uint32_t>(len);
    return true;
}

inline bool label(TNDCKI_BYTES *field, const char *kind, size_t index)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, "fixture %s %zu", kind, index);
    field->data = static_cast<CK_BYTE *>(TNDCKIMalloc(static_cast<size_t>(n)));
    if (!field->data) return false;
    std::memcpy(field->data, text, static_cast<size_t>(n));
    field->len = static_cast<uint32_t>(n);
    return true;
}

inline uint32_t seedOf(CK_OBJECT_CLASS cls, size_t index, uint32_t field)
{
    return static_cast<uint32_t>(cls * 0x01000000u + index * 16u + field);
}

// Makes one filled record of a class; null when memory runs out.
inline void *makeObject(CK_OBJECT_CLASS cls, size_t i)
{
    void *record = TNDCKINewObject(cls);
    if (!record) return nullptr;
    bool ok = true;
    switch (cls) {
    case CKO_CERTIFICATE: {
        auto *c = static_cast<TNDCKI_X509CERT *>(record);
        c->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_MODIFIABLE;
        ok = label(&c->label, "certificate", i) && fill(&c->subject, 60, seedOf(cls, i, 1)) &&
             fill(&c->id, 20, seedOf(cls, i, 2)) && fill(&c->issuer, 60, seedOf(cls, i, 3)) &&
             fill(&c->serialNumber, 10, seedOf(cls, i, 4)) &&
             fill(&c->value, kFixtureCertValueLen, seedOf(cls, i, 5));
        break;
    }
    case CKO_PUBLIC_KEY: {
        auto *k = static_cast<TNDCKI_RSAPUBLICKEY *>(record);
        k->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_MODIFIABLE | TNDCKI_FLAG_VERIFY;
        k->modulusBits = 2048;
        ok = label(&k->label, "public key", i) && fill(&k->id, 20, seedOf(cls, i, 1)) &&
             fill(&k->modulus, kFixtureModulusLen, seedOf(cls, i, 2)) &&
             fill(&k->publicExponent, 3, seedOf(cls, i, 3));
        break;
    }
    case CKO_PRIVATE_KEY: {
        auto *k = static_cast<TNDCKI_RSAPRIVKEY *>(record);
        k->flags = TNDCKI_DEFAULT_PRIVKEY_FLAGS | TNDCKI_FLAG_TOKEN;
        ok = label(&k->label, "private key", i) && fill(&k->id, 20, seedOf(cls, i, 1)) &&
             fill(&k->modulus, kFixtureModulusLen, seedOf(cls, i, 2)) &&
             fill(&k->privateExponent, kFixtureModulusLen, seedOf(cls, i, 3)) &&
             fill(&k->publicExponent, 3, seedOf(cls, i, 4)) &&
             fill(&k->prime1, kFixturePrimeLen, seedOf(cls, i, 5)) &&
             fill(&k->prime2, kFixturePrimeLen, seedOf(cls, i, 6)) &&
             fill(&k->exponent1, kFixturePrimeLen, seedOf(cls, i, 7)) &&
             fill(&k->exponent2, kFixturePrimeLen, seedOf(cls, i, 8)) &&
             fill(&k->coefficient, kFixturePrimeLen, seedOf(cls, i, 9));
        break;
    }
    default: {
        auto *d = static_cast<TNDCKI_DATA *>(record);
        d->flags = TNDCKI_FLAG_TOKEN | TNDCKI_FLAG_PRIVATE | TNDCKI_FLAG_MODIFIABLE;
        ok = label(&d->label, "data", i) &&
             fill(&d->value, kFixtureDataValueLen, seedOf(cls, i, 1));
        break;
    }
    }
    if (!ok) {
        TNDCKIFreeObject(record, nullptr, cls);
        return nullptr;
    }
    return record;
}

} // namespace fixture_detail

// Writes "tndcert.db" and "tndkey.db" of a new token with `counts` objects
// into `folder` (which must exist), in one commit. Object i of a class is
// labelled "fixture <class> <i>"; its other values are filler bytes of
// realistic sizes. The token's PINs are soPin and userPin. CKR_OK or the
// failing step's code.
inline CK_RV WriteTokenFixture(const std::string &folder, const TokenFixtureCounts &counts,
                               const std::string &soPin = kFixtureSOPin,
                               const std::string &userPin = kFixtureUserPin)
{
    TNDCKIToken token{};
    CK_RV rv = TNDCKIBuildNewToken(&token, reinterpret_cast<const CK_UTF8CHAR *>(soPin.data()),
                                   soPin.size(),
                                   reinterpret_cast<const CK_UTF8CHAR *>(userPin.data()),
                                   userPin.size(), TNDCKIFirstUseLabel);
    if (rv != CKR_OK) return rv;
    const struct {
        CK_OBJECT_CLASS cls;
        size_t count;
    } plan[] = {{CKO_CERTIFICATE, counts.certificates},
                {CKO_PUBLIC_KEY, counts.publicKeys},
                {CKO_PRIVATE_KEY, counts.privateKeys},
                {CKO_DATA, counts.dataObjects}};
    for (const auto &step : plan) {
        for (size_t i = 0; rv == CKR_OK && i < step.count; ++i) {
            void *record = fixture_detail::makeObject(step.cls, i);
            if (!record) {
                rv = CKR_HOST_MEMORY;
                break;
            }
            rv = TNDCKIAddObject(&token, record, step.cls, nullptr);
            if (rv != CKR_OK) TNDCKIFreeObject(record, nullptr, step.cls);
        }
    }
    if (rv == CKR_OK) rv = TNDCKISaveTokenToFolder(&token, folder.c_str());
    TNDCKIFreeToken(&token, nullptr);
    return rv;
}

} // namespace qeltest

#endif // QEL_TESTS_TOKEN_FIXTURE_H
