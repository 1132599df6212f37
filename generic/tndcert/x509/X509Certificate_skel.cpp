// The skeletons of QelSecurity::X509Certificate and
// QelSecurityInternal::X509Certificate over X509CertificateImpl: one
// handler per operation and the two registrars.
#include "X509CertificateImpl.h"
#include "kitcallbacks.h"
#include "qel_export.h"
#include "sslskeleton.h"

#include <memory>

namespace {

using Impl = X509CertificateImpl;

using Parsing = QelSecurity_CertificateParsingException;
using Encoding = QelSecurity_CertificateEncodingException;
using Expired = QelSecurity_CertificateExpiredException;
using NotYetValid = QelSecurity_CertificateNotYetValidException;
using NoSuchAlgorithm = QelSecurity_NoSuchAlgorithmException;
using InvalidKey = QelSecurity_InvalidKeyException;
using Signature = QelSecurity_SignatureException;

// The cast is unchecked. The pointer must be an Impl, the type that the _create handler is
// instantiated with.
Impl &impl(void *servant) { return *static_cast<Impl *>(servant); }

// Ends the in-arguments; true when the servant is to be called.
bool end_in_args(OrvStream *s, void *servant) {
    // Must come after the last argument has been read and before the servant is called. The status
    // is tested first, so an argument that failed to unmarshal keeps its own error even if the
    // servant is null as well.
    sslskel::end_in_args(s);
    if (s->status != 0) return false;
    // A null servant is answered with a status and never dereferenced; the handlers call impl only
    // after this function has returned true.
    if (!servant) {
        s->status = ORV_OBJ_ADAPTER;
        return false;
    }
    return true;
}

// Runs the servant's operation, catching Declared... and system exceptions;
// true when it returned.
template <class... Declared, class Call>
bool invoke(OrvStream *s, Call call) {
    // Callers spell out only the declared exceptions; the type of the call is deduced from the
    // lambda. The list at each handler should therefore match what the servant's operation can
    // raise.
    return sslskel::run<Declared...>(s, call);
}

using skel::write_boolean;
using skel::write_long;

// An object-reference in-argument, held in a proxy released at the end of
// the handler.  False, with the status set, when the proxy cannot be made.
bool read_certificate(OrvStream *s, qel_stub::Proxy<QelSecurity_X509Certificate> &proxy) {
    try {
        // The proxy starts as a nil reference, which the read below then fills in. Making it can
        // raise a system exception, which must become a status here because this runs outside
        // invoke.
        proxy.reset(QelSecurity_X509Certificate::_nil());
    } catch (const CORBA::SystemException &e) {
        s->status = e.code();
        return false;
    }
    // True means only that the proxy exists. Whether the reference was read properly shows in
    // s->status, which end_in_args tests next.
    qel_stub::readObjectReference(s, proxy.get());
    return true;
}

// ---- Shapes of the operations without in-arguments ------------------------

template <CORBA::Long (Impl::*Method)()>
void long_result(OrvStream *s, void *servant) {
    // The starting value matters. If end_in_args fails, the && skips the call, the condition is
    // false and this 0 is still written, with the status already set. Only an operation that was
    // called and did not return normally leaves the handler without writing a result.
    CORBA::Long result = 0;
    if (end_in_args(s, servant) && !invoke(s, [&] { result = (impl(servant).*Method)(); })) return;
    write_long(s, result);
}

// Follows the control flow of long_result: false is written when the servant was not called, and
// nothing when the call failed.
template <CORBA::Boolean (Impl::*Method)()>
void boolean_result(OrvStream *s, void *servant) {
    CORBA::Boolean result = 0;
    if (end_in_args(s, servant) && !invoke(s, [&] { result = (impl(servant).*Method)(); })) return;
    write_boolean(s, result);
}

template <char *(Impl::*Method)()>
void string_result(OrvStream *s, void *servant) {
    // Owns the string the servant returns and frees it when the handler ends, after it has been
    // written.
    CORBA::String_var result;
    if (end_in_args(s, servant) && !invoke(s, [&] { result = (impl(servant).*Method)(); })) return;
    // The result is null when end_in_args failed and the servant was never called. An empty string
    // is written then, since a null pointer is no string to marshal.
    sslskel::write_string(s, result.in() ? result.in() : "");
}

template <MJD::Date (Impl::*Method)()>
void date_result(OrvStream *s, void *servant) {
    // A default-constructed date is what gets marshalled when the arguments fail or there is no
    // servant; a failed call writes nothing.
    MJD::Date result;
    if (end_in_args(s, servant) && !invoke(s, [&] { result = (impl(servant).*Method)(); })) return;
    result._marshal(s);
}

// A sequence or struct result: written only when the servant made one.
template <class T, T *(Impl::*Method)(), class... Declared>
void object_result(OrvStream *s, void *servant) {
    // Takes ownership of what the servant allocated, so the sequence or struct is freed after
    // marshalling and also when the handler leaves early.
    std::unique_ptr<T> result;
    // Unlike the scalar shapes above, this one returns at once: without a servant call there is no
    // object to marshal and no default to send in its place.
    if (!end_in_args(s, servant)) return;
    if (!invoke<Declared...>(s, [&] { result.reset((impl(servant).*Method)()); })) return;
    if (result) result->_marshal(s);
}

// For operations that report only by exception. Nothing is left to write after the call, so the
// outcome of invoke is dropped.
template <void (Impl::*Method)(), class... Declared>
void no_result(OrvStream *s, void *servant) {
    if (!end_in_args(s, servant)) return;
    (void)invoke<Declared...>(s, [&] { (impl(servant).*Method)(); });
}

// ---- Operations with in-arguments ------------------------------------------

// (octet sequence) -> nothing
template <void (Impl::*Method)(const QelSecurity_OctetSeq &), class... Declared>
void octets_argument(OrvStream *s, void *servant) {
    // The argument lives in the handler and is lent to the servant by const reference. A servant
    // method that needs the octets after the call has to copy them.
    QelSecurity_OctetSeq argument;
    // A failed read is not tested here; it shows in the stream's status, and end_in_args then
    // keeps the servant from being called.
    argument._unmarshal(s);
    if (!end_in_args(s, servant)) return;
    (void)invoke<Declared...>(s, [&] { (impl(servant).*Method)(argument); });
}

// (certificate object) -> nothing
template <void (Impl::*Method)(QelSecurity_X509Certificate *), class... Declared>
void certificate_argument(OrvStream *s, void *servant) {
    // Declared ahead of the call so that the reference stays valid while the servant uses it; the
    // servant gets a borrowed pointer and must not release it.
    qel_stub::Proxy<QelSecurity_X509Certificate> argument;
    // When no proxy could be made the handler stops with the status already set, and the rest of
    // the arguments is not read.
    if (!read_certificate(s, argument)) return;
    if (!end_in_args(s, servant)) return;
    (void)invoke<Declared...>(s, [&] { (impl(servant).*Method)(argument.get()); });
}

}  // namespace

