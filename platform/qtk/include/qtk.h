/*
 * liborvqtk: the thread layer's C interface.
 *
 * Mutexes over pthreads.  Every call answers 0 on success and an errno value
 * (EINVAL, ENOMEM, EDEADLK, EPERM, EBUSY) on failure.  The mutexes are not
 * recursive: a thread that locks a mutex it already holds, or unlocks one it
 * does not hold, gets an error instead of a deadlock or a broken lock.
 */
#ifndef QTK_H
#define QTK_H

#if defined(__GNUC__)
#define QTK_API __attribute__((visibility("default")))
#else
#define QTK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one mutex. */
typedef struct qtk_mutex_rec* qtk_mutex;

/* Starts the thread layer.  Nothing needs starting, so it always answers 0;
   every other call also works without it. */
QTK_API int qtk_init(void);

/* Makes an unlocked mutex and stores its handle in *mutex_out.  The name (may
   be null or empty) only labels the caller's use and is not kept.  On failure
   *mutex_out is left as it was. */
QTK_API int qtk_mutex_alloc(qtk_mutex* mutex_out, const char* name);

/* Releases a mutex.  A mutex that is still locked is refused with EBUSY and
   stays usable. */
QTK_API int qtk_mutex_free(qtk_mutex mutex);

/* Locks a mutex, waiting while another thread holds it. */
QTK_API int qtk_mutex_lock(qtk_mutex mutex);

/* Unlocks a mutex held by the calling thread. */
QTK_API int qtk_mutex_unlock(qtk_mutex mutex);

#ifdef __cplusplus
}
#endif

#endif /* QTK_H */
