/*
 * Checks that profile files are read and written with the rules the tables spell out. The read
 * tests write a fixture into a temporary folder, open it with a new ProfileFile and compare the
 * string found with the one expected. The write tests change one key, compare the whole file byte
 * for byte, and read the value back through a second object. Integer parsing is tested on plain
 * strings, without a file. Every test makes its own folder, so no row sees the output of another.
 */
#include "PlatformError.h"
#include "ProfileFile.h"
#include "TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;

namespace {

// Puts the bytes FF FE in front of the string's UTF-16 units, copied as they lie in memory. Those
// units match the mark only on a little-endian machine. size() counts 16-bit units, hence the
// doubling to get bytes.
QByteArray Utf16File(const QString& text) {
    QByteArray bytes = QByteArrayLiteral("\xFF\xFE");
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
}

QString WriteFile(const QTemporaryDir& dir, const QByteArray& bytes,
                  const QString& name = QStringLiteral("p.ini")) {
    return usbkey::test::WriteFixture(dir, bytes, name);
}

using usbkey::test::ReadFile;

} // namespace

// Qt Test calls the private slots in the order declared. A slot whose name ends in _data fills the
// table for the slot of the same name without that ending, which then runs once per row, so the
// two names have to change together.
class TestProfileFile : public QObject {
    Q_OBJECT
private slots:
    void readsLikeWindows_data();
    void readsLikeWindows();
    void missingFileReadsDefaults();
    void parsesIntegers_data();
    void parsesIntegers();
    void writes_data();
    void writes();
    void writeFailuresRaise();
};

void TestProfileFile::readsLikeWindows_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    // No fixture contains this text, so a result equal to it means the key was not found. That
    // keeps a missing key apart from one that is present with an empty value. readsLikeWindows
    // passes the same literal as its default, and the two must stay equal.
    const QString def = QStringLiteral("<default>");
    // The values are streamed in the order of the addColumn calls above, since Qt Test matches
    // them to columns by position and type.
    auto row = [](const char* name, const QByteArray& file, const QString& section, const QString& key,
                  const QString& expected) { QTest::newRow(name) << file << section << key << expected; };
    const QString S = QStringLiteral("Caption");
    const QString K = QStringLiteral("Key");

    row("plain", "[Caption]\nKey=Value\n", S, K, QStringLiteral("Value"));
    row("names ignore case", "[CAPTION]\nkEY=Value\n", QStringLiteral("caption"), QStringLiteral("KEY"),
        QStringLiteral("Value"));
    row("blanks around key and value dropped", "[Caption]\n  Key \t=  a b \t\n", S, K, QStringLiteral("a b"));
    row("quotes keep blanks", "[Caption]\nKey=\" ErrorCode :String= \"\n", S, K,
        QStringLiteral(" ErrorCode :String= "));
    // The value is ""x"" in the file. Taking off the outermost pair leaves "x" with its own
    // quotes, so unquoting must not repeat until no quotes remain.
    row("only one pair of quotes goes", "[Caption]\nKey=\"\"x\"\"\n", S, K, QStringLiteral("\"x\""));
    row("a lone quote stays", "[Caption]\nKey=\"abc\n", S, K, QStringLiteral("\"abc"));
    row("present but empty is empty", "[Caption]\nKey=\n", S, K, QString());
    row("missing key gives default", "[Caption]\nOther=1\n", S, K, def);
    row("missing section gives default", "[Other]\nKey=1\n", S, K, def);
    row("key of another section not seen", "[Other]\nKey=1\n[Caption]\nX=2\n", S, K, def);
    row("section ends at the next header", "[Caption]\nX=1\n[Other]\nKey=2\n", S, K, def);
    row("equals sign inside value", "[Caption]\nKey=a=b\n", S, K, QStringLiteral("a=b"));
    row("first duplicate wins", "[Caption]\nKey=first\nKey=second\n", S, K, QStringLiteral("first"));
    row("comment line is not a key", "[Caption]\n;Key=commented\n", S, K, def);
    // The bare word Key does not count as a first, empty entry. If it did, the rule that the first
    // duplicate wins would hide the v on the next line.
    row("line without equals ignored", "[Caption]\nKey\nKey=v\n", S, K, QStringLiteral("v"));
    row("header with blanks", "  [ Caption ]  \nKey=v\n", S, K, QStringLiteral("v"));
    row("CRLF line ends", "[Caption]\r\nKey=v\r\n", S, K, QStringLiteral("v"));
    row("no final line end", "[Caption]\nKey=v", S, K, QStringLiteral("v"));
    // The line holding just an equals sign has an empty key, and it stands before any section.
    // Neither it nor the control characters may stop the search for the header that follows.
    row("junk before section", "garbage\x01\x02\n=\n[Caption]\nKey=v\n", S, K, QStringLiteral("v"));
    // 3000 characters are stored and 2047 come back, which is what a buffer of 2048 characters
    // holds beside its terminating null.
    row("value cut to 2047 characters", "[Caption]\nKey=" + QByteArray(3000, 'x') + "\n", S, K,
        QString(2047, u'x'));
    // The order of the two steps shows here. Cutting first would lose the closing quote, and the
    // result would be a lone opening quote and 2046 letters instead of 2047 letters.
    row("quoted long value cut after unquoting", "[Caption]\nKey=\"" + QByteArray(3000, 'y') + "\"\n", S, K,
        QString(2047, u'y'));
    row("UTF-16LE with byte-order mark", Utf16File(QStringLiteral("[Caption]\r\nKey=口令不正确\r\n")), S, K,
        QStringLiteral("口令不正确"));
    row("UTF-8 byte-order mark skipped", "\xEF\xBB\xBF[Caption]\nKey=\xE4\xBD\xA0\n", S, K,
        QStringLiteral("你"));
    // These bytes carry no mark, so the expected text holds only when the tests run in a UTF-8
    // locale.
    row("code set of the locale (UTF-8 here)", "[Caption]\nKey=\xE5\x8F\xA3\xE4\xBB\xA4\n", S, K,
        QStringLiteral("口令"));
    // The literal is split after FF because a hex escape takes in every hex digit that follows,
    // and the letter b is one. FF can never occur in UTF-8, so this single byte turns into one
    // question mark.
    row("invalid bytes become question marks",
        "[Caption]\nKey=a\xFF"
        "b\n",
        S, K, QStringLiteral("a?b"));
}

