/*
 * Token state and PIN protection: load, save, login, logout, token and PIN
 * initialisation, PIN change, and the PIN crypto over the toolkit.
 */
#include "tndpkcs11_state.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <openssl/crypto.h>

#include "cryptokit.h"
#include "lgx.h"
#include "tndpkcs11_anchors.h"
#include "tndpkcs11_commit.h"
#include "tndpkcs11_files.h"
#include "tndpkcs11_lock.h"
#include "tndpkcs11_log.h"
#include "tndpkcs11_paths.h"
#include "tndpkcs11_protect.h"
#include "tndpkcs11_recovery.h"
#include "tndpkcs11_steps.h"

static_assert(sizeof(TNDCKI_KEYHEADER) == TNDCKI_KEY_HEADER_FIXED_LEN,
              "the SO check digest covers the key header's 42 bytes as laid out");

const CK_BYTE TNDCKIFirstUseLabel[TNDCKI_LABEL_LEN] = {
    'T', 'A', 'N', 'D', 'O', 'R', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

namespace {

/* Appended to every PIN and to the data of both check digests. Changing it
 * makes every existing token unreadable. */
const CK_BYTE kTokenConstant[TNDCKI_TOKEN_CONSTANT_LEN] = {
    0x51, 0x65, 0x6C, 0x54, 0x6F, 0x6B, 0x65, 0x6E, 0x2D, 0x63, 0x6F, 0x6E, 0x73, 0x74, 0x2D, 0x31};

/* First-use PINs when their settings are not set. */
constexpr char kDefaultSOPin[] = "tandor-so-pin-16";
constexpr char kDefaultUserPin[] = "tandor";
static_assert(sizeof kDefaultSOPin - 1 == TNDCKI_DEFAULT_SO_PIN_LEN, "SO PIN setting form");
static_assert(sizeof kDefaultUserPin - 1 == TNDCKI_DEFAULT_USER_PIN_LEN, "user PIN setting form");

/* lgxgetenv's buffer, as the folder rule uses. */
constexpr size_t kSettingBufferSize = 512;
/* How often a load reads the files again when a live commit moves on the
 * temporary it read as recovery will leave it. */
constexpr int kMaxLoadLooks = 64;

std::atomic<uint64_t> lastTokenVersion{0};

uint64_t nextTokenVersion() { return ++lastTokenVersion; }

/* Remembers where the token's files are. The folder fits: the folder rule
 * and the paths of the commit allow no longer one. */
void setFolder(TNDCKIToken *token, const char *folder) {
  if (token->folder == folder) return;
  const size_t len = std::strlen(folder);
  if (len >= sizeof token->folder) return;
  std::memcpy(token->folder, folder, len + 1);
}

struct AlgorithmDeleter {
  void operator()(B_AlgorithmObject *obj) const { B_DestroyAlgorithmObject(&obj); }
};
using AlgorithmPtr = std::unique_ptr<B_AlgorithmObject, AlgorithmDeleter>;
struct KeyDeleter {
  void operator()(B_KeyObject *key) const { B_DestroyKeyObject(&key); }
};
using KeyPtr = std::unique_ptr<B_KeyObject, KeyDeleter>;

/* A byte string from the token's allocator that is wiped and released when
 * it goes out of scope unless taken. */
struct SecretBytes {
  CK_BYTE *data = nullptr;
  CK_ULONG len = 0;
  SecretBytes() = default;
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  ~SecretBytes() { reset(); }
  void reset() {
    TNDCKIWipeAndFree(data, len);
    data = nullptr;
    len = 0;
  }
  /* Hands the bytes over as a token byte string. */
  TNDCKI_BYTES take() {
    TNDCKI_BYTES out{data, static_cast<uint32_t>(len)};
    data = nullptr;
    len = 0;
    return out;
  }
};

AlgorithmPtr newAlgorithm(B_ALG_INFO_TYPE selector, const void *params) {
  B_ALGORITHM_OBJ raw = nullptr;
  if (B_CreateAlgorithmObject(&raw) != 0) return nullptr;
  AlgorithmPtr alg(raw);
  if (B_SetAlgorithmInfo(raw, selector, params) != 0) return nullptr;
  return alg;
}

struct DigestInput {
  const CK_BYTE *data;
  CK_ULONG len;
};

/* Digest of the parts one after the other; an empty part is left out. */
bool digestParts(B_ALG_INFO_TYPE selector, const B_ALGORITHM_METHOD *method,
                 const DigestInput *parts, size_t count, CK_BYTE *out, unsigned int outLen) {
  const B_ALGORITHM_METHOD *const methods[] = {method, nullptr};
  AlgorithmPtr alg = newAlgorithm(selector, nullptr);
  if (!alg || B_DigestInit(alg.get(), nullptr, methods, nullptr) != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!parts[i].data || parts[i].len == 0) continue;
    if (parts[i].len > UINT_MAX ||
        B_DigestUpdate(alg.get(), parts[i].data, static_cast<unsigned int>(parts[i].len),
                       nullptr) != 0)
      return false;
  }
  unsigned int written = 0;
  return B_DigestFinal(alg.get(), out, &written, outLen, nullptr) == 0 && written == outLen;
}

/* Enc or Dec of pbeWithSHA1AndDES-CBC under the token's salt. */
CK_RV pbeCipher(const TNDCKIToken *token, bool encrypt, const CK_BYTE *in, CK_ULONG inLen,
                const CK_BYTE *key, CK_ULONG keyLen, CK_BYTE **out, CK_ULONG *outLen) {
  if (!token || !out || !outLen) return CKR_FUNCTION_FAILED;
  *out = nullptr;
  *outLen = 0;
  if (!in || inLen == 0) return CKR_OK;
  if (!key || keyLen == 0 || inLen > UINT_MAX - 8) return CKR_FUNCTION_FAILED;

  SecretBytes buffer;
  buffer.len = inLen + 8;
  buffer.data = static_cast<CK_BYTE *>(TNDCKIMalloc(buffer.len));
  if (!buffer.data) return CKR_HOST_MEMORY;

  CK_BYTE salt[TNDCKI_SALT_LEN];
  std::memcpy(salt, token->keyHeader.salt, sizeof salt);
  B_PBE_PARAMS params{salt, TNDCKI_PBE_ITERATIONS};
  AlgorithmPtr alg = newAlgorithm(AlgInfoPBESHA1DESCBC, &params);
  if (!alg) return CKR_FUNCTION_FAILED;

  B_KEY_OBJ rawKey = nullptr;
  if (B_CreateKeyObject(&rawKey) != 0) return CKR_FUNCTION_FAILED;
  KeyPtr password(rawKey);
  ITEM item{const_cast<CK_BYTE *>(key), static_cast<unsigned int>(keyLen)};
  if (B_SetKeyInfo(rawKey, KeyInfoItem, &item) != 0) return CKR_FUNCTION_FAILED;

  static const B_ALGORITHM_METHOD *const kEncryptMethods[] = {&MethodDESCBCEncrypt, nullptr};
  static const B_ALGORITHM_METHOD *const kDecryptMethods[] = {&MethodDESCBCDecrypt, nullptr};
  unsigned int produced = 0;
  const int status = TNDCKIRunCipher(encrypt ? TNDCKIEncryptCalls : TNDCKIDecryptCalls,
                                     alg.get(), rawKey, encrypt ? kEncryptMethods : kDecryptMethods,
                                     in, inLen, buffer.data,
                                     static_cast<unsigned int>(buffer.len), &produced);
  if (status != 0) return CKR_FUNCTION_FAILED;
  *out = buffer.data;
  *outLen = produced;
  buffer.data = nullptr;
  buffer.len = 0;
  return CKR_OK;
}

const CK_BYTE *keyHeaderBytes(const TNDCKIToken *token) {
  return reinterpret_cast<const CK_BYTE *>(&token->keyHeader);
}

bool userLoggedIn(const TNDCKIToken *token) {
  return token->loggedin && token->userType == CKU_USER;
}

bool holdsObjects(const TNDCKIToken *token) {
  return token->x509certcount || token->rsapublickeycount || token->dataobjectcount ||
         token->rsaprivatekeycount;
}

void setSessionStates(TNDCKISession **sessions, CK_ULONG count, CK_STATE rw, CK_STATE ro,
                      bool changeReadOnly) {
  for (CK_ULONG i = 0; sessions && i < count; ++i) {
    TNDCKISession *session = sessions[i];
    if (!session) continue;
    if (session->info.flags & CKF_RW_SESSION)
      session->info.state = rw;
    else if (changeReadOnly)
      session->info.state = ro;
  }
}

/* Drops the login: PIN keys and private objects go, sessions become
 * public. */
void dropLogin(TNDCKIToken *token, TNDCKISession **sessions, CK_ULONG count) {
  TNDCKIFreePrivateObjects(token);
  TNDCKIReleaseBytes(&token->userPinKey, true);
  TNDCKIReleaseBytes(&token->soPinKey, true);
  token->loggedin = 0;
  setSessionStates(sessions, count, CKS_RW_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION, true);
}

/* Derives a PIN key into a secret holder. */
CK_RV deriveInto(const TNDCKIToken *token, const CK_UTF8CHAR *pin, CK_ULONG pinLen,
                 SecretBytes *key) {
  key->reset();
  return TNDCKIDerivePINKey(token, pin, pinLen, &key->data, &key->len);
}

bool sameKey(const TNDCKI_BYTES &held, const SecretBytes &candidate) {
  return held.data && held.len == candidate.len &&
         CRYPTO_memcmp(held.data, candidate.data, held.len) == 0;
}

/* Makes the causes found now in the folder the token's, beside those only
 * its files can lift. */
void noteWriteProtection(TNDCKIToken *token, const char *folder,
                         TNDCKIWriteCauses kept = 0) {
  token->writeCheckedNs = TNDCKIMonotonicNs();
  TNDCKISetWriteCauses(token, TNDCKIFindWriteCauses(folder) | kept);
}

/* Reads one of the two files of the folder into the token. For the key
 * file, *hasHeader tells whether it has a key header (which names its
 * token). */
CK_RV readTokenFile(TNDCKIToken *token, const char *folder, const char *name, bool keyFile,
                    bool *hasHeader = nullptr) {
  char path[TNDCKI_TOKEN_PATH_MAX + 16];
  CK_RV rv = TNDCKITokenFilePath(folder, name, path, sizeof path);
  if (rv != CKR_OK) return CKR_DEVICE_ERROR;
  std::vector<uint8_t> image;
  rv = TNDCKIReadFile(path, &image);
  if (rv != CKR_OK) return rv;
  if (!keyFile) return TNDCKIParseCertFile(token, image.data(), image.size());
  rv = TNDCKIParseKeyFile(token, image.data(), image.size());
  const CK_BYTE *header = nullptr, *stream = nullptr;
  CK_ULONG headerLen = 0, streamLen = 0;
  if (rv == CKR_OK && hasHeader)
    *hasHeader = TNDCKISplitFile(image.data(), image.size(), &header, &headerLen, &stream,
                                 &streamLen) == CKR_OK &&
                 headerLen != 0;
  return rv;
}

/* A label for the token's log: its trailing blanks dropped, any byte that
 * is not printable ASCII (and the quote) shown as '?'. */
std::string loggedLabel(const CK_BYTE *label) {
  size_t len = TNDCKI_LABEL_LEN;
  while (len > 0 && label[len - 1] == ' ') --len;
  std::string out(reinterpret_cast<const char *>(label), len);
  for (char &c : out)
    if (c < 0x20 || c > 0x7E || c == '"') c = '?';
  return out;
}

/* A key file whose header names another token than the certificate file's
 * token record: the two do not make one token. The token is read as it is,
 * write-protected (TNDCKI_WP_FOREIGN_KEY_FILE), so that nothing is written
 * over either file until a matching pair is in place, and the token's log
 * says why. */
void logForeignKeyFile(const TNDCKIToken *token, const char *folder) {
  const std::string line =
      std::string(TNDCKI_KEY_FILE_NAME) + " is not the key file of " + TNDCKI_CERT_FILE_NAME +
      ": its key header names the token \"" + loggedLabel(token->keyHeader.label) +
      "\", the token record \"" + loggedLabel(token->tokenInfo.label) +
      "\"; the token is read write-protected, and nothing is written to its files until they "
      "match";
  TNDCKITokenLog(folder, line.c_str());
}

/* A token made on first use: built in memory, committed once, logged out. */
CK_RV createFirstUseToken(TNDCKIToken *token, const char *folder) {
  char soPin[TNDCKI_DEFAULT_SO_PIN_LEN + 1];
  char userPin[TNDCKI_DEFAULT_USER_PIN_LEN + 1];
  CK_RV rv = TNDCKIFirstUsePINs(soPin, sizeof soPin, userPin, sizeof userPin);
  if (rv == CKR_OK)
    rv = TNDCKIBuildNewToken(token, reinterpret_cast<const CK_UTF8CHAR *>(soPin),
                             TNDCKI_DEFAULT_SO_PIN_LEN,
                             reinterpret_cast<const CK_UTF8CHAR *>(userPin),
                             TNDCKI_DEFAULT_USER_PIN_LEN, TNDCKIFirstUseLabel);
  OPENSSL_cleanse(soPin, sizeof soPin);
  OPENSSL_cleanse(userPin, sizeof userPin);
  if (rv == CKR_OK) rv = TNDCKISaveTokenToFolder(token, folder);
  if (rv == CKR_OK) dropLogin(token, nullptr, 0);
  return rv;
}

/* The last line loadAsRecovered wrote, until a load recovers or finds
 * nothing to recover. */
std::string notedRecoveryRefusal;

/* Reads the token from its files, or creates it when there are none, with
 * the folder lock held: shared only when there is nothing to recover or
 * create. The stamps are taken before the files are read, so that they can
 * only be older than what was read. `recovered` (for a process that may
 * not recover) reads what recovery would leave, changing nothing; where the
 * temporary it reads so does not read, the live commit that held it has
 * moved it on: *movedOn, and the files are to be read again. */
CK_RV loadLocked(TNDCKIToken *token, const char *folder, bool exclusive,
                 bool recovered = false, bool *movedOn = nullptr) {
  TNDCKITokenFiles present{};
  const char *certName = TNDCKI_CERT_FILE_NAME;
  bool keyHeaderRead = false;
  CK_RV rv;
  if (recovered) {
    TNDCKIRecoveredFiles plan{};
    rv = TNDCKIPlanRecovery(folder, &plan);
    present = plan.present;
    certName = plan.certName;
  } else {
    rv = exclusive ? TNDCKICheckTokenFiles(folder, &present)
                   : TNDCKIQueryTokenFiles(folder, &present);
  }
  if (rv != CKR_OK) return rv;
  if (present.key && !present.cert) return CKR_DEVICE_ERROR;
  if (!present.cert) {
    if (!exclusive) return recovered ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
    rv = createFirstUseToken(token, folder);
  } else {
    rv = TNDCKITakeStamp(folder, &token->stamp);
    if (rv == CKR_OK) rv = readTokenFile(token, folder, certName, false);
    /* The plan read it whole: one that does not read now was moved on, and
     * another commit's may stand under its name already. */
    if (rv != CKR_OK && movedOn && std::strcmp(certName, TNDCKI_CERT_FILE_NAME) != 0)
      *movedOn = true;
    if (rv == CKR_OK && present.key)
      rv = readTokenFile(token, folder, TNDCKI_KEY_FILE_NAME, true, &keyHeaderRead);
    if (rv == CKR_OK)
      rv = TNDCKICheckDigest(token, keyHeaderBytes(token), TNDCKI_KEY_HEADER_FIXED_LEN,
                             token->soCheckDigest, TNDCKI_CHECK_DIGEST_LEN);
    if (rv == CKR_OK)
      rv = TNDCKICheckDigest(token, token->encryptedPrivateStream.data,
                             token->encryptedPrivateStream.len, token->userCheckDigest,
                             TNDCKI_CHECK_DIGEST_LEN);
    if (rv == CKR_OK && token->userBlob.len) token->flags |= CKF_USER_PIN_INITIALIZED;
  }
  if (rv != CKR_OK) return rv;
  setFolder(token, folder);
  token->version = nextTokenVersion();
  const bool foreignKeyFile =
      keyHeaderRead &&
      std::memcmp(token->keyHeader.label, token->tokenInfo.label, TNDCKI_LABEL_LEN) != 0;
  if (foreignKeyFile) logForeignKeyFile(token, folder);
  if (!recovered) notedRecoveryRefusal.clear();
  noteWriteProtection(token, folder,
                      (foreignKeyFile ? TNDCKI_WP_FOREIGN_KEY_FILE : 0) |
                          (recovered ? TNDCKI_WP_UNRECOVERED : 0));
  return CKR_OK;
}

/* Why this process may not recover the folder, for the token's log: "" when
 * it may. */
const char *recoveryRefusal(const char *folder, const TNDCKIFolderLock &exclusive) {
  if (exclusive.result() != CKR_OK) {
    const char *why = TNDCKIWhyNoExclusiveLock(folder);
    return why[0] ? why : "the lock cannot be taken exclusively";
  }
  return (TNDCKIFindWriteCauses(folder) & TNDCKI_WP_FOLDER) != 0
             ? TNDCKIWriteCauseRuleOf(TNDCKI_WP_FOLDER)->text
             : "";
}

/* A process that may not recover reads the token as recovery will leave it,
 * write-protected, and says why in the token's log, once for each cause
 * while the leftovers stay. */
CK_RV loadAsRecovered(TNDCKIToken *token, const char *folder, const char *why,
                      bool *movedOn) {
  const std::string line =
      std::string("an interrupted commit left its temporaries, and this process cannot recover "
                  "them (") + why + "): the token is read as recovery will leave it, "
                  "write-protected, and the files are left for a process that can";
  if (line != notedRecoveryRefusal) {
    notedRecoveryRefusal = line;
    TNDCKITokenLog(folder, line.c_str());
  }
  TNDCKIFolderLock shared(folder, TNDCKILockMode::Shared);
  if (shared.result() != CKR_OK) return shared.result();
  return loadLocked(token, folder, false, true, movedOn);
}

/* Commits the images under the folder's exclusive lock (held already by a
 * change of the module's token), and stamps the files afterwards. A token
 * read from this folder whose files another process has replaced since is
 * out of date: its images would overwrite that change, and are refused
 * (*overtaken set, where given). A
 * commit of the token's own folder refused for a cause of write protection
 * that has arisen since it was read (a mode, a remount, the lock file)
 * answers as a token read so. */
CK_RV commitToFolder(TNDCKIToken *token, const char *folder, const std::vector<uint8_t> &cert,
                     const std::vector<uint8_t> *key, bool *overtaken) {
  const bool ownFolder = std::strcmp(token->folder, folder) == 0;
  const bool sameFiles = token->stamp.taken && ownFolder;
  /* A token read write-protected from these files (a key file of another
   * token among them) is never written over them. */
  if (sameFiles && (token->flags & CKF_WRITE_PROTECTED) != 0) return CKR_TOKEN_WRITE_PROTECTED;
  TNDCKIFolderLock lock(folder, TNDCKILockMode::Exclusive);
  if (lock.result() != CKR_OK)
    return ownFolder ? TNDCKIRefuseForWriteCauses(token, CKR_DEVICE_ERROR)
                     : CKR_DEVICE_ERROR;
  /* The folder or a file refusing writing now, as at a load. */
  if (ownFolder) {
    const CK_RV rv = TNDCKIRefuseForWriteCauses(token, CKR_OK);
    if (rv != CKR_OK) return rv;
  }
  if (sameFiles && !TNDCKIStampCurrent(&token->stamp)) {
    if (overtaken) *overtaken = true;
    return CKR_DEVICE_ERROR;
  }
  /* The stamp is of the files this commit wrote, taken before it let go of
   * them: one stamped by name afterwards could be another writer's. */
  TNDCKITokenStamp committed{};
  CK_RV rv = TNDCKICommitFiles(folder, cert.data(), cert.size(), key ? key->data() : nullptr,
                               key ? key->size() : 0, sameFiles ? &token->stamp : nullptr,
                               &committed, overtaken);
  if (rv != CKR_OK) {
    TNDCKIReleaseStamp(&committed);
    /* The commit was counted; one that left the files as they were leaves
     * the token standing for them. */
    if (sameFiles) TNDCKIRecountStamp(folder, &token->stamp);
    return ownFolder && rv == CKR_DEVICE_ERROR ? TNDCKIRefuseForWriteCauses(token, rv)
                                               : rv;
  }
  /* Without a stamp the next check reads the files again. */
  TNDCKIReleaseStamp(&token->stamp);
  token->stamp = committed;
  setFolder(token, folder);
  token->version = nextTokenVersion();
  return CKR_OK;
}

/* Checks the form of a first-use PIN setting and copies it, or the
 * default when the setting is not set. */
CK_RV readPinSetting(const char *name, const char *fallback, size_t length, bool lettersOnly,
                     char *out, size_t outSize) {
  if (!out || outSize < length + 1) return CKR_FUNCTION_FAILED;
  char value[kSettingBufferSize];
  const int got = lgxgetenv(value, sizeof value, name);
  CK_RV rv = CKR_OK;
  if (got == -1) {
    std::memcpy(out, fallback, length + 1);
  } else if (got < 0 || static_cast<size_t>(got) != length ||
             std::strlen(value) != length) {
    rv = CKR_PIN_INVALID;
  } else {
    for (size_t i = 0; lettersOnly && i < length; ++i)
      if (value[i] < 'a' || value[i] > 'z') rv = CKR_PIN_INVALID;
    if (rv == CKR_OK) std::memcpy(out, value, length + 1);
  }
  OPENSSL_cleanse(value, sizeof value);
  return rv;
}

}  // namespace

