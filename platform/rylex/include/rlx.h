/*
 * liborvrlx: the Rylex security layer's C interface.
 *
 * Contexts (and, with the SSL sessions, profiles and sessions) are 32-bit
 * handles into the layer's own tables; 0 is never a handle.  A handle that
 * is not in its table, or names an object of another kind, is refused.
 *
 * Every call answers 1 on success and 0 on failure; a call that takes an
 * RLX_ERROR (which may be null) fills it: all zeros on success, the reason
 * in rlxerr on failure.  Out-values are written only on success.
 *
 * The layer is thread-safe: one mutex guards its tables.  It never holds
 * that mutex while it runs a caller's upcall, and it never calls back into
 * its caller from inside a call other than through the upcalls named in a
 * start table or set on a session.
 */
#ifndef RLX_H
#define RLX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define RLX_API __attribute__((visibility("default")))
#else
#define RLX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t RLX_CTX;

/* The error record of every call. */
typedef struct RLX_ERROR {
    int32_t rlxerr;
    int32_t proterr;
    int32_t drverr;
    int32_t oserr;
} RLX_ERROR;

/* Values of rlxerr. */
enum {
    RLX_ERR_NONE = 0,
    RLX_ERR_ARGUMENT = 1,         /* a null pointer or a malformed argument */
    RLX_ERR_HANDLE = 2,           /* not a live handle of the expected kind */
    RLX_ERR_MEMORY = 3,           /* out of memory, or the handle table is full */
    RLX_ERR_VERSION = 4,          /* rlx_init with a version other than RLX_VERSION */
    RLX_ERR_INIT_TABLE = 5,       /* a start table of another length or with
                                     reserved words or half an upcall pair set */
    RLX_ERR_PROPERTY = 6,         /* a property identifier the layer lacks */
    RLX_ERR_READ_ONLY = 7,        /* a write of a property that can only be read */
    RLX_ERR_VALUE_LENGTH = 8,     /* a value length that does not fit the property */
    RLX_ERR_MODE = 9,             /* a mode other than RLX_MODE_GET or RLX_MODE_SET */
    RLX_ERR_NO_COMMON_CONTEXT = 10, /* rlx_get_comn_ctx while none exists */
    RLX_ERR_REFERENCES = 11       /* a context cannot take one more reference */
};

/* ---- Start and stop -------------------------------------------------------- */

#define RLX_VERSION 1100
/* The length word of a start table that names its upcalls.  A length word
   of 0 is accepted too (the same layout). */
#define RLX_INIT_TABLE_LENGTH 48
/* The stop code of an ordinary rlx_exit. */
#define RLX_EXIT_NORMAL 300

/* Memory upcalls: the opaque first argument is null. */
typedef void *(*RLX_ALLOC_UPCALL)(void *opaque, size_t size);
typedef void (*RLX_FREE_UPCALL)(void *opaque, void *block);
typedef void *(*RLX_REALLOC_UPCALL)(void *opaque, void *block, size_t size);

/* One DER certificate of a chain. */
typedef struct RLX_BUFFER {
    uint32_t length;
    unsigned char *data;
} RLX_BUFFER;

/* Transport upcalls of a session: read at least `minimum` and at most
   `maximum` bytes into *buffer, storing the count; write `length` bytes.
   The trust upcall decides on the peer's chain (1 accept, 0 reject).
   user_data is the session's user data.  They answer 1 on success. */
typedef int (*RLX_READ_UPCALL)(void *opaque, void *user_data, uint32_t connection, unsigned char **buffer,
                               uint32_t *count, uint32_t minimum, uint32_t maximum, void *unused1,
                               void *unused2);
typedef int (*RLX_WRITE_UPCALL)(void *opaque, void *user_data, uint32_t connection, const unsigned char *buffer,
                                uint32_t length, int32_t out_of_band, void *unused);
typedef int (*RLX_TRUST_UPCALL)(void *opaque, uint32_t chain_count, const RLX_BUFFER *chain, void *unused1,
                                void *unused2, void *user_data, const RLX_ERROR *error);

/* The start table, twelve words in their natural C layout.  Every reserved
   word must be 0; the three memory upcalls are given all together or not at
   all, and so are the read and write upcalls.  The table is copied. */
