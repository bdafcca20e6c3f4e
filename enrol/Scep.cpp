/*
 * Obtains a certificate from a CA over SCEP. ScepEnrol checks the key and request locally, fetches
 * the CA's certificates and capabilities, sends the request, polls while the CA keeps it pending
 * and checks what was issued; ScepEnrolPair wraps it for a key pair on the token and installs the
 * result. One Exchange carries the certificates, message key and transaction id through all
 * messages, and Operate handles one signed and encrypted round trip. The CA's fingerprint has to
 * match before the request, which carries the challenge, is encrypted to anyone.
 */
#include "Scep.h"

#include "CallRVZ8ProApis.h"
#include "IssuedCertificate.h"
#include "KeyOnToken.h"
#include "ScepMessage.h"
#include "Status.h"

#include <QUrl>
#include <algorithm>
#include <array>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/httperr.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <thread>

namespace usbkey {

using namespace scep;
using Clock = std::chrono::steady_clock;

namespace {

// No CA's answer in SCEP comes near this; a larger one is not read.
constexpr std::size_t kMaxAnswer = 1 << 20;
// While the CA keeps a request pending, cancel is looked at this often.
constexpr std::chrono::milliseconds kCancelLook{100};

// BIO_free accepts null, and unique_ptr does not call the deleter for null anyway.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct RequestFree {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
// Owns the strings OSSL_HTTP_parse_url allocates. They start null, so leaving early after a failed
// parse frees nothing wrongly.
struct UrlPartsFree {
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    ~UrlPartsFree() {
        OPENSSL_free(host);
        OPENSSL_free(port);
        OPENSSL_free(path);
    }
};

// Rounds up to whole seconds: 1500 ms gives 2, and 1 ms gives 1. Zero must not come out, because
// OpenSSL's HTTP client takes a timeout of 0 as waiting without limit.
int TimeoutSeconds(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::max<long long>(1, (timeout.count() + 999) / 1000));
}

// What the HTTP client's failure was: a CA that took the connection but gave no answer in
// time, a server that answered with an HTTP error (a wrong address on it), or no CA to
// connect to. The client tries to connect again until the timeout, so a CA that is not
// there ends as a connect timeout.
int32_t TransportFailure() {
    // Stands when no error in the queue matches a case below. Reading the queue to its end also
    // empties it, so the callers need not clear it after a failure.
    int32_t failure = Status::CaUnreachable;
    // The client's last error says only that receiving failed; the cause is earlier in the queue.
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        const int reason = ERR_GET_REASON(error);
        const bool http = ERR_GET_LIB(error) == ERR_LIB_HTTP;
        if ((http && reason == HTTP_R_RETRY_TIMEOUT) ||
            (ERR_GET_LIB(error) == ERR_LIB_BIO && reason == BIO_R_TRANSFER_TIMEOUT)) {
            failure = Status::CaTimeout;
        } else if (http && reason == HTTP_R_RECEIVED_ERROR) {
            failure = Status::ScepCaHttpError;
        }
    }
    return failure;
}

