// The SSL properties whose values are secrets, and the wiping of a value
// received for one of them before its memory is let go.
#ifndef SSLSECRET_H
#define SSLSECRET_H

#include "corba.h"
#include "rlx.h"

#include <openssl/crypto.h>

#include <cstring>

// The PIN, the Entrust password and HttpExtraHeader (which may carry a web
// proxy's credentials); names compared without regard to case, as the
// property tables compare them.
inline bool sslSecretProperty(const char *name) {
    return name && (rlx_unsignstricmp(name, "pin") == 0 || rlx_unsignstricmp(name, "entrustPassword") == 0 ||
                    rlx_unsignstricmp(name, "HttpExtraHeader") == 0);
}

// Overwrites a text in place; null is ignored.
inline void sslWipeText(const char *text) {
    if (text) OPENSSL_cleanse(const_cast<char *>(text), std::strlen(text));
}

// Wipes a received property value when the guard goes, if the property is
// a secret.  Declared after both holders, so that it runs before the value
// is freed, also when the call raises.
class SSLSecretValueGuard {
public:
    SSLSecretValueGuard(const CORBA::String_var &name, const CORBA::String_var &value) : name_(name), value_(value) {}
    ~SSLSecretValueGuard() {
        if (sslSecretProperty(name_.in())) sslWipeText(value_.in());
    }
    SSLSecretValueGuard(const SSLSecretValueGuard &) = delete;
    SSLSecretValueGuard &operator=(const SSLSecretValueGuard &) = delete;

private:
    const CORBA::String_var &name_;
    const CORBA::String_var &value_;
};

// The (name, value) in-arguments of a property set, read in that order;
// the value is wiped before it is freed when the property is a secret.
struct SSLPropertyArguments {
    CORBA::String_var name;
    CORBA::String_var value;
    SSLSecretValueGuard wipe{name, value};

    void read(OrvStream *s) {
        s->ops->read_string(s, &name.out(), 0);
        s->ops->read_string(s, &value.out(), 0);
    }
};

#endif  // SSLSECRET_H
