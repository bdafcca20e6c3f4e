/*
 * Checks the table of interface texts: its built-in entries, what loading a language file does to
 * them, and whether the two shipped files are complete. Loading a readable file replaces the whole
 * table and does not merge into it, so a key the file lacks ends up with a read default and not
 * its built-in text. A path that cannot be read leaves the table as it was. The table is
 * process-wide, and loops reach its entries by casting 0 to KeyCount - 1 to a key.
 */
#include "AppPaths.h"
#include "ProfileFile.h"
#include "ResStrs.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;

namespace {

// The folder macro must expand to a string literal, because it is joined to the text after it at
// compile time. The tests thus read the language files in the source tree, not an installed copy.
QString ShippedFile(const char* name) {
    return QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/") + QLatin1String(name);
}

// The name is fixed, so a second call with the same folder overwrites the first file. The returned
// path is good only as long as the caller keeps the folder object alive.
QString WriteFile(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("x.lng"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write fixture");
    }
    return path;
}

} // namespace

class TestLanguageTable : public QObject {
    Q_OBJECT
private slots:
    // Puts the built-in texts back before each case and data row, so the order of the cases does
    // not matter.
    void init() { ResetLanguageTable(); }
    // Only languageFilePath() sets the program folder, so clearing it once at the end is enough.
    void cleanupTestCase() { AppPaths::SetExeDirForTesting(QString()); }

    void builtInTexts();
    void headerOnlyFileGivesReadDefaults();
    void loadsValues_data();
    void loadsValues();
    void missingPathChangesNothing();
    void loadingTwiceIsLoadingOnce();
    void shippedFilesCarryEveryKey_data();
    void shippedFilesCarryEveryKey();
    void chineseFileRepeatsTheBuiltInTexts();
    void languageFilePath_data();
    void languageFilePath();
};

void TestLanguageTable::builtInTexts() {
    QCOMPARE(ResStr(Res::P_MSGTitle), QStringLiteral("提示"));
    QCOMPARE(ResStr(Res::P_Caption), QStringLiteral("PKI管理工具   "));
    QCOMPARE(ResStr(Res::K_ErrorCODE_Str), QStringLiteral(" ErrorCode :String= "));
    QCOMPARE(ResStr(Res::PKCS11Name), QStringLiteral("z8pro_pkcs11.dll"));
    QCOMPARE(ResStr(Res::FontSize), QStringLiteral("9"));
    // The 132 texts every language file carries, and the ones of our own after them.
    QCOMPARE(int(Res::K_Blank_Key), 132);
    // Adding or removing a key changes this total, and it may also change the count of empty
    // defaults in the next case. Both numbers have to be updated together with the table.
    QCOMPARE(int(Res::KeyCount), 286);
    QCOMPARE(ResKeyName(Res::Lonin_Form_lable_Key), QStringLiteral("Lonin_Form_lable_Key"));
    QCOMPARE(ResKeyByName(u"k_pin_error"), std::optional<Res::Key>(Res::K_PIN_Error));
    QCOMPARE(ResKeyByName(u"K_PIN_ERROR"), std::optional<Res::Key>(Res::K_PIN_Error));
    // U+212A folds to a plain k, so the lookup must ignore case by Unicode rules and not just for
    // ASCII letters.
    QCOMPARE(ResKeyByName(u"\u212A_PIN_Error"), std::optional<Res::Key>(Res::K_PIN_Error)); // Kelvin sign
    // One letter short must find nothing: names match as a whole, not by prefix.
    QCOMPARE(ResKeyByName(u"K_PIN_Erro"), std::nullopt);
    QCOMPARE(ResKeyByName(u"K_ISTry"), std::nullopt); // a key of old files the table does not hold
}

void TestLanguageTable::headerOnlyFileGivesReadDefaults() {
    QTemporaryDir dir;
    // With the section present but no keys in it, every entry falls back to its read default,
    // which is a single blank for some keys and an empty text for others.
    LoadLanguageFile(WriteFile(dir, "[Caption]\r\n"));
    QCOMPARE(ResStr(Res::P_MSGTitle), QStringLiteral(" "));
    QCOMPARE(ResStr(Res::K_PIN_Error), QStringLiteral(" "));
    QCOMPARE(ResStr(Res::Change_Yes), QString());
    QCOMPARE(ResStr(Res::FontSize), QString());
    int empty = 0;
    for (int i = 0; i < Res::KeyCount; ++i) {
        const QString text = ResStr(static_cast<Res::Key>(i));
        QVERIFY2(text.isEmpty() || text == QStringLiteral(" "),
                 qPrintable(ResKeyName(static_cast<Res::Key>(i))));
        empty += text.isEmpty() ? 1 : 0;
    }
    // 197 of the 286 keys default to empty, which leaves 89 that default to one blank. The total
    // catches a key that moved from one group to the other, which the check inside the loop lets
    // through.
    QCOMPARE(empty, 197);
}

