/*
 * liborvrlx: the Rylex security layer's C interface, over OpenSSL 3 libssl.
 *
 * Contexts, profiles, sessions and credentials are 32-bit handles into the
 * layer's own tables; 0 is never a handle.  A handle that is not in its
 * table, or names an object of another kind, is refused.  Behind a profile
 * stands an SSL_CTX, behind a session an SSL; the session's bytes travel
 * through the transport upcalls.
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
    RLX_ERR_REFERENCES = 11,      /* a context cannot take one more reference */
    RLX_ERR_WRITE_ONLY = 12,      /* a read of a property that can only be written (secrets) */
    RLX_ERR_PROFILE_NAME = 13,    /* rlx_profile_alloc of a name that is no predefined profile */
    RLX_ERR_STATE = 14,           /* a session call in the wrong state (read before connect,
                                     connect twice, a property that can only be set before) */
    RLX_ERR_NO_HOST = 15,         /* connect without the peer host (RLX_SESS_PEER_HOST) */
    RLX_ERR_NO_TRANSPORT = 16,    /* connect without read and write upcalls */
    RLX_ERR_VERIFY = 0x2d,        /* the peer's certificate chain was not accepted; proterr
                                     says why (RLX_PROTERR_*), oserr is OpenSSL's X509_V_ERR_*
                                     value */
    RLX_ERR_HANDSHAKE = 0x2e,     /* the SSL protocol failed otherwise; oserr is OpenSSL's
                                     error code, its text is the session's error text */
    RLX_ERR_TRANSPORT = 0x2f,     /* a transport upcall failed */
    RLX_ERR_CLOSED = 0x30,        /* the peer ended the SSL session */
    RLX_ERR_CREDENTIAL = 0x31,    /* no usable client credential: no module, no label, no key or
                                     certificate under it, or the token refused the login */
    RLX_ERR_LOGIN_ABORTED = 0x32  /* the login upcall answered that the user aborted (-5) */
};

/* Values of proterr with RLX_ERR_VERIFY. */
enum {
    RLX_PROTERR_UNTRUSTED_ROOT = 0x10,   /* the chain ends in a self-signed root that is not trusted */
    RLX_PROTERR_ISSUER_UNKNOWN = 0x11,   /* the chain is incomplete: an issuer is missing */
    RLX_PROTERR_EXPIRED = 0x15,          /* a certificate has expired */
    RLX_PROTERR_NOT_YET_VALID = 0x19,    /* a certificate is not yet valid */
    RLX_PROTERR_BAD_SIGNATURE = 0x1a,    /* a signature does not verify */
    RLX_PROTERR_NAME_MISMATCH = 0x1b,    /* the peer's certificate does not name the host */
    RLX_PROTERR_OTHER = 0x1f             /* any other verification failure */
};

/* drverr of rlx_cred_props when the caller's array is too small. */
#define RLX_DRVERR_TOO_SMALL 10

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

/* Context properties that can only be written:
 *   RLX_PROP_TRACE_FILE: a text, the trace file (opened for appending when
 *     the flags are not 0; the layer writes one line per handshake result).
 *   RLX_PROP_TRACE_FLAGS: int32_t (length 4); 0 switches the trace off. */
#define RLX_PROP_TRACE_FILE 0x1c
#define RLX_PROP_TRACE_FLAGS 0x1d

