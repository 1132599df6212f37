// The engine context: creation from a configuration, disposal, buffers
// through the memory callbacks and the accessors.
#include "internal.h"
#include "kitcallbacks.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// The toolkit calls this with the context as its handle. The engine's yield callback is looked up
// at call time, so one set after SslEngineInitContext takes effect without rebuilding
// toolkitYield. With no context or no callback it returns 0, which lets the toolkit carry on.
int YieldRelay(void *handle) {
    auto *context = static_cast<SslEngineContext *>(handle);
    if (!context || !context->yieldCallback) return 0;
    return context->yieldCallback(context->yieldContext);
}

// Runs copy on the nodes in list order and stops at the first non-zero result, which becomes the
// return value. An empty list is a success. Entries copied before a failure stay where copy put
// them.
template <typename Node, typename Copy>
int CopyList(Node *item, Copy copy) {
    for (; item; item = item->next) {
        int rc = copy(item);
        if (rc != 0) return rc;
    }
    return 0;
}

// Duplicates a key by exporting the private fields of source and setting them in a new object, so
// the two can be destroyed separately. A null source is a success and leaves *out alone. If a step
// after the creation fails, the new object stays in *out for its owner to destroy.
int CopyRsaKey(B_KEY_OBJ source, B_KEY_OBJ *out) {
    if (!source) return 0;
    int rc = B_CreateKeyObject(out);
    if (rc != 0) return rc;
    void *items = nullptr;
    // items points to data held by source, so source has to stay alive until B_SetKeyInfo has
    // taken its own copy.
    rc = B_GetKeyInfo(&items, source, KeyInfoRSAPrivate);
    if (rc != 0) return rc;
    return B_SetKeyInfo(*out, KeyInfoRSAPrivate, items);
}

}  // namespace

const uint8_t kSslPad1[48] = {
    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36};
const uint8_t kSslPad2[48] = {
    0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
    0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
    0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C};

// Release goes through context_, so the context must outlive the scoped buffer and still have its
// memory callbacks when the scope ends.
SslScopedBuffer::~SslScopedBuffer() {
    if (secret_) SslEngineFreeSecret(&buffer_, context_);
    else SslEngineFree(&buffer_, context_);
}

uint32_t SslEngineGetContextSize() { return sizeof(SslEngineContext); }

// Overwrites the context without releasing anything, so one that already holds keys or buffers has
// to go through SslEngineDisposeContext first.
int SslEngineInitContext(SslEngineContext *context) {
    KitInstallCallbacks();
    std::memset(context, 0, sizeof(*context));
    const SslSuiteEntry *null_suite = SslNullSuite();
    // The null suite stands in until a real one is chosen, so the suite entry and both active
    // directions have methods before any keys exist. The pending states stay zeroed until
    // SslLoadPendingStates fills them.
    context->suiteEntry = null_suite;
    for (SslCipherState *s : {&context->readState, &context->writeState}) {
        s->digest = null_suite->digest;
        s->cipher = null_suite->cipher;
    }
    // The context's own address is stored here, so an initialised context must not be moved or
    // copied to another place: the toolkit would go on calling YieldRelay with the old address.
    context->toolkitYield = {YieldRelay, context, nullptr};
    context->handshakeCount = -1;
    return 0;
}

