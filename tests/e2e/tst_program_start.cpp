// The real program started as a user starts it: twice, from its build folder, on a private
// SoftHSM2 token folder.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Program() {
    return QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey-admin");
}

QProcessEnvironment Environment(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SOFTHSM2_CONF"), dir.filePath(QStringLiteral("softhsm2.conf")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("HOME"), dir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

class TestProgramStart : public QObject {
    Q_OBJECT
private slots:
    void secondStartEndsAndLeavesTheFirstRunning();
};

namespace {

// The "Max core file size" line of a process's limits: its soft and hard limit.
QStringList CoreLimits(qint64 pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max core file size")) {
            return QString::fromLatin1(line.mid(26)).split(u' ', Qt::SkipEmptyParts).mid(0, 2);
        }
    }
    return {};
}

} // namespace

void TestProgramStart::secondStartEndsAndLeavesTheFirstRunning() {
    QTemporaryDir dir(QStringLiteral("/tmp/ps-XXXXXX"));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tokens")));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("run")));
    QFile conf(dir.filePath(QStringLiteral("softhsm2.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("directories.tokendir = " + dir.filePath(QStringLiteral("tokens")).toLocal8Bit() +
               "\nobjectstore.backend = file\nlog.level = ERROR\n");
    conf.close();

    QProcess first;
    first.setProcessEnvironment(Environment(dir));
    first.start(Program(), {});
    QVERIFY(first.waitForStarted());
    // The first instance is registered once its socket exists.
    const QString socket =
        dir.filePath(QStringLiteral("run/{Z8Admin-94AD-4233-B821-1CD5AC3F08E1}-%1")).arg(getuid());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 20000);

    QProcess second;
    second.setProcessEnvironment(Environment(dir));
    second.start(Program(), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    // PINs and keys pass through its memory: a crash leaves no core file, and the user's
    // other processes cannot read that memory (its /proc entries then belong to root).
    QCOMPARE(CoreLimits(first.processId()), (QStringList{QStringLiteral("0"), QStringLiteral("0")}));
    if (getuid() != 0) {
        struct stat info {};
        QCOMPARE(::stat(qPrintable(QStringLiteral("/proc/%1/mem").arg(first.processId())), &info), 0);
        QCOMPARE(info.st_uid, uid_t(0));
    }

    first.terminate();
    QVERIFY(first.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(TestProgramStart)
#include "tst_program_start.moc"
