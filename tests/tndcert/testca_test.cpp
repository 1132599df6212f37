// The test certificate authority through the registrar and dispatch, on a
// token of its own: requests made by the openssl command line, and the
// certificates and key copy read back with openssl as the reference.
#include "certops_support.h"
#include "commit_stop.h"
#include "key_material.h"
#include "suite_setup.h"
#include "tcengine.h"
#include "tctestca.h"
#include "tctoken.h"
#include "token_objects.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace certops_test;
using tndcert_test::bytes_of;

const std::string kPassword = "test CA passphrase";
const std::string kCALabel = "Tandor Orvane User Test CA";
const std::string kApplication("Tandor Rylex", sizeof "Tandor Rylex");  // with its zero byte
const std::string kPemBegin = "\n-----BEGIN CERTIFICATE-----\n";
const std::string kPemEnd = "-----END CERTIFICATE-----\n";

// Format bits and usage bits of the operations.
constexpr int32_t kFormatPem = 1, kFormatDer = 2, kFormatPemCert = 3;
constexpr int32_t kUsageClient = 1, kUsageServer = 2;

struct Outcome {
    bool ok = false;
    int32_t err = -1;
    bool operator==(const Outcome &o) const { return ok == o.ok && err == o.err; }
};
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << (o.ok ? "true" : "false") << ", " << o.err;
}

Outcome outcome_of(const Reply &r) {
    EXPECT_EQ(r.status, 0);
    if (r.values.size() != 2 || r.values[0].type != ORV_T_BOOLEAN || r.values[1].type != ORV_T_LONG) {
        ADD_FAILURE() << qeltest::describe(r.values);
        return {};
    }
    return {r.values[0].integer != 0, static_cast<int32_t>(r.values[1].integer)};
}

struct Signed {
    Outcome result;
    std::string cert;
};

// The eleven members of a CERTREQINFO, in IDL order.
std::vector<Value> details(const std::string &common_name) {
    std::vector<Value> out;
    for (const char *m : {"", "", "", "Issued Org", "", "Issued Town", "", "DE", "ignored", "", ""})
        out.push_back(Value::Str(m));
    out[0] = Value::Str(common_name);
    return out;
}

X509 *parse_der(const Bytes &der) {
    const unsigned char *p = der.data();
    X509 *x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(x509, nullptr);
    return x509;
}

X509 *parse_pem(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(x509, nullptr);
    return x509;
}

// One extension as openssl reads it.
struct Extension {
    int nid;
    int critical;
    Bytes value;
    bool operator==(const Extension &o) const { return nid == o.nid && critical == o.critical && value == o.value; }
};
std::ostream &operator<<(std::ostream &out, const Extension &e) {
    out << OBJ_nid2sn(e.nid) << (e.critical ? " critical" : "") << ":";
    for (uint8_t b : e.value) out << ' ' << std::hex << int(b) << std::dec;
    return out;
}

std::vector<Extension> extensions_of(const X509 *x509) {
    std::vector<Extension> out;
    for (int i = 0; i < X509_get_ext_count(x509); ++i) {
        X509_EXTENSION *e = X509_get_ext(x509, i);
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(e);
        const uint8_t *bytes = ASN1_STRING_get0_data(data);
        out.push_back({OBJ_obj2nid(X509_EXTENSION_get_object(e)), X509_EXTENSION_get_critical(e),
                       Bytes(bytes, bytes + ASN1_STRING_length(data))});
    }
    return out;
}

// The four extensions the CA writes, for a certificate with the subject key
// identifier subject_id issued under authority_id.
std::vector<Extension> expected_extensions(bool ca, const Bytes &subject_id, const Bytes &authority_id,
                                           uint8_t type) {
    Bytes ski = {0x04, 0x14};
    ski.insert(ski.end(), subject_id.begin(), subject_id.end());
    Bytes aki = {0x30, 0x16, 0x80, 0x14};
    aki.insert(aki.end(), authority_id.begin(), authority_id.end());
    return {{NID_basic_constraints, 0, {0x30, 0x03, 0x01, 0x01, static_cast<uint8_t>(ca ? 0xFF : 0x00)}},
            {NID_subject_key_identifier, 0, ski},
            {NID_authority_key_identifier, 0, aki},
            {NID_netscape_cert_type, 0, {0x03, 0x02, 0x00, type}}};
}

int64_t seconds_of(const ASN1_TIME *time) {
    std::tm t{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &t), 1);
    return timegm(&t);
}

// The same day and time of day months after time, counted on into the next
// month past a month's end.
int64_t months_after(const ASN1_TIME *time, int months) {
    std::tm t{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &t), 1);
    t.tm_mon += months;
    return timegm(&t);
}

