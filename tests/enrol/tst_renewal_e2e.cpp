// Renewal of an enrolled certificate that expires in 3 days, against `openssl cmp`'s mock
// server on 127.0.0.1: a key update signed on a SoftHSM2 key with the old key for a new pair
// made there, the new certificate installed, then the old generation removed. Faults on the
// key at each step leave the kind with a valid certificate, read by the library as the
// window reads it and by `usbkey certs` in a process of its own.
#include "CallRVZ8ProApis.h"
#include "CliRun.h"
#include "Cmp.h"
#include "CmpPeer.h"
#include "ContainerKey.h"
#include "Renewal.h"
#include "Status.h"

#include <QJsonArray>
#include <QtTest>

using namespace usbkey;
using namespace usbkey::test;
using namespace Qt::StringLiterals;

namespace {

constexpr char kSecret[] = "Renew-41d7-Secret-c09b"; // the test CA's CMP secret (test only)
constexpr char kContainer[] = "Renewing";
constexpr char kKeyLabel[] = "Renew Key";

TCertSubject Subject() {
    TCertSubject subject;
    subject.CommonName = QStringLiteral("Renewing Holder");
    return subject;
}

// The CKA_IDs of the certificates and of the private keys on the key, as pkcs11-tool lists
// them, sorted.
struct Listed {
    QByteArrayList certificates;
    QByteArrayList privateKeys;
};
Listed ListedIds() {
    Listed listed;
    for (const ListedObject& object : ListedObjects(kKeyLabel)) {
        if (object.heading.startsWith("Certificate Object")) {
            listed.certificates << object.fields.value("ID");
        } else if (object.heading.startsWith("Private Key Object")) {
            listed.privateKeys << object.fields.value("ID");
        }
    }
    std::sort(listed.certificates.begin(), listed.certificates.end());
    std::sort(listed.privateKeys.begin(), listed.privateKeys.end());
    return listed;
}

// The SHA-256 of the certificate `usbkey certs` lists for the container, in a process of
// its own, the PIN on its standard input.
QString CliCertificate() {
    const cli::CliRun run =
        cli::RunCli({u"certs"_s, u"--key"_s, QString::fromLatin1(kKeyLabel), u"--pin-stdin"_s, u"--json"_s},
                    QByteArray(kUserPin) + '\n', cli::PinWay::Stdin);
    for (const QJsonValue container : run.json().value(u"containers"_s).toArray()) {
        if (container.toObject().value(u"name"_s).toString() == QLatin1String(kContainer)) {
            return container.toObject()
                .value(u"certificates"_s)
                .toArray()
                .at(0)
                .toObject()
                .value(u"sha256"_s)
                .toString();
        }
    }
    return QString::fromUtf8(run.err);
}

QString Sha256(const QByteArray& der) {
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

QByteArray ShownCertificate(int32_t key) {
    TZ8CertInfo info;
    ReadCertInfo(key, QString::fromLatin1(kContainer), kCertKindExchange, info);
    return QByteArray(reinterpret_cast<const char*>(info.CertData.data()), info.CertLen);
}

} // namespace

class RenewalEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void renewsAnExpiringCertificate();
    void faultAfterInstallLeavesBothGenerations();
    void faultBeforeInstallKeepsTheOld();
    void answerForAnotherKeyKeepsTheOld();

private:
    // The new pair a renewal certifies, made beforehand so that the test CA can issue for it,
    // and the mock server that hands its certificate out.
    void prepareKeyUpdate();
    std::unique_ptr<LoggedInKey> m_key;
    std::unique_ptr<TestCa> m_ca;
    std::unique_ptr<MockCmpServer> m_server;
    QTemporaryDir m_home;
    QString m_folder;
    QString m_issued;  // the first certificate, PEM, valid for 3 days
    QString m_renewed; // the one the key update gets, PEM
    EnrolmentProfile m_profile;
};

