// usbkey run as a child process on SoftHSM2 keys, PINs through a pipe on a descriptor or
// standard input: every command's JSON against what pkcs11-tool lists, and the refusals a
// script relies on (names, PINs, output), each with its exit code.
#include "CliRun.h"
#include "DemoCerts.h"
#include "Pkcs11Tool.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "ToolRun.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace usbkey::test::cli;
using namespace Qt::StringLiterals;

namespace {

// Each row of commands_data() names one of these, and commands() switches on it after the run.
// Three rows share InfoKeyA: naming one key by label, by serial or by URI has to give the same
// answer.
enum class Check { Keys, InfoKeyA, CertsKeyA, LoginOk, Export, Rename, ChangePin };

} // namespace

// Registers the enum as a meta type, the form in which QTest keeps the values of a column until
// QFETCH reads them back.
Q_DECLARE_METATYPE(PinWay)
Q_DECLARE_METATYPE(Check)

class CliTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots and then runs those in the order declared. The
    // order counts: the test of a wrong old PIN expects no earlier wrong try on Key B, and the
    // file search stands last so that it also sees what the earlier runs left.
    void initTestCase();
    void commands_data();
    void commands();
    void refusals_data();
    void refusals();
    void helpPerCommand_data();
    void helpPerCommand();
    void wrongPinTellsTriesThenBlocks();
    void changePinWithAWrongOldPinChangesNothing();
    void closedOutputIsAFileError();
    void noPinInTheFilesItLeaves();

private:
    // Filled by initTestCase(), which fails the whole test when it stays null.
    std::unique_ptr<SoftHsm> m_hsm;
    // Takes the exported certificates as well as the program's own files, and
    // noPinInTheFilesItLeaves() searches all of it.
    QTemporaryDir m_home;
    // The DER bytes of the certificate put on Key A, kept so that the SHA-256 in the output of
    // certs can be worked out apart from the program.
    QByteArray m_certDer;
};

// The two keys named Twin share a label on purpose, for the refusal of an ambiguous name. To
// Block, Old Name and Changes PIN are each altered for good by one test, so no other test should
// count on their state.
void CliTest::initTestCase() {
    // Everything the program or the library writes lands in m_home.
    m_hsm = KeysAtHome(m_home, {"Key A", "Key B", "Twin", "Twin", "To Block", "Old Name", "Changes PIN"});
    QVERIFY(m_hsm);
    // A certificate with its key pair, written by another program.
    const Identity ca = MakeCa("Cli Test CA");
    // Only the common name is set. The check of certs looks for it in the subject, and for the
    // CA's name in the issuer.
    CertOptions options;
    options.commonName = "Alice Cli";
    const Identity alice = MakeEndEntity(ca, options);
    // The key pair and certificate go in under the ID a1 and the label Alice. The export row names
    // the container by that label, while pkcs11-tool reads the certificate back by that ID, so
    // both have to match the rows and checks below.
    QVERIFY(WriteWithPkcs11Tool(
        {m_home.path(), "Key A", kUserPin, alice.key.get(), alice.cert.get(), u"a1"_s, "Alice"}));
    m_certDer = ToBytes(CertDer(alice.cert.get()));
}

