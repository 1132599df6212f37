// The token context: module start and release, token lookup, the one
// session, login and logout, and the backups of the token files.
#include "tctoken.h"

#include "tcengine.h"
#include "tclog.h"
#include "tclookup.h"
#include "tcrandom.h"
#include "tcrlx.h"
#include "tcutil.h"
#include "tndpkcs11_change.h"
#include "tndpkcs11_commit.h"
#include "tndpkcs11_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

PKCS11ModuleDesc *tc_currentModule = nullptr;
PKCS11ModuleDesc *tc_loadedModule = nullptr;
CK_SLOT_ID tc_slotId = 0;
int16_t tc_userLoggedIn = 0;
TcTrustData *tc_trustData = nullptr;

namespace {

// Set when the login of tc_Login is found gone from the session without a
// tc_Logout: another process changed the PIN.  Cleared by every login,
// logout, start and new session.
bool g_loginEndedElsewhere = false;

constexpr char kUnit[] = "tcpkcs11";
constexpr size_t kLabelLen = 32;
constexpr size_t kCopyBlock = 4096;
// What follows the name of a backup in the name of its temporary, before
// the characters mkostemp chooses; a dot goes before it.
constexpr char kTempMarker[] = ".tmp-";

// What the name of a temporary of the file named name begins with:
// ".<name>.tmp-", a name no operator's own copy would carry.
std::string temporaryPrefix(const std::string &name) { return "." + name + kTempMarker; }

// The mkostemp template of the temporary of destination, beside it.
std::string temporaryTemplate(const char *destination) {
    const std::string path(destination);
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, base) + temporaryPrefix(path.substr(base)) + "XXXXXX";
}

