// The real window on keys of real PKCS#11 modules other than the default one: openCryptoki's
// software token and tpm2-pkcs11 on a TPM simulator (SoftHSM2 too), each brought up by the
// test with a key the library initialised. On it, pkcs11-tool generates a key pair and
// writes a certificate for it, as other software makes a key. The user picks the module,
// starts the window, sees the tries the key enforces, logs in and finds the certificate.
// Then the window's own key pair on each: made on the key, its request issued by a real
// `openssl ca`, installed, registered, and used by NSS for a TLS client authentication.
#include "AppPaths.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "IMfrm.h"
#include "KeyGenDrivers.h"
#include "Mainfrm.h"
#include "ModuleChoice.h"
#include "Pkcs11Tool.h"
#include "RealModules.h"
#include "ResStrs.h"
#include "TestFiles.h"
#include "TlsClient.h"
#include "pages/CertPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "ui_CertPage.h"
#include "ui_KeyInfoPage.h"

#include <QLineEdit>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace usbkey;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kPairId[] = "4d31";
constexpr char kWrongPin[] = "00000000";

} // namespace

class TestRealModulesWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void keyOfAnotherProgram_data();
    void keyOfAnotherProgram();
    void keyPairRequestInstallAndAuthenticate_data();
    void keyPairRequestInstallAndAuthenticate();

private:
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_config;
};

void TestRealModulesWindow::initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable(u"pkcs11-tool"_s).isEmpty(), "pkcs11-tool (opensc) is needed");
    // Nothing the window keeps for the user (settings, the NSS database) reaches the
    // account that runs the tests.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
}

void TestRealModulesWindow::cleanup() {
    AppPaths::SetUserConfigDirForTesting({});
    m_config.reset();
}

// The tries each module's key enforces: SoftHSM2 never blocks a PIN, and the window shows
// the library's own count; openCryptoki's token and the TPM block the PIN after 3. A wrong
// PIN that another program gave the key first is seen where the key's flags say so (both
// software tokens set CKF_USER_PIN_COUNT_LOW); the TPM counts it without a flag, so there
// the window shows one try more than the TPM has left.
void TestRealModulesWindow::keyOfAnotherProgram_data() {
    QTest::addColumn<QByteArray>("moduleName");
    QTest::addColumn<int>("maxTries");
    QTest::addColumn<bool>("othersWrongPin");
    QTest::addColumn<int>("shownLeft"); // before our wrong PIN
    struct Row {
        const char* module;
        int maxTries;
        int shownAfterOthersWrongPin;
    };
    for (const Row& row : {Row{"softhsm2", 10, 9}, Row{"opencryptoki", 3, 2}, Row{"tpm2-pkcs11", 3, 3}}) {
        QTest::newRow(row.module) << QByteArray(row.module) << row.maxTries << false << row.maxTries;
        QTest::addRow("%s, another program's wrong PIN first", row.module)
            << QByteArray(row.module) << row.maxTries << true << row.shownAfterOthersWrongPin;
    }
}