QByteArray ReadAll(BIO* bio) {
    QByteArray bytes;
    char chunk[4096];
    for (int got = 0; (got = BIO_read(bio, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, got);
        // More than 1048576 bytes gives an empty result, which the HTTP functions report as
        // CaAnswerInvalid, the same as no body at all.
        if (static_cast<std::size_t>(bytes.size()) > kMaxAnswer) {
            return {};
        }
    }
    return bytes;
}

// SCEP goes over plain HTTP: its messages are signed and encrypted themselves.
int32_t CheckUrl(const QString& url) {
    // The address must have no query or fragment, because WithOperation and HttpPost append their
    // own "?operation=" to it.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("http") && !parsed.host().isEmpty() &&
                   parsed.query().isEmpty() && parsed.fragment().isEmpty()
               ? int32_t{Status::Ok}
               : int32_t{Status::EnrolProfileInvalid};
}

// `message` must come percent-encoded already: Base64 contains '+', '/' and '=', and a bare '+'
// may be read as a space in a query. It is left out when empty, as for GetCACaps and GetCACert.
QString WithOperation(const QString& url, const QString& operation, const QString& message = QString()) {
    QString full = url + QStringLiteral("?operation=") + operation;
    if (!message.isEmpty()) {
        full += QStringLiteral("&message=") + message;
    }
    return full;
}

int32_t HttpGet(const QString& url, std::chrono::milliseconds timeout, QByteArray& body) {
    body.clear();
    const QByteArray address = url.toUtf8();
    // No content type is asked for and no ASN.1 expected, since the capabilities come as text and
    // the certificates as DER.
    const BioPtr answer(OSSL_HTTP_get(address.constData(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr, nullptr, 0, kMaxAnswer, TimeoutSeconds(timeout)));
    if (!answer) {
        return TransportFailure();
    }
    body = ReadAll(answer.get());
    // Ok is answered only with a non-empty body, so callers may parse it without a check for
    // emptiness.
    ERR_clear_error();
    return body.isEmpty() ? int32_t{Status::CaAnswerInvalid} : int32_t{Status::Ok};
}

int32_t HttpPost(const QString& url, const QByteArray& content, std::chrono::milliseconds timeout,
                 QByteArray& body) {
    body.clear();
    UrlPartsFree parts;
    int ssl = 0;
    const QByteArray address = url.toUtf8();
    // The address is taken apart because OSSL_HTTP_transfer wants host, port and path separately.
    // A TLS address is turned down here too, as the transfer below is made without TLS.
    if (OSSL_HTTP_parse_url(address.constData(), &ssl, nullptr, &parts.host, &parts.port, nullptr,
                            &parts.path, nullptr, nullptr) != 1 ||
        ssl != 0) {
        ERR_clear_error();
        return Status::EnrolProfileInvalid;
    }
    const QByteArray path = QByteArray(parts.path) + "?operation=PKIOperation";
    // The BIO reads straight from `content` without a copy, so `content` has to outlive the
    // transfer.
    const BioPtr request(BIO_new_mem_buf(content.constData(), static_cast<int>(content.size())));
    const BioPtr answer(request ? OSSL_HTTP_transfer(nullptr, parts.host, parts.port, path.constData(), 0,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                                     nullptr, "application/x-pki-message", request.get(),
                                                     nullptr, 0, kMaxAnswer, TimeoutSeconds(timeout), 0)
                                : nullptr);
    if (!answer) {
        return TransportFailure();
    }
    body = ReadAll(answer.get());
    ERR_clear_error();
    return body.isEmpty() ? int32_t{Status::CaAnswerInvalid} : int32_t{Status::Ok};
}

QByteArray Sha256(const QByteArray& bytes) {
    QByteArray digest(32, '\0');
    unsigned int length = 0;
    // SHA-256 fills the 32 bytes exactly; an empty array means the digest could not be computed.
    if (EVP_Digest(bytes.constData(), static_cast<std::size_t>(bytes.size()),
                   reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    return digest;
}

// The key usage bits a certificate allows; every use when it says nothing.
uint32_t UsageOf(X509* cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 ? X509_get_key_usage(cert) : UINT32_MAX;
}

// An RA: a certificate the pinned CA issued and signed that is no CA itself.
bool IsRaOf(X509* cert, X509* ca) {
    // X509_check_issued compares names and key identifiers but no signature, so X509_verify is
    // needed as well. Without it, a certificate merely naming the CA as issuer could be taken for
    // its RA.
    return X509_check_issued(ca, cert) == X509_V_OK && X509_check_ca(cert) == 0 &&
           X509_verify(cert, X509_get0_pubkey(ca)) == 1;
}

// The request, DER, in memory that is wiped: it carries the challenge.
struct ParsedRequest {
    // `der` is what gets sent; `request` stays for its subject name, used in the self-signed
    // certificate and in the poll.
    std::unique_ptr<X509_REQ, RequestFree> request;
    WipedBytes der;
};

int32_t ParseRequest(std::string_view text, const EVP_PKEY* key, ParsedRequest& parsed) {
    // PEM is tried first, then plain DER. The failed PEM attempt leaves errors in OpenSSL's queue,
    // which are cleared once both attempts are over.
    const BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509_REQ* request = in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (request == nullptr) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
        request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(text.size()));
    }
    ERR_clear_error();
    parsed.request.reset(request);
    if (request == nullptr) {
        return Status::ScepRequestInvalid;
    }
    // A request for another key would have the CA certify a key we do not hold.
    const EVP_PKEY* requested = X509_REQ_get0_pubkey(request);
    if (requested == nullptr || EVP_PKEY_eq(requested, key) != 1) {
        ERR_clear_error();
        return Status::ScepRequestInvalid;
    }
    // Encoded before the attributes are touched: the request's signature covers them, so an
    // encoding made after the deletion would no longer match it. The first call only measures; the
    // second writes and advances `cursor`.
    const int length = i2d_X509_REQ(request, nullptr);
    if (length <= 0) {
        return Status::ScepRequestInvalid;
    }
    parsed.der.bytes.resize(static_cast<std::size_t>(length));
    unsigned char* cursor = parsed.der.bytes.data();
    i2d_X509_REQ(request, &cursor);
    // What stays parsed is needed for its names only: the challenge goes now, wiped.
    for (int at = X509_REQ_get_attr_by_NID(request, NID_pkcs9_challengePassword, -1); at >= 0;
         at = X509_REQ_get_attr_by_NID(request, NID_pkcs9_challengePassword, -1)) {
        // Deleting an attribute shifts the ones behind it, so the loop searches from the start
        // again until none is left.
        X509_ATTRIBUTE* attribute = X509_REQ_delete_attr(request, at);
        for (int i = 0; attribute != nullptr && i < X509_ATTRIBUTE_count(attribute); ++i) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
            // The value is a union: booleans, nulls and object identifiers hold no ASN1_STRING,
            // and reading them as one would follow a wrong pointer.
            if (value != nullptr && value->type != V_ASN1_BOOLEAN && value->type != V_ASN1_NULL &&
                value->type != V_ASN1_OBJECT && value->value.asn1_string != nullptr) {
                OPENSSL_cleanse(value->value.asn1_string->data,
                                static_cast<std::size_t>(value->value.asn1_string->length));
            }
        }
        X509_ATTRIBUTE_free(attribute);
    }
    return Status::Ok;
}

// The certificate the requester signs its messages under and the CA encrypts its answer
// to (RFC 8894, section 2.3): self-signed, for the request's subject and key, signed on
// the key. It lives only as long as the enrolment.
CertPtr SelfSignedFor(X509_REQ* request, EVP_PKEY* key) {
    CertPtr cert(X509_new());
    BIGNUM* serial = BN_new();
    // 63 random bits keep the serial positive and within 8 bytes of DER. The certificate's
    // validity starts an hour back, which allows for a CA clock up to an hour slow, and runs for 7
    // days, so messages signed later than that would carry an expired certificate.
    bool made = cert && serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
                X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(request)) == 1 &&
                X509_set_issuer_name(cert.get(), X509_REQ_get_subject_name(request)) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr &&
                X509_set_pubkey(cert.get(), key) == 1;
    BN_free(serial);
    // Signing comes last, over the finished fields. For a token key this is the first private
    // operation of the enrolment, so a holder who is not logged in is noticed here, before any
    // request is sent.
    made = made && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    ERR_clear_error();
    return made ? std::move(cert) : CertPtr();
}

