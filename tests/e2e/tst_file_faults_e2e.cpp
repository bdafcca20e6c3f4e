// The program's own files replaced by something it cannot read (a directory, a named pipe,
// a file without read permission), from the start of the real window on the real library
// and a SoftHSM2 key: nothing blocks, the window comes up with its defaults or reports the
// file, and what stands in the file's place is left exactly as it was.
#include "AboutPage.h"
#include "AppPaths.h"
#include "E2eSupport.h"
#include "LanguageChoice.h"
#include "PipeWatchdog.h"
#include "PlatformError.h"
#include "ProgramStart.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "Unreadable.h"
#include "pages/InitPage.h"
#include "pages/IsoPage.h"
#include "ui_AboutPage.h"
#include "ui_InitPage.h"
#include "ui_IsoPage.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace usbkey;

namespace {

enum class Subject { LanguageFile, InitProfile, UserSettings, LanguageChoice };
enum class Replacement { Directory, Pipe, Unreadable };

const QByteArray kContent = "[InitData]\nLabelName=Never read\n";

// Puts the replacement at `path`.
bool Replace(const QString& path, Replacement replacement) {
    const QByteArray name = QFile::encodeName(path);
    switch (replacement) {
    case Replacement::Directory:
        return QDir().mkpath(path) && QFile(path + QStringLiteral("/inside")).open(QIODevice::WriteOnly);
    case Replacement::Pipe:
        return ::mkfifo(name.constData(), 0600) == 0;
    case Replacement::Unreadable: {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(kContent) == kContent.size() &&
               file.setPermissions(QFileDevice::WriteOwner);
    }
    }
    return false;
}

// What stands at `path` is still the replacement, untouched.
QString Unchanged(const QString& path, Replacement replacement) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return QStringLiteral("gone");
    }
    switch (replacement) {
    case Replacement::Directory:
        return S_ISDIR(info.st_mode) && QDir(path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries) ==
                                            QStringList{QStringLiteral("inside")}
                   ? QString()
                   : QStringLiteral("directory changed");
    case Replacement::Pipe:
        return S_ISFIFO(info.st_mode) ? QString() : QStringLiteral("pipe replaced");
    case Replacement::Unreadable: {
        if (!S_ISREG(info.st_mode) || (info.st_mode & 0777) != 0200) {
            return QStringLiteral("file replaced or its permissions changed");
        }
        ::chmod(QFile::encodeName(path).constData(), 0600);
        const QByteArray bytes = test::ReadFile(path);
        return bytes == kContent ? QString() : QStringLiteral("content changed: ") + QString::fromUtf8(bytes);
    }
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Subject)
Q_DECLARE_METATYPE(Replacement)

class TestFileFaults : public QObject {
    Q_OBJECT
private slots:
    void replacedFile_data();
    void replacedFile();
    void imageThatIsNotAFile_data();
    void imageThatIsNotAFile();
};

void TestFileFaults::replacedFile_data() {
    QTest::addColumn<Subject>("subject");
    QTest::addColumn<Replacement>("replacement");
    const std::pair<const char*, Subject> subjects[] = {{"language file", Subject::LanguageFile},
                                                        {"initialisation profile", Subject::InitProfile},
                                                        {"user settings", Subject::UserSettings},
                                                        {"language choice", Subject::LanguageChoice}};
    const std::pair<const char*, Replacement> replacements[] = {{"directory", Replacement::Directory},
                                                                {"named pipe", Replacement::Pipe},
                                                                {"unreadable file", Replacement::Unreadable}};
    for (const auto& [subjectName, subject] : subjects) {
        for (const auto& [replacementName, replacement] : replacements) {
            QTest::addRow("%s, %s", subjectName, replacementName) << subject << replacement;
        }
    }
}

