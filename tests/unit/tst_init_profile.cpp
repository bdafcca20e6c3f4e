/*
 * Exercises reading and writing the INI profile that holds a key's initial settings. Reading fills
 * a record from the [InitData] section, with defaults for whatever is absent or unreadable;
 * writing puts ten keys back and leaves PINs and foreign lines as they were. Most tests work in a
 * temporary folder of their own, save or place a file there, and compare the record, the raw bytes
 * or both. Later tests check that a save replaces the file in one step and that a failed save
 * changes nothing. The last one holds the shipped profile to the limits of the page and the demo
 * keys.
 */
#include "FileFaults.h"
#include "InitProfile.h"
#include "PlatformError.h"
#include "TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace usbkey;

namespace {

// Returns the path of the new file. The folder belongs to the caller and must outlive every use of
// that path.
QString WriteFile(const QTemporaryDir& dir, const QByteArray& bytes) {
    return usbkey::test::WriteFixture(dir, bytes, QStringLiteral("Initconfig.ini"));
}

using usbkey::test::ReadFile;

// Starts with the byte order mark FF FE, then two bytes for each UTF-16 unit: two letters make 2 +
// 4 = 6 bytes. The units are copied in the machine's own order, so the mark is right on a
// little-endian machine.
QByteArray Utf16File(const QString& text) {
    QByteArray bytes = QByteArrayLiteral("\xFF\xFE");
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
}

// A record whose every field differs from what any profile gives, to see what a read touched.
TZ8ProBaseInfo Marked() {
    TZ8ProBaseInfo record;
    record.LabelName = QStringLiteral("before");
    record.Manufacture = "before";
    record.Issuer = "before";
    record.DefaultSoPin = SecretBytes("before");
    record.DefaultUserPin = SecretBytes("before");
    record.UserPinRetryTimes = record.SoPinRetryTimes = -7;
    record.MinUserPinLen = record.MaxUserPinLen = record.MinSoPinLen = record.MaxSoPinLen = -7;
    record.IsoFile = "before";
    return record;
}

// The numbers of a record in the order of the file: user retries, SO retries, user minimum,
// user maximum, SO minimum, SO maximum.
QList<int> Numbers(const TZ8ProBaseInfo& r) {
    return {r.UserPinRetryTimes, r.SoPinRetryTimes, r.MinUserPinLen,
            r.MaxUserPinLen,     r.MinSoPinLen,     r.MaxSoPinLen};
}

// A profile as an administrator keeps it: every written key, the two PINs, a comment and
// another section, with Windows line ends.
const QByteArray kKeptProfile = "; administrators' profile\r\n[InitData]\r\nLabelName=Old\r\n"
                                "manufacture=Corvane\r\nIssuer=Corvane\r\ndefault_sopin=87654321\r\n"
                                "default_upin=12345678\r\nuPinRetryTimes=10\r\nsoPinRetryTimes=10\r\n"
                                "minUPINLen=4\r\nmaxUPINLen=16\r\nminSOPINLen=4\r\nmaxSOPINLen=16\r\n"
                                "ISOFile=/old.iso\r\n[Other]\r\nkeep=me\r\n";

// The values of kKeptProfile but a new name and a long image path, the last key written:
// saved one key at a time, the file would grow past a size limit only at that last key.
TZ8ProBaseInfo NewValues() {
    TZ8ProBaseInfo record;
    record.LabelName = QStringLiteral("New");
    record.Manufacture = "Corvane";
    record.Issuer = "Corvane";
    record.UserPinRetryTimes = record.SoPinRetryTimes = 10;
    record.MinUserPinLen = record.MinSoPinLen = 4;
    record.MaxUserPinLen = record.MaxSoPinLen = 16;
    // The path is 12 + 400 + 4 = 416 bytes long and replaces the 8 bytes of /old.iso, so a saved
    // kKeptProfile grows by 408 bytes. That is well past the 64 spare bytes
    // failedSaveLeavesTheOldFile() allows, while the new label has the length of the old one.
    record.IsoFile = "/srv/images/" + QByteArray(400, 'i') + ".iso";
    return record;
}

} // namespace

