// The layer's use of a PKCS#11 token: trust anchors from its trust list,
// and client credentials whose key signs through C_Sign.
#ifndef RLX_TOKEN_H
#define RLX_TOKEN_H

#include "internal.h"
#include "pkcs11.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace rlx {

// The function list registered under name, or null.
CK_FUNCTION_LIST_PTR registered_module(const std::string &name);
// The names of the registered modules.
std::vector<std::string> registered_module_names();

// A session on the first slot with a token, logged in for as long as it
// lives when login() succeeded; closing logs out only what it logged in.
class TokenSession {
public:
    explicit TokenSession(CK_FUNCTION_LIST_PTR functions);
    ~TokenSession();
    TokenSession(const TokenSession &) = delete;
    TokenSession &operator=(const TokenSession &) = delete;

    bool open() const { return session_ != CK_INVALID_HANDLE; }
    CK_FUNCTION_LIST_PTR functions() const { return functions_; }
    CK_SESSION_HANDLE handle() const { return session_; }
    // The token's label without its padding.
    std::string token_label() const;
    bool logged_in() const;
    // Logs in as the normal user; true also when the token was logged in.
    bool login(const Secret &pin);
    // The objects of class cls (with the label when not null).
    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS cls, const std::string *label) const;
    // An attribute's value; false when it cannot be read.
    bool attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char> *value) const;

private:
    CK_FUNCTION_LIST_PTR functions_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    bool we_logged_in_ = false;
};

// The CA certificates the token's trust list marks trusted.
std::vector<X509 *> trusted_anchors(const TokenSession &token);

// The labels of the token's certificates that have a private key under the
// same label.
std::vector<std::string> credential_labels(const TokenSession &token);

// The certificate and a key that signs through the token for label; null
// members when either is missing.  The key keeps the session's handles: it
// is used only while the session lives.
struct TokenCredential {
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
};
TokenCredential token_credential(const TokenSession &token, const std::string &label);

}  // namespace rlx

#endif  // RLX_TOKEN_H
