// usbkey watch and usbkey provision as a script runs them, on SoftHSM2 tokens made by
// softhsm2-util while the program runs; the inventory checked against what pkcs11-tool
// and openssl read from the keys and the request files.
#include "CliRun.h"
#include "Pkcs11Tool.h"
#include "SoftHsm.h"
#include "TerminalRun.h"
#include "ToolRun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <memory>

using namespace usbkey::test;
using namespace usbkey::test::cli;
using namespace Qt::StringLiterals;

namespace {

// The PINs SoftHSM2's tokens are made with, as they come from a maker: test keys only.
constexpr char kFactoryUserPin[] = "00001111";
constexpr char kProfileLabel[] = "Batch Key";

// A new token in SoftHSM2's free slot, as a maker's blank key with its SO PIN; its serial.
QString MakeToken(const QString& label) {
    // It asks for each PIN twice.
    QList<TerminalStep> steps;
    for (const char* pin : {kSoPin, kSoPin, kFactoryUserPin, kFactoryUserPin}) {
        steps.append({"PIN:", pin, true});
    }
    if (RunOnTerminal("softhsm2-util", {u"--init-token"_s, u"--free"_s, u"--label"_s, label}, steps).exit !=
        0) {
        return {};
    }
    for (const ToolToken& token : ToolTokens()) {
        if (token.label == label) {
            return token.serial;
        }
    }
    return {};
}

bool DeleteToken(const QString& serial) {
    return RunTool(u"softhsm2-util"_s, {u"--delete-token"_s, u"--serial"_s, serial}).exitCode == 0;
}

ToolToken TokenWithSerial(const QString& serial) {
    for (const ToolToken& token : ToolTokens()) {
        if (token.serial == serial) {
            return token;
        }
    }
    return {};
}

// What pkcs11-tool lists on the key after the holder's login.
QByteArray ToolObjectsOf(const QString& serial) {
    QByteArray output;
    RunPkcs11Tool({u"--module"_s, QString::fromUtf8(SoftHsm::modulePath()), u"--slot"_s,
                   TokenWithSerial(serial).slot, u"--login"_s, u"--list-objects"_s},
                  kUserPin, &output);
    return output;
}

// The CKA_ID of a URI's id attribute, in the lower-case hexadecimal pkcs11-tool prints.
QString IdHexOf(const QString& uri) {
    const QString id = uri.section(u";id="_s, 1).section(u';', 0, 0);
    return QString::fromLatin1(QByteArray::fromPercentEncoding(id.toLatin1()).toHex());
}

QList<QJsonObject> Records(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QList<QJsonObject> records;
    const QByteArray text = file.readAll();
    // Every record is a whole line: the file ends with a line break and each line parses.
    if (!text.isEmpty() && !text.endsWith('\n')) {
        return {};
    }
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError) {
            return {};
        }
        records.append(document.object());
    }
    return records;
}

QString SerialOf(const QJsonObject& record) {
    return record["key"_L1].toObject()["serial"_L1].toString();
}

} // namespace

class CliProvisionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void waitPreparesEveryKeyOnceAsTheyArrive();
    void keyFailingMidwayIsRecordedAndTheNextRunFinishesIt();
    void keyPulledOutIsPreparedWhenItComesBack();
    void interruptFinishesTheKeyInHand_data();
    void interruptFinishesTheKeyInHand();
    void watchTellsAKeyMadeAndRemoved();
    void refusals_data();
    void refusals();

private:
    QStringList Provision(const QStringList& more, const QString& module = {}) const;
    // Checks a done record against the key as pkcs11-tool and openssl read it.
    void CompareDone(const QJsonObject& record) const;

    std::unique_ptr<SoftHsm> m_hsm;
    std::unique_ptr<QTemporaryDir> m_dir;
    QTemporaryDir m_home;
    QString m_profile;
    QString m_inventory;
};

void CliProvisionTest::initTestCase() {
    QVERIFY(m_home.isValid());
    QVERIFY(UsePrivateHome(m_home));
}

