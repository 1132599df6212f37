// The public calls, the SSL 3.0 record layer (RFC 6101 5.2), alerts, the
// reassembly of handshake messages and the session cache.
#include "internal.h"
#include "bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Expects a nonzero code, since 0 would count as final too. A blocked transport can be retried and
// a closed connection ended in order, so neither may turn the context into a failed one.
bool IsFinal(int rc) { return rc != SSL_E_WOULD_BLOCK && rc != SSL_E_CLOSED; }

// A final failure fails the context; the fatal alert it queued is sent
// while the transport still takes it.
int Fail(SslEngineContext *context, int rc) {
    if (IsFinal(rc)) {
        context->state = SSL_ST_FAILED;
        (void)SslEngineFlushOutput(context);
    }
    return rc;
}

// Gate for the public calls: 0 means the context may be used. The two end states give different
// codes, so a caller can tell an orderly close from a failure.
int Refuse(SslEngineContext *context) {
    if (context->state == SSL_ST_CLOSED) return SSL_E_CLOSED;
    if (context->state == SSL_ST_FAILED) return SSL_E_FAILED;
    return 0;
}

// Both directions must be keyed. SslEngineRead waits for the read side alone, so it can go on
// while the write side is not yet active.
bool HandshakeDone(const SslEngineContext *context) {
    return context->readState.active && context->writeState.active;
}

// MAC of RFC 6101 5.2.3.1 with the state's digest and MAC secret, into
// out, which has room for capacity octets.
int ComputeMac(SslCipherState *state, uint32_t contentType, uint32_t length, const uint8_t *data, uint8_t *out,
               uint32_t capacity, SslEngineContext *context) {
    const SslDigestDescriptor *d = state->digest;
    uint8_t header[11];
    // The header is the 64-bit sequence number as two big-endian halves, the type and the
    // two-octet length: 4 + 4 + 1 + 2 = 11. The record version is not covered by the MAC.
    SslPutUint(header, state->seqHigh, 4);
    SslPutUint(header + 4, state->seqLow, 4);
    header[8] = static_cast<uint8_t>(contentType);
    SslPutUint(header + 9, length, 2);
    SslSecret<kSslMaxDigestSize> inner;
    // The inner digest runs over secret, first pad, header and data in this order. The secret is
    // as long as the digest, and the const_casts exist because SslBuffer holds a plain pointer.
    SslBuffer innerParts[] = {{d->digestSize, state->macSecret},
                              {d->macPadSize, const_cast<uint8_t *>(kSslPad1)},
                              {sizeof(header), header},
                              {length, const_cast<uint8_t *>(data)}};
    int rc = SslDigestOnce(d, innerParts, 4, inner.data(), inner.size(), context);
    if (rc != 0) return rc;
    // The outer digest wraps the inner one with the same secret and the second pad, and its result
    // is the MAC.
    SslBuffer outerParts[] = {{d->digestSize, state->macSecret},
                              {d->macPadSize, const_cast<uint8_t *>(kSslPad2)},
                              {d->digestSize, inner.data()}};
    return SslDigestOnce(d, outerParts, 3, out, capacity, context);
}

// Decrypts the fragment in place and checks padding and MAC; the plaintext
// length is returned in plainLength.
int OpenFragment(uint32_t contentType, uint8_t *fragment, uint32_t length, uint32_t *plainLength,
                 SslEngineContext *context) {
    // The cipher and digest pointers are used without a test, so they must be set even before any
    // keys are agreed. A block size of 0 means no padding, a digest size of 0 no MAC.
    SslCipherState *state = &context->readState;
    uint32_t block = state->cipher->blockSize;
    uint32_t macSize = state->digest->digestSize;
    // A block cipher works on whole blocks, so an odd length is refused before decryption.
    if (block && length % block != 0) {
        SslEngineFatalAlert(10, context);
        return SSL_E_PROTOCOL;
    }
    int rc = state->cipher->decrypt(length, fragment, length, fragment, &state->cipherState, context);
    if (rc != 0) {
        SslEngineFatalAlert(0, context);
        return rc;
    }
    // Too short for its MAC (and padding byte): judged on public lengths only.
    if (length < macSize + (block ? 1u : 0u)) {
        SslEngineFatalAlert(20, context);
        return SSL_E_PROTOCOL;
    }
    uint32_t plain = length - macSize;
    bool badPad = false;
    if (block) {
        uint32_t pad = fragment[length - 1];
        // The fragment is data, MAC, padding, and its last octet counts the padding before it. For
        // length 24, MAC 16 and pad 2, plain starts at 8 and drops by 3 to 5. The second test
        // keeps that subtraction from going below zero.
        badPad = pad >= block || pad + 1 > plain;
        // With a bad pad the MAC is still computed (over the unpadded length)
        // so both failures take the same work.
        plain -= badPad ? 0 : pad + 1;
    }
    // Before a digest is in force there is no MAC to check, and the padding alone decides.
    if (macSize) {
        uint8_t mac[kSslMaxDigestSize];
        rc = ComputeMac(state, contentType, plain, fragment, mac, sizeof(mac), context);
        if (rc != 0) {
            SslEngineFatalAlert(0, context);
            return rc;
        }
        // The received MAC starts right after the plaintext. CRYPTO_memcmp takes a time that does
        // not depend on where the two values differ.
        bool badMac = CRYPTO_memcmp(mac, fragment + plain, macSize) != 0;
        if (badPad) {
            SslEngineFatalAlert(10, context);
            return SSL_E_PROTOCOL;
        }
        if (badMac) {
            SslEngineFatalAlert(20, context);
            return SSL_E_PROTOCOL;
        }
    } else if (badPad) {
        SslEngineFatalAlert(10, context);
        return SSL_E_PROTOCOL;
    }
    *plainLength = plain;
    return 0;
}