extern "C" {

// Registered only by the QelSecurityInternal registrar at the end, so clients of the public
// interface cannot reach this way of loading.
void _sk_QelSecurityInternal_X509Certificate_setInternalCertData(OrvStream *s, void *servant) {
    octets_argument<&Impl::setInternalCertData, Parsing, Encoding>(s, servant);
}

// Served by no registrar.
void _sk_QelSecurity_X509Certificate_setCertificateData(OrvStream *s, void *servant) {
    QelSecurity_Cert argument;
    argument._unmarshal(s);
    if (!end_in_args(s, servant)) return;
    (void)invoke<Parsing, Encoding>(s, [&] { impl(servant).setCertificateData(argument); });
}

// The servant calls back through the received reference to fetch the other certificate's encoding,
// so this request can lead to a second one before it finishes.
void _sk_QelSecurity_X509Certificate_setCertificate(OrvStream *s, void *servant) {
    certificate_argument<&Impl::setCertificate, Parsing, Encoding>(s, servant);
}

// Both outcomes other than success are exceptions. A component with nothing loaded answers
// Expired, so a caller need not test for that case first.
void _sk_QelSecurity_X509Certificate_checkCurrentValidity(OrvStream *s, void *servant) {
    no_result<&Impl::checkCurrentValidity, Expired, NotYetValid>(s, servant);
}

// Written out because no shape above takes a date. The order is the same as in the others: read
// the argument, end the arguments, then call.
void _sk_QelSecurity_X509Certificate_checkValidity(OrvStream *s, void *servant) {
    MJD::Date date;
    date._unmarshal(s);
    // A date that could not be read ends the handler here, so the servant is never asked about a
    // half-read value.
    if (!end_in_args(s, servant)) return;
    (void)invoke<Expired, NotYetValid>(s, [&] { impl(servant).checkValidity(date); });
}

void _sk_QelSecurity_X509Certificate_getVersion(OrvStream *s, void *servant) {
    long_result<&Impl::getVersion>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSerialNumber(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getSerialNumber>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getIssuerDN(OrvStream *s, void *servant) {
    string_result<&Impl::getIssuerDN>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSubjectDN(OrvStream *s, void *servant) {
    string_result<&Impl::getSubjectDN>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getNotBefore(OrvStream *s, void *servant) {
    date_result<&Impl::getNotBefore>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getNotAfter(OrvStream *s, void *servant) {
    date_result<&Impl::getNotAfter>(s, servant);
}

// Declares Encoding, unlike the plain field getters, so that a failure to encode reaches the
// client as that exception.
void _sk_QelSecurity_X509Certificate_getTBSCertificate(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getTBSCertificate, Encoding>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSignature(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getSignature>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSigAlgName(OrvStream *s, void *servant) {
    string_result<&Impl::getSigAlgName>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSigAlgOID(OrvStream *s, void *servant) {
    string_result<&Impl::getSigAlgOID>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSigAlgParams(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getSigAlgParams>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getIssuerUniqueID(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getIssuerUniqueID>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSubjectUniqueID(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getSubjectUniqueID>(s, servant);
}

// The servant gives nine booleans whether or not the extension is present, so a normal reply is
// never an empty sequence.
void _sk_QelSecurity_X509Certificate_getKeyUsage(OrvStream *s, void *servant) {
    object_result<QelSecurity_BooleanSeq, &Impl::getKeyUsage>(s, servant);
}

// -1 travels as an ordinary result meaning "not a CA"; no exception is declared for a missing
// extension.
void _sk_QelSecurity_X509Certificate_getBasicConstraints(OrvStream *s, void *servant) {
    long_result<&Impl::getBasicConstraints>(s, servant);
}

// Combines an object argument with a scalar result, which none of the shapes covers. If the proxy
// cannot be made nothing is written, but if the arguments fail after that, false is written as in
// boolean_result.
void _sk_QelSecurity_X509Certificate_equals(OrvStream *s, void *servant) {
    qel_stub::Proxy<QelSecurity_X509Certificate> other;
    if (!read_certificate(s, other)) return;
    CORBA::Boolean result = 0;
    if (end_in_args(s, servant) && !invoke(s, [&] { result = impl(servant).equals(other.get()); })) return;
    write_boolean(s, result);
}

void _sk_QelSecurity_X509Certificate_hashCode(OrvStream *s, void *servant) {
    long_result<&Impl::hashCode>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getEncoded(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getEncoded, Encoding>(s, servant);
}

// The list must also cover what verify__usingSignerDer raises, because verify calls it and lets
// all but encoding exceptions through untouched.
void _sk_QelSecurity_X509Certificate_verify(OrvStream *s, void *servant) {
    certificate_argument<&Impl::verify, Expired, NotYetValid, Encoding, NoSuchAlgorithm, InvalidKey, Signature>(
        s, servant);
}

// The signer arrives as DER octets, so no request goes out to another object, and a caller that
// has only the encoding needs no certificate object for the signer.
void _sk_QelSecurity_X509Certificate_verify__usingSignerDer(OrvStream *s, void *servant) {
    octets_argument<&Impl::verify__usingSignerDer, Expired, NotYetValid, Encoding, NoSuchAlgorithm, InvalidKey,
                    Signature>(s, servant);
}

void _sk_QelSecurity_X509Certificate_toString(OrvStream *s, void *servant) {
    string_result<&Impl::toString>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getMD5Digest(OrvStream *s, void *servant) {
    object_result<QelSecurity_Digest, &Impl::getMD5Digest>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getSHA1Digest(OrvStream *s, void *servant) {
    object_result<QelSecurity_Digest, &Impl::getSHA1Digest>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getModulus(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getModulus>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getPublicExponent(OrvStream *s, void *servant) {
    object_result<QelSecurity_OctetSeq, &Impl::getPublicExponent>(s, servant);
}

// NoExtension is raised for a certificate without any extensions. Extensions that are all
// non-critical give an empty sequence instead, so clients have to handle both replies.
void _sk_QelSecurity_X509Certificate_getCriticalExtensionOIDs(OrvStream *s, void *servant) {
    object_result<QelSecurity_StringSeq, &Impl::getCriticalExtensionOIDs, QelSecurity_NoExtensionException>(
        s, servant);
}

void _sk_QelSecurity_X509Certificate_getNonCriticalExtensionOIDs(OrvStream *s, void *servant) {
    object_result<QelSecurity_StringSeq, &Impl::getNonCriticalExtensionOIDs, QelSecurity_NoExtensionException>(
        s, servant);
}

void _sk_QelSecurity_X509Certificate_getExtensionValue(OrvStream *s, void *servant) {
    // The variable owns the string that read_string stores through out() and frees it on every way
    // out of the handler, which is why the servant may only borrow it.
    CORBA::String_var oid;
    s->ops->read_string(s, &oid.out(), 0);
    std::unique_ptr<QelSecurity_OctetSeq> result;
    // Has to follow the read of the identifier and precede its use: if the read failed, oid may
    // hold nothing useful and the servant is not called.
    if (!end_in_args(s, servant)) return;
    // Written by hand because object_result takes only methods without arguments. An identifier
    // that is not found becomes a declared exception whose message is the identifier itself.
    if (!invoke<QelSecurity_NoSuchExtensionException>(
            s, [&] { result.reset(impl(servant).getExtensionValue(oid.in())); }))
        return;
    if (result) result->_marshal(s);
}

// Declares no exception: an empty component and every other result of the check come back as plain
// false.
void _sk_QelSecurity_X509Certificate_hasUnsupportedCriticalExtension(OrvStream *s, void *servant) {
    boolean_result<&Impl::hasUnsupportedCriticalExtension>(s, servant);
}

void _sk_QelSecurity_X509Certificate_getCertInfo(OrvStream *s, void *servant) {
    object_result<QelSecurity_CertInfo, &Impl::getCertInfo>(s, servant);
}

// The second argument is a slot, not a servant. No servant exists yet, so neither end_in_args nor
// impl applies here.
void _sk_QelSecurity_X509Certificate__create(OrvStream *s, void *slot) { sslskel::create<Impl>(s, slot); }

// Must name the same type as _create. The servant arrives as a void pointer, and destroying it as
// another type would run the wrong destructor.
void _sk_QelSecurity_X509Certificate__destroy(OrvStream *s, void *servant) { sslskel::destroy<Impl>(s, servant); }

}  // extern "C"

namespace {

// The operations both interfaces serve, in registration order.
const sslskel::Operation kOperations[] = {
    {"setCertificate", _sk_QelSecurity_X509Certificate_setCertificate},
    {"checkCurrentValidity", _sk_QelSecurity_X509Certificate_checkCurrentValidity},
    {"checkValidity", _sk_QelSecurity_X509Certificate_checkValidity},
    {"getVersion", _sk_QelSecurity_X509Certificate_getVersion},
    {"getSerialNumber", _sk_QelSecurity_X509Certificate_getSerialNumber},
    {"getIssuerDN", _sk_QelSecurity_X509Certificate_getIssuerDN},
    {"getSubjectDN", _sk_QelSecurity_X509Certificate_getSubjectDN},
    {"getNotBefore", _sk_QelSecurity_X509Certificate_getNotBefore},
    {"getNotAfter", _sk_QelSecurity_X509Certificate_getNotAfter},
    {"getTBSCertificate", _sk_QelSecurity_X509Certificate_getTBSCertificate},
    {"getSignature", _sk_QelSecurity_X509Certificate_getSignature},
    {"getSigAlgName", _sk_QelSecurity_X509Certificate_getSigAlgName},
    {"getSigAlgOID", _sk_QelSecurity_X509Certificate_getSigAlgOID},
    {"getSigAlgParams", _sk_QelSecurity_X509Certificate_getSigAlgParams},
    {"getIssuerUniqueID", _sk_QelSecurity_X509Certificate_getIssuerUniqueID},
    {"getSubjectUniqueID", _sk_QelSecurity_X509Certificate_getSubjectUniqueID},
    {"getKeyUsage", _sk_QelSecurity_X509Certificate_getKeyUsage},
    {"getBasicConstraints", _sk_QelSecurity_X509Certificate_getBasicConstraints},
    {"equals", _sk_QelSecurity_X509Certificate_equals},
    {"hashCode", _sk_QelSecurity_X509Certificate_hashCode},
    {"getEncoded", _sk_QelSecurity_X509Certificate_getEncoded},
    {"verify", _sk_QelSecurity_X509Certificate_verify},
    {"verify__usingSignerDer", _sk_QelSecurity_X509Certificate_verify__usingSignerDer},
    {"toString", _sk_QelSecurity_X509Certificate_toString},
    {"getMD5Digest", _sk_QelSecurity_X509Certificate_getMD5Digest},
    {"getSHA1Digest", _sk_QelSecurity_X509Certificate_getSHA1Digest},
    {"getModulus", _sk_QelSecurity_X509Certificate_getModulus},
    {"getPublicExponent", _sk_QelSecurity_X509Certificate_getPublicExponent},
    {"getCriticalExtensionOIDs", _sk_QelSecurity_X509Certificate_getCriticalExtensionOIDs},
    {"getNonCriticalExtensionOIDs", _sk_QelSecurity_X509Certificate_getNonCriticalExtensionOIDs},
    {"getExtensionValue", _sk_QelSecurity_X509Certificate_getExtensionValue},
    {"hasUnsupportedCriticalExtension", _sk_QelSecurity_X509Certificate_hasUnsupportedCriticalExtension},
    {"getCertInfo", _sk_QelSecurity_X509Certificate_getCertInfo},
    {"_create", _sk_QelSecurity_X509Certificate__create},
    {"_destroy", _sk_QelSecurity_X509Certificate__destroy},
};

}  // namespace

extern "C" {

// setCertificateData is declared by the interface but served by neither.
QEL_EXPORT void _sk_QelSecurity_X509Certificate(OrvSkeletonRegistry *registry) {
    // Comes before the registration, so the callbacks are installed by the time the registry knows
    // any of these handlers.
    KitInstallCallbacks();
    // Registers the whole table, so an operation added to kOperations becomes available under both
    // interfaces at once. One meant for a single interface has to be registered separately in that
    // interface's registrar.
    sslskel::register_all(registry, kOperations);
}

// Serves the shared table plus one more operation. Both interfaces use the same handlers and the
// same servant type, so they behave alike in everything except internal loading.
QEL_EXPORT void _sk_QelSecurityInternal_X509Certificate(OrvSkeletonRegistry *registry) {
    KitInstallCallbacks();
    // Kept out of kOperations on purpose: in the table it would be served by the public interface
    // too.
    registry->ops->register_operation(registry, "setInternalCertData",
                                      _sk_QelSecurityInternal_X509Certificate_setInternalCertData);
    sslskel::register_all(registry, kOperations);
}

}  // extern "C"
