// The key holder's commands that change a key (import, keygen, install, delete, register,
// unregister), run as a child process on SoftHSM2 keys: their JSON against what pkcs11-tool
// lists, the refusals that leave the key as it was, an interruption in the middle of an
// import, and what a terminal sees of the secrets and the progress.
#include "CliRun.h"
#include "DemoCerts.h"
#include "Pkcs11Tool.h"
#include "RealModules.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "ToolRun.h"
#include "Unreadable.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <memory>
#include <openssl/pem.h>
#include <unistd.h>

using namespace usbkey::test;
using namespace usbkey::test::cli;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

// MakePkcs12 locks the fixture's .p12 files with this password. The terminal test also searches
// the program's output for it, so it must stay a string the program would not print on its own
// account.
constexpr char kPassword[] = "p12-secret";

// toHex gives lower-case digits without separators, so the sha256 fields of the program's JSON
// must have exactly that form to compare equal.
QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A key the commands run on: its label, its user PIN and the module that serves it (empty:
// the SoftHSM2 module the program loads by default).
struct Where {
    // The key is named by its token label. pkcs11-tool gets the same string as --token-label, so
    // both programs look at one token.
    QString key;
    QByteArray pin;
    QString module;
    // Variables of the program's environment on this module.
    QStringList env = {};

    // pkcs11-tool and the unregister step need a module path spelled out even where the program
    // would find the module by itself, so an empty module becomes the SoftHSM2 path here.
    QString modulePath() const {
        return module.isEmpty() ? QString::fromUtf8(SoftHsm::modulePath()) : module;
    }
    // The options that name the key (and its module) to the program.
    QStringList keyOptions() const {
        // On the default module --module is left out on purpose: the SoftHSM2 steps then also show
        // that the program loads that module unasked.
        return module.isEmpty() ? QStringList{u"--key"_s, key}
                                : QStringList{u"--key"_s, key, u"--module"_s, module};
    }
    // The newline ends the secret. It matters most on standard input, where the PIN and the
    // PKCS#12 password follow each other as two lines.
    QByteArray pinLine() const { return pin + '\n'; }
};

Where OnSoftHsm(const char* label) {
    return {QLatin1String(label), kUserPin, {}};
}

// What pkcs11-tool lists on the key after a login.
QByteArray ToolListing(const Where& where) {
    QByteArray output;
    // Without the login a PKCS#11 module hides private objects, and the private keys would be
    // missing from the counts.
    RunPkcs11Tool(
        {u"--module"_s, where.modulePath(), u"--token-label"_s, where.key, u"--login"_s, u"--list-objects"_s},
        where.pin, &output);
    return output;
}

// How many certificates and private keys pkcs11-tool lists on the key.
struct ToolCounts {
    // Serves both as a total and as a difference between two totals, so in ChangeRow the numbers
    // may be negative: deleting two certificates is {-2, 0}.
    int certs = 0;
    int privateKeys = 0;
    bool operator==(const ToolCounts&) const = default;
};
ToolCounts CountObjects(const Where& where) {
    const QByteArray listed = ToolListing(where);
    // The counts rest on the headings pkcs11-tool prints above an object. Public keys have a
    // heading of their own and are not counted, so one imported PKCS#12 identity reads as {1, 1}.
    return {static_cast<int>(listed.count("Certificate Object")),
            static_cast<int>(listed.count("Private Key Object"))};
}

// The objects pkcs11-tool lists, each its block of lines, in an order of their own: the tool
// lists them as the module finds them, which need not be the same from one run to the next.
// The key's PIN record is left out: every PIN try rewrites it, as a try is counted first.
QByteArrayList ObjectBlocks(const Where& where) {
    QByteArrayList blocks;
    for (const QByteArray& line : ToolListing(where).split('\n')) {
        // An indented line belongs to the object above it; a line that starts at the margin opens
        // a new block. The isEmpty test keeps last() from being called on an empty list should the
        // output begin with an indented line.
        if (!line.startsWith(' ') || blocks.isEmpty()) {
            // A data object's number is only its place in the listing.
            blocks.append(line.startsWith("Data object") ? QByteArray("Data object") : line.trimmed());
        } else {
            blocks.last() += '\n' + line.trimmed();
        }
    }
    // Done once the blocks are whole, so that a match on the label drops the record's heading and
    // its other lines along with it.
    blocks.removeIf([](const QByteArray& block) { return block.contains("'usbkey-admin key profile'"); });
    // Sorting makes two listings comparable with a plain ==, whatever order the module returned
    // the objects in.
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

// The key's containers as `usbkey certs` lists them, by name.
QHash<QString, QJsonArray> Containers(const Where& where) {
    // Asks the program itself, in a process of its own with the PIN on descriptor 3. The result is
    // therefore what a fresh start reads from the key, not something the changing command
    // remembered.
    const CliRun run =
        RunCliFed(QStringList{u"certs"_s, u"--pin-fd"_s, u"3"_s, u"--json"_s} + where.keyOptions(),
                  {{{3, where.pinLine()}}, {}, {}, false});
    QHash<QString, QJsonArray> containers;
    for (const QJsonValue& container : run.json()["containers"_L1].toArray()) {
        containers.insert(container["name"_L1].toString(), container["certificates"_L1].toArray());
    }
    return containers;
}

// Gives the first entry of the kind, or an empty object when there is none. Fields read from the
// empty object come out as "" or false, so a caller expecting a hash fails its comparison and does
// not crash.
QJsonObject KindIn(const QJsonArray& certs, const QString& kind) {
    for (const QJsonValue& cert : certs) {
        if (cert["kind"_L1].toString() == kind) {
            return cert.toObject();
        }
    }
    return {};
}

// The same line as Where::pinLine gives for a SoftHSM2 key, for the feeds that are written without
// a Where.
QByteArray PinLine() {
    return QByteArray(kUserPin) + '\n';
}

// Selects the check CheckChange makes in its final switch, on top of the counts and the container
// comparison that the steps share.
enum class Extra { None, Request, Deleted, Registered, Unregistered };

// One step of the table over the commands that change a key, run in order on one key.
struct ChangeRow {
    // Becomes the row's tag in the SoftHSM2 run and is printed in the warning that tells which
    // step failed on openCryptoki.
    const char* name;
    QStringList args;
    CliFeed feed;
    // In the delete step this names the container that must be gone afterwards, not one to look
    // into.
    QString container;
    // Empty for delete, register and unregister, which makes CheckChange skip the comparison of
    // the reported kind with the listed one.
    QString kind;
    // A key of m_der. It is empty after keygen, when the pair exists but no certificate has been
    // issued for it yet.
    QString file; // whose certificate the kind then holds
    bool privateKey = false;
    // The change in pkcs11-tool's counts from before the step to after it, not the totals.
    ToolCounts added;
    Extra extra = Extra::None;
};

} // namespace

// The macro specialises a Qt template and has to stand at global scope, outside the unnamed
// namespace. CliFeed needs it because the refusals table carries one as a column.
Q_DECLARE_METATYPE(Extra)
Q_DECLARE_METATYPE(CliFeed)
Q_DECLARE_METATYPE(ToolCounts)

class CliHolderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs the slots in the order they are declared here, and the order counts: changes
    // leaves the containers Alice and Gen on the key Holder and writes gen-issued.cer, and
    // refusals needs all three for its KindOccupied rows.
    void changes_data();
    void changes();
    void refusals_data();
    void refusals();
    void closedOutputAfterAnImport();
    void interruptedImportLeavesNoHalf_data();
    void interruptedImportLeavesNoHalf();
    void terminalSeesNoSecretAndTheProgress();
    void deleteAskedOnTheTerminal();
    void changesOnOpenCryptoki();

private:
    // Takes the key as a parameter so that the SoftHSM2 and the openCryptoki run share one table.
    std::vector<ChangeRow> ChangeRows(const Where& where) const;
    // Not const, since the keygen step adds the certificate it issues to m_der. Its assertions
    // return only from this method, so a caller that goes on afterwards must ask whether the test
    // has failed.
    void CheckChange(const ChangeRow& row, const Where& where);
    QString File(const char* name) const { return m_home.filePath(QLatin1String(name)); }

    std::unique_ptr<SoftHsm> m_hsm;
    QTemporaryDir m_home;
    // Needed beyond the setup: the keygen step signs the certificate for the program's request
    // with this CA.
    Identity m_ca;
    QHash<QString, QByteArray> m_der; // the certificates of the fixture files, by file name
};