Q_DECLARE_METATYPE(usbkey::test::SaveFault)

class TestInitProfile : public QObject {
    Q_OBJECT
private slots:
    void missingFileLeavesTheRecordUntouched();
    void readsValuesAndDefaults_data();
    void readsValuesAndDefaults();
    void readsEveryField();
    void writeCreatesTheFileWithTenKeys();
    void writeKeepsThePinsAndOtherLines();
    void writeToAFolderThatRefusesRaises_data();
    void writeToAFolderThatRefusesRaises();
    void saveReplacesTheFileOnce_data();
    void saveReplacesTheFileOnce();
    void failedSaveLeavesTheOldFile_data();
    void failedSaveLeavesTheOldFile();
    void shippedProfileSuitsTheDemoKeys();
};

void TestInitProfile::missingFileLeavesTheRecordUntouched() {
    QTemporaryDir dir;
    TZ8ProBaseInfo record = Marked();
    // A missing file answers 1 and the record stays as it was, numbers included. An empty file is
    // another matter: it answers 0 and brings in the defaults.
    QCOMPARE(ReadInitProfile(dir.filePath(QStringLiteral("Initconfig.ini")), record), 1);
    QCOMPARE(record.LabelName, QStringLiteral("before"));
    QCOMPARE(record.DefaultSoPin.view(), std::string_view("before"));
    QCOMPARE(Numbers(record), QList<int>(6, -7));
    QCOMPARE(record.IsoFile, QByteArray("before"));
}

void TestInitProfile::readsValuesAndDefaults_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QString>("label");

    // In the order of Numbers(): 10 tries for each PIN, then lengths from 4 to 32 for the user PIN
    // and the same for the SO PIN.
    const QList<int> defaults{10, 10, 4, 32, 4, 32};
    QTest::newRow("empty file") << QByteArray() << defaults << QString();
    QTest::newRow("section without keys") << QByteArray("[InitData]\r\n") << defaults << QString();
    // The key has the right name but stands in the wrong section, so its 3 must not be picked up.
    QTest::newRow("another section only")
        << QByteArray("[Other]\nuPinRetryTimes=3\n") << defaults << QString();
    QTest::newRow("hexadecimal 0x0C")
        << QByteArray("[InitData]\nuPinRetryTimes=0x0C\n") << QList<int>{12, 10, 4, 32, 4, 32} << QString();
    // Section and key names match in any letter case, and so do the hexadecimal prefix and digits:
    // 0X1f is 31.
    QTest::newRow("hexadecimal upper-case 0X1f")
        << QByteArray("[initdata]\nSOPINRETRYTIMES=0X1f\n") << QList<int>{10, 31, 4, 32, 4, 32} << QString();
    // A value that is no number gives that field its default, here 4, and not 0. The read as a
    // whole still succeeds.
    QTest::newRow("abc is unreadable") << QByteArray("[InitData]\nminUPINLen=abc\n") << defaults << QString();
    QTest::newRow("0x alone is unreadable")
        << QByteArray("[InitData]\nmaxUPINLen=0x\n") << defaults << QString();
    QTest::newRow("empty value is unreadable")
        << QByteArray("[InitData]\nminSOPINLen=\n") << defaults << QString();
    // Reading does not clamp: 20 is beyond the 1 to 15 the page can show, yet it arrives
    // unchanged.
    QTest::newRow("20 retries read as 20")
        << QByteArray("[InitData]\nsoPinRetryTimes=20\n") << QList<int>{10, 20, 4, 32, 4, 32} << QString();
    QTest::newRow("every number") << QByteArray(
                                         "[InitData]\nuPinRetryTimes=3\nsoPinRetryTimes=5\nminUPINLen=6\n"
                                         "maxUPINLen=8\nminSOPINLen=9\nmaxSOPINLen=12\nLabelName=Key\n")
                                  << QList<int>{3, 5, 6, 8, 9, 12} << QStringLiteral("Key");
}

