// SSL 2.0: the record layer, the messages of client and server, the
// master-key exchange with the rollback marks of RFC 6101 E.2, the key
// derivation, and the SSL 2.0-format hello handed over to SSL 3.0.
#include "internal.h"
#include "bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Runs an SSL 2.0 handshake for either role on one shared SslEngineContext. Ssl2ReadRecord unwraps
// a record, Ssl2HandleRecord checks role and state before a handler parses the body, and
// Ssl2HandshakeDispatch then sends the answers and moves the state on. Outgoing handshake messages
// are made by the builders and sent through SendMessage. DeriveKeys needs the master secret,
// challenge and connection id in the context first, then replaces the live cipher states; Complete
// marks them active once the peer's finished message is accepted. A client hello that settles on
// SSL 3.0 leaves this path once its suite is chosen.
enum : uint32_t {
    MT_ERROR = 0, MT_CLIENT_HELLO = 1, MT_CLIENT_MASTER_KEY = 2, MT_CLIENT_FINISHED = 3, MT_SERVER_HELLO = 4,
    MT_SERVER_VERIFY = 5, MT_SERVER_FINISHED = 6, MT_REQUEST_CERTIFICATE = 7, MT_CLIENT_CERTIFICATE = 8
};

// The length this side sends; OnClientHello accepts 16 to 32 octets from a peer.
constexpr uint32_t kChallengeLength = 16;
// Likewise only what a server here sends; OnServerHello takes connection ids of 16 to 32 octets.
constexpr uint32_t kConnectionIdLength = 16;
// A two-byte record header has 15 bits for the length, its top bit being the header-form flag.
constexpr uint32_t kMaxV2Body = 0x7FFF;

bool IsServer(const SslEngineContext *c) { return c->role == SSL_ROLE_SERVER; }
// Results of chain verification that SslCheckPeerTrust gets to decide, success included. With any
// other result OnServerHello fails at once.
bool IsTrustQuestion(int rc) {
    return rc == 0 || rc == SSL_E_NO_ISSUER || rc == SSL_E_NOT_VALID_NOW || rc == SSL_E_NOT_ROOTED ||
           rc == ASN_E_SIGNATURE;
}

// The challenge sits right-aligned in the 32-octet clientRandom with zeros in front, the form SSL
// 3.0 expects of a converted hello. A 16-octet challenge starts at offset 16, a 32-octet one at
// offset 0. v2ChallengeLength must be set before this is called.
const uint8_t *Challenge(const SslEngineContext *c) { return c->clientRandom + 32 - c->v2ChallengeLength; }

// Writes one message: the builder fills a buffer, which goes out as an SSL 2.0 record.
using Ssl2Builder = int (*)(SslBuffer *message, SslEngineContext *context);

// The version is read after the builder has run. While it still allows SSL 3.0, the message is
// added to the handshake hash, because an SSL 3.0 finish would have to cover this hello. Once SSL
// 2.0 is settled nothing is hashed, as its finished messages echo values instead of a transcript.
int SendMessage(Ssl2Builder builder, SslEngineContext *context) {
    SslScopedBuffer message(context, true);
    int rc = builder(message.get(), context);
    if (rc != 0) return rc;
    uint32_t version = context->protocolVersion;
    if ((version == SSL_VERSION_ANY || version == SSL_VERSION_2HELLO_3) &&
        (rc = SslEngineHashHandshake(message.length(), message.data(), context)) != 0)
        return rc;
    return SslEngineWriteRecord(SSL_CT_SSL2, SSL_VERSION_2, message.length(), message.data(), context);
}

// The code is two octets on the wire with the high one fixed at zero, so it must stay below 256.
// The record is written directly and not through SendMessage, which keeps it out of the handshake
// hash.
int SendError(uint32_t code, SslEngineContext *context) {
    uint8_t body[3] = {MT_ERROR, 0, static_cast<uint8_t>(code)};
    return SslEngineWriteRecord(SSL_CT_SSL2, SSL_VERSION_2, 3, body, context);
}

// The SSL 2.0 record MAC into out, which has room for capacity octets.
int Ssl2Mac(SslCipherState *state, const uint8_t *data, uint32_t length, uint8_t *out, uint32_t capacity,
            SslEngineContext *context) {
    // Only the low half of the counter enters the MAC, since SSL 2.0 sequence numbers are 32 bits
    // wide.
    uint8_t sequence[4];
    SslPutUint(sequence, state->seqLow, 4);
    // The order secret, data, sequence is fixed by the protocol. The secret is as long as the
    // cipher key because DeriveKeys installs the same octets as key and as MAC secret.
    SslBuffer parts[] = {{state->cipher->keySize, state->macSecret}, {length, const_cast<uint8_t *>(data)},
                         {4, sequence}};
    return SslDigestOnce(state->digest, parts, 3, out, capacity, context);
}

// ---- Key derivation (SSL 2.0) -------------------------------------------------------

