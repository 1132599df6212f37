// The 48 operations of NetComponents::HttpURLConnection in interface order,
// for its registrar and for a derived connection's registrar, which
// registers the same operations first.  The dispatch functions take the
// servant as an HttpURLConnectionImpl: a derived connection's _create
// stores its servant converted to HttpURLConnectionImpl * first.
#ifndef HTTPURLCONNECTION_SKEL_H
#define HTTPURLCONNECTION_SKEL_H

#include "orv.h"

struct HttpOperation {
    const char *name;
    OrvSkeletonHandler handler;
};

constexpr int kHttpURLConnectionOperationCount = 48;
extern const HttpOperation kHttpURLConnectionOperations[kHttpURLConnectionOperationCount];

#endif  // HTTPURLCONNECTION_SKEL_H
