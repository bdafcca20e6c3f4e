#include "Cmp.h"

#include "CallRVZ8ProApis.h"
#include "KeyOnToken.h"
#include "Status.h"

#include <QLoggingCategory>
#include <array>
#include <memory>
#include <openssl/bioerr.h>
#include <openssl/cmp.h>
#include <openssl/cmperr.h>
#include <openssl/err.h>
#include <openssl/httperr.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <vector>

Q_LOGGING_CATEGORY(lcCmp, "usbkey.enrol.cmp", QtWarningMsg)

namespace usbkey {

namespace {

struct CtxFree {
    void operator()(OSSL_CMP_CTX* ctx) const { OSSL_CMP_CTX_free(ctx); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct CertsFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct RequestFree {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<OSSL_CMP_CTX, CtxFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;
using RequestPtr = std::unique_ptr<X509_REQ, RequestFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

QByteArray Der(X509* cert) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(cert, &bytes);
    QByteArray der = length > 0 ? QByteArray(reinterpret_cast<const char*>(bytes), length) : QByteArray();
    OPENSSL_free(bytes);
    return der;
}

CertPtr FromDer(const QByteArray& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    return CertPtr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

bool HasFingerprint(X509* cert, const QByteArray& fingerprint) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    return X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1 &&
           QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(length)) ==
               fingerprint;
}

// What the CMP client says while one exchange runs on this thread: its errors and warnings
// become the outcome's detail. Its messages name steps and statuses, never the secret.
thread_local QStringList* t_clientLog = nullptr;

int CollectLog(const char*, const char*, int, OSSL_CMP_severity level, const char* message) {
    if (t_clientLog != nullptr && level <= OSSL_CMP_LOG_WARNING && message != nullptr) {
        t_clientLog->append(QString::fromUtf8(message).trimmed());
    }
    return 1;
}

// One exchange with the CA: the checks of the certificate it issues, and what went wrong.
struct Exchange {
    const EnrolmentProfile* profile = nullptr;
    EVP_PKEY* expected = nullptr; // the public key on the key the certificate must carry
    std::vector<CertPtr> known;   // CA certificates the caller already had (renewal)
    int32_t status = 0;           // set by the checks
    QString detail;
    QList<QByteArray> caCertificates;
    QStringList log;
};

void Refuse(Exchange& exchange, int32_t status, const QString& detail) {
    exchange.status = status;
    exchange.detail = detail;
}

int CheckCertificate(OSSL_CMP_CTX* ctx, X509* cert, Exchange& exchange, const char** text);

// The certificate the CA issued, before the client confirms it: the CA must be the one of
// the profile's fingerprint, the public key the one on the key, and the certificate must
// verify against that CA. A non-zero answer rejects it, and the CA is told.
int CheckIssued(OSSL_CMP_CTX* ctx, X509* cert, int failInfo, const char** text) {
    auto* exchange = static_cast<Exchange*>(OSSL_CMP_CTX_get_certConf_cb_arg(ctx));
    if (exchange == nullptr) {
        return failInfo;
    }
    // The client's own checks may have failed already (a certificate for another key than
    // the request's is one): ours still run, so the reason is known by name.
    const int ours = CheckCertificate(ctx, cert, *exchange, text);
    return failInfo | ours;
}

int CheckCertificate(OSSL_CMP_CTX* ctx, X509* cert, Exchange& exchangeRef, const char** text) {
    Exchange* exchange = &exchangeRef;
    constexpr int kIncorrect = 1 << OSSL_CMP_PKIFAILUREINFO_incorrectData;
    // What came with the answer: extraCerts (RFC 9483 puts the chain there), caPubs.
    const CertsPtr untrusted(sk_X509_new_null());
    for (STACK_OF(X509) * sent : {OSSL_CMP_CTX_get1_extraCertsIn(ctx), OSSL_CMP_CTX_get1_caPubs(ctx)}) {
        for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
            X509* one = sk_X509_value(sent, i);
            if (X509_up_ref(one) == 1 && sk_X509_push(untrusted.get(), one) <= 0) {
                X509_free(one);
            }
        }
        sk_X509_pop_free(sent, X509_free);
    }
    X509* ca = nullptr;
    for (const CertPtr& one : exchange->known) {
        if (HasFingerprint(one.get(), exchange->profile->caFingerprint)) {
            ca = one.get();
        }
    }
    for (int i = 0; ca == nullptr && i < sk_X509_num(untrusted.get()); ++i) {
        if (HasFingerprint(sk_X509_value(untrusted.get(), i), exchange->profile->caFingerprint)) {
            ca = sk_X509_value(untrusted.get(), i);
        }
    }
    if (ca == nullptr) {
        Refuse(*exchange, Status::CaFingerprintMismatch,
               QStringLiteral("no certificate of the CA's answer has the fingerprint of the profile"));
        *text = "CA certificate not recognised";
        return kIncorrect;
    }
    if (EVP_PKEY_eq(X509_get0_pubkey(cert), exchange->expected) != 1) {
        Refuse(*exchange, Status::CertForAnotherKey,
               QStringLiteral("the certificate carries a public key that is not the one on the key"));
        *text = "certificate for another public key";
        return kIncorrect;
    }
    const StorePtr store(X509_STORE_new());
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    const std::unique_ptr<X509_STORE_CTX, StoreCtxFree> verifyOwner(verify);
    bool verified = store && verify != nullptr && X509_STORE_add_cert(store.get(), ca) == 1 &&
                    X509_STORE_CTX_init(verify, store.get(), cert, untrusted.get()) == 1 &&
                    X509_verify_cert(verify) == 1;
    if (!verified) {
        const int error = verify == nullptr ? X509_V_ERR_UNSPECIFIED : X509_STORE_CTX_get_error(verify);
        Refuse(*exchange, Status::CaAnswerInvalid,
               QStringLiteral("the certificate does not verify against the CA: %1")
                   .arg(QString::fromUtf8(X509_verify_cert_error_string(error))));
        *text = "certificate does not verify";
        ERR_clear_error();
        return 1 << OSSL_CMP_PKIFAILUREINFO_badCertTemplate;
    }
    exchange->caCertificates = {Der(ca)};
    for (int i = 0; i < sk_X509_num(untrusted.get()); ++i) {
        if (X509_cmp(sk_X509_value(untrusted.get(), i), ca) != 0) {
            exchange->caCertificates.append(Der(sk_X509_value(untrusted.get(), i)));
        }
    }
    return 0;
}

// A context for the profile's CA; null when the profile cannot be used for CMP.
CtxPtr NewContext(const EnrolmentProfile& profile, Exchange& exchange) {
    const QUrl& url = profile.caUrl;
    if (profile.protocol != EnrolProtocol::Cmp || url.scheme().compare(u"http", Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty()) {
        // CMP protects its messages itself and runs over plain HTTP (RFC 6712).
        Refuse(exchange, Status::EnrolProfileInvalid,
               QStringLiteral("the profile names no CMP CA over http"));
        return nullptr;
    }
    CtxPtr ctx(OSSL_CMP_CTX_new(nullptr, nullptr));
    const QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    const int seconds = profile.timeoutSeconds;
    if (!ctx || OSSL_CMP_CTX_set_log_cb(ctx.get(), CollectLog) != 1 ||
        OSSL_CMP_CTX_set1_server(ctx.get(), host.constData()) != 1 ||
        OSSL_CMP_CTX_set_serverPort(ctx.get(), url.port(80)) != 1 ||
        OSSL_CMP_CTX_set1_serverPath(ctx.get(), path.isEmpty() ? "/" : path.constData()) != 1 ||
        OSSL_CMP_CTX_set_option(ctx.get(), OSSL_CMP_OPT_MSG_TIMEOUT, seconds) != 1 ||
        OSSL_CMP_CTX_set_option(ctx.get(), OSSL_CMP_OPT_TOTAL_TIMEOUT, seconds * 2) != 1 ||
        // A CA that refuses may say so without protection; what it issues is checked here
        // whatever protects it.
        OSSL_CMP_CTX_set_option(ctx.get(), OSSL_CMP_OPT_UNPROTECTED_ERRORS, 1) != 1 ||
        OSSL_CMP_CTX_set_certConf_cb(ctx.get(), CheckIssued) != 1 ||
        OSSL_CMP_CTX_set_certConf_cb_arg(ctx.get(), &exchange) != 1) {
        Refuse(exchange, Status::HostMemory, {});
        return nullptr;
    }
    return ctx;
}

// Why an exchange that gave no certificate failed, from what the CA answered and from
// libcrypto's error queue.
void Classify(OSSL_CMP_CTX* ctx, Exchange& exchange) {
    bool wrongMac = false;
    bool timeout = false;
    bool transport = false;
    bool refused = false;
    QStringList reasons;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const int library = ERR_GET_LIB(error);
        const int reason = ERR_GET_REASON(error);
        wrongMac = wrongMac || (library == ERR_LIB_CMP && reason == CMP_R_WRONG_PBM_VALUE);
        // A connection that never came about is a CA out of reach; one that came about and
        // got no answer in time is a CA that does not answer.
        timeout = timeout || (library == ERR_LIB_CMP && reason == CMP_R_TOTAL_TIMEOUT) ||
                  (library == ERR_LIB_HTTP && reason == HTTP_R_RETRY_TIMEOUT) ||
                  (library == ERR_LIB_BIO && reason == BIO_R_TRANSFER_TIMEOUT);
        transport = transport || library == ERR_LIB_HTTP || library == ERR_LIB_BIO ||
                    library == ERR_LIB_SYS || (library == ERR_LIB_CMP && reason == CMP_R_TRANSFER_ERROR);
        refused = refused || (library == ERR_LIB_CMP &&
                              (reason == CMP_R_RECEIVED_ERROR || reason == CMP_R_REQUEST_REJECTED_BY_SERVER));
        if (const char* text = ERR_reason_error_string(error);
            text != nullptr && !reasons.contains(QString::fromUtf8(text))) {
            reasons.append(QString::fromUtf8(text));
        }
    }
    if (exchange.status != 0) {
        return; // the checks of the issued certificate said why
    }
    const int pkiStatus = OSSL_CMP_CTX_get_status(ctx);
    const int failInfo = OSSL_CMP_CTX_get_failInfoCode(ctx);
    std::array<char, 512> statusText{};
    const bool answered =
        pkiStatus >= OSSL_CMP_PKISTATUS_accepted &&
        OSSL_CMP_CTX_snprint_PKIStatus(ctx, statusText.data(), statusText.size()) != nullptr;
    const QString caSaid = answered ? QString::fromUtf8(statusText.data()) : QString();
    if (wrongMac || (failInfo > 0 && (failInfo & (1 << OSSL_CMP_PKIFAILUREINFO_badMessageCheck)) != 0)) {
        // The CA could not check our MAC, or we could not check its: the secret is not the
        // one it has for the reference.
        Refuse(exchange, Status::EnrolSecretWrong, caSaid.isEmpty() ? reasons.join(u"; ") : caSaid);
    } else if (refused || pkiStatus == OSSL_CMP_PKISTATUS_rejection) {
        Refuse(exchange, Status::CaRefused, caSaid.isEmpty() ? reasons.join(u"; ") : caSaid);
    } else if (timeout) {
        Refuse(exchange, Status::CaTimeout, reasons.join(u"; "));
    } else if (transport) {
        Refuse(exchange, Status::CaUnreachable, reasons.join(u"; "));
    } else {
        Refuse(exchange, Status::CaAnswerInvalid, (reasons + exchange.log).join(u"; "));
    }
}

// Runs one request on the context; the issued certificate, or null with the reason in
// `exchange`.
template <typename Run> CertPtr RunExchange(OSSL_CMP_CTX* ctx, Exchange& exchange, Run run) {
    ERR_clear_error();
    t_clientLog = &exchange.log;
    X509* issued = run(ctx);
    t_clientLog = nullptr;
    CertPtr cert(issued == nullptr || X509_up_ref(issued) != 1 ? nullptr : issued);
    if (!cert) {
        Classify(ctx, exchange);
        qCInfo(lcCmp) << "the CA's exchange failed:" << StatusName(exchange.status) << exchange.detail;
    }
    ERR_clear_error();
    return cert;
}

// Stores the checked certificate beside its pair.
void Install(int32_t key, const CertPtr& cert, const Exchange& exchange, EnrolOutcome& outcome) {
    outcome.certificate = Der(cert.get());
    outcome.caCertificates = exchange.caCertificates;
    outcome.status = InstallIssuedCertData(key, outcome.certificate, false, outcome.container, outcome.kind);
    if (outcome.status != 0) {
        outcome.detail = QStringLiteral("the certificate could not be stored on the key");
    }
}

PkeyPtr PublicKeyOf(int32_t key, const QString& container, int32_t kind, int32_t& status) {
    QByteArray spki;
    status = ReadPublicKeyInfo(key, container, kind, spki);
    const auto* cursor = reinterpret_cast<const unsigned char*>(spki.constData());
    PkeyPtr publicKey(status == 0 ? d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())) : nullptr);
    if (status == 0 && !publicKey) {
        status = Status::GeneralError;
    }
    return publicKey;
}

