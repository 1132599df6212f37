// The ORB, component registrations, in-process names and object references.
#include "internal.h"
#include "qtk_forklock.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

struct PlainName {
    std::string target;  // empty: answer status
    CORBA_Long status;
};

// Answers the host asked for: the next `count` requests of an operation
// to a component end with `status`.
struct Injection {
    // Never 0, which would read as success; OrvHost_injectStatus refuses it.
    CORBA_Long status;
    // At least 1 while stored; the entry is erased when it reaches 0.
    unsigned count;
};

struct Registry {
    qtk::ForkSafeMutex mutex;  // taken around a host's fork: a child's requests look here
    std::map<std::pair<std::string, std::string>, Injection> injections;  // (component, operation)
    // Whether injections holds any, so that a request without any to take
    // passes without the lock; set under it at every change.
    std::atomic<bool> injecting{false};
    // Components live for the process: objects keep pointers to them.
    std::deque<std::unique_ptr<orv::Component>> components;
    // Searched before plain_names, so a component hides a plain name spelled the same.
    std::unordered_map<std::string, const orv::Component *> by_name;
    std::unordered_map<std::string, PlainName> plain_names;
};

Registry &registry() {
    static Registry *r = new Registry;  // never destroyed: servants may outlive statics
    return *r;
}

qtk::ForkSafeMutex &registry_mutex() { return registry().mutex; }
const int kRegistryWatched = qtk::forkSafeHandlers<registry_mutex>();

qtk::LockTestHook test_hook;

// The registry record handed to a registrar.
struct RegistrationContext {
    // Must stay the first member: register_operation casts the registry pointer it gets back to
    // the whole record.
    OrvSkeletonRegistry base;
    // Borrowed from OrvHost_registerComponent, which owns it while the registrar runs.
    orv::Component *component;
};

// Called back by a registrar, once per operation. The two lifecycle names go to fields of their
// own, and a repeated operation replaces its earlier handler. Null arguments are ignored.
void register_operation(OrvSkeletonRegistry *reg, const char *operation, OrvSkeletonHandler handler) {
    if (!reg || !operation || !handler) return;
    orv::Component *component = reinterpret_cast<RegistrationContext *>(reg)->component;
    if (std::strcmp(operation, "_create") == 0)
        component->create = handler;
    else if (std::strcmp(operation, "_destroy") == 0)
        component->destroy = handler;
    else
        component->requests[operation] = handler;
}

const OrvSkeletonRegistryOps kRegistryOps = {nullptr, nullptr, register_operation};

// Has no state in use; only its address matters, as the ORB handle that new_OrvORB gives out.
struct OrvORBRecord {
    int reserved;
};

// An in-process name whose component part could name a file: an empty,
// "." or ".." segment, a backslash, or a component path that starts with
// a slash.  Nothing is ever loaded for a name, and these are refused
// before any lookup.
bool path_like(const std::string &name) {
    static const char *const kSchemes[] = {"pseudo://cpp/", "pseudo://java/"};
    for (const char *scheme : kSchemes) {
        const std::string prefix = scheme;
        // A name with neither prefix is not judged here and goes on to the lookup.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        if (rest.empty() || rest.find('\\') != std::string::npos) return true;
        size_t start = 0;
        for (;;) {
            size_t slash = rest.find('/', start);
            const std::string segment = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (segment.empty() || segment == "." || segment == "..") return true;
            if (slash == std::string::npos) return false;
            start = slash + 1;
        }
    }
    return false;
}

// Returns the component, or null with a status that is not 0. Copying names may throw bad_alloc,
// which the caller must catch.
const orv::Component *find_component(const std::string &name, CORBA_Long *status) {
    Registry &r = registry();
    std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
    orv::test_point(QTK_LOCK_POINT_ORB_REGISTRY);
    std::string current = name;
    // A plain name may lead to a component name; follow at most a few links.
    for (int hops = 0; hops < 4; ++hops) {
        // Four rounds allow three links before the component itself: a to b to c to the
        // component's name. Names that lead round in a circle run out of rounds and end as not
        // existing.
        auto c = r.by_name.find(current);
        // The pointer is used after the lock is gone, which works because records are never
        // removed from components.
        if (c != r.by_name.end()) return c->second;
        auto p = r.plain_names.find(current);
        if (p == r.plain_names.end()) break;
        // A plain name without a target is an answer in itself. A status of 0 is replaced, so that
        // a null result never looks like success.
        if (p->second.target.empty()) {
            *status = p->second.status ? p->second.status : ORV_OBJECT_NOT_EXIST;
            return nullptr;
        }
        current = p->second.target;
    }
    *status = ORV_OBJECT_NOT_EXIST;
    return nullptr;
}

