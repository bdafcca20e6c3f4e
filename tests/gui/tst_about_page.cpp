/*
 * Drives the about page through a real main window while a fake key library answers its calls: the
 * links, the language switch with its failing cases, and the choice of a PKCS#11 module. Each test
 * runs in a temporary program folder that init() fills with the language files. A language test
 * stores a choice, loads the texts, builds the window, then compares what the window shows with
 * one expected set of captions. The fake and the language table outlive a test, so init() resets
 * them; call counts come from a log cleared just before the step under test.
 */
#include "AboutPage.h"
#include "AppPaths.h"
#include "GuiTestSupport.h"
#include "InitPage.h"
#include "KeyInfoPage.h"
#include "LanguageChoice.h"
#include "LoginPage.h"
#include "ModuleChoice.h"
#include "Pkcs11Modules.h"
#include "ScriptedOpener.h"
#include "StartUp.h"
#include "SysInfoPage.h"
#include "tarnwick.h"
#include "ui_AboutPage.h"
#include "ui_InitPage.h"
#include "ui_KeyInfoPage.h"
#include "ui_LoginPage.h"
#include "ui_SysInfoPage.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <unistd.h>

using namespace usbkey;

namespace {

const QString kNoChoice = QStringLiteral("none");

// What the window shows in each language, one control of each kind.
struct Shown {
    QString title;
    QString root;          // tree node
    QString column;        // list column
    QString button;        // button bound to an action
    QString label;         // label of an input field
    QString tab;           // tab caption
    QString keyFunction;   // a node of the rebuilt key subtree
    QString aboutLink;     // label without colon
    int selectorIndex = 0; // language selector
};

// The values follow the order in which Shown declares its fields, since both this and Actual()
// fill it by position; a field added in the middle shifts the ones after it. Index 1 of the
// selector is English and 0 Chinese.
Shown Expected(bool english) {
    if (english) {
        return {QStringLiteral("PKI Management Tool     V0.1.0.0"),
                QStringLiteral("USBKey list"),
                QStringLiteral("Field"),
                QStringLiteral("&Log in"),
                QStringLiteral("PIN:"),
                QStringLiteral("Basic information"),
                QStringLiteral("Change PIN"),
                QStringLiteral("Web site"),
                1};
    }
    return {QStringLiteral("PKI管理工具     V0.1.0.0"),
            QStringLiteral("USBKey列表"),
            QStringLiteral("字段"),
            QStringLiteral("登录(&L)"),
            QStringLiteral("口令:"),
            QStringLiteral("基本信息"),
            QStringLiteral("修改USB Key口令"),
            QStringLiteral("网址"),
            0};
}

// Reads the controls afresh on each call, because a language switch rebuilds the tree. Without a
// key node the key function is read as an empty text, so the comparison fails with a readable
// message instead of a null access.
Shown Actual(TMainForm& form) {
    return {form.windowTitle(),
            form.tv()->topLevelItem(0)->text(0),
            form.keyInfoPage()->ui()->lv->horizontalHeaderItem(0)->text(),
            form.loginPage()->ui()->btnlogon->text(),
            form.loginPage()->ui()->RzLabel1->text(),
            form.initPage()->ui()->PCInit->tabText(0),
            Node(form, {0, 0, 0}) != nullptr ? Node(form, {0, 0, 0})->text(0) : QString(),
            form.aboutPage()->ui()->Label17->text(),
            form.aboutPage()->ui()->cbLanguageID->currentIndex()};
}

bool operator==(const Shown& a, const Shown& b) {
    return a.title == b.title && a.root == b.root && a.column == b.column && a.button == b.button &&
           a.label == b.label && a.tab == b.tab && a.keyFunction == b.keyFunction &&
           a.aboutLink == b.aboutLink && a.selectorIndex == b.selectorIndex;
}

// QCOMPARE calls this to print both sides when they differ, and frees the returned string itself,
// so it has to come from QTest::toString and not from a local buffer.
char* toString(const Shown& s) {
    return QTest::toString(QStringList{s.title, s.root, s.column, s.button, s.label, s.tab, s.keyFunction,
                                       s.aboutLink, QString::number(s.selectorIndex)}
                               .join(QStringLiteral(" | ")));
}

// The stored language choice, -1 when there is none.
int StoredChoice() {
    int id = -1;
    ReadLanguageId(LanguageConfigPath(), id);
    return id;
}

} // namespace

