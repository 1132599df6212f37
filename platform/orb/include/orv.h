/*
 * liborvcc: the ORB run time's C interface.
 *
 * Request streams, skeleton registries, object references and in-process
 * names, ORB memory and strings, hash tables, the server log, library
 * loading and Java detection.  Every entry point has C linkage.
 */
#ifndef ORV_H
#define ORV_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORV_API __attribute__((visibility("default")))
#else
#define ORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CORBA_Long;
typedef uint32_t CORBA_ULong;
typedef int16_t CORBA_Short;
typedef uint16_t CORBA_UShort;
typedef unsigned char CORBA_Octet;
typedef unsigned char CORBA_Boolean;
typedef char CORBA_Char;
typedef double CORBA_Double;

/* CORBA system exception codes carried in a stream's status word. */
enum {
    ORV_OK = 0,
    ORV_USER_EXCEPTION = 1, /* the reply carries a user exception */
    ORV_BAD_CONTEXT = 2,
    ORV_BAD_INV_ORDER = 3,
    ORV_BAD_PARAM = 4,
    ORV_BAD_OPERATION = 5,
    ORV_BAD_TYPECODE = 6,
    ORV_COMM_FAILURE = 7,
    ORV_DATA_CONVERSION = 8,
    ORV_FREE_MEM = 9,
    ORV_IMP_LIMIT = 10,
    ORV_INTERNAL = 11,
    ORV_INTF_REPOS = 12,
    ORV_INV_FLAG = 13,
    ORV_INV_IDENT = 14,
    ORV_INV_OBJREF = 15,
    ORV_INVALID_TRANSACTION = 16,
    ORV_INITIALIZE = 17,
    ORV_MARSHAL = 18,
    ORV_NO_IMPLEMENT = 19,
    ORV_NO_MEMORY = 20,
    ORV_NO_RESOURCES = 21,
    ORV_NO_RESPONSE = 22,
    ORV_NO_PERMISSION = 23,
    ORV_OBJ_ADAPTER = 24,
    ORV_OBJECT_NOT_EXIST = 25,
    ORV_PERSIST_STORE = 26,
    ORV_TRANSACTION_REQUIRED = 27,
    ORV_TRANSACTION_ROLLEDBACK = 28,
    ORV_TRANSIENT = 29,
    ORV_UNKNOWN = 30
};

/* The name of a system exception code ("CORBA::MARSHAL"), "CORBA::UNKNOWN"
 * for any code outside 2..30. */
ORV_API const char *OrvSystemException_name(CORBA_Long code);

/* ------------------------------------------------------------------ */
/* ORB memory                                                          */
/* ------------------------------------------------------------------ */

/* Allocation record of a call site: {0, type name, source file, line}. */
typedef struct OrvAllocRecord {
    int reserved;
    const char *type_name;
    const char *file;
    int line;
} OrvAllocRecord;

/* A block of at least size bytes, or null.  When parent is a block of
 * this allocator the new block belongs to it and is freed with it. */
ORV_API void *OrvMemory__alloc(const OrvAllocRecord *record, size_t size, void *parent);
/* Frees a block of OrvMemory__alloc, OrvString_dup, OrvString_alloc or a
 * stream read, and every block that belongs to it; null is ignored. */
ORV_API void OrvMemory__free(void *block, int flag);
/* The usable size of a block in bytes (at least what was asked for). */
ORV_API size_t OrvMemory_size(const void *block);
/* A copy of text in ORB memory; null for null text or no memory. */
ORV_API char *OrvString_dup(const char *text);
/* A zero-filled text of length characters plus its terminating zero. */
ORV_API char *OrvString_alloc(size_t length);

/* ------------------------------------------------------------------ */
/* Request streams                                                     */
/* ------------------------------------------------------------------ */

typedef struct OrvStream OrvStream;
typedef struct OrvObjectRef OrvObjectRef;

/*
 * The operation table of a stream.  Positions are fixed: callers index
 * the table, so entries are never reordered.  Every operation puts a
 * failure into the status word and leaves a zero status alone.  Reads of
 * strings and octet sequences allocate in ORB memory; the caller frees.
 * Values are self-describing: a read of another type than the next value
 * sets MARSHAL and consumes nothing.  A server handler reads the request
 * and writes the reply; after invoke the client reads the reply, and the
 * status is 1 when the reply carries a user exception.  While the status
 * is not 0 (1 included) reads do nothing: a client clears the status
 * before it reads a user exception.
 */
