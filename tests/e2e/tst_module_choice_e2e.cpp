// Picking the PKCS#11 module in the window, on the real library: SoftHSM2 keys, OpenSC's
// module (with no readers it lists no keys), and the test fault module, which fails to
// start without a module to pass its calls on to. They are registered with p11-kit by
// ".module" files in the test's configuration folder.
#include "AboutPage.h"
#include "AppPaths.h"
#include "E2eSupport.h"
#include "ForwardedToken.h"
#include "ModuleChoice.h"
#include "Pkcs11Modules.h"
#include "ProgramStart.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "SysInfoPage.h"
#include "tarnwick.h"
#include "ui_AboutPage.h"
#include "ui_SysInfoPage.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;
using usbkey::test::KeyPosition;
using usbkey::test::Messages;

namespace {

// The role of the selector's items that holds the registration's name.
constexpr int kNameRole = Qt::UserRole + 1;

const QString kOpenSc = QStringLiteral(USBKEY_P11_MODULE_DIR "/opensc-pkcs11.so");

// With USBKEY_SCREENSHOT_DIR set, the window is saved there as the README's picture.
void Snapshot(TMainForm& form, const char* name) {
    const QString dir = qEnvironmentVariable("USBKEY_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QVERIFY(form.grab().save(dir + u'/' + QLatin1String(name)));
    }
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Every file under a folder, by its path inside it.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(folder).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

QStringList KeyNodes(TMainForm& form) {
    QStringList names;
    QTreeWidgetItem* root = form.tv()->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i) {
        names << root->child(i)->text(0);
    }
    return names;
}

// The user opens the About page, picks the module of that name and presses Apply; the
// window is saved under `snapshot`, when given, just before.
void Pick(TMainForm& form, const QString& name, const char* snapshot = nullptr) {
    form.tv()->setCurrentItem(form.tv()->topLevelItem(2));
    QComboBox* modules = form.aboutPage()->ui()->cbPKCS11Module;
    const int index = name.isEmpty() ? 0 : modules->findData(name, kNameRole);
    QVERIFY2(index >= 0, qPrintable(name));
    modules->setCurrentIndex(index);
    if (snapshot != nullptr) {
        Snapshot(form, snapshot);
    }
    form.aboutPage()->ui()->btnApplyModule->click();
}

QString InfoRow(TMainForm& form, int row) {
    form.tv()->setCurrentItem(form.tv()->topLevelItem(1));
    QTableWidgetItem* item = form.sysInfoPage()->ui()->LVSystemInfo->item(row, 1);
    return item != nullptr ? item->text() : QString();
}

} // namespace

class TestModuleChoiceEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void pickedModuleSwitchesTheKeysAndSurvivesARestart();
    void moduleThatFails_data();
    void moduleThatFails();
    void forwardedKeyPickedByItsRegistration();

private:
    std::unique_ptr<test::SoftHsm> m_hsm;
    std::unique_ptr<QTemporaryDir> m_exeDir;
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<QTemporaryDir> m_systemModules;
};

void TestModuleChoiceEndToEnd::init() {
    m_hsm = std::make_unique<test::SoftHsm>();
    QVERIFY(m_hsm->isValid());
    QCOMPARE(m_hsm->load(), 0);
    QCOMPARE(m_hsm->addKeys({"Demo Key 1"}), 0);
    m_exeDir = std::make_unique<QTemporaryDir>();
    m_config = std::make_unique<QTemporaryDir>();
    m_systemModules = std::make_unique<QTemporaryDir>();
    QVERIFY(test::CopyLanguageFiles(m_exeDir->path()));
    AppPaths::SetExeDirForTesting(m_exeDir->path());
    AppPaths::SetUserConfigDirForTesting(m_config->path());
    SetUnprivilegedForTesting(true);
    // The system registers SoftHSM2; the user registers it once more, OpenSC (by its bare
    // name, found in p11-kit's folder), the fault module, and a module whose file is gone.
    SetSystemModuleFoldersForTesting({m_systemModules->path()});
    QVERIFY(WriteFile(m_systemModules->filePath(QStringLiteral("softhsm2.module")),
                      "# SoftHSM2\nmodule: " + test::SoftHsm::modulePath() + "\n"));
    const QString user = m_config->filePath(QStringLiteral("pkcs11/modules/"));
    QVERIFY(WriteFile(user + QStringLiteral("opensc.module"), "module: opensc-pkcs11.so\n"));
    QVERIFY(WriteFile(user + QStringLiteral("another-softhsm.module"),
                      "module: " + test::SoftHsm::modulePath() + "\n"));
    QVERIFY(WriteFile(user + QStringLiteral("fault.module"), "module: " TARNWICK_FAULT_MODULE "\n"));
    QVERIFY(WriteFile(user + QStringLiteral("gone.module"), "module: /nonexistent/gone-pkcs11.so\n"));
    QVERIFY(WriteFile(user + QStringLiteral("other-program.module"),
                      "module: opensc-pkcs11.so\nenable-in: firefox\n"));
}

