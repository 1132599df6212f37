// Certificate information.
#include "tccertinfo.h"

#include "asn_values.h"
#include "cryptokit.h"
#include "oid.h"
#include "tcattribute.h"
#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tctoken.h"
#include "tcutil.h"
#include "tcholders.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

namespace {

constexpr const char *kUnit = "tcpkcs11";
// The one code tc__getSignatureInfoFromCert reports for a failure at any of its steps; the log
// gets the step's own code.
constexpr int32_t kErrSignatureInfo = -5;

// Room for one date text; the ctime form takes 26 bytes.
constexpr size_t kDateTextSize = 32;
// For example "Thu Jan  1 00:00:00 1970", 24 characters, then a newline and the terminating zero.
// Seconds of 32 bits end in 2106, so the year keeps four digits.
constexpr size_t kCtimeSize = 26;

using tcholders::EngineBytes;
using tcholders::EngineFree;
using tcholders::EngineText;
using tcholders::OwnedBuffer;
using tcholders::ParsedCert;

// Ties an attribute identifier to the record member its text goes to, so that one loop can fill
// subject and issuer alike.
struct NameMember {
    char *CertInfoRecord::*member;
    uint32_t id;
};

const NameMember kSubjectMembers[] = {
    {&CertInfoRecord::SubjectCountry, kOidCountryName},
    {&CertInfoRecord::SubjectState, kOidStateProvinceName},
    {&CertInfoRecord::SubjectLocality, kOidLocalityName},
    {&CertInfoRecord::SubjectOrg, kOidOrganizationName},
    {&CertInfoRecord::SubjectOrgUnit, kOidOrganizationalUnitName},
    {&CertInfoRecord::SubjectEmailID, kOidEmailAddress},
    {&CertInfoRecord::SubjectCommonName, kOidCommonName},
};

// Six entries against the subject's seven: the issuer's e-mail address is not read.
const NameMember kIssuerMembers[] = {
    {&CertInfoRecord::IssuerCountry, kOidCountryName},
    {&CertInfoRecord::IssuerState, kOidStateProvinceName},
    {&CertInfoRecord::IssuerLocality, kOidLocalityName},
    {&CertInfoRecord::IssuerOrg, kOidOrganizationName},
    {&CertInfoRecord::IssuerOrgUnit, kOidOrganizationalUnitName},
    {&CertInfoRecord::IssuerCommonName, kOidCommonName},
};

// The hex form of count bytes after prefix in a new text sized for it;
// null when no memory.
char *hex_text(const char *prefix, const uint8_t *bytes, uint32_t count) {
    const size_t prefix_len = prefix ? std::strlen(prefix) : 0;
    // Three characters for each byte, the prefix, and three to spare: the prefix "0x " with 2
    // bytes gives 3 + 6 + 3 = 12. The sum is made in 64 bits because 3 * count can pass 32 bits.
    const uint64_t size = prefix_len + 3ull * count + 3;
    // The formatter takes a 32-bit capacity. Callers cannot tell this null from a lack of memory
    // and report both in the same way.
    if (size > UINT32_MAX) return nullptr;
    char *text = static_cast<char *>(TNDCERT_MALLOC(static_cast<size_t>(size)));
    if (text && tc__formatHex(text, static_cast<uint32_t>(size), prefix, bytes, count) != 0) {
        TNDCERT_FREE(text);
        return nullptr;
    }
    return text;
}

const char *yes_no(const X509Extension &extension) { return extension.critical ? "yes" : "no"; }

// The first byte of a named bit list (the BIT STRING of a key usage or
// Netscape certificate type).  DER drops trailing zero bits, so the
// unused-bits count varies with the bits set; the byte is read whatever it
// is.  False for anything but a primitive BIT STRING with bits.
bool first_flag_byte(const ASNNode *bits, uint8_t *byte) {
    // The first content byte of a BIT STRING is the count of unused bits, 0 to 7, and the flags
    // start at the second. A length below 2 therefore means that no bits are there.
    if (!bits || ASNGetTag(bits) != ASN_BIT_STRING || bits->firstChild || !bits->contents.data ||
        bits->contents.length < 2 || bits->contents.data[0] > 7)
        return false;
    *byte = bits->contents.data[1];
    return true;
}

// A new engine copy of text; null and error 6 when no memory.
char *copy_text(const std::string &text, int32_t *err) {
    // *err is written only on failure, so an earlier code survives a good copy.
    char *copy = tc__strdup(text.c_str());
    if (!copy) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
    }
    return copy;
}

