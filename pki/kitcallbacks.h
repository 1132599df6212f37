/*
 * The memory and string routines the crypto toolkit is given, and their
 * one-time registration.
 */
#ifndef PKI_KITCALLBACKS_H
#define PKI_KITCALLBACKS_H

#include "cryptokit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Nothing is done for 0 bytes (the pointers may then be null). */
void kit_memset(void *dst, int value, unsigned int len);
void kit_memcpy(void *dst, const void *src, unsigned int len);
void kit_memmove(void *dst, const void *src, unsigned int len);
/* 0 for 0 bytes; otherwise negative, 0 or positive as memcmp. */
int kit_memcmp(const void *a, const void *b, unsigned int len);
/* A block of len bytes, 1 byte for 0; null on failure. */
void *kit_malloc(unsigned int len);
/* A null block allocates; a size of 0 gives 1 byte; on failure the block is
 * freed and null returned. */
void *kit_realloc(void *block, unsigned int len);
/* Ignores null. */
void kit_free(void *block);
unsigned int kit_strlen(const char *s);
void kit_strcpy(char *dst, const char *src);
int kit_strcmp(const char *a, const char *b);

/* The table of the routines above. */
const B_CALLBACKS *KitCallbacks(void);

/* Registers the table with the toolkit once per process; safe to call from
 * any thread any number of times.  Call before the first toolkit call. */
void KitInstallCallbacks(void);

#ifdef __cplusplus
}
#endif

#endif /* PKI_KITCALLBACKS_H */