std::string serial_of(const X509 *x509) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
    char *text = BN_bn2dec(bn);
    std::string out = text;
    OPENSSL_free(text);
    BN_free(bn);
    return out;
}

Bytes name_der(const X509_NAME *name) {
    return tndcert_test::der_of(const_cast<X509_NAME *>(name), i2d_X509_NAME);
}

// The DER subject name of a PEM request.
Bytes request_subject(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(req, nullptr);
    const Bytes out = req ? name_der(X509_REQ_get_subject_name(req)) : Bytes{};
    X509_REQ_free(req);
    return out;
}

// The plain record of a key copy, opened by openssl.
struct Record {
    Bytes digest;
    uint32_t serial = 0;
    Bytes key;
};

class TndCertTestCA : public qeltest::SharedSetUpTest<TndCertTestCA> {
public:
    static void PrepareSuite() { start_store(); }

protected:
    static std::vector<Value> with_ref(std::vector<Value> rest, int32_t ref = 0) {
        rest.insert(rest.begin(), Value::Long(ref ? ref : token_context()));
        return rest;
    }
    static Outcome generate(const std::string &password = kPassword, int32_t ref = 0) {
        return outcome_of(call("GenerateTestCA", with_ref({Value::Octets(password)}, ref)));
    }
    static Outcome remove(const std::string &password = kPassword, int32_t ref = 0) {
        return outcome_of(call("RemoveTestCA", with_ref({Value::Octets(password)}, ref)));
    }
    static Signed sign(const std::string &request, int32_t format = kFormatPemCert, int32_t months = 12,
                       int32_t usage = kUsageClient | kUsageServer, const std::string &password = kPassword,
                       int32_t ref = 0) {
        Reply r = call("GenerateCertSignedByTestCA",
                       with_ref({Value::Octets(password), Value::Str(request), Value::Long(format),
                                 Value::Long(months), Value::Long(usage)},
                                ref));
        Signed out;
        EXPECT_EQ(r.status, 0);
        if (r.values.size() != 3 || r.values[1].type != ORV_T_OCTET_SEQ) {
            ADD_FAILURE() << qeltest::describe(r.values);
            return out;
        }
        out.result = {r.values[0].integer != 0, static_cast<int32_t>(r.values[2].integer)};
        out.cert = r.values[1].bytes;
        return out;
    }
    static Outcome save(const std::string &label, bool sensitive, int32_t usage = kUsageClient,
                        const std::string &password = kPassword) {
        std::vector<Value> args = {Value::Octets(password)};
        for (const Value &v : details("saved " + label)) args.push_back(v);
        args.push_back(Value::Str(label));
        args.push_back(Value::Long(1024));
        if (sensitive) args.push_back(Value::Bool(true));
        args.push_back(Value::Long(12));
        args.push_back(Value::Long(usage));
        return outcome_of(call(sensitive ? "GenerateAndSaveCertSignedByTestCA__1" : "GenerateAndSaveCertSignedByTestCA",
                               with_ref(args)));
    }
    // The DER of the certificate carrying label.
    static Bytes cert_der(const std::string &label) {
        Reply r = call("GetCert", with_ref({Value::Str(label), Value::Long(kFormatDer)}));
        if (r.values.size() != 3 || !(r.values[0] == Value::Bool(true))) return {};
        return Bytes(r.values[1].bytes.begin(), r.values[1].bytes.end());
    }

