/*
 * liborvbsv: common services.
 *
 * bsv_bomb stops the process on a broken internal invariant.
 */
#ifndef BSV_H
#define BSV_H

#if defined(__GNUC__)
#define BSV_API __attribute__((visibility("default")))
#define BSV_NORETURN __attribute__((noreturn))
#else
#define BSV_API
#define BSV_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "bsv_bomb: fatal internal error at <file>:<line>" to the standard
   error and aborts the process.  Does not return.  A null file is written as
   "?". */
BSV_API BSV_NORETURN void bsv_bomb(const char* file, int line);

#ifdef __cplusplus
}
#endif

#endif /* BSV_H */