void TestInitProfile::readsValuesAndDefaults() {
    QFETCH(QByteArray, file);
    QFETCH(QList<int>, numbers);
    QFETCH(QString, label);
    QTemporaryDir dir;
    // Starting from a marked record proves that a successful read sets every field. Any "before"
    // or -7 still there afterwards would be a value the read had skipped.
    TZ8ProBaseInfo record = Marked();
    QCOMPARE(ReadInitProfile(WriteFile(dir, file), record), 0);
    QCOMPARE(Numbers(record), numbers);
    QCOMPARE(record.LabelName, label);
    QCOMPARE(record.Manufacture, QByteArray());
    QVERIFY(record.DefaultSoPin.empty());
    QVERIFY(record.DefaultUserPin.empty());
    QCOMPARE(record.IsoFile, QByteArray());
}

void TestInitProfile::readsEveryField() {
    // A profile made on Windows: UTF-16LE, CRLF, Chinese texts, quoted blanks.
    QTemporaryDir dir;
    // The quotes around the label protect its outer blanks: they are dropped themselves, while the
    // two leading blanks and the trailing one stay in the value.
    const QString text =
        QStringLiteral("[InitData]\r\nLabelName=\"  密钥 Z8 \"\r\nmanufacture=科瓦内\r\n"
                       "Issuer=Corvane CA\r\ndefault_sopin=87654321\r\ndefault_upin=口令1234\r\n"
                       "ISOFile=/srv/images/驱动.iso\r\n");
    TZ8ProBaseInfo record;
    QCOMPARE(ReadInitProfile(WriteFile(dir, Utf16File(text)), record), 0);
    QCOMPARE(record.LabelName, QStringLiteral("  密钥 Z8 "));
    // The tests run in a UTF-8 locale: the code-page fields hold UTF-8.
    QCOMPARE(record.Manufacture, QStringLiteral("科瓦内").toUtf8());
    QCOMPARE(record.Issuer, QByteArray("Corvane CA"));
    QCOMPARE(record.DefaultSoPin.view(), std::string_view("87654321"));
    QCOMPARE(QByteArray(record.DefaultUserPin.c_str()), QStringLiteral("口令1234").toUtf8());
    QCOMPARE(record.IsoFile, QStringLiteral("/srv/images/驱动.iso").toUtf8());
    // The file names none of the six numbers, so all of them come from the defaults.
    QCOMPARE(Numbers(record), (QList<int>{10, 10, 4, 32, 4, 32}));
}

void TestInitProfile::writeCreatesTheFileWithTenKeys() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Initconfig.ini"));
    TZ8ProBaseInfo record;
    record.LabelName = QStringLiteral("新钥 1");
    record.Manufacture = "Corvane";
    record.Issuer = "Issuer";
    record.DefaultSoPin = SecretBytes("11111111"); // never written
    record.DefaultUserPin = SecretBytes("22222222");
    record.UserPinRetryTimes = 3;
    record.SoPinRetryTimes = 5;
    record.MinUserPinLen = 6;
    record.MaxUserPinLen = 8;
    record.MinSoPinLen = 9;
    record.MaxSoPinLen = 12;
    QCOMPARE(WriteInitProfile(path, record), 0);
    // Compared as a whole, this fixes the order of the keys, the plain line feeds of a new file,
    // and that an empty value is still written, as ISOFile= with nothing after it. Neither PIN
    // appears, although the record carries both.
    QCOMPARE(QString::fromUtf8(ReadFile(path)),
             QStringLiteral(
                 "[InitData]\nLabelName=新钥 1\nmanufacture=Corvane\nIssuer=Issuer\nuPinRetryTimes=3\n"
                 "soPinRetryTimes=5\nminUPINLen=6\nmaxUPINLen=8\nminSOPINLen=9\nmaxSOPINLen=12\nISOFile=\n"));

    TZ8ProBaseInfo back;
    QCOMPARE(ReadInitProfile(path, back), 0);
    QCOMPARE(back.LabelName, record.LabelName);
    QCOMPARE(Numbers(back), Numbers(record));
    // Follows from the PINs never reaching the file: a record that is written and read back loses
    // them.
    QVERIFY(back.DefaultSoPin.empty());
    QVERIFY(back.DefaultUserPin.empty());
}

