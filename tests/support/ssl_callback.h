// A user's SSL callback component (QelSecurity/SSLCallback) for the SSL
// suites and the SSL socket benchmark: trustVerify answered by a function
// the caller gives, getPin with a PIN it gives.  No GoogleTest.
#ifndef QEL_TESTS_SSL_CALLBACK_H
#define QEL_TESTS_SSL_CALLBACK_H

#include "QelSecurity_OctetSeq.h"
#include "orv.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace qeltest {

struct SSLCallbackAnswers {
    // trustVerify's answer to the session reference (null for a nil one,
    // borrowed) and the reason; nothing answers the user exception
    // "IDL:Test/Refused:1.0".
    std::function<std::optional<int32_t>(OrvObjectRef *session, int32_t reason)> trust;
    // getPin's answer; without one the component has no getPin.
    std::optional<std::string> pin;
};

namespace ssl_callback_detail {

inline SSLCallbackAnswers g_answers;
inline int g_component = 0;

inline void trust_verify(OrvStream *s, void *) {
    OrvObjectRef *session = nullptr;
    CORBA_Long reason = 0;
    s->ops->read_object(s, &session);
    s->ops->read_long(s, &reason);
    s->ops->end_in_args(s);
    const std::optional<int32_t> answer = g_answers.trust(session, reason);
    delete_OrvObjectRef(session);
    if (!answer) {
        s->ops->begin_user_exception(s);
        char *id = const_cast<char *>("IDL:Test/Refused:1.0");
        s->ops->write_string(s, &id, 0);
        return;
    }
    CORBA_Long value = *answer;
    s->ops->write_long(s, &value);
}

inline void get_pin(OrvStream *s, void *) {
    OrvObjectRef *session = nullptr;
    CORBA_Boolean retry = 0;
    s->ops->read_object(s, &session);
    s->ops->read_boolean(s, &retry);
    s->ops->end_in_args(s);
    delete_OrvObjectRef(session);
    QelSecurity_OctetSeq pin;
    pin.length(CORBA_ULong(g_answers.pin->size()));
    if (!g_answers.pin->empty()) std::memcpy(&pin[0], g_answers.pin->data(), g_answers.pin->size());
    pin._marshal(s);
}

inline void create_component(OrvStream *, void *slot) { *static_cast<void **>(slot) = &g_component; }
inline void destroy_component(OrvStream *, void *) {}

inline void registrar(OrvSkeletonRegistry *r) {
    r->ops->register_operation(r, "trustVerify", trust_verify);
    if (g_answers.pin) r->ops->register_operation(r, "getPin", get_pin);
    r->ops->register_operation(r, "_create", create_component);
    r->ops->register_operation(r, "_destroy", destroy_component);
}

}  // namespace ssl_callback_detail

// Registers the callback component under "pseudo://cpp/<name>" answering
// repository_ids (null-ended; by default the callback interface's own);
// the ORB's answer.  The answers serve every callback component of the
// process, the last given.
inline int register_ssl_callback(const std::string &name, SSLCallbackAnswers answers,
                                 const char *const *repository_ids = nullptr) {
    static const char *const callback_ids[] = {"IDL:QelSecurity/SSLCallback:1.0", nullptr};
    if (!repository_ids) repository_ids = callback_ids;
    ssl_callback_detail::g_answers = std::move(answers);
    return OrvHost_registerComponent(("pseudo://cpp/" + name).c_str(), ssl_callback_detail::registrar,
                                     repository_ids);
}

}  // namespace qeltest

#endif  // QEL_TESTS_SSL_CALLBACK_H
