// The enrolment profile: what a file an administrator wrote gives, what is wrong with one
// that is not right, and where the program looks for it.
#include "AppPaths.h"
#include "EnrolmentProfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace usbkey;

// Runs profile texts through ReadEnrolmentProfile, fingerprint spellings through ParseFingerprint
// and a pair of temporary folders through FindEnrolmentProfile. The rows of the reading test are
// mostly made from one good text, kGoodCmp, with a single piece replaced, so what each row reports
// comes from that piece. The lookup test is one sequence: each step builds on the files the step
// before it left, under folder overrides in AppPaths that hold for the whole process until they
// are set again. The declaration below lets ProfileState be a column of a QTest table and has to
// stand outside any namespace.
Q_DECLARE_METATYPE(usbkey::ProfileState)

namespace {

// 64 hex digits, so 32 bytes, the length of a SHA-256 hash. "5a0f" occurs in it once, which the
// row with the wrong letter relies on.
constexpr char kFingerprintHex[] = "5a0f3b2c1d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8";

// True only when the file opened and took every byte. Opening with WriteOnly empties a file that
// is already there, and the file is closed on return, so a reader that follows sees the whole
// text.
bool WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// "CaFingerprint/Invalid" for each problem, in order.
QStringList Spelled(const QList<ProfileProblem>& problems) {
    QStringList spelled;
    for (const ProfileProblem& p : problems) {
        // A problem with the file as a whole has an empty key and is spelled "/Unreadable".
        spelled << p.key + u'/' +
                       (p.kind == ProfileProblem::Missing   ? u"Missing"_qs
                        : p.kind == ProfileProblem::Invalid ? u"Invalid"_qs
                                                            : u"Unreadable"_qs);
    }
    return spelled;
}

// The rows below cut this text by exact match. If a line here changes and the replace in a row
// does not, that replace does nothing and the row tests the good profile instead.
const QByteArray kGoodCmp = QByteArray("[Enrolment]\n"
                                       "Protocol=cmp\n"
                                       "CaUrl=http://127.0.0.1:8080/pkix/\n"
                                       "CaFingerprint=") +
                            kFingerprintHex +
                            "\n"
                            "CommonName=%USER%\n"
                            "Organisation=Example Ltd\n"
                            "Email=%user%@example.org\n"
                            "KeyType=EC-P256\n"
                            "Kind=signature\n"
                            "Reference=4711\n"
                            "Timeout=30\n";

} // namespace

class EnrolmentProfileTest : public QObject {
    Q_OBJECT
private slots:
    void reading_data();
    void reading();
    void fingerprintForms_data();
    void fingerprintForms();
    void whereItIsLookedFor();
};

