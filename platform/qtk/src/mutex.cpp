// Mutexes of the thread layer over pthreads.
#include "qtk.h"

#include <cerrno>
#include <new>
#include <pthread.h>

struct qtk_mutex_rec {
    pthread_mutex_t lock;
};

extern "C" {

int qtk_init(void)
{
    return 0;
}

int qtk_mutex_alloc(qtk_mutex* mutex_out, const char* /*name*/)
{
    if (mutex_out == nullptr)
        return EINVAL;
    auto* rec = new (std::nothrow) qtk_mutex_rec;
    if (rec == nullptr)
        return ENOMEM;

    // Error-checking rather than recursive: no caller takes a mutex twice, so
    // a second lock by the owner is a fault worth reporting, not hiding.
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        if (rc == 0)
            rc = pthread_mutex_init(&rec->lock, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        delete rec;
        return rc;
    }
    *mutex_out = rec;
    return 0;
}

int qtk_mutex_free(qtk_mutex mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    // Probe first: destroying a locked mutex is undefined behaviour.
    int rc = pthread_mutex_trylock(&mutex->lock);
    if (rc != 0)
        return rc == EDEADLK ? EBUSY : rc;
    pthread_mutex_unlock(&mutex->lock);
    rc = pthread_mutex_destroy(&mutex->lock);
    if (rc != 0)
        return rc;
    delete mutex;
    return 0;
}

int qtk_mutex_lock(qtk_mutex mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    return pthread_mutex_lock(&mutex->lock);
}

int qtk_mutex_unlock(qtk_mutex mutex)
{
    if (mutex == nullptr)
        return EINVAL;
    return pthread_mutex_unlock(&mutex->lock);
}

} // extern "C"