class TestAboutPage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void linksOpenTheirAddresses();
    void switchLanguage_data();
    void switchLanguage();
    void choiceFileThatCannotBeWritten();
    void missingLanguageFile();
    void fontSizeThatIsNotANumber();
    void pickModule_data();
    void pickModule();

private:
    // A program folder with the shipped language files and, when `choice` is a number, a
    // stored choice; then start-up's language load.
    int StartUp(const QString& choice);
    // Needs the language table loaded first, which is why callers nest it as
    // StartWindow(StartUp(...)): the argument is evaluated before the window is built.
    std::unique_ptr<TMainForm> StartWindow(int languageId);
    void Pick(TMainForm& form, int index);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestAboutPage::init() {
    Fake().Reset();
    ResetLanguageTable();
    m_dir = std::make_unique<QTemporaryDir>();
    QDir().mkpath(m_dir->filePath(QStringLiteral("Languages")));
    const QString source = qEnvironmentVariable("USBKEY_SOURCE_DIR") + QStringLiteral("/languages/");
    for (const char* name : {"CHS_2052.lng", "EN_1033.lng"}) {
        QVERIFY(QFile::copy(source + QLatin1String(name),
                            m_dir->filePath(QStringLiteral("Languages/")) + QLatin1String(name)));
    }
    // Both paths are redirected before a window is made, so choices are read and written inside
    // the temporary folder. The config folder itself is not created here; pickModule() makes the
    // part it needs.
    AppPaths::SetExeDirForTesting(m_dir->path());
    AppPaths::SetUserConfigDirForTesting(m_dir->filePath(QStringLiteral("config")));
    SetUnprivilegedForTesting(true);
}