int DeriveKeys(SslEngineContext *context) {
    // Each MD5 block covers the master key, an ASCII digit, the challenge and the connection id.
    // The suite must be chosen and all three inputs stored before the call; both peers then reach
    // the same material.
    const SslSuiteEntry *suite = context->suiteEntry;
    const SslBulkCipherDescriptor *cipher = suite->cipher;
    uint32_t keySize = cipher->keySize;
    // Two keys must fit here, so a suite key can be at most 32 octets.
    SslSecret<64> material;
    // A 16-octet key needs 32 octets, thus two rounds with digits '0' and '1'; a 24-octet key
    // needs 48, thus three rounds up to '2'.
    for (uint32_t i = 0, done = 0; done < 2 * keySize; ++i, done += 16) {
        uint8_t digit = static_cast<uint8_t>('0' + i);
        SslBuffer parts[] = {{keySize, context->masterSecret}, {1, &digit},
                             {context->v2ChallengeLength, const_cast<uint8_t *>(Challenge(context))},
                             {context->v2ConnIdLength, context->serverRandom}};
        int rc = SslDigestOnce(SslMd5Descriptor(), parts, 4, material.data() + done, material.size() - done, context);
        if (rc != 0) return rc;
    }
    // The first half is the client's read key, the second its write key. The server swaps them, so
    // that what one side writes with is what the other reads with.
    const uint8_t *clientRead = material.data(), *clientWrite = material.data() + keySize;
    bool server = IsServer(context);
    const uint8_t *writeKey = server ? clientRead : clientWrite;
    const uint8_t *readKey = server ? clientWrite : clientRead;
    // The IV is stored in masterSecret directly behind the key; BuildClientMasterKey and
    // OnClientMasterKey put it there. Both directions start from the same IV.
    const uint8_t *iv = context->masterSecret + keySize;
    int rc = SslLoadPendingStates({writeKey, writeKey, iv}, {readKey, readKey, iv}, keySize, context);
    if (rc != 0) return rc;
    SslCipherState *write = &context->pendingWrite, *read = &context->pendingRead;
    // Sequence numbers run on across the key change in SSL 2.0, counting the records sent in the
    // clear too. Starting again from zero would make the next MAC check fail at the peer.
    write->seqHigh = context->writeState.seqHigh;
    write->seqLow = context->writeState.seqLow;
    read->seqHigh = context->readState.seqHigh;
    read->seqLow = context->readState.seqLow;
    // The old states are released before they are overwritten, or what they hold would be lost.
    SslFreeCipherState(&context->writeState, context);
    SslFreeCipherState(&context->readState, context);
    context->writeState = *write;
    context->readState = *read;
    // The new keys are already used for the next records, but the states count as inactive until
    // Complete. Ssl2HandleRecord relies on this to take a finished message only before completion.
    context->writeState.active = context->readState.active = 0;
    // The structures were copied member by member, so the pending ones are wiped to leave a single
    // owner for whatever they point to.
    std::memset(write, 0, sizeof(*write));
    std::memset(read, 0, sizeof(*read));
    return 0;
}

// Last step for both roles, reached only after the peer's finished message. The session is stored
// when a cache key is set, which by now belongs to the id in use.
int Complete(SslEngineContext *context) {
    context->readState.active = context->writeState.active = 1;
    if (context->cacheKey.data) SslCacheStoreSession(context);
    if (++context->handshakeCount != 0) context->renegotiated = 1;
    return 0;
}

// ---- Builders ------------------------------------------------------------------------

int BuildClientHello(SslBuffer *message, SslEngineContext *context) {
    uint32_t version = context->protocolVersion;
    bool offer3 = version != SSL_VERSION_2;
    uint32_t specs = 0;
    // Holds up to 64 SSL 3.0 suites ahead of the SSL 2.0 kinds; the loop's bound of 64 keeps a
    // longer preference list from running over.
    uint8_t list[3 * 64 + 3 * 7];
    for (uint32_t i = 0; offer3 && i < context->suitePrefCount && i < 64; ++i) {
        uint8_t *p = list + 3 * specs++;
        // In an SSL 2.0-format hello a suite number is written as a three-octet spec with a zero
        // first octet: suite 0x0005 becomes 00 00 05. ChooseSuite tells the two families apart by
        // that octet.
        p[0] = 0;
        SslPutUint(p + 1, context->suitePrefs[i] & 0xFFFF, 2);
    }
    // SSL 2.0 kinds have a non-zero first octet. Column 0 is the wire value, column 1 the suite
    // number looked up in the preferences.
    for (const auto &row : kSslV2Kinds) {
        if (!SslSuiteInPrefs(context, row[1])) continue;
        SslPutUint(list + 3 * specs++, row[0], 3);
    }
    const uint8_t *id = nullptr;
    uint32_t idLength = 0;
    // Any failure to get the id simply means that no resumption is offered.
    if (context->cachedSession.data && !SslCachedSessionId(context, &id, &idLength)) idLength = 0;
    if (idLength != 16) idLength = 0;  // SSL 2.0 session ids are 16 bytes
    // The 9 fixed octets are the type, the version and three lengths of two octets each after the
    // version.
    int rc = SslEngineAlloc(message, 9 + 3 * specs + idLength + kChallengeLength, context);
    if (rc != 0) return rc;
    uint8_t *p = message->data;
    *p++ = MT_CLIENT_HELLO;
    // The highest version on offer is announced, so a server that knows only SSL 2.0 has to answer
    // with its own version.
    p = SslPutUint(p, offer3 ? SSL_VERSION_3 : SSL_VERSION_2, 2);
    p = SslPutUint(p, 3 * specs, 2);
    p = SslPutUint(p, idLength, 2);
    p = SslPutUint(p, kChallengeLength, 2);
    std::memcpy(p, list, 3 * specs);
    p += 3 * specs;
    if (idLength) std::memcpy(p, id, idLength);
    p += idLength;
    // Clearing all 32 octets first gives the zeros in front of the challenge. The length must be
    // set before Challenge is used for the copy below.
    std::memset(context->clientRandom, 0, 32);
    context->v2ChallengeLength = kChallengeLength;
    if ((rc = context->randomCallback(kChallengeLength, context->clientRandom + 32 - kChallengeLength,
                                      context->randomContext)) != 0)
        return rc;
    std::memcpy(p, Challenge(context), kChallengeLength);
    return 0;
}