void TestRealModulesWindow::keyOfAnotherProgram() {
    QFETCH(QByteArray, moduleName);
    QFETCH(int, maxTries);
    QFETCH(bool, othersWrongPin);
    QFETCH(int, shownLeft);
    // Declared before the window, so that the window is gone before the module's daemons
    // stop, whatever check fails.
    USBKEY_MODULE_KEY_OR_SKIP(setup, moduleName)

    const democerts::Identity ca = democerts::MakeCa("Module CA", 2048);
    const QByteArray certDer = test::GenerateToolPairWithCertificate(
        {setup.module->modulePath(), test::kModuleKeyLabel, test::kModuleKeyUserPin, setup.files.path(),
         u"rsa:2048"_s, QString::fromLatin1(kPairId), "Tool pair", "Tool holder", ca.key.get(),
         ca.cert.get()});
    QVERIFY(!certDer.isEmpty());
    if (othersWrongPin) {
        QVERIFY(test::RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(setup.module->modulePath()),
                                     u"--token-label"_s, QString::fromLatin1(test::kModuleKeyLabel),
                                     u"--login"_s, u"--list-objects"_s},
                                    kWrongPin) != 0);
    }

    // The user's pick of the module, as the About page stores it.
    m_config = std::make_unique<QTemporaryDir>();
    AppPaths::SetUserConfigDirForTesting(m_config->path());
    const ModuleChoice choice{QString::fromLatin1(moduleName),
                              QString::fromLocal8Bit(setup.module->modulePath())};
    WriteModuleChoice(choice);

    test::Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    QCOMPARE(form.ModuleInUse().value_or(ModuleChoice{}).path, choice.path);
    const int key = test::KeyPosition(form, QString::fromLatin1(test::kModuleKeyLabel));
    QVERIFY2(key >= 0, qPrintable(TreeLines(form.tv()).join(u'\n')));
    QCOMPARE(test::ShownTries(form, key),
             (QStringList{QString::number(maxTries), QString::number(shownLeft)}));

    // A wrong PIN: one try fewer, in the refusal and on the key's page.
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    QCOMPARE(form.CurrentPage(), TMainForm::PageLogin);
    auto* pin = form.findChild<QLineEdit*>(u"edtUPIN"_s);
    pin->setText(QString::fromLatin1(kWrongPin));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(messages.TakeLast(), u"Wrong PIN\rYou have %1 tries left"_s.arg(shownLeft - 1));
    QCOMPARE(test::ShownTries(form, key),
             (QStringList{QString::number(maxTries), QString::number(shownLeft - 1)}));

    // The right PIN: the certificate page lists the pair under its label, the certificate by
    // its subject, with both halves of the key.
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    pin->setText(QString::fromLatin1(test::kModuleKeyUserPin));
    form.loginPage()->AcLoginExecute();
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    QCOMPARE(form.Keys().KeyLoginState[key], 2);
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QCOMPARE(TreeLines(tree),
             QStringList({u"Tool pair(container)"_s, u" Key-exchange certificate"_s, u"  Tool holder"_s,
                          u"  Public key(RSA2048)"_s, u"  Private key(RSA2048)"_s}));

    // Exported: the bytes the key holds, as pkcs11-tool reads them back.
    const QString exported = setup.files.filePath(u"exported.cer"_s);
    QCOMPARE(test::ExportCertificate(form, tree->topLevelItem(0)->child(0), exported, messages),
             u"Export succeeded"_s);
    const QByteArray onKey =
        test::ReadWithPkcs11Tool(setup.module->modulePath(), test::kModuleKeyLabel, test::kModuleKeyUserPin,
                                 "cert", QString::fromLatin1(kPairId), setup.files.filePath(u"on-key.cer"_s));
    QCOMPARE(onKey, certDer);
    QCOMPARE(test::ReadFile(exported), onKey);

    // The login gave the key all its tries back, as the window shows them. A TPM keeps its
    // count of wrong PINs past a right one (only time lowers it), which no token flag shows:
    // there the window shows more tries than the TPM has left.
    QCOMPARE(test::ShownTries(form, key),
             (QStringList{QString::number(maxTries), QString::number(maxTries)}));
}

void TestRealModulesWindow::keyPairRequestInstallAndAuthenticate_data() {
    QTest::addColumn<QByteArray>("moduleName");
    QTest::addColumn<QString>("keyType");
    QTest::addColumn<QStringList>("tlsVersions"); // tstclnt's, where not its default
    QTest::newRow("softhsm2 RSA 2048") << QByteArray("softhsm2") << u"RSA 2048"_s << QStringList();
    QTest::newRow("softhsm2 EC P-256") << QByteArray("softhsm2") << u"EC P-256"_s << QStringList();
    // openCryptoki's software token generates no EC key.
    QTest::newRow("opencryptoki RSA 2048") << QByteArray("opencryptoki") << u"RSA 2048"_s << QStringList();
    // NSS offers no TPM RSA key for the RSA-PSS signature TLS 1.3 wants ("Failed to load a
    // suitable client certificate"); TLS 1.2 signs with PKCS#1 v1.5.
    QTest::newRow("tpm2-pkcs11 RSA 2048")
        << QByteArray("tpm2-pkcs11") << u"RSA 2048"_s << QStringList{u"-V"_s, u"tls1.2:tls1.2"_s};
    QTest::newRow("tpm2-pkcs11 EC P-256") << QByteArray("tpm2-pkcs11") << u"EC P-256"_s << QStringList();
}