// The temporary of a copy, held under flock before any name of it can be
// seen, so that a backup's removal of its dead makers' temporaries never
// takes a live one: an unnamed file in the destination's folder (O_TMPFILE),
// named once written (nameHeldTemporary, through /proc/self/fd).  Where
// the file system has no unnamed files, or /proc is not there to name one,
// it is made under its name by mkostemp and held at once, *named set.
// *temp is the mkostemp template, and the name once there is one.  The
// descriptor, or -1 with errno set.
int openHeldTemporary(std::string *temp, bool *named) {
    const size_t slash = temp->rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : temp->substr(0, slash));
    int fd = -1;
    if (::access("/proc/self/fd", X_OK) == 0)
        fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    else
        errno = EOPNOTSUPP;
    *named = fd < 0;
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        fd = mkostemp(&(*temp)[0], O_CLOEXEC);
        if (fd < 0) return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        if (*named) unlink(temp->c_str());
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Gives the unnamed, held temporary fd a name of the template *temp (its
// last six characters replaced by letters and digits not yet taken).
bool nameHeldTemporary(int fd, std::string *temp) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const size_t tail = temp->size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getentropy(random, sizeof random) != 0) return false;
        for (size_t i = 0; i < sizeof random; ++i) (*temp)[tail + i] = kLetters[random[i] % (sizeof kLetters - 1)];
        if (linkat(AT_FDCWD, link, AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

void freeModuleDesc(PKCS11ModuleDesc *desc) {
    if (!desc) return;
    TNDCERT_FREE(desc->moduleName);
    TNDCERT_FREE(desc);
}

struct ModuleDescFree {
    void operator()(PKCS11ModuleDesc *desc) const { freeModuleDesc(desc); }
};

struct BlockFree {
    void operator()(void *block) const { TNDCERT_FREE(block); }
};

// The state of the session, or -1 when it cannot be read; *rv, when
// given, is C_GetSessionInfo's failure (CKR_OK when there was no session
// to ask about).
long sessionState(CK_SESSION_HANDLE session, CK_RV *rv = nullptr) {
    if (rv) *rv = CKR_OK;
    CK_FUNCTION_LIST_PTR list = tc_functionList();
    if (!list || session == CK_INVALID_HANDLE) return -1;
    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    const CK_RV got = list->C_GetSessionInfo(session, &info);
    if (got != CKR_OK) {
        if (rv) *rv = got;
        return -1;
    }
    return static_cast<long>(info.state);
}

// A session whose state the token could not give is no read-only one: the
// change is refused with the token's failure.
bool stateUnreadable(CK_RV rv, int32_t *err) {
    if (rv == CKR_OK) return false;
    *err = TC_E_PKCS11_WRITE;
    tndcert_log_pkcs11("C_GETSESSIONINFO", kUnit, __LINE__, rv);
    return true;
}

bool stateShowsLogin(long state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

// Whether the token's login shows in the current session.
bool sessionShowsLogin() { return stateShowsLogin(sessionState(tc_sessionHandle())); }

void closeSession(PKCS11ModuleDesc *module) {
    PKCS11SessionDesc *desc = module->session;
    if (!desc) return;
    (void)module->functionList->C_CloseSession(desc->session);
    desc->open = 0;
    module->session = nullptr;
    TNDCERT_FREE(desc);
}

// Set in a child forked without exec from a process that had started the
// module: the child's token is uninitialised, and the parent's session is
// none of the child's.
bool g_startAgain = false;

// In such a child: starts the token afresh and drops the parent's session
// (its close in the child changes nothing).  1, or 0 with 100.
int startAgainInChild(int32_t *error_slot) {
    if (!g_startAgain) return 1;
    const CK_RV rv = tc_loadedModule->functionList->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        *error_slot = TC_E_PKCS11_INIT;
        tndcert_log_pkcs11("C_INITIALIZE", kUnit, __LINE__, rv);
        return 0;
    }
    closeSession(tc_loadedModule);
    g_startAgain = false;
    return 1;
}

// Trust lists freed while a call was in the token's wait.
std::vector<TcTrustData *> g_retiredTrustLists;

void freeTrustList(TcTrustData *list) {
    TNDCERT_FREE(list->entries);
    TNDCERT_FREE(list);
}

}  // namespace

void tc_freeTrustData(TcTrustData *list) {
    if (list) g_retiredTrustLists.push_back(list);
    if (tc_engineCallsWaiting()) return;
    for (TcTrustData *retired : g_retiredTrustLists) freeTrustList(retired);
    g_retiredTrustLists.clear();
}

void tc_forgetTokenContextInChild() {
    if (tc_loadedModule) g_startAgain = true;
    tc_userLoggedIn = 0;
    g_loginEndedElsewhere = false;
}

bool tndcert_token_ref_invalid(CORBA::Long ref) {
    if (tc_currentModule == nullptr || ref != kTcTokenContext) return true;
    int32_t error_slot = 0;
    return !startAgainInChild(&error_slot);
}

CK_FUNCTION_LIST_PTR tc_functionList() { return tc_currentModule ? tc_currentModule->functionList : nullptr; }

CK_SESSION_HANDLE tc_sessionHandle() {
    if (!tc_currentModule || !tc_currentModule->session) return CK_INVALID_HANDLE;
    return tc_currentModule->session->session;
}

CK_SLOT_ID tc_getSlotId() { return tc_slotId; }

bool tc_isUserLoggedIn() {
    // The login is the token's: another process's change of the PIN ends it.
    // A state the token cannot give says nothing of the login.
    CK_RV rv = CKR_OK;
    if (tc_userLoggedIn && !stateShowsLogin(sessionState(tc_sessionHandle(), &rv)) && rv == CKR_OK) {
        tc_userLoggedIn = 0;
        g_loginEndedElsewhere = true;
    }
    return tc_userLoggedIn != 0;
}

bool tc_loginEndedElsewhere() {
    (void)tc_isUserLoggedIn();
    return g_loginEndedElsewhere;
}

int32_t tc_notRWUserSessionError() {
    return tc_loginEndedElsewhere() ? TC_E_USER_LOGIN_REQUIRED : TC_E_READ_ONLY;
}

int32_t tc_rwUserSessionRefusal() {
    CK_RV rv = CKR_OK;
    if (sessionState(tc_sessionHandle(), &rv) == CKS_RW_USER_FUNCTIONS) return 0;
    int32_t err = 0;
    if (stateUnreadable(rv, &err)) return err;
    return tc_notRWUserSessionError();
}

int tc_holdTokenFolder(TNDCKIFolderLock *hold, int32_t *error_slot) {
    const CK_RV rv = TNDCKIHoldTokenFolder(hold);
    if (rv == CKR_OK) return 1;
    *error_slot = TC_E_PKCS11_WRITE;
    tndcert_log_pkcs11("TNDCKIHOLDTOKENFOLDER", kUnit, __LINE__, rv);
    return 0;
}

void tc_holdFolderWhenOvertaken(int pass, TNDCKIFolderLock *hold) {
    if (pass != 2) return;
    int32_t ignored = 0;
    (void)tc_holdTokenFolder(hold, &ignored);
}

int tc_inOneChange(const std::function<int()> &change, int32_t *error_slot) {
    for (int pass = 1;; ++pass) {
        TNDCKIChange scope;
        if (scope.result() != CKR_OK) {
            *error_slot = TC_E_PKCS11_WRITE;
            tndcert_log_pkcs11("TNDCKICHANGE", kUnit, __LINE__, scope.result());
            return 0;
        }
        const int ret = change();
        if (!scope.outermost()) return ret && scope.commit() == CKR_OK;
        const CK_RV rv = ret ? scope.commit() : CKR_OK;
        if (ret && rv == CKR_OK) return 1;
        if (!scope.refused() || pass == kTcSearchPasses) {
            if (ret) {
                *error_slot = TC_E_PKCS11_WRITE;
                tndcert_log_pkcs11("TNDCKICOMMITCHANGE", kUnit, __LINE__, rv);
            }
            return 0;
        }
        tndcert_log_message("token changed since the look: looking again", kUnit, __LINE__, pass);
        *error_slot = 0;
    }
}

void tc_getTokenContext(int32_t *context) { *context = tc_currentModule ? kTcTokenContext : 0; }

int initPKCSModule(const char *module_name, int32_t *error_slot) {
    *error_slot = 0;
    if (!module_name || strcmp(module_name, kTcModuleName) != 0) {
        *error_slot = TC_E_MODULE_NAME;
        return 0;
    }
    int result = 0;
    std::unique_ptr<PKCS11ModuleDesc, ModuleDescFree> fresh;
    do {
        if (!startAgainInChild(error_slot)) break;
        if (!tc_loadedModule) {
            int rlx = tc__initRLX();
            if (rlx != 1) {
                *error_slot = TC_E_RLX_INIT;
                tndcert_log_message("RLX init failed.", kUnit, __LINE__, rlx);
                break;
            }
            fresh.reset(static_cast<PKCS11ModuleDesc *>(TNDCERT_CALLOC(1, sizeof(PKCS11ModuleDesc))));
            if (!fresh || !(fresh->moduleName = tc__strdup(module_name))) {
                *error_slot = TC_E_MEMORY;
                break;
            }
            CK_FUNCTION_LIST_PTR list = nullptr;
            CK_RV rv = C_GetFunctionList(&list);
            if (rv != CKR_OK || !list) {
                *error_slot = TC_E_PKCS11_INIT;
                tndcert_log_pkcs11("C_GETFUNCLIST", kUnit, __LINE__, rv);
                break;
            }
            // The descriptor becomes current only once the whole start has
            // succeeded, so a reference never names a half-started engine.
            fresh->functionList = list;
            fresh->session = nullptr;
            rv = list->C_Initialize(nullptr);
            if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
                tndcert_log_result("initPKCSModuleERR inv version rv, ln", static_cast<int>(rv), 0);
                *error_slot = TC_E_PKCS11_INIT;
                tndcert_log_pkcs11("C_INITIALIZE", kUnit, __LINE__, rv);
                break;
            }
            CK_INFO info;
            memset(&info, 0, sizeof info);
            rv = list->C_GetInfo(&info);
            if (rv != CKR_OK) {
                tndcert_log_result("initPKCSModuleERR rv, ln", static_cast<int>(rv), 1);
                *error_slot = TC_E_PKCS11_INIT;
                tndcert_log_pkcs11("C_GETINFO", kUnit, __LINE__, rv);
                break;
            }
            if (info.cryptokiVersion.major < 2) {
                tndcert_log_result("initPKCSModuleERR inv version rv, ln", 0, 2);
                *error_slot = TC_E_PKCS11_INIT;
                tndcert_log_message("Incorrect Ver.", kUnit, __LINE__, 0);
                break;
            }
            tc_loadedModule = fresh.release();
        }
        if (!tc_randomObject && !tc__initRandom(&tc_randomObject, error_slot)) {
            if (*error_slot == 0) *error_slot = TC_E_TOOLKIT;
            break;
        }
        tc_currentModule = tc_loadedModule;
        tc_slotId = 0;
        // A session left open by an earlier context keeps the token's login:
        // the flag follows what the session shows.
        tc_userLoggedIn = sessionShowsLogin() ? 1 : 0;
        g_loginEndedElsewhere = false;
        if (tc__isRWUserSession(tc_sessionHandle())) (void)tc__backupTokenDB();
        *error_slot = 0;
        result = 1;
    } while (false);
    tndcert_log_result("initPKCSModule", result, *error_slot);
    return result;
}

