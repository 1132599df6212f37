// The skeleton of QelSecurityInternal::SSLSessionInfo: its own two
// operations and the five of QelSecurity::SSLSessionInfo.
#include "QelSecurity_NoCertificateException.h"
#include "SSLSessionInfoImpl.h"
#include "qel_export.h"
#include "qel_stub.h"
#include "sslskeleton.h"

namespace {

// The cast is unchecked: servant must be an SSLSessionInfoImpl, as made by the _create row of the
// table.
SSLSessionInfoImpl &servant_of(void *servant) { return *static_cast<SSLSessionInfoImpl *>(servant); }

void dispatch_setSSLSessionData(OrvStream *s, void *servant) {
    QelSecurity_OctetSeq data;
    data._unmarshal(s);
    sslskel::end_in_args(s);
    // Nothing is adopted when the argument was read badly, so the record stays with its sender.
    if (s->status != 0) return;
    sslskel::run(s, [&] { servant_of(servant).setSSLSessionData(data); });
}

void dispatch_getSSLSessionData(OrvStream *s, void *servant) {
    sslskel::end_in_args(s);
    if (s->status != 0) return;  // no sequence was produced
    QelSecurity::OctetSeq_var result;
    if (!sslskel::run(s, [&] { result = servant_of(servant).getSSLSessionData(); })) return;
    result->_marshal(s);
}

// The method is a template argument, so each instantiation is a plain function with the signature
// that the operation table needs, and the own and the peer's certificate share one body.
template <QelSecurity_X509Certificate *(SSLSessionInfoImpl::*Method)()>
void dispatch_certificate(OrvStream *s, void *servant) {
    sslskel::end_in_args(s);
    qel_stub::Proxy<QelSecurity_X509Certificate> result;
    // A stream in error skips the method but still goes on to write a reference. Only a call for
    // which run answers false returns without writing one.
    if (s->status == 0 &&
        !sslskel::run<QelSecurity_NoCertificateException>(s, [&] { result.reset((servant_of(servant).*Method)()); }))
        return;
    qel_stub::writeObjectReference(s, result.get());  // nil when the method was skipped
}

// Unlike dispatch_certificate, this must return early on a stream in error: result would still be
// null, and marshalling it would go through a null pointer.
template <QelSecurity_X509CertificateChain *(SSLSessionInfoImpl::*Method)()>
void dispatch_chain(OrvStream *s, void *servant) {
    sslskel::end_in_args(s);
    if (s->status != 0) return;  // no sequence was produced
    QelSecurity::X509CertificateChain_var result;
    if (!sslskel::run<QelSecurity_NoCertificateException>(s, [&] { result = (servant_of(servant).*Method)(); })) return;
    result->_marshal(s);
}

// Both base and derived interface operations stand in this one table. getProperty takes the shared
// dispatcher, which is instantiated with this servant's class.
const sslskel::Operation kOperations[] = {
    {"setSSLSessionData", dispatch_setSSLSessionData},
    {"getSSLSessionData", dispatch_getSSLSessionData},
    {"_create", sslskel::create<SSLSessionInfoImpl>},
    {"_destroy", sslskel::destroy<SSLSessionInfoImpl>},
    {"getCertificate", dispatch_certificate<&SSLSessionInfoImpl::getCertificate>},
    {"getCertificateChain", dispatch_chain<&SSLSessionInfoImpl::getCertificateChain>},
    {"getPeerCertificate", dispatch_certificate<&SSLSessionInfoImpl::getPeerCertificate>},
    {"getPeerCertificateChain", dispatch_chain<&SSLSessionInfoImpl::getPeerCertificateChain>},
    {"getProperty", sslskel::dispatch_getProperty<SSLSessionInfoImpl>},
};

}  // namespace

extern "C" QEL_EXPORT void _sk_QelSecurityInternal_SSLSessionInfo(OrvSkeletonRegistry *registry) {
    sslskel::register_all(registry, kOperations);
}