typedef struct OrvStreamOps {
    void (*release)(OrvStream *s);                                        /* 0 */
    void (*invoke)(OrvStream *s);                                         /* 1 */
    void (*begin_user_exception)(OrvStream *s);                           /* 2: reply values so far are dropped; the id and members follow */
    void (*end_in_args)(OrvStream *s);                                    /* 3 */
    void (*read_short)(OrvStream *s, CORBA_Short *v);                     /* 4 */
    void (*write_short)(OrvStream *s, const CORBA_Short *v);              /* 5 */
    void (*read_ushort)(OrvStream *s, CORBA_UShort *v);                   /* 6 */
    void (*write_ushort)(OrvStream *s, const CORBA_UShort *v);            /* 7 */
    void (*read_char)(OrvStream *s, CORBA_Char *v);                       /* 8 */
    void (*write_char)(OrvStream *s, const CORBA_Char *v);                /* 9 */
    void (*read_long)(OrvStream *s, CORBA_Long *v);                       /* 10 */
    void (*write_long)(OrvStream *s, const CORBA_Long *v);                /* 11 */
    void (*read_ulong)(OrvStream *s, CORBA_ULong *v);                     /* 12: also sequence counts */
    void (*write_ulong)(OrvStream *s, const CORBA_ULong *v);              /* 13: also sequence counts */
    void (*reserved14)(OrvStream *s);                                     /* 14 */
    void (*reserved15)(OrvStream *s);                                     /* 15 */
    void (*reserved16)(OrvStream *s);                                     /* 16 */
    void (*reserved17)(OrvStream *s);                                     /* 17 */
    void (*reserved18)(OrvStream *s);                                     /* 18 */
    void (*reserved19)(OrvStream *s);                                     /* 19 */
    void (*read_double)(OrvStream *s, CORBA_Double *v);                   /* 20 */
    void (*write_double)(OrvStream *s, const CORBA_Double *v);            /* 21 */
    void (*read_octet)(OrvStream *s, CORBA_Octet *v);                     /* 22 */
    void (*write_octet)(OrvStream *s, const CORBA_Octet *v);              /* 23 */
    void (*read_boolean)(OrvStream *s, CORBA_Boolean *v);                 /* 24 */
    void (*write_boolean)(OrvStream *s, const CORBA_Boolean *v);          /* 25 */
    void (*read_object)(OrvStream *s, OrvObjectRef **v);                  /* 26: a new reference or null (nil) */
    void (*write_object)(OrvStream *s, OrvObjectRef *const *v);           /* 27: null writes nil */
    void (*read_octet_seq)(OrvStream *s, CORBA_Octet **buffer, CORBA_ULong *length); /* 28 */
    void (*write_octet_seq)(OrvStream *s, CORBA_Octet *const *buffer, const CORBA_ULong *length); /* 29 */
    void (*reserved30)(OrvStream *s);                                     /* 30 */
    void (*reserved31)(OrvStream *s);                                     /* 31 */
    void (*reserved32)(OrvStream *s);                                     /* 32 */
    void (*reserved33)(OrvStream *s);                                     /* 33 */
    void (*read_string)(OrvStream *s, char **text, int reserved);         /* 34 */
    void (*write_string)(OrvStream *s, char *const *text, int reserved);  /* 35: null writes "" */
} OrvStreamOps;

/* Table positions, for code that calls through the table by index. */
enum {
    ORV_OP_RELEASE = 0,
    ORV_OP_INVOKE = 1,
    ORV_OP_BEGIN_USER_EXCEPTION = 2,
    ORV_OP_END_IN_ARGS = 3,
    ORV_OP_READ_LONG = 10,
    ORV_OP_WRITE_LONG = 11,
    ORV_OP_WRITE_SEQ_COUNT = 13,
    ORV_OP_READ_BOOLEAN = 24,
    ORV_OP_WRITE_BOOLEAN = 25,
    ORV_OP_READ_OCTET_SEQ = 28,
    ORV_OP_WRITE_OCTET_SEQ = 29,
    ORV_OP_READ_STRING = 34,
    ORV_OP_WRITE_STRING = 35
};

