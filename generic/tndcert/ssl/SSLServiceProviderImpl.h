// SSLServiceProviderImpl: the servant of QelSecurity::SSLServiceProvider and
// the process-wide SSL settings it serves.  Each setting moves once from
// its default to a set value; every SSL socket copies the settings when it
// is created.  The servant itself has no data.
//
// Every setting is published whole under one lock: a reader sees it before
// or after a concurrent set, never half-written, and a refused set changes
// nothing.
#ifndef SSLSERVICEPROVIDERIMPL_H
#define SSLSERVICEPROVIDERIMPL_H

#include "QelSecurity_SSLCallback.h"
#include "QelSecurity_StringSeq.h"
#include "corba.h"
#include "qel_export.h"
#include "rlx.h"

#include <cstdint>

// The text settings, in the order of the settings table.
enum class ProviderText {
    kModule,
    kTokenName,
    kPin,
    kQop,
    kCertificateLabel,
    kCallbackImpl,
    kPkcs11TokenPath,
    kEntrustIniFile,
    kEntrustUserProfile,
    kEntrustPassword,
    kUserdata,
};
constexpr int kProviderTextCount = 11;

// The integer settings.
enum class ProviderInt { kSessShareCount, kCacheSize, kSessLingerTime };
constexpr int kProviderIntCount = 3;

class SSLServiceProviderImpl {
public:
    // Runs the one-time start; its result is not looked at here.
    SSLServiceProviderImpl();

    // The one-time start of the settings: 0 when it succeeded (now or
    // earlier), 1 when it failed (now or earlier).  read_only applies to
    // the call that passes it and to nothing else.
    static int32_t initGlobals(int32_t read_only);

    // The IDL operations.  Both raise CORBA::INITIALIZE after a failed
    // start.  setGlobalProperty answers the previous value (a new string),
    // getGlobalProperty a new sequence; the caller owns either.
    char *setGlobalProperty(const char *name, const char *value);
    QelSecurity_StringSeq *getGlobalProperty(const char *name);

    // The dispatcher: a get (set false) or a set of the named setting,
    // names compared without regard to case.  Answers a new sequence, for a
    // set what a get would have answered just before.  With read_only every
    // set is refused.  Raises QelSecurity::InvalidPropertyException,
    // QelSecurity::InvalidValueException or CORBA::NO_MEMORY.
    static QelSecurity_StringSeq *globalProperty(const char *name, const char *value, bool set, bool read_only = false);

    // The predefined profiles' names ("availableQop") or descriptions
    // ("availableQopDesc"); one empty text when there are none.
    static QelSecurity_StringSeq *availableQop(const char *name);

    // What the SSL socket reads of the settings, each whole.
    // A new ORB copy of a text setting, null when it holds none; raises
    // CORBA::NO_MEMORY when the copy cannot be made.
    static char *copyText(ProviderText which);
    static int32_t intSetting(ProviderInt which);
    static bool useEntrustId();
    // A new proxy of the installed callback component (the caller releases
    // it), null when none is installed.
    static QelSecurity_SSLCallback *callback();
    // The layer's context after a successful start, else 0.
    static RLX_CTX context();
};

// Clears the provider-QoP cache's read flag, so that the next
// getSSLServiceProviderQop reads the qop again.
void resetProviderQopCache(int ignored);

extern "C" {
// The default quality-of-protection name of the start ("tndpks_domestic"
// or "tndpks_intl"); null before the start and after a failed one.  The
// library keeps it.
QEL_EXPORT const char *getDefaultSSLQop();
// The provider's qop setting as seen through the ORB; null when it is
// empty or cannot be read.  The library keeps it.
QEL_EXPORT const char *getSSLServiceProviderQop();
}

#endif  // SSLSERVICEPROVIDERIMPL_H
