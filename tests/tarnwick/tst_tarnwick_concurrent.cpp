// Several of our processes on one key at once: wrong PINs made at the same moment each use
// exactly one try, and the key keeps one profile record.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QProcess>
#include <QtTest>
#include <cstdio>
#include <cstring>

using namespace usbkey::test;

namespace {

constexpr char kChildArgument[] = "--wrong-pins";
constexpr char kLabel[] = "Shared";
constexpr int kTriesEach = 5;
constexpr int kProcesses = 3;
constexpr uint8_t kMaxTries = 20;

// The other process: finds the key, says it is ready, waits for the word, then makes its
// wrong PINs and prints each status.
int WrongPinsChild() {
    if (init_pkcs11(SoftHsm::modulePath().constData()) != 0) {
        return 2;
    }
    const int32_t key = SoftHsm::discover().handleOf(kLabel);
    if (key < 0) {
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char go[8] = {};
    if (std::fgets(go, sizeof go, stdin) == nullptr) {
        return 4;
    }
    for (int i = 0; i < kTriesEach; ++i) {
        int32_t tries = 0;
        std::printf("%d\n", token_login(key, "00000000", &tries));
    }
    return 0;
}

} // namespace

class TarnwickConcurrent : public QObject {
    Q_OBJECT

private slots:
    void simultaneousWrongPinsLoseNoTry();
};

void TarnwickConcurrent::simultaneousWrongPinsLoseNoTry() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCOMPARE(hsm.load(), 0);
    FormatFields fields;
    fields.label = kLabel;
    fields.userRetries = kMaxTries;
    QCOMPARE(hsm.addKey(fields), 0);

    QProcess children[kProcesses];
    for (QProcess& child : children) {
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildArgument)});
        QVERIFY(child.waitForStarted());
    }
    for (QProcess& child : children) {
        while (!child.canReadLine()) {
            QVERIFY2(child.waitForReadyRead(20000), child.readAllStandardError().constData());
        }
        QCOMPARE(child.readLine(), QByteArray("ready\n"));
    }
    for (QProcess& child : children) {
        child.write("go\n");
        child.closeWriteChannel();
    }
    for (QProcess& child : children) {
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        // Every try was judged as a wrong PIN: none was refused or failed on the way.
        const QList<QByteArray> statuses = child.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(statuses, QList<QByteArray>(kTriesEach, QByteArray::number(TW_PIN_INCORRECT)));
    }

    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf(kLabel);
    QVERIFY(key >= 0);
    const PinState state = ReadPinState(key, TW_PIN_USER);
    QCOMPARE(state.status, 0);
    QCOMPARE(state.remaining, kMaxTries - kProcesses * kTriesEach);
    const Probe probe;
    QVERIFY(probe.isValid());
    const auto slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    QCOMPARE(probe.objects(slot, "usbkey-admin key profile").size(), 1);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kChildArgument) == 0) {
        return WrongPinsChild();
    }
    QCoreApplication application(argc, argv);
    TarnwickConcurrent test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tarnwick_concurrent.moc"