int BuildServerHello(SslBuffer *message, SslEngineContext *context) {
    // The connection id is stored in serverRandom because DeriveKeys mixes it in and
    // OnClientFinished compares against it later.
    int rc = context->randomCallback(kConnectionIdLength, context->serverRandom, context->randomContext);
    if (rc != 0) return rc;
    context->v2ConnIdLength = kConnectionIdLength;
    bool hit = context->v2SessionHit != 0;
    // The last node of a chain is the end entity's own certificate. It is needed only for a full
    // handshake; a resumed one sends neither certificate nor cipher spec.
    SslCertNode *own = SslLastCert(context->ownChain);
    if (!hit && !own) return SSL_E_ARGUMENT;
    uint32_t certLength = hit ? 0 : own->der.length;
    uint32_t specsLength = hit ? 0 : 3;
    // The 11 fixed octets are type, hit flag, certificate type, version and three two-octet
    // lengths. A resumed session thus gives 11 + 16 = 27 octets.
    if ((rc = SslEngineAlloc(message, 11 + certLength + specsLength + kConnectionIdLength, context)) != 0) return rc;
    uint8_t *p = message->data;
    *p++ = MT_SERVER_HELLO;
    *p++ = hit ? 1 : 0;
    *p++ = hit ? 0 : 1;
    p = SslPutUint(p, context->protocolVersion, 2);
    p = SslPutUint(p, certLength, 2);
    p = SslPutUint(p, specsLength, 2);
    p = SslPutUint(p, kConnectionIdLength, 2);
    if (!hit) {
        std::memcpy(p, own->der.data, certLength);
        p += certLength;
        p = SslPutUint(p, SslV2KindForSuite(context->suite), 3);
    }
    std::memcpy(p, context->serverRandom, kConnectionIdLength);
    return 0;
}

// Draws the master key and sends its first part in the clear and the rest under the server's RSA
// key. For a 16-octet key with 5 octets of key material, 11 go in the clear and 5 are encrypted.
// The drawn key stays in masterSecret for DeriveKeys.
int BuildClientMasterKey(SslBuffer *message, SslEngineContext *context) {
    const SslBulkCipherDescriptor *cipher = context->suiteEntry->cipher;
    uint32_t keySize = cipher->keySize, secret = cipher->keyMaterialSize, clear = keySize - secret;
    uint32_t ivSize = cipher->ivSize;
    uint32_t modulus = 0;
    if (!context->peerPublicKey || SslRsaModulusLength(context->peerPublicKey, &modulus) != 0) return SSL_E_CRYPTO;
    // PKCS #1 takes 11 octets: three fixed ones and at least eight of padding. This check also
    // keeps padLength at 8 or more, which the rollback marks need.
    if (modulus > kSslMaxRsaBytes || secret + 11 > modulus) return SSL_E_PROTOCOL;
    // One draw fills the key and the IV behind it, the layout that DeriveKeys reads.
    int rc = context->randomCallback(keySize + ivSize, context->masterSecret, context->randomContext);
    if (rc != 0) return rc;
    // PKCS #1 type 2 block by hand, so that the rollback marks can go in.
    SslSecret<kSslMaxRsaBytes> block;
    // Padding must not contain zeros, as the first zero ends it. Twice the modulus length is drawn
    // so that zeros can be skipped; if the pool still runs dry, the handshake fails.
    SslScopedBuffer pool(context, true);
    if ((rc = SslEngineAlloc(pool.get(), 2 * modulus, context)) != 0) return rc;
    if ((rc = context->randomCallback(2 * modulus, pool.data(), context->randomContext)) != 0) return rc;
    uint32_t padLength = modulus - 3 - secret, taken = 0;
    block[0] = 0;
    block[1] = 2;
    for (uint32_t i = 0; i < padLength; ++i) {
        while (taken < 2 * modulus && pool.data()[taken] == 0) ++taken;
        if (taken >= 2 * modulus) return SSL_E_CRYPTO;
        block[2 + i] = pool.data()[taken++];
    }
    // Eight octets of 0x03 right before the separator tell the server that this client could also
    // do SSL 3.0. With a 128-octet modulus and a 16-octet secret, padLength is 109, the marks fill
    // offsets 103 to 110, the zero is at 111 and the secret at 112 to 127.
    if (context->ssl3Allowed) std::memset(block.data() + 2 + padLength - 8, 0x03, 8);
    block[2 + padLength] = 0;
    std::memcpy(block.data() + 3 + padLength, context->masterSecret + clear, secret);
    uint8_t encrypted[kSslMaxRsaBytes];
    uint32_t produced = 0;
    // The raw operation is used because the block is already padded; a padding algorithm would
    // leave no place for the marks.
    rc = SslRsaCrypt(AlgInfoRSARaw, true, context->peerPublicKey, block.data(), modulus, encrypted, sizeof(encrypted),
                     &produced, nullptr, context);
    if (rc != 0 || produced != modulus) return SSL_E_CRYPTO;
    // The 10 fixed octets are the type, the three-octet cipher kind and three two-octet lengths.
    if ((rc = SslEngineAlloc(message, 10 + clear + modulus + ivSize, context)) != 0) return rc;
    uint8_t *p = message->data;
    *p++ = MT_CLIENT_MASTER_KEY;
    p = SslPutUint(p, SslV2KindForSuite(context->suite), 3);
    p = SslPutUint(p, clear, 2);
    p = SslPutUint(p, modulus, 2);
    p = SslPutUint(p, ivSize, 2);
    std::memcpy(p, context->masterSecret, clear);
    p += clear;
    std::memcpy(p, encrypted, modulus);
    p += modulus;
    std::memcpy(p, context->masterSecret + keySize, ivSize);
    return 0;
}

