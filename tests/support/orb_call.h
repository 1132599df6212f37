// Test helpers over the ORB stand-in: register the library's components
// from the static archives, send a request with typed arguments, and read
// the whole reply as a list of typed values.
#ifndef QEL_TESTS_ORB_CALL_H
#define QEL_TESTS_ORB_CALL_H

#include "orv.h"

#include <cstdint>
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

}  // namespace qeltest

#endif  // QEL_TESTS_ORB_CALL_H