// Builds the context from its own copies of the lists and keys in config. A failure returns at
// once and leaves what was built so far in the context, where SslEngineDisposeContext can release
// it. Since initialisation clears the callbacks, config has to bring memAlloc if it lists CA names
// or suite preferences.
int SslEngineCreateContext(const SslEngineConfig *config, SslEngineContext *context, void *ioContext) {
    SslEngineInitContext(context);
    // The settings assignment below would replace toolkitYield with the one from config, so the
    // value that points to this context is saved and put back.
    const B_SURRENDER_CTX toolkitYield = context->toolkitYield;
    static_cast<SslEngineSettings &>(*context) = *config;
    context->toolkitYield = toolkitYield;
    context->ioContext = ioContext;

    int rc = CopyList(config->ownChain, [&](SslConfigCert *c) {
        // The two zeros ask for appending and for no verification, so the chain keeps its
        // configured order and is not checked while it is still incomplete.
        return SslEngineAddOwnCertificate(context, c->length, c->der, 0, 0);
    });
    if (rc != 0) return rc;
    if ((rc = CopyRsaKey(config->rsaPrivateKey, &context->rsaPrivateKey)) != 0) return rc;
    if ((rc = CopyRsaKey(config->tempRsaKey, &context->tempRsaKey)) != 0) return rc;
    if (config->dhParams) {
        // The parameters go into a new object instead of sharing the one in config, because
        // disposal destroys context->dhParams. B_KeyAgreementInit then makes the copy ready for
        // key agreement.
        if ((rc = B_CreateAlgorithmObject(&context->dhParams)) != 0) return rc;
        void *params = nullptr;
        if ((rc = B_GetAlgorithmInfo(&params, config->dhParams, AlgInfoDHKeyAgree)) != 0) return rc;
        if ((rc = B_SetAlgorithmInfo(context->dhParams, AlgInfoDHKeyAgree, params)) != 0) return rc;
        if ((rc = B_KeyAgreementInit(context->dhParams, nullptr, kSslMethods, nullptr)) != 0) return rc;
    }
    // SslEngineAddCaName and SslEngineAddTrustedRoot insert at the front, so names or roots
    // configured as A, B, C end up as C, B, A.
    rc = CopyList(config->caNames,
                  [&](SslConfigName *n) { return SslEngineAddCaName(context, n->length, n->data); });
    if (rc != 0) return rc;
    rc = CopyList(config->trustedRoots, [&](SslConfigRoot *r) {
        return SslEngineAddTrustedRoot(context, r->length, r->der, r->trustMark);
    });
    if (rc != 0) return rc;
    return SslEngineSetSuitePreferences(context, config->suitePrefs, config->suitePrefCount);
}

// Memory is released before the final wipe, because the wipe also clears memFree and memContext.
// Results of the free callback are dropped and the return is always 0. The PKCS#11 key, the
// signing provider and keyGenRandom are not released and stay with whoever set them.
int SslEngineDisposeContext(SslEngineContext *context) {
    SslFreeCertList(&context->ownChain, context);
    SslFreeCertList(&context->peerChain, context);
    SslFreeCertList(&context->trustedRoots, context);
    while (SslOutNode *node = context->outQueue) {
        context->outQueue = node->next;
        SslEngineFree(&node->buffer, context);
        SslDelete(node, context);
    }
    B_DestroyKeyObject(&context->rsaPrivateKey);
    B_DestroyKeyObject(&context->tempRsaKey);
    B_DestroyKeyObject(&context->generatedTempKey);
    B_DestroyKeyObject(&context->serverExchangeKey);
    B_DestroyAlgorithmObject(&context->dhParams);
    B_DestroyAlgorithmObject(&context->dhAgreement);
    SslEngineFree(&context->peerDhPublic, context);
    SslEngineFree(&context->ownDhPublic, context);
    SslFreeDigestPair(&context->hashRunning, context);
    SslFreeDigestPair(&context->hashOwnFinished, context);
    SslFreeDigestPair(&context->hashPeerFinished, context);
    // Session data, handshake bytes and undelivered application data can be sensitive, so these
    // buffers are wiped before they go back to the memory callback.
    for (SslBuffer *b : {&context->sessionId, &context->cacheKey, &context->cachedSession, &context->hsBuffer,
                         &context->pendingAppData.buffer})
        SslEngineFreeSecret(b, context);
    SslEngineFreeSecret(&context->preMaster, context);
    SslEngineFreeSecret(&context->inBuffer, context);
    SslFreeNameList(&context->caNames, context);
    // The pending states are included because a handshake can stop after SslLoadPendingStates has
    // put keys in them.
    for (SslCipherState *s : {&context->readState, &context->writeState, &context->pendingRead,
                              &context->pendingWrite})
        SslFreeCipherState(s, context);
    if (context->suitePrefs) {
        // The list is kept as a pointer and an entry count, while the free callback takes a buffer
        // with a byte length. Five entries therefore give a length of 20.
        SslBuffer prefs = {context->suitePrefCount * 4u, reinterpret_cast<uint8_t *>(context->suitePrefs)};
        SslEngineFree(&prefs, context);
    }
    OPENSSL_cleanse(context, sizeof(*context));
    return 0;
}

// ---- Buffers ---------------------------------------------------------------------

int SslEngineAlloc(SslBuffer *buffer, uint32_t size, SslEngineContext *context) {
    // The wanted size is handed to memAlloc in buffer->length, and the callback fills in data. On
    // failure the length still holds the requested size, so a caller that passes the buffer on has
    // to reset it.
    buffer->data = nullptr;
    buffer->length = size;
    if (!context->memAlloc) return SSL_E_ARGUMENT;
    int rc = context->memAlloc(buffer, context->memContext);
    // A callback that reports success without supplying memory is turned into an error, so callers
    // need not test data after a result of 0.
    if (rc == 0 && !buffer->data) rc = SSL_E_ARGUMENT;
    return rc;
}