// Echoes the server's connection id. It is sent after DeriveKeys, so reading it back correctly
// shows the server that both sides hold the same keys.
int BuildClientFinished(SslBuffer *message, SslEngineContext *context) {
    int rc = SslEngineAlloc(message, 1 + context->v2ConnIdLength, context);
    if (rc != 0) return rc;
    message->data[0] = MT_CLIENT_FINISHED;
    std::memcpy(message->data + 1, context->serverRandom, context->v2ConnIdLength);
    return 0;
}

// Echoes the client's challenge under the new write key, which shows that this server recovered
// the master key.
int BuildServerVerify(SslBuffer *message, SslEngineContext *context) {
    int rc = SslEngineAlloc(message, 1 + context->v2ChallengeLength, context);
    if (rc != 0) return rc;
    message->data[0] = MT_SERVER_VERIFY;
    std::memcpy(message->data + 1, Challenge(context), context->v2ChallengeLength);
    return 0;
}

// Hands the client the id under which the session can be resumed. ServerAfterHello has made one or
// kept the matching one before this runs.
int BuildServerFinished(SslBuffer *message, SslEngineContext *context) {
    uint32_t idLength = context->sessionId.data ? context->sessionId.length : 0;
    int rc = SslEngineAlloc(message, 1 + idLength, context);
    if (rc != 0) return rc;
    message->data[0] = MT_SERVER_FINISHED;
    if (idLength) std::memcpy(message->data + 1, context->sessionId.data, idLength);
    return 0;
}

// ---- Handlers --------------------------------------------------------------------------

int ChooseSuite(ByteReader specs, SslEngineContext *context) {
    uint32_t version = context->protocolVersion;
    uint32_t chosen = 0;
    if (version == SSL_VERSION_3) {
        for (ByteReader r = specs; !chosen && !r.empty();) {
            uint32_t spec;
            if (!r.read_be32(3, &spec)) break;
            // For SSL 3.0 only specs with a zero first octet count: 00 00 05 gives suite 5, while
            // 01 00 80 is an SSL 2.0 kind and is passed over.
            if ((spec >> 16) == 0 && SslSuiteInPrefs(context, spec & 0xFFFF)) chosen = spec & 0xFFFF;
        }
    }
    for (ByteReader r = specs; !chosen && !r.empty();) {
        uint32_t spec;
        if (!r.read_be32(3, &spec)) break;
        uint32_t suite = 0;
        if ((spec >> 16) != 0) {
            // SSL 2.0 kinds are translated to the internal suite number, so preferences and the
            // suite table work with one numbering.
            if (version == SSL_VERSION_ANY || version == SSL_VERSION_2) suite = SslSuiteForV2Kind(spec);
        } else if (version != SSL_VERSION_2) {
            suite = spec & 0xFFFF;
        }
        if (suite && SslSuiteInPrefs(context, suite)) chosen = suite;
    }
    const SslSuiteEntry *entry = nullptr;
    if (!chosen || SslFindSuite(chosen, &entry) != 0) return SSL_E_NO_SUITE;
    context->suite = static_cast<uint16_t>(chosen);
    context->suiteEntry = entry;
    return 0;
}

int OnClientHello(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    // The type octet is already gone, so the least is 8 octets of fields, one 3-octet spec and a
    // 16-octet challenge.
    if (length < 27) return SSL_E_PROTOCOL;
    uint32_t clientVersion = SslGetUint(body, 2), specsLength = SslGetUint(body + 2, 2);
    uint32_t idLength = SslGetUint(body + 4, 2), challengeLength = SslGetUint(body + 6, 2);
    // The lengths have to add up exactly, so octets left over are refused as well as missing ones.
    // Each is a 16-bit value, so the sum cannot wrap.
    if (specsLength % 3 != 0 || length != 8 + specsLength + idLength + challengeLength ||
        (idLength != 0 && idLength != 16) || challengeLength < 16 || challengeLength > 32)
        return SSL_E_PROTOCOL;
    // A reference, so the version settled here is what ChooseSuite reads below. A context fixed to
    // SSL 3.0 alone refuses this hello format.
    uint32_t &version = context->protocolVersion;
    if (version == SSL_VERSION_ANY) {
        if (clientVersion >= SSL_VERSION_3) version = SSL_VERSION_3;
        else if (clientVersion == SSL_VERSION_2) version = SSL_VERSION_2;
        else return SSL_E_PROTOCOL;
    } else if (version == SSL_VERSION_2HELLO_3) {
        if (clientVersion < SSL_VERSION_3) return SSL_E_PROTOCOL;
        version = SSL_VERSION_3;
    } else if (version != SSL_VERSION_2) {
        return SSL_E_PROTOCOL;
    }
    // Keeps what the client offered, which can be higher than the version settled on.
    context->clientHelloVersion = clientVersion;
    ByteReader reader(body + 8, length - 8);
    ByteReader specs, id, challenge;
    if (!reader.read_bytes(specsLength, &specs) || !reader.read_bytes(idLength, &id) ||
        !reader.read_bytes(challengeLength, &challenge))
        return SSL_E_PROTOCOL;
    int rc = ChooseSuite(specs, context);
    if (rc != 0) return rc;
    SslEngineFree(&context->sessionId, context);
    context->sessionId.length = 0;
    // Without a cache key there is no cache to look in, so the offered id is dropped and a full
    // handshake follows.
    if (idLength && context->cacheKey.data && (rc = SslCopyBuffer(&context->sessionId, idLength, id.data(), context)))
        return rc;
    std::memset(context->clientRandom, 0, 32);
    std::memcpy(context->clientRandom + 32 - challengeLength, challenge.data(), challengeLength);
    context->v2ChallengeLength = challengeLength;
    return 0;
}

