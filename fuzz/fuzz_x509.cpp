// The certificate parser and what is built on it, on arbitrary bytes.  The
// input is up to four DER certificates one after another, each the issuer
// of the one before (a single certificate is a chain of one): an element
// whose header does not give a definite length that fits, and the fourth,
// take the rest of the input.  Each certificate goes through the parser's
// accessors, the store's name texts and end-entity test, and the
// certificate component's names, version and description; the chain
// through the store's critical-extension and chain checks, the
// component's one-step verification by the next certificate, and the SSL
// engine's completion from a trusted root, chain check and trust decision.
#include "X509CertificateImpl.h"
#include "fuzz_engine_common.h"
#include "kitcallbacks.h"
#include "pkcs.h"
#include "tcutil.h"
#include "tcverify.h"
#include "x509.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <vector>

// The store's chain check and the certificate component read the clock
// with time(): a fixed moment, inside the seeds' validity, keeps a run
// reproducible.
constexpr std::time_t kNow = 1800000000;  // 2027-01-15
extern "C" std::time_t time(std::time_t *out) {
    if (out) *out = kNow;
    return kNow;
}

namespace {

constexpr size_t kMaxCertificates = 4;
// The engine's trust mark of the trusted root.
constexpr uint32_t kRootMark = 7;

struct Piece {
    const uint8_t *data;
    uint32_t length;
};

// The length, header included, of the element at the start of bytes; 0
// when its header does not give a definite length within them.
size_t element_length(const uint8_t *bytes, size_t size) {
    if (size < 2) return 0;
    size_t header = 2, length = bytes[1];
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || size < 2 + octets) return 0;
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = length << 8 | bytes[2 + i];
        header += octets;
    }
    return length <= size - header ? header + length : 0;
}

std::vector<Piece> split(const uint8_t *data, size_t size) {
    std::vector<Piece> pieces;
    size_t offset = 0;
    while (offset < size && pieces.size() < kMaxCertificates) {
        size_t length = element_length(data + offset, size - offset);
        if (length == 0 || pieces.size() + 1 == kMaxCertificates) length = size - offset;
        pieces.push_back({data + offset, static_cast<uint32_t>(length)});
        offset += length;
    }
    return pieces;
}

void exercise_accessors(X509CertificateData *record) {
    uint32_t count = 0;
    if (X509CountNameAttributes(record, &count) == 0)
        for (uint32_t i = 0; i < count; ++i) {
            X509NameAttribute attribute{};
            (void)X509GetNameAttribute(record, i, &attribute);
        }
    if (X509CountExtensions(record, &count) == 0)
        for (uint32_t i = 0; i < count; ++i) {
            X509Extension extension{};
            (void)X509GetExtension(record, i, &extension);
        }
    for (uint32_t id : {51u, 52u, 54u}) {
        X509Extension extension{};
        (void)X509FindExtension(record, id, &extension);
    }
    (void)ASNCompareDER(record->subject, record->issuer);
    (void)X509VerifySignature(record->tree, record->publicKey);
}

// The store's text of the subject and of the issuer into an area of
// exactly capacity bytes, so that a write past it is caught, then into the
// component's 1024 bytes.
void exercise_name_texts(X509CertificateData *record, uint32_t capacity) {
    for (ASNNode *name : {record->subject, record->issuer}) {
        X509CertificateData view = *record;
        view.subject = name;
        for (uint32_t size : {capacity, 1024u}) {
            std::vector<char> text(size);
            uint32_t length = 0;
            const int rc = tc__nameToText(&view, text.data(), size, &length);
            // What fits is a terminated text, whether or not all of it fits.
            if ((rc == 0 || rc == ASN_E_NO_ROOM) && (length >= size || text[length] != '\0')) std::abort();
        }
    }
    (void)tc__isEndEntityCert(record);
}

// The certificate component loaded with the piece, or null when it does
// not load.
std::unique_ptr<X509CertificateImpl> load_component(const Piece &piece) {
    auto component = std::make_unique<X509CertificateImpl>();
    try {
        const QelSecurity_Cert der(piece.length, piece.length, const_cast<CORBA::Octet *>(piece.data), false);
        component->setCertificateData(der);
    } catch (const CORBA::Exception &) {
        return nullptr;
    }
    return component;
}

