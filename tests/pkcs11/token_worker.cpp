// A user of the token in a process of its own, for the tests of several
// processes on one token folder (TNDPKCS11TOKEN).  It reads one command a
// line from standard input, runs it through the token's entry points and
// answers one line, written at once, the PKCS#11 result first in hex:
//
//   open                      C_Initialize and a read/write session
//   open-ro                   C_Initialize and a read-only session
//   login <pin>, so-login <pin>, logout
//   create <kind> <label>     kind cert, pub, priv or data: "<rv> <handle>"
//   destroy <handle>
//   relabel <handle> <label>  C_SetAttributeValue of CKA_LABEL
//   label <handle>            "<rv> <label>"
//   find <label>              "<rv> <handle>..." of what the session sees
//   labels                    "<rv>|<kind>:<label>|..." of what it sees
//   state                     "<rv> <session state>"
//   setpin <old> <new>
//   sign-init <handle>
//   hold, release             the token folder's exclusive lock
//   batch <prefix> <rounds>   per round a certificate, a data object and a
//                             key pair (pub and priv of one CKA_ID), and
//                             every third round the destruction of that
//                             round's certificate: "begin <call> <label>"
//                             before each call, "end <call> <label> <rv>"
//                             once it returns, then "done"
//   commits <prefix> <count>  certificates "<prefix>-<i>" one after the
//                             other, told of as by batch, then "done"
//   scan <rounds>             per round every object the session sees and
//                             its label: "scan <round> <rv> <count>", then
//                             "done"
//   as-nobody                 from root, uid and gid 65534 and no other
//                             groups, the libraries being loaded already
//                             (the build tree need not be open to that
//                             user): "0x0", or the failing call
//   fork-in-fork              a fork during which a handler registered
//                             before the token's raises SIGUSR1, whose
//                             handler forks, then two forks more: "forks
//                             <n>" of the children made and reaped
//
// Labels hold no blanks.
#include "kitcallbacks.h"
#include "pkcs11.h"
#include "tndpkcs11_module.h"

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

CK_SESSION_HANDLE g_session = 0;
TNDCKIFolderLock g_hold;

void answer(const std::string &line) {
    const std::string out = line + "\n";
    // Unbuffered: a process killed after a call returned has told of it.
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::write(1, out.data() + sent, out.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string hex(CK_RV rv) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

struct Attributes {
    CK_OBJECT_CLASS objClass;
    CK_ULONG subtype; // certificate type or key type
    CK_BBOOL yes = CK_TRUE;
    std::vector<std::string> values;
    std::vector<CK_ATTRIBUTE> list;

    void add(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG len) {
        list.push_back({type, const_cast<void *>(value), len});
    }
    void text(CK_ATTRIBUTE_TYPE type, const std::string &value) {
        values.push_back(value);
        list.push_back({type, nullptr, value.size()});
    }
    // Points the text entries at their values once they stop moving.
    CK_ATTRIBUTE *data() {
        size_t next = 0;
        for (CK_ATTRIBUTE &a : list)
            if (a.pValue == nullptr) a.pValue = &values[next++][0];
        return list.data();
    }
};

const char *const kKinds[] = {"data", "cert", "pub", "priv"}; // by class

// A template of the kind; `id` ties the two keys of a pair.
bool makeTemplate(const std::string &kind, const std::string &label, const std::string &id,
                  Attributes *t) {
    if (kind == "cert") {
        t->objClass = CKO_CERTIFICATE;
        t->subtype = CKC_X_509;
    } else if (kind == "pub" || kind == "priv") {
        t->objClass = kind == "pub" ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
        t->subtype = CKK_RSA;
    } else if (kind == "data") {
        t->objClass = CKO_DATA;
    } else {
        return false;
    }
    t->add(CKA_CLASS, &t->objClass, sizeof t->objClass);
    t->add(CKA_TOKEN, &t->yes, 1);
    if (t->objClass == CKO_CERTIFICATE) t->add(CKA_CERTIFICATE_TYPE, &t->subtype, sizeof t->subtype);
    if (t->objClass == CKO_PUBLIC_KEY || t->objClass == CKO_PRIVATE_KEY)
        t->add(CKA_KEY_TYPE, &t->subtype, sizeof t->subtype);
    t->text(CKA_LABEL, label);
    switch (t->objClass) {
    case CKO_CERTIFICATE:
        t->text(CKA_SUBJECT, "subject of " + label);
        t->text(CKA_VALUE, "certificate of " + label);
        break;
    case CKO_PUBLIC_KEY:
        t->text(CKA_ID, id);
        t->text(CKA_MODULUS, "modulus of " + id);
        t->text(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3));
        break;
    case CKO_PRIVATE_KEY:
        t->text(CKA_ID, id);
        t->text(CKA_MODULUS, "modulus of " + id);
        t->text(CKA_PRIVATE_EXPONENT, "private exponent of " + id);
        break;
    default:
        t->text(CKA_APPLICATION, "token worker");
        t->text(CKA_VALUE, "value of " + label);
        break;
    }
    return true;
}

CK_RV create(const std::string &kind, const std::string &label, const std::string &id,
             CK_OBJECT_HANDLE *handle) {
    Attributes t;
    if (!makeTemplate(kind, label, id, &t)) return CKR_ARGUMENTS_BAD;
    CK_ATTRIBUTE *attrs = t.data();
    return C_CreateObject(g_session, attrs, t.list.size(), handle);
}

CK_RV findAll(CK_ATTRIBUTE *templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE> *found) {
    CK_RV rv = C_FindObjectsInit(g_session, templ, count);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG got = 0;
    do {
        rv = C_FindObjects(g_session, batch, 64, &got);
        found->insert(found->end(), batch, batch + (rv == CKR_OK ? got : 0));
    } while (rv == CKR_OK && got == 64);
    CK_RV final = C_FindObjectsFinal(g_session);
    return rv != CKR_OK ? rv : final;
}

CK_RV labelOf(CK_OBJECT_HANDLE handle, std::string *label, CK_OBJECT_CLASS *objClass) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a[2] = {{CKA_LABEL, nullptr, 0}, {CKA_CLASS, &cls, sizeof cls}};
    CK_RV rv = C_GetAttributeValue(g_session, handle, a, 2);
    if (rv != CKR_OK) return rv;
    std::string value(a[0].ulValueLen, '\0');
    a[0].pValue = &value[0];
    rv = C_GetAttributeValue(g_session, handle, a, 1);
    if (rv != CKR_OK) return rv;
    *label = value;
    if (objClass) *objClass = cls;
    return CKR_OK;
}