void TestModuleChoiceEndToEnd::cleanup() {
    AppPaths::SetExeDirForTesting({});
    AppPaths::SetUserConfigDirForTesting({});
    SetSystemModuleFoldersForTesting({});
    SetUnprivilegedForTesting(false);
    m_hsm.reset();
}

void TestModuleChoiceEndToEnd::pickedModuleSwitchesTheKeysAndSurvivesARestart() {
    if (!QFileInfo::exists(kOpenSc)) {
        QSKIP("OpenSC's PKCS#11 module is not installed");
    }
    Messages messages;
    const QStringList exeFiles = FilesUnder(m_exeDir->path());
    auto form = test::StartProgram();
    QVERIFY(form->TokenLibReady);
    QVERIFY2(KeyNodes(*form).contains(QStringLiteral("Demo Key 1")), qPrintable(KeyNodes(*form).join(u',')));
    QVERIFY(!form->ModuleInUse());
    // The module in use, named by the file the language files name (two registrations share
    // it, and neither was picked), and as it describes itself.
    const QString softHsm = QFileInfo(QString::fromUtf8(test::SoftHsm::modulePath())).canonicalFilePath();
    QCOMPARE(InfoRow(*form, 5), QStringLiteral("libsofthsm2.so (%1)").arg(softHsm));
    QVERIFY2(InfoRow(*form, 6).startsWith(QStringLiteral("SoftHSM, Implementation of PKCS11 2.")),
             qPrintable(InfoRow(*form, 6)));

    // The modules offered: the language files' first, then the registered ones whose files
    // exist and that are meant for this program.
    form->tv()->setCurrentItem(form->tv()->topLevelItem(2));
    QComboBox* modules = form->aboutPage()->ui()->cbPKCS11Module;
    QStringList offered;
    for (int i = 0; i < modules->count(); ++i) {
        offered << modules->itemText(i);
    }
    QCOMPARE(offered, (QStringList{QStringLiteral("Module named by the language files (libsofthsm2.so)"),
                                   QStringLiteral("another-softhsm"), QStringLiteral("fault"),
                                   QStringLiteral("opensc"), QStringLiteral("softhsm2")}));
    QCOMPARE(modules->currentIndex(), 0);

    // OpenSC without readers: the key list shows that no key is found.
    Pick(*form, QStringLiteral("opensc"), "module-choice.png");
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    QCOMPARE(KeyNodes(*form), QStringList{ResStr(Res::K_GetKeyInfo_Error)});
    QCOMPARE(form->CurrentPage(), TMainForm::PageKeyInfo);
    QVERIFY(InfoRow(*form, 5).startsWith(QStringLiteral("opensc (")));
    QVERIFY2(InfoRow(*form, 6).startsWith(QStringLiteral("OpenSC Project, ")), qPrintable(InfoRow(*form, 6)));
    form->tv()->setCurrentItem(form->tv()->topLevelItem(2));
    QCOMPARE(modules->currentText(), QStringLiteral("opensc"));

    // Kept in the user's folder alone, and in force at the next start.
    QCOMPARE(FilesUnder(m_exeDir->path()), exeFiles);
    QVERIFY(FilesUnder(m_config->path()).contains(QStringLiteral("usbkey-admin/ModuleConfig.ini")));
    QCOMPARE(FilesUnder(m_config->filePath(QStringLiteral("usbkey-admin"))),
             QStringList{QStringLiteral("ModuleConfig.ini")});
    form.reset();
    form = test::StartProgram();
    QVERIFY(form->TokenLibReady);
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(form->ModuleInUse().value_or(ModuleChoice{}).name, QStringLiteral("opensc"));
    QCOMPARE(KeyNodes(*form), QStringList{ResStr(Res::K_GetKeyInfo_Error)});

    // SoftHSM2 picked by its registration, then the language files' module again: the
    // keys come back, and the pick is forgotten.
    Pick(*form, QStringLiteral("softhsm2"));
    QVERIFY2(KeyNodes(*form).contains(QStringLiteral("Demo Key 1")), qPrintable(KeyNodes(*form).join(u',')));
    QCOMPARE(InfoRow(*form, 5), QStringLiteral("softhsm2 (%1)").arg(softHsm));
    Pick(*form, QString());
    QVERIFY2(KeyNodes(*form).contains(QStringLiteral("Demo Key 1")), qPrintable(KeyNodes(*form).join(u',')));
    QVERIFY(!form->ModuleInUse());
    QVERIFY(!QFileInfo::exists(ModuleChoicePath()));
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(FilesUnder(m_exeDir->path()), exeFiles);
}