void TestFileFaults::replacedFile() {
    QFETCH(Subject, subject);
    QFETCH(Replacement, replacement);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"File Key"}), 0);
    QTemporaryDir exeDir;
    QTemporaryDir configDir;
    QVERIFY(test::CopyLanguageFiles(exeDir.path()));
    AppPaths::SetExeDirForTesting(exeDir.path());
    AppPaths::SetUserConfigDirForTesting(configDir.path());
    const auto restorePaths = qScopeGuard([] {
        AppPaths::SetExeDirForTesting({});
        AppPaths::SetUserConfigDirForTesting({});
    });
    QString path;
    switch (subject) {
    case Subject::LanguageFile:
        path = exeDir.filePath(QStringLiteral("Languages/EN_1033.lng"));
        QVERIFY(QFile::remove(path));
        break;
    case Subject::InitProfile:
        path = exeDir.filePath(QStringLiteral("Initconfig.ini"));
        break;
    case Subject::UserSettings:
        QVERIFY(QDir().mkpath(configDir.filePath(QStringLiteral("Corvane/Z8"))));
        path = configDir.filePath(QStringLiteral("Corvane/Z8/MgrConfig.ini"));
        break;
    case Subject::LanguageChoice:
        path = exeDir.filePath(QStringLiteral("Languages/LanguageConfig.ini"));
        break;
    }
    QVERIFY(Replace(path, replacement));
    const test::PermissionsObeyed obeyed;
    if (replacement == Replacement::Unreadable && !obeyed.active()) {
        QSKIP("this process cannot give up root's right to read every file");
    }
    test::PipeWatchdog watchdog(replacement == Replacement::Pipe ? path : QString());
    test::Messages messages;
    const QString fileName = QFileInfo(path).fileName();

    auto form = test::StartProgram();
    switch (subject) {
    case Subject::LanguageFile:
        // The built-in texts stay, module name included: the library cannot start, and the
        // selector shows the language in force.
        QCOMPARE(form->tv()->topLevelItem(0)->text(0), ResBuiltIn(Res::Main_Form_Treeview));
        QCOMPARE(form->aboutPage()->ui()->cbLanguageID->currentIndex(), 0);
        QVERIFY(!form->TokenLibReady);
        QTRY_COMPARE_WITH_TIMEOUT(messages.texts, QStringList{ResBuiltIn(Res::K_pkcs11Init_Error)}, 3000);
        break;
    case Subject::InitProfile: {
        QVERIFY(form->TokenLibReady);
        QVERIFY(messages.texts.isEmpty());
        // The page keeps what it held, silently.
        const int key = test::KeyPosition(*form, QStringLiteral("File Key"));
        QVERIFY(key >= 0);
        form->tv()->setCurrentItem(form->tv()->topLevelItem(0)->child(key)->child(3)->child(0));
        QCOMPARE(form->CurrentPage(), TMainForm::PageInit);
        Ui::InitPage* ui = form->initPage()->ui();
        QCOMPARE(ui->edtInit_KeyName->text(), QStringLiteral("Z8"));
        QVERIFY(messages.texts.isEmpty());
        // Initialising succeeds on the key; writing the values back is refused with the
        // file's name, and the file is left alone.
        ui->edtInit_SPIN->setText(QString::fromLatin1(test::kSoPin));
        ui->edtInit_UPIN->setText(QString::fromLatin1(test::kUserPin));
        QString error;
        try {
            form->initPage()->AcInitExecute();
        } catch (const PlatformError& raised) {
            error = raised.text();
        }
        QVERIFY2(error.contains(fileName), qPrintable(error));
        break;
    }
    case Subject::UserSettings:
        // Window creation reports the file and goes on with empty settings.
        QVERIFY(form->TokenLibReady);
        QCOMPARE(messages.texts.size(), 1);
        QVERIFY2(messages.texts.first().contains(fileName), qPrintable(messages.texts.first()));
        QCOMPARE(form->ConfigInfo.OpenMode, 0);
        QVERIFY(form->ConfigInfo.URL.isEmpty());
        break;
    case Subject::LanguageChoice: {
        // No choice read: English. Picking Chinese cannot be kept, and says why.
        QVERIFY(form->TokenLibReady);
        QVERIFY(messages.texts.isEmpty());
        QCOMPARE(form->tv()->topLevelItem(0)->text(0), QStringLiteral("USBKey list"));
        QComboBox* selector = form->aboutPage()->ui()->cbLanguageID;
        QCOMPARE(selector->currentIndex(), 1);
        selector->setCurrentIndex(0);
        emit selector->activated(0);
        QCOMPARE(messages.texts.size(), 1);
        QVERIFY2(messages.texts.first().contains(fileName), qPrintable(messages.texts.first()));
        QCOMPARE(form->tv()->topLevelItem(0)->text(0), QStringLiteral("USBKey list"));
        break;
    }
    }
    form.reset();
    QVERIFY2(!watchdog.finish(), "the program waited on the named pipe");
    const QString changed = Unchanged(path, replacement);
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
}

void TestFileFaults::imageThatIsNotAFile_data() {
    QTest::addColumn<Replacement>("replacement");
    QTest::newRow("directory") << Replacement::Directory;
    QTest::newRow("named pipe") << Replacement::Pipe;
}

// The image to write is chosen by the user; a path that names no file is refused before
// the key is touched.
void TestFileFaults::imageThatIsNotAFile() {
    QFETCH(Replacement, replacement);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Image Key"}), 0);
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("image.iso"));
    QVERIFY(Replace(path, replacement));
    test::PipeWatchdog watchdog(replacement == Replacement::Pipe ? path : QString());
    test::Messages messages;
    TMainForm form;
    form.show();
    const int key = test::KeyPosition(form, QStringLiteral("Image Key"));
    QVERIFY(key >= 0);
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(3)->child(3));
    Ui::IsoPage* iso = form.isoPage()->ui();
    iso->edtUPINForDownISO->setText(QString::fromLatin1(test::kUserPin));
    iso->edtPath->setText(path);
    form.isoPage()->AcDownISOExecute();
    QCOMPARE(messages.texts, QStringList{ResStr(Res::ISOFile_error)});
    QVERIFY2(!watchdog.finish(), "the program waited on the named pipe");
    const QString changed = Unchanged(path, replacement);
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
}

QTEST_MAIN(TestFileFaults)
#include "tst_file_faults_e2e.moc"
