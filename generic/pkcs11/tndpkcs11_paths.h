// The token folder, the names of the files the token keeps in it, and
// their paths.
#ifndef TNDPKCS11_PATHS_H
#define TNDPKCS11_PATHS_H

#include "pkcs11.h"

#include <cstddef>

// Path buffer of the folder rule: folder, separator, "tndcert.db", NUL.
constexpr size_t TNDCKI_TOKEN_PATH_MAX = 512;
// Longest token folder, in characters: what leaves room in a path buffer for
// the separator and "tndcert.db".
constexpr size_t TNDCKI_TOKEN_FOLDER_MAX = TNDCKI_TOKEN_PATH_MAX - 1 - 10 - 1;

// The token files, and the folder's lock (tndpkcs11_lock.h).
constexpr const char* TNDCKI_CERT_FILE_NAME = "tndcert.db";
constexpr const char* TNDCKI_KEY_FILE_NAME = "tndkey.db";
constexpr const char* TNDCKI_LOCK_FILE_NAME = "tndcert.lock";

// The temporaries of a commit (tndpkcs11_commit.h): those of a pair
// commit, and the certificate-only temporary that recovery never trusts.
constexpr const char* TNDCKI_KEY_TEMP_NAME = "tndkey.db.new";
constexpr const char* TNDCKI_CERT_TEMP_NAME = "tndcert.db.new";
constexpr const char* TNDCKI_CERT_ONLY_TEMP_NAME = "tndcert.db.tmp";
// Where each temporary is made whole, claimed and given its mode and owner,
// before it is linked to its name.
constexpr const char* TNDCKI_KEY_TEMP_CLAIM_NAME = "tndkey.db.new.claim";
constexpr const char* TNDCKI_CERT_TEMP_CLAIM_NAME = "tndcert.db.new.claim";
constexpr const char* TNDCKI_CERT_ONLY_TEMP_CLAIM_NAME = "tndcert.db.tmp.claim";

// Room for the longest folder, the separator, the longest name of a
// temporary or its claim, and the NUL.
constexpr size_t TNDCKI_FOLDER_FILE_PATH_MAX = TNDCKI_TOKEN_FOLDER_MAX + 1 + 20 + 1;

// Finds the folder of the token files and copies it, "/"-separated and
// without the file name, into `folder` (size bytes, at least
// TNDCKI_TOKEN_FOLDER_MAX + 1 to take any folder).
//   - TNDPKCS11TOKEN set and not empty: that folder as it is, which must be
//     readable; no fallback.
//   - Otherwise the product home: "<home>/Repository/Security" for the server
//     product (ORVANE), "<home>/db" for the client product
//     (ORVANE_CLIENT_ROOT); that folder must be readable.  When it holds no
//     "tndcert.db" (the file or a folder on its way does not exist), the home
//     itself, which must then be readable.
// CKR_OK; CKR_DEVICE_ERROR when the folder is not readable, there is no home
// or an unknown product, or the folder is longer than
// TNDCKI_TOKEN_FOLDER_MAX; CKR_BUFFER_TOO_SMALL when it does not fit `size`;
// CKR_ARGUMENTS_BAD for a null folder.
[[nodiscard]] CK_RV TNDCKITokenFolder(char* folder, size_t size);

// Composes "<folder>/<name>" into `path` (size bytes).  CKR_OK,
// CKR_BUFFER_TOO_SMALL, or CKR_ARGUMENTS_BAD for a null argument.
[[nodiscard]] CK_RV TNDCKITokenFilePath(const char* folder, const char* name, char* path,
                                        size_t size);

// Which of the two token files exist in a folder.
struct TNDCKITokenFiles {
    bool cert;
    bool key;
};

// Looks up both token files.  A file that does not exist is reported absent;
// one that exists but is not a regular file or cannot be read, or whose
// lookup fails otherwise, gives CKR_DEVICE_ERROR.
[[nodiscard]] CK_RV TNDCKIQueryTokenFiles(const char* folder, TNDCKITokenFiles* present);

// Every path one folder's commit and recovery touch.
struct TNDCKITokenPaths {
    const char* folder;
    char cert[TNDCKI_FOLDER_FILE_PATH_MAX];
    char key[TNDCKI_FOLDER_FILE_PATH_MAX];
    char certTemp[TNDCKI_FOLDER_FILE_PATH_MAX];
    char keyTemp[TNDCKI_FOLDER_FILE_PATH_MAX];
    char certOnlyTemp[TNDCKI_FOLDER_FILE_PATH_MAX];
    char keyTempClaim[TNDCKI_FOLDER_FILE_PATH_MAX];
    char certTempClaim[TNDCKI_FOLDER_FILE_PATH_MAX];
    char certOnlyTempClaim[TNDCKI_FOLDER_FILE_PATH_MAX];

    // Composes them for `tokenFolder`, which must outlive them; false when
    // the folder is longer than TNDCKI_TOKEN_FOLDER_MAX.
    [[nodiscard]] bool init(const char* tokenFolder);
};

#endif // TNDPKCS11_PATHS_H
