// The session-information component: properties of one SSL session and
// its certificates as new certificate components.
#include "SSLSessionInfoImpl.h"

#include "QelSecurityInternal_X509Certificate.h"
#include "QelSecurity_NoCertificateException.h"
#include "qelhandles.h"
#include "sslrefuse.h"

#include <cstdio>
#include <string>

namespace {

// What a component answers before it was given a record.
const _sslSessionInfo kEmptySession = {};

// The longest message of a failed chain entry.
constexpr size_t kMaxChainMessage = 1023;

// The exception's string member copies a const char *, as the CORBA string mapping lays down, so
// entryFailed may pass its stack buffer. It does not return, which lets callers use it as a guard.
[[noreturn]] void noCertificate(const char *message) {
    QelSecurity_NoCertificateException e;
    e.message = message;
    throw e;
}

// A fresh internal certificate component.
QelSecurityInternal_X509Certificate *createInternalCertificate() {
    int argc = 0;
    CORBA::ORB_ptr orb = CORBA::ORB_init(argc, nullptr, nullptr);
    qel_stub::Proxy<CORBA::Object> object(
        orb->string_to_object("pseudo://cpp/libqelsecsrv/QelSecurityInternal/X509Certificate"));
    return QelSecurityInternal_X509Certificate::_narrow(object.get());
}

// A new certificate component loaded with one chain entry; a certificate
// exception of the loading comes to the caller as it was raised.
QelSecurity_X509Certificate *certificateOf(const RLX_BUFFER &entry) {
    // The component is not sent the certificate itself: the entry is put in the handle table and
    // only the octets of its handle go through the call.
    qel_stub::Proxy<QelSecurityInternal_X509Certificate> internal(createInternalCertificate());
    const uint32_t handle =
        qel_handles::add(qel_handles::Kind::kCertificateData, const_cast<RLX_BUFFER *>(&entry), sizeof entry);
    if (handle == 0) throw CORBA::NO_MEMORY();
    // This guard removes the handle on every way out, also when setInternalCertData raises. The
    // handle names the caller's entry and must not outlive this call.
    struct Remove {
        uint32_t handle;
        ~Remove() { qel_handles::remove(handle); }
    } remove{handle};
    // The constructor argument only reserves room; the length must be set before the address of
    // element 0 may be used.
    QelSecurity_OctetSeq data(qel_handles::kWireLength);
    data.length(qel_handles::kWireLength);
    qel_handles::to_octets(handle, &data[0]);
    internal->setInternalCertData(data);
    return QelSecurity_X509Certificate::_narrow(internal.get());
}

// Turns a parsing or encoding exception into NoCertificateException with the same message, the one
// user exception that the skeleton lets these operations raise.
template <class E>
[[noreturn]] void passOn(const E &e) {
    noCertificate(e.message.in() ? e.message.in() : "");
}

QelSecurity_X509Certificate *firstCertificate(const RLX_BUFFER &entry) {
    try {
        return certificateOf(entry);
    } catch (const QelSecurity_CertificateParsingException &e) {
        passOn(e);
    } catch (const QelSecurity_CertificateEncodingException &e) {
        passOn(e);
    }
}

// The index is counted from 0, so a failure in the first entry is reported as # 0. A text of more
// than 1023 characters is cut, and snprintf still closes it.
[[noreturn]] void entryFailed(CORBA::ULong index, const CORBA::String_var &message) {
    char text[kMaxChainMessage + 1];
    std::snprintf(text, sizeof text, "Error encountered while processing ceritificate # %d: %s", int(index),
                  message.in() ? message.in() : "");
    noCertificate(text);
}

// Builds a chain in the order of the entries. One entry that does not decode fails the whole call,
// and the _var then frees the chain built so far.
QelSecurity_X509CertificateChain *chainOf(const RLX_BUFFER *entries, int32_t count) {
    if (count == 0) noCertificate("Chain length is 0");
    QelSecurity::X509CertificateChain_var chain(new QelSecurity_X509CertificateChain);
    if (count < 0 || !entries) noCertificate("Certificate not found");  // a record never holds these
    chain->length(CORBA::ULong(count));
    for (CORBA::ULong i = 0; i < CORBA::ULong(count); ++i) {
        QelSecurity_X509Certificate *certificate = nullptr;
        try {
            certificate = certificateOf(entries[i]);
        } catch (const QelSecurity_CertificateParsingException &e) {
            entryFailed(i, e.message);
        } catch (const QelSecurity_CertificateEncodingException &e) {
            entryFailed(i, e.message);
        }
        // The slot's present reference is released before it is overwritten. The chain then holds
        // the new certificate, so it is not released here.
        CORBA::release(chain[i]);
        chain[i] = certificate;
    }
    return chain._retn();
}

// Fields that were never filled are null in the record and are answered as empty strings. The
// caller owns the copy.
char *newString(const char *text) {
    char *copy = CORBA::string_dup(text ? text : "");
    if (!copy) throw CORBA::NO_MEMORY();
    return copy;
}

char *newNumber(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return newString(text);
}

}  // namespace

