// Enrolment from the real window on a SoftHSM2 key, against Debian's scepserver and
// `openssl cmp`'s mock server on the
// loopback address of the test's own network namespace: a key pair made on the key-pair
// page and sent to the CA; a mistyped challenge and a stopped CA leave the pair waiting, and
// the waiting pair's request sent again gets its certificate, for exactly the key's public
// key, installed, registered and used by NSS for a TLS client authentication. The challenge
// reaches no message, file, environment or argument of ours. A CMP certificate made to
// expire in 3 days is renewed from the reminder at the next login.
#include "../e2e/E2eSupport.h"
#include "../e2e/TlsClient.h"
#include "../gui/UiDrivers.h"
#include "CallRVZ8ProApis.h"
#include "CmpPeer.h"
#include "KeyGenForm.h"
#include "Mainfrm.h"
#include "ResStrs.h"
#include "ScepPeers.h"
#include "SoftHsm.h"
#include "Status.h"
#include "ToolRun.h"
#include "pages/CertPage.h"
#include "ui_CertPage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace usbkey;
using namespace usbkey::test;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kChallenge[] = "Wind0w-Ch4llenge-3kq8-only-for-tests";
constexpr char kKeyLabel[] = "Enrol Key";
constexpr char kContainer[] = "Enrolled";

// What the program logs while the test runs, to look for the challenge in.
QStringList g_logged;
QtMessageHandler g_previous = nullptr;
void Keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    g_logged << text;
    if (g_previous != nullptr) {
        g_previous(type, context, text);
    }
}

// Sends from the page that shows: "Send to the CA", then the secret typed and sent.
void SendFromPage(const QString& commonName, const QByteArray& secret, bool* offered,
                  const char* screenshot = nullptr) {
    OnModalDialog<TKeyGenForm>([=](TKeyGenForm& page) {
        *offered = page.btnSend != nullptr;
        if (page.rbNew->isEnabled()) {
            page.rbNew->setChecked(true);
            page.edtContainer->setText(QString::fromLatin1(kContainer));
            page.rbExchange->setChecked(true);
        }
        page.edtCommonName->setText(commonName);
        if (screenshot != nullptr) {
            Snapshot(page, screenshot);
        }
        OnModalDialog<TEnrolSecretForm>([=](TEnrolSecretForm& asked) {
            asked.edtSecret->setText(QString::fromLatin1(secret));
            asked.btnSend->click();
        });
        if (page.btnSend != nullptr) {
            page.btnSend->click();
        }
    });
}

// SHA-256 of the RSA modulus of the certificate's public key, as the library hashes a pair.
QByteArray ModulusHash(const QByteArray& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    X509* cert = d2i_X509(nullptr, &bytes, der.size());
    if (cert == nullptr) {
        return {};
    }
    BIGNUM* modulus = nullptr;
    EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), "n", &modulus);
    QByteArray raw(BN_num_bytes(modulus), '\0');
    BN_bn2bin(modulus, reinterpret_cast<unsigned char*>(raw.data()));
    BN_free(modulus);
    X509_free(cert);
    return QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
}

// A secret the user typed is in no message shown or logged, no file under the home folder,
// nor this process's environment.
void NoTraceOf(const char* secret, const QStringList& shown, const QString& home) {
    for (const QString& text : shown + g_logged) {
        QVERIFY2(!text.contains(QLatin1String(secret)), qPrintable(text));
    }
    QDirIterator files(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(secret), qPrintable(file.fileName()));
    }
    QFile environment(QStringLiteral("/proc/self/environ"));
    QVERIFY(environment.open(QIODevice::ReadOnly));
    QVERIFY(!environment.readAll().contains(secret));
}

QByteArray ShownCertificate(int32_t key) {
    TZ8CertInfo info;
    ReadCertInfo(key, QString::fromLatin1(kContainer), kCertKindExchange, info);
    return QByteArray(reinterpret_cast<const char*>(info.CertData.data()), info.CertLen);
}

QTreeWidgetItem* KindNode(QTreeWidget* tree) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0).startsWith(QLatin1String(kContainer)) &&
            tree->topLevelItem(i)->childCount() > 0) {
            return tree->topLevelItem(i)->child(0);
        }
    }
    return nullptr;
}

} // namespace

class TestEnrolWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void sendFromTheWindow();
    void cmpAndRenewalFromTheWindow();
    void pendingRequestCancelled();

private:
    void writeProfile(const QString& url);
    QTemporaryDir m_home;
    QTemporaryDir m_work;
    ScepCaFolder m_ca;
};

