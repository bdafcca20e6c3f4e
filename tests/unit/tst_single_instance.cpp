/*
 * Checks that one copy of the program runs at a time, and that a leftover or blocked socket does
 * not keep a new copy from starting. Two tests start a probe program as separate processes and
 * follow it through the lines it prints, and the other two create the guard inside the test
 * process. Both kinds depend on XDG_RUNTIME_DIR pointing to a temporary folder before any guard or
 * probe starts.
 */
#include "RVZ8ProRunOnce.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;

namespace {

QString Probe() {
    return qEnvironmentVariable("RUNONCE_PROBE");
}

// Each test gets its own runtime folder, so it neither meets a running copy of the program
// nor leaves a socket behind.
class RuntimeDir {
public:
    // The variable is also changed in the test process itself, so that ServerName() called here
    // gives the same path as in the probes. The old value is saved before the body overwrites it.
    RuntimeDir() : m_old(qgetenv("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toLocal8Bit());
    }
    ~RuntimeDir() { qputenv("XDG_RUNTIME_DIR", m_old); }
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        return env;
    }

private:
    QTemporaryDir m_dir{QStringLiteral("/tmp/rq-XXXXXX")};
    QByteArray m_old;
};

// Lines before the wanted one are read and dropped, so successive calls must ask for lines in the
// order the process prints them. A wait of 100 ms without data is no failure while the process
// runs; once it has ended, the search stops early.
bool WaitForLine(QProcess& process, const QByteArray& line, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    QByteArray seen;
    while (!deadline.hasExpired()) {
        while (process.canReadLine()) {
            seen = process.readLine().trimmed();
            if (seen == line) {
                return true;
            }
        }
        if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning) {
            return false;
        }
    }
    return false;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void secondStartBringsTheFirstForwardAndEnds();
    void socketLeftByACrashIsTakenOver();
    void startAfterTheFirstEndedRunsNormally();
    void guardThatCannotListenStillRuns();
};

void TestSingleInstance::secondStartBringsTheFirstForwardAndEnds() {
    RuntimeDir runtime;
    QProcess first;
    first.setProcessEnvironment(runtime.Environment());
    first.start(Probe(), {});
    // The second process may start only after this line. Otherwise either of the two could become
    // the first.
    QVERIFY(WaitForLine(first, "first"));

    QProcess second;
    second.setProcessEnvironment(runtime.Environment());
    second.start(Probe(), {});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("second"));

    // The minimised first instance was restored, and it is still running.
    QVERIFY(WaitForLine(first, "restored"));
    QCOMPARE(first.state(), QProcess::Running);
    // The probe ends when its standard input is closed, which lets it finish normally instead of
    // being killed.
    first.closeWriteChannel();
    QVERIFY(first.waitForFinished(10000));
}

void TestSingleInstance::socketLeftByACrashIsTakenOver() {
    RuntimeDir runtime;
    QProcess crashed;
    crashed.setProcessEnvironment(runtime.Environment());
    crashed.start(Probe(), {});
    QVERIFY(WaitForLine(crashed, "first"));
    crashed.kill(); // no clean-up: the socket file stays
    QVERIFY(crashed.waitForFinished(10000));
    QVERIFY(QFile::exists(RunOnceGuard::ServerName()));

    QProcess next;
    next.setProcessEnvironment(runtime.Environment());
    next.start(Probe(), {});
    QVERIFY(WaitForLine(next, "first"));
    next.closeWriteChannel();
    QVERIFY(next.waitForFinished(10000));
    QCOMPARE(next.exitCode(), 0);
}

void TestSingleInstance::startAfterTheFirstEndedRunsNormally() {
    RuntimeDir runtime;
    {
        // The inner block destroys the first guard before the next one is created.
        RunOnceGuard guard;
        QVERIFY(!guard.IsAnotherInstanceRunning());
    }
    RunOnceGuard again;
    QVERIFY(!again.IsAnotherInstanceRunning());
}

void TestSingleInstance::guardThatCannotListenStillRuns() {
    // The subfolder x keeps the folder from being empty, so a plain file removal or rmdir cannot
    // clear the place.
    RuntimeDir runtime;
    // A folder in the socket's place: nothing can listen there and nothing answers.
    QVERIFY(QDir().mkpath(RunOnceGuard::ServerName() + QStringLiteral("/x")));
    RunOnceGuard guard;
    QVERIFY(!guard.IsAnotherInstanceRunning());
}

QTEST_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