int relPKCSModule(const char * /*module_name*/, int32_t *error_slot) {
    // A call in the token's wait goes on with the session, the trust list
    // and the generator once it is back: it ends first.  The logout may wait
    // in the token too, and a call begun meanwhile be in its own wait then:
    // it ends before the frees.  Another thread may have released it during
    // either wait; a context got again since is the same one, and goes.
    PKCS11ModuleDesc *const context = tc_currentModule;
    tc_engineAwaitWaitingCalls();
    if (tc_currentModule == context) {
        (void)tc_relPKCSSession(error_slot);
        tc_engineAwaitWaitingCalls();
    }
    if (tc_currentModule == context) {
        tc_currentModule = nullptr;
        TcTrustData *old = tc_trustData;
        tc_trustData = nullptr;
        tc_freeTrustData(old);
        if (tc_randomObject) {
            int32_t random_slot = 0;
            (void)tc__destroyRandom(&tc_randomObject, &random_slot);
            tc_randomObject = nullptr;
        }
    }
    tndcert_log_result("relPKCSModule", 1, *error_slot);
    return 1;
}

int freePKCSModule(const char * /*module_name*/, int32_t *error_slot) {
    *error_slot = 0;
    tc_engineAwaitWaitingCalls();
    if (tc_loadedModule) {
        if (tc_currentModule == tc_loadedModule) tc_currentModule = nullptr;
        if (tc_loadedModule->session) closeSession(tc_loadedModule);
        freeModuleDesc(tc_loadedModule);
        tc_loadedModule = nullptr;
    }
    tndcert_log_result("freePKCSModule", 1, *error_slot);
    return 1;
}

