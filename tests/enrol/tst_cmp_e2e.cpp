// Enrolment with a CMP CA: a key pair made on a SoftHSM2 key, its request signed there and
// issued by the test's CA, handed out by `openssl cmp`'s mock server on 127.0.0.1. The
// certificate lands on the key beside its pair; every failure leaves the key as it was;
// renewal sends a key update signed on the key with the old key; the secret stays inside.
#include "CallRVZ8ProApis.h"
#include "Cmp.h"
#include "CmpPeer.h"
#include "ContainerKey.h"
#include "Pkcs11Tool.h"
#include "Status.h"

#include <QDirIterator>
#include <QtTest>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace usbkey;
using namespace usbkey::test;

namespace {

// The secret of the tests' CMP CA (test only); the mock server gets its own copy in a file.
constexpr char kSecret[] = "Enrol-9f3a-Secret-7c2e";
constexpr char kContainer[] = "Enrolled";

// What the key holds, as a second program reads it: for comparing before and after.
QByteArray KeyContents(const LoggedInKey& key) {
    QByteArrayList lines;
    for (const ProbedObject& object : Probe().objects(key.slot)) {
        lines << QByteArray::number(object.number(CKA_CLASS)) + ' ' + object.value(CKA_ID).toHex() + ' ' +
                     object.value(CKA_LABEL);
    }
    std::sort(lines.begin(), lines.end());
    return lines.join('\n');
}

TCertSubject Subject() {
    TCertSubject subject;
    subject.CommonName = QStringLiteral("Enrolled Holder");
    subject.Organisation = QStringLiteral("Example Org");
    return subject;
}

// A pair on the key in a new container, and its request written to `requestFile`.
bool NewPairWithRequest(const LoggedInKey& key, const char* container, const QString& requestFile) {
    QString pem;
    return container_create_new(key.key, container) == 0 &&
           container_generate_keypair(key.key, container, TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048, 0) == 0 &&
           CreateCertRequest(key.key, QString::fromLatin1(container), TW_KIND_EXCHANGE, Subject(), pem) ==
               0 &&
           WriteBytes(requestFile, pem.toLatin1());
}

// A certificate of the CA for a key that is not on the key.
bool IssueForAnotherKey(const TestCa& ca, const QString& folder, const QString& issuedFile) {
    const QString request = folder + QStringLiteral("/other.csr");
    const ToolRun made = RunTool(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-keyout"), folder + QStringLiteral("/other.key"),
         QStringLiteral("-subj"), QStringLiteral("/CN=Enrolled Holder"), QStringLiteral("-out"), request});
    return made.exitCode == 0 && ca.issue(request, issuedFile).exitCode == 0;
}

// Every message the program logged while a test ran.
QStringList* g_messages = nullptr;
void KeepMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (g_messages != nullptr) {
        g_messages->append(text);
    }
}

// The files under `folder` that contain `needle`, except `except`.
QStringList FilesContaining(const QString& folder, const QByteArray& needle, const QStringList& except) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!except.contains(path) && ReadBytes(path).contains(needle)) {
            found << path;
        }
    }
    return found;
}

} // namespace

class CmpEnrolment : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void enrolsWithMac();
    void failuresLeaveTheKey_data();
    void failuresLeaveTheKey();
    void renewsWithTheOldKey();
    void keyPulledOutMidway_data();
    void keyPulledOutMidway();

private:
    void prepareRenewal(MockCmpServer& server, const QString& issued, const QString& renewed);
    std::unique_ptr<LoggedInKey> m_key;
    std::unique_ptr<TestCa> m_ca;
    QString m_folder;
    QString m_request;
};

void CmpEnrolment::init() {
    m_key.reset(); // one SoftHSM2 installation at a time
    m_key = std::make_unique<LoggedInKey>();
    QVERIFY(m_key->make("Enrol Key"));
    m_folder = m_key->files.path();
    m_ca = std::make_unique<TestCa>();
    m_ca->folder = m_folder;
    QVERIFY(m_ca->write());
    m_request = m_folder + QStringLiteral("/enrolled.csr");
    QVERIFY(NewPairWithRequest(*m_key, kContainer, m_request));
}

void CmpEnrolment::cleanup() {
    m_ca.reset();
    m_key.reset();
}

