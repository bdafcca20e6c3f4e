// Several of our processes on one key at once: wrong PINs made at the same moment each use
// exactly one try, and the key keeps one profile record, wherever the user's session puts
// (or fails to put) its runtime folder; and what one process did to the tries is what
// another reads next.
#include "LockFolders.h"
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QProcess>
#include <QtTest>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace usbkey::test;
using namespace Qt::StringLiterals;

namespace {

constexpr char kChildArgument[] = "--wrong-pins";
constexpr char kLabel[] = "Shared";

// The other process: finds the key, says it is ready, waits for the word, then makes its
// wrong PINs and prints each status.
int WrongPinsChild(int tries) {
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
    for (int i = 0; i < tries; ++i) {
        int32_t left = 0;
        std::printf("%d\n", token_login(key, "00000000", &left));
    }
    return 0;
}

// Where the session's runtime folder is, as the environment says.
enum class Runtime { Private, Unset, Relative };

// A scratch folder with a private runtime folder "run" and a home "home", and the
// environment of a session whose runtime folder is `runtime` (relative: "run", which a
// process started in the scratch folder would find).
struct Session {
    QTemporaryDir scratch;
    ScopedEnvironment environment;

    QString path(const QString& relative) const { return scratch.filePath(relative); }

    bool make(Runtime runtime) {
        if (!scratch.isValid() || !QDir(scratch.path()).mkpath(u"run"_s) ||
            !QDir(scratch.path()).mkpath(u"home"_s) ||
            ::chmod(QFile::encodeName(path(u"run"_s)).constData(), 0700) != 0) {
            return false;
        }
        environment.set("HOME", QFile::encodeName(path(u"home"_s)));
        environment.unset("XDG_CACHE_HOME");
        switch (runtime) {
        case Runtime::Private:
            environment.set("XDG_RUNTIME_DIR", QFile::encodeName(path(u"run"_s)));
            break;
        case Runtime::Unset:
            environment.unset("XDG_RUNTIME_DIR");
            break;
        case Runtime::Relative:
            environment.set("XDG_RUNTIME_DIR", "run");
            break;
        }
        return true;
    }
};

// A row for each kind of session: its runtime folder and the folder (below the scratch
// folder) that holds the key's lock, then what `rest` adds.
void AddSessionRows(const char* suffix, const std::function<void(QTestData&)>& rest = {}) {
    const auto row = [&](const char* name, Runtime runtime, const QString& lockBase) {
        const QByteArray rowName = QByteArray(name) + QByteArray(suffix);
        QTestData& data = QTest::newRow(rowName.constData()) << runtime << lockBase;
        if (rest) {
            rest(data);
        }
    };
    row("runtime folder", Runtime::Private, u"run"_s);
    // sudo, su, cron and many SSH sessions name no runtime folder: the user's cache folder
    // serves (where the user has no /run/user/<uid>, as the test's user here).
    row("no runtime folder", Runtime::Unset, u"home/.cache"_s);
    row("relative runtime folder", Runtime::Relative, u"home/.cache"_s);
}

// Makes the key with three user PIN tries; its handle, or -1.
int32_t KeyWithThreeTries(const SoftHsm& hsm) {
    FormatFields fields;
    fields.label = kLabel;
    fields.userRetries = 3;
    return hsm.addKey(fields) == 0 ? SoftHsm::discover().handleOf(kLabel) : -1;
}

bool UsersRuntimeFolderExists() {
    return QFileInfo::exists(u"/run/user/%1"_s.arg(::geteuid()));
}

QStringList LoginProbeArguments() {
    return {QString::fromLocal8Bit(SoftHsm::modulePath()), QString::fromLatin1(kLabel)};
}

QString LoginProbe() {
    return QCoreApplication::applicationDirPath() + u"/login_probe"_s;
}

} // namespace

class TarnwickConcurrent : public QObject {
    Q_OBJECT

private slots:
    void simultaneousWrongPinsLoseNoTry_data();
    void simultaneousWrongPinsLoseNoTry();
    void tryWhileAnotherCountsIsNotLost_data();
    void tryWhileAnotherCountsIsNotLost();
    void pinStateShowsWhatAnotherProcessLeft();
};

void TarnwickConcurrent::simultaneousWrongPinsLoseNoTry_data() {
    QTest::addColumn<Runtime>("runtime");
    QTest::addColumn<QString>("lockBase");
    QTest::addColumn<int>("processes");
    QTest::addColumn<int>("triesEach");
    QTest::addColumn<int>("maxTries");
    AddSessionRows(", 3 x 5 of 20", [](QTestData& row) { row << 3 << 5 << 20; });
    AddSessionRows(", 3 + 3 of 10", [](QTestData& row) { row << 2 << 3 << 10; });
}