// Decides between resumption and a full handshake. A resumed session skips CLIENT-MASTER-KEY, so
// the server sends all its messages here; otherwise it stops after the hello and waits for the
// key.
int ServerAfterHello(SslEngineContext *context) {
    int rc;
    context->v2SessionHit = 0;
    if (context->sessionId.data && context->sessionId.length && context->cacheKey.data) {
        // The key is pointed at the offered id for the lookup. A hit counts only if a session was
        // found and its id equals the offered one.
        SslBuffer id = context->sessionId;
        if ((rc = SslEngineSetCacheKey(context, id.length, id.data)) != 0) return rc;
        SslCacheLookup(context);
        context->v2SessionHit = context->cachedSession.data && SslCachedIdEquals(context, &context->sessionId);
    }
    if (!context->v2SessionHit) {
        // A missed or absent id is replaced by a fresh one, and the cache key is moved to it so
        // that Complete does not store the session under the client's old id.
        uint8_t id[16];
        if ((rc = context->randomCallback(16, id, context->randomContext)) != 0) return rc;
        SslEngineFree(&context->sessionId, context);
        if ((rc = SslCopyBuffer(&context->sessionId, 16, id, context)) != 0) return rc;
        if (context->cacheKey.data && (rc = SslEngineSetCacheKey(context, 16, id)) != 0) return rc;
    }
    // Done before anything is sent, so a failure ends the handshake without a hello going out.
    if ((rc = Ssl2CheckRawDecrypt(context)) != 0) return rc;
    if ((rc = SendMessage(BuildServerHello, context)) != 0) return rc;
    if (!context->v2SessionHit) {
        context->state = SSL2_ST_S_MASTER_KEY;
        return 0;
    }
    // The restored master secret has to be in place before the keys are derived, and the hello has
    // to be sent first: it goes out under the old write state and its builder draws the connection
    // id that the derivation uses.
    if ((rc = SslCacheRestore(context)) != 0) return rc;
    if ((rc = DeriveKeys(context)) != 0) return rc;
    if ((rc = SendMessage(BuildServerVerify, context)) != 0) return rc;
    if ((rc = SendMessage(BuildServerFinished, context)) != 0) return rc;
    context->state = SSL2_ST_S_FINISHED;
    return 0;
}

// Raw RSA decryption of the secret part; any failure gives a random secret.
int OnClientMasterKey(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    // Nine octets are the three-octet cipher kind and three two-octet lengths.
    if (length < 9) return SSL_E_PROTOCOL;
    uint32_t clear = SslGetUint(body + 3, 2), encrypted = SslGetUint(body + 5, 2), keyArg = SslGetUint(body + 7, 2);
    if (length != 9 + clear + encrypted + keyArg) return SSL_E_PROTOCOL;
    const SslBulkCipherDescriptor *cipher = context->suiteEntry->cipher;
    uint32_t keySize = cipher->keySize, secretSize = cipher->keyMaterialSize;
    // The clear part must be exactly what the suite leaves unencrypted. A client cannot send more
    // of the key in the clear and so shorten the secret part.
    if (clear > keySize || clear != keySize - secretSize || keyArg != cipher->ivSize) return SSL_E_PROTOCOL;
    uint32_t modulus = 0;
    if (context->rsaPrivateKey) {
        if (SslRsaModulusLength(context->rsaPrivateKey, &modulus) != 0) return SSL_E_CRYPTO;
    } else if (context->pkcs11Key) {
        // Bits are rounded up to whole octets: 1024 bits give 128, 1023 give 128 too. With no key
        // at all the modulus stays 0 and is refused below.
        modulus = (context->pkcs11Key->modulusBits + 7) / 8;
    }
    if (encrypted != modulus || modulus > kSslMaxRsaBytes || modulus < 11) return SSL_E_PROTOCOL;
    const uint8_t *clearPart = body + 9, *encryptedPart = clearPart + clear, *keyArgPart = encryptedPart + encrypted;

    // The substitute is drawn before decryption, so it exists whatever the outcome, and a failure
    // here is reported without depending on the client's block.
    SslSecret<64> randomSecret;
    B_ALGORITHM_OBJ random = nullptr;
    int rc = SslSeededRandom(&random, context);
    if (rc == 0) rc = B_GenerateRandomBytes(random, randomSecret.data(), secretSize, &context->toolkitYield);
    B_DestroyAlgorithmObject(&random);
    if (rc != 0) return SSL_E_CRYPTO;

    SslSecret<kSslMaxRsaBytes> block;
    uint32_t produced = 0;
    int decryptRc;
    if (context->pkcs11Key && !context->rsaPrivateKey) {
        decryptRc = SslPkcs11Decrypt(3, encryptedPart, encrypted, block.data(), &produced, context);
        if (decryptRc != 0) decryptRc = SSL_E_PROTOCOL;
    } else {
        decryptRc = SslRsaCrypt(AlgInfoRSAPrivateRaw, false, context->rsaPrivateKey, encryptedPart, encrypted,
                                block.data(), block.size(), &produced, nullptr, context);
    }
    // Scan the whole block: 00 02, non-zero padding to the first zero (at
    // offset 10 or later), and without the rollback marks when SSL 3.0 is allowed.
    unsigned good = static_cast<unsigned>(decryptRc == 0) & static_cast<unsigned>(produced == modulus) &
                    static_cast<unsigned>(block[0] == 0) & static_cast<unsigned>(block[1] == 2);
    uint32_t zero = 0;
    unsigned found = 0;
    for (uint32_t i = 2; i < modulus; ++i) {
        // Becomes 1 only at the first zero octet, since found masks out later ones. 0u - 1 is all
        // ones, so zero takes the index i once and stays unchanged afterwards.
        unsigned isZero = static_cast<unsigned>(block[i] == 0) & ~found & 1u;
        zero |= (0u - isZero) & i;
        found |= isZero;
    }
    // An offset of 10 or more means at least eight padding octets at 2 to 9. With a 128-octet
    // modulus and the zero at 111, 128 - 111 - 1 = 16 octets remain, which must be the suite's
    // secret size.
    good &= found & static_cast<unsigned>(zero >= 10) & static_cast<unsigned>(modulus - zero - 1 == secretSize);
    // Eight 0x03 octets before the zero come from a client able to do SSL 3.0. If this side allows
    // it too, the two should not have ended up in SSL 2.0, so the block is treated as bad. The
    // test on zero keeps zero - 8 from falling below 2.
    if (context->ssl3Allowed && found && zero >= 10) {
        unsigned marks = 1;
        for (uint32_t i = zero - 8; i < zero; ++i) marks &= static_cast<unsigned>(block[i] == 0x03);
        good &= ~marks & 1u;
    }
    // Turns 1 into 0xFF and 0 into 0x00, so the loop below takes whole octets from the decrypted
    // or the random secret.
    uint8_t mask = static_cast<uint8_t>(0u - (good & 1u));
    const uint8_t *decrypted = block.data() + (found ? zero + 1 : 0);
    std::memcpy(context->masterSecret, clearPart, clear);
    for (uint32_t i = 0; i < secretSize; ++i) {
        // The bound stops the read at the end of the block when the zero lies too late for a full
        // secret; the mask is 0 in that case.
        uint8_t d = (found && zero + 1 + i < modulus) ? decrypted[i] : 0;
        context->masterSecret[clear + i] =
            static_cast<uint8_t>((d & mask) | (randomSecret[i] & static_cast<uint8_t>(~mask)));
    }
    // Places the IV right behind the key, where DeriveKeys looks for it.
    std::memcpy(context->masterSecret + keySize, keyArgPart, keyArg);
    return 0;
}

