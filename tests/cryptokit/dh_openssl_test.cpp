// Diffie-Hellman key agreement against OpenSSL on the same group: each side
// makes its own key pair, takes the other's public value, and both secrets
// must be the same bytes.  The groups come from the openssl command line as
// DER DHParameter; OpenSSL reads them and hands out p and g for our side.
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "kit_test.h"

namespace kittest {
namespace {

struct EvpPkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::string OpenSslErrors() {
    std::string text;
    unsigned long code;
    char buf[256];
    while ((code = ERR_get_error()) != 0) {
        ERR_error_string_n(code, buf, sizeof(buf));
        text += std::string(buf) + "; ";
    }
    return text;
}

// A group as OpenSSL read it, and its p and g as big-endian bytes.
struct Group {
    PkeyPtr params;
    Bytes prime, base;
};

::testing::AssertionResult ReadGroup(const Bytes &der, Group *group) {
    const unsigned char *in = der.data();
    group->params.reset(d2i_KeyParams(EVP_PKEY_DH, nullptr, &in, static_cast<long>(der.size())));
    if (!group->params) return ::testing::AssertionFailure() << "DHParameter refused: " << OpenSslErrors();
    BIGNUM *p = nullptr, *g = nullptr;
    if (!EVP_PKEY_get_bn_param(group->params.get(), OSSL_PKEY_PARAM_FFC_P, &p) ||
        !EVP_PKEY_get_bn_param(group->params.get(), OSSL_PKEY_PARAM_FFC_G, &g)) {
        BN_free(p);
        BN_free(g);
        return ::testing::AssertionFailure() << "no p or g: " << OpenSslErrors();
    }
    BnPtr owned_p(p), owned_g(g);
    group->prime.assign(static_cast<size_t>(BN_num_bytes(p)), 0);
    group->base.assign(static_cast<size_t>(BN_num_bytes(g)), 0);
    BN_bn2bin(p, group->prime.data());
    BN_bn2bin(g, group->base.data());
    return ::testing::AssertionSuccess();
}

// OpenSSL's key pair on the group, and its public value padded to the
// prime's length.
::testing::AssertionResult OpenSslKeyPair(const Group &group, PkeyPtr *key, Bytes *pub) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, group.params.get(), nullptr));
    EVP_PKEY *made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &made) <= 0)
        return ::testing::AssertionFailure() << "keygen: " << OpenSslErrors();
    key->reset(made);
    BIGNUM *y = nullptr;
    if (!EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_PUB_KEY, &y))
        return ::testing::AssertionFailure() << "no public value: " << OpenSslErrors();
    BnPtr owned(y);
    pub->assign(group.prime.size(), 0);
    if (BN_bn2binpad(y, pub->data(), static_cast<int>(pub->size())) < 0)
        return ::testing::AssertionFailure() << "public value longer than the prime";
    return ::testing::AssertionSuccess();
}

// The secret OpenSSL derives from its key and our public value, padded to
// the prime's length.  The peer key is checked as OpenSSL checks any peer.
::testing::AssertionResult OpenSslSecret(const Group &group, EVP_PKEY *own, const Bytes &peer_pub,
                                         Bytes *secret) {
    BnPtr p(BN_bin2bn(group.prime.data(), static_cast<int>(group.prime.size()), nullptr));
    BnPtr g(BN_bin2bn(group.base.data(), static_cast<int>(group.base.size()), nullptr));
    BnPtr y(BN_bin2bn(peer_pub.data(), static_cast<int>(peer_pub.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!p || !g || !y || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()))
        return ::testing::AssertionFailure() << "peer parameters: " << OpenSslErrors();
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY *peer = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) <= 0 ||
        EVP_PKEY_fromdata(from.get(), &peer, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return ::testing::AssertionFailure() << "peer key: " << OpenSslErrors();
    PkeyPtr owned_peer(peer);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return ::testing::AssertionFailure() << "derive: " << OpenSslErrors();
    secret->assign(len, 0);
    if (EVP_PKEY_derive(ctx.get(), secret->data(), &len) <= 0)
        return ::testing::AssertionFailure() << "derive: " << OpenSslErrors();
    secret->resize(len);
    return ::testing::AssertionSuccess();
}

class DhOpenSslTest : public KitTest {};

TEST_F(DhOpenSslTest, BothSidesDeriveTheSameSecret) {
    struct Case {
        const char *name;
        std::string make;  // openssl commands writing group.der into the folder
        unsigned char leading;  // the prime's first byte
        int exchanges;
    } cases[] = {
        {"ffdhe2048 (RFC 7919)",
         "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out {}group.pem && "
         "openssl dhparam -in {}group.pem -outform DER -out {}group.der",
         0xff, 2},
        // 521 bits: the prime's first byte is 0x01, so a length taken from
        // the bit count or one byte lost at either end changes the prime;
        // the values often start with a zero byte.
        {"new 521-bit safe prime", "openssl dhparam -outform DER -out {}group.der 521", 0x01, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string command = c.make, text;
        for (size_t at; (at = command.find("{}")) != std::string::npos;)
            command.replace(at, 2, dir.File(""));
        ASSERT_EQ(0, kittest::Run(command, &text)) << command << "\n" << text;
        Group group;
        ASSERT_TRUE(ReadGroup(dir.Read("group.der"), &group));
        ASSERT_EQ(c.leading, group.prime[0]);
        const size_t n = group.prime.size();

        // The prime as found and as a DER INTEGER carries it, with a sign
        // byte: both are the same group to the toolkit.
        Bytes signed_prime = group.prime;
        signed_prime.insert(signed_prime.begin(), 0x00);
        int leading_zero = 0;
        for (Bytes *prime : {&group.prime, &signed_prime}) {
            SCOPED_TRACE(prime == &signed_prime ? "prime with a sign byte" : "prime as found");
            B_DH_KEY_AGREE_PARAMS params{ItemOf(*prime), ItemOf(group.base), 0};
            for (int round = 0; round < c.exchanges; ++round) {
                Alg ours(AlgInfoDHKeyAgree, &params);
                ASSERT_EQ(B_OK, B_KeyAgreementInit(ours, nullptr, AllMethods(), nullptr));
                Bytes our_pub(n), our_secret(n);
                unsigned int len = 0;
                ASSERT_EQ(B_OK, B_KeyAgreementPublicValue(ours, our_pub.data(), &len,
                                                          static_cast<unsigned int>(n), nullptr, nullptr));
                ASSERT_EQ(n, len);

                PkeyPtr theirs;
                Bytes their_pub, their_secret;
                ASSERT_TRUE(OpenSslKeyPair(group, &theirs, &their_pub));
                ASSERT_EQ(B_OK, B_KeyAgreementSecret(ours, our_secret.data(), &len, static_cast<unsigned int>(n),
                                                     their_pub.data(), static_cast<unsigned int>(n), nullptr));
                ASSERT_EQ(n, len);
                ASSERT_TRUE(OpenSslSecret(group, theirs.get(), our_pub, &their_secret));
                EXPECT_EQ(ToHex(their_secret), ToHex(our_secret)) << "our public value " << ToHex(our_pub);
                leading_zero += (our_pub[0] == 0) + (our_secret[0] == 0);
            }
        }
        if (c.leading == 0x01) {
            EXPECT_GT(leading_zero, 0) << "no value began with a zero byte";
        }
    }
}

}  // namespace
}  // namespace kittest
