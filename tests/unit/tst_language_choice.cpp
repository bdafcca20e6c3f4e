/*
 * Checks how the language number is read from and written to a small ini file, and which texts the
 * program shows at start-up as a result. Reading reports through its return value and fills an int
 * by reference, while writing throws, so the two are tested in different ways. The write cases go
 * from a new file, through an edit in place, to saves that fail under a simulated disk fault. The
 * last case runs the whole path, from a choice file in a scratch program folder to texts fetched
 * with ResStr().
 */
#include "AppPaths.h"
#include "FileFaults.h"
#include "LanguageChoice.h"
#include "PlatformError.h"
#include "ResStrs.h"
#include "StartUp.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;

namespace {

// Ends the whole run through qFatal when a fixture cannot be written, since later comparisons
// would then fail for the wrong reason. The folder must already exist. The file is closed on
// return, so the caller can read it back at once.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write fixture");
    }
}

using usbkey::test::ReadFile;

} // namespace

// The fault travels through a test data column, which stores it in a QVariant. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(usbkey::test::SaveFault)

class TestLanguageChoice : public QObject {
    Q_OBJECT
private slots:
    // Both the program folder and the loaded texts are process-wide. Qt Test calls this after each
    // data row too, so no row starts with the folder or language of the one before.
    void cleanup() {
        AppPaths::SetExeDirForTesting(QString());
        ResetLanguageTable();
    }

    void reads_data();
    void reads();
    void missingFileLeavesOutputAlone();
    void writeCreatesTheFile();
    void writeKeepsTheRest();
    void writeIntoMissingFolderRaises();
    void writeReplacesTheFileOnce();
    void failedWriteLeavesTheOldFile_data();
    void failedWriteLeavesTheOldFile();
    void startUpLanguage_data();
    void startUpLanguage();
};

void TestLanguageChoice::reads_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("expected");
    QTest::newRow("English") << QByteArray("[Language]\r\nLanguageID=1033\r\n") << 1033;
    QTest::newRow("Chinese, names in other case") << QByteArray("[LANGUAGE]\nlanguageid=2052\n") << 2052;
    // 0x409 is 4 * 256 + 9 = 1033, so a hexadecimal number must give the same language as the
    // decimal form.
    QTest::newRow("hexadecimal") << QByteArray("[Language]\nLanguageID=0x409\n") << 1033;
    // From here on, a file that opens but holds no usable number still counts as read and gives 0.
    // Only a file that cannot be read returns 1, as the missing-file case shows.
    QTest::newRow("not a number") << QByteArray("[Language]\nLanguageID=English\n") << 0;
    QTest::newRow("key missing") << QByteArray("[Language]\nOther=1\n") << 0;
    QTest::newRow("junk file") << QByteArray("\x00\x01\x02 garbage \xFF\xFE", 12) << 0;
    QTest::newRow("empty file") << QByteArray() << 0;
    QTest::newRow("UTF-8 byte-order mark") << QByteArray("\xEF\xBB\xBF[Language]\nLanguageID=2052\n") << 2052;
}

void TestLanguageChoice::reads() {
    QFETCH(QByteArray, file);
    QFETCH(int, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("LanguageConfig.ini"));
    WriteFile(path, file);
    // No row expects 777, so the rows that expect 0 prove that the reader stores a zero and does
    // not just leave the variable alone.
    int id = 777;
    QCOMPARE(ReadLanguageId(path, id), 0);
    QCOMPARE(id, expected);
}

void TestLanguageChoice::missingFileLeavesOutputAlone() {
    QTemporaryDir dir;
    int id = 777;
    QCOMPARE(ReadLanguageId(dir.filePath(QStringLiteral("LanguageConfig.ini")), id), 1);
    // A folder in place of the file is treated like a missing file. The single check of 777 below
    // covers both calls.
    QCOMPARE(ReadLanguageId(dir.path(), id), 1);
    QCOMPARE(id, 777);
}

void TestLanguageChoice::writeCreatesTheFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("LanguageConfig.ini"));
    WriteLanguageId(path, 2052);
    // A new file gets bare line feeds, whereas the next case shows that an existing file keeps its
    // own line ends.
    QCOMPARE(ReadFile(path), QByteArray("[Language]\nLanguageID=2052\n"));
    int id = 0;
    QCOMPARE(ReadLanguageId(path, id), 0);
    QCOMPARE(id, 2052);
}

void TestLanguageChoice::writeKeepsTheRest() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("LanguageConfig.ini"));
    WriteFile(path, "; chosen by the user\r\n[Language]\r\nLanguageID=0x409\r\nTheme=dark\r\n");
    // Only the value is replaced: 0x409 becomes decimal 2052, while the comment line, the CRLF
    // ends and the Theme key must come through byte for byte.
    WriteLanguageId(path, 2052);
    QCOMPARE(ReadFile(path),
             QByteArray("; chosen by the user\r\n[Language]\r\nLanguageID=2052\r\nTheme=dark\r\n"));
}