void TarnwickConcurrent::simultaneousWrongPinsLoseNoTry() {
    QFETCH(Runtime, runtime);
    QFETCH(QString, lockBase);
    QFETCH(int, processes);
    QFETCH(int, triesEach);
    QFETCH(int, maxTries);
    if (runtime != Runtime::Private && UsersRuntimeFolderExists()) {
        QSKIP("the user's own runtime folder would hold the lock here");
    }
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    Session session;
    QVERIFY(session.make(runtime));
    QCOMPARE(hsm.load(), 0);
    FormatFields fields;
    fields.label = kLabel;
    fields.userRetries = static_cast<uint8_t>(maxTries);
    QCOMPARE(hsm.addKey(fields), 0);

    std::vector<std::unique_ptr<QProcess>> children;
    for (int i = 0; i < processes; ++i) {
        auto& child = children.emplace_back(std::make_unique<QProcess>());
        // A relative runtime folder is relative to wherever the program was started.
        child->setWorkingDirectory(session.scratch.path());
        child->start(QCoreApplication::applicationFilePath(),
                     {QString::fromLatin1(kChildArgument), QString::number(triesEach)});
        QVERIFY(child->waitForStarted());
    }
    for (const auto& child : children) {
        while (!child->canReadLine()) {
            QVERIFY2(child->waitForReadyRead(20000), child->readAllStandardError().constData());
        }
        QCOMPARE(child->readLine(), QByteArray("ready\n"));
    }
    for (const auto& child : children) {
        child->write("go\n");
        child->closeWriteChannel();
    }
    for (const auto& child : children) {
        QVERIFY(child->waitForFinished(60000));
        QCOMPARE(child->exitCode(), 0);
        // Every try was judged as a wrong PIN: none was refused or failed on the way.
        const QList<QByteArray> statuses = child->readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(statuses, QList<QByteArray>(triesEach, QByteArray::number(TW_PIN_INCORRECT)));
    }

    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf(kLabel);
    QVERIFY(key >= 0);
    const PinState state = ReadPinState(key, TW_PIN_USER);
    QCOMPARE(state.status, 0);
    QCOMPARE(state.remaining, maxTries - processes * triesEach);
    const Probe probe;
    QVERIFY(probe.isValid());
    const auto slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    QCOMPARE(probe.objects(slot, "usbkey-admin key profile").size(), 1);
    // One lock for the key, in the folder every process of the user finds alike.
    QCOMPARE(LockFiles(session.path(lockBase)).size(), 1);
}

void TarnwickConcurrent::tryWhileAnotherCountsIsNotLost_data() {
    QTest::addColumn<Runtime>("runtime");
    QTest::addColumn<QString>("lockBase");
    AddSessionRows("");
}

// Another process tries a PIN just when this one has read the count and not yet stored
// it: that try is counted after this one, never from the same number.
void TarnwickConcurrent::tryWhileAnotherCountsIsNotLost() {
    QFETCH(Runtime, runtime);
    QFETCH(QString, lockBase);
    if (runtime != Runtime::Private && UsersRuntimeFolderExists()) {
        QSKIP("the user's own runtime folder would hold the lock here");
    }
    SoftHsm hsm;
    FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    Session session;
    QVERIFY(session.make(runtime));
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    const int32_t key = KeyWithThreeTries(hsm);
    QVERIFY(key >= 0);

    QProcess other;
    other.setWorkingDirectory(session.scratch.path());
    fault.beforeCreate(CKA_APPLICATION, QByteArray("usbkey-admin key profile"), [&other] {
        other.start(LoginProbe(), LoginProbeArguments());
        other.write("99999999\n");
        other.closeWriteChannel();
        // Unserialised, the other process is done by then; serialised, it waits for us.
        other.waitForFinished(3000);
    });
    int32_t tries = -1;
    QCOMPARE(token_login(key, "99999999", &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, 2);
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished(60000));
    QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray::number(TW_PIN_INCORRECT) + " 1");
    QCOMPARE(ReadPinState(key, TW_PIN_USER).remaining, 1);
    QCOMPARE(LockFiles(session.path(lockBase)).size(), 1);
}

// Another process blocks the user PIN with wrong tries: this one, which read the tries
// before, then reads the PIN as blocked, and does not try it.
void TarnwickConcurrent::pinStateShowsWhatAnotherProcessLeft() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    Session session;
    QVERIFY(session.make(Runtime::Private));
    QCOMPARE(hsm.load(), 0);
    const int32_t key = KeyWithThreeTries(hsm);
    QVERIFY(key >= 0);
    QCOMPARE(ReadPinState(key, TW_PIN_USER).remaining, 3);

    for (const char* left : {"2", "1", "0"}) {
        QProcess other;
        other.start(LoginProbe(), LoginProbeArguments());
        other.write("99999999\n");
        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(60000));
        QCOMPARE(other.readAllStandardOutput().trimmed(), QByteArray::number(TW_PIN_INCORRECT) + ' ' + left);
    }

    const PinState state = ReadPinState(key, TW_PIN_USER);
    QCOMPARE(state.status, 0);
    QCOMPARE(state.remaining, 0);
    QCOMPARE(state.max, 3);
    QCOMPARE(state.locked, 1);
    int32_t tries = -1;
    QCOMPARE(token_login(key, kUserPin, &tries), TW_PIN_LOCKED);
    QCOMPARE(tries, 0);
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kChildArgument) == 0) {
        return WrongPinsChild(std::atoi(argv[2]));
    }
    QCoreApplication application(argc, argv);
    TarnwickConcurrent test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tarnwick_concurrent.moc"
