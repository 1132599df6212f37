#include "sslsocket_support.h"

#include "SSLServiceProviderImpl.h"
#include "SSLSocketLayer.h"
#include "TndCertImpl.h"
#include "certops_support.h"
#include "orb_call.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" void _sk_QelSecurityInternal_SSLSessionInfo(OrvSkeletonRegistry *registry);
extern "C" void _sk_QelSecurity_SSLServiceProvider(OrvSkeletonRegistry *registry);
extern "C" void _sk_QelSecurityInternal_SSLSocket(OrvSkeletonRegistry *registry);

namespace sslsocket_test {

std::atomic<int> g_answer{1};
std::atomic<int> g_asked{0};
std::atomic<int> g_reason{0};

namespace {

void trust_verify(OrvStream *s, void *) {
    OrvObjectRef *session = nullptr;
    CORBA::Long reason = 0;
    s->ops->read_object(s, &session);
    s->ops->read_long(s, &reason);
    s->ops->end_in_args(s);
    delete_OrvObjectRef(session);
    ++g_asked;
    g_reason = reason;
    CORBA::Long answer = g_answer;
    s->ops->write_long(s, &answer);
}

void get_pin(OrvStream *s, void *) {
    OrvObjectRef *session = nullptr;
    CORBA::Boolean retry = 0;
    s->ops->read_object(s, &session);
    s->ops->read_boolean(s, &retry);
    s->ops->end_in_args(s);
    delete_OrvObjectRef(session);
    QelSecurity_OctetSeq pin;
    pin.length(6);
    std::memcpy(&pin[0], "tandor", 6);
    pin._marshal(s);
}

int g_component = 0;
void create_component(OrvStream *, void *slot) { *static_cast<void **>(slot) = &g_component; }
void destroy_component(OrvStream *, void *) {}
void callback_registrar(OrvSkeletonRegistry *r) {
    r->ops->register_operation(r, "trustVerify", trust_verify);
    r->ops->register_operation(r, "getPin", get_pin);
    r->ops->register_operation(r, "_create", create_component);
    r->ops->register_operation(r, "_destroy", destroy_component);
}

std::string seq_text(const QelSecurity_OctetSeq &seq) {
    return std::string(reinterpret_cast<const char *>(seq.get_buffer()), seq.length());
}

}  // namespace

void prepare_components() {
    certops_test::start_store();
    static const char *const info_ids[] = {"IDL:QelSecurityInternal/SSLSessionInfo:1.0",
                                           "IDL:QelSecurity/SSLSessionInfo:1.0", nullptr};
    qeltest::register_component("QelSecurityInternal", "SSLSessionInfo", _sk_QelSecurityInternal_SSLSessionInfo,
                                info_ids);
    static const char *const provider_ids[] = {"IDL:QelSecurity/SSLServiceProvider:1.0", nullptr};
    qeltest::register_component("QelSecurity", "SSLServiceProvider", _sk_QelSecurity_SSLServiceProvider,
                                provider_ids);
    static const char *const socket_ids[] = {"IDL:QelSecurityInternal/SSLSocket:1.0", nullptr};
    qeltest::register_component("QelSecurityInternal", "SSLSocket", _sk_QelSecurityInternal_SSLSocket, socket_ids);
    static const char *const callback_ids[] = {"IDL:QelSecurity/SSLCallback:1.0", nullptr};
    ASSERT_EQ(OrvHost_registerComponent("pseudo://cpp/SSLTestCallback", callback_registrar, callback_ids), 0);
    ASSERT_EQ(sslSocketGlobalInit(), 0);
    delete SSLServiceProviderImpl::globalProperty("callbackImpl", "SSLTestCallback", true);
    delete SSLServiceProviderImpl::globalProperty("qop", "tndpks_intl", true);
}

std::pair<int, int> token_ca_counts() {
    static TndCertImpl *store = new TndCertImpl;  // kept for the process, as its token context
    static CORBA::Long token = 0;
    CORBA::Long err = 0;
    if (token == 0) {
        EXPECT_TRUE(store->GetTokenContext("tndpkcs11", "TANDOR                          ", token, err));
    }
    TndCert_LABELS_var cas, trusted;
    EXPECT_TRUE(store->GetCACertificates(token, cas.out(), err));
    EXPECT_TRUE(store->GetTrustedCAs(token, trusted.out(), err));
    return {cas.in() ? int(cas->length()) : -1, trusted.in() ? int(trusted->length()) : -1};
}

std::string setp(SSLSocketImpl &s, const char *name, const char *value) {
    CORBA::String_var previous(s.setProperty(name, value));
    return previous.in();
}

std::string getp(SSLSocketImpl &s, const char *name) {
    CORBA::String_var value(s.getProperty(name));
    return value.in();
}

std::string try_open(SSLSocketImpl &s, const std::string &host, int port) {
    try {
        s.open(host.c_str(), std::to_string(port).c_str(), false);
        return "OK";
    } catch (const QelSecurity_SSLException &e) {
        return std::string("SSL ") + e.message.in();
    } catch (const QelSecurity_TransportException &e) {
        return "TRANSPORT " + std::to_string(e.code);
    }
}

void write_text(SSLSocketImpl &s, const std::string &text) {
    QelSecurity_OctetSeq seq;
    seq.length(CORBA::ULong(text.size()));
    if (!text.empty()) std::memcpy(&seq[0], text.data(), text.size());
    s.write(seq);
}

std::string read_until(SSLSocketImpl &s, const std::string &needle) {
    std::string got;
    try {
        while (got.find(needle) == std::string::npos) {
            QelSecurity::OctetSeq_var part(s.read(1, 4096));
            got += seq_text(*part.operator->());
        }
    } catch (const QelSecurity_SSLException &) {
    }
    return got;
}

}  // namespace sslsocket_test