void exercise_component(X509CertificateImpl *component) {
    (void)component->getVersion();
    CORBA::String_var subject = component->getSubjectDN();
    CORBA::String_var issuer = component->getIssuerDN();
    try {
        QelSecurity::CertInfo_var info = component->getCertInfo();
    } catch (const CORBA::Exception &) {
    }
}

void verify_by(X509CertificateImpl *component, const Piece &signer) {
    try {
        const QelSecurity_OctetSeq der(signer.length, signer.length, const_cast<CORBA::Octet *>(signer.data),
                                       false);
        component->verify__usingSignerDer(der);
    } catch (const CORBA::Exception &) {
    }
}

// The store's checks over the parsed certificates in input order, as
// tc_verifyCert runs them on a chain it has built.
void exercise_store_chain(TcCertChain *chain) {
    const int critical = tc__checkCriticalExtensions(chain->entries, chain->count);
    const int status = tc__verifyCertChain(chain->entries, chain->count);
    (void)tc__getVerifyStatusText(critical);
    (void)tc__getVerifyStatusText(status);
}

int engine_time(uint32_t *seconds, void *) {
    *seconds = static_cast<uint32_t>(kNow);
    return 0;
}

// The application's trust decision: the check over the list form, then
// the engine's own answer.
int engine_trust_list(SslTrustListNode *first, uint32_t, int result, void *context) {
    (void)SslVerifyCertList(first, static_cast<SslEngineContext *>(context));
    return result;
}

// The engine as a client that received the pieces before the last as the
// server's certificates, the last being its trusted root; a single piece
// is the server's certificate with no root.
void exercise_engine_chain(const std::vector<Piece> &pieces) {
    std::vector<uint8_t> storage(SslEngineGetContextSize());
    auto *context = reinterpret_cast<SslEngineContext *>(storage.data());
    SslEngineInitContext(context);
    SslEngineSetAlloc(context, fuzzengine::MemAlloc);
    SslEngineSetFree(context, fuzzengine::MemFree);
    SslEngineSetTimeCallback(context, engine_time);
    SslEngineSetTrustListCallback(context, engine_trust_list);
    SslEngineSetTrustContext(context, context);
    size_t sent = pieces.size();
    if (sent > 1) {
        --sent;
        (void)SslEngineAddTrustedRoot(context, pieces[sent].length, pieces[sent].data, kRootMark);
    }
    bool parsed = true;
    for (size_t i = 0; i < sent && parsed; ++i) {
        SslCertNode *node = nullptr;
        parsed = SslNewCertNode(pieces[i].length, pieces[i].data, &node, context) == 0;
        if (!parsed) break;
        node->next = context->peerChain;
        context->peerChain = node;
    }
    if (parsed && SslCompleteChainFromRoots(context) == 0) {
        const int result = SslVerifyCertChain(context->peerChain, context);
        (void)SslCheckPeerTrust(result, context);
    }
    SslEngineDisposeContext(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 0xFFFFFFFFu) return 0;
    KitInstallCallbacks();
    const std::vector<Piece> pieces = split(data, size);
    const uint32_t name_capacity = 1 + data[size - 1] % 128;

    TcCertChain chain;
    std::unique_ptr<X509CertificateImpl> components[kMaxCertificates];
    for (size_t i = 0; i < pieces.size(); ++i) {
        auto *record = static_cast<X509CertificateData *>(TNDCERT_CALLOC(1, sizeof(X509CertificateData)));
        if (!record) return 0;
        const ASNBuffer input{pieces[i].length, const_cast<uint8_t *>(pieces[i].data), 0};
        if (X509ParseCertificateData(&input, record) != 0) {
            X509FreeCertificateData(record);
            TNDCERT_FREE(record);
            continue;
        }
        chain.entries[chain.count++] = record;
        exercise_accessors(record);
        exercise_name_texts(record, name_capacity);
        components[i] = load_component(pieces[i]);
        if (components[i]) exercise_component(components[i].get());
    }
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        if (components[i]) verify_by(components[i].get(), pieces[i + 1]);
    if (chain.count > 0) exercise_store_chain(&chain);
    exercise_engine_chain(pieces);
    return 0;
}
