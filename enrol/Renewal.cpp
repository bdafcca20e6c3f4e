/*
 * Finds certificates on a key that are near or past their end, and replaces one with a certificate
 * for a new key pair. DueForRenewal builds a trust store around the pinned CA and tests the
 * exchange and signature certificate of the key's containers against it, the date first. RenewKind
 * reads the generation the kind shows, finds or makes a pending pair, has it certified over CMP
 * and then retires what it read at the start. That reading must come before the enrolment, because
 * afterwards the kind shows the new certificate.
 */
#include "Renewal.h"

#include "CallRVZ8ProApis.h"
#include "Cmp.h"
#include "OpenSslOwners.h"
#include "Status.h"

#include <QLoggingCategory>
#include <algorithm>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

Q_LOGGING_CATEGORY(lcRenewal, "usbkey.enrol.renewal", QtWarningMsg)

namespace usbkey {

namespace {

// A store that trusts only the CA of the profile's fingerprint, and the other certificates
// at hand as the way to it.
struct ProfileCa {
    // The store takes its own reference to a certificate, so the loop's owner still frees its own;
    // the stack below takes over the very pointer it is given.
    X509StorePtr trusted{X509_STORE_new()};
    X509StackPtr untrusted{sk_X509_new_null()};
    // Stays false when no certificate handed in has the profile's fingerprint; nothing counts as
    // issued then.
    bool pinned = false;

    ProfileCa(const EnrolmentProfile& profile, const QList<QByteArray>& caCertificates) {
        for (const QByteArray& der : caCertificates) {
            X509Ptr cert = CertificateFromDer(der);
            if (!cert || !trusted || !untrusted) {
                continue;
            }
            if (HasFingerprint(cert.get(), profile.caFingerprint)) {
                // The or keeps an earlier success when a later duplicate cannot be added.
                pinned = X509_STORE_add_cert(trusted.get(), cert.get()) == 1 || pinned;
            } else if (sk_X509_push(untrusted.get(), cert.get()) > 0) {
                // The stack owns the certificate now; without the release it would be freed twice.
                cert.release();
            }
        }
    }

    // Whether `cert` was issued under the CA. Its validity is not asked: an expired
    // certificate is the most due of all.
    bool issued(X509* cert) const {
        const X509StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!pinned || !ctx || X509_STORE_CTX_init(ctx.get(), trusted.get(), cert, untrusted.get()) != 1) {
            return false;
        }
        // Set after X509_STORE_CTX_init, which sets up the context's parameters afresh and would
        // drop the flag.
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
        const bool verified = X509_verify_cert(ctx.get()) == 1;
        // A certificate of another CA fails here as a matter of course; its errors must not stay
        // queued for a later reader of OpenSSL's error queue.
        ERR_clear_error();
        return verified;
    }
};

QDateTime NotAfter(X509* cert) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) != 1) {
        return {};
    }
    // struct tm counts years from 1900 and months from 0, so 126 and 0 give January 2026.
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

QString SubjectText(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return {};
    }
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    const QString text = QString::fromUtf8(data, static_cast<qsizetype>(length));
    BIO_free(bio);
    return text;
}

RenewalOutcome Stopped(RenewalStep step, int32_t status, const QString& detail = {}) {
    RenewalOutcome outcome;
    outcome.step = step;
    outcome.status = status;
    outcome.detail = detail;
    qCInfo(lcRenewal) << "renewal stopped:" << static_cast<int>(step) << StatusName(status) << detail;
    return outcome;
}

bool HoldsCertificate(const QList<TGenerationObject>& objects) {
    // A kind that holds only keys has no certificate to renew, and RenewKind stops on it before
    // anything is made on the key.
    return std::any_of(objects.begin(), objects.end(),
                       [](const TGenerationObject& object) { return object.ObjectClass == 1; });
}

} // namespace