SSLSessionInfoImpl::~SSLSessionInfoImpl() {
    if (!record_) return;
    // The handle leaves the table before the record is freed, so that no lookup can reach freed
    // memory.
    qel_handles::remove(handle_);
    freeSSLSessionRecord(record_);
    record_ = nullptr;
}

// Lets the getters read without testing record_. In the empty session the counts are 0, so the
// certificate calls raise; texts come out empty, numbers as "0", flags as "false", and suite code
// 0 as "SSL_NULL_WITH_NULL_NULL".
const _sslSessionInfo &SSLSessionInfoImpl::record() const { return record_ ? *record_ : kEmptySession; }

void SSLSessionInfoImpl::setSSLSessionData(const QelSecurity_OctetSeq &data) {
    // This test comes before the adoption, so a second record stays unadopted and its sender can
    // still reclaim and free it.
    if (record_) return;
    uint32_t handle = 0;
    if (!qel_handles::from_octets(data.length() ? &data[0] : nullptr, data.length(), &handle)) return;
    void *address = nullptr;
    if (!qel_handles::adopt(handle, qel_handles::Kind::kSessionRecord, &address)) return;
    // Record and handle are set together and only after adoption: the destructor removes the
    // handle of the record it frees, and getSSLSessionData sends that handle on.
    record_ = static_cast<_sslSessionInfo *>(address);
    handle_ = handle;
}

QelSecurity_OctetSeq *SSLSessionInfoImpl::getSSLSessionData() {
    QelSecurity::OctetSeq_var data(new QelSecurity_OctetSeq(qel_handles::kWireLength));
    data->length(qel_handles::kWireLength);
    qel_handles::to_octets(record_ ? handle_ : 0, &data[0]);
    return data._retn();
}

QelSecurity_X509Certificate *SSLSessionInfoImpl::getCertificate() {
    const _sslSessionInfo &r = record();
    // The count is tested before the pointer, so a session without certificates is reported by its
    // chain length and not as a missing certificate.
    if (r.ownCertCount <= 0) noCertificate("Chain length is 0");
    if (!r.ownCertChain) noCertificate("Certificate not found");
    return firstCertificate(r.ownCertChain[0]);
}

QelSecurity_X509Certificate *SSLSessionInfoImpl::getPeerCertificate() {
    const _sslSessionInfo &r = record();
    if (r.peerCertCount <= 0) noCertificate("Chain length is 0");
    if (!r.peerCertChain) noCertificate("Certificate not found");  // a record never holds this
    return firstCertificate(r.peerCertChain[0]);
}

QelSecurity_X509CertificateChain *SSLSessionInfoImpl::getCertificateChain() {
    const _sslSessionInfo &r = record();
    return chainOf(r.ownCertChain, r.ownCertCount);
}

QelSecurity_X509CertificateChain *SSLSessionInfoImpl::getPeerCertificateChain() {
    const _sslSessionInfo &r = record();
    return chainOf(r.peerCertChain, r.peerCertCount);
}

char *SSLSessionInfoImpl::getProperty(const char *name) {
    const _sslSessionInfo &r = record();
    auto is = [name](const char *key) { return rlx_unsignstricmp(name, key) == 0; };
    if (is("userdata")) return newString(r.userdata);
    // A code that is not in the name table is answered as an empty string, not refused.
    if (is("cipherSuite")) return newString(cipherSuiteName(r.cipherSuite));
    if (is("certificateLabel")) return newString(r.certificateLabel);
    if (is("host")) return newString(r.host);
    if (is("port")) return newNumber(r.port);
    if (is("reuseSession")) return newString(r.reuseSession ? "true" : "false");
    if (is("useEntrustId")) return newString(r.useEntrustId ? "true" : "false");
    if (is("loginTimeout")) return newNumber(r.loginTimeout);
    if (is("version")) return newNumber(r.version);
    if (is("entrustIniFile")) return newString(r.entrustIniFile);
    if (is("entrustUserProfile")) return newString(r.entrustUserProfile);
    if (is("tokenName")) return newString(r.tokenName);
    refuseProperty("Unknow property", name);
}
