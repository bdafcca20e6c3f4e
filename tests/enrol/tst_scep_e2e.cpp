// Enrolment by SCEP against real CAs on the loopback address of the test's own network:
// Debian's scepserver, and a scripted CA that keeps the request pending. The requester's
// key is a key pair generated on a SoftHSM2 key, used through the key object whose private
// operations run there, or, where the key is not what a case is about, a software key,
// whose private half is used only through the EVP_PKEY as well.
#include "CallRVZ8ProApis.h"
#include "ContainerKey.h"
#include "KeyOnToken.h"
#include "Pkcs11Tool.h"
#include "Renewal.h"
#include "Scep.h"
#include "ScepMessage.h"
#include "ScepPeers.h"
#include "Status.h"
#include "TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QtTest>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace usbkey;
using namespace usbkey::test;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(usbkey::test::ResponderScript::Twist)

namespace {

// Test secrets only.
constexpr char kChallenge[] = "Ch4llenge-7Qx9-only-for-tests";

KeyPtr RsaKey() {
    return KeyPtr(EVP_RSA_gen(2048));
}

// A PKCS#10 request for `key`, with the challenge when one is given, as PEM.
std::string RequestPem(EVP_PKEY* key, const char* commonName, const QByteArray& challenge) {
    X509_REQ* request = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(request);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_REQ_set_pubkey(request, key);
    if (!challenge.isEmpty()) {
        X509_REQ_add1_attr_by_NID(request, NID_pkcs9_challengePassword, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(challenge.constData()),
                                  static_cast<int>(challenge.size()));
    }
    X509_REQ_sign(request, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(out, request);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(out);
    X509_REQ_free(request);
    return pem;
}

struct Run {
    int32_t status = -1;
    ScepOutcome outcome;
    QList<ScepStage> stages;
    int lastPolls = 0;
};

// What every enrolment of these tests has: the CA, the requester's key and its request.
ScepEnrolment EnrolmentOf(const QString& url, const QByteArray& fingerprint, EVP_PKEY* key,
                          const std::string& request) {
    ScepEnrolment enrolment;
    enrolment.url = url;
    enrolment.caFingerprint = fingerprint;
    enrolment.request = request;
    enrolment.key = key;
    enrolment.keyDecrypts = true;
    enrolment.httpTimeout = std::chrono::seconds(5);
    enrolment.pollInterval = std::chrono::milliseconds(200);
    return enrolment;
}

// Enrols `key` at `url`; `onProgress` may stop the CA or cancel.
Run Enrol(const QString& url, const QByteArray& fingerprint, EVP_PKEY* key, const std::string& request,
          bool keyDecrypts = true, const std::function<bool(const ScepProgress&)>& onProgress = {},
          std::chrono::milliseconds pollLimit = std::chrono::seconds(20),
          std::chrono::milliseconds httpTimeout = std::chrono::seconds(5)) {
    Run run;
    ScepEnrolment enrolment = EnrolmentOf(url, fingerprint, key, request);
    enrolment.keyDecrypts = keyDecrypts;
    enrolment.httpTimeout = httpTimeout;
    enrolment.pollLimit = pollLimit;
    enrolment.progress = [&run, &onProgress](const ScepProgress& progress) {
        if (run.stages.isEmpty() || run.stages.back() != progress.stage) {
            run.stages.append(progress.stage);
        }
        run.lastPolls = progress.polls;
        return onProgress ? onProgress(progress) : true;
    };
    run.status = ScepEnrol(enrolment, run.outcome);
    return run;
}

// The renewal of `current` (its certificate and key) for `next` and its request.
ScepEnrolment RenewalOf(const QString& url, const QByteArray& fingerprint, EVP_PKEY* next,
                        const std::string& request, const QByteArray& currentCertificate, EVP_PKEY* current) {
    ScepEnrolment enrolment = EnrolmentOf(url, fingerprint, next, request);
    enrolment.renewalCertificate = currentCertificate;
    enrolment.renewalKey = current;
    enrolment.renewalKeyDecrypts = true;
    return enrolment;
}

// The issued certificate is the CA's, for exactly this key.
bool IssuedByFor(const QByteArray& certificate, const QByteArray& caDer, EVP_PKEY* key) {
    const scep::CertPtr cert = CertificateFromDer(certificate);
    const scep::CertPtr ca = CertificateFromDer(caDer);
    return cert && ca && X509_check_issued(ca.get(), cert.get()) == X509_V_OK &&
           X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1 &&
           EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key) == 1;
}

QStringList IssuedFiles(const QString& depot) {
    QStringList issued = QDir(depot).entryList({QStringLiteral("*.pem")}, QDir::Files);
    issued.removeAll(QStringLiteral("ca.pem"));
    return issued;
}

} // namespace

