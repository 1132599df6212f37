// The certificate component: extensions and signature verification.
#include "X509CertificateImpl.h"

#include "X509CertificateImpl_util.h"
#include "asn_values.h"
#include "oid.h"
#include "pkcs.h"
#include "tcholders.h"
#include "x509_policy.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

using namespace x509impl;

namespace {

// The KeyUsage bits, digitalSignature to decipherOnly (RFC 5280 4.2.1.3).
constexpr CORBA::ULong kKeyUsageBits = 9;

// The longest message of an encoding failure that verify passes on.
constexpr size_t kVerifyMessageMax = 255;

}  // namespace

// Gives nine booleans in every case, indexed by KeyUsage bit number. All of them are false when
// the extension is missing or its value is not a BIT STRING, so a caller cannot tell these cases
// from a certificate that allows nothing.
QelSecurity_BooleanSeq *X509CertificateImpl::getKeyUsage() {
    std::unique_ptr<QelSecurity_BooleanSeq> usage(new QelSecurity_BooleanSeq);
    usage->length(kKeyUsageBits);
    // The early returns below hand out the sequence as it stands here, so every element needs its
    // value before the first of them.
    for (CORBA::ULong i = 0; i < kKeyUsageBits; ++i) (*usage)[i] = 0;

    std::lock_guard<std::mutex> guard(lock_);
    X509Extension extension{};
    if (X509FindExtension(&record_, kOidKeyUsage, &extension) != 0) return usage.release();
    // The value is the KeyUsage BIT STRING itself; DER drops trailing zero
    // bits, so the unused-bits count varies with the bits set.
    const ASNNode *bits = extension.decoded;
    if (!bits || ASNGetTag(bits) != ASN_BIT_STRING) return usage.release();
    const Octets bytes = bit_string_of(bits);
    // Bit 0 is the top bit of the first byte. For a single content byte 0x06, i = 5 tests 0x04 and
    // i = 6 tests 0x02, so keyCertSign and cRLSign come out true. i = 8 needs a second byte, and
    // the size test makes it false when DER has dropped that byte.
    for (CORBA::ULong i = 0; i < kKeyUsageBits; ++i)
        (*usage)[i] = i / 8 < bytes.size() && (bytes[i / 8] & (0x80 >> (i % 8))) != 0;
    return usage.release();
}

// Answers -1 for anything but a CA: no extension, no leading BOOLEAN, or cA false. For a CA it
// gives the path length, or 0 when the certificate states none.
CORBA::Long X509CertificateImpl::getBasicConstraints() {
    std::lock_guard<std::mutex> guard(lock_);
    X509Extension extension{};
    if (X509FindExtension(&record_, kOidBasicConstraints, &extension) != 0) return -1;
    // BasicConstraints ::= SEQUENCE {cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL}
    const ASNNode *ca = ASNGetChild(extension.decoded, 1);
    // cA may be left out as the default FALSE, so the first child can be missing or can be
    // something other than a BOOLEAN. The tag is tested before the content byte is read as a truth
    // value.
    if (!ca || ASNGetTag(ca) != ASN_BOOLEAN || ASNGetByte(ca, 0) == 0) return -1;
    const ASNNode *path_length = ASNGetChild(extension.decoded, 2);
    if (!path_length) return 0;
    uint32_t value = 0;
    // A value above INT32_MAX would turn negative in the cast below. 0x80000000, for instance,
    // answers -1 here instead of -2147483648.
    if (ASNGetInteger(path_length, &value) != 0 || value > INT32_MAX) return -1;
    return static_cast<CORBA::Long>(value);
}

// Shared by the two public listings; message carries the name of the calling operation into the
// exception. A certificate without extensions raises, while one that has extensions but none of
// the wanted kind gives an empty sequence.
QelSecurity_StringSeq *X509CertificateImpl::extension_oids(bool critical, const char *message) {
    std::unique_ptr<QelSecurity_StringSeq> oids(new QelSecurity_StringSeq);
    std::lock_guard<std::mutex> guard(lock_);
    if (!record_.extensions) raise_with_message<QelSecurity_NoExtensionException>(message);
    // The extensions node wraps the list, so the single extensions are two levels below it. The
    // loop header copes with a missing list.
    const ASNNode *list = record_.extensions->firstChild;

    // First pass counts, second fills.
    CORBA::ULong count = 0;
    // Both passes run under the same lock and apply the same tests, so the second one meets
    // exactly count matches and next stays inside the length set for it. A change to the filter
    // must hold for both passes.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            if (count == 0) break;
            oids->length(count);
        }
        CORBA::ULong next = 0;
        for (const ASNNode *ext = list ? list->firstChild : nullptr; ext; ext = ext->nextSibling) {
            const ASNNode *id = ASNGetChild(ext, 1);
            if (!id || ASNGetTag(id) != ASN_OBJECT_IDENTIFIER)
                raise_with_message<QelSecurity_NoExtensionException>(message);
            bool is_critical = false;
            switch (ASNCountChildren(ext)) {
            // Three parts mean that the optional critical BOOLEAN is present as the second child.
            // With two parts it was left out, and its default FALSE applies.
            case 3: is_critical = ASNGetByte(ASNGetChild(ext, 2), 0) != 0; break;
            case 2: break;
            default: continue;  // no extnValue, or parts too many
            }
            if (is_critical != critical) continue;
            if (pass == 0) {
                ++count;
                continue;
            }
            // Holds the text form only for this round. The sequence gets its own copy, because it
            // outlives the buffer.
            tcholders::OwnedBuffer text;
            if (ASNOIDToText(id, &text.b) != 0 || !text.b.data)
                raise_with_message<QelSecurity_NoExtensionException>(message);
            // string_dup is needed because a sequence element takes ownership of a non-const char
            // pointer assigned to it and later frees it as an ORB string.
            char *copy = CORBA::string_dup(reinterpret_cast<const char *>(text.b.data));
            if (!copy) throw CORBA::NO_MEMORY();
            (*oids)[next++] = copy;
        }
    }
    return oids.release();
}

