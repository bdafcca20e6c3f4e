// The administrator's commands of usbkey run as a child process on SoftHSM2 keys, PINs
// through pipes on descriptors or standard input: each command's JSON and what pkcs11-tool
// then finds on the key (label, which PINs open it, the CD-ROM area's blocks), and the
// refusals a script relies on, each with its exit code and nothing changed on the key.
#include "CliRun.h"
#include "Pkcs11Tool.h"
#include "RealModules.h"
#include "SoftHsm.h"
#include "TerminalRun.h"
#include "TestFiles.h"
#include "tarnwick.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace usbkey::test;
using namespace usbkey::test::cli;
using namespace Qt::StringLiterals;

namespace {

// The size of one block in the CD-ROM area: 65536 bytes, or 32 sectors of 2048. The tests use it
// to cut an image into the blocks they expect and to check where an interrupted write stopped.
constexpr int kChunk = 64 * 1024;
constexpr int kSector = 2048;

// Replaces any file already at the path, so a name can be used again by a later row. A failed
// check marks the test as failed but returns only from this helper; the caller goes on.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString Module() {
    return QString::fromUtf8(SoftHsm::modulePath());
}

// Whether pkcs11-tool logs in to the key with that PIN, as the holder or as the SO.
bool ToolLogsIn(const QString& label, const QByteArray& pin, bool so = false,
                const QString& module = Module()) {
    // The token is picked by its label alone, so ask only about labels that one key has.
    QStringList args{u"--module"_s, module, u"--token-label"_s, label, u"--login"_s};
    if (so) {
        args << u"--login-type"_s << u"so"_s;
    }
    // PKCS#11 lets the SO log in only where the sessions are read/write, so the session is opened
    // that way for both roles. Listing the objects gives the tool something to do once it is
    // logged in.
    args << u"--session-rw"_s << u"--list-objects"_s;
    return RunPkcs11Tool(args, pin) == 0;
}

// Block N of the key's CD-ROM area as pkcs11-tool reads it (a public object, its label
// "cdrom block N", or "cdrom block N #G" once rewritten); empty when there is none.
QByteArray ToolBlock(const QString& label, int block, const QString& folder,
                     const QString& module = Module()) {
    // Works in two steps, because a rewritten block carries a suffix nobody can know beforehand:
    // list the data objects to learn the block's full label, then read the object of that label
    // into a file. Neither step logs in, so a block that had become private would count as
    // missing.
    QByteArray listing;
    if (RunPkcs11Tool(
            {u"--module"_s, module, u"--token-label"_s, label, u"--list-objects"_s, u"--type"_s, u"data"_s},
            {}, &listing) != 0) {
        return {};
    }
    // The closing quote is part of the pattern, so block 1 does not match the label of block 12.
    // The optional group takes in the suffix of a rewritten block.
    const QRegularExpression named(u"label:\\s*'(cdrom block %1(?: #\\d+)?)'"_s.arg(block));
    QString found;
    for (auto match = named.globalMatch(QString::fromUtf8(listing)); match.hasNext();) {
        found = match.next().captured(1);
    }
    if (found.isEmpty()) {
        return {};
    }
    const QString file = folder + u"/block"_s + QString::number(block);
    // Removed first, so that bytes left by an earlier call for the same block number cannot pass
    // as the result of this one.
    QFile::remove(file);
    const int exit = RunPkcs11Tool({u"--module"_s, module, u"--token-label"_s, label, u"--read-object"_s,
                                    u"--type"_s, u"data"_s, u"--label"_s, found, u"--output-file"_s, file});
    return exit == 0 ? ReadFile(file) : QByteArray();
}

// What the area should hold of `image`: its chunks, the last padded to whole sectors.
QByteArray ExpectedBlock(const QByteArray& image, int block) {
    // For an image of 100000 bytes, block 0 is the first 65536 bytes and block 1 the other 34464.
    // Past the end mid() gives nothing, and nothing is then padded. The widening to qsizetype
    // keeps the product out of int.
    QByteArray bytes = image.mid(qsizetype{block} * kChunk, kChunk);
    // 34464 bytes are 16 sectors and 1696 bytes, so 352 zeros follow to make 17 sectors. The outer
    // remainder turns a padding of 2048 into 0 when the length is already whole.
    bytes.append(QByteArray((kSector - bytes.size() % kSector) % kSector, '\0'));
    return bytes;
}

// Random content makes each chunk differ from the next, so a block written in the wrong place or
// twice shows. The bytes differ from run to run, so a caller has to keep the array to compare with
// later.
QByteArray RandomBytes(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    }
    return bytes;
}

// The cases for openCryptoki, apart from Check because that module blocks PINs by itself and
// refuses to initialise a key again.
enum class ModuleCheck { ChangeSoPin, WrongSoPinBlocks, Unblock, Image, Init };

// Picks both what commands() prepares before a row's run and what it checks on the key afterwards.
enum class Check { Bounded, Renewed, Blank, NewSoPin, SoPinChanged, Unblocked, Image, SmallerImage };

} // namespace

Q_DECLARE_METATYPE(Check)
Q_DECLARE_METATYPE(ModuleCheck)

class CliAdminTest : public QObject {
    Q_OBJECT

private slots:
    // Keys are changed for good by these tests, so each slot works on keys no other slot alters. A
    // new test that renames a key, changes a PIN or spends tries needs its own entry in the list
    // of initTestCase().
    void initTestCase();
    void commands_data();
    void commands();
    void refusals_data();
    void refusals();
    void helpNamesEachSecretsOrder_data();
    void helpNamesEachSecretsOrder();
    void wrongSoPinTellsTriesThenBlocks();
    void closedOutputIsAFileError();
    void noPinReachesArgumentsEnvironmentOrFiles();
    void interruptStopsBetweenChunksAndTellsWhatTheAreaHolds();
    void initAsksOnATerminal_data();
    void initAsksOnATerminal();
    void progressOnATerminalOnly();
    void onOpenCryptoki_data();
    void onOpenCryptoki();

private:
    QString Profile(const QString& name, const QByteArray& content) const;
    QString Image(const QString& name, const QByteArray& bytes) const;

    std::unique_ptr<SoftHsm> m_hsm;
    QTemporaryDir m_home;
};

// Writes a profile with the section heading in front and returns its path, ready for --profile.
// The data functions call it while building their rows, so the file is there before the command
// runs.
QString CliAdminTest::Profile(const QString& name, const QByteArray& content) const {
    const QString path = m_home.filePath(name);
    WriteFile(path, "[InitData]\n" + content);
    return path;
}

// The same for an image, without any heading: the bytes on disk are exactly those the caller keeps
// for comparison.
QString CliAdminTest::Image(const QString& name, const QByteArray& bytes) const {
    const QString path = m_home.filePath(name);
    WriteFile(path, bytes);
    return path;
}

