// The SSL session record and the session-information component: records
// built by the socket during a handshake and by hand, handed over through
// the ORB, the twelve properties, and own and peer certificates and chains
// handed out as certificate components.  Until the library's certificate
// component exists, the test registers a small one of its own under its
// name: it takes the DER of the hand-over entry and answers getEncoded.
#include "QelSecurityInternal_SSLSessionInfo.h"
#include "QelSecurity_CertificateParsingException.h"
#include "QelSecurity_SSLSessionInfo.h"
#include "SSLSessionInfoImpl.h"
#include "SSLSessionRecord.h"
#include "SSLSocketImpl.h"
#include "child.h"
#include "library_components.h"
#include "orb_call.h"
#include "qelhandles.h"
#include "shell.h"
#include "suite_setup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qeltest::Object;
using qeltest::Reply;
using qeltest::Value;

// ---- The test's certificate component ------------------------------------

struct TestCertificate {
    // Raw DER, so it may hold zero octets and its size must come from size(). It stays empty until
    // setInternalCertData accepts an entry.
    std::string der;
};
// Counts the certificate components that exist now. Tests compare it with a value taken
// beforehand, not with zero, so a component still held elsewhere does not disturb them.
int g_liveCertificates = 0;

// The pointer stored in the slot comes back as the servant argument of the other operations, which
// cast it to TestCertificate again.
void cert_create(OrvStream *, void *slot) {
    ++g_liveCertificates;
    *static_cast<void **>(slot) = new TestCertificate;
}
void cert_destroy(OrvStream *, void *servant) {
    --g_liveCertificates;
    delete static_cast<TestCertificate *>(servant);
}
// Takes the DER of the entry the 4 octets name; what does not start as a
// SEQUENCE is refused as the library's component refuses it.
void cert_set_internal(OrvStream *s, void *servant) {
    CORBA::Octet *octets = nullptr;
    CORBA::ULong length = 0;
    s->ops->read_octet_seq(s, &octets, &length);
    s->ops->end_in_args(s);
    uint32_t handle = 0;
    void *address = nullptr;
    size_t size = 0;
    // The checks run left to right: the table is searched only with a handle that decoded, and an
    // entry of another size than RLX_BUFFER is turned away before its address is read as one.
    const bool found = qel_handles::from_octets(octets, length, &handle) &&
                       qel_handles::find(handle, qel_handles::Kind::kCertificateData, &address, &size) &&
                       size == sizeof(RLX_BUFFER);
    // Freed before the outcome is looked at, so refusal and success both release it. The entry was
    // found through the handle and does not point into these octets.
    OrvMemory__free(octets, 1);
    const auto *entry = static_cast<const RLX_BUFFER *>(address);
    // The order matters: found is tested before the entry is dereferenced, and the length before
    // the first octet is read. The junk entry 04 01 00 used further down fails on the last test,
    // because 0x04 is not 0x30.
    if (!found || entry->length == 0 || entry->data[0] != 0x30) {
        // An exception reply is the repository id followed by the message. The message text comes
        // out again in the session component's own exceptions, where the tests look for it.
        s->ops->begin_user_exception(s);
        char *id = const_cast<char *>(QelSecurity_CertificateParsingException::kRepositoryId);
        s->ops->write_string(s, &id, 0);
        char *message = const_cast<char *>("setInternalCertData");
        s->ops->write_string(s, &message, 0);
        return;
    }
    // Copies by length rather than as a C string, because DER contains zero octets. After this the
    // component no longer needs the entry.
    static_cast<TestCertificate *>(servant)->der.assign(reinterpret_cast<const char *>(entry->data), entry->length);
}
void cert_get_encoded(OrvStream *s, void *servant) {
    s->ops->end_in_args(s);
    const std::string &der = static_cast<TestCertificate *>(servant)->der;
    CORBA::Octet *data = reinterpret_cast<CORBA::Octet *>(const_cast<char *>(der.data()));
    CORBA::ULong length = CORBA::ULong(der.size());
    s->ops->write_octet_seq(s, &data, &length);
}
void cert_registrar(OrvSkeletonRegistry *r) {
    r->ops->register_operation(r, "setInternalCertData", cert_set_internal);
    r->ops->register_operation(r, "getEncoded", cert_get_encoded);
    r->ops->register_operation(r, "_create", cert_create);
    r->ops->register_operation(r, "_destroy", cert_destroy);
}