void TestInitProfile::writeKeepsThePinsAndOtherLines() {
    QTemporaryDir dir;
    const QString path =
        WriteFile(dir, "; administrators' profile\r\n[InitData]\r\ndefault_sopin=87654321\r\n"
                       "LabelName=Old\r\ndefault_upin=12345678\r\nISOFile=/old.iso\r\n"
                       "[Other]\r\nkeep=me\r\n");
    TZ8ProBaseInfo record;
    record.LabelName = QStringLiteral("New");
    // Both PINs differ from those in the file, so the comparison below would show it if a save
    // carried them over.
    record.DefaultSoPin = SecretBytes("00000000");
    record.DefaultUserPin = SecretBytes("99999999");
    record.UserPinRetryTimes = record.SoPinRetryTimes = 10;
    record.MinUserPinLen = record.MinSoPinLen = 4;
    record.MaxUserPinLen = record.MaxSoPinLen = 16;
    QCOMPARE(WriteInitProfile(path, record), 0);
    // Keys already there change their value in place. The missing ones are added at the end of
    // [InitData], before [Other], and take on the file's CRLF line ends. An empty field in the
    // record overwrites too: /old.iso gives way to an empty ISOFile.
    QCOMPARE(ReadFile(path),
             QByteArray("; administrators' profile\r\n[InitData]\r\ndefault_sopin=87654321\r\n"
                        "LabelName=New\r\ndefault_upin=12345678\r\nISOFile=\r\nmanufacture=\r\n"
                        "Issuer=\r\nuPinRetryTimes=10\r\nsoPinRetryTimes=10\r\nminUPINLen=4\r\n"
                        "maxUPINLen=16\r\nminSOPINLen=4\r\nmaxSOPINLen=16\r\n[Other]\r\nkeep=me\r\n"));
}

void TestInitProfile::writeToAFolderThatRefusesRaises_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("missing folder") << QStringLiteral("/nonexistent-usbkey-folder");
    // Root writes anywhere a permission bit forbids, but nowhere in /proc.
    QTest::newRow("folder without write permission")
        << (geteuid() == 0 ? QStringLiteral("/proc") : QString());
}

