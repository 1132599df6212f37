// Private records of the ORB stand-in shared between its units.
#ifndef ORV_INTERNAL_H
#define ORV_INTERNAL_H

#include "orv.h"
#include "qtk_locktest.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv {

struct Component {
    std::string name;
    std::vector<std::string> repository_ids;  // own id first
    // The operations a client may ask for, looked up by every request; the
    // ORB alone runs _create and _destroy.
    std::unordered_map<std::string, OrvSkeletonHandler> requests;
    OrvSkeletonHandler create = nullptr;
    OrvSkeletonHandler destroy = nullptr;

    // The handler of a client's operation, or null (_create and _destroy
    // included).
    OrvSkeletonHandler request(const std::string &operation) const {
        auto it = requests.find(operation);
        return it == requests.end() ? nullptr : it->second;
    }
};

}  // namespace orv

// One object: a servant of a component, shared by every reference to it.
struct OrvObjectRef {
    const orv::Component *component;
    void *servant;
    std::atomic<int> references;
};

namespace orv {

// A server-side stream with no in-arguments, for _create and _destroy.
OrvStream *new_server_stream(const char *operation);
// Runs the request's handler for target (client request or host dispatch).
void run_request(OrvStream *stream, OrvObjectRef *target);
// True, with the status, when the host asked that the next request of
// operation to the component fail; uses up one such answer.
bool take_injected_status(const Component *component, const std::string &operation, CORBA_Long *status);
// Calls the test hook, when one is set, with the point.
void test_point(QtkLockPoint point);

}  // namespace orv

#endif  // ORV_INTERNAL_H