void CliHolderTest::initTestCase() {
    // Holder serves changes and refusals, Stall the interrupted imports and Tty the terminal
    // tests, so one test's objects do not disturb another's counts. Two tokens are both called
    // Twin to make that name ambiguous.
    m_hsm = KeysAtHome(m_home, {"Holder", "Twin", "Twin", "Stall", "Tty"});
    QVERIFY(m_hsm);
    // The tests look for English text such as "User PIN: " and "[y/N] ", and child processes
    // inherit this environment by default.
    qputenv("LANG", "C");
    // An unreadable file stays unreadable for the program, also under root.
    QVERIFY(DropOverrideForChildren());

    m_ca = MakeCa("Holder Test CA");
    const auto identity = [&](const char* name, Usage usage) {
        CertOptions options;
        options.commonName = name;
        options.usage = usage;
        return MakeEndEntity(m_ca, options);
    };
    // The QVERIFY leaves only the lambda, and the lines after the call still run. The failure is
    // recorded all the same, and Qt Test runs no test function after a failed initTestCase.
    const auto pkcs12 = [&](const char* file, const Identity& id) {
        QVERIFY(WriteFile(File(file).toStdString(), MakePkcs12(id, kPassword)));
        // The stored bytes are the certificate's DER, not the .p12 file, as the program reports
        // the hash of the certificate itself.
        m_der.insert(QLatin1String(file), ToBytes(CertDer(id.cert.get())));
    };
    pkcs12("alice.p12", identity("Alice Holder", Usage::Signature));
    pkcs12("dave.p12", identity("Dave Holder", Usage::KeyExchange));
    pkcs12("stall.p12", identity("Stall Holder", Usage::Signature));
    // The interrupted imports each take an identity of their own. They share the key Stall, and a
    // repeated identity would blur which row left an object there.
    pkcs12("stall2.p12", identity("Stall Two", Usage::Signature));
    pkcs12("stall3.p12", identity("Stall Three", Usage::Signature));
    pkcs12("tty.p12", identity("Tty Holder", Usage::Signature));
    const Identity bob = identity("Bob Holder", Usage::Signature);
    QVERIFY(WriteFile(File("bob.cer").toStdString(), CertDer(bob.cert.get())));
    m_der.insert(u"bob.cer"_s, ToBytes(CertDer(bob.cert.get())));
    const Identity carol = identity("Carol Holder", Usage::KeyExchange);
    QVERIFY(WriteFile(File("carol-pem.cer").toStdString(), CertPem(carol.cert.get())));
    // The file on disk is PEM but the DER form is remembered: the hash must come out the same
    // whichever encoding was imported.
    m_der.insert(u"carol-pem.cer"_s, ToBytes(CertDer(carol.cert.get())));
    // Bob's certificate once more under another name. It only fills the exchange kind of a
    // container before an import is interrupted, and its hash is not looked up, so it has no entry
    // in m_der.
    QVERIFY(WriteFile(File("stall.cer").toStdString(), CertDer(bob.cert.get())));

    // Bigger than the library reads for each kind; sparse, so cheap.
    for (const auto& [name, size] :
         {std::pair{"big.p12", 17 * 1024 * 1024}, std::pair{"big.cer", 2 * 1024 * 1024}}) {
        QFile big(File(name));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(size));
    }
    // A copy of a good file whose password the test knows, so the missing permissions are the one
    // reason left to refuse it.
    QVERIFY(QFile::copy(File("alice.p12"), File("locked.p12")));
    QVERIFY(QFile::setPermissions(File("locked.p12"), {}));
}

