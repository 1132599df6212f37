// Test helpers over the ORB stand-in: register the library's components
// from the static archives, send a request with typed arguments, read the
// whole reply as a list of typed values, list what a skeleton registers,
// and read back what a server side wrote.
#ifndef QEL_TESTS_ORB_CALL_H
#define QEL_TESTS_ORB_CALL_H

#include "orv.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qeltest {

// One value of a request or reply.
struct Value {
    OrvValueType type = ORV_T_NONE;
    int64_t integer = 0;  // long, ulong (count), boolean, short, octet
    std::string bytes;    // string or octet sequence

    static Value Long(int32_t v) { return {ORV_T_LONG, v, {}}; }
    static Value Count(uint32_t v) { return {ORV_T_ULONG, v, {}}; }
    static Value Bool(bool v) { return {ORV_T_BOOLEAN, v ? 1 : 0, {}}; }
    static Value Str(std::string v) { return {ORV_T_STRING, 0, std::move(v)}; }
    static Value Octets(std::string v) { return {ORV_T_OCTET_SEQ, 0, std::move(v)}; }

    bool operator==(const Value &o) const { return type == o.type && integer == o.integer && bytes == o.bytes; }
};

std::string describe(const Value &v);
std::string describe(const std::vector<Value> &values);

struct Reply {
    int32_t status = 0;
    std::vector<Value> values;
};

// Registers a component under "pseudo://cpp/libqelsecsrv/<Module>/<Interface>".
void register_component(const char *module, const char *interface_name, OrvRegistrar registrar,
                        const char *const *repository_ids);

// The operation names a skeleton's registrar registers, in order; a null
// handler fails the test.
std::vector<std::string> registered_operations(OrvRegistrar registrar);

// An instance of a registered component, released at the end of the test.
class Object {
public:
    explicit Object(const std::string &module_interface);  // "QelSecurity/TndCert"
    ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    OrvObjectRef *ref() const { return ref_; }
    // Sends operation with arguments and returns the status and every value
    // of the reply, whatever the status.
    Reply call(const std::string &operation, const std::vector<Value> &arguments = {}) const;

private:
    OrvObjectRef *ref_ = nullptr;
};

// A stream whose reply the test writes and then reads back, as a client
// reads what a server wrote.  Defined here in full, for the suites of the
// generated types, which link nothing but those types and the ORB.
class ReplyLoopback {
public:
    ReplyLoopback() {
        static const char *const ids[] = {"IDL:Test/ReplyLoopback:1.0", nullptr};
        OrvHost_registerComponent("pseudo://cpp/reply-loopback", registrar, ids);
        CORBA_Long status = 0;
        ref_ = OrvORB_string_to_object(&status, new_OrvORB(&status, 0, nullptr), "pseudo://cpp/reply-loopback");
        s_ = new_OrvStream(&status, ref_, 0, "reply");
        writer_ = this;
    }
    ~ReplyLoopback() {
        s_->ops->release(s_);
        delete_OrvObjectRef(ref_);
    }
    ReplyLoopback(const ReplyLoopback &) = delete;
    ReplyLoopback &operator=(const ReplyLoopback &) = delete;

    // Runs write on the server side, then leaves the reply to read.
    OrvStream *reply(std::function<void(OrvStream *)> write) {
        write_ = std::move(write);
        s_->ops->invoke(s_);
        return s_;
    }

private:
    static void handler(OrvStream *s, void *) {
        s->ops->end_in_args(s);
        writer_->write_(s);
    }
    static void create(OrvStream *, void *slot) { *static_cast<void **>(slot) = nullptr; }
    static void registrar(OrvSkeletonRegistry *r) {
        r->ops->register_operation(r, "reply", handler);
        r->ops->register_operation(r, "_create", create);
    }
    static inline ReplyLoopback *writer_ = nullptr;
    std::function<void(OrvStream *)> write_;
    OrvObjectRef *ref_ = nullptr;
    OrvStream *s_ = nullptr;
};

}  // namespace qeltest

#endif  // QEL_TESTS_ORB_CALL_H