QelSecurity_StringSeq *X509CertificateImpl::getCriticalExtensionOIDs() {
    return extension_oids(true, "getCriticalExtensionOIDs");
}

QelSecurity_StringSeq *X509CertificateImpl::getNonCriticalExtensionOIDs() {
    return extension_oids(false, "getNonCriticalExtensionOIDs");
}

QelSecurity_OctetSeq *X509CertificateImpl::getExtensionValue(const char *oid) {
    // A null identifier is looked up as the empty string, since strlen and the exception message
    // both need a real string.
    const char *text = oid ? oid : "";
    std::lock_guard<std::mutex> guard(lock_);
    const ASNBuffer identifier{static_cast<uint32_t>(std::strlen(text)),
                               reinterpret_cast<uint8_t *>(const_cast<char *>(text)), 0};
    X509Extension extension{};
    if (X509FindExtensionByOID(&record_, &identifier, 0, &extension) != 0)
        raise_with_message<QelSecurity_NoSuchExtensionException>(text);
    // The octets are copied while the lock is still held, so a load on another thread cannot
    // replace the record during the copy.
    return new_octets<QelSecurity_OctetSeq>(extension.value, extension.length);
}

CORBA::Boolean X509CertificateImpl::hasUnsupportedCriticalExtension() {
    std::lock_guard<std::mutex> guard(lock_);
    // With nothing loaded the answer is false. Below, every code other than the one for an
    // unsupported critical extension is false as well, success included.
    if (!record_.tree) return 0;
    // Its own question, whatever the form of the other extensions, which
    // the chain checks refuse before they look at this one.
    return X509CheckCriticalExtensions(&record_) == ASN_E_UNSUPPORTED_CRITICAL;
}

// The checks run in a fixed order and the first failure decides the exception: this certificate's
// dates, the signer's encoding, the signer's dates, the names, and last the signature. An expired
// certificate is thus reported as expired even when its signature is bad too. The signer is
// decoded into a local record, so the component's own record stays as loaded.
void X509CertificateImpl::verify__usingSignerDer(const QelSecurity_OctetSeq &signer_der) {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t now = current_time();
    if (now < record_.notBefore)
        raise_with_message<QelSecurity_CertificateNotYetValidException>("verify: certificate is not yet valid");
    // Both bounds are inclusive: a certificate whose notAfter equals now still passes.
    if (now > record_.notAfter)
        raise_with_message<QelSecurity_CertificateExpiredException>("verify: certificate expired");

    tcholders::ParsedCert signer;
    const ASNBuffer der{signer_der.length(), const_cast<uint8_t *>(signer_der.get_buffer()), 0};
    if (X509ParseCertificateData(&der, &signer.data) != 0)
        raise_with_message<QelSecurity_CertificateEncodingException>("verify");

    const uint32_t signer_now = current_time();
    if (signer_now < signer.data.notBefore)
        raise_with_message<QelSecurity_CertificateNotYetValidException>("verify: signer certificate not yet valid");
    if (signer_now > signer.data.notAfter)
        raise_with_message<QelSecurity_CertificateExpiredException>("verify: signer certificate has expired");

    // The issuer name must match the signer's subject before the signature is tried, so a wrong
    // signer is reported as a name mismatch and not as an invalid signature.
    switch (ASNCompareDER(record_.issuer, signer.data.subject)) {
    case 0: break;
    case ASN_E_DIFFERENT:
        raise_with_message<QelSecurity_SignatureException>(
            "verify: signer's Subject DN does not match this certificate's Issuer DN");
    default: raise_with_message<QelSecurity_CertificateEncodingException>("verify");
    }

    // The cases need no break, because raise_with_message does not return. Codes without a case of
    // their own are reported as an encoding failure.
    switch (X509VerifySignature(record_.tree, signer.data.publicKey)) {
    case 0: return;
    case ASN_E_UNSUPPORTED:
    case ASN_E_ARGUMENT:
    case ASN_E_UNKNOWN_OID:  // an algorithm the library has no name for, such as SHA-256 with RSA
        raise_with_message<QelSecurity_NoSuchAlgorithmException>("verify: Unsupported signature algorithm");
    case ASN_E_SIGNATURE: raise_with_message<QelSecurity_SignatureException>("verify: Invalid signature");
    default: raise_with_message<QelSecurity_CertificateEncodingException>("verify");
    }
}

void X509CertificateImpl::verify(QelSecurity_X509Certificate *signer) {
    if (CORBA::is_nil(signer))
        raise_with_message<QelSecurity_CertificateEncodingException>("verify: signer certificate not supplied");
    // Covers both the request to the signer and the check itself. Only encoding exceptions are
    // caught and reworded; expiry, algorithm and signature exceptions pass through unchanged.
    try {
        // No lock is held across the request: the signer may be this object.
        QelSecurity::OctetSeq_var encoded(signer->getEncoded());
        // Takes lock_ itself. std::mutex cannot be locked twice by one thread, so this method must
        // not hold it here either.
        verify__usingSignerDer(*encoded.in());
    } catch (const QelSecurity_CertificateEncodingException &e) {
        std::string text = std::string("verify: ") + (e.message.in() ? e.message.in() : "");
        // The prefix counts towards the limit: "verify: " takes 8 characters, which leaves 247 for
        // the original message.
        if (text.size() > kVerifyMessageMax) text.resize(kVerifyMessageMax);
        raise_with_message<QelSecurity_CertificateEncodingException>(text.c_str());
    }
}