// The rows are a chain, not independent cases: Alice gets her second kind after her first, install
// needs the pair and the request of keygen, and register expects Bob to be deleted already.
// Building the table has no effect on the key or on files, so it can be built again for each step;
// gen-issued.cer is named here before it exists.
std::vector<ChangeRow> CliHolderTest::ChangeRows(const Where& where) const {
    // The options common to the steps that work on a key. Unregister is the exception and names
    // only a module.
    const QStringList key = where.keyOptions() + QStringList{u"--json"_s};
    // The descriptor numbers must match the options: 3 goes with --pin-fd 3 and 4 with
    // --password-fd 4.
    const CliFeed pinAndPassword{
        {{3, where.pinLine()}, {4, QByteArray(kPassword) + '\n'}}, {}, where.env, false};
    const CliFeed pinOnFd{{{3, where.pinLine()}}, {}, where.env, false};
    // The order is fixed: the first line is the PIN, the second the PKCS#12 password. The step
    // that uses it passes --pin-stdin and no option for the password.
    const CliFeed bothOnStdin{{}, where.pinLine() + kPassword + '\n', where.env, false};
    const QStringList pinFd{u"--pin-fd"_s, u"3"_s};
    // On an empty key the certificate totals after the first eight steps are 1, 2, 3, 4, 4, 5, 5,
    // 3 and the private key totals 1, 2, 2, 2, 3, 3, 3, 3. The last two steps change neither. A
    // new step must keep its own difference right and leave what the later ones rely on.
    return {
        {"import PKCS#12, new container, secrets on descriptors",
         key +
             QStringList{u"import"_s, u"--file"_s, File("alice.p12"), u"--new-container"_s, u"Alice"_s,
                         u"--kind"_s, u"signature"_s, u"--password-fd"_s, u"4"_s} +
             pinFd,
         pinAndPassword, u"Alice"_s, u"signature"_s, u"alice.p12"_s, true, ToolCounts{1, 1}, Extra::None},
        {"import PKCS#12 into the other kind, both secrets on stdin",
         key + QStringList{u"import"_s, u"--file"_s, File("dave.p12"), u"--container"_s, u"Alice"_s,
                           u"--kind"_s, u"exchange"_s, u"--pin-stdin"_s},
         bothOnStdin, u"Alice"_s, u"exchange"_s, u"dave.p12"_s, true, ToolCounts{1, 1}, Extra::None},
        {"import DER certificate, new container",
         key +
             QStringList{u"import"_s, u"--file"_s, File("bob.cer"), u"--new-container"_s, u"Bob"_s,
                         u"--kind"_s, u"signature"_s} +
             pinFd,
         pinOnFd, u"Bob"_s, u"signature"_s, u"bob.cer"_s, false, ToolCounts{1, 0}, Extra::None},
        {"import PEM certificate, existing container",
         key +
             QStringList{u"import"_s, u"--file"_s, File("carol-pem.cer"), u"--container"_s, u"Bob"_s,
                         u"--kind"_s, u"exchange"_s} +
             pinFd,
         pinOnFd, u"Bob"_s, u"exchange"_s, u"carol-pem.cer"_s, false, ToolCounts{1, 0}, Extra::None},
        {"keygen, request written",
         key +
             QStringList{u"keygen"_s, u"--type"_s, u"rsa2048"_s, u"--new-container"_s, u"Gen"_s, u"--kind"_s,
                         u"signature"_s, u"--subject"_s, u"CN=Gen Holder,O=Holder\\, Inc."_s, u"--request"_s,
                         File("gen.csr")} +
             pinFd,
         pinOnFd, u"Gen"_s, u"signature"_s, QString(), true, ToolCounts{0, 1}, Extra::Request},
        {"install the issued certificate beside its pair",
         key + QStringList{u"install"_s, u"--file"_s, File("gen-issued.cer")} + pinFd, pinOnFd, u"Gen"_s,
         u"signature"_s, u"gen-issued.cer"_s, true, ToolCounts{1, 0}, Extra::None},
        // Asked for by name, the kind's certificate is replaced: one certificate still.
        {"install again with --replace",
         key + QStringList{u"install"_s, u"--file"_s, File("gen-issued.cer"), u"--replace"_s} + pinFd,
         pinOnFd, u"Gen"_s, u"signature"_s, u"gen-issued.cer"_s, true, ToolCounts{0, 0}, Extra::None},
        {"delete a container", key + QStringList{u"delete"_s, u"--container"_s, u"Bob"_s, u"--yes"_s} + pinFd,
         pinOnFd, u"Bob"_s, QString(), QString(), false, ToolCounts{-2, 0}, Extra::Deleted},
        {"register", key + QStringList{u"register"_s} + pinFd, pinOnFd, QString(), QString(), QString(),
         false, ToolCounts{}, Extra::Registered},
        {"unregister", QStringList{u"unregister"_s, u"--json"_s, u"--module"_s, where.modulePath()},
         CliFeed{{}, {}, where.env, false}, QString(), QString(), QString(), false, ToolCounts{},
         Extra::Unregistered},
    };
}