void EnrolmentProfileTest::reading_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<ProfileState>("state");
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("a good CMP profile") << kGoodCmp << ProfileState::Valid << QStringList();
    // Section, keys and protocol are written in another case than in kGoodCmp, so this row also
    // holds the reader to ignoring case. KeyType, Kind and Timeout are left out and raise no
    // problem.
    QTest::newRow("a good SCEP profile needs no reference")
        << QByteArray("[enrolment]\nprotocol=SCEP\ncaurl=https://ca.example.org/scep\ncafingerprint=") +
               kFingerprintHex + "\n"
        << ProfileState::Valid << QStringList();
    // Reference counts as missing even when no protocol is given; only the SCEP row does without
    // it. The list is compared in order, so the order of the problems is part of what is tested.
    QTest::newRow("an empty file") << QByteArray() << ProfileState::Invalid
                                   << QStringList{u"Protocol/Missing"_qs, u"CaUrl/Missing"_qs,
                                                  u"CaFingerprint/Missing"_qs, u"Reference/Missing"_qs};
    QTest::newRow("CMP without its reference")
        << QByteArray(kGoodCmp).replace("Reference=4711\n", "") << ProfileState::Invalid
        << QStringList{u"Reference/Missing"_qs};
    QTest::newRow("an unknown protocol") << QByteArray(kGoodCmp).replace("Protocol=cmp", "Protocol=est")
                                         << ProfileState::Invalid << QStringList{u"Protocol/Invalid"_qs};
    QTest::newRow("a fingerprint too short")
        << QByteArray(kGoodCmp).replace(kFingerprintHex, "5a0f3b2c1d4e5f60") << ProfileState::Invalid
        << QStringList{u"CaFingerprint/Invalid"_qs};
    // 20 well-formed pairs, 20 bytes: the spelling is fine and only the length rules it out.
    QTest::newRow("a SHA-1 fingerprint")
        << QByteArray(kGoodCmp).replace(kFingerprintHex,
                                        "5A:0F:3B:2C:1D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C")
        << ProfileState::Invalid << QStringList{u"CaFingerprint/Invalid"_qs};
    // One digit is swapped for another character, so the length stays at 64 and only the "g" can
    // be the reason.
    QTest::newRow("a fingerprint with a letter that is no hex digit")
        << QByteArray(kGoodCmp).replace("5a0f", "5g0f") << ProfileState::Invalid
        << QStringList{u"CaFingerprint/Invalid"_qs};
    // In URL syntax the text before the first colon is the scheme, so a bare host and port is no
    // http address.
    QTest::newRow("an address that is no URL")
        << QByteArray(kGoodCmp).replace("http://127.0.0.1:8080/pkix/", "ca.example.org:8080")
        << ProfileState::Invalid << QStringList{u"CaUrl/Invalid"_qs};
    QTest::newRow("an address of another scheme")
        << QByteArray(kGoodCmp).replace("http://", "ftp://") << ProfileState::Invalid
        << QStringList{u"CaUrl/Invalid"_qs};
    QTest::newRow("an address with a password in it")
        << QByteArray(kGoodCmp).replace("http://", "http://user:secret@") << ProfileState::Invalid
        << QStringList{u"CaUrl/Invalid"_qs};
    // Two wrong values in one file give two problems: the reader goes on after the first.
    QTest::newRow("an unknown key type and kind")
        << QByteArray(kGoodCmp).replace("EC-P256", "DSA-1024").replace("Kind=signature", "Kind=3")
        << ProfileState::Invalid << QStringList{u"KeyType/Invalid"_qs, u"Kind/Invalid"_qs};
    QTest::newRow("a timeout out of range") << QByteArray(kGoodCmp).replace("Timeout=30", "Timeout=0")
                                            << ProfileState::Invalid << QStringList{u"Timeout/Invalid"_qs};
    // Keys outside [Enrolment] do not count, so the result is the same as for an empty file.
    QTest::newRow("the keys in another section")
        << QByteArray(kGoodCmp).replace("[Enrolment]", "[Other]") << ProfileState::Invalid
        << QStringList{u"Protocol/Missing"_qs, u"CaUrl/Missing"_qs, u"CaFingerprint/Missing"_qs,
                       u"Reference/Missing"_qs};
}

void EnrolmentProfileTest::reading() {
    QFETCH(QByteArray, text);
    QFETCH(ProfileState, state);
    QFETCH(QStringList, problems);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Enrolment.ini"_qs);
    QVERIFY(WriteText(path, text));
    const ProfileReading reading = ReadEnrolmentProfile(path);
    QCOMPARE(reading.path, path);
    // Compared before the state, so a row that fails names the differing problems and not just a
    // different state.
    QCOMPARE(Spelled(reading.problems), problems);
    QCOMPARE(reading.state, state);
    // Only the unchanged CMP text has values to compare; every other row ends here.
    if (text == kGoodCmp) {
        const EnrolmentProfile& profile = reading.profile;
        QCOMPARE(profile.protocol, EnrolProtocol::Cmp);
        QCOMPARE(profile.caUrl.host(), u"127.0.0.1"_qs);
        QCOMPARE(profile.caUrl.port(), 8080);
        QCOMPARE(profile.caUrl.path(), u"/pkix/"_qs);
        QCOMPARE(profile.caFingerprint, QByteArray::fromHex(kFingerprintHex));
        QCOMPARE(profile.keyType, kKeyGenEcP256);
        QCOMPARE(profile.kind, 2);
        QCOMPARE(profile.reference, u"4711"_qs);
        QCOMPARE(profile.timeoutSeconds, 30);
        QVERIFY(!profile.asksForCommonName());
        // Both %USER% and %user% become "alice", so the placeholder is found in either case. The
        // second argument must not show up, because the profile itself gives a common name.
        const TCertSubject subject = profile.subjectFor(u"alice"_qs, u"ignored"_qs);
        QCOMPARE(subject.CommonName, u"alice"_qs);
        QCOMPARE(subject.Organisation, u"Example Ltd"_qs);
        QCOMPARE(subject.Unit, QString());
        QCOMPARE(subject.Email, u"alice@example.org"_qs);
    }
}