/* The stream record: the operation table is the first word, the status the
 * fourth.  The rest belongs to the ORB. */
struct OrvStream {
    const OrvStreamOps *ops;
    void *orb_private1;
    void *orb_private2;
    CORBA_Long status;
};

/* Opens a client request of operation on the object.  On failure returns
 * null and sets *status. */
ORV_API OrvStream *new_OrvStream(CORBA_Long *status, OrvObjectRef *target, int flags,
                                 const char *operation);

/* ------------------------------------------------------------------ */
/* Skeleton registry                                                   */
/* ------------------------------------------------------------------ */

typedef struct OrvSkeletonRegistry OrvSkeletonRegistry;
/* A handler of an operation: (stream, servant).  _create gets the address
 * of the servant slot in place of the servant. */
typedef void (*OrvSkeletonHandler)(OrvStream *stream, void *servant);

typedef struct OrvSkeletonRegistryOps {
    void *reserved0;
    void *reserved1;
    void (*register_operation)(OrvSkeletonRegistry *registry, const char *operation,
                               OrvSkeletonHandler handler);
} OrvSkeletonRegistryOps;

/* The registry handed to a registrar: its first word is its operation
 * table; the third operation registers one operation. */
struct OrvSkeletonRegistry {
    const OrvSkeletonRegistryOps *ops;
};

typedef void (*OrvRegistrar)(OrvSkeletonRegistry *registry);

/* ------------------------------------------------------------------ */
/* ORB and object references                                           */
/* ------------------------------------------------------------------ */

typedef struct OrvORB OrvORB;

/* The process's ORB (one for all callers). */
ORV_API OrvORB *new_OrvORB(CORBA_Long *status, int reserved, const char *const *args);

/*
 * A reference for an in-process name.  "pseudo://cpp/<library>/<Module>/
 * <Interface>", a user's component that the host registered as
 * "pseudo://cpp/<name>", and other registered component names create a
 * fresh servant through the component's _create; a plain name that the
 * host registered resolves to its target or answers its status.  No name
 * ever loads code: a pseudo:// name with an empty, "." or ".." segment or
 * a backslash gives null with BAD_PARAM before any lookup.  Unknown names
 * give null with status OBJECT_NOT_EXIST.
 */
ORV_API OrvObjectRef *OrvORB_string_to_object(CORBA_Long *status, OrvORB *orb, const char *name);
/* A new reference to the same object when it has the repository id (its
 * own or one it inherits), else null with status 0. */
ORV_API OrvObjectRef *OrvObjectRef_narrow(CORBA_Long *status, OrvObjectRef *ref,
                                          const char *repository_id);
/* A new reference to the same object; null stays null. */
ORV_API OrvObjectRef *OrvObjectRef_dup(OrvObjectRef *ref);
/* Drops one reference; the last reference destroys the servant. */
ORV_API void delete_OrvObjectRef(OrvObjectRef *ref);
/* The repository id of the referenced object's interface. */
ORV_API const char *OrvObjectRef_repository_id(const OrvObjectRef *ref);

/* ------------------------------------------------------------------ */
/* Hash tables                                                         */
/* ------------------------------------------------------------------ */

typedef struct OrvHashKey {
    CORBA_ULong length;
    const void *data;
} OrvHashKey;

typedef struct OrvHashTable OrvHashTable;

ORV_API OrvHashTable *new_OrvHashTable(void);
ORV_API void delete_OrvHashTable(OrvHashTable *table);
/* The stored value, or null. */
ORV_API void *OrvHashTable_get(OrvHashTable *table, const OrvHashKey *key);
/* Stores value under a copy of the key's octets, replacing an earlier one;
 * 0 on success. */
ORV_API int OrvHashTable_put(OrvHashTable *table, const OrvHashKey *key, void *value);
/* Removes the key; returns the value it held, or null. */
ORV_API void *OrvHashTable_remove(OrvHashTable *table, const OrvHashKey *key);
/* A hash value of the octets, below modulus. */
ORV_API CORBA_ULong OrvHash(CORBA_ULong modulus, const void *data, CORBA_ULong length, CORBA_ULong seed);

/* ------------------------------------------------------------------ */
/* Log, library loading, Java                                          */
/* ------------------------------------------------------------------ */

