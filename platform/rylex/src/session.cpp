// Sessions: an SSL over the caller's transport upcalls, verification
// against the token's anchors with the trust upcall for chains that do not
// verify, client credentials from the token, and session tokens for
// resumption.
#include "internal.h"
#include "token.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>

namespace rlx {

// Runs TLS client connections over upcalls that move the octets. A session is allocated, given a
// profile, a host and upcalls through its properties, connected once, read and written, then
// closed. rlx_sess_connect builds the SSL in prepare, and libssl calls back into the BIO
// functions, verify_chain, client_certificate and new_session, which find the session through the
// BIO or the SSL. What goes wrong there is left in the session, where ssl_failure picks the
// caller's error from it. The layer's mutex is not held across handshakes, reads or writes,
// because those callbacks take it.
struct Session {
    RLX_CTX context = 0;
    RLX_SESSION handle = 0;
    RLX_PROFILE profile = 0;
    // Keeps the profile and its SSL_CTX alive as long as the session, apart from the profile's own
    // references count, which decides how long its handle lives.
    std::shared_ptr<Profile> profile_object;
    // rlx_sess_alloc fills read, write and trust from the context; comp and cred stay null until
    // they are set as properties.
    RLX_READ_UPCALL read = nullptr;
    RLX_WRITE_UPCALL write = nullptr;
    RLX_TRUST_UPCALL trust = nullptr;
    RLX_COMP_UPCALL comp = nullptr;
    RLX_CRED_UPCALL cred = nullptr;
    void *user_data = nullptr;
    int32_t share_count = 0, linger_time = 0, sync = 1;
    std::string host;
    std::string offered_token;  // written before connect
    std::string token;          // given out after it
    SSL_SESSION *latest = nullptr;  // the newest resumable session, one reference

    SSL *ssl = nullptr;
    // Moves one way: NEW, then FAILED when a connect begins, DATATRANSFER if it succeeds, and
    // CLOSED at the end. No step leads back to NEW.
    int32_t state = RLX_STATE_NEW;
    bool resumed = false;
    bool client_auth = false;
    // Set by the BIO functions. It lets ssl_failure blame the transport, and makes rlx_sess_close
    // leave out the closing alert.
    bool transport_failed = false;
    RLX_ERROR verify_error{};  // the verification failure the trust upcall refused
    RLX_ERROR credential_error{};
    std::unique_ptr<TokenSession> token_session;  // lives through the handshake that signs
    RLX_CREDENTIAL own_credential = 0, peer_credential = 0;
    std::string last_error;

