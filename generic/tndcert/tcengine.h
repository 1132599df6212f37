// The certificate-store engine's process-wide lock.  ORB requests arrive on
// several threads and the SSL services call the engine in-process, so every
// TndCertImpl method, and every engine function another subsystem calls,
// holds this lock while it runs.  It is recursive: a method may call engine
// functions that take it again.  Nothing outside the library is called
// while it is held.
#ifndef TCENGINE_H
#define TCENGINE_H

#include <mutex>

std::recursive_mutex &tc_engineMutex();

// Holds the engine lock for a scope.
class TcEngineLock {
public:
    TcEngineLock() : lock_(tc_engineMutex()) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

#endif  // TCENGINE_H
