// QelSecurity::X509Certificate: the client proxy of an X.509 certificate object.
// "verify" with the signer's DER travels as "verify__usingSignerDer".
#ifndef QELSECURITY_X509CERTIFICATE_H
#define QELSECURITY_X509CERTIFICATE_H

#include "MJD_Date.h"
#include "QelSecurity_BooleanSeq.h"
#include "QelSecurity_Cert.h"
#include "QelSecurity_CertInfo.h"
#include "QelSecurity_Digest.h"
#include "QelSecurity_OctetSeq.h"
#include "QelSecurity_StringSeq.h"
#include "QelSecurity_CertificateEncodingException.h"
#include "QelSecurity_CertificateExpiredException.h"
#include "QelSecurity_CertificateNotYetValidException.h"
#include "QelSecurity_CertificateParsingException.h"
#include "QelSecurity_InvalidKeyException.h"
#include "QelSecurity_NoExtensionException.h"
#include "QelSecurity_NoSuchAlgorithmException.h"
#include "QelSecurity_NoSuchExtensionException.h"
#include "QelSecurity_SignatureException.h"
#include "qel_stub.h"

// Forwards every question about a certificate to the remote object that holds it; no parsing, date
// comparison or signature check happens in this class. Each method passes qel_stub::call its
// operation name, the user exceptions it declares, a lambda that writes the arguments and a reader
// for the reply. Sequences, structures and texts come back as new storage the caller owns, while
// numbers, booleans and dates come back by value. The checking methods return nothing, so their
// outcome is either a normal return or an exception. Nothing is cached, so repeated getters cost
// repeated requests.
class QelSecurity_X509Certificate : public virtual CORBA_Object {
    // The class body has no access label of its own, so the access of the methods below is
    // whatever this macro leaves in force. The repository id is the interface's identity in CORBA
    // and has to agree with the one the server side uses.
    QEL_PROXY_COMMON(QelSecurity_X509Certificate, "QelSecurity_X509Certificate*", "IDL:QelSecurity/X509Certificate:1.0")