/* ---- PIN crypto ---------------------------------------------------- */

CK_RV TNDCKIDerivePINKey(const TNDCKIToken *, const CK_UTF8CHAR *pin, CK_ULONG pinLen,
                         CK_BYTE **key, CK_ULONG *keyLen) {
  if (!key || !keyLen || (pinLen && !pin)) return CKR_FUNCTION_FAILED;
  *key = nullptr;
  *keyLen = 0;
  auto *out = static_cast<CK_BYTE *>(TNDCKIMalloc(TNDCKI_PIN_KEY_LEN));
  if (!out) return CKR_HOST_MEMORY;
  const DigestInput parts[] = {{pin, pinLen}, {kTokenConstant, sizeof kTokenConstant}};
  if (!digestParts(AlgInfoSHA1, &MethodSHA1, parts, 2, out, TNDCKI_PIN_KEY_LEN)) {
    TNDCKIWipeAndFree(out, TNDCKI_PIN_KEY_LEN);
    return CKR_FUNCTION_FAILED;
  }
  *key = out;
  *keyLen = TNDCKI_PIN_KEY_LEN;
  return CKR_OK;
}

CK_RV TNDCKIGenerateSalt(const TNDCKIToken *, const CK_BYTE *seed, CK_ULONG seedLen,
                         CK_BYTE *out, CK_ULONG outLen) {
  if (!out || outLen == 0 || outLen > UINT_MAX || seedLen > UINT_MAX)
    return CKR_FUNCTION_FAILED;
  static const B_ALGORITHM_METHOD *const kMethods[] = {&MethodMD5Random, nullptr};
  AlgorithmPtr random = newAlgorithm(AlgInfoMD5Random, nullptr);
  if (!random || B_RandomInit(random.get(), kMethods, nullptr) != 0) return CKR_FUNCTION_FAILED;
  if (seed && seedLen &&
      B_RandomUpdate(random.get(), seed, static_cast<unsigned int>(seedLen), nullptr) != 0)
    return CKR_FUNCTION_FAILED;
  if (B_GenerateRandomBytes(random.get(), out, static_cast<unsigned int>(outLen), nullptr) != 0)
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV TNDCKIEncrypt(const TNDCKIToken *token, const CK_BYTE *in, CK_ULONG inLen,
                    const CK_BYTE *key, CK_ULONG keyLen, CK_BYTE **out, CK_ULONG *outLen) {
  return pbeCipher(token, true, in, inLen, key, keyLen, out, outLen);
}

CK_RV TNDCKIDecrypt(const TNDCKIToken *token, const CK_BYTE *in, CK_ULONG inLen,
                    const CK_BYTE *key, CK_ULONG keyLen, CK_BYTE **out, CK_ULONG *outLen) {
  return pbeCipher(token, false, in, inLen, key, keyLen, out, outLen);
}

CK_RV TNDCKICheckDigest(const TNDCKIToken *token, const CK_BYTE *data, CK_ULONG len,
                        CK_BYTE *out, CK_ULONG outLen) {
  if (!token || !out || outLen != TNDCKI_CHECK_DIGEST_LEN) return CKR_FUNCTION_FAILED;
  const DigestInput parts[] = {{data, len},
                        {token->keyHeader.salt, TNDCKI_SALT_LEN},
                        {kTokenConstant, sizeof kTokenConstant}};
  if (!digestParts(AlgInfoMD5, &MethodMD5, parts, 3, out, 16) ||
      !digestParts(AlgInfoSHA1, &MethodSHA1, parts, 3, out + 16, 20))
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV TNDCKIEncryptCheckDigest(const TNDCKIToken *token, const CK_BYTE *digest,
                               CK_ULONG digestLen, const CK_BYTE *key, CK_ULONG keyLen,
                               CK_BYTE **blob, CK_ULONG *blobLen) {
  return TNDCKIEncrypt(token, digest, digestLen, key, keyLen, blob, blobLen);
}

CK_RV TNDCKIVerifyPIN(const TNDCKIToken *token, const CK_BYTE *key, CK_ULONG keyLen,
                      const CK_BYTE *blob, CK_ULONG blobLen, const CK_BYTE *digest,
                      CK_ULONG digestLen) {
  SecretBytes plain;
  CK_RV rv = TNDCKIDecrypt(token, blob, blobLen, key, keyLen, &plain.data, &plain.len);
  if (rv == CKR_FUNCTION_FAILED) return CKR_PIN_INCORRECT;
  if (rv != CKR_OK) return rv;
  if (!plain.data || !digest || plain.len != digestLen ||
      CRYPTO_memcmp(plain.data, digest, digestLen) != 0)
    return CKR_PIN_INCORRECT;
  return CKR_OK;
}

CK_RV TNDCKILoadPrivateObjects(TNDCKIToken *token) {
  if (!token) return CKR_FUNCTION_FAILED;
  /* Each stored private object is held once after a login. */
  TNDCKIFreePrivateObjects(token);
  const TNDCKI_BYTES &stream = token->encryptedPrivateStream;
  if (!stream.data || stream.len == 0) return CKR_OK;
  SecretBytes plain;
  CK_RV rv = TNDCKIDecrypt(token, stream.data, stream.len, token->userPinKey.data,
                           token->userPinKey.len, &plain.data, &plain.len);
  if (rv == CKR_OK) rv = TNDCKIParsePrivateObjects(token, plain.data, plain.len);
  if (rv != CKR_OK) TNDCKIFreePrivateObjects(token);
  return rv;
}

/* ---- token operations ---------------------------------------------- */

CK_RV TNDCKIFirstUsePINs(char *soPin, size_t soPinSize, char *userPin, size_t userPinSize) {
  CK_RV rv = readPinSetting(TNDCKI_DEFAULT_SO_PIN_SETTING, kDefaultSOPin,
                            TNDCKI_DEFAULT_SO_PIN_LEN, false, soPin, soPinSize);
  if (rv == CKR_OK)
    rv = readPinSetting(TNDCKI_DEFAULT_USER_PIN_SETTING, kDefaultUserPin,
                        TNDCKI_DEFAULT_USER_PIN_LEN, true, userPin, userPinSize);
  if (rv != CKR_OK) {
    if (soPin) OPENSSL_cleanse(soPin, soPinSize);
    if (userPin) OPENSSL_cleanse(userPin, userPinSize);
  }
  return rv;
}

CK_RV TNDCKIFreeToken(TNDCKIToken *token, CK_BBOOL *loaded) {
  if (token) {
    TNDCKIFreePrivateObjects(token);
    TNDCKIFreePublicObjects(token);
    TNDCKIReleaseBytes(&token->encryptedPrivateStream, false);
    TNDCKIReleaseBytes(&token->userPinKey, true);
    TNDCKIReleaseBytes(&token->soPinKey, true);
    TNDCKIReleaseBytes(&token->userBlob, false);
    TNDCKIReleaseBytes(&token->soBlob, false);
    TNDCKIReleaseStamp(&token->stamp);
    OPENSSL_cleanse(token, sizeof *token);
  }
  if (loaded) *loaded = CK_FALSE;
  return CKR_OK;
}

CK_RV TNDCKIBuildNewToken(TNDCKIToken *token, const CK_UTF8CHAR *soPin, CK_ULONG soPinLen,
                          const CK_UTF8CHAR *userPin, CK_ULONG userPinLen,
                          const CK_UTF8CHAR *label) {
  if (!token || !label) return CKR_FUNCTION_FAILED;
  std::memset(token, 0, sizeof *token);
  token->flags = CKF_LOGIN_REQUIRED;
  token->nextObjectHandle = 1;
  token->keyHeader.version[0] = 1;
  token->keyHeader.version[1] = 0;
  std::memcpy(token->keyHeader.label, label, TNDCKI_LABEL_LEN);
  std::memcpy(token->tokenInfo.label, label, TNDCKI_LABEL_LEN);

  SecretBytes soKey, userKey;
  CK_BYTE *blob = nullptr;
  CK_ULONG blobLen = 0;
  CK_RV rv = TNDCKIGenerateSalt(token, nullptr, 0, token->keyHeader.salt, TNDCKI_SALT_LEN);
  if (rv == CKR_OK) rv = deriveInto(token, soPin, soPinLen, &soKey);
  if (rv == CKR_OK)
    rv = TNDCKICheckDigest(token, keyHeaderBytes(token), TNDCKI_KEY_HEADER_FIXED_LEN,
                           token->soCheckDigest, TNDCKI_CHECK_DIGEST_LEN);
  if (rv == CKR_OK)
    rv = TNDCKIEncryptCheckDigest(token, token->soCheckDigest, TNDCKI_CHECK_DIGEST_LEN,
                                  soKey.data, soKey.len, &blob, &blobLen);
  if (rv == CKR_OK) {
    token->soBlob.data = blob;
    token->soBlob.len = static_cast<uint32_t>(blobLen);
    rv = deriveInto(token, userPin, userPinLen, &userKey);
  }
  if (rv == CKR_OK) rv = TNDCKIInstallTrustedCAs(token);
  if (rv != CKR_OK) {
    TNDCKIFreeToken(token, nullptr);
    return rv;
  }
  token->userPinKey = userKey.take();
  token->userType = CKU_USER;
  token->loggedin = 1;
  token->flags |= CKF_USER_PIN_INITIALIZED;
  token->ismodified = 1;
  return CKR_OK;
}

namespace {

/* One look at the folder for TNDCKILoadTokenFromFolder; *movedOn as
 * loadLocked's. */
CK_RV loadFromFolderOnce(TNDCKIToken *token, const char *folder, bool *movedOn) {
  token->flags = CKF_LOGIN_REQUIRED;
  token->nextObjectHandle = 1;
  const TNDCKILockMode held = TNDCKIHeldFolderLock(folder);
  if (held != TNDCKILockMode::None)
    return loadLocked(token, folder, held == TNDCKILockMode::Exclusive);
  bool sawLeftovers = false;
  {
    TNDCKIFolderLock shared(folder, TNDCKILockMode::Shared);
    if (shared.result() != CKR_OK) return shared.result();
    bool leftovers = false;
    TNDCKITokenFiles present{};
    CK_RV rv = TNDCKIHasLeftovers(folder, &leftovers);
    if (rv == CKR_OK) rv = TNDCKIQueryTokenFiles(folder, &present);
    if (rv != CKR_OK) return rv;
    if (!leftovers && present.cert) return loadLocked(token, folder, false);
    sawLeftovers = leftovers;
  }
  /* Leftovers to recover, or a token to create: both commit. */
  TNDCKIFolderLock exclusive(folder, TNDCKILockMode::Exclusive);
  const char *why = recoveryRefusal(folder, exclusive);
  if (why[0]) {
    bool leftovers = false;
    if (TNDCKIHasLeftovers(folder, &leftovers) == CKR_OK && leftovers) {
      exclusive.release();
      return loadAsRecovered(token, folder, why, movedOn);
    }
    /* Gone since the first look: a live commit left them, and has ended. */
    if (sawLeftovers && !leftovers && exclusive.result() != CKR_OK) {
      *movedOn = true;
      return exclusive.result();
    }
  }
  if (exclusive.result() != CKR_OK) return exclusive.result();
  return loadLocked(token, folder, true);
}

}  // namespace

/* A reader that may not recover reads a live commit's temporary as recovery
 * will leave it; once the commit has moved it on, the files are read again,
 * as a locked reader would after the commit. */
CK_RV TNDCKILoadTokenFromFolder(TNDCKIToken *token, const char *folder) {
  if (!token || !folder) return CKR_FUNCTION_FAILED;
  for (int look = 1;; ++look) {
    bool movedOn = false;
    const CK_RV rv = loadFromFolderOnce(token, folder, &movedOn);
    if (!movedOn || look == kMaxLoadLooks) return rv;
    TNDCKIFreeToken(token, nullptr);
  }
}

CK_RV TNDCKILoadToken(TNDCKIToken *token, CK_BBOOL *loaded) {
  if (!token || !loaded) return CKR_FUNCTION_FAILED;
  if (*loaded) return CKR_OK;
  TNDCKIFreeToken(token, loaded);

  char folder[TNDCKI_TOKEN_FOLDER_MAX + 1];
  CK_RV rv = TNDCKITokenFolder(folder, sizeof folder);
  if (rv == CKR_OK) rv = TNDCKILoadTokenFromFolder(token, folder);
  if (rv != CKR_OK) {
    TNDCKIFreeToken(token, loaded);
    return rv;
  }
  *loaded = CK_TRUE;
  return CKR_OK;
}

uint64_t TNDCKINewTokenVersion() { return nextTokenVersion(); }

CK_RV TNDCKISaveToken(TNDCKIToken *token, bool *overtaken) {
  if (overtaken) *overtaken = false;
  if (!token) return CKR_FUNCTION_FAILED;
  if (!token->ismodified) return CKR_OK;
  if (token->folder[0]) return TNDCKISaveTokenToFolder(token, token->folder, overtaken);
  char folder[TNDCKI_TOKEN_FOLDER_MAX + 1];
  CK_RV rv = TNDCKITokenFolder(folder, sizeof folder);
  return rv == CKR_OK ? TNDCKISaveTokenToFolder(token, folder, overtaken) : rv;
}

CK_RV TNDCKISaveTokenToFolder(TNDCKIToken *token, const char *folder, bool *overtaken) {
  if (overtaken) *overtaken = false;
  if (!token || !folder) return CKR_FUNCTION_FAILED;
  if (!token->ismodified) return CKR_OK;

  std::vector<uint8_t> certImage, keyImage;
  CK_RV rv = TNDCKIBuildCertFile(token, &certImage);
  if (rv != CKR_OK) return rv;

  if (!token->loggedin) {
    rv = commitToFolder(token, folder, certImage, nullptr, overtaken);
    if (rv == CKR_OK) token->ismodified = 0;
    return rv;
  }

  /* While the user is logged in the private objects are encrypted anew and
   * the user blob made again; the SO's save keeps both as they are. All of
   * it is built aside and enters the token only once the commit is done. */
  TNDCKI_BYTES stream = token->encryptedPrivateStream;
  TNDCKI_BYTES userBlob = token->userBlob;
  CK_BYTE userDigest[TNDCKI_CHECK_DIGEST_LEN];
  std::memcpy(userDigest, token->userCheckDigest, sizeof userDigest);
  SecretBytes newStream, newBlob; /* not secret, but released the same way */
  const bool user = token->userType == CKU_USER;
  if (user) {
    const TNDCKI_BYTES &key = token->userPinKey;
    if (!key.data || key.len == 0) return CKR_FUNCTION_FAILED;
    SecretBytes plain;
    rv = TNDCKIWritePrivateObjects(token, &plain.data, &plain.len);
    if (rv == CKR_OK)
      rv = TNDCKIEncrypt(token, plain.data, plain.len, key.data, key.len, &newStream.data,
                         &newStream.len);
    plain.reset();
    if (rv == CKR_OK)
      rv = TNDCKICheckDigest(token, newStream.data, newStream.len, userDigest,
                             sizeof userDigest);
    if (rv == CKR_OK)
      rv = TNDCKIEncryptCheckDigest(token, userDigest, sizeof userDigest, key.data, key.len,
                                    &newBlob.data, &newBlob.len);
    if (rv != CKR_OK) return rv;
    stream = TNDCKI_BYTES{newStream.data, static_cast<uint32_t>(newStream.len)};
    userBlob = TNDCKI_BYTES{newBlob.data, static_cast<uint32_t>(newBlob.len)};
  }
  rv = TNDCKIBuildKeyFile(&token->keyHeader, &userBlob, &token->soBlob, &stream, &keyImage);
  if (rv == CKR_OK) rv = commitToFolder(token, folder, certImage, &keyImage, overtaken);
  if (rv != CKR_OK) return rv;

  if (user) {
    TNDCKIReleaseBytes(&token->encryptedPrivateStream, false);
    TNDCKIReleaseBytes(&token->userBlob, false);
    token->encryptedPrivateStream = newStream.take();
    token->userBlob = newBlob.take();
    std::memcpy(token->userCheckDigest, userDigest, sizeof userDigest);
  }
  token->ismodified = 0;
  return CKR_OK;
}

CK_RV TNDCKILogin(CK_USER_TYPE userType, const CK_UTF8CHAR *pin, CK_ULONG pinLen,
                  TNDCKIToken *token, TNDCKISession **sessions, CK_ULONG sessionCount) {
  if (!token) return CKR_FUNCTION_FAILED;
  if (token->loggedin) return CKR_USER_ALREADY_LOGGED_IN;
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (userType == CKU_USER && !(token->flags & CKF_USER_PIN_INITIALIZED))
    return CKR_USER_PIN_NOT_INITIALIZED;

  SecretBytes key;
  CK_RV rv = deriveInto(token, pin, pinLen, &key);
  if (rv != CKR_OK) return rv;
  const bool so = userType == CKU_SO;
  const TNDCKI_BYTES &blob = so ? token->soBlob : token->userBlob;
  const CK_BYTE *digest = so ? token->soCheckDigest : token->userCheckDigest;
  rv = TNDCKIVerifyPIN(token, key.data, key.len, blob.data, blob.len, digest,
                       TNDCKI_CHECK_DIGEST_LEN);
  if (rv != CKR_OK) return rv;

  if (so) {
    TNDCKIReleaseBytes(&token->soPinKey, true);
    token->soPinKey = key.take();
  } else {
    TNDCKIReleaseBytes(&token->userPinKey, true);
    token->userPinKey = key.take();
    rv = TNDCKILoadPrivateObjects(token);
    if (rv != CKR_OK) {
      TNDCKIReleaseBytes(&token->userPinKey, true);
      return rv;
    }
  }
  token->userType = userType;
  token->loggedin = 1;
  if (so)
    setSessionStates(sessions, sessionCount, CKS_RW_SO_FUNCTIONS, 0, false);
  else
    setSessionStates(sessions, sessionCount, CKS_RW_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS, true);
  return CKR_OK;
}

CK_RV TNDCKILogout(TNDCKIToken *token, TNDCKISession **sessions, CK_ULONG sessionCount) {
  if (!token) return CKR_FUNCTION_FAILED;
  CK_RV rv = TNDCKISaveToken(token);
  if (rv != CKR_OK) return rv;
  dropLogin(token, sessions, sessionCount);
  return CKR_OK;
}

CK_RV TNDCKILogoutAlways(TNDCKIToken *token, TNDCKISession **sessions, CK_ULONG sessionCount) {
  if (!token) return CKR_FUNCTION_FAILED;
  CK_RV rv = TNDCKISaveToken(token);
  dropLogin(token, sessions, sessionCount);
  return rv;
}

CK_RV TNDCKIInitToken(const CK_UTF8CHAR *soPin, CK_ULONG soPinLen, const CK_UTF8CHAR *label,
                      TNDCKIToken *token, CK_BBOOL *loaded) {
  if (!token || !loaded) return CKR_FUNCTION_FAILED;
  if (!label) return CKR_ARGUMENTS_BAD;

  SecretBytes key;
  TNDCKIToken fresh{};
  CK_BYTE *blob = nullptr;
  CK_ULONG blobLen = 0;
  CK_RV rv = deriveInto(token, soPin, soPinLen, &key);
  if (rv == CKR_OK && token->soBlob.len)
    rv = TNDCKIVerifyPIN(token, key.data, key.len, token->soBlob.data, token->soBlob.len,
                         token->soCheckDigest, TNDCKI_CHECK_DIGEST_LEN);

  /* The new token is made aside; the old one stays until it is on disk. */
  if (rv == CKR_OK) {
    fresh.flags = CKF_LOGIN_REQUIRED;
    fresh.nextObjectHandle = 1;
    std::memcpy(fresh.folder, token->folder, sizeof fresh.folder);
    std::memcpy(fresh.tokenInfo.reserved, token->tokenInfo.reserved, 2);
    std::memcpy(fresh.tokenInfo.label, label, TNDCKI_LABEL_LEN);
    fresh.keyHeader.version[0] = 1;
    fresh.keyHeader.version[1] = 0;
    std::memcpy(fresh.keyHeader.label, label, TNDCKI_LABEL_LEN);
    rv = TNDCKIGenerateSalt(&fresh, nullptr, 0, fresh.keyHeader.salt, TNDCKI_SALT_LEN);
  }
  if (rv == CKR_OK)
    rv = TNDCKICheckDigest(&fresh, keyHeaderBytes(&fresh), TNDCKI_KEY_HEADER_FIXED_LEN,
                           fresh.soCheckDigest, TNDCKI_CHECK_DIGEST_LEN);
  if (rv == CKR_OK)
    rv = TNDCKIEncryptCheckDigest(&fresh, fresh.soCheckDigest, TNDCKI_CHECK_DIGEST_LEN,
                                  key.data, key.len, &blob, &blobLen);
  if (rv == CKR_OK) {
    fresh.soBlob.data = blob;
    fresh.soBlob.len = static_cast<uint32_t>(blobLen);
    fresh.loggedin = 1;
    fresh.userType = CKU_SO;
    fresh.ismodified = 1;
    rv = TNDCKISaveToken(&fresh);
  }
  TNDCKIFreeToken(token, loaded);
  if (rv != CKR_OK) {
    TNDCKIFreeToken(&fresh, nullptr);
    return rv;
  }
  *token = fresh;
  token->loggedin = 0;
  token->ismodified = 0;
  char folder[TNDCKI_TOKEN_FOLDER_MAX + 1];
  if (token->folder[0])
    noteWriteProtection(token, token->folder);
  else if (TNDCKITokenFolder(folder, sizeof folder) == CKR_OK)
    noteWriteProtection(token, folder);
  *loaded = CK_TRUE;
  return CKR_OK;
}

CK_RV TNDCKIInitPIN(const CK_UTF8CHAR *pin, CK_ULONG pinLen, TNDCKIToken *token) {
  if (!token) return CKR_FUNCTION_FAILED;
  if (!token->loggedin || token->userType != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
  /* Stored private objects would not survive a new PIN that cannot
   * decrypt them: leave them as they are. */
  if (token->encryptedPrivateStream.len) return CKR_FUNCTION_FAILED;

  SecretBytes key;
  CK_RV rv = deriveInto(token, pin, pinLen, &key);
  if (rv != CKR_OK) return rv;
  const bool install = !holdsObjects(token);
  if (install) {
    rv = TNDCKIInstallTrustedCAs(token);
    if (rv != CKR_OK) return rv;
  }

  /* One save as the user encrypts the private objects (the trust list)
   * under the new key and makes the user blob. */
  const CK_BBOOL wasModified = token->ismodified;
  TNDCKIReleaseBytes(&token->userPinKey, true);
  token->userPinKey = key.take();
  token->userType = CKU_USER;
  token->ismodified = 1;
  rv = TNDCKISaveToken(token);
  token->userType = CKU_SO;
  /* The SO is logged in: no user key and no private object stays. */
  TNDCKIReleaseBytes(&token->userPinKey, true);
  TNDCKIFreePrivateObjects(token);
  if (rv != CKR_OK) {
    if (install) TNDCKIFreePublicObjects(token);
    token->ismodified = wasModified;
    return rv;
  }
  token->flags |= CKF_USER_PIN_INITIALIZED;
  return install ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV TNDCKISetPIN(CK_USER_TYPE userType, const CK_UTF8CHAR *oldPin, CK_ULONG oldLen,
                   const CK_UTF8CHAR *newPin, CK_ULONG newLen, TNDCKIToken *token) {
  if (!token) return CKR_FUNCTION_FAILED;
  if (!token->loggedin || token->userType != userType) return CKR_USER_NOT_LOGGED_IN;
  if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
  const bool so = userType == CKU_SO;

  SecretBytes oldKey, newKey;
  CK_RV rv = deriveInto(token, oldPin, oldLen, &oldKey);
  if (rv != CKR_OK) return rv;
  if (!sameKey(so ? token->soPinKey : token->userPinKey, oldKey)) return CKR_PIN_INCORRECT;
  rv = deriveInto(token, newPin, newLen, &newKey);
  if (rv != CKR_OK) return rv;

  const CK_BBOOL wasModified = token->ismodified;
  if (!so) {
    TNDCKI_BYTES previous = token->userPinKey;
    token->userPinKey = newKey.take();
    token->ismodified = 1;
    rv = TNDCKISaveToken(token);
    if (rv != CKR_OK) std::swap(previous, token->userPinKey);
    TNDCKIReleaseBytes(&previous, true);
  } else {
    SecretBytes blob;
    rv = TNDCKIEncryptCheckDigest(token, token->soCheckDigest, TNDCKI_CHECK_DIGEST_LEN,
                                  newKey.data, newKey.len, &blob.data, &blob.len);
    if (rv != CKR_OK) return rv;
    TNDCKI_BYTES previousKey = token->soPinKey, previousBlob = token->soBlob;
    token->soPinKey = newKey.take();
    token->soBlob = blob.take();
    token->ismodified = 1;
    rv = TNDCKISaveToken(token);
    if (rv != CKR_OK) {
      std::swap(previousKey, token->soPinKey);
      std::swap(previousBlob, token->soBlob);
    }
    TNDCKIReleaseBytes(&previousKey, true);
    TNDCKIReleaseBytes(&previousBlob, false);
  }
  if (rv != CKR_OK) token->ismodified = wasModified;
  return rv;
}

const TNDCKICipherCalls TNDCKIEncryptCalls = {B_EncryptInit, B_EncryptUpdate, B_EncryptFinal};
const TNDCKICipherCalls TNDCKIDecryptCalls = {B_DecryptInit, B_DecryptUpdate, B_DecryptFinal};

int TNDCKIRunCipher(const TNDCKICipherCalls &calls, B_ALGORITHM_OBJ algorithm, B_KEY_OBJ key,
                    const B_ALGORITHM_METHOD *const *methods, const CK_BYTE *in, CK_ULONG inLen,
                    CK_BYTE *out, unsigned int limit, unsigned int *written) {
  unsigned int updateLen = 0, finalLen = 0;
  int status = calls.init(algorithm, key, methods, nullptr);
  if (status == 0)
    status = calls.update(algorithm, out, &updateLen, limit, in,
                          static_cast<unsigned int>(inLen), nullptr, nullptr);
  if (status == 0)
    status = calls.final(algorithm, out + updateLen, &finalLen, limit - updateLen, nullptr,
                         nullptr);
  *written = updateLen + finalLen;
  return status;
}

CK_RV TNDCKIMakePrivateKeyObject(void *record, CK_OBJECT_CLASS objClass) {
  if (objClass != CKO_PRIVATE_KEY || !record) return CKR_OK;
  auto *key = static_cast<TNDCKI_RSAPRIVKEY *>(record);
  if (key->keyObject) return CKR_OK;

  B_KEY_OBJ raw = nullptr;
  if (B_CreateKeyObject(&raw) != 0) return CKR_FUNCTION_FAILED;
  KeyPtr made(raw);
  auto item = [](const TNDCKI_BYTES &bytes) { return ITEM{bytes.data, bytes.len}; };
  int status;
  if (key->coefficient.len == 0) {
    B_RSA_KEY items{item(key->modulus), item(key->privateExponent)};
    status = B_SetKeyInfo(raw, KeyInfoRSAPrivateModExp, &items);
    OPENSSL_cleanse(&items, sizeof items);
  } else {
    B_RSA_PRIVATE_KEY items{item(key->modulus),   item(key->publicExponent),
                            item(key->privateExponent), item(key->prime1),
                            item(key->prime2),    item(key->exponent1),
                            item(key->exponent2), item(key->coefficient)};
    status = B_SetKeyInfo(raw, KeyInfoRSAPrivate, &items);
    OPENSSL_cleanse(&items, sizeof items);
  }
  if (status != 0) return CKR_FUNCTION_FAILED;
  key->keyObject = made.release();
  return CKR_OK;
}

CK_RV TNDCKICheckStorable(const TNDCKIToken *token, CK_OBJECT_CLASS objClass, uint32_t) {
  if (!token || objClass >= TNDCKI_CLASS_COUNT) return CKR_FUNCTION_FAILED;
  /* Data objects and private keys live only in the encrypted private
   * stream, which a save rebuilds only while the user is logged in. */
  if ((objClass == CKO_DATA || objClass == CKO_PRIVATE_KEY) && !userLoggedIn(token))
    return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}
