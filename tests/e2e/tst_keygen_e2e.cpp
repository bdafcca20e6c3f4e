// Keys born on the key, through the real window, the real token library and SoftHSM2: a
// key pair generated on the key, its request signed there, issued by a real `openssl ca`,
// installed, registered and used by NSS for a TLS client authentication; and the expiry
// reminder at login. With USBKEY_SCREENSHOT_DIR set, the key-pair page, the request and the
// tree with an expired certificate are saved there as the README's pictures.
#include "../gui/UiDrivers.h"
#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "KeyGenDrivers.h"
#include "KeyGenForm.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "Pkcs11Tool.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "TlsClient.h"
#include "ToolRun.h"
#include "pages/CertPage.h"
#include "pages/LoginPage.h"
#include "tarnwick.h"
#include "ui_CertPage.h"

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

void LogIn(TMainForm& form, int key) {
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    form.findChild<QLineEdit*>(u"edtUPIN"_s)->setText(QString::fromLatin1(test::kUserPin));
    form.loginPage()->AcLoginExecute();
}

// Messages that answer No to every question.
class Refusing : public test::Messages {
public:
    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        texts << request.text;
        return request.buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    }
};

// The private keys' "Access:" lines as pkcs11-tool lists them.
QList<QByteArray> PrivateKeyAccess(const QByteArray& tokenLabel) {
    QByteArray output;
    if (test::RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(test::SoftHsm::modulePath()),
                             u"--token-label"_s, QString::fromUtf8(tokenLabel), u"--login"_s,
                             u"--list-objects"_s, u"--type"_s, u"privkey"_s},
                            test::kUserPin, &output) != 0) {
        return {};
    }
    QList<QByteArray> access;
    for (const QByteArray& line : output.split('\n')) {
        if (line.trimmed().startsWith("Access:")) {
            access << line.trimmed();
        }
    }
    return access;
}

UtcTime Day(const QDate& date) {
    return {date.year(), date.month(), date.day()};
}

} // namespace

class TestKeyGen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void generateRequestIssueInstallAndAuthenticate();
    void expiryReminder_data();
    void expiryReminder();

private:
    QTemporaryDir m_home;
};

