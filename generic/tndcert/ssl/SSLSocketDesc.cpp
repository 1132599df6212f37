// The SSL socket's records and their texts in ORB memory.
#include "SSLSocketDesc.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

const OrvAllocRecord kProfDescRecord = {0, "ProfDesc*", __FILE__, __LINE__};
const OrvAllocRecord kDescRecord = {0, "SSLSocketDesc*", __FILE__, __LINE__};
const OrvAllocRecord kOctetsRecord = {0, "CORBA_Octet*", __FILE__, __LINE__};

// length must be the one stored with the text, so that the wipe covers every octet before the NUL.
// OPENSSL_cleanse is used because a memset just before a free may be optimised away.
void freeText(char *text, uint32_t length, bool secret) {
    if (!text) return;
    if (secret) OPENSSL_cleanse(text, length);
    CORBA::string_free(text);
}

}  // namespace

// The copy is made before the old text is freed, so a failed duplication leaves the field as it
// was, and value may even point into the old text. Setting "abc" stores length 3; setting ""
// stores a non-null copy with length 0. The secret flag concerns the former text, which is wiped
// only when it is set.
bool sslTextSet(SSLText &text, const char *value, bool secret) {
    char *copy = nullptr;
    if (value) {
        copy = CORBA::string_dup(value);
        if (!copy) return false;
    }
    freeText(text.text, text.length, secret);
    text.text = copy;
    text.length = copy ? uint32_t(std::strlen(copy)) : 0;
    return true;
}

void sslTextClear(SSLText &text, bool secret) {
    freeText(text.text, text.length, secret);
    text = SSLText{};
}

bool sslTextEqual(const SSLText &a, const SSLText &b) {
    if (a.length != b.length) return false;
    // Length 0 is settled before memcmp, which must not be given the null pointer of an absent
    // text. An absent text and an empty one therefore compare equal.
    return a.length == 0 || std::memcmp(a.text, b.text, a.length) == 0;
}

bool sslOctetsSet(SSLOctets &octets, const void *data, uint32_t length, void *parent, bool secret) {
    unsigned char *copy = nullptr;
    // With length 0 nothing is allocated and data is not read; the field ends up absent.
    if (length > 0) {
        copy = static_cast<unsigned char *>(OrvMemory__alloc(&kOctetsRecord, length, parent));
        if (!copy) return false;
        std::memcpy(copy, data, length);
    }
    sslOctetsClear(octets, secret);
    octets.data = copy;
    octets.length = length;
    return true;
}

void sslOctetsClear(SSLOctets &octets, bool secret) {
    if (octets.data) {
        if (secret) OPENSSL_cleanse(octets.data, octets.length);
        OrvMemory__free(octets.data, 1);
    }
    octets = SSLOctets{};
}

ProfDesc *newProfDesc() {
    void *block = OrvMemory__alloc(&kProfDescRecord, sizeof(ProfDesc), nullptr);
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(ProfDesc));
    return static_cast<ProfDesc *>(block);
}

SSLSocketDesc *newSSLSocketDesc() {
    void *block = OrvMemory__alloc(&kDescRecord, sizeof(SSLSocketDesc), nullptr);
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(SSLSocketDesc));
    return static_cast<SSLSocketDesc *>(block);
}

ProfDesc *copyProfDesc(const ProfDesc &from) {
    ProfDesc *copy = newProfDesc();
    if (!copy) return nullptr;
    // The chain stops at the first copy that fails. The fields after it are still zero from
    // newProfDesc, so freeProfDesc can take the half-filled record.
    const bool ok = sslTextSet(copy->module, from.module.text) && sslTextSet(copy->tokenName, from.tokenName.text) &&
                    sslTextSet(copy->qop, from.qop.text) &&
                    sslTextSet(copy->certificateLabel, from.certificateLabel.text) &&
                    sslTextSet(copy->pin, from.pin.text, true) &&
                    sslTextSet(copy->entrustIniFile, from.entrustIniFile.text) &&
                    sslTextSet(copy->entrustUserProfile, from.entrustUserProfile.text) &&
                    sslTextSet(copy->entrustPassword, from.entrustPassword.text, true);
    if (!ok) {
        freeProfDesc(copy);
        return nullptr;
    }
    // The Rylex profile handle stays 0: the copy holds no reference on the source's profile.
    copy->useEntrustId = from.useEntrustId;
    copy->owned = 1;
    return copy;
}

void freeProfDesc(ProfDesc *profile) {
    if (!profile) return;
    sslTextClear(profile->module);
    sslTextClear(profile->tokenName);
    sslTextClear(profile->qop);
    sslTextClear(profile->certificateLabel);
    sslTextClear(profile->pin, true);
    sslTextClear(profile->entrustIniFile);
    sslTextClear(profile->entrustUserProfile);
    sslTextClear(profile->entrustPassword, true);
    OrvMemory__free(profile, 1);
}

void freeSSLSocketDesc(SSLSocketDesc *desc) {
    if (!desc) return;
    CORBA::release(desc->sessionInfo);
    desc->sessionInfo = nullptr;
    sslOctetsClear(desc->sessionID);
    // Octets may have the descriptor as their parent, so they are wiped and freed while the
    // descriptor still exists.
    sslOctetsClear(desc->loginData, true);
    sslTextClear(desc->userdata);
    sslTextClear(desc->host);
    sslTextClear(desc->WebProxyHost);
    sslTextClear(desc->HttpExtraHeader, true);
    OrvMemory__free(desc, 1);  // the endpoint and the driver error record go with it
}