// The transaction is named after the key (RFC 8894, section 3.2.1.1), so sending the same
// request again continues it rather than starting another.
std::string TransactionIdOf(EVP_PKEY* key) {
    // SHA-256 over the DER public key, as 64 upper-case hex digits. An empty string comes back
    // when the key cannot be encoded.
    const QByteArray publicKey = Der(i2d_PUBKEY, key);
    return publicKey.isEmpty() ? std::string() : Sha256(publicKey).toHex().toUpper().toStdString();
}

// DER length octets: below 128 the length itself, otherwise a count byte with the top bit set and
// then the length, highest byte first. 127 gives 7F, 128 gives 81 80, and 300 (0x012C) gives 82 01
// 2C.
QByteArray DerLength(qsizetype length) {
    if (length < 0x80) {
        return QByteArray(1, static_cast<char>(length));
    }
    QByteArray bytes;
    for (qsizetype rest = length; rest > 0; rest >>= 8) {
        bytes.prepend(static_cast<char>(rest & 0xff));
    }
    return QByteArray(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// CertPoll's content: IssuerAndSubject, the CA's name and the request's subject.
QByteArray IssuerAndSubject(X509* ca, X509_REQ* request) {
    const QByteArray inner = Der(i2d_X509_NAME, X509_get_subject_name(ca)) +
                             Der(i2d_X509_NAME, X509_REQ_get_subject_name(request));
    // 0x30 is the DER tag of a SEQUENCE; the two names follow inside it, the CA's first.
    return QByteArray(1, '\x30') + DerLength(inner.size()) + inner;
}

// Everything one enrolment carries from message to message.
struct Exchange {
    // Held by reference, so the caller's enrolment must outlive the exchange, along with the keys
    // and request text it points to.
    const ScepEnrolment& enrolment;
    ScepCaps caps;
    ScepCaCerts caDer;
    // The CA that matched the fingerprint; the two below are its RA's certificates where there are
    // any, else the CA's own.
    CertPtr ca;
    CertPtr signer;
    CertPtr encrypter;
    ParsedRequest request;
    // What the messages are signed under and the CA's answer is encrypted to: a self-signed
    // certificate of the requested key, or for a renewal the current certificate and its key.
    CertPtr self;
    // Borrowed from the enrolment and not freed here. It is the new key for a first enrolment and
    // the old key for a renewal, so it can differ from the key being certified.
    EVP_PKEY* messageKey = nullptr;
    std::string transactionId;
    // Set just before the request goes out; elapsed time and the poll limit are both measured from
    // it.
    Clock::time_point sent;
    int polls = 0;
};

// Answers false when the callback wants to stop. Without a callback it answers true, so nothing is
// cancelled. At CaChecked `sent` is not set yet, which is why elapsed is given as 0 there.
bool Report(const Exchange& exchange, ScepStage stage) {
    if (!exchange.enrolment.progress) {
        return true;
    }
    ScepProgress progress;
    progress.stage = stage;
    progress.polls = exchange.polls;
    progress.elapsed =
        stage == ScepStage::CaChecked
            ? std::chrono::milliseconds(0)
            : std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exchange.sent);
    progress.limit = exchange.enrolment.pollLimit;
    return exchange.enrolment.progress(progress);
}

// The key failed to sign or to open the CA's answer: the key object's status says why (a
// key pulled out, the holder logged out). A key that turns out unable to decrypt is the
// signature-only key the caller should have named.
int32_t KeyFailure(const EVP_PKEY* key) {
    // The status is that of this thread's last token operation, so this has to be asked before
    // another one runs. A key object not made by KeyOnToken has no such status and ends as
    // GeneralError, as does a failure the token did not report.
    const int32_t status = IsKeyOnToken(key) ? LastKeyOnTokenStatus() : 0;
    if (status == TW_KEY_CANNOT_DECRYPT) {
        return Status::ScepKeySignOnly;
    }
    return status != 0 ? status : int32_t{Status::GeneralError};
}

// Sends one PKIOperation and reads the CA's CertRep. Pending answers Status::Ok with
// `pending` set; success fills `outcome.certificate`.
int32_t Operate(Exchange& exchange, std::string_view messageType, std::string_view content, bool& pending,
                ScepOutcome& outcome) {
    pending = false;
    const ScepEnrolment& enrolment = exchange.enrolment;
    // The strongest algorithms the CA's capabilities allow are chosen, with triple DES and SHA-1
    // as the fallback for a CA that offers nothing better.
    const EVP_CIPHER* cipher = exchange.caps.Aes() ? EVP_aes_128_cbc() : EVP_des_ede3_cbc();
    const EVP_MD* digest = exchange.caps.Sha256() ? EVP_sha256() : EVP_sha1();
    const QByteArray envelope = Envelope(content, exchange.encrypter.get(), cipher);
    Attributes attributes;
    attributes.messageType = std::string(messageType);
    attributes.transactionId = exchange.transactionId;
    // A fresh nonce goes into each message, polls included, and the answer must return it.
    attributes.senderNonce = Nonce();
    if (envelope.isEmpty() || attributes.senderNonce.isEmpty()) {
        return Status::GeneralError;
    }
    // The content is encrypted to the CA first and the envelope then signed, so the signature
    // covers what is actually sent. An empty result is put down to the key, which did the signing.
    const QByteArray message = Sign(envelope, exchange.self.get(), exchange.messageKey, digest, attributes);
    if (message.isEmpty()) {
        return KeyFailure(exchange.messageKey);
    }
    QByteArray answer;
    // A CA without POST gets the message in the query of a GET, as percent-encoded Base64.
    const int32_t sent = exchange.caps.Post()
                             ? HttpPost(enrolment.url, message, enrolment.httpTimeout, answer)
                             : HttpGet(WithOperation(enrolment.url, QStringLiteral("PKIOperation"),
                                                     QString::fromLatin1(QUrl::toPercentEncoding(
                                                         QString::fromLatin1(message.toBase64())))),
                                       enrolment.httpTimeout, answer);
    if (sent != Status::Ok) {
        return sent;
    }

    QByteArray signedContent;
    Attributes reply;
    // The pointers are borrowed from the exchange. The CA is added because it may sign answers
    // itself even where an RA exists; when both are one and the same object it is listed once.
    std::vector<X509*> signers{exchange.signer.get()};
    if (exchange.signer.get() != exchange.ca.get()) {
        signers.push_back(exchange.ca.get());
    }
    // The answer must be signed by one of these certificates, be a CertRep, belong to this
    // transaction and return the nonce just sent. The nonce keeps an older answer of the same
    // transaction, such as an earlier "pending", from being taken for this one.
    if (Read(answer, signers, signedContent, reply) != ReadResult::Ok ||
        reply.messageType != std::string(kCertRep) || reply.transactionId != exchange.transactionId ||
        reply.recipientNonce != attributes.senderNonce) {
        return Status::CaAnswerInvalid;
    }
    if (reply.pkiStatus == kPending) {
        pending = true;
        return Status::Ok;
    }
    if (reply.pkiStatus == kFailure) {
        bool number = false;
        // A failInfo that is no number becomes -1, so it cannot be mistaken for code 0, which is a
        // real reason.
        const int failInfo = QByteArray::fromStdString(reply.failInfo).toInt(&number);
        outcome.failInfo = number ? failInfo : -1;
        return Status::CaRefused;
    }
    if (reply.pkiStatus != kSuccess) {
        return Status::CaAnswerInvalid;
    }
    WipedBytes issued;
    // The CA encrypts its answer to the certificate the message was signed under, so `self` and
    // `messageKey` open it, not the newly requested key of a renewal.
    if (!OpenEnvelope(signedContent, exchange.messageKey, exchange.self.get(), issued)) {
        return KeyFailure(exchange.messageKey);
    }
    const std::vector<CertPtr> certs = CertsOf(issued.view());
    if (certs.empty()) {
        return Status::CaAnswerInvalid;
    }
    // The answer may hold CA certificates beside the issued one, in any order, so the certificate
    // is picked by its public key. It must be the requested key, not the message key, which in a
    // renewal is the old one.
    for (const CertPtr& cert : certs) {
        const EVP_PKEY* carried = X509_get0_pubkey(cert.get());
        if (carried != nullptr && EVP_PKEY_eq(carried, enrolment.key) == 1) {
            outcome.certificate = CertificateDer(cert.get());
            ERR_clear_error();
            return Status::Ok;
        }
    }
    ERR_clear_error();
    return Status::CertForAnotherKey;
}

// Waits out one poll interval, answering false when cancelled.
bool WaitToPoll(const Exchange& exchange, Clock::time_point until) {
    // The callback is asked before each sleep, so a cancel is noticed after about 100 ms even when
    // the poll interval is long.
    while (Clock::now() < until) {
        if (!Report(exchange, ScepStage::Pending)) {
            return false;
        }
        // The last sleep is cut to the time left: with 30 ms to go it sleeps 30 ms rather than
        // 100.
        std::this_thread::sleep_for(std::min<Clock::duration>(kCancelLook, until - Clock::now()));
    }
    return true;
}

} // namespace

