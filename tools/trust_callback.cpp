// The trust callback orvhost hosts with --trust-answer: a user's
// SSLCallback component that answers every trust question with the one
// answer given and prints the question, so that the answers can be tried
// from the command line.
#include "orvhost.h"

#include <string>

namespace orvhost {

namespace {

CORBA_Long g_answer = 2;
std::ostream *g_out = nullptr;
int g_servant = 0;  // the component keeps no state of its own

// trustVerify(session, reason) -> answer
void trust_verify(OrvStream *s, void *) {
    OrvObjectRef *session_ref = nullptr;
    CORBA_Long reason = 0;
    s->ops->read_object(s, &session_ref);
    s->ops->read_long(s, &reason);
    s->ops->end_in_args(s);
    ObjectPtr session(session_ref);
    if (s->status != 0) return;
    ObjectPtr peer = call_for_object(session.get(), "getPeerCertificate");
    *g_out << "  trust question: reason " << reason << ", subject "
           << quoted(call_for_text(peer.get(), "getSubjectDN")) << ", issuer "
           << quoted(call_for_text(peer.get(), "getIssuerDN")) << "; answer " << g_answer << "\n";
    CORBA_Long answer = g_answer;
    s->ops->write_long(s, &answer);
}

const struct {
    const char *name;
    OrvSkeletonHandler handler;
} kOperations[] = {
    {"trustVerify", trust_verify},
    {"_create", [](OrvStream *, void *slot) { *static_cast<void **>(slot) = &g_servant; }},
    {"_destroy", [](OrvStream *, void *) {}},
};

void registrar(OrvSkeletonRegistry *r) {
    for (const auto &op : kOperations) r->ops->register_operation(r, op.name, op.handler);
}

}  // namespace

bool register_trust_callback(CORBA_Long answer, std::ostream *out) {
    static const char *const kIds[] = {"IDL:QelSecurity/SSLCallback:1.0", nullptr};
    g_answer = answer;
    g_out = out;
    const std::string name = std::string("pseudo://cpp/") + kTrustCallbackName;
    return OrvHost_registerComponent(name.c_str(), registrar, kIds) == 0;
}

}  // namespace orvhost
