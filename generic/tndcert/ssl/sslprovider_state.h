// The SSL service provider's process-wide state, shared by its units
// (settings, checks, quality-of-protection exports).  Nothing here is
// freed: the state lives as long as the process.
#ifndef SSLPROVIDER_STATE_H
#define SSLPROVIDER_STATE_H

#include "QelSecurity_SSLCallback.h"
#include "SSLServiceProviderImpl.h"
#include "rlx.h"
#include "sslrefuse.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace sslprovider {

// The set-once bits.
enum : uint32_t {
    kBitModule = 1,
    kBitTokenName = 2,
    kBitPin = 4,
    kBitQop = 8,
    kBitCertificateLabel = 16,
    kBitCallbackImpl = 32,
    kBitSessShareCount = 64,
    kBitCacheSize = 128,
    kBitSessLingerTime = 256,
    kBitPkcs11TokenPath = 512,
    kBitEntrustIniFile = 1024,
    kBitEntrustUserProfile = 2048,
    kBitEntrustPassword = 4096,
    kBitUseEntrustId = 8192,
    kBitUserdata = 16384,
};

// The settings; every field is read and written under mutex.
struct Settings {
    std::mutex mutex;
    uint32_t setOnce = 0;
    char *text[kProviderTextCount] = {};  // ORB copies, null when none
    int32_t integer[kProviderIntCount] = {10, 100, 28800};
    bool useEntrustId = false;
};
Settings &settings();

// The callback holder: empty until callbackImpl is accepted, then the
// component for the process (released once at unload).  Under its own
// lock, so that a reader never holds the settings lock across the ORB.
std::mutex &callbackMutex();
QelSecurity::SSLCallback_var &callbackHolder();

// What the one-time start learnt; fixed once started is published.
struct Start {
    std::mutex mutex;
    bool started = false;
    int32_t result = 0;
    RLX_CTX context = 0;
    const RLX_PREDEF_PROFILE *profiles = nullptr;  // the layer's, ended by a null name
    int32_t profileCount = 0;
    bool entrustReady = false;
    std::atomic<const char *> defaultQop{nullptr};
};
Start &start();

// The profile table after a successful start, null otherwise.
const RLX_PREDEF_PROFILE *profiles();

// The checks.  Each raises QelSecurity::InvalidValueException on a bad
// value and changes nothing.  checkCallbackImpl answers the narrowed
// component for the caller to install.
void checkPositive(const char *name, int32_t value);
void checkQop(const char *name, const char *value);
void checkCertificateLabel(const char *name, const char *value);
void checkPin(const char *name, const char *value);
QelSecurity_SSLCallback *checkCallbackImpl(const char *name, const char *value);

// The Rylex calls of the start; tests put their own in place before the
// first start.
struct Calls {
    int (*get_comn_ctx)(RLX_CTX *context, RLX_ERROR *error);
    int (*init)(RLX_CTX parent, uint32_t version, const RLX_INIT_TABLE *table, RLX_CTX *context, RLX_ERROR *error);
    int (*property)(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length, uint32_t *out_length,
                    RLX_ERROR *error);
};
void setCalls(const Calls &calls);

}  // namespace sslprovider

#endif  // SSLPROVIDER_STATE_H