/* ---- The PKCS#11 token -----------------------------------------------------
 *
 * The layer reaches a PKCS#11 module through the module's function list,
 * which the host registers under the module's name: the library registers
 * its software token as "tndpkcs11" once, when it starts the layer.  The
 * list is a CK_FUNCTION_LIST_PTR (PKCS#11 v2), kept for the process; the
 * module is initialised by its owner, and a C_Initialize that finds it
 * initialised is fine.  A profile names its module with RLX_PROF_PKCS11_MODULE.
 *
 * Anchors.  The peer's chain is verified against the CA certificates of
 * the module's token that the token's trust list marks trusted: the private
 * data object of application "Tandor Rylex", whose value is a 6-octet
 * header (its last four octets the entry count, big-endian) and then one
 * 21-octet entry per CA (the SHA-1 of the CA's DER SubjectPublicKeyInfo,
 * then its trust octet, 1 trusted).  They are read from the token at every
 * handshake, so a change of the token counts from the next handshake on.
 * The trust list is private: it is read while the token is logged in (by
 * whoever logged in) or with the profile's PIN (RLX_PROF_AUTHENT_DATA), the
 * layer logging out again after it; without either there are no anchors
 * and every chain goes to the trust upcall.
 *
 * Client credentials.  When the server asks for a client certificate, the
 * layer takes the module of the profile (asking the credential upcall for
 * RLX_PROF_PKCS11_MODULE, with the registered names as candidates, when the
 * profile has none), logs in as the normal user, unless the token is logged
 * in already, with the profile's PIN or, without one, the PIN the login
 * upcall gives, and takes the certificate
 * and the private key that carry the profile's label
 * (RLX_PROF_KEY_CONT_NAME; without one the credential upcall chooses among
 * the labels of the token's certificates that have a private key, the
 * first being taken without an upcall).  The key signs through C_Sign with
 * CKM_RSA_PKCS; the layer logs out again after the handshake when it
 * logged in.  The PIN is wiped after the login.
 *
 * Versions and levels.  "tndpks_domestic": TLS 1.2 and 1.3, AEAD suites
 * first; "tndpks_intl": TLS 1.2 and 1.3 with AES-128 suites only;
 * "tndpks_none": TLS 1.2 NULL suites, integrity without encryption.  The
 * token signs only PKCS#1 v1.5 and TLS 1.3 needs RSA-PSS, so a session
 * whose profile names a key label caps at TLS 1.2 and signs with RSA
 * PKCS#1 v1.5 signature algorithms only; a TLS 1.3 server that asks for a
 * certificate gets none.  Profiles run at OpenSSL security level 1;
 * "tndpks_none", and a session whose token key is below 2048 bits or whose
 * certificate is signed with MD5 or SHA-1, at level 0.
 *
 * Peer host.  A session connects only with the peer's host set
 * (RLX_SESS_PEER_HOST): a host name is sent as SNI and checked against the
 * peer certificate's names (RFC 6125: DNS names, wildcards only as the
 * whole left-most label, the subject's common name only when the
 * certificate has no DNS name); an IPv4 or IPv6 address is checked against
 * the certificate's IP addresses and not sent as SNI.  The name is checked
 * at every full handshake, whether or not the chain verifies.  A mismatch
 * is a verification failure (RLX_PROTERR_NAME_MISMATCH); it is the reason
 * reported also when the chain fails otherwise.
 *
 * Session resumption.  RLX_SESS_SESSION_ID read after the handshake gives
 * an opaque token of 8 octets at once.  It stands for the SSL session that
 * the handshake made: under TLS 1.2 at once, under TLS 1.3 the newest
 * ticket, bound to the token when a later read brings it.  Written before
 * the next session's connect, a token bound to a session of the same
 * context and host resumes it; a token that is not bound (yet), unknown or
 * for another host resumes nothing.  A session that resumed with a token
 * gives that same token, which from then on stands for the newest session
 * (ticket) the resumed connection brings, so that one token resumes again
 * and again.  A context keeps at most
 * RLX_MAX_SESSION_TOKENS tokens, the oldest going first. */
#define RLX_MAX_SESSION_TOKENS 1024
#define RLX_SESSION_TOKEN_LENGTH 8

/* Registers (or replaces) the function list of a PKCS#11 module under name
   (at most 255 octets).  Host side: the library calls it when it starts the
   layer. */
RLX_API int rlx_register_pkcs11_module(const char *name, const void *function_list, RLX_ERROR *error);

/* ---- Profiles ---------------------------------------------------------------------
 *
 * A profile is made from a predefined profile's name, with one reference
 * for the caller; a session that uses it holds one more.  The last
 * reference ends it.  Property values: a text is passed with its length
 * (or RLX_LENGTH_NUL_TERMINATED), holds no NUL and at most
 * RLX_MAX_TEXT_LENGTH octets; a text is read into a buffer of at most
 * length octets, without a NUL, *out_length its length (RLX_ERR_VALUE_LENGTH
 * with the needed length when it does not fit).  A number has length 4; an
 * upcall the size of a pointer. */
#define RLX_MAX_TEXT_LENGTH 1024

typedef uint32_t RLX_PROFILE;
typedef uint32_t RLX_SESSION;
typedef uint32_t RLX_CREDENTIAL;

/* A PIN buffer of the login upcall: length holds the capacity on the way
   in and the PIN's length on the way out. */