class TestScep : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void enrolsPairOnTheKey();
    void keyPulledOutWhileTheAnswerOpens();
    void enrolsWithScepserver();
    void renewal_data();
    void renewal();
    void renewsAKind_data();
    void renewsAKind();
    void failures_data();
    void failures();
    void pending_data();
    void pending();
    void caShapes_data();
    void caShapes();
    void answersRefused_data();
    void answersRefused();
    void keysScepCannotEnrol_data();
    void keysScepCannotEnrol();
    void challengeLeavesNoTrace();

private:
    int nextPort() { return m_port++; }

    QTemporaryDir m_dir;
    ScepCaFolder m_ca;
    int m_port = 18080;
};

void TestScep::initTestCase() {
    QVERIFY(m_dir.isValid());
    if (const QString refused = EnterLoopbackOnlyNetwork(); !refused.isEmpty()) {
        QSKIP(qPrintable(refused));
    }
    // Our client would honour a proxy of the environment; the CA is on this machine.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("ca")));
    QVERIFY2(m_ca.make(m_dir.filePath(QStringLiteral("ca"))), "scepserver ca -init failed");
}

namespace {

// A logged-in SoftHSM2 key with a pair generated on it in `container`.
struct PairOnKey {
    LoggedInKey key;
    QString container;
    int32_t kind = TW_KIND_EXCHANGE;

    bool make(const QByteArray& label, const char* name, int32_t pairKind = TW_KIND_EXCHANGE,
              int32_t type = TW_KEYGEN_RSA_2048) {
        container = QString::fromLatin1(name);
        kind = pairKind;
        return key.make(label) && container_create_new(key.key, name) == 0 &&
               GenerateKeyPair(key.key, container, kind, type, false) == 0;
    }

    struct Enrolled {
        EnrolOutcome outcome;
        QList<ScepStage> stages;
    };
    // Enrols the pair at `url` as the front ends do, the challenge handed over in wiped memory.
    Enrolled enrol(const QString& url, const QByteArray& fingerprint, const QByteArray& challenge,
                   const std::function<void()>& onProgress = {}) const {
        Enrolled run;
        EnrolmentProfile profile;
        profile.protocol = EnrolProtocol::Scep;
        profile.caUrl = QUrl(url);
        profile.caFingerprint = fingerprint;
        profile.timeoutSeconds = 5;
        TCertSubject subject;
        subject.CommonName = container;
        const SecretBytes secret(
            std::string_view(challenge.constData(), static_cast<std::size_t>(challenge.size())));
        run.outcome = ScepEnrolPair(profile, secret, key.key, container, kind, subject,
                                    [&run, &onProgress](const ScepProgress& progress) {
                                        if (run.stages.isEmpty() || run.stages.back() != progress.stage) {
                                            run.stages.append(progress.stage);
                                        }
                                        if (onProgress) {
                                            onProgress();
                                        }
                                        return true;
                                    });
        return run;
    }

    // The pair's public key, as its key object shows it.
    KeyOnTokenPtr object() const { return KeyOnTokenPtr(KeyOnToken(key.key, container, kind)); }

    // The modulus of the public key object on the key, read with plain PKCS#11.
    QByteArray modulusOnKey() const {
        for (const ProbedObject& object : Probe().objects(key.slot)) {
            if (object.has(CKA_CLASS) && object.number(CKA_CLASS) == CKO_PUBLIC_KEY) {
                return object.value(CKA_MODULUS);
            }
        }
        return {};
    }
};

// The messageType of each request the CA saw, once it is stopped.
QStringList StoppedMessageTypes(ScriptedCa& ca) {
    ca.stop();
    QStringList seen;
    for (const std::string& type : ca.messageTypes()) {
        seen << QString::fromStdString(type);
    }
    return seen;
}

// The lines pkcs11-tool prints for the key's private key.
QByteArray PrivateKeyListing(const QByteArray& tokenLabel) {
    const QByteArray listing = ListObjectsWithPkcs11Tool(tokenLabel, kUserPin);
    const qsizetype start = listing.indexOf("Private Key Object");
    if (start < 0) {
        return {};
    }
    const qsizetype end = listing.indexOf("Object;", start + 18);
    return listing.mid(start, end < 0 ? -1 : end - start);
}

} // namespace