int tc_verifyToken(const char *token_name, int32_t *error_slot) {
    *error_slot = 0;
    int result = 0;
    CK_FUNCTION_LIST_PTR list = tc_functionList();
    std::unique_ptr<CK_SLOT_ID, BlockFree> slots;
    do {
        if (!list) {
            *error_slot = TC_E_PKCS11_INIT;
            break;
        }
        CK_ULONG count = 0;
        CK_RV rv = list->C_GetSlotList(CK_FALSE, nullptr, &count);
        if (rv != CKR_OK) {
            *error_slot = TC_E_PKCS11_SLOT;
            tndcert_log_pkcs11("C_GETSLOTLIST", kUnit, __LINE__, rv);
            break;
        }
        slots.reset(static_cast<CK_SLOT_ID *>(TNDCERT_CALLOC(count ? count : 1, sizeof(CK_SLOT_ID))));
        if (!slots) {
            *error_slot = TC_E_MEMORY;
            break;
        }
        rv = list->C_GetSlotList(CK_TRUE, slots.get(), &count);
        if (rv != CKR_OK) {
            *error_slot = TC_E_PKCS11_SLOT;
            tndcert_log_pkcs11("C_GETSLOTLIST", kUnit, __LINE__, rv);
            break;
        }
        // The label is compared over its 32 octets; a shorter name is
        // padded with blanks as the token pads its label.
        char wanted[kLabelLen];
        memset(wanted, ' ', sizeof wanted);
        if (token_name) memcpy(wanted, token_name, strnlen(token_name, kLabelLen));
        *error_slot = TC_E_PKCS11_NO_TOKEN;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            memset(&info, 0, sizeof info);
            if (list->C_GetTokenInfo(slots.get()[i], &info) != CKR_OK) continue;
            if (memcmp(info.label, wanted, kLabelLen) == 0) {
                *error_slot = 0;
                tc_slotId = slots.get()[i];
                result = 1;
                break;
            }
        }
    } while (false);
    tndcert_log_result("tc_verifyToken", result, *error_slot);
    return result;
}

