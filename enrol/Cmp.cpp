#include "Cmp.h"

#include "CallRVZ8ProApis.h"
#include "KeyOnToken.h"
#include "OpenSslOwners.h"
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
#include <vector>

Q_LOGGING_CATEGORY(lcCmp, "usbkey.enrol.cmp", QtWarningMsg)

namespace usbkey {

namespace {

struct CtxFree {
    void operator()(OSSL_CMP_CTX* ctx) const { OSSL_CMP_CTX_free(ctx); }
};
struct RequestFree {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
using CtxPtr = std::unique_ptr<OSSL_CMP_CTX, CtxFree>;
using RequestPtr = std::unique_ptr<X509_REQ, RequestFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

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
    QList<QByteArray> known;      // CA certificates the caller already had (renewal)
    int32_t status = 0;           // set by the checks
    QString detail;
    QList<QByteArray> caCertificates;
    QStringList log;
};

void Refuse(Exchange& exchange, int32_t status, const QString& detail) {
    exchange.status = status;
    exchange.detail = detail;
}

// The certificate the CA issued, before the client confirms it: the CA must be the one of
// the profile's fingerprint, the public key the one on the key, and the certificate must
// verify against that CA. A non-zero answer rejects it, and the CA is told. The client's own
// checks may have failed already (a certificate for another key than the request's is one):
// ours still run, so the reason is known by name.
int CheckIssued(OSSL_CMP_CTX* ctx, X509* cert, int failInfo, const char** text) {
    auto* found = static_cast<Exchange*>(OSSL_CMP_CTX_get_certConf_cb_arg(ctx));
    if (found == nullptr) {
        return failInfo;
    }
    Exchange& exchange = *found;
    // What came with the answer: extraCerts (RFC 9483 puts the chain there), caPubs.
    const X509StackPtr sent(sk_X509_new_null());
    for (STACK_OF(X509) * part : {OSSL_CMP_CTX_get1_extraCertsIn(ctx), OSSL_CMP_CTX_get1_caPubs(ctx)}) {
        for (int i = 0; part != nullptr && i < sk_X509_num(part); ++i) {
            X509* one = sk_X509_value(part, i);
            if (X509_up_ref(one) == 1 && sk_X509_push(sent.get(), one) <= 0) {
                X509_free(one);
            }
        }
        sk_X509_pop_free(part, X509_free);
    }
    const IssuedCheck check = CheckIssuedCertificate(cert, exchange.expected, exchange.profile->caFingerprint,
                                                     sent.get(), exchange.known);
    exchange.caCertificates = check.caCertificates;
    if (check.status == 0) {
        return failInfo;
    }
    Refuse(exchange, check.status, check.detail);
    *text = check.status == Status::CertForAnotherKey       ? "certificate for another public key"
            : check.status == Status::CaFingerprintMismatch ? "CA certificate not recognised"
                                                            : "certificate does not verify";
    const int bit = check.status == Status::CaAnswerInvalid ? OSSL_CMP_PKIFAILUREINFO_badCertTemplate
                                                            : OSSL_CMP_PKIFAILUREINFO_incorrectData;
    return failInfo | (1 << bit);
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
    if (const int32_t onKey = LastKeyOnTokenStatus(); onKey != 0) {
        // A signature the key was to make for the exchange failed: the key was pulled out,
        // the holder logged out, or the key refuses that use.
        Refuse(exchange, onKey, QStringLiteral("the key did not make the signature the exchange needs"));
        return;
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
template <typename Run> X509Ptr RunExchange(OSSL_CMP_CTX* ctx, Exchange& exchange, Run run) {
    ERR_clear_error();
    ClearKeyOnTokenStatus();
    t_clientLog = &exchange.log;
    X509* issued = run(ctx);
    t_clientLog = nullptr;
    X509Ptr cert(issued == nullptr || X509_up_ref(issued) != 1 ? nullptr : issued);
    if (!cert) {
        Classify(ctx, exchange);
        qCInfo(lcCmp) << "the CA's exchange failed:" << StatusName(exchange.status) << exchange.detail;
    }
    ERR_clear_error();
    return cert;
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
    const X509Ptr cert =
        RunExchange(ctx.get(), exchange, [](OSSL_CMP_CTX* c) { return OSSL_CMP_exec_P10CR_ses(c); });
    if (!cert) {
        return FromExchange(exchange);
    }
    IssuedCheck check;
    check.caCertificates = exchange.caCertificates;
    return InstallChecked(key, cert.get(), check);
}

EnrolOutcome CmpRenew(const EnrolmentProfile& profile, const QList<QByteArray>& caCertificates, int32_t key,
                      const QString& oldContainer, int32_t oldKind, const QString& newContainer,
                      int32_t newKind) {
    Exchange exchange;
    exchange.profile = &profile;
    const X509StorePtr trusted(X509_STORE_new());
    const X509StackPtr chain(sk_X509_new_null());
    bool pinned = false;
    for (const QByteArray& der : caCertificates) {
        X509Ptr cert = CertificateFromDer(der);
        if (!cert) {
            continue;
        }
        if (HasFingerprint(cert.get(), profile.caFingerprint)) {
            pinned = X509_STORE_add_cert(trusted.get(), cert.get()) == 1 || pinned;
        } else if (X509_up_ref(cert.get()) == 1 && sk_X509_push(chain.get(), cert.get()) <= 0) {
            X509_free(cert.get());
        }
        exchange.known.append(der);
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
    const X509Ptr oldCert =
        CertificateFromDer(QByteArray(reinterpret_cast<const char*>(oldDer.data()), oldLength));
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
    const X509Ptr cert =
        RunExchange(ctx.get(), exchange, [](OSSL_CMP_CTX* c) { return OSSL_CMP_exec_KUR_ses(c); });
    if (!cert) {
        return FromExchange(exchange);
    }
    IssuedCheck check;
    check.caCertificates = exchange.caCertificates;
    return InstallChecked(key, cert.get(), check);
}

} // namespace usbkey