void TestLanguageChoice::writeIntoMissingFolderRaises() {
    QTemporaryDir dir;
    // The Languages folder is never made here. The writer must throw and not create it, so callers
    // have to make sure the folder exists first.
    QVERIFY_THROWS_EXCEPTION(
        PlatformError, WriteLanguageId(dir.filePath(QStringLiteral("Languages/LanguageConfig.ini")), 1033));
}

void TestLanguageChoice::writeReplacesTheFileOnce() {
    QTemporaryDir dir;
    const QString name = QStringLiteral("LanguageConfig.ini");
    const QString path = usbkey::test::WriteFixture(dir, "[Language]\r\nLanguageID=1033\r\n", name);
    // The watch starts after the fixture is written, so that the fixture's own creation is not
    // among the events.
    usbkey::test::FolderEvents events(dir.path());
    QVERIFY(events.isValid());
    WriteLanguageId(path, 2052);
    // A single "moved in" event means that the new content was renamed over the old file. Writing
    // into the file directly would show other events and could let a reader see half a file.
    QCOMPARE(events.of(name), QStringList{QStringLiteral("moved in")});
    QCOMPARE(usbkey::test::OtherEntries(dir.path(), {name}), QStringList());
    QCOMPARE(ReadFile(path), QByteArray("[Language]\r\nLanguageID=2052\r\n"));
}

void TestLanguageChoice::failedWriteLeavesTheOldFile_data() {
    QTest::addColumn<usbkey::test::SaveFault>("fault");
    QTest::newRow("disk limit reached") << usbkey::test::SaveFault::FileSizeLimit;
    QTest::newRow("full file system") << usbkey::test::SaveFault::FullFileSystem;
    QTest::newRow("folder without write permission") << usbkey::test::SaveFault::FolderNotWritable;
}

void TestLanguageChoice::failedWriteLeavesTheOldFile() {
    QFETCH(usbkey::test::SaveFault, fault);
    const QByteArray old = "[Language]\r\nLanguageID=1033\r\n";
    usbkey::test::FaultyFolder folder(fault, QStringLiteral("LanguageConfig.ini"), old);
    // Not every machine can produce every fault, so such a row is skipped with the reason given by
    // the folder helper.
    if (!folder.unavailable().isEmpty()) {
        QSKIP(qPrintable(folder.unavailable()));
    }
    const QString error = folder.Save([&] { WriteLanguageId(folder.path(), 2052); });
    // The message must name the file, and after the failure the old bytes must be intact with no
    // temporary file beside them.
    QVERIFY2(error.contains(folder.path()), qPrintable(error));
    QCOMPARE(ReadFile(folder.path()), old);
    QCOMPARE(folder.leftovers(), QStringList());
}

void TestLanguageChoice::startUpLanguage_data() {
    QTest::addColumn<QByteArray>("choice"); // "<none>": no choice file
    QTest::addColumn<bool>("languageFiles");
    // This is the number LoadStartupLanguage() returns, which is the one read and not the language
    // shown: 1031 comes back as 1031 although the texts are English.
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("caption");
    const QString english = QStringLiteral("PKI Management Tool   ");
    const QString chinese = QStringLiteral("PKI管理工具   ");
    QTest::newRow("English chosen") << QByteArray("[Language]\nLanguageID=1033\n") << true << 1033 << english;
    QTest::newRow("Chinese chosen") << QByteArray("[Language]\nLanguageID=2052\n") << true << 2052 << chinese;
    QTest::newRow("no choice file: English") << QByteArray("<none>") << true << 0 << english;
    QTest::newRow("another number: English")
        << QByteArray("[Language]\nLanguageID=1031\n") << true << 1031 << english;
    QTest::newRow("no Languages folder: built-in") << QByteArray("<none>") << false << 0 << chinese;
}

void TestLanguageChoice::startUpLanguage() {
    QFETCH(QByteArray, choice);
    QFETCH(bool, languageFiles);
    QFETCH(int, id);
    QFETCH(QString, caption);
    QTemporaryDir exeDir;
    AppPaths::SetExeDirForTesting(exeDir.path());
    if (languageFiles) {
        QVERIFY(QDir(exeDir.path()).mkdir(QStringLiteral("Languages")));
        for (const char* name : {"EN_1033.lng", "CHS_2052.lng"}) {
            QVERIFY(QFile::copy(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/") + QLatin1String(name),
                                exeDir.filePath(QStringLiteral("Languages/")) + QLatin1String(name)));
        }
        // The choice can only be written once the Languages folder exists, because WriteFile()
        // makes no folders.
        if (choice != "<none>") {
            WriteFile(LanguageConfigPath(), choice);
        }
    }
    QCOMPARE(LoadStartupLanguage(), id);
    QCOMPARE(ResStr(Res::P_Caption), caption);
    // The built-in texts are Chinese too; only a loaded file names the SoftHSM2 module.
    QCOMPARE(ResStr(Res::PKCS11Name),
             languageFiles ? QStringLiteral("libsofthsm2.so") : QStringLiteral("z8pro_pkcs11.dll"));
}

QTEST_GUILESS_MAIN(TestLanguageChoice)
#include "tst_language_choice.moc"