void CliProvisionTest::init() {
    // Fresh tokens, profile, inventory and requests for every test.
    m_hsm.reset();
    m_hsm = std::make_unique<SoftHsm>();
    QVERIFY(m_hsm->isValid());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_profile = m_dir->filePath(u"Initconfig.ini"_s);
    QFile profile(m_profile);
    QVERIFY(profile.open(QIODevice::WriteOnly));
    profile.write("[InitData]\nLabelName=Batch Key\nmanufacture=Test Maker\nIssuer=Test Issuer\n"
                  "uPinRetryTimes=6\nsoPinRetryTimes=6\nminUPINLen=6\nmaxUPINLen=16\n"
                  "minSOPINLen=6\nmaxSOPINLen=16\n");
    profile.close();
    m_inventory = m_dir->filePath(u"inventory.jsonl"_s);
}

QStringList CliProvisionTest::Provision(const QStringList& more, const QString& module) const {
    return QStringList{u"provision"_s,
                       u"--profile"_s,
                       m_profile,
                       u"--keygen"_s,
                       u"rsa2048:signature:CN=Holder {serial},O=Test Org"_s,
                       u"--inventory"_s,
                       m_inventory,
                       u"--pin-stdin"_s,
                       u"--json"_s,
                       u"--module"_s,
                       module.isEmpty() ? QString::fromUtf8(SoftHsm::modulePath()) : module} +
           more;
}

void CliProvisionTest::CompareDone(const QJsonObject& record) const {
    QCOMPARE(record["outcome"_L1].toString(), u"done"_s);
    const QString serial = SerialOf(record);
    const ToolToken token = TokenWithSerial(serial);
    QCOMPARE(token.serial, serial);
    QCOMPARE(token.label, QString::fromLatin1(kProfileLabel));
    QCOMPARE(record["key"_L1].toObject()["uri"_L1].toString(), u"pkcs11:serial="_s + serial);
    QCOMPARE(record["key"_L1].toObject()["model"_L1].toString(), token.model);
    QVERIFY(!record["module"_L1].toObject()["path"_L1].toString().isEmpty());
    QVERIFY(!record["time"_L1].toString().isEmpty());

    const QJsonArray objects = record["objects"_L1].toArray();
    QCOMPARE(objects.size(), 1);
    const QJsonObject request = objects[0].toObject();
    QCOMPARE(request["type"_L1].toString(), u"request"_s);
    QCOMPARE(request["subject"_L1].toString(), u"CN=Holder "_s + serial + u",O=Test Org"_s);
    QCOMPARE(request["container"_L1].toString(), u"Holder "_s + serial);
    // The key pair the URI names is on the key, with the container's label and that id.
    const QString uri = request["uri"_L1].toString();
    QVERIFY2(uri.startsWith(u"pkcs11:serial="_s + serial + u";type=private;object=Holder%20"_s),
             qPrintable(uri));
    const QByteArray listed = ToolObjectsOf(serial);
    const QString idHex = IdHexOf(uri);
    QVERIFY(!idHex.isEmpty());
    QVERIFY2(listed.contains("Private Key Object; RSA"), listed.constData());
    QVERIFY2(listed.contains(QByteArray("label:      Holder " + serial.toUtf8())), listed.constData());
    QVERIFY2(listed.contains(QByteArray("ID:         " + idHex.toLatin1())), listed.constData());
    // The request file is signed by that key, and is the one the fingerprint names.
    QFile file(request["file"_L1].toString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const ToolRun verified =
        RunTool(u"openssl"_s, {u"req"_s, u"-in"_s, file.fileName(), u"-noout"_s, u"-verify"_s, u"-subject"_s,
                               u"-nameopt"_s, u"RFC2253"_s});
    QCOMPARE(verified.exitCode, 0);
    QVERIFY2(verified.output.contains(QByteArray("CN=Holder " + serial.toUtf8())),
             verified.output.constData());
    const ToolRun der = RunTool(u"openssl"_s, {u"req"_s, u"-in"_s, file.fileName(), u"-outform"_s, u"DER"_s});
    QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(der.output, QCryptographicHash::Sha256).toHex()),
             request["sha256"_L1].toString());
}