    // The key copies on the token, in the token's order.
    static std::vector<CK_OBJECT_HANDLE> key_copies() {
        CK_OBJECT_CLASS data_class = CKO_DATA;
        std::string application = kApplication, label = kCALabel;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &data_class, sizeof data_class},
                                {CKA_APPLICATION, application.data(), application.size()},
                                {CKA_LABEL, label.data(), label.size()}};
        TcEngineLock lock;
        CK_FUNCTION_LIST_PTR f = tc_functionList();
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        EXPECT_EQ(f->C_FindObjectsInit(tc_sessionHandle(), templ, std::size(templ)), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(tc_sessionHandle(), found, std::size(found), &count), CKR_OK);
        f->C_FindObjectsFinal(tc_sessionHandle());
        return std::vector<CK_OBJECT_HANDLE>(found, found + count);
    }
    // The one key copy's value.
    static Bytes copy_value() {
        const std::vector<CK_OBJECT_HANDLE> copies = key_copies();
        EXPECT_EQ(copies.size(), 1u);
        return copies.empty() ? Bytes{} : tndcert_test::attribute_bytes(copies[0], CKA_VALUE);
    }
    // Puts a key copy with value in place of the ones on the token, as an
    // earlier version or a damaged token would hold it.
    static void replace_copy(const Bytes &value, bool is_private = true, bool modifiable = true) {
        TcEngineLock lock;
        CK_FUNCTION_LIST_PTR f = tc_functionList();
        for (CK_OBJECT_HANDLE h : key_copies()) EXPECT_EQ(f->C_DestroyObject(tc_sessionHandle(), h), CKR_OK);
        CK_OBJECT_CLASS data_class = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, priv = is_private ? CK_TRUE : CK_FALSE, mod = modifiable ? CK_TRUE : CK_FALSE;
        std::string application = kApplication, label = kCALabel;
        Bytes bytes = value;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &data_class, sizeof data_class},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &priv, 1},
                                {CKA_MODIFIABLE, &mod, 1},
                                {CKA_LABEL, label.data(), label.size()},
                                {CKA_APPLICATION, application.data(), application.size()},
                                {CKA_VALUE, bytes.data(), bytes.size()}};
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        EXPECT_EQ(f->C_CreateObject(tc_sessionHandle(), templ, std::size(templ), &object), CKR_OK);
    }

    // Removes whatever a test left of a CA and makes a new one.
    void fresh_ca() {
        (void)remove();
        {
            TcEngineLock lock;
            for (CK_OBJECT_HANDLE h : key_copies()) tc_functionList()->C_DestroyObject(tc_sessionHandle(), h);
        }
        (void)call("DeleteCert", with_ref({Value::Str(kCALabel)}));
        ASSERT_EQ(generate(), (Outcome{true, 0}));
        const Bytes der = cert_der(kCALabel);
        ASSERT_FALSE(der.empty());
        qeltest::write_file(work_.file("ca.der"), der);
        ASSERT_EQ(work_.run("openssl x509 -inform DER -in ca.der -out ca.pem"), 0);
        ca_id_ = key_id("openssl x509 -in ca.pem -noout -pubkey");
    }

    // The SHA-1 of the DER SubjectPublicKeyInfo that command prints as PEM.
    Bytes key_id(const std::string &command) const {
        EXPECT_EQ(work_.run(command + " | openssl pkey -pubin -outform DER | openssl dgst -sha1 -binary > id.bin"),
                  0);
        return work_.read("id.bin");
    }
    // A request as "openssl req -sha1" makes it for a new key of key_args,
    // with the NEW armour unless plain is set.
    std::string request(const std::string &name, const std::string &subject,
                        const std::string &key_args = "-newkey rsa:1024", bool plain = false) const {
        const std::string command = "openssl req -new -sha1 " + key_args + " -nodes -keyout " + name +
                                    ".key -subj '" + subject + "' " + (plain ? "" : "-newhdr ") + " -out " + name +
                                    ".csr 2>>openssl.err";
        EXPECT_EQ(work_.run(command), 0);
        const Bytes pem = work_.read(name + ".csr");
        return std::string(pem.begin(), pem.end());
    }
    // openssl's verdict on a certificate issued by the CA.
    std::string openssl_verify(const std::string &pem) const {
        qeltest::write_file(work_.file("issued.pem"), pem);
        int status = -1;
        std::string out = work_.capture("openssl verify -auth_level 0 -CAfile ca.pem issued.pem 2>&1", &status);
        return status == 0 ? out : "failed (" + std::to_string(status) + "): " + out;
    }
    // The key copy's plain record, decrypted by openssl: the PKCS#5 v1.5
    // key and IV from five SHA-1 rounds over password and salt, then DES-CBC.
    Record open_copy(const Bytes &value, const std::string &password = kPassword) const {
        Record record;
        if (value.size() < 8) {
            ADD_FAILURE() << "key copy of " << value.size() << " bytes";
            return record;
        }
        qeltest::write_file(work_.file("copy.bin"), value);
        qeltest::write_file(work_.file("password.bin"), password);
        EXPECT_EQ(work_.run(std::string(kDeriveKey) +
                            "tail -c +9 copy.bin > cipher.bin\n"
                            "openssl enc -d -des-cbc -K \"$key\" -iv \"$iv\" -in cipher.bin -out plain.bin "
                            "-provider legacy -provider default"),
                  0);
        const Bytes plain = work_.read("plain.bin");
        if (plain.size() < 24) {
            ADD_FAILURE() << "record of " << plain.size() << " bytes";
            return record;
        }
        record.digest.assign(plain.begin(), plain.begin() + 20);
        record.serial = (uint32_t(plain[20]) << 24) | (uint32_t(plain[21]) << 16) | (uint32_t(plain[22]) << 8) |
                        plain[23];
        record.key.assign(plain.begin() + 24, plain.end());
        return record;
    }
    // A key copy holding plain, sealed by openssl under the password with salt.
    Bytes seal(const Bytes &plain, const Bytes &salt, const std::string &password = kPassword) const {
        Bytes copy = salt;
        qeltest::write_file(work_.file("copy.bin"), salt);
        qeltest::write_file(work_.file("password.bin"), password);
        qeltest::write_file(work_.file("plain.bin"), plain);
        EXPECT_EQ(work_.run(std::string(kDeriveKey) +
                            "openssl enc -e -des-cbc -K \"$key\" -iv \"$iv\" -in plain.bin -out cipher.bin "
                            "-provider legacy -provider default"),
                  0);
        const Bytes cipher = work_.read("cipher.bin");
        copy.insert(copy.end(), cipher.begin(), cipher.end());
        return copy;
    }

    // Sets $key and $iv from password.bin and the salt at the head of copy.bin.
    static constexpr const char *kDeriveKey =
        "head -c 8 copy.bin > salt.bin\n"
        "cat password.bin salt.bin > d.bin\n"
        "for i in 1 2 3 4 5; do openssl dgst -sha1 -binary d.bin > d2.bin; mv d2.bin d.bin; done\n"
        "key=$(head -c 8 d.bin | od -An -tx1 | tr -d ' \\n')\n"
        "iv=$(tail -c +9 d.bin | head -c 8 | od -An -tx1 | tr -d ' \\n')\n";

    OpensslWork work_;
    Bytes ca_id_;
};

