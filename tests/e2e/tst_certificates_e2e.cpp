// The real window on the real token library and a SoftHSM2 key: what a key holder does on
// the certificate page, checked with openssl, certutil and, for the store registration, a
// TLS client authentication by an NSS program of its own.
#include "../gui/UiDrivers.h"
#include "AppPaths.h"
#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "FileDialogs.h"
#include "ForwardedToken.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ModuleChoice.h"
#include "Pkcs11Tool.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TlsClient.h"
#include "ToolRun.h"
#include "pages/CertPage.h"
#include "pages/LoginPage.h"
#include "tarnwick.h"
#include "ui_CertPage.h"

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <deque>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

// Test-only password of the PKCS#12 file.
constexpr char kPfxPassword[] = "pfx-test-1";

} // namespace

class TestCertificates : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void importExportRegisterAndDelete_data();
    void importExportRegisterAndDelete();
    void keyWrittenByAnotherTool();

private:
    QTemporaryDir m_home;
};

void TestCertificates::initTestCase() {
    for (const char* tool : {"openssl", "certutil", "tstclnt"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }
    // The certificate store is the NSS database in HOME: a private one for this test.
    qputenv("HOME", m_home.path().toLocal8Bit());
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
}

// On the key itself, and on the same key plugged into "another machine": exported there by
// `p11-kit server` and reached through p11-kit's client module, picked as the About page
// stores a pick. Every step answers the same, and the NSS program that authenticates with
// the registered certificate reaches the key through the socket too.
void TestCertificates::importExportRegisterAndDelete_data() {
    QTest::addColumn<bool>("forwarded");
    QTest::newRow("directly") << false;
    QTest::newRow("forwarded by p11-kit") << true;
}

void TestCertificates::importExportRegisterAndDelete() {
    QFETCH(bool, forwarded);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Cert Key"}), 0);
    QTemporaryDir config;
    std::unique_ptr<test::ForwardedToken> remote;
    if (forwarded) {
        remote = std::make_unique<test::ForwardedToken>(test::SoftHsm::modulePath(), "Cert Key");
        if (!remote->whyNot().isEmpty()) {
            QSKIP(qPrintable(remote->whyNot()));
        }
        AppPaths::SetUserConfigDirForTesting(config.path());
        WriteModuleChoice(
            ModuleChoice{u"p11-kit-client"_s, QFile::decodeName(test::ForwardedToken::clientModulePath())});
    }
    // The module goes while the server still answers; the pick goes with the test.
    const auto release = qScopeGuard([forwarded] {
        if (forwarded) {
            module_release();
            AppPaths::SetUserConfigDirForTesting({});
        }
    });

    QTemporaryDir files;
    const Identity ca = MakeCa("E2E Root CA");
    CertOptions options;
    options.commonName = "Alice Client";
    options.usage = Usage::Signature;
    const Identity alice = MakeEndEntity(ca, options);
    // The key-exchange certificate has a subject of its own. NSS allows one subject per
    // nickname, which it takes from the certificate's label, so the two must not share
    // one; with a shared label NSS lost one of them, depending on the order the key lists
    // them, and about half the runs found no client certificate.
    options.commonName = "Alice Exchange";
    options.usage = Usage::KeyExchange;
    const Identity exchange = MakeEndEntity(ca, options);
    const QString pfx = files.filePath(u"alice.p12"_s);
    const QString cer = files.filePath(u"exchange.cer"_s);
    QVERIFY(WriteFile(pfx.toStdString(), MakePkcs12(alice, kPfxPassword, Pkcs12Encryption::Legacy)));
    QVERIFY(WriteFile(cer.toStdString(), CertDer(exchange.cert.get())));

    test::Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    QCOMPARE(form.ModuleInUse().has_value(), forwarded);
    QTreeWidgetItem* keys = form.tv()->topLevelItem(0);
    int key = -1;
    for (int i = 0; i < keys->childCount(); ++i) {
        if (keys->child(i)->text(0) == u"Cert Key"_s) {
            key = i;
        }
    }
    QVERIFY(key >= 0);
    form.tv()->setCurrentItem(keys->child(key)->child(2));
    form.findChild<QLineEdit*>(u"edtUPIN"_s)->setText(QString::fromLatin1(test::kUserPin));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QCOMPARE(TreeLines(tree), QStringList{u"(no container)"_s});

    // A PKCS#12 file into a new container, then a certificate file into that container.
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {pfx, QString::fromLatin1(kPfxPassword), u"Alice"_s, 0, kCertKindSignature});
    });
    form.certPage()->AcInputCert->trigger();
    QCOMPARE(messages.texts, QStringList{});
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {cer, QString(), QString(), 0, kCertKindExchange});
    });
    form.certPage()->AcInputCert->trigger();
    QCOMPARE(messages.texts, QStringList{});
    QCOMPARE(TreeLines(tree),
             QStringList({u"Alice(container)"_s, u" Key-exchange certificate"_s, u"  Alice Exchange"_s,
                          u"  Public key(RSA2048)"_s, u" Signature certificate"_s, u"  Alice Client"_s,
                          u"  Public key(RSA2048)"_s, u"  Private key(RSA2048)"_s}));

    // Export the signature certificate: the same DER bytes, as openssl reads them.
    const QString exported = files.filePath(u"exported.cer"_s);
    QCOMPARE(test::ExportCertificate(form, tree->topLevelItem(0)->child(1), exported, messages),
             u"Export succeeded"_s);
    QFile file(exported);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), test::ToBytes(CertDer(alice.cert.get())));
    const test::ToolRun parsed = test::RunTool(
        u"openssl"_s, {u"x509"_s, u"-inform"_s, u"DER"_s, u"-in"_s, exported, u"-noout"_s, u"-subject"_s});
    QCOMPARE(parsed.exitCode, 0);
    QVERIFY2(parsed.output.contains("Alice Client"), parsed.output.constData());

    // Register: the automatic registration after the imports has run, and by hand again.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    form.certPage()->AcRegCert->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Operation succeeded"_s);
    const QString database = u"sql:"_s + m_home.filePath(u".pki/nssdb"_s);
    const QByteArray listed = test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(listed.contains("Alice (signature, ") && listed.contains("Alice (key exchange, "),
             listed.constData());

    // Another NSS program, with nothing but that database, authenticates with the registered
    // certificate to a TLS server that demands one; the private key stays on the key. Once
    // with the registered nickname, once leaving the choice to NSS, as browsers do.
    const QString caFile = files.filePath(u"ca.pem"_s);
    QVERIFY(WriteFile(caFile.toStdString(), CertPem(ca.cert.get())));
    const QString nickname = u"Alice (signature, "_s + ResStr(Res::PROVIDER_NAME) + u")"_s;
    const test::TlsRun tls = test::TlsClientAuthentication(files.path(), database, caFile,
                                                           {QStringList{u"-n"_s, nickname}, QStringList{}});
    QVERIFY2(tls.connected, tls.logs.constData());
    const QByteArray& serverLog = tls.serverLog;
    // Both times the server received Alice's certificate as the client's.
    QCOMPARE(serverLog.count("depth=0 CN = Alice Client"), 2);

    // Unregister removes what was registered.
    form.certPage()->AcUnRegCert->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Operation succeeded"_s);
    QVERIFY(!test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output.contains("Alice ("));

    // Delete the container: the tree is empty again, and so is the key.
    tree->setCurrentItem(tree->topLevelItem(0));
    form.certPage()->AcDel->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Are you sure you want to delete it?"_s);
    QCOMPARE(TreeLines(tree), QStringList{u"(no container)"_s});
    TZ8Info info;
    QCOMPARE(LoadContainerNames(key, info), 0);
    QCOMPARE(info.ContainerCount, 0);
}