    virtual void setCertificateData(const QelSecurity_Cert &certificate) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateParsingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateParsingException>},
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
        };
        // The reply carries no result, so read_nothing is the reader and there is nothing to
        // release. A refusal shows only as an exception.
        qel_stub::call(_reference(), "setCertificateData",
                              "QelSecurity::X509Certificate::setCertificateData -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { certificate._marshal(s); }, qel_stub::read_nothing);
    }
    // Passes an object reference, not the certificate's contents. The receiver has to call back
    // through that reference to learn anything about the certificate, so the object behind it must
    // be reachable from the receiver and not just from this process.
    virtual void setCertificate(QelSecurity_X509Certificate *certificate) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateParsingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateParsingException>},
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
        };
        qel_stub::call(_reference(), "setCertificate",
                              "QelSecurity::X509Certificate::setCertificate -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { qel_stub::writeObjectReference(s, certificate); }, qel_stub::read_nothing);
    }
    // No date is sent, so the moment of comparison is chosen by the object's side and the caller's
    // clock plays no part. Use checkValidity to test against a particular time.
    virtual void checkCurrentValidity() {
        // Separate exceptions for too late and too early let a caller tell an expired certificate
        // from one whose period has not begun. Code that catches only one of them lets the other
        // through.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateExpiredException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateExpiredException>},
            {QelSecurity_CertificateNotYetValidException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateNotYetValidException>},
        };
        qel_stub::call(_reference(), "checkCurrentValidity",
                              "QelSecurity::X509Certificate::checkCurrentValidity -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_nothing);
    }
    // Tests against the caller's date, which is marshalled into the request. The answer is about
    // that date only and says nothing about the present moment.
    virtual void checkValidity(const MJD::Date &date) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateExpiredException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateExpiredException>},
            {QelSecurity_CertificateNotYetValidException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateNotYetValidException>},
        };
        qel_stub::call(_reference(), "checkValidity",
                              "QelSecurity::X509Certificate::checkValidity -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { date._marshal(s); }, qel_stub::read_nothing);
    }
    virtual CORBA::Long getVersion() {
        // kNone stands where other methods pass their own table, as this operation declares no
        // user exceptions. CORBA system exceptions are never listed in either case, because any
        // operation may raise them. The %.100s in the text prints at most 100 characters of its
        // argument, which bounds the message however long the id is.
        return qel_stub::call(_reference(), "getVersion",
                              "QelSecurity::X509Certificate::getVersion -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_long);
    }
    // Comes back as octets because a serial number may be wider than a CORBA::Long: RFC 5280
    // allows up to 20 octets, against the 4 of a long. The caller deletes the sequence.
    virtual QelSecurity_OctetSeq *getSerialNumber() {
        return qel_stub::call(_reference(), "getSerialNumber",
                              "QelSecurity::X509Certificate::getSerialNumber -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    // The name arrives as one text and not as separate attributes. The caller frees it with
    // CORBA::string_free, as for every char * returned by this class.
    virtual char *getIssuerDN() {
        return qel_stub::call(_reference(), "getIssuerDN",
                              "QelSecurity::X509Certificate::getIssuerDN -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_string).release();
    }
    virtual char *getSubjectDN() {
        return qel_stub::call(_reference(), "getSubjectDN",
                              "QelSecurity::X509Certificate::getSubjectDN -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_string).release();
    }
    // read_value yields the date itself and not a pointer, so there is no release() here and
    // nothing for the caller to free. This and getNotAfter are two requests; setCertificateData or
    // setCertificate called between them could leave the pair describing different certificates.
    virtual MJD::Date getNotBefore() {
        return qel_stub::call(_reference(), "getNotBefore",
                              "QelSecurity::X509Certificate::getNotBefore -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_value<MJD::Date>);
    }
    virtual MJD::Date getNotAfter() {
        return qel_stub::call(_reference(), "getNotAfter",
                              "QelSecurity::X509Certificate::getNotAfter -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_value<MJD::Date>);
    }
    // In X.509 this is the part of the certificate that the signature covers, so it differs from
    // getEncoded, which is the part to use when the whole certificate is wanted. Unlike
    // getSignature, it declares an encoding failure.
    virtual QelSecurity_OctetSeq *getTBSCertificate() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
        };
        // call returns an owning holder, and release() detaches the pointer before that temporary
        // is destroyed. Without it the caller would receive a sequence that had already been
        // freed. If call throws, release() is never reached and the caller has nothing to clean
        // up.
        return qel_stub::call(_reference(), "getTBSCertificate",
                              "QelSecurity::X509Certificate::getTBSCertificate -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    virtual QelSecurity_OctetSeq *getSignature() {
        return qel_stub::call(_reference(), "getSignature",
                              "QelSecurity::X509Certificate::getSignature -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    virtual char *getSigAlgName() {
        return qel_stub::call(_reference(), "getSigAlgName",
                              "QelSecurity::X509Certificate::getSigAlgName -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_string).release();
    }
    // The identifier is a text like the name from getSigAlgName. Compare algorithms by identifier,
    // since an object identifier is unique while display names for one algorithm can vary in
    // spelling.
    virtual char *getSigAlgOID() {
        return qel_stub::call(_reference(), "getSigAlgOID",
                              "QelSecurity::X509Certificate::getSigAlgOID -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_string).release();
    }
    // Algorithm parameters are optional in X.509, and no user exception is declared for their
    // absence, so callers should not wait for one to signal it. The same holds for the two unique
    // identifiers below.
    virtual QelSecurity_OctetSeq *getSigAlgParams() {
        return qel_stub::call(_reference(), "getSigAlgParams",
                              "QelSecurity::X509Certificate::getSigAlgParams -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    virtual QelSecurity_OctetSeq *getIssuerUniqueID() {
        return qel_stub::call(_reference(), "getIssuerUniqueID",
                              "QelSecurity::X509Certificate::getIssuerUniqueID -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    virtual QelSecurity_OctetSeq *getSubjectUniqueID() {
        return qel_stub::call(_reference(), "getSubjectUniqueID",
                              "QelSecurity::X509Certificate::getSubjectUniqueID -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    // A sequence of booleans, so a caller has to check the length before indexing a given usage.
    // The key usage extension is optional in X.509, and its absence has no declared exception
    // here.
    virtual QelSecurity_BooleanSeq *getKeyUsage() {
        return qel_stub::call(_reference(), "getKeyUsage",
                              "QelSecurity::X509Certificate::getKeyUsage -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_BooleanSeq>).release();
    }
    // The number is handed on exactly as the object sent it; no value is interpreted or turned
    // into an exception on this side.
    virtual CORBA::Long getBasicConstraints() {
        return qel_stub::call(_reference(), "getBasicConstraints",
                              "QelSecurity::X509Certificate::getBasicConstraints -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_long);
    }
    // Only a reference to other travels, so the comparison is made by the remote object and not by
    // comparing proxy pointers here. Two different proxies can therefore be equal, and a pointer
    // comparison is no substitute for this call.
    virtual CORBA::Boolean equals(QelSecurity_X509Certificate *other) {
        return qel_stub::call(_reference(), "equals",
                              "QelSecurity::X509Certificate::equals -- unknown user exception '%.100s'", qel_stub::kNone,
                              [&](OrvStream *s) { qel_stub::writeObjectReference(s, other); }, qel_stub::read_boolean);
    }
    // The hash is computed by the object, at the cost of one request per call. A container that
    // hashes often should keep the value beside its key.
    virtual CORBA::Long hashCode() {
        return qel_stub::call(_reference(), "hashCode",
                              "QelSecurity::X509Certificate::hashCode -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_long);
    }
    // The whole certificate in encoded form, in a sequence the caller deletes. Its octets are the
    // kind of input that the first verify overload takes for a signer.
    virtual QelSecurity_OctetSeq *getEncoded() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
        };
        return qel_stub::call(_reference(), "getEncoded",
                              "QelSecurity::X509Certificate::getEncoded -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    // Success is a plain return; there is no boolean to test, so a caller that swallows exceptions
    // loses the verdict. The signer is given by its encoded octets, which are written into the
    // request, so no signer object has to exist.
    virtual void verify(const QelSecurity_OctetSeq &signer_der) {
        // The rows split the reasons for failure: the validity period, the encoding, the
        // algorithm, the key and the signature itself. For example, a reply with the id
        // IDL:QelSecurity/SignatureException:1.0 matches the last row, whose function raises
        // QelSecurity_SignatureException. The other overload declares the same six, so a change to
        // one table usually concerns both.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateExpiredException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateExpiredException>},
            {QelSecurity_CertificateNotYetValidException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateNotYetValidException>},
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
            {QelSecurity_NoSuchAlgorithmException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoSuchAlgorithmException>},
            {QelSecurity_InvalidKeyException::kRepositoryId, qel_stub::raise_declared<QelSecurity_InvalidKeyException>},
            {QelSecurity_SignatureException::kRepositoryId, qel_stub::raise_declared<QelSecurity_SignatureException>},
        };
        // The operation name differs from the C++ method name because IDL has no overloading: a
        // request names its operation without argument types, so two operations both called verify
        // could not be told apart. The string must stay as the server knows it.
        qel_stub::call(_reference(), "verify__usingSignerDer",
                              "QelSecurity::X509Certificate::verify__usingSignerDer -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { signer_der._marshal(s); }, qel_stub::read_nothing);
    }
    // Takes the signer as a certificate object and sends its reference, so the verifying side has
    // to reach that object to obtain its key. The C++ compiler picks between the overloads by
    // argument type, while the server sees two distinct operations.
    virtual void verify(QelSecurity_X509Certificate *signer) {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_CertificateExpiredException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateExpiredException>},
            {QelSecurity_CertificateNotYetValidException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateNotYetValidException>},
            {QelSecurity_CertificateEncodingException::kRepositoryId, qel_stub::raise_declared<QelSecurity_CertificateEncodingException>},
            {QelSecurity_NoSuchAlgorithmException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoSuchAlgorithmException>},
            {QelSecurity_InvalidKeyException::kRepositoryId, qel_stub::raise_declared<QelSecurity_InvalidKeyException>},
            {QelSecurity_SignatureException::kRepositoryId, qel_stub::raise_declared<QelSecurity_SignatureException>},
        };
        qel_stub::call(_reference(), "verify",
                              "QelSecurity::X509Certificate::verify -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { qel_stub::writeObjectReference(s, signer); }, qel_stub::read_nothing);
    }
    virtual char *toString() {
        return qel_stub::call(_reference(), "toString",
                              "QelSecurity::X509Certificate::toString -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_string).release();
    }
    // Returned through the same type as getSHA1Digest, so the static type does not tell the two
    // apart. An MD5 digest has 16 octets and a SHA-1 digest 20; compare only digests made by the
    // same algorithm.
    virtual QelSecurity_Digest *getMD5Digest() {
        return qel_stub::call(_reference(), "getMD5Digest",
                              "QelSecurity::X509Certificate::getMD5Digest -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_Digest>).release();
    }
    virtual QelSecurity_Digest *getSHA1Digest() {
        return qel_stub::call(_reference(), "getSHA1Digest",
                              "QelSecurity::X509Certificate::getSHA1Digest -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_Digest>).release();
    }
    // Modulus and public exponent are the two numbers of an RSA public key. They come from
    // separate requests and are separate sequences, each to be deleted by the caller. Both travel
    // as octets because an RSA modulus is far wider than any CORBA integer.
    virtual QelSecurity_OctetSeq *getModulus() {
        return qel_stub::call(_reference(), "getModulus",
                              "QelSecurity::X509Certificate::getModulus -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    virtual QelSecurity_OctetSeq *getPublicExponent() {
        return qel_stub::call(_reference(), "getPublicExponent",
                              "QelSecurity::X509Certificate::getPublicExponent -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    // Critical and non-critical identifiers are listed by separate operations, so a full list
    // takes both calls. Either one can raise NoExtensionException, so handle it around each call;
    // one handler around the pair would skip the second list when the first call throws.
    virtual QelSecurity_StringSeq *getCriticalExtensionOIDs() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoExtensionException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoExtensionException>},
        };
        // The sequence owns its texts. With 2 identifiers they sit in slots 0 and 1, and deleting
        // the sequence frees both, so copy a text that is needed afterwards.
        return qel_stub::call(_reference(), "getCriticalExtensionOIDs",
                              "QelSecurity::X509Certificate::getCriticalExtensionOIDs -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_StringSeq>).release();
    }
    virtual QelSecurity_StringSeq *getNonCriticalExtensionOIDs() {
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoExtensionException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoExtensionException>},
        };
        return qel_stub::call(_reference(), "getNonCriticalExtensionOIDs",
                              "QelSecurity::X509Certificate::getNonCriticalExtensionOIDs -- unknown user exception '%.100s'", kDeclared,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_StringSeq>).release();
    }
    // Looks up one extension by its identifier, for instance an element of the two lists above.
    // That sequence must stay alive until this call returns, because the lambda reads oid through
    // the caller's pointer.
    virtual QelSecurity_OctetSeq *getExtensionValue(const char *oid) {
        // This is NoSuchExtensionException, about the one identifier asked for, and a different
        // type from the NoExtensionException of the list methods. A handler for one does not catch
        // the other.
        static const qel_stub::Declared kDeclared[] = {
            {QelSecurity_NoSuchExtensionException::kRepositoryId, qel_stub::raise_declared<QelSecurity_NoSuchExtensionException>},
        };
        return qel_stub::call(_reference(), "getExtensionValue",
                              "QelSecurity::X509Certificate::getExtensionValue -- unknown user exception '%.100s'", kDeclared,
                              [&](OrvStream *s) { qel_stub::write_string(s, oid); }, qel_stub::read_new<QelSecurity_OctetSeq>).release();
    }
    // Answers only yes or no. To find out which extensions are critical, call
    // getCriticalExtensionOIDs as well.
    virtual CORBA::Boolean hasUnsupportedCriticalExtension() {
        return qel_stub::call(_reference(), "hasUnsupportedCriticalExtension",
                              "QelSecurity::X509Certificate::hasUnsupportedCriticalExtension -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_boolean);
    }
    // Fetches a whole structure in one request, which the caller deletes. It is a copy read from
    // the reply, so later changes to the remote certificate do not show in it.
    virtual QelSecurity_CertInfo *getCertInfo() {
        return qel_stub::call(_reference(), "getCertInfo",
                              "QelSecurity::X509Certificate::getCertInfo -- unknown user exception '%.100s'", qel_stub::kNone,
                              [](OrvStream *) {}, qel_stub::read_new<QelSecurity_CertInfo>).release();
    }
};

namespace QelSecurity {
typedef QelSecurity_X509Certificate X509Certificate;
typedef QelSecurity_X509Certificate *X509Certificate_ptr;
// Holds a proxy and releases it when it goes out of scope, as the CORBA mapping defines for _var
// types, whereas X509Certificate_ptr leaves the release to the programmer. It suits the result of
// SSLSessionInfo::getCertificate. Do not give it an element taken straight from a chain without
// duplicating it, or that proxy is released twice.
typedef orv::ProxyVar<QelSecurity_X509Certificate, true> X509Certificate_var;
}  // namespace QelSecurity

#endif  // QELSECURITY_X509CERTIFICATE_H
