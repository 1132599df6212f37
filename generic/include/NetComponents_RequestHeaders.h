// NetComponents::RequestHeaders: a sequence of name-value pairs.
#ifndef NETCOMPONENTS_REQUESTHEADERS_H
#define NETCOMPONENTS_REQUESTHEADERS_H

#include "NetComponents_NVP.h"

// Gives request headers a sequence type of their own. The records struct is the template argument
// that sets the class apart, so it does not mix with the other name-value sequences although the
// elements are the same.
struct NetComponents_RequestHeaders_records {
    // __LINE__ expands where it stands, so the two records carry different line numbers.
    static constexpr OrvAllocRecord object{0, "NetComponents_RequestHeaders*", "NetComponents_RequestHeaders.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "NetComponents_NVP*", "NetComponents_RequestHeaders.h", __LINE__};
};

class NetComponents_RequestHeaders : public orv::NvpSequence<NetComponents_RequestHeaders_records> {
public:
    using NvpSequence::NvpSequence;
};

namespace NetComponents {
typedef NetComponents_RequestHeaders RequestHeaders;
typedef orv::SequenceVar<NetComponents_RequestHeaders> RequestHeaders_var;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_REQUESTHEADERS_H