void CliHolderTest::changes_data() {
    // The column holds just the index of the step. ChangeRow is not declared as a metatype and
    // could not be a column itself.
    QTest::addColumn<int>("row");
    const std::vector<ChangeRow> rows = ChangeRows(OnSoftHsm("Holder"));
    for (size_t i = 0; i < rows.size(); ++i) {
        QTest::newRow(rows[i].name) << static_cast<int>(i);
    }
}

void CliHolderTest::changes() {
    QFETCH(int, row);
    const Where holder = OnSoftHsm("Holder");
    // The table is built anew and one step taken from it. A later step chosen alone on the command
    // line fails, because what the earlier ones put on the key is not there.
    CheckChange(ChangeRows(holder)[static_cast<size_t>(row)], holder);
}

void CliHolderTest::deleteAskedOnTheTerminal() {
    const Where tty = OnSoftHsm("Tty");
    // Neither --yes nor --json is given, so the program has to ask. The same arguments serve all
    // three answers, and the container is carried from one to the next.
    const QStringList args{u"delete"_s, u"--key"_s,    u"Tty"_s, u"--container"_s,
                           u"Asked"_s,  u"--pin-fd"_s, u"3"_s};
    // With the PIN on a descriptor the question is the one prompt the terminal script has to
    // answer.
    const QList<HandedFd> pin{{3, PinLine()}};
    const CliRun made =
        RunCliFed({u"import"_s, u"--key"_s, u"Tty"_s, u"--file"_s, File("bob.cer"), u"--new-container"_s,
                   u"Asked"_s, u"--kind"_s, u"signature"_s, u"--pin-fd"_s, u"3"_s},
                  {{{3, PinLine()}}, {}, {}, false});
    QVERIFY2(made.exit == 0, made.err.constData());

    // No: nothing goes.
    TerminalRun run = RunCliOnTerminal(args, {{"[y/N] ", "n"}}, pin);
    // Declining is a normal end, not an error.
    QCOMPARE(run.exit, 0);
    QVERIFY2(run.output.contains("Bob Holder"), run.output.constData()); // what would go was shown
    QVERIFY(Containers(tty).contains(u"Asked"_s));

    // Yes, but another program wrote into the container while the question was open: what
    // was shown is no longer all it holds, and nothing goes.
    const auto addedMeanwhile = [&] {
        const CliRun added =
            RunCliFed({u"import"_s, u"--key"_s, u"Tty"_s, u"--file"_s, File("carol-pem.cer"),
                       u"--container"_s, u"Asked"_s, u"--kind"_s, u"exchange"_s, u"--pin-fd"_s, u"3"_s},
                      {{{3, PinLine()}}, {}, {}, false});
        // This returns from the lambda alone. If the import did fail, the test is marked failed
        // here and the checks below still run.
        QVERIFY(added.exit == 0);
    };
    run = RunCliOnTerminal(args, {{"[y/N] ", "y", false, addedMeanwhile}}, pin);
    // The same exit code that refusals_data expects when the state of the key stands in the way,
    // as with KindOccupied.
    QCOMPARE(run.exit, 7);
    QVERIFY2(run.output.contains("no longer holds what was read"), run.output.constData());
    // Two entries: Bob's certificate from the start and Carol's, written while the question was
    // open. Had the delete gone through with either, the count would be lower.
    QCOMPARE(Containers(tty).value(u"Asked"_s).size(), 2);

    // Yes to what it now shows: it goes.
    run = RunCliOnTerminal(args, {{"[y/N] ", "y"}}, pin);
    QCOMPARE(run.exit, 0);
    QVERIFY(!Containers(tty).contains(u"Asked"_s));
}

void CliHolderTest::changesOnOpenCryptoki() {
    USBKEY_MODULE_KEY_OR_SKIP(setup, "opencryptoki")
    // openCryptoki unloads its token's library at every new start of the module, which the
    // library makes at each discovery: what that library left allocated can no longer be
    // told apart by name from a leak of ours, so the program's leak check is off on it (the
    // same commands on SoftHSM2 keep it).
    const Where matrix{QLatin1String(kModuleKeyLabel),
                       kModuleKeyUserPin,
                       QString::fromLocal8Bit(setup.module->modulePath()),
                       {u"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"_s}};
    // All steps run inside one test function here, in table order. The loop stops at the first
    // failure, since the later steps would fail merely for lack of what this one should have made.
    for (const ChangeRow& row : ChangeRows(matrix)) {
        CheckChange(row, matrix);
        if (QTest::currentTestFailed()) {
            qWarning("in the step: %s", row.name);
            return;
        }
    }
}