void CliProvisionTest::waitPreparesEveryKeyOnceAsTheyArrive() {
    QSet<QString> blank;
    for (const QString& label : {u"Blank 1"_s, u"Blank 2"_s, u"Blank 3"_s}) {
        const QString serial = MakeToken(label);
        QVERIFY(!serial.isEmpty());
        blank.insert(serial);
    }
    CliChild child(Provision({u"--wait"_s, u"--interval"_s, u"200"_s}),
                   QByteArray(kSoPin) + '\n' + kUserPin + '\n');
    QSet<QString> told;
    const auto expectDone = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const QJsonObject line = child.NextJson();
            QCOMPARE(line["outcome"_L1].toString(), u"done"_s);
            told.insert(SerialOf(line));
        }
    };
    expectDone(3);
    QCOMPARE(told, blank);
    // Two keys more while it waits; SoftHSM2 raises no device event for them.
    for (const QString& label : {u"Blank 4"_s, u"Blank 5"_s}) {
        const QString serial = MakeToken(label);
        QVERIFY(!serial.isEmpty());
        blank.insert(serial);
    }
    expectDone(2);
    QCOMPARE(told, blank);
    // Ending it by Ctrl-C is how a waiting batch ends: no key half done, nothing failed.
    QCOMPARE(child.Interrupt(), 0);
    QCOMPARE(child.Rest(), QByteArray());

    const QList<QJsonObject> records = Records(m_inventory);
    QCOMPARE(records.size(), 5);
    QSet<QString> recorded;
    for (const QJsonObject& record : records) {
        recorded.insert(SerialOf(record));
        CompareDone(record);
    }
    QCOMPARE(recorded, blank);
    // The inventory never holds a PIN.
    QFile file(m_inventory);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(!text.contains(kSoPin));
    QVERIFY(!text.contains(kUserPin));
}

void CliProvisionTest::keyFailingMidwayIsRecordedAndTheNextRunFinishesIt() {
    for (const QString& label : {u"Blank 1"_s, u"Blank 2"_s, u"Blank 3"_s}) {
        QVERIFY(!MakeToken(label).isEmpty());
    }
    // The second key goes away while its key pair is made, after it was initialised and its
    // container made.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"TARNWICK_FAULT_TARGET"_s, QString::fromUtf8(SoftHsm::modulePath()));
    environment.insert(u"TARNWICK_FAULT_FAIL"_s, u"C_GenerateKeyPair:1:1:0x32"_s);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey"),
                  Provision({}, QStringLiteral(TARNWICK_FAULT_MODULE)));
    QVERIFY(process.waitForStarted());
    process.write(QByteArray(kSoPin) + '\n' + kUserPin + '\n');
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(120000));
    // A key pulled out: the exit code a script reads as busy or gone.
    QCOMPARE(process.exitCode(), 6);

    QList<QJsonObject> records = Records(m_inventory);
    QCOMPARE(records.size(), 3);
    QCOMPARE(records[0]["outcome"_L1].toString(), u"done"_s);
    QCOMPARE(records[2]["outcome"_L1].toString(), u"done"_s);
    const QJsonObject failed = records[1];
    QCOMPARE(failed["outcome"_L1].toString(), u"failed"_s);
    QCOMPARE(failed["step"_L1].toString(), u"keygen"_s);
    QVERIFY(!failed["status"_L1].toString().isEmpty());
    QCOMPARE(failed["objects"_L1].toArray().size(), 0);
    const QString failedSerial = SerialOf(failed);
    // Nothing half-written: no key of a pair without the other, no request for it.
    const QByteArray left = ToolObjectsOf(failedSerial);
    QVERIFY2(!left.contains("Private Key Object") && !left.contains("Public Key Object"), left.constData());
    QVERIFY(QDir(m_dir->path()).entryList({u"*"_s + failedSerial + u"*.csr"_s}).isEmpty());

    // The next run skips the keys done and prepares the failed one, which its record names.
    const CliRun again = RunCli(Provision({}), QByteArray(kSoPin) + '\n' + kUserPin + '\n', PinWay::Stdin);
    QCOMPARE(again.exit, 0);
    QMap<QString, QString> outcomes;
    for (const QByteArray& line : again.out.split('\n')) {
        if (!line.isEmpty()) {
            const QJsonObject told = QJsonDocument::fromJson(line).object();
            outcomes.insert(SerialOf(told), told["outcome"_L1].toString());
        }
    }
    QCOMPARE(outcomes.value(failedSerial), u"done"_s);
    QCOMPARE(outcomes.value(SerialOf(records[0])), u"skipped"_s);
    QCOMPARE(outcomes.value(SerialOf(records[2])), u"skipped"_s);
    records = Records(m_inventory);
    QCOMPARE(records.size(), 4);
    CompareDone(records[3]);
    QCOMPARE(SerialOf(records[3]), failedSerial);
}

