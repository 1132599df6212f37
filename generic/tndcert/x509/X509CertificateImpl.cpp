// The certificate component: loading, validity and the plain fields.
#include "X509CertificateImpl.h"

#include "X509CertificateImpl_util.h"
#include "asn_values.h"
#include "bsv.h"
#include "oid.h"
#include "qelhandles.h"
#include "rlx.h"
#include "tccertinfo.h"
#include "tcholders.h"
#include "tcutil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

using namespace x509impl;

namespace {

// The Modified Julian Date of 1 January 1970, where the record's seconds start counting.
constexpr double kMjdOf1970 = 40587.0;
constexpr double kSecondsPerDay = 86400.0;

// tc__nameToText's output: 1023 characters and the terminator.
constexpr uint32_t kNameTextSize = 1024;

constexpr unsigned kDigestMd5Length = 16;
constexpr unsigned kDigestSha1Length = 20;

// Child 2 of the Certificate: the signatureAlgorithm AlgorithmIdentifier.
const ASNNode *signature_algorithm(const X509CertificateData &record) { return ASNGetChild(record.tree, 2); }

// The exception of a codec code of the decoder.
[[noreturn]] void raise_load_failure(int code, const char *message) {
    // Lack of memory is a system exception. Two codes, for input that is no certificate or has a
    // bad octet string piece, become the encoding exception, and every other code the parsing one.
    if (code == ASN_E_OUT_OF_MEMORY) throw CORBA::NO_MEMORY();
    if (code == ASN_E_NOT_CERTIFICATE || code == ASN_E_OCTET_PIECE)
        raise_with_message<QelSecurity_CertificateEncodingException>(message);
    raise_with_message<QelSecurity_CertificateParsingException>(message);
}

}  // namespace

