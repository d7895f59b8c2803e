// Trusted roots on Linux and other POSIX systems: OpenSSL's default CA file and folder.
#include "platform/tls_roots.hpp"

#include <openssl/ssl.h>

namespace tolvane::platform {

bool loadSystemTrustRoots(SSL_CTX* ctx) { return ctx && SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace tolvane::platform
