// The generated client proxies over the ORB stand-in: a stub calls a
// component in-process and gets its result, declared user exceptions by
// repository id, unknown ones logged with the stub's text and raised as
// CORBA::UNKNOWN, and TRANSIENT replies sent again up to ten times.  The
// components here are scripted: each request's reply is what the test put
// in the script.
#include "QelSecurityInternal_SSLSessionInfo.h"
#include "QelSecurityInternal_X509Certificate.h"
#include "QelSecurity_SSLSessionInfo.h"
#include "QelSecurity_X509Certificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// These names are used twice: SetUp registers a component under each, and string_to_object later
// takes the same text to reach it. Both uses must stay identical.
constexpr const char *kSessionName = "pseudo://cpp/libqelsecsrv/QelSecurityInternal/SSLSessionInfo";
constexpr const char *kCertName = "pseudo://cpp/libqelsecsrv/QelSecurityInternal/X509Certificate";

// One value of a scripted reply.
struct Item {
    // Selects which of the other fields counts: write_item reads only the one that belongs to this
    // type, and the rest keep their zero or empty defaults.
    OrvValueType type;
    // Carries long, unsigned long and boolean values alike; write_item casts it to the CORBA type,
    // and for a boolean nonzero means true.
    long long integer = 0;
    std::string text;  // string, octets, or the name of the object to write
    double real = 0;
};
Item U(long long v) { return {ORV_T_ULONG, v, {}}; }
Item B(bool v) { return {ORV_T_BOOLEAN, v, {}}; }
Item S(std::string v) { return {ORV_T_STRING, 0, std::move(v)}; }
Item O(std::string v) { return {ORV_T_OCTET_SEQ, 0, std::move(v)}; }
Item Obj(std::string name) { return {ORV_T_OBJECT, 0, std::move(name)}; }
Item D(double v) { return {ORV_T_DOUBLE, 0, {}, v}; }

// The channel between a test and the scripted handler: the test fills the first two fields before
// a call, the handler fills the others during it. The reply is not consumed, so it is written
// again for each request until the test assigns a new one.
struct Script {
    // When set, the reply is sent as a user exception, so its first item has to be the repository
    // id string and the exception's members follow in order. It stays set until the test or the
    // next SetUp changes it.
    bool user_exception = false;
    std::vector<Item> reply;
    // What the last request carried.
    std::string operation;
    // Replaced on each request, while the request count below keeps growing until SetUp resets the
    // whole script.
    std::vector<Item> arguments;
    int requests = 0;
};
Script g_script;

// The stream's write functions take the address of a value, which is why each case copies the item
// into a local of the exact CORBA type first.
void write_item(OrvStream *s, const Item &item) {
    switch (item.type) {
    case ORV_T_LONG: {
        CORBA::Long v = CORBA::Long(item.integer);
        s->ops->write_long(s, &v);
        break;
    }
    case ORV_T_ULONG: {
        CORBA::ULong v = CORBA::ULong(item.integer);
        s->ops->write_ulong(s, &v);
        break;
    }
    case ORV_T_BOOLEAN: {
        CORBA::Boolean v = item.integer != 0;
        s->ops->write_boolean(s, &v);
        break;
    }
    case ORV_T_DOUBLE: s->ops->write_double(s, &item.real); break;
    case ORV_T_STRING: {
        char *t = const_cast<char *>(item.text.c_str());
        s->ops->write_string(s, &t, 0);
        break;
    }
    case ORV_T_OCTET_SEQ: {
        auto *data = reinterpret_cast<CORBA::Octet *>(const_cast<char *>(item.text.data()));
        // The length comes from the string's size and not from a terminator, so octets with the
        // value zero survive.
        CORBA::ULong n = CORBA::ULong(item.text.size());
        s->ops->write_octet_seq(s, &data, &n);
        break;
    }
    case ORV_T_OBJECT: {
        CORBA::Long status = 0;
        // An empty name scripts a nil reference. Any other name is resolved to an object reference
        // here, which is what brings a new component to life for the reply.
        OrvObjectRef *ref = item.text.empty() ? nullptr
                                              : OrvORB_string_to_object(&status, new_OrvORB(&status, 0, nullptr),
                                                                        item.text.c_str());
        s->ops->write_object(s, &ref);
        // The local reference is given up once it has been written. The tests count on this: after
        // the client lets go of its proxy, the live count must be back where it was.
        delete_OrvObjectRef(ref);
        break;
    }
    // ADD_FAILURE does not stop the test, so the remaining items are still written and a failure
    // in the stub may follow this one.
    default: ADD_FAILURE() << "cannot script type " << item.type;
    }
}

