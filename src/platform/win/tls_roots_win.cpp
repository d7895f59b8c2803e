// Trusted roots on Windows: the certificates of the system ROOT store, copied into OpenSSL.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "platform/tls_roots.hpp"

// wincrypt.h defines X509_NAME and friends as macros; OpenSSL's headers undo that, so they come last.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tolvane::platform {

bool loadSystemTrustRoots(SSL_CTX* ctx) {
    if (!ctx) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store) return false;
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (!system) return false;

    int added = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x509) continue;  // a certificate OpenSSL can't parse is one it couldn't use anyway
        if (X509_STORE_add_cert(store, x509) == 1) ++added;
        X509_free(x509);
    }
    CertCloseStore(system, 0);
    return added > 0;
}

}  // namespace tolvane::platform
