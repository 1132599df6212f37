// The 48 operations of NetComponents::HttpURLConnection in interface order,
// for its registrar and for a derived connection's registrar, which
// registers the same operations first.  The dispatch functions run the
// operations on an HttpURLConnectionImpl (or a class derived from it).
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
