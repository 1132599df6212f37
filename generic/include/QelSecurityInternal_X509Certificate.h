// QelSecurityInternal::X509Certificate: the client proxy of the library's own certificate
// component: only setInternalCertData; the other operations are reached by
// narrowing the same reference to QelSecurity::X509Certificate.
#ifndef QELSECURITYINTERNAL_X509CERTIFICATE_H
#define QELSECURITYINTERNAL_X509CERTIFICATE_H

#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_CertificateEncodingException.h"
#include "QelSecurity_CertificateParsingException.h"
#include "qel_stub.h"

// Passes certificate data to the library's certificate component as one octet sequence. The single
// operation marshals the sequence, sends it through the general stub call and expects an empty
// reply, so success shows only in the absence of an exception.
class QelSecurityInternal_X509Certificate : public virtual CORBA_Object {
    QEL_PROXY_COMMON(QelSecurityInternal_X509Certificate, "QelSecurityInternal_X509Certificate*", "IDL:QelSecurityInternal/X509Certificate:1.0")

    virtual void setInternalCertData(const QelSecurity_OctetSeq &data) {
        // Each row ties a repository id to the function that raises the matching C++ type, so a
        // caller can catch parsing and encoding failures separately. The id and the type in a row
        // must stay together.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateParsingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateParsingException>},
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
        };
        // The data is captured by reference and only read, so the caller keeps its sequence.
        qel_stub::call(_reference(), "setInternalCertData",
                              "QelSecurityInternal::X509Certificate::setInternalCertData -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { data._marshal(s); }, qel_stub::read_nothing);
    }
};

namespace QelSecurityInternal {
typedef QelSecurityInternal_X509Certificate X509Certificate;
typedef QelSecurityInternal_X509Certificate *X509Certificate_ptr;
typedef orv::ProxyVar<QelSecurityInternal_X509Certificate, true> X509Certificate_var;
}  // namespace QelSecurityInternal

#endif  // QELSECURITYINTERNAL_X509CERTIFICATE_H