void TestCertificates::keyWrittenByAnotherTool() {
    QVERIFY2(!QStandardPaths::findExecutable(u"pkcs11-tool"_s).isEmpty(), "pkcs11-tool (opensc) is needed");
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Tool Key"}), 0);
    // A key pair and its certificate written by pkcs11-tool alone: no container of ours.
    QTemporaryDir files;
    const Identity ca = MakeCa("Tool CA");
    CertOptions options;
    options.commonName = "Dana Tool";
    options.usage = Usage::Signature;
    const Identity dana = MakeEndEntity(ca, options);
    QVERIFY(test::WriteWithPkcs11Tool({files.path(), "Tool Key", test::kUserPin, dana.key.get(),
                                       dana.cert.get(), u"c0ffee"_s, "Dana from the tool"}));

    test::Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(test::LogInOnCertificates(form, u"Tool Key"_s));
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QCOMPARE(TreeLines(tree),
             QStringList({u"Dana from the tool(container)"_s, u" Signature certificate"_s, u"  Dana Tool"_s,
                          u"  Public key(RSA2048)"_s, u"  Private key(RSA2048)"_s}));

    // Exported, registered and deleted as a container of ours is.
    const QString exported = files.filePath(u"dana.cer"_s);
    QCOMPARE(test::ExportCertificate(form, tree->topLevelItem(0)->child(0), exported, messages),
             u"Export succeeded"_s);
    QFile file(exported);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), test::ToBytes(CertDer(dana.cert.get())));
    form.certPage()->AcRegCert->trigger();
    QCOMPARE(messages.TakeLast(), u"Operation succeeded"_s);
    const QString database = u"sql:"_s + m_home.filePath(u".pki/nssdb"_s);
    const QByteArray listed = test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(listed.contains("Dana from the tool (signature, "), listed.constData());
    tree->setCurrentItem(tree->topLevelItem(0));
    form.certPage()->AcDel->trigger();
    QCOMPARE(TreeLines(tree), QStringList{u"(no container)"_s});
}

QTEST_MAIN(TestCertificates)
#include "tst_certificates_e2e.moc"