// Records the in-arguments, then writes the scripted reply.
void scripted(OrvStream *s, void *) {
    // One handler serves every operation of both components, so the name taken from the stream is
    // the only record of which one the stub called.
    g_script.operation = OrvStream_operation(s);
    g_script.arguments.clear();
    ++g_script.requests;
    // Peeking gives the type of the next argument without consuming it, so the loop needs no
    // knowledge of the operation's signature. Each branch must read exactly one value, or the loop
    // would not advance to ORV_T_NONE.
    for (OrvValueType t; (t = OrvStream_peek(s)) != ORV_T_NONE;) {
        Item item{t, 0, {}, 0};
        if (t == ORV_T_STRING) {
            char *text = nullptr;
            s->ops->read_string(s, &text, 0);
            item.text = text;
            // The string and octet buffers that the read calls hand out belong to this function,
            // so they are freed as soon as their content is copied into the item.
            CORBA::string_free(text);
        } else if (t == ORV_T_OCTET_SEQ) {
            CORBA::Octet *data = nullptr;
            CORBA::ULong n = 0;
            s->ops->read_octet_seq(s, &data, &n);
            item.text.assign(reinterpret_cast<char *>(data), n);
            OrvMemory__free(data, 1);
        } else if (t == ORV_T_OBJECT) {
            OrvObjectRef *ref = nullptr;
            s->ops->read_object(s, &ref);
            // An object argument is recorded by its repository id, which a test can compare as
            // text; a nil reference becomes the word nil.
            item.text = ref ? OrvObjectRef_repository_id(ref) : "nil";
            delete_OrvObjectRef(ref);
        } else if (t == ORV_T_DOUBLE) {
            s->ops->read_double(s, &item.real);
        } else {
            // Whatever is not handled above is read as a long, and the item keeps the type that
            // was peeked.
            CORBA::Long v = 0;
            s->ops->read_long(s, &v);
            item.integer = v;
        }
        g_script.arguments.push_back(item);
    }
    // The arguments have to be closed before anything is written, and the exception marker has to
    // precede the first item so that the string after it is taken as the repository id.
    s->ops->end_in_args(s);
    if (g_script.user_exception) s->ops->begin_user_exception(s);
    for (const Item &item : g_script.reply) write_item(s, item);
}

// Number of components created and not yet destroyed. Tests compare it with an earlier reading,
// not with zero, because the fixture's own session component is alive too.
int g_live = 0;
// The components have no state of their own, so the slot just gets the address of the counter as a
// non-null instance pointer; the handlers ignore it.
void create(OrvStream *, void *slot) {
    ++g_live;
    *static_cast<void **>(slot) = &g_live;
}
void destroy(OrvStream *, void *) { --g_live; }

// An operation has to be listed here to be scripted; a test that calls a further one must add its
// name.
const char *const kSessionOps[] = {"setSSLSessionData", "getSSLSessionData", "getCertificate",
                                   "getCertificateChain", "getPeerCertificate", "getPeerCertificateChain",
                                   "getProperty"};
void session_registrar(OrvSkeletonRegistry *r) {
    for (const char *op : kSessionOps) r->ops->register_operation(r, op, scripted);
    r->ops->register_operation(r, "_create", create);
    r->ops->register_operation(r, "_destroy", destroy);
}
// The overloaded verify appears under two names: the form taking signer octets travels as
// verify__usingSignerDer, the form taking a certificate as plain verify.
const char *const kCertOps[] = {"setInternalCertData", "getVersion", "getCertInfo", "getNotBefore",
                                "verify__usingSignerDer", "verify", "getKeyUsage", "equals"};
void cert_registrar(OrvSkeletonRegistry *r) {
    for (const char *op : kCertOps) r->ops->register_operation(r, op, scripted);
    r->ops->register_operation(r, "_create", create);
    r->ops->register_operation(r, "_destroy", destroy);
}

// Points at the running fixture's log, because the sink is a plain function. SetUp sets it before
// installing the sink.
std::vector<std::string> *g_log = nullptr;
void collect(const char *line, void *) { g_log->push_back(line); }

