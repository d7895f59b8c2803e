// Loading the operating system's trusted root certificates into an OpenSSL context.
#pragma once

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;  // as <openssl/types.h> declares it

namespace tolvane::platform {

/// Makes `ctx` trust the certificate authorities the operating system trusts. On Windows OpenSSL
/// knows nothing of the system store, so the certificates of the ROOT store are copied into the
/// context's X509 store; elsewhere OpenSSL's default verify paths are used. Returns false when no
/// root could be loaded (TLS verification against public servers would then fail).
bool loadSystemTrustRoots(SSL_CTX* ctx);

}  // namespace tolvane::platform
