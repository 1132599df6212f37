/*
 * Turns typed values into a request on an ORB stream and the reply back into typed values, so that
 * a test can compare or print a whole reply. An Object resolves a component's name once and keeps
 * the reference; each call opens its own stream on it, writes the arguments in order, invokes,
 * then reads by the type the stream announces until none is left. What goes wrong here is reported
 * as a GoogleTest failure of the running test.
 */
#include "orb_call.h"

#include "library_components.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qeltest {

std::string describe(const Value &v) {
    switch (v.type) {
    case ORV_T_LONG: return "long " + std::to_string(v.integer);
    case ORV_T_ULONG: return "count " + std::to_string(v.integer);
    case ORV_T_BOOLEAN: return v.integer ? "true" : "false";
    case ORV_T_STRING: return "\"" + v.bytes + "\"";
    case ORV_T_OCTET_SEQ: {
        std::string hex = "octets[";
        // Unsigned, since a negative char would be widened with its sign: octet e9 would format as
        // ffffffe9 and be cut to "fff" by the four-octet buffer.
        for (unsigned char c : v.bytes) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        return hex + "]";
    }
    default: return "type " + std::to_string(v.type) + " " + std::to_string(v.integer);
    }
}

std::string describe(const std::vector<Value> &values) {
    std::string out;
    // No description is empty, so out is empty only before the first value: Long(1) and Bool(true)
    // give "{long 1, true}".
    for (const Value &v : values) out += (out.empty() ? "" : ", ") + describe(v);
    return "{" + out + "}";
}

void register_component(const char *module, const char *interface_name, OrvRegistrar registrar,
                        const char *const *repository_ids) {
    // A failed ASSERT returns from this function only; the calling test is marked failed but runs
    // on.
    ASSERT_EQ(OrvHost_registerComponent(library_component_name(module, interface_name).c_str(), registrar,
                                        repository_ids),
              0);
}

std::vector<std::string> registered_operations(OrvRegistrar registrar) {
    struct Recorder : OrvSkeletonRegistry {
        std::vector<std::string> names;
        // The registrar hands back the registry pointer it was given, which is the Recorder's
        // base, so the cast reaches names without any global state. A null handler's name is still
        // recorded.
        static void record(OrvSkeletonRegistry *r, const char *name, OrvSkeletonHandler handler) {
            EXPECT_NE(handler, nullptr) << name;
            static_cast<Recorder *>(r)->names.push_back(name);
        }
    } recorder;
    static const OrvSkeletonRegistryOps ops = {nullptr, nullptr, &Recorder::record};
    recorder.ops = &ops;
    registrar(&recorder);
    return recorder.names;
}

Object::Object(const std::string &module_interface) {
    CORBA_Long status = 0;
    OrvORB *orb = new_OrvORB(&status, 0, nullptr);
    std::string name = "pseudo://cpp/libqelsecsrv/" + module_interface;
    ref_ = OrvORB_string_to_object(&status, orb, name.c_str());
    // EXPECT, because ASSERT cannot be used in a constructor; after a failure the Object exists
    // with a null ref_.
    EXPECT_NE(ref_, nullptr) << name << " status " << status;
}

Object::~Object() { delete_OrvObjectRef(ref_); }

namespace {

void write_value(OrvStream *s, const Value &v) {
    switch (v.type) {
    case ORV_T_LONG: {
        CORBA_Long x = static_cast<CORBA_Long>(v.integer);
        s->ops->write_long(s, &x);
        break;
    }
    case ORV_T_ULONG: {
        CORBA_ULong x = static_cast<CORBA_ULong>(v.integer);
        s->ops->write_ulong(s, &x);
        break;
    }
    case ORV_T_BOOLEAN: {
        CORBA_Boolean x = v.integer ? 1 : 0;
        s->ops->write_boolean(s, &x);
        break;
    }
    case ORV_T_STRING: {
        char *t = const_cast<char *>(v.bytes.c_str());
        s->ops->write_string(s, &t, 0);
        break;
    }
    case ORV_T_OCTET_SEQ: {
        auto *data = reinterpret_cast<CORBA_Octet *>(const_cast<char *>(v.bytes.data()));
        CORBA_ULong n = static_cast<CORBA_ULong>(v.bytes.size());
        s->ops->write_octet_seq(s, &data, &n);
        break;
    }
    // Nothing is written for such a value, and the arguments after it still go out.
    default: ADD_FAILURE() << "cannot write " << describe(v);
    }
}

Value read_value(OrvStream *s, OrvValueType t) {
    Value v;
    v.type = t;
    switch (t) {
    case ORV_T_LONG: {
        CORBA_Long x = 0;
        s->ops->read_long(s, &x);
        v.integer = x;
        break;
    }
    case ORV_T_ULONG: {
        CORBA_ULong x = 0;
        s->ops->read_ulong(s, &x);
        v.integer = x;
        break;
    }
    case ORV_T_BOOLEAN: {
        CORBA_Boolean x = 0;
        s->ops->read_boolean(s, &x);
        v.integer = x;
        break;
    }
    case ORV_T_STRING: {
        char *x = nullptr;
        s->ops->read_string(s, &x, 0);
        // A null string reads as an empty one, so a test cannot tell the two apart. The text is
        // copied before its buffer is freed.
        v.bytes = x ? x : "";
        OrvMemory__free(x, 1);
        break;
    }
    case ORV_T_OCTET_SEQ: {
        CORBA_Octet *x = nullptr;
        CORBA_ULong n = 0;
        s->ops->read_octet_seq(s, &x, &n);
        v.bytes.assign(reinterpret_cast<const char *>(x), n);
        OrvMemory__free(x, 1);
        break;
    }
    default: {
        ADD_FAILURE() << "unexpected reply value of type " << t;
        // Tells call to stop: the value was not consumed, so peeking again would meet it forever.
        v.type = ORV_T_NONE;
    }
    }
    return v;
}

}  // namespace

Reply Object::call(const std::string &operation, const std::vector<Value> &arguments) const {
    Reply reply;
    CORBA_Long status = 0;
    OrvStream *s = new_OrvStream(&status, ref_, 0, operation.c_str());
    if (!s) {
        reply.status = status;
        return reply;
    }
    for (const Value &v : arguments) write_value(s, v);
    s->ops->invoke(s);
    // Kept before the stream's status is cleared, so that the caller gets the invocation's result
    // and not that of a later read.
    reply.status = s->status;
    s->status = 0;  // read whatever the reply holds
    for (OrvValueType t; (t = OrvStream_peek(s)) != ORV_T_NONE;) {
        Value v = read_value(s, t);
        if (v.type == ORV_T_NONE) break;
        reply.values.push_back(v);
    }
    s->ops->release(s);
    return reply;
}

}  // namespace qeltest