TEST_F(TndCertTestCA, GenerateTestCAMakesATrustedSelfSignedCAAndAPrivateKeyCopy) {
    fresh_ca();
    X509 *ca = parse_der(cert_der(kCALabel));
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(X509_get_version(ca), 2);
    EXPECT_EQ(serial_of(ca), "1");
    EXPECT_EQ(X509_get_signature_nid(ca), NID_md5WithRSAEncryption);
    // Locality, organisation, common name, each a PrintableString; the
    // issuer is the subject.
    const X509_NAME *subject = X509_get_subject_name(ca);
    const std::vector<std::pair<int, std::string>> names = {
        {NID_localityName, "Tandor Orvane User Test Locality"},
        {NID_organizationName, "Tandor Orvane User Test"},
        {NID_commonName, "Tandor Orvane User Test CA (TEST USE ONLY)"}};
    ASSERT_EQ(X509_NAME_entry_count(subject), 3);
    for (int i = 0; i < 3; ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(subject, i);
        const ASN1_STRING *data = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), names[i].first);
        EXPECT_EQ(ASN1_STRING_type(data), V_ASN1_PRINTABLESTRING);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                              static_cast<size_t>(ASN1_STRING_length(data))),
                  names[i].second);
    }
    EXPECT_EQ(name_der(X509_get_issuer_name(ca)), name_der(subject));
    EXPECT_EQ(extensions_of(ca), expected_extensions(true, ca_id_, ca_id_, 0x06));
    EXPECT_EQ(seconds_of(X509_get0_notAfter(ca)), months_after(X509_get0_notBefore(ca), 60));
    EXPECT_LE(std::abs(seconds_of(X509_get0_notBefore(ca)) - static_cast<int64_t>(std::time(nullptr))), 300);
    X509_free(ca);
    EXPECT_EQ(work_.capture("openssl verify -auth_level 0 -CAfile ca.pem ca.pem 2>&1"), "ca.pem: OK\n");

    // Installed as a trusted CA, with no private-key object of its own.
    EXPECT_TRUE(listed("GetCACertificates", kCALabel));
    EXPECT_TRUE(listed("GetTrustedCAs", kCALabel));
    EXPECT_EQ(call("GetCATrustInfo", with_ref({Value::Str(kCALabel)})).values,
              (std::vector<Value>{Value::Bool(true), Value::Long(1), Value::Long(0)}));
    EXPECT_FALSE(listed("GetPrivateKeys", kCALabel));
    EXPECT_EQ(call("GetPrivateKeyInfo", with_ref({Value::Str(kCALabel)})).values.back(), Value::Long(37));

    // The key copy: a private data object whose record holds the CA's key
    // and the serial of the CA certificate.
    const std::vector<CK_OBJECT_HANDLE> copies = key_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(tndcert_test::attribute_bytes(copies[0], CKA_PRIVATE), Bytes{CK_TRUE});
    const Bytes value = tndcert_test::attribute_bytes(copies[0], CKA_VALUE);
    const Record record = open_copy(value);
    EXPECT_EQ(record.serial, 1u);
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(record.key.data(), record.key.size(), digest.data());
    EXPECT_EQ(record.digest, digest);
    qeltest::write_file(work_.file("cakey.der"), record.key);
    EXPECT_EQ(key_id("openssl pkey -inform DER -in cakey.der -pubout"), ca_id_);

    // One CA at a time; a failed attempt changes nothing.
    EXPECT_EQ(generate(), (Outcome{false, 40}));
    EXPECT_EQ(copy_value(), value);
}