void TestInitProfile::writeToAFolderThatRefusesRaises() {
    QFETCH(QString, folder);
    QTemporaryDir dir;
    // An empty name asks for a folder made here, readable but not writable. It cannot be created
    // in the data function, as the temporary folder exists only while the test runs.
    if (folder.isEmpty()) {
        folder = dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    TZ8ProBaseInfo record;
    record.LabelName = QStringLiteral("Key");
    // A refused save raises an exception instead of returning a code, so a caller that looks only
    // at the result would miss the reason.
    QVERIFY_THROWS_EXCEPTION(PlatformError,
                             WriteInitProfile(folder + QStringLiteral("/Initconfig.ini"), record));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/Initconfig.ini")));
    // Gives the folder its write permission back before the temporary folder is deleted. The
    // result is ignored, because in the row with the missing folder there is nothing to change.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestInitProfile::saveReplacesTheFileOnce_data() {
    QTest::addColumn<bool>("existing");
    QTest::newRow("kept profile") << true;
    QTest::newRow("no profile yet") << false;
}

void TestInitProfile::saveReplacesTheFileOnce() {
    QFETCH(bool, existing);
    QTemporaryDir dir;
    const QString name = QStringLiteral("Initconfig.ini");
    const QString path = dir.filePath(name);
    if (existing) {
        test::WriteFixture(dir, kKeptProfile, name);
        // Others may read the administrators' profile; a save must not change that.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    // Watching starts only after the old profile and its permissions are in place; otherwise the
    // set-up would appear among the events of the save.
    test::FolderEvents events(dir.path());
    QVERIFY(events.isValid());

    QCOMPARE(WriteInitProfile(path, NewValues()), 0);

    // Other programs reading the file see the old profile or the new one, nothing between:
    // the new file comes into place by one rename and is never written where it stands.
    QCOMPARE(events.of(name), QStringList{QStringLiteral("moved in")});
    // Whatever helper file the save wrote first must be gone from the folder, leaving the profile
    // alone there.
    QCOMPARE(test::OtherEntries(dir.path(), {name}), QStringList());
    TZ8ProBaseInfo back;
    QCOMPARE(ReadInitProfile(path, back), 0);
    QCOMPARE(back.LabelName, QStringLiteral("New"));
    QCOMPARE(back.IsoFile, NewValues().IsoFile);
    QCOMPARE(Numbers(back), Numbers(NewValues()));
    if (existing) {
        // The expected text is the old file with just two values exchanged, so comment, PINs, line
        // ends and the other section have to survive byte for byte.
        QCOMPARE(QString::fromUtf8(ReadFile(path)),
                 QString::fromUtf8(QByteArray(kKeptProfile)
                                       .replace("LabelName=Old", "LabelName=New")
                                       .replace("ISOFile=/old.iso",
                                                QByteArray(QByteArray("ISOFile=") + NewValues().IsoFile))));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // A rename brings in a new file with its own mode, so the save has to carry over the old
        // one. Losing the read bits would shut out the other users who read this profile.
        QCOMPARE(info.st_mode & 0777, mode_t(0644));
    }
}

void TestInitProfile::failedSaveLeavesTheOldFile_data() {
    QTest::addColumn<test::SaveFault>("fault");
    QTest::newRow("disk limit reached at the last key") << test::SaveFault::FileSizeLimit;
    QTest::newRow("full file system") << test::SaveFault::FullFileSystem;
    // Writing the file where it stands would be possible here, and half done on a failure.
    QTest::newRow("folder without write permission") << test::SaveFault::FolderNotWritable;
}

void TestInitProfile::failedSaveLeavesTheOldFile() {
    QFETCH(test::SaveFault, fault);
    test::FaultyFolder folder(fault, QStringLiteral("Initconfig.ini"), kKeptProfile);
    // Some faults cannot be produced on every machine. The row is then skipped with the reason,
    // before any save is tried, instead of passing without having tested anything.
    if (!folder.unavailable().isEmpty()) {
        QSKIP(qPrintable(folder.unavailable()));
    }
    // Room for the old file with its new name, but not for the new image path.
    folder.setSizeLimit(kKeptProfile.size() + 64);
    // Save() hands back the error as text. The check below wants the profile's path in it, so a
    // save that went through unnoticed and returned no message would fail the test as well.
    const QString error = folder.Save([&] { WriteInitProfile(folder.path(), NewValues()); });
    QVERIFY2(error.contains(folder.path()), qPrintable(error));
    // The old bytes must be intact whichever step failed, which holds only if the new content is
    // complete elsewhere before the old file is touched.
    QCOMPARE(ReadFile(folder.path()), kKeptProfile);
    QCOMPARE(folder.leftovers(), QStringList());
}

void TestInitProfile::shippedProfileSuitsTheDemoKeys() {
    // SoftHSM2 keys take PINs of 4 to 255 characters; the page's spin edits 4 to 16 and 1 to 15.
    TZ8ProBaseInfo record;
    // Reads the real file from the source tree, not a fixture, so editing the shipped profile can
    // break this test.
    QCOMPARE(ReadInitProfile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/config/Initconfig.ini"), record), 0);
    QVERIFY(!record.LabelName.isEmpty());
    QVERIFY(!record.Manufacture.isEmpty());
    for (const int length :
         {record.MinUserPinLen, record.MaxUserPinLen, record.MinSoPinLen, record.MaxSoPinLen}) {
        // The range 4 to 16 is where the two limits overlap: the keys would accept longer PINs,
        // but the page could not show such a length.
        QVERIFY(length >= 4 && length <= 16);
    }
    // Each length can be within range while the pair is still unusable, as with a minimum of 8 and
    // a maximum of 6.
    QVERIFY(record.MinUserPinLen <= record.MaxUserPinLen && record.MinSoPinLen <= record.MaxSoPinLen);
    QVERIFY(record.UserPinRetryTimes >= 1 && record.UserPinRetryTimes <= 15);
    QVERIFY(record.SoPinRetryTimes >= 1 && record.SoPinRetryTimes <= 15);
    // PINs are not shipped.
    QVERIFY(record.DefaultSoPin.empty() && record.DefaultUserPin.empty());
}

QTEST_MAIN(TestInitProfile)
#include "tst_init_profile.moc"