// Qt Test calls this after initTestCase(), so the keys exist and their serials can be asked for
// while the rows are built.
void CliTest::commands_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<PinWay>("way");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<Check>("check");
    // A PIN is one line, ended by a newline. Rows with PinWay::None carry it too, though their
    // arguments name no PIN source.
    const QByteArray pin = QByteArray(kUserPin) + '\n';
    const QString module = QString::fromUtf8(SoftHsm::modulePath());
    const ToolToken keyA = ToolTokenLabelled(u"Key A"_s);
    // The space of the label is written as %20, as a PKCS#11 URI needs. Giving the serial as well
    // ties the URI to this one token even if another had the same label.
    const QString uriA = u"pkcs11:token=Key%20A;serial="_s + keyA.serial;
    // This row and the next name the module on the command line; the later ones leave --module
    // out, so both ways of finding the module are run.
    QTest::newRow("list") << QStringList{u"list"_s, u"--json"_s, u"--module"_s, module} << PinWay::None << pin
                          << Check::Keys;
    QTest::newRow("info by label") << QStringList{u"info"_s,   u"--key"_s,    u"Key A"_s,
                                                  u"--json"_s, u"--module"_s, module}
                                   << PinWay::None << pin << Check::InfoKeyA;
    QTest::newRow("info by serial") << QStringList{u"info"_s, u"--key"_s, keyA.serial, u"--json"_s}
                                    << PinWay::None << pin << Check::InfoKeyA;
    QTest::newRow("info by uri") << QStringList{u"info"_s, u"--key"_s, uriA, u"--json"_s} << PinWay::None
                                 << pin << Check::InfoKeyA;
    // The 3 after --pin-fd and PinWay::Fd3 belong together: one tells the program where to read,
    // the other tells RunCli where to put the PIN.
    QTest::newRow("certs, pin on fd")
        << QStringList{u"certs"_s, u"--key"_s, uriA, u"--pin-fd"_s, u"3"_s, u"--json"_s} << PinWay::Fd3 << pin
        << Check::CertsKeyA;
    QTest::newRow("login, pin on stdin")
        << QStringList{u"login"_s, u"--key"_s, u"Key B"_s, u"--pin-stdin"_s, u"--json"_s} << PinWay::Stdin
        << pin << Check::LoginOk;
    QTest::newRow("export") << QStringList{u"export"_s,      u"--key"_s, u"Key A"_s,
                                           u"--container"_s, u"Alice"_s, u"--kind"_s,
                                           u"signature"_s,   u"--out"_s, m_home.filePath(u"out.cer"_s),
                                           u"--pin-stdin"_s, u"--json"_s}
                            << PinWay::Stdin << pin << Check::Export;
    QTest::newRow("rename") << QStringList{u"rename"_s,  u"--key"_s,    u"Old Name"_s,
                                           u"--label"_s, u"New Name"_s, u"--json"_s}
                            << PinWay::None << pin << Check::Rename;
    // Two secrets come down one stream, told apart by their order: the first line is the old PIN,
    // the second the new one. Swapped, the run would spend a wrong try instead of changing the
    // PIN.
    QTest::newRow("change-pin, both on stdin")
        << QStringList{u"change-pin"_s, u"--key"_s, u"Changes PIN"_s, u"--pin-stdin"_s, u"--json"_s}
        << PinWay::Stdin << QByteArray(QByteArray(kUserPin) + "\n99998888\n") << Check::ChangePin;
}