// The _var owns the returned sequence, so the octets are copied into a string before it is
// released. The result compares directly with an element of ders_.
std::string encoded(QelSecurity_X509Certificate *certificate) {
    QelSecurity::OctetSeq_var der(certificate->getEncoded());
    return std::string(reinterpret_cast<const char *>(&der[0]), der->length());
}

// ---- Fixtures -----------------------------------------------------------------

class SSLSession : public qeltest::SharedSetUpTest<SSLSession> {
public:
    // Makes five self-signed certificates and loads them into ders_ in loop order: 0 root, 1 mid,
    // 2 leaf, 3 own, 4 owner. The tests name certificates by these indexes. None of them signs
    // another, which is enough here because only octets and order are compared.
    static void PrepareSuite() {
        token_ = new qeltest::ScratchDir;
        setenv("TNDPKCS11TOKEN", token_->path().c_str(), 1);
        ASSERT_EQ(QELTEST_REGISTER_COMPONENT(QelSecurityInternal, SSLSessionInfo), 0);
        ASSERT_EQ(qeltest::register_library_component("QelSecurityInternal", "X509Certificate", cert_registrar), 0);
        // The exit inside the loop makes a failure of any certificate the status of the whole
        // command; without it only the last one would count. The keys are left unencrypted so that
        // openssl does not ask for a passphrase.
        ASSERT_EQ(token_->run("for n in root mid leaf own owner; do "
                              "openssl req -x509 -newkey rsa:1024 -nodes -keyout $n.key -subj \"/CN=$n\" -days 3 "
                              "-outform DER -out $n.der 2>/dev/null || exit 1; done"),
                  0);
        // Must list the names in the order the index numbers assume; a changed order would alter
        // what chain_of({0, 1, 2}) means.
        for (const char *n : {"root", "mid", "leaf", "own", "owner"}) {
            qeltest::Bytes b = qeltest::read_file(token_->file(std::string(n) + ".der"));
            ders_.emplace_back(b.begin(), b.end());
        }
    }

protected:
    // A descriptor as a socket holds it during a handshake.
    struct Desc {
        SSLSocketDesc *d = newSSLSocketDesc();
        // The descriptor already exists when this body runs, through the member initializer. The
        // checks are EXPECT because the fatal ASSERT macros return from the function and cannot be
        // used in a constructor.
        Desc(const char *host, uint32_t port, const char *userdata, bool entrust = false) {
            d->profile = newProfDesc();
            d->profile->owned = 1;
            d->profile->useEntrustId = entrust ? 1 : 0;
            EXPECT_TRUE(sslTextSet(d->host, host));
            EXPECT_TRUE(sslTextSet(d->userdata, userdata));
            // The ini file is set only for an Entrust profile, so the other records answer
            // entrustIniFile with an empty string.
            if (entrust) {
                EXPECT_TRUE(sslTextSet(d->profile->entrustIniFile, "e.ini"));
            }
            d->port = port;
        }
        // The profile goes first, because its pointer is read out of the descriptor that the next
        // line frees.
        ~Desc() {
            freeProfDesc(d->profile);
            freeSSLSocketDesc(d);
        }
        // The public view of its session information.
        QelSecurity_SSLSessionInfo *info() const { return QelSecurity_SSLSessionInfo::_narrow(d->sessionInfo); }
    };
    // The entries point into the strings of ders_ without copying, so ders_ must not change while
    // a chain is in use. The order is the caller's: {2, 1} gives leaf, then mid.
    static std::vector<RLX_BUFFER> chain_of(std::initializer_list<int> which) {
        std::vector<RLX_BUFFER> out;
        for (int i : which)
            out.push_back(RLX_BUFFER{uint32_t(ders_[i].size()),
                                     reinterpret_cast<unsigned char *>(const_cast<char *>(ders_[i].data()))});
        return out;
    }
    // Joins the twelve answers with bars, in this fixed order. An empty answer leaves two bars
    // side by side: in "ud|SSL_NULL_WITH_NULL_NULL||peer.example" the empty third field is
    // certificateLabel.
    static std::string properties(QelSecurity_SSLSessionInfo *info) {
        std::string out;
        bool first = true;
        for (const char *name :
             {"userdata", "cipherSuite", "certificateLabel", "host", "port", "reuseSession", "useEntrustId",
              "loginTimeout", "version", "entrustIniFile", "entrustUserProfile", "tokenName"}) {
            CORBA::String_var value(info->getProperty(name));
            out += std::string(first ? "" : "|") + value.in();
            first = false;
        }
        return out;
    }
    // Turns the expected exception into its message so that it can be compared as text. A call
    // that returns normally gives "answered", which matches no expected message; other exceptions
    // pass through. Callers release or delete the result inside the call, so an unexpected answer
    // does not leak.
    static std::string noCertificate(const std::function<void()> &call) {
        try {
            call();
            return "answered";
        } catch (const QelSecurity_NoCertificateException &e) {
            return e.message.in();
        }
    }

