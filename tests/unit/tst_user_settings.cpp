/*
 * Checks how ReadConfigInfo turns a Base64-coded XML settings file into a TConfigInfo, and that
 * GetSettingsFolder creates its folder. Document builds the XML, Encoded turns it into file bytes
 * and WriteFile puts them into a temporary folder. The reading tests start from the record Marked
 * returns, so a field that still shows its mark after the call was not written. reads_data
 * supplies the table for reads, while the other tests cover a missing file, junk, a very large
 * file and one without read permission.
 */
#include "AppPaths.h"
#include "PlatformError.h"
#include "UserSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using namespace usbkey;

namespace {

QString WriteFile(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("MgrConfig.ini"));
    QFile file(path);
    // WriteOnly truncates, so a second call with the same folder replaces the first content, as
    // junkAndLargeFilesAreRejected needs. A short write counts as a failure too, and qFatal ends
    // the whole run.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write fixture");
    }
    return path;
}

// The settings file as its writer makes it: Base64 of the document, optionally in lines.
QByteArray Encoded(const QByteArray& xml, int lineLength = 0) {
    const QByteArray base64 = xml.toBase64();
    if (lineLength <= 0) {
        return base64;
    }
    QByteArray lines;
    for (qsizetype i = 0; i < base64.size(); i += lineLength) {
        lines += base64.mid(i, lineLength) + "\r\n";
    }
    return lines;
}

QByteArray Document(const QByteArray& openUrl,
                    const QByteArray& certEndDay = R"(CertDayMode="1" CertDay="30")",
                    const QByteArray& language = "<LanguageID>2052</LanguageID>") {
    return "<?xml version=\"1.0\"?><Config><BaseInfo><OpenURL " + openUrl + "/><CertEndDay " + certEndDay +
           "/>" + language + "</BaseInfo></Config>";
}

// A record whose every field differs from what any file gives, to see what a read touched.
TConfigInfo Marked() {
    return {-7, QStringLiteral("before"), -7, -7, -7, -7};
}

// Puts the numeric fields into one list so that one comparison covers them; URL is compared apart.
// The table's number lists use the same order: {1, 0, 1, 30, 2052} is OpenMode 1, BrowserMode 0,
// CertDayMode 1, CertDay 30 and LanguageID 2052.
QList<int> Numbers(const TConfigInfo& r) {
    return {r.OpenMode, r.BrowserMode, r.CertDayMode, r.CertDay, r.LanguageID};
}

} // namespace

class TestUserSettings : public QObject {
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void missingFileLeavesTheRecord();
    void junkAndLargeFilesAreRejected();
    void unreadableFileIsAnError();
    void settingsFolderIsCreated();
};