// "|<kind>:<label>" of every object the session sees; one that another
// process destroyed between the search and the read of its label is left
// out.
CK_RV listLabels(std::string *out, size_t *count) {
    std::vector<CK_OBJECT_HANDLE> found;
    CK_RV rv = findAll(nullptr, 0, &found);
    size_t listed = 0;
    for (CK_OBJECT_HANDLE h : found) {
        std::string label;
        CK_OBJECT_CLASS cls = 0;
        if (rv != CKR_OK) break;
        rv = labelOf(h, &label, &cls);
        if (rv == CKR_OBJECT_HANDLE_INVALID) {
            rv = CKR_OK;
            continue;
        }
        if (rv == CKR_OK) *out += std::string("|") + (cls < 4 ? kKinds[cls] : "?") + ":" + label;
        ++listed;
    }
    if (count) *count = listed;
    return rv;
}

CK_UTF8CHAR *pin(std::string &text) { return reinterpret_cast<CK_UTF8CHAR *>(&text[0]); }

CK_RV logged(const std::string &call, const std::string &label, CK_RV (*fn)(void *), void *arg) {
    answer("begin " + call + " " + label);
    const CK_RV rv = fn(arg);
    answer("end " + call + " " + label + " " + hex(rv));
    return rv;
}

struct CreateCall {
    std::string kind, label, id;
    CK_OBJECT_HANDLE handle;
};

CK_RV runCreate(void *arg) {
    auto *c = static_cast<CreateCall *>(arg);
    return create(c->kind, c->label, c->id, &c->handle);
}

CK_RV runDestroy(void *arg) { return C_DestroyObject(g_session, *static_cast<CK_OBJECT_HANDLE *>(arg)); }

void batch(const std::string &prefix, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const std::string base = prefix + "-" + std::to_string(round);
        const std::string id = base + "-id";
        CreateCall cert{"cert", base + "-cert", "", 0};
        const CK_RV certRv = logged("create", cert.label, runCreate, &cert);
        for (const char *kind : {"data", "pub", "priv"}) {
            CreateCall other{kind, base + "-" + kind, id, 0};
            (void)logged("create", other.label, runCreate, &other);
        }
        if (round % 3 == 2 && certRv == CKR_OK)
            (void)logged("destroy", cert.label, runDestroy, &cert.handle);
    }
    answer("done");
}

void commits(const std::string &prefix, int count) {
    for (int i = 0; i < count; ++i) {
        CreateCall cert{"cert", prefix + "-" + std::to_string(i), "", 0};
        (void)logged("create", cert.label, runCreate, &cert);
    }
    answer("done");
}

// ---- a fork inside a fork ----------------------------------------------

std::atomic<bool> g_raiseInPrepare{false};
std::atomic<int> g_forksMade{0};