class Stubs : public ::testing::Test {
protected:
    void SetUp() override {
        // Each component lists both its internal and its public id, ending with a null pointer.
        // This is what lets one object be narrowed to either interface.
        static const char *const session_ids[] = {"IDL:QelSecurityInternal/SSLSessionInfo:1.0",
                                                  "IDL:QelSecurity/SSLSessionInfo:1.0", nullptr};
        static const char *const cert_ids[] = {"IDL:QelSecurityInternal/X509Certificate:1.0",
                                               "IDL:QelSecurity/X509Certificate:1.0", nullptr};
        ASSERT_EQ(OrvHost_registerComponent(kSessionName, session_registrar, session_ids), 0);
        ASSERT_EQ(OrvHost_registerComponent(kCertName, cert_registrar, cert_ids), 0);
        g_script = Script{};
        g_log = &log_;
        OrvHost_setLogSink(collect, nullptr);
        int argc = 0;
        orb_ = CORBA::ORB_init(argc, nullptr);
        // The same object is narrowed twice and then released; each proxy holds its own reference,
        // so both stay usable afterwards.
        CORBA::Object_ptr object = orb_->string_to_object(kSessionName);
        internal_ = QelSecurityInternal::SSLSessionInfo::_narrow(object);
        session_ = QelSecurity::SSLSessionInfo::_narrow(object);
        CORBA::release(object);
    }
    // The proxies are dropped by hand because the fixture's members are destroyed only after
    // TearDown, when the host has already been reset. The sink goes too, since it writes into a
    // member of this fixture.
    void TearDown() override {
        internal_ = nullptr;
        session_ = nullptr;
        OrvHost_setLogSink(nullptr, nullptr);
        OrvHost_reset();
    }

    // Returns a reference the caller owns; the tests put it straight into a _var.
    QelSecurity::X509Certificate_ptr new_certificate() {
        CORBA::Object_ptr object = orb_->string_to_object(kCertName);
        QelSecurity::X509Certificate_ptr cert = QelSecurity::X509Certificate::_narrow(object);
        CORBA::release(object);
        return cert;
    }

    CORBA::ORB_ptr orb_ = nullptr;
    QelSecurityInternal::SSLSessionInfo_var internal_{nullptr};
    QelSecurity::SSLSessionInfo_var session_;
    std::vector<std::string> log_;
};

TEST_F(Stubs, NarrowingFollowsTheRepositoryIds) {
    ASSERT_FALSE(CORBA::is_nil(internal_.in()));
    ASSERT_FALSE(CORBA::is_nil(session_.in()));
    // Narrowing to an interface the object does not list gives nil and does not throw. That nil is
    // then narrowed in turn, which must also give nil.
    QelSecurity::X509Certificate_var not_a_cert(QelSecurity::X509Certificate::_narrow(session_.in()));
    EXPECT_TRUE(CORBA::is_nil(not_a_cert.in()));
    QelSecurity::SSLSessionInfo_var from_nil(QelSecurity::SSLSessionInfo::_narrow(not_a_cert.in()));
    EXPECT_TRUE(CORBA::is_nil(from_nil.in()));
}

TEST_F(Stubs, ResultsAndArgumentsTravel) {
    g_script.reply = {S("SSL_RSA_WITH_RC4_128_MD5")};
    CORBA::String_var suite(session_->getProperty("CIPHERSUITE"));
    EXPECT_STREQ(suite, "SSL_RSA_WITH_RC4_128_MD5");
    EXPECT_EQ(g_script.operation, "getProperty");
    ASSERT_EQ(g_script.arguments.size(), 1u);
    EXPECT_EQ(g_script.arguments[0].text, "CIPHERSUITE");

    QelSecurity::OctetSeq handle(4);
    // The constructor argument only reserves room; the length has to be set before the elements
    // may be indexed.
    handle.length(4);
    for (int i = 0; i < 4; ++i) handle[i] = CORBA::Octet(i + 1);
    // An operation without a result needs an empty reply.
    g_script.reply = {};
    internal_->setSSLSessionData(handle);
    ASSERT_EQ(g_script.arguments.size(), 1u);
    EXPECT_EQ(g_script.arguments[0].text, std::string("\x01\x02\x03\x04"));

    // A certificate and a chain of two: new components behind the proxies.
    const int live = g_live;
    g_script.reply = {Obj(kCertName)};
    {
        QelSecurity::X509Certificate_var cert(session_->getPeerCertificate());
        EXPECT_FALSE(CORBA::is_nil(cert.in()));
        // Exactly one more component exists while the proxy is held, and leaving the block
        // destroys it.
        EXPECT_EQ(g_live, live + 1);
    }
    EXPECT_EQ(g_live, live);
    // A sequence is scripted as its length followed by its elements, here two: one certificate and
    // one nil, which must keep its place in the chain.
    g_script.reply = {U(2), Obj(kCertName), Obj("")};
    QelSecurity::X509CertificateChain_var chain(session_->getPeerCertificateChain());
    ASSERT_EQ(chain->length(), 2u);
    EXPECT_FALSE(CORBA::is_nil(chain[0]));
    EXPECT_TRUE(CORBA::is_nil(chain[1]));
}