typedef struct RLX_PIN_BUFFER {
    uint32_t length;
    unsigned char *data;
} RLX_PIN_BUFFER;

/* The login upcall (RLX_PROF_LOGIN_UPCALL): the PIN of the token named
   token_name for the session whose user data is given; 1 with the PIN in
   the buffer, 0 for none, -5 when the user aborted. */
typedef int (*RLX_LOGIN_UPCALL)(void *opaque, const char *token_name, void *user_data, RLX_PIN_BUFFER *pin);

/* The credential upcall (RLX_SESS_CRED_UPCALL): asked for the value of
   profile property id (RLX_PROF_PKCS11_MODULE or RLX_PROF_KEY_CONT_NAME)
   with the candidates; it sets the property on the session's profile and
   answers 1, or answers 0. */
typedef int (*RLX_CRED_UPCALL)(void *opaque, void *user_data, uint32_t id, uint32_t peer_count,
                               const RLX_BUFFER *peer_chain, const char *const *candidates,
                               uint32_t candidate_count, const RLX_ERROR *error);

/* The component upcall (RLX_SESS_COMP_UPCALL): kept, never called. */
typedef void (*RLX_COMP_UPCALL)(void *a, void *b, void *c, void *d);

/* Profile properties. */
#define RLX_PROF_CRED_USAGE 0x0f          /* int32_t, read and write */
#define RLX_PROF_AUTHENT_DATA 0x12        /* text, the PIN; write only */
#define RLX_PROF_SESSION_CACHE_SIZE 0x2d  /* int32_t above 0, read and write */
#define RLX_PROF_KEY_CONT_NAME 0x31       /* text, the label of the own key and certificate */
#define RLX_PROF_LOGIN_UPCALL 0x46        /* RLX_LOGIN_UPCALL, write only */
#define RLX_PROF_PKCS11_MODULE 0x47       /* text, a registered module's name */
#define RLX_PROF_USE_ENTRUST_ID 0x51      /* int32_t; kept, no Entrust identity is ever offered */
#define RLX_PROF_ENTRUST_INI_FILE 0x52    /* text, kept */
#define RLX_PROF_ENTRUST_USER_PROFILE 0x53 /* text, kept */
#define RLX_PROF_ENTRUST_PASSWORD 0x54    /* text, kept; write only */

/* A new profile from a predefined profile's name (name_length octets, or
   RLX_LENGTH_NUL_TERMINATED). */
RLX_API int rlx_profile_alloc(RLX_CTX context, const char *name, uint32_t name_length, RLX_PROFILE *profile,
                              RLX_ERROR *error);
/* Reads or writes a profile property; the form of rlx_property. */
RLX_API int rlx_profile_props(RLX_PROFILE profile, uint32_t mode, uint32_t id, void *value, uint32_t length,
                              uint32_t *out_length, RLX_ERROR *error);
/* Adds a reference to a profile; gives one back. */
RLX_API int rlx_profile_use(RLX_PROFILE profile, RLX_ERROR *error);
RLX_API int rlx_profile_drop(RLX_PROFILE profile, RLX_ERROR *error);

/* ---- Sessions ---------------------------------------------------------------------- */

/* Session states (RLX_SESS_STATE). */
enum { RLX_STATE_NEW = 0, RLX_STATE_FAILED = 4, RLX_STATE_DATATRANSFER = 5, RLX_STATE_CLOSED = 6 };

/* Session properties.  Upcalls and the user data take the size of a
   pointer, numbers and handles 4 octets. */
#define RLX_SESS_SERVICES 0x06         /* int32_t, read: bit 0 set when a client certificate was sent */
#define RLX_SESS_OWN_CRED 0x09         /* RLX_CREDENTIAL, read: the own chain, 0 without one */
#define RLX_SESS_SYNC 0x0c             /* int32_t, 1 (blocking calls; the only mode) */
#define RLX_SESS_PEER_CRED 0x15        /* RLX_CREDENTIAL, read: the peer's chain */
#define RLX_SESS_SESSION_ID 0x16       /* octets: read the session's token (8 octets) after the
                                          handshake; write 1 to 8 octets before it */