char *netscape_cert_type_text(const X509Extension &extension, int32_t *err) {
    // Exactly one byte of bits.
    uint8_t bits = 0;
    // Length 2 is the unused-bits count and one byte of flags. The helper has to run first, since
    // it also rejects a null decoded node before the length is read. Null with *err untouched
    // means there is no text to show, not an error.
    if (!first_flag_byte(extension.decoded, &bits) || extension.decoded->contents.length != 2) return nullptr;
    static const struct {
        uint8_t bit;
        const char *line;
    } kUsages[] = {
        {0x80, "\tSSL Client\n"}, {0x40, "\tSSL Server\n"}, {0x20, "\tS/MIME\n"},       {0x10, "\tObject Signing\n"},
        {0x04, "\tSSL CA\n"},     {0x02, "\tS/MIME CA\n"},  {0x01, "\tObject Signing CA"},
    };
    std::string text = std::string("Critical: ") + yes_no(extension) + "\nNetscape Certified Usage:\n";
    // Lines follow the table's order. A byte of 0xC0 gives "SSL Client" and then "SSL Server"; bit
    // 0x08 has no entry and adds nothing.
    for (const auto &usage : kUsages)
        if (bits & usage.bit) text += usage.line;
    return copy_text(text, err);
}

// Unlike the Netscape text, this one accepts a longer bit list and reads only its first byte, as a
// key usage may have a ninth bit in a second byte.
char *key_usage_text(const X509Extension &extension, int32_t *err) {
    uint8_t bits = 0;
    if (!first_flag_byte(extension.decoded, &bits)) return nullptr;
    std::string text = std::string(" Critical: ") + yes_no(extension) + "\nCertified Usage:\n";
    // Each tested bit adds its own line and the other bits add none: 0xA0 gives the client and
    // server lines, 0x06 only "Certificate Signing". With none of the three set, the text is just
    // the heading.
    if (bits & 0x80) text += "SSL Client\n";           // digitalSignature
    if (bits & 0x20) text += "SSL Server\n";           // keyEncipherment
    if (bits & 0x04) text += "Certificate Signing\n";  // keyCertSign
    return copy_text(text, err);
}

// "Critical: <yes|no>\nKey Identifier:" and the hex form of the bytes.
char *key_id_text(const X509Extension &extension, const ASNBuffer &bytes, int32_t *err) {
    const std::string prefix = std::string("Critical: ") + yes_no(extension) + "\nKey Identifier:";
    // prefix is a local string, but hex_text formats it into the new block, so the result does not
    // depend on it afterwards.
    char *text = hex_text(prefix.c_str(), bytes.data, bytes.length);
    if (!text) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
    }
    return text;
}

}  // namespace