void TestKeyGen::initTestCase() {
    for (const char* tool : {"openssl", "certutil", "tstclnt", "pkcs11-tool"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", m_home.filePath(u"config"_s).toLocal8Bit());
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
}

void TestKeyGen::generateRequestIssueInstallAndAuthenticate() {
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Gen Key"}), 0);
    QTemporaryDir files;
    const QString rsaRequest = files.filePath(u"alice-rsa.csr"_s);
    const QString ecRequest = files.filePath(u"alice-ec.csr"_s);

    test::Messages messages;
    ScriptedFileDialogs dialogs;
    TMainForm form;
    form.show();
    const int key = test::KeyPosition(form, u"Gen Key"_s);
    QVERIFY(key >= 0);
    LogIn(form, key);
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;

    // An RSA pair for signing in a new container, with a subject beyond ASCII; the page
    // offers what SoftHSM2's mechanism list allows.
    const QString commonName = u"Alice Zhāng 张"_s;
    QStringList offered;
    dialogs.answers.push_back(rsaRequest);
    test::OnKeyGenPage(
        {u"Alice"_s, kCertKindSignature, u"RSA 2048"_s, commonName, u"Example Org"_s, u"alice@example.org"_s},
        &offered, "keygen-page.png");
    form.certPage()->AcKeyGen->trigger();
    QCOMPARE(messages.texts, QStringList{});
    QCOMPARE(offered, QStringList({u"RSA 2048"_s, u"RSA 3072"_s, u"EC P-256"_s, u"EC P-384"_s}));
    TRequestForm* shown = form.certPage()->RequestForm();
    QVERIFY(shown != nullptr && shown->isVisible());
    QCOMPARE(shown->memRequest->toPlainText().toLatin1(), test::ReadFile(rsaRequest));
    QVERIFY(test::ReadFile(rsaRequest).startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
    test::Snapshot(*shown, "keygen-request.png");
    shown->close();

    // An EC pair for key exchange beside it.
    dialogs.answers.push_back(ecRequest);
    test::OnKeyGenPage({QString(), kCertKindExchange, u"EC P-256"_s, u"Alice EC"_s, QString(), QString()});
    form.certPage()->AcKeyGen->trigger();
    QCOMPARE(messages.texts, QStringList{});
    QCOMPARE(TreeLines(tree),
             QStringList({u"Alice(container)"_s, u" Key-exchange key pair (no certificate)"_s,
                          u"  Public key(EC P-256)"_s, u"  Private key(EC P-256)"_s,
                          u" Signature key pair (no certificate)"_s, u"  Public key(RSA2048)"_s,
                          u"  Private key(RSA2048)"_s}));

    // The request is offered under the container's and the kind's name.
    QCOMPARE(dialogs.requests.at(0).suggestedName, u"Alice-signature.csr"_s);
    QCOMPARE(dialogs.requests.at(1).suggestedName, u"Alice-exchange.csr"_s);

    // The EC pair's request made again from its node, for another subject: signed on the key
    // by the same pair, and nothing else on the key changes.
    {
        const QByteArray objects = test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin);
        const QString again = files.filePath(u"alice-ec-again.csr"_s);
        tree->setCurrentItem(tree->topLevelItem(0)->child(0));
        QVERIFY(form.certPage()->AcRequest->isEnabled());
        dialogs.answers.push_back(again);
        OnModalDialog<TKeyGenForm>([](TKeyGenForm& page) {
            page.edtCommonName->setText(u"Alice EC again"_s);
            page.btnOK->click();
        });
        form.certPage()->AcRequest->trigger();
        QCOMPARE(messages.texts, QStringList{});
        QCOMPARE(dialogs.requests.back().suggestedName, u"Alice-exchange.csr"_s);
        form.certPage()->RequestForm()->close();
        const auto publicKey = [](const QString& request) {
            return test::RunTool(u"openssl"_s, {u"req"_s, u"-in"_s, request, u"-noout"_s, u"-pubkey"_s})
                .output;
        };
        const test::ToolRun verified = test::RunTool(
            u"openssl"_s, {u"req"_s, u"-in"_s, again, u"-noout"_s, u"-verify"_s, u"-subject"_s});
        QVERIFY2(verified.exitCode == 0 && verified.output.contains("verify OK") &&
                     verified.output.contains("CN = Alice EC again"),
                 verified.output.constData());
        QVERIFY(publicKey(again).startsWith("-----BEGIN PUBLIC KEY-----"));
        QCOMPARE(publicKey(again), publicKey(ecRequest));
        QCOMPARE(test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin), objects);
    }

    // Another program sees the private keys as sensitive and never extractable.
    const QList<QByteArray> access = PrivateKeyAccess("Gen Key");
    QCOMPARE(access.size(), 2);
    for (const QByteArray& line : access) {
        QList<QByteArray> flags = line.mid(line.indexOf(':') + 1).split(',');
        for (QByteArray& flag : flags) {
            flag = flag.trimmed();
        }
        QVERIFY2(flags.contains("sensitive") && flags.contains("never extractable") &&
                     !flags.contains("extractable"),
                 line.constData());
    }

    // openssl accepts both requests as signed by their keys, with the subject typed and the
    // key usage of the kind.
    for (const QString& request : {rsaRequest, ecRequest}) {
        const test::ToolRun verified =
            test::RunTool(u"openssl"_s, {u"req"_s, u"-in"_s, request, u"-noout"_s, u"-verify"_s});
        QVERIFY2(verified.exitCode == 0 && verified.output.contains("verify OK"),
                 verified.output.constData());
    }
    const test::ToolRun text = test::RunTool(
        u"openssl"_s, {u"req"_s, u"-in"_s, rsaRequest, u"-noout"_s, u"-text"_s, u"-nameopt"_s, u"utf8"_s});
    QVERIFY2(text.output.contains((u"CN="_s + commonName).toUtf8()) &&
                 text.output.contains("O=Example Org") &&
                 text.output.contains("emailAddress=alice@example.org") &&
                 text.output.contains("Digital Signature, Non Repudiation"),
             text.output.constData());
    QVERIFY2(test::RunTool(u"openssl"_s, {u"req"_s, u"-in"_s, ecRequest, u"-noout"_s, u"-text"_s})
                 .output.contains("Digital Signature, Key Agreement"),
             "key usage of the key-exchange request");

    // A real CA issues both; the EC answer comes back as a PKCS#7 bundle with the CA's
    // certificate.
    const QString config = test::MakeOpensslCa(files.filePath(u"ca"_s));
    const QString caFile = files.filePath(u"ca/ca.pem"_s);
    const QString rsaCert = files.filePath(u"alice-rsa.pem"_s);
    const QString ecCert = files.filePath(u"alice-ec.pem"_s);
    const QString ecBundle = files.filePath(u"alice-ec.p7b"_s);
    for (const auto& [request, cert] : {std::pair{rsaRequest, rsaCert}, std::pair{ecRequest, ecCert}}) {
        const test::ToolRun issued = test::IssueWithCa(config, request, cert);
        QVERIFY2(issued.exitCode == 0, issued.output.constData());
    }
    const test::ToolRun bundled =
        test::RunTool(u"openssl"_s, {u"crl2pkcs7"_s, u"-nocrl"_s, u"-certfile"_s, caFile, u"-certfile"_s,
                                     ecCert, u"-outform"_s, u"DER"_s, u"-out"_s, ecBundle});
    QVERIFY2(bundled.exitCode == 0, bundled.output.constData());

    // A certificate of another key is refused, and nothing on the key changes.
    CertOptions mallory;
    mallory.commonName = "Mallory";
    const Identity other = MakeEndEntity(MakeCa("Other CA"), mallory);
    const QString otherCert = files.filePath(u"other.pem"_s);
    QVERIFY(WriteFile(otherCert.toStdString(), CertPem(other.cert.get())));
    const QByteArray before = test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin);
    dialogs.answers.push_back(otherCert);
    form.certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.TakeLast(),
             u"This certificate matches no key pair on the USBKey; nothing was written"_s);
    QCOMPARE(test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin), before);

    // The answers go to the pairs they belong to, whatever container is selected.
    dialogs.answers.push_back(rsaCert);
    form.certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.TakeLast(),
             u"The certificate was installed in the container \"Alice\" (Signature certificate)"_s);
    dialogs.answers.push_back(ecBundle);
    form.certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.TakeLast(),
             u"The certificate was installed in the container \"Alice\" (Key-exchange certificate)"_s);
    QCOMPARE(
        TreeLines(tree),
        QStringList({u"Alice(container)"_s, u" Key-exchange certificate"_s, u"  Alice EC"_s,
                     u"  Public key(EC P-256)"_s, u"  Private key(EC P-256)"_s, u" Signature certificate"_s,
                     u"  "_s + commonName, u"  Public key(RSA2048)"_s, u"  Private key(RSA2048)"_s}));
    QVERIFY(tree->topLevelItem(0)->child(1)->child(0)->text(1).startsWith(u"valid until "_s));

    // With both kinds of the selected container held, the page opens on a new container:
    // Generate pressed at once asks for its name and touches nothing on the key.
    {
        const QByteArray held = test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin);
        tree->setCurrentItem(tree->topLevelItem(0));
        bool stayed = false;
        OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
            QVERIFY(page.rbNew->isChecked());
            page.edtCommonName->setText(u"At once"_s);
            page.btnOK->click();
            stayed = page.isVisible();
        });
        form.certPage()->AcKeyGen->trigger();
        QVERIFY(stayed);
        QCOMPARE(messages.TakeLast(), ResStr(Res::K_Cont_NullName));
        QCOMPARE(test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin), held);
    }

    // A kind that holds a certificate is replaced only after a question answered Yes.
    {
        const QByteArray held = test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin);
        Refusing refusing;
        test::OnKeyGenPage({QString(), kCertKindSignature, u"RSA 2048"_s, u"Bob"_s, QString(), QString()});
        form.certPage()->AcKeyGen->trigger();
        QCOMPARE(
            refusing.texts,
            QStringList{u"This kind already holds a certificate or a key pair in that container. Replace it? "
                        u"Its certificate and keys are deleted."_s});
        dialogs.answers.push_back(rsaCert);
        form.certPage()->AcInstallCert->trigger();
        QCOMPARE(refusing.TakeLast(),
                 u"That container already holds a certificate of this kind. Replace it?"_s);
        QCOMPARE(test::ListObjectsWithPkcs11Tool("Gen Key", test::kUserPin), held);
    }
    QCOMPARE(TreeLines(tree).at(6), u"  "_s + commonName);

    // Registered as an import is; NSS authenticates with both certificates, their private
    // keys staying on the key.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    const QString database = u"sql:"_s + m_home.filePath(u".pki/nssdb"_s);
    const QByteArray listed = test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(listed.contains("Alice (signature, ") && listed.contains("Alice (key exchange, "),
             listed.constData());
    const QString provider = ResStr(Res::PROVIDER_NAME);
    const test::TlsRun tls =
        test::TlsClientAuthentication(files.path(), database, caFile,
                                      {QStringList{u"-n"_s, u"Alice (signature, "_s + provider + u")"_s},
                                       QStringList{u"-n"_s, u"Alice (key exchange, "_s + provider + u")"_s}});
    QVERIFY2(tls.connected, tls.logs.constData());
    QCOMPARE(tls.serverLog.count("depth=0 O = Example Org"), 1);
    QCOMPARE(tls.serverLog.count("depth=0 CN = Alice EC"), 1);
}