// A module that does not start is named in a notice with the reason. Picked in the window,
// it changes nothing: the module in use (the language files' or an earlier pick) runs on
// with its keys, and the stored pick stays byte for byte. Stored from an earlier run, it
// gives way to the module the language files name, and stays stored until the user picks
// again.
void TestModuleChoiceEndToEnd::moduleThatFails_data() {
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<QString>("earlier"); // the registration picked before, if any
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("instead");
    const QString kept = QStringLiteral("Still using the module in use: ");
    const QString fallback =
        QStringLiteral("Using the module named by the language files instead: libsofthsm2.so");
    QTest::newRow("picked: the module fails to start")
        << false << QString() << QStringLiteral("fault") << QStringLiteral(TARNWICK_FAULT_MODULE)
        << QStringLiteral("The module failed to start: CKR_GENERAL_ERROR(ErrorCode = 0x00000005)")
        << kept + QStringLiteral("libsofthsm2.so");
    QTest::newRow("picked while another pick is in use: the module refuses")
        << false << QStringLiteral("softhsm2") << QStringLiteral("refusing")
        << QStringLiteral(TARNWICK_REFUSING_MODULE)
        << QStringLiteral("The module failed to start: CKR_DEVICE_ERROR(ErrorCode = 0x00000030)")
        << kept + QStringLiteral("softhsm2");
    QTest::newRow("picked while another pick is in use: no library")
        << false << QStringLiteral("softhsm2") << QStringLiteral("text") << QString()
        << QStringLiteral("The file is no library this system can load, or a library it needs is missing"
                          "(ErrorCode = 0x0A000002)")
        << kept + QStringLiteral("softhsm2");
    QTest::newRow("stored: fails to start")
        << true << QString() << QStringLiteral("fault") << QStringLiteral(TARNWICK_FAULT_MODULE)
        << QStringLiteral("The module failed to start: CKR_GENERAL_ERROR(ErrorCode = 0x00000005)")
        << fallback;
    QTest::newRow("stored: removed since")
        << true << QString() << QStringLiteral("gone") << QStringLiteral("/nonexistent/gone-pkcs11.so")
        << QStringLiteral("There is no such file(ErrorCode = 0x0A000001)") << fallback;
}