void TestLanguageTable::loadsValues_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("expected");
    // K_PIN_Error defaults to a blank when it is absent. An empty result here therefore proves
    // that the key was found with nothing after the equals sign.
    QTest::newRow("empty value is empty, not a blank")
        << QByteArray("[Caption]\nK_PIN_Error=\n") << int(Res::K_PIN_Error) << QString();
    // Quotes are removed and protect the blanks inside them. The next row has the same text
    // without quotes and loses its blanks at both ends.
    QTest::newRow("quoted blanks kept") << QByteArray("[Caption]\nK_ErrorCODE_Str=\" Code: \"\n")
                                        << int(Res::K_ErrorCODE_Str) << QStringLiteral(" Code: ");
    QTest::newRow("unquoted blanks dropped") << QByteArray("[Caption]\nK_ErrorCODE_Str= Code: \n")
                                             << int(Res::K_ErrorCODE_Str) << QStringLiteral("Code:");
    // The last 953 characters are dropped without an error.
    QTest::newRow("3000 characters cut to 2047") << "[Caption]\nK_Dead=" + QByteArray(3000, 'd') + "\n"
                                                 << int(Res::K_Dead) << QString(2047, u'd');
    QTest::newRow("key in lower case found")
        << QByteArray("[caption]\nk_pin_error=Wrong\n") << int(Res::K_PIN_Error) << QStringLiteral("Wrong");
    QTest::newRow("other sections ignored")
        << QByteArray("[Other]\nK_PIN_Error=no\n[Caption]\n") << int(Res::K_PIN_Error) << QStringLiteral(" ");
    QTest::newRow("first line of a key wins") << QByteArray("[Caption]\nK_Dead=first\nk_dead=second\n")
                                              << int(Res::K_Dead) << QStringLiteral("first");
    // The blank expected here is the default: the key under the repeated section is never seen,
    // since only the first section of a name is searched.
    QTest::newRow("second section of the same name ignored")
        << QByteArray("[Caption]\nK_Dead=a\n[CAPTION]\nK_PIN_Error=b\n") << int(Res::K_PIN_Error)
        << QStringLiteral(" ");
    QTest::newRow("comment line is not a key")
        << QByteArray("[Caption]\n;K_Dead=no\n") << int(Res::K_Dead) << QStringLiteral(" ");
    QTest::newRow("keys the table lacks are skipped")
        << QByteArray("[Caption]\nK_ISTry=x\nK_Dead=y\n") << int(Res::K_Dead) << QStringLiteral("y");
    QByteArray utf16 = QByteArrayLiteral("\xFF\xFE");
    const QString chinese = QStringLiteral("[Caption]\r\nK_PIN_Error=口令不正确\r\n");
    // size() counts 16-bit units, so the byte length is twice that. The units are copied in the
    // machine's own byte order, which matches the mark FF FE only on a little-endian machine.
    utf16.append(reinterpret_cast<const char*>(chinese.utf16()), chinese.size() * 2);
    QTest::newRow("UTF-16LE Chinese") << utf16 << int(Res::K_PIN_Error) << QStringLiteral("口令不正确");
}

void TestLanguageTable::loadsValues() {
    QFETCH(QByteArray, file);
    QFETCH(int, key);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    LoadLanguageFile(WriteFile(dir, file));
    QCOMPARE(ResStr(static_cast<Res::Key>(key)), expected);
}

void TestLanguageTable::missingPathChangesNothing() {
    // English is loaded first because its texts differ from both the built-in ones and the read
    // defaults. A failed load that reset or cleared the table would then show up below.
    LoadLanguageFile(ShippedFile("EN_1033.lng"));
    QCOMPARE(ResStr(Res::K_PIN_Error), QStringLiteral("Wrong PIN"));
    QTemporaryDir dir;
    LoadLanguageFile(dir.filePath(QStringLiteral("none.lng")));
    LoadLanguageFile(dir.path()); // a folder is not a language file
    QCOMPARE(ResStr(Res::K_PIN_Error), QStringLiteral("Wrong PIN"));
    QCOMPARE(ResStr(Res::P_Caption), QStringLiteral("PKI Management Tool   "));
}

void TestLanguageTable::loadingTwiceIsLoadingOnce() {
    LoadLanguageFile(ShippedFile("CHS_2052.lng"));
    QStringList once;
    for (int i = 0; i < Res::KeyCount; ++i) {
        once << ResStr(static_cast<Res::Key>(i));
    }
    // The second load must start from nothing: entries kept from the first one must not block or
    // change what is read now.
    LoadLanguageFile(ShippedFile("CHS_2052.lng"));
    for (int i = 0; i < Res::KeyCount; ++i) {
        QCOMPARE(ResStr(static_cast<Res::Key>(i)), once[i]);
    }
}