void TestAboutPage::cleanup() {
    // choiceFileThatCannotBeWritten() may have taken the write permission away; without it the
    // files inside could not be deleted along with the temporary folder.
    QFile::setPermissions(m_dir->filePath(QStringLiteral("Languages")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    AppPaths::SetExeDirForTesting({});
    AppPaths::SetUserConfigDirForTesting({});
    SetUnprivilegedForTesting(false);
    ResetLanguageTable();
}

// The choice is stored before the load so that the load finds it. Callers hand the returned id to
// StartWindow(), so the selector follows the language really loaded, which need not be the stored
// one when its file is missing.
int TestAboutPage::StartUp(const QString& choice) {
    if (choice != kNoChoice) {
        WriteLanguageId(LanguageConfigPath(), choice.toInt());
    }
    return LoadStartupLanguage();
}

std::unique_ptr<TMainForm> TestAboutPage::StartWindow(int languageId) {
    auto form = std::make_unique<TMainForm>();
    form->SelectLanguageItem(languageId);
    form->show();
    return form;
}

// setCurrentIndex() alone does not emit activated(), which Qt reserves for a choice made by the
// user, so the signal is emitted by hand to act out the pick. It also goes out when the index is
// already the current one.
void TestAboutPage::Pick(TMainForm& form, int index) {
    QComboBox* selector = form.aboutPage()->ui()->cbLanguageID;
    selector->setCurrentIndex(index);
    emit selector->activated(index);
}

void TestAboutPage::linksOpenTheirAddresses() {
    ScriptedOpener opener;
    Fake().AddKey();
    auto form = ShowMainForm();
    Ui::AboutPage* page = form->aboutPage()->ui();
    QCOMPARE(page->Label20->text(), ResStr(Res::About_Form_Label_URL_Info));
    QCOMPARE(page->Label19->text(), ResStr(Res::About_Form_Label_Email_Info));
    QCOMPARE(page->Label20->cursor().shape(), Qt::PointingHandCursor);

    QTest::mouseClick(page->Label19, Qt::LeftButton);
    QTest::mouseClick(page->Label20, Qt::LeftButton);
    QCOMPARE(QStringList(opener.opened.begin(), opener.opened.end()),
             (QStringList{QStringLiteral("mailto:") + ResStr(Res::About_Form_Label_Email_Info),
                          ResStr(Res::About_Form_Label_URL_Info)}));
    QVERIFY(opener.started.empty());

    // The desktop refuses the address: the system's browser gets it once.
    opener.desktopAccepts = false;
    opener.opened.clear();
    QTest::mouseClick(page->Label20, Qt::LeftButton);
    QCOMPARE(opener.opened.size(), size_t{1});
    QCOMPARE(opener.started.size(), size_t{1});
    QCOMPARE(opener.started[0],
             (QStringList{QStringLiteral("x-www-browser"), ResStr(Res::About_Form_Label_URL_Info)}));
}

void TestAboutPage::switchLanguage_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("englishAtStart");
    QTest::addColumn<int>("pick");
    // Three stored choices times two picks give six rows. With no choice stored the program starts
    // in English. In three rows the pick is the language already in force, and the full rebuild is
    // expected there as well.
    for (const auto& [stored, english] : {std::pair{kNoChoice, true}, std::pair{QStringLiteral("1033"), true},
                                          std::pair{QStringLiteral("2052"), false}}) {
        QTest::addRow("%s, pick English", qPrintable(stored)) << stored << english << 1;
        QTest::addRow("%s, pick Chinese", qPrintable(stored)) << stored << english << 0;
    }
}

void TestAboutPage::switchLanguage() {
    QFETCH(QString, stored);
    QFETCH(bool, englishAtStart);
    QFETCH(int, pick);
    Fake().AddKey();
    RecordingMessages messages;
    auto form = StartWindow(StartUp(stored));
    QCOMPARE(Actual(*form), Expected(englishAtStart));

    // Open a page whose rows the switch leaves alone until the page is visited again.
    Select(*form, {1});
    // The text is kept, not the item, to compare what the row says before and after. An empty list
    // gives an empty text, and the check further down is then left out.
    const QString firstRow = form->sysInfoPage()->ui()->LVSystemInfo->item(0, 0) != nullptr
                                 ? form->sysInfoPage()->ui()->LVSystemInfo->item(0, 0)->text()
                                 : QString();
    // Drops the calls made while the window started, so that the single token_find below belongs
    // to the switch.
    Fake().ClearCalls();
    Pick(*form, pick);

    QVERIFY(messages.shown.empty());
    QCOMPARE(Actual(*form), Expected(pick == 1));
    QCOMPARE(StoredChoice(), pick == 1 ? 1033 : 2052);
    // The tree was rebuilt and the keys discovered again.
    QCOMPARE(Fake().CallCount("token_find"), 1);
    QCOMPARE(form->tv()->topLevelItem(2)->text(0),
             pick == 1 ? QStringLiteral("About") : QStringLiteral("关于"));
    QCOMPARE(Node(*form, {0, 0, 3, 0})->text(0),
             pick == 1 ? QStringLiteral("Initialise") : QStringLiteral("初始化"));
    if (!firstRow.isEmpty()) {
        QCOMPARE(form->sysInfoPage()->ui()->LVSystemInfo->item(0, 0)->text(), firstRow);
    }
    // Every label and caption of the about page is set.
    const auto* page = form->aboutPage()->ui();
    for (const QLabel* label :
         {page->label_language, page->Label15, page->Label17, page->Label18, page->Label19, page->Label20}) {
        QVERIFY2(!label->text().trimmed().isEmpty(), qPrintable(label->objectName()));
    }
}

void TestAboutPage::choiceFileThatCannotBeWritten() {
    Fake().AddKey();
    RecordingMessages messages;
    auto form = StartWindow(StartUp(kNoChoice));
    // Kept only to compare addresses later: the same pointer means that the tree was not rebuilt.
    QTreeWidgetItem* keyNode = Node(*form, {0, 0});
    if (geteuid() == 0) {
        // Root writes into every folder; a folder where the file should be stops it too.
        QVERIFY(QDir().mkpath(LanguageConfigPath()));
    } else {
        // Read and execute stay, so the language files can still be opened; without write
        // permission no new file can be made in the folder. cleanup() gives the permission back.
        QFile::setPermissions(m_dir->filePath(QStringLiteral("Languages")),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }
    Fake().ClearCalls();
    Pick(*form, 0);

    QCOMPARE(messages.shown.size(), size_t{1});
    QCOMPARE(messages.shown[0].icon, QMessageBox::Critical);
    QCOMPARE(StoredChoice(), -1);
    Shown expected = Expected(true);
    expected.selectorIndex = 0; // the selector keeps the new pick
    QCOMPARE(Actual(*form), expected);
    QCOMPARE(Node(*form, {0, 0}), keyNode);
    QCOMPARE(Fake().CallCount("token_find"), 0);
}

void TestAboutPage::missingLanguageFile() {
    Fake().AddKey();
    RecordingMessages messages;
    auto form = StartWindow(StartUp(QStringLiteral("2052")));
    QVERIFY(QFile::remove(m_dir->filePath(QStringLiteral("Languages/EN_1033.lng"))));
    Pick(*form, 1);
    QVERIFY(messages.shown.empty());
    // The captions are written again with the texts in force; the choice is stored.
    Shown expected = Expected(false);
    expected.selectorIndex = 1;
    QCOMPARE(Actual(*form), expected);
    QCOMPARE(StoredChoice(), 1033);

    // Start-up with that choice finds no English file: the selector shows the Chinese in force.
    ResetLanguageTable();
    // The old window is destroyed before the next start-up load; the assignment alone would build
    // the new one first and have both alive at once. The language table was reset just above, so
    // texts loaded for the first window cannot help the second.
    form.reset();
    form = StartWindow(StartUp(QStringLiteral("1033")));
    expected = Expected(false);
    expected.label = QStringLiteral("口令：:"); // the built-in text keeps its full-width colon
    QCOMPARE(Actual(*form), expected);
}

void TestAboutPage::fontSizeThatIsNotANumber() {
    Fake().AddKey();
    RecordingMessages messages;
    auto form = StartWindow(StartUp(QStringLiteral("2052")));
    QTreeWidgetItem* keyNode = Node(*form, {0, 0});
    QFile english(m_dir->filePath(QStringLiteral("Languages/EN_1033.lng")));
    // Truncate throws away the shipped content, leaving just the three lines written below. The
    // file is closed before the pick, so that they are on disk when the switch reads them.
    QVERIFY(english.open(QIODevice::WriteOnly | QIODevice::Truncate));
    english.write("[Caption]\r\nP_Caption=Other\r\nFontSize=nine\r\n");
    english.close();
    const QFont font = form->font();
    Pick(*form, 1);

    QCOMPARE(messages.shown.size(), size_t{1});
    QVERIFY(messages.shown[0].text.contains(QStringLiteral("nine")));
    // The conversion failed first: no caption, no tree, no discovery changed.
    QCOMPARE(form->font(), font);
    QCOMPARE(form->windowTitle(), Expected(false).title);
    QCOMPARE(Node(*form, {0, 0}), keyNode);
    // The pick is stored before the file is applied, so 1033 stays stored although the window
    // remains Chinese. choiceFileThatCannotBeWritten() shows the other half, where a failed store
    // stops the switch.
    QCOMPARE(StoredChoice(), 1033);
}

// A module picked on the About page: the library is started on it, the pick stored and the
// keys found again. A module that does not start is named with the reason, and changes
// nothing: the module in use (the language files' or an earlier pick) runs on with its
// keys, and the stored pick stays byte for byte. A pick that cannot be stored changes
// nothing either.
void TestAboutPage::pickModule_data() {
    QTest::addColumn<bool>("earlierPick"); // a module picked before is in use
    QTest::addColumn<int>("initStatus");
    QTest::addColumn<bool>("storable");
    QTest::addColumn<int>("starts");    // init_pkcs11 calls
    QTest::addColumn<bool>("inUse");    // the pick is the module in use, and stored
    QTest::addColumn<QString>("shown"); // the message, if any
    // The %1 is the test's folder, filled in by pickModule(): the data function runs before init()
    // makes the folder of a row, so the path is not yet known here.
    const QString cannot = QStringLiteral("无法加载所选的PKCS#11模块: key (%1/key-pkcs11.so)\n");
    const QString keptDefault = QStringLiteral("\n继续使用当前的模块: z8pro_pkcs11.dll");
    const QString keptEarlier = QStringLiteral("\n继续使用当前的模块: earlier");
    QTest::newRow("starts") << false << 0 << true << 1 << true << QString();
    QTest::newRow("no such file") << false << int(TW_MODULE_NOT_FOUND) << true << 1 << false
                                  << cannot + QStringLiteral("没有这个文件(ErrorCode = 0x0A000001)") +
                                         keptDefault;
    QTest::newRow("no library")
        << false << int(TW_MODULE_LOAD_FAILED) << true << 1 << false
        << cannot + QStringLiteral("该文件不是本系统可以加载的库，或缺少它所需的库(ErrorCode = 0x0A000002)") +
               keptDefault;
    QTest::newRow("no PKCS#11 module, an earlier pick in use")
        << true << int(TW_MODULE_NOT_PKCS11) << true << 1 << false
        << cannot + QStringLiteral("该文件不是PKCS#11模块(ErrorCode = 0x0A000003)") + keptEarlier;
    QTest::newRow("the module refuses, an earlier pick in use")
        << true << 0x30 << true << 1 << false
        << cannot + QStringLiteral("模块启动失败: CKR_DEVICE_ERROR(ErrorCode = 0x00000030)") + keptEarlier;
    // The value does not fit a positive int: the cast makes it -2147439667, and the message has to
    // print the same 32 bits as unsigned hex, 8000ABCD.
    QTest::newRow("a status PKCS#11 does not name")
        << false << int(0x8000ABCD) << true << 1 << false
        << cannot + QStringLiteral("模块启动失败(ErrorCode = 0x8000ABCD)") + keptDefault;
    // No start is expected: the pick is given up before init_pkcs11 is called. Only the beginning
    // of the message is compared, so what follows these words is left open.
    QTest::newRow("cannot be stored") << false << 0 << false << 0 << false << QStringLiteral("Cannot write");
}

void TestAboutPage::pickModule() {
    QFETCH(bool, earlierPick);
    QFETCH(int, initStatus);
    QFETCH(bool, storable);
    QFETCH(int, starts);
    QFETCH(bool, inUse);
    QFETCH(QString, shown);
    const QString module = m_dir->filePath(QStringLiteral("key-pkcs11.so"));
    const QString earlier = m_dir->filePath(QStringLiteral("earlier-pkcs11.so"));
    // Copies of a real library: the selector reads a module's header (the fake loads nothing).
    const QString library = QStringLiteral("/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so");
    QVERIFY(QFile::copy(library, module));
    QVERIFY(QFile::copy(library, earlier));
    // Points the system's module search at a folder that is not there, so modules installed on the
    // test machine cannot change the entries or their order.
    SetSystemModuleFoldersForTesting({m_dir->filePath(QStringLiteral("no-system-modules"))});
    QDir().mkpath(m_dir->filePath(QStringLiteral("config/pkcs11/modules")));
    for (const auto& [name, file] :
         {std::pair{QStringLiteral("key"), module}, std::pair{QStringLiteral("earlier"), earlier}}) {
        QFile registration(m_dir->filePath(QStringLiteral("config/pkcs11/modules/%1.module").arg(name)));
        QVERIFY(registration.open(QIODevice::WriteOnly));
        registration.write("module: " + QFile::encodeName(file) + "\n");
    }
    // Stored before the window is made, because the module in use is settled at start:
    // ModuleInUse() has a value right after ShowMainForm() only in these rows.
    if (earlierPick) {
        WriteModuleChoice(ModuleChoice{QStringLiteral("earlier"), earlier});
    }
    // The raw bytes are kept to prove later that a refused pick did not even rewrite the file;
    // without a file this stays empty.
    QByteArray stored;
    if (QFile file(ModuleChoicePath()); file.open(QIODevice::ReadOnly)) {
        stored = file.readAll();
    }
    if (!storable) {
        // A file where the program's settings folder should be.
        QVERIFY(QFile(m_dir->filePath(QStringLiteral("config/usbkey-admin"))).open(QIODevice::WriteOnly));
    }
    Fake().AddKey();
    auto form = ShowMainForm();
    QCOMPARE(form->ModuleInUse().has_value(), earlierPick);
    RecordingMessages messages;
    Select(*form, {2});
    QComboBox* modules = form->aboutPage()->ui()->cbPKCS11Module;
    // The two registrations and one more entry; the pick below relies on key being last, at index
    // 2.
    QCOMPARE(modules->count(), 3);
    QCOMPARE(modules->itemText(2), QStringLiteral("key"));
    modules->setCurrentIndex(2);
    // Cleared and scripted only now, so the start of the library with the window neither counts
    // nor takes the scripted answer.
    Fake().ClearCalls();
    Fake().Script("init_pkcs11", initStatus, 1);
    form->aboutPage()->ui()->btnApplyModule->click();

    const std::vector<FakeCall> calls = Fake().Calls("init_pkcs11");
    QCOMPARE(int(calls.size()), starts);
    if (starts > 0) {
        QCOMPARE(calls[0].Bytes("moduleName"), QFile::encodeName(module));
    }
    QCOMPARE(Fake().CallCount("token_find"), inUse ? 1 : 0);
    // Holds in the failing rows too: they expect at most one init_pkcs11 call, the one for the
    // pick, so the module in use was not started a second time.
    QCOMPARE(form->TokenLibReady, true);
    QCOMPARE(form->ModuleInUse().value_or(ModuleChoice{}).name, inUse         ? QStringLiteral("key")
                                                                : earlierPick ? QStringLiteral("earlier")
                                                                              : QString());
    if (inUse) {
        QCOMPARE(ReadModuleChoice().value_or(ModuleChoice{}).path, module);
    } else {
        QFile file(ModuleChoicePath());
        // A file that cannot be opened reads as empty and equals the empty bytes kept above; the
        // next check tells an absent file from an empty one.
        QCOMPARE(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(), stored);
        QCOMPARE(QFileInfo::exists(ModuleChoicePath()), earlierPick);
    }
    if (shown.isEmpty()) {
        // That nothing appears can only be seen after giving the event loop some time. Where a
        // message is expected, QTRY_COMPARE polls for it, since it need not be there when click()
        // returns.
        QTest::qWait(50);
        QVERIFY2(messages.shown.empty(), qPrintable(messages.Texts().join(u'\n')));
    } else {
        QTRY_COMPARE(messages.shown.size(), std::size_t(1));
        QVERIFY2(
            messages.shown[0].text.startsWith(QString(shown).replace(QStringLiteral("%1"), m_dir->path())),
            qPrintable(messages.shown[0].text));
    }
    // The keys of the module in use are still those shown.
    QCOMPARE(Node(*form, {0, 0}) != nullptr, true);
    SetSystemModuleFoldersForTesting({});
}

QTEST_MAIN(TestAboutPage)
#include "tst_about_page.moc"