int ServerAfterMasterKey(SslEngineContext *context) {
    // The keys must be switched before the two messages, which the client expects encrypted. Both
    // go out before CLIENT-FINISHED has arrived, and each step runs only if the one before
    // succeeded.
    int rc = DeriveKeys(context);
    if (rc == 0) rc = SendMessage(BuildServerVerify, context);
    if (rc == 0) rc = SendMessage(BuildServerFinished, context);
    if (rc == 0) context->state = SSL2_ST_S_FINISHED;
    return rc;
}

int OnClientFinished(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    // The length is compared first, so the comparison stays within both buffers.
    if (length != context->v2ConnIdLength || CRYPTO_memcmp(body, context->serverRandom, length) != 0)
        return SSL_E_PROTOCOL;
    return Complete(context);
}

int OnServerHello(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    // Ten octets are the hit flag, certificate type, version and three lengths, the type octet
    // having been removed.
    if (length < 10) return SSL_E_PROTOCOL;
    uint32_t hit = body[0], certType = body[1], version = SslGetUint(body + 2, 2);
    uint32_t certLength = SslGetUint(body + 4, 2), specsLength = SslGetUint(body + 6, 2);
    uint32_t idLength = SslGetUint(body + 8, 2);
    if (version != SSL_VERSION_2) return SSL_E_PROTOCOL;
    // Ends the open version choice of a client that offered SSL 3.0 as well; from here on
    // SendMessage hashes nothing.
    context->protocolVersion = SSL_VERSION_2;
    // The upper limit of 32 bounds the copy into serverRandom at the end.
    if (idLength < 16 || idLength > 32 || specsLength % 3 != 0 ||
        length != 10 + certLength + specsLength + idLength)
        return SSL_E_PROTOCOL;
    const uint8_t *cert = body + 10, *specs = cert + certLength, *id = specs + specsLength;
    if (hit) {
        // A resumed session reuses the stored suite and key, so a certificate or cipher list here
        // is a contradiction.
        if (certLength != 0 || specsLength != 0) return SSL_E_PROTOCOL;
        context->v2SessionHit = 1;
    } else {
        if (certType != 1) return SSL_E_NO_SUITE;
        SslFreeCertList(&context->peerChain, context);
        // The key belongs to a node of the list just freed, so the pointer must not outlive it.
        context->peerPublicKey = nullptr;
        int rc = SslNewCertNode(certLength, cert, &context->peerChain, context);
        if (rc != 0) return rc;
        if ((rc = SslCompleteChainFromRoots(context)) != 0) return rc;
        // Borrowed from the last node, the server's own certificate, and valid as long as
        // peerChain is. It is read after the chain has been completed from the roots.
        context->peerPublicKey = SslLastCert(context->peerChain)->parsed.publicKey;
        rc = SslVerifyCertChain(context->peerChain, context);
        if (!IsTrustQuestion(rc)) return rc;
        if ((rc = SslCheckPeerTrust(rc, context)) != 0) return rc;
        uint32_t chosen = 0;
        // The server's order decides here. Its list length is a multiple of 3, so each three-octet
        // read stays inside.
        for (uint32_t i = 0; !chosen && i < specsLength; i += 3) {
            uint32_t suite = SslSuiteForV2Kind(SslGetUint(specs + i, 3));
            if (suite && SslSuiteInPrefs(context, suite)) chosen = suite;
        }
        const SslSuiteEntry *entry = nullptr;
        if (!chosen || SslFindSuite(chosen, &entry) != 0) return SSL_E_NO_SUITE;
        context->suite = static_cast<uint16_t>(chosen);
        context->suiteEntry = entry;
    }
    std::memcpy(context->serverRandom, id, idLength);
    context->v2ConnIdLength = idLength;
    return 0;
}

