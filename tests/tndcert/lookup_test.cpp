// Certificate kinds and the engine's object lookups on a token in a scratch
// folder, after the store's own USER login.
#include "tcattribute.h"
#include "tclookup.h"
#include "tcutil.h"
#include "trust_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include "suite_setup.h"

namespace {

using namespace tndcert_test;

const std::string kClass3 = "VeriSign Class 3 Primary CA";
const std::string kUserCert = "Lookup User Cert";
const std::string kUserKey = "Lookup User Key";

// The INTEGERs of a PKCS #1 RSAPrivateKey, in order, without sign bytes.
std::vector<Bytes> rsa_integers(const Bytes &der) {
    // Fails softly: a malformed or truncated input yields the INTEGERs read so far, possibly none,
    // so the caller has to check the count before indexing.
    std::vector<Bytes> integers;
    size_t at = 0;
    // Reads one tag and length at the cursor and leaves the cursor on the first content byte. The
    // result is false when the header or the content it announces would run past the end of the
    // input.
    auto read_header = [&](uint8_t *tag, size_t *length) {
        if (at + 2 > der.size()) return false;
        *tag = der[at++];
        size_t len = der[at++];
        // Long form: the low seven bits count the length bytes that follow, most significant
        // first. For 82 01 3B that is two bytes, giving 0x013B, or 315. More than four are
        // refused.
        if (len & 0x80) {
            const size_t bytes = len & 0x7F;
            if (bytes > 4 || at + bytes > der.size()) return false;
            len = 0;
            for (size_t i = 0; i < bytes; ++i) len = (len << 8) | der[at++];
        }
        *length = len;
        return at + len <= der.size();
    };
    uint8_t tag = 0;
    size_t length = 0;
    // Only the header of the outer SEQUENCE is consumed, not its content, so the cursor now stands
    // on the first INTEGER inside it.
    if (!read_header(&tag, &length) || tag != 0x30) return integers;
    while (at < der.size() && read_header(&tag, &length) && tag == 0x02) {
        // Drops leading zeros but keeps a last byte: 00 C1 becomes C1, while a lone 00 stays. The
        // version, which is zero in a two-prime key, thus still takes index 0 and the later
        // indexes do not shift.
        size_t start = at;
        while (length > 1 && der[start] == 0) ++start, --length;
        integers.emplace_back(der.begin() + start, der.begin() + start + length);
        // Steps over the content from the trimmed start, which ends at the same byte as the
        // untrimmed value.
        at = start + length;
    }
    return integers;
}

CK_OBJECT_HANDLE create_private_key(const std::string &label, const Bytes &id) {
    // The PKCS #1 order is version, modulus, public exponent, private exponent, hence the indexes
    // 1, 2 and 3 below and the minimum of four. The primes and CRT values are not passed on.
    const std::vector<Bytes> rsa = rsa_integers(fixture_file("ee-key.der"));
    EXPECT_GE(rsa.size(), 4u);
    // An EXPECT does not leave the function, so this return is what keeps rsa[3] in range.
    if (rsa.size() < 4) return CK_INVALID_HANDLE;
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE key_type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The template holds bare pointers into the locals, the label and the identifier, so all of
    // them have to live until C_CreateObject returns.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_TOKEN, &yes, 1},
        {CKA_PRIVATE, &yes, 1},
        {CKA_SENSITIVE, &no, 1},
        {CKA_EXTRACTABLE, &yes, 1},
        {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
        {CKA_ID, const_cast<uint8_t *>(id.data()), id.size()},
        {CKA_MODULUS, const_cast<uint8_t *>(rsa[1].data()), rsa[1].size()},
        {CKA_PUBLIC_EXPONENT, const_cast<uint8_t *>(rsa[2].data()), rsa[2].size()},
        {CKA_PRIVATE_EXPONENT, const_cast<uint8_t *>(rsa[3].data()), rsa[3].size()},
    };
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    TcEngineLock lock;
    EXPECT_EQ(functions()->C_CreateObject(session(), templ, std::size(templ), &key), CKR_OK) << label;
    return key;
}

CK_OBJECT_HANDLE key_by_label(const std::string &label) {
    static CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> found =
        find_objects({{CKA_CLASS, &key_class, sizeof key_class},
                      {CKA_LABEL, const_cast<char *>(label.data()), label.size()}});
    // With several keys under one label, the first found is returned and the duplicate goes
    // unnoticed.
    return found.empty() ? CK_INVALID_HANDLE : found.front();
}

int kind_of(const Bytes &der, const Bytes &id, int32_t *err) {
    TcEngineLock lock;
    // The leading arguments stay empty, so the kind is asked for by key identifier and certificate
    // DER alone.
    return tc_findcerttype(0, nullptr, 0, nullptr, 0, id.data(), static_cast<uint32_t>(id.size()), der.data(),
                           static_cast<uint32_t>(der.size()), err);
}

class TndCertLookup : public qeltest::SharedSetUpTest<TndCertLookup> {
public:
    static void PrepareSuite() {
        // The store has to be running before the label lookups and creations below can reach the
        // token.
        start_store();
        // Certificate and key both get this identifier; that match is what makes the certificate a
        // user one in the kind test.
        user_id_ = key_id_of_der("ee.der");
        if (cert_by_label(kUserCert) == CK_INVALID_HANDLE)
            create_cert_object(kUserCert, fixture_file("ee.der"), user_id_);
        // Created only when missing: a second key with the same identifier would turn the user
        // certificate into "other".
        if (key_by_label(kUserKey) == CK_INVALID_HANDLE) create_private_key(kUserKey, user_id_);
    }
protected:
    static inline Bytes user_id_;
    // As long as a real key identifier, 20 bytes, so a lookup misses on the value and not on the
    // length.
    const Bytes kUnknownId = Bytes(20, 0xA5);
};

TEST_F(TndCertLookup, FindsObjectsByLabel) {
    TcEngineLock lock;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    // Preset to a value success does not leave behind, so the zero checked below proves that the
    // call wrote it.
    int32_t err = -1;
    EXPECT_EQ(tc_getCertByLabel(kClass3.c_str(), &object, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(object, cert_by_label(kClass3));
    EXPECT_EQ(tc_getPrivKeyByLabel(kUserKey.c_str(), &object, &err), 1);
    EXPECT_EQ(object, key_by_label(kUserKey));

    // A certificate label is no private key's, and the reverse.
    EXPECT_EQ(tc_getPrivKeyByLabel(kClass3.c_str(), &object, &err), 0);
    EXPECT_EQ(err, 24);
    EXPECT_EQ(tc_getCertByLabel(kUserKey.c_str(), &object, &err), 0);
    EXPECT_EQ(err, 24);

    char *label = nullptr;
    ASSERT_EQ(tc_getLabelFromPrivKey(session(), key_by_label(kUserKey), &label, &err), 1);
    EXPECT_STREQ(label, kUserKey.c_str());
    // The label is handed over to the caller, who frees it.
    TNDCERT_FREE(label);
}

TEST_F(TndCertLookup, FindsACertificateByKeyIdentifier) {
    TcEngineLock lock;
    const CK_OBJECT_HANDLE anchor = cert_by_label(kClass3);
    const Bytes der = attribute_bytes(anchor, CKA_VALUE);
    Bytes id = attribute_bytes(anchor, CKA_ID);
    Bytes subject = attribute_bytes(anchor, CKA_SUBJECT);
    Bytes serial = attribute_bytes(anchor, CKA_SERIAL_NUMBER);
    // Guards the literal 20 in the identifier buffer below.
    ASSERT_EQ(id.size(), 20u);

    X509CertificateData record{};
    const ASNBuffer der_buffer{static_cast<uint32_t>(der.size()), const_cast<uint8_t *>(der.data()), 0};
    ASSERT_EQ(X509ParseCertificateData(&der_buffer, &record), 0);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int32_t err = -1;
    EXPECT_EQ(tc__findObjectByKeyId(&record, nullptr, nullptr, nullptr, &object, &err), 1);
    EXPECT_EQ(object, anchor);
    // The record is released only after the lookup that reads it.
    X509FreeCertificateData(&record);

    const ASNBuffer id_buffer{20, id.data(), 0};
    const ASNBuffer subject_buffer{static_cast<uint32_t>(subject.size()), subject.data(), 0};
    const ASNBuffer serial_buffer{static_cast<uint32_t>(serial.size()), serial.data(), 0};
    // Cleared so that a match cannot be the handle left over from the previous lookup.
    object = CK_INVALID_HANDLE;
    EXPECT_EQ(tc__findObjectByKeyId(nullptr, &id_buffer, nullptr, nullptr, &object, &err), 1);
    EXPECT_EQ(object, anchor);

    Bytes unknown = kUnknownId;
    const ASNBuffer unknown_buffer{20, unknown.data(), 0};
    EXPECT_EQ(tc__findObjectByKeyId(nullptr, &unknown_buffer, nullptr, nullptr, &object, &err), 0);
    EXPECT_EQ(err, 37);
    // The subject and serial number find it when the identifier does not.
    object = CK_INVALID_HANDLE;
    EXPECT_EQ(tc__findObjectByKeyId(nullptr, &unknown_buffer, &subject_buffer, &serial_buffer, &object, &err), 1);
    EXPECT_EQ(object, anchor);

    // With nothing to search by, the call returns 0 and leaves the error as it was; 77 is just a
    // marker to show that.
    err = 77;
    EXPECT_EQ(tc__findObjectByKeyId(nullptr, nullptr, nullptr, nullptr, &object, &err), 0);
    EXPECT_EQ(err, 77);
}

TEST_F(TndCertLookup, SortsCertificatesIntoKinds) {
    const Bytes anchor_der = attribute_bytes(cert_by_label(kClass3), CKA_VALUE);
    const Bytes anchor_id = attribute_bytes(cert_by_label(kClass3), CKA_ID);
    const Bytes user_der = fixture_file("ee.der");
    // basicConstraints holding only a path length, no cA BOOLEAN.
    const Bytes pathlen_der = fixture_file("pathlen.der");
    // The DER and identifier members are references, so the byte strings above must outlive the
    // table. "user" and "no key" share one certificate and differ only in the identifier.
    const struct {
        const char *what;
        const Bytes &der;
        const Bytes &id;
        int kind;
    } cases[] = {
        {"CA", anchor_der, anchor_id, TC_CERT_KIND_CA},
        {"user", user_der, user_id_, TC_CERT_KIND_USER},
        {"no key", user_der, kUnknownId, TC_CERT_KIND_OTHER},
        {"path length only", pathlen_der, kUnknownId, TC_CERT_KIND_OTHER},
    };
    for (const auto &c : cases) {
        int32_t err = -1;
        EXPECT_EQ(kind_of(c.der, c.id, &err), c.kind) << c.what;
        EXPECT_EQ(err, 0) << c.what;
    }
    int32_t err = 0;
    // Well-formed DER, a SEQUENCE holding the INTEGER 0, but no certificate: the kind is 0 and the
    // error 34.
    EXPECT_EQ(kind_of(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, user_id_, &err), 0);
    EXPECT_EQ(err, 34);

    // Two keys with the certificate's identifier: not a user certificate.
    const CK_OBJECT_HANDLE twin = create_private_key("Lookup Twin Key", user_id_);
    EXPECT_EQ(kind_of(user_der, user_id_, &err), TC_CERT_KIND_OTHER);
    {
        TcEngineLock lock;
        // The twin has to go before the last user check, which expects exactly one key with this
        // identifier.
        EXPECT_EQ(functions()->C_DestroyObject(session(), twin), CKR_OK);
    }

    // Without the store's login an end-entity certificate is "other".
    qeltest::Object store("QelSecurity/TndCert");
    // The key was created with CKA_PRIVATE, so it is invisible to searches once the USER is logged
    // out.
    ASSERT_EQ(store.call("Logout", {Value::Long(token_context())}).values,
              (std::vector<Value>{Value::Bool(true), Value::Long(0)}));
    EXPECT_EQ(kind_of(user_der, user_id_, &err), TC_CERT_KIND_OTHER);
    EXPECT_EQ(kind_of(anchor_der, anchor_id, &err), TC_CERT_KIND_CA);
    // Logs in again, for the check below and for the other tests sharing this store.
    connect_store();
    EXPECT_EQ(kind_of(user_der, user_id_, &err), TC_CERT_KIND_USER);

    // Through the store: neither a user nor an "other" certificate is a CA.
    EXPECT_EQ(store.call("GetCATrustInfo", {Value::Long(token_context()), Value::Str(kUserCert)}).values,
              (std::vector<Value>{Value::Bool(false), Value::Long(0), Value::Long(36)}));
}

// Every entry of a search template narrows the search, however many it
// holds: two certificates alike but for their serial numbers and values.
TEST_F(TndCertLookup, ASearchTemplateKeepsEveryEntry) {
    const Bytes first_der = fixture_file("ee.der"), second_der = fixture_file("pathlen.der");
    const CertNames first_names(first_der), second_names(second_der);
    // The test rests on these three conditions: if the serial numbers were equal or the names
    // differed, the cases below would prove nothing.
    ASSERT_EQ(first_names.subject, second_names.subject);
    ASSERT_EQ(first_names.issuer, second_names.issuer);
    ASSERT_NE(first_names.serial, second_names.serial);
    const Bytes label = bytes_of("Lookup Template Twin"), id(20, 0x3C);
    const CK_OBJECT_HANDLE first = create_cert_object("Lookup Template Twin", first_der, id);
    const CK_OBJECT_HANDLE second = create_cert_object("Lookup Template Twin", second_der, id);

    struct Entry {
        CK_ATTRIBUTE_TYPE type;
        const Bytes *value;
    };
    const std::vector<Entry> alike = {
        {CKA_LABEL, &label}, {CKA_ID, &id}, {CKA_SUBJECT, &first_names.subject}, {CKA_ISSUER, &first_names.issuer}};
    // Takes its argument by value and puts the four shared entries in front, so the extra ones
    // land in fifth and sixth place.
    auto alike_and = [&](std::vector<Entry> more) {
        more.insert(more.begin(), alike.begin(), alike.end());
        return more;
    };
    // In the last case each extra entry fits one twin only: the serial number the first, the value
    // the second. Losing the sixth entry would find the first, losing the fifth the second; with
    // both kept nothing matches.
    const struct {
        const char *what;
        std::vector<Entry> entries;
        std::vector<CK_OBJECT_HANDLE> found;
    } cases[] = {
        {"alike in every entry", alike, {first, second}},
        {"the fifth entry tells them apart", alike_and({{CKA_SERIAL_NUMBER, &second_names.serial}}), {second}},
        {"the sixth entry matches neither",
         alike_and({{CKA_SERIAL_NUMBER, &first_names.serial}, {CKA_VALUE, &second_der}}),
         {}},
    };
    for (const auto &c : cases) {
        TcSearchTemplate templ(TcObjectKind::kX509Certificate);
        for (const Entry &e : c.entries) templ.with(e.type, e.value->data(), e.value->size());
        std::vector<CK_OBJECT_HANDLE> found = find_objects({templ.entries(), templ.entries() + templ.count()});
        std::vector<CK_OBJECT_HANDLE> expected = c.found;
        // Both sides are sorted because the order in which a search returns handles is not part of
        // the check.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.what;
    }
    // Removes the twins from the token that the suite's tests share.
    destroy_object(first);
    destroy_object(second);
}

TEST_F(TndCertLookup, DescribesAPrivateKey) {
    TcEngineLock lock;
    char *description = nullptr;
    int32_t protected_flag = -1;
    int32_t err = -1;
    ASSERT_EQ(tc_getPrivateKeyInfo(kUserKey.c_str(), &description, &protected_flag, &err), 1);
    // The size fits the fixture's modulus: 64 bytes without the sign byte, times 8, is 512.
    EXPECT_STREQ(description, "512 bit RSA Key");
    EXPECT_EQ(protected_flag, 0);
    TNDCERT_FREE(description);

    // The pointer still holds the freed description here, so the null check below shows that a
    // failing call resets it. A missing key is error 37 here, but 24 from tc_getPrivKeyByLabel.
    EXPECT_EQ(tc_getPrivateKeyInfo("No Such Key", &description, &protected_flag, &err), 0);
    EXPECT_EQ(err, 37);
    EXPECT_EQ(description, nullptr);
}

}  // namespace