// Moves the read side to the negotiated keys. The message must be the single octet 1 and arrive in
// the state that expects it, with pending keys ready; anything else is fatal.
int HandleChangeCipher(uint32_t length, const uint8_t *data, SslEngineContext *context) {
    // A handshake message may not span the change of keys.
    if (length != 1 || data[0] != 1 || !context->pendingRead.active || context->state != SSL_ST_CHANGE_CIPHER ||
        context->hsBuffer.data) {
        SslEngineFatalAlert(10, context);
        return SSL_E_PROTOCOL;
    }
    // The old state must be released before it is overwritten, or what it owns would be lost.
    SslFreeCipherState(&context->readState, context);
    context->readState = context->pendingRead;
    // In pendingRead the flag meant that the keys were ready; in readState it means that the
    // peer's finished was accepted. It goes back to 0 so that SslEngineRead does not deliver
    // application data yet.
    context->readState.active = 0;
    // The struct copy left two holders of the same cipher state. Clearing the pending one leaves
    // readState as the single owner and stops a second change cipher message from passing the
    // check above.
    std::memset(&context->pendingRead, 0, sizeof(context->pendingRead));
    context->state = SSL_ST_FINISHED;
    return 0;
}

// A real cache error outranks the other result. SSL_E_NO_SESSION just says there was no key or
// callback to delete with, so it does not hide the caller's own code.
int CacheResultOr(int cache, int otherwise) { return cache != 0 && cache != SSL_E_NO_SESSION ? cache : otherwise; }

int HandleAlerts(uint32_t length, const uint8_t *data, SslEngineContext *context) {
    // Alerts are pairs of level and description, and one record may carry several. A pair split
    // over two records is not put together again but refused.
    if (length % 2 != 0) {
        SslEngineFatalAlert(47, context);
        return SSL_E_PROTOCOL;
    }
    int result = 0;
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        uint8_t level = data[i], description = data[i + 1];
        // A fatal alert ends the connection whatever its description. The session is dropped from
        // the cache so that it cannot be resumed, and later pairs are not read.
        if (level == 2) {
            context->state = SSL_ST_FAILED;
            return CacheResultOr(SslCacheDelete(context), SSL_E_ALERT_RECEIVED);
        }
        switch (description) {
            // The peer is closing: SslEngineClose answers in kind and sets the closed state, which
            // ends this loop below.
            case 0:
                result = SslEngineClose(context);
                break;
            // These stop the connection even at warning level. The code returned is nonzero in
            // either case, and the session is deleted as for a fatal alert.
            case 10: case 20: case 30: case 40: case 47:
                result = CacheResultOr(SslCacheDelete(context), SSL_E_ALERT_RECEIVED);
                break;
            // Means something just while a server waits for the client's certificate; in other
            // states it is passed over.
            case 41:
                if (context->state == SSL_ST_S_CERTIFICATE) {
                    int rc = Ssl3NoCertificateAlert(context);
                    if (rc != 0) return rc;
                }
                break;
            case 42: case 43: case 44: case 45: case 46:
                result = 0;
                break;
            default:
                break;
        }
        if (context->state == SSL_ST_CLOSED) break;
    }
    return result;
}

// Messages and records need not line up: a record may hold several messages or part of one.
// hsBuffer keeps the unfinished tail between calls. When it is empty, messages are parsed straight
// from the record without a copy.
int HandleHandshakeRecord(uint32_t length, const uint8_t *data, SslEngineContext *context) {
    const uint8_t *bytes = data;
    uint32_t available = length;
    if (context->hsBuffer.data) {
        uint32_t held = context->hsBuffer.length;
        // Testing length by itself first keeps held + length from wrapping around.
        if (length > kSslMaxHandshakeMessage || held + length > kSslMaxHandshakeMessage) {
            SslEngineFatalAlert(10, context);
            return SSL_E_PROTOCOL;
        }
        if (SslEngineRealloc(&context->hsBuffer, held + length, context) != 0) {
            SslEngineFatalAlert(0, context);
            return SSL_E_CRYPTO;
        }
        std::memcpy(context->hsBuffer.data + held, data, length);
        context->hsBuffer.length = held + length;
        // Taken after the reallocation, which may have moved the buffer. The message pointers
        // below lead into it, so a message handler must not free or resize hsBuffer.
        bytes = context->hsBuffer.data;
        available = context->hsBuffer.length;
    }
    uint32_t used = 0;
    // Each message has a type octet and a three-octet body length. Take 10 octets: a message with
    // a 2-octet body uses 6, then a header announcing 20 more finds 0 available, so the loop stops
    // and 4 octets are kept.
    while (available - used >= 4) {
        const uint8_t *message = bytes + used;
        uint32_t type = message[0];
        uint32_t bodyLength = SslGetUint(message + 1, 3);
        // Judged on the announced length, before the body has arrived, so that an oversized
        // message is refused at its header instead of being collected record by record.
        if (bodyLength > kSslMaxHandshakeMessage - 4) {
            SslEngineFatalAlert(10, context);
            return SSL_E_PROTOCOL;
        }
        if (available - used - 4 < bodyLength) break;
        // The handler gets the body and also the start of the whole message, header included.
        int rc = Ssl3HandleHandshakeMessage(type, bodyLength, message + 4, message, context);
        if (rc != 0) return rc;
        used += 4 + bodyLength;
    }
    uint32_t rest = available - used;
    // The buffer has to go once nothing is left over, because HandleChangeCipher takes a non-null
    // hsBuffer.data as a message still in progress.
    if (rest == 0) {
        SslEngineFree(&context->hsBuffer, context);
        context->hsBuffer.length = 0;
        return 0;
    }
    if (context->hsBuffer.data) {
        // Source and target overlap when more octets remain than were used, so memcpy would not do
        // here.
        std::memmove(context->hsBuffer.data, context->hsBuffer.data + used, rest);
        context->hsBuffer.length = rest;
        return 0;
    }
    // The record's data is freed by the caller after dispatch, so the tail needs its own copy.
    if (SslCopyBuffer(&context->hsBuffer, rest, bytes + used, context) != 0) {
        SslEngineFatalAlert(0, context);
        return SSL_E_CRYPTO;
    }
    return 0;
}