void TestLanguageTable::shippedFilesCarryEveryKey_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("Chinese") << ShippedFile("CHS_2052.lng");
    QTest::newRow("English") << ShippedFile("EN_1033.lng");
}

void TestLanguageTable::shippedFilesCarryEveryKey() {
    QFETCH(QString, path);
    // The file is read directly and not through LoadLanguageFile(), because ResStr() would return
    // a default for a missing key and so hide the gap.
    const ProfileFile file(path);
    QVERIFY(file.loaded());
    for (int i = 0; i < Res::KeyCount; ++i) {
        const auto key = static_cast<Res::Key>(i);
        const auto value = file.value(u"Caption", ResKeyName(key));
        QVERIFY2(value.has_value(), qPrintable(ResKeyName(key)));
        // These texts take one number through %d. Exactly one percent sign, and that one part of
        // %d, rules out a translation with a second or a different placeholder.
        if (key == Res::K_Try_Time || key == Res::K_OldCheck) {
            QCOMPARE(value->count(u'%'), 1);
            QVERIFY(value->contains(u"%d"));
        }
        // What initialising wipes besides certificates: a count, or the list of counts.
        static const QList<Res::Key> oneArgument{
            Res::K_Init_Wipes,       Res::K_Init_Wipe_Pair,    Res::K_Init_Wipe_Pairs,
            Res::K_Init_Wipe_Secret, Res::K_Init_Wipe_Secrets, Res::K_Init_Wipe_Data,
            Res::K_Init_Wipe_Datas,  Res::K_Init_Wipe_Other,   Res::K_Init_Wipe_Others};
        if (oneArgument.contains(key)) {
            QCOMPARE(value->count(u'%'), 1);
            QVERIFY(value->contains(u"%1"));
        }
    }
    // The window font size must convert to a whole number, the module must be ours.
    bool ok = false;
    // The values can be dereferenced without a check here, because the loop above has already
    // returned on any key without one.
    file.value(u"Caption", u"FontSize")->toInt(&ok);
    QVERIFY(ok);
    QCOMPARE(*file.value(u"Caption", u"PKCS11Name"), QStringLiteral("libsofthsm2.so"));
    QVERIFY(file.value(u"Caption", u"P_Caption")->endsWith(u"   "));
}

void TestLanguageTable::chineseFileRepeatsTheBuiltInTexts() {
    // ResBuiltIn() still gives the compiled-in text after a file has been loaded, which makes the
    // comparison below possible.
    LoadLanguageFile(ShippedFile("CHS_2052.lng"));
    for (int i = 0; i < Res::KeyCount; ++i) {
        const auto key = static_cast<Res::Key>(i);
        if (key == Res::PKCS11Name || key == Res::CSP11Name) {
            continue; // the shipped files name the module of the built-in default key
        }
        // Labels that name an input field get an ASCII colon on screen, so the file leaves out
        // the full-width one their built-in texts end with.
        static const QList<Res::Key> colonLabels{Res::KeyName_Form_Lable,   Res::UPINSet_Form_NewPIN1,
                                                 Res::UPINSet_Form_NewPIN2, Res::Login_Form_label_keyname,
                                                 Res::Lonin_Form_lable_Key, Res::UPINSet_Form_OldPIN};
        if (colonLabels.contains(key)) {
            // The file's text plus U+FF1A must equal the built-in text, so this also fails if
            // someone puts the full-width colon back into the file.
            QCOMPARE(ResStr(key) + QStringLiteral("\uFF1A"), ResBuiltIn(key));
            continue;
        }
        QCOMPARE(ResStr(key), ResBuiltIn(key));
    }
}

void TestLanguageTable::languageFilePath_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("file");
    QTest::newRow("English") << 1033 << QStringLiteral("Languages/EN_1033.lng");
    QTest::newRow("Chinese") << 2052 << QStringLiteral("Languages/CHS_2052.lng");
    // 2052 is the only number here that selects Chinese; 0, meaning that no choice was read, and
    // the unsupported 1031 both fall back to English.
    QTest::newRow("nothing read") << 0 << QStringLiteral("Languages/EN_1033.lng");
    QTest::newRow("another language") << 1031 << QStringLiteral("Languages/EN_1033.lng");
}

void TestLanguageTable::languageFilePath() {
    QFETCH(int, id);
    QFETCH(QString, file);
    // The test does not create this folder; the case is about the path that is put together.
    AppPaths::SetExeDirForTesting(QStringLiteral("/opt/usbkey"));
    QCOMPARE(LanguageFilePath(id), QStringLiteral("/opt/usbkey/") + file);
}

QTEST_GUILESS_MAIN(TestLanguageTable)
#include "tst_language_table.moc"