// Runs one row and compares its JSON with what pkcs11-tool says about the same key, so that an
// error in the program's own reading cannot confirm itself.
void CliTest::commands() {
    QFETCH(QStringList, args);
    QFETCH(PinWay, way);
    QFETCH(QByteArray, input);
    QFETCH(Check, check);
    const CliRun run = RunCli(args, input, way);
    // Checked before the JSON is looked at, with the program's error text as the failure message;
    // otherwise a failed run would show up only as missing fields.
    QVERIFY2(run.exit == 0, run.err.constData());
    const QJsonObject json = run.json();
    switch (check) {
    case Check::Keys: {
        QList<ToolToken> expected = ToolTokens();
        // Entries without a serial are dropped here and from the program's list below, because the
        // serial is what pairs the two lists.
        expected.removeIf([](const ToolToken& token) { return token.serial.isEmpty(); });
        QJsonArray listed = json["keys"_L1].toArray();
        QJsonArray named;
        for (const QJsonValue& key : listed) {
            if (!key["serial"_L1].toString().isEmpty()) {
                named.append(key);
            }
        }
        // The loop below goes from pkcs11-tool's tokens to the program's keys, so it would not
        // notice a key listed in excess. Comparing the counts first closes that gap.
        QCOMPARE(named.size(), expected.size());
        for (const ToolToken& token : expected) {
            // Matched by serial and not by label or position: the Twin keys have one label between
            // them, and nothing here fixes the order of either list.
            const auto same = std::find_if(named.begin(), named.end(), [&](const QJsonValue& key) {
                return key["serial"_L1].toString() == token.serial;
            });
            // Has to come before the iterator is used, since end() may not be dereferenced.
            QVERIFY2(same != named.end(), qPrintable(token.serial));
            CompareKey(same->toObject(), token);
        }
        break;
    }
    case Check::InfoKeyA:
        CompareKey(json, ToolTokenLabelled(u"Key A"_s));
        QCOMPARE(json["pin_blocked"_L1].toBool(), false);
        // Holds because no test tries a wrong PIN on Key A. A new test that does so would have to
        // run after this one or use another key.
        QCOMPARE(json["pin_tries_left"_L1].toInt(), json["pin_max_tries"_L1].toInt());
        break;
    case Check::CertsKeyA: {
        CompareKey(json, ToolTokenLabelled(u"Key A"_s));
        const QJsonArray containers = json["containers"_L1].toArray();
        // initTestCase() wrote one key pair with one certificate to Key A, so a second container
        // or certificate here would mean the program split or repeated an entry.
        QCOMPARE(containers.size(), 1);
        const QJsonArray certs = containers[0]["certificates"_L1].toArray();
        QCOMPARE(certs.size(), 1);
        const QJsonObject cert = certs[0].toObject();
        // toHex() gives lower-case digits without separators, so the program's digest has to be
        // written in the same form.
        QCOMPARE(
            cert["sha256"_L1].toString(),
            QString::fromLatin1(QCryptographicHash::hash(m_certDer, QCryptographicHash::Sha256).toHex()));
        QVERIFY2(cert["subject"_L1].toString().contains("Alice Cli"_L1),
                 qPrintable(cert["subject"_L1].toString()));
        QVERIFY2(cert["issuer"_L1].toString().contains("Cli Test CA"_L1),
                 qPrintable(cert["issuer"_L1].toString()));
        QCOMPARE(cert["private_key"_L1].toBool(), true);
        QVERIFY(!cert["serial"_L1].toString().isEmpty());
        // The options given in initTestCase() set no validity, so the day expected here is a
        // default of the certificate helpers and has to follow them if it changes.
        QCOMPARE(cert["valid_to"_L1].toString(), u"2034-01-01"_s);
        // A certificate's URI extends the URI of its key, so the same text up to the type
        // attribute still names the token.
        QVERIFY(cert["uri"_L1].toString().startsWith(json["uri"_L1].toString() + u";type=cert;object="_s));
        break;
    }
    case Check::LoginOk:
        CompareKey(json, ToolTokenLabelled(u"Key B"_s));
        QCOMPARE(json["result"_L1].toString(), u"ok"_s);
        break;
    case Check::Export: {
        // The bytes pkcs11-tool reads back from the key, exactly.
        const QByteArray read = ReadWithPkcs11Tool(SoftHsm::modulePath(), "Key A", kUserPin, "cert", u"a1"_s,
                                                   m_home.filePath(u"tool.cer"_s));
        // Two empty arrays compare equal, so the reference has to hold something before the
        // exported file is compared with it.
        QVERIFY(!read.isEmpty());
        QCOMPARE(ReadFile(json["file"_L1].toString()), read);
        QCOMPARE(json["sha256"_L1].toString(),
                 QString::fromLatin1(QCryptographicHash::hash(read, QCryptographicHash::Sha256).toHex()));
        break;
    }
    case Check::Rename: {
        // The label is the key's record, which the module's token label does not follow:
        // the key is the one pkcs11-tool lists under the old label, named by the new one.
        const ToolToken renamed = ToolTokenLabelled(u"Old Name"_s);
        QCOMPARE(json["label"_L1].toString(), u"New Name"_s);
        QCOMPARE(json["serial"_L1].toString(), renamed.serial);
        // A second process looks the key up by its new name, which shows that the name outlives
        // the run that set it and is accepted by --key.
        const CliRun info = RunCli({u"info"_s, u"--key"_s, u"New Name"_s, u"--json"_s});
        QCOMPARE(info.exit, 0);
        QCOMPARE(info.json()["serial"_L1].toString(), renamed.serial);
        break;
    }
    case Check::ChangePin: {
        CompareKey(json, ToolTokenLabelled(u"Changes PIN"_s));
        const QStringList login{u"--module"_s,      QString::fromUtf8(SoftHsm::modulePath()),
                                u"--token-label"_s, u"Changes PIN"_s,
                                u"--login"_s,       u"--list-objects"_s};
        // Both halves are needed: the first shows that the new PIN was set, the second that the
        // old one no longer opens the key.
        QCOMPARE(RunPkcs11Tool(login, "99998888"), 0);
        QVERIFY(RunPkcs11Tool(login, kUserPin) != 0);
        break;
    }
    }
}