    static inline qeltest::ScratchDir *token_ = nullptr;
    static inline std::vector<std::string> ders_;
};

// Comparing vectors checks the order as well as the names, so a new or moved operation has to be
// entered here at its place.
TEST(SSLSessionInfoRegistrar, RegistersNineOperationsInOrder) {
    EXPECT_EQ(qeltest::registered_operations(_sk_QelSecurityInternal_SSLSessionInfo),
              (std::vector<std::string>{"setSSLSessionData", "getSSLSessionData", "_create", "_destroy",
                                        "getCertificate", "getCertificateChain", "getPeerCertificate",
                                        "getPeerCertificateChain", "getProperty"}));
}

TEST(SSLCipherSuites, NamesByCodeAndEmptyForOthers) {
    EXPECT_STREQ(cipherSuiteName(0x0004), "SSL_RSA_WITH_RC4_128_MD5");
    EXPECT_STREQ(cipherSuiteName(0x0000), "SSL_NULL_WITH_NULL_NULL");
    EXPECT_STREQ(cipherSuiteName(0x001D), "SSL_FORTEZZA_DMS_WITH_FORTEZZA_CBC_SHA");
    EXPECT_STREQ(cipherSuiteName(0xFF83), "SSL_RSA_WITH_3DES_EDE_CBC_MD5");
    EXPECT_STREQ(cipherSuiteName(0xFFFF), "SSL_NO_SUCH_CIPHERSUITE");
    // A code without a name gives an empty string and not a null pointer, which STREQ would tell
    // apart. This code lies just past the last Fortezza one checked above.
    EXPECT_STREQ(cipherSuiteName(0x001E), "");
    EXPECT_STREQ(cipherSuiteName(0xC02F), "");
}

