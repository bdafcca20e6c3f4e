#pragma once

// Enrolment with a CA that speaks SCEP (RFC 8894): the CA's capabilities and certificates,
// a request sent for a key pair that lives on the key, and the CA's answer, polled for
// while the CA keeps it pending.
//
// The requester's key is an OpenSSL key object whose private operations (the message's
// signature, opening the CA's encrypted answer) run on the key; this code never holds
// private key material. The request comes signed on the key with the challenge password
// in it; it is held only in memory that is wiped, and never logged.

#include "EnrolmentProfile.h"
#include "IssuedCertificate.h"
#include "SecretBytes.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

using EVP_PKEY = struct evp_pkey_st;

namespace usbkey {

// What the CA says it can do (GetCACaps); an empty answer means none of these.
struct ScepCaps {
    bool postPkiOperation = false;
    bool sha256 = false;
    bool aes = false;
    bool des3 = false;
    bool renewal = false;
    bool getNextCaCert = false;
    // "SCEPStandard" promises AES, SHA-256 and POST.
    bool scepStandard = false;

    bool Post() const { return postPkiOperation || scepStandard; }
    bool Sha256() const { return sha256 || scepStandard; }
    bool Aes() const { return aes || scepStandard; }
};

// The CA's certificates (GetCACert), DER. `ca` is the one whose SHA-256 fingerprint the
// profile names; `signer` signs the CA's answers and `encrypter` is what requests are
// encrypted to: an RA's certificates where the CA has one, else the CA's own.
struct ScepCaCerts {
    QByteArray ca;
    QByteArray signer;
    QByteArray encrypter;
    QList<QByteArray> all;
};

enum class ScepStage {
    CaChecked,   // the CA's certificate matched the fingerprint; nothing sent yet
    RequestSent, // the request went out
    Pending,     // the CA keeps the request for a person to approve; polling
    Issued,      // the certificate came back and was checked
};

struct ScepProgress {
    ScepStage stage = ScepStage::CaChecked;
    int polls = 0;
    std::chrono::milliseconds elapsed{0}; // since the request went out
    std::chrono::milliseconds limit{0};   // how long the CA may keep it pending
};
// Called at each stage and, while the CA keeps the request pending, every fraction of a
// second; answering false cancels (Status::ScepCancelled) before the next message goes,
// the key unchanged either way. A certificate the CA already issued is not given up.
using ScepProgressCallback = std::function<bool(const ScepProgress&)>;

struct ScepEnrolment {
    QString url;              // the CA's SCEP address, http://host[:port]/path
    QByteArray caFingerprint; // SHA-256 of the CA certificate's DER (32 bytes)
    std::string_view request; // the PKCS#10 request, PEM or DER, signed on the key
    EVP_PKEY* key = nullptr;  // the requester's key pair: public half here, private on the key
    bool keyDecrypts = false; // the key's private key may decrypt (not a signature-only key)
    std::chrono::milliseconds httpTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds pollInterval{std::chrono::seconds(10)};
    std::chrono::milliseconds pollLimit{std::chrono::hours(1)};
    ScepProgressCallback progress;
    // A renewal: where the CA offers "Renewal", the message is a RenewalReq signed by the
    // current certificate's key under that certificate (instead of a self-signed one), and
    // the CA encrypts its answer to that key. Where it does not, a new enrolment (PKCSReq),
    // for which the request needs the challenge.
    QByteArray renewalCertificate;  // DER; empty: no renewal
    EVP_PKEY* renewalKey = nullptr; // the current certificate's key pair, private half on the key
    bool renewalKeyDecrypts = false;
};

struct ScepOutcome {
    QByteArray certificate;    // the issued certificate, DER
    QList<QByteArray> caCerts; // the CA's certificates, for the user's certificate store
    int failInfo = -1;         // the CA's failInfo when it refused (0 badAlg ... 4 badCertId)
    QString transactionId;
    bool renewed = false; // sent as a RenewalReq
    QString detail;       // why the issued certificate was not taken
};

// How often, and how long, a request the CA keeps pending is asked after.
struct ScepPolling {
    std::chrono::milliseconds interval{std::chrono::seconds(10)};
    std::chrono::milliseconds limit{std::chrono::hours(1)};
};

// What the window and the command line call, as CmpEnrol is for CMP: the pair of `kind` in
// `container` on key `key` (the holder logged in) enrolled with the profile's CA, and the
// certificate stored beside it. What SCEP cannot enrol is refused before anything else;
// the request is made on the key with the challenge in it, and the pair's key object signs
// and opens the messages. The pairs this program makes decrypt in the key-exchange kind
// only, so a signature kind's pair counts as signature-only. Every failure leaves the key
// as it was: the pair stays, waiting for its certificate, and can be sent again.
// Blocks until done: front ends run it on a worker.
EnrolOutcome ScepEnrolPair(const EnrolmentProfile& profile, const SecretBytes& challenge, int32_t key,
                           const QString& container, int32_t kind, const TCertSubject& subject,
                           const ScepProgressCallback& progress = {}, const ScepPolling& polling = {});

// 0 when SCEP can enrol the key: an RSA key whose private key may sign and decrypt, since
// the CA encrypts its answer to that key. Else Status::ScepKeyNotRsa or ScepKeySignOnly.
int32_t ScepCheckKey(const EVP_PKEY* key, bool keyDecrypts);

int32_t ScepGetCaCaps(const QString& url, std::chrono::milliseconds timeout, ScepCaps& caps);

// The CA's certificates, the CA's checked against `fingerprint` before anything else is done.
int32_t ScepGetCaCert(const QString& url, const QByteArray& fingerprint, std::chrono::milliseconds timeout,
                      ScepCaCerts& certs);

// The whole enrolment: the key checked, GetCACert, GetCACaps, PKCSReq, and CertPoll while
// pending. 0 with the certificate in `outcome`, which carries exactly the key's public key
// and chains to the CA. Else an enrolment status (Status::CaUnreachable, CaTimeout,
// CaFingerprintMismatch, CaRefused with the CA's failInfo, CertForAnotherKey,
// CaAnswerInvalid, EnrolProfileInvalid for an address that is not http), one of SCEP's own
// (ScepKeyNotRsa, ScepKeySignOnly, ScepRequestInvalid, ScepCancelled, ScepStillPending,
// ScepCaHttpError), or the key object's status of the step on the key that failed.
int32_t ScepEnrol(const ScepEnrolment& enrolment, ScepOutcome& outcome);

} // namespace usbkey
