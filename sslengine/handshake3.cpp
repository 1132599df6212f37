// The SSL 3.0 handshake (RFC 6101 5.6), client and server: a table of the
// messages, the states in which each is accepted and its handler and
// follow-up step; the builders of the messages the engine sends; key
// exchange and key derivation.
#include "internal.h"
#include "bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <tuple>
#include <utility>

namespace {

// The values go out as the first octet of a message through NewMessage and select the rule in
// kMessages for a received one, so both directions share this numbering.
enum : uint32_t {
    HT_HELLO_REQUEST = 0, HT_CLIENT_HELLO = 1, HT_SERVER_HELLO = 2, HT_CERTIFICATE = 11,
    HT_SERVER_KEY_EXCHANGE = 12, HT_CERTIFICATE_REQUEST = 13, HT_SERVER_HELLO_DONE = 14,
    HT_CERTIFICATE_VERIFY = 15, HT_CLIENT_KEY_EXCHANGE = 16, HT_FINISHED = 20
};

// Four octets hashed into a finished message to mark which side sent it. BuildFinished takes its
// own side's value and OnFinished the other side's, so a finished message reflected back to its
// sender does not match.
const uint8_t kClientSender[4] = {0x43, 0x4C, 0x4E, 0x54};
const uint8_t kServerSender[4] = {0x53, 0x52, 0x56, 0x52};

bool IsServer(const SslEngineContext *c) { return c->role == SSL_ROLE_SERVER; }
// Yields 0 while no suite entry is set, so callers can test the exchange without checking the
// pointer first.
uint32_t KeyExchange(const SslEngineContext *c) { return c->suiteEntry ? c->suiteEntry->keyExchange : 0; }
// Tells the results that go on to the trust decision from those that end the handshake at once.
// Success is among them, so a chain that verified still has to pass SslCheckPeerTrust.
bool IsTrustQuestion(int rc) {
    return rc == 0 || rc == SSL_E_NO_ISSUER || rc == SSL_E_NOT_VALID_NOW || rc == SSL_E_NOT_ROOTED ||
           rc == ASN_E_SIGNATURE;
}

// A handshake message under construction: header plus body in one buffer.
int NewMessage(SslRecord *record, uint32_t type, uint32_t bodyLength, uint8_t **body, SslEngineContext *context) {
    int rc = SslEngineAlloc(&record->data, 4 + bodyLength, context);
    if (rc != 0) return rc;
    record->data.data[0] = static_cast<uint8_t>(type);
    SslPutUint(record->data.data + 1, bodyLength, 3);
    *body = record->data.data + 4;
    return 0;
}

// Fills 32 octets: four of time and 28 from the random callback. Without a time callback the
// handshake fails with SSL_E_ARGUMENT instead of sending a made-up time.
int MakeRandom(uint8_t *out, SslEngineContext *context) {
    uint32_t now = 0;
    int rc = context->timeCallback ? context->timeCallback(&now, context->timeContext) : SSL_E_ARGUMENT;
    if (rc != 0) return rc;
    SslPutUint(out, now, 4);
    return context->randomCallback(28, out + 4, context->randomContext);
}

// ---- Key derivation (RFC 6101 6.1, 6.2.2) ---------------------------------------

int ComputeMasterSecret(SslEngineContext *context) {
    const SslDigestDescriptor *md5 = SslMd5Descriptor(), *sha1 = SslSha1Descriptor();
    for (uint32_t i = 1; i <= 3; ++i) {
        uint8_t label[3];
        // The label of round i is i copies of the octet 0x40 + i: 41, then 42 42, then 43 43 43.
        // The differing label is what makes the three inner digests differ.
        std::memset(label, 0x40 + i, i);
        SslSecret<kSslMaxDigestSize> inner;
        SslBuffer parts[] = {{i, label}, context->preMaster, {32, context->clientRandom}, {32, context->serverRandom}};
        int rc = SslDigestOnce(sha1, parts, 4, inner.data(), inner.size(), context);
        if (rc != 0) return rc;
        SslBuffer outer[] = {context->preMaster, {20, inner.data()}};
        // Round i writes at offset 16 * (i - 1), and the room passed shrinks with it: 48, 32, then
        // 16 octets.
        if ((rc = SslDigestOnce(md5, outer, 2, context->masterSecret + 16 * (i - 1), 48 - 16 * (i - 1), context)) != 0)
            return rc;
    }
    return 0;
}

// Expands the master secret into one key block, cuts it into MAC secrets, keys and IVs for both
// directions, and loads them into the pending states. The states in use are left alone until the
// change cipher spec. Needs masterSecret, both randoms and suiteEntry; on resumption it runs
// without ComputeMasterSecret, on the restored secret.
int DeriveKeys(SslEngineContext *context) {
    const SslSuiteEntry *suite = context->suiteEntry;
    const SslDigestDescriptor *md5 = SslMd5Descriptor(), *sha1 = SslSha1Descriptor();
    const SslBulkCipherDescriptor *cipher = suite->cipher;
    uint32_t hashSize = suite->digest->digestSize, keySize = cipher->keyMaterialSize;
    // An export suite takes no IVs from the block, because they are derived below from the randoms
    // alone.
    uint32_t ivSize = suite->exportable ? 0 : cipher->ivSize;
    // With a 20-octet MAC secret, a 24-octet key and an 8-octet IV this is 2 * 52 = 104 octets.
    // The loop then runs seven times and produces 112, of which the last eight go unused.
    uint32_t blockLength = 2 * (hashSize + keySize + ivSize);
    SslSecret<128> block;
    for (uint32_t i = 0, done = 0; done < blockLength; ++i, done += 16) {
        uint8_t label[16];
        // Round i uses i + 1 copies of 0x41 + i, so the label array covers at most 16 rounds. The
        // 128 octets of block are filled after eight.
        std::memset(label, 0x41 + i, i + 1);
        SslSecret<kSslMaxDigestSize> inner;
        SslBuffer parts[] = {{i + 1, label}, {48, context->masterSecret}, {32, context->serverRandom},
                             {32, context->clientRandom}};
        int rc = SslDigestOnce(sha1, parts, 4, inner.data(), inner.size(), context);
        if (rc != 0) return rc;
        SslBuffer outer[] = {{48, context->masterSecret}, {20, inner.data()}};
        if ((rc = SslDigestOnce(md5, outer, 2, block.data() + done, block.size() - done, context)) != 0) return rc;
    }
    // The order of the cuts is fixed by the protocol: both MAC secrets, both keys, both IVs, the
    // client's first in each pair. Both peers must cut alike or the first protected record fails.
    const uint8_t *p = block.data();
    const uint8_t *clientMac = p, *serverMac = p + hashSize;
    const uint8_t *clientKey = p + 2 * hashSize, *serverKey = clientKey + keySize;
    const uint8_t *clientIv = serverKey + keySize, *serverIv = clientIv + ivSize;
    // These holders stand outside the export branch because the key pointers may refer to them
    // until SslLoadPendingStates has returned.
    SslSecret<16> clientFinalKey, serverFinalKey, clientFinalIv, serverFinalIv;
    // The short key cut from the block is hashed with both randoms into a 16-octet final key. The
    // writer's own random goes first, so the client's and server's digests take the randoms in
    // opposite order. The MAC secrets stay as cut from the block.
    if (suite->exportable) {
        SslBuffer ck[] = {{keySize, const_cast<uint8_t *>(clientKey)}, {32, context->clientRandom},
                          {32, context->serverRandom}};
        SslBuffer sk[] = {{keySize, const_cast<uint8_t *>(serverKey)}, {32, context->serverRandom},
                          {32, context->clientRandom}};
        SslBuffer civ[] = {{32, context->clientRandom}, {32, context->serverRandom}};
        SslBuffer siv[] = {{32, context->serverRandom}, {32, context->clientRandom}};
        int rc = SslDigestOnce(md5, ck, 3, clientFinalKey.data(), clientFinalKey.size(), context);
        if (rc == 0) rc = SslDigestOnce(md5, sk, 3, serverFinalKey.data(), serverFinalKey.size(), context);
        if (rc == 0 && cipher->ivSize)
            rc = SslDigestOnce(md5, civ, 2, clientFinalIv.data(), clientFinalIv.size(), context);
        if (rc == 0 && cipher->ivSize)
            rc = SslDigestOnce(md5, siv, 2, serverFinalIv.data(), serverFinalIv.size(), context);
        if (rc != 0) return rc;
        clientKey = clientFinalKey.data();
        serverKey = serverFinalKey.data();
        clientIv = clientFinalIv.data();
        serverIv = serverFinalIv.data();
    }
    const bool server = IsServer(context);
    const SslDirectionKeys clientKeys = {clientMac, clientKey, clientIv}, serverKeys = {serverMac, serverKey, serverIv};
    // The first set is for this side's writing and the second for its reading: a server writes
    // with the server keys and reads with the client keys.
    int rc = SslLoadPendingStates(server ? serverKeys : clientKeys, server ? clientKeys : serverKeys, hashSize, context);
    if (rc != 0) return rc;
    // An active pendingWrite also tells AfterFinished that this side still owes its change cipher
    // spec and finished.
    context->pendingWrite.active = context->pendingRead.active = 1;
    return 0;
}

// Common end of a full key exchange on both sides. The pre-master secret is released whether or
// not the derivation worked, since only the master secret is needed from here on. On failure it
// raises the alert itself, and AnswerHandlerFailure then sends no second one if the state is
// already SSL_ST_FAILED.
int MasterAndKeys(SslEngineContext *context) {
    int rc = ComputeMasterSecret(context);
    if (rc == 0) rc = DeriveKeys(context);
    SslEngineFreeSecret(&context->preMaster, context);
    context->preMaster.length = 0;
    if (rc != 0) SslEngineFatalAlert(0, context);
    return rc;
}

// ---- Builders -------------------------------------------------------------------------

int BuildClientHello(SslRecord *record, SslEngineContext *context) {
    const uint8_t *id = nullptr;
    uint32_t idLength = 0;
    // A cached session whose id cannot be read is not offered; the hello then carries an empty id
    // and asks for a new session.
    if (context->cachedSession.data && !SslCachedSessionId(context, &id, &idLength)) idLength = 0;
    uint32_t suites = context->suitePrefCount;
    uint8_t *p;
    // Version, random, id length and id, suite list length and suites, then two octets for
    // compression. Two suites and no id make 2 + 32 + 1 + 0 + 2 + 4 + 2 = 43 octets.
    int rc = NewMessage(record, HT_CLIENT_HELLO, 2 + 32 + 1 + idLength + 2 + 2 * suites + 2, &p, context);
    if (rc != 0) return rc;
    // The random is kept in the context as well as sent, because the key derivation and the signed
    // parameters hash it later.
    if ((rc = MakeRandom(context->clientRandom, context)) != 0) return rc;
    p = SslPutUint(p, SSL_VERSION_3, 2);
    std::memcpy(p, context->clientRandom, 32);
    p += 32;
    *p++ = static_cast<uint8_t>(idLength);
    if (idLength) std::memcpy(p, id, idLength);
    p += idLength;
    p = SslPutUint(p, 2 * suites, 2);
    // The suites go out in the order of the preference list, and a server that follows the
    // client's order, as OnClientHello does, picks the first it supports.
    for (uint32_t i = 0; i < suites; ++i) p = SslPutUint(p, context->suitePrefs[i] & 0xFFFF, 2);
    *p++ = 1;
    *p = 0;
    return 0;
}

// Answers with the session id held in the context: the cached one on resumption, a fresh one when
// a cache key is set, otherwise none. It also creates serverRandom, so no key can be derived
// before this has run.
int BuildServerHello(SslRecord *record, SslEngineContext *context) {
    uint32_t idLength = context->sessionId.data ? context->sessionId.length : 0;
    uint8_t *p;
    int rc = NewMessage(record, HT_SERVER_HELLO, 2 + 32 + 1 + idLength + 3, &p, context);
    if (rc != 0) return rc;
    if ((rc = MakeRandom(context->serverRandom, context)) != 0) return rc;
    p = SslPutUint(p, SSL_VERSION_3, 2);
    std::memcpy(p, context->serverRandom, 32);
    p += 32;
    *p++ = static_cast<uint8_t>(idLength);
    if (idLength) std::memcpy(p, context->sessionId.data, idLength);
    p += idLength;
    p = SslPutUint(p, context->suite, 2);
    *p = 0;
    return 0;
}

int BuildCertificate(SslRecord *record, SslEngineContext *context) {
    // The total must be known before allocation, so the list is walked once for sizes. Each
    // certificate costs its DER length plus a 3-octet length field.
    uint32_t total = 0, count = SslCountCerts(context->ownChain);
    for (SslCertNode *n = context->ownChain; n; n = n->next) total += 3 + n->der.length;
    uint8_t *p;
    int rc = NewMessage(record, HT_CERTIFICATE, 3 + total, &p, context);
    if (rc != 0) return rc;
    p = SslPutUint(p, total, 3);
    // The own certificate, the last node, goes first.
    for (uint32_t i = count; i > 0; --i) {
        // The list is singly linked, so each certificate is found by walking from the head. With
        // three nodes, i = 3 steps twice to the third node, then i = 2 gives the second and i = 1
        // the head.
        SslCertNode *n = context->ownChain;
        for (uint32_t j = 1; j < i; ++j) n = n->next;
        p = SslPutUint(p, n->der.length, 3);
        std::memcpy(p, n->der.data, n->der.length);
        p += n->der.length;
    }
    return 0;
}

// Picks the temporary key, the configured one before the generated one. BuildServerKeyExchange
// announces this key and OnClientKeyExchange decrypts with it, so both must see the same choice
// during one handshake. Null means that the server's certificate key does the exchange.
B_KEY_OBJ ServerExchangeKey(SslEngineContext *context) {
    if (context->useTempKey) return context->tempRsaKey;
    if (context->useGeneratedTempKey) return context->generatedTempKey;
    return nullptr;
}

// MD5 then SHA-1 of clientRandom, serverRandom and the parameters (RFC 6101
// 5.6.3), 36 octets into out.
int SignedParamsHash(const uint8_t *params, uint32_t length, uint8_t *out, SslEngineContext *context) {
    SslBuffer parts[] = {{32, context->clientRandom}, {32, context->serverRandom},
                         {length, const_cast<uint8_t *>(params)}};
    int rc = SslDigestOnce(SslMd5Descriptor(), parts, 3, out, 16, context);
    if (rc == 0) rc = SslDigestOnce(SslSha1Descriptor(), parts, 3, out + 16, 20, context);
    return rc;
}

// Signs 36 bytes with the own key wherever it lives; parts feed a signing provider.
int SignOwn(const uint8_t *hash, const SslStreamPart *parts, unsigned count, uint8_t *out, uint32_t *outLength,
            SslEngineContext *context) {
    if (context->rsaPrivateKey)
        return SslRsaCrypt(AlgInfoRSAPrivatePKCS1, true, context->rsaPrivateKey, hash, 36, out, kSslMaxRsaBytes,
                           outLength, nullptr, context);
    if (context->pkcs11Key) return SslPkcs11Sign(hash, 36, out, outLength, context);
    if (context->signProvider || context->providerCallback) return SslProviderSign(parts, count, out, outLength,
                                                                                    context);
    return SSL_E_ARGUMENT;
}

// Has two forms. Anonymous Diffie-Hellman sends prime, base and public value without a signature;
// RSA sends the modulus and exponent of the temporary key, signed with the server's own key. Both
// first collect the parameters in a local buffer, because the message length is known only
// afterwards.
int BuildServerKeyExchange(SslRecord *record, SslEngineContext *context) {
    uint8_t params[3 * (2 + kSslMaxRsaBytes)];
    uint32_t paramsLength = 0;
    if (KeyExchange(context) == SSL_KX_DH_ANON) {
        B_DH_KEY_AGREE_PARAMS *dh = nullptr;
        if (!context->dhParams ||
            B_GetAlgorithmInfo(reinterpret_cast<void **>(&dh), context->dhParams, AlgInfoDHKeyAgree) != 0)
            return SSL_E_CRYPTO;
        if (dh->prime.len > kSslMaxDhBytes || dh->base.len > kSslMaxDhBytes) return SSL_E_UNSUPPORTED;
        // A renegotiation may find the public value of the previous handshake here, so it is
        // released before the new one is allocated.
        SslEngineFree(&context->ownDhPublic, context);
        int rc = SslEngineAlloc(&context->ownDhPublic, kSslMaxDhBytes, context);
        if (rc != 0) return rc;
        B_ALGORITHM_OBJ random = nullptr;
        rc = SslSeededRandom(&random, context);
        unsigned int produced = 0;
        // The private value that belongs to this public value stays inside dhParams.
        // OnClientKeyExchange must therefore use the same object to compute the shared secret.
        if (rc == 0) rc = B_KeyAgreementPublicValue(context->dhParams, context->ownDhPublic.data, &produced,
                                                    kSslMaxDhBytes, random, &context->toolkitYield);
        // Runs on success and failure alike, so the random object does not outlive the call.
        B_DestroyAlgorithmObject(&random);
        if (rc != 0) return SSL_E_CRYPTO;
        context->ownDhPublic.length = produced;
        uint8_t *p = params;
        for (const ITEM &item : {dh->prime, dh->base, ITEM{context->ownDhPublic.data, produced}}) {
            p = SslPutUint(p, item.len, 2);
            std::memcpy(p, item.data, item.len);
            p += item.len;
        }
        paramsLength = static_cast<uint32_t>(p - params);
        uint8_t *body;
        if ((rc = NewMessage(record, HT_SERVER_KEY_EXCHANGE, paramsLength, &body, context)) != 0) return rc;
        std::memcpy(body, params, paramsLength);
        return 0;
    }
    B_KEY_OBJ key = ServerExchangeKey(context);
    if (!key) return SSL_E_CRYPTO;
    B_RSA_KEY *pub = nullptr;
    if (B_GetKeyInfo(reinterpret_cast<void **>(&pub), key, KeyInfoRSAPublic) != 0) return SSL_E_CRYPTO;
    // The bound keeps the copies below within params, which has room for three values of
    // kSslMaxRsaBytes with their length fields.
    if (pub->modulus.len > kSslMaxRsaBytes || pub->exponent.len > kSslMaxRsaBytes) return SSL_E_CRYPTO;
    uint8_t *p = params;
    for (const ITEM &item : {pub->modulus, pub->exponent}) {
        p = SslPutUint(p, item.len, 2);
        std::memcpy(p, item.data, item.len);
        p += item.len;
    }
    paramsLength = static_cast<uint32_t>(p - params);
    uint8_t hash[36];
    int rc = SignedParamsHash(params, paramsLength, hash, context);
    if (rc != 0) return rc;
    uint8_t signature[kSslMaxRsaBytes];
    uint32_t signatureLength = 0;
    SslItem cr = {32, context->clientRandom}, sr = {32, context->serverRandom}, pr = {paramsLength, params};
    // Each part names its data twice, once for the MD5 stream and once for the SHA-1 stream. Here
    // both are the same; VerifyStreams is the case where they differ.
    SslStreamPart parts[] = {{cr, cr}, {sr, sr}, {pr, pr}};
    if ((rc = SignOwn(hash, parts, 3, signature, &signatureLength, context)) != 0) return rc;
    uint8_t *body;
    // The signature follows the parameters with a 2-octet length of its own, hence paramsLength +
    // 2 + signatureLength.
    if ((rc = NewMessage(record, HT_SERVER_KEY_EXCHANGE, paramsLength + 2 + signatureLength, &body, context)) != 0)
        return rc;
    std::memcpy(body, params, paramsLength);
    body = SslPutUint(body + paramsLength, signatureLength, 2);
    std::memcpy(body, signature, signatureLength);
    return 0;
}

// The DER subject names of the trusted roots, freed with the holder.
struct RootNames {
    ASNBuffer names[kSslMaxRootNames] = {};
    uint32_t count = 0;
    ~RootNames() {
        for (uint32_t i = 0; i < count; ++i) ASNFreeBuffer(&names[i]);
    }
};

// Lists the certificate authorities the server accepts: the names added to the context, then the
// subjects of the trusted roots. Roots beyond kSslMaxRootNames are left out without an error.
int BuildCertificateRequest(SslRecord *record, SslEngineContext *context) {
    RootNames roots;
    for (SslCertNode *r = context->trustedRoots; r && roots.count < kSslMaxRootNames; r = r->next) {
        ASNBuffer &der = roots.names[roots.count];
        if (ASNEncodeDER(r->parsed.subject, &der) != 0) return SSL_E_ARGUMENT;
        // Counted only after the encoding succeeded, so the destructor frees just the names that
        // were encoded, on an early return too.
        ++roots.count;
    }
    uint32_t names = 0;
    for (SslNameNode *n = context->caNames; n; n = n->next) names += 2 + n->name.length;
    for (uint32_t i = 0; i < roots.count; ++i) names += 2 + roots.names[i].length;
    // The length of the name list has only two octets on the wire. The sum includes the 2-octet
    // length in front of each name.
    if (names > 0xFFFF) return SSL_E_ARGUMENT;
    uint8_t *p;
    int rc = NewMessage(record, HT_CERTIFICATE_REQUEST, 1 + 1 + 2 + names, &p, context);
    if (rc != 0) return rc;
    *p++ = 1;
    *p++ = 1;
    p = SslPutUint(p, names, 2);
    for (SslNameNode *n = context->caNames; n; n = n->next) {
        p = SslPutUint(p, n->name.length, 2);
        if (n->name.length) std::memcpy(p, n->name.data, n->name.length);
        p += n->name.length;
    }
    for (uint32_t i = 0; i < roots.count; ++i) {
        p = SslPutUint(p, roots.names[i].length, 2);
        std::memcpy(p, roots.names[i].data, roots.names[i].length);
        p += roots.names[i].length;
    }
    return 0;
}

int BuildServerHelloDone(SslRecord *record, SslEngineContext *context) {
    uint8_t *p;
    return NewMessage(record, HT_SERVER_HELLO_DONE, 0, &p, context);
}

// Creates the pre-master secret and the message that carries it, so MasterAndKeys must run after
// this and not before. Anonymous Diffie-Hellman sends the client's public value; RSA sends the
// secret encrypted under peerPublicKey.
int BuildClientKeyExchange(SslRecord *record, SslEngineContext *context) {
    uint8_t *p;
    int rc;
    if (KeyExchange(context) == SSL_KX_DH_ANON) {
        if (!context->dhAgreement) return SSL_E_CRYPTO;
        SslEngineFree(&context->ownDhPublic, context);
        if ((rc = SslEngineAlloc(&context->ownDhPublic, kSslMaxDhBytes, context)) != 0) return rc;
        B_ALGORITHM_OBJ random = nullptr;
        unsigned int produced = 0, secretLength = 0;
        rc = SslSeededRandom(&random, context);
        // This stores the private value in dhAgreement, where B_KeyAgreementSecret below finds it,
        // so the two calls cannot change places.
        if (rc == 0) rc = B_KeyAgreementPublicValue(context->dhAgreement, context->ownDhPublic.data, &produced,
                                                    kSslMaxDhBytes, random, &context->toolkitYield);
        B_DestroyAlgorithmObject(&random);
        if (rc != 0) return SSL_E_CRYPTO;
        context->ownDhPublic.length = produced;
        SslEngineFreeSecret(&context->preMaster, context);
        if ((rc = SslEngineAlloc(&context->preMaster, kSslMaxDhBytes, context)) != 0) return rc;
        if (B_KeyAgreementSecret(context->dhAgreement, context->preMaster.data, &secretLength, kSslMaxDhBytes,
                                 context->peerDhPublic.data, context->peerDhPublic.length,
                                 &context->toolkitYield) != 0)
            return SSL_E_CRYPTO;
        // The buffer is allocated at the largest size. The length is then cut to what was really
        // produced, since the key derivation hashes the whole buffer as its length states.
        context->preMaster.length = secretLength;
        if ((rc = NewMessage(record, HT_CLIENT_KEY_EXCHANGE, 2 + produced, &p, context)) != 0) return rc;
        p = SslPutUint(p, produced, 2);
        std::memcpy(p, context->ownDhPublic.data, produced);
        return 0;
    }
    SslEngineFreeSecret(&context->preMaster, context);
    if ((rc = SslEngineAlloc(&context->preMaster, 48, context)) != 0) return rc;
    // The first two octets are the version 3.0 that this client offers, and the other 46 are
    // random. The server compares the version with the one in the client hello.
    context->preMaster.data[0] = 3;
    context->preMaster.data[1] = 0;
    if ((rc = context->randomCallback(46, context->preMaster.data + 2, context->randomContext)) != 0) return rc;
    uint32_t modulus = 0;
    // peerPublicKey is the certificate's key, or the temporary key once ParseRsaServerKeyExchange
    // has accepted one.
    if (!context->peerPublicKey || SslRsaModulusLength(context->peerPublicKey, &modulus) != 0) return SSL_E_CRYPTO;
    // The body is the bare encrypted block without a length field, as SSL 3.0 has it, so its size
    // equals that of the modulus.
    if ((rc = NewMessage(record, HT_CLIENT_KEY_EXCHANGE, modulus, &p, context)) != 0) return rc;
    B_ALGORITHM_OBJ random = nullptr;
    if ((rc = SslSeededRandom(&random, context)) != 0) return rc;
    uint32_t produced = 0;
    rc = SslRsaCrypt(AlgInfoRSAPKCS1, true, context->peerPublicKey, context->preMaster.data, 48, p, modulus,
                     &produced, random, context);
    B_DestroyAlgorithmObject(&random);
    // The message was allocated for a full block, so a shorter result would leave octets in it
    // that are not ciphertext.
    if (rc != 0 || produced != modulus) return SSL_E_CRYPTO;
    return 0;
}

// The provider's streams for a certificate verify: master secret, pad2 and
// the inner digest, each stream with its own pad length and digest.
void VerifyStreams(SslEngineContext *context, uint8_t *inner, SslStreamPart *parts) {
    SslItem master = {48, context->masterSecret};
    parts[0] = {master, master};
    parts[1] = {{48, const_cast<uint8_t *>(kSslPad2)}, {40, const_cast<uint8_t *>(kSslPad2)}};
    parts[2] = {{16, inner}, {20, inner + 16}};
}

// Proves possession of the client's key by signing the handshake digests mixed with the master
// secret, so MasterAndKeys must have run. A local or PKCS #11 key signs the finished 36-octet
// hash. A provider does the outer hashing itself and gets only the inner digests. Either way
// hashRunning is used up.
int BuildCertificateVerify(SslRecord *record, SslEngineContext *context) {
    SslSecret<36> hash;
    SslSecret<36> inner;
    uint8_t signature[kSslMaxRsaBytes];
    uint32_t signatureLength = 0;
    int rc;
    if (!context->rsaPrivateKey && !context->pkcs11Key) {
        if ((rc = SslFinishedInner(inner.data(), &context->hashRunning, context)) != 0) return rc;
        SslStreamPart parts[3];
        VerifyStreams(context, inner.data(), parts);
        rc = SslProviderSign(parts, 3, signature, &signatureLength, context);
    } else {
        // A null sender gives the certificate verify form of the hash; with a sender the same
        // function makes a finished message.
        if ((rc = SslFinishedHash(36, hash.data(), &context->hashRunning, nullptr, context)) != 0) return rc;
        rc = SignOwn(hash.data(), nullptr, 0, signature, &signatureLength, context);
    }
    if (rc != 0) return rc;
    uint8_t *p;
    if ((rc = NewMessage(record, HT_CERTIFICATE_VERIFY, 2 + signatureLength, &p, context)) != 0) return rc;
    p = SslPutUint(p, signatureLength, 2);
    std::memcpy(p, signature, signatureLength);
    return 0;
}

int BuildFinished(SslRecord *record, SslEngineContext *context) {
    uint8_t *p;
    int rc = NewMessage(record, HT_FINISHED, 36, &p, context);
    if (rc != 0) return rc;
    // Uses the digest pair kept for this side's own finished message, which is separate from the
    // pair that checks the peer's. The two messages cover different transcripts, since the second
    // finished includes the first.
    return SslFinishedHash(36, p, &context->hashOwnFinished, IsServer(context) ? kServerSender : kClientSender,
                           context);
}

int BuildChangeCipherSpec(SslRecord *record, SslEngineContext *context) {
    // Change cipher spec is not a handshake message: it has its own content type and no 4-octet
    // header, so NewMessage is not used.
    record->contentType = SSL_CT_CHANGE_CIPHER;
    int rc = SslEngineAlloc(&record->data, 1, context);
    if (rc == 0) record->data.data[0] = 1;
    return rc;
}

// Change cipher spec, switch of the write side and finished (RFC 6101 5.6.9).
int SendChangeAndFinished(SslEngineContext *context) {
    int rc = SslEngineSendHandshakeMessage(BuildChangeCipherSpec, context);
    if (rc != 0) return rc;
    SslFreeCipherState(&context->writeState, context);
    context->writeState = context->pendingWrite;
    context->writeState.active = 0;
    // The cipher state has moved to writeState, so the pending copy is cleared to leave one owner.
    // That also clears its active flag, which keeps AfterFinished from sending this flight again.
    std::memset(&context->pendingWrite, 0, sizeof(context->pendingWrite));
    if ((rc = SslEngineSendHandshakeMessage(BuildFinished, context)) != 0) return rc;
    // Set only once the finished message has been sent; a failure above leaves the new write state
    // inactive.
    context->writeState.active = 1;
    return 0;
}

// ---- Parsers of received messages --------------------------------------------------------

int ParseCertificateChain(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    ByteReader reader(body, length);
    uint32_t total;
    if (!reader.read_be32(3, &total) || total != reader.remaining()) return SSL_E_PROTOCOL;
    SslFreeCertList(&context->peerChain, context);
    // The key belongs to a node of the chain just freed, so the pointer must not survive it.
    context->peerPublicKey = nullptr;
    uint32_t count = 0;
    while (!reader.empty()) {
        uint32_t n;
        ByteReader der;
        // The reader bounds each length by the octets left, so an entry that claims more than the
        // message holds is refused before a node is made.
        if (!reader.read_be32(3, &n) || !reader.read_bytes(n, &der)) return SSL_E_PROTOCOL;
        if (++count > kSslMaxChainLength) return SSL_E_PROTOCOL;
        SslCertNode *node = nullptr;
        int rc = SslNewCertNode(n, der.data(), &node, context);
        if (rc != 0) return rc;
        // Each certificate is put in front of the list. The peer's own, first on the wire, thus
        // ends up last, the same order as ownChain and what SslLastCert relies on.
        node->next = context->peerChain;
        context->peerChain = node;
    }
    if (!context->peerChain) return SSL_E_NO_ISSUER;
    int rc = SslCompleteChainFromRoots(context);
    if (rc != 0) return rc;
    context->peerPublicKey = SslLastCert(context->peerChain)->parsed.publicKey;
    rc = SslVerifyCertChain(context->peerChain, context);
    if (!IsTrustQuestion(rc)) return rc;
    if (context->signProvider || context->providerCallback) return 0;
    return SslCheckPeerTrust(rc, context);
}

// The chain check and trust decision taken once the server's messages are in.
int CheckChainLate(SslEngineContext *context) {
    int rc = SslVerifyCertChain(context->peerChain, context);
    if (!IsTrustQuestion(rc)) {
        SslEngineFatalAlert(0, context);
        return rc;
    }
    if ((rc = SslCheckPeerTrust(rc, context)) != 0) SslEngineFatalAlert(0, context);
    return rc;
}

// Decrypts an RSA PKCS #1 signature with the peer's key and compares it with expected (36 bytes).
int CheckRsaSignature(const uint8_t *signature, uint32_t length, const uint8_t *expected, SslEngineContext *context) {
    uint8_t recovered[kSslMaxRsaBytes];
    uint32_t produced = 0;
    int rc = SslRsaCrypt(AlgInfoRSAPKCS1, false, context->peerPublicKey, signature, length, recovered,
                         sizeof(recovered), &produced, nullptr, context);
    if (rc != 0 || produced != 36 || CRYPTO_memcmp(recovered, expected, 36) != 0) return SSL_E_PROTOCOL;
    return 0;
}

// Counts bits without leading zeros, so padding cannot make a short modulus look long. The octets
// 00 02 00 lose the first one and give 8 for the last plus 2 for the top, 10 bits. An empty or
// all-zero value gives 0.
uint32_t SignificantBits(const uint8_t *bytes, uint32_t length) {
    while (length && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    if (!length) return 0;
    uint32_t bits = 8 * (length - 1);
    for (uint8_t top = bytes[0]; top; top >>= 1) ++bits;
    return bits;
}

// Accepts a temporary RSA key from the server once its size fits the suite and its signature
// holds. The signature is checked by the provider if there is one, else here with the key from the
// server's certificate.
int ParseRsaServerKeyExchange(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    ByteReader reader(body, length);
    uint32_t m, e, s;
    ByteReader modulus, exponent, signature;
    if (!reader.read_be32(2, &m) || !reader.read_bytes(m, &modulus) || !reader.read_be32(2, &e) ||
        !reader.read_bytes(e, &exponent) || !reader.read_be32(2, &s) || !reader.read_bytes(s, &signature) ||
        !reader.empty())
        return SSL_E_PROTOCOL;
    // An export suite takes a temporary key of at most 512 bits (RFC 6101
    // 5.6.3); a plain RSA suite takes a signed temporary key only above
    // that, so that no export-strength key can be slipped into it.
    uint32_t exchange = KeyExchange(context);
    if (exchange != SSL_KX_RSA_EXPORT && exchange != SSL_KX_RSA) return SSL_E_PROTOCOL;
    uint32_t bits = SignificantBits(modulus.data(), m);
    // A zero modulus or exponent is refused before it can reach the toolkit.
    if (bits == 0 || SignificantBits(exponent.data(), e) == 0) return SSL_E_PROTOCOL;
    if (exchange == SSL_KX_RSA_EXPORT ? bits > kSslExportKeyBits : bits <= kSslExportKeyBits)
        return SSL_E_PROTOCOL;
    if (!context->peerPublicKey) return SSL_E_PROTOCOL;
    // The signed part is both values with their 2-octet lengths, without the signature. A 64-octet
    // modulus and a 3-octet exponent give 71 octets.
    uint32_t paramsLength = m + e + 4;
    bool localCheck = true;
    if (context->signProvider || context->providerCallback) {
        SslCertNode *own = SslLastCert(context->peerChain);
        SslItem certificate = {own->der.length, own->der.data};
        SslItem sig = {s, const_cast<uint8_t *>(signature.data())};
        SslItem cr = {32, context->clientRandom}, sr = {32, context->serverRandom},
                pr = {paramsLength, const_cast<uint8_t *>(body)};
        SslStreamPart parts[] = {{cr, cr}, {sr, sr}, {pr, pr}};
        int rc = SslProviderVerify(&certificate, &sig, parts, 3, context);
        if (rc == 0) {
            // The provider's word covers the signature and the chain, so AfterServerHelloDone
            // skips its own chain check when this is set.
            context->peerVerified = 1;
            localCheck = false;
        } else if (IsTrustQuestion(rc)) {
            // The provider left the question open: the chain is judged here, and localCheck stays
            // true so that the signature is still checked below.
            if ((rc = CheckChainLate(context)) != 0) return rc;
        } else {
            return rc;
        }
    }
    if (localCheck) {
        uint8_t expected[36];
        int rc = SignedParamsHash(body, paramsLength, expected, context);
        if (rc != 0) return rc;
        if ((rc = CheckRsaSignature(signature.data(), s, expected, context)) != 0) return rc;
    }
    B_DestroyKeyObject(&context->serverExchangeKey);
    if (B_CreateKeyObject(&context->serverExchangeKey) != 0) return SSL_E_CRYPTO;
    B_RSA_KEY key = {{const_cast<uint8_t *>(modulus.data()), m}, {const_cast<uint8_t *>(exponent.data()), e}};
    if (B_SetKeyInfo(context->serverExchangeKey, KeyInfoRSAPublic, &key) != 0) return SSL_E_PROTOCOL;
    // Must come after the signature check, which needs the certificate's key in this pointer. From
    // here BuildClientKeyExchange encrypts to the temporary key.
    context->peerPublicKey = context->serverExchangeKey;
    return 0;
}

// Takes the server's anonymous Diffie-Hellman parameters and prepares dhAgreement with them.
// Nothing in this message is signed, so only sizes and form are checked.
int ParseDhServerKeyExchange(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    ByteReader reader(body, length);
    uint32_t pl, gl, yl;
    ByteReader prime, base, pub;
    if (!reader.read_be32(2, &pl) || !reader.read_bytes(pl, &prime) || !reader.read_be32(2, &gl) ||
        !reader.read_bytes(gl, &base) || !reader.read_be32(2, &yl) || !reader.read_bytes(yl, &pub) ||
        !reader.empty())
        return SSL_E_PROTOCOL;
    // The public value may not be longer than the prime, and the bound on the prime keeps results
    // within the kSslMaxDhBytes buffers used later.
    if (pl == 0 || pl > kSslMaxDhBytes || gl == 0 || yl == 0 || yl > pl) return SSL_E_PROTOCOL;
    SslEngineFree(&context->peerDhPublic, context);
    // Copied because it is needed in BuildClientKeyExchange, which runs on a later message than
    // the one body belongs to.
    int rc = SslCopyBuffer(&context->peerDhPublic, yl, pub.data(), context);
    if (rc != 0) return rc;
    B_DestroyAlgorithmObject(&context->dhAgreement);
    // The private value takes its size from the prime, never from the peer's value.
    B_DH_KEY_AGREE_PARAMS params = {{const_cast<uint8_t *>(prime.data()), pl},
                                    {const_cast<uint8_t *>(base.data()), gl}, 0};
    if (B_CreateAlgorithmObject(&context->dhAgreement) != 0) return SSL_E_CRYPTO;
    if (B_SetAlgorithmInfo(context->dhAgreement, AlgInfoDHKeyAgree, &params) != 0) return SSL_E_PROTOCOL;
    if (B_KeyAgreementInit(context->dhAgreement, nullptr, kSslMethods, &context->toolkitYield) != 0)
        return SSL_E_CRYPTO;
    return 0;
}

// ---- Handlers and follow-up steps ------------------------------------------------------

int OnHelloRequest(uint32_t length, const uint8_t *, SslEngineContext *) {
    return length == 0 ? 0 : SSL_E_PROTOCOL;
}

// A hello request starts a renegotiation with a new client hello.
int AfterHelloRequest(SslEngineContext *context) { return Ssl3SendClientHello(context); }

// Reads the hello, picks the suite and restarts the transcript digests. The answer is left to
// AfterClientHello, which the SSL 2.0 form of the hello shares.
int OnClientHello(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    ByteReader reader(body, length);
    // The shortest hello has no session id, one suite and one compression method: 2 + 32 + 1 + 2 +
    // 2 + 1 + 1 = 41 octets.
    if (length < 41) return SSL_E_PROTOCOL;
    uint32_t version, idLength, suitesLength, compressions;
    ByteReader id, suites, methods;
    if (!reader.read_be32(2, &version)) return SSL_E_PROTOCOL;
    // A higher version is accepted and answered with 3.0, so a client that offers more can still
    // connect.
    if (version < SSL_VERSION_3) return SSL_E_UNSUPPORTED;
    if (!reader.copy_bytes(context->clientRandom, 32) || !reader.read_be32(1, &idLength) ||
        idLength > kSslSessionIdMax || !reader.read_bytes(idLength, &id) || !reader.read_be32(2, &suitesLength) ||
        suitesLength < 2 || suitesLength % 2 != 0 || !reader.read_bytes(suitesLength, &suites) ||
        !reader.read_be32(1, &compressions) || compressions == 0 || !reader.read_bytes(compressions, &methods))
        return SSL_E_PROTOCOL;
    context->protocolVersion = SSL_VERSION_3;
    // Kept as offered, not as negotiated, because an RSA client repeats this value inside the
    // encrypted pre-master secret.
    context->clientHelloVersion = version;
    uint32_t chosen = 0;
    // The client's order decides: the first of its suites that is also in the local preferences
    // wins. If the client lists A, B and the server allows B, A, the result is A.
    while (!suites.empty() && !chosen) {
        uint32_t suite;
        if (!suites.read_be32(2, &suite)) break;
        if (SslSuiteInPrefs(context, suite)) chosen = suite;
    }
    const SslSuiteEntry *entry = nullptr;
    if (!chosen || SslFindSuite(chosen, &entry) != 0) return SSL_E_NO_SUITE;
    context->suite = static_cast<uint16_t>(chosen);
    context->suiteEntry = entry;
    SslEngineFree(&context->sessionId, context);
    context->sessionId.length = 0;
    // The client's id is kept only when a cache key is set; without one there is nothing to look
    // it up in, and the hello is answered as a new session.
    if (idLength >= 1 && context->cacheKey.data) {
        int rc = SslCopyBuffer(&context->sessionId, idLength, id.data(), context);
        if (rc != 0) return rc;
    }
    // Done here because the caller hashes the message after the handler returns, which makes the
    // client hello the first one in the new digests.
    return SslRestartDigests(context);
}

// Server: everything after a client hello, whether it came in SSL 3.0 or SSL 2.0 form.
int AfterClientHello(SslEngineContext *context) {
    int rc;
    if (context->sessionId.data && context->sessionId.length) {
        if (context->cacheKey.data) {
            SslBuffer id = context->sessionId;
            if ((rc = SslEngineSetCacheKey(context, id.length, id.data)) != 0) return rc;
        }
        SslCacheLookup(context);
        if (context->cachedSession.data && SslCachedIdEquals(context, &context->sessionId)) {
            // Restoring comes before the server hello, which has to state the cached session's
            // suite and id.
            if ((rc = SslCacheRestore(context)) != 0) {
                SslEngineFatalAlert(0, context);
                return rc;
            }
            if ((rc = SslEngineSendHandshakeMessage(BuildServerHello, context)) != 0) return rc;
            // The keys depend on serverRandom, which is new for each server hello, so they are
            // derived only after that message has been built.
            if ((rc = DeriveKeys(context)) != 0) {
                SslEngineFatalAlert(0, context);
                return rc;
            }
            if ((rc = SendChangeAndFinished(context)) != 0) return rc;
            context->state = SSL_ST_CHANGE_CIPHER;
            return 0;
        }
        // The cache gave an entry with a different id. It is deleted, and an entry already gone is
        // no error.
        if (context->cachedSession.data) {
            if ((rc = SslCacheDelete(context)) != 0 && rc != SSL_E_NO_SESSION) {
                SslEngineFatalAlert(0, context);
                return rc;
            }
            SslEngineFreeSecret(&context->cachedSession, context);
            context->cachedSession.length = 0;
        }
        SslEngineFree(&context->sessionId, context);
        context->sessionId.length = 0;
    }
    if (context->cacheKey.data) {
        // The new id is both announced to the client and set as cache key, so that the store in
        // AfterFinished files the session under the id the client will offer.
        uint8_t id[16];
        if ((rc = context->randomCallback(16, id, context->randomContext)) != 0) return rc;
        if ((rc = SslCopyBuffer(&context->sessionId, 16, id, context)) != 0) return rc;
        if ((rc = SslEngineSetCacheKey(context, 16, id)) != 0) return rc;
    }
    if ((rc = SslEngineSendHandshakeMessage(BuildServerHello, context)) != 0) return rc;
    if (KeyExchange(context) == SSL_KX_DH_ANON) {
        // An anonymous server may not ask for a client certificate, so the request is dropped. The
        // flag stays cleared in the context.
        context->requestClientCert = 0;
        if ((rc = SslEngineSendHandshakeMessage(BuildServerKeyExchange, context)) != 0) return rc;
    } else {
        if ((rc = SslPrepareOwnKey(context)) != 0) return rc;
        if (!context->ownChain) return SSL_E_ARGUMENT;
        if ((rc = SslEngineSendHandshakeMessage(BuildCertificate, context)) != 0) return rc;
        // Without a temporary key the client encrypts to the certificate's key and this message is
        // left out.
        if ((context->useTempKey || context->useGeneratedTempKey) &&
            (rc = SslEngineSendHandshakeMessage(BuildServerKeyExchange, context)) != 0)
            return rc;
    }
    if (context->requestClientCert) {
        if ((rc = SslEngineSendHandshakeMessage(BuildCertificateRequest, context)) != 0) return rc;
        context->certRequested = 1;
    }
    if ((rc = SslEngineSendHandshakeMessage(BuildServerHelloDone, context)) != 0) return rc;
    // Having asked for a certificate, the server next expects one, or the alert handled in
    // Ssl3NoCertificateAlert. Otherwise the client's key exchange comes next.
    context->state = context->certRequested ? SSL_ST_S_CERTIFICATE : SSL_ST_S_KEY_EXCHANGE;
    return 0;
}

// Takes the server's version, random, session id and suite. Returns 1 when the server resumed the
// offered session, with keys already derived, and 0 when a full handshake follows.
int OnServerHello(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    // 38 octets are a hello with an empty session id, 2 + 32 + 1 + 2 + 1, and 70 one with the
    // longest id of 32.
    if (length < 38 || length > 70) return SSL_E_PROTOCOL;
    ByteReader reader(body, length);
    uint32_t version, idLength, suite, compression;
    ByteReader id;
    if (!reader.read_be32(2, &version)) return SSL_E_PROTOCOL;
    if (version != SSL_VERSION_3) return SSL_E_UNSUPPORTED;
    context->protocolVersion = SSL_VERSION_3;
    if (!reader.copy_bytes(context->serverRandom, 32) || !reader.read_be32(1, &idLength) ||
        length != 38 + idLength || !reader.read_bytes(idLength, &id) || !reader.read_be32(2, &suite) ||
        !reader.read_be32(1, &compression))
        return SSL_E_PROTOCOL;
    SslEngineFree(&context->sessionId, context);
    context->sessionId.length = 0;
    if (context->cacheKey.data && idLength) {
        int rc = SslCopyBuffer(&context->sessionId, idLength, id.data(), context);
        if (rc != 0) return rc;
    }
    const SslSuiteEntry *entry = nullptr;
    // The server must pick one of the suites this client offered.
    if (SslFindSuite(suite, &entry) != 0 || !SslSuiteInPrefs(context, suite)) return SSL_E_NO_SUITE;
    if (compression != 0) return SSL_E_UNSUPPORTED;
    context->suite = static_cast<uint16_t>(suite);
    context->suiteEntry = entry;
    // The server resumes by repeating the id of the offered session; another id means a full
    // handshake.
    if (context->cachedSession.data && SslCachedIdEquals(context, &context->sessionId)) {
        int rc = SslCacheRestore(context);
        if (rc != 0) return rc;
        // The restore may have set the context's suite from the cached session. The value read
        // from the message must agree with it, or the two sides would derive keys for different
        // ciphers.
        if (context->suite != suite) return SSL_E_PROTOCOL;
        return DeriveKeys(context) == 0 ? 1 : SSL_E_CRYPTO;  // 1: resumed
    }
    return 0;
}

int OnCertificate(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    int rc = ParseCertificateChain(length, body, context);
    // Makes NextClientKeyExchange wait for a certificate verify. It is set only for a chain that
    // was accepted, so an empty or refused one does not count.
    if (rc == 0 && IsServer(context)) context->peerCertReceived = 1;
    return rc;
}

int OnServerKeyExchange(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    if (KeyExchange(context) == SSL_KX_DH_ANON) return ParseDhServerKeyExchange(length, body, context);
    return ParseRsaServerKeyExchange(length, body, context);
}

int OnCertificateRequest(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    ByteReader reader(body, length);
    uint32_t count, namesLength;
    ByteReader types, names;
    if (!reader.read_be32(1, &count) || count == 0 || !reader.read_bytes(count, &types) ||
        !reader.read_be32(2, &namesLength) || !reader.read_bytes(namesLength, &names) || !reader.empty())
        return SSL_E_PROTOCOL;
    while (!types.empty()) {
        uint8_t type = 0;
        // Other certificate types are passed over. If type 1 is not among them, the client later
        // declines to send a certificate.
        if (types.read_u8(&type) && type == 1) context->rsaSignAccepted = 1;
    }
    // Each request replaces the names of the one before (renegotiation).
    SslFreeNameList(&context->caNames, context);
    while (!names.empty()) {
        uint32_t n;
        ByteReader name;
        if (!names.read_be32(2, &n) || !names.read_bytes(n, &name)) return SSL_E_PROTOCOL;
        int rc = SslEngineAddCaName(context, n, name.data());
        if (rc != 0) return rc;
    }
    // Without a server chain the server is anonymous and may not ask the client to identify
    // itself; alert 40 is handshake failure.
    if (!context->peerChain) {
        SslEngineFatalAlert(40, context);
        return SSL_E_PROTOCOL;
    }
    context->certRequested = 1;
    return 0;
}

int OnServerHelloDone(uint32_t length, const uint8_t *, SslEngineContext *) {
    return length == 0 ? 0 : SSL_E_PROTOCOL;
}

// Sends the client's second flight: certificate if asked for, key exchange, certificate verify,
// change cipher spec and finished. The server's chain is judged first, so no secret is encrypted
// to a peer that was not accepted.
int AfterServerHelloDone(SslEngineContext *context) {
    int rc;
    bool declineForProvider = false;
    if (!context->peerVerified && context->peerChain) {
        if ((rc = CheckChainLate(context)) != 0) return rc;
    } else if (context->peerVerified && context->providerCallback && !context->signProvider) {
        // With only a provider callback and a peer the provider vouched for, the client does not
        // try its own key and answers a certificate request with the alert below.
        declineForProvider = true;
    }
    if (context->certRequested) {
        rc = declineForProvider ? SSL_E_ARGUMENT : SslPrepareOwnKey(context);
        if (rc == 0 && context->ownChain && context->rsaSignAccepted) {
            if ((rc = SslEngineSendHandshakeMessage(BuildCertificate, context)) != 0) return rc;
            context->ownCertSent = 1;
        } else if ((rc = SslEngineSendAlert(1, 41, context)) != 0) {
            return rc;
        }
    }
    if ((rc = SslEngineSendHandshakeMessage(BuildClientKeyExchange, context)) != 0) return rc;
    // Must follow the client key exchange, whose builder makes the pre-master secret, and precede
    // the certificate verify, which hashes the master secret.
    if ((rc = MasterAndKeys(context)) != 0) return rc;
    if (context->ownCertSent && (rc = SslEngineSendHandshakeMessage(BuildCertificateVerify, context)) != 0)
        return rc;
    if ((rc = SendChangeAndFinished(context)) != 0) return rc;
    context->state = SSL_ST_CHANGE_CIPHER;
    return 0;
}

// Recovers the pre-master secret and derives master secret and keys. Anonymous Diffie-Hellman
// combines the client's public value with the private one in dhParams; RSA decrypts the block with
// the temporary key, the certificate's key or the PKCS #11 key.
int OnClientKeyExchange(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    SslEngineFreeSecret(&context->preMaster, context);
    int rc;
    if (KeyExchange(context) == SSL_KX_DH_ANON) {
        // The public value has a 2-octet length that must cover the rest of the body exactly.
        if (length < 2 || SslGetUint(body, 2) != length - 2) return SSL_E_PROTOCOL;
        if ((rc = SslEngineAlloc(&context->preMaster, kSslMaxDhBytes, context)) != 0) return rc;
        unsigned int produced = 0;
        if (!context->dhParams || B_KeyAgreementSecret(context->dhParams, context->preMaster.data, &produced,
                                                       kSslMaxDhBytes, body + 2, length - 2,
                                                       &context->toolkitYield) != 0)
            return SSL_E_CRYPTO;
        context->preMaster.length = produced;
        return MasterAndKeys(context);
    }
    // RSA: a failure of any kind continues with a random secret, so that
    // the peer cannot tell a bad block, length or version from a good one
    // before the finished check (RFC 5246 7.4.7.1).
    if ((rc = SslEngineAlloc(&context->preMaster, 48, context)) != 0) return rc;
    B_ALGORITHM_OBJ random = nullptr;
    if ((rc = SslSeededRandom(&random, context)) != 0) return rc;
    // The random secret is in place before the decryption starts, so that the choice between the
    // two takes the same steps whatever the outcome.
    rc = B_GenerateRandomBytes(random, context->preMaster.data, 48, &context->toolkitYield);
    B_DestroyAlgorithmObject(&random);
    if (rc != 0) return SSL_E_CRYPTO;

    SslSecret<kSslMaxRsaBytes> decrypted;
    uint32_t produced = 0;
    int decryptRc;
    // If a temporary key was announced, the client encrypted to that one, so it comes before the
    // certificate's key.
    B_KEY_OBJ key = ServerExchangeKey(context);
    if (!key && context->rsaPrivateKey) key = context->rsaPrivateKey;
    if (key) {
        uint32_t modulus = 0;
        if (SslRsaModulusLength(key, &modulus) != 0) return SSL_E_CRYPTO;
        if (length != modulus) return SSL_E_PROTOCOL;
        decryptRc = SslRsaCrypt(AlgInfoRSAPrivatePKCS1, false, key, body, length, decrypted.data(),
                                decrypted.size(), &produced, nullptr, context);
    } else if (context->pkcs11Key) {
        if (length > kSslMaxRsaBytes) return SSL_E_PROTOCOL;
        // If the token cannot remove the padding, the raw block comes back and is unpadded here.
        bool pkcs = SslPkcs11CanDecrypt(1, context);
        decryptRc = SslPkcs11Decrypt(pkcs ? 1 : 3, body, length, decrypted.data(), &produced, context);
        if (decryptRc == 0 && !pkcs) {
            // Strip the PKCS #1 type 2 block ourselves.
            uint32_t zero = 0;
            bool good = produced >= 11 && decrypted[0] == 0 && decrypted[1] == 2;
            for (uint32_t i = 2; good && i < produced; ++i) {
                if (decrypted[i] == 0) {
                    zero = i;
                    break;
                }
            }
            // The zero that ends the padding must stand at index 10 or later, which leaves at
            // least eight padding octets from index 2 on. In a 128-octet block with a 48-octet
            // secret it stands at 79, and 128 - 80 leaves the 48.
            if (!good || zero < 10) {
                decryptRc = SSL_E_PROTOCOL;
            } else {
                produced -= zero + 1;
                std::memmove(decrypted.data(), decrypted.data() + zero + 1, produced);
            }
        }
    } else {
        return SSL_E_ARGUMENT;
    }
    uint32_t expectedVersion = context->clientHelloVersion;
    // The three conditions are joined with & and not &&, so all of them are evaluated whichever
    // one fails.
    unsigned good = static_cast<unsigned>(decryptRc == 0) & static_cast<unsigned>(produced == 48) &
                    static_cast<unsigned>(SslGetUint(decrypted.data(), 2) == expectedVersion);
    // A good block gives mask FF and takes each octet from the decrypted data; a bad one gives 00
    // and keeps the random octet. The loop below runs over all 48 octets in both cases.
    uint8_t mask = static_cast<uint8_t>(0u - good);
    for (uint32_t i = 0; i < 48; ++i)
        context->preMaster.data[i] =
            static_cast<uint8_t>((decrypted[i] & mask) | (context->preMaster.data[i] & static_cast<uint8_t>(~mask)));
    return MasterAndKeys(context);
}

// Checks the client's signature over the handshake so far. The transcript in hashRunning does not
// yet contain this message, because the caller hashes it after the handler.
int OnCertificateVerify(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    ByteReader reader(body, length);
    uint32_t s;
    ByteReader signature;
    uint32_t modulus = 0;
    // An RSA signature is as long as the modulus, so any other length is refused before
    // decryption.
    if (!reader.read_be32(2, &s) || !reader.read_bytes(s, &signature) || !reader.empty() || !context->peerPublicKey ||
        SslRsaModulusLength(context->peerPublicKey, &modulus) != 0 || s != modulus)
        return SSL_E_PROTOCOL;
    // The inner digests serve both the provider and the local check.
    SslSecret<36> inner, expected;
    int rc = SslFinishedInner(inner.data(), &context->hashRunning, context);
    if (rc != 0) return rc;
    if (context->signProvider) {
        SslCertNode *own = SslLastCert(context->peerChain);
        SslItem certificate = {own->der.length, own->der.data};
        SslItem sig = {s, const_cast<uint8_t *>(signature.data())};
        SslStreamPart parts[3];
        VerifyStreams(context, inner.data(), parts);
        // Only a positive answer ends the check here; after any other result the local check below
        // has to succeed.
        if (SslProviderVerify(&certificate, &sig, parts, 3, context) == 0) {
            context->peerVerified = 1;
            return 0;
        }
    }
    const SslDigestDescriptor *md5 = SslMd5Descriptor(), *sha1 = SslSha1Descriptor();
    // The outer digests, built by hand because SslFinishedInner has already used up the running
    // states. The layout matches VerifyStreams: 48 octets of pad for MD5, 40 for SHA-1.
    SslBuffer m[] = {{48, context->masterSecret}, {48, const_cast<uint8_t *>(kSslPad2)}, {16, inner.data()}};
    SslBuffer h[] = {{48, context->masterSecret}, {40, const_cast<uint8_t *>(kSslPad2)}, {20, inner.data() + 16}};
    if ((rc = SslDigestOnce(md5, m, 3, expected.data(), 16, context)) != 0 ||
        (rc = SslDigestOnce(sha1, h, 3, expected.data() + 16, 20, context)) != 0)
        return rc;
    if ((rc = CheckRsaSignature(signature.data(), s, expected.data(), context)) != 0) return rc;
    // With a provider the chain's trust waited for it; one that did not vouch
    // for the peer leaves the chain to the trust decision.
    if (context->signProvider || context->providerCallback) return CheckChainLate(context);
    return 0;
}

// Compares the peer's finished message with the hash this side expects, made with the peer's
// sender value. A match shows that both sides saw the same messages and hold the same master
// secret, and only then is the read state marked active.
int OnFinished(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    uint8_t expected[36];
    int rc = SslFinishedHash(36, expected, &context->hashPeerFinished,
                             IsServer(context) ? kClientSender : kServerSender, context);
    if (rc != 0) return rc;
    if (length != 36 || CRYPTO_memcmp(expected, body, 36) != 0) return SSL_E_PROTOCOL;
    context->readState.active = 1;
    return 0;
}

int AfterFinished(SslEngineContext *context) {
    // Still active when the peer finished first: the server in a full handshake, the client on
    // resumption. Otherwise SendChangeAndFinished has already cleared it.
    if (context->pendingWrite.active) {
        int rc = SendChangeAndFinished(context);
        if (rc != 0) return rc;
    }
    context->state = IsServer(context) ? SSL_ST_SERVER_READY : SSL_ST_CLIENT_READY;
    // The session is stored only now, after the peer's finished message was accepted, so a
    // handshake that broke off is not resumed. The result is not checked: a failed store does not
    // end the connection.
    if (context->cacheKey.data) SslCacheStoreSession(context);
    if (++context->handshakeCount != 0) context->renegotiated = 1;
    return 0;
}

// ---- The message table ----------------------------------------------------------------

bool InState(const SslEngineContext *c, uint32_t a, uint32_t b = 0xFFFFFFFF) { return c->state == a || c->state == b; }
// True when no handshake is half done: both directions are in the same condition and no derived
// keys wait for a change cipher spec. It holds before the first handshake and again between later
// ones.
bool Between(const SslEngineContext *c) {
    return c->readState.active == c->writeState.active && !c->pendingRead.active && !c->pendingWrite.active;
}

bool AcceptHelloRequest(const SslEngineContext *c) {
    return !IsServer(c) && c->state == SSL_ST_CLIENT_READY && c->readState.active && c->writeState.active;
}
bool AcceptClientHello(const SslEngineContext *c) { return IsServer(c) && c->state == SSL_ST_SERVER_READY && Between(c); }
bool AcceptServerHello(const SslEngineContext *c) {
    return !IsServer(c) && InState(c, SSL_ST_C_SERVER_HELLO, SSL_ST_C_SERVER_HELLO_ANY);
}
bool AcceptCertificate(const SslEngineContext *c) {
    return IsServer(c) ? c->state == SSL_ST_S_CERTIFICATE : c->state == SSL_ST_C_CERTIFICATE;
}
// Besides the state where the message is expected, it is accepted where a request or done may
// come, since a plain RSA server may send a temporary key there.
bool AcceptServerKeyExchange(const SslEngineContext *c) {
    return !IsServer(c) && InState(c, SSL_ST_C_KEY_EXCHANGE, SSL_ST_C_REQUEST_OR_DONE);
}
// The states are those of the server key exchange. As NextNothing leaves the state as it is,
// certRequested is what stops a second request.
bool AcceptCertificateRequest(const SslEngineContext *c) {
    return AcceptServerKeyExchange(c) && !c->certRequested;
}
// An export RSA server whose certificate key is short enough sends no temporary key, so done may
// come directly. In anonymous Diffie-Hellman the key exchange carries the server's public value
// and cannot be skipped.
bool AcceptServerHelloDone(const SslEngineContext *c) {
    return !IsServer(c) && (c->state == SSL_ST_C_REQUEST_OR_DONE ||
                            (c->state == SSL_ST_C_KEY_EXCHANGE && KeyExchange(c) == SSL_KX_RSA_EXPORT));
}
bool AcceptCertificateVerify(const SslEngineContext *c) { return IsServer(c) && c->state == SSL_ST_S_CERT_VERIFY; }
bool AcceptClientKeyExchange(const SslEngineContext *c) { return IsServer(c) && c->state == SSL_ST_S_KEY_EXCHANGE; }
bool AcceptFinished(const SslEngineContext *c) { return c->state == SSL_ST_FINISHED; }

int NextClientHello(SslEngineContext *c) { return AfterClientHello(c); }
int NextCertificate(SslEngineContext *c) {
    if (IsServer(c)) c->state = SSL_ST_S_KEY_EXCHANGE;
    else c->state = KeyExchange(c) == SSL_KX_RSA_EXPORT ? SSL_ST_C_KEY_EXCHANGE : SSL_ST_C_REQUEST_OR_DONE;
    return 0;
}
int NextServerKeyExchange(SslEngineContext *c) {
    c->state = SSL_ST_C_REQUEST_OR_DONE;
    return 0;
}
int NextNothing(SslEngineContext *) { return 0; }
// A client that sent a certificate must prove it holds the key before the change cipher spec; one
// that sent none goes straight on.
int NextClientKeyExchange(SslEngineContext *c) {
    c->state = c->peerCertReceived ? SSL_ST_S_CERT_VERIFY : SSL_ST_CHANGE_CIPHER;
    return 0;
}
int NextCertificateVerify(SslEngineContext *c) {
    c->state = SSL_ST_CHANGE_CIPHER;
    return 0;
}

// One message's rule: accept checks role and state without changing anything, handle parses the
// body, and next sends the answer or sets the following state. They run in that order, with the
// message hashed between handle and next.
struct MessageRule {
    uint32_t type;
    bool (*accept)(const SslEngineContext *);
    int (*handle)(uint32_t length, const uint8_t *body, SslEngineContext *);
    int (*next)(SslEngineContext *);
};

const MessageRule kMessages[] = {
    {HT_HELLO_REQUEST, AcceptHelloRequest, OnHelloRequest, AfterHelloRequest},
    {HT_CLIENT_HELLO, AcceptClientHello, OnClientHello, NextClientHello},
    {HT_SERVER_HELLO, AcceptServerHello, OnServerHello, nullptr},  // follow-up depends on resumption
    {HT_CERTIFICATE, AcceptCertificate, OnCertificate, NextCertificate},
    {HT_SERVER_KEY_EXCHANGE, AcceptServerKeyExchange, OnServerKeyExchange, NextServerKeyExchange},
    {HT_CERTIFICATE_REQUEST, AcceptCertificateRequest, OnCertificateRequest, NextNothing},
    {HT_SERVER_HELLO_DONE, AcceptServerHelloDone, OnServerHelloDone, AfterServerHelloDone},
    {HT_CERTIFICATE_VERIFY, AcceptCertificateVerify, OnCertificateVerify, NextCertificateVerify},
    {HT_CLIENT_KEY_EXCHANGE, AcceptClientKeyExchange, OnClientKeyExchange, NextClientKeyExchange},
    {HT_FINISHED, AcceptFinished, OnFinished, AfterFinished},
};

// Turns a handler's error into an alert: 47, illegal parameter, for a malformed message, 40 when
// no suite fits, and 0 for the rest. A handler that already failed the connection with its own
// alert gets no second one.
int AnswerHandlerFailure(int rc, SslEngineContext *context) {
    if (context->state != SSL_ST_FAILED)
        SslEngineFatalAlert(rc == SSL_E_PROTOCOL ? 47 : rc == SSL_E_NO_SUITE ? 40 : 0, context);
    return rc;
}

}  // namespace

// Runs one received message through its rule: accept, handle, transcript, next. body is the
// content without header, and whole is the same message with its four header octets. A message
// that is unknown or out of place ends the connection with alert 10, unexpected message.
int Ssl3HandleHandshakeMessage(uint32_t type, uint32_t length, const uint8_t *body, const uint8_t *whole,
                               SslEngineContext *context) {
    const MessageRule *rule = nullptr;
    for (const MessageRule &r : kMessages)
        if (r.type == type) rule = &r;
    if (!rule || !rule->accept(context)) {
        SslEngineFatalAlert(10, context);
        return SSL_E_PROTOCOL;
    }
    // A second hello on the connection begins a renegotiation, so the state of the former
    // handshake is cleared before the new hello is parsed.
    if ((type == HT_CLIENT_HELLO || type == HT_SERVER_HELLO) && context->helloSeen) {
        // A renegotiating client offered its cached session: the server's
        // answer is judged against it, so the reset must not drop it.
        SslBuffer offered = {0, nullptr};
        if (type == HT_SERVER_HELLO) std::swap(offered, context->cachedSession);
        int rc = SslEngineResetSession(context);
        std::swap(offered, context->cachedSession);
        if (rc != 0) {
            SslEngineFatalAlert(47, context);
            return SSL_E_PROTOCOL;
        }
    }
    // The handler runs before the message is hashed, since a certificate verify or finished
    // message is checked against the digests of the messages before it.
    int rc = rule->handle(length, body, context);
    // Saved at once because rc is reused by the hashing below.
    bool resumed = rc == 1;
    if (rc < 0 || rc > 1) return AnswerHandlerFailure(rc, context);
    if (type == HT_CLIENT_HELLO || type == HT_SERVER_HELLO) context->helloSeen = 1;
    // Hashing before next puts the received message into the transcript ahead of the answers that
    // next sends. The length covers the 4-octet header. A hello request is left out, as the
    // protocol demands.
    if (type != HT_HELLO_REQUEST && (rc = SslEngineHashHandshake(4 + length, whole, context)) != 0) {
        SslEngineFatalAlert(0, context);
        return rc;
    }
    // The next state depends on the handler's result, which next does not receive, so it is set
    // here. A resumed session goes straight to the change cipher spec, and an anonymous server
    // sends no certificate.
    if (type == HT_SERVER_HELLO) {
        if (resumed) context->state = SSL_ST_CHANGE_CIPHER;
        else context->state = KeyExchange(context) == SSL_KX_DH_ANON ? SSL_ST_C_KEY_EXCHANGE : SSL_ST_C_CERTIFICATE;
        return 0;
    }
    return rule->next(context);
}

// Begins a handshake, the first or a later one. The digests are restarted before the hello is
// sent, so that the transcript starts with it.
int Ssl3SendClientHello(SslEngineContext *context) {
    int rc = SslRestartDigests(context);
    if (rc != 0) return rc;
    if ((rc = SslEngineSendHandshakeMessage(BuildClientHello, context)) != 0) return rc;
    context->state = SSL_ST_C_SERVER_HELLO;
    return 0;
}

// An SSL 2.0 hello does not pass through the message table, so helloSeen is set here to make a
// later hello count as a renegotiation.
int Ssl3AfterV2ClientHello(SslEngineContext *context) {
    context->helloSeen = 1;
    return AfterClientHello(context);
}

// The client has no certificate to send. The trust decision is asked whether that will do; if so,
// the handshake moves on as after a certificate, but with peerCertReceived unset, so no
// certificate verify is awaited.
int Ssl3NoCertificateAlert(SslEngineContext *context) {
    int rc = SslCheckPeerTrust(0, context);
    if (rc != 0) {
        SslEngineFatalAlert(40, context);
        return rc;
    }
    return NextCertificate(context);
}

// Writes the inner digests for a certificate verify, MD5 in the first 16 octets and SHA-1 in the
// next 20. The transcript states are continued with the master secret and pad 1, then freed, so
// each pair serves for one call.
int SslFinishedInner(uint8_t *inner, SslDigestPair *pair, SslEngineContext *context) {
    if (!pair->md5.data || !pair->sha1.data) return SSL_E_ARGUMENT;
    const SslDigestDescriptor *md5 = SslMd5Descriptor(), *sha1 = SslSha1Descriptor();
    int rc = 0;
    for (auto [d, state, out] : {std::make_tuple(md5, &pair->md5, inner), std::make_tuple(sha1, &pair->sha1, inner + 16)}) {
        // The master secret goes in after the messages, so the running digests can be kept from
        // the first hello on, before any secret exists.
        if (rc == 0) rc = d->update(state->length, state->data, 48, context->masterSecret);
        if (rc == 0) rc = d->update(state->length, state->data, d->macPadSize, kSslPad1);
        if (rc == 0) rc = d->final(state->length, state->data, d->digestSize, out);
    }
    SslFreeDigestPair(pair, context);
    return rc;
}

// Computes the 36 octets of a finished message, or of a certificate verify when sender is null.
// Each half is hash(master, pad 2, hash(messages, sender, master, pad 1)). The pair is freed once
// the work has begun, on failure too; a call refused by the first check leaves it untouched.
int SslFinishedHash(uint32_t length, uint8_t *out, SslDigestPair *pair, const uint8_t *sender,
                    SslEngineContext *context) {
    if (length < 36 || !pair->md5.data || !pair->sha1.data) return SSL_E_ARGUMENT;
    const SslDigestDescriptor *md5 = SslMd5Descriptor(), *sha1 = SslSha1Descriptor();
    SslSecret<36> inner;
    int rc = 0;
    // The sender goes in directly after the messages and before the master secret, and into both
    // digests.
    if (sender) rc = SslDigestPairUpdate(pair, 4, sender);
    struct Half {
        const SslDigestDescriptor *d;
        SslBuffer *state;
        uint8_t *inner;
        uint8_t *out;
    } halves[] = {{md5, &pair->md5, inner.data(), out}, {sha1, &pair->sha1, inner.data() + 16, out + 16}};
    for (Half &h : halves) {
        if (rc == 0) rc = h.d->update(h.state->length, h.state->data, 48, context->masterSecret);
        if (rc == 0) rc = h.d->update(h.state->length, h.state->data, h.d->macPadSize, kSslPad1);
        if (rc == 0) rc = h.d->final(h.state->length, h.state->data, h.d->digestSize, h.inner);
        // The inner digest is safely in h.inner, so the same state memory is started afresh for
        // the outer hash.
        if (rc == 0) rc = h.d->init(h.state->length, h.state->data);
        if (rc == 0) rc = h.d->update(h.state->length, h.state->data, 48, context->masterSecret);
        if (rc == 0) rc = h.d->update(h.state->length, h.state->data, h.d->macPadSize, kSslPad2);
        if (rc == 0) rc = h.d->update(h.state->length, h.state->data, h.d->digestSize, h.inner);
        if (rc == 0) rc = h.d->final(h.state->length, h.state->data, h.d->digestSize, h.out);
    }
    SslFreeDigestPair(pair, context);
    return rc;
}