// Every label used below comes from this list except those that an init gives. Twin is there twice
// for the ambiguous name, and Admin C is the key whose state must survive all the refusals.
void CliAdminTest::initTestCase() {
    // Everything the program or the library writes lands in m_home.
    m_hsm = KeysAtHome(m_home, {"Admin A", "Admin B", "Admin C", "Admin D", "Twin", "Twin", "So Block",
                                "Change SO", "Unblock Me", "Iso One", "Iso Two", "Iso Stop", "Closed Out",
                                "Ask No", "Ask Half", "Ask Yes", "Ask Yup", "Iso Shown", "Bounds"});
    QVERIFY(m_hsm);
}

void CliAdminTest::commands_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stdinBytes");
    QTest::addColumn<QList<QByteArray>>("fds"); // on descriptors 3, 4, 5
    QTest::addColumn<Check>("check");
    // The name in this profile differs from the one given with --label, so the row also shows
    // which of the two wins.
    const QString counts = Profile(u"counts.ini"_s, "LabelName=Profile Name\nmanufacture=Corvane\nIssuer=IT\n"
                                                    "uPinRetryTimes=5\nsoPinRetryTimes=3\n");
    const QString fresh = Profile(u"fresh.ini"_s, "LabelName=Fresh One\nmanufacture=Corvane\n");
    // Holds the SO PIN the key has now and a new user PIN, so that the command can run on the
    // profile's PINs alone.
    const QString withPins =
        Profile(u"pins.ini"_s, "LabelName=Admin B\nmanufacture=Corvane\ndefault_sopin=" + QByteArray(kSoPin) +
                                   "\ndefault_upin=11223344\n");
    // Each secret has a descriptor of its own: the first entry of the list goes to 3, the second
    // to 4, and the options have to name the same numbers.
    QTest::newRow("init an initialised key, PINs on descriptors, name from --label")
        << QStringList{u"init"_s,          u"--key"_s,     u"Admin A"_s, u"--profile"_s,   counts,
                       u"--label"_s,       u"Renewed A"_s, u"--yes"_s,   u"--so-pin-fd"_s, u"3"_s,
                       u"--user-pin-fd"_s, u"4"_s,         u"--json"_s}
        << QByteArray() << QList<QByteArray>{QByteArray(kSoPin) + '\n', "24682468\n"} << Check::Renewed;
    // Each value is outside its range or no number: 0x14 is 20 in hexadecimal, 0 is too few, 40
    // too long, and abc cannot be read as a number. The run still has to succeed.
    const QString outside =
        Profile(u"outside.ini"_s, "LabelName=Bounded\nmanufacture=Corvane\nuPinRetryTimes=0x14\n"
                                  "soPinRetryTimes=0\nmaxUPINLen=40\nminSOPINLen=abc\n");
    // The second line is a user PIN of 16 characters, the longest that passes once the maximum of
    // 40 has been cut to 16.
    QTest::newRow("init keeps the profile's counts within their bounds")
        << QStringList{u"init"_s, u"--key"_s, u"Bounds"_s,      u"--profile"_s,
                       outside,   u"--yes"_s, u"--pin-stdin"_s, u"--json"_s}
        << QByteArray(QByteArray(kSoPin) + "\n1234567890123456\n") << QList<QByteArray>{} << Check::Bounded;
    // A blank key has neither label nor serial, so it is named by a URI with an empty serial. It
    // has no SO PIN yet either: the first line becomes its SO PIN and the second its user PIN.
    QTest::newRow("init the blank key, PINs on standard input, name from the profile")
        << QStringList{u"init"_s, u"--key"_s, u"pkcs11:serial="_s, u"--profile"_s,
                       fresh,     u"--yes"_s, u"--pin-stdin"_s,    u"--json"_s}
        << QByteArray("13571357\n97539753\n") << QList<QByteArray>{} << Check::Blank;
    // The three lines are the SO PIN, the user PIN and the new SO PIN. The first two are empty,
    // which stands for the profile's values; the lines must still be there, or the new SO PIN
    // would be read as the first.
    QTest::newRow("init with the profile's PINs and a new SO PIN")
        << QStringList{u"init"_s, u"--key"_s, u"Admin B"_s,     u"--profile"_s,
                       withPins,  u"--yes"_s, u"--pin-stdin"_s, u"--json"_s}
        << QByteArray("\n\n86428642\n") << QList<QByteArray>{} << Check::NewSoPin;
    QTest::newRow("change-so-pin, both on descriptors")
        << QStringList{u"change-so-pin"_s,   u"--key"_s, u"Change SO"_s, u"--so-pin-fd"_s, u"3"_s,
                       u"--new-so-pin-fd"_s, u"4"_s,     u"--json"_s}
        << QByteArray() << QList<QByteArray>{QByteArray(kSoPin) + '\n', "11114444\n"} << Check::SoPinChanged;
    // The SO PIN comes first, then the new user PIN. The key starts with a working PIN; commands()
    // blocks it before this row's command runs.
    QTest::newRow("unblock a blocked user PIN, both on standard input")
        << QStringList{u"unblock"_s, u"--key"_s, u"Unblock Me"_s, u"--pin-stdin"_s, u"--json"_s}
        << QByteArray(QByteArray(kSoPin) + "\n55667788\n") << QList<QByteArray>{} << Check::Unblocked;
    // Only the path is fixed here. commands() writes the file, since it has to keep the bytes for
    // the comparison.
    QTest::newRow("write-iso, PIN on a descriptor")
        << QStringList{u"write-iso"_s,
                       u"--key"_s,
                       u"Iso One"_s,
                       u"--image"_s,
                       m_home.filePath(u"image.iso"_s),
                       u"--pin-fd"_s,
                       u"3"_s,
                       u"--json"_s}
        << QByteArray() << QList<QByteArray>{QByteArray(kUserPin) + '\n'} << Check::Image;
    QTest::newRow("write-iso, a smaller image over a larger one")
        << QStringList{u"write-iso"_s,
                       u"--key"_s,
                       u"Iso Two"_s,
                       u"--image"_s,
                       m_home.filePath(u"small.iso"_s),
                       u"--pin-stdin"_s,
                       u"--json"_s}
        << QByteArray(QByteArray(kUserPin) + '\n') << QList<QByteArray>{} << Check::SmallerImage;
}