namespace x509impl {

// The first content octet of a BIT STRING counts the unused low bits of the last one. Contents 03
// AF give the single octet A8, since the mask is F8. An absent or constructed node, a count above
// 7, or unused bits with no octet to hold them gives an empty result.
Octets bit_string_of(const ASNNode *node) {
    Octets out;
    if (!node || node->firstChild || node->contents.length < 1 || !node->contents.data) return out;
    const uint8_t unused = node->contents.data[0];
    if (unused > 7 || (unused != 0 && node->contents.length == 1)) return out;
    out.assign(node->contents.data + 1, node->contents.data + node->contents.length);
    if (!out.empty()) out.back() &= static_cast<uint8_t>(0xFF << unused);
    return out;
}

// The record's times are unsigned 32-bit seconds, so the clock is clamped to that range instead of
// wrapping; a failed time call, which returns -1, gives 0.
uint32_t current_time() {
    const std::time_t now = std::time(nullptr);
    if (now <= 0) return 0;
    if (static_cast<unsigned long long>(now) > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(now);
}

}  // namespace x509impl

// The record starts zeroed: the getters take a null tree or field to mean that there is nothing to
// answer from, and the destructor may run without any load.
X509CertificateImpl::X509CertificateImpl() : record_{} {}

X509CertificateImpl::~X509CertificateImpl() { X509FreeCertificateData(&record_); }

// ---- Loading ------------------------------------------------------------

void X509CertificateImpl::load(const unsigned char *bytes, uint32_t length, const char *message) {
    // Decoding fills a local holder without the lock, so other threads can go on reading the old
    // record meanwhile.
    tcholders::ParsedCert parsed;
    const ASNBuffer der{length, const_cast<unsigned char *>(bytes), 0};
    const int rc = X509ParseCertificateData(&der, &parsed.data);
    if (rc != 0) {
        // What the decoder filled in is not a certificate: free it with the
        // one held before, so that no field answers from half a record.
        X509FreeCertificateData(&parsed.data);
        // Cleared after the free, because this record is swapped in below and would otherwise
        // carry dangling pointers into the object.
        parsed.data = X509CertificateData{};
    }
    {
        // Only the exchange needs the lock. The old record moves into the holder, which frees it
        // on leaving the function, after the lock is released.
        std::lock_guard<std::mutex> guard(lock_);
        std::swap(record_, parsed.data);
    }
    // Raised only after the swap: a failed load leaves the object empty, not with its earlier
    // certificate.
    if (rc != 0) raise_load_failure(rc, message);
}

// The octets carry a handle to a registered buffer, not a certificate. A handle that cannot be
// read, or that is not found as certificate data, returns without an exception and leaves the
// current certificate in place.
void X509CertificateImpl::setInternalCertData(const QelSecurity_OctetSeq &data) {
    uint32_t handle = 0;
    if (!qel_handles::from_octets(data.get_buffer(), data.length(), &handle)) return;
    // The entry stays registered by its owner for the length of this call.
    void *address = nullptr;
    size_t size = 0;
    // The size check makes sure that the registered block is large enough to be read as an
    // RLX_BUFFER.
    if (!qel_handles::find(handle, qel_handles::Kind::kCertificateData, &address, &size) || !address ||
        size < sizeof(RLX_BUFFER))
        return;
    const RLX_BUFFER entry = *static_cast<const RLX_BUFFER *>(address);
    load(entry.data, entry.length, "setInternalCertData");
}

void X509CertificateImpl::setCertificateData(const QelSecurity_Cert &certificate) {
    load(certificate.get_buffer(), certificate.length(), "setInternalCertData");
}

void X509CertificateImpl::setCertificate(QelSecurity_X509Certificate *other) {
    if (CORBA::is_nil(other)) throw CORBA::INV_OBJREF();
    QelSecurity::OctetSeq_var encoded;
    try {
        // Only the encoding exception is raised anew with this method's name; system exceptions of
        // the request reach the caller as they are. The object's own lock is not held during the
        // request, so other may be this object.
        encoded = other->getEncoded();
    } catch (const QelSecurity_CertificateEncodingException &) {
        raise_with_message<QelSecurity_CertificateEncodingException>("setCertificate");
    }
    load(encoded->get_buffer(), encoded->length(), "setCertificate");
}

// ---- Dates and validity -------------------------------------------------

MJD::Date X509CertificateImpl::timeToMjd(uint32_t seconds) {
    MJD::Date date;
    // Half a day, 43200 seconds, gives 40587.5.
    date.dateValue = static_cast<double>(seconds) / kSecondsPerDay + kMjdOf1970;
    return date;
}

uint32_t X509CertificateImpl::mjdToTime(const MJD::Date &date) {
    if (!(date.dateValue > kMjdOf1970)) return 0;  // NaN included
    // To the nearest second: a day fraction seldom holds a whole second
    // exactly, and truncating would put a date taken from getNotBefore a
    // second before it.
    const double seconds = std::round((date.dateValue - kMjdOf1970) * kSecondsPerDay);
    // Clamped before the cast, because converting a double outside the range of the integer type
    // is undefined.
    if (seconds >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

// Both ends belong to the period: a certificate is still valid in the very second of notBefore or
// notAfter. The guard releases the lock when an exception leaves.
void X509CertificateImpl::check_validity_at(uint32_t now, const char *message) {
    std::lock_guard<std::mutex> guard(lock_);
    if (now < record_.notBefore) raise_with_message<QelSecurity_CertificateNotYetValidException>(message);
    if (now > record_.notAfter) raise_with_message<QelSecurity_CertificateExpiredException>(message);
}

void X509CertificateImpl::checkCurrentValidity() { check_validity_at(current_time(), "checkCurrentValidity"); }

void X509CertificateImpl::checkValidity(const MJD::Date &date) { check_validity_at(mjdToTime(date), "checkValidity"); }

MJD::Date X509CertificateImpl::getNotBefore() {
    std::lock_guard<std::mutex> guard(lock_);
    return timeToMjd(record_.notBefore);
}

MJD::Date X509CertificateImpl::getNotAfter() {
    std::lock_guard<std::mutex> guard(lock_);
    return timeToMjd(record_.notAfter);
}

// ---- Fields -------------------------------------------------------------

CORBA::Long X509CertificateImpl::getVersion() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!record_.tree) return 1;
    char *raw = nullptr;
    if (!tc__getCertVersionFromCert(&record_, &raw)) return 1;
    tcholders::EngineText text(raw);
    int version = 0;
    if (std::sscanf(text.get(), "ver %d", &version) != 1) return 1;
    return version;
}

QelSecurity_OctetSeq *X509CertificateImpl::getSerialNumber() {
    std::lock_guard<std::mutex> guard(lock_);
    const ASNNode *serial = record_.serialNumber;
    if (!serial || serial->firstChild) return new_octets<QelSecurity_OctetSeq>(nullptr, 0);
    // These are the INTEGER's content octets as encoded, with any leading sign octet: serial
    // number 9A hex comes out as 00 9A.
    return new_octets<QelSecurity_OctetSeq>(serial->contents.data, serial->contents.length);
}

char *X509CertificateImpl::name_text(bool issuer) {
    std::lock_guard<std::mutex> guard(lock_);
    const ASNNode *name = issuer ? record_.issuer : record_.subject;
    if (!name) return new_string("");
    // The store formats a record's subject: give it a view of this record
    // with the wanted Name there, leaving the record itself untouched.
    X509CertificateData view = record_;
    // The view is a shallow copy that shares its pointers with record_. It must not be freed, and
    // the lock must be held for as long as it is used.
    view.subject = const_cast<ASNNode *>(name);
    char text[kNameTextSize] = {};
    uint32_t length = 0;
    const int rc = tc__nameToText(&view, text, sizeof text, &length);
    if (rc == ASN_E_OUT_OF_MEMORY) throw CORBA::NO_MEMORY();
    // An attribute that does not fit ends the text before it.
    if (rc != 0 && rc != ASN_E_NO_ROOM) length = 0;
    // A length of 1024 or more puts the terminator at index 1023, inside the buffer.
    text[length < sizeof text ? length : sizeof text - 1] = '\0';
    return new_string(text);
}

char *X509CertificateImpl::getSubjectDN() { return name_text(false); }

char *X509CertificateImpl::getIssuerDN() { return name_text(true); }

char *X509CertificateImpl::toString() { return name_text(false); }

QelSecurity_OctetSeq *X509CertificateImpl::getTBSCertificate() {
    std::lock_guard<std::mutex> guard(lock_);
    // Child numbers start at 1: the tbsCertificate is 1, the signatureAlgorithm 2 and the
    // signature 3.
    Encoding tbs(ASNGetChild(record_.tree, 1));
    if (!tbs.ok()) raise_with_message<QelSecurity_CertificateEncodingException>("getTBSCertificate");
    return new_octets<QelSecurity_OctetSeq>(tbs.data(), tbs.length());
}

QelSecurity_OctetSeq *X509CertificateImpl::getEncoded() {
    std::lock_guard<std::mutex> guard(lock_);
    Encoding whole(record_.tree);
    if (!whole.ok()) raise_with_message<QelSecurity_CertificateEncodingException>("getEncoded");
    return new_octets<QelSecurity_OctetSeq>(whole.data(), whole.length());
}

QelSecurity_OctetSeq *X509CertificateImpl::getSignature() {
    std::lock_guard<std::mutex> guard(lock_);
    ASNBuffer bits{0, nullptr, 0};
    // An absent or unreadable signature gives an empty sequence, where getTBSCertificate and
    // getEncoded raise an exception.
    if (!record_.tree || ASNGetBitString(ASNGetChild(record_.tree, 3), &bits) != 0)
        return new_octets<QelSecurity_OctetSeq>(nullptr, 0);
    return new_octets<QelSecurity_OctetSeq>(bits.data, bits.length);
}

char *X509CertificateImpl::getSigAlgName() {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t id = 0;
    // An algorithm identifier that cannot be read gives an empty name, while one that reads but is
    // not among the cases below gives the "Unknown!!!" text.
    if (!record_.tree || ASNGetOID(ASNGetChild(signature_algorithm(record_), 1), &id) != 0) return new_string("");
    switch (id) {
    case kOidMd2WithRsa: return new_string("PKCS #1 MD2 with RSA Encryption");
    case kOidMd5WithRsa: return new_string("PKCS #1 MD5 with RSA Encryption");
    case kOidSha1WithRsa: return new_string("PKCS #1 SHA1 with RSA Encryption");
    default: return new_string("Unknown!!!");
    }
}

char *X509CertificateImpl::getSigAlgOID() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!record_.tree) return new_string("");
    // The OID is not taken from the tbsCertificate, yet the answer is empty when that part cannot
    // be encoded.
    if (!Encoding(ASNGetChild(record_.tree, 1)).ok()) return new_string("");
    tcholders::OwnedBuffer text;
    if (ASNOIDToText(ASNGetChild(signature_algorithm(record_), 1), &text.b) != 0 || !text.b.data)
        return new_string("");
    // Read as a zero-terminated string, so this relies on ASNOIDToText ending its text with a
    // zero.
    return new_string(reinterpret_cast<const char *>(text.b.data));
}

