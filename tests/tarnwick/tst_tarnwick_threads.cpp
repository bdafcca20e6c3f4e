// The library from two threads at once, as the program calls it while an import worker
// runs: one thread makes and deletes containers while the other writes the CD-ROM area and
// reads the key's information and container list. Every call must succeed and the key
// must end as the calls left it. Under the thread sanitizer (the tsan preset) this is also
// the check that the library lock covers the library's state.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QtTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

using namespace usbkey::test;

class TarnwickThreads : public QObject {
    Q_OBJECT

private slots:
    void twoThreadsAtOnce();
};

void TarnwickThreads::twoThreadsAtOnce() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Threads"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf("Threads");
    QVERIFY(key >= 0);
    const auto slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);

    constexpr int kRounds = 8;
    std::atomic<int32_t> containerFailure{0};
    std::thread containers([&] {
        for (int i = 0; i < kRounds && containerFailure == 0; ++i) {
            const QByteArray name = "worker-" + QByteArray::number(i);
            if (const int32_t status = container_create_new(key, name.constData()); status != 0) {
                containerFailure = status;
            } else if (i % 2 == 1) {
                if (const int32_t deleted = container_delete(key, name.constData()); deleted != 0) {
                    containerFailure = deleted;
                }
            }
        }
    });

    QByteArray image(kRounds * TW_SECTOR_SIZE, '\0');
    int32_t otherFailure = 0;
    for (int i = 0; i < kRounds && otherFailure == 0; ++i) {
        QByteArray sector(TW_SECTOR_SIZE, static_cast<char>('a' + i));
        image.replace(i * TW_SECTOR_SIZE, TW_SECTOR_SIZE, sector);
        otherFailure = token_write_sectors(key, i, 1, reinterpret_cast<const uint8_t*>(sector.constData()));
        if (otherFailure == 0) {
            otherFailure = ReadKeyInfo(key).status;
        }
        if (otherFailure == 0) {
            std::array<char, 8193> list{};
            int32_t length = 8192;
            otherFailure = container_load_all(key, list.data(), &length);
        }
    }
    containers.join();
    QCOMPARE(containerFailure.load(), 0);
    QCOMPARE(otherFailure, 0);

    // The even-numbered containers stay, the odd ones are gone; the image is whole.
    std::array<char, 8193> list{};
    int32_t length = 8192;
    QCOMPARE(container_load_all(key, list.data(), &length), 0);
    QList<QByteArray> names = QByteArray(list.data(), length).split('\0');
    names.removeAll(QByteArray());
    std::sort(names.begin(), names.end());
    QCOMPARE(names, (QList<QByteArray>{"worker-0", "worker-2", "worker-4", "worker-6"}));
    Probe probe;
    QVERIFY(probe.isValid());
    QCOMPARE(probe.cdromImage(slot).left(image.size()), image);
}

QTEST_GUILESS_MAIN(TarnwickThreads)
#include "tst_tarnwick_threads.moc"