// The position matters for the first entry: tc__freeCertInfo starts at index 1 and so relies on
// CertLabel being entry 0.
char *CertInfoRecord::*const kCertInfoMembers[29] = {
    &CertInfoRecord::CertLabel,
    &CertInfoRecord::SubjectCountry,
    &CertInfoRecord::SubjectState,
    &CertInfoRecord::SubjectLocality,
    &CertInfoRecord::SubjectOrg,
    &CertInfoRecord::SubjectOrgUnit,
    &CertInfoRecord::SubjectEmailID,
    &CertInfoRecord::SubjectCommonName,
    &CertInfoRecord::IssuerCountry,
    &CertInfoRecord::IssuerState,
    &CertInfoRecord::IssuerLocality,
    &CertInfoRecord::IssuerOrg,
    &CertInfoRecord::IssuerOrgUnit,
    &CertInfoRecord::IssuerCommonName,
    &CertInfoRecord::CertFingerPrint,
    &CertInfoRecord::SerialNum,
    &CertInfoRecord::FromDate,
    &CertInfoRecord::ToDate,
    &CertInfoRecord::Version,
    &CertInfoRecord::SignAlgo,
    &CertInfoRecord::SubjectPubKeyInfoModulus,
    &CertInfoRecord::SubjectPubKeyInfoExponent,
    &CertInfoRecord::ExtnNetscapeCertType,
    &CertInfoRecord::ExtnNetscapeComment,
    &CertInfoRecord::ExtnStdKeyUsage,
    &CertInfoRecord::ExtnStdBasicConstraints,
    &CertInfoRecord::ExtnStdAuthorityKeyID,
    &CertInfoRecord::ExtnStdSubjectKeyID,
    &CertInfoRecord::Signature,
};

void tc__freeCertInfo(CertInfoRecord *info) {
    if (!info) return;
    // Starts at 1, so CertLabel is neither freed nor cleared and still belongs to whoever holds
    // the record.
    for (size_t i = 1; i < std::size(kCertInfoMembers); ++i) {
        // A reference to the member itself, so that setting it to null changes the record and a
        // second call does not free the same block again.
        char *&member = info->*kCertInfoMembers[i];
        TNDCERT_FREE(member);
        member = nullptr;
    }
}

// Answers 1 with a new text the caller frees, or 0 with *text null and *err set. The content bytes
// go to the formatter as encoded, including the leading 00 that DER puts before a value with its
// top bit set.
int tc__getSerialText(const X509CertificateData *record, char **text, int32_t *err) {
    *text = nullptr;
    const ASNNode *serial = record ? record->serialNumber : nullptr;
    // A serial number must be primitive and have at least one content byte; an INTEGER without
    // content is malformed.
    if (!serial || serial->firstChild || !serial->contents.data || serial->contents.length == 0) {
        *err = TC_E_PARSE_CERT;
        tndcert_log_codec("tc__getSerialText", kUnit, __LINE__, ASN_E_MALFORMED);
        return 0;
    }
    *text = hex_text("0x ", serial->contents.data, serial->contents.length);
    if (!*text) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
        return 0;
    }
    return 1;
}

