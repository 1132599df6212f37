// NetComponents::ResponseHeaders: a sequence of name-value pairs.
#ifndef NETCOMPONENTS_RESPONSEHEADERS_H
#define NETCOMPONENTS_RESPONSEHEADERS_H

#include "NetComponents_NVP.h"

// Makes a distinct sequence type for response headers out of the shared name-value template. The
// records struct names the object and its buffer for allocation records, and as template argument
// it keeps this type separate from the request one.
struct NetComponents_ResponseHeaders_records {
    static constexpr OrvAllocRecord object{0, "NetComponents_ResponseHeaders*", "NetComponents_ResponseHeaders.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "NetComponents_NVP*", "NetComponents_ResponseHeaders.h", __LINE__};
};

// The base has no default constructor, so a definition without a maximum does not compile.
class NetComponents_ResponseHeaders : public orv::NvpSequence<NetComponents_ResponseHeaders_records> {
public:
    using NvpSequence::NvpSequence;
};

namespace NetComponents {
typedef NetComponents_ResponseHeaders ResponseHeaders;
typedef orv::SequenceVar<NetComponents_ResponseHeaders> ResponseHeaders_var;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_RESPONSEHEADERS_H