EnrolOutcome Failed(int32_t status, const QString& detail = {}) {
    EnrolOutcome outcome;
    outcome.status = status;
    outcome.detail = detail;
    return outcome;
}

EnrolOutcome FromExchange(const Exchange& exchange) {
    return Failed(exchange.status, exchange.detail);
}

} // namespace

EnrolOutcome CmpEnrol(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                      const QString& container, int32_t kind, const TCertSubject& subject) {
    if (secret.empty()) {
        return Failed(Status::ArgumentsBad, QStringLiteral("no secret given"));
    }
    if (profile.reference.isEmpty()) {
        return Failed(Status::EnrolProfileInvalid, QStringLiteral("the profile gives no reference"));
    }
    QString pem;
    if (const int32_t status = CreateCertRequest(key, container, kind, subject, pem); status != 0) {
        return Failed(status);
    }
    const QByteArray pemBytes = pem.toLatin1();
    BIO* bio = BIO_new_mem_buf(pemBytes.constData(), static_cast<int>(pemBytes.size()));
    const RequestPtr request(bio == nullptr ? nullptr
                                            : PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!request) {
        return Failed(Status::GeneralError);
    }
    Exchange exchange;
    exchange.profile = &profile;
    exchange.expected = X509_REQ_get0_pubkey(request.get());
    const CtxPtr ctx = NewContext(profile, exchange);
    if (!ctx) {
        return FromExchange(exchange);
    }
    const QByteArray reference = profile.reference.toUtf8();
    if (OSSL_CMP_CTX_set1_referenceValue(ctx.get(),
                                         reinterpret_cast<const unsigned char*>(reference.constData()),
                                         static_cast<int>(reference.size())) != 1 ||
        // The context keeps a copy, which it wipes when freed.
        OSSL_CMP_CTX_set1_secretValue(ctx.get(), reinterpret_cast<const unsigned char*>(secret.c_str()),
                                      static_cast<int>(secret.size())) != 1 ||
        OSSL_CMP_CTX_set1_p10CSR(ctx.get(), request.get()) != 1) {
        return Failed(Status::HostMemory);
    }
    const CertPtr cert =
        RunExchange(ctx.get(), exchange, [](OSSL_CMP_CTX* c) { return OSSL_CMP_exec_P10CR_ses(c); });
    if (!cert) {
        return FromExchange(exchange);
    }
    EnrolOutcome outcome;
    Install(key, cert, exchange, outcome);
    return outcome;
}

