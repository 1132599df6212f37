// The SSL session record: building, hand-over, cipher-suite names.
#include "SSLSessionRecord.h"

#include "QelSecurityInternal_SSLSessionInfo.h"
#include "SSLSocketImpl.h"
#include "SSLSocketLayer.h"
#include "SSLSocketTrace.h"
#include "qelhandles.h"

#include <cstring>

namespace {

// One description for each kind of block allocated in this file, giving its type and source
// position to the allocator.
const OrvAllocRecord kRecordRecord = {0, "struct _sslSessionInfo*", __FILE__, __LINE__};
const OrvAllocRecord kChainRecord = {0, "RLX_BUFFER*", __FILE__, __LINE__};
const OrvAllocRecord kOctetsRecord = {0, "CORBA_Octet*", __FILE__, __LINE__};

struct SuiteName {
    uint32_t code;
    const char *name;
};

// Searched from the top by code. Code 0 has a row of its own, so a record whose suite was never
// set still gets a name.
const SuiteName kSuiteNames[] = {
    {0x0000, "SSL_NULL_WITH_NULL_NULL"},
    {0x0001, "SSL_RSA_WITH_NULL_MD5"},
    {0x0002, "SSL_RSA_WITH_NULL_SHA"},
    {0x0003, "SSL_RSA_EXPORT_WITH_RC4_40_MD5"},
    {0x0004, "SSL_RSA_WITH_RC4_128_MD5"},
    {0x0005, "SSL_RSA_WITH_RC4_128_SHA"},
    {0x0006, "SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5"},
    {0x0007, "SSL_RSA_WITH_IDEA_CBC_SHA"},
    {0x0008, "SSL_RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x0009, "SSL_RSA_WITH_DES_CBC_SHA"},
    {0x000A, "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x000B, "SSL_DH_DSS_EXPORT_WITH_DES40_CBC_SHA"},
    {0x000C, "SSL_DH_DSS_WITH_DES_CBC_SHA"},
    {0x000D, "SSL_DH_DSS_WITH_3DES_EDE_CBC_SHA"},
    {0x000E, "SSL_DH_RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x000F, "SSL_DH_RSA_WITH_DES_CBC_SHA"},
    {0x0010, "SSL_DH_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0011, "SSL_DHE_DSS_EXPORT_WITH_DES40_CBC_SHA"},
    {0x0012, "SSL_DHE_DSS_WITH_DES_CBC_SHA"},
    {0x0013, "SSL_DHE_DSS_WITH_3DES_EDE_CBC_SHA"},
    {0x0014, "SSL_DHE_RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x0015, "SSL_DHE_RSA_WITH_DES_CBC_SHA"},
    {0x0016, "SSL_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0017, "SSL_DH_anon_EXPORT_WITH_RC4_40_MD5"},
    {0x0018, "SSL_DH_anon_WITH_RC4_128_MD5"},
    {0x0019, "SSL_DH_anon_EXPORT_WITH_DES40_CBC_SHA"},
    {0x001A, "SSL_DH_anon_WITH_DES_CBC_SHA"},
    {0x001B, "SSL_DH_anon_WITH_3DES_EDE_CBC_SHA"},
    {0x001C, "SSL_FORTEZZA_DMS_WITH_NULL_SHA"},
    {0x001D, "SSL_FORTEZZA_DMS_WITH_FORTEZZA_CBC_SHA"},
    {0xFF80, "SSL_RSA_WITH_RC2_CBC_MD5"},
    {0xFF81, "SSL_RSA_WITH_IDEA_CBC_MD5"},
    {0xFF82, "SSL_RSA_WITH_DES_CBC_MD5"},
    {0xFF83, "SSL_RSA_WITH_3DES_EDE_CBC_MD5"},
    {0xFFFF, "SSL_NO_SUCH_CIPHERSUITE"},
};

// A null text becomes an allocated empty string, so a null result can only mean that the copy
// failed. The ok test in newSSLSessionRecord depends on this.
char *dupText(const char *text) { return CORBA::string_dup(text ? text : ""); }

}  // namespace

// The answer is static text and must not be freed. A code without a row, such as 0x002F, gives an
// empty string.
const char *cipherSuiteName(uint32_t code) {
    for (const SuiteName &row : kSuiteNames)
        if (row.code == code) return row.name;
    return "";
}

// Builds a record with its own copies of the descriptor's texts, or answers null when memory runs
// out. The caller owns it until handOverSessionRecord takes it.
_sslSessionInfo *newSSLSessionRecord(const SSLSocketDesc &desc, int32_t reuse_session) {
    auto *record = static_cast<_sslSessionInfo *>(OrvMemory__alloc(&kRecordRecord, sizeof(_sslSessionInfo), nullptr));
    if (!record) return nullptr;
    // Clearing first makes every pointer null and every count 0, which lets freeSSLSessionRecord
    // take a record that is only partly built.
    std::memset(record, 0, sizeof *record);
    // A descriptor without a profile counts as not using Entrust. The two Entrust texts then stay
    // null, and getProperty shows them as empty.
    const bool entrust = desc.profile && desc.profile->useEntrustId;
    record->host = dupText(desc.host.text);
    record->port = int32_t(desc.port);
    record->reuseSession = reuse_session;
    record->useEntrustId = entrust ? 1 : 0;
    record->loginTimeout = 0;
    record->version = 3;
    record->userdata = dupText(desc.userdata.text);
    record->tokenName = dupText(entrust ? "Entrust" : "TANDOR");
    bool ok = record->host && record->userdata && record->tokenName;
    if (entrust) {
        record->entrustIniFile = dupText(desc.profile->entrustIniFile.text);
        record->entrustUserProfile = dupText(desc.profile->entrustUserProfile.text);
        ok = ok && record->entrustIniFile && record->entrustUserProfile;
    }
    // Failed copies are looked for once, after all of them were tried; the free releases those
    // that succeeded.
    if (!ok) {
        freeSSLSessionRecord(record);
        return nullptr;
    }
    return record;
}

// Copies the entries and their octets, so the record does not depend on the caller's chain. The
// result is stored in out only when complete; false means that memory ran out, and a count of 0
// succeeds with a null chain.
bool copySessionChain(_sslSessionInfo *record, const RLX_BUFFER *chain, uint32_t count, bool reverse,
                      RLX_BUFFER **out) {
    *out = nullptr;
    if (count == 0) return true;
    auto *entries = static_cast<RLX_BUFFER *>(OrvMemory__alloc(&kChainRecord, sizeof(RLX_BUFFER) * count, record));
    if (!entries) return false;
    std::memset(entries, 0, sizeof(RLX_BUFFER) * count);
    for (uint32_t i = 0; i < count; ++i) {
        // With reverse and a count of 3, entries 0, 1 and 2 are taken from chain positions 2, 1
        // and 0.
        const RLX_BUFFER &from = chain[reverse ? count - 1 - i : i];
        entries[i].length = from.length;
        // An entry of length 0 keeps the null data pointer from the clearing above and gets no
        // allocation.
        if (from.length == 0) continue;
        entries[i].data = static_cast<unsigned char *>(OrvMemory__alloc(&kOctetsRecord, from.length, entries));
        if (!entries[i].data) {
            OrvMemory__free(entries, 1);  // the copies made so far go with it
            return false;
        }
        std::memcpy(entries[i].data, from.data, from.length);
    }
    *out = entries;
    return true;
}

// Frees each entry's octets before the array that holds their pointers, and the record itself
// last. A count without an array is skipped by the pointer test in the loop.
void freeSSLSessionRecord(_sslSessionInfo *r) {
    if (!r) return;
    OrvMemory__free(r->host, 1);
    OrvMemory__free(r->certificateLabel, 1);
    for (int32_t i = 0; r->ownCertChain && i < r->ownCertCount; ++i) OrvMemory__free(r->ownCertChain[i].data, 1);
    OrvMemory__free(r->ownCertChain, 1);
    for (int32_t i = 0; r->peerCertChain && i < r->peerCertCount; ++i) OrvMemory__free(r->peerCertChain[i].data, 1);
    OrvMemory__free(r->peerCertChain, 1);
    OrvMemory__free(r->entrustIniFile, 1);
    OrvMemory__free(r->entrustUserProfile, 1);
    OrvMemory__free(r->tokenName, 1);
    OrvMemory__free(r->userdata, 1);
    OrvMemory__free(r, 1);
}

// Takes over the record whatever happens: either the component adopts it or it is freed here, also
// when an exception leaves. The caller must not use or free it afterwards.
void handOverSessionRecord(SSLSocketDesc *desc, _sslSessionInfo *record) {
    const uint32_t handle = qel_handles::add(qel_handles::Kind::kSessionRecord, record, sizeof *record);
    if (handle == 0) {
        freeSSLSessionRecord(record);
        throw CORBA::NO_MEMORY();
    }
    // The record is the component's once it adopted it; until then, and
    // when the hand-over fails before that, it is freed here.
    auto reclaim = [&] {
        void *address = nullptr;
        // The adoption doubles as the test of ownership. It succeeds only while nobody else has
        // adopted the handle, and then the record may be freed; when it fails the record is the
        // component's and is left alone.
        if (qel_handles::adopt(handle, qel_handles::Kind::kSessionRecord, &address)) {
            qel_handles::remove(handle);
            freeSSLSessionRecord(record);
        }
    };
    try {
        int argc = 0;
        CORBA::ORB_ptr orb = CORBA::ORB_init(argc, nullptr, "");
        qel_stub::Proxy<CORBA::Object> object(
            orb->string_to_object("pseudo://cpp/libqelsecsrv/QelSecurityInternal/SSLSessionInfo"));
        QelSecurityInternal_SSLSessionInfo *info = QelSecurityInternal_SSLSessionInfo::_narrow(object.get());
        // The previous component is released before its pointer is replaced. The new one is stored
        // before the record is sent, so desc owns it even when the hand-over raises.
        CORBA::release(desc->sessionInfo);
        desc->sessionInfo = info;
        QelSecurity_OctetSeq data(qel_handles::kWireLength);
        data.length(qel_handles::kWireLength);
        qel_handles::to_octets(handle, &data[0]);
        info->setSSLSessionData(data);
    } catch (...) {
        reclaim();
        throw;
    }
    reclaim();  // a component that ignored the record leaves it here
}

// Describes an opened session for desc, with the given chain as the peer's. Answers 1 once the
// hand-over returned, and 0 for a null desc, a lack of memory or a CORBA system exception.
int SSLSocketImpl::createSSLSessionInfo(SSLSocketDesc *desc, int reverse, uint32_t count, const RLX_BUFFER *chain) {
    if (!desc) return 0;
    _sslSessionInfo *record = newSSLSessionRecord(*desc, 0);
    if (!record) {
        sslTrace("PostOpen: MemoryError");
        return 0;
    }
    if (desc->session != 0) {
        uint32_t suite = 0;
        RLX_ERROR ignored{};
        // A failed query does not fail the call: cipherSuite keeps the 0 it was cleared to.
        if (rlx_sess_props(desc->session, RLX_MODE_GET, RLX_SESS_CIPHERSUITE, &suite, sizeof suite, nullptr,
                           &ignored) == 1)
            record->cipherSuite = suite;
    }
    if (count > 0 && chain) {
        // Only a reverse of exactly 1 turns the chain round; other values keep its order.
        if (!copySessionChain(record, chain, count, reverse == 1, &record->peerCertChain)) {
            freeSSLSessionRecord(record);
            sslTrace("PostOpen: MemoryError");
            return 0;
        }
        // The count is set after the copy succeeded, so that it agrees with the array whenever the
        // record is freed.
        record->peerCertCount = int32_t(count);
    }
    try {
        handOverSessionRecord(desc, record);
    } catch (const CORBA::NO_MEMORY &) {
        // The record is not freed in these handlers because handOverSessionRecord has already
        // settled who owns it. NO_MEMORY has to be caught first, since it is itself a
        // SystemException and the next handler would take it.
        sslTrace("PostOpen: MemoryError");
        return 0;
    } catch (const CORBA::SystemException &e) {
        sslTrace("createSSLSessionInfo: CORBA System Exception caught%s, minor code = %d", e.name(), int(e.minor()));
        return 0;
    }
    return 1;
}