int tc_initPKCSSession(int32_t *error_slot) {
    *error_slot = 0;
    if (!tc_currentModule) {
        *error_slot = TC_E_PKCS11_INIT;
        tndcert_log_result("tc_initPKCSSession", 0, *error_slot);
        return 0;
    }
    if (tc_currentModule->session) return 1;
    std::unique_ptr<PKCS11SessionDesc, BlockFree> desc(
        static_cast<PKCS11SessionDesc *>(TNDCERT_CALLOC(1, sizeof(PKCS11SessionDesc))));
    if (!desc) {
        *error_slot = TC_E_MEMORY;
        tndcert_log_result("tc_initPKCSSession", 0, *error_slot);
        return 0;
    }
    PKCS11ModuleDesc *const module = tc_currentModule;
    CK_FUNCTION_LIST_PTR list = module->functionList;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = list->C_OpenSession(tc_slotId, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_TOKEN_WRITE_PROTECTED) {
        rv = list->C_OpenSession(tc_slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) *error_slot = TC_E_READ_ONLY;
    }
    // The token may have waited with the engine lock let go: another thread
    // may have opened the session meanwhile (ours then met its one read/write
    // session), which stands.  The context stays: its release waits for the
    // calls in the token's wait.
    if (module->session) {
        if (rv == CKR_OK) (void)list->C_CloseSession(session);
        *error_slot = 0;
        tndcert_log_result("tc_initPKCSSession", 1, *error_slot);
        return 1;
    }
    int result = 1;
    if (rv != CKR_OK) {
        *error_slot = TC_E_PKCS11_SESSION;
        tndcert_log_pkcs11("C_OPENSESSION", kUnit, __LINE__, rv);
        result = 0;
    } else {
        desc->module = tc_currentModule;
        desc->slotId = tc_slotId;
        desc->session = session;
        desc->open = 1;
        tc_currentModule->session = desc.release();
        // The login is the token's: a session may open into it.
        tc_userLoggedIn = sessionShowsLogin() ? 1 : 0;
        g_loginEndedElsewhere = false;
        if (*error_slot == 0) (void)tc__backupTokenDB();
    }
    tndcert_log_result("tc_initPKCSSession", result, *error_slot);
    return result;
}

int tc_relPKCSSession(int32_t *error_slot) {
    *error_slot = 0;
    if (tc_currentModule && tc_currentModule->session) {
        (void)tc_Logout(error_slot);
        closeSession(tc_currentModule);
    }
    tc_userLoggedIn = 0;
    g_loginEndedElsewhere = false;
    tndcert_log_result("tc_relPKCSSession", 1, *error_slot);
    return 1;
}

