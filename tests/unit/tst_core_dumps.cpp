// The start-up step that keeps the process's secrets out of core files and away from the
// user's other processes, observed from inside the process it changed.
#include "StartUp.h"

#include <QProcess>
#include <QTest>
#include <sys/prctl.h>
#include <sys/resource.h>

using namespace usbkey;

class TestCoreDumps : public QObject {
    Q_OBJECT
private slots:
    void processLeavesNoCoreDump();
};

void TestCoreDumps::processLeavesNoCoreDump() {
    QVERIFY(KeepSecretsOutOfCoreDumps());
    QCOMPARE(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    rlimit core{};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &core), 0);
    QCOMPARE(core.rlim_cur, rlim_t(0));
    QCOMPARE(core.rlim_max, rlim_t(0));
    // A program it starts inherits the limit.
    QProcess child;
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -c")});
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("0"));
}

QTEST_GUILESS_MAIN(TestCoreDumps)
#include "tst_core_dumps.moc"