int ClientAfterServerHello(SslEngineContext *context) {
    int rc;
    // Either branch leaves the master secret in the context: restored from the cache, or drawn
    // while building CLIENT-MASTER-KEY. That message must leave before DeriveKeys, because the
    // server cannot decrypt under the new keys until it has read it.
    if (context->v2SessionHit) {
        if ((rc = SslCacheRestore(context)) != 0) return rc;
    } else if ((rc = SendMessage(BuildClientMasterKey, context)) != 0) {
        return rc;
    }
    if ((rc = DeriveKeys(context)) != 0) return rc;
    if ((rc = SendMessage(BuildClientFinished, context)) != 0) return rc;
    context->state = SSL2_ST_C_VERIFY;
    return 0;
}

int OnServerVerify(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    // The echoed challenge came under the new keys, so a match shows that the server holds the
    // master secret. Only then is SERVER-FINISHED accepted.
    if (length != context->v2ChallengeLength || CRYPTO_memcmp(body, Challenge(context), length) != 0)
        return SSL_E_PROTOCOL;
    context->state = SSL2_ST_C_FINISHED;
    return 0;
}

int OnServerFinished(uint32_t length, const uint8_t *body, SslEngineContext *context) {
    SslEngineFree(&context->sessionId, context);
    context->sessionId.length = 0;
    // An id that the session record cannot hold is not kept, so the session is not cached.
    if (length && length <= kSslSessionIdMax) {
        int rc = SslCopyBuffer(&context->sessionId, length, body, context);
        if (rc != 0) return rc;
    }
    return Complete(context);
}

int ClientStart(SslEngineContext *context) {
    uint32_t version = context->protocolVersion;
    int rc;
    // The digests start afresh before the hello is sent, so that the hash SendMessage takes of it
    // is the first entry.
    if (version != SSL_VERSION_2 && (rc = SslRestartDigests(context)) != 0) return rc;
    if ((rc = SendMessage(BuildClientHello, context)) != 0) return rc;
    if (version == SSL_VERSION_2) {
        context->state = SSL2_ST_C_SERVER_HELLO;
    } else if (version == SSL_VERSION_2HELLO_3) {
        // Changed only after sending, since SendMessage and the builder both decide by the earlier
        // value.
        context->protocolVersion = SSL_VERSION_3;
        context->state = SSL_ST_C_SERVER_HELLO;
    } else {
        context->state = SSL_ST_C_SERVER_HELLO_ANY;
    }
    return 0;
}

}  // namespace

// ---- Record layer ------------------------------------------------------------------------

int Ssl2ReadRecord(SslRecord *record, SslEngineContext *context) {
    // Tells an end of input between two records, reported as SSL_E_CLOSED, from one inside a
    // record, which stays an I/O error.
    uint32_t heldBefore = context->inHeld;
    // Three octets can be read before the header form is known: the short form has two and at
    // least one of body, the long form has three.
    int rc = SslReadBytes(3, context);
    if (rc == SSL_E_IO_ENDED && heldBefore == 0 && context->inHeld == 0) return SSL_E_CLOSED;
    if (rc != 0) return rc;
    const uint8_t *h = context->inBuffer.data;
    uint32_t headerLength, length, padding;
    // The top bit marks the short form: 80 1C means 28 octets of body. It has no padding and 15
    // length bits; the long form has 14 and a padding count in its third octet.
    if (h[0] & 0x80) {
        headerLength = 2;
        length = (static_cast<uint32_t>(h[0] & 0x7F) << 8) | h[1];
        padding = 0;
        if (length == 0) return SSL_E_PROTOCOL;  // a 2-byte header needs a body
    } else {
        if (h[0] & 0x40) return SSL_E_PROTOCOL;  // escape bit
        headerLength = 3;
        length = (static_cast<uint32_t>(h[0] & 0x3F) << 8) | h[1];
        padding = h[2];
    }
    // Growing may move the buffer, so the header fields are taken out before and the body pointer
    // is computed afresh afterwards. The 5 extra octets cover either header.
    if ((rc = SslGrowInBuffer(length + 5, context)) != 0) return rc;
    if ((rc = SslReadBytes(headerLength + length, context)) != 0) return rc;
    // The record counts as consumed from here, even if a check below fails; its octets remain in
    // the buffer for the steps that follow.
    context->inHeld = 0;
    uint8_t *body = context->inBuffer.data + headerLength;
    SslCipherState *state = &context->readState;
    uint32_t block = state->cipher->blockSize;
    // A block size of 0 marks a cipher without blocks, for which any length will do.
    if (block && length % block != 0) return SSL_E_PROTOCOL;
    if ((rc = state->cipher->decrypt(length, body, length, body, &state->cipherState, context)) != 0) return rc;
    uint32_t macSize = state->digest->digestSize;
    // The first test has to come first, because it keeps the subtraction in the second from
    // wrapping.
    if (length < macSize || padding > length - macSize) return SSL_E_PROTOCOL;
    uint32_t dataLength = length - macSize;
    if (macSize) {
        uint8_t mac[kSslMaxDigestSize];
        // The MAC stands in front of the data and covers the padding too, so dataLength still
        // includes it.
        if ((rc = Ssl2Mac(state, body + macSize, dataLength, mac, sizeof(mac), context)) != 0) return rc;
        if (CRYPTO_memcmp(mac, body, macSize) != 0) return SSL_E_PROTOCOL;
    }
    // Counts every accepted record, also those without a MAC, which is why DeriveKeys carries the
    // counters over.
    SslIncrementSequence(state);
    record->contentType = SSL_CT_SSL2;
    record->version = SSL_VERSION_2;
    // Padding is at the end and is cut off here. A body of 32 with a 16-octet MAC and 5 of padding
    // yields 32 - 16 - 5 = 11 octets.
    return SslCopyBuffer(&record->data, dataLength - padding, body + macSize, context);
}