void CmpEnrolment::enrolsWithMac() {
    const QString issued = m_folder + QStringLiteral("/issued.pem");
    const ToolRun signedByCa = m_ca->issue(m_request, issued);
    QVERIFY2(signedByCa.exitCode == 0, signedByCa.output.constData());
    MockCmpServer server;
    QVERIFY2(server.start(*m_ca, m_folder, kSecret, issued), server.output().constData());

    QStringList messages;
    g_messages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(KeepMessage);
    QLoggingCategory::setFilterRules(QStringLiteral("usbkey.*=true"));
    const EnrolOutcome outcome =
        CmpEnrol(CmpProfile(server.url(), m_ca->fingerprint()), SecretBytes(kSecret), m_key->key,
                 QString::fromLatin1(kContainer), TW_KIND_EXCHANGE, Subject());
    qInstallMessageHandler(previous);
    g_messages = nullptr;
    QVERIFY2(outcome.status == 0, qPrintable(StatusName(outcome.status) + u": " + outcome.detail + u"\n" +
                                             QString::fromUtf8(server.output())));
    QCOMPARE(outcome.certificate, PemToDer(issued));
    QCOMPARE(outcome.caCertificates.value(0), m_ca->der());
    QCOMPARE(outcome.container, QString::fromLatin1(kContainer));
    QCOMPARE(outcome.kind, TW_KIND_EXCHANGE);
    QVERIFY(server.output().contains("POST /pkix/"));

    // On the key, as the library lists it and as pkcs11-tool sees it: the certificate beside
    // its pair, under the pair's CKA_ID; the private key sensitive and never extractable.
    int32_t status = -1;
    QCOMPARE(ReadCert(m_key->key, kContainer, TW_KIND_EXCHANGE, &status), outcome.certificate);
    const QList<ListedObject> objects = ListedObjects("Enrol Key");
    QByteArray privateId;
    QByteArray certId;
    for (const ListedObject& object : objects) {
        if (object.heading.startsWith("Private Key Object")) {
            privateId = object.fields.value("ID");
            const QByteArray access = object.fields.value("Access");
            QVERIFY2(access.contains("sensitive") && access.contains("never extractable") &&
                         !access.split(',').contains(" extractable"),
                     access.constData());
        } else if (object.heading.startsWith("Certificate Object")) {
            certId = object.fields.value("ID");
        }
    }
    QVERIFY(!privateId.isEmpty());
    QCOMPARE(certId, privateId);

    // The secret reached no argument or environment of this process or of its children (the
    // mock server has its own copy in a file), no file but that one, and no message.
    const QByteArray secret = kSecret;
    QVERIFY(!ReadBytes(QStringLiteral("/proc/self/cmdline")).contains(secret));
    QVERIFY(!ReadBytes(QStringLiteral("/proc/self/environ")).contains(secret));
    const QString child = QString::number(server.daemons.lastProcessId());
    QVERIFY(!ReadBytes(QStringLiteral("/proc/%1/cmdline").arg(child)).contains(secret));
    QVERIFY(!ReadBytes(QStringLiteral("/proc/%1/environ").arg(child)).contains(secret));
    const QString peerCopy = m_folder + QStringLiteral("/mock-secret-") + QString::number(server.port);
    QCOMPARE(FilesContaining(m_folder, secret, {peerCopy}), QStringList());
    QCOMPARE(FilesContaining(m_key->hsm.folder(), secret, {}), QStringList());
    QCOMPARE(FilesContaining(QDir::homePath() + QStringLiteral("/.pki"), secret, {}), QStringList());
    for (const QString& message : messages) {
        QVERIFY2(!message.contains(QString::fromLatin1(secret)), qPrintable(message));
    }
}

// Each failure is its own status; the pair stays, without a certificate, and nothing else on
// the key changed.
void CmpEnrolment::failuresLeaveTheKey_data() {
    QTest::addColumn<QString>("server"); // "mock", "none", "silent"
    QTest::addColumn<QByteArray>("ourSecret");
    QTest::addColumn<QString>("issued"); // for "this key", "another key", or by "another CA"
    QTest::addColumn<bool>("wrongFingerprint");
    QTest::addColumn<QStringList>("mockOptions");
    QTest::addColumn<int>("expected");
    const QString mock = u"mock"_qs;
    const QString thisKey = u"this key"_qs;
    QTest::newRow("a wrong secret") << mock << QByteArray("not the secret") << thisKey << false
                                    << QStringList() << int(Status::EnrolSecretWrong);
    QTest::newRow("a certificate for another key")
        << mock << QByteArray(kSecret) << u"another key"_qs << false << QStringList()
        << int(Status::CertForAnotherKey);
    QTest::newRow("a CA of another fingerprint") << mock << QByteArray(kSecret) << thisKey << true
                                                 << QStringList() << int(Status::CaFingerprintMismatch);
    QTest::newRow("a certificate the pinned CA did not issue")
        << mock << QByteArray(kSecret) << u"another CA"_qs << false << QStringList()
        << int(Status::CaAnswerInvalid);
    QTest::newRow("the CA refuses") << mock << QByteArray(kSecret) << thisKey << false
                                    << QStringList{u"-pkistatus"_qs, u"2"_qs, u"-failure"_qs, u"2"_qs}
                                    << int(Status::CaRefused);
    QTest::newRow("nothing listens") << u"none"_qs << QByteArray(kSecret) << thisKey << false << QStringList()
                                     << int(Status::CaUnreachable);
    QTest::newRow("the CA never answers")
        << u"silent"_qs << QByteArray(kSecret) << thisKey << false << QStringList() << int(Status::CaTimeout);
}