// An enrolled certificate that the test CA made to expire in 3 days.
void RenewalEndToEnd::init() {
    QVERIFY(cli::UsePrivateHome(m_home));
    m_key.reset();
    m_key = std::make_unique<LoggedInKey>();
    QVERIFY(m_key->make(kKeyLabel));
    m_folder = m_key->files.path();
    m_ca = std::make_unique<TestCa>();
    m_ca->folder = m_folder;
    QVERIFY(m_ca->write());
    const QString request = m_folder + u"/first.csr"_s;
    QString pem;
    QCOMPARE(CreateContainer(m_key->key, QString::fromLatin1(kContainer)), 0);
    QCOMPARE(GenerateKeyPair(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange, kKeyGenRsa2048,
                             false),
             0);
    QCOMPARE(
        CreateCertRequest(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange, Subject(), pem), 0);
    QVERIFY(WriteBytes(request, pem.toLatin1()));
    m_issued = m_folder + u"/first.pem"_s;
    QCOMPARE(m_ca->issue(request, m_issued, {}, 3).exitCode, 0);
    MockCmpServer first;
    QVERIFY(first.start(*m_ca, m_folder, kSecret, m_issued));
    m_profile = CmpProfile(first.url(), m_ca->fingerprint());
    m_profile.keyType = kKeyGenRsa2048;
    const EnrolOutcome enrolled = CmpEnrol(m_profile, SecretBytes(kSecret), m_key->key,
                                           QString::fromLatin1(kContainer), kCertKindExchange, Subject());
    QVERIFY2(enrolled.status == 0, qPrintable(StatusName(enrolled.status) + u": " + enrolled.detail));
    m_renewed = m_folder + u"/renewed.pem"_s;
}

void RenewalEndToEnd::cleanup() {
    m_server.reset();
    m_ca.reset();
    m_key.reset();
}

void RenewalEndToEnd::prepareKeyUpdate() {
    const QString request = m_folder + u"/renewed.csr"_s;
    QString pem;
    QCOMPARE(GeneratePendingKeyPair(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange,
                                    kKeyGenRsa2048),
             0);
    QCOMPARE(CreateCertRequest(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange | kKindPending,
                               Subject(), pem),
             0);
    QVERIFY(WriteBytes(request, pem.toLatin1()));
    m_server = std::make_unique<MockCmpServer>();
    QVERIFY2(StartKeyUpdateServer(*m_server, *m_ca, m_folder, m_issued, request, m_renewed),
             m_server->output().constData());
    m_profile.caUrl = QUrl(m_server->url());
}

void RenewalEndToEnd::renewsAnExpiringCertificate() {
    // Due within a week, not within a day; under another CA, never.
    const QList<QByteArray> cas{m_ca->der()};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::vector<DueCertificate> due = DueForRenewal(m_key->key, m_profile, cas, 7, now);
    QCOMPARE(due.size(), std::size_t{1});
    QCOMPARE(due.front().container, QString::fromLatin1(kContainer));
    QCOMPARE(due.front().kind, kCertKindExchange);
    QVERIFY(due.front().notAfter > now.addDays(2) && due.front().notAfter <= now.addDays(3));
    QVERIFY(DueForRenewal(m_key->key, m_profile, cas, 1, now).empty());
    QVERIFY(DueForRenewal(m_key->key, m_profile, {ToBytes(democerts::CertDer(m_key->ca.cert.get()))}, 7, now)
                .empty());
    // Expired a week from now, and still due.
    QCOMPARE(DueForRenewal(m_key->key, m_profile, cas, 0, now.addDays(7)).size(), std::size_t{1});

    const Listed before = ListedIds();
    QCOMPARE(before.certificates.size(), 1);
    prepareKeyUpdate();
    const RenewalOutcome outcome = RenewKind(m_profile, SecretBytes(), m_key->key,
                                             QString::fromLatin1(kContainer), kCertKindExchange, cas);
    QVERIFY2(outcome.status == 0, qPrintable(StatusName(outcome.status) + u": " + outcome.detail + u"\n" +
                                             QString::fromUtf8(m_server->output())));
    QVERIFY(outcome.step == RenewalStep::Done);
    QCOMPARE(outcome.certificate, PemToDer(m_renewed));

    // On the key, as pkcs11-tool reads it: the new certificate and its key, under the next
    // generation's id; the old ones gone.
    const Listed after = ListedIds();
    QCOMPARE(after.certificates.size(), 1);
    QCOMPARE(after.privateKeys, after.certificates);
    QVERIFY(after.certificates != before.certificates);
    QCOMPARE(ShownCertificate(m_key->key), PemToDer(m_renewed));
    QCOMPARE(CliCertificate(), Sha256(PemToDer(m_renewed)));
    QVERIFY(DueForRenewal(m_key->key, m_profile, cas, 7).empty());
}

