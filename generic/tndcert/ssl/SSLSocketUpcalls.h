// The security layer's upcalls of the SSL socket: memory, transport read
// and write over the network driver, the component upcall, the trust
// check, the login and the credential choice.  The layer's start table
// names the memory, transport and trust upcalls; the others are set per
// profile or session.  They run inside the Rylex call that drives a
// session, on its caller's thread, and never raise.
//
// Until their work is built each answers failure: no memory, no bytes
// moved, every peer rejected, no PIN and no credential.
#ifndef SSLSOCKETUPCALLS_H
#define SSLSOCKETUPCALLS_H

#include "rlx.h"

#include <cstddef>
#include <cstdint>

void *SSLSocketMallocUpcall(void *context, size_t size);
void SSLSocketFreeUpcall(void *context, void *block);
void *SSLSocketReallocUpcall(void *context, void *block, size_t size);

// 1 when exactly minimum octets were read into *buffer (count in *count).
int ReadUpcall(void *context, void *user_data, uint32_t connection, unsigned char **buffer, uint32_t *count,
               uint32_t minimum, uint32_t maximum, void *unused1, void *unused2);
// 1 when the octets were sent.
int writeUpcall(void *context, void *user_data, uint32_t connection, const unsigned char *buffer, uint32_t length,
                int32_t out_of_band, void *unused);
// Does nothing.
void RLXCompUpcall(void *a, void *b, void *c, void *d);
// 1 accepts the peer's chain, 0 rejects it.
int TrustCheck(void *context, uint32_t chain_count, const RLX_BUFFER *chain, void *unused1, void *unused2,
               void *user_data, const RLX_ERROR *error);
// 1 with a PIN in the buffer, 0 for none, -5 when the user aborted.
int SSLSocketLogin(void *context, const char *token_name, void *user_data, RLX_PIN_BUFFER *pin);
// 1 when the profile property asked for was set.
int CredFunc(void *context, void *user_data, uint32_t id, uint32_t peer_count, const RLX_BUFFER *peer_chain,
             const char *const *candidates, uint32_t candidate_count, const RLX_ERROR *error);

#endif  // SSLSOCKETUPCALLS_H
