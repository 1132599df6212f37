// The NetComponents skeletons: the shared reply and catch helper under
// their rule, where a user exception the operation does not declare sets
// status 30 (UNKNOWN).  The in-arguments are read in order and ended, and
// the servant runs only when the stream status is 0.
#ifndef NETSKELETON_H
#define NETSKELETON_H

#include "skeleton.h"

namespace netskel {

using skel::create;
using skel::destroy;
using skel::read_boolean;
using skel::read_long;
using skel::read_string;
using skel::write_boolean;
using skel::write_long;
using skel::write_string;

// Ends the in-arguments (read by the caller before), runs call on the
// servant when the status is 0 and answers whether the reply may carry
// the results: true when nothing was caught (also when the servant was
// skipped); ran tells whether the servant ran.
template <class Servant, class... Declared, class Call>
bool dispatch(OrvStream *s, void *servant, Call call, bool *ran = nullptr) {
    s->ops->end_in_args(s);
    if (ran) *ran = false;
    if (s->status != 0) return true;
    if (!servant) {
        s->status = ORV_OBJ_ADAPTER;
        return false;
    }
    Servant &impl = *static_cast<Servant *>(servant);
    if (!skel::run<skel::Undeclared::kUnknown, Declared...>(s, [&] { call(impl); })) return false;
    if (ran) *ran = true;
    return true;
}

}  // namespace netskel

#endif  // NETSKELETON_H
