// The SSL properties whose values are secrets, and the wiping of a value
// received for one of them before its memory is let go.
#ifndef SSLSECRET_H
#define SSLSECRET_H

#include "corba.h"
#include "rlx.h"

#include <openssl/crypto.h>

#include <cstring>
#include <type_traits>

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

// Wipes the octets of a sequence when the guard goes.  A socket's write
// may carry a request's credentials; declared after the sequence, so that
// it runs before the octets are freed.
template <class Octets>
class SSLOctetsWipe {
public:
    explicit SSLOctetsWipe(Octets &octets) : octets_(octets) {}
    ~SSLOctetsWipe() {
        if (octets_.length()) OPENSSL_cleanse(&octets_[0], octets_.length());
    }
    SSLOctetsWipe(const SSLOctetsWipe &) = delete;
    SSLOctetsWipe &operator=(const SSLOctetsWipe &) = delete;

private:
    Octets &octets_;
};

// Gives the full list of name-value pairs that holder holds twice the
// room.  The texts move into the new buffer rather than being copied, so
// the buffer that goes holds no copy of a secret.
template <class Holder>
void sslGrowNameValues(Holder &holder) {
    using List = std::remove_pointer_t<decltype(holder.in())>;
    const CORBA::ULong n = holder->length();
    Holder bigger(new List(n ? n * 2 : 1));
    bigger->length(n);
    for (CORBA::ULong i = 0; i < n; ++i) {
        bigger[i].name = holder[i].name._retn();
        bigger[i].value = holder[i].value._retn();
    }
    holder = bigger._retn();
}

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