// Runs a row in three stages: bring the key or the files into the state the row needs, run the
// command, then check the JSON and what pkcs11-tool finds on the key.
void CliAdminTest::commands() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stdinBytes);
    QFETCH(QList<QByteArray>, fds);
    QFETCH(Check, check);
    // The sizes are chosen by the blocks they fill: 100000 bytes take two blocks, 200000 take four
    // and 70000 take two. Going from the large to the small image thus leaves blocks 2 and 3 to be
    // removed.
    const QByteArray image = RandomBytes(100000);
    const QByteArray large = RandomBytes(200000);
    const QByteArray small = RandomBytes(70000);
    QStringList blankSerials;
    switch (check) {
    case Check::Unblocked: {
        // The user PIN blocked first, a wrong try at a time.
        const CliFeed wrong{.input = "00000000\n"};
        // Stops at the first exit 5. The bound of 20 only keeps the loop from running for ever if
        // the PIN should never block.
        for (int tries = 0; tries < 20; ++tries) {
            if (RunCliFed({u"login"_s, u"--key"_s, u"Unblock Me"_s, u"--pin-stdin"_s}, wrong).exit == 5) {
                break;
            }
        }
        // The right PIN has to be refused as well, which proves the block. Without this the
        // unblock below could pass on a key that was never blocked.
        QCOMPARE(RunCliFed({u"login"_s, u"--key"_s, u"Unblock Me"_s, u"--pin-stdin"_s},
                           {.input = QByteArray(kUserPin) + '\n'})
                     .exit,
                 5);
        break;
    }
    case Check::Image:
        Image(u"image.iso"_s, image);
        break;
    // The large image is written by the program itself, so that the row's own command finds an
    // area in the state a real earlier write leaves.
    case Check::SmallerImage: {
        Image(u"large.iso"_s, large);
        Image(u"small.iso"_s, small);
        const CliRun first = RunCliFed({u"write-iso"_s, u"--key"_s, u"Iso Two"_s, u"--image"_s,
                                        m_home.filePath(u"large.iso"_s), u"--pin-stdin"_s},
                                       {.input = QByteArray(kUserPin) + '\n'});
        QVERIFY2(first.exit == 0, first.err.constData());
        // Block 3 has to exist now; otherwise its absence after the second write would prove
        // nothing.
        QVERIFY(!ToolBlock(u"Iso Two"_s, 3, m_home.path()).isEmpty());
        break;
    }
    default:
        break;
    }
    CliFeed input{.input = stdinBytes};
    for (qsizetype i = 0; i < fds.size(); ++i) {
        // The position in the list decides the descriptor: entry 0 is fed to 3, entry 1 to 4, and
        // so on.
        input.fds.emplace_back(3 + static_cast<int>(i), fds[i]);
    }
    const CliRun run = RunCliFed(args, input);
    QVERIFY2(run.exit == 0, run.err.constData());
    const QJsonObject json = run.json();
    QCOMPARE(json["result"_L1].toString(), u"ok"_s);
    switch (check) {
    case Check::Bounded:
        // 20 retries are kept at 15, none at 1; a maximum length of 40 at 16, which a user
        // PIN of 16 characters meets.
        CompareKey(json, ToolTokenLabelled(u"Bounded"_s));
        QCOMPARE(json["user_pin"_L1]["max_tries"_L1].toInt(), 15);
        QCOMPARE(json["so_pin"_L1]["max_tries"_L1].toInt(), 1);
        // Only a maximum of at least 16 lets this PIN through, so the login confirms the bound on
        // the token and not just in the output.
        QVERIFY(ToolLogsIn(u"Bounded"_s, "1234567890123456"));
        break;
    // Initialising again replaces the name and the user PIN but keeps the SO PIN. The checks cover
    // both sides: the new values work, and the old label and the old user PIN do not.
    case Check::Renewed:
        // The name given, the profile's counts, the new user PIN: what another program finds.
        CompareKey(json, ToolTokenLabelled(u"Renewed A"_s));
        QCOMPARE(json["manufacturer"_L1].toString(), u"Corvane"_s);
        QCOMPARE(json["user_pin"_L1]["max_tries"_L1].toInt(), 5);
        QCOMPARE(json["so_pin"_L1]["max_tries"_L1].toInt(), 3);
        QCOMPARE(json["wiped"_L1]["counted"_L1].toBool(), true);
        QVERIFY(ToolLogsIn(u"Renewed A"_s, "24682468"));
        QVERIFY(!ToolLogsIn(u"Renewed A"_s, kUserPin));
        QVERIFY(ToolLogsIn(u"Renewed A"_s, kSoPin, true));
        QVERIFY(ToolTokenLabelled(u"Admin A"_s).serial.isEmpty());
        break;
    case Check::Blank:
        CompareKey(json, ToolTokenLabelled(u"Fresh One"_s));
        // The first line of input became the SO PIN of the blank key, the second its user PIN. Had
        // the two been swapped, both logins would fail.
        QVERIFY(ToolLogsIn(u"Fresh One"_s, "13571357", true));
        QVERIFY(ToolLogsIn(u"Fresh One"_s, "97539753"));
        break;
    case Check::NewSoPin:
        CompareKey(json, ToolTokenLabelled(u"Admin B"_s));
        // The old SO PIN authorised the wipe and was then replaced, so only the new one may open
        // the key afterwards. The user PIN is the profile's, taken because its line was empty.
        QCOMPARE(json["so_pin_changed"_L1].toBool(), true);
        QVERIFY(ToolLogsIn(u"Admin B"_s, "86428642", true));
        QVERIFY(!ToolLogsIn(u"Admin B"_s, kSoPin, true));
        QVERIFY(ToolLogsIn(u"Admin B"_s, "11223344"));
        break;
    case Check::SoPinChanged:
        CompareKey(json, ToolTokenLabelled(u"Change SO"_s));
        QVERIFY(ToolLogsIn(u"Change SO"_s, "11114444", true));
        QVERIFY(!ToolLogsIn(u"Change SO"_s, kSoPin, true));
        // The holder's PIN is untouched.
        QVERIFY(ToolLogsIn(u"Change SO"_s, kUserPin));
        break;
    case Check::Unblocked: {
        CompareKey(json, ToolTokenLabelled(u"Unblock Me"_s));
        const QJsonObject pin = json["user_pin"_L1].toObject();
        QCOMPARE(pin["blocked"_L1].toBool(), false);
        // Checked before the comparison below, where two missing fields would both read as 0 and
        // agree.
        QVERIFY(pin["max_tries"_L1].toInt() > 0);
        QCOMPARE(pin["tries_left"_L1].toInt(), pin["max_tries"_L1].toInt());
        QVERIFY(ToolLogsIn(u"Unblock Me"_s, "55667788"));
        // Asked of the program too, because it was the program that refused the right PIN with
        // exit 5 before. Its block has to be lifted, not only the token's PIN replaced.
        QCOMPARE(
            RunCliFed({u"login"_s, u"--key"_s, u"Unblock Me"_s, u"--pin-stdin"_s}, {.input = "55667788\n"})
                .exit,
            0);
        break;
    }
    case Check::Image:
        CompareKey(json, ToolTokenLabelled(u"Iso One"_s));
        // 100000 bytes are a full chunk of 32 sectors and a rest of 34464 bytes, which fills 17.
        // The sectors count the padding; the bytes below count the image alone.
        QCOMPARE(json["sectors_written"_L1].toInt(), 32 + 17);
        QCOMPARE(json["bytes_written"_L1].toInt(), image.size());
        QCOMPARE(json["area"_L1].toString(), u"image"_s);
        QCOMPARE(ToolBlock(u"Iso One"_s, 0, m_home.path()), ExpectedBlock(image, 0));
        QCOMPARE(ToolBlock(u"Iso One"_s, 1, m_home.path()), ExpectedBlock(image, 1));
        // Two blocks hold this image, so a third would be something written past its end.
        QVERIFY(ToolBlock(u"Iso One"_s, 2, m_home.path()).isEmpty());
        break;
    case Check::SmallerImage:
        // Nothing of the larger image is left past the smaller one.
        QCOMPARE(ToolBlock(u"Iso Two"_s, 0, m_home.path()), ExpectedBlock(small, 0));
        // The 4464 bytes after the first chunk are padded to three sectors, so block 1 must have
        // become shorter than the large image's full chunk there.
        QCOMPARE(ToolBlock(u"Iso Two"_s, 1, m_home.path()), ExpectedBlock(small, 1));
        QVERIFY(ToolBlock(u"Iso Two"_s, 2, m_home.path()).isEmpty());
        QVERIFY(ToolBlock(u"Iso Two"_s, 3, m_home.path()).isEmpty());
        break;
    }
}