// Checks a step from two sides: pkcs11-tool's counts before and after, and the command's JSON
// against a fresh listing by the program. The step's own Extra check comes last, when the common
// ones have passed.
void CliHolderTest::CheckChange(const ChangeRow& step, const Where& where) {
    const QStringList& args = step.args;
    const CliFeed& feed = step.feed;
    const QString& container = step.container;
    const QString& kind = step.kind;
    const QString& file = step.file;
    const bool privateKey = step.privateKey;
    const ToolCounts& added = step.added;
    const Extra extra = step.extra;
    // Must be taken before the command runs, as the totals depend on the steps that went before.
    const ToolCounts before = CountObjects(where);
    const CliRun run = RunCliFed(args, feed);
    QVERIFY2(run.exit == 0, run.err.constData());
    const QJsonObject json = run.json();
    QCOMPARE(json["result"_L1].toString(), u"ok"_s);
    // Unregister reports on no single key, so it has no key fields to compare. On the default
    // module the fields are held against what pkcs11-tool tells of the token; on another module
    // the label is compared alone.
    if (extra != Extra::Unregistered && where.module.isEmpty()) {
        CompareKey(json, ToolTokenLabelled(where.key));
    } else if (extra != Extra::Unregistered) {
        QCOMPARE(json["label"_L1].toString(), where.key);
    }
    const ToolCounts after = CountObjects(where);
    // For the delete step on the SoftHSM2 key this is 3 - 5 = -2.
    QCOMPARE(after.certs - before.certs, added.certs);
    QCOMPARE(after.privateKeys - before.privateKeys, added.privateKeys);
    const QHash<QString, QJsonArray> containers = Containers(where);
    if (!kind.isEmpty()) {
        QCOMPARE(json["container"_L1].toString(), container);
        QCOMPARE(json["kind"_L1].toString(), kind);
        // What the command reports is what the key lists now.
        const QJsonObject held = KindIn(containers.value(container), kind);
        // Compares the whole object, so a field that the command and the listing fill differently
        // fails here even if the hash agrees.
        QCOMPARE(json["certificate"_L1].toObject(), held);
        // After keygen this must be true although no certificate exists, which means the listing
        // carries an entry for a pair without its certificate. For Bob's two certificates it must
        // be false, as their private keys were never on the key.
        QCOMPARE(held["private_key"_L1].toBool(), privateKey);
        if (!file.isEmpty()) {
            QCOMPARE(held["sha256"_L1].toString(), Sha256Hex(m_der.value(file)));
            // The certificate's PKCS#11 URI has to begin with the URI of its key, so that it leads
            // to the same token.
            QVERIFY(
                held["uri"_L1].toString().startsWith(json["uri"_L1].toString() + u";type=cert;object="_s));
        }
    }
    // The NSS database in the test's own home directory; the sql: prefix tells the NSS tools to
    // use the SQLite format.
    const QString database = u"sql:"_s + m_home.filePath(u"HOME/.pki/nssdb"_s);
    switch (extra) {
    case Extra::None:
        break;
    case Extra::Request: {
        // A PKCS#10 request signed by the pair just made, with the subject asked for.
        const QByteArray pem = ReadFile(json["request"_L1].toString());
        // The BIO reads straight from pem without copying it, so pem must stay alive and unchanged
        // until the request is parsed.
        BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
        X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        QVERIFY(request != nullptr);
        // Returns a reference of its own, freed at the end of this case. It is used twice: to
        // verify the request and to issue the certificate.
        EVP_PKEY* publicKey = X509_REQ_get_pubkey(request);
        // Compared with 1 exactly: OpenSSL returns 0 for a signature that does not match and a
        // negative number on an error, which a plain truth test would let through.
        QCOMPARE(X509_REQ_verify(request, publicKey), 1);
        char subject[256] = {};
        X509_NAME_oneline(X509_REQ_get_subject_name(request), subject, sizeof subject);
        // The step passes the organisation as "Holder\, Inc.", the backslash escaping the comma.
        // It must arrive as one value, not be cut at the comma into two parts of the name.
        QVERIFY2(QByteArray(subject).contains("CN=Gen Holder") &&
                     QByteArray(subject).contains("O=Holder, Inc."),
                 subject);
        // The answer the next row installs.
        CertOptions options;
        options.commonName = "Gen Holder";
        // Issued for the public key from the request, so the install step can find the pair on the
        // key that it belongs to.
        const CertPtr issued = MakeCertificate(m_ca, publicKey, options);
        QVERIFY(WriteFile(File("gen-issued.cer").toStdString(), CertDer(issued.get())));
        // The install steps look the certificate up under this name, so the entry has to be there
        // before they are checked.
        m_der.insert(u"gen-issued.cer"_s, ToBytes(CertDer(issued.get())));
        EVP_PKEY_free(publicKey);
        X509_REQ_free(request);
        break;
    }
    case Extra::Deleted:
        // Bob's signature and exchange certificates.
        QCOMPARE(json["deleted"_L1].toArray().size(), 2);
        QVERIFY(!containers.contains(container));
        // The delete must not reach beyond the container it was given.
        QVERIFY(containers.contains(u"Alice"_s) && containers.contains(u"Gen"_s));
        break;
    case Extra::Registered: {
        QStringList registered;
        for (const QJsonValue& cert : json["registered"_L1].toArray()) {
            registered << cert["container"_L1].toString() + u'/' + cert["kind"_L1].toString();
            QVERIFY(cert["uri"_L1].toString().startsWith(json["uri"_L1].toString()));
        }
        // The order is compared too: Alice/exchange comes before Alice/signature although the
        // signature kind was imported first. Bob is absent because the step before deleted him.
        QCOMPARE(registered, (QStringList{u"Alice/exchange"_s, u"Alice/signature"_s, u"Gen/signature"_s}));
        // certutil reads the database independently, so this does not rest on the program's own
        // word that it registered anything.
        const QByteArray listed = RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
        QVERIFY2(listed.contains("Alice (") && listed.contains("Gen ("), listed.constData());
        break;
    }
    case Extra::Unregistered:
        QVERIFY(!RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output.contains("Alice ("));
        break;
    }
}