void TestProfileFile::readsLikeWindows() {
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const ProfileFile profile(WriteFile(dir, file));
    QVERIFY(profile.loaded());
    QCOMPARE(profile.readString(section, key, QStringLiteral("<default>")), expected);
}

void TestProfileFile::missingFileReadsDefaults() {
    QTemporaryDir dir;
    const ProfileFile missing(dir.filePath(QStringLiteral("none.ini")));
    QVERIFY(!missing.loaded());
    QCOMPARE(missing.readString(u"A", u"B", QStringLiteral("d")), QStringLiteral("d"));
    // A folder exists but has no contents to read as a file, so it has to count as not loaded,
    // just like a missing path.
    const ProfileFile folder(dir.path());
    QVERIFY(!folder.loaded());
}

void TestProfileFile::parsesIntegers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -999 stands for "not an integer"
    QTest::newRow("decimal") << QStringLiteral("2052") << 2052;
    // 0x409 is 4 * 256 + 9 = 1033, and 0x804 in the next row is 8 * 256 + 4 = 2052.
    QTest::newRow("hex lower prefix") << QStringLiteral("0x409") << 1033;
    QTest::newRow("hex upper prefix") << QStringLiteral("0X804") << 2052;
    QTest::newRow("negative") << QStringLiteral("-7") << -7;
    QTest::newRow("plus sign") << QStringLiteral("+7") << 7;
    QTest::newRow("words") << QStringLiteral("English") << -999;
    QTest::newRow("number then junk") << QStringLiteral("1033x") << -999;
    QTest::newRow("empty") << QString() << -999;
    QTest::newRow("bare prefix") << QStringLiteral("0x") << -999;
    // The sign is accepted in front of a decimal number but not between the prefix and the digits.
    // A general conversion routine run on the part after 0x could let it through.
    QTest::newRow("hex with sign") << QStringLiteral("0x-1") << -999;
    // This is above 2147483647, the largest 32-bit int. It must be refused, not wrapped or
    // clamped.
    QTest::newRow("too large") << QStringLiteral("99999999999") << -999;
    QTest::newRow("decimal point") << QStringLiteral("10.5") << -999;
}

void TestProfileFile::parsesIntegers() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    // A parsed -999 would look the same as a refusal here, so no row may use that number as its
    // input.
    QCOMPARE(ParseProfileInteger(text).value_or(-999), expected);
}

