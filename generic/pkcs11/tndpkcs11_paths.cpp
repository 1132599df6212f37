// The token folder rule and the paths of the files in the folder (see the
// header).
#include "tndpkcs11_paths.h"

#include "lgx.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kTokenFolderVariable = "TNDPKCS11TOKEN";
constexpr const char* kServerProductVariable = "ORVANE";
constexpr const char* kClientProductVariable = "ORVANE_CLIENT_ROOT";
constexpr const char* kServerTokenSubfolder = "Repository/Security";
constexpr const char* kClientTokenSubfolder = "db";
// lgx_home's buffer: the product home is at most 254 characters.
constexpr size_t kHomeBufferSize = 255;

// "<folder>/<name>" (no second separator when the folder ends in one); false
// when it does not fit.
bool joinPath(char* out, size_t size, const char* folder, const char* name)
{
    size_t folderLen = std::strlen(folder);
    const char* separator = (folderLen > 0 && folder[folderLen - 1] == '/') ? "" : "/";
    int written = std::snprintf(out, size, "%s%s%s", folder, separator, name);
    return written >= 0 && static_cast<size_t>(written) < size;
}

// The folder, with its trailing separator, allows reading.
bool folderReadable(const char* folder)
{
    char withSeparator[TNDCKI_FOLDER_FILE_PATH_MAX];
    if (!joinPath(withSeparator, sizeof withSeparator, folder, ""))
        return false;
    return ::access(withSeparator, R_OK) == 0;
}

CK_RV copyOut(char* out, size_t size, const char* value)
{
    size_t len = std::strlen(value);
    if (len > TNDCKI_TOKEN_FOLDER_MAX)
        return CKR_DEVICE_ERROR;
    if (len >= size)
        return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out, value, len + 1);
    return CKR_OK;
}

// A token file that exists must be a readable regular file.
CK_RV queryTokenFile(const char* path, bool* exists)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *exists = false;
            return CKR_OK;
        }
        return CKR_DEVICE_ERROR;
    }
    if (!S_ISREG(st.st_mode) || ::access(path, R_OK) != 0)
        return CKR_DEVICE_ERROR;
    *exists = true;
    return CKR_OK;
}

} // namespace

bool TNDCKITokenPaths::init(const char* tokenFolder)
{
    folder = tokenFolder;
    return std::strlen(tokenFolder) <= TNDCKI_TOKEN_FOLDER_MAX &&
           joinPath(cert, sizeof cert, tokenFolder, TNDCKI_CERT_FILE_NAME) &&
           joinPath(key, sizeof key, tokenFolder, TNDCKI_KEY_FILE_NAME) &&
           joinPath(certTemp, sizeof certTemp, tokenFolder, TNDCKI_CERT_TEMP_NAME) &&
           joinPath(keyTemp, sizeof keyTemp, tokenFolder, TNDCKI_KEY_TEMP_NAME) &&
           joinPath(certOnlyTemp, sizeof certOnlyTemp, tokenFolder, TNDCKI_CERT_ONLY_TEMP_NAME) &&
           joinPath(keyTempClaim, sizeof keyTempClaim, tokenFolder, TNDCKI_KEY_TEMP_CLAIM_NAME) &&
           joinPath(certTempClaim, sizeof certTempClaim, tokenFolder,
                    TNDCKI_CERT_TEMP_CLAIM_NAME) &&
           joinPath(certOnlyTempClaim, sizeof certOnlyTempClaim, tokenFolder,
                    TNDCKI_CERT_ONLY_TEMP_CLAIM_NAME);
}

CK_RV TNDCKITokenFolder(char* folder, size_t size)
{
    if (folder == nullptr)
        return CKR_ARGUMENTS_BAD;

    const char* productVariable = lgx_get_productname_envvar();

    // A folder named by the variable is used as it is, with no fallback.
    char value[TNDCKI_TOKEN_PATH_MAX];
    int len = lgxgetenv(value, sizeof value, kTokenFolderVariable);
    if (len == -2) // set, but longer than any path buffer
        return CKR_DEVICE_ERROR;
    if (len >= 1) {
        if (static_cast<size_t>(len) > TNDCKI_TOKEN_FOLDER_MAX || !folderReadable(value))
            return CKR_DEVICE_ERROR;
        return copyOut(folder, size, value);
    }

    char home[kHomeBufferSize];
    if (lgx_home(home, sizeof home) < 1)
        return CKR_DEVICE_ERROR;
    const char* subfolder;
    if (std::strcmp(productVariable, kServerProductVariable) == 0)
        subfolder = kServerTokenSubfolder;
    else if (std::strcmp(productVariable, kClientProductVariable) == 0)
        subfolder = kClientTokenSubfolder;
    else
        return CKR_DEVICE_ERROR;

    char productFolder[TNDCKI_FOLDER_FILE_PATH_MAX];
    char certPath[TNDCKI_FOLDER_FILE_PATH_MAX];
    if (!joinPath(productFolder, sizeof productFolder, home, subfolder) ||
        !joinPath(certPath, sizeof certPath, productFolder, TNDCKI_CERT_FILE_NAME))
        return CKR_DEVICE_ERROR;
    if (!folderReadable(productFolder))
        return CKR_DEVICE_ERROR;
    // Without a certificate file there, the token lives in the home itself;
    // any other refusal (no permission) keeps the product folder.
    if (::access(certPath, R_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (!folderReadable(home))
            return CKR_DEVICE_ERROR;
        return copyOut(folder, size, home);
    }
    return copyOut(folder, size, productFolder);
}

CK_RV TNDCKITokenFilePath(const char* folder, const char* name, char* path, size_t size)
{
    if (folder == nullptr || name == nullptr || path == nullptr)
        return CKR_ARGUMENTS_BAD;
    return joinPath(path, size, folder, name) ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV TNDCKIQueryTokenFiles(const char* folder, TNDCKITokenFiles* present)
{
    if (folder == nullptr || present == nullptr)
        return CKR_ARGUMENTS_BAD;
    TNDCKITokenPaths paths;
    if (!paths.init(folder))
        return CKR_DEVICE_ERROR;
    TNDCKITokenFiles found{};
    CK_RV rv = queryTokenFile(paths.cert, &found.cert);
    if (rv == CKR_OK)
        rv = queryTokenFile(paths.key, &found.key);
    if (rv != CKR_OK)
        return rv;
    *present = found;
    return CKR_OK;
}