TEST_F(Stubs, DeclaredExceptionsArriveWithTheirMembers) {
    g_script.user_exception = true;
    g_script.reply = {S("IDL:QelSecurity/NoCertificateException:1.0"), S("Chain length is 0")};
    try {
        // The release matters only if the call wrongly returns: the result would then be freed
        // before FAIL reports it.
        CORBA::release(session_->getCertificate());
        FAIL() << "no exception";
    } catch (const QelSecurity::NoCertificateException &e) {
        EXPECT_STREQ(e.message, "Chain length is 0");
        EXPECT_STREQ(e.name(), "QelSecurity::NoCertificateException");
    }
    // Members are read in the order they are scripted: the message first, then the property.
    g_script.reply = {S("IDL:QelSecurity/InvalidPropertyException:1.0"), S("Unknow property"), S("ciphersuites")};
    try {
        CORBA::string_free(session_->getProperty("ciphersuites"));
        FAIL() << "no exception";
    } catch (const QelSecurity::InvalidPropertyException &e) {
        EXPECT_STREQ(e.message, "Unknow property");
        EXPECT_STREQ(e.property, "ciphersuites");
    }
    // A declared exception whose members are missing: the stream's status.
    g_script.reply = {S("IDL:QelSecurity/NoCertificateException:1.0")};
    EXPECT_THROW(CORBA::release(session_->getCertificate()), CORBA::MARSHAL);
    // Covers all three calls above: neither a declared exception nor the failed unmarshalling
    // writes a log line.
    EXPECT_TRUE(log_.empty());
}

TEST_F(Stubs, UnknownUserExceptionsAreLoggedAndRaisedAsUnknown) {
    g_script.user_exception = true;
    // This id is 4 + 120 + 4 = 128 characters long, and only its first 100 are expected in the
    // log: "IDL:" and 96 of the x's. The second case differs from a declared id only in letter
    // case, so matching must be case-sensitive.
    const std::string long_id = "IDL:" + std::string(120, 'x') + ":1.0";
    struct Case {
        std::string id;
        std::string logged;
    } cases[] = {
        {"IDL:QelSecurity/SSLException:1.0", "IDL:QelSecurity/SSLException:1.0"},
        {"IDL:qelsecurity/nocertificateexception:1.0", "IDL:qelsecurity/nocertificateexception:1.0"},
        {long_id, long_id.substr(0, 100)},
    };
    for (const Case &c : cases) {
        // The whole log is compared below, so lines from the previous case have to go first.
        log_.clear();
        g_script.reply = {S(c.id), S("message")};
        EXPECT_THROW(CORBA::release(session_->getCertificate()), CORBA::UNKNOWN) << c.id;
        EXPECT_EQ(log_, std::vector<std::string>{"QelSecurity::SSLSessionInfo::getCertificate -- unknown user "
                                                 "exception '" + c.logged + "'"});
    }
    // An operation that declares nothing: every user exception is unknown.
    log_.clear();
    g_script.reply = {S("IDL:QelSecurity/NoCertificateException:1.0"), S("m")};
    EXPECT_THROW(delete internal_->getSSLSessionData(), CORBA::UNKNOWN);
    EXPECT_EQ(log_, std::vector<std::string>{"QelSecurityInternal::SSLSessionInfo::getSSLSessionData -- unknown "
                                             "user exception 'IDL:QelSecurity/NoCertificateException:1.0'"});
}