// An RSA key is needed because the CA encrypts its answer to it. Whether the key may decrypt
// cannot be seen from the key object, so the caller has to say.
int32_t ScepCheckKey(const EVP_PKEY* key, bool keyDecrypts) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        return Status::ScepKeyNotRsa;
    }
    return keyDecrypts ? int32_t{Status::Ok} : int32_t{Status::ScepKeySignOnly};
}

int32_t ScepGetCaCaps(const QString& url, std::chrono::milliseconds timeout, ScepCaps& caps) {
    caps = {};
    if (const int32_t status = CheckUrl(url); status != Status::Ok) {
        return status;
    }
    QByteArray body;
    const int32_t status = HttpGet(WithOperation(url, QStringLiteral("GetCACaps")), timeout, body);
    // A CA that answers nothing here supports none of the extras (RFC 8894, section 3.5.2).
    if (status != Status::Ok && status != Status::CaAnswerInvalid) {
        return status;
    }
    // One capability stands on each line. Trimming removes a carriage return, lower case makes the
    // comparison independent of spelling, and unknown lines change nothing. An empty body gives
    // one empty line and so no capability.
    for (const QByteArray& raw : body.split('\n')) {
        const QByteArray line = raw.trimmed().toLower();
        caps.postPkiOperation |= line == "postpkioperation";
        caps.sha256 |= line == "sha-256";
        caps.aes |= line == "aes";
        caps.des3 |= line == "des3";
        caps.renewal |= line == "renewal";
        caps.getNextCaCert |= line == "getnextcacert";
        caps.scepStandard |= line == "scepstandard";
    }
    return Status::Ok;
}