void TestKeyGen::expiryReminder_data() {
    QTest::addColumn<int>("certDayMode");
    QTest::addColumn<int>("certDay");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("on, 30 days") << 1 << 30 << QStringList{u"Expired"_s, u"Soon"_s};
    QTest::newRow("off") << 0 << 30 << QStringList{};
    QTest::newRow("on, 120 days") << 1 << 120 << QStringList{u"Expired"_s, u"Soon"_s, u"Later"_s};
}

void TestKeyGen::expiryReminder() {
    QFETCH(int, certDayMode);
    QFETCH(int, certDay);
    QFETCH(QStringList, listed);
    test::WriteReminderSettings(m_home.filePath(u"config"_s), certDayMode, certDay);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Expiry Key"}), 0);
    QTemporaryDir files;

    test::Messages messages;
    TMainForm form;
    form.show();
    const int key = test::KeyPosition(form, u"Expiry Key"_s);
    QVERIFY(key >= 0);
    // Certificates go onto a key only with the holder's login.
    int32_t tries = 0;
    QCOMPARE(token_login(key, test::kUserPin, &tries), 0);
    // Certificates that expired yesterday, expire in 3 days and in 100 days.
    const Identity ca = MakeCa("Expiry CA");
    const QDate today = QDateTime::currentDateTimeUtc().date();
    const std::vector<std::pair<QString, int>> certs = {
        {u"Expired"_s, -1}, {u"Soon"_s, 3}, {u"Later"_s, 100}};
    for (const auto& [name, days] : certs) {
        CertOptions options;
        options.commonName = name.toStdString();
        options.notBefore = Day(today.addDays(-400));
        options.notAfter = Day(today.addDays(days));
        const Identity identity = MakeEndEntity(ca, options);
        const QString path = files.filePath(name + u".cer"_s);
        QVERIFY(WriteFile(path.toStdString(), CertDer(identity.cert.get())));
        QCOMPARE(CreateContainer(key, name), 0);
        QCOMPARE(ImportX509Cert(key, name, kCertKindSignature, path), 0);
    }

    const QString notice = ResStr(Res::K_Expiry_Notice);
    const auto reminders = [&] {
        QStringList shown;
        for (const QString& text : messages.texts) {
            if (text.startsWith(notice)) {
                shown << text;
            }
        }
        return shown;
    };
    const auto containersIn = [&](const QString& reminder) {
        QStringList names;
        for (const QString& line : reminder.split(u'\n').mid(1)) {
            names << line.section(u" ("_s, 0, 0);
        }
        return names;
    };
    for (int login = 0; login < 2; ++login) {
        messages.texts.clear();
        LogIn(form, key);
        QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
        // The tree is rebuilt without a second reminder.
        form.certPage()->AcrefreshExecute();
        const QStringList shown = reminders();
        if (listed.isEmpty()) {
            QCOMPARE(shown, QStringList{});
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(containersIn(shown.first()), listed);
        }
        form.loginPage()->Aclogout->trigger();
    }

    // The tree marks the expired certificate, and shows every certificate's validity.
    LogIn(form, key);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QTreeWidgetItem* expired = tree->topLevelItem(0)->child(0)->child(0);
    QCOMPARE(expired->text(0), u"Expired"_s);
    QVERIFY(expired->text(1).startsWith(u"expired "_s));
    QCOMPARE(expired->foreground(0).color(), QColor(Qt::red));
    QVERIFY(tree->topLevelItem(1)->child(0)->child(0)->text(1).startsWith(u"valid until "_s));
    if (QLatin1String(QTest::currentDataTag()) == QLatin1String("off")) {
        // The container selected, so the marked line shows in its own colours.
        tree->setCurrentItem(tree->topLevelItem(0));
        test::Snapshot(form, "expired-tree.png");
    }
}

QTEST_MAIN(TestKeyGen)
#include "tst_keygen_e2e.moc"