// Each row breaks one thing and leaves the rest valid, so that the expected message can have one
// cause only. obeyPermissions is set on the two rows whose file has had its permissions taken
// away.
void CliAdminTest::refusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stdinBytes");
    QTest::addColumn<bool>("obeyPermissions");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("message");
    const QString good = Profile(u"good.ini"_s, "LabelName=Never\nmanufacture=Corvane\n");
    const QString noMaker = Profile(u"nomaker.ini"_s, "LabelName=Never\n");
    // The profile is complete; a comment line of 70 KiB alone makes it too large. Its size is
    // therefore the only reason to refuse it.
    const QString huge = Profile(u"huge.ini"_s, "LabelName=Never\nmanufacture=Corvane\n; " +
                                                    QByteArray(70 * 1024, 'x') + '\n');
    const QString locked = Profile(u"locked.ini"_s, "LabelName=Never\nmanufacture=Corvane\n");
    // An empty set of flags takes reading away from everyone, the owner included.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    // A folder with a profile's name. It serves as the unreadable profile and, further down, as an
    // image that is no file.
    const QString folder = m_home.filePath(u"folder.ini"_s);
    QDir().mkpath(folder);
    const QString image = Image(u"refused.iso"_s, RandomBytes(5000));
    // One byte more than 2 MiB, the smallest image that is too large.
    const QString tooLarge = Image(u"toolarge.iso"_s, QByteArray(2 * 1024 * 1024 + 1, '\0'));
    const QString lockedImage = Image(u"locked.iso"_s, RandomBytes(5000));
    QFile::setPermissions(lockedImage, QFileDevice::Permissions());
    // The right SO PIN and the right user PIN, one to a line, so that a row using them cannot be
    // refused on account of a PIN.
    const QByteArray pins = QByteArray(kSoPin) + "\n" + kUserPin + "\n";
    // Ends with --profile, and the list of images below with --image, so a row completes the
    // command by adding the path first. Anything else it adds has to come after that.
    const QStringList initC{u"init"_s,        u"--key"_s, u"Admin C"_s,
                            u"--pin-stdin"_s, u"--yes"_s, u"--profile"_s};
    const QStringList isoC{u"write-iso"_s, u"--key"_s, u"Admin C"_s, u"--pin-stdin"_s, u"--image"_s};
    // Adds a row that is fed the right PINs. Rows that need other input call newRow() themselves.
    const auto row = [&](const char* name, const QStringList& args, int exit, const QString& message,
                         bool obey = false) {
        QTest::newRow(name) << args << pins << obey << exit << message;
    };
    row("no such key", {u"change-so-pin"_s, u"--key"_s, u"Nobody"_s, u"--pin-stdin"_s}, 3,
        u"No key has that name"_s);
    row("two keys of one label", {u"unblock"_s, u"--key"_s, u"Twin"_s, u"--pin-stdin"_s}, 3,
        u"More than one key has that name"_s);
    // --yes is given and the profile is good, yet an ambiguous name must stop the command before
    // anything is wiped.
    row("init of two keys of one label",
        {u"init"_s, u"--key"_s, u"Twin"_s, u"--pin-stdin"_s, u"--yes"_s, u"--profile"_s, good}, 3,
        u"More than one key has that name"_s);
    row("missing profile", initC + QStringList{m_home.filePath(u"none.ini"_s)}, 8,
        u"There is no such file"_s);
    row("profile that is a folder", initC + QStringList{folder}, 8, u"The file cannot be read"_s);
    row("unreadable profile", initC + QStringList{locked}, 8, u"The file cannot be read"_s, true);
    row("oversized profile", initC + QStringList{huge}, 8, u"The profile is too large"_s);
    // The file could be read, so this counts as wrong input, exit 2, and not as a file error, exit
    // 8.
    row("profile without a manufacturer", initC + QStringList{noMaker}, 2, u"must give the key's name"_s);
    // The confirmation needs a terminal. Without one the command may not take silence for a yes,
    // so the option is required.
    row("init without --yes off a terminal",
        {u"init"_s, u"--key"_s, u"Admin C"_s, u"--pin-stdin"_s, u"--profile"_s, good}, 2, u"needs --yes"_s);
    // init reads more than one PIN, so a plain --pin-fd would not say which one it means.
    row("init with --pin-fd",
        {u"init"_s, u"--key"_s, u"Admin C"_s, u"--pin-fd"_s, u"3"_s, u"--profile"_s, good}, 2,
        u"its own descriptor option"_s);
    row("init without a profile", {u"init"_s, u"--key"_s, u"Admin C"_s, u"--pin-stdin"_s}, 2,
        u"needs --profile"_s);
    row("init with a label too long", initC + QStringList{good, u"--label"_s, QString(32, u'x')}, 2,
        u"Parameter out of range"_s);
    row("missing image", isoC + QStringList{m_home.filePath(u"none.iso"_s)}, 8,
        u"The ISO file does not exist"_s);
    // A folder gives the same message as a missing image, whereas a folder given as a profile is
    // reported as unreadable.
    row("image that is a folder", isoC + QStringList{folder}, 8, u"The ISO file does not exist"_s);
    row("oversized image", isoC + QStringList{tooLarge}, 8, u"Parameter out of range(0--2MB)"_s);
    row("unreadable image", isoC + QStringList{lockedImage}, 8, u"The file cannot be read"_s, true);
    row("write-iso without an image", {u"write-iso"_s, u"--key"_s, u"Admin C"_s, u"--pin-stdin"_s}, 2,
        u"needs --image"_s);
    // Refused for its length with exit 2, so it is never tried on the key and costs none of the SO
    // PIN's tries.
    QTest::newRow("SO PIN shorter than the profile allows")
        << (initC + QStringList{good}) << QByteArray("123\n12345678\n") << false << 2
        << u"The SO PIN does not meet the length requirement"_s;
    // 17 characters, one more than the longest user PIN allowed.
    QTest::newRow("user PIN longer than the bounds allow")
        << (initC + QStringList{good}) << QByteArray(QByteArray(kSoPin) + "\n12345678901234567\n") << false
        << 2 << u"The user PIN does not meet the length requirement"_s;
    // This SO PIN has a permitted length, so it does reach the key: exit 4 says that it was tried
    // and was wrong. It costs one of the tries of Admin C.
    QTest::newRow("init with a wrong SO PIN")
        << (initC + QStringList{good, u"--json"_s}) << QByteArray("00000000\n12345678\n") << false << 4
        << u"Wrong PIN, You have"_s;
    // No option names a PIN source, so the command would ask on a terminal. The child has none,
    // and it has to end with an error instead of waiting.
    QTest::newRow("no terminal to ask the SO PIN on")
        << QStringList{u"change-so-pin"_s, u"--key"_s, u"Admin C"_s} << QByteArray() << false << 2
        << u"The PIN cannot be read"_s;
}