// A buffer without data is left to be freed as a no-op. The pointer is cleared even if the
// callback fails, so a second call does nothing, but length keeps its old value and callers that
// test it must clear it themselves.
int SslEngineFree(SslBuffer *buffer, SslEngineContext *context) {
    int rc = 0;
    if (buffer->data && context->memFree) rc = context->memFree(buffer, context->memContext);
    buffer->data = nullptr;
    return rc;
}

// The wipe covers buffer->length bytes, so the length must still span all the secret data at this
// point. It has to come before the release, after which the memory is no longer ours.
int SslEngineFreeSecret(SslBuffer *buffer, SslEngineContext *context) {
    if (buffer->data) OPENSSL_cleanse(buffer->data, buffer->length);
    return SslEngineFree(buffer, context);
}

// The callback does the whole job. Unlike SslEngineAlloc, this neither checks the resulting
// pointer nor updates the length itself.
int SslEngineRealloc(SslBuffer *buffer, uint32_t newLength, SslEngineContext *context) {
    if (!context->memRealloc) return SSL_E_ARGUMENT;
    return context->memRealloc(buffer, newLength, context->memContext);
}

// An empty input still allocates one byte, so out->data is non-null on success, and the length is
// then set back to 0. In that case data may be null, since nothing is copied.
int SslCopyBuffer(SslBuffer *out, uint32_t length, const uint8_t *data, SslEngineContext *context) {
    int rc = SslEngineAlloc(out, length ? length : 1, context);
    if (rc != 0) return rc;
    out->length = length;
    if (length) std::memcpy(out->data, data, length);
    return 0;
}

// ---- Lists -----------------------------------------------------------------------

void SslFreeCertNode(SslCertNode *node, SslEngineContext *context) {
    // A borrowed node refers to parsed data and an encoding that belong elsewhere, so just the
    // node itself is released.
    if (!node->borrowed) {
        X509FreeCertificateData(&node->parsed);
        ASNFreeBuffer(&node->der);
    }
    SslDelete(node, context);
}

// The head moves on before its node is freed, so the next pointer is read while it is valid and
// the list ends up null, ready for reuse.
void SslFreeCertList(SslCertNode **list, SslEngineContext *context) {
    while (SslCertNode *node = *list) {
        *list = node->next;
        SslFreeCertNode(node, context);
    }
}

// Copies the encoding into the node and parses that copy, so the caller's bytes are not needed
// afterwards. On success the caller owns the node. On failure *out is null and the node has been
// freed, whether the allocation or the parse went wrong.
int SslNewCertNode(uint32_t length, const uint8_t *der, SslCertNode **out, SslEngineContext *context) {
    *out = nullptr;
    SslCertNode *node = SslNew<SslCertNode>(context);
    if (!node) return ASN_E_OUT_OF_MEMORY;
    int rc = ASNAllocBuffer(&node->der, length);
    if (rc == 0) {
        if (length) std::memcpy(node->der.data, der, length);
        rc = X509ParseCertificateData(&node->der, &node->parsed);
    }
    if (rc != 0) {
        SslFreeCertNode(node, context);
        return rc;
    }
    *out = node;
    return 0;
}

void SslFreeNameList(SslNameNode **list, SslEngineContext *context) {
    while (SslNameNode *node = *list) {
        *list = node->next;
        SslEngineFree(&node->name, context);
        SslDelete(node, context);
    }
}

uint32_t SslCountCerts(const SslCertNode *node) {
    uint32_t n = 0;
    for (; node; node = node->next) ++n;
    return n;
}

// Gives null for an empty list, so callers have to test the result.
SslCertNode *SslLastCert(SslCertNode *node) {
    while (node && node->next) node = node->next;
    return node;
}

// The cipher's finish needs its state data, so it runs before the buffer is freed. The two tests
// let this work on a zeroed state or on one already released. The digest and cipher pointers are
// kept, which lets the state be loaded again.
void SslFreeCipherState(SslCipherState *state, SslEngineContext *context) {
    if (state->cipher && state->cipherState.data) state->cipher->finish(&state->cipherState, context);
    SslEngineFree(&state->cipherState, context);
    OPENSSL_cleanse(state->macSecret, sizeof(state->macSecret));
}