TEST_F(SSLSession, AComponentWithoutARecordAnswersAsAnEmptySession) {
    Object info("QelSecurityInternal/SSLSessionInfo");
    // Ignored: a hand-over of another length, and one that names no record.
    EXPECT_EQ(info.call("setSSLSessionData", {Value::Octets(std::string(8, '\1'))}).status, 0);
    // The length is given because the octets contain zeros; built from the literal alone, the
    // string would end after the first octet and test a wrong length instead.
    EXPECT_EQ(info.call("setSSLSessionData", {Value::Octets(std::string("\7\0\0\x10", 4))}).status, 0);
    Reply data = info.call("getSSLSessionData");
    EXPECT_EQ(data.status, 0);
    // Without a record the answer is four zero octets, not an empty sequence. It also shows that
    // neither hand-over above left anything behind.
    EXPECT_EQ(data.values, std::vector<Value>{Value::Octets(std::string(4, '\0'))});
    std::string answers;
    for (const char *name :
         {"userdata", "cipherSuite", "certificateLabel", "host", "port", "reuseSession", "useEntrustId", "loginTimeout",
          "version", "entrustIniFile", "entrustUserProfile", "tokenName"}) {
        Reply r = info.call("getProperty", {Value::Str(name)});
        EXPECT_EQ(r.status, 0) << name;
        // Here each answer gets a leading bar, unlike in properties(), so the empty userdata makes
        // the text start with two bars. A reply without a value shows as a question mark instead
        // of passing for an empty property.
        answers += "|" + (r.values.empty() ? std::string("?") : r.values[0].bytes);
    }
    EXPECT_EQ(answers, "||SSL_NULL_WITH_NULL_NULL|||0|false|false|0|0|||");
    // A chain request raises and writes no sequence.
    Reply chain = info.call("getCertificateChain");
    EXPECT_EQ(chain.status, ORV_USER_EXCEPTION);
    EXPECT_EQ(chain.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/NoCertificateException:1.0"),
                                                Value::Str("Chain length is 0")}));
    // Case is not what makes this name unknown, since another test gets an answer for CIPHERSUITE;
    // the added s is. The exception carries the name as it was asked for, after the message.
    Reply unknown = info.call("getProperty", {Value::Str("ciphersuites")});
    EXPECT_EQ(unknown.values, (std::vector<Value>{Value::Str("IDL:QelSecurity/InvalidPropertyException:1.0"),
                                                  Value::Str("Unknow property"), Value::Str("ciphersuites")}));
}

TEST_F(SSLSession, ARecordOfTheHandshakeHoldsTheOfferedChainReversed) {
    Desc desc("peer.example", 443, "ud");
    std::vector<RLX_BUFFER> offered = chain_of({0, 1, 2});  // root end first, as Rylex offers it
    // The 1 asks for the chain to be stored reversed: root, mid, leaf (0, 1, 2) becomes leaf, mid,
    // root (2, 1, 0). Entry 0 of the record is then the peer's own certificate, which
    // getPeerCertificate hands out.
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc.d, 1, 3, offered.data()), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(desc.info());
    ASSERT_FALSE(CORBA::is_nil(info.get()));
    // Against the empty session, what changes is userdata, host, port, version 3 and the token
    // name. The cipher suite is still the null one, as nothing has set it in the descriptor.
    EXPECT_EQ(properties(info.get()), "ud|SSL_NULL_WITH_NULL_NULL||peer.example|443|false|false|0|3|||TANDOR");
    CORBA::String_var upper(info->getProperty("CIPHERSUITE"));
    EXPECT_STREQ(upper.in(), "SSL_NULL_WITH_NULL_NULL");

    // Taken just before the block, whose proxies and chain release their certificates at its end;
    // the count must then be back at this value.
    const int before = g_liveCertificates;
    {
        qel_stub::Proxy<QelSecurity_X509Certificate> peer(info->getPeerCertificate());
        qel_stub::Proxy<QelSecurity_X509Certificate> again(info->getPeerCertificate());
        EXPECT_EQ(encoded(peer.get()), ders_[2]);  // the peer's own certificate first
        EXPECT_EQ(encoded(again.get()), ders_[2]);
        EXPECT_NE(peer->_reference(), again->_reference());  // two components
        // Checked before the chain is requested, because that creates three more components.
        EXPECT_EQ(g_liveCertificates, before + 2);
        QelSecurity::X509CertificateChain_var chain(info->getPeerCertificateChain());
        ASSERT_EQ(chain->length(), 3u);
        EXPECT_EQ(encoded(chain[0]) + encoded(chain[1]) + encoded(chain[2]), ders_[2] + ders_[1] + ders_[0]);
    }
    EXPECT_EQ(g_liveCertificates, before);
    // The record holds a peer chain but no own one. The two are counted separately, so the own
    // side still answers as empty.
    EXPECT_EQ(noCertificate([&] { CORBA::release(info->getCertificate()); }), "Chain length is 0");
    EXPECT_EQ(noCertificate([&] { delete info->getCertificateChain(); }), "Chain length is 0");

    // Not reversed for the credential upcall; a new record replaces the old.
    std::vector<RLX_BUFFER> as_is = chain_of({2, 1});
    // With 0 the order is kept, so leaf and mid come back as offered. The view has to be fetched
    // again from the descriptor to see the new record.
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc.d, 0, 2, as_is.data()), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> second(desc.info());
    QelSecurity::X509CertificateChain_var chain(second->getPeerCertificateChain());
    ASSERT_EQ(chain->length(), 2u);
    EXPECT_EQ(encoded(chain[0]) + encoded(chain[1]), ders_[2] + ders_[1]);
    // Without a chain there is no peer certificate.
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc.d, 1, 0, nullptr), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> empty(desc.info());
    EXPECT_EQ(noCertificate([&] { CORBA::release(empty->getPeerCertificate()); }), "Chain length is 0");
}

