// The certificate component's extensions and signature verification,
// compared with what openssl shows of the same certificates.
#include "x509cert_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace x509cert_test {
namespace {

// openssl's extension headings and their identifiers (RFC 5280).
const std::map<std::string, std::string> kExtensionOids = {
    {"X509v3 Basic Constraints", "2.5.29.19"},
    {"X509v3 Key Usage", "2.5.29.15"},
    {"X509v3 Subject Key Identifier", "2.5.29.14"},
    {"X509v3 Authority Key Identifier", "2.5.29.35"},
    {"1.2.3.4.5.6.7", "1.2.3.4.5.6.7"},
};

const char *const kKeyUsageNames[9] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                       "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                       "CRL Sign",          "Encipher Only",   "Decipher Only"};

struct ShownExtension {
    std::string oid;
    bool critical;
    std::string value;  // the line below the heading, trimmed
};

// The extensions in openssl's -text, in certificate order.
std::vector<ShownExtension> shown_extensions(const std::string &shown) {
    std::vector<ShownExtension> out;
    std::istringstream lines(shown);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("X509v3 extensions:") != std::string::npos) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.compare(0, 12, std::string(12, ' ')) != 0 || line[12] == ' ') {
            if (line.compare(0, 4, "    ") == 0 && line[4] != ' ') break;  // "    Signature Algorithm"
            continue;
        }
        const std::string heading = line.substr(12);
        const size_t colon = heading.rfind(':');
        EXPECT_NE(colon, std::string::npos) << line;
        const std::string name = heading.substr(0, colon);
        EXPECT_EQ(kExtensionOids.count(name), 1u) << name;
        std::string value;
        std::getline(lines, value);
        value.erase(0, value.find_first_not_of(' '));
        out.push_back({kExtensionOids.count(name) ? kExtensionOids.at(name) : name,
                       heading.find("critical") != std::string::npos, value});
    }
    return out;
}

// The extnValue contents of every extension, by identifier, from openssl
// asn1parse: the OCTET STRING after each extension's OBJECT.
std::map<std::string, std::string> shown_values(const std::string &name) {
    std::map<std::string, std::string> out;
    std::istringstream lines(run("openssl asn1parse -inform DER -in " + name + ".der"));
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        const size_t object = line.find("prim: OBJECT");
        if (object != std::string::npos) {
            const std::string oid_name = line.substr(line.find(':', object + 5) + 1);
            current = kExtensionOids.count(oid_name) ? kExtensionOids.at(oid_name) : "";
            continue;
        }
        const size_t dump = line.find("OCTET STRING      [HEX DUMP]:");
        if (dump != std::string::npos && !current.empty()) {
            out[current] = line.substr(line.find("]:") + 2);
            current.clear();
        }
    }
    return out;
}

std::vector<std::string> strings_of(const QelSecurity_StringSeq &seq) {
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < seq.length(); ++i) out.emplace_back(seq[i]);
    return out;
}

using Extensions = Suite;

