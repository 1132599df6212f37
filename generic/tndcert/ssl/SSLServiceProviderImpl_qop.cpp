// The provider's quality of protection for callers outside the ORB: the
// qop setting read through the ORB on first use and again after each
// accepted change, kept for the callers.
#include "QelSecurity_SSLServiceProvider.h"
#include "SSLServiceProviderImpl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct QopCache {
    std::mutex mutex;
    bool read = false;
    const char *copy = nullptr;
    // Bumped by every reset, so that a read that raced with a change of
    // qop is not kept as the answer.
    unsigned generation = 0;
    // Every copy handed out, kept for callers that may still hold one.
    std::vector<char *> handedOut;
};

QopCache &cache() {
    static QopCache *c = new QopCache;  // lives as long as the process
    return *c;
}

// The qop as the provider component answers it: a strdup copy, or null
// when it is empty.  false when it could not be read.
bool readProviderQop(char **qop) {
    *qop = nullptr;
    int argc = 0;
    CORBA::ORB_ptr orb = CORBA::ORB_init(argc, nullptr);
    try {
        qel_stub::Proxy<CORBA::Object> object(
            orb->string_to_object("pseudo://cpp/libqelsecsrv/QelSecurity/SSLServiceProvider"));
        qel_stub::Proxy<QelSecurity_SSLServiceProvider> provider(QelSecurity_SSLServiceProvider::_narrow(object.get()));
        if (CORBA::is_nil(provider.get())) return false;
        QelSecurity::StringSeq_var answer(provider->getGlobalProperty("qop"));
        if (answer->length() == 1 && answer[0] && answer[0][0] != '\0') {
            *qop = strdup(answer[0]);
            return *qop != nullptr;
        }
        return true;
    } catch (const QelSecurity_InvalidPropertyException &e) {
        OrvORB_log("getSSLServiceProviderQop: Invalid property Exception caught: Message: %s, Property: %s",
                   e.message.in() ? e.message.in() : "", e.property.in() ? e.property.in() : "");
    } catch (const CORBA::SystemException &) {}
    return false;
}

}  // namespace

void resetProviderQopCache(int) {
    QopCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.read = false;
    ++c.generation;
}

extern "C" const char *getSSLServiceProviderQop() {
    // A C export: nothing may leave it as an exception.
    try {
        QopCache &c = cache();
        unsigned generation = 0;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.read) return c.copy;
            generation = c.generation;
        }
        // Read without the cache's lock: the read runs a request on this
        // thread, which must be free to reset the cache.
        char *qop = nullptr;
        if (!readProviderQop(&qop)) return nullptr;  // not kept: the next call reads again
        std::lock_guard<std::mutex> lock(c.mutex);
        if (qop) {
            try {
                c.handedOut.push_back(qop);
            } catch (...) {
                std::free(qop);
                return nullptr;
            }
        }
        if (c.generation == generation) {
            c.read = true;
            c.copy = qop;
        }
        return qop;
    } catch (...) {
        return nullptr;
    }
}