TEST_F(SSLSession, AnEntrustRecordNamesItsFilesAndToken) {
    Desc desc("h", 1, "", true);
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc.d, 1, 0, nullptr), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(desc.info());
    // The Entrust flag changes the token name from TANDOR to Entrust. The user profile stays empty
    // because Desc fills in only the ini file.
    EXPECT_EQ(properties(info.get()), "|SSL_NULL_WITH_NULL_NULL||h|1|false|true|0|3|e.ini||Entrust");
}

TEST_F(SSLSession, OwnCertificatesAndTheLabelComeFromTheRecord) {
    Desc desc("h", 2, "");
    // Built by hand because createSSLSessionInfo, as used above, leaves the own chain empty.
    _sslSessionInfo *record = newSSLSessionRecord(*desc.d, 1);
    ASSERT_NE(record, nullptr);
    record->cipherSuite = 0x0005;
    std::vector<RLX_BUFFER> own = chain_of({3, 4});
    ASSERT_TRUE(copySessionChain(record, own.data(), 2, false, &record->ownCertChain));
    // The count is set separately, after the copy has succeeded. The getters look at both count
    // and array, so one without the other does not work.
    record->ownCertCount = 2;
    static const OrvAllocRecord label_record = {0, "char*", __FILE__, __LINE__};
    // Room for the full label size is taken from the ORB's allocator; the text below needs 9
    // octets of it, including the final NUL.
    record->certificateLabel = static_cast<char *>(OrvMemory__alloc(&label_record, kSessionLabelSize, nullptr));
    std::strcpy(record->certificateLabel, "my label");
    // From here on the record belongs to the component, so the test does not free it. The pointer
    // is used again below only to compare addresses.
    handOverSessionRecord(desc.d, record);

    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(desc.info());
    EXPECT_EQ(properties(info.get()), "|SSL_RSA_WITH_RC4_128_SHA|my label|h|2|true|false|0|3|||TANDOR");
    qel_stub::Proxy<QelSecurity_X509Certificate> mine(info->getCertificate());
    EXPECT_EQ(encoded(mine.get()), ders_[3]);
    QelSecurity::X509CertificateChain_var chain(info->getCertificateChain());
    ASSERT_EQ(chain->length(), 2u);
    EXPECT_EQ(encoded(chain[1]), ders_[4]);

    // The hand-over names the record, which the component keeps.
    QelSecurity::OctetSeq_var data(desc.d->sessionInfo->getSSLSessionData());
    // Fatal if it fails, because the handle conversion and the memcpy below both read exactly four
    // octets.
    ASSERT_EQ(data->length(), 4u);
    uint32_t handle = 0;
    void *address = nullptr;
    ASSERT_TRUE(qel_handles::from_octets(&data[0], 4, &handle));
    EXPECT_TRUE(qel_handles::find(handle, qel_handles::Kind::kSessionRecord, &address, nullptr));
    EXPECT_EQ(address, record);
    // A second hand-over changes nothing.
    QelSecurity_OctetSeq again(4);
    // The constructor argument only sets the maximum; the length has to be set before elements may
    // be indexed.
    again.length(4);
    std::memcpy(&again[0], &data[0], 4);
    // Offers the component the handle of the record it already holds. That the host can still be
    // read afterwards shows the record was not dropped.
    desc.d->sessionInfo->setSSLSessionData(again);
    CORBA::String_var host(info->getProperty("host"));
    EXPECT_STREQ(host.in(), "h");

    // Destroying the component ends the record and its hand-over.
    info.reset();
    CORBA::release(desc.d->sessionInfo);
    desc.d->sessionInfo = nullptr;
    // Null output pointers ask only whether the handle still names a record.
    EXPECT_FALSE(qel_handles::find(handle, qel_handles::Kind::kSessionRecord, nullptr, nullptr));
}