void TestProfileFile::writes_data() {
    QTest::addColumn<QByteArray>("before"); // "<none>" for a file that does not exist
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    const QString lang = QStringLiteral("Language");
    const QString id = QStringLiteral("LanguageID");
    QTest::newRow("creates the file") << QByteArray("<none>") << lang << id << QStringLiteral("2052")
                                      << QByteArray("[Language]\nLanguageID=2052\n");
    // The section and key are found although their case differs from the request. The changed line
    // keeps the file's spelling languageid but loses the blanks around key and value, while the
    // other lines stay as they were.
    QTest::newRow("replaces in place, keeps spelling and neighbours")
        << QByteArray("; note\n[language]\n languageid = 1033 \nOther=x\n[Next]\nA=1\n") << lang << id
        << QStringLiteral("2052")
        << QByteArray("; note\n[language]\nlanguageid=2052\nOther=x\n[Next]\nA=1\n");
    QTest::newRow("new key at the end of its section, before blank lines")
        << QByteArray("[Language]\nOther=x\n\n[Next]\nA=1\n") << lang << id << QStringLiteral("1033")
        << QByteArray("[Language]\nOther=x\nLanguageID=1033\n\n[Next]\nA=1\n");
    // A=1 has no line end in the input. One must be added before the new header, or the header
    // would run on from the value and never be found.
    QTest::newRow("new section at the end")
        << QByteArray("[Next]\nA=1") << lang << id << QStringLiteral("1033")
        << QByteArray("[Next]\nA=1\n[Language]\nLanguageID=1033\n");
    QTest::newRow("CRLF kept") << QByteArray("[Language]\r\nLanguageID=1\r\n") << lang << id
                               << QStringLiteral("2") << QByteArray("[Language]\r\nLanguageID=2\r\n");
    QTest::newRow("UTF-16 kept") << Utf16File(QStringLiteral("[Caption]\r\nK=旧\r\n"))
                                 << QStringLiteral("Caption") << QStringLiteral("K") << QStringLiteral("新")
                                 << Utf16File(QStringLiteral("[Caption]\r\nK=新\r\n"));
    // B3 cannot start a character in UTF-8, so decoding and encoding the whole file again would
    // damage the Manufacturer line. Only the line being changed may be built anew.
    QTest::newRow("lines in another code set kept byte for byte")
        << QByteArray("[InitData]\r\nManufacturer=\xB3\xA7\xC9\xCC\r\nLabel=x\r\n")
        << QStringLiteral("InitData") << QStringLiteral("Label") << QStringLiteral("y")
        << QByteArray("[InitData]\r\nManufacturer=\xB3\xA7\xC9\xCC\r\nLabel=y\r\n");
    // The first line ends in LF and the other two in CRLF. The added line gets CRLF, so the style
    // is not simply taken from the first line.
    QTest::newRow("mixed line ends kept, new line in the file's style")
        << QByteArray("[A]\nK=1\r\nL=2\r\n") << QStringLiteral("A") << QStringLiteral("M")
        << QStringLiteral("3") << QByteArray("[A]\nK=1\r\nL=2\r\nM=3\r\n");
    QTest::newRow("UTF-8 byte-order mark kept")
        << QByteArray("\xEF\xBB\xBF[A]\nK=1\n") << QStringLiteral("A") << QStringLiteral("K")
        << QStringLiteral("é") << QByteArray("\xEF\xBB\xBF[A]\nK=\xC3\xA9\n");
    // Found by fuzz_language_choice: the last line of a CRLF file without a final line end
    // was rewritten with a lone carriage return, which a UTF-16 file then read back as part
    // of the value (the choice read as 0).
    QTest::newRow("CRLF file without final line end, UTF-16")
        << Utf16File(QStringLiteral("[Language]\r\nLanguageID=0x804")) << lang << id << QStringLiteral("2052")
        << Utf16File(QStringLiteral("[Language]\r\nLanguageID=2052"));
    // Found by fuzz_language_choice: a UTF-16 file whose first character is U+FEFF lost it on
    // reading, so the saved file started with FF FE FE FF and read back as big-endian.
    QTest::newRow("UTF-16 file starting with a second byte-order mark")
        << Utf16File(QStringLiteral("\uFEFF\uFFFE;x\n[Language]\nLanguageID=1\n")) << lang << id
        << QStringLiteral("2") << Utf16File(QStringLiteral("\uFEFF\uFFFE;x\n[Language]\nLanguageID=2\n"));
    QTest::newRow("CRLF file without final line end, code page")
        << QByteArray("[Language]\r\nLanguageID=1") << lang << id << QStringLiteral("2")
        << QByteArray("[Language]\r\nLanguageID=2");
}

void TestProfileFile::writes() {
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    // For the marker row the path is only named, not created, so that writeString has to make the
    // file itself.
    const QString path = before == "<none>" ? dir.filePath(QStringLiteral("p.ini")) : WriteFile(dir, before);
    ProfileFile profile(path);
    profile.writeString(section, key, value);
    QCOMPARE(ReadFile(path), after);
    // A new object is used so that the value comes from the saved file and not from anything the
    // writing object still holds.
    QCOMPARE(ProfileFile(path).readString(section, key, QString()), value);
}

void TestProfileFile::writeFailuresRaise() {
    QTemporaryDir dir;
    ProfileFile noFolder(dir.filePath(QStringLiteral("missing/p.ini")));
    QVERIFY_THROWS_EXCEPTION(PlatformError, noFolder.writeString(u"A", u"B", u"1"));
    // The failed write must not leave the file behind, nor create the parent folder to make room
    // for it.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("missing/p.ini"))));

    // A path that is a folder cannot be read, and must not be replaced by a new file.
    ProfileFile folder(dir.path());
    QVERIFY_THROWS_EXCEPTION(PlatformError, folder.writeString(u"A", u"B", u"1"));
}

QTEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profile_file.moc"
