#pragma once

// What every enrolment protocol does with a CA's answer before anything is written to the
// key, and the result it hands to the front ends.
//
// An issued certificate is taken only when the CA that issued it is the one of the
// profile's SHA-256 fingerprint, it carries exactly the public key on the key, and it
// verifies against that CA (through what else the CA sent, an intermediate CA for one).
// Only then is it stored, beside the pair whose public key it carries.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <openssl/x509.h>

namespace usbkey {

struct EnrolOutcome {
    // 0 on success; else one of the enrolment statuses (Status::CaUnreachable, CaTimeout,
    // CaFingerprintMismatch, CaRefused, EnrolSecretWrong, CertForAnotherKey, CaAnswerInvalid,
    // EnrolProfileInvalid) or the token library's status of the step on the key that failed.
    int32_t status = 0;
    // What the CA or the connection said, in its own words, for the message; never a secret.
    QString detail;
    QByteArray certificate;           // DER, once issued and checked
    QList<QByteArray> caCertificates; // DER: the CA's certificate first, then what else it sent
    QString container;                // where the certificate went on the key
    int32_t kind = 0;
};

// The checks of an issued certificate.
struct IssuedCheck {
    int32_t status = 0; // 0, Status::CaFingerprintMismatch, CertForAnotherKey or CaAnswerInvalid
    QString detail;
    QList<QByteArray> caCertificates; // as in EnrolOutcome, once the CA is found
};

// `sent`: the certificates that came with the answer (may be null); `known`: CA certificates
// the caller already had (DER), looked at first. `expected`: the public key on the key.
IssuedCheck CheckIssuedCertificate(X509* cert, const EVP_PKEY* expected, const QByteArray& caFingerprint,
                                   const STACK_OF(X509) * sent, const QList<QByteArray>& known = {});

// True when the SHA-256 of the certificate's DER encoding is `fingerprint`.
bool HasFingerprint(X509* cert, const QByteArray& fingerprint);

// Stores a certificate that passed the checks beside its pair on the key (as Install does,
// never replacing a certificate) and fills the outcome; its status is the library's.
EnrolOutcome InstallChecked(int32_t key, X509* cert, const IssuedCheck& check);

} // namespace usbkey