TEST_F(Extensions, EveryExtensionEqualsWhatOpensslShows) {
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        Component c;
        ASSERT_NO_FATAL_FAILURE(make_loaded(der(name), &c));
        const std::vector<ShownExtension> shown = shown_extensions(text(name));

        // Key usage, honouring the BIT STRING's unused bits.
        bool expected_usage[9] = {};
        for (const ShownExtension &e : shown)
            if (e.oid == "2.5.29.15")
                for (int i = 0; i < 9; ++i) expected_usage[i] = e.value.find(kKeyUsageNames[i]) != std::string::npos;
        QelSecurity::BooleanSeq_var usage(c.cert->getKeyUsage());
        ASSERT_EQ(usage->length(), 9u);
        for (CORBA::ULong i = 0; i < 9; ++i) EXPECT_EQ(usage[i] != 0, expected_usage[i]) << kKeyUsageNames[i];

        // Basic constraints: the path length, 0 for a CA without one, -1
        // for no CA.
        CORBA::Long expected_constraint = -1;
        for (const ShownExtension &e : shown)
            if (e.oid == "2.5.29.19" && e.value.compare(0, 7, "CA:TRUE") == 0) {
                const size_t at = e.value.find("pathlen:");
                expected_constraint = at == std::string::npos ? 0 : std::stoi(e.value.substr(at + 8));
            }
        EXPECT_EQ(c.cert->getBasicConstraints(), expected_constraint);

        // The identifiers, split by criticality, in certificate order.
        std::vector<std::string> critical, non_critical;
        for (const ShownExtension &e : shown) (e.critical ? critical : non_critical).push_back(e.oid);
        if (shown.empty()) {
            try {
                QelSecurity::StringSeq_var oids(c.cert->getCriticalExtensionOIDs());
                ADD_FAILURE();
            } catch (const QelSecurity::NoExtensionException &e) {
                EXPECT_STREQ(e.message.in(), "getCriticalExtensionOIDs");
            }
            try {
                QelSecurity::StringSeq_var oids(c.cert->getNonCriticalExtensionOIDs());
                ADD_FAILURE();
            } catch (const QelSecurity::NoExtensionException &e) {
                EXPECT_STREQ(e.message.in(), "getNonCriticalExtensionOIDs");
            }
        } else {
            QelSecurity::StringSeq_var crit(c.cert->getCriticalExtensionOIDs());
            QelSecurity::StringSeq_var non(c.cert->getNonCriticalExtensionOIDs());
            EXPECT_EQ(strings_of(*crit.in()), critical);
            EXPECT_EQ(strings_of(*non.in()), non_critical);
        }

        // Each value is the DER inside extnValue.
        const std::map<std::string, std::string> values = shown_values(name);
        EXPECT_EQ(values.size(), shown.size());
        for (const auto &[oid, value] : values) {
            QelSecurity::OctetSeq_var got(c.cert->getExtensionValue(oid.c_str()));
            EXPECT_EQ(hex_of(*got.in()), value) << oid;
        }
        try {
            QelSecurity::OctetSeq_var got(c.cert->getExtensionValue("2.5.29.17"));
            ADD_FAILURE();
        } catch (const QelSecurity::NoSuchExtensionException &e) {
            EXPECT_STREQ(e.message.in(), "2.5.29.17");
        }

        // Only 1.2.3.4.5.6.7 is a critical extension the library does not
        // interpret.
        EXPECT_EQ(c.cert->hasUnsupportedCriticalExtension() != 0, std::string(name) == "critical");
    }
}

TEST_F(Extensions, KnownValues) {
    Component bconly, pathlen, leaf;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("bconly"), &bconly));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("pathlen"), &pathlen));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &leaf));
    QelSecurity::StringSeq_var crit(bconly.cert->getCriticalExtensionOIDs());
    QelSecurity::StringSeq_var non(bconly.cert->getNonCriticalExtensionOIDs());
    EXPECT_EQ(strings_of(*crit.in()), std::vector<std::string>{"2.5.29.19"});
    EXPECT_EQ(non->length(), 0u);
    QelSecurity::OctetSeq_var value(bconly.cert->getExtensionValue("2.5.29.19"));
    EXPECT_EQ(hex_of(*value.in()), "30030101FF");
    EXPECT_EQ(bconly.cert->getBasicConstraints(), 0);
    EXPECT_EQ(pathlen.cert->getBasicConstraints(), 2);
    EXPECT_EQ(leaf.cert->getBasicConstraints(), -1);
    // SEQUENCE {INTEGER 1}: no cA, so no CA, whatever the path length.
    Component nocapath;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("nocapath"), &nocapath));
    value = nocapath.cert->getExtensionValue("2.5.29.19");
    EXPECT_EQ(hex_of(*value.in()), "3003020101");
    EXPECT_EQ(nocapath.cert->getBasicConstraints(), -1);
    QelSecurity::BooleanSeq_var all(pathlen.cert->getKeyUsage());
    for (CORBA::ULong i = 0; i < 9; ++i) EXPECT_TRUE(all[i]) << i;
}

// Runs f, which must raise E with the message.
template <class E, class F>
void expect_raises(F f, const char *message) {
    try {
        f();
        ADD_FAILURE() << "nothing raised; expected " << message;
    } catch (const E &e) {
        EXPECT_STREQ(e.message.in(), message);
    } catch (const CORBA::UserException &e) {
        ADD_FAILURE() << e.name() << " raised; expected " << message;
    } catch (const CORBA::SystemException &e) {
        ADD_FAILURE() << e.name() << " raised; expected " << message;
    }
}