// A test CA, or a certificate issued into the token, whose later object
// change fails answers false and leaves the token as it was: no key copy, CA
// certificate, trust entry or key of it, and no serial taken.
TEST_F(TndCertTestCA, AChangeAnsweredFalseLeavesTheTokenAsItWas) {
    (void)remove();
    ASSERT_TRUE(key_copies().empty());
    const std::vector<CK_OBJECT_HANDLE> trust = tndcert_test::trust_objects();
    ASSERT_EQ(trust.size(), 1u);
    const Bytes trust_list = tndcert_test::attribute_bytes(trust[0], CKA_VALUE);
    const std::vector<std::string> cas = labels("GetCACertificates");
    // The object changes of GenerateTestCA after its key copy: the serial,
    // the certificate, its trust entry and its trust.
    for (int failing = 2; failing <= 5; ++failing) {
        SCOPED_TRACE("commit " + std::to_string(failing) + " fails");
        {
            qeltest::ChangeFailures failures({failing});
            EXPECT_FALSE(generate().ok);
        }
        EXPECT_TRUE(key_copies().empty());
        EXPECT_EQ(labels("GetCACertificates"), cas);
        EXPECT_EQ(tndcert_test::attribute_bytes(trust[0], CKA_VALUE), trust_list);
    }

    fresh_ca();
    const uint32_t serial = open_copy(copy_value()).serial;
    const std::vector<std::string> keys = labels("GetPrivateKeys");
    // The key, the serial, then the certificate that fails.
    {
        qeltest::ChangeFailures failures({3});
        EXPECT_FALSE(save("undone", false).ok);
    }
    EXPECT_EQ(labels("GetPrivateKeys"), keys);
    EXPECT_FALSE(listed("GetUserCertificates", "undone"));
    EXPECT_EQ(open_copy(copy_value()).serial, serial);
    EXPECT_EQ(save("undone", false), (Outcome{true, 0}));
    EXPECT_EQ(open_copy(copy_value()).serial, serial + 1);

    // RemoveTestCA's object changes: its trust entry, then each of its two
    // destroys.
    const Bytes trusted = tndcert_test::attribute_bytes(trust[0], CKA_VALUE);
    const Record before = open_copy(copy_value());
    const std::vector<std::string> with_ca = labels("GetCACertificates");
    for (int failing : {2, 3}) {
        SCOPED_TRACE("removal commit " + std::to_string(failing) + " fails");
        {
            qeltest::ChangeFailures failures({failing});
            EXPECT_EQ(remove(), (Outcome{false, 199}));
        }
        EXPECT_EQ(labels("GetCACertificates"), with_ca);
        EXPECT_EQ(tndcert_test::attribute_bytes(trust[0], CKA_VALUE), trusted);
        const Record after = open_copy(copy_value());
        EXPECT_EQ(after.serial, before.serial);
        EXPECT_EQ(after.key, before.key);
    }
    EXPECT_EQ(remove(), (Outcome{true, 0}));
    EXPECT_TRUE(key_copies().empty());
}

TEST_F(TndCertTestCA, SignsOpensslRequestsWithSerialsInOrder) {
    fresh_ca();
    struct Case {
        int32_t format;
        int32_t months;
        int32_t usage;
        uint8_t type;
    };
    const Case cases[] = {
        {kFormatPemCert, 12, kUsageClient | kUsageServer, 0xC0},
        {kFormatPemCert, 0, 0, 0xE0},  // 60 months; SSL client, SSL server, S/MIME
        {kFormatPemCert | 4, 13, kUsageClient | 4, 0x80},
        {0x7 | 8, 1, kUsageServer | 8, 0x40},
    };
    uint32_t serial = 1;
    for (const Case &c : cases) {
        const std::string name = "leaf" + std::to_string(serial + 1);
        const std::string csr = request(name, "/O=Leaf Org/CN=" + name);
        const Signed out = sign(csr, c.format, c.months, c.usage);
        ASSERT_EQ(out.result, (Outcome{true, 0})) << name;
        ++serial;
        ASSERT_GT(out.cert.size(), kPemBegin.size() + kPemEnd.size());
        EXPECT_EQ(out.cert.substr(0, kPemBegin.size()), kPemBegin) << name;
        EXPECT_EQ(out.cert.substr(out.cert.size() - kPemEnd.size()), kPemEnd) << name;
        EXPECT_EQ(openssl_verify(out.cert), "issued.pem: OK\n") << name;

        X509 *leaf = parse_pem(out.cert);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(serial_of(leaf), std::to_string(serial)) << name;
        EXPECT_EQ(X509_get_signature_nid(leaf), NID_md5WithRSAEncryption);
        const Bytes leaf_id = key_id("openssl req -in " + name + ".csr -noout -pubkey");
        EXPECT_EQ(extensions_of(leaf), expected_extensions(false, leaf_id, ca_id_, c.type)) << name;
        const int months = c.months == 0 ? 60 : c.months;
        EXPECT_EQ(seconds_of(X509_get0_notAfter(leaf)), months_after(X509_get0_notBefore(leaf), months)) << name;
        EXPECT_EQ(name_der(X509_get_subject_name(leaf)), request_subject(csr)) << name;
        X509_free(leaf);
        EXPECT_EQ(open_copy(copy_value()).serial, serial) << name;
    }

    // Formats other than PEM certificates are refused before the CA is read,
    // and take no serial.
    const std::string csr = request("refused", "/CN=refused");
    for (int32_t format : {kFormatPem, kFormatDer, 4}) {
        const Signed out = sign(csr, format);
        EXPECT_EQ(out.result, (Outcome{false, 21})) << format;
        EXPECT_EQ(out.cert, "") << format;
    }
    EXPECT_EQ(open_copy(copy_value()).serial, serial);
}