void CliProvisionTest::keyPulledOutIsPreparedWhenItComesBack() {
    const QString serial = MakeToken(u"Blank"_s);
    QVERIFY(!serial.isEmpty());
    const QStringList tokens = QDir(m_hsm->tokenFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(tokens.size(), 1);
    // The key goes away while its key pair is made.
    qputenv("TARNWICK_FAULT_TARGET", SoftHsm::modulePath());
    qputenv("TARNWICK_FAULT_FAIL", "C_GenerateKeyPair:0:1:0x32");
    CliChild child(Provision({u"--wait"_s, u"--interval"_s, u"200"_s}, QStringLiteral(TARNWICK_FAULT_MODULE)),
                   QByteArray(kSoPin) + '\n' + kUserPin + '\n');
    qunsetenv("TARNWICK_FAULT_FAIL");
    qunsetenv("TARNWICK_FAULT_TARGET");
    QJsonObject line = child.NextJson();
    QCOMPARE(line["outcome"_L1].toString(), u"failed"_s);
    QCOMPARE(SerialOf(line), serial);
    // Left alone while it stays: no second try on every search.
    QTest::qWait(1000);
    QCOMPARE(Records(m_inventory).size(), 1);

    // Pulled out (its token folder moved away), then plugged in again.
    const QString away = m_dir->filePath(u"away"_s);
    QVERIFY(QDir().rename(QDir(m_hsm->tokenFolder()).filePath(tokens[0]), away));
    QTest::qWait(1000);
    QVERIFY(QDir().rename(away, QDir(m_hsm->tokenFolder()).filePath(tokens[0])));
    line = child.NextJson();
    QCOMPARE(line["outcome"_L1].toString(), u"done"_s);
    QCOMPARE(SerialOf(line), serial);
    // The key ended prepared: nothing failed for good.
    QCOMPARE(child.Interrupt(), 0);

    const QList<QJsonObject> records = Records(m_inventory);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0]["step"_L1].toString(), u"keygen"_s);
    CompareDone(records[1]);
}

void CliProvisionTest::interruptFinishesTheKeyInHand_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void CliProvisionTest::interruptFinishesTheKeyInHand() {
    QFETCH(int, signal);
    for (const QString& label : {u"Blank 1"_s, u"Blank 2"_s}) {
        QVERIFY(!MakeToken(label).isEmpty());
    }
    // The first key's first data object stalls until the test lets it go on: the moment the
    // signal comes, the key is in hand. The library's call is not cut by it.
    const QString marker = m_dir->filePath(u"stalled"_s);
    CliFeed feed{.input = QByteArray(kSoPin) + '\n' + kUserPin + '\n',
                 .env = {u"TARNWICK_FAULT_TARGET="_s + QString::fromUtf8(SoftHsm::modulePath()),
                         u"TARNWICK_FAULT_STALL=0:"_s + marker + u":class=0"_s}};
    feed.whileRunning = [&](qint64 pid) {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 60000);
        QCOMPARE(::kill(static_cast<pid_t>(pid), signal), 0);
        QTest::qWait(300);
        QVERIFY(QFile::remove(marker));
    };
    const CliRun run = RunCliFed(Provision({}, QStringLiteral(TARNWICK_FAULT_MODULE)), feed);
    QVERIFY2(run.exit == 130, run.err.constData());

    // The key in hand was finished, and the batch stopped before the next one.
    const QList<QJsonObject> records = Records(m_inventory);
    QCOMPARE(records.size(), 1);
    CompareDone(records[0]);
    const QList<ToolToken> tokens = ToolTokens();
    QCOMPARE(std::count_if(tokens.begin(), tokens.end(),
                           [](const ToolToken& token) { return token.label.startsWith(u"Blank "_s); }),
             1);
}