std::unique_ptr<QelSecurity_OctetSeq> octets_of(const Bytes &bytes) {
    std::unique_ptr<QelSecurity_OctetSeq> seq(new QelSecurity_OctetSeq);
    seq->length(static_cast<CORBA::ULong>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = bytes[i];
    return seq;
}

// Whether a critical extension is one the chain checks do not process is
// answered whatever the certificate's other extensions are, which the
// chains refuse first when malformed or repeated; a flag that is not a
// one-octet BOOLEAN counts as critical.  The critical one is among
// getCriticalExtensionOIDs, or, where the flag's first octet is 0, among
// getNonCriticalExtensionOIDs.  A certificate whose extensions cannot be
// read does not load, and the component, empty, answers false.
TEST_F(Extensions, UnsupportedCriticalExtensionWhateverTheOthers) {
    // Hand changes by tests/pki/ber_forms.py ("IN OUT PATH=FORM"), each an
    // Extension put first into the extensions: a keyUsage whose value is a
    // UTF8String in place of an OCTET STRING, a basicConstraints (critical's
    // second), 1.3.6.1.4.1.99999.7 with an INTEGER 1, an INTEGER 0, an empty
    // BOOLEAN or a BOOLEAN 00 ff for its critical flag, an extendedKeyUsage
    // with an empty BOOLEAN for its flag, and a keyUsage of its extnID alone.
    const std::string tool = "python3 '" + std::string(QEL_SOURCE_DIR) + "/tests/pki/ber_forms.py' ";
    const char *const kStringValue = "0.7.0=insert:300b0603551d0f0c04030205a0";
    const char *const kSecondConstraints = "0.7.0=insert:30090603551d1304023000";
    const char *const kIntegerFlag = "0.7.0=insert:301206092b06010401868d1f0702010104020500";
    const char *const kIntegerZeroFlag = "0.7.0=insert:301206092b06010401868d1f0702010004020500";
    const char *const kEmptyFlag = "0.7.0=insert:301106092b06010401868d1f07010004020500";
    const char *const kLongFlag = "0.7.0=insert:301306092b06010401868d1f07010200ff04020500";
    const char *const kUsageEmptyFlag = "0.7.0=insert:30150603551d250100040c300a06082b06010505070301";
    const char *const kIdentifierAlone = "0.7.0=insert:30050603551d0f";
    const struct {
        const char *original;
        const char *edit;
        const char *unsupported;  // the critical extension not processed, or null
        bool loads;
        bool listed_non_critical = false;  // the OID lists read the flag by its first octet
    } cases[] = {
        {"critical", "0=same", "1.2.3.4.5.6.7", true},
        {"critical", kStringValue, "1.2.3.4.5.6.7", true},
        {"critical", kSecondConstraints, "1.2.3.4.5.6.7", true},
        {"critical", "0.0=remove", "1.2.3.4.5.6.7", true},  // version 1
        {"leaf", kIntegerFlag, "1.3.6.1.4.1.99999.7", true},
        {"leaf", kIntegerZeroFlag, "1.3.6.1.4.1.99999.7", true, true},
        {"leaf", kEmptyFlag, "1.3.6.1.4.1.99999.7", true, true},
        {"leaf", kLongFlag, "1.3.6.1.4.1.99999.7", true, true},
        {"leaf", kUsageEmptyFlag, nullptr, true},
        {"leaf", kStringValue, nullptr, true},
        {"leaf", kIdentifierAlone, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.original) + " " + c.edit);
        run(tool + c.original + ".der changed.der " + c.edit);
        Component changed;
        ASSERT_NO_FATAL_FAILURE(make_component("QelSecurityInternal", &changed));
        if (c.loads) {
            ASSERT_NO_FATAL_FAILURE(load_internal(changed.internal.in(), der("changed")));
        } else {
            expect_raises<QelSecurity::CertificateParsingException>(
                [&] { load_internal(changed.internal.in(), der("changed")); }, "setInternalCertData");
        }
        EXPECT_EQ(changed.cert->hasUnsupportedCriticalExtension() != 0, c.unsupported != nullptr);
        if (c.unsupported) {
            QelSecurity::StringSeq_var oids(c.listed_non_critical ? changed.cert->getNonCriticalExtensionOIDs()
                                                                  : changed.cert->getCriticalExtensionOIDs());
            const std::vector<std::string> listed = strings_of(*oids.in());
            EXPECT_NE(std::find(listed.begin(), listed.end(), c.unsupported), listed.end());
        }
    }
}