void EnrolmentProfileTest::fingerprintForms_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("good");
    const QString bare = QString::fromLatin1(kFingerprintHex);
    QString paired;
    // Puts a colon before each pair but the first: "5a0f3b" becomes "5a:0f:3b", and 64 digits
    // become 32 pairs with 31 colons.
    for (int i = 0; i < bare.size(); i += 2) {
        paired += (i == 0 ? QString() : u":"_qs) + bare.mid(i, 2);
    }
    QTest::newRow("bare, lower case") << bare << true;
    QTest::newRow("bare, upper case") << bare.toUpper() << true;
    QTest::newRow("in pairs with colons, as openssl prints it") << paired.toUpper() << true;
    // Works on a copy, since replace changes the string in place and the rows below still need the
    // colons.
    QTest::newRow("in pairs with blanks") << QString(paired).replace(u':', u' ') << true;
    // mid(3) drops "5a:" and prepend puts "5a" back without its colon, giving "5a0f:3b:...". All
    // 64 digits are still there, so only the uneven grouping can be refused.
    QTest::newRow("pairs mixed with a run") << paired.mid(3).prepend(bare.left(2)) << false;
    QTest::newRow("one digit too many") << bare + u"0" << false;
    QTest::newRow("a colon at the end") << paired + u":" << false;
}

void EnrolmentProfileTest::fingerprintForms() {
    QFETCH(QString, text);
    QFETCH(bool, good);
    const QByteArray parsed = ParseFingerprint(text);
    // An empty result is how the parser reports a refusal.
    QCOMPARE(parsed.isEmpty(), !good);
    if (good) {
        QCOMPARE(parsed, QByteArray::fromHex(kFingerprintHex));
    }
}

// The user's own profile comes first, then the one beside the program; without either there
// is none, and a file that cannot be read is a profile that is wrong, not an absent one.
void EnrolmentProfileTest::whereItIsLookedFor() {
    QTemporaryDir exe;
    QTemporaryDir config;
    // Both places are redirected before the first lookup, so a real profile on the machine running
    // the test cannot change the outcome.
    AppPaths::SetExeDirForTesting(exe.path());
    AppPaths::SetUserConfigDirForTesting(config.path());
    QCOMPARE(FindEnrolmentProfile().state, ProfileState::Absent);

    QVERIFY(WriteText(exe.filePath(u"Enrolment.ini"_qs), kGoodCmp));
    ProfileReading reading = FindEnrolmentProfile();
    QCOMPARE(reading.state, ProfileState::Valid);
    QCOMPARE(reading.path, exe.filePath(u"Enrolment.ini"_qs));

    QVERIFY(QDir(config.path()).mkpath(u"usbkey-admin"_qs));
    const QString own = config.filePath(u"usbkey-admin/Enrolment.ini"_qs);
    // The reference differs from the one beside the program, which stays in place and valid, so
    // the value read shows which file won.
    QVERIFY(WriteText(own, QByteArray(kGoodCmp).replace("Reference=4711", "Reference=mine")));
    reading = FindEnrolmentProfile();
    QCOMPARE(reading.path, own);
    QCOMPARE(reading.profile.reference, u"mine"_qs);

    if (::geteuid() != 0) { // root reads any file
        // Takes away every permission bit. The good file beside the program is still there, so
        // Invalid also shows that the search does not fall back to it.
        QFile(own).setPermissions(QFileDevice::Permissions());
        reading = FindEnrolmentProfile();
        QCOMPARE(reading.state, ProfileState::Invalid);
        QCOMPARE(Spelled(reading.problems), QStringList{u"/Unreadable"_qs});
    }
    // The file has to go first, because a folder cannot be made under a name that is taken.
    // Removing it needs rights on its folder, not on the file itself.
    QFile::remove(own);
    QVERIFY(QDir(own).mkpath(u"."_qs)); // a folder in the file's place
    reading = FindEnrolmentProfile();
    QCOMPARE(reading.state, ProfileState::Invalid);

    // The overrides would outlast the two folders, which are deleted when this method returns.
    AppPaths::SetExeDirForTesting({});
    AppPaths::SetUserConfigDirForTesting({});
}

QTEST_GUILESS_MAIN(EnrolmentProfileTest)
#include "tst_enrolment_profile.moc"