// The exit codes fall into groups a script can branch on: 2 for arguments and PIN sources, 3 for a
// key that is missing or ambiguous, 7 for an operation that failed on the key, 8 for files.
void CliTest::refusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("message");
    const QString secretRefused = u"never taken from the command line or the environment"_s;
    QTest::newRow("no such key") << QStringList{u"info"_s, u"--key"_s, u"Nobody"_s} << QStringList{} << 3
                                 << u"No key has that name"_s;
    // The same refusal under another locale: the message is translated, the exit code stays 3.
    QTest::newRow("no such key, in Chinese")
        << QStringList{u"info"_s, u"--key"_s, u"Nobody"_s} << QStringList{u"LC_ALL=zh_CN.UTF-8"_s} << 3
        << u"没有这样的USBKey"_s;
    QTest::newRow("two keys of one label") << QStringList{u"info"_s, u"--key"_s, u"Twin"_s} << QStringList{}
                                           << 3 << u"More than one key has that name"_s;
    // Without --key the program does not pick one of several keys but refuses as it does for a
    // shared label.
    QTest::newRow("no key named while many are in")
        << QStringList{u"info"_s} << QStringList{} << 3 << u"More than one key has that name"_s;
    // After a percent sign two hexadecimal digits must follow, and zz are none. The name is
    // therefore malformed, exit 2, and not merely unknown, which would be 3.
    QTest::newRow("bad escape in uri") << QStringList{u"info"_s, u"--key"_s, u"pkcs11:serial=%zz"_s}
                                       << QStringList{} << 2 << u"not a PKCS#11 URI"_s;
    // The secret as a separate argument; the next row joins it with an equals sign. Both spellings
    // need refusing, as either would show in the process list.
    QTest::newRow("pin option") << QStringList{u"login"_s, u"--pin"_s, u"55554444"_s} << QStringList{} << 2
                                << secretRefused;
    QTest::newRow("pin option with =")
        << QStringList{u"login"_s, u"--pin=55554444"_s} << QStringList{} << 2 << secretRefused;
    QTest::newRow("so pin option") << QStringList{u"login"_s, u"--so-pin=55554444"_s} << QStringList{} << 2
                                   << secretRefused;
    // pin-value is a standard query attribute of PKCS#11 URIs. It is refused although Key B exists
    // and the rest of the URI is well formed.
    QTest::newRow("pin in a uri") << QStringList{u"login"_s, u"--key"_s,
                                                 u"pkcs11:token=Key%20B?pin-value=55554444"_s}
                                  << QStringList{} << 2 << secretRefused;
    QTest::newRow("pin in environment") << QStringList{u"login"_s, u"--key"_s, u"Key B"_s}
                                        << QStringList{u"USBKEY_PIN=55554444"_s} << 2 << secretRefused;
    QTest::newRow("no command") << QStringList{} << QStringList{} << 2 << u"no command given"_s;
    QTest::newRow("unknown command") << QStringList{u"frobnicate"_s} << QStringList{} << 2
                                     << u"unknown command"_s;
    // A PIN source given to a command that uses none is an error and is not silently ignored.
    QTest::newRow("pin for a command without one")
        << QStringList{u"list"_s, u"--pin-stdin"_s} << QStringList{} << 2 << u"reads no PIN"_s;
    QTest::newRow("no pin to read") << QStringList{u"login"_s, u"--key"_s, u"Key B"_s, u"--pin-fd"_s, u"9"_s}
                                    << QStringList{} << 2 << u"The PIN cannot be read"_s;
    // The part the three export rows share. Each adds what it needs, and the first leaves out
    // --out on purpose.
    const QStringList exportA{u"export"_s, u"--key"_s,     u"Key A"_s,
                              u"--kind"_s, u"signature"_s, u"--pin-stdin"_s};
    QTest::newRow("export without a file") << exportA + QStringList{u"--container"_s, u"Alice"_s}
                                           << QStringList{} << 2 << u"needs --container"_s;
    // The message has to name the path that could not be written, not just say that writing
    // failed.
    QTest::newRow("export into a missing folder")
        << exportA + QStringList{u"--container"_s, u"Alice"_s, u"--out"_s, u"/nonexistent/folder/a.cer"_s}
        << QStringList{} << 8 << u"/nonexistent/folder/a.cer"_s;
    QTest::newRow("export of no such container")
        << exportA + QStringList{u"--container"_s, u"Nobody"_s, u"--out"_s, m_home.filePath(u"none.cer"_s)}
        << QStringList{} << 7 << u"Reading the certificate information failed"_s;
    // 32 characters are refused, so the longest label accepted is shorter than that.
    QTest::newRow("rename to a label too long")
        << QStringList{u"rename"_s, u"--key"_s, u"Key B"_s, u"--label"_s, QString(32, u'x')} << QStringList{}
        << 2 << u"Parameter out of range"_s;
    // Refused for the pair of options itself, so it does not matter that nothing in the row
    // supplies a PIN on descriptor 9.
    QTest::newRow("change-pin with two PIN sources")
        << QStringList{u"change-pin"_s, u"--key"_s, u"Key B"_s, u"--new-pin-fd"_s, u"9"_s, u"--pin-stdin"_s}
        << QStringList{} << 2 << u"exclude each other"_s;
}