using Verification = Suite;

TEST_F(Verification, TheIssuerVerifiesInBothForms) {
    const struct {
        const char *subject;
        const char *signer;
    } kPairs[] = {{"leaf", "ca"}, {"ca", "ca"}, {"v1md5", "ca"}, {"pathlen", "ca"},
                  {"bconly", "ca"}, {"nocapath", "ca"}, {"critical", "ca"}, {"other", "other"}};
    for (const auto &pair : kPairs) {
        SCOPED_TRACE(pair.subject);
        Component subject, signer;
        ASSERT_NO_FATAL_FAILURE(make_loaded(der(pair.subject), &subject));
        ASSERT_NO_FATAL_FAILURE(make_loaded(der(pair.signer), &signer));
        EXPECT_NO_THROW(subject.cert->verify(*octets_of(der(pair.signer))));
        EXPECT_NO_THROW(subject.cert->verify(signer.cert.in()));
        // openssl agrees.
        run("openssl verify -auth_level 0 -partial_chain -ignore_critical -CAfile " + std::string(pair.signer) +
            ".pem " + pair.subject + ".pem");
    }
    // A component verifies with itself as signer object.
    Component ca;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("ca"), &ca));
    EXPECT_NO_THROW(ca.cert->verify(ca.cert.in()));
}

TEST_F(Verification, FailuresCarryTheirMessages) {
    Bytes flipped = der("leaf");
    flipped.back() ^= 0x01;  // the last octet of the signature
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};

    Component leaf, bad_signature, sha256, expired, future, byold;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("leaf"), &leaf));
    ASSERT_NO_FATAL_FAILURE(make_loaded(flipped, &bad_signature));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("sha256"), &sha256));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("expired"), &expired));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("future"), &future));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("byold"), &byold));
    const auto ca_der = octets_of(der("ca"));
    const QelSecurity_OctetSeq &ca = *ca_der;

    expect_raises<QelSecurity::SignatureException>([&] { bad_signature.cert->verify(ca); },
                                                   "verify: Invalid signature");
    expect_raises<QelSecurity::SignatureException>([&] { leaf.cert->verify(*octets_of(der("impostor"))); },
                                                   "verify: Invalid signature");
    expect_raises<QelSecurity::SignatureException>(
        [&] { leaf.cert->verify(*octets_of(der("other"))); },
        "verify: signer's Subject DN does not match this certificate's Issuer DN");
    expect_raises<QelSecurity::NoSuchAlgorithmException>([&] { sha256.cert->verify(ca); },
                                                         "verify: Unsupported signature algorithm");
    // The certificate's own validity comes first, before the signer is read.
    expect_raises<QelSecurity::CertificateExpiredException>([&] { expired.cert->verify(*octets_of(junk)); },
                                                            "verify: certificate expired");
    expect_raises<QelSecurity::CertificateNotYetValidException>([&] { future.cert->verify(ca); },
                                                                "verify: certificate is not yet valid");
    expect_raises<QelSecurity::CertificateExpiredException>([&] { byold.cert->verify(*octets_of(der("old"))); },
                                                            "verify: signer certificate has expired");
    expect_raises<QelSecurity::CertificateEncodingException>([&] { leaf.cert->verify(*octets_of(junk)); }, "verify");

    // Through a signer object.
    Component other, empty, ca_object;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("other"), &other));
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("ca"), &ca_object));
    expect_raises<QelSecurity::SignatureException>([&] { bad_signature.cert->verify(ca_object.cert.in()); },
                                                   "verify: Invalid signature");
    expect_raises<QelSecurity::NoSuchAlgorithmException>([&] { sha256.cert->verify(ca_object.cert.in()); },
                                                         "verify: Unsupported signature algorithm");
    ASSERT_NO_FATAL_FAILURE(make_component("QelSecurity", &empty));
    expect_raises<QelSecurity::SignatureException>(
        [&] { leaf.cert->verify(other.cert.in()); },
        "verify: signer's Subject DN does not match this certificate's Issuer DN");
    expect_raises<QelSecurity::CertificateEncodingException>([&] { leaf.cert->verify(empty.cert.in()); },
                                                             "verify: getEncoded");
    QelSecurity::X509Certificate_var nil;
    expect_raises<QelSecurity::CertificateEncodingException>([&] { leaf.cert->verify(nil.in()); },
                                                             "verify: signer certificate not supplied");
    // openssl agrees on the failures.
    qeltest::write_file(file("flipped", ".der"), flipped);
    int status = 0;
    qeltest::capture_command("cd '" + folder().path() +
                                 "' && openssl x509 -inform DER -in flipped.der -out flipped.pem && "
                                 "openssl verify -auth_level 0 -CAfile ca.pem flipped.pem 2>&1",
                             &status);
    EXPECT_NE(status, 0);
}