TEST_F(TndCertTestCA, RequestsThatAreNotSignedRSARequestsAreRefused) {
    fresh_ca();
    const std::string good = request("good", "/CN=good");
    // The same request with one byte of its signature changed.
    ASSERT_EQ(work_.run("openssl req -in good.csr -outform DER -out good.der"), 0);
    Bytes broken_der = work_.read("good.der");
    broken_der.back() ^= 0x01;
    qeltest::write_file(work_.file("broken.der"), broken_der);
    ASSERT_EQ(work_.run("openssl req -inform DER -in broken.der -out broken.csr"), 0);
    const Bytes broken_pem = work_.read("broken.csr");
    std::string broken(broken_pem.begin(), broken_pem.end());
    // openssl writes the plain armour; the store reads the NEW one.
    for (const std::string word : {"BEGIN ", "END "}) broken.replace(broken.find(word), word.size(), word + "NEW ");
    // The same request with its subject's length in the long form, by hand
    // (tests/pki/ber_forms.py): the octets signed are no longer those sent.
    ASSERT_EQ(work_.run("python3 '" + std::string(QEL_SOURCE_DIR) +
                        "/tests/pki/ber_forms.py' good.der ber.der 0.1=long && "
                        "{ echo '-----BEGIN NEW CERTIFICATE REQUEST-----'; openssl base64 -in ber.der; "
                        "echo '-----END NEW CERTIFICATE REQUEST-----'; } > ber.csr"),
              0);
    const Bytes ber_pem = work_.read("ber.csr");

    struct Case {
        const char *reason;
        std::string text;
        int32_t err;
    };
    const Case cases[] = {
        {"plain CERTIFICATE REQUEST armour", request("plain", "/CN=plain", "-newkey rsa:1024", true), 202},
        {"no PEM block", "Webmaster: nobody\n", 202},
        {"a block that is not DER", "-----BEGIN NEW CERTIFICATE REQUEST-----\nMIIBAA==\n"
                                    "-----END NEW CERTIFICATE REQUEST-----\n", 208},
        {"an EC key", request("ec", "/CN=ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"), 206},
        {"a signature that does not verify", broken, 209},
        {"a request in BER that is not DER", std::string(ber_pem.begin(), ber_pem.end()), 209},
    };
    for (const Case &c : cases) {
        const Signed out = sign(c.text);
        EXPECT_EQ(out.result, (Outcome{false, c.err})) << c.reason;
        EXPECT_EQ(out.cert, "") << c.reason;
    }
    // None of them took a serial.
    EXPECT_EQ(open_copy(copy_value()).serial, 1u);
    const Signed out = sign(good);
    ASSERT_TRUE(out.result.ok) << out.result;
    X509 *leaf = parse_pem(out.cert);
    EXPECT_EQ(serial_of(leaf), "2");
    X509_free(leaf);
}