void TestScep::enrolsPairOnTheKey() {
    QTemporaryDir work;
    ScepServer server;
    QVERIFY(server.start(m_ca, work.path(), kChallenge, nextPort()));
    PairOnKey pair;
    QVERIFY(pair.make("Scep Key", "Enrolled"));

    // A mistyped challenge: the CA's refusal in its own words, nothing on the key, and the
    // pair can be sent again.
    const QList<ProbedObject> before = Probe().objects(pair.key.slot);
    const auto refused = pair.enrol(server.url(), m_ca.fingerprint, "mistyped");
    QCOMPARE(StatusName(refused.outcome.status), StatusName(Status::CaRefused));
    QCOMPARE(refused.outcome.detail, QStringLiteral("failInfo: badRequest (2)"));
    QCOMPARE(Probe().objects(pair.key.slot).size(), before.size());

    const auto run = pair.enrol(server.url(), m_ca.fingerprint, kChallenge);
    QCOMPARE(StatusName(run.outcome.status), StatusName(0));
    // Issued by that CA for exactly the public key on the key.
    QVERIFY(IssuedByFor(run.outcome.certificate, m_ca.caDer, pair.object().get()));
    const scep::CertPtr issued = CertificateFromDer(run.outcome.certificate);
    QVERIFY(!pair.modulusOnKey().isEmpty());
    QCOMPARE(Modulus(X509_get0_pubkey(issued.get())), pair.modulusOnKey());
    QCOMPARE(run.outcome.caCertificates, QList<QByteArray>{m_ca.caDer});

    // It went beside its pair.
    QCOMPARE(run.outcome.container, QStringLiteral("Enrolled"));
    QCOMPARE(run.outcome.kind, TW_KIND_EXCHANGE);
    int32_t status = -1;
    QCOMPARE(ReadCert(pair.key.key, "Enrolled", TW_KIND_EXCHANGE, &status), run.outcome.certificate);

    // The private key never left the key.
    const QByteArray privateKey = PrivateKeyListing("Scep Key");
    QVERIFY2(privateKey.contains("never extractable"), privateKey.constData());
    QVERIFY2(privateKey.contains(" sensitive"), privateKey.constData());
}

// The key goes away just as the CA's answer is to be opened: nothing is written to the
// key, the pair stays waiting for its certificate, and the request can be sent again.
void TestScep::keyPulledOutWhileTheAnswerOpens() {
    QTemporaryDir work;
    ScepServer server;
    QVERIFY(server.start(m_ca, work.path(), kChallenge, nextPort()));
    PairOnKey pair;
    QVERIFY(pair.make("Pulled Key", "Waiting"));
    const QList<ProbedObject> before = Probe().objects(pair.key.slot);

    pair.key.fault.fail("C_DecryptInit", 0, -1, CKR_DEVICE_REMOVED);
    const auto pulled = pair.enrol(server.url(), m_ca.fingerprint, kChallenge);
    QCOMPARE(StatusName(pulled.outcome.status), StatusName(Status::DeviceRemoved));
    QVERIFY(pulled.outcome.certificate.isEmpty());
    pair.key.fault.reset();
    QCOMPARE(Probe().objects(pair.key.slot).size(), before.size());
    int32_t status = -1;
    ReadCert(pair.key.key, "Waiting", TW_KIND_EXCHANGE, &status);
    QCOMPARE(StatusName(status), StatusName(Status::ObjectNotFound));

    const auto again = pair.enrol(server.url(), m_ca.fingerprint, kChallenge);
    QCOMPARE(StatusName(again.outcome.status), StatusName(0));
    QCOMPARE(ReadCert(pair.key.key, "Waiting", TW_KIND_EXCHANGE, &status), again.outcome.certificate);
    QVERIFY(IssuedByFor(again.outcome.certificate, m_ca.caDer, pair.object().get()));
}