// Session record layout (native order except the certificate lengths).
// The first of the two reserved octets after the master secret records
// whether the peer's chain was accepted; the second stays 0.
constexpr uint32_t kRecIdLength = 0, kRecId = 4, kRecVersion = 36, kRecSuite = 40, kRecMaster = 42,
                   kRecVerified = 90, kRecCount = 92;

// Copies through memcpy because a field inside a record need not be aligned for a 32-bit read.
uint32_t LoadU32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Checks that a cached record is whole: fields, id length and every certificate.
bool RecordIsWhole(const SslBuffer &record) {
    // The fixed part has to reach past the certificate count, so after this test every fixed field
    // can be read. The accessors below repeat the whole check before they touch the record.
    if (!record.data || record.length < kSslSessionRecordFixed) return false;
    if (LoadU32(record.data + kRecIdLength) > kSslSessionIdMax) return false;
    uint32_t count = LoadU32(record.data + kRecCount);
    if (count > kSslMaxChainLength) return false;
    ByteReader reader(record.data + kSslSessionRecordFixed, record.length - kSslSessionRecordFixed);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n;
        // Each certificate is a four-octet big-endian length followed by that many octets. A
        // length running past the end fails here; octets left after the last certificate are not
        // looked at.
        if (!reader.read_be32(4, &n) || !reader.skip(n)) return false;
    }
    return true;
}

}  // namespace

// ---- Integer codecs --------------------------------------------------------------

uint32_t SslGetUint(const uint8_t *bytes, unsigned n) {
    // Big-endian: the octets 01 02 03 give 0x010203. With n above 4 the leading octets would be
    // shifted out.
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | bytes[i];
    return v;
}

// Returns the position after the field, so that fields can be written one after another. High bits
// that do not fit are dropped: 0x12345 in two octets is written as 23 45.
uint8_t *SslPutUint(uint8_t *bytes, uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    return bytes + n;
}

void SslIncrementSequence(SslCipherState *state) {
    // The two halves form one 64-bit counter: when the low half goes from 0xFFFFFFFF to 0, the
    // high half takes the carry.
    if (++state->seqLow == 0) ++state->seqHigh;
}

// ---- Public calls ------------------------------------------------------------------

int SslEngineHandshake(SslEngineContext *context) {
    if (int rc = Refuse(context)) return rc;
    while (!HandshakeDone(context)) {
        int rc = SslEngineStep(context);
        if (rc != 0) {
            // Tries to get a queued alert out, but reports the error that stopped the handshake
            // and not the result of this flush.
            if (IsFinal(rc)) (void)SslEngineFlushOutput(context);
            return rc;
        }
    }
    // The last flight (our finished) must leave now: the peer waits for it
    // while this side may only read next.
    return SslEngineFlushOutput(context);
}

int SslEngineWrite(const uint8_t *data, uint32_t *length, SslEngineContext *context) {
    if (!length) return SSL_E_ARGUMENT;
    uint32_t total = *length;
    *length = 0;
    if (!context || (!data && total)) return SSL_E_ARGUMENT;
    if (int rc = Refuse(context)) return rc;
    while (!HandshakeDone(context)) {
        int rc = SslEngineStep(context);
        if (rc != 0) return Fail(context, rc);
    }
    // Older output must be gone before more is queued. If the transport blocks here, the length is
    // still 0 and nothing was taken, so the caller may repeat the call with the same data.
    int rc = SslEngineFlushOutput(context);
    if (rc != 0) return rc;
    for (uint32_t done = 0; done < total;) {
        // Splits the data into full records and a shorter last one: one octet more than
        // kSsl3MaxAppRecord makes two records, the second holding one octet. An empty write makes
        // none.
        uint32_t n = total - done < kSsl3MaxAppRecord ? total - done : kSsl3MaxAppRecord;
        rc = SslEngineWriteRecord(SSL_CT_APPDATA, context->protocolVersion, n, data + done, context);
        if (rc != 0) return Fail(context, rc);
        done += n;
    }
    *length = total;
    // The length is already set, since all the data is queued. When this returns SSL_E_WOULD_BLOCK
    // the caller must not pass the same data again; a later call sends the rest.
    rc = SslEngineFlushOutput(context);
    return rc == 0 ? 0 : Fail(context, rc);
}