void CliHolderTest::refusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<CliFeed>("feed");
    // The expected codes fall into groups: 2 for options that are refused, 3 for a key not found
    // or not unique, 7 when the contents of the key forbid the change, and 8 for trouble with the
    // file or its password.
    QTest::addColumn<int>("exit");
    // An empty status means the row does not check that field, not that the program must leave it
    // empty.
    QTest::addColumn<QString>("status");
    const CliFeed pinAndPassword{{{3, PinLine()}, {4, QByteArray(kPassword) + '\n'}}, {}, {}, false};
    const CliFeed pinOnFd{{{3, PinLine()}}, {}, {}, false};
    // fresh selects between --new-container and --container. The password descriptor is passed for
    // certificate files as well.
    const auto import = [](const QString& key, const QString& file, const QString& container, bool fresh,
                           const QString& kind) {
        return QStringList{u"import"_s, u"--key"_s,
                           key,         u"--file"_s,
                           file,        fresh ? u"--new-container"_s : u"--container"_s,
                           container,   u"--kind"_s,
                           kind,        u"--password-fd"_s,
                           u"4"_s,      u"--pin-fd"_s,
                           u"3"_s,      u"--json"_s};
    };
    // Asks for the request in x.csr, a file that refusals then expects not to exist.
    const auto keygen = [&](const QString& option, const QString& container, const QString& type) {
        return QStringList{u"keygen"_s,    u"--key"_s,     u"Holder"_s, u"--type"_s,
                           type,           option,         container,   u"--kind"_s,
                           u"signature"_s, u"--subject"_s, u"CN=X"_s,   u"--request"_s,
                           File("x.csr"),  u"--pin-fd"_s,  u"3"_s,      u"--json"_s};
    };
    QTest::newRow("unknown key") << import(u"Nobody"_s, File("alice.p12"), u"N"_s, true, u"signature"_s)
                                 << pinAndPassword << 3 << QString();
    QTest::newRow("ambiguous name") << import(u"Twin"_s, File("alice.p12"), u"N"_s, true, u"signature"_s)
                                    << pinAndPassword << 3 << QString();
    QTest::newRow("missing file") << import(u"Holder"_s, File("none.p12"), u"N"_s, true, u"signature"_s)
                                  << pinAndPassword << 8 << QString();
    QTest::newRow("unreadable file") << import(u"Holder"_s, File("locked.p12"), u"N"_s, true, u"signature"_s)
                                     << pinAndPassword << 8 << QString();
    QTest::newRow("oversized PKCS#12") << import(u"Holder"_s, File("big.p12"), u"N"_s, true, u"signature"_s)
                                       << pinAndPassword << 8 << QString();
    QTest::newRow("oversized certificate")
        << import(u"Holder"_s, File("big.cer"), u"N"_s, true, u"signature"_s) << pinAndPassword << 8
        << QString();
    // The right PIN with the wrong password, so the refusal comes from the file and not from the
    // login.
    QTest::newRow("wrong PKCS#12 password")
        << import(u"Holder"_s, File("alice.p12"), u"N"_s, true, u"signature"_s)
        << CliFeed{{{3, PinLine()}, {4, "wrong\n"}}, {}, {}, false} << 8 << u"Pkcs12BadPassword"_s;
    // Alice's signature kind was filled by the first step of changes. The file is a different
    // identity, so the occupied kind is the reason and not a repeated certificate.
    QTest::newRow("import into a kind in use")
        << import(u"Holder"_s, File("stall.p12"), u"Alice"_s, false, u"signature"_s) << pinAndPassword << 7
        << u"KindOccupied"_s;
    QTest::newRow("import into a name in use")
        << import(u"Holder"_s, File("stall.p12"), u"Alice"_s, true, u"signature"_s) << pinAndPassword << 7
        << u"ContainerExists"_s;
    QTest::newRow("import into no such container")
        << import(u"Holder"_s, File("stall.p12"), u"Nothing"_s, false, u"signature"_s) << pinAndPassword << 7
        << u"ContainerNotFound"_s;
    QTest::newRow("keygen into a kind in use")
        << keygen(u"--container"_s, u"Alice"_s, u"rsa2048"_s) << pinOnFd << 7 << u"KindOccupied"_s;
    // Exit code 2 with no status: the type is turned down as an option, before the key is looked
    // at.
    QTest::newRow("keygen of an unknown type")
        << keygen(u"--new-container"_s, u"K"_s, u"rsa1024"_s) << pinOnFd << 2 << QString();
    // RunCliFed gives the program no terminal to ask on, so without --yes it must refuse rather
    // than delete unasked.
    QTest::newRow("delete, no terminal and no --yes")
        << QStringList{u"delete"_s, u"--key"_s,    u"Holder"_s, u"--container"_s,
                       u"Alice"_s,  u"--pin-fd"_s, u"3"_s,      u"--json"_s}
        << pinOnFd << 2 << QString();
    QTest::newRow("delete of no such container")
        << QStringList{u"delete"_s, u"--key"_s,    u"Holder"_s, u"--container"_s, u"Nothing"_s,
                       u"--yes"_s,  u"--pin-fd"_s, u"3"_s,      u"--json"_s}
        << pinOnFd << 7 << u"ContainerNotFound"_s;
    // Only Bob's certificate was ever imported, and his private key never reached this key, so
    // there is no pair to put it beside.
    QTest::newRow("install of a certificate for no pair on the key")
        << QStringList{u"install"_s,    u"--key"_s,    u"Holder"_s, u"--file"_s,
                       File("bob.cer"), u"--pin-fd"_s, u"3"_s,      u"--json"_s}
        << pinOnFd << 7 << u"CertNoMatchingKey"_s;
    // The file was written by the keygen step of changes, and Gen already holds that certificate.
    QTest::newRow("install into a kind that holds a certificate, without --replace")
        << QStringList{u"install"_s,           u"--key"_s,    u"Holder"_s, u"--file"_s,
                       File("gen-issued.cer"), u"--pin-fd"_s, u"3"_s,      u"--json"_s}
        << pinOnFd << 7 << u"KindOccupied"_s;
}