void CliProvisionTest::watchTellsAKeyMadeAndRemoved() {
    const QString first = MakeToken(u"Already There"_s);
    QVERIFY(!first.isEmpty());
    CliChild child({u"watch"_s, u"--json"_s, u"--interval"_s, u"200"_s, u"--module"_s,
                    QString::fromUtf8(SoftHsm::modulePath())});
    // The keys there at the start, SoftHSM2's blank token among them.
    QSet<QString> present;
    for (int i = 0; i < 2; ++i) {
        const QJsonObject line = child.NextJson();
        QCOMPARE(line["event"_L1].toString(), u"present"_s);
        present.insert(line["serial"_L1].toString());
    }
    QCOMPARE(present, (QSet<QString>{first, QString()}));

    const QString made = MakeToken(u"Comes And Goes"_s);
    QVERIFY(!made.isEmpty());
    const ToolToken token = TokenWithSerial(made);
    QJsonObject line = child.NextJson();
    QCOMPARE(line["event"_L1].toString(), u"arrived"_s);
    QCOMPARE(line["serial"_L1].toString(), made);
    QCOMPARE(line["label"_L1].toString(), token.label);
    QCOMPARE(line["model"_L1].toString(), token.model);
    QCOMPARE(line["uri"_L1].toString(), u"pkcs11:serial="_s + made);
    QVERIFY(!line["time"_L1].toString().isEmpty());

    QVERIFY(DeleteToken(made));
    line = child.NextJson();
    QCOMPARE(line["event"_L1].toString(), u"left"_s);
    QCOMPARE(line["serial"_L1].toString(), made);
    QCOMPARE(child.Interrupt(), 0);
    QCOMPARE(child.Rest(), QByteArray());
}

void CliProvisionTest::refusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("pins");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("told");
    QTest::addColumn<int>("records");
    const QByteArray pins = QByteArray(kSoPin) + '\n' + kUserPin + '\n';
    QTest::newRow("no profile") << QStringList{u"provision"_s, u"--pin-stdin"_s} << pins << 2
                                << u"--profile"_s << 0;
    QTest::newRow("unknown key type")
        << QStringList{u"--keygen"_s, u"dsa1024:signature:CN=X"_s} << pins << 2 << u"dsa1024"_s << 0;
    QTest::newRow("unknown kind") << QStringList{u"--keygen"_s, u"rsa2048:both:CN=X"_s} << pins << 2
                                  << u"both"_s << 0;
    QTest::newRow("subject without common name")
        << QStringList{u"--keygen"_s, u"ec-p256:exchange:O=Org"_s} << pins << 2 << u"common name"_s << 0;
    QTest::newRow("missing profile") << QStringList{u"--profile"_s, u"/nonexistent/Initconfig.ini"_s} << pins
                                     << 8 << u"/nonexistent/Initconfig.ini"_s << 0;
    QTest::newRow("user PIN outside the profile's bounds") << QStringList{} << QByteArray(kSoPin) + "\n1234\n"
                                                           << 2 << u"user PIN"_s << 0;
    QTest::newRow("no PINs") << QStringList{} << QByteArray() << 2 << u"PIN"_s << 0;
    // The key checks its SO PIN when it is wiped: a try, counted, and recorded.
    QTest::newRow("wrong SO PIN") << QStringList{} << QByteArray("99990000\n") + kUserPin + '\n'
                                  << 4 << u"initialise"_s << 1;
}

void CliProvisionTest::refusals() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, pins);
    QFETCH(int, exit);
    QFETCH(QString, told);
    QFETCH(int, records);
    const QString serial = MakeToken(u"Blank"_s);
    QVERIFY(!serial.isEmpty());
    const QStringList full = args.value(0) == "provision"_L1 ? args : Provision(args);
    // The later of two --profile options is the one taken.
    const CliRun run = RunCli(full, pins, PinWay::Stdin);
    QCOMPARE(run.exit, exit);
    const QByteArray said = run.err + run.out;
    QVERIFY2(QString::fromUtf8(said).contains(told), said.constData());
    QCOMPARE(Records(m_inventory).size(), records);
    if (records > 0) {
        QCOMPARE(Records(m_inventory)[0]["step"_L1].toString(), told);
    }
    // A refused batch leaves the key as it was made.
    QCOMPARE(TokenWithSerial(serial).label, u"Blank"_s);
}

QTEST_GUILESS_MAIN(CliProvisionTest)
#include "tst_cli_provision.moc"