// Runs a component's _create or _destroy handler (operation) on a stream
// of its own; a component without one has nothing to run.
CORBA_Long run_lifecycle(OrvSkeletonHandler handler, const char *operation, void *argument) {
    if (!handler) return 0;
    OrvStream *stream = orv::new_server_stream(operation);
    if (!stream) return ORV_NO_MEMORY;
    CORBA_Long status = 0;
    try {
        // For _create the argument is the address where the handler puts the servant; for _destroy
        // it is the servant itself.
        handler(stream, argument);
        // Read before the release below, which may hand the stream to another request.
        status = stream->status;
    } catch (...) {
        status = ORV_UNKNOWN;
    }
    stream->ops->release(stream);
    return status;
}

}  // namespace

namespace orv {

bool take_injected_status(const Component *component, const std::string &operation, CORBA_Long *status) {
    if (!component) return false;
    Registry &r = registry();
    // The usual case, with nothing injected, ends here without touching the mutex.
    if (!r.injecting.load(std::memory_order_acquire)) return false;
    std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
    try {
        auto it = r.injections.find(std::make_pair(component->name, operation));
        if (it == r.injections.end()) return false;
        *status = it->second.status;
        // With a count of 2, the first request leaves 1 and the second erases the entry, so the
        // third runs normally.
        if (--it->second.count == 0) r.injections.erase(it);
        // Updated while the lock is still held, so the flag and the map cannot drift apart between
        // two changes.
        r.injecting.store(!r.injections.empty(), std::memory_order_release);
        return true;
    } catch (const std::bad_alloc &) {
        // Only building the key allocates, so no answer was used up and the request goes on as
        // usual.
        return false;
    }
}

void test_point(QtkLockPoint point) { test_hook.at(point); }

}  // namespace orv

