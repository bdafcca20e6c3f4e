#pragma once

// Owners of the libcrypto objects the enrolment code holds, so every way out frees them, and
// the two DER conversions of certificates it needs.

#include <QByteArray>
#include <memory>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace usbkey {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct X509StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree>;

// Null when the bytes are no certificate.
inline X509Ptr CertificateFromDer(const QByteArray& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// Empty when the certificate cannot be encoded.
inline QByteArray CertificateDer(X509* cert) {
    unsigned char* bytes = nullptr;
    const int length = cert == nullptr ? 0 : i2d_X509(cert, &bytes);
    QByteArray der = length > 0 ? QByteArray(reinterpret_cast<const char*>(bytes), length) : QByteArray();
    OPENSSL_free(bytes);
    return der;
}

} // namespace usbkey