TEST_F(TndCertTestCA, WrongPasswordsReferencesAndRemoval) {
    fresh_ca();
    const std::string csr = request("after", "/CN=after");
    const Bytes first_copy = copy_value();

    EXPECT_EQ(sign(csr, kFormatPemCert, 12, 0, "wrong password").result, (Outcome{false, 41}));
    EXPECT_EQ(sign(csr, kFormatPemCert, 12, 0, "").result, (Outcome{false, 41}));
    EXPECT_EQ(remove("wrong password"), (Outcome{false, 41}));
    EXPECT_TRUE(listed("GetCACertificates", kCALabel));
    EXPECT_EQ(copy_value(), first_copy);

    const std::string long_password(101, 'p');
    EXPECT_EQ(generate(long_password), (Outcome{false, 999}));
    EXPECT_EQ(remove(long_password), (Outcome{false, 999}));
    EXPECT_EQ(sign(csr, kFormatPemCert, 12, 0, long_password).result, (Outcome{false, 999}));
    const int32_t stale = token_context() + 1;
    EXPECT_EQ(generate(kPassword, stale), (Outcome{false, 1}));
    EXPECT_EQ(remove(kPassword, stale), (Outcome{false, 1}));
    EXPECT_EQ(sign(csr, kFormatPemCert, 12, 0, kPassword, stale).result, (Outcome{false, 1}));
    EXPECT_EQ(copy_value(), first_copy);

    // A negative validity is refused and takes no serial.
    EXPECT_EQ(sign(csr, kFormatPemCert, -1).result, (Outcome{false, 25}));
    EXPECT_EQ(open_copy(copy_value()).serial, 1u);

    // Every write of the copy draws a salt of its own.
    const Signed issued = sign(csr);
    ASSERT_EQ(issued.result, (Outcome{true, 0}));
    const Bytes second_copy = copy_value();
    EXPECT_NE(Bytes(second_copy.begin(), second_copy.begin() + 8), Bytes(first_copy.begin(), first_copy.begin() + 8));

    EXPECT_EQ(remove(), (Outcome{true, 0}));
    EXPECT_FALSE(listed("GetCACertificates", kCALabel));
    EXPECT_FALSE(listed("GetTrustedCAs", kCALabel));
    EXPECT_TRUE(key_copies().empty());
    const Signed refused = sign(csr);
    EXPECT_EQ(refused.result, (Outcome{false, 41}));
    EXPECT_EQ(refused.cert, "");
    EXPECT_EQ(remove(), (Outcome{false, 41}));

    // A key copy whose certificate was deleted still counts as the CA; the
    // password takes it away.
    ASSERT_EQ(generate(), (Outcome{true, 0}));
    ASSERT_EQ(outcome_of(call("DeleteCert", with_ref({Value::Str(kCALabel)}))), (Outcome{true, 0}));
    EXPECT_EQ(generate(), (Outcome{false, 40}));
    EXPECT_EQ(generate("another password"), (Outcome{false, 40}));
    EXPECT_EQ(key_copies().size(), 1u);
    EXPECT_EQ(remove(), (Outcome{true, 0}));
    EXPECT_TRUE(key_copies().empty());

    // A new CA starts again at serial 1, with a key and salt of its own.
    fresh_ca();
    X509 *ca = parse_der(cert_der(kCALabel));
    EXPECT_EQ(serial_of(ca), "1");
    X509_free(ca);
    const Bytes third_copy = copy_value();
    EXPECT_NE(Bytes(third_copy.begin(), third_copy.begin() + 8), Bytes(second_copy.begin(), second_copy.begin() + 8));
    EXPECT_NE(open_copy(third_copy).key, open_copy(second_copy).key);
}

TEST_F(TndCertTestCA, NeedsAUserLogin) {
    fresh_ca();
    const std::string csr = request("nologin", "/CN=nologin");
    ASSERT_EQ(outcome_of(call("Logout", with_ref({}))), (Outcome{true, 0}));
    EXPECT_EQ(generate(), (Outcome{false, 26}));
    EXPECT_EQ(sign(csr).result, (Outcome{false, 26}));
    EXPECT_EQ(remove(), (Outcome{false, 26}));
    EXPECT_EQ(save("no login", false), (Outcome{false, 26}));
    ASSERT_EQ(outcome_of(call("Login", with_ref({Value::Octets("tandor"), Value::Long(6), Value::Long(1)}))),
              (Outcome{true, 0}));
    EXPECT_EQ(open_copy(copy_value()).serial, 1u);
}

TEST_F(TndCertTestCA, GenerateAndSaveInstallsAUserCertificateThatVerifies) {
    fresh_ca();
    struct Case {
        const char *label;
        bool sensitive;
    } cases[] = {{"saved plain", false}, {"saved sensitive", true}};
    uint32_t serial = 1;
    for (const Case &c : cases) {
        ASSERT_EQ(save(c.label, c.sensitive), (Outcome{true, 0})) << c.label;
        ++serial;
        EXPECT_TRUE(listed("GetUserCertificates", c.label)) << c.label;
        EXPECT_EQ(call("VerifyCert", with_ref({Value::Str(c.label)})).values,
                  (std::vector<Value>{Value::Bool(true), Value::Str("Verification successful"), Value::Long(0)}))
            << c.label;
        Reply info = call("GetPrivateKeyInfo__1", with_ref({Value::Str(c.label)}));
        ASSERT_EQ(info.values.size(), 4u);
        EXPECT_EQ(info.values[1], Value::Bool(c.sensitive)) << c.label;

        const Bytes der = cert_der(c.label);
        qeltest::write_file(work_.file("saved.der"), der);
        ASSERT_EQ(work_.run("openssl x509 -inform DER -in saved.der -out saved.pem"), 0);
        const Bytes pem = work_.read("saved.pem");
        EXPECT_EQ(openssl_verify(std::string(pem.begin(), pem.end())), "issued.pem: OK\n");
        X509 *x509 = parse_der(der);
        EXPECT_EQ(serial_of(x509), std::to_string(serial));
        EXPECT_EQ(extensions_of(x509).back(), (Extension{NID_netscape_cert_type, 0, {0x03, 0x02, 0x00, 0x80}}));
        X509_free(x509);
    }

    // A label a private key carries already, and a CA that refuses to sign:
    // no new key or certificate stays behind.
    const size_t keys = labels("GetPrivateKeys").size();
    EXPECT_EQ(save("saved plain", false), (Outcome{false, 39}));
    EXPECT_EQ(save("wrong password", false, kUsageClient, "not the password"), (Outcome{false, 41}));
    EXPECT_FALSE(listed("GetPrivateKeys", "wrong password"));
    EXPECT_FALSE(listed("GetUserCertificates", "wrong password"));
    EXPECT_EQ(labels("GetPrivateKeys").size(), keys);
    EXPECT_EQ(open_copy(copy_value()).serial, serial);
}