void CmpEnrolment::failuresLeaveTheKey() {
    QFETCH(QString, server);
    QFETCH(QByteArray, ourSecret);
    QFETCH(QString, issued);
    QFETCH(bool, wrongFingerprint);
    QFETCH(QStringList, mockOptions);
    QFETCH(int, expected);
    const QString issuedFile = m_folder + QStringLiteral("/issued.pem");
    if (issued == u"another key") {
        QVERIFY(IssueForAnotherKey(*m_ca, m_folder, issuedFile));
    } else if (issued == u"another CA") {
        // The answer still carries the pinned CA's certificate; the issued one is not its own.
        TestCa other;
        other.folder = m_folder + QStringLiteral("/other-ca");
        QVERIFY(QDir().mkpath(other.folder) && other.write());
        QCOMPARE(other.issue(m_request, issuedFile).exitCode, 0);
    } else {
        QCOMPARE(m_ca->issue(m_request, issuedFile).exitCode, 0);
    }
    MockCmpServer mock;
    QString url;
    int silent = -1;
    if (server == u"mock") {
        QVERIFY2(mock.start(*m_ca, m_folder, kSecret, issuedFile, mockOptions), mock.output().constData());
        url = mock.url();
    } else if (server == u"none") {
        url = QStringLiteral("http://127.0.0.1:%1/pkix/").arg(UnusedPort());
    } else {
        // Takes connections (the kernel completes them) and never reads or answers.
        silent = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(silent, 4) == 0 &&
                ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        url = QStringLiteral("http://127.0.0.1:%1/pkix/").arg(ntohs(address.sin_port));
    }
    const QString fingerprint = wrongFingerprint ? QString(64, u'7') : m_ca->fingerprint();
    const QByteArray before = KeyContents(*m_key);
    const EnrolOutcome outcome =
        CmpEnrol(CmpProfile(url, fingerprint), SecretBytes(ourSecret.toStdString()), m_key->key,
                 QString::fromLatin1(kContainer), TW_KIND_EXCHANGE, Subject());
    if (silent >= 0) {
        ::close(silent);
    }
    QVERIFY2(outcome.status == expected, qPrintable(StatusName(outcome.status) + u": " + outcome.detail +
                                                    u"\n" + QString::fromUtf8(mock.output())));
    QVERIFY(outcome.certificate.isEmpty());
    QCOMPARE(KeyContents(*m_key), before);
    int32_t status = -1;
    QCOMPARE(ReadCert(m_key->key, kContainer, TW_KIND_EXCHANGE, &status), QByteArray());
    QCOMPARE(status, TW_OBJECT_NOT_FOUND);
    QCOMPARE(container_get_prikey(m_key->key, kContainer, TW_KIND_EXCHANGE, &status, &status), 0);
}

// A key update request for a new pair, protected by the old key's signature under its
// certificate (the mock server checks it against the CA), the new key's possession proved
// by its own signature; both made on the key.
// Enrols the pair of kContainer (its certificate from `issued`), makes a new pair in
// "Renewed" and starts `server` to answer its key update with `renewed`.
void CmpEnrolment::prepareRenewal(MockCmpServer& server, const QString& issued, const QString& renewed) {
    QCOMPARE(m_ca->issue(m_request, issued).exitCode, 0);
    {
        MockCmpServer first;
        QVERIFY(first.start(*m_ca, m_folder, kSecret, issued));
        const EnrolOutcome enrolled =
            CmpEnrol(CmpProfile(first.url(), m_ca->fingerprint()), SecretBytes(kSecret), m_key->key,
                     QString::fromLatin1(kContainer), TW_KIND_EXCHANGE, Subject());
        QVERIFY2(enrolled.status == 0, qPrintable(StatusName(enrolled.status) + u": " + enrolled.detail));
    }
    const QString renewalRequest = m_folder + QStringLiteral("/renewed.csr");
    QVERIFY(NewPairWithRequest(*m_key, "Renewed", renewalRequest));
    QVERIFY2(StartKeyUpdateServer(server, *m_ca, m_folder, issued, renewalRequest, renewed),
             server.output().constData());
}