void CliTest::refusals() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QFETCH(int, exit);
    QFETCH(QString, message);
    // A PIN on standard input, for the commands told to read one there.
    const CliRun run = RunCli(args, QByteArray(kUserPin) + '\n', PinWay::Stdin, env);
    QCOMPARE(run.exit, exit);
    // Decoded as UTF-8 before the search, since one row expects Chinese text. Only a part of the
    // message is looked for, so the wording around it may change.
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    // A refused secret is not repeated.
    QVERIFY(!run.err.contains("55554444") && !run.out.contains("55554444"));
    // The ambiguous name gets a second look: with --json the candidates must be listed, so that a
    // script can choose between them.
    if (qstrcmp(QTest::currentDataTag(), "two keys of one label") == 0) {
        const CliRun json = RunCli(args + QStringList{u"--json"_s});
        QCOMPARE(json.exit, 3);
        const QJsonArray matches = json.json()["matches"_L1].toArray();
        QCOMPARE(matches.size(), 2);
        // The serials have to differ, or the same key listed twice would pass as two matches.
        QVERIFY(matches[0]["serial"_L1].toString() != matches[1]["serial"_L1].toString());
        for (const QJsonValue& match : matches) {
            // Looks up the token that pkcs11-tool lists under the serial of this match. If there
            // is none, the comparison is made with an empty token.
            CompareKey(match.toObject(), [&] {
                for (const ToolToken& token : ToolTokens()) {
                    if (token.serial == match["serial"_L1].toString()) {
                        return token;
                    }
                }
                return ToolToken{};
            }());
            // This searches the first run, the one without --json: a person reading the error gets
            // the URI of each candidate too, in a form --key takes.
            QVERIFY(run.err.contains(match["uri"_L1].toString().toUtf8()));
        }
    }
}

void CliTest::helpPerCommand_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("option");
    // Only the first entry spells out std::pair. It fixes the element type that the braces after
    // it are converted to.
    for (const auto& [command, option] : {std::pair{"list", "--json"},
                                          {"info", "--key"},
                                          {"certs", "--pin-fd"},
                                          {"login", "--pin-stdin"},
                                          {"export", "--container"},
                                          {"change-pin", "--new-pin-fd"},
                                          {"rename", "--label"}}) {
        QTest::newRow(command) << QString::fromLatin1(command) << QString::fromLatin1(option);
    }
}

void CliTest::helpPerCommand() {
    QFETCH(QString, command);
    QFETCH(QString, option);
    // Help is asked for without a key or a PIN, so it has to be answered before either is looked
    // for.
    const CliRun run = RunCli({command, u"--help"_s});
    QCOMPARE(run.exit, 0);
    QVERIFY2(run.out.startsWith(QByteArray("Usage: usbkey " + command.toUtf8())), run.out.constData());
    QVERIFY2(run.out.contains(option.toUtf8()), run.out.constData());
    // The overview names every command.
    QVERIFY(RunCli({u"--help"_s}).out.contains(QByteArray("  " + command.toUtf8() + " ")));
}