EnrolOutcome CmpRenew(const EnrolmentProfile& profile, const QList<QByteArray>& caCertificates, int32_t key,
                      const QString& oldContainer, int32_t oldKind, const QString& newContainer,
                      int32_t newKind) {
    Exchange exchange;
    exchange.profile = &profile;
    const StorePtr trusted(X509_STORE_new());
    const CertsPtr chain(sk_X509_new_null());
    bool pinned = false;
    for (const QByteArray& der : caCertificates) {
        CertPtr cert = FromDer(der);
        if (!cert) {
            continue;
        }
        if (HasFingerprint(cert.get(), profile.caFingerprint)) {
            pinned = X509_STORE_add_cert(trusted.get(), cert.get()) == 1 || pinned;
        } else if (X509_up_ref(cert.get()) == 1 && sk_X509_push(chain.get(), cert.get()) <= 0) {
            X509_free(cert.get());
        }
        exchange.known.push_back(std::move(cert));
    }
    if (!pinned) {
        return Failed(Status::CaFingerprintMismatch,
                      QStringLiteral("no CA certificate at hand has the fingerprint of the profile"));
    }
    std::vector<uint8_t> oldDer;
    int32_t oldLength = 0;
    if (const int32_t status = ReadCertData(key, oldContainer, oldKind, oldDer, oldLength); status != 0) {
        return Failed(status);
    }
    const CertPtr oldCert = FromDer(QByteArray(reinterpret_cast<const char*>(oldDer.data()), oldLength));
    int32_t status = 0;
    const KeyOnTokenPtr oldKey(KeyOnToken(key, oldContainer, oldKind, &status));
    if (!oldCert || !oldKey) {
        return Failed(oldCert ? status : Status::CertInvalid);
    }
    KeyOnTokenPtr newKey(KeyOnToken(key, newContainer, newKind, &status));
    if (!newKey) {
        return Failed(status);
    }
    const PkeyPtr expected = PublicKeyOf(key, newContainer, newKind, status);
    if (!expected) {
        return Failed(status);
    }
    exchange.expected = expected.get();
    const CtxPtr ctx = NewContext(profile, exchange);
    if (!ctx) {
        return FromExchange(exchange);
    }
    // Protected by the old key's signature, under its certificate; the server's signed
    // answers must chain to the pinned CA.
    if (OSSL_CMP_CTX_set1_cert(ctx.get(), oldCert.get()) != 1 ||
        OSSL_CMP_CTX_set1_pkey(ctx.get(), oldKey.get()) != 1 ||
        OSSL_CMP_CTX_set1_oldCert(ctx.get(), oldCert.get()) != 1 ||
        // An empty list would leave the context without one, where the answer's extra
        // certificates are added.
        (sk_X509_num(chain.get()) > 0 && OSSL_CMP_CTX_set1_untrusted(ctx.get(), chain.get()) != 1) ||
        OSSL_CMP_CTX_set0_trustedStore(ctx.get(), trusted.get()) != 1) {
        return Failed(Status::HostMemory);
    }
    X509_STORE_up_ref(trusted.get()); // the context now holds one reference, the guard another
    if (OSSL_CMP_CTX_set0_newPkey(ctx.get(), 1, newKey.get()) != 1) {
        return Failed(Status::HostMemory);
    }
    newKey.release(); // the context owns it
    const CertPtr cert =
        RunExchange(ctx.get(), exchange, [](OSSL_CMP_CTX* c) { return OSSL_CMP_exec_KUR_ses(c); });
    if (!cert) {
        return FromExchange(exchange);
    }
    EnrolOutcome outcome;
    Install(key, cert, exchange, outcome);
    return outcome;
}

} // namespace usbkey
