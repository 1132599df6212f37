/*
 * Makes C strings in blocks from OrvMemory__alloc, as copies or zeroed buffers, and turns system
 * exception codes into constant names, which are static and must not be freed.
 */
#include "orv.h"

#include <cstring>

namespace {
// Shared by both allocators below, so the file and line it carries are this definition's, not the
// caller's.
const OrvAllocRecord kStringRecord = {0, "char *", __FILE__, __LINE__};
}

extern "C" {

char *OrvString_dup(const char *text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    auto *copy = static_cast<char *>(OrvMemory__alloc(&kStringRecord, n + 1, nullptr));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

char *OrvString_alloc(size_t length) {
    // Adding one for the terminator would wrap SIZE_MAX to 0.
    if (length == SIZE_MAX) return nullptr;
    auto *text = static_cast<char *>(OrvMemory__alloc(&kStringRecord, length + 1, nullptr));
    if (text) std::memset(text, 0, length + 1);
    return text;
}

const char *OrvSystemException_name(CORBA_Long code) {
    static const char *const kNames[] = {
        "CORBA::BAD_CONTEXT", "CORBA::BAD_INV_ORDER", "CORBA::BAD_PARAM", "CORBA::BAD_OPERATION",
        "CORBA::BAD_TYPECODE", "CORBA::COMM_FAILURE", "CORBA::DATA_CONVERSION", "CORBA::FREE_MEM",
        "CORBA::IMP_LIMIT", "CORBA::INTERNAL", "CORBA::INTF_REPOS", "CORBA::INV_FLAG",
        "CORBA::INV_IDENT", "CORBA::INV_OBJREF", "CORBA::INVALID_TRANSACTION", "CORBA::INITIALIZE",
        "CORBA::MARSHAL", "CORBA::NO_IMPLEMENT", "CORBA::NO_MEMORY", "CORBA::NO_RESOURCES",
        "CORBA::NO_RESPONSE", "CORBA::NO_PERMISSION", "CORBA::OBJ_ADAPTER", "CORBA::OBJECT_NOT_EXIST",
        "CORBA::PERSIST_STORE", "CORBA::TRANSACTION_REQUIRED", "CORBA::TRANSACTION_ROLLEDBACK",
        "CORBA::TRANSIENT", "CORBA::UNKNOWN"};
    // The table starts at code 2: 4 gives kNames[2], "CORBA::BAD_PARAM", and 30 gives the last
    // entry.
    if (code < 2 || code > 30) return "CORBA::UNKNOWN";
    return kNames[code - 2];
}

}  // extern "C"