// The three texts are built in local holders and handed out together at the end. A failure at any
// step therefore leaves all three outputs null and frees what was already made.
int tc__getSignatureInfoFromCert(const ASNBuffer *cert, const X509CertificateData *record, char **fingerprint,
                                 char **algorithm, char **signature, int32_t *err) {
    *fingerprint = *algorithm = *signature = nullptr;
    if (!record || !record->tree) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_codec("tc__getSignatureInfoFromCert", kUnit, __LINE__, 0);
        return 0;
    }
    int code = 0;
    EngineText algorithm_text, signature_text, fingerprint_text;
    // Runs once; the loop is there so that each failing step can set code and break to the single
    // error exit below.
    do {
        uint32_t id = 0;
        // Children count from 1: the signed part is 1, the signature algorithm 2 and the signature
        // bits 3. The algorithm's identifier is the first child of its SEQUENCE.
        const ASNNode *algorithm_id = ASNGetChild(record->tree, 2);
        if ((code = ASNGetOID(algorithm_id ? algorithm_id->firstChild : nullptr, &id))) break;
        ASNBuffer bits{};
        if ((code = ASNGetBitString(ASNGetChild(record->tree, 3), &bits))) break;
        signature_text.reset(hex_text(nullptr, bits.data, bits.length));
        if (!signature_text) {
            code = ASN_E_OUT_OF_MEMORY;
            break;
        }
        const char *name = id == kOidMd2WithRsa    ? "PKCS #1 MD2 with RSA Encryption"
                           : id == kOidMd5WithRsa  ? "PKCS #1 MD5 with RSA Encryption"
                           : id == kOidSha1WithRsa ? "PKCS #1 SHA1 with RSA Encryption"
                                                   : nullptr;
        // A signature made with another algorithm fails the whole call, so neither the fingerprint
        // nor the signature text is given for it.
        if (!name) {
            code = ASN_E_UNSUPPORTED;
            break;
        }
        algorithm_text.reset(tc__strdup(name));
        if (!algorithm_text) {
            code = ASN_E_OUT_OF_MEMORY;
            break;
        }
        unsigned char digest[20];
        unsigned int produced = 0;
        // The certificate bytes serve only the fingerprint, so they are checked only here, after
        // the steps that read the parsed record.
        if (!cert || !cert->data) {
            code = ASN_E_ARGUMENT;
            break;
        }
        // The fingerprint is the MD5 digest of the whole encoded certificate. MD5 fills 16 of the
        // 20 bytes, so the text is made from produced and not from the size of the array.
        if ((code = tc_computeDigest(AlgInfoMD5, cert->data, cert->length, digest, sizeof digest, &produced)))
            break;
        fingerprint_text.reset(hex_text(nullptr, digest, produced));
        if (!fingerprint_text) code = ASN_E_OUT_OF_MEMORY;
    } while (false);
    if (code != 0) {
        *err = kErrSignatureInfo;
        tndcert_log_codec("tc__getSignatureInfoFromCert", kUnit, __LINE__, code);
        return 0;
    }
    *fingerprint = fingerprint_text.release();
    *algorithm = algorithm_text.release();
    *signature = signature_text.release();
    return 1;
}

// Writes the form ctime gives, newline included, into the caller's buffer: 0 seconds in UTC gives
// "Thu Jan  1 00:00:00 1970". The names come from the tables here, so the text does not change
// with the locale.
int tc__timeToText(uint32_t seconds, char *output, size_t capacity) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!output || capacity < kCtimeSize) return 0;
    const std::time_t time = static_cast<std::time_t>(seconds);
    // The zone as ctime reads it, from TZ at each call.
    tzset();
    // localtime_r fills this local and not the shared one localtime uses, but it need not read TZ
    // itself, hence the tzset before it.
    std::tm local{};
    if (!localtime_r(&time, &local)) return 0;
    // Both fields index the name tables below, so they are checked against the tables' bounds
    // first.
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return 0;
    const int written = std::snprintf(output, capacity, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[local.tm_wday],
                                      kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min,
                                      local.tm_sec, local.tm_year + 1900);
    // snprintf returns the length it wanted, so a value at or above capacity means the text was
    // cut and counts as a failure.
    return written > 0 && static_cast<size_t>(written) < capacity ? 1 : 0;
}

// Sets no error code itself; the caller supplies one when the answer is 0.
int tc__getCertVersionFromCert(const X509CertificateData *record, char **text) {
    *text = nullptr;
    const ASNNode *tbs = record ? ASNGetChild(record->tree, 1) : nullptr;
    const ASNNode *first = tbs ? tbs->firstChild : nullptr;
    if (!first) return 0;
    char made[32];
    // The version is an optional field tagged [0] at the head of the signed part and is left out
    // for version 1. Any other first child is already the serial number.
    if (first->tagClass != ASN_CLASS_CONTEXT || first->tag != 0) {
        std::snprintf(made, sizeof made, "ver 1 (0x%0x)", 1u);
    } else {
        uint32_t value = 0;
        // The encoded number is one less than the version: 1 gives "ver 2 (0x1)" and 2 gives "ver
        // 3 (0x2)". An encoded 0 or anything above 2 is refused.
        if (ASNGetInteger(first->firstChild, &value) != 0) return 0;
        if (value == 1) {
            std::snprintf(made, sizeof made, "ver 2 (0x%0x)", 1u);
        } else if (value == 2) {
            std::snprintf(made, sizeof made, "ver 3 (0x%0x)", 2u);
        } else {
            return 0;
        }
    }
    *text = tc__strdup(made);
    return *text ? 1 : 0;
}

