// The library's components registered with the ORB stand-in from the
// static archives as the host registers them from the shared library: under
// the host's names, answering the repository ids of the host's table.  No
// GoogleTest: the benchmarks use it too.
#ifndef QEL_TESTS_LIBRARY_COMPONENTS_H
#define QEL_TESTS_LIBRARY_COMPONENTS_H

#include "../../tools/components.h"
#include "orv.h"

#include <cstring>
#include <string>

// The registrars of the host's table, one per component.
extern "C" {
void _sk_QelSecurity_TndCert(OrvSkeletonRegistry *registry);
void _sk_QelSecurity_SSLServiceProvider(OrvSkeletonRegistry *registry);
void _sk_QelSecurityInternal_SSLSocket(OrvSkeletonRegistry *registry);
void _sk_QelSecurityInternal_SSLSessionInfo(OrvSkeletonRegistry *registry);
void _sk_QelSecurity_X509Certificate(OrvSkeletonRegistry *registry);
void _sk_QelSecurityInternal_X509Certificate(OrvSkeletonRegistry *registry);
void _sk_NetComponents_HttpURLConnection(OrvSkeletonRegistry *registry);
void _sk_NetComponents_HttpsURLConnection(OrvSkeletonRegistry *registry);
void _sk_NetComponents_Socket(OrvSkeletonRegistry *registry);
void _sk_NetComponents_SocketInputStream(OrvSkeletonRegistry *registry);
void _sk_NetComponents_SocketOutputStream(OrvSkeletonRegistry *registry);
}

namespace qeltest {

// The name the host registers the component module/interface_name under.
inline std::string library_component_name(const char *module, const char *interface_name) {
    return std::string(qelhost::kNamePrefix) + module + "/" + interface_name;
}

// Registers the component module/interface_name of the host's table with
// registrar.  The ORB's answer (0: registered); -1 for a component the
// table does not hold.
inline int register_library_component(const char *module, const char *interface_name, OrvRegistrar registrar) {
    for (const qelhost::ComponentInfo &c : qelhost::kComponents) {
        if (std::strcmp(c.module, module) != 0 || std::strcmp(c.interface_name, interface_name) != 0) continue;
        return OrvHost_registerComponent(library_component_name(module, interface_name).c_str(), registrar,
                                         c.repository_ids);
    }
    return -1;
}

}  // namespace qeltest

// register_library_component with the component's own registrar:
// QELTEST_REGISTER_COMPONENT(QelSecurity, SSLServiceProvider).
#define QELTEST_REGISTER_COMPONENT(module, interface_name) \
    ::qeltest::register_library_component(#module, #interface_name, _sk_##module##_##interface_name)

#endif  // QEL_TESTS_LIBRARY_COMPONENTS_H