void TestEnrolWindow::initTestCase() {
    if (const QString refused = EnterLoopbackOnlyNetwork(); !refused.isEmpty()) {
        QSKIP(qPrintable(refused));
    }
    for (const char* tool : {"scepserver", "certutil", "tstclnt", "openssl"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(u"config"_s).toLocal8Bit());
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
    QVERIFY(QDir(m_work.path()).mkpath(u"ca"_s));
    QVERIFY2(m_ca.make(m_work.filePath(u"ca"_s)), "scepserver ca -init failed");
    g_previous = qInstallMessageHandler(Keep);
}

void TestEnrolWindow::cleanupTestCase() {
    qInstallMessageHandler(g_previous);
}

void TestEnrolWindow::writeProfile(const QString& url) {
    QDir().mkpath(m_home.filePath(u"config/usbkey-admin"_s));
    QFile file(m_home.filePath(u"config/usbkey-admin/Enrolment.ini"_s));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[Enrolment]\nProtocol=scep\nCaUrl=" + url.toUtf8() + "\nCaFingerprint=" +
               m_ca.fingerprint.toHex() + "\nKeyType=RSA-2048\nKind=exchange\nTimeout=10\n");
}

void TestEnrolWindow::sendFromTheWindow() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({kKeyLabel}), 0);
    QTemporaryDir serverWork;
    auto server = std::make_unique<ScepServer>();
    QVERIFY(server->start(m_ca, serverWork.path(), kChallenge, 18480));
    writeProfile(server->url());

    Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(LogInOnCertificates(form, QString::fromLatin1(kKeyLabel)));
    const int key = KeyPosition(form, QString::fromLatin1(kKeyLabel));
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    const QString waiting = ResStr(Res::K_Enrol_Left_Waiting);

    // A mistyped challenge: the CA refuses, and the pair stays on the key, waiting.
    bool offered = false;
    SendFromPage(u"Window Holder"_s, "mistyped", &offered, "enrol-page.png");
    form.certPage()->AcKeyGen->trigger();
    QVERIFY(offered);
    QString said = messages.TakeLast();
    QVERIFY2(said.startsWith(ResStr(Res::K_Enrol_Refused)) && said.contains(waiting), qPrintable(said));
    QTreeWidgetItem* node = KindNode(tree);
    QVERIFY2(node != nullptr, qPrintable(TreeLines(tree).join(u'|')));
    tree->setCurrentItem(node);
    QVERIFY(form.certPage()->AcRequest->isEnabled());
    QByteArray id;
    QByteArray publicKeyHash;
    QCOMPARE(ReadKeyIdentity(key, QString::fromLatin1(kContainer), kCertKindExchange, id, publicKeyHash), 0);

    // The CA stopped: said so, and the pair is still the one it was.
    server->stop();
    SendFromPage(u"Window Holder"_s, kChallenge, &offered);
    form.certPage()->AcRequest->trigger();
    said = messages.TakeLast();
    QVERIFY2(said.startsWith(ResStr(Res::K_Enrol_Unreachable)) && said.contains(waiting), qPrintable(said));
    QByteArray idNow;
    QByteArray hashNow;
    QCOMPARE(ReadKeyIdentity(key, QString::fromLatin1(kContainer), kCertKindExchange, idNow, hashNow), 0);
    QCOMPARE(hashNow, publicKeyHash);

    // Sent again with the right challenge: issued for exactly that public key, installed.
    server = std::make_unique<ScepServer>();
    QVERIFY(server->start(m_ca, serverWork.path(), kChallenge, 18481));
    writeProfile(server->url());
    tree->setCurrentItem(KindNode(tree));
    SendFromPage(u"Window Holder"_s, kChallenge, &offered);
    form.certPage()->AcRequest->trigger();
    QVERIFY2(messages.texts.contains(ResStr(Res::K_Enrol_Offer_Chain)),
             qPrintable(messages.texts.join(u'|')));
    TZ8CertInfo info;
    QCOMPARE(ReadCertInfo(key, QString::fromLatin1(kContainer), kCertKindExchange, info), 0);
    const QByteArray der(reinterpret_cast<const char*>(info.CertData.data()), info.CertLen);
    QCOMPARE(ModulusHash(der), publicKeyHash);

    // Registered, the CA beside it; NSS authenticates with it against a server that takes
    // only that CA's clients.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    const QString database = u"sql:"_s + m_home.filePath(u".pki/nssdb"_s);
    const QByteArray listed = RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    const QString provider = ResStr(Res::PROVIDER_NAME);
    QVERIFY2(listed.contains(QByteArray(QByteArray(kContainer) + " (key exchange, ")) &&
                 listed.contains("(CA, "),
             listed.constData());
    const TlsRun tls = TlsClientAuthentication(
        m_work.path(), database, m_work.filePath(u"ca/ca.pem"_s),
        {QStringList{u"-n"_s, QString::fromLatin1(kContainer) + u" (key exchange, "_s + provider + u")"_s}});
    QVERIFY2(tls.connected, tls.logs.constData());
    // Unregistering takes the CA's certificate away with the key's.
    form.certPage()->AcUnRegCert->trigger();
    const QByteArray left = RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(!left.contains("(CA, ") && !left.contains("(key exchange, "), left.constData());

    // The challenge went to the CA alone.
    NoTraceOf(kChallenge, messages.texts, m_home.path());
}