// Tries to fill the whole buffer, over as many records as it takes. The length holds what was
// delivered even when the result is not 0, as when the transport blocks halfway, so callers must
// look at both.
int SslEngineRead(uint8_t *buffer, uint32_t *length, SslEngineContext *context) {
    if (!length) return SSL_E_ARGUMENT;
    uint32_t wanted = *length;
    *length = 0;
    if (!context || (!buffer && wanted)) return SSL_E_ARGUMENT;
    if (int rc = Refuse(context)) return rc;
    // Until the handshake has keyed the read side nothing is application
    // data: a step that cannot go on ends the call.
    while (!context->readState.active) {
        int rc = SslEngineStep(context);
        if (rc != 0) return Fail(context, rc);
    }
    int rc = SslEngineFlushOutput(context);
    // Blocked output does not stop reading; it stays queued for a later flush.
    if (rc != 0 && rc != SSL_E_WOULD_BLOCK) return Fail(context, rc);
    rc = 0;

    SslPendingData &pending = context->pendingAppData;
    if (pending.buffer.data) {
        // Serves what an earlier call left over. From a 100-octet record, a read of 30 leaves
        // position 30, and a read of 50 moves it to 80. The buffer is wiped and freed once
        // position reaches 100.
        uint32_t n = pending.buffer.length - pending.position;
        if (n > wanted) n = wanted;
        if (n) std::memcpy(buffer, pending.buffer.data + pending.position, n);
        pending.position += n;
        *length += n;
        if (pending.position >= pending.buffer.length) {
            SslEngineFreeSecret(&pending.buffer, context);
            pending.position = 0;
        }
    }
    // A close from the peer ends the loop with result 0 and a short count. Reading zero octets
    // takes no record.
    while (*length < wanted && context->state != SSL_ST_CLOSED) {
        SslRecord record = {};
        rc = SslEngineReadRecord(&record, context);
        if (rc != 0) return Fail(context, rc);
        uint32_t type = record.contentType & 0xFF;
        // After the peer's change cipher spec nothing is application data
        // until its finished has keyed the read side.
        if ((type == SSL_CT_APPDATA || type == SSL_CT_SSL2) && context->readState.active) {
            uint32_t want = wanted - *length;
            uint32_t n = record.data.length < want ? record.data.length : want;
            if (n) std::memcpy(buffer + *length, record.data.data, n);
            *length += n;
            if (record.data.length > n) {
                // Ownership of the record's data passes to the context, so it is not freed here.
                // Nothing is overwritten: the loop is entered just when the earlier leftovers did
                // not fill the request, and they were then used up and freed.
                pending.buffer = record.data;
                pending.position = n;
            } else {
                SslEngineFreeSecret(&record.data, context);
            }
            continue;
        }
        rc = SslEngineDispatchRecord(record.contentType, record.version, record.data.length, record.data.data,
                                     context);
        SslEngineFreeSecret(&record.data, context);
        if (rc != 0) return Fail(context, rc);
        // Sends what the handler may have queued in answer, such as a reply to a handshake
        // message.
        rc = SslEngineFlushOutput(context);
        if (rc != 0 && rc != SSL_E_WOULD_BLOCK) return Fail(context, rc);
    }
    return 0;
}

int SslEngineClose(SslEngineContext *context) {
    if (int rc = Refuse(context)) return rc;
    int rc = 0;
    // The closing alert is sent just when the version is settled as SSL 3.0.
    if (context->protocolVersion == SSL_VERSION_3) rc = SslEngineSendAlert(1, 0, context);
    if (rc == 0) rc = SslEngineFlushOutput(context);
    // Set whatever the flush gave, so later public calls are turned away by Refuse. A transport
    // that has already ended counts as a good close below.
    context->state = SSL_ST_CLOSED;
    return rc == SSL_E_IO_ENDED ? 0 : rc;
}

// ---- Engine step -----------------------------------------------------------------------

int SslEngineStep(SslEngineContext *context) {
    // Handles one record. A result of 0 means progress, not a finished handshake, so callers loop
    // and test the cipher states themselves.
    int rc;
    if (context->state == SSL_ST_START && (rc = SslEngineStartHandshake(context)) != 0) return rc;
    // Our own flight has to be out before waiting for the peer, or both sides could wait for each
    // other.
    if ((rc = SslEngineFlushOutput(context)) != 0) return rc;
    // The start may have completed nothing yet; a handshake that is done needs no read.
    SslRecord record = {};
    if ((rc = SslEngineReadRecord(&record, context)) != 0) return rc;
    rc = SslEngineDispatchRecord(record.contentType, record.version, record.data.length, record.data.data, context);
    int freed = SslEngineFreeSecret(&record.data, context);
    if (rc != 0) return rc;
    // A close_notify ended the handshake: nothing after it is read.
    return context->state == SSL_ST_CLOSED ? SSL_E_CLOSED : freed;
}