    // SSL_free also frees the BIO that prepare attached. Both calls accept null, as in a session
    // that was not connected.
    ~Session() {
        SSL_free(ssl);
        SSL_SESSION_free(latest);
    }
};

namespace {

// The static asks OpenSSL for the index once, on first use, also when several threads arrive
// together.
int session_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Session *session_of(SSL *ssl) { return static_cast<Session *>(SSL_get_ex_data(ssl, session_index())); }

// ---- Transport ----------------------------------------------------------------

// A BIO over the session's upcalls: each read asks for exactly the octets
// libssl wants (it reads without read-ahead), each write hands over all.
int bio_write(BIO *bio, const char *data, int length) {
    auto *s = static_cast<Session *>(BIO_get_data(bio));
    if (length <= 0) return 0;
    // An answer of 1 means that the upcall took all the octets; there is no way to report a part.
    if (s->write(nullptr, s->user_data, s->handle, reinterpret_cast<const unsigned char *>(data),
                 static_cast<uint32_t>(length), 0, nullptr) != 1) {
        s->transport_failed = true;
        // No retry flag is set on the BIO, so libssl takes this as a failure and not as a call to
        // repeat.
        return -1;
    }
    return length;
}

int bio_read(BIO *bio, char *data, int length) {
    auto *s = static_cast<Session *>(BIO_get_data(bio));
    if (length <= 0) return 0;
    unsigned char *buffer = reinterpret_cast<unsigned char *>(data);
    uint32_t count = 0;
    const uint32_t want = static_cast<uint32_t>(length);
    // The upcall may fill the buffer it is given or point buffer at its own. A count of 0 or above
    // want is a failure, while a short count is passed on: if libssl wants 5 octets and gets 3, it
    // comes back for the other 2.
    if (s->read(nullptr, s->user_data, s->handle, &buffer, &count, want, want, nullptr, nullptr) != 1 ||
        count == 0 || count > want) {
        s->transport_failed = true;
        return -1;
    }
    // Needed when the upcall answered with a buffer of its own; memmove allows for one that
    // overlaps data.
    if (buffer != reinterpret_cast<unsigned char *>(data)) std::memmove(data, buffer, count);
    return static_cast<int>(count);
}

// libssl flushes the BIO during the handshake and fails if that does not succeed, so the flush
// must answer 1 although nothing is buffered here.
long bio_ctrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD *transport_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rlx transport");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            // BIO_read and BIO_write refuse a BIO that is not marked initialised, so it is marked
            // at creation.
            BIO_meth_set_create(m, [](BIO *b) {
                BIO_set_init(b, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

// ---- Verification -----------------------------------------------------------

int32_t verify_reason(int x509_error) {
    switch (x509_error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return RLX_PROTERR_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return RLX_PROTERR_ISSUER_UNKNOWN;
    case X509_V_ERR_CERT_HAS_EXPIRED: return RLX_PROTERR_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID: return RLX_PROTERR_NOT_YET_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return RLX_PROTERR_BAD_SIGNATURE;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return RLX_PROTERR_NAME_MISMATCH;
    // The exact X509_V_ERR_* value is not lost: verify_chain puts it in the last word of the error
    // record.
    default: return RLX_PROTERR_OTHER;
    }
}

// The first call gives the size and the second writes. i2d_X509 moves the pointer it is given past
// the end, so it gets the copy p.
bool der_of(X509 *cert, std::vector<unsigned char> *out) {
    const int n = i2d_X509(cert, nullptr);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    unsigned char *p = out->data();
    return i2d_X509(cert, &p) == n;
}

// A credential of the chain (own certificate first) in the layer's table.
RLX_CREDENTIAL add_credential(STACK_OF(X509) *chain) {
    auto credential = std::make_shared<Credential>();
    // A null chain gives a live credential without entries. A certificate that cannot be encoded
    // gives 0, meaning no credential at all.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        std::vector<unsigned char> der;
        if (!der_of(sk_X509_value(chain, i), &der)) return 0;
        credential->certificates.push_back(std::move(der));
    }
    // The entries point at the octets in certificates, so the two stay together in one Credential,
    // which the table keeps until rlx_sess_close removes it.
    for (auto &c : credential->certificates)
        credential->entries.push_back(RLX_BUFFER{static_cast<uint32_t>(c.size()), c.data()});
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    return s.credentials.add(credential);
}

bool is_address(const std::string &host) {
    // Sixteen octets hold an IPv6 address, the larger of the two forms tried.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Whether the peer's own certificate names the host (RFC 6125): a host
// name among its DNS names, wildcards only as the whole left-most label,
// the subject's common name only when it has no DNS name; an address
// among its IP addresses.  0 when it does, else the X509_V_ERR_* value.
int host_mismatch(X509 *peer, const std::string &host) {
    // A missing peer certificate counts as a mismatch, for an address as for a name.
    if (is_address(host))
        return peer && X509_check_ip_asc(peer, host.c_str(), 0) == 1 ? 0 : X509_V_ERR_IP_ADDRESS_MISMATCH;
    return peer && X509_check_host(peer, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1
               ? 0
               : X509_V_ERR_HOSTNAME_MISMATCH;
}

// The CA certificates the token's trust list marks trusted, read afresh
// for each verification; null when memory runs out.  note says why the
// list could not be read, when it could not (else empty).
STACK_OF(X509) *trusted_anchor_stack(Session &s, std::string *note) {
    STACK_OF(X509) *anchors = sk_X509_new_null();
    if (!anchors) return nullptr;
    std::string module;
    Secret pin;
    {
        State &st = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
        // Copied under the lock and used after it, so the token is not worked with while other
        // calls wait.
        module = s.profile_object->settings.module;
        pin = s.profile_object->settings.pin;
    }
    // With no module set, verification falls back on this name, whereas client_certificate lets
    // the credential upcall choose a module.
    CK_FUNCTION_LIST_PTR functions = registered_module(module.empty() ? "tndpkcs11" : module);
    // With an empty stack no chain verifies, so the decision falls to the trust upcall, if there
    // is one.
    if (!functions) return anchors;
    TokenSession token(functions);
    // Tries the PIN of the settings alone; the login upcall is not asked during verification.
    if (!token.logged_in() && !pin.empty()) token.login(pin);
    // The trust list is a private object: without a login it is not found.
    note->clear();
    if (!token.logged_in())
        *note = pin.empty() ? "the token's trust list could not be read: the token is not logged in and "
                                      "the settings give no PIN"
                                    : "the token's trust list could not be read: the PIN of the settings did not "
                                      "log in";
    // The stack takes over each certificate it accepts; one that could not be pushed is freed
    // here, or it would leak.
    for (X509 *anchor : trusted_anchors(token))
        if (sk_X509_push(anchors, anchor) <= 0) X509_free(anchor);
    return anchors;
}

// Verifies the peer's chain and, whatever the chain's result, checks its
// own certificate against the host.  A failure goes to the trust upcall
// with the chain as far as it was built, the root end first; when the
// name does not match, that is the reason given, also for a chain that
// fails otherwise.
int verify_chain(X509_STORE_CTX *store_ctx, void *) {
    // libssl files the SSL in the store context under this index, and the SSL leads on to the
    // session.
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Session *s = ssl ? session_of(ssl) : nullptr;
    if (!s) return 0;
    // Only a full handshake verifies: a resumed one never reads the token.
    std::string anchor_note;  // why the token's trust list could not be read
    STACK_OF(X509) *anchors = trusted_anchor_stack(*s, &anchor_note);
    if (!anchors) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
    X509_STORE_CTX_set0_trusted_stack(store_ctx, anchors);
    const bool chain_verified = X509_verify_cert(store_ctx) == 1;
    // The stack was only lent to store_ctx, so it is taken out before it is freed and no dangling
    // pointer stays behind.
    X509_STORE_CTX_set0_trusted_stack(store_ctx, nullptr);
    sk_X509_pop_free(anchors, X509_free);
    const int name_error = host_mismatch(X509_STORE_CTX_get0_cert(store_ctx), s->host);
    if (chain_verified && name_error == 0) return 1;
    // The name goes first: an expired chain for the wrong host is reported as
    // RLX_PROTERR_NAME_MISMATCH, not RLX_PROTERR_EXPIRED.
    const int x509_error = name_error != 0 ? name_error : X509_STORE_CTX_get_error(store_ctx);
    X509_STORE_CTX_set_error(store_ctx, x509_error);
    // Filled before the trust upcall runs, so it stands if there is no upcall or if it refuses.
    // The upcall gets a pointer to it and can put its own record there.
    s->verify_error = RLX_ERROR{RLX_ERR_VERIFY, verify_reason(x509_error), 0, x509_error};
    s->last_error = std::string("certificate verification failed: ") + X509_verify_cert_error_string(x509_error);
    if (!anchor_note.empty()) s->last_error += " (" + anchor_note + ")";
    if (!s->trust) return 0;

    STACK_OF(X509) *built = X509_STORE_CTX_get1_chain(store_ctx);
    // If verification built no chain, the upcall is shown the certificates the peer sent. Freeing
    // a null stack does nothing.
    if (!built || sk_X509_num(built) == 0) {
        sk_X509_pop_free(built, X509_free);
        built = X509_chain_up_ref(X509_STORE_CTX_get0_untrusted(store_ctx));
    }
    std::vector<std::vector<unsigned char>> ders;
    // The built chain starts at the peer's certificate, so counting down puts the root end first:
    // three certificates go out as 2, 1, 0. Starting from -1 skips the loop when there is no
    // chain.
    for (int i = built ? sk_X509_num(built) - 1 : -1; i >= 0; --i) {
        std::vector<unsigned char> der;
        if (der_of(sk_X509_value(built, i), &der)) ders.push_back(std::move(der));
    }
    sk_X509_pop_free(built, X509_free);
    std::vector<RLX_BUFFER> chain;
    // The entries point into ders, which must therefore live until the upcall has returned.
    for (auto &d : ders) chain.push_back(RLX_BUFFER{static_cast<uint32_t>(d.size()), d.data()});
    const int accepted = s->trust(nullptr, static_cast<uint32_t>(chain.size()), chain.empty() ? nullptr : chain.data(),
                                  nullptr, nullptr, s->user_data, &s->verify_error);
    if (accepted != 1) return 0;
    // libssl takes its verify result from this value, so an accepted chain no longer carries the
    // error there.
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    s->verify_error = RLX_ERROR{};
    s->last_error.clear();
    return 1;
}

// ---- Client credentials ---------------------------------------------------

std::vector<RLX_BUFFER> peer_entries(SSL *ssl, std::vector<std::vector<unsigned char>> *ders) {
    // The stack still belongs to the SSL and must not be freed here. On a client it includes the
    // peer's own certificate.
    STACK_OF(X509) *peer = SSL_get_peer_cert_chain(ssl);
    for (int i = 0; peer && i < sk_X509_num(peer); ++i) {
        std::vector<unsigned char> der;
        if (der_of(sk_X509_value(peer, i), &der)) ders->push_back(std::move(der));
    }
    std::vector<RLX_BUFFER> entries;
    for (auto &d : *ders) entries.push_back(RLX_BUFFER{static_cast<uint32_t>(d.size()), d.data()});
    return entries;
}

// Asks the credential upcall for profile property id among the candidates.
void ask_credential(Session &s, uint32_t id, const std::vector<std::string> &candidates) {
    // With nothing to choose from, the setting stays empty and client_certificate fails on it.
    if (candidates.empty()) return;
    // Call this without the layer's mutex, since rlx_profile_props takes it to store a choice.
    if (!s.cred) {
        // Without an upcall the first candidate is taken.
        rlx_profile_props(s.profile, RLX_MODE_SET, id, const_cast<char *>(candidates[0].c_str()),
                          RLX_LENGTH_NUL_TERMINATED, nullptr, nullptr);
        return;
    }
    std::vector<std::vector<unsigned char>> ders;
    std::vector<RLX_BUFFER> peer = peer_entries(s.ssl, &ders);
    std::vector<const char *> texts;
    for (const std::string &c : candidates) texts.push_back(c.c_str());
    RLX_ERROR none{};
    // The result is not looked at. The upcall makes its choice by setting the profile property,
    // and client_certificate then reads the settings again.
    s.cred(nullptr, s.user_data, id, static_cast<uint32_t>(peer.size()), peer.empty() ? nullptr : peer.data(),
           texts.data(), static_cast<uint32_t>(texts.size()), &none);
}

// The PIN for the token: the profile's, else the login upcall's.  0 with
// the PIN, else the rlxerr of the failure.
int32_t token_pin(Session &s, const TokenSession &token, Secret *pin) {
    RLX_LOGIN_UPCALL login = nullptr;
    {
        // Both values are read in one locked section, so the PIN and the login upcall come from
        // the same settings.
        State &st = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
        *pin = s.profile_object->settings.pin;
        login = s.profile_object->settings.login;
    }
    if (!pin->empty()) return 0;
    if (!login) return RLX_ERR_CREDENTIAL;
    constexpr uint32_t kPinCapacity = 256;
    unsigned char buffer[kPinCapacity];
    RLX_PIN_BUFFER area = {kPinCapacity, buffer};
    const std::string label = token.token_label();
    const int answer = login(nullptr, label.c_str(), s.user_data, &area);
    // The length goes in as the capacity and comes back as the length of the PIN. It must be below
    // the capacity, so an upcall that answers 1 but leaves the length at 256 has given no PIN.
    if (answer == 1 && area.length > 0 && area.length < kPinCapacity)
        pin->assign(reinterpret_cast<const char *>(buffer), area.length);
    // Wiped before the returns below, whatever the answer was.
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (answer == -5) return RLX_ERR_LOGIN_ABORTED;
    return pin->empty() ? RLX_ERR_CREDENTIAL : 0;
}

// OpenSSL's client-certificate callback: the token's certificate and key
// under the profile's label.  0 sends no certificate.
int client_certificate(SSL *ssl, X509 **certificate, EVP_PKEY **key) {
    Session *s = session_of(ssl);
    // The signature algorithms set in configure_client_ctx are PKCS#1 v1.5, which TLS 1.3 does not
    // allow for handshake signatures, so no certificate is offered there.
    if (!s || SSL_version(ssl) >= TLS1_3_VERSION) return 0;
    // Returning 0 lets the handshake go on without a certificate. The record matters only if the
    // handshake then fails, when ssl_failure reports it as the cause.
    auto fail_with = [&](int32_t rlxerr) {
        s->credential_error = RLX_ERROR{rlxerr, 0, 0, 0};
        return 0;
    };
    // Takes a fresh copy under the lock at each call, because ask_credential may change the
    // profile between two uses. A copy taken once would miss the module or label just chosen.
    auto settings = [&] {
        State &st = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
        return s->profile_object->settings;
    };
    if (settings().use_entrust) return 0;
    if (settings().module.empty()) ask_credential(*s, RLX_PROF_PKCS11_MODULE, registered_module_names());
    CK_FUNCTION_LIST_PTR functions = registered_module(settings().module);
    if (!functions) return fail_with(RLX_ERR_CREDENTIAL);
    auto token = std::make_unique<TokenSession>(functions);
    if (!token->open()) return fail_with(RLX_ERR_CREDENTIAL);
    // A token that is already logged in needs no PIN, and the login upcall is not bothered.
    if (!token->logged_in()) {
        Secret pin;
        if (const int32_t rlxerr = token_pin(*s, *token, &pin)) return fail_with(rlxerr);
        const bool logged_in = token->login(pin);
        pin.clear();
        if (!logged_in) return fail_with(RLX_ERR_CREDENTIAL);
    }
    // Asked after the login, because a PKCS#11 token shows its private objects only to a logged-in
    // session.
    if (settings().label.empty()) ask_credential(*s, RLX_PROF_KEY_CONT_NAME, credential_labels(*token));
    const std::string label = settings().label;
    // Still empty when there was no candidate or when the upcall set nothing.
    if (label.empty()) return fail_with(RLX_ERR_CREDENTIAL);
    TokenCredential credential = token_credential(*token, label);
    if (!credential.certificate || !credential.key) return fail_with(RLX_ERR_CREDENTIAL);

    // Keys below 2048 bits and certificates signed with MD5 or SHA-1 need
    // level 0.
    const int nid = X509_get_signature_nid(credential.certificate);
    // Looks at the size of the key and at the signature on the certificate itself. The lower level
    // applies to this connection alone; the profile's SSL_CTX keeps its own.
    if (EVP_PKEY_get_bits(credential.key) < 2048 || nid == NID_md5WithRSAEncryption ||
        nid == NID_sha1WithRSAEncryption || nid == NID_md2WithRSAEncryption)
        SSL_set_security_level(ssl, 0);

    STACK_OF(X509) *own = sk_X509_new_null();
    if (own) sk_X509_push(own, credential.certificate);
    s->own_credential = add_credential(own);
    // Frees the stack but not the certificate, which is handed to OpenSSL below. add_credential
    // has copied its octets.
    sk_X509_free(own);
    s->client_auth = true;
    // Kept past this callback because the key signs later in the handshake. The failure returns
    // above end the token session through the unique_ptr instead.
    s->token_session = std::move(token);
    *certificate = credential.certificate;
    *key = credential.key;
    // With 1, OpenSSL takes over the references to the certificate and the key and frees them
    // itself.
    return 1;
}

// ---- Session tokens ------------------------------------------------------

// Binds the session's token to its newest resumable session; the caller
// holds the layer's mutex.
void bind_token_locked(State &st, Session &s) {
    // The two halves may come in either order: a session may arrive before a token is asked for,
    // or after it. The call that finds both present makes the binding.
    if (s.token.empty() || !s.latest) return;
    std::shared_ptr<Context> ctx = st.contexts.find(s.context);
    if (!ctx) return;
    for (TokenBinding &b : ctx->tokens) {
        if (b.token != s.token) continue;
        // The new reference is taken before the old one is dropped, because both may be the same
        // session, which could otherwise end in between.
        SSL_SESSION_up_ref(s.latest);
        SSL_SESSION_free(b.session);
        b.session = s.latest;
        return;
    }
    // When the list is full, the binding at the front, the earliest added, makes room. Its token
    // then finds nothing in bound_session and leads to a full handshake.
    if (ctx->tokens.size() >= RLX_MAX_SESSION_TOKENS) {
        SSL_SESSION_free(ctx->tokens.front().session);
        ctx->tokens.pop_front();
    }
    // The binding has a reference of its own, so it outlives this session and can resume a later
    // one of the same context.
    SSL_SESSION_up_ref(s.latest);
    ctx->tokens.push_back(TokenBinding{s.token, s.host, s.latest});
}

int new_session(SSL *ssl, SSL_SESSION *session) {
    Session *s = session_of(ssl);
    // Returning 0 leaves the reference with OpenSSL, so nothing is to be freed here.
    if (!s || !SSL_SESSION_is_resumable(session)) return 0;
    State &st = state();
    // A TLS 1.3 ticket arrives after the handshake, so this can run inside rlx_sess_read, which
    // must not hold the lock while it calls libssl.
    std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
    SSL_SESSION_free(s->latest);
    s->latest = session;  // the reference OpenSSL hands over
    bind_token_locked(st, *s);
    return 1;
}

SSL_SESSION *bound_session(const Session &s) {
    if (s.offered_token.empty()) return nullptr;
    State &st = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
    std::shared_ptr<Context> ctx = st.contexts.find(s.context);
    if (!ctx) return nullptr;
    // The token alone is not enough: the host must match too, so a session made with one host is
    // not offered to another.
    for (const TokenBinding &b : ctx->tokens)
        if (b.token == s.offered_token && b.host == s.host && b.session) {
            // Taken under the lock, because bind_token_locked may drop the binding's reference as
            // soon as the lock is free. The caller frees this one.
            SSL_SESSION_up_ref(b.session);
            return b.session;
        }
    return nullptr;
}

// ---- Set-up ------------------------------------------------------------------

bool prepare(Session &s) {
    SSL_CTX *ctx = s.profile_object->ssl_ctx;
    s.ssl = SSL_new(ctx);
    if (!s.ssl) return false;
    // Must be in place before SSL_connect, as the callbacks find the session this way. The raw
    // pointer is enough because the session owns the SSL.
    SSL_set_ex_data(s.ssl, session_index(), &s);
    BIO *bio = BIO_new(transport_method());
    // The SSL made above stays in the session on a failure, and the destructor frees it.
    if (!bio) return false;
    BIO_set_data(bio, &s);
    // One BIO serves both directions, and SSL_set_bio takes over its single reference.
    SSL_set_bio(s.ssl, bio, bio);
    SSL_set_connect_state(s.ssl);

    // The name check is verify_chain's; a host name also goes out as SNI.
    if (!is_address(s.host) && SSL_set_tlsext_host_name(s.ssl, s.host.c_str()) != 1) return false;
    bool has_label = false;
    {
        State &st = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
        has_label = !s.profile_object->settings.label.empty();
    }
    // A label means that a client certificate may be sent, which client_certificate does only
    // below TLS 1.3. A label chosen during the handshake comes too late for this limit.
    if (has_label && SSL_get_max_proto_version(s.ssl) != TLS1_2_VERSION)
        SSL_set_max_proto_version(s.ssl, TLS1_2_VERSION);
    // The SSL takes its own reference in SSL_set_session, so the one from bound_session is given
    // back.
    if (SSL_SESSION *previous = bound_session(s)) {
        SSL_set_session(s.ssl, previous);
        SSL_SESSION_free(previous);
    }
    return true;
}

std::string openssl_error_text(unsigned long code) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The error of a failed SSL call, and its text kept for rlx_get_comp_str.
int ssl_failure(Session &s, int result, RLX_ERROR *error, bool handshake) {
    // Must come before ERR_clear_error, since SSL_get_error also looks at the thread's error
    // queue.
    const int reason = SSL_get_error(s.ssl, result);
    const unsigned long code = ERR_peek_last_error();
    RLX_ERROR record{};
    // The order goes from the cause to the symptom. A refused certificate also makes SSL_connect
    // fail, so its record comes before the general handshake error; verify_chain has already
    // written last_error for it.
    if (handshake && s.verify_error.rlxerr) {
        record = s.verify_error;
    } else if (handshake && s.credential_error.rlxerr) {
        record = s.credential_error;
        s.last_error = "no usable client credential";
    } else if (s.transport_failed) {
        record = RLX_ERROR{RLX_ERR_TRANSPORT, 0, 0, 0};
        s.last_error = "transport upcall failed";
    } else if (reason == SSL_ERROR_ZERO_RETURN) {
        record = RLX_ERROR{RLX_ERR_CLOSED, 0, 0, 0};
        s.last_error = "the peer closed the SSL session";
    } else {
        // The mask clears the top bit so that the code fits a non-negative int32_t: 0x80000002
        // becomes 2.
        record = RLX_ERROR{RLX_ERR_HANDSHAKE, reason, 0, static_cast<int32_t>(code & 0x7fffffff)};
        s.last_error = code ? openssl_error_text(code) : "SSL failure";
    }
    // An entry left in the queue could make SSL_get_error misjudge a later call on this thread.
    ERR_clear_error();
    {
        State &st = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
        // The profile keeps a copy, so the text can still be had by the profile's handle once the
        // session is closed.
        s.profile_object->last_error = s.last_error;
    }
    if (error) *error = record;
    return 0;
}

// The shared_ptr returned keeps the session alive after the lock is released, even if its handle
// is removed meanwhile.
std::shared_ptr<Session> find_session(RLX_SESSION handle) {
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    return s.sessions.find(handle);
}

// Reads and writes of the session's properties; the caller holds the
// layer's mutex.
int session_get(State &st, Session &s, uint32_t id, void *value, uint32_t length, uint32_t *out_length, RLX_ERROR *error) {
    switch (id) {
    case RLX_SESS_SERVICES: return get_int(s.client_auth ? 1 : 0, value, length, out_length, error);
    // Credential handles have kind 4 in their top four bits, so they reach at most 0x4fffffff and
    // keep their value as an int32_t.
    case RLX_SESS_OWN_CRED: return get_int(static_cast<int32_t>(s.own_credential), value, length, out_length, error);
    case RLX_SESS_PEER_CRED:
        return get_int(static_cast<int32_t>(s.peer_credential), value, length, out_length, error);
    case RLX_SESS_OLD_SESSION: return get_int(s.resumed ? 1 : 0, value, length, out_length, error);
    case RLX_SESS_STATE: return get_int(s.state, value, length, out_length, error);
    case RLX_SESS_SHARE_COUNT: return get_int(s.share_count, value, length, out_length, error);
    case RLX_SESS_LINGER_TIME: return get_int(s.linger_time, value, length, out_length, error);
    case RLX_SESS_SYNC: return get_int(s.sync, value, length, out_length, error);
    case RLX_SESS_PEER_HOST: return get_text(s.host, value, length, out_length, error);
    case RLX_SESS_CIPHERSUITE: {
        if (s.state != RLX_STATE_DATATRANSFER) return fail(error, RLX_ERR_STATE);
        const SSL_CIPHER *cipher = SSL_get_current_cipher(s.ssl);
        return get_int(cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0, value, length, out_length, error);
    }
    case RLX_SESS_SESSION_ID: {
        if (s.state != RLX_STATE_DATATRANSFER) return fail(error, RLX_ERR_STATE);
        // Checked before a token is made, so a buffer that is too small does not create one.
        if (length < RLX_SESSION_TOKEN_LENGTH) return fail(error, RLX_ERR_VALUE_LENGTH);
        // The token is made at the first request and later requests return the same one. After a
        // resumption it is the token the caller offered, which may be shorter than
        // RLX_SESSION_TOKEN_LENGTH.
        if (s.token.empty()) {
            unsigned char bytes[RLX_SESSION_TOKEN_LENGTH];
            if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(error, RLX_ERR_MEMORY);
            s.token.assign(reinterpret_cast<char *>(bytes), sizeof bytes);
            // Binds a session that has already arrived; otherwise new_session does so when one
            // comes.
            bind_token_locked(st, s);
        }
        std::memcpy(value, s.token.data(), s.token.size());
        if (out_length) *out_length = static_cast<uint32_t>(s.token.size());
        return succeed(error);
    }
    case RLX_SESS_USER_DATA:
    case RLX_SESS_READ_UPCALL:
    case RLX_SESS_WRITE_UPCALL:
    case RLX_SESS_COMP_UPCALL:
    case RLX_SESS_TRUST_UPCALL:
    case RLX_SESS_CRED_UPCALL:
    case RLX_SESS_PROFILE: return fail(error, RLX_ERR_WRITE_ONLY);
    default: return fail(error, RLX_ERR_PROPERTY);
    }
}

// Takes the profile handle as well as pointers. The bytes are copied because value need not be
// aligned and a data pointer is not portably cast to a function pointer.
template <class T>
bool set_pointer(const void *value, uint32_t length, T *out) {
    if (length != sizeof(T)) return false;
    std::memcpy(out, value, sizeof(T));
    return true;
}

int session_set(State &st, Session &s, uint32_t id, const void *value, uint32_t length, RLX_ERROR *error) {
    bool ok = true;
    // The profile, host and offered token shape the handshake, so they can be set only while this
    // holds; a failed connect ends it too.
    const bool before_connect = s.state == RLX_STATE_NEW;
    switch (id) {
    case RLX_SESS_USER_DATA: ok = set_pointer(value, length, &s.user_data); break;
    case RLX_SESS_READ_UPCALL: ok = set_pointer(value, length, &s.read); break;
    case RLX_SESS_WRITE_UPCALL: ok = set_pointer(value, length, &s.write); break;
    case RLX_SESS_COMP_UPCALL: ok = set_pointer(value, length, &s.comp); break;
    case RLX_SESS_TRUST_UPCALL: ok = set_pointer(value, length, &s.trust); break;
    case RLX_SESS_CRED_UPCALL: ok = set_pointer(value, length, &s.cred); break;
    case RLX_SESS_SHARE_COUNT: ok = set_int(value, length, &s.share_count); break;
    case RLX_SESS_LINGER_TIME: ok = set_int(value, length, &s.linger_time); break;
    case RLX_SESS_SYNC: {
        int32_t v = 0;
        // The one value accepted is 1, the default; 0 is answered with RLX_ERR_VALUE_LENGTH.
        ok = set_int(value, length, &v) && v == 1;
        break;
    }
    case RLX_SESS_PROFILE: {
        if (!before_connect) return fail(error, RLX_ERR_STATE);
        RLX_PROFILE handle = 0;
        if (!set_pointer(value, length, &handle)) return fail(error, RLX_ERR_VALUE_LENGTH);
        std::shared_ptr<Profile> p = st.profiles.find(handle);
        // A profile belongs to one context, and a session of another context cannot use it.
        if (!p || p->context != s.context) return fail(error, RLX_ERR_HANDLE);
        if (p->references == UINT32_MAX) return fail(error, RLX_ERR_REFERENCES);
        // Counted up before the old profile is counted down. If the same profile is set again and
        // this session is its last holder, 1 becomes 2 and then 1; the other order would reach 0
        // and remove it.
        ++p->references;
        if (s.profile_object && --s.profile_object->references == 0) st.profiles.remove(s.profile);
        s.profile = handle;
        s.profile_object = p;
        break;
    }
    case RLX_SESS_SESSION_ID:
        if (!before_connect) return fail(error, RLX_ERR_STATE);
        // A token is plain octets, so NULs inside it are allowed and the length must be given.
        ok = length >= 1 && length <= RLX_SESSION_TOKEN_LENGTH;
        if (ok) s.offered_token.assign(static_cast<const char *>(value), length);
        break;
    case RLX_SESS_PEER_HOST:
        if (!before_connect) return fail(error, RLX_ERR_STATE);
        ok = value_text(value, length, &s.host) && !s.host.empty();
        break;
    case RLX_SESS_SERVICES:
    case RLX_SESS_OWN_CRED:
    case RLX_SESS_PEER_CRED:
    case RLX_SESS_OLD_SESSION:
    case RLX_SESS_STATE:
    case RLX_SESS_CIPHERSUITE: return fail(error, RLX_ERR_READ_ONLY);
    default: return fail(error, RLX_ERR_PROPERTY);
    }
    return ok ? succeed(error) : fail(error, RLX_ERR_VALUE_LENGTH);
}

}  // namespace

// make_ssl_ctx calls this for every profile it builds. The callbacks take what they need from the
// session behind the SSL, so sessions can share one SSL_CTX.
bool configure_client_ctx(SSL_CTX *ctx) {
    // With SSL_VERIFY_PEER a 0 from verify_chain ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_chain, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, client_certificate);
    // Client caching must be on for OpenSSL to call new_session. Its internal store stays unused
    // because the contexts' token lists hold the sessions.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, new_session);
    // The RSA PKCS#1 v1.5 signature algorithms the token's key can make.
    return SSL_CTX_set1_client_sigalgs_list(ctx, "RSA+SHA256:RSA+SHA384:RSA+SHA512:RSA+SHA224:RSA+SHA1") == 1;
}

}  // namespace rlx

using namespace rlx;

extern "C" RLX_API int rlx_sess_alloc(RLX_CTX context, RLX_SESSION *session, RLX_ERROR *error) {
    if (!session) return fail(error, RLX_ERR_ARGUMENT);
    std::shared_ptr<Session> fresh(new (std::nothrow) Session);
    if (!fresh) return fail(error, RLX_ERR_MEMORY);
    State &s = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(s.mutex);
    std::shared_ptr<Context> ctx = s.contexts.find(context);
    if (!ctx) return fail(error, RLX_ERR_HANDLE);
    fresh->context = context;
    // Copied once: upcalls set on the session later replace these and leave the context's as they
    // are.
    fresh->read = ctx->upcalls.read;
    fresh->write = ctx->upcalls.write;
    fresh->trust = ctx->upcalls.trust;
    const RLX_SESSION handle = s.sessions.add(fresh);
    if (handle == 0) return fail(error, RLX_ERR_MEMORY);
    // Set before the lock is released, so no other thread can find the session without its handle,
    // which the transport upcalls receive.
    fresh->handle = handle;
    *session = handle;
    return succeed(error);
}

extern "C" RLX_API int rlx_sess_props(RLX_SESSION session, uint32_t mode, uint32_t id, void *value,
                                      uint32_t length, uint32_t *out_length, RLX_ERROR *error) {
    return object_props(
        &State::sessions, session, mode, value, length, out_length, error,
        [&](State &st, Session &s) { return session_get(st, s, id, value, length, out_length, error); },
        [&](State &st, Session &s) { return session_set(st, s, id, value, length, error); });
}

extern "C" RLX_API int rlx_sess_connect(RLX_SESSION session, int32_t *state_out, RLX_ERROR *error) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return fail(error, RLX_ERR_HANDLE);
    // Once the session is found, every return goes through this, so the caller learns the state on
    // failure too.
    auto done = [&](int result) {
        if (state_out) *state_out = s->state;
        return result;
    };
    if (s->state != RLX_STATE_NEW) return done(fail(error, RLX_ERR_STATE));
    if (!s->profile_object) return done(fail(error, RLX_ERR_ARGUMENT));
    if (s->host.empty()) return done(fail(error, RLX_ERR_NO_HOST));
    if (!s->read || !s->write) return done(fail(error, RLX_ERR_NO_TRANSPORT));
    // Set in advance, so a failure return below need not set it and a second connect is refused
    // with RLX_ERR_STATE.
    s->state = RLX_STATE_FAILED;
    if (!prepare(*s)) {
        ERR_clear_error();
        return done(fail(error, RLX_ERR_MEMORY));
    }
    // The transport, trust, credential and login upcalls run inside this call, on the caller's
    // thread.
    const int result = SSL_connect(s->ssl);
    // The token's login ends with the handshake that signed.
    s->token_session.reset();
    if (result != 1) {
        ssl_failure(*s, result, error, true);
        trace(s->context, "rlx session " + std::to_string(session) + " connect failed: " + s->last_error);
        return done(0);
    }
    s->state = RLX_STATE_DATATRANSFER;
    s->resumed = SSL_session_reused(s->ssl) == 1;
    if (s->resumed && !s->offered_token.empty()) {
        // The token that resumed stays the caller's: it stands for this
        // session's newest ticket from now on (a TLS 1.3 ticket serves once).
        State &st = state();
        std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
        // A ticket that came during the handshake found no token to bind, so the binding is made
        // up for here.
        s->token = s->offered_token;
        bind_token_locked(st, *s);
    }
    // The SSL keeps its chain; add_credential copies the octets, so the credential does not depend
    // on the SSL.
    s->peer_credential = add_credential(SSL_get_peer_cert_chain(s->ssl));
    trace(s->context, "rlx session " + std::to_string(session) + " connected: " + SSL_get_version(s->ssl) + " " +
                          SSL_get_cipher_name(s->ssl) + (s->resumed ? " resumed" : ""));
    return done(succeed(error));
}

extern "C" RLX_API int rlx_sess_read(RLX_SESSION session, uint32_t, unsigned char **buffer, uint32_t maximum,
                                     uint32_t minimum, uint32_t *count, int32_t *more, uint32_t, RLX_ERROR *error) {
    // A null *buffer is allowed when maximum is 0; such a call reads nothing and succeeds with a
    // count of 0.
    if (!buffer || !count || (maximum > 0 && !*buffer) || minimum > maximum) return fail(error, RLX_ERR_ARGUMENT);
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return fail(error, RLX_ERR_HANDLE);
    if (s->state != RLX_STATE_DATATRANSFER) return fail(error, RLX_ERR_STATE);
    uint32_t got = 0;
    *count = 0;
    // Goes on until minimum is reached. With maximum 100 and minimum 50, a first piece of 30
    // leaves room for 70, and a second of 25 makes 55 and ends the loop. A minimum of 0 still
    // waits for one piece.
    while (maximum > 0) {
        size_t n = 0;
        const int rc = SSL_read_ex(s->ssl, *buffer + got, maximum - got, &n);
        if (rc != 1) {
            *count = got;
            // The octets that came before the failure are in the buffer and counted, so the caller
            // can use them despite the error.
            return ssl_failure(*s, rc, error, false);
        }
        got += static_cast<uint32_t>(n);
        if (got >= minimum) break;
    }
    *count = got;
    // SSL_pending counts octets already decrypted, so *more is 1 when another read can be answered
    // without the transport.
    if (more) *more = SSL_pending(s->ssl) > 0 ? 1 : 0;
    return succeed(error);
}

extern "C" RLX_API int rlx_sess_write(RLX_SESSION session, uint32_t, const unsigned char *buffer, uint32_t length,
                                      uint32_t, uint32_t, RLX_ERROR *error) {
    if (!buffer && length > 0) return fail(error, RLX_ERR_ARGUMENT);
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return fail(error, RLX_ERR_HANDLE);
    if (s->state != RLX_STATE_DATATRANSFER) return fail(error, RLX_ERR_STATE);
    if (length == 0) return succeed(error);
    size_t written = 0;
    // Partial writes are not switched on, so success means that all of length went out, in as many
    // records as it took.
    const int rc = SSL_write_ex(s->ssl, buffer, length, &written);
    if (rc != 1 || written != length) return ssl_failure(*s, rc, error, false);
    return succeed(error);
}

extern "C" RLX_API int rlx_sess_close(RLX_SESSION session, uint32_t, uint32_t, RLX_ERROR *error) {
    std::shared_ptr<Session> s = find_session(session);
    if (!s) return fail(error, RLX_ERR_HANDLE);
    // Sends the closing alert through the write upcall and does not wait for the peer's. After a
    // transport failure the upcall is not tried again.
    if (s->state == RLX_STATE_DATATRANSFER && !s->transport_failed) SSL_shutdown(s->ssl);
    ERR_clear_error();
    s->state = RLX_STATE_CLOSED;
    State &st = state();
    // Taken after SSL_shutdown, so the write upcall runs with the lock free.
    std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
    // A session without a credential has 0 here, which matches no handle, so the removal does
    // nothing.
    st.credentials.remove(s->own_credential);
    st.credentials.remove(s->peer_credential);
    if (s->profile_object && --s->profile_object->references == 0) st.profiles.remove(s->profile);
    // The local s still holds the session. It was declared before the lock and so is released
    // after it, which lets SSL_free run unlocked if this was the last holder.
    st.sessions.remove(session);
    return succeed(error);
}

extern "C" RLX_API int rlx_cred_props(RLX_CREDENTIAL credential, uint32_t mode, uint32_t id, RLX_BUFFER *array,
                                      uint32_t size, uint32_t *size_needed, RLX_ERROR *error) {
    if (mode != RLX_MODE_GET) return fail(error, mode == RLX_MODE_SET ? RLX_ERR_READ_ONLY : RLX_ERR_MODE);
    if (id != RLX_CRED_CHAIN) return fail(error, RLX_ERR_PROPERTY);
    State &st = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
    std::shared_ptr<Credential> c = st.credentials.find(credential);
    if (!c) return fail(error, RLX_ERR_HANDLE);
    const uint32_t n = static_cast<uint32_t>(c->entries.size());
    // Reported before the size check, so a caller can ask first: for a chain of three, size 0 with
    // a null array sets 3 and fails with RLX_DRVERR_TOO_SMALL.
    if (size_needed) *size_needed = n;
    if (size < n) return fail(error, RLX_ERR_VALUE_LENGTH, 0, RLX_DRVERR_TOO_SMALL);
    if (n > 0 && !array) return fail(error, RLX_ERR_ARGUMENT);
    // Copies lengths and pointers, not certificates. The octets belong to the Credential, so the
    // caller must be done with them before rlx_sess_close.
    for (uint32_t i = 0; i < n; ++i) array[i] = c->entries[i];
    return succeed(error);
}

namespace rlx {

bool failure_text(uint32_t session, uint32_t profile, std::string *text) {
    State &st = state();
    std::lock_guard<qtk::ForkSafeMutex> lock(st.mutex);
    if (session) {
        std::shared_ptr<Session> s = st.sessions.find(session);
        if (!s) return false;
        *text = s->last_error;
    }
    if (profile) {
        std::shared_ptr<Profile> p = st.profiles.find(profile);
        if (!p) return false;
        // The session's own text comes first. The profile's, left by the latest failure among its
        // sessions, fills in when that is empty.
        if (text->empty()) *text = p->last_error;
    }
    return true;
}

}  // namespace rlx