void TestEnrolWindow::cmpAndRenewalFromTheWindow() {
    constexpr char kSecret[] = "Cmp-Window-8u2p-Secret"; // the test CA's CMP secret (test only)
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({kKeyLabel}), 0);
    QTemporaryDir files;
    TestCa ca;
    ca.folder = files.path();
    QVERIFY(ca.write());
    QFile::remove(m_home.filePath(u"config/usbkey-admin/Enrolment.ini"_s));
    WriteReminderSettings(m_home.filePath(u"config"_s), 1, 7);
    Messages messages;
    ScriptedFileDialogs dialogs;
    const QString request = files.filePath(u"first.csr"_s);
    const QString issued = files.filePath(u"first.pem"_s);
    int key = -1;
    {
        TMainForm form;
        form.show();
        QVERIFY(LogInOnCertificates(form, QString::fromLatin1(kKeyLabel)));
        key = KeyPosition(form, QString::fromLatin1(kKeyLabel));
        // Without a profile, the page offers nothing new: the pair's request is saved.
        bool offered = true;
        dialogs.answers.push_back(request);
        OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
            offered = page.btnSend != nullptr;
            page.rbNew->setChecked(true);
            page.edtContainer->setText(QString::fromLatin1(kContainer));
            page.rbExchange->setChecked(true);
            page.edtCommonName->setText(u"Cmp Holder"_s);
            page.btnOK->click();
        });
        form.certPage()->AcKeyGen->trigger();
        QVERIFY(!offered);
        QVERIFY(QFileInfo::exists(request));
        if (form.certPage()->RequestForm() != nullptr) {
            form.certPage()->RequestForm()->close();
        }

        // The CA issues for that request, valid 3 days; the window sends the waiting pair by
        // CMP with the secret, and installs what comes back.
        QCOMPARE(ca.issue(request, issued, {}, 3).exitCode, 0);
        MockCmpServer server;
        QVERIFY(server.start(ca, files.path(), kSecret, issued));
        QDir().mkpath(m_home.filePath(u"config/usbkey-admin"_s));
        QFile profile(m_home.filePath(u"config/usbkey-admin/Enrolment.ini"_s));
        QVERIFY(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        profile.write("[Enrolment]\nProtocol=cmp\nCaUrl=" + server.url().toUtf8() +
                      "\nCaFingerprint=" + ca.fingerprint().toUtf8() +
                      "\nKeyType=RSA-2048\nKind=exchange\nReference=4711\nTimeout=10\n");
        profile.close();
        QTreeWidget* tree = form.certPage()->ui()->tvCert;
        tree->setCurrentItem(KindNode(tree));
        SendFromPage(u"Cmp Holder"_s, kSecret, &offered);
        form.certPage()->AcRequest->trigger();
        QVERIFY(offered);
        QVERIFY2(messages.texts.contains(ResStr(Res::K_Enrol_Offer_Chain)),
                 qPrintable(messages.texts.join(u'|')));
        QCOMPARE(ShownCertificate(key), PemToDer(issued));
        QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
        NoTraceOf(kSecret, messages.texts, m_home.path());
    }

    // The next pair, made beforehand so that the test CA can issue for it; the reminder at
    // the next login offers the renewal, which certifies that pair and retires the old one.
    const QString next = files.filePath(u"renewed.csr"_s);
    const QString renewed = files.filePath(u"renewed.pem"_s);
    MockCmpServer update;
    {
        TMainForm form;
        form.show();
        QVERIFY(LogInOnCertificates(form, QString::fromLatin1(kKeyLabel)));
        key = KeyPosition(form, QString::fromLatin1(kKeyLabel));
        QCOMPARE(
            GeneratePendingKeyPair(key, QString::fromLatin1(kContainer), kCertKindExchange, kKeyGenRsa2048),
            0);
        QString pem;
        TCertSubject subject;
        subject.CommonName = u"Cmp Holder"_s;
        QCOMPARE(CreateCertRequest(key, QString::fromLatin1(kContainer), kCertKindExchange | kKindPending,
                                   subject, pem),
                 0);
        QVERIFY(WriteBytes(next, pem.toLatin1()));
        QVERIFY2(StartKeyUpdateServer(update, ca, files.path(), issued, next, renewed),
                 update.output().constData());
    }
    QFile profile(m_home.filePath(u"config/usbkey-admin/Enrolment.ini"_s));
    QVERIFY(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    profile.write("[Enrolment]\nProtocol=cmp\nCaUrl=" + update.url().toUtf8() +
                  "\nCaFingerprint=" + ca.fingerprint().toUtf8() +
                  "\nKeyType=RSA-2048\nKind=exchange\nReference=4711\nTimeout=10\n");
    profile.close();
    messages.texts.clear();
    TMainForm form;
    form.show();
    QVERIFY(LogInOnCertificates(form, QString::fromLatin1(kKeyLabel)));
    key = KeyPosition(form, QString::fromLatin1(kKeyLabel));
    QVERIFY2(messages.texts.size() >= 2 && messages.texts.at(0).contains(ResStr(Res::K_Enrol_Renew_Ask)),
             qPrintable(messages.texts.join(u'|')));
    if (!qEnvironmentVariableIsEmpty("USBKEY_SCREENSHOT_DIR")) {
        // The question as the window asks it, for the documentation's picture.
        QMessageBox question(QMessageBox::Question, ResStr(Res::P_MSGTitle), messages.texts.at(0),
                             QMessageBox::Yes | QMessageBox::No, &form);
        question.show();
        Snapshot(question, "renewal-question.png");
    }
    QVERIFY2(messages.texts.last().startsWith(ResStr(Res::K_Enrol_Renewed)),
             qPrintable(messages.texts.join(u'|') + QString::fromUtf8(update.output())));
    QCOMPARE(ShownCertificate(key), PemToDer(renewed));
    int certificates = 0;
    for (const ListedObject& object : ListedObjects(kKeyLabel)) {
        certificates += object.heading.startsWith("Certificate Object") ? 1 : 0;
    }
    QCOMPARE(certificates, 1);
}

