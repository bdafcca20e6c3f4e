/*
 * Checks a certificate the CA returned and stores it on the key. CheckIssuedCertificate gathers
 * the known and the sent certificates in one stack, picks the CA out of it by fingerprint,
 * compares the public keys and verifies the chain. InstallChecked does not look at the status of
 * the IssuedCheck it is given, so call it only after a check that ended with 0.
 */
#include "IssuedCertificate.h"

#include "CallRVZ8ProApis.h"
#include "OpenSslOwners.h"
#include "Status.h"

#include <array>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace usbkey {

namespace {

IssuedCheck Refused(int32_t status, const QString& detail) {
    IssuedCheck check;
    check.status = status;
    check.detail = detail;
    return check;
}

} // namespace

// The length counts in the comparison, so an empty or shortened fingerprint matches nothing.
bool HasFingerprint(X509* cert, const QByteArray& fingerprint) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    return cert != nullptr && X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1 &&
           QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(length)) ==
               fingerprint;
}

IssuedCheck CheckIssuedCertificate(X509* cert, const EVP_PKEY* expected, const QByteArray& caFingerprint,
                                   const STACK_OF(X509) * sent, const QList<QByteArray>& known) {
    // Everything at hand, the caller's CA certificates first.
    const X509StackPtr others(sk_X509_new_null());
    for (const QByteArray& der : known) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
        X509* one = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        // An entry that does not parse is skipped; one that could not be pushed still belongs to
        // this loop and is freed.
        if (one != nullptr && sk_X509_push(others.get(), one) <= 0) {
            X509_free(one);
        }
    }
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        X509* one = sk_X509_value(sent, i);
        // The stack gets a reference of its own because `sent` stays the caller's; a failed push
        // gives it back.
        if (X509_up_ref(one) == 1 && sk_X509_push(others.get(), one) <= 0) {
            X509_free(one);
        }
    }
    X509* ca = nullptr;
    for (int i = 0; ca == nullptr && i < sk_X509_num(others.get()); ++i) {
        if (HasFingerprint(sk_X509_value(others.get(), i), caFingerprint)) {
            ca = sk_X509_value(others.get(), i);
        }
    }
    if (ca == nullptr) {
        return Refused(
            Status::CaFingerprintMismatch,
            QStringLiteral("no certificate of the CA's answer has the fingerprint of the profile"));
    }
    // Tested after the fingerprint, so an answer without the right CA is reported as that even
    // when the key differs too.
    if (cert == nullptr || EVP_PKEY_eq(X509_get0_pubkey(cert), expected) != 1) {
        return Refused(Status::CertForAnotherKey,
                       QStringLiteral("the certificate carries a public key that is not the one on the key"));
    }
    const X509StorePtr store(X509_STORE_new());
    const X509StoreCtxPtr verify(X509_STORE_CTX_new());
    // Only the CA found by fingerprint is trusted; the other certificates merely help to build the
    // chain, so a foreign root among them proves nothing.
    const bool verified = store && verify && X509_STORE_add_cert(store.get(), ca) == 1 &&
                          X509_STORE_CTX_init(verify.get(), store.get(), cert, others.get()) == 1 &&
                          X509_verify_cert(verify.get()) == 1;
    if (!verified) {
        const int error = verify ? X509_STORE_CTX_get_error(verify.get()) : X509_V_ERR_UNSPECIFIED;
        ERR_clear_error();
        return Refused(Status::CaAnswerInvalid,
                       QStringLiteral("the certificate does not verify against the CA: %1")
                           .arg(QString::fromUtf8(X509_verify_cert_error_string(error))));
    }
    IssuedCheck check;
    check.caCertificates = {CertificateDer(ca)};
    for (int i = 0; i < sk_X509_num(others.get()); ++i) {
        X509* one = sk_X509_value(others.get(), i);
        const QByteArray der = CertificateDer(one);
        // Leaves out duplicates, the CA already at the front and the issued certificate itself.
        if (!check.caCertificates.contains(der) && X509_cmp(one, cert) != 0) {
            check.caCertificates.append(der);
        }
    }
    return check;
}

EnrolOutcome InstallChecked(int32_t key, X509* cert, const IssuedCheck& check) {
    EnrolOutcome outcome;
    outcome.certificate = CertificateDer(cert);
    outcome.caCertificates = check.caCertificates;
    // Container and kind are filled in by this call; the certificates stay in the outcome even
    // when it fails.
    outcome.status = InstallIssuedCertData(key, outcome.certificate, false, outcome.container, outcome.kind);
    if (outcome.status != 0) {
        outcome.detail = QStringLiteral("the certificate could not be stored on the key");
    }
    return outcome;
}

} // namespace usbkey