int SslEngineStartHandshake(SslEngineContext *context) {
    if (!context->suitePrefs) {
        uint32_t count = 0;
        // The first call, without an array, asks for the count; the second fills an array of that
        // size, four octets per suite. The context keeps the array, and preferences that are
        // already set are left alone.
        SslListSuites(nullptr, 0, &count);
        SslBuffer prefs;
        int rc = SslEngineAlloc(&prefs, count * 4u, context);
        if (rc != 0) return rc;
        SslListSuites(reinterpret_cast<uint32_t *>(prefs.data), count, &count);
        context->suitePrefs = reinterpret_cast<uint32_t *>(prefs.data);
        context->suitePrefCount = count;
    }
    if (context->role == SSL_ROLE_SERVER) {
        context->state = SSL_ST_SERVER_READY;
        return 0;
    }
    context->state = SSL_ST_CLIENT_READY;
    if (context->cacheKey.data) {
        // The result is ignored on purpose of the flow: without a usable session a full handshake
        // follows. A found session fixes the version offered, since SslCacheRestore refuses a
        // record whose version differs from the context's.
        SslCacheLookup(context);
        uint32_t version;
        if (context->cachedSession.data && SslCachedSessionVersion(context, &version))
            context->protocolVersion = version;
    }
    if (context->writeState.active) return 0;
    // The version setting picks the form of the first hello. Those that may still end in SSL 2.0,
    // or that ask for its hello format, start through the SSL 2.0 code.
    switch (context->protocolVersion) {
        case SSL_VERSION_3HELLO:
        case SSL_VERSION_3:
            return Ssl3SendClientHello(context);
        case SSL_VERSION_ANY:
        case SSL_VERSION_2:
        case SSL_VERSION_2HELLO_3:
            return Ssl2HandshakeDispatch(kSsl2StartCode, context);
        default:
            return 0;
    }
}