std::vector<DueCertificate> DueForRenewal(int32_t key, const EnrolmentProfile& profile,
                                          const QList<QByteArray>& caCertificates, int32_t days,
                                          const QDateTime& now) {
    std::vector<DueCertificate> due;
    const ProfileCa ca(profile, caCertificates);
    TZ8Info info;
    if (!ca.pinned || LoadContainerNames(key, info) != 0) {
        return due;
    }
    // Negative `days` count as 0, which leaves only certificates already at their end; the upper
    // bound is 3650.
    const QDateTime horizon = now.toUTC().addDays(std::clamp(days, 0, 3650));
    for (int32_t i = 0; i < info.ContainerCount && i < TZ8Info::kMaxContainerNames; ++i) {
        const QString& container = info.ContainerNames[static_cast<std::size_t>(i)];
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            std::vector<uint8_t> der;
            int32_t length = 0;
            if (ReadCertData(key, container, kind, der, length) != 0 || length <= 0) {
                continue;
            }
            const X509Ptr cert =
                CertificateFromDer(QByteArray(reinterpret_cast<const char*>(der.data()), length));
            if (!cert) {
                continue;
            }
            const QDateTime notAfter = NotAfter(cert.get());
            // The date is compared first, so the chain is built only for candidates. With `now` at
            // 1 March and 30 days the horizon is 31 March, and a certificate ending at exactly
            // that moment is due.
            if (notAfter.isValid() && notAfter <= horizon && ca.issued(cert.get())) {
                due.push_back({container, kind, SubjectText(cert.get()), notAfter});
            }
        }
    }
    return due;
}

RenewalOutcome RenewKind(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                         const QString& container, int32_t kind, const QList<QByteArray>& caCertificates) {
    Q_UNUSED(secret); // the branch that enrols anew with SCEP's challenge takes it
    // What the kind shows now is what goes at the end, and nothing else.
    QList<TGenerationObject> current;
    if (const int32_t status = ReadKindGeneration(key, container, kind, current); status != 0) {
        return Stopped(RenewalStep::Reading, status);
    }
    if (!HoldsCertificate(current)) {
        return Stopped(RenewalStep::Reading, Status::KindNotRenewable);
    }
    if (profile.protocol != EnrolProtocol::Cmp) {
        return Stopped(RenewalStep::Enrolling, Status::RenewalNotOffered,
                       QStringLiteral("renewal through SCEP is not available in this version"));
    }
    // A pair an earlier renewal made and the CA never certified is certified now, rather
    // than a second one made beside it.
    QList<TGenerationObject> pending;
    // Status 0 means a pending pair is already there, and the generation step is skipped.
    if (ReadKindGeneration(key, container, kind | kKindPending, pending) != 0) {
        if (const int32_t status = GeneratePendingKeyPair(key, container, kind, profile.keyType);
            status != 0) {
            return Stopped(RenewalStep::Generating, status);
        }
    }
    // The container is passed twice: first with the kind whose old key signs the request, then
    // with the pending kind whose new pair is to be certified.
    const EnrolOutcome enrolled =
        CmpRenew(profile, caCertificates, key, container, kind, container, kind | kKindPending);
    if (enrolled.status != 0) {
        // A certificate that came and was checked but could not be stored.
        RenewalOutcome outcome =
            Stopped(enrolled.certificate.isEmpty() ? RenewalStep::Enrolling : RenewalStep::Installing,
                    enrolled.status, enrolled.detail);
        outcome.caCertificates = enrolled.caCertificates;
        return outcome;
    }
    RenewalOutcome outcome;
    outcome.certificate = enrolled.certificate;
    outcome.caCertificates = enrolled.caCertificates;
    // The library destroys only what is older than the certificate the kind shows now.
    outcome.status = RetireKindGeneration(key, container, kind, current);
    // A failure here does not undo the renewal: the outcome still carries the new certificate, and
    // installed() answers true for Retiring as well as Done.
    outcome.step = outcome.status == 0 ? RenewalStep::Done : RenewalStep::Retiring;
    if (outcome.status != 0) {
        outcome.detail =
            QStringLiteral("the new certificate is on the key; the old one could not be removed");
        qCInfo(lcRenewal) << "renewed, the old generation stays:" << StatusName(outcome.status);
    }
    return outcome;
}

} // namespace usbkey
