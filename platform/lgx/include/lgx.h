/*
 * liborvlgx: the localisation layer's C interface.
 *
 * Environment lookup, the product selection and its home folder, and the
 * token files' I/O over stdio.  Paths are taken as given; folders are
 * separated by "/".
 */
#ifndef LGX_H
#define LGX_H

#include <stddef.h>

#if defined(__GNUC__)
#define LGX_API __attribute__((visibility("default")))
#else
#define LGX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Longest product variable or product name that lgx_set_productenvvars
   accepts. */
#define LGX_MAX_PRODUCT_NAME 255

/* Open modes of lgx_iocsfopen. */
#define LGX_IOCSF_READ 2  /* binary reading from the start */
#define LGX_IOCSF_WRITE 4 /* binary writing: a missing file is created with
                             mode 0600, an existing one is truncated */

/* An open token file. */
typedef struct lgx_file lgx_file;

/* Copies the value of environment variable `name` into `buffer` (size bytes)
   as a NUL-terminated string and answers its length (0 for an empty value).
   Answers -1 when the variable is not set or an argument is null or 0, and
   -2 when the value and its NUL do not fit; then the buffer holds "" (when
   size is at least 1). */
LGX_API int lgxgetenv(char* buffer, size_t size, const char* name);

/* Name of the product-root environment variable selected for the process,
   such as "ORVANE" or "ORVANE_CLIENT_ROOT"; "" while none is selected.
   Never null; the text stays valid for the life of the process. */
LGX_API const char* lgx_get_productname_envvar(void);

/* Selects the product: `envvar` names the environment variable that holds
   its home folder, `product` is the product's name.  Both are copied.
   Answers 0, or -1 when either is null, empty or longer than
   LGX_MAX_PRODUCT_NAME (the selection then stays as it was). */
LGX_API int lgx_set_productenvvars(const char* envvar, const char* product);

/* Copies the selected product's home folder, the value of the variable that
   lgx_get_productname_envvar names, into `buffer` as for lgxgetenv and
   answers its length.  Answers below 1 when no product is selected, its
   variable is unset or empty, or the value does not fit. */
LGX_API int lgx_home(char* buffer, size_t size);

/* Opens `path` in mode LGX_IOCSF_READ or LGX_IOCSF_WRITE.  Answers the file,
   or null when it cannot be opened or the mode is neither. */
LGX_API lgx_file* lgx_iocsfopen(const char* path, int mode);

/* Opens a file on a duplicate of descriptor `fd`, which stays the caller's
   and open when the file is closed; the duplicate shares fd's offset and
   locks, and is not inherited by programs the process runs.  Mode
   LGX_IOCSF_READ, or LGX_IOCSF_WRITE for a descriptor open for writing:
   then nothing is created or truncated.  Answers the file, or null when fd
   cannot be duplicated or the mode is neither. */
LGX_API lgx_file* lgx_iocsfdopen(int fd, int mode);

/* The descriptor that `file` reads and writes through (it stays the
   file's), or -1 for a null file. */
LGX_API int lgx_iocsffileno(lgx_file* file);

/* Reads up to item_count items of item_size bytes.  Answers the number of
   whole items read: below 1 at the end of the file, on a read error, for an
   item size or count of 0 and for a count above INT_MAX. */
LGX_API int lgx_iocsfread(void* buffer, size_t item_size, size_t item_count,
                          lgx_file* file);

/* Writes item_count items of item_size bytes.  Answers the number of whole
   items written, below 1 on failure.  The bytes may sit in the file's buffer
   until lgx_iocsfsync or lgx_iocsfclose. */
LGX_API int lgx_iocsfwrite(const void* buffer, size_t item_size,
                           size_t item_count, lgx_file* file);

/* Flushes the file's buffer and waits until its contents are on the disk.
   Answers 0, or -1 when the flush or the sync fails or file is null. */
LGX_API int lgx_iocsfsync(lgx_file* file);

/* Closes the file.  Answers 0, or -1 when file is null or a buffered write
   fails; the file is released in either case. */
LGX_API int lgx_iocsfclose(lgx_file* file);

/* Renames `from` to `to` in one step, replacing an existing `to`.  Both must
   lie on one file system.  Answers 0 or -1. */
LGX_API int lgx_rename(const char* from, const char* to);

/* Waits until the entries of folder `folder` (created, renamed, removed
   files) are on the disk.  Answers 0 or -1. */
LGX_API int lgx_syncdir(const char* folder);

#ifdef __cplusplus
}
#endif

#endif /* LGX_H */