int tc__getPubKeyInfoFromCert(const X509CertificateData *record, char **modulus, char **exponent,
                              int32_t *err) {
    *modulus = *exponent = nullptr;
    void *info = nullptr;
    // Without a record the toolkit is not called, and -1 stands in for its status so that the
    // error branch below is taken.
    const int status = record ? B_GetKeyInfo(&info, record->publicKey, KeyInfoRSAPublic) : -1;
    if (status != 0 || !info) {
        *err = TC_E_PARSE_CERT;
        tndcert_log_toolkit("B_GetKeyInfo", kUnit, __LINE__, static_cast<unsigned int>(status));
        return 0;
    }
    const B_RSA_KEY *key = static_cast<const B_RSA_KEY *>(info);
    // info is only read and is not freed here; the texts are separate blocks. Both are made before
    // either is handed out, so the caller gets the pair or neither.
    EngineText modulus_text(hex_text(nullptr, key->modulus.data, key->modulus.len));
    EngineText exponent_text(hex_text("0x ", key->exponent.data, key->exponent.len));
    if (!modulus_text || !exponent_text) {
        *err = TC_E_MEMORY;
        tndcert_log_codec("tc__getPubKeyInfoFromCert", kUnit, __LINE__, ASN_E_OUT_OF_MEMORY);
        return 0;
    }
    *modulus = modulus_text.release();
    *exponent = exponent_text.release();
    return 1;
}

// Answers 1 in every case. An extension that is absent or has an unexpected form leaves its output
// null, and only a text that could not be made sets *err. No success clears *err, so the last
// failure's code stays.
int tc__getExtensionsText(const X509CertificateData *record, char **key_usage, char **authority_key_id,
                          char **subject_key_id, char **basic_constraints, char **netscape_cert_type,
                          char **netscape_comment, int32_t *err) {
    *key_usage = *authority_key_id = *subject_key_id = nullptr;
    *basic_constraints = *netscape_cert_type = *netscape_comment = nullptr;
    if (!record) return 1;
    X509Extension extension{};
    if (X509FindExtension(record, kOidNetscapeCertType, &extension) == 0)
        *netscape_cert_type = netscape_cert_type_text(extension, err);
    if (X509FindExtension(record, kOidAuthorityKeyId, &extension) == 0 && extension.decoded) {
        const ASNNode *key_id = extension.decoded->firstChild;
        // Only a first element tagged [0] that holds an OCTET STRING is taken. An authority
        // identifier that begins with the issuer's name or serial number instead has no key
        // identifier to show.
        if (key_id && key_id->tagClass == ASN_CLASS_CONTEXT && key_id->explicitTag == 1 && key_id->tag == 0 &&
            key_id->innerTag == ASN_OCTET_STRING)
            *authority_key_id = key_id_text(extension, key_id->contents, err);
    }
    // The subject key identifier is the OCTET STRING itself, with no SEQUENCE around it, so a node
    // with children is passed over.
    if (X509FindExtension(record, kOidSubjectKeyId, &extension) == 0 && extension.decoded &&
        !extension.decoded->firstChild)
        *subject_key_id = key_id_text(extension, extension.decoded->contents, err);
    if (X509FindExtension(record, kOidKeyUsage, &extension) == 0) *key_usage = key_usage_text(extension, err);
    return 1;
}

