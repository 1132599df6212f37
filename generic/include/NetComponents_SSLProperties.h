// NetComponents::SSLProperties: a sequence of name-value pairs.
#ifndef NETCOMPONENTS_SSLPROPERTIES_H
#define NETCOMPONENTS_SSLPROPERTIES_H

#include "NetComponents_NVP.h"

// Defines the name-value sequence that carries SSL properties. Storage and element handling come
// from the shared template; only the allocation records differ, and they make this a type that
// cannot be passed where a header sequence is expected.
struct NetComponents_SSLProperties_records {
    static constexpr OrvAllocRecord object{0, "NetComponents_SSLProperties*", "NetComponents_SSLProperties.h", __LINE__};
    static constexpr OrvAllocRecord buffer{0, "NetComponents_NVP*", "NetComponents_SSLProperties.h", __LINE__};
};

// Adds no data members, so the inherited constructors set up the whole object.
class NetComponents_SSLProperties : public orv::NvpSequence<NetComponents_SSLProperties_records> {
public:
    using NvpSequence::NvpSequence;
};

namespace NetComponents {
typedef NetComponents_SSLProperties SSLProperties;
typedef orv::SequenceVar<NetComponents_SSLProperties> SSLProperties_var;
}  // namespace NetComponents

#endif  // NETCOMPONENTS_SSLPROPERTIES_H