int tc_Login(CK_USER_TYPE user_type, const unsigned char *pin, CK_ULONG pin_len, int32_t *error_slot) {
    *error_slot = 0;
    int result = 0;
    do {
        if (!tc_initPKCSSession(error_slot)) break;
        CK_FUNCTION_LIST_PTR list = tc_functionList();
        CK_SESSION_HANDLE session = tc_sessionHandle();
        CK_UTF8CHAR_PTR pin_bytes = const_cast<CK_UTF8CHAR_PTR>(pin);
        tc_userLoggedIn = 0;
        g_loginEndedElsewhere = false;
        CK_RV rv = list->C_Login(session, user_type, pin_bytes, pin_len);
        if (rv == CKR_USER_ALREADY_LOGGED_IN) {
            (void)list->C_Logout(session);
            rv = list->C_Login(session, user_type, pin_bytes, pin_len);
        }
        if (rv != CKR_OK) {
            // The token may still be logged in (a refused logout, or another
            // user type): the flag follows what the session shows.
            tc_userLoggedIn = sessionShowsLogin() ? 1 : 0;
            *error_slot = TC_E_PKCS11_LOGIN;
            tndcert_log_pkcs11("C_LOGIN", kUnit, __LINE__, rv);
            break;
        }
        tc_userLoggedIn = 1;
        result = 1;
    } while (false);
    tndcert_log_result("tc_Login", result, *error_slot);
    return result;
}

int tc_Logout(int32_t *error_slot) {
    *error_slot = 0;
    int result = 1;
    CK_FUNCTION_LIST_PTR list = tc_functionList();
    CK_SESSION_HANDLE session = tc_sessionHandle();
    if (list && session != CK_INVALID_HANDLE) {
        long state = sessionState(session);
        // Without a readable state, ask the token to log out anyway.
        if (state < 0 || stateShowsLogin(state)) {
            CK_RV rv = list->C_Logout(session);
            if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
                *error_slot = TC_E_PKCS11_LOGOUT;
                tndcert_log_pkcs11("C_LOGOUT", kUnit, __LINE__, rv);
                result = 0;
            }
        }
        tc_userLoggedIn = sessionShowsLogin() ? 1 : 0;
        g_loginEndedElsewhere = false;
        if (result && tc_userLoggedIn) {
            *error_slot = TC_E_PKCS11_LOGOUT;
            result = 0;
        }
    } else {
        tc_userLoggedIn = 0;
    }
    tndcert_log_result("tc_Logout", result, *error_slot);
    return result;
}