// The octets come from the OID table's entry for the signature algorithm; the parameters field in
// the certificate is not read. An algorithm without an entry, or an entry without data, gives an
// empty sequence.
QelSecurity_OctetSeq *X509CertificateImpl::getSigAlgParams() {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t id = 0;
    const OIDTableEntry *entry = nullptr;
    if (!record_.tree || ASNGetOID(ASNGetChild(signature_algorithm(record_), 1), &id) != 0 ||
        ASNFindOIDById(id, &entry) != 0 || !entry->der.data)
        return new_octets<QelSecurity_OctetSeq>(nullptr, 0);
    return new_octets<QelSecurity_OctetSeq>(entry->der.data, entry->der.length);
}

QelSecurity_OctetSeq *X509CertificateImpl::getIssuerUniqueID() {
    std::lock_guard<std::mutex> guard(lock_);
    // An absent identifier is a null node, for which bit_string_of gives no octets, so the caller
    // gets an empty sequence.
    const Octets bytes = bit_string_of(record_.issuerUniqueID);
    return new_octets<QelSecurity_OctetSeq>(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

QelSecurity_OctetSeq *X509CertificateImpl::getSubjectUniqueID() {
    std::lock_guard<std::mutex> guard(lock_);
    const Octets bytes = bit_string_of(record_.subjectUniqueID);
    return new_octets<QelSecurity_OctetSeq>(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

CORBA::Boolean X509CertificateImpl::equals(QelSecurity_X509Certificate *other) {
    if (CORBA::is_nil(other)) return 0;
    // The own encoding is copied out so that the lock can be dropped before the request. The mutex
    // is not recursive, and getEncoded on this same object would deadlock if it were still held.
    Octets own;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Encoding whole(record_.tree);
        if (!whole.ok()) return 0;
        own.assign(whole.data(), whole.data() + whole.length());
    }
    // The other object may be this one: no lock is held across the request.
    QelSecurity::OctetSeq_var theirs;
    try {
        theirs = other->getEncoded();
    } catch (const QelSecurity_CertificateEncodingException &) {
        // A certificate that cannot be encoded equals nothing; system exceptions of the request
        // are not caught here.
        return 0;
    }
    return theirs->length() == own.size() &&
           (own.empty() || std::memcmp(theirs->get_buffer(), own.data(), own.size()) == 0);
}

// Hashes the same encoding that equals compares, so equal certificates have equal hash codes. A
// record that cannot be encoded gives 0.
CORBA::Long X509CertificateImpl::hashCode() {
    std::lock_guard<std::mutex> guard(lock_);
    Encoding whole(record_.tree);
    if (!whole.ok()) return 0;
    return static_cast<CORBA::Long>(OrvHash(0x7fffffff, whole.data(), whole.length(), 0));
}

QelSecurity_Digest *X509CertificateImpl::digest(bool sha1) {
    std::lock_guard<std::mutex> guard(lock_);
    const unsigned size = sha1 ? kDigestSha1Length : kDigestMd5Length;
    // The digest covers the tbsCertificate alone, so it differs from the usual fingerprint, which
    // is taken over the whole certificate.
    Encoding tbs(ASNGetChild(record_.tree, 1));
    if (!tbs.ok() || tbs.length() == 0) return new_octets<QelSecurity_Digest>(nullptr, 0);
    // Sized for the longer digest, SHA-1's 20 bytes; MD5 fills the first 16.
    unsigned char output[kDigestSha1Length] = {};
    unsigned int produced = 0;
    if (tc_computeDigest(sha1 ? AlgInfoSHA1 : AlgInfoMD5, tbs.data(), tbs.length(), output, sizeof output,
                         &produced) != 0)
        return new_octets<QelSecurity_Digest>(nullptr, 0);
    // The store made a digest of another size than the algorithm's.
    if (produced != size) bsv_bomb("X509CertificateImpl", __LINE__);
    return new_octets<QelSecurity_Digest>(output, produced);
}

QelSecurity_Digest *X509CertificateImpl::getMD5Digest() { return digest(false); }

QelSecurity_Digest *X509CertificateImpl::getSHA1Digest() { return digest(true); }

namespace {

// The public key's modulus (or exponent) as the toolkit gives it; empty
// when it refuses.
QelSecurity_OctetSeq *key_part(B_KEY_OBJ key, bool modulus) {
    // The toolkit's information belongs to the key object and is not freed here. Callers hold
    // lock_, so that a load cannot swap out and free the key while its items are read.
    void *info = nullptr;
    if (!key || B_GetKeyInfo(&info, key, KeyInfoRSAPublic) != 0 || !info)
        return new_octets<QelSecurity_OctetSeq>(nullptr, 0);
    const B_RSA_KEY *rsa = static_cast<const B_RSA_KEY *>(info);
    const ITEM &item = modulus ? rsa->modulus : rsa->exponent;
    return new_octets<QelSecurity_OctetSeq>(item.data, item.len);
}

}  // namespace

QelSecurity_OctetSeq *X509CertificateImpl::getModulus() {
    std::lock_guard<std::mutex> guard(lock_);
    return key_part(record_.publicKey, true);
}

QelSecurity_OctetSeq *X509CertificateImpl::getPublicExponent() {
    std::lock_guard<std::mutex> guard(lock_);
    return key_part(record_.publicKey, false);
}

QelSecurity_CertInfo *X509CertificateImpl::getCertInfo() {
    std::lock_guard<std::mutex> guard(lock_);
    // Without a certificate there is nothing to describe, so the call is refused as made out of
    // order.
    if (!record_.tree) throw CORBA::BAD_INV_ORDER();
    // The store exchanges the names of the record it is given for a moment:
    // give it a view, so that this record is never changed.
    X509CertificateData view = record_;
    // Zeroed first, so that a text the store does not fill in is null both for the loop and for
    // the cleanup below.
    CertInfoRecord info{};
    int32_t protected_flag = 0;
    int32_t err = 0;
    // Its result is not looked at: a member it could not make is left null.
    (void)tc_getCertInfo(nullptr, &view, &info, &protected_flag, &err);
    // Frees the store's texts on every way out, also when a failed copy throws; the label is freed
    // by a call of its own.
    struct InfoFree {
        CertInfoRecord &info;
        ~InfoFree() {
            tc__freeCertInfo(&info);
            TNDCERT_FREE(info.CertLabel);
        }
    } info_free{info};

    // Held by a smart pointer until it is complete, so that an exception in the loop frees the
    // half-filled result.
    std::unique_ptr<QelSecurity_CertInfo> result(new QelSecurity_CertInfo);
    // The store's texts 2 to 29 are the 28 members in order; its first, the
    // label, has no member here.
    for (size_t i = 0; i < 28; ++i) {
        // The two tables are matched by position, one apart: i = 0 reads store text 1, past the
        // label at 0, and i = 27 reads text 28. A change to the order of either table must be made
        // in both.
        const char *text = info.*kCertInfoMembers[i + 1];
        // A null text becomes an empty string, as a CORBA string may not be null.
        char *copy = CORBA::string_dup(text ? text : "");
        if (!copy) throw CORBA::NO_MEMORY();
        result.get()->*QelSecurity_CertInfo::kMembers[i] = copy;
    }
    return result.release();
}