void TestModuleChoiceEndToEnd::moduleThatFails() {
    QFETCH(bool, atStart);
    QFETCH(QString, earlier);
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QFETCH(QString, instead);
    const QString user = m_config->filePath(QStringLiteral("pkcs11/modules/"));
    QVERIFY(WriteFile(user + QStringLiteral("refusing.module"), "module: " TARNWICK_REFUSING_MODULE "\n"));
    const QString text = m_config->filePath(QStringLiteral("not-a-module.so"));
    QVERIFY(WriteFile(text, "not a library\n"));
    QVERIFY(WriteFile(user + QStringLiteral("text.module"), "module: " + QFile::encodeName(text) + "\n"));
    if (path.isEmpty()) {
        path = text;
    }
    Messages messages;
    if (atStart) {
        WriteModuleChoice(ModuleChoice{name, path});
    }
    auto form = test::StartProgram();
    QVERIFY(form->TokenLibReady);
    if (!earlier.isEmpty()) {
        Pick(*form, earlier);
    }
    QByteArray stored;
    if (QFile file(ModuleChoicePath()); file.open(QIODevice::ReadOnly)) {
        stored = file.readAll();
    }
    QTreeWidgetItem* keyNode = form->tv()->topLevelItem(0)->child(0);
    if (!atStart) {
        QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
        Pick(*form, name);
    }
    QTRY_COMPARE(messages.texts.size(), qsizetype(1));
    QCOMPARE(messages.texts.front(),
             QStringLiteral("The chosen PKCS#11 module cannot be loaded: %1 (%2)\n%3\n%4")
                 .arg(name, path, reason, instead));
    QCOMPARE(form->ModuleInUse().value_or(ModuleChoice{}).name, earlier);
    QVERIFY2(KeyNodes(*form).contains(QStringLiteral("Demo Key 1")), qPrintable(KeyNodes(*form).join(u',')));
    QFile file(ModuleChoicePath());
    QCOMPARE(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), stored);
    if (!atStart) {
        // Nothing was found again: the keys shown are those of the module in use.
        QCOMPARE(form->tv()->topLevelItem(0)->child(0), keyNode);
    }
    form->tv()->setCurrentItem(form->tv()->topLevelItem(2));
    QComboBox* modules = form->aboutPage()->ui()->cbPKCS11Module;
    QCOMPARE(modules->currentData(kNameRole).toString(), earlier);
    // The selector marks the module that did not start, with the reason beside its path.
    const int failed = modules->findData(name, kNameRole);
    if (failed >= 0) {
        QCOMPARE(modules->itemText(failed), name + QStringLiteral(" (does not start)"));
        QCOMPARE(modules->itemData(failed, Qt::ToolTipRole).toString(), path + u'\n' + reason);
    } else {
        QVERIFY(atStart); // a stored pick whose file is gone is no longer registered
    }
}

// p11-kit's client module, registered by its bare name as a user registers it, is offered
// and picked like any module; through it the window lists the key that `p11-kit server`
// exports, and names the module in use as the client describes itself.
void TestModuleChoiceEndToEnd::forwardedKeyPickedByItsRegistration() {
    test::ForwardedToken remote(test::SoftHsm::modulePath(), "Demo Key 1");
    if (!remote.whyNot().isEmpty()) {
        QSKIP(qPrintable(remote.whyNot()));
    }
    QVERIFY(WriteFile(m_config->filePath(QStringLiteral("pkcs11/modules/p11-kit-client.module")),
                      "module: p11-kit-client.so\n"));
    Messages messages;
    auto form = test::StartProgram();
    QVERIFY(form->TokenLibReady);
    Pick(*form, QStringLiteral("p11-kit-client"));
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    QCOMPARE(form->ModuleInUse().value_or(ModuleChoice{}).path,
             QFile::decodeName(test::ForwardedToken::clientModulePath()));
    // Only the exported key: SoftHSM2's blank token stays on the other side.
    QCOMPARE(KeyNodes(*form), QStringList{QStringLiteral("Demo Key 1")});
    QCOMPARE(InfoRow(*form, 5), QStringLiteral("p11-kit-client (%1)")
                                    .arg(QFile::decodeName(test::ForwardedToken::clientModulePath())));
    QVERIFY2(InfoRow(*form, 6).startsWith(QStringLiteral("PKCS#11 Kit, ")), qPrintable(InfoRow(*form, 6)));
    form.reset();
    module_release(); // while the server still answers
}

QTEST_MAIN(TestModuleChoiceEndToEnd)
#include "tst_module_choice_e2e.moc"