bool tc_isUSERLoggedIn(CK_SESSION_HANDLE session) {
    long state = sessionState(session);
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

bool tc__isRWUserSession(CK_SESSION_HANDLE session) { return sessionState(session) == CKS_RW_USER_FUNCTIONS; }

bool tc_isSOLoggedIn(CK_SESSION_HANDLE session) { return sessionState(session) == CKS_RW_SO_FUNCTIONS; }

bool tc_checkWritableUser(CK_SESSION_HANDLE session, int32_t *err) {
    // One read: another process's change of the PIN between two reads would
    // show a login first and then a session without it, taken for read-only.
    CK_RV rv = CKR_OK;
    const long state = sessionState(session, &rv);
    if (state == CKS_RW_USER_FUNCTIONS) return true;
    if (stateUnreadable(rv, err)) return false;
    if (state != CKS_RO_USER_FUNCTIONS) {
        *err = TC_E_USER_LOGIN_REQUIRED;
        tndcert_log_pkcs11("tc_isUSERLoggedIn", kUnit, __LINE__, 0);
        return false;
    }
    *err = TC_E_READ_ONLY;
    tndcert_log_message("session not writeable", kUnit, __LINE__, 0);
    return false;
}

bool tc_openWritableUserSession(int32_t *err) {
    if (!tc_initPKCSSession(err)) return false;
    *err = 0;
    return tc_checkWritableUser(tc_sessionHandle(), err);
}

namespace {

// Whether entry is the temporary tc__copyFile writes the backup of the
// token file `name` through: ".<name>.bak.tmp-" and the six letters or
// digits mkostemp chose.
bool isBackupTemporary(const char *entry, const char *name) {
    const std::string prefix = temporaryPrefix(std::string(name) + ".bak");
    if (strncmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
    const char *suffix = entry + prefix.size();
    size_t n = 0;
    for (; suffix[n]; ++n)
        if (!((suffix[n] >= 'A' && suffix[n] <= 'Z') || (suffix[n] >= 'a' && suffix[n] <= 'z') ||
              (suffix[n] >= '0' && suffix[n] <= '9')))
            return false;
    return n == 6;
}

// Removes the backup temporaries of the folder that no process holds: their
// makers were killed while they wrote them (a live maker holds its own
// under flock to its rename).  Only this user's: another's is no temporary
// this user's processes made.
void removeDeadBackupTemporaries(const char *folder) {
    DIR *dir = opendir(folder);
    if (!dir) return;
    while (const struct dirent *entry = readdir(dir)) {
        if (!isBackupTemporary(entry->d_name, TNDCKI_CERT_FILE_NAME) &&
            !isBackupTemporary(entry->d_name, TNDCKI_KEY_FILE_NAME))
            continue;
        const std::string path = std::string(folder) + "/" + entry->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        // Removed only while locked here, and only the very file locked.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            unlink(path.c_str()) == 0)
            tndcert_log_message("Backup left by a process that ended removed.", kUnit, __LINE__, 0);
        ::close(fd);
    }
    closedir(dir);
}

}  // namespace

bool tc__backupTokenDB() {
    char folder[TNDCKI_TOKEN_FOLDER_MAX + 1];
    if (TNDCKITokenFolder(folder, sizeof folder) != CKR_OK) return false;
    // The copies are of one commit's files: no process commits meanwhile,
    // and an interrupted commit is finished first.
    TNDCKIFolderLock lock(folder, TNDCKILockMode::Exclusive);
    if (lock.result() != CKR_OK) {
        tndcert_log_pkcs11("TNDCKIFOLDERLOCK", kUnit, __LINE__, lock.result());
        return true;
    }
    CK_RV rv = TNDCKIRecoverFiles(folder);
    if (rv != CKR_OK) tndcert_log_pkcs11("TNDCKIRECOVERFILES", kUnit, __LINE__, rv);
    removeDeadBackupTemporaries(folder);
    for (const char *name : {TNDCKI_CERT_FILE_NAME, TNDCKI_KEY_FILE_NAME}) {
        std::string source = std::string(folder) + "/" + name;
        std::string backup = source + ".bak";
        if (!tc__copyFile(backup.c_str(), source.c_str()))
            tndcert_log_message("Backup of a token file failed.", kUnit, __LINE__, errno);
    }
    return true;
}

bool tc__copyFile(const char *destination, const char *source) {
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    std::string temp = temporaryTemplate(destination);
    bool named = false;
    int out = openHeldTemporary(&temp, &named);
    if (out < 0) {
        int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    bool ok = fchmod(out, st.st_mode & 07777) == 0;
    unsigned char block[kCopyBlock];
    while (ok) {
        ssize_t got = ::read(in, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t put = ::write(out, block + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) ok = false;
            else done += put;
        }
    }
    int saved = errno;
    if (ok && fsync(out) != 0) ok = false, saved = errno;
    if (ok && !named) {
        named = nameHeldTemporary(out, &temp);
        if (!named) ok = false, saved = errno;
    }
    // Renamed while still held: a removal of unheld temporaries never
    // takes it between its last write and its rename.
    if (ok && rename(temp.c_str(), destination) != 0) ok = false, saved = errno;
    if (!ok && named) unlink(temp.c_str());
    // Once flushed and renamed the copy is in place: a failing close
    // changes nothing of it.
    (void)::close(out);
    ::close(in);
    if (!ok) {
        errno = saved;
        return false;
    }
    // Make the rename itself durable.
    std::string dir(destination);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        ::close(dfd);
    }
    return true;
}
