// The session information of an SSL connection hands out the library's own
// certificate components: each certificate of a session record built by
// hand answers as the certificate it was made from.
#include "QelSecurity_SSLSessionInfo.h"
#include "SSLSocketDesc.h"
#include "SSLSocketImpl.h"
#include "orb_call.h"
#include "x509cert_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" void _sk_QelSecurityInternal_SSLSessionInfo(OrvSkeletonRegistry *registry);

namespace x509cert_test {
namespace {

class Session : public Suite {
protected:
    void SetUp() override {
        // SetUp runs before each test, but the flag is static, so the component is registered once
        // per process however many tests use the fixture.
        static bool registered = false;
        if (!registered) {
            static const char *const ids[] = {"IDL:QelSecurityInternal/SSLSessionInfo:1.0",
                                              "IDL:QelSecurity/SSLSessionInfo:1.0", nullptr};
            qeltest::register_component("QelSecurityInternal", "SSLSessionInfo",
                                        _sk_QelSecurityInternal_SSLSessionInfo, ids);
            registered = true;
        }
        desc_ = newSSLSocketDesc();
        ASSERT_NE(desc_, nullptr);
        desc_->profile = newProfDesc();
        ASSERT_NE(desc_->profile, nullptr);
        desc_->profile->owned = 1;
        ASSERT_TRUE(sslTextSet(desc_->host, "leaf.example"));
        desc_->port = 443;
    }
    // Google Test runs this even after a fatal failure in SetUp, so a descriptor that was never
    // made is skipped. The profile goes first because its pointer is read from the descriptor.
    void TearDown() override {
        if (!desc_) return;
        freeProfDesc(desc_->profile);
        freeSSLSocketDesc(desc_);
    }
    SSLSocketDesc *desc_ = nullptr;
};

std::string encoded_hex(QelSecurity_X509Certificate *certificate) {
    QelSecurity::OctetSeq_var der(certificate->getEncoded());
    return hex_of(*der.in());
}

TEST_F(Session, PeerCertificatesAreTheLibrarysCertificateComponents) {
    // Both must outlive offered, whose entries point into their storage instead of holding copies.
    const Bytes leaf = der("leaf"), ca = der("ca");
    // Root end first, as the security layer offers a chain.
    std::vector<RLX_BUFFER> offered = {{uint32_t(ca.size()), const_cast<unsigned char *>(ca.data())},
                                       {uint32_t(leaf.size()), const_cast<unsigned char *>(leaf.data())}};
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc_, 1, 2, offered.data()), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(QelSecurity_SSLSessionInfo::_narrow(desc_->sessionInfo));
    ASSERT_FALSE(CORBA::is_nil(info.get()));

    qel_stub::Proxy<QelSecurity_X509Certificate> peer(info->getPeerCertificate());
    ASSERT_FALSE(CORBA::is_nil(peer.get()));
    EXPECT_EQ(encoded_hex(peer.get()), hex(leaf));
    CORBA::String_var subject(peer->getSubjectDN()), issuer(peer->getIssuerDN());
    // openssl prints a subject= prefix and a line end around the name, so both are added to the
    // component's answer before comparing.
    EXPECT_EQ("subject=" + std::string(subject.in()) + "\n", run("openssl x509 -in leaf.pem -noout -subject"));
    EXPECT_STREQ(issuer.in(), "C = US, O = Test Org, CN = Test CA");
    // The leaf is issued with CA:false and answers -1; the CA further down has CA:true without a
    // path length and answers 0.
    EXPECT_EQ(peer->getBasicConstraints(), -1);
    // The internal interface of the same component.
    qel_stub::Proxy<QelSecurityInternal_X509Certificate> internal(
        QelSecurityInternal_X509Certificate::_narrow(peer.get()));
    EXPECT_FALSE(CORBA::is_nil(internal.get()));

    // The chain, the peer first; each link verifies with the next.
    QelSecurity::X509CertificateChain_var chain(info->getPeerCertificateChain());
    ASSERT_EQ(chain->length(), 2u);
    EXPECT_EQ(encoded_hex(chain[0]), hex(leaf));
    EXPECT_EQ(encoded_hex(chain[1]), hex(ca));
    EXPECT_NO_THROW(chain[0]->verify(chain[1]));
    // The CA is self-signed, so it is its own signer and ends the chain.
    EXPECT_NO_THROW(chain[1]->verify(chain[1]));
    EXPECT_TRUE(chain[0]->equals(peer.get()));
    EXPECT_EQ(chain[1]->getBasicConstraints(), 0);
    try {
        // The CA's issuer is CN = Test CA while the leaf's subject is CN = leaf.example, so the
        // expected message is the one about names, not the one about an invalid signature.
        chain[1]->verify(chain[0]);
        // Reached only if verify returns; an exception of another type passes the catch and fails
        // the test too.
        ADD_FAILURE() << "the CA verified with the leaf";
    } catch (const QelSecurity::SignatureException &e) {
        EXPECT_STREQ(e.message.in(), "verify: signer's Subject DN does not match this certificate's Issuer DN");
    }
}

}  // namespace
}  // namespace x509cert_test