void TestScep::enrolsWithScepserver() {
    QTemporaryDir work;
    ScepServer server;
    QVERIFY(server.start(m_ca, work.path(), kChallenge, nextPort()));

    // SCEP protects its messages itself and goes over plain HTTP.
    ScepCaps caps;
    QCOMPARE(ScepGetCaCaps(QStringLiteral("https://127.0.0.1:1/scep"), std::chrono::seconds(5), caps),
             int32_t{Status::EnrolProfileInvalid});
    QCOMPARE(ScepGetCaCaps(server.url(), std::chrono::seconds(5), caps), 0);
    QVERIFY(caps.Post());
    QVERIFY(caps.Sha256());

    const KeyPtr key = RsaKey();
    const std::string request = RequestPem(key.get(), "Scep Holder", kChallenge);
    const Run run = Enrol(server.url(), m_ca.fingerprint, key.get(), request);
    QCOMPARE(StatusName(run.status), StatusName(0));
    QVERIFY(IssuedByFor(run.outcome.certificate, m_ca.caDer, key.get()));
    QCOMPARE(run.outcome.caCerts, QList<QByteArray>{m_ca.caDer});
    QCOMPARE(run.stages, (QList<ScepStage>{ScepStage::CaChecked, ScepStage::RequestSent, ScepStage::Issued}));
    // The CA kept what it issued: exactly this certificate.
    const QStringList issued = IssuedFiles(m_ca.folder);
    QVERIFY(!issued.isEmpty());
    bool found = false;
    for (const QString& file : issued) {
        BIO* in = BIO_new_file(QDir(m_ca.folder).filePath(file).toLocal8Bit().constData(), "r");
        const scep::CertPtr kept(in == nullptr ? nullptr : PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
        BIO_free(in);
        found |= kept && CertificateDer(kept.get()) == run.outcome.certificate;
    }
    QVERIFY(found);

    // scepserver renews it: a new key's request signed under the certificate it issued. (It
    // runs its request verifier on renewals too, so the request carries the challenge.)
    const KeyPtr next = RsaKey();
    const std::string renewalRequest = RequestPem(next.get(), "Scep Holder", kChallenge);
    ScepOutcome renewed;
    QCOMPARE(ScepEnrol(RenewalOf(server.url(), m_ca.fingerprint, next.get(), renewalRequest,
                                 run.outcome.certificate, key.get()),
                       renewed),
             0);
    QVERIFY(renewed.renewed);
    QVERIFY(IssuedByFor(renewed.certificate, m_ca.caDer, next.get()));
}

void TestScep::renewal_data() {
    QTest::addColumn<bool>("caRenews");
    QTest::addColumn<QString>("signedUnder");
    QTest::addColumn<int32_t>("status");
    QTest::addColumn<QStringList>("messages"); // the messageTypes of the requests the CA saw

    QTest::newRow("signed under the current certificate")
        << true << QStringLiteral("issued") << int32_t{Status::Ok} << QStringList{QStringLiteral("17")};
    QTest::newRow("signed under a certificate the CA never issued")
        << true << QStringLiteral("self-signed") << int32_t{Status::CaRefused}
        << QStringList{QStringLiteral("17")};
    QTest::newRow("a certificate of another key")
        << true << QStringLiteral("another key") << int32_t{Status::ScepRequestInvalid} << QStringList();
    // Without the CA's offer, a new enrolment.
    QTest::newRow("a CA that does not renew")
        << false << QStringLiteral("issued") << int32_t{Status::Ok} << QStringList{QStringLiteral("19")};
}

// A new key's request, signed by the key of the certificate it renews, under that
// certificate; the CA's answer is encrypted to that key and opened with it.
void TestScep::renewal() {
    QFETCH(bool, caRenews);
    QFETCH(QString, signedUnder);
    QFETCH(int32_t, status);
    QFETCH(QStringList, messages);

    ScriptedCa ca;
    ResponderScript script;
    script.renewal = caRenews;
    QVERIFY(ca.start(m_ca, nextPort(), script));
    const KeyPtr current = RsaKey();
    const KeyPtr other = RsaKey();
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Renewed Holder"), -1, -1, 0);
    // The current certificate, as the CA issued it (or not).
    const scep::CertPtr caCert = CertificateFromDer(m_ca.caDer);
    const QByteArray caKeyPem = ReadFile(QDir(m_ca.folder).filePath(QStringLiteral("ca.key")));
    BIO* in = BIO_new_mem_buf(caKeyPem.constData(), static_cast<int>(caKeyPem.size()));
    const KeyPtr caKey(PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>("")));
    BIO_free(in);
    const scep::CertPtr under(X509_new());
    X509_set_version(under.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(under.get()), 4242);
    X509_set_subject_name(under.get(), name);
    X509_set_issuer_name(under.get(), signedUnder == QLatin1String("self-signed")
                                          ? name
                                          : X509_get_subject_name(caCert.get()));
    X509_gmtime_adj(X509_getm_notBefore(under.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(under.get()), 3600);
    X509_set_pubkey(under.get(), signedUnder == QLatin1String("another key") ? other.get() : current.get());
    X509_sign(under.get(), signedUnder == QLatin1String("self-signed") ? current.get() : caKey.get(),
              EVP_sha256());
    X509_NAME_free(name);

    const KeyPtr next = RsaKey();
    const std::string request = RequestPem(next.get(), "Renewed Holder", kChallenge);
    ScepOutcome outcome;
    QCOMPARE(StatusName(ScepEnrol(RenewalOf(ca.url(), m_ca.fingerprint, next.get(), request,
                                            CertificateDer(under.get()), current.get()),
                                  outcome)),
             StatusName(status));
    QCOMPARE(IssuedByFor(outcome.certificate, m_ca.caDer, next.get()), status == 0);
    QCOMPARE(outcome.renewed, messages == QStringList{QStringLiteral("17")});
    QCOMPARE(StoppedMessageTypes(ca), messages);
}

void TestScep::renewsAKind_data() {
    QTest::addColumn<bool>("caRenews");
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<int32_t>("status");
    QTest::addColumn<QStringList>("messages"); // the first enrolment's, then the renewal's

    QTest::newRow("a RenewalReq under the old certificate")
        << true << QByteArray() << int32_t{Status::Ok} << QStringList{u"19"_s, u"17"_s};
    QTest::newRow("a new enrolment with the challenge")
        << false << QByteArray(kChallenge) << int32_t{Status::Ok} << QStringList{u"19"_s, u"19"_s};
    QTest::newRow("no renewal offered, no challenge given")
        << false << QByteArray() << int32_t{Status::RenewalNotOffered} << QStringList{u"19"_s};
}

// A kind's certificate renewed with a new pair made on the key: the old generation goes once
// the new certificate is shown; a renewal that cannot be made leaves the old one shown.
void TestScep::renewsAKind() {
    QFETCH(bool, caRenews);
    QFETCH(QByteArray, challenge);
    QFETCH(int32_t, status);
    QFETCH(QStringList, messages);
    ScriptedCa ca;
    ResponderScript script;
    script.renewal = caRenews;
    QVERIFY(ca.start(m_ca, nextPort(), script));
    PairOnKey pair;
    QVERIFY(pair.make("Scep Renewal", "Renewing"));
    const auto first = pair.enrol(ca.url(), m_ca.fingerprint, kChallenge);
    QCOMPARE(StatusName(first.outcome.status), StatusName(0));

    EnrolmentProfile profile;
    profile.protocol = EnrolProtocol::Scep;
    profile.caUrl = QUrl(ca.url());
    profile.caFingerprint = m_ca.fingerprint;
    profile.timeoutSeconds = 5;
    const SecretBytes secret(
        std::string_view(challenge.constData(), static_cast<std::size_t>(challenge.size())));
    const RenewalOutcome outcome = RenewKind(profile, secret, pair.key.key, pair.container, pair.kind, {});
    QCOMPARE(StatusName(outcome.status), StatusName(status));
    int32_t read = -1;
    const QByteArray shown = ReadCert(pair.key.key, "Renewing", TW_KIND_EXCHANGE, &read);
    int certificates = 0;
    for (const ProbedObject& object : Probe().objects(pair.key.slot)) {
        certificates += object.number(CKA_CLASS) == CKO_CERTIFICATE ? 1 : 0;
    }
    QCOMPARE(certificates, 1);
    if (status == Status::Ok) {
        QVERIFY(outcome.step == RenewalStep::Done);
        QCOMPARE(shown, outcome.certificate);
        QVERIFY(shown != first.outcome.certificate);
        QVERIFY(IssuedByFor(shown, m_ca.caDer,
                            KeyOnTokenPtr(KeyOnToken(pair.key.key, pair.container, pair.kind)).get()));
    } else {
        // Refused before anything was made on the key: no pending pair either.
        QVERIFY(!outcome.installed());
        QCOMPARE(shown, first.outcome.certificate);
        QList<TGenerationObject> pending;
        QCOMPARE(ReadKindGeneration(pair.key.key, pair.container, pair.kind | kKindPending, pending),
                 int32_t{Status::ObjectNotFound});
    }
    QCOMPARE(StoppedMessageTypes(ca), messages);
}

void TestScep::failures_data() {
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<bool>("wrongFingerprint");
    QTest::addColumn<bool>("stopAfterCaCheck");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int32_t>("status");
    QTest::addColumn<int>("failInfo");
    // What the CA's log shows it was asked, and what it was not.
    QTest::addColumn<QByteArrayList>("asked");
    QTest::addColumn<QByteArrayList>("notAsked");

    const QByteArray challenge = kChallenge;
    const QByteArrayList everything{"op=GetCACert", "op=GetCACaps", "method=PKIOperation"};
    QTest::newRow("wrong challenge") << QByteArray("not-the-challenge") << false << false << QString()
                                     << int32_t{Status::CaRefused} << 2 << everything << QByteArrayList();
    QTest::newRow("no challenge") << QByteArray() << false << false << QString() << int32_t{Status::CaRefused}
                                  << 2 << everything << QByteArrayList();
    // Nothing but the CA's certificate is asked of a CA that is not the one pinned.
    QTest::newRow("wrong CA fingerprint")
        << challenge << true << false << QString() << int32_t{Status::CaFingerprintMismatch} << -1
        << QByteArrayList{"op=GetCACert"} << QByteArrayList{"op=GetCACaps", "method=PKIOperation"};
    QTest::newRow("server stopped mid-way")
        << challenge << true << true << QString() << int32_t{Status::CaUnreachable} << -1
        << QByteArrayList{"op=GetCACert"} << QByteArrayList{"method=PKIOperation"};
    QTest::newRow("wrong address on the server")
        << challenge << false << false << QStringLiteral("/elsewhere") << int32_t{Status::ScepCaHttpError}
        << -1 << QByteArrayList() << everything;
}

void TestScep::failures() {
    QFETCH(QByteArray, challenge);
    QFETCH(bool, wrongFingerprint);
    QFETCH(bool, stopAfterCaCheck);
    QFETCH(QString, path);
    QFETCH(int32_t, status);
    QFETCH(int, failInfo);
    QFETCH(QByteArrayList, asked);
    QFETCH(QByteArrayList, notAsked);

    QTemporaryDir work;
    ScepServer server;
    QVERIFY(server.start(m_ca, work.path(), kChallenge, nextPort()));
    const QStringList issuedBefore = IssuedFiles(m_ca.folder);

    QByteArray fingerprint = m_ca.fingerprint;
    if (wrongFingerprint && !stopAfterCaCheck) {
        fingerprint[5] = static_cast<char>(fingerprint[5] ^ 0x01);
    }
    const KeyPtr key = RsaKey();
    const Run run =
        Enrol(server.url() + path, fingerprint, key.get(), RequestPem(key.get(), "Refused Holder", challenge),
              true, [&](const ScepProgress& progress) {
                  if (stopAfterCaCheck && progress.stage == ScepStage::CaChecked) {
                      server.stop();
                  }
                  return true;
              });
    QCOMPARE(StatusName(run.status), StatusName(status));
    QCOMPARE(run.outcome.failInfo, failInfo);
    QVERIFY(run.outcome.certificate.isEmpty());
    QCOMPARE(IssuedFiles(m_ca.folder), issuedBefore);
    server.stop();
    const QByteArray log = ReadFile(server.logFile());
    for (const QByteArray& operation : asked) {
        QVERIFY2(log.contains(operation), operation.constData());
    }
    for (const QByteArray& operation : notAsked) {
        QVERIFY2(!log.contains(operation), operation.constData());
    }
}

void TestScep::pending_data() {
    QTest::addColumn<int>("pendingPolls");
    QTest::addColumn<int>("cancelAtPoll");
    QTest::addColumn<int>("pollLimitMs");
    QTest::addColumn<int32_t>("status");
    QTest::addColumn<int>("polls");

    QTest::newRow("polled to the end") << 3 << -1 << 20000 << int32_t{Status::Ok} << 4;
    QTest::newRow("cancelled while pending") << 50 << 2 << 20000 << int32_t{Status::ScepCancelled} << 2;
    QTest::newRow("pending past the bound") << 50 << -1 << 900 << int32_t{Status::ScepStillPending} << 4;
}

void TestScep::pending() {
    QFETCH(int, pendingPolls);
    QFETCH(int, cancelAtPoll);
    QFETCH(int, pollLimitMs);
    QFETCH(int32_t, status);
    QFETCH(int, polls);

    ScriptedCa ca;
    ResponderScript script;
    script.pendingPolls = pendingPolls;
    QVERIFY(ca.start(m_ca, nextPort(), script));
    const KeyPtr key = RsaKey();
    const Run run = Enrol(
        ca.url(), m_ca.fingerprint, key.get(), RequestPem(key.get(), "Pending Holder", kChallenge), true,
        [&](const ScepProgress& progress) { return cancelAtPoll < 0 || progress.polls < cancelAtPoll; },
        std::chrono::milliseconds(pollLimitMs));
    QCOMPARE(StatusName(run.status), StatusName(status));
    QCOMPARE(ca.polls(), polls);
    QVERIFY(run.stages.contains(ScepStage::Pending));
    QCOMPARE(run.status == 0, IssuedByFor(run.outcome.certificate, m_ca.caDer, key.get()));
    QCOMPARE(run.stages.back() == ScepStage::Issued, run.status == 0);
}

void TestScep::caShapes_data() {
    QTest::addColumn<bool>("withRa");
    QTest::addColumn<bool>("getOnly");
    QTest::addColumn<int>("pendingPolls");

    QTest::newRow("behind an RA") << true << false << -1;
    QTest::newRow("behind an RA, pending") << true << false << 1;
    QTest::newRow("without POST") << false << true << -1;
    QTest::newRow("without POST, pending") << false << true << 1;
}

// The request goes to the RA where there is one (only the RA can open it), its answers are
// taken from the RA, and a CA that takes no POST gets the message in the address.
void TestScep::caShapes() {
    QFETCH(bool, withRa);
    QFETCH(bool, getOnly);
    QFETCH(int, pendingPolls);

    ScriptedCa ca;
    ResponderScript script;
    script.withRa = withRa;
    script.getOnly = getOnly;
    script.pendingPolls = pendingPolls;
    QVERIFY(ca.start(m_ca, nextPort(), script));
    ScepCaCerts certs;
    QCOMPARE(ScepGetCaCert(ca.url(), m_ca.fingerprint, std::chrono::seconds(5), certs), 0);
    QCOMPARE(certs.ca, m_ca.caDer);
    QCOMPARE(certs.encrypter, withRa ? ca.raDer() : m_ca.caDer);
    QCOMPARE(certs.signer, withRa ? ca.raDer() : m_ca.caDer);

    const KeyPtr key = RsaKey();
    const Run run =
        Enrol(ca.url(), m_ca.fingerprint, key.get(), RequestPem(key.get(), "Shaped Holder", kChallenge));
    QCOMPARE(StatusName(run.status), StatusName(0));
    QVERIFY(IssuedByFor(run.outcome.certificate, m_ca.caDer, key.get()));
    // The chain offered to the user's store is the CA's, without the RA.
    QCOMPARE(run.outcome.caCerts, QList<QByteArray>{m_ca.caDer});
    QCOMPARE(ca.polls(), pendingPolls + 1);
}

void TestScep::answersRefused_data() {
    using Twist = ResponderScript::Twist;
    QTest::addColumn<Twist>("twist");
    QTest::addColumn<int32_t>("status");

    QTest::newRow("signed by a stranger") << Twist::StrangerSigns << int32_t{Status::CaAnswerInvalid};
    QTest::newRow("another nonce") << Twist::WrongNonce << int32_t{Status::CaAnswerInvalid};
    QTest::newRow("another transaction") << Twist::WrongTransaction << int32_t{Status::CaAnswerInvalid};
    QTest::newRow("certificate for another key") << Twist::OtherKey << int32_t{Status::CertForAnotherKey};
    QTest::newRow("certificate from another CA") << Twist::OtherCa << int32_t{Status::CaAnswerInvalid};
    QTest::newRow("no answer in time") << Twist::Silent << int32_t{Status::CaTimeout};
}

void TestScep::answersRefused() {
    QFETCH(ResponderScript::Twist, twist);
    QFETCH(int32_t, status);

    ScriptedCa ca;
    ResponderScript script;
    script.twist = twist;
    QVERIFY(ca.start(m_ca, nextPort(), script));
    const KeyPtr key = RsaKey();
    const Run run =
        Enrol(ca.url(), m_ca.fingerprint, key.get(), RequestPem(key.get(), "Doubtful Holder", kChallenge),
              true, {}, std::chrono::seconds(20), std::chrono::seconds(1));
    QCOMPARE(StatusName(run.status), StatusName(status));
    QVERIFY(run.outcome.certificate.isEmpty());
    QCOMPARE(ca.operations(), 1);
}

void TestScep::keysScepCannotEnrol_data() {
    QTest::addColumn<int32_t>("kind");
    QTest::addColumn<int32_t>("type");
    QTest::addColumn<int32_t>("status");

    QTest::newRow("EC key") << int32_t{TW_KIND_EXCHANGE} << int32_t{TW_KEYGEN_EC_P256}
                            << int32_t{Status::ScepKeyNotRsa};
    QTest::newRow("EC signature key")
        << int32_t{TW_KIND_SIGNATURE} << int32_t{TW_KEYGEN_EC_P384} << int32_t{Status::ScepKeyNotRsa};
    QTest::newRow("signature-only RSA key")
        << int32_t{TW_KIND_SIGNATURE} << int32_t{TW_KEYGEN_RSA_2048} << int32_t{Status::ScepKeySignOnly};
}

// Pairs on the key that SCEP cannot enrol are refused before the CA hears of them.
void TestScep::keysScepCannotEnrol() {
    QFETCH(int32_t, kind);
    QFETCH(int32_t, type);
    QFETCH(int32_t, status);

    ScriptedCa ca;
    QVERIFY(ca.start(m_ca, nextPort(), {}));
    PairOnKey pair;
    QVERIFY(pair.make("Unfit Key", "Unfit", kind, type));
    const QList<ProbedObject> before = Probe().objects(pair.key.slot);
    const auto run = pair.enrol(ca.url(), m_ca.fingerprint, kChallenge);
    QCOMPARE(StatusName(run.outcome.status), StatusName(status));
    QCOMPARE(ca.requests(), 0);
    QVERIFY(run.stages.isEmpty());
    QCOMPARE(Probe().objects(pair.key.slot).size(), before.size());

    // The same rule for any key object: an RSA key must also decrypt.
    const KeyOnTokenPtr object = pair.object();
    QCOMPARE(ScepCheckKey(object.get(), kind == TW_KIND_EXCHANGE), status);
    const KeyPtr software(EVP_RSA_gen(2048));
    QCOMPARE(ScepCheckKey(software.get(), false), int32_t{Status::ScepKeySignOnly});
    QCOMPARE(ScepCheckKey(software.get(), true), int32_t{Status::Ok});
}

void TestScep::challengeLeavesNoTrace() {
    QTemporaryDir work;
    ScepServer server;
    QVERIFY(server.start(m_ca, work.path(), kChallenge, nextPort()));
    QStringList messages;
    static QStringList* sink = nullptr;
    sink = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { sink->append(text); });

    // Every process of ours while the enrolment runs: this one and all it started (the CA
    // and what the CA runs), found by their parents.
    QList<QByteArray> seenInOurs;
    const auto lookAtOurProcesses = [&seenInOurs] {
        QMap<QString, QString> parentOf;
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QByteArray status = ReadFile(QStringLiteral("/proc/%1/status").arg(pid));
            const qsizetype at = status.indexOf("\nPPid:\t");
            if (at >= 0) {
                parentOf[pid] =
                    QString::fromLatin1(status.mid(at + 7, status.indexOf('\n', at + 7) - at - 7));
            }
        }
        const QString self = QString::number(QCoreApplication::applicationPid());
        for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
            QString pid = it.key();
            while (!pid.isEmpty() && pid != self && pid != QStringLiteral("0")) {
                pid = parentOf.value(pid);
            }
            if (pid == self) {
                seenInOurs << ReadFile(QStringLiteral("/proc/%1/cmdline").arg(it.key()))
                           << ReadFile(QStringLiteral("/proc/%1/environ").arg(it.key()));
            }
        }
    };
    PairOnKey pair;
    QVERIFY(pair.make("Quiet Key", "Quiet"));
    const auto run = pair.enrol(server.url(), m_ca.fingerprint, kChallenge, lookAtOurProcesses);
    qInstallMessageHandler(previous);
    QCOMPARE(StatusName(run.outcome.status), StatusName(0));
    server.stop();

    // This process and the CA at least.
    QVERIFY(seenInOurs.size() >= 4);
    for (const QByteArray& seen : seenInOurs) {
        QVERIFY(!seen.contains(kChallenge));
    }
    QVERIFY(!ReadFile(QStringLiteral("/proc/self/environ")).contains(kChallenge));
    QVERIFY(!ReadFile(QStringLiteral("/proc/self/cmdline")).contains(kChallenge));
    QVERIFY(!messages.join(QLatin1Char('\n')).contains(QLatin1String(kChallenge)));
    // No file of this test's folders holds it, but the one the test gave the CA to check
    // requests against; the CA's log and what it issued included.
    for (const QString& root : {work.path(), m_dir.path(), qEnvironmentVariable("XDG_CACHE_HOME")}) {
        QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            if (file != server.challengeFile() && QFileInfo(file).size() < (1 << 20)) {
                QVERIFY2(!ReadFile(file).contains(kChallenge), qPrintable(file));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestScep)
#include "tst_scep_e2e.moc"
