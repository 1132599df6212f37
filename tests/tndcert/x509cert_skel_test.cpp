// The skeletons of both certificate interfaces: what each registrar
// registers, in order, and the replies the handlers write.
#include "orb_call.h"
#include "qelhandles.h"
#include "rlx.h"
#include "x509cert_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" void _sk_QelSecurity_X509Certificate(OrvSkeletonRegistry *registry);
extern "C" void _sk_QelSecurityInternal_X509Certificate(OrvSkeletonRegistry *registry);

namespace x509cert_test {
namespace {

using qeltest::Reply;
using qeltest::Value;

// A registry that notes the operation names registered with it.
std::vector<std::string> g_registered;

// Handlers are only checked for being present, never called. The names go to a global because the
// callback is a plain function pointer and cannot capture a local vector.
void record_operation(OrvSkeletonRegistry *, const char *operation, OrvSkeletonHandler handler) {
    EXPECT_NE(handler, nullptr) << operation;
    g_registered.emplace_back(operation);
}

// Runs a registrar against a stand-alone registry whose operation table fills only the third slot,
// the one that records names. The global list is cleared first and returned by value, so a second
// call neither adds to nor disturbs an earlier result.
std::vector<std::string> registered_by(OrvRegistrar registrar) {
    static const OrvSkeletonRegistryOps ops = {nullptr, nullptr, record_operation};
    OrvSkeletonRegistry registry{&ops};
    g_registered.clear();
    registrar(&registry);
    return g_registered;
}

const std::vector<std::string> kPublicOperations = {
    "setCertificate", "checkCurrentValidity", "checkValidity", "getVersion", "getSerialNumber", "getIssuerDN",
    "getSubjectDN", "getNotBefore", "getNotAfter", "getTBSCertificate", "getSignature", "getSigAlgName",
    "getSigAlgOID", "getSigAlgParams", "getIssuerUniqueID", "getSubjectUniqueID", "getKeyUsage",
    "getBasicConstraints", "equals", "hashCode", "getEncoded", "verify", "verify__usingSignerDer", "toString",
    "getMD5Digest", "getSHA1Digest", "getModulus", "getPublicExponent", "getCriticalExtensionOIDs",
    "getNonCriticalExtensionOIDs", "getExtensionValue", "hasUnsupportedCriticalExtension", "getCertInfo",
    "_create", "_destroy"};

TEST(X509CertificateSkeleton, RegistrarsRegisterTheOperationsInOrder) {
    EXPECT_EQ(registered_by(_sk_QelSecurity_X509Certificate), kPublicOperations);
    // The internal interface puts one operation of its own in front of the 35 public ones, giving
    // 36. Vector comparison checks order as well as content, so an operation added in the middle
    // of a registrar has to be added at the same place in the list.
    std::vector<std::string> internal = {"setInternalCertData"};
    internal.insert(internal.end(), kPublicOperations.begin(), kPublicOperations.end());
    EXPECT_EQ(registered_by(_sk_QelSecurityInternal_X509Certificate), internal);
}

// The 4 octets naming an RLX_BUFFER entry, registered while it lives.
class HandOver {
public:
    // The bytes are copied so that a temporary such as der("leaf") may be passed. Members are
    // initialised in the order of their declaration, so bytes_ has to stay declared before entry_,
    // which takes its size and address from it.
    explicit HandOver(const Bytes &bytes)
        : bytes_(bytes), entry_{static_cast<uint32_t>(bytes_.size()), bytes_.data()} {
        handle_ = qel_handles::add(qel_handles::Kind::kCertificateData, &entry_, sizeof entry_);
        unsigned char wire[4];
        qel_handles::to_octets(handle_, wire);
        // The length is given explicitly because a handle may contain zero octets, at which a
        // plain C string would end.
        octets_.assign(reinterpret_cast<char *>(wire), 4);
    }
    // The handle is withdrawn before the members are destroyed, so it does not outlive the entry
    // and the bytes it was made for.
    ~HandOver() { qel_handles::remove(handle_); }
    const std::string &octets() const { return octets_; }

private:
    Bytes bytes_;
    RLX_BUFFER entry_;
    uint32_t handle_ = 0;
    std::string octets_;
};

// Built from the iterator range, so zero octets inside the DER are kept.
std::string as_string(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

using Replies = Suite;

TEST_F(Replies, HandlersWriteTheResultsOfTheirOperations) {
    qeltest::Object cert("QelSecurityInternal/X509Certificate");
    {
        // The inner block ends the hand-over right after loading. The replies that follow must
        // therefore come from what the component kept itself, not from the handle or the buffer
        // behind it.
        HandOver leaf(der("leaf"));
        Reply r = cert.call("setInternalCertData", {Value::Octets(leaf.octets())});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.values.empty()) << qeltest::describe(r.values);
    }
    EXPECT_EQ(cert.call("getVersion").values, std::vector<Value>{Value::Long(3)});
    EXPECT_EQ(cert.call("getEncoded").values, std::vector<Value>{Value::Octets(as_string(der("leaf")))});

    // The key usage always as nine booleans after its count.
    std::vector<Value> usage = {Value::Count(9), Value::Bool(true), Value::Bool(false), Value::Bool(true)};
    // The leaf has digitalSignature (bit 0) and keyEncipherment (bit 2), so positions 0 and 2 are
    // true and 3 to 8 are filled with false: ten values with the count.
    for (int i = 3; i < 9; ++i) usage.push_back(Value::Bool(false));
    EXPECT_EQ(cert.call("getKeyUsage").values, usage);

    Reply oids = cert.call("getNonCriticalExtensionOIDs");
    ASSERT_FALSE(oids.values.empty());
    EXPECT_EQ(oids.values[0].type, ORV_T_ULONG);
    // A sequence is written as its count followed by one value per element, so two OIDs would make
    // three values.
    EXPECT_EQ(oids.values.size(), size_t(oids.values[0].integer + 1));

    // The description as exactly 28 strings, empty ones included.
    Reply info = cert.call("getCertInfo");
    EXPECT_EQ(info.status, 0);
    ASSERT_EQ(info.values.size(), 28u);
    for (const Value &v : info.values) EXPECT_EQ(v.type, ORV_T_STRING);
    EXPECT_EQ(info.values[5], Value::Str(""));  // no e-mail address
    EXPECT_EQ(info.values[6], Value::Str("leaf.example"));

    EXPECT_EQ(cert.call("verify__usingSignerDer", {Value::Octets(as_string(der("ca")))}).status, 0);
    // The other CA is named CN=Other CA while the leaf was issued by CN=Test CA, so the reply
    // carries the message about names. A user exception is written as its repository ID, then its
    // text.
    Reply mismatch = cert.call("verify__usingSignerDer", {Value::Octets(as_string(der("other")))});
    EXPECT_EQ(mismatch.status, ORV_USER_EXCEPTION);
    const char *const mismatch_text = "verify: signer's Subject DN does not match this certificate's Issuer DN";
    EXPECT_EQ(mismatch.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/SignatureException:1.0"),
                                                   Value::Str(mismatch_text)}));