TEST_F(SSLSession, AnEntryThatDoesNotDecodeFailsTheChainWithItsIndex) {
    Desc desc("h", 3, "");
    std::vector<RLX_BUFFER> offered = chain_of({2, 1});
    static unsigned char junk[] = {0x04, 0x01, 0x00};
    offered.push_back(RLX_BUFFER{sizeof junk, junk});
    // The record takes the junk entry without looking at it, so this succeeds. The entry is
    // refused only when a certificate component is made from it.
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc.d, 0, 3, offered.data()), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(desc.info());
    const int before = g_liveCertificates;
    // The index counts from zero: leaf is 0, mid is 1 and the junk is 2. After the colon follows
    // the message the certificate component raised.
    EXPECT_EQ(noCertificate([&] { delete info->getPeerCertificateChain(); }),
              "Error encountered while processing ceritificate # 2: setInternalCertData");
    EXPECT_EQ(g_liveCertificates, before);  // the chain made so far went with it
    // Only entry 0 is turned into a component here, so a bad entry further along does no harm.
    qel_stub::Proxy<QelSecurity_X509Certificate> peer(info->getPeerCertificate());
    EXPECT_EQ(encoded(peer.get()), ders_[2]);

    // A first entry that does not decode: its component's message.
    std::vector<RLX_BUFFER> bad = {RLX_BUFFER{sizeof junk, junk}};
    ASSERT_EQ(SSLSocketImpl::createSSLSessionInfo(desc.d, 0, 1, bad.data()), 1);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> second(desc.info());
    // A request for a single certificate passes the component's message on without the prefix and
    // index that a chain request adds.
    EXPECT_EQ(noCertificate([&] { CORBA::release(second->getPeerCertificate()); }), "setInternalCertData");
}

TEST_F(SSLSession, ACountWithoutItsChainIsACertificateNotFound) {
    Desc desc("h", 5, "");
    _sslSessionInfo *record = newSSLSessionRecord(*desc.d, 0);
    ASSERT_NE(record, nullptr);
    // Differs from the other two failures: a count of 0 gives "Chain length is 0" and a refused
    // entry gives the component's message, while a count without an array gives "Certificate not
    // found", for chain requests too.
    record->ownCertCount = 1;  // and no array
    record->peerCertCount = 1;
    handOverSessionRecord(desc.d, record);
    qel_stub::Proxy<QelSecurity_SSLSessionInfo> info(desc.info());
    EXPECT_EQ(noCertificate([&] { CORBA::release(info->getCertificate()); }), "Certificate not found");
    EXPECT_EQ(noCertificate([&] { CORBA::release(info->getPeerCertificate()); }), "Certificate not found");
    EXPECT_EQ(noCertificate([&] { delete info->getCertificateChain(); }), "Certificate not found");
}

TEST_F(SSLSession, AFailedHandOverFreesTheRecordAndKeepsNoSessionInformation) {
    // The reset takes the registered components away from the whole process, so it happens in a
    // child and the other tests keep theirs.
    EXPECT_EQ(qeltest::run_in_child([] {
                  OrvHost_reset();  // no session-information component any more
                  Desc desc("h", 4, "");
                  std::vector<RLX_BUFFER> offered = chain_of({0});
                  const int result = SSLSocketImpl::createSSLSessionInfo(desc.d, 1, 1, offered.data());
                  return std::to_string(result) + (CORBA::is_nil(desc.d->sessionInfo) ? " nil" : " set");
              }),
              "0 nil");
}

}  // namespace