int32_t ScepGetCaCert(const QString& url, const QByteArray& fingerprint, std::chrono::milliseconds timeout,
                      ScepCaCerts& certs) {
    certs = {};
    if (const int32_t status = CheckUrl(url); status != Status::Ok) {
        return status;
    }
    QByteArray body;
    if (const int32_t status = HttpGet(WithOperation(url, QStringLiteral("GetCACert")), timeout, body);
        status != Status::Ok) {
        return status;
    }
    // One certificate (a CA without an RA), or a degenerate SignedData with the CA's and
    // its RA's certificates.
    std::vector<CertPtr> sent;
    // A single certificate is tried first; a SignedData does not parse as one and falls through to
    // CertsOf.
    if (CertPtr single = CertificateFromDer(body)) {
        sent.push_back(std::move(single));
    } else {
        sent = CertsOf(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    }
    ERR_clear_error();
    if (sent.empty()) {
        return Status::CaAnswerInvalid;
    }
    // Points into `sent`, which owns the certificates until the function returns.
    X509* ca = nullptr;
    for (const CertPtr& cert : sent) {
        const QByteArray der = CertificateDer(cert.get());
        // Everything the CA sent is listed, RA certificates included; ScepEnrol later keeps only
        // those that are CA certificates.
        certs.all.push_back(der);
        if (HasFingerprint(cert.get(), fingerprint)) {
            ca = cert.get();
            certs.ca = der;
        }
    }
    if (ca == nullptr) {
        return Status::CaFingerprintMismatch;
    }
    // Certificates that are neither the pinned CA nor an RA it signed are passed over, so a
    // stranger among those sent is given no role.
    for (const CertPtr& cert : sent) {
        if (cert.get() == ca || !IsRaOf(cert.get(), ca)) {
            continue;
        }
        const uint32_t usage = UsageOf(cert.get());
        // The first RA certificate that allows a role takes it. With two RA certificates, one for
        // key encipherment and one for signatures, each gets its own; one without a key usage
        // extension can take both. A role nobody takes falls to the CA below.
        if (certs.encrypter.isEmpty() && (usage & KU_KEY_ENCIPHERMENT) != 0) {
            certs.encrypter = CertificateDer(cert.get());
        }
        if (certs.signer.isEmpty() && (usage & KU_DIGITAL_SIGNATURE) != 0) {
            certs.signer = CertificateDer(cert.get());
        }
    }
    ERR_clear_error();
    if (certs.encrypter.isEmpty()) {
        certs.encrypter = certs.ca;
    }
    if (certs.signer.isEmpty()) {
        certs.signer = certs.ca;
    }
    return Status::Ok;
}

int32_t ScepEnrol(const ScepEnrolment& enrolment, ScepOutcome& outcome) {
    // Cleared first, so an early return leaves nothing of an earlier enrolment in it.
    outcome = {};
    // Nothing goes to the CA for a key it could not enrol, or a request that is not for it.
    if (const int32_t status = ScepCheckKey(enrolment.key, enrolment.keyDecrypts); status != Status::Ok) {
        return status;
    }
    if (const int32_t status = CheckUrl(enrolment.url); status != Status::Ok) {
        return status;
    }
    // The values go by position, so a field added to Exchange needs its place here too.
    Exchange exchange{enrolment, {}, {}, {}, {}, {}, {}, {}, nullptr, {}, {}, 0};
    if (const int32_t status = ParseRequest(enrolment.request, enrolment.key, exchange.request);
        status != Status::Ok) {
        return status;
    }
    CertPtr current;
    // A renewal has two keys: the one being certified, checked above, and the one the current
    // certificate carries. The second signs the messages and opens the answer, so it must pass the
    // same check.
    if (!enrolment.renewalCertificate.isEmpty()) {
        if (const int32_t status = ScepCheckKey(enrolment.renewalKey, enrolment.renewalKeyDecrypts);
            status != Status::Ok) {
            return status;
        }
        // The renewal is signed by the key the current certificate carries.
        current = CertificateFromDer(enrolment.renewalCertificate);
        if (!current || EVP_PKEY_eq(X509_get0_pubkey(current.get()), enrolment.renewalKey) != 1) {
            ERR_clear_error();
            return Status::ScepRequestInvalid;
        }
    }
    // The CA is known by its fingerprint before anything else goes to it.
    if (const int32_t status =
            ScepGetCaCert(enrolment.url, enrolment.caFingerprint, enrolment.httpTimeout, exchange.caDer);
        status != Status::Ok) {
        return status;
    }
    if (const int32_t status = ScepGetCaCaps(enrolment.url, enrolment.httpTimeout, exchange.caps);
        status != Status::Ok) {
        return status;
    }
    exchange.ca = CertificateFromDer(exchange.caDer.ca);
    exchange.signer =
        exchange.caDer.signer == exchange.caDer.ca ? CertPtr() : CertificateFromDer(exchange.caDer.signer);
    exchange.encrypter = CertificateFromDer(exchange.caDer.encrypter);
    // Where the CA signs for itself, `signer` shares the CA's object. The extra reference lets
    // both owners free it, and Operate recognises the case by the equal pointers.
    if (!exchange.signer && exchange.ca && X509_up_ref(exchange.ca.get()) == 1) {
        exchange.signer.reset(exchange.ca.get());
    }
    if (!exchange.ca || !exchange.signer || !exchange.encrypter ||
        EVP_PKEY_get_base_id(X509_get0_pubkey(exchange.encrypter.get())) != EVP_PKEY_RSA) {
        return Status::CaAnswerInvalid;
    }
    // RA certificates are left out here: what remains is offered as issuers when the new
    // certificate is checked.
    for (const QByteArray& der : exchange.caDer.all) {
        if (CertPtr cert = CertificateFromDer(der); cert && X509_check_ca(cert.get()) != 0) {
            outcome.caCerts.push_back(der);
        }
    }
    if (!Report(exchange, ScepStage::CaChecked)) {
        return Status::ScepCancelled;
    }
    // A CA that does not list "Renewal" gets an ordinary enrolment, even though a current
    // certificate was given. The messages then go under a self-signed certificate of the new key.
    outcome.renewed = current && exchange.caps.renewal;
    if (outcome.renewed) {
        exchange.self = std::move(current);
        exchange.messageKey = enrolment.renewalKey;
    } else {
        exchange.self = SelfSignedFor(exchange.request.request.get(), enrolment.key);
        exchange.messageKey = enrolment.key;
        if (!exchange.self) {
            return KeyFailure(enrolment.key);
        }
    }
    // Taken from the key being certified, for a renewal as well, and stored in the outcome before
    // sending, so it is there on each later way out.
    exchange.transactionId = TransactionIdOf(enrolment.key);
    outcome.transactionId = QString::fromStdString(exchange.transactionId);

    exchange.sent = Clock::now();
    bool pending = false;
    int32_t status = Operate(exchange, outcome.renewed ? kRenewalReq : kPkcsReq, exchange.request.der.view(),
                             pending, outcome);
    // A certificate already issued is kept, whatever the answer: only a wait is cancelled.
    if (status == Status::Ok && !Report(exchange, ScepStage::RequestSent) && pending) {
        // Reached only while the request is pending. The callback's answer is disregarded when the
        // certificate came at once.
        return Status::ScepCancelled;
    }
    // The poll's content stays the same throughout; Operate adds a new nonce and signature for
    // each round.
    const QByteArray poll = IssuerAndSubject(exchange.ca.get(), exchange.request.request.get());
    while (status == Status::Ok && pending) {
        const Clock::time_point next = Clock::now() + enrolment.pollInterval;
        // Tested before waiting, so no poll is planned beyond the limit. With an interval of 60 s
        // and a limit of 150 s, and ignoring the time the answers take, polls go out at 60 and
        // 120; the next would fall at 180, so the enrolment ends as still pending.
        if (next - exchange.sent > enrolment.pollLimit) {
            return Status::ScepStillPending;
        }
        if (!WaitToPoll(exchange, next)) {
            return Status::ScepCancelled;
        }
        // Counted before the poll is sent, so progress reported during the next wait includes it.
        ++exchange.polls;
        status = Operate(exchange, kCertPoll,
                         std::string_view(poll.constData(), static_cast<std::size_t>(poll.size())), pending,
                         outcome);
    }
    if (status != Status::Ok) {
        return status;
    }
    // The checks every protocol makes, against the CA's certificates (the RA's are no CA's).
    const CertPtr issued = CertificateFromDer(outcome.certificate);
    // The stack owns what is pushed onto it; a certificate that could not be pushed is freed by
    // hand.
    const X509StackPtr sent(sk_X509_new_null());
    for (const QByteArray& der : outcome.caCerts) {
        if (X509* cert = CertificateFromDer(der).release();
            cert != nullptr && sk_X509_push(sent.get(), cert) <= 0) {
            X509_free(cert);
        }
    }
    // Operate compared only the public key. Here the certificate is checked against the pinned CA,
    // so it must not be used before this point.
    const IssuedCheck check =
        issued ? CheckIssuedCertificate(issued.get(), enrolment.key, enrolment.caFingerprint, sent.get())
               : IssuedCheck{
                     Status::CaAnswerInvalid, QStringLiteral("the CA's answer holds no certificate"), {}};
    if (check.status != Status::Ok) {
        // Removed, so a caller cannot pick up a certificate that failed the check.
        outcome.certificate.clear();
        outcome.detail = check.detail;
        return check.status;
    }
    // The list the CA sent is replaced by the one the check gives back.
    outcome.caCerts = check.caCertificates;
    // The callback's answer is not used: the certificate is issued and there is nothing left to
    // cancel.
    Report(exchange, ScepStage::Issued);
    return Status::Ok;
}

EnrolOutcome ScepEnrolPair(const EnrolmentProfile& profile, const SecretBytes& challenge, int32_t key,
                           const QString& container, int32_t kind, const TCertSubject& subject,
                           const ScepProgressCallback& progress, const ScepPolling& polling) {
    EnrolOutcome result;
    // The object must live until ScepEnrol returns, since the enrolment borrows it. A failure
    // writes its reason to `result.status`; null with status 0 becomes ObjectNotFound, so the
    // caller does not see success without a certificate.
    const KeyOnTokenPtr object(KeyOnToken(key, container, kind, &result.status));
    if (!object) {
        result.status = result.status != 0 ? result.status : int32_t{Status::ObjectNotFound};
        return result;
    }
    // Only the exchange kind counts as able to decrypt, so a signature pair ends as
    // ScepKeySignOnly before a request is made.
    const bool decrypts = kind == TW_KIND_EXCHANGE;
    if (result.status = ScepCheckKey(object.get(), decrypts); result.status != Status::Ok) {
        return result;
    }
    SecretBytes request;
    if (result.status = CreateCertRequest(key, container, kind, subject, challenge, request);
        result.status != Status::Ok) {
        return result;
    }
    ScepEnrolment enrolment;
    enrolment.url = profile.caUrl.toString();
    enrolment.caFingerprint = profile.caFingerprint;
    // Only a view, so `request` has to stay alive and unchanged while ScepEnrol runs.
    enrolment.request = request.view();
    enrolment.key = object.get();
    enrolment.keyDecrypts = decrypts;
    enrolment.httpTimeout = std::chrono::seconds(profile.timeoutSeconds);
    enrolment.pollInterval = polling.interval;
    enrolment.pollLimit = polling.limit;
    enrolment.progress = progress;
    ScepOutcome outcome;
    result.status = ScepEnrol(enrolment, outcome);
    // Handed over before the status is looked at, so the caller also gets the CA certificates
    // gathered by an enrolment that failed.
    result.caCertificates = outcome.caCerts;
    if (result.status == Status::CaRefused) {
        static constexpr std::array<const char*, 5> kFailInfo = {"badAlg", "badMessageCheck", "badRequest",
                                                                 "badTime", "badCertId"};
        // The position in the table is the code: 2 gives "failInfo: badRequest (2)". A number
        // outside it is shown alone, as "failInfo: 7", and -1 stands for a missing or unreadable
        // code.
        result.detail = outcome.failInfo >= 0 && outcome.failInfo < static_cast<int>(kFailInfo.size())
                            ? QStringLiteral("failInfo: %1 (%2)")
                                  .arg(QLatin1String(kFailInfo[static_cast<std::size_t>(outcome.failInfo)]))
                                  .arg(outcome.failInfo)
                            : QStringLiteral("failInfo: %1").arg(outcome.failInfo);
    }
    if (result.status != Status::Ok) {
        // The refusal text made above goes first; for other failures the detail from the
        // certificate check is passed on, which may be empty.
        result.detail = result.detail.isEmpty() ? outcome.detail : result.detail;
        return result;
    }
    IssuedCheck check;
    check.caCertificates = outcome.caCerts;
    // ScepEnrol has already checked the certificate, so the check passed on is filled only with
    // the CA certificates. The temporary certificate lives until the call has returned.
    return InstallChecked(key, CertificateFromDer(outcome.certificate).get(), check);
}

} // namespace usbkey