// Prepares new keys for both directions without touching the active states. The suite entry must
// already be the negotiated one, and macLength must fit the macSecret arrays. After a failure the
// states may be half filled, and the next load or the disposal releases them.
int SslLoadPendingStates(const SslDirectionKeys &write, const SslDirectionKeys &read, uint32_t macLength,
                         SslEngineContext *context) {
    const SslSuiteEntry *suite = context->suiteEntry;
    SslCipherState *writeState = &context->pendingWrite, *readState = &context->pendingRead;
    for (SslCipherState *s : {writeState, readState}) {
        // A previous load that was not used is released first. Clearing the structure before that
        // would lose its cipher state buffer.
        SslFreeCipherState(s, context);
        std::memset(s, 0, sizeof(*s));
        s->digest = suite->digest;
        s->cipher = suite->cipher;
    }
    std::memcpy(writeState->macSecret, write.mac, macLength);
    std::memcpy(readState->macSecret, read.mac, macLength);
    int rc = suite->cipher->init(write.key, write.iv, &writeState->cipherState, context);
    if (rc == 0) rc = suite->cipher->init(read.key, read.iv, &readState->cipherState, context);
    return rc;
}

// ---- Accessors -------------------------------------------------------------------

#define SSL_SETTER(name, member, type) \
    int name(SslEngineContext *context, type value) { \
        context->member = value; \
        return 0; \
    }
// These setters store the value unchecked and do not release the one they replace, so pointers
// must stay valid while the context uses them. The memory callbacks should not be exchanged while
// buffers are held, because those buffers would then be freed through the new function.
SSL_SETTER(SslEngineSetAlloc, memAlloc, SslMemAllocFn)
SSL_SETTER(SslEngineSetFree, memFree, SslMemFreeFn)
SSL_SETTER(SslEngineSetRealloc, memRealloc, SslMemReallocFn)
SSL_SETTER(SslEngineSetMemoryContext, memContext, void *)
SSL_SETTER(SslEngineSetTimeCallback, timeCallback, SslTimeFn)
SSL_SETTER(SslEngineSetTimeContext, timeContext, void *)
SSL_SETTER(SslEngineSetRandomCallback, randomCallback, SslRandomFn)
SSL_SETTER(SslEngineSetRandomContext, randomContext, void *)
SSL_SETTER(SslEngineSetYieldCallback, yieldCallback, SslYieldFn)
SSL_SETTER(SslEngineSetYieldContext, yieldContext, void *)
SSL_SETTER(SslEngineSetReadCallback, ioRead, SslIoReadFn)
SSL_SETTER(SslEngineSetWriteCallback, ioWrite, SslIoWriteFn)
SSL_SETTER(SslEngineSetIoContext, ioContext, void *)
SSL_SETTER(SslEngineSetCacheStore, cacheStore, SslCacheStoreFn)
SSL_SETTER(SslEngineSetCacheRetrieve, cacheRetrieve, SslCacheRetrieveFn)
SSL_SETTER(SslEngineSetCacheDelete, cacheDelete, SslCacheDeleteFn)
SSL_SETTER(SslEngineSetCacheContext, cacheContext, void *)
SSL_SETTER(SslEngineSetTrustArrayCallback, trustArrayCallback, SslTrustArrayFn)
SSL_SETTER(SslEngineSetTrustListCallback, trustListCallback, SslTrustListFn)
SSL_SETTER(SslEngineSetTrustContext, trustContext, void *)
SSL_SETTER(SslEngineSetRequestClientCert, requestClientCert, uint32_t)
SSL_SETTER(SslEngineSetKeySelectCallback, keySelectCallback, SslKeySelectFn)
SSL_SETTER(SslEngineSetKeySelectContext, keySelectContext, void *)
SSL_SETTER(SslEngineSetPkcs11Key, pkcs11Key, SslPkcs11Key *)
SSL_SETTER(SslEngineSetProviderCallback, providerCallback, SslProviderFn)
SSL_SETTER(SslEngineSetProviderContext, providerContext, void *)
SSL_SETTER(SslEngineSetProvider, signProvider, SslSigningProvider *)
SSL_SETTER(SslEngineSetKeyGenRandom, keyGenRandom, B_ALGORITHM_OBJ)
SSL_SETTER(SslEngineSetResetCallback, resetCallback, SslResetFn)
#undef SSL_SETTER

int SslEngineSetVersion(SslEngineContext *context, uint32_t version) {
    context->protocolVersion = version;
    // SSL_VERSION_2 turns ssl3Allowed off, and other values turn it on.
    context->ssl3Allowed = version != SSL_VERSION_2;
    return 0;
}

