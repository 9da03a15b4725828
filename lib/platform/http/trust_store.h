// The process's trust store: the certificates of the system's default locations
// (OpenSSL's; the standard SSL_CERT_FILE / SSL_CERT_DIR variables choose others,
// which is how tests trust their test CA), loaded once, on first use, and shared
// by every TLS client context (HTTP clients, WebSocket dials, tunnels) instead of
// a parsed copy of the whole bundle per context.
#pragma once

#include <openssl/ssl.h>

#include "lib/platform/errors/error.h"

namespace vexo::http {

// Makes ctx verify against the shared store (ctx takes a reference to it). An
// error when the store could not be loaded. Never add certificates to the store of
// a context set up this way: they would be trusted by every other context too (a
// context that trusts a CA file of its own keeps a store of its own).
errors::Result<void> UseSharedTrustStore(SSL_CTX* ctx);
// The same for one connection, with the store of the locations chosen now: a
// client kept for the process's life follows a change of SSL_CERT_FILE or
// SSL_CERT_DIR from its next connection on.
errors::Result<void> UseSharedTrustStore(SSL* ssl);

}  // namespace vexo::http