// The key stops answering once the new certificate is on it: both generations stay, the
// new one shown, never neither.
void RenewalEndToEnd::faultAfterInstallLeavesBothGenerations() {
    const Listed before = ListedIds();
    prepareKeyUpdate();
    m_key->fault.fail("C_DestroyObject", 0, -1, CKR_DEVICE_ERROR);
    const RenewalOutcome outcome =
        RenewKind(m_profile, SecretBytes(), m_key->key, QString::fromLatin1(kContainer), kCertKindExchange,
                  {m_ca->der()});
    m_key->fault.reset();
    QCOMPARE(outcome.status, int32_t(CKR_DEVICE_ERROR));
    QVERIFY(outcome.step == RenewalStep::Retiring);
    QVERIFY(outcome.installed());
    const Listed after = ListedIds();
    QCOMPARE(after.certificates.size(), 2);
    QCOMPARE(after.privateKeys, after.certificates);
    QVERIFY(after.certificates.contains(before.certificates.front()));
    QCOMPARE(ShownCertificate(m_key->key), PemToDer(m_renewed));
    QCOMPARE(CliCertificate(), Sha256(PemToDer(m_renewed)));
}

// The certificate cannot be stored: the old generation stays shown and valid, the pending
// pair beside it, and a renewal run again certifies that pair.
void RenewalEndToEnd::faultBeforeInstallKeepsTheOld() {
    prepareKeyUpdate();
    QList<TGenerationObject> pending;
    QCOMPARE(ReadKindGeneration(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange | kKindPending,
                                pending),
             0);
    m_key->fault.fail("C_CreateObject", 0, 1, CKR_DEVICE_ERROR);
    const RenewalOutcome failed =
        RenewKind(m_profile, SecretBytes(), m_key->key, QString::fromLatin1(kContainer), kCertKindExchange,
                  {m_ca->der()});
    m_key->fault.reset();
    QCOMPARE(failed.status, int32_t(CKR_DEVICE_ERROR));
    QVERIFY(failed.step == RenewalStep::Installing);
    QVERIFY(!failed.installed());
    QCOMPARE(ShownCertificate(m_key->key), PemToDer(m_issued));
    QCOMPARE(CliCertificate(), Sha256(PemToDer(m_issued)));
    QCOMPARE(ListedIds().certificates.size(), 1);
    QCOMPARE(ListedIds().privateKeys.size(), 2);

    const RenewalOutcome again = RenewKind(m_profile, SecretBytes(), m_key->key,
                                           QString::fromLatin1(kContainer), kCertKindExchange, {m_ca->der()});
    QVERIFY2(again.status == 0, qPrintable(StatusName(again.status) + u": " + again.detail));
    QCOMPARE(ShownCertificate(m_key->key), PemToDer(m_renewed));
    QList<TGenerationObject> shown;
    QCOMPARE(ReadKindGeneration(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange, shown), 0);
    QVERIFY(std::all_of(pending.begin(), pending.end(),
                        [&shown](const TGenerationObject& object) { return shown.contains(object); }));
    QCOMPARE(ListedIds().privateKeys.size(), 1);
}

// The CA answers with a certificate for another key than the new pair the renewal made: it
// is refused, the old generation stays shown, the pending pair waits.
void RenewalEndToEnd::answerForAnotherKeyKeepsTheOld() {
    const QString request = m_folder + u"/other.csr"_s;
    QCOMPARE(RunTool(u"openssl"_s,
                     {u"req"_s, u"-new"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-keyout"_s,
                      m_folder + u"/other.key"_s, u"-subj"_s, u"/CN=Renewing Holder"_s, u"-out"_s, request})
                 .exitCode,
             0);
    m_server = std::make_unique<MockCmpServer>();
    QVERIFY2(StartKeyUpdateServer(*m_server, *m_ca, m_folder, m_issued, request, m_renewed),
             m_server->output().constData());
    m_profile.caUrl = QUrl(m_server->url());
    const RenewalOutcome outcome =
        RenewKind(m_profile, SecretBytes(), m_key->key, QString::fromLatin1(kContainer), kCertKindExchange,
                  {m_ca->der()});
    QCOMPARE(outcome.status, int32_t(Status::CertForAnotherKey));
    QVERIFY(outcome.step == RenewalStep::Enrolling);
    QCOMPARE(ShownCertificate(m_key->key), PemToDer(m_issued));
    QList<TGenerationObject> pending;
    QCOMPARE(ReadKindGeneration(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange | kKindPending,
                                pending),
             0);
    QCOMPARE(pending.size(), 2);
    QCOMPARE(ListedIds().certificates.size(), 1);
}

QTEST_GUILESS_MAIN(RenewalEndToEnd)
#include "tst_renewal_e2e.moc"