extern "C" {

void OrvHost_setTestHook(QtkLockTestHook hook) { test_hook.set(hook); }

// Every call returns the same static record, so there is nothing for the caller to free. The last
// two parameters are not read.
OrvORB *new_OrvORB(CORBA_Long *status, int, const char *const *) {
    static OrvORBRecord orb;
    if (status) *status = 0;
    return reinterpret_cast<OrvORB *>(&orb);
}

// Makes a new servant at each successful call, even for the same name, and returns it with one
// reference that the caller must give back through delete_OrvObjectRef.
OrvObjectRef *OrvORB_string_to_object(CORBA_Long *status, OrvORB *, const char *name) {
    CORBA_Long ignored = 0;
    if (!status) status = &ignored;
    *status = 0;
    if (!name) {
        *status = ORV_BAD_PARAM;
        return nullptr;
    }
    const orv::Component *component = nullptr;
    try {
        if (path_like(name)) {
            *status = ORV_BAD_PARAM;
            return nullptr;
        }
        component = find_component(name, status);
    } catch (const std::bad_alloc &) {
        *status = ORV_NO_MEMORY;
    }
    // The status was already set by find_component or the handler above.
    if (!component) return nullptr;

    void *servant = nullptr;
    // The registry lock was released when find_component returned, so a _create handler may itself
    // look up names or register them.
    CORBA_Long created = run_lifecycle(component->create, "_create", &servant);
    if (created != 0) {
        *status = created;
        return nullptr;
    }
    auto *ref = new (std::nothrow) OrvObjectRef;
    if (!ref) {
        // The servant already exists but no reference will ever own it, so it is destroyed here.
        run_lifecycle(component->destroy, "_destroy", servant);
        *status = ORV_NO_MEMORY;
        return nullptr;
    }
    ref->component = component;
    ref->servant = servant;
    ref->references.store(1);
    return ref;
}

// Returns the same object with one more reference, so both pointers must be released. The id must
// equal one of the component's ids exactly. A mismatch gives null with status 0, so callers have
// to check the result as well as the status.
OrvObjectRef *OrvObjectRef_narrow(CORBA_Long *status, OrvObjectRef *ref, const char *repository_id) {
    if (status) *status = 0;
    if (!ref || !repository_id) return nullptr;
    for (const std::string &id : ref->component->repository_ids)
        if (id == repository_id) return OrvObjectRef_dup(ref);
    return nullptr;
}

OrvObjectRef *OrvObjectRef_dup(OrvObjectRef *ref) {
    if (ref) ref->references.fetch_add(1);
    return ref;
}

void delete_OrvObjectRef(OrvObjectRef *ref) {
    // fetch_sub returns the count before the decrement: with two references the first call sees 2
    // and stops, the second sees 1 and goes on to destroy the object.
    if (!ref || ref->references.fetch_sub(1) != 1) return;
    // The handler's status is dropped, as the caller has no way to receive it; the reference is
    // deleted in either case.
    run_lifecycle(ref->component->destroy, "_destroy", ref->servant);
    delete ref;
}

// The text belongs to the component, not to the reference, and must not be freed. An object
// without ids gives an empty string.
const char *OrvObjectRef_repository_id(const OrvObjectRef *ref) {
    if (!ref || ref->component->repository_ids.empty()) return "";
    return ref->component->repository_ids.front().c_str();
}

// Registering a name again redirects later lookups only; objects made before keep the component
// they were created from.
int OrvHost_registerComponent(const char *name, OrvRegistrar registrar, const char *const *repository_ids) {
    if (!name || !registrar) return -1;
    try {
        auto component = std::make_unique<orv::Component>();
        component->name = name;
        // The list ends with a null pointer; a null list means no ids.
        for (const char *const *id = repository_ids; id && *id; ++id)
            component->repository_ids.emplace_back(*id);
        // Lives on this stack frame, so a registrar may use it only until it returns.
        RegistrationContext context{{&kRegistryOps}, component.get()};
        // Runs before the lock is taken and the component is published. Requests later read its
        // handlers without a lock, so they must all be in place by then.
        registrar(&context.base);

        Registry &r = registry();
        std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
        r.by_name[name] = component.get();
        r.components.push_back(std::move(component));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// With a target the name is an alias and the status goes unused; with a null or empty target,
// lookups fail with the status. A repeated name replaces the earlier entry.
int OrvHost_registerName(const char *name, const char *target_name, CORBA_Long status) {
    if (!name) return -1;
    try {
        Registry &r = registry();
        std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
        r.plain_names[name] = PlainName{target_name ? target_name : "", status};
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// Forgets names and injections but leaves components alone, because live objects still point to
// them and need their _destroy handlers.
void OrvHost_reset(void) {
    Registry &r = registry();
    std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
    r.by_name.clear();
    r.plain_names.clear();
    r.injections.clear();
    r.injecting.store(false, std::memory_order_release);
}

// The count replaces what was left rather than adding to it: 3 and then 2 leaves 2. A count of 0
// cancels the entry, though the status must still not be 0. The name must be the component's
// registered one, not an alias, since take_injected_status looks under that.
int OrvHost_injectStatus(const char *component_name, const char *operation, CORBA_Long status, unsigned count) {
    if (!component_name || !operation || status == 0) return -1;
    try {
        Registry &r = registry();
        std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
        auto key = std::make_pair(std::string(component_name), std::string(operation));
        if (count == 0)
            r.injections.erase(key);
        else
            r.injections[key] = Injection{status, count};
        r.injecting.store(!r.injections.empty(), std::memory_order_release);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// Reading the count uses nothing up. Null arguments and lack of memory also give 0, the same as no
// injection.
unsigned OrvHost_injectedLeft(const char *component_name, const char *operation) {
    if (!component_name || !operation) return 0;
    try {
        Registry &r = registry();
        std::lock_guard<qtk::ForkSafeMutex> lock(r.mutex);
        auto it = r.injections.find(std::make_pair(std::string(component_name), std::string(operation)));
        return it == r.injections.end() ? 0 : it->second.count;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // extern "C"