void CliHolderTest::refusals() {
    QFETCH(QStringList, args);
    QFETCH(CliFeed, feed);
    QFETCH(int, exit);
    QFETCH(QString, status);
    // The full listing and not just the counts, so that a refused command that relabelled or
    // swapped an object is noticed as well.
    const QByteArrayList before = ObjectBlocks(OnSoftHsm("Holder"));
    const CliRun run = RunCliFed(args, feed);
    QCOMPARE(run.exit, exit);
    // Told on standard error, and in the JSON unless the options were refused before any
    // key was looked at.
    QVERIFY(!run.err.isEmpty());
    const QJsonObject json = run.json();
    QVERIFY2(exit == 2 || !json["error"_L1].toString().isEmpty(), run.out.constData());
    if (!status.isEmpty()) {
        QCOMPARE(json["status"_L1].toString(), status);
    }
    if (QByteArray(QTest::currentDataTag()) == "ambiguous name") {
        // The two tokens named Twin, which the caller needs to see in order to choose between
        // them.
        QCOMPARE(json["matches"_L1].toArray().size(), 2);
    }
    // Nothing on the key changed.
    QCOMPARE(ObjectBlocks(OnSoftHsm("Holder")), before);
    // A refused keygen must not leave a request file behind either.
    QVERIFY(!QFile::exists(File("x.csr")));
}

void CliHolderTest::closedOutputAfterAnImport() {
    // The true at the end of the feed is what sets this run apart from the others: its output is
    // closed before the report is written.
    const CliRun run =
        RunCliFed({u"import"_s, u"--key"_s, u"Tty"_s, u"--file"_s, File("bob.cer"), u"--new-container"_s,
                   u"Closed"_s, u"--kind"_s, u"signature"_s, u"--pin-fd"_s, u"3"_s, u"--json"_s},
                  {{{3, PinLine()}}, {}, {}, true});
    // The command fails although the import succeeded, so that a caller who got no report does not
    // take the run for a success.
    QCOMPARE(run.exit, 8);
    QVERIFY(run.err.contains("cannot be written"));
    // The import itself is whole: only its report was lost.
    QCOMPARE(KindIn(Containers(OnSoftHsm("Tty")).value(u"Closed"_s), u"signature"_s)["sha256"_L1].toString(),
             Sha256Hex(m_der.value(u"bob.cer"_s)));
}

void CliHolderTest::interruptedImportLeavesNoHalf_data() {
    QTest::addColumn<QString>("container");
    QTest::addColumn<bool>("fresh");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("stallAt"); // the object whose writing stalls
    // Whether the import is expected to be complete on the key after the signal, or gone without a
    // trace.
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("signal");
    // Stopped once the container's record is written: the empty container goes again.
    QTest::newRow("while the new container is made")
        << u"Cut"_s << true << u"stall.p12"_s << u"label=Cut"_s << false << SIGINT;
    // Inside the import (at its private key) the library finishes what it began before the
    // program stops.
    QTest::newRow("inside the import")
        << u"Kept"_s << false << u"stall2.p12"_s << u"class=3"_s << true << SIGINT;
    // SIGTERM, as a service manager stops a program, is heard as Ctrl-C is.
    QTest::newRow("inside the import into a new container, by SIGTERM")
        << u"Kept Term"_s << true << u"stall3.p12"_s << u"class=3"_s << true << SIGTERM;
}