typedef struct RLX_INIT_TABLE {
    uint32_t length;          /* 0 or RLX_INIT_TABLE_LENGTH */
    uint32_t reserved1;
    uint32_t reserved2;
    RLX_ALLOC_UPCALL alloc;
    RLX_FREE_UPCALL free;
    RLX_REALLOC_UPCALL realloc;
    RLX_READ_UPCALL read;
    RLX_WRITE_UPCALL write;
    void *reserved8;
    void *reserved9;
    RLX_TRUST_UPCALL trust;
    void *reserved11;
} RLX_INIT_TABLE;

/* Starts a new context with one reference, the caller's, and stores its
   handle in *context.  parent must be 0 and version RLX_VERSION.  While the
   process has no common context, the new context becomes it. */
RLX_API int rlx_init(RLX_CTX parent, uint32_t version, const RLX_INIT_TABLE *table, RLX_CTX *context,
                     RLX_ERROR *error);

/* Gives back one reference to a context (code: the caller's reason, such as
   RLX_EXIT_NORMAL).  The last reference ends the context; the common
   context then ceases to be common. */
RLX_API int rlx_exit(RLX_CTX context, uint32_t code, RLX_ERROR *error);

/* The process's common context, with one more reference for the caller,
   who gives it back with rlx_exit.  Fails with RLX_ERR_NO_COMMON_CONTEXT
   when there is none. */
RLX_API int rlx_get_comn_ctx(RLX_CTX *context, RLX_ERROR *error);

/* ---- Context properties ------------------------------------------------------ */

#define RLX_MODE_GET 0x21
#define RLX_MODE_SET 0x22

/* The length of a value passed as a NUL-terminated text. */
#define RLX_LENGTH_NUL_TERMINATED 0xfffffff7u

/* A predefined profile: the description's identifier (for
   rlx_get_comp_str) and the profile's name. */
typedef struct RLX_PREDEF_PROFILE {
    int32_t desc_id;
    const char *name;
} RLX_PREDEF_PROFILE;

/* Property identifiers, all read-only:
 *   RLX_PROP_PREDEF_PROFILES: a const RLX_PREDEF_PROFILE * (length: the size
 *     of a pointer) to the predefined profiles, ended by an entry whose name
 *     is null; the array and its texts are the layer's and live as long as
 *     the process.  The profiles include "tndpks_domestic", "tndpks_intl"
 *     and "tndpks_none".
 *   RLX_PROP_DOMESTIC: int32_t (length 4), 1: keys up to 1024 bits.
 *   RLX_PROP_ENTRUSTREADY: int32_t (length 4), 0: no Entrust support. */
#define RLX_PROP_PREDEF_PROFILES 0x45
#define RLX_PROP_DOMESTIC 0x4d
#define RLX_PROP_ENTRUSTREADY 0x50

/* Reads (RLX_MODE_GET) or writes (RLX_MODE_SET) property id of a context.
   value and length describe the caller's buffer, which must have exactly
   the property's length; *out_length (out_length may be null) receives the
   length written. */
RLX_API int rlx_property(RLX_CTX context, uint32_t mode, uint32_t id, void *value, uint32_t length,
                         uint32_t *out_length, RLX_ERROR *error);

/* ---- Texts -------------------------------------------------------------------- */

/* The text of an error record, or, when record->rlxerr is the desc_id of a
   predefined profile, that profile's description (the other words of the
   record are then not looked at).  The texts do not depend on the context;
   any value, 0 included, is accepted, and the two reserved words must be 0.
   Fails for a record the layer has no text for.  The text stays valid for
   the life of the process; give it back with rlx_free_comp_str. */
RLX_API int rlx_get_comp_str(RLX_CTX context, uint32_t reserved1, uint32_t reserved2, const RLX_ERROR *record,
                             char **text);

/* Gives back a text of rlx_get_comp_str; null is accepted.  A pointer the
   layer did not hand out is refused and left alone. */
RLX_API int rlx_free_comp_str(RLX_CTX context, uint32_t reserved1, uint32_t reserved2, char *text);

/* ---- Text comparisons ------------------------------------------------------------
 * Byte-wise as unsigned characters: negative, 0 or positive as the first
 * text sorts before, equal to or after the second.  stricmp folds the ASCII
 * letters to lower case first.  A null text sorts before every text and
 * equals another null. */
RLX_API int rlx_unsignstricmp(const char *a, const char *b);
RLX_API int rlx_unsignstrcmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* RLX_H */
