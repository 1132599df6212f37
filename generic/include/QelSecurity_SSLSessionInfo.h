// QelSecurity::SSLSessionInfo: the client proxy of the public view of an SSL session.
#ifndef QELSECURITY_SSLSESSIONINFO_H
#define QELSECURITY_SSLSESSIONINFO_H

#include "QelSecurity_X509Certificate.h"
#include "QelSecurity_X509CertificateChain.h"
#include "QelSecurity_InvalidPropertyException.h"
#include "QelSecurity_NoCertificateException.h"
#include "qel_stub.h"

// Asks a session object for its own certificate, the peer's certificate, either chain, or a named
// property, and gives the caller ownership of what comes back. A single certificate arrives as an
// object reference and becomes a proxy, while a chain arrives as a sequence of such references, so
// reading the contents of either takes further calls on the certificate proxies. The four
// certificate methods declare NoCertificateException, and getProperty declares
// InvalidPropertyException.
class QelSecurity_SSLSessionInfo : public virtual CORBA_Object {
    QEL_PROXY_COMMON(QelSecurity_SSLSessionInfo, "QelSecurity_SSLSessionInfo*", "IDL:QelSecurity/SSLSessionInfo:1.0")

    virtual QelSecurity_X509Certificate *getCertificate() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoCertificateException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoCertificateException>},
        };
        // The reader is read_object, not read_new, because the result is a proxy for a remote
        // certificate. The caller gives it up with CORBA::release or holds it in an
        // X509Certificate_var; it must not be deleted like a sequence.
        return qel_stub::call(_reference(), "getCertificate",
                              "QelSecurity::SSLSessionInfo::getCertificate -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_object<QelSecurity_X509Certificate>).release();
    }
    // The caller deletes the chain, and an owned buffer then releases the proxy in every slot. A
    // certificate that must outlive the chain therefore has to be duplicated first. For a chain of
    // 3, the references fill slots 0 to 2.
    virtual QelSecurity_X509CertificateChain *getCertificateChain() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoCertificateException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoCertificateException>},
        };
        return qel_stub::call(_reference(), "getCertificateChain",
                              "QelSecurity::SSLSessionInfo::getCertificateChain -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_X509CertificateChain>).release();
    }
    // The same exception type serves the own and the peer certificate, so a handler that covers
    // both calls cannot tell from the type which one was absent.
    virtual QelSecurity_X509Certificate *getPeerCertificate() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoCertificateException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoCertificateException>},
        };
        return qel_stub::call(_reference(), "getPeerCertificate",
                              "QelSecurity::SSLSessionInfo::getPeerCertificate -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_object<QelSecurity_X509Certificate>).release();
    }
    virtual QelSecurity_X509CertificateChain *getPeerCertificateChain() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoCertificateException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoCertificateException>},
        };
        return qel_stub::call(_reference(), "getPeerCertificateChain",
                              "QelSecurity::SSLSessionInfo::getPeerCertificateChain -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_X509CertificateChain>).release();
    }
    virtual char *getProperty(const char *name) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_InvalidPropertyException::kRepositoryId, qel_stub::raise_declared<QelSecurity_InvalidPropertyException>},
        };
        // The text comes from the ORB's string allocator, so the caller frees it with
        // CORBA::string_free or puts it in a CORBA::String_var.
        return qel_stub::call(_reference(), "getProperty",
                              "QelSecurity::SSLSessionInfo::getProperty -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { qel_stub::write_string(s, name); }, qel_stub::read_string).release();
    }
};

namespace QelSecurity {
typedef QelSecurity_SSLSessionInfo SSLSessionInfo;
typedef QelSecurity_SSLSessionInfo *SSLSessionInfo_ptr;
typedef orv::ProxyVar<QelSecurity_SSLSessionInfo, true> SSLSessionInfo_var;
}  // namespace QelSecurity

#endif  // QELSECURITY_SSLSESSIONINFO_H