// A CA that keeps the request for a person: the window says so while it polls, and Cancel
// stops it with the pair left waiting.
void TestEnrolWindow::pendingRequestCancelled() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({kKeyLabel}), 0);
    ResponderScript script;
    script.pendingPolls = 100;
    ScriptedCa ca;
    QVERIFY(ca.start(m_ca, 18482, script));
    writeProfile(ca.url());
    WriteReminderSettings(m_home.filePath(u"config"_s), 0, 7);
    Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(LogInOnCertificates(form, QString::fromLatin1(kKeyLabel)));
    const int key = KeyPosition(form, QString::fromLatin1(kKeyLabel));
    // Cancel once the window shows that the CA keeps the request.
    QString pendingShown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* progress = qobject_cast<QProgressDialog*>(widget);
            if (progress != nullptr && progress->isVisible() &&
                progress->labelText() == ResStr(Res::K_Enrol_Pending)) {
                pendingShown = progress->labelText();
                // Pressed as the user presses it.
                if (auto* cancel = progress->findChild<QPushButton*>(); cancel != nullptr) {
                    cancel->click();
                }
                watch.stop();
            }
        }
    });
    watch.start(50);
    bool offered = false;
    SendFromPage(u"Pending Holder"_s, kChallenge, &offered);
    form.certPage()->AcKeyGen->trigger();
    QCOMPARE(pendingShown, ResStr(Res::K_Enrol_Pending));
    const QString said = messages.TakeLast();
    QVERIFY2(said.startsWith(ResStr(Res::K_Enrol_Cancelled)) &&
                 said.contains(ResStr(Res::K_Enrol_Left_Waiting)),
             qPrintable(said));
    QVERIFY(ca.polls() < 100);
    TZ8CertInfo info;
    QVERIFY(ReadCertInfo(key, QString::fromLatin1(kContainer), kCertKindExchange, info) != 0);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    tree->setCurrentItem(KindNode(tree));
    QVERIFY(form.certPage()->AcRequest->isEnabled());
}

QTEST_MAIN(TestEnrolWindow)
#include "tst_enrol_window_e2e.moc"
