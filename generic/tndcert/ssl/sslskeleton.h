// The SSL services' skeletons: the shared reply and catch helper under
// their rule, where a user exception the operation does not declare (like
// any other exception) leaves the dispatch function.  The in-arguments are
// read and ended, and the servant runs only when the stream status is 0.
#ifndef SSLSKELETON_H
#define SSLSKELETON_H

#include "QelSecurity_InvalidPropertyException.h"
#include "skeleton.h"
#include "sslsecret.h"

namespace sslskel {

using skel::create;
using skel::destroy;
using skel::end_in_args;
using skel::Operation;
using skel::read_string;
using skel::register_all;
using skel::write_string;

// Runs call, catching the declared exceptions Declared... and system
// exceptions; true when nothing was caught.
template <class... Declared, class Call>
bool run(OrvStream *s, Call &&call) {
    return skel::run<skel::Undeclared::kPropagate, Declared...>(s, call);
}

// getProperty(name) -> text, of a servant whose getProperty declares
// InvalidPropertyException.
template <class Servant>
void dispatch_getProperty(OrvStream *s, void *servant) {
    CORBA::String_var name;
    read_string(s, name);
    end_in_args(s);
    CORBA::String_var result;
    SSLSecretValueGuard wipe_result{name, result};  // HttpExtraHeader may carry a proxy's credentials
    if (s->status == 0 && !run<QelSecurity_InvalidPropertyException>(
                              s, [&] { result = static_cast<Servant *>(servant)->getProperty(name.in()); }))
        return;
    write_string(s, result.in());
}

}  // namespace sslskel

#endif  // SSLSKELETON_H