// Each try is a process of its own, so the count of tries has to survive between runs. With a
// maximum of 3, the loop expects 2 and then 1 left with exit 4, and the run after it 0 left with
// exit 5.
void CliTest::wrongPinTellsTriesThenBlocks() {
    const QStringList login{u"login"_s, u"--key"_s, u"To Block"_s, u"--pin-fd"_s, u"3"_s, u"--json"_s};
    const CliRun info = RunCli({u"info"_s, u"--key"_s, u"To Block"_s, u"--json"_s});
    const int maxTries = info.json()["pin_max_tries"_L1].toInt();
    // A missing JSON field reads as 0 and a maximum of 1 would skip the loop, so either would
    // leave the countdown untested.
    QVERIFY(maxTries > 1);
    for (int left = maxTries - 1; left > 0; --left) {
        const CliRun run = RunCli(login, "00000000\n", PinWay::Fd3);
        QCOMPARE(run.exit, 4);
        QCOMPARE(run.json()["tries_left"_L1].toInt(), left);
        QVERIFY2(run.err.contains(QByteArray::number(left)), run.err.constData());
    }
    // The last try blocks the PIN; after that even the right PIN is not tried.
    const CliRun last = RunCli(login, "00000000\n", PinWay::Fd3);
    QCOMPARE(last.exit, 5);
    QCOMPARE(last.json()["tries_left"_L1].toInt(), 0);
    const CliRun right = RunCli(login, QByteArray(kUserPin) + '\n', PinWay::Fd3);
    QCOMPARE(right.exit, 5);
    QVERIFY2(right.err.contains("locked"), right.err.constData());
    // The blocked state can be read without logging in, which matters because no login is accepted
    // any more.
    QCOMPARE(RunCli({u"info"_s, u"--key"_s, u"To Block"_s, u"--json"_s}).json()["pin_blocked"_L1].toBool(),
             true);
}

void CliTest::changePinWithAWrongOldPinChangesNothing() {
    const int maxTries =
        RunCli({u"info"_s, u"--key"_s, u"Key B"_s, u"--json"_s}).json()["pin_max_tries"_L1].toInt();
    const CliRun run = RunCli({u"change-pin"_s, u"--key"_s, u"Key B"_s, u"--pin-stdin"_s, u"--json"_s},
                              "00000000\n99998888\n", PinWay::Stdin);
    QCOMPARE(run.exit, 4);
    // A wrong old PIN costs a try just as a wrong login does. The exact figure relies on Key B
    // having had no wrong try before.
    QCOMPARE(run.json()["tries_left"_L1].toInt(), maxTries - 1);
    // The old PIN still opens the key for another program, and the new one does not.
    const QStringList login{u"--module"_s,      QString::fromUtf8(SoftHsm::modulePath()),
                            u"--token-label"_s, u"Key B"_s,
                            u"--login"_s,       u"--list-objects"_s};
    // The new PIN was the second line of a refused change, so it must not have been stored.
    QVERIFY(RunPkcs11Tool(login, "99998888") != 0);
    QCOMPARE(RunPkcs11Tool(login, kUserPin), 0);
}

void CliTest::closedOutputIsAFileError() {
    // The last argument closes the child's output. Without an error a script would take the
    // silence for a list with no keys.
    const CliRun run = RunCli({u"list"_s}, {}, PinWay::None, {}, true);
    QCOMPARE(run.exit, 8);
    QVERIFY2(run.err.contains("The output cannot be written"), run.err.constData());
}

void CliTest::noPinInTheFilesItLeaves() {
    const CliRun run = RunCli({u"login"_s, u"--key"_s, u"Key B"_s, u"--pin-fd"_s, u"3"_s},
                              QByteArray(kUserPin) + '\n', PinWay::Fd3);
    QCOMPARE(run.exit, 0);
    // Runs without --json, so that the text output is covered, and looks at both streams.
    QVERIFY(!run.out.contains(kUserPin) && !run.err.contains(kUserPin));
    // The home, configuration, cache and runtime folders: whatever the program or the
    // library wrote there holds no PIN.
    QDirIterator files(m_home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        // A file that cannot be opened fails the test and is not skipped, since it could hold the
        // PIN unseen.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(kUserPin), qPrintable(path));
    }
}

// Starts the test with a QCoreApplication, so it needs no display.
QTEST_GUILESS_MAIN(CliTest)
#include "tst_cli.moc"