void TestUserSettings::reads_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QList<int>>("numbers");

    const QByteArray full = Document(R"(OpenMode="1" URL=" https://example.org/start " BrowserMode="0")");
    QTest::newRow("blanks around the address kept as read")
        << Encoded(full) << 0 << QStringLiteral(" https://example.org/start ")
        << QList<int>{1, 0, 1, 30, 2052};
    QTest::newRow("76-character lines decode as one line")
        << Encoded(full, 76) << 0 << QStringLiteral(" https://example.org/start ")
        << QList<int>{1, 0, 1, 30, 2052};
    // Spaces, tabs, line breaks, asterisks and hashes are outside the Base64 alphabet, so the
    // values come out right only if the decoder skips them.
    QTest::newRow("blanks and junk between the Base64 characters")
        << (QByteArray(" \t") + Encoded(full, 10).replace("\r\n", " *\n#")) << 0
        << QStringLiteral(" https://example.org/start ") << QList<int>{1, 0, 1, 30, 2052};
    QTest::newRow("browser mode 2") << Encoded(Document(
                                           R"(OpenMode="1" URL="https://example.org/" BrowserMode="2")"))
                                    << 0 << QStringLiteral("https://example.org/")
                                    << QList<int>{1, 2, 1, 30, 2052};
    QTest::newRow("open mode 1 with no address") << Encoded(Document(R"(OpenMode="1" BrowserMode="0")")) << 0
                                                 << QString() << QList<int>{1, 0, 1, 30, 2052};
    QTest::newRow("no LanguageID element: the rest is kept")
        << Encoded(Document(R"(OpenMode="1" URL="u" BrowserMode="0")", R"(CertDayMode="1" CertDay="30")", ""))
        << 1 << QStringLiteral("u") << QList<int>{1, 0, 1, 30, -7};
    // The empty second argument makes Document emit a CertEndDay element without attributes, which
    // replace then takes out. LanguageID 1033 is in the file but stays -7, so reading stops at the
    // missing element and does not go on to later ones.
    QTest::newRow("no CertEndDay: the address part is kept")
        << Encoded(Document(R"(OpenMode="1" URL="u" BrowserMode="3")", "", "<LanguageID>1033</LanguageID>")
                       .replace("<CertEndDay />", ""))
        << 1 << QStringLiteral("u") << QList<int>{1, 3, -7, -7, -7};
    QTest::newRow("OpenMode abc leaves every field")
        << Encoded(Document(R"(OpenMode="abc" URL="u" BrowserMode="0")")) << 1 << QStringLiteral("before")
        << QList<int>{-7, -7, -7, -7, -7};
    QTest::newRow("BrowserMode not a number stops after the address")
        << Encoded(Document(R"(OpenMode="1" URL="u" BrowserMode="x")")) << 1 << QStringLiteral("u")
        << QList<int>{1, -7, -7, -7, -7};
    // OpenMode 1 is legible in this text, yet the record must stay as it was: no value may be
    // taken from a document that does not parse.
    QTest::newRow("document not well formed") << Encoded("<Config><BaseInfo><OpenURL OpenMode=\"1\"") << 1
                                              << QStringLiteral("before") << QList<int>{-7, -7, -7, -7, -7};
    // The search text has the closing bracket but no opening one, so it matches both the start and
    // the end tag of the root and the document stays well formed.
    QTest::newRow("root of any name")
        << Encoded(Document(R"(OpenMode="0" URL="u" BrowserMode="0")").replace("Config>", "Z8Settings>")) << 0
        << QStringLiteral("u") << QList<int>{0, 0, 1, 30, 2052};
    QTest::newRow("empty file") << QByteArray() << 1 << QStringLiteral("before")
                                << QList<int>{-7, -7, -7, -7, -7};
    // A crafted input to fuzz_user_settings: elements nested by the hundred thousand overflowed
    // the stack when the document tree was freed.
    QTest::newRow("elements nested 300000 deep, never closed")
        << Encoded(QByteArray("<a>").repeated(300000)) << 1 << QStringLiteral("before")
        << QList<int>{-7, -7, -7, -7, -7};
    QTest::newRow("elements nested 300000 deep beside the values")
        << Encoded(Document(R"(OpenMode="1" URL="u" BrowserMode="0")", R"(CertDayMode="1" CertDay="30")",
                            "<LanguageID>2052</LanguageID><Deep>" + QByteArray("<a>").repeated(300000) +
                                QByteArray("</a>").repeated(300000) + "</Deep>"))
        << 0 << QStringLiteral("u") << QList<int>{1, 0, 1, 30, 2052};
    // Only the text directly inside LanguageID counts: 20 and 52 join to 2052, and the two nested
    // 9s are left out.
    QTest::newRow("text of elements inside a value is not the value's")
        << Encoded(Document(R"(OpenMode="1" URL="u" BrowserMode="0")", R"(CertDayMode="1" CertDay="30")",
                            "<LanguageID>20<x>9<y>9</y></x>52</LanguageID>"))
        << 0 << QStringLiteral("u") << QList<int>{1, 0, 1, 30, 2052};
}

void TestUserSettings::reads() {
    QFETCH(QByteArray, file);
    QFETCH(int, status);
    QFETCH(QString, url);
    QFETCH(QList<int>, numbers);
    const QTemporaryDir dir;
    TConfigInfo info = Marked();
    QCOMPARE(ReadConfigInfo(WriteFile(dir, file), info), status);
    QCOMPARE(info.URL, url);
    QCOMPARE(Numbers(info), numbers);
}

void TestUserSettings::missingFileLeavesTheRecord() {
    const QTemporaryDir dir;
    TConfigInfo info = Marked();
    QCOMPARE(ReadConfigInfo(dir.filePath(QStringLiteral("MgrConfig.ini")), info), 1);
    QCOMPARE(info.URL, QStringLiteral("before"));
    QCOMPARE(Numbers(info), (QList<int>{-7, -7, -7, -7, -7}));
}

void TestUserSettings::junkAndLargeFilesAreRejected() {
    const QTemporaryDir dir;
    QByteArray junk(4096, '\0');
    for (int i = 0; i < junk.size(); ++i) {
        // 131 is odd, so the sequence runs through all 256 byte values before it repeats: 7, 138,
        // 13 and so on, 16 rounds in 4096 bytes.
        junk[i] = static_cast<char>((i * 131 + 7) % 256);
    }
    TConfigInfo info = Marked();
    QCOMPARE(ReadConfigInfo(WriteFile(dir, junk), info), 1);
    QCOMPARE(info.URL, QStringLiteral("before"));

    // Ten megabytes of a document padded with a comment still reads.
    const QByteArray big =
        Document(R"(OpenMode="1" URL="u" BrowserMode="0")")
            .replace("<Config>", QByteArray("<Config><!--" + QByteArray(10 * 1024 * 1024, 'x') + "-->"));
    info = Marked();
    QCOMPARE(ReadConfigInfo(WriteFile(dir, Encoded(big, 76)), info), 0);
    QCOMPARE(Numbers(info), (QList<int>{1, 0, 1, 30, 2052}));
}

void TestUserSettings::unreadableFileIsAnError() {
    // Permission bits do not stop root, so the read would succeed and no exception would come.
    if (geteuid() == 0) {
        QSKIP("root reads every file");
    }
    const QTemporaryDir dir;
    const QString path = WriteFile(dir, Encoded(Document(R"(OpenMode="1" URL="u" BrowserMode="0")")));
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    TConfigInfo info = Marked();
    // A file that exists but cannot be opened throws, whereas a missing one returns 1.
    QVERIFY_THROWS_EXCEPTION(PlatformError, ReadConfigInfo(path, info));
    QCOMPARE(info.URL, QStringLiteral("before"));
}

void TestUserSettings::settingsFolderIsCreated() {
    const QTemporaryDir dir;
    AppPaths::SetUserConfigDirForTesting(dir.filePath(QStringLiteral("config")));
    const QString folder = GetSettingsFolder();
    // Reset before the checks: a failing QCOMPARE returns from the function at once and would
    // leave the override in place for later code.
    AppPaths::SetUserConfigDirForTesting({});
    // The expected path ends in a slash, so a file name can be appended directly. None of its
    // levels below the temporary folder exists before the call, so the parents have to be created
    // too.
    QCOMPARE(folder, dir.filePath(QStringLiteral("config/Corvane/Z8/")));
    QVERIFY(QFileInfo(folder).isDir());
}

QTEST_GUILESS_MAIN(TestUserSettings)
#include "tst_user_settings.moc"