int SslEngineFlushOutput(SslEngineContext *context) {
    // Sends the queue from its head and keeps a partly sent node there. If 60 of 100 octets go
    // out, sent becomes 60 and the next try passes the last 40. A write callback that makes no
    // progress must return nonzero, because 0 means try again.
    while (SslOutNode *node = context->outQueue) {
        uint32_t written = 0;
        uint32_t left = node->buffer.length - node->sent;
        int rc = context->ioWrite ? context->ioWrite(left, node->buffer.data + node->sent, &written,
                                                     context->ioContext)
                                  : SSL_E_IO_ENDED;
        node->sent += written < left ? written : left;
        // Checked before rc, so that a record which went out completely is not sent twice when the
        // callback also reports an error.
        if (node->sent >= node->buffer.length) {
            context->outQueue = node->next;
            SslEngineFree(&node->buffer, context);
            SslDelete(node, context);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

// ---- Reading records ----------------------------------------------------------------------

int SslGrowInBuffer(uint32_t size, SslEngineContext *context) {
    if (context->inBuffer.data && context->inBuffer.length >= size) return 0;
    if (!context->inBuffer.data) return SslEngineAlloc(&context->inBuffer, size, context);
    // Records are decrypted in place: move the held octets to a new buffer
    // and wipe the old one rather than leave plaintext to the allocator.
    SslBuffer grown = {};
    // Allocated before the old buffer is touched, so a failure leaves the held octets as they
    // were.
    int rc = SslEngineAlloc(&grown, size, context);
    if (rc != 0) return rc;
    if (context->inHeld) std::memcpy(grown.data, context->inBuffer.data, context->inHeld);
    SslEngineFreeSecret(&context->inBuffer, context);
    context->inBuffer = grown;
    return 0;
}

// The argument is the total to hold, not the number to add, and the buffer must already be that
// large. inHeld survives between calls: with 3 of 5 header octets held, the next call asks for 2.
int SslReadBytes(uint32_t until, SslEngineContext *context) {
    while (context->inHeld < until) {
        uint32_t missing = until - context->inHeld;
        uint32_t got = 0;
        int rc = context->ioRead ? context->ioRead(missing, context->inBuffer.data + context->inHeld, &got,
                                                   context->ioContext)
                                 : SSL_E_IO_ENDED;
        // A result of 0 from the callback means the full amount was read, so got is not consulted.
        if (rc == 0) {
            context->inHeld = until;
            break;
        }
        if (got > missing) got = missing;
        context->inHeld += got;
        // Some octets came, so it asks again; the block is reported once a try brings nothing.
        if (rc == SSL_E_WOULD_BLOCK && got > 0) continue;
        return rc;
    }
    return 0;
}

// Can be called again after SSL_E_WOULD_BLOCK: the octets stay in inBuffer from its start, and the
// header is parsed anew from there. On success the caller owns record->data.
int SslEngineReadRecord(SslRecord *record, SslEngineContext *context) {
    if (!context->inBuffer.data || context->inBuffer.length < 5) {
        SslEngineFreeSecret(&context->inBuffer, context);
        context->inHeld = 0;
        if (SslEngineAlloc(&context->inBuffer, kSslInBufferSize, context) != 0) {
            SslEngineFatalAlert(0, context);
            return SSL_E_CRYPTO;
        }
    }
    uint32_t version = context->protocolVersion;
    if (version == SSL_VERSION_ANY || version == SSL_VERSION_2HELLO_3) {
        if (context->inHeld == 0) {
            int rc = SslReadBytes(1, context);
            if (rc == SSL_E_WOULD_BLOCK) return rc;
            if (rc != 0) {
                SslEngineFatalAlert(0, context);
                return rc;
            }
        }
        // While the version is open, the first octet decides. A value in the range of SSL 3.0
        // content types goes on below; others are read as an SSL 2.0 record.
        uint8_t first = context->inBuffer.data[0];
        if (first < SSL_CT_CHANGE_CIPHER || first > SSL_CT_APPDATA) return Ssl2ReadRecord(record, context);
    } else if (version == SSL_VERSION_2) {
        return Ssl2ReadRecord(record, context);
    }
    int rc = SslReadBytes(5, context);
    if (rc == SSL_E_WOULD_BLOCK) return rc;
    if (rc != 0) {
        SslEngineFatalAlert(0, context);
        return rc;
    }
    const uint8_t *header = context->inBuffer.data;
    uint32_t type = header[0];
    if (type < SSL_CT_CHANGE_CIPHER || type > SSL_CT_APPDATA) return SSL_E_PROTOCOL;
    uint32_t recordVersion = SslGetUint(header + 1, 2);
    uint32_t length = SslGetUint(header + 3, 2);
    // Tested before the buffer grows, so the peer's length field cannot ask for more than the
    // limit.
    if (length > kSsl3MaxFragment) {
        SslEngineFatalAlert(10, context);
        return SSL_E_PROTOCOL;
    }
    // May replace the buffer and leave header dangling, which is why type, version and length were
    // copied out first.
    if (SslGrowInBuffer(length + 5, context) != 0) {
        SslEngineFatalAlert(0, context);
        return SSL_E_CRYPTO;
    }
    // Asks for exactly this record, so no octet of the next one enters the buffer.
    rc = SslReadBytes(length + 5, context);
    if (rc == SSL_E_WOULD_BLOCK) return rc;
    if (rc != 0) {
        SslEngineFatalAlert(0, context);
        return rc;
    }
    uint32_t plain = 0;
    rc = OpenFragment(type, context->inBuffer.data + 5, length, &plain, context);
    // Reset before rc is tested: the fragment was decrypted in place and must not be opened a
    // second time.
    context->inHeld = 0;
    if (rc != 0) return rc;
    // Raised after the MAC check, which needs the number this record was sent with.
    SslIncrementSequence(&context->readState);
    record->contentType = type;
    record->version = recordVersion;
    // The copy frees inBuffer for the next record while the caller still works on this one.
    if (SslCopyBuffer(&record->data, plain, context->inBuffer.data + 5, context) != 0) {
        SslEngineFatalAlert(0, context);
        return SSL_E_CRYPTO;
    }
    return 0;
}

// ---- Writing records -----------------------------------------------------------------------

int SslQueueRecord(SslBuffer *encoded, SslEngineContext *context) {
    // Takes over the buffer in both outcomes: on failure it is freed here, on success the node
    // owns it and the caller's copy is emptied.
    SslOutNode *node = SslNew<SslOutNode>(context);
    if (!node) {
        SslEngineFree(encoded, context);
        return ASN_E_OUT_OF_MEMORY;
    }
    node->buffer = *encoded;
    *encoded = {0, nullptr};
    // Appended at the end because order matters: each record was sealed with its own sequence
    // number, and the peer counts them as they arrive.
    SslOutNode **tail = &context->outQueue;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return 0;
}

// Builds and queues a record without touching the transport; a call to SslEngineFlushOutput sends
// it.
int SslEngineWriteRecord(uint32_t contentType, uint32_t version, uint32_t length, const uint8_t *data,
                         SslEngineContext *context) {
    if (version == SSL_VERSION_2) return Ssl2WriteRecord(length, data, context);
    SslCipherState *state = &context->writeState;
    uint32_t macSize = state->digest->digestSize;
    uint32_t block = state->cipher->blockSize;
    uint32_t total = length + macSize;
    uint32_t pad = 0;
    if (block) {
        // Data, MAC, padding and its count octet must fill whole blocks. With 5 data octets, a MAC
        // of 16 and a block of 8, total is 21, pad is 7 - 5 = 2 and total becomes 24. If total
        // already fits, a full extra block is added.
        pad = block - 1 - total % block;
        total += pad + 1;
    }
    if (total > kSsl3MaxFragment) return SSL_E_PROTOCOL;
    SslScopedBuffer out(context);
    int rc = SslEngineAlloc(out.get(), 5 + total, context);
    if (rc != 0) return rc;
    uint8_t *p = out.data();
    p[0] = static_cast<uint8_t>(contentType);
    SslPutUint(p + 1, version, 2);
    SslPutUint(p + 3, total, 2);
    if (length) std::memcpy(p + 5, data, length);
    // The MAC covers the plaintext, so it has to be written before the encryption below, which
    // works in place and leaves the five header octets clear.
    if (macSize && (rc = ComputeMac(state, contentType, length, data, p + 5 + length, macSize, context)) != 0)
        return rc;
    if (block) std::memset(p + 5 + length + macSize, static_cast<int>(pad), pad + 1);
    rc = state->cipher->encrypt(total, p + 5, total, p + 5, &state->cipherState, context);
    if (rc != 0) return rc;
    SslBuffer encoded = out.release();
    if ((rc = SslQueueRecord(&encoded, context)) != 0) return rc;
    // Counts the record once it is queued; the MAC above used the number before this step.
    SslIncrementSequence(state);
    return 0;
}

// ---- Dispatch ----------------------------------------------------------------------------

int SslEngineDispatchRecord(uint32_t contentType, uint32_t, uint32_t length, const uint8_t *data,
                            SslEngineContext *context) {
    // The handlers borrow the data; the caller frees it afterwards, whatever the result.
    const uint32_t type = contentType & 0xFF;
    // Between the peer's change cipher spec and its finished only handshake
    // records may come, and alerts, which may come at any time; application
    // data is never a handshake step.
    if ((context->state == SSL_ST_FINISHED && type != SSL_CT_HANDSHAKE && type != SSL_CT_ALERT) ||
        type == SSL_CT_APPDATA) {
        SslEngineFatalAlert(10, context);
        return SSL_E_PROTOCOL;
    }
    switch (type) {
        case SSL_CT_SSL2:
            return Ssl2HandleRecord(length, data, context);
        case SSL_CT_CHANGE_CIPHER:
            return HandleChangeCipher(length, data, context);
        case SSL_CT_ALERT:
            return HandleAlerts(length, data, context);
        case SSL_CT_HANDSHAKE:
            return HandleHandshakeRecord(length, data, context);
        default:
            return SSL_E_PROTOCOL;
    }
}

int SslEngineSendAlert(uint32_t level, uint32_t description, SslEngineContext *context) {
    uint8_t body[2] = {static_cast<uint8_t>(level), static_cast<uint8_t>(description)};
    // Goes through the normal record path, so an alert gets the MAC and encryption now in force.
    // It is queued, not yet sent.
    return SslEngineWriteRecord(SSL_CT_ALERT, SSL_VERSION_3, 2, body, context);
}

// Fails the context, drops the session so that it is not resumed, and queues the alert. Callers
// here return their own error, and the alert leaves with a later flush such as the one in Fail.
int SslEngineFatalAlert(uint32_t description, SslEngineContext *context) {
    context->state = SSL_ST_FAILED;
    int cache = SslCacheDelete(context);
    int rc = 0;
    // SSL 2.0 has no alerts.
    if (context->protocolVersion != SSL_VERSION_2) rc = SslEngineSendAlert(2, description, context);
    return CacheResultOr(cache, rc);
}

int SslEngineSendHandshakeMessage(SslBuilder builder, SslEngineContext *context) {
    // These are defaults: the builder fills in the data and may change the type or version, and
    // both are taken from the record again below.
    SslRecord record = {SSL_CT_HANDSHAKE, SSL_VERSION_3, {0, nullptr}};
    int rc = builder(&record, context);
    if (rc != 0) {
        SslEngineFreeSecret(&record.data, context);
        SslEngineFatalAlert(0, context);
        return rc;
    }
    // Just handshake messages enter the running hashes, with the octets as they were before
    // encryption. A builder that turned the record into another type skips this.
    if (record.contentType == SSL_CT_HANDSHAKE &&
        (rc = SslEngineHashHandshake(record.data.length, record.data.data, context)) != 0) {
        SslEngineFreeSecret(&record.data, context);
        SslEngineFatalAlert(0, context);
        return rc;
    }
    rc = SslEngineWriteRecord(record.contentType, record.version, record.data.length, record.data.data, context);
    SslEngineFreeSecret(&record.data, context);
    return rc;
}

int SslEngineHashHandshake(uint32_t length, const uint8_t *bytes, SslEngineContext *context) {
    for (SslDigestPair *pair : {&context->hashRunning, &context->hashOwnFinished, &context->hashPeerFinished}) {
        // A pair without a SHA-1 state is not running and is passed over.
        if (!pair->sha1.data) continue;
        int rc = SslDigestPairUpdate(pair, length, bytes);
        if (rc != 0) return rc;
    }
    return 0;
}

// ---- Session cache ---------------------------------------------------------------------------

int SslCacheStoreSession(SslEngineContext *context) {
    if (!context->cacheKey.data) return SSL_E_NO_SESSION;
    if (!context->cacheStore) return SSL_E_NO_SESSION;
    // An id that does not fit the record is not cached.
    if (context->sessionId.length > kSslSessionIdMax) return SSL_E_NO_SESSION;
    uint32_t length = kSslSessionRecordFixed;
    uint32_t count = 0;
    // First walk over the chain, to size the record: certificates of 500 and 700 octets add 504 +
    // 704 = 1208. The second walk below must write the same nodes in the same form.
    for (SslCertNode *n = context->peerChain; n; n = n->next, ++count) length += 4 + n->der.length;
    SslScopedBuffer record(context, true);
    int rc = SslEngineAlloc(record.get(), length, context);
    if (rc != 0) return rc;
    uint8_t *p = record.data();
    // Clears the id field's unused tail and the reserved octets, so that no old memory contents
    // reach the cache.
    std::memset(p, 0, kSslSessionRecordFixed);
    uint32_t idLength = context->sessionId.data ? context->sessionId.length : 0;
    std::memcpy(p + kRecIdLength, &idLength, 4);
    if (idLength) std::memcpy(p + kRecId, context->sessionId.data, idLength);
    uint32_t version = context->protocolVersion;
    std::memcpy(p + kRecVersion, &version, 4);
    uint16_t suite = context->suite;
    std::memcpy(p + kRecSuite, &suite, 2);
    std::memcpy(p + kRecMaster, context->masterSecret, 48);
    // Without a chain there is nothing that was accepted, so the mark stays 0.
    p[kRecVerified] = context->peerVerified && context->peerChain ? 1 : 0;
    std::memcpy(p + kRecCount, &count, 4);
    uint8_t *q = p + kSslSessionRecordFixed;
    for (SslCertNode *n = context->peerChain; n; n = n->next) {
        q = SslPutUint(q, n->der.length, 4);
        std::memcpy(q, n->der.data, n->der.length);
        q += n->der.length;
    }
    // The record belongs to the scoped buffer of this function, so the pointer holds just for the
    // length of the call.
    return context->cacheStore(context->cacheKey.length, context->cacheKey.data, length, p, context->cacheContext);
}

int SslCacheLookup(SslEngineContext *context) {
    if (!context->cacheKey.data || !context->cacheRetrieve) return SSL_E_NO_SESSION;
    SslEngineFreeSecret(&context->cachedSession, context);
    context->cachedSession = {0, nullptr};
    int rc = context->cacheRetrieve(context->cacheKey.length, context->cacheKey.data, &context->cachedSession,
                                    context->cacheContext);
    // The presence of data decides whether something was found; the callback's own code is passed
    // on at the end.
    if (!context->cachedSession.data) return SSL_E_NO_SESSION;
    bool refuse = !RecordIsWhole(context->cachedSession);
    uint32_t version = 0;
    if (!refuse) {
        version = LoadU32(context->cachedSession.data + kRecVersion);
        uint16_t suite;
        std::memcpy(&suite, context->cachedSession.data + kRecSuite, 2);
        uint32_t ours = context->protocolVersion;
        // A session must fit the settings. A suite already chosen has to match, and the version
        // must still be possible: a setting of SSL_VERSION_ANY takes either, SSL_VERSION_2HELLO_3
        // takes SSL 3.0 sessions and SSL_VERSION_2 takes SSL 2.0 ones.
        refuse = (context->suite != 0 && context->suite != suite) ||
                 (version == SSL_VERSION_2 &&
                  (ours == SSL_VERSION_3 || ours == SSL_VERSION_3HELLO || ours == SSL_VERSION_2HELLO_3)) ||
                 (version == SSL_VERSION_3 && ours == SSL_VERSION_2) ||
                 (version != SSL_VERSION_2 && version != SSL_VERSION_3);
    }
    if (refuse) {
        SslEngineFreeSecret(&context->cachedSession, context);
        context->cachedSession.length = 0;
        return SSL_E_NO_SESSION;
    }
    return rc;
}

int SslCacheDelete(SslEngineContext *context) {
    if (!context->cacheKey.data || !context->cacheDelete) return SSL_E_NO_SESSION;
    return context->cacheDelete(context->cacheKey.length, context->cacheKey.data, context->cacheContext);
}

bool SslCachedSessionId(const SslEngineContext *context, const uint8_t **id, uint32_t *length) {
    // The id returned points into cachedSession and is not a copy, so it ends with the next
    // lookup, which frees that buffer.
    if (!RecordIsWhole(context->cachedSession)) return false;
    *length = LoadU32(context->cachedSession.data + kRecIdLength);
    *id = context->cachedSession.data + kRecId;
    return true;
}

bool SslCachedSessionVersion(const SslEngineContext *context, uint32_t *version) {
    if (!RecordIsWhole(context->cachedSession)) return false;
    *version = LoadU32(context->cachedSession.data + kRecVersion);
    return true;
}

bool SslCachedIdEquals(const SslEngineContext *context, const SslBuffer *id) {
    const uint8_t *cached;
    uint32_t length;
    if (!context->cachedSession.data || !SslCachedSessionId(context, &cached, &length)) return false;
    uint32_t ours = id->data ? id->length : 0;
    // An empty id matches nothing, not even another empty one. Lengths are compared first, so
    // memcmp stays within both ids.
    return length > 0 && length == ours && std::memcmp(cached, id->data, length) == 0;
}

int SslCacheRestore(SslEngineContext *context) {
    const SslBuffer &record = context->cachedSession;
    if (!RecordIsWhole(record)) return SSL_E_PROTOCOL;
    // The version must be settled before this call. Up to the suite lookup below nothing in the
    // context changes, so a refusal there leaves it as it was.
    if (LoadU32(record.data + kRecVersion) != context->protocolVersion) return SSL_E_PROTOCOL;
    uint16_t suite;
    std::memcpy(&suite, record.data + kRecSuite, 2);
    const SslSuiteEntry *entry = nullptr;
    if (SslFindSuite(suite, &entry) != 0) return SSL_E_NO_SUITE;
    context->suite = suite;
    context->suiteEntry = entry;
    std::memcpy(context->masterSecret, record.data + kRecMaster, 48);
    uint32_t count = LoadU32(record.data + kRecCount);
    ByteReader reader(record.data + kSslSessionRecordFixed, record.length - kSslSessionRecordFixed);
    // Finds the end of the chain, so that restored certificates keep the order in which they were
    // stored.
    SslCertNode **tail = &context->peerChain;
    while (*tail) tail = &(*tail)->next;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n;
        ByteReader der;
        if (!reader.read_be32(4, &n) || !reader.read_bytes(n, &der)) return SSL_E_PROTOCOL;
        SslCertNode *node = nullptr;
        int rc = SslNewCertNode(n, der.data(), &node, context);
        // Nodes linked before a failure stay in peerChain and belong to the context.
        if (rc != 0) return rc;
        *tail = node;
        tail = &node->next;
    }
    // The key comes from the last certificate in the chain; with an empty chain peerPublicKey is
    // left as it was.
    if (SslCertNode *last = SslLastCert(context->peerChain)) context->peerPublicKey = last->parsed.publicKey;
    // The resumed session answers as the handshake that made it.
    context->peerVerified = record.data[kRecVerified] == 1 && count > 0 ? 1 : 0;
    return 0;
}