// Admin C is looked at before and after every row, those aimed at other keys included. The rows
// thus depend on each other: a refusal that changed the key would make the later ones fail too.
void CliAdminTest::refusals() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stdinBytes);
    QFETCH(bool, obeyPermissions);
    QFETCH(int, exit);
    QFETCH(QString, message);
    const ToolToken before = ToolTokenLabelled(u"Admin C"_s);
    // Two tokens that cannot be found would have equal, empty serials, so the key must be there to
    // begin with.
    QVERIFY(!before.serial.isEmpty());
    const CliRun run = RunCliFed(args, {.input = stdinBytes, .obeyPermissions = obeyPermissions});
    QCOMPARE(run.exit, exit);
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    // Nothing happened to the key: same name, same PINs, no image.
    QCOMPARE(ToolTokenLabelled(u"Admin C"_s).serial, before.serial);
    // An init that went through would have given the key the name Never, so the old label together
    // with the old PIN shows that no wipe took place.
    QVERIFY(ToolLogsIn(u"Admin C"_s, kUserPin));
    QVERIFY(ToolBlock(u"Admin C"_s, 0, m_home.path()).isEmpty());
    QVERIFY(!run.err.contains(kSoPin) && !run.out.contains(kSoPin));
}

void CliAdminTest::helpNamesEachSecretsOrder_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("options");
    // The last entry is a sentence of the help and not an option. It fixes the order in which the
    // PINs are read from one stream, which a script has to follow.
    QTest::newRow("init") << u"init"_s
                          << QStringList{u"--profile"_s,
                                         u"--yes"_s,
                                         u"--so-pin-fd"_s,
                                         u"--user-pin-fd"_s,
                                         u"--new-so-pin-fd"_s,
                                         u"the SO PIN, the user PIN, and optionally a new SO PIN"_s};
    QTest::newRow("change-so-pin") << u"change-so-pin"_s
                                   << QStringList{u"--so-pin-fd"_s, u"--new-so-pin-fd"_s, u"--pin-stdin"_s};
    QTest::newRow("unblock") << u"unblock"_s
                             << QStringList{u"--so-pin-fd"_s, u"--new-pin-fd"_s, u"--pin-stdin"_s};
    QTest::newRow("write-iso") << u"write-iso"_s
                               << QStringList{u"--image"_s, u"--pin-fd"_s, u"--pin-stdin"_s};
}

void CliAdminTest::helpNamesEachSecretsOrder() {
    QFETCH(QString, command);
    QFETCH(QStringList, options);
    const CliRun run = RunCliFed({command, u"--help"_s}, {});
    QCOMPARE(run.exit, 0);
    QVERIFY2(run.out.startsWith(QByteArray("Usage: usbkey " + command.toUtf8())), run.out.constData());
    // The help breaks its lines to fit a width. simplified() turns each run of spaces and line
    // breaks into one space, so that a sentence is found wherever it was broken.
    const QString text = QString::fromUtf8(run.out).simplified();
    for (const QString& option : options) {
        QVERIFY2(text.contains(option), qPrintable(option + u" in "_s + text));
    }
    // The spaces on both sides are part of the search: the name has to stand as an entry of the
    // command list and not inside a longer word.
    QVERIFY(RunCliFed({u"--help"_s}, {}).out.contains(QByteArray("  " + command.toUtf8() + " ")));
}

// The number of tries is learned from the first failure and then counted down. If that failure
// leaves 2, the loop runs once and expects 1, and the next wrong PIN expects 0 and exit 5.
void CliAdminTest::wrongSoPinTellsTriesThenBlocks() {
    const QStringList change{u"change-so-pin"_s, u"--key"_s, u"So Block"_s, u"--pin-stdin"_s, u"--json"_s};
    const CliFeed wrong{.input = "00000000\n11112222\n"};
    const CliRun first = RunCliFed(change, wrong);
    QCOMPARE(first.exit, 4);
    const int left = first.json()["tries_left"_L1].toInt();
    QVERIFY(left > 0);
    // The same number has to stand in the text for people as in the JSON.
    QVERIFY2(first.err.contains(QByteArray::number(left)), first.err.constData());
    for (int expected = left - 1; expected > 0; --expected) {
        const CliRun run = RunCliFed(change, wrong);
        QCOMPARE(run.exit, 4);
        QCOMPARE(run.json()["tries_left"_L1].toInt(), expected);
    }
    const CliRun last = RunCliFed(change, wrong);
    QCOMPARE(last.exit, 5);
    QCOMPARE(last.json()["tries_left"_L1].toInt(), 0);
    // Blocked now: the right SO PIN is not tried again, by any command that needs it.
    const QByteArray right = QByteArray(kSoPin) + "\n11112222\n";
    // All three commands that need the SO PIN get the right one and still have to refuse with exit
    // 5, which shows that the block belongs to the key and not to one command.
    for (const QStringList& args :
         {change, QStringList{u"unblock"_s, u"--key"_s, u"So Block"_s, u"--pin-stdin"_s},
          QStringList{u"init"_s, u"--key"_s, u"So Block"_s, u"--pin-stdin"_s, u"--yes"_s, u"--profile"_s,
                      Profile(u"block.ini"_s, "LabelName=Never\nmanufacture=Corvane\n")}}) {
        const CliRun run = RunCliFed(args, {.input = right});
        QCOMPARE(run.exit, 5);
        QVERIFY2(run.err.contains("locked"), run.err.constData());
    }
    // Nothing changed on the key: its SO PIN is the old one, its name and objects are there.
    QVERIFY(ToolLogsIn(u"So Block"_s, kSoPin, true));
    // On this module the block is the program's own: pkcs11-tool, asked just above, still gets in
    // with the old SO PIN. That is what makes it possible to see that none of the refused commands
    // stored the new one.
    QVERIFY(!ToolLogsIn(u"So Block"_s, "11112222", true));
    QVERIFY(ToolLogsIn(u"So Block"_s, kUserPin));
}