// Fills info from the given record or, when record is null, from the token certificate found by
// label. A label given along with a record only supplies CertLabel and the private-key lookup at
// the end. Answer 1 does not promise that every member is set: missing name attributes and
// extensions stay null.
int tc_getCertInfo(const char *label, X509CertificateData *record, CertInfoRecord *info, int32_t *protected_flag,
                   int32_t *err) {
    // Declared first and so destroyed last, after the holders below have released their blocks.
    TcEngineLock lock;
    if (!err) return 0;
    if (!info || !protected_flag || (!record && !label)) {
        *err = TC_E_INPUT_BUFFER;
        tndcert_log_message("tc_getCertInfo", kUnit, __LINE__, 0);
        return 0;
    }
    *info = CertInfoRecord{};
    *protected_flag = 0;
    // Usable only once *info has been reset, since it frees every member but the label. It fills
    // in a general code only when no step has left a more exact one.
    auto fail = [&]() {
        tc__freeCertInfo(info);
        if (*err == 0) *err = TC_E_PARSE_CERT;
        return 0;
    };

    // The certificate bytes: always the whole DER certificate, so that the
    // fingerprint is the usual one.
    ParsedCert parsed;
    EngineBytes value;
    OwnedBuffer encoded;
    ASNBuffer cert_bytes{0, nullptr, 0};
    X509CertificateData *cert = record;
    if (record) {
        if (!record->tree) {
            *err = TC_E_INPUT_BUFFER;
            tndcert_log_message("tc_getCertInfo", kUnit, __LINE__, 0);
            return fail();
        }
        // A record brings only its tree, so the bytes for the fingerprint are made by encoding
        // that tree again.
        if (int rc = ASNEncodeDER(record->tree, &encoded.b)) {
            *err = TC_E_PARSE_CERT;
            tndcert_log_codec("ASNEncodeDER", kUnit, __LINE__, rc);
            return fail();
        }
        cert_bytes = encoded.b;
        // cert_bytes shares the block with encoded. With owned at 0 it merely borrows it, and
        // encoded alone releases it on return.
        cert_bytes.owned = 0;
    } else {
        // The session has to exist before the label search and the attribute read, which both work
        // on it.
        if (!tc_initPKCSSession(err)) return fail();
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (!tc_getCertByLabel(label, &object, err)) return fail();
        unsigned char *raw = nullptr;
        CK_ULONG length = 0;
        CK_RV rv = CKR_OK;
        const TcAttributeRead read = tc_readAttribute(tc_sessionHandle(), object, CKA_VALUE, 0, &raw, &length, &rv);
        // Taken over at once, before the result is looked at, so that every return below frees the
        // block.
        value.reset(raw);
        // ASNBuffer has a 32-bit length, so a larger value is refused before the cast below could
        // cut it short.
        if (read != TC_ATTR_OK || length > UINT32_MAX) {
            *err = read == TC_ATTR_NO_MEMORY ? TC_E_MEMORY : TC_E_PARSE_CERT;
            tndcert_log_pkcs11("C_GETATTRIBUTEVALUE", kUnit, __LINE__, rv);
            return fail();
        }
        cert_bytes = ASNBuffer{static_cast<uint32_t>(length), value.get(), 0};
        if (int rc = X509ParseCertificateData(&cert_bytes, &parsed.data)) {
            *err = TC_E_PARSE_CERT;
            tndcert_log_codec("X509ParseCertificateData", kUnit, __LINE__, rc);
            return fail();
        }
        // From here both ways use cert and cert_bytes alike. In this one they rest on parsed and
        // value, which live until the function returns.
        cert = &parsed.data;
    }

    // A null label is possible only with a record, and CertLabel is then an empty text. Running
    // out of memory here ends the call in both modes, unlike the later steps.
    info->CertLabel = tc__strdup(label ? label : "");
    if (!info->CertLabel) {
        *err = TC_E_MEMORY;
        tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
        return fail();
    }

    // Name attributes; one without a text leaves its member null.
    auto read_names = [&](const NameMember *members, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            int32_t code = 0;
            (void)tc__getDNAttribute(cert, &(info->*members[i].member), members[i].id, &code);
            // An attribute's error is passed on but does not make the fill incomplete, so the call
            // can answer 1 with *err set. With several such errors the last one stays.
            if (code != 0) *err = code;
        }
    };
    read_names(kSubjectMembers, std::size(kSubjectMembers));
    // tc__getDNAttribute has no argument that says which name to read, so the issuer is put in the
    // subject's place for the second pass. The swap back is needed because cert may be the
    // caller's own record and later steps use it too.
    std::swap(cert->subject, cert->issuer);
    read_names(kIssuerMembers, std::size(kIssuerMembers));
    std::swap(cert->subject, cert->issuer);

    // By label the fill is all or nothing.  With a record a step that fails
    // leaves its members null and the others are still made: the fill then
    // answers 0 and leaves what it made for the caller to free.
    bool complete = true;
    // Called only after a step has failed, through the short-circuit of && in the conditions
    // below. It marks the fill incomplete and answers whether to give up now: true by label, false
    // with a record.
    auto stop_after_failure = [&]() {
        complete = false;
        return record == nullptr;
    };

    if (!tc__getSignatureInfoFromCert(&cert_bytes, cert, &info->CertFingerPrint, &info->SignAlgo,
                                      &info->Signature, err) &&
        stop_after_failure())
        return fail();
    if (!tc__getSerialText(cert, &info->SerialNum, err) && stop_after_failure()) return fail();

    // Runs the same steps for both dates, each paired with its member, so one that fails does not
    // keep the other from being made when a record was given.
    for (auto [seconds, member] : {std::pair{cert->notBefore, &CertInfoRecord::FromDate},
                                   std::pair{cert->notAfter, &CertInfoRecord::ToDate}}) {
        char date[kDateTextSize];
        if (!tc__timeToText(seconds, date, sizeof date)) {
            *err = TC_E_PARSE_CERT;
            tndcert_log_message("tc__timeToText", kUnit, __LINE__, static_cast<int>(seconds));
            if (stop_after_failure()) return fail();
            // Skips the copy, as date holds no valid text; the member stays null.
            continue;
        }
        info->*member = tc__strdup(date);
        if (!(info->*member)) {
            *err = TC_E_MEMORY;
            tndcert_log_message("MALLOC", kUnit, __LINE__, 0);
            if (stop_after_failure()) return fail();
        }
    }

    if (!tc__getCertVersionFromCert(cert, &info->Version)) {
        *err = TC_E_PARSE_CERT;
        tndcert_log_codec("tc__getCertVersionFromCert", kUnit, __LINE__, ASN_E_UNSUPPORTED);
        if (stop_after_failure()) return fail();
    }
    if (!tc__getPubKeyInfoFromCert(cert, &info->SubjectPubKeyInfoModulus, &info->SubjectPubKeyInfoExponent,
                                   err) &&
        stop_after_failure())
        return fail();

    // A code of its own, so that an error from the extensions reaches *err only when there is one.
    // It does not mark the fill incomplete.
    int32_t extension_code = 0;
    tc__getExtensionsText(cert, &info->ExtnStdKeyUsage, &info->ExtnStdAuthorityKeyID, &info->ExtnStdSubjectKeyID,
                          &info->ExtnStdBasicConstraints, &info->ExtnNetscapeCertType, &info->ExtnNetscapeComment,
                          &extension_code);
    if (extension_code != 0) *err = extension_code;

    // The private key is looked up by the certificate's label, and only for an end-entity
    // certificate. Just protected_flag is wanted, so the description is freed unread and the
    // call's answer does not affect the fill.
    if (label && tc__isEndEntityCert(cert) == 1) {
        char *description = nullptr;
        (void)tc_getPrivateKeyInfo(label, &description, protected_flag, err);
        TNDCERT_FREE(description);
    } else {
        *protected_flag = 0;
    }
    // Reached with complete false only when a record was given, since by label the first failure
    // has already returned. The members that were made stay in info for the caller to free.
    if (!complete) {
        if (*err == 0) *err = TC_E_PARSE_CERT;
        return 0;
    }
    return 1;
}