// Setting the role also puts the state machine back to SSL_ST_START, so it belongs before a
// handshake and not in the middle of one.
int SslEngineSetRole(SslEngineContext *context, uint32_t role) {
    context->role = role;
    context->state = SSL_ST_START;
    return 0;
}

// Takes a pointer to a handle, and null clears the key. The handle is stored itself, not
// duplicated as in SslEngineCreateContext, and SslEngineDisposeContext destroys it, so the caller
// must not destroy it as well.
int SslEngineSetPrivateKey(SslEngineContext *context, B_KEY_OBJ *key) {
    context->rsaPrivateKey = key ? *key : nullptr;
    return 0;
}

int SslEngineSetTempKey(SslEngineContext *context, B_KEY_OBJ *key) {
    context->tempRsaKey = key ? *key : nullptr;
    return 0;
}

// The handle passes to the context as with the key setters. SslEngineCreateContext runs
// B_KeyAgreementInit on its copy, while this setter does not, so the object should arrive already
// initialised.
int SslEngineSetDhParams(SslEngineContext *context, B_ALGORITHM_OBJ *params) {
    context->dhParams = params ? *params : nullptr;
    return 0;
}

// A null or empty key just clears the current one. The old buffer is freed before the copy, so key
// must not point into it.
int SslEngineSetCacheKey(SslEngineContext *context, uint32_t length, const uint8_t *key) {
    SslEngineFree(&context->cacheKey, context);
    context->cacheKey.length = 0;
    if (!key || length == 0) return 0;
    return SslCopyBuffer(&context->cacheKey, length, key, context);
}

// A null certificate is ignored and counts as success. With verify set, the whole chain is checked
// from its head after the insertion, and the new node stays in the chain even if that check fails.
int SslEngineAddOwnCertificate(SslEngineContext *context, uint32_t length, const uint8_t *der, int atFront,
                               int verify) {
    if (!der) return 0;
    SslCertNode *node = nullptr;
    int rc = SslNewCertNode(length, der, &node, context);
    if (rc != 0) return rc;
    if (atFront) {
        node->next = context->ownChain;
        context->ownChain = node;
    } else {
        // The walk follows the link fields instead of the nodes, so an empty chain needs no
        // special case: tail is then the head pointer itself.
        SslCertNode **tail = &context->ownChain;
        while (*tail) tail = &(*tail)->next;
        *tail = node;
    }
    return verify ? SslVerifyCertChain(context->ownChain, context) : 0;
}

// The name is copied before the node is linked, so a failure leaves the list as it was.
int SslEngineAddCaName(SslEngineContext *context, uint32_t length, const uint8_t *data) {
    SslNameNode *node = SslNew<SslNameNode>(context);
    if (!node) return ASN_E_OUT_OF_MEMORY;
    int rc = SslCopyBuffer(&node->name, length, data, context);
    if (rc != 0) {
        SslDelete(node, context);
        return rc;
    }
    node->next = context->caNames;
    context->caNames = node;
    return 0;
}

// The root has to parse before it is linked, so a bad encoding leaves the existing roots
// unchanged.
int SslEngineAddTrustedRoot(SslEngineContext *context, uint32_t length, const uint8_t *der, uint32_t trustMark) {
    SslCertNode *node = nullptr;
    int rc = SslNewCertNode(length, der, &node, context);
    if (rc != 0) return rc;
    node->trustMark = trustMark;
    node->next = context->trustedRoots;
    context->trustedRoots = node;
    return 0;
}

// The checks and the allocation come before the old list is dropped, so a failure keeps the
// previous preferences. A null list or a count of 0 clears them.
int SslEngineSetSuitePreferences(SslEngineContext *context, const uint32_t *list, uint32_t count) {
    if (list && count) {
        for (uint32_t i = 0; i < count; ++i) {
            const SslSuiteEntry *entry = nullptr;
            // The lookup uses the low 16 bits, while the full value is stored. An entry of 0x12345
            // is checked as suite 0x2345.
            if (SslFindSuite(list[i] & 0xFFFF, &entry) != 0) return SSL_E_UNSUPPORTED;
        }
    }
    SslBuffer copy = {0, nullptr};
    if (list && count) {
        // Bounds the byte size below: 0x10000 entries of 4 bytes are 262144 bytes, so count * 4u
        // cannot wrap.
        if (count > 0x10000) return SSL_E_UNSUPPORTED;
        int rc = SslEngineAlloc(&copy, count * 4u, context);
        if (rc != 0) return rc;
        std::memcpy(copy.data, list, count * 4u);
    }
    if (context->suitePrefs) {
        SslBuffer old = {context->suitePrefCount * 4u, reinterpret_cast<uint8_t *>(context->suitePrefs)};
        SslEngineFree(&old, context);
    }
    context->suitePrefs = reinterpret_cast<uint32_t *>(copy.data);
    context->suitePrefCount = copy.data ? count : 0;
    return 0;
}