TEST_F(TndCertTestCA, KeyCopiesOfEarlierVersionsAndDamagedOnes) {
    fresh_ca();
    const std::string csr = request("copies", "/CN=copies");
    const Bytes made = copy_value();
    const Record record = open_copy(made);

    // A copy stored public is found and used, and stays where it is.
    replace_copy(made, false);
    Signed out = sign(csr);
    ASSERT_EQ(out.result, (Outcome{true, 0}));
    const std::vector<CK_OBJECT_HANDLE> copies = key_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(tndcert_test::attribute_bytes(copies[0], CKA_PRIVATE), Bytes{CK_FALSE});
    const Bytes after_public = tndcert_test::attribute_bytes(copies[0], CKA_VALUE);
    EXPECT_EQ(open_copy(after_public).serial, 2u);

    // A copy the token will not write back: no certificate, and the serial
    // it would have had is not handed out later.
    replace_copy(after_public, true, false);
    out = sign(csr);
    EXPECT_EQ(out.result, (Outcome{false, 119}));
    EXPECT_EQ(out.cert, "");
    replace_copy(after_public);
    out = sign(csr);
    ASSERT_EQ(out.result, (Outcome{true, 0}));
    X509 *leaf = parse_pem(out.cert);
    EXPECT_EQ(serial_of(leaf), "3");
    X509_free(leaf);

    // Damaged copies: shorter than the salt, a record shorter than its
    // digest and counter, a digest that does not match the key.  Each is
    // refused with 43 and not read past its end; the operations report the
    // CA as not present.
    Bytes short_record(record.digest);
    short_record.resize(10);
    Bytes bad_digest(24, 0);  // a zero digest and serial 5
    bad_digest[23] = 5;
    bad_digest.insert(bad_digest.end(), record.key.begin(), record.key.end());
    const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *reason;
        Bytes value;
    };
    const Case cases[] = {
        {"five bytes", {1, 2, 3, 4, 5}},
        {"a salt alone", salt},
        {"a record of ten bytes", seal(short_record, salt)},
        {"a digest of another key", seal(bad_digest, salt)},
    };
    for (const Case &c : cases) {
        replace_copy(c.value);
        {
            TcEngineLock lock;
            int32_t err = -1;
            uint32_t serial = 77;
            EXPECT_EQ(tc__verifyTestCAPrivKey(kTcTestCALabel, reinterpret_cast<const uint8_t *>(kPassword.data()),
                                              static_cast<uint32_t>(kPassword.size()), nullptr, nullptr, nullptr,
                                              &serial, &err),
                      0)
                << c.reason;
            EXPECT_EQ(err, 43) << c.reason;
            EXPECT_EQ(serial, 0u) << c.reason;
        }
        EXPECT_EQ(sign(csr).result, (Outcome{false, 41})) << c.reason;
        EXPECT_EQ(remove(), (Outcome{false, 41})) << c.reason;
    }
    // A wrong password shows as bad padding or a digest mismatch.
    replace_copy(made);
    {
        TcEngineLock lock;
        int32_t err = -1;
        const std::string wrong = "wrong password";
        EXPECT_EQ(tc__verifyTestCAPrivKey(kTcTestCALabel, reinterpret_cast<const uint8_t *>(wrong.data()),
                                          static_cast<uint32_t>(wrong.size()), nullptr, nullptr, nullptr, nullptr,
                                          &err),
                  0);
        EXPECT_TRUE(err == 399 || err == 43) << err;
    }
    EXPECT_EQ(remove(), (Outcome{true, 0}));
}

}  // namespace