void TestRealModulesWindow::keyPairRequestInstallAndAuthenticate() {
    QFETCH(QByteArray, moduleName);
    QFETCH(QString, keyType);
    QFETCH(QStringList, tlsVersions);
    USBKEY_MODULE_KEY_OR_SKIP(setup, moduleName)
    // The NSS database the registration writes is this row's alone.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    m_config = std::make_unique<QTemporaryDir>();
    AppPaths::SetUserConfigDirForTesting(m_config->path());
    WriteModuleChoice(
        ModuleChoice{QString::fromLatin1(moduleName), QString::fromLocal8Bit(setup.module->modulePath())});

    test::Messages messages;
    ScriptedFileDialogs dialogs;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    const int key = test::KeyPosition(form, QString::fromLatin1(test::kModuleKeyLabel));
    QVERIFY2(key >= 0, qPrintable(TreeLines(form.tv()).join(u'\n')));
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    form.findChild<QLineEdit*>(u"edtUPIN"_s)->setText(QString::fromLatin1(test::kModuleKeyUserPin));
    form.loginPage()->AcLoginExecute();
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);

    const QString request = setup.files.filePath(u"matrix.csr"_s);
    dialogs.answers.push_back(request);
    test::OnKeyGenPage({u"Matrix"_s, kCertKindExchange, keyType, u"Matrix holder"_s, QString(), QString()});
    form.certPage()->AcKeyGen->trigger();
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    if (TRequestForm* shown = form.certPage()->RequestForm(); shown != nullptr) {
        shown->close();
    }
    QVERIFY(test::ReadFile(request).startsWith("-----BEGIN CERTIFICATE REQUEST-----"));

    const QString config = test::MakeOpensslCa(setup.files.filePath(u"ca"_s));
    const QString certificate = setup.files.filePath(u"matrix.pem"_s);
    const test::ToolRun issued = test::IssueWithCa(config, request, certificate);
    QVERIFY2(issued.exitCode == 0, issued.output.constData());
    dialogs.answers.push_back(certificate);
    form.certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.TakeLast(),
             u"The certificate was installed in the container \"Matrix\" (Key-exchange certificate)"_s);
    const QString shortType = QString(keyType).remove(u' ').replace(u"ECP-"_s, u"EC P-"_s);
    QCOMPARE(
        TreeLines(form.certPage()->ui()->tvCert),
        QStringList({u"Matrix(container)"_s, u" Key-exchange certificate"_s, u"  Matrix holder"_s,
                     u"  Public key("_s + shortType + u")"_s, u"  Private key("_s + shortType + u")"_s}));

    // Registered as an import is; NSS authenticates with the certificate, its private key
    // staying on the key.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    const QString database = u"sql:"_s + home.filePath(u".pki/nssdb"_s);
    const QString nickname = u"Matrix (key exchange, "_s + ResStr(Res::PROVIDER_NAME) + u")"_s;
    const test::TlsRun tls = test::TlsClientAuthentication(
        setup.files.path(), database, setup.files.filePath(u"ca/ca.pem"_s),
        {QStringList{u"-n"_s, nickname} + tlsVersions}, test::kModuleKeyUserPin);
    QVERIFY2(tls.connected, tls.logs.constData());
    QCOMPARE(tls.serverLog.count("depth=0 CN = Matrix holder"), 1);

    // A TPM makes its keys itself: an imported private key is refused, and the notice says
    // what to do instead.
    if (moduleName == "tpm2-pkcs11") {
        const QString pfx = setup.files.filePath(u"holder.p12"_s);
        democerts::CertOptions options;
        options.commonName = "Imported holder";
        const democerts::Identity ca = democerts::MakeCa("Import CA", 2048);
        QVERIFY(democerts::WriteFile(pfx.toStdString(),
                                     democerts::MakePkcs12(democerts::MakeEndEntity(ca, options), "p12")));
        OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {pfx, u"p12"_s, u"Imported"_s}); });
        form.certPage()->AcInputCert->trigger();
        QCOMPARE(
            messages.TakeLast(),
            u"Importing the certificate failed\rThis USBKey takes no imported private key, only keys it "
            u"makes itself: make a key pair on it and install its certificate Error code  = 0x0A000064"_s);
    }
}

QTEST_MAIN(TestRealModulesWindow)
#include "tst_real_modules_e2e.moc"
