// Private records of the ORB stand-in shared between its units.
#ifndef ORV_INTERNAL_H
#define ORV_INTERNAL_H

#include "orv.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace orv {

struct Component {
    std::string name;
    std::vector<std::string> repository_ids;  // own id first
    std::map<std::string, OrvSkeletonHandler> handlers;

    OrvSkeletonHandler find(const std::string &operation) const {
        auto it = handlers.find(operation);
        return it == handlers.end() ? nullptr : it->second;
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

}  // namespace orv

#endif  // ORV_INTERNAL_H
