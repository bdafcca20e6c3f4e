// usbkey enrol, renew, and provision with an enrolment profile, run as a script runs them
// against SoftHSM2 keys and CAs the test starts on 127.0.0.1: `openssl cmp`'s mock server and
// Debian's scepserver. The enrolment secret goes through standard input or a descriptor, and
// is looked for afterwards in the arguments, environment and files of the program.
#include "CallRVZ8ProApis.h"
#include "CliRun.h"
#include "Cmp.h"
#include "CmpPeer.h"
#include "ContainerKey.h"
#include "Inventory.h"
#include "ScepPeers.h"
#include "Status.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace usbkey;
using namespace usbkey::test;
using namespace usbkey::test::cli;
using namespace Qt::StringLiterals;

namespace {

// The secrets of the tests' CAs (test only); each server gets its own copy in a file.
constexpr char kSecret[] = "Cli-Enrol-4b1d-Secret";
constexpr char kChallenge[] = "Cli-Scep-77a0-Challenge";
constexpr char kKeyLabel[] = "Enrol Key";
// Serves as both the container name and the common name in Subject(). Enrol() spells the same name
// out as a literal, so the two must change together.
constexpr char kContainer[] = "Alice";

TCertSubject Subject() {
    TCertSubject subject;
    subject.CommonName = QString::fromLatin1(kContainer);
    return subject;
}

// Gives lowercase hex, and the comparisons with the program's JSON are case sensitive. The hash is
// over DER, so a PEM file has to pass through PemToDer first.
QString Sha256(const QByteArray& der) {
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

QString Hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// An enrolment profile file in `folder`.
QString WriteProfile(const QString& folder, const QString& protocol, const QString& url,
                     const QString& fingerprint) {
    // The name depends on the protocol alone, e.g. "cmp" gives Enrolment-cmp.ini. A second call
    // for the same folder and protocol therefore names the same file, as the renewal test does to
    // point at its second server.
    const QString path = folder + u"/Enrolment-"_s + protocol + u".ini"_s;
    // KeyType and Kind are fixed to match the RSA-2048 exchange pair that init() makes. Only the
    // protocol, the address and the fingerprint vary between tests.
    const QByteArray text = "[Enrolment]\nProtocol=" + protocol.toLatin1() + "\nCaUrl=" + url.toLatin1() +
                            "\nCaFingerprint=" + fingerprint.toLatin1() +
                            "\nOrganisation=Example Org\nKeyType=RSA-2048\nKind=exchange\nReference=4711\n"
                            "Timeout=10\n";
    // An empty path reports that the file could not be written.
    return WriteBytes(path, text) ? path : QString();
}

// The objects on the key as pkcs11-tool lists them, headings and ids: for before and after.
QByteArrayList ObjectsOnKey() {
    QByteArrayList lines;
    for (const ListedObject& object : ListedObjects(kKeyLabel)) {
        lines << object.heading + ' ' + object.fields.value("ID");
    }
    // Sorted so that two listings compare equal whatever order the token returns its objects in.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Takes the label as bytes and counts by heading, so private and public key objects do not add to
// the result.
int CertificatesOnKey(const QByteArray& label) {
    int count = 0;
    for (const ListedObject& object : ListedObjects(label)) {
        count += object.heading.startsWith("Certificate Object") ? 1 : 0;
    }
    return count;
}

// The process and every process it started, each with its command line and environment.
QByteArray ProcessTreeText(qint64 pid) {
    // In /proc the arguments and variables are separated by NUL bytes. The text stays a
    // QByteArray, whose contains() searches past them.
    QByteArray text = ReadBytes(u"/proc/%1/cmdline"_s.arg(pid)) + ReadBytes(u"/proc/%1/environ"_s.arg(pid));
    // The kernel lists children per thread, under the task that started them, so every task
    // directory is visited and not just that of the main thread.
    QDirIterator tasks(u"/proc/%1/task"_s.arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (tasks.hasNext()) {
        // The list is separated by spaces and may end in one: "12 34 " splits into "12", "34" and
        // an empty piece, which must be skipped because it would convert to process 0.
        for (const QByteArray& child : ReadBytes(tasks.next() + u"/children"_s).split(' ')) {
            if (!child.trimmed().isEmpty()) {
                text += ProcessTreeText(child.trimmed().toLongLong());
            }
        }
    }
    return text;
}

// The files under `folder` that contain `needle`, except those the test wrote it into.
QStringList FilesContaining(const QString& folder, const QByteArray& needle, const QStringList& except) {
    QStringList found;
    // Hidden entries and subdirectories are included, since a program may well keep its settings,
    // caches or logs in dot folders of the home.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The exceptions are compared as whole path strings, so a caller must give them in the
        // form the iterator builds from `folder`. Files with "/mock-secret-" in their path are
        // skipped for every caller.
        if (!except.contains(path) && !path.contains(u"/mock-secret-"_s) &&
            ReadBytes(path).contains(needle)) {
            found << path;
        }
    }
    return found;
}

// What the program and its children showed of themselves (arguments, environment) while
// they waited for the secret, which comes on descriptor 4 only after the look; the PIN on
// descriptor 3.
struct Watched {
    CliRun run;
    QByteArray seen;
};
// With `pins` empty, the user PIN goes on descriptor 3 and --pin-fd is added here. Otherwise the
// caller supplies the descriptors and must name them in `args` itself. If the pipe cannot be made,
// `seen` stays empty, which the callers check for.
Watched RunWithSecretOnFd(const QStringList& args, const QByteArray& secret,
                          std::vector<std::pair<int, QByteArray>> pins = {}) {
    Watched watched;
    // Far above the numbers the child is handed, so that handing them over cannot overwrite it.
    int made[2] = {-1, -1};
    // Close-on-exec keeps the write end out of the child. A child that inherited it would hold its
    // own pipe open and could never see the end of the input.
    if (pipe2(made, O_CLOEXEC) != 0) {
        return watched;
    }
    // F_DUPFD_CLOEXEC returns the lowest free number from 100 up, clear of the 3, 4, 50 and 51
    // that the tests hand to the child.
    int ends[2] = {fcntl(made[0], F_DUPFD_CLOEXEC, 100), fcntl(made[1], F_DUPFD_CLOEXEC, 100)};
    // The duplicates replace the originals. A write end left open here would keep the pipe from
    // ending when ends[1] is closed.
    close(made[0]);
    close(made[1]);
    CliFeed feed;
    const bool userPin = pins.empty();
    feed.fds = userPin ? std::vector<std::pair<int, QByteArray>>{{3, QByteArray(kUserPin) + '\n'}} : pins;
    // The child sees the read end as descriptor 4, the number passed with --secret-fd below.
    feed.heldFds = {{4, ends[0]}};
    // The order matters: the process tree is read while the program still lacks the secret and so
    // cannot have finished. Writing first would let it run on and perhaps exit before the look.
    feed.whileRunning = [&watched, &secret, &ends](qint64 pid) {
        watched.seen = ProcessTreeText(pid);
        const QByteArray line = secret + '\n';
        // One short line fits in the pipe's buffer, so the write does not wait for the reader. A
        // failing QVERIFY returns from this lambda only and leaves ends[1] open, for the check
        // after the run to close.
        QVERIFY(write(ends[1], line.constData(), static_cast<size_t>(line.size())) == line.size());
        close(ends[1]);
        // Marks the end as closed, so that it is not closed a second time after the run.
        ends[1] = -1;
    };
    watched.run = RunCliFed(args + QStringList{u"--secret-fd"_s, u"4"_s, u"--json"_s} +
                                (userPin ? QStringList{u"--pin-fd"_s, u"3"_s} : QStringList{}),
                            feed);
    // Reached with the end still open when the callback did not run or its write failed.
    if (ends[1] >= 0) {
        close(ends[1]);
    }
    return watched;
}

// A run with the PIN and then the secret on standard input.
CliRun RunWithSecretOnStdin(const QStringList& args, const QByteArray& secret) {
    // The PIN line must come first and the secret second, as both share the one stream.
    return RunCli(args + QStringList{u"--pin-stdin"_s, u"--json"_s},
                  QByteArray(kUserPin) + '\n' + secret + '\n', PinWay::Stdin);
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each data row, so every
// row starts with a new key, a new CA and a waiting pair. The home, the network and the port
// counter last for the whole run.
class CliEnrolTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void enrolsByCmp();
    void secretInArgumentsRefused_data();
    void secretInArgumentsRefused();
    void failuresLeaveThePairWaiting_data();
    void failuresLeaveThePairWaiting();
    void renewsWhatExpiresWithin();
    void enrolsByScep();
    void interruptedWhilePendingLeavesThePair();
    void provisionEnrolsEveryKey();

private:
    // The arguments shared by the enrolment tests. They name the container and kind in which
    // init() left a pair, and callers append the way the PIN and secret arrive.
    QStringList Enrol(const QString& profile) const {
        return {u"enrol"_s,       u"--key"_s,     QString::fromLatin1(kKeyLabel),
                u"--container"_s, u"Alice"_s,     u"--kind"_s,
                u"exchange"_s,    u"--profile"_s, profile};
    }

    QTemporaryDir m_home;
    bool m_loopbackOnly = false;
    // The reason why the network could not be entered, shown when a SCEP test is skipped. Empty
    // means that it was entered.
    QString m_noNamespace;
    std::unique_ptr<LoggedInKey> m_key;
    std::unique_ptr<TestCa> m_ca;
    QString m_folder;
    QString m_request;
    // Each SCEP test takes the next number, 18480, then 18481, then 18482, so no server has to
    // bind a port that an earlier one has just left.
    int m_scepPort = 18480;
};

void CliEnrolTest::initTestCase() {
    // Done before anything else, so that what the program writes to its home lands in m_home,
    // where the tests search for the secrets.
    QVERIFY(UsePrivateHome(m_home));
    qputenv("LANG", "C");
    // The started programs inherit this environment, and a proxy set in it could draw away
    // requests meant for 127.0.0.1.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    // The SCEP CA listens on the loopback address of a network of the test's own.
    m_noNamespace = EnterLoopbackOnlyNetwork();
    m_loopbackOnly = m_noNamespace.isEmpty();
}

// A key with a pair waiting in Alice's exchange kind, and its request for the test CA.
void CliEnrolTest::init() {
    // The old key is destroyed before the new one is built. The assignment below alone would
    // construct the new one while the old one still existed.
    m_key.reset();
    m_key = std::make_unique<LoggedInKey>();
    QVERIFY(m_key->make(kKeyLabel));
    m_folder = m_key->files.path();
    m_ca = std::make_unique<TestCa>();
    m_ca->folder = m_folder;
    QVERIFY(m_ca->write());
    m_request = m_folder + u"/alice.csr"_s;
    QString pem;
    // The steps build on each other: the container holds the pair, and the request is made for
    // that pair.
    QCOMPARE(CreateContainer(m_key->key, QString::fromLatin1(kContainer)), 0);
    QCOMPARE(GenerateKeyPair(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange, kKeyGenRsa2048,
                             false),
             0);
    QCOMPARE(
        CreateCertRequest(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange, Subject(), pem), 0);
    QVERIFY(WriteBytes(m_request, pem.toLatin1()));
    // The program's own login is the one that counts.
    KeyLogout(m_key->key);
}

// The CA works in the folder of the key's files, so it is released before the key.
void CliEnrolTest::cleanup() {
    m_ca.reset();
    m_key.reset();
}

void CliEnrolTest::enrolsByCmp() {
    const QString issued = m_folder + u"/issued.pem"_s;
    // The certificate is issued before the server starts, because the mock server answers with a
    // file it is given. It is made from the waiting pair's own request, so it fits the private key
    // on the token.
    QCOMPARE(m_ca->issue(m_request, issued).exitCode, 0);
    MockCmpServer server;
    QVERIFY2(server.start(*m_ca, m_folder, kSecret, issued), server.output().constData());
    const QString profile = WriteProfile(m_folder, u"cmp"_s, server.url(), m_ca->fingerprint());

    const Watched watched = RunWithSecretOnFd(Enrol(profile) + QStringList{u"--register"_s}, kSecret);
    QVERIFY2(watched.run.exit == 0, watched.run.err.constData());
    const QJsonObject cert = watched.run.json()["certificate"_L1].toObject();
    // Equal hashes show that the certificate reported is the very one the server was given, not
    // merely some certificate for the pair.
    QCOMPARE(cert["sha256"_L1].toString(), Sha256(PemToDer(issued)));
    QVERIFY(cert["uri"_L1].toString().startsWith(u"pkcs11:"_s));
    QVERIFY(cert["private_key"_L1].toBool());
    QVERIFY(watched.run.json()["registered"_L1].toBool());
    QCOMPARE(CertificatesOnKey(kKeyLabel), 1);

    // The secret went through standard input only.
    QVERIFY(!watched.seen.isEmpty());
    // Means something only together with the check above it, since an empty capture would contain
    // no secret either.
    QVERIFY(!watched.seen.contains(kSecret));
    QVERIFY(!watched.run.out.contains(kSecret) && !watched.run.err.contains(kSecret));
    QCOMPARE(FilesContaining(m_home.path(), kSecret, {}), QStringList());
    QCOMPARE(FilesContaining(m_folder, kSecret, {}), QStringList());
}

void CliEnrolTest::secretInArgumentsRefused_data() {
    // The rows cover two option names, each with the value as a separate argument and joined by an
    // equals sign.
    QTest::addColumn<QStringList>("given");
    QTest::newRow("--secret VALUE") << QStringList{u"--secret"_s, QString::fromLatin1(kSecret)};
    QTest::newRow("--secret=VALUE") << QStringList{u"--secret="_s + QString::fromLatin1(kSecret)};
    QTest::newRow("--challenge VALUE") << QStringList{u"--challenge"_s, QString::fromLatin1(kSecret)};
    QTest::newRow("--challenge=VALUE") << QStringList{u"--challenge="_s + QString::fromLatin1(kSecret)};
}

// Refused before any module is loaded or PIN read, and the value said nowhere.
void CliEnrolTest::secretInArgumentsRefused() {
    QFETCH(QStringList, given);
    const QByteArrayList before = ObjectsOnKey();
    // The profile named here is not written by this test. The PIN is offered on standard input,
    // but no secret is.
    const CliRun run = RunCli(Enrol(m_folder + u"/Enrolment.ini"_s) + given + QStringList{u"--pin-stdin"_s},
                              QByteArray(kUserPin) + '\n', PinWay::Stdin);
    QCOMPARE(run.exit, 2);
    QVERIFY(!run.out.contains(kSecret) && !run.err.contains(kSecret));
    QVERIFY(!run.err.isEmpty());
    QCOMPARE(ObjectsOnKey(), before);
}

void CliEnrolTest::failuresLeaveThePairWaiting_data() {
    // `fault` picks the one thing that is wrong in a row; `exit` and `status` are what the program
    // must answer to it.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("status");
    QTest::newRow("wrong secret") << u"secret"_s << 4 << StatusName(Status::EnrolSecretWrong);
    QTest::newRow("CA not listening") << u"unreachable"_s << 9 << StatusName(Status::CaUnreachable);
    QTest::newRow("another CA's fingerprint")
        << u"fingerprint"_s << 7 << StatusName(Status::CaFingerprintMismatch);
}

void CliEnrolTest::failuresLeaveThePairWaiting() {
    QFETCH(QString, fault);
    QFETCH(int, exit);
    QFETCH(QString, status);
    const QString issued = m_folder + u"/issued.pem"_s;
    QCOMPARE(m_ca->issue(m_request, issued).exitCode, 0);
    MockCmpServer server;
    // The server starts with the right secret in every row, including the unreachable one, so a
    // row differs from a working enrolment in a single point.
    QVERIFY(server.start(*m_ca, m_folder, kSecret, issued));
    const QString url =
        fault == u"unreachable"_s ? u"http://127.0.0.1:%1/pkix/"_s.arg(UnusedPort()) : server.url();
    // Sixty-four hex digits are the length of a SHA-256 value, so the profile stays well formed
    // and only the comparison with the CA's certificate can fail.
    const QString fingerprint = fault == u"fingerprint"_s ? QString(64, u'A') : m_ca->fingerprint();
    const QString profile = WriteProfile(m_folder, u"cmp"_s, url, fingerprint);
    const QByteArrayList before = ObjectsOnKey();

    const CliRun run =
        RunWithSecretOnStdin(Enrol(profile), fault == u"secret"_s ? "not-the-secret" : kSecret);
    QVERIFY2(run.exit == exit, QByteArray(run.out + run.err).constData());
    QCOMPARE(run.json()["status"_L1].toString(), status);
    QVERIFY(!run.json()["error"_L1].toString().isEmpty());
    // The pair waits as it did, and the request can be sent again.
    QCOMPARE(ObjectsOnKey(), before);
    // Read back through the program as well: the kind must still be listed with its private key
    // field, while the absence of any sha256 field shows that no certificate was stored.
    const CliRun certs =
        RunCli({u"certs"_s, u"--key"_s, QString::fromLatin1(kKeyLabel), u"--json"_s, u"--pin-fd"_s, u"3"_s},
               QByteArray(kUserPin) + '\n', PinWay::Fd3);
    QVERIFY(certs.out.contains("\"private_key\""));
    QVERIFY(!certs.out.contains("\"sha256\""));
}

// A certificate the CA made to expire in 3 days is due within 5 days, not within 2; renewed,
// the kind shows the new one, for the pair made on the key.
void CliEnrolTest::renewsWhatExpiresWithin() {
    const QString first = m_folder + u"/first.pem"_s;
    QCOMPARE(m_ca->issue(m_request, first, {}, 3).exitCode, 0);
    {
        // The block ends the first server's lifetime before the second one is set up for the
        // renewal.
        MockCmpServer server;
        QVERIFY(server.start(*m_ca, m_folder, kSecret, first));
        const QString profile = WriteProfile(m_folder, u"cmp"_s, server.url(), m_ca->fingerprint());
        QCOMPARE(RunWithSecretOnStdin(Enrol(profile), kSecret).exit, 0);
    }
    // The pair the renewal certifies, made beforehand so that the test CA can issue for it.
    int32_t tries = 0;
    // init() logged out, so this direct use of the key needs a login of its own. It is ended again
    // before the program runs.
    QCOMPARE(token_login(m_key->key, kUserPin, &tries), 0);
    QCOMPARE(GeneratePendingKeyPair(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange,
                                    kKeyGenRsa2048),
             0);
    QString pem;
    const QString request = m_folder + u"/renewed.csr"_s;
    // The pending flag selects the pair made just above. Without it the request would be for the
    // pair that already has its certificate.
    QCOMPARE(CreateCertRequest(m_key->key, QString::fromLatin1(kContainer), kCertKindExchange | kKindPending,
                               Subject(), pem),
             0);
    QVERIFY(WriteBytes(request, pem.toLatin1()));
    KeyLogout(m_key->key);
    const QString renewed = m_folder + u"/renewed.pem"_s;
    MockCmpServer server;
    // The server gets the current certificate and the new request. `renewed` is the path of the
    // new certificate, whose hash is compared further down.
    QVERIFY2(StartKeyUpdateServer(server, *m_ca, m_folder, first, request, renewed),
             server.output().constData());
    const QString profile = WriteProfile(m_folder, u"cmp"_s, server.url(), m_ca->fingerprint());
    const auto renew = [&](const char* days) {
        return RunCli({u"renew"_s, u"--key"_s, QString::fromLatin1(kKeyLabel), u"--within"_s,
                       QString::fromLatin1(days), u"--profile"_s, profile, u"--ca"_s, m_ca->certFile(),
                       u"--json"_s, u"--pin-fd"_s, u"3"_s},
                      QByteArray(kUserPin) + '\n', PinWay::Fd3);
    };

    // Three days are left, which is more than two, so nothing is due. That counts as success with
    // an empty list, not as an error.
    const CliRun notYet = renew("2");
    QCOMPARE(notYet.exit, 0);
    QVERIFY(notYet.json()["renewals"_L1].toArray().isEmpty());

    // The same certificate with its three days falls inside five, so exactly one entry is
    // expected.
    const CliRun run = renew("5");
    QVERIFY2(run.exit == 0, QByteArray(run.out + run.err + server.output()).constData());
    const QJsonArray renewals = run.json()["renewals"_L1].toArray();
    QCOMPARE(renewals.size(), 1);
    const QJsonObject entry = renewals.at(0).toObject();
    QCOMPARE(entry["outcome"_L1].toString(), u"renewed"_s);
    QCOMPARE(entry["container"_L1].toString(), QString::fromLatin1(kContainer));
    QCOMPARE(entry["certificate"_L1].toObject()["sha256"_L1].toString(), Sha256(PemToDer(renewed)));
    // Still one certificate: the renewed one has taken the place of the first instead of standing
    // beside it.
    QCOMPARE(CertificatesOnKey(kKeyLabel), 1);
}

void CliEnrolTest::enrolsByScep() {
    if (!m_loopbackOnly) {
        QSKIP(qPrintable(m_noNamespace));
    }
    // The server keeps its files here, apart from m_folder, so the search of m_folder at the end
    // needs no exception for the server's own copy of the challenge.
    QTemporaryDir work;
    ScepCaFolder ca;
    QVERIFY(QDir(work.path()).mkpath(u"ca"_s));
    QVERIFY(ca.make(work.filePath(u"ca"_s)));
    ScepServer server;
    QVERIFY(server.start(ca, work.path(), kChallenge, m_scepPort++));
    const QString profile = WriteProfile(m_folder, u"scep"_s, server.url(), Hex(ca.fingerprint));

    // A mistyped challenge: the CA refuses, the pair waits; then the right one.
    const QByteArrayList before = ObjectsOnKey();
    // Both attempts use the same server, profile and pair, which shows that a refusal does not
    // spoil the pair for the next try.
    const CliRun refused = RunWithSecretOnStdin(Enrol(profile), "mistyped");
    QCOMPARE(refused.exit, 7);
    QCOMPARE(refused.json()["status"_L1].toString(), StatusName(Status::CaRefused));
    QCOMPARE(ObjectsOnKey(), before);

    const Watched watched = RunWithSecretOnFd(Enrol(profile), kChallenge);
    QVERIFY2(watched.run.exit == 0, QByteArray(watched.run.out + watched.run.err).constData());
    const QJsonObject cert = watched.run.json()["certificate"_L1].toObject();
    // This CA issues during the run, so there is no certificate file to compare a hash with, and
    // the test checks the reported fields instead.
    QCOMPARE(cert["issuer"_L1].toString().isEmpty(), false);
    QVERIFY(cert["private_key"_L1].toBool());
    QCOMPARE(CertificatesOnKey(kKeyLabel), 1);
    QVERIFY(!watched.seen.isEmpty());
    QVERIFY(!watched.seen.contains(kChallenge));
    QCOMPARE(FilesContaining(m_home.path(), kChallenge, {}), QStringList());
    QCOMPARE(FilesContaining(m_folder, kChallenge, {}), QStringList());
}

// Ctrl-C while the CA keeps the request pending: the polling stops, the pair waits.
void CliEnrolTest::interruptedWhilePendingLeavesThePair() {
    if (!m_loopbackOnly) {
        QSKIP(qPrintable(m_noNamespace));
    }
    QTemporaryDir work;
    ScepCaFolder folder;
    QVERIFY(QDir(work.path()).mkpath(u"ca"_s));
    QVERIFY(folder.make(work.filePath(u"ca"_s)));
    ScriptedCa ca;
    ResponderScript script;
    // Far more polls than can happen before the signal, so the run cannot end by receiving a
    // certificate.
    script.pendingPolls = 1000;
    const int port = m_scepPort++;
    QVERIFY(ca.start(folder, port, script));
    const QString profile = WriteProfile(m_folder, u"scep"_s, ca.url(), Hex(folder.fingerprint));
    const QByteArrayList before = ObjectsOnKey();

    CliFeed feed;
    feed.input = QByteArray(kUserPin) + '\n' + kChallenge + '\n';
    feed.whileRunning = [&ca](qint64 pid) {
        // Waits up to 20 seconds for the CA to have served at least one operation. A signal sent
        // earlier could stop the program before it had contacted the CA at all.
        QTRY_VERIFY_WITH_TIMEOUT(ca.operations() >= 1, 20000);
        // A short pause gives the program time to move on from that first exchange before the
        // interrupt.
        QTest::qWait(300);
        ::kill(static_cast<pid_t>(pid), SIGINT);
    };
    const CliRun run = RunCliFed(Enrol(profile) + QStringList{u"--pin-stdin"_s, u"--json"_s}, feed);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. The JSON status checked next
    // shows that the program handled the signal and still gave its answer.
    QVERIFY2(run.exit == 130, QByteArray(run.out + run.err).constData());
    QCOMPARE(run.json()["status"_L1].toString(), StatusName(Status::ScepCancelled));
    ca.stop();
    QCOMPARE(ObjectsOnKey(), before);
}

// Two blank keys, each initialised, given a pair, and enrolled with the SCEP CA; the
// inventory names each certificate.
void CliEnrolTest::provisionEnrolsEveryKey() {
    if (!m_loopbackOnly) {
        QSKIP(qPrintable(m_noNamespace));
    }
    // The key from init() is released because this test sets up its own module with two tokens.
    // From here on the files go into `work`, not m_folder.
    m_key.reset();
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.addKeys({"Batch One", "Batch Two"}), 0);
    QTemporaryDir work;
    ScepCaFolder ca;
    QVERIFY(QDir(work.path()).mkpath(u"ca"_s));
    QVERIFY(ca.make(work.filePath(u"ca"_s)));
    ScepServer server;
    QVERIFY(server.start(ca, work.path(), kChallenge, m_scepPort++));
    const QString profile = WriteProfile(work.path(), u"scep"_s, server.url(), Hex(ca.fingerprint));
    const QString init = work.filePath(u"Initconfig.ini"_s);
    // The PINs handed over below have to fit the length limits set here, 6 to 16 for both.
    QVERIFY(WriteBytes(init, "[InitData]\nLabelName=Batch Key\nmanufacture=Test Maker\nIssuer=Test Issuer\n"
                             "uPinRetryTimes=6\nsoPinRetryTimes=6\nminUPINLen=6\nmaxUPINLen=16\n"
                             "minSOPINLen=6\nmaxSOPINLen=16\n"));
    const QString inventory = work.filePath(u"inventory.jsonl"_s);

    // PINs are passed explicitly, so the helper adds no --pin-fd, and the arguments name
    // descriptors 50 and 51. The challenge is written once and has to serve both keys.
    const Watched watched = RunWithSecretOnFd(
        {u"provision"_s, u"--profile"_s, init, u"--enrol"_s, profile, u"--keygen"_s,
         u"rsa2048:exchange:CN=Holder {serial},O=Test Org"_s, u"--inventory"_s, inventory, u"--so-pin-fd"_s,
         u"50"_s, u"--user-pin-fd"_s, u"51"_s, u"--module"_s, QString::fromUtf8(SoftHsm::modulePath())},
        kChallenge, {{50, QByteArray(kSoPin) + '\n'}, {51, QByteArray(kUserPin) + '\n'}});
    const CliRun& run = watched.run;
    const QByteArray& seen = watched.seen;
    // The end of the server's log is printed first, because the QVERIFY2 below leaves the function
    // when it fails.
    if (run.exit != 0) {
        qWarning("%s", ReadBytes(server.logFile()).right(3000).constData());
    }
    QVERIFY2(run.exit == 0, QByteArray(run.out + run.err).constData());
    // The records come back in a hash, so a size of 2 also means that the two keys have distinct
    // entries.
    const QHash<QByteArray, QJsonObject> records = Inventory::Parse(ReadBytes(inventory));
    QCOMPARE(records.size(), 2);
    for (const QJsonObject& record : records) {
        QCOMPARE(record["outcome"_L1].toString(), u"done"_s);
        // Stays empty if the record lists no certificate, and the subject check below then fails.
        QJsonObject cert;
        for (const QJsonValue& object : record["objects"_L1].toArray()) {
            if (object.toObject()["type"_L1].toString() == u"certificate"_s) {
                cert = object.toObject();
            }
        }
        QVERIFY(cert["subject"_L1].toString().contains(u"Holder "_s));
        QVERIFY(!cert["serial"_L1].toString().isEmpty());
        QVERIFY(!cert["valid_to"_L1].toString().isEmpty());
        // A SHA-256 value is 32 bytes, hence 64 hex digits.
        QCOMPARE(cert["sha256"_L1].toString().size(), 64);
        QVERIFY(cert["uri"_L1].toString().startsWith(u"pkcs11:"_s));
    }
    QVERIFY(!seen.isEmpty() && !seen.contains(kChallenge));
    QVERIFY(!ReadBytes(inventory).contains(kChallenge));
    // Only the file from which the server itself reads the challenge may contain it. The
    // inventory, both profiles and the logs under `work` are all searched.
    QCOMPARE(FilesContaining(work.path(), kChallenge, {server.challengeFile()}), QStringList());
}

// Runs the tests on a QCoreApplication, so no display is needed, while the event loop for the
// timed waits is still there.
QTEST_GUILESS_MAIN(CliEnrolTest)
#include "tst_cli_enrol.moc"