TEST_F(Verification, OnlyTheOctetsSignedVerify) {
    // Hand changes by tests/pki/ber_forms.py ("IN OUT PATH=FORM").  blank is
    // self-signed with the empty names 30 00; leaf has CA:false, an empty
    // SEQUENCE as its basicConstraints value.
    const std::string tool = "python3 '" + std::string(QEL_SOURCE_DIR) + "/tests/pki/ber_forms.py' ";
    run("openssl req -new -key leaf.key -subj / -out blank.csr && openssl x509 -req -in blank.csr -signkey leaf.key"
        " -days 30 -sha1 -outform DER -out blank.der 2>/dev/null");
    const Bytes blank = der("blank");
    Component original;
    ASSERT_NO_FATAL_FAILURE(make_loaded(blank, &original));
    EXPECT_NO_THROW(original.cert->verify(*octets_of(blank)));

    // A primitive SEQUENCE, whose contents the DER writer drops, is not
    // read: neither as the certificate nor as the signer.
    run(tool + "blank.der changed.der 0.4=primitive:414243");
    const Bytes primitive_subject = der("changed");
    run(tool + "leaf.der changed.der 0.7.0.0.1.*=primitive:414243");
    const Bytes primitive_extension = der("changed");
    for (const Bytes *bytes : {&primitive_subject, &primitive_extension}) {
        Component c;
        ASSERT_NO_FATAL_FAILURE(make_component("QelSecurityInternal", &c));
        expect_raises<QelSecurity::CertificateParsingException>([&] { load_internal(c.internal.in(), *bytes); },
                                                                "setInternalCertData");
    }
    expect_raises<QelSecurity::CertificateEncodingException>(
        [&] { original.cert->verify(*octets_of(primitive_subject)); }, "verify");

    // Forms that the DER writer turns back into the octets signed.
    Component ca;
    ASSERT_NO_FATAL_FAILURE(make_loaded(der("ca"), &ca));
    for (const char *edit : {"0=long", "0.5=indefinite", "0.5=hightag", "0.5.5.0.1=split"}) {
        SCOPED_TRACE(edit);
        run(tool + "leaf.der changed.der " + edit);
        int status = 0;
        const std::string said = qeltest::capture_command(
            "cd '" + folder().path() + "' && openssl x509 -inform DER -in changed.der -out changed.pem && "
            "openssl verify -auth_level 0 -partial_chain -CAfile ca.pem changed.pem 2>&1",
            &status);
        EXPECT_NE(said.find("certificate signature failure"), std::string::npos) << said;
        Component changed;
        ASSERT_NO_FATAL_FAILURE(make_loaded(der("changed"), &changed));
        expect_raises<QelSecurity::SignatureException>([&] { changed.cert->verify(*octets_of(der("ca"))); },
                                                       "verify: Invalid signature");
        expect_raises<QelSecurity::SignatureException>([&] { changed.cert->verify(ca.cert.in()); },
                                                       "verify: Invalid signature");
    }
}

}  // namespace
}  // namespace x509cert_test