// Exit 8 says only that the result could not be reported. A script must not conclude from it that
// the SO PIN is still the old one.
void CliAdminTest::closedOutputIsAFileError() {
    const CliRun run =
        RunCliFed({u"change-so-pin"_s, u"--key"_s, u"Closed Out"_s, u"--pin-stdin"_s, u"--json"_s},
                  {.input = QByteArray(kSoPin) + "\n22223333\n", .closedOutput = true});
    QCOMPARE(run.exit, 8);
    QVERIFY2(run.err.contains("The output cannot be written"), run.err.constData());
    // The change was made before the output failed; the key tells which PIN it has.
    QVERIFY(ToolLogsIn(u"Closed Out"_s, "22223333", true));
}

// Two PINs are handed over at once and the third is held back, which keeps the program alive and
// waiting while its process entries are read. Once the third is sent, the init completes and the
// output and files are searched.
void CliAdminTest::noPinReachesArgumentsEnvironmentOrFiles() {
    const QByteArray soPin = kSoPin;
    const QByteArray userPin = "31415926";
    const QByteArray newSoPin = "27182818";
    int held[2];
    // The read end becomes descriptor 5 of the child, the write end stays here. O_CLOEXEC keeps
    // the write end out of the child: the PIN is sent without a newline, so only the closing of
    // the pipe ends it, and a copy held by the child would prevent that.
    QVERIFY(::pipe2(held, O_CLOEXEC) == 0);
    const QString profile = Profile(u"secret.ini"_s, "LabelName=Admin D2\nmanufacture=Corvane\n");
    QStringList seen;
    CliFeed input{.fds = {{3, soPin + '\n'}, {4, userPin + '\n'}}, .heldFds = {{5, held[0]}}};
    input.whileRunning = [&](qint64 pid) {
        // The program waits on descriptor 5 with both other PINs read: what it and any
        // child of it show the system now holds none of them.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Starts with the program itself. /proc lists children by the thread that started them, so
        // the loop below goes through every task and adds its children.
        QStringList processes{QString::number(pid)};
        QDirIterator tasks(u"/proc/%1/task"_s.arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
        while (tasks.hasNext()) {
            processes +=
                QString::fromLatin1(ReadFile(tasks.next() + u"/children"_s)).split(u' ', Qt::SkipEmptyParts);
        }
        for (const QString& process : processes) {
            for (const char* part : {"cmdline", "environ"}) {
                const QByteArray text = ReadFile(u"/proc/%1/%2"_s.arg(process, QLatin1String(part)));
                // The new SO PIN is not looked for here, as it has not been sent yet.
                if (text.contains(soPin) || text.contains(userPin)) {
                    // Findings are collected and judged after the run. A failing QVERIFY at this
                    // point would leave the function before the last PIN is written, with the
                    // program still waiting for it.
                    seen << process + u'/' + QLatin1String(part);
                }
            }
        }
        (void)!::write(held[1], newSoPin.constData(), static_cast<size_t>(newSoPin.size()));
        ::close(held[1]);
    };
    const CliRun run =
        RunCliFed({u"init"_s, u"--key"_s, u"Admin D"_s, u"--profile"_s, profile, u"--yes"_s, u"--so-pin-fd"_s,
                   u"3"_s, u"--user-pin-fd"_s, u"4"_s, u"--new-so-pin-fd"_s, u"5"_s, u"--json"_s},
                  input);
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(u", "_s)));
    QVERIFY2(run.exit == 0, run.err.constData());
    // The login shows that all three PINs were really read and used, so that the searches cover a
    // run which did its work.
    QVERIFY(ToolLogsIn(u"Admin D2"_s, newSoPin, true));
    for (const QByteArray& pin : {soPin, userPin, newSoPin}) {
        QVERIFY(!run.out.contains(pin) && !run.err.contains(pin));
    }
    // Whatever the program or the library wrote in the home, configuration, cache and
    // runtime folders holds no PIN.
    for (const QByteArray& pin : {userPin, newSoPin}) {
        // Lists the files that contain the PIN, so that a failure names them.
        const QStringList holding = FilesHolding(m_home.path(), pin);
        QVERIFY2(holding.isEmpty(), qPrintable(holding.join(u", "_s)));
    }
}