#define RLX_SESS_OLD_SESSION 0x18      /* int32_t, read: 1 when the handshake resumed a session */
#define RLX_SESS_CIPHERSUITE 0x1a      /* uint32_t, read: the suite's two-octet code */
#define RLX_SESS_USER_DATA 0x1e        /* void *, handed to every upcall of the session */
#define RLX_SESS_READ_UPCALL 0x22      /* RLX_READ_UPCALL; the start table's when not set */
#define RLX_SESS_WRITE_UPCALL 0x23     /* RLX_WRITE_UPCALL; the start table's when not set */
#define RLX_SESS_COMP_UPCALL 0x24      /* RLX_COMP_UPCALL */
#define RLX_SESS_STATE 0x25            /* int32_t, read: RLX_STATE_* */
#define RLX_SESS_SHARE_COUNT 0x29      /* int32_t, kept */
#define RLX_SESS_LINGER_TIME 0x2a      /* int32_t, kept */
#define RLX_SESS_TRUST_UPCALL 0x37     /* RLX_TRUST_UPCALL; the start table's when not set */
#define RLX_SESS_PROFILE 0x3d          /* RLX_PROFILE, write before connect; the session holds a
                                          reference */
#define RLX_SESS_CRED_UPCALL 0x4a      /* RLX_CRED_UPCALL */
#define RLX_SESS_PEER_HOST 0x60        /* text: the peer's host name or address, before connect */

/* The credential property: the certificate chain, own certificate first,
   as RLX_BUFFER entries pointing into the layer's memory (valid while the
   session lives).  size and *size_needed count entries, not octets. */
#define RLX_CRED_CHAIN 0x38

/* The trust upcall runs when the peer's chain does not verify or its
   certificate does not name the host, with the chain as far as it was
   built, the root end first, and the error record (RLX_ERR_VERIFY and the
   reason); 1 accepts the chain. */

/* A new session of the context.  Upcalls run on the caller's thread
   inside rlx_sess_connect, rlx_sess_read and rlx_sess_write. */
RLX_API int rlx_sess_alloc(RLX_CTX context, RLX_SESSION *session, RLX_ERROR *error);
RLX_API int rlx_sess_props(RLX_SESSION session, uint32_t mode, uint32_t id, void *value, uint32_t length,
                           uint32_t *out_length, RLX_ERROR *error);
/* Runs the client handshake; *state receives the session's state, also on
   failure. */
RLX_API int rlx_sess_connect(RLX_SESSION session, int32_t *state, RLX_ERROR *error);
/* Reads at least minimum and at most maximum octets into *buffer; *count
   gets the octets read (also on failure), *more 1 when more is buffered. */
RLX_API int rlx_sess_read(RLX_SESSION session, uint32_t reserved, unsigned char **buffer, uint32_t maximum,
                          uint32_t minimum, uint32_t *count, int32_t *more, uint32_t sync, RLX_ERROR *error);
/* Writes all length octets. */
RLX_API int rlx_sess_write(RLX_SESSION session, uint32_t reserved, const unsigned char *buffer, uint32_t length,
                           uint32_t out_of_band, uint32_t sync, RLX_ERROR *error);
/* Sends the close alert when the handshake was done, then ends the session
   (its credentials with it) and gives back its profile reference. */
RLX_API int rlx_sess_close(RLX_SESSION session, uint32_t reserved1, uint32_t reserved2, RLX_ERROR *error);

/* Reads a credential property (mode RLX_MODE_GET, RLX_CRED_CHAIN); an array
   smaller than the chain fails with drverr RLX_DRVERR_TOO_SMALL and the
   entry count in *size_needed. */
RLX_API int rlx_cred_props(RLX_CREDENTIAL credential, uint32_t mode, uint32_t id, RLX_BUFFER *array,
                           uint32_t size, uint32_t *size_needed, RLX_ERROR *error);

/* ---- Texts -------------------------------------------------------------------- */

/* A new text for an error record, or, when record->rlxerr is the desc_id
   of a predefined profile, that profile's description (the other words of
   the record are then not looked at).  session and profile (each 0 or a
   live handle) add the text of the session's or profile's last SSL failure
   to the record's text.  Fails for a record the layer has no text for and
   for a handle that is not live.  Give the text back with
   rlx_free_comp_str. */
RLX_API int rlx_get_comp_str(RLX_CTX context, RLX_SESSION session, RLX_PROFILE profile, const RLX_ERROR *record,
                             char **text);

/* Gives back a text of rlx_get_comp_str; null is accepted.  A pointer the
   layer did not hand out is refused and left alone. */
RLX_API int rlx_free_comp_str(RLX_CTX context, uint32_t session, uint32_t profile, char *text);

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