/* One line of the server log (printf-style); control bytes in the
 * formatted text are escaped (OrvLog_escape) so that no caller can split
 * a line. */
ORV_API void OrvORB_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The escaped form of length bytes of text, as every log line of the
 * server writes caller text: a backslash doubled, a line feed as \n, a
 * carriage return as \r, any other byte below 0x20 and 0x7F as \xHH with
 * upper-case hex digits, every other byte as it is.  Writes at most
 * capacity bytes of it to out (no terminator; out may be null when
 * capacity is 0) and returns the length of the whole form, which is at
 * most 4 * length. */
ORV_API size_t OrvLog_escape(const char *text, size_t length, char *out, size_t capacity);

/* Loads "<base>.so" from the folder of the loading library or from the
 * folders of ORV_LIBRARY_PATH (colon-separated); a base name holding a
 * path separator is refused.  Null when not found. */
ORV_API void *OrvClient_LoadLibrary(const char *base_name);
ORV_API void *OrvClient_FuncLookup(void *library, const char *function_name);

/* The Java VM's environment; always null here (no Java VM). */
ORV_API void *OrvPseudoJava_getJNIEnv(void);

/* ------------------------------------------------------------------ */
/* Host side: what the server program and tests call                   */
/* ------------------------------------------------------------------ */

/* Registers a component under name (such as
 * "pseudo://cpp/libqelsecsrv/QelSecurity/TndCert") by running its
 * registrar.  repository_ids is null-ended, its own id first, then the
 * ids of the interfaces it inherits.  0 on success. */
ORV_API int OrvHost_registerComponent(const char *name, OrvRegistrar registrar,
                                      const char *const *repository_ids);
/* Registers a plain name: it resolves to the component target_name, or,
 * when target_name is null, answers status. */
ORV_API int OrvHost_registerName(const char *name, const char *target_name, CORBA_Long status);
/* Drops every registration and injected answer (tests). */
ORV_API void OrvHost_reset(void);

/* Makes the next `count` client requests of operation to objects of the
   component registered as component_name end with status (non-zero, such
   as ORV_TRANSIENT) without reaching the servant; count 0 withdraws it.
   0 on success. */
ORV_API int OrvHost_injectStatus(const char *component_name, const char *operation, CORBA_Long status,
                                 unsigned count);
/* How many injected answers of the pair are left. */
ORV_API unsigned OrvHost_injectedLeft(const char *component_name, const char *operation);

/* Sends every server-log line (escaped, without its line feed) to sink in
   place of the log stream; null restores the stream.  The sink runs under
   the log's lock and must not log. */
typedef void (*OrvLogSink)(const char *line, void *context);
ORV_API void OrvHost_setLogSink(OrvLogSink sink, void *context);

/* A server-side stream for operation whose in-arguments the host writes
 * first; OrvHost_dispatch then runs the operation's handler on it and
 * leaves the reply to be read.  Reads and writes go through ops. */
ORV_API OrvStream *OrvHost_newRequest(const char *operation);
/* Runs the handler of the stream's operation for the object's servant. */
ORV_API void OrvHost_dispatch(OrvStream *request, OrvObjectRef *target);

/* Type tags of stream values, for printing a reply. */
typedef enum OrvValueType {
    ORV_T_NONE = 0,
    ORV_T_SHORT, ORV_T_USHORT, ORV_T_CHAR, ORV_T_LONG, ORV_T_ULONG,
    ORV_T_DOUBLE, ORV_T_OCTET, ORV_T_BOOLEAN, ORV_T_OBJECT,
    ORV_T_OCTET_SEQ, ORV_T_STRING
} OrvValueType;

/* The type of the next value to read, ORV_T_NONE at the end. */
ORV_API OrvValueType OrvStream_peek(const OrvStream *stream);
/* How many values are left to read: the in-arguments a handler has not
   read yet, or the reply values a client has not read yet; 0 while a
   client writes.  A count read from a stream is checked against it before
   anything is allocated for the elements it announces. */
ORV_API CORBA_ULong OrvStream_remaining(const OrvStream *stream);
/* The name of the operation the stream carries. */
ORV_API const char *OrvStream_operation(const OrvStream *stream);

#ifdef __cplusplus
}
#endif

#endif /* ORV_H */
