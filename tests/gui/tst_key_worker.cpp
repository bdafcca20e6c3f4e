// The helper every long key operation runs on: on a worker thread (import, key pair) or in
// steps on the window's thread (the image writer). Either way the key lease is held from
// the start to the end of the operation, and only then.
#include "KeyLease.h"
#include "Status.h"
#include "pages/KeyWorker.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <mutex>
#include <stdexcept>

using namespace usbkey;

class TestKeyWorker : public QObject {
    Q_OBJECT
private slots:
    void stepsHoldTheLeaseAndHandleEventsBetween_data();
    void stepsHoldTheLeaseAndHandleEventsBetween();
    void failingPreparationReturnsTheLease();
    void lateWorkerKeepsTheLeaseUntilItEnds();
};

// Four steps; the third may be refused, or a stop may be asked for from an event handled
// during the pause before it.
void TestKeyWorker::stepsHoldTheLeaseAndHandleEventsBetween_data() {
    QTest::addColumn<int32_t>("thirdStatus");
    QTest::addColumn<bool>("stopBeforeThird");
    QTest::addColumn<int32_t>("expected");
    QTest::addColumn<int>("made");
    QTest::newRow("every step made") << int32_t{0} << false << int32_t{0} << 4;
    QTest::newRow("third refused") << int32_t{Status::KeyFull} << false << int32_t{Status::KeyFull} << 3;
    QTest::newRow("stop asked during the pause") << int32_t{0} << true << int32_t{0} << 2;
}

void TestKeyWorker::stepsHoldTheLeaseAndHandleEventsBetween() {
    QFETCH(int32_t, thirdStatus);
    QFETCH(bool, stopBeforeThird);
    QFETCH(int32_t, expected);
    QFETCH(int, made);
    KeyLeases leases;
    KeyWorker worker(leases);
    int prepared = 0;
    int runs = 0;
    int eventsSeen = 0;
    bool stop = false;
    QList<int> followed;
    KeyWorker::Steps steps;
    steps.next = [&] {
        if (prepared == 2 && stopBeforeThird) {
            QTimer::singleShot(0, [&stop] { stop = true; });
        }
        // Every step's events run with the lease out.
        QTimer::singleShot(0, [&] { eventsSeen += leases.Held() ? 1 : 0; });
        return prepared++ < 4;
    };
    steps.run = [&](KeyWorker::Progress& progress) {
        ++runs;
        progress.step = runs * 10;
        return runs == 3 ? thirdStatus : 0;
    };
    steps.stopRequested = [&stop] { return stop; };
    steps.pauseMs = 20;
    const int32_t status = worker.RunSteps(steps, [&](const KeyWorker::Progress& progress) {
        QVERIFY(leases.Held());
        followed.append(progress.step);
    });
    QCOMPARE(status, expected);
    QCOMPARE(runs, made);
    QVERIFY(eventsSeen >= made);
    QCOMPARE(followed.size(), status == 0 ? made : made - 1);
    if (!followed.isEmpty()) {
        QCOMPARE(followed.last(), followed.size() * 10);
    }
    QVERIFY(!leases.Held());
}

void TestKeyWorker::failingPreparationReturnsTheLease() {
    KeyLeases leases;
    KeyWorker worker(leases);
    int runs = 0;
    KeyWorker::Steps steps;
    steps.next = [&runs]() -> bool {
        if (runs == 1) {
            throw std::runtime_error("the file changed");
        }
        return true;
    };
    steps.run = [&runs](KeyWorker::Progress&) { return ++runs, 0; };
    steps.stopRequested = [] { return false; };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, worker.RunSteps(steps, [](const KeyWorker::Progress&) {}));
    QCOMPARE(runs, 1);
    QVERIFY(!leases.Held());
}

// A worker that outlives the wait keeps the lease until it ends, then returns it by itself.
void TestKeyWorker::lateWorkerKeepsTheLeaseUntilItEnds() {
    KeyLeases leases;
    auto worker = std::make_unique<KeyWorker>(leases);
    worker->SetPolls(1);
    std::mutex gate;
    gate.lock();
    const int32_t status = worker->Run(
        [&gate](KeyWorker::Progress& progress) {
            const std::lock_guard<std::mutex> wait(gate);
            progress.step = 3;
            return int32_t{0};
        },
        [](const KeyWorker::Progress&) {});
    QCOMPARE(status, int32_t{Status::WorkerStillActive});
    QVERIFY(leases.Held());
    gate.unlock();
    QTRY_VERIFY(!leases.Held());
    worker.reset();
}

QTEST_MAIN(TestKeyWorker)
#include "tst_key_worker.moc"