// The program runs on a fault module that stands before SoftHSM2 and halts at a chosen write. The
// marker file ties the two processes together: it appears when the write has halted, and removing
// it lets the write go on.
void CliHolderTest::interruptedImportLeavesNoHalf() {
    QFETCH(QString, container);
    QFETCH(bool, fresh);
    QFETCH(QString, file);
    QFETCH(QString, stallAt);
    QFETCH(bool, finished);
    QFETCH(int, signal);
    // An existing container has to be made first. Only its exchange kind is filled, so the
    // signature kind stays free for the import that is interrupted.
    if (!fresh) {
        const CliRun made =
            RunCliFed({u"import"_s, u"--key"_s, u"Stall"_s, u"--file"_s, File("stall.cer"),
                       u"--new-container"_s, container, u"--kind"_s, u"exchange"_s, u"--pin-fd"_s, u"3"_s},
                      {{{3, PinLine()}}, {}, {}, false});
        QVERIFY2(made.exit == 0, made.err.constData());
    }
    // Counted after the preparation above, so the difference at the end belongs to the interrupted
    // import alone.
    const ToolCounts before = CountObjects(OnSoftHsm("Stall"));
    const QString marker = m_home.filePath(u"stalled"_s);
    // A marker left by an earlier row would end the wait below at once, and the signal would be
    // sent too soon.
    QFile::remove(marker);
    // TARGET names the real module behind the fault module. STALL ends with the marker's path and
    // the object to halt at, which for the first row is label=Cut.
    CliFeed feed{{{3, PinLine()}, {4, QByteArray(kPassword) + '\n'}},
                 {},
                 {u"TARNWICK_FAULT_TARGET="_s + QString::fromUtf8(SoftHsm::modulePath()),
                  u"TARNWICK_FAULT_STALL=0:"_s + marker + u':' + stallAt},
                 false};
    QProcess process;
    HandedPipes pipes;
    QVERIFY(StartCli(process,
                     {u"import"_s, u"--module"_s, QStringLiteral(TARNWICK_FAULT_MODULE), u"--key"_s,
                      u"Stall"_s, u"--file"_s, m_home.filePath(file),
                      fresh ? u"--new-container"_s : u"--container"_s, container, u"--kind"_s, u"signature"_s,
                      u"--pin-fd"_s, u"3"_s, u"--password-fd"_s, u"4"_s, u"--json"_s},
                     feed, pipes));
    process.closeWriteChannel();
    // The signal may go out only once the program is known to be inside the write. Sent earlier,
    // it would test an interruption at some other point.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 30000);
    // Ctrl-C or SIGTERM while the library is inside its write: the call is not cut.
    QCOMPARE(::kill(static_cast<pid_t>(process.processId()), signal), 0);
    // Gives the signal time to be handled. That the program still runs afterwards shows that it
    // waits for the call to return.
    QTest::qWait(300);
    QCOMPARE(process.state(), QProcess::Running);
    // Releases the halted write. It has to come before FinishCli, which would otherwise wait for a
    // program that cannot go on.
    QVERIFY(QFile::remove(marker));
    const CliRun run = FinishCli(process);
    // 130 is the shell convention for Ctrl-C, 128 + 2. It is expected after SIGTERM as well, which
    // by that convention would give 143.
    QCOMPARE(run.exit, 130);
    const QJsonObject json = run.json();
    QCOMPARE(json["interrupted"_L1].toBool(), true);
    // An import that was cut short must carry an error text; for one that was finished the text
    // may be missing.
    QVERIFY(!json["error"_L1].toString().isEmpty() || finished);
    const QHash<QString, QJsonArray> containers = Containers(OnSoftHsm("Stall"));
    const ToolCounts after = CountObjects(OnSoftHsm("Stall"));
    if (finished) {
        // The whole import: its certificate with its private key.
        const QJsonObject held = KindIn(containers.value(container), u"signature"_s);
        QCOMPARE(held["sha256"_L1].toString(), Sha256Hex(m_der.value(file)));
        QCOMPARE(held["private_key"_L1].toBool(), true);
        QCOMPARE(after, (ToolCounts{before.certs + 1, before.privateKeys + 1}));
    } else {
        QVERIFY(!containers.contains(container));
        // Equal counts show that no stray certificate or private key was left outside a container,
        // which the container listing alone might not reveal.
        QCOMPARE(after, before);
    }
}

void CliHolderTest::terminalSeesNoSecretAndTheProgress() {
    const TerminalRun run = RunCliOnTerminal(
        {u"import"_s, u"--key"_s, u"Tty"_s, u"--file"_s, File("tty.p12"), u"--new-container"_s,
         u"On Terminal"_s, u"--kind"_s, u"signature"_s},
        {{"User PIN: ", kUserPin, true}, {"Password of the PKCS#12 file: ", kPassword, true}});
    QVERIFY2(run.exit == 0, run.output.constData());
    // Both prompts appeared and were answered. Without this check a run that never asked for a
    // secret would pass the search for echoed ones.
    QCOMPARE(run.stepsTaken, 2);
    // The terminal records whatever is echoed, so either secret would show up here if echo were
    // left on while it was typed.
    QVERIFY2(!run.output.contains(kUserPin) && !run.output.contains(kPassword), run.output.constData());
    // The carriage return puts the progress at the start of the line, where it can be drawn over.
    QVERIFY2(run.output.contains("\rImporting ... "), run.output.constData());
    QVERIFY(run.output.contains("The certificate was imported"));

    // With --json neither, also on a terminal: the caller reads one object.
    const TerminalRun json = RunCliOnTerminal(
        {u"import"_s, u"--key"_s, u"Tty"_s, u"--file"_s, File("bob.cer"), u"--new-container"_s,
         u"Json On Terminal"_s, u"--kind"_s, u"signature"_s, u"--pin-fd"_s, u"3"_s, u"--json"_s},
        {}, {{3, PinLine()}});
    QVERIFY2(json.exit == 0, json.output.constData());
    QVERIFY2(!json.output.contains("Importing"), json.output.constData());
    // Matches compact JSON, with no blank after the colon.
    QVERIFY(json.output.contains("\"result\":\"ok\""));

    // Off a terminal the same import draws no progress at all.
    const CliRun piped = RunCliFed({u"import"_s, u"--key"_s, u"Tty"_s, u"--file"_s, File("tty.p12"),
                                    u"--new-container"_s, u"Off Terminal"_s, u"--kind"_s, u"signature"_s,
                                    u"--pin-fd"_s, u"3"_s, u"--password-fd"_s, u"4"_s},
                                   {{{3, PinLine()}, {4, QByteArray(kPassword) + '\n'}}, {}, {}, false});
    QVERIFY2(piped.exit == 0, piped.err.constData());
    // Both streams are searched for a carriage return, since a single one would spoil a log even
    // without the progress text.
    QVERIFY(!piped.err.contains("Importing") && !piped.err.contains('\r') && !piped.out.contains('\r'));
    QVERIFY(Containers(OnSoftHsm("Tty")).contains(u"On Terminal"_s));
}

// Starts a QCoreApplication without the GUI parts, so the test also runs where there is no
// display.
QTEST_GUILESS_MAIN(CliHolderTest)
#include "tst_cli_holder.moc"
