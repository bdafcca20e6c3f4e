#include "Renewal.h"

#include "CallRVZ8ProApis.h"
#include "Cmp.h"
#include "KeyOnToken.h"
#include "OpenSslOwners.h"
#include "Scep.h"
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
    X509StorePtr trusted{X509_STORE_new()};
    X509StackPtr untrusted{sk_X509_new_null()};
    bool pinned = false;

    ProfileCa(const EnrolmentProfile& profile, const QList<QByteArray>& caCertificates) {
        for (const QByteArray& der : caCertificates) {
            X509Ptr cert = CertificateFromDer(der);
            if (!cert || !trusted || !untrusted) {
                continue;
            }
            if (HasFingerprint(cert.get(), profile.caFingerprint)) {
                pinned = X509_STORE_add_cert(trusted.get(), cert.get()) == 1 || pinned;
            } else if (sk_X509_push(untrusted.get(), cert.get()) > 0) {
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
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
        const bool verified = X509_verify_cert(ctx.get()) == 1;
        ERR_clear_error();
        return verified;
    }
};

QDateTime NotAfter(X509* cert) {
    struct tm parts {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) != 1) {
        return {};
    }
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
            if (notAfter.isValid() && notAfter <= horizon && ca.issued(cert.get())) {
                due.push_back({container, kind, SubjectText(cert.get()), notAfter});
            }
        }
    }
    return due;
}

namespace {

// The subject of the certificate renewed, as a request for its successor names it.
TCertSubject SubjectOf(X509* cert) {
    const auto entry = [cert](int nid) {
        X509_NAME* name = X509_get_subject_name(cert);
        const int at = X509_NAME_get_index_by_NID(name, nid, -1);
        unsigned char* utf8 = nullptr;
        const int length =
            at < 0 ? -1 : ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        const QString text =
            length < 0 ? QString() : QString::fromUtf8(reinterpret_cast<char*>(utf8), length);
        OPENSSL_free(utf8);
        return text;
    };
    TCertSubject subject;
    subject.CommonName = entry(NID_commonName);
    subject.Organisation = entry(NID_organizationName);
    subject.Unit = entry(NID_organizationalUnitName);
    subject.Email = entry(NID_pkcs9_emailAddress);
    return subject;
}

// SCEP: a RenewalReq signed with the old key under the old certificate where the CA offers
// "Renewal"; else a new enrolment of the pending pair, which needs the challenge. The
// certificate is installed beside the pending pair.
// What the SCEP CA offers, asked before anything is made on the key: a CA that renews
// nothing, with no challenge at hand for a new enrolment, leaves the key untouched.
EnrolOutcome ScepCapsForRenewal(const EnrolmentProfile& profile, const SecretBytes& challenge,
                                ScepCaps& caps) {
    EnrolOutcome result;
    result.status =
        ScepGetCaCaps(profile.caUrl.toString(), std::chrono::seconds(profile.timeoutSeconds), caps);
    if (result.status == 0 && !caps.renewal && challenge.empty()) {
        result.status = Status::RenewalNotOffered;
        result.detail = QStringLiteral("the CA offers no renewal; a new enrolment needs the challenge");
    }
    return result;
}

EnrolOutcome ScepRenew(const EnrolmentProfile& profile, const ScepCaps& caps, const SecretBytes& challenge,
                       int32_t key, const QString& container, int32_t kind) {
    EnrolOutcome result;
    const std::chrono::milliseconds timeout = std::chrono::seconds(profile.timeoutSeconds);
    std::vector<uint8_t> oldDer;
    int32_t oldLength = 0;
    if (result.status = ReadCertData(key, container, kind, oldDer, oldLength); result.status != 0) {
        return result;
    }
    const QByteArray oldCertificate(reinterpret_cast<const char*>(oldDer.data()), oldLength);
    const X509Ptr oldCert = CertificateFromDer(oldCertificate);
    if (!oldCert) {
        result.status = Status::CertInvalid;
        return result;
    }
    // The pairs this program makes decrypt in the key-exchange kind only.
    const bool decrypts = kind == kCertKindExchange;
    const KeyOnTokenPtr newKey(KeyOnToken(key, container, kind | kKindPending, &result.status));
    const KeyOnTokenPtr oldKey(newKey ? KeyOnToken(key, container, kind, &result.status) : nullptr);
    if (!newKey || !oldKey) {
        result.status = result.status != 0 ? result.status : int32_t{Status::ObjectNotFound};
        return result;
    }
    if (result.status = ScepCheckKey(newKey.get(), decrypts); result.status != 0) {
        return result;
    }
    // A RenewalReq is authenticated by the old certificate: the challenge goes only into a
    // new enrolment's request.
    const SecretBytes none;
    SecretBytes request;
    if (result.status = CreateCertRequest(key, container, kind | kKindPending, SubjectOf(oldCert.get()),
                                          caps.renewal ? none : challenge, request);
        result.status != 0) {
        return result;
    }
    ScepEnrolment enrolment;
    enrolment.url = profile.caUrl.toString();
    enrolment.caFingerprint = profile.caFingerprint;
    enrolment.request = request.view();
    enrolment.key = newKey.get();
    enrolment.keyDecrypts = decrypts;
    enrolment.httpTimeout = timeout;
    enrolment.renewalCertificate = oldCertificate;
    enrolment.renewalKey = oldKey.get();
    enrolment.renewalKeyDecrypts = decrypts;
    ScepOutcome outcome;
    result.status = ScepEnrol(enrolment, outcome);
    result.caCertificates = outcome.caCerts;
    if (result.status != 0) {
        result.detail = outcome.detail;
        return result;
    }
    IssuedCheck check;
    check.caCertificates = outcome.caCerts;
    return InstallChecked(key, CertificateFromDer(outcome.certificate).get(), check);
}

} // namespace

RenewalOutcome RenewKind(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                         const QString& container, int32_t kind, const QList<QByteArray>& caCertificates) {
    // What the kind shows now is what goes at the end, and nothing else.
    QList<TGenerationObject> current;
    if (const int32_t status = ReadKindGeneration(key, container, kind, current); status != 0) {
        return Stopped(RenewalStep::Reading, status);
    }
    if (!HoldsCertificate(current)) {
        return Stopped(RenewalStep::Reading, Status::KindNotRenewable);
    }
    ScepCaps caps;
    if (profile.protocol == EnrolProtocol::Scep) {
        if (const EnrolOutcome asked = ScepCapsForRenewal(profile, secret, caps); asked.status != 0) {
            return Stopped(RenewalStep::Enrolling, asked.status, asked.detail);
        }
    }
    // A pair an earlier renewal made and the CA never certified is certified now, rather
    // than a second one made beside it.
    QList<TGenerationObject> pending;
    if (ReadKindGeneration(key, container, kind | kKindPending, pending) != 0) {
        if (const int32_t status = GeneratePendingKeyPair(key, container, kind, profile.keyType);
            status != 0) {
            return Stopped(RenewalStep::Generating, status);
        }
    }
    const EnrolOutcome enrolled =
        profile.protocol == EnrolProtocol::Cmp
            ? CmpRenew(profile, caCertificates, key, container, kind, container, kind | kKindPending)
            : ScepRenew(profile, caps, secret, key, container, kind);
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
    outcome.step = outcome.status == 0 ? RenewalStep::Done : RenewalStep::Retiring;
    if (outcome.status != 0) {
        outcome.detail =
            QStringLiteral("the new certificate is on the key; the old one could not be removed");
        qCInfo(lcRenewal) << "renewed, the old generation stays:" << StatusName(outcome.status);
    }
    return outcome;
}

} // namespace usbkey