void forkAndReap() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0 && ::waitpid(child, nullptr, 0) == child) g_forksMade.fetch_add(1);
}

void forkFromTheHandler(int) {
    const int saved = errno;
    forkAndReap();
    errno = saved;
}

// Registered before the token's handlers, so it runs after the token's
// part of the fork has begun.
void raiseOnceInPrepare() {
    if (g_raiseInPrepare.exchange(false)) ::raise(SIGUSR1);
}

std::string forkInFork() {
    struct sigaction action {};
    action.sa_handler = forkFromTheHandler;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return "no handler";
    g_raiseInPrepare = true;
    forkAndReap();
    forkAndReap();
    forkAndReap();
    return "forks " + std::to_string(g_forksMade.load());
}

std::string run(const std::string &line) {
    std::istringstream in(line);
    std::string command, a, b;
    in >> command >> a >> b;
    if (command == "open" || command == "open-ro") {
        const CK_FLAGS flags = CKF_SERIAL_SESSION | (command == "open" ? CKF_RW_SESSION : 0);
        CK_RV rv = C_Initialize(nullptr);
        if (rv == CKR_OK)
            rv = C_OpenSession(1, flags, nullptr, nullptr, &g_session);
        return hex(rv);
    }
    if (command == "login" || command == "so-login")
        return hex(C_Login(g_session, command == "login" ? CKU_USER : CKU_SO, pin(a), a.size()));
    if (command == "logout") return hex(C_Logout(g_session));
    if (command == "create") {
        CK_OBJECT_HANDLE handle = 0;
        const CK_RV rv = create(a, b, b + "-id", &handle);
        return hex(rv) + " " + std::to_string(handle);
    }
    if (command == "destroy") return hex(C_DestroyObject(g_session, std::strtoul(a.c_str(), nullptr, 10)));
    if (command == "relabel") {
        CK_ATTRIBUTE label = {CKA_LABEL, &b[0], b.size()};
        return hex(C_SetAttributeValue(g_session, std::strtoul(a.c_str(), nullptr, 10), &label, 1));
    }
    if (command == "label") {
        std::string label;
        const CK_RV rv = labelOf(std::strtoul(a.c_str(), nullptr, 10), &label, nullptr);
        return hex(rv) + " " + label;
    }
    if (command == "find") {
        CK_ATTRIBUTE templ = {CKA_LABEL, &a[0], a.size()};
        std::vector<CK_OBJECT_HANDLE> found;
        const CK_RV rv = findAll(&templ, 1, &found);
        std::string out = hex(rv);
        for (CK_OBJECT_HANDLE h : found) out += " " + std::to_string(h);
        return out;
    }
    if (command == "labels") {
        std::string out;
        const CK_RV rv = listLabels(&out, nullptr);
        return hex(rv) + out;
    }
    if (command == "scan") {
        const int rounds = std::atoi(a.c_str());
        for (int round = 0; round < rounds; ++round) {
            std::string out;
            size_t count = 0;
            const CK_RV rv = listLabels(&out, &count);
            answer("scan " + std::to_string(round) + " " + hex(rv) + " " + std::to_string(count));
        }
        return "done";
    }
    if (command == "state") {
        CK_SESSION_INFO info{};
        const CK_RV rv = C_GetSessionInfo(g_session, &info);
        return hex(rv) + " " + std::to_string(info.state);
    }
    if (command == "setpin") return hex(C_SetPIN(g_session, pin(a), a.size(), pin(b), b.size()));
    if (command == "sign-init") {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        return hex(C_SignInit(g_session, &mechanism, std::strtoul(a.c_str(), nullptr, 10)));
    }
    if (command == "hold") return hex(TNDCKIHoldTokenFolder(&g_hold));
    if (command == "release") {
        g_hold.release();
        return hex(CKR_OK);
    }
    if (command == "batch") {
        batch(a, std::atoi(b.c_str()));
        return "";
    }
    if (command == "fork-in-fork") return forkInFork();
    if (command == "as-nobody") {
        if (::setgroups(0, nullptr) != 0) return "setgroups failed";
        if (::setgid(65534) != 0) return "setgid failed";
        if (::setuid(65534) != 0) return "setuid failed";
        return "0x0";
    }
    if (command == "commits") {
        commits(a, std::atoi(b.c_str()));
        return "";
    }
    return "unknown command";
}

}  // namespace

int main() {
    (void)pthread_atfork(raiseOnceInPrepare, nullptr, nullptr);
    KitInstallCallbacks();
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string out = run(line);
        if (!out.empty()) answer(out);
    }
    g_hold.release();
    (void)C_Finalize(nullptr);
    return 0;
}