void CmpEnrolment::renewsWithTheOldKey() {
    const QString issued = m_folder + QStringLiteral("/issued.pem");
    const QString renewed = m_folder + QStringLiteral("/renewed.pem");
    MockCmpServer server;
    prepareRenewal(server, issued, renewed);
    if (QTest::currentTestFailed()) {
        return;
    }
    const EnrolmentProfile profile = CmpProfile(server.url(), m_ca->fingerprint());

    // A CA certificate at hand that is not the profile's is not trusted.
    const EnrolOutcome untrusted = CmpRenew(profile, {ToBytes(democerts::CertDer(m_key->ca.cert.get()))},
                                            m_key->key, QString::fromLatin1(kContainer), TW_KIND_EXCHANGE,
                                            QStringLiteral("Renewed"), TW_KIND_EXCHANGE);
    QCOMPARE(untrusted.status, int(Status::CaFingerprintMismatch));

    const EnrolOutcome outcome = CmpRenew(profile, {m_ca->der()}, m_key->key, QString::fromLatin1(kContainer),
                                          TW_KIND_EXCHANGE, QStringLiteral("Renewed"), TW_KIND_EXCHANGE);
    QVERIFY2(outcome.status == 0, qPrintable(StatusName(outcome.status) + u": " + outcome.detail + u"\n" +
                                             QString::fromUtf8(server.output())));
    QVERIFY(server.output().contains("POST /pkix/"));
    QCOMPARE(outcome.certificate, PemToDer(renewed));
    QCOMPARE(outcome.container, u"Renewed"_qs);
    int32_t status = -1;
    QCOMPARE(ReadCert(m_key->key, "Renewed", TW_KIND_EXCHANGE, &status), outcome.certificate);
    // The old certificate stays until the caller removes it.
    QCOMPARE(ReadCert(m_key->key, kContainer, TW_KIND_EXCHANGE, &status), PemToDer(issued));
}

// The key stops answering in the middle of an exchange, as when it is pulled out: the
// enrolment answers the key's status and leaves on it what was there.
void CmpEnrolment::keyPulledOutMidway_data() {
    QTest::addColumn<bool>("renewal");
    QTest::addColumn<QByteArray>("function");
    QTest::newRow("enrolment, while the certificate is stored") << false << QByteArray("C_CreateObject");
    QTest::newRow("renewal, while the key signs the request") << true << QByteArray("C_Sign");
}

void CmpEnrolment::keyPulledOutMidway() {
    QFETCH(bool, renewal);
    QFETCH(QByteArray, function);
    const QString issued = m_folder + QStringLiteral("/issued.pem");
    MockCmpServer server;
    if (renewal) {
        prepareRenewal(server, issued, m_folder + QStringLiteral("/renewed.pem"));
        if (QTest::currentTestFailed()) {
            return;
        }
    } else {
        QCOMPARE(m_ca->issue(m_request, issued).exitCode, 0);
        QVERIFY(server.start(*m_ca, m_folder, kSecret, issued));
    }
    const EnrolmentProfile profile = CmpProfile(server.url(), m_ca->fingerprint());
    const QByteArray before = KeyContents(*m_key);
    m_key->fault.fail(function.constData(), 0, 1, CKR_DEVICE_REMOVED);
    const EnrolOutcome outcome =
        renewal ? CmpRenew(profile, {m_ca->der()}, m_key->key, QString::fromLatin1(kContainer),
                           TW_KIND_EXCHANGE, QStringLiteral("Renewed"), TW_KIND_EXCHANGE)
                : CmpEnrol(profile, SecretBytes(kSecret), m_key->key, QString::fromLatin1(kContainer),
                           TW_KIND_EXCHANGE, Subject());
    m_key->fault.reset();
    QVERIFY2(outcome.status == int(CKR_DEVICE_REMOVED),
             qPrintable(StatusName(outcome.status) + u": " + outcome.detail));
    QCOMPARE(KeyContents(*m_key), before);
}

QTEST_GUILESS_MAIN(CmpEnrolment)
#include "tst_cmp_e2e.moc"