void CliAdminTest::interruptStopsBetweenChunksAndTellsWhatTheAreaHolds() {
    // 2 MiB are 32 chunks. With 150 ms added to each object created, the write takes at least 4.8
    // seconds, long enough for the signal to arrive in the middle.
    const QByteArray image = RandomBytes(2 * 1024 * 1024);
    const QString path = Image(u"stop.iso"_s, image);
    // SoftHSM2 keeps each object in a file of its own: the first block written shows there.
    const auto blockFiles = [this] {
        int found = 0;
        QDirIterator files(m_hsm->tokenFolder(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            // This text marks the objects of the CD-ROM area, so other objects in the token folder
            // are not counted.
            if (ReadFile(files.next()).contains("usbkey-admin cdrom")) {
                ++found;
            }
        }
        return found;
    };
    // Earlier tests may have left blocks on other keys in the same folder, so the count is
    // compared with this value and not with zero.
    const int before = blockFiles();
    // Through the test module, which slows every object's creation: the write is still
    // under way when the first block shows.
    CliFeed input{.input = QByteArray(kUserPin) + '\n',
                  .env = {u"TARNWICK_FAULT_TARGET="_s + Module(), u"TARNWICK_FAULT_CREATE_DELAY_MS=150"_s}};
    input.whileRunning = [&](qint64 pid) {
        QElapsedTimer waited;
        waited.start();
        // Polls every 2 ms until a new block appears. After 60 seconds the signal is sent all the
        // same, so the test ends in a failure and not in an endless wait.
        while (blockFiles() == before && waited.elapsed() < 60000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(static_cast<pid_t>(pid), SIGINT);
    };
    // The program loads the fault module in place of SoftHSM2, and the environment tells that
    // module which real one to pass its calls to. The checks afterwards read the token through
    // SoftHSM2 directly.
    const CliRun run =
        RunCliFed({u"write-iso"_s, u"--key"_s, u"Iso Stop"_s, u"--image"_s, path, u"--pin-stdin"_s,
                   u"--json"_s, u"--module"_s, QStringLiteral(TARNWICK_FAULT_MODULE)},
                  input);
    // 130 is 128 plus 2, the number of SIGINT: the usual exit code of a program ended by an
    // interrupt.
    QVERIFY2(run.exit == 130, run.err.constData());
    const QJsonObject json = run.json();
    QCOMPARE(json["area"_L1].toString(), u"partial"_s);
    const int written = json["bytes_written"_L1].toInt();
    // The write may stop only between chunks. The amount therefore has to be a multiple of 65536,
    // more than nothing and less than the whole image.
    QVERIFY2(written > 0 && written < image.size() && written % kChunk == 0, run.out.constData());
    // The text gives the same amount in KiB: two chunks, 131072 bytes, read as 128 KiB.
    QVERIFY2(run.err.contains(
                 QByteArray(QByteArray("holds the first ") + QByteArray::number(written / 1024) + " KiB")),
             run.err.constData());
    // The area holds what was said: the image's first chunks, and nothing past them.
    const int blocks = written / kChunk;
    for (int block = 0; block < blocks; ++block) {
        QCOMPARE(ToolBlock(u"Iso Stop"_s, block, m_home.path()), ExpectedBlock(image, block));
    }
    // The block after the last one reported must not exist, or the key would hold more than the
    // command said.
    QVERIFY(ToolBlock(u"Iso Stop"_s, blocks, m_home.path()).isEmpty());
}

// Each row lists the answers in the order of the questions. A no ends the command, so a row has no
// answers beyond its first refusal.
void CliAdminTest::initAsksOnATerminal_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QByteArrayList>("answers");
    QTest::addColumn<bool>("initialised");
    QTest::newRow("no to what else goes") << u"Ask No"_s << QByteArrayList{"n"} << false;
    QTest::newRow("yes to what else goes, no to the certificates")
        << u"Ask Half"_s << QByteArrayList{"y", "n"} << false;
    // Only y or yes is a yes to a wipe: a word that merely starts with y is not.
    QTest::newRow("a word starting with y") << u"Ask Yup"_s << QByteArrayList{"yup"} << false;
    // The second answer is in capitals, so the case of a yes does not matter.
    QTest::newRow("yes to both") << u"Ask Yes"_s << QByteArrayList{"y", "YES"} << true;
}

// On a terminal the PINs are asked without echo, and the wipe is asked about: first what goes
// besides the certificates (here another program's key, private, so counted as unseen), then
// the certificates. Only two yeses wipe the key.
void CliAdminTest::initAsksOnATerminal() {
    QFETCH(QString, label);
    QFETCH(QByteArrayList, answers);
    QFETCH(bool, initialised);
    // Puts a key on the token that usbkey did not make. Whether it is still there afterwards tells
    // if the wipe took place.
    QVERIFY(GenerateSecretKeyWithPkcs11Tool(label.toUtf8(), kUserPin, "Other program's key"));
    const QString profile = Profile(u"asked.ini"_s, "LabelName=Asked Done\nmanufacture=Corvane\n");
    // A new SO PIN may be typed, twice; typing nothing keeps the SO PIN.
    const bool newSoPin = initialised;
    // Each step is the prompt to wait for, the line to type and a mark for secret input. The order
    // is that of the program, PINs before any question about the wipe, and a prompt out of turn
    // leaves later steps undone.
    QList<TerminalStep> steps{{"SO PIN: ", kSoPin, true},
                              {"User PIN: ", "24682468", true},
                              {"Confirm user PIN: ", "24682468", true},
                              {"keeps the SO PIN): ", newSoPin ? "86428642" : "", true}};
    if (newSoPin) {
        steps.append({"Confirm SO PIN: ", "86428642", true});
    }
    // The questions differ in wording but end alike, so each answer waits for the next such
    // ending.
    for (const QByteArray& answer : answers) {
        steps.append({"[y/N] ", answer});
    }
    const TerminalRun run = RunCliOnTerminal({u"init"_s, u"--key"_s, label, u"--profile"_s, profile}, steps);
    // Fewer steps than given means that a prompt never came or the program ended early.
    QCOMPARE(run.stepsTaken, steps.size());
    // No PIN echoed.
    QVERIFY2(!run.output.contains(kSoPin) && !run.output.contains("24682468") &&
                 !run.output.contains("86428642"),
             run.output.constData());
    // A no is reported as exit 2, so that a script does not take a key left alone for one
    // initialised.
    QCOMPARE(run.exit, initialised ? 0 : 2);
    // A wipe changes the name and the user PIN, so the listing has to use the new ones or the old
    // ones according to the outcome.
    const QByteArray objects = ListObjectsWithPkcs11Tool(initialised ? "Asked Done" : label.toUtf8(),
                                                         initialised ? "24682468" : kUserPin);
    QCOMPARE(objects.contains("Other program's key"), !initialised);
    if (initialised) {
        // Neither question may be skipped, nor asked a second time.
        QCOMPARE(run.output.count("[y/N]"), 2);
        QVERIFY(ToolTokenLabelled(label).serial.isEmpty());
        QVERIFY(ToolLogsIn(u"Asked Done"_s, "86428642", true));
        QVERIFY(!ToolLogsIn(u"Asked Done"_s, kSoPin, true));
    } else {
        QVERIFY2(run.output.contains("Not initialised: the key is as it was"), run.output.constData());
        // The user PIN typed before the no must not have been stored: the old one still opens the
        // key.
        QVERIFY(ToolLogsIn(label, kUserPin));
    }
}

// Writes one image to one key three times: on a terminal, on a terminal with --json, and through
// pipes. The progress line may appear in the first run only, as it would spoil output that a
// program reads.
void CliAdminTest::progressOnATerminalOnly() {
    const QString path = Image(u"shown.iso"_s, RandomBytes(100000));
    const QList<TerminalStep> pin{{"User PIN: ", kUserPin, true}};
    const TerminalRun shown =
        RunCliOnTerminal({u"write-iso"_s, u"--key"_s, u"Iso Shown"_s, u"--image"_s, path}, pin);
    QCOMPARE(shown.exit, 0);
    // One line, rewritten in place as each chunk goes, ending full.
    QVERIFY2(shown.output.contains("\rWriting the ISO image: 64/97 KiB"), shown.output.constData());
    // 100000 bytes are 97 KiB and a part, and the display drops the part. The first chunk
    // therefore shows 64 of 97 and the last 97 of 97.
    QVERIFY2(shown.output.contains("\rWriting the ISO image: 97/97 KiB"), shown.output.constData());
    QVERIFY(shown.output.contains("Download succeeded"));
    // With --json, or without a terminal, none.
    const TerminalRun json =
        RunCliOnTerminal({u"write-iso"_s, u"--key"_s, u"Iso Shown"_s, u"--image"_s, path, u"--json"_s}, pin);
    QCOMPARE(json.exit, 0);
    // A terminal is present in this run, so it is --json alone that keeps the progress away.
    QVERIFY2(!json.output.contains("Writing the ISO image"), json.output.constData());
    const CliRun piped =
        RunCliFed({u"write-iso"_s, u"--key"_s, u"Iso Shown"_s, u"--image"_s, path, u"--pin-stdin"_s},
                  {.input = QByteArray(kUserPin) + '\n'});
    QCOMPARE(piped.exit, 0);
    // The errors are searched here, because a script that keeps standard error in a log would
    // collect the line there.
    QVERIFY(!piped.err.contains("Writing the ISO image"));
}

// Each row expects the key to start with the PINs of the constants, although several rows change
// or block one. The key therefore has to be set up anew for every row, which onOpenCryptoki() does
// at its start.
void CliAdminTest::onOpenCryptoki_data() {
    QTest::addColumn<ModuleCheck>("check");
    QTest::newRow("change-so-pin") << ModuleCheck::ChangeSoPin;
    QTest::newRow("a wrong SO PIN tells the tries, then blocks") << ModuleCheck::WrongSoPinBlocks;
    QTest::newRow("unblock a blocked user PIN") << ModuleCheck::Unblock;
    QTest::newRow("write-iso") << ModuleCheck::Image;
    QTest::newRow("init, refused by the module") << ModuleCheck::Init;
}

// The commands on openCryptoki's software token, which counts its own tries (3) and blocks a
// PIN itself.
void CliAdminTest::onOpenCryptoki() {
    QFETCH(ModuleCheck, check);
    // Declares setup, which holds the module and the key prepared on it, or skips the row.
    // Everything below depends on it.
    USBKEY_MODULE_KEY_OR_SKIP(setup, "opencryptoki")
    const QString module = QString::fromLocal8Bit(setup.module->modulePath());
    const QString label = QString::fromLatin1(kModuleKeyLabel);
    const QByteArray soPin = kModuleKeySoPin;
    const QByteArray userPin = kModuleKeyUserPin;
    // openCryptoki unloads its token library when the program's discovery finalises the
    // module, and what that library kept can then be named by no leak suppression: the
    // program's own leaks are checked in the runs on SoftHSM2.
    const QStringList env{u"LSAN_OPTIONS="_s + qEnvironmentVariable("LSAN_OPTIONS") + u":detect_leaks=0"_s};
    // Runs a command on the prepared key with its PINs as lines on standard input and a JSON
    // answer. Arguments that only some commands take are passed in more.
    const auto run = [&](const QString& command, const QByteArray& lines, const QStringList& more = {}) {
        return RunCliFed(
            QStringList{command, u"--key"_s, label, u"--module"_s, module, u"--pin-stdin"_s, u"--json"_s} +
                more,
            {.input = lines, .env = env});
    };
    switch (check) {
    case ModuleCheck::ChangeSoPin: {
        const CliRun changed = run(u"change-so-pin"_s, soPin + "\n13572468\n");
        QVERIFY2(changed.exit == 0, changed.err.constData());
        CompareKey(changed.json(), ToolTokenLabelled(label, setup.module->modulePath()));
        QVERIFY(ToolLogsIn(label, "13572468", true, module));
        // The SO PIN was changed, and the holder's PIN must not have been touched by it.
        QVERIFY(ToolLogsIn(label, userPin, false, module));
        break;
    }
    case ModuleCheck::WrongSoPinBlocks: {
        // Each wrong try tells fewer tries left, down to the one that blocks the SO PIN.
        int left = 4;
        CliRun wrong;
        // With 3 tries on the token the first two runs report 2 and 1 left, and the third gives
        // exit 5 and ends the loop. The fourth pass is spare, so a module that never blocks leaves
        // exit 4 behind and fails below.
        for (int attempt = 0; attempt < 4; ++attempt) {
            wrong = run(u"change-so-pin"_s, "00000000\n13572468\n");
            if (wrong.exit != 4) {
                break;
            }
            const int now = wrong.json()["tries_left"_L1].toInt();
            // Only a falling count above zero is asked for, not exact numbers, because the module
            // does the counting here.
            QVERIFY2(now > 0 && now < left, wrong.out.constData());
            left = now;
        }
        QCOMPARE(wrong.exit, 5);
        QCOMPARE(wrong.json()["tries_left"_L1].toInt(), 0);
        // The right SO PIN now fails with another command as well, and the user PIN, counted
        // separately, still works.
        const CliRun right = run(u"unblock"_s, soPin + "\n13572468\n");
        QCOMPARE(right.exit, 5);
        QVERIFY(ToolLogsIn(label, userPin, false, module));
        break;
    }
    case ModuleCheck::Unblock: {
        // Three wrong logins use up the tries of the user PIN. Their results are not looked at;
        // the right PIN refused below shows that the block is in place.
        for (int tries = 0; tries < 3; ++tries) {
            run(u"login"_s, "00000000\n");
        }
        QCOMPARE(run(u"login"_s, userPin + '\n').exit, 5);
        const CliRun unblocked = run(u"unblock"_s, soPin + "\n24682468\n");
        QVERIFY2(unblocked.exit == 0, unblocked.err.constData());
        const QJsonObject pin = unblocked.json()["user_pin"_L1].toObject();
        QCOMPARE(pin["blocked"_L1].toBool(), false);
        QCOMPARE(pin["tries_left"_L1].toInt(), pin["max_tries"_L1].toInt());
        QVERIFY(ToolLogsIn(label, "24682468", false, module));
        // The program has to accept the new PIN too, not only pkcs11-tool.
        QCOMPARE(run(u"login"_s, "24682468\n").exit, 0);
        break;
    }
    case ModuleCheck::Init: {
        // The profile keeps both PINs to at most 8 characters. The input is the SO PIN the key has
        // and a user PIN, so the refusal expected below comes from the module and not from the
        // lengths.
        const QString profile = Profile(
            u"module.ini"_s, "LabelName=Module Init\nmanufacture=Corvane\nmaxUPINLen=8\nmaxSOPINLen=8\n");
        // The test's own library lets go of the key first: a wipe needs every session closed.
        int32_t found[32] = {};
        // Starts as the number of entries that found can take.
        int32_t count = 32;
        token_find(found, &count);
        const CliRun initialised =
            run(u"init"_s, soPin + "\n" + userPin + "\n", {u"--profile"_s, profile, u"--yes"_s});
        // openCryptoki takes the wipe of an initialised token, then refuses its SO PIN: the
        // key cannot be initialised again here, and the command says so as a refusal.
        QCOMPARE(initialised.exit, 7);
        // The status lets a script tell this refusal from other failures that also end with exit
        // 7.
        QCOMPARE(initialised.json()["status"_L1].toString(), u"NotInitialisable"_s);
        QVERIFY2(initialised.err.contains("This module cannot initialise"), initialised.err.constData());
        break;
    }
    // The same image size as on SoftHSM2, so the same figures apply: 32 sectors for the first
    // block, 17 for the second, and no third.
    case ModuleCheck::Image: {
        const QByteArray image = RandomBytes(100000);
        const QString path = Image(u"module.iso"_s, image);
        const CliRun written = run(u"write-iso"_s, userPin + '\n', {u"--image"_s, path});
        QVERIFY2(written.exit == 0, written.err.constData());
        QCOMPARE(written.json()["sectors_written"_L1].toInt(), 32 + 17);
        // The module is passed on explicitly, as ToolBlock() would otherwise ask SoftHSM2, and the
        // files it reads into go to the folder of this setup.
        QCOMPARE(ToolBlock(label, 0, setup.files.path(), module), ExpectedBlock(image, 0));
        QCOMPARE(ToolBlock(label, 1, setup.files.path(), module), ExpectedBlock(image, 1));
        QVERIFY(ToolBlock(label, 2, setup.files.path(), module).isEmpty());
        break;
    }
    }
}

// Provides main() with a QCoreApplication. The terminal tests need a pseudo-terminal at most,
// never a display.
QTEST_GUILESS_MAIN(CliAdminTest)
#include "tst_cli_admin.moc"