int Ssl2WriteRecord(uint32_t length, const uint8_t *data, SslEngineContext *context) {
    SslCipherState *state = &context->writeState;
    uint32_t macSize = state->digest->digestSize;
    uint32_t bodyLength = macSize + length;
    // A longer value would run into the flag bit of the header.
    if (bodyLength > kMaxV2Body) return SSL_E_PROTOCOL;
    SslScopedBuffer out(context);
    int rc = SslEngineAlloc(out.get(), 2 + bodyLength, context);
    if (rc != 0) return rc;
    uint8_t *p = out.data();
    // The short header form is used throughout: a body of 28 gives 80 1C.
    SslPutUint(p, 0x8000 | bodyLength, 2);
    if (length) std::memcpy(p + 2 + macSize, data, length);
    // The MAC is computed over the plain data and then encrypted together with it, so this must
    // precede the encryption in place.
    if (macSize && (rc = Ssl2Mac(state, data, length, p + 2, macSize, context)) != 0) return rc;
    if ((rc = state->cipher->encrypt(bodyLength, p + 2, bodyLength, p + 2, &state->cipherState, context)) != 0)
        return rc;
    // Takes the octets out of the scoped buffer, which would otherwise free them on return.
    SslBuffer encoded = out.release();
    if ((rc = SslQueueRecord(&encoded, context)) != 0) return rc;
    // Advanced only once the record is queued; the MAC above used the value before it.
    SslIncrementSequence(state);
    return 0;
}

// ---- Messages ------------------------------------------------------------------------------

int Ssl2HandleRecord(uint32_t length, const uint8_t *data, SslEngineContext *context) {
    // A message is a type octet and at least one octet of body.
    if (length < 2 || data[0] > MT_CLIENT_CERTIFICATE) return SSL_E_PROTOCOL;
    uint32_t type = data[0];
    const uint8_t *body = data + 1;
    uint32_t bodyLength = length - 1;
    bool server = IsServer(context);
    uint32_t state = context->state;
    int rc;
    switch (type) {
        case MT_CLIENT_HELLO: {
            if (!server || state != SSL_ST_SERVER_READY) return SSL_E_PROTOCOL;
            // A hello after an earlier one starts another handshake, so the old session is reset
            // before its fields are filled again.
            if (context->helloSeen && SslEngineResetSession(context) != 0) return SSL_E_PROTOCOL;
            rc = OnClientHello(bodyLength, body, context);
            // Tells the client that no cipher is shared. The result of sending is ignored so that
            // the caller gets the original error.
            if (rc == SSL_E_NO_SUITE) SendError(1, context);
            if (rc != 0) return rc;
            context->helloSeen = 1;
            if (context->protocolVersion == SSL_VERSION_3) {
                if ((rc = SslRestartDigests(context)) != 0) return rc;
                // SSL 3.0 hashes the whole message with its type octet but without the record
                // header. That is why data is passed and not body, after the digests are
                // restarted.
                if ((rc = SslEngineHashHandshake(length, data, context)) != 0) return rc;
                return Ssl3AfterV2ClientHello(context);
            }
            return Ssl2HandshakeDispatch(MT_CLIENT_HELLO, context);
        }
        case MT_CLIENT_MASTER_KEY:
            if (!server || state != SSL2_ST_S_MASTER_KEY) return SSL_E_PROTOCOL;
            if ((rc = OnClientMasterKey(bodyLength, body, context)) != 0) return rc;
            return Ssl2HandshakeDispatch(MT_CLIENT_MASTER_KEY, context);
        case MT_CLIENT_FINISHED:
            // An active read state means that the handshake is already complete, so a second
            // finished message is refused.
            if (!server || state != SSL2_ST_S_FINISHED || context->readState.active) return SSL_E_PROTOCOL;
            return OnClientFinished(bodyLength, body, context);
        case MT_SERVER_HELLO:
            // The second state belongs to a client that offered both versions and is answered in
            // SSL 2.0.
            if (server || (state != SSL2_ST_C_SERVER_HELLO && state != SSL_ST_C_SERVER_HELLO_ANY))
                return SSL_E_PROTOCOL;
            if (context->helloSeen && SslEngineResetSession(context) != 0) return SSL_E_PROTOCOL;
            rc = OnServerHello(bodyLength, body, context);
            if (rc == SSL_E_NO_SUITE) SendError(1, context);
            if (rc != 0) return rc;
            context->helloSeen = 1;
            return Ssl2HandshakeDispatch(MT_SERVER_HELLO, context);
        case MT_SERVER_VERIFY:
            if (server || state != SSL2_ST_C_VERIFY) return SSL_E_PROTOCOL;
            return OnServerVerify(bodyLength, body, context);
        case MT_SERVER_FINISHED:
            if (server || state != SSL2_ST_C_FINISHED || context->readState.active) return SSL_E_PROTOCOL;
            return OnServerFinished(bodyLength, body, context);
        case MT_REQUEST_CERTIFICATE:
            // Refuses client authentication with the no-certificate error of SSL 2.0. The state is
            // unchanged, so the handshake can go on.
            return SendError(2, context);
        default:  // ERROR, CLIENT-CERTIFICATE
            return SSL_E_PROTOCOL;
    }
}

// The half of a step that sends, kept apart from parsing: the codes are message types already
// handled, plus kSsl2StartCode, with which a client begins. Messages that call for no answer have
// no entry and give a protocol error.
int Ssl2HandshakeDispatch(uint32_t code, SslEngineContext *context) {
    switch (code) {
        case kSsl2StartCode:
            return ClientStart(context);
        case MT_CLIENT_HELLO:
            return ServerAfterHello(context);
        case MT_CLIENT_MASTER_KEY:
            return ServerAfterMasterKey(context);
        case MT_SERVER_HELLO:
            return ClientAfterServerHello(context);
        default:
            return SSL_E_PROTOCOL;
    }
}