int SslEngineGetVersion(SslEngineContext *context, uint32_t *version) {
    *version = context->protocolVersion;
    return 0;
}

int SslEngineGetSuite(SslEngineContext *context, uint16_t *suite) {
    *suite = context->suite;
    return 0;
}

int SslEngineGetPeerCertCount(SslEngineContext *context, uint32_t *count) {
    *count = SslCountCerts(context->peerChain);
    return 0;
}

// The index counts from 1: index 3 moves on twice, and values below 1 also give the first
// certificate. Past the end the result is SSL_E_INDEX. The output is a copy from the context's
// memory callback, to be released with SslEngineFree.
int SslEngineGetPeerCert(SslEngineContext *context, int32_t index, SslBuffer *out) {
    // A refused call leaves no length behind for the caller to take.
    *out = {0, nullptr};
    SslCertNode *node = context->peerChain;
    for (int32_t i = 1; node && i < index; ++i) node = node->next;
    if (!node) return SSL_E_INDEX;
    int rc = SslCopyBuffer(out, node->der.length, node->der.data, context);
    if (rc != 0) *out = {0, nullptr};
    return rc;
}

int SslEngineGetPendingOutput(SslEngineContext *context, uint32_t *bytes) {
    uint32_t total = 0;
    // A partly written node counts with its remainder: 100 bytes with 30 sent add 70.
    for (SslOutNode *n = context->outQueue; n; n = n->next) total += n->buffer.length - n->sent;
    *bytes = total;
    return 0;
}

int SslEngineGetBufferedInput(SslEngineContext *context, uint32_t *bytes) {
    const SslPendingData &p = context->pendingAppData;
    *bytes = p.buffer.data ? p.buffer.length - p.position : 0;
    return 0;
}

// A token key takes precedence over a signing provider if both are set. Kind 0 with a null object
// means neither is present. The object stays owned by whoever set it.
int SslEngineGetKeySource(SslEngineContext *context, uint32_t *kind, void **object) {
    if (context->pkcs11Key) {
        *kind = 1;
        *object = context->pkcs11Key;
    } else if (context->signProvider) {
        *kind = 2;
        *object = context->signProvider;
    } else {
        *kind = 0;
        *object = nullptr;
    }
    return 0;
}

int SslEngineGetClientCertSent(SslEngineContext *context, uint32_t *flag) {
    *flag = context->ownCertSent ? 1 : 0;
    return 0;
}

// Reading clears the flag, so a renegotiation is reported once.
int SslEngineTakeRenegotiated(SslEngineContext *context, uint32_t *flag) {
    *flag = context->renegotiated;
    context->renegotiated = 0;
    return 0;
}

int SslEngineIsServer(SslEngineContext *context) { return context->role == SSL_ROLE_SERVER ? 1 : 0; }

// The callback runs first, and its error leaves the session untouched. Own certificates, keys,
// trusted roots, suite preferences and generated temporary keys survive, so the next session can
// use them again.
int SslEngineResetSession(SslEngineContext *context) {
    if (context->resetCallback) {
        int rc = context->resetCallback(context->cacheContext);
        if (rc != 0) return rc;
    }
    SslFreeCertList(&context->peerChain, context);
    // The pointer is dropped together with the peer chain and is not destroyed here, unlike the
    // exchange key below.
    context->peerPublicKey = nullptr;
    B_DestroyKeyObject(&context->serverExchangeKey);
    SslEngineFree(&context->sessionId, context);
    // Freeing keeps the old length, so it is set to 0 to make the session id read as empty.
    context->sessionId.length = 0;
    SslEngineFreeSecret(&context->cachedSession, context);
    SslEngineFreeSecret(&context->preMaster, context);
    context->certRequested = context->ownCertSent = context->peerCertReceived = context->rsaSignAccepted = 0;
    context->useGeneratedTempKey = context->useTempKey = context->peerVerified = 0;
    return 0;
}