TEST_F(Stubs, TransientRepliesAreSentAgainAtMostTenTimes) {
    g_script.reply = {O("\x01\x02\x03\x04")};
    // Eleven injected: ten attempts use up ten, one is left.
    ASSERT_EQ(OrvHost_injectStatus(kSessionName, "getSSLSessionData", ORV_TRANSIENT, 11), 0);
    EXPECT_THROW(delete internal_->getSSLSessionData(), CORBA::TRANSIENT);
    EXPECT_EQ(OrvHost_injectedLeft(kSessionName, "getSSLSessionData"), 1u);
    // An injected status is answered before the component is reached, so the handler has not run
    // at all.
    EXPECT_EQ(g_script.requests, 0);
    // A count of zero clears the one left over, so that the next part starts with none pending.
    ASSERT_EQ(OrvHost_injectStatus(kSessionName, "getSSLSessionData", ORV_TRANSIENT, 0), 0);

    // Three, then the servant answers: the fourth attempt's result.
    ASSERT_EQ(OrvHost_injectStatus(kSessionName, "getSSLSessionData", ORV_TRANSIENT, 3), 0);
    QelSecurity::OctetSeq_var data(internal_->getSSLSessionData());
    ASSERT_EQ(data->length(), 4u);
    EXPECT_EQ(data[3], 4);
    // Four attempts were made, but the three injected ones never reached the handler.
    EXPECT_EQ(g_script.requests, 1);

    // Another system status is raised after the first attempt.
    ASSERT_EQ(OrvHost_injectStatus(kSessionName, "getProperty", ORV_NO_PERMISSION, 2), 0);
    EXPECT_THROW(CORBA::string_free(session_->getProperty("host")), CORBA::NO_PERMISSION);
    // Two were injected and one is left, which proves there was a single attempt; a retry would
    // have used up the second.
    EXPECT_EQ(OrvHost_injectedLeft(kSessionName, "getProperty"), 1u);
}

TEST_F(Stubs, CertificateProxyOperations) {
    QelSecurity::X509Certificate_var cert(new_certificate());
    ASSERT_FALSE(CORBA::is_nil(cert.in()));

    std::vector<Item> members;
    // Each string carries its own position, so the checks below pin fields to places in the reply:
    // f0 is the first of the 28 and f27 the last. A swapped or skipped member would shift them.
    for (int i = 0; i < 28; ++i) members.push_back(S("f" + std::to_string(i)));
    g_script.reply = members;
    QelSecurity::CertInfo_var info(cert->getCertInfo());
    EXPECT_STREQ(info->subjectCountry, "f0");
    EXPECT_STREQ(info->subjectCommonName, "f6");
    EXPECT_STREQ(info->certFingerPrint, "f13");
    EXPECT_STREQ(info->signature, "f27");

    g_script.reply = {D(50000.25)};
    MJD::Date before = cert->getNotBefore();
    // Exact comparison is sound because 50000.25 has an exact binary representation.
    EXPECT_EQ(before.dateValue, 50000.25);

    g_script.reply = {B(true)};
    QelSecurity::X509Certificate_var other(new_certificate());
    EXPECT_TRUE(cert->equals(other.in()));
    ASSERT_EQ(g_script.arguments.size(), 1u);
    // The recorded id is the first one in the list the certificate component was registered with.
    EXPECT_EQ(g_script.arguments[0].text, "IDL:QelSecurityInternal/X509Certificate:1.0");

    // Stays set for the rest of this test, so every reply from here on begins with a repository
    // id.
    g_script.user_exception = true;
    g_script.reply = {S("IDL:QelSecurity/InvalidKeyException:1.0"), S("bad key")};
    QelSecurity::OctetSeq signer;
    try {
        // The argument's type picks the overload: octets here, a certificate reference further
        // down. The recorded operation names show that each reached its own operation.
        cert->verify(signer);
        FAIL() << "no exception";
    } catch (const QelSecurity::InvalidKeyException &e) {
        EXPECT_STREQ(e.message, "bad key");
    }
    EXPECT_EQ(g_script.operation, "verify__usingSignerDer");
    g_script.reply = {S("IDL:QelSecurity/SignatureException:1.0"), S("no")};
    EXPECT_THROW(cert->verify(other.in()), QelSecurity::SignatureException);
    EXPECT_EQ(g_script.operation, "verify");

    g_script.reply = {S("IDL:QelSecurity/CertificateEncodingException:1.0"), S("x")};
    // getVersion does not declare this exception, so it ends as UNKNOWN with a log line.
    EXPECT_THROW(cert->getVersion(), CORBA::UNKNOWN);
    EXPECT_EQ(log_.back(),
              "QelSecurity::X509Certificate::getVersion -- unknown user exception "
              "'IDL:QelSecurity/CertificateEncodingException:1.0'");

    // Goes from the public proxy to the internal interface of the same component, which works
    // because both ids are registered for it.
    QelSecurityInternal::X509Certificate_var internal(QelSecurityInternal::X509Certificate::_narrow(cert.in()));
    g_script.reply = {S("IDL:QelSecurity/CertificateParsingException:1.0"), S("setInternalCertData")};
    try {
        internal->setInternalCertData(signer);
        FAIL() << "no exception";
    } catch (const QelSecurity::CertificateParsingException &e) {
        EXPECT_STREQ(e.message, "setInternalCertData");
    }
}

}  // namespace