    Reply missing = cert.call("getExtensionValue", {Value::Str("2.5.29.17")});
    EXPECT_EQ(missing.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(missing.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/NoSuchExtensionException:1.0"),
                                                  Value::Str("2.5.29.17")}));
}

TEST_F(Replies, ASignatureThatDoesNotMatchRepliesSignatureException) {
    Bytes flipped = der("leaf");
    // A DER certificate ends with its signature bits, so flipping a bit of the last octet leaves
    // the structure, the names and the signed part as they were. The names still match the CA's,
    // and only the signature check can fail.
    flipped.back() ^= 0x80;
    HandOver hand_over(flipped);
    qeltest::Object cert("QelSecurityInternal/X509Certificate");
    ASSERT_EQ(cert.call("setInternalCertData", {Value::Octets(hand_over.octets())}).status, 0);
    Reply r = cert.call("verify__usingSignerDer", {Value::Octets(as_string(der("ca")))});
    EXPECT_EQ(r.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(r.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/SignatureException:1.0"),
                                            Value::Str("verify: Invalid signature")}));
}

TEST_F(Replies, SkippedOperationsAndUnservedNames) {
    qeltest::Object internal("QelSecurityInternal/X509Certificate");
    qeltest::Object pub("QelSecurity/X509Certificate");

    // In-arguments of the wrong type: the servant is not called and no
    // sequence result is written.
    Reply wrong = internal.call("getExtensionValue", {Value::Long(1)});
    EXPECT_EQ(wrong.status, ORV_MARSHAL);
    EXPECT_TRUE(wrong.values.empty()) << qeltest::describe(wrong.values);
    // getKeyUsage takes no arguments, and a surplus one is refused with the same status as one of
    // the wrong type.
    EXPECT_EQ(internal.call("getKeyUsage", {Value::Long(1)}).status, ORV_MARSHAL);

    // Nothing loaded: the declared exception of getEncoded.
    Reply empty = pub.call("getEncoded");
    EXPECT_EQ(empty.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(empty.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/CertificateEncodingException:1.0"),
                                                Value::Str("getEncoded")}));
    // Nothing loaded: no description, a system exception.
    EXPECT_EQ(pub.call("getCertInfo").status, ORV_BAD_INV_ORDER);

    // setCertificateData is served by neither; setInternalCertData only by
    // the internal interface.
    EXPECT_EQ(internal.call("setCertificateData", {Value::Octets(as_string(der("leaf")))}).status,
              ORV_BAD_OPERATION);
    EXPECT_EQ(pub.call("setCertificateData", {Value::Octets(as_string(der("leaf")))}).status, ORV_BAD_OPERATION);
    // The handle is a live one, so the refusal below comes from the operation not being served and
    // not from a bad argument.
    HandOver leaf(der("leaf"));
    EXPECT_EQ(pub.call("setInternalCertData", {Value::Octets(leaf.octets())}).status, ORV_BAD_OPERATION);
}

}  // namespace
}  // namespace x509cert_test
