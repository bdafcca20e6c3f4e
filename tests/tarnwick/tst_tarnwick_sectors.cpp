// The CD-ROM area: images written as an administrator's download writes them, read back
// byte for byte with plain PKCS#11.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

using namespace usbkey::test;

namespace {

constexpr int kSector = TW_SECTOR_SIZE;
constexpr int kChunk = 64 * 1024;

QByteArray RandomBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(seed);
    for (char& byte : bytes) {
        byte = static_cast<char>(generator.bounded(256));
    }
    return bytes;
}

// Writes an image the way the download does: 64 KiB chunks from sector 0, the last one
// rounded up to whole sectors with zeros.
int32_t WriteImage(int32_t key, const QByteArray& image) {
    int32_t sector = 0;
    for (qsizetype offset = 0; offset < image.size(); offset += kChunk) {
        QByteArray chunk = image.mid(offset, kChunk);
        const int32_t sectors = static_cast<int32_t>((chunk.size() + kSector - 1) / kSector);
        chunk.resize(sectors * kSector, '\0');
        if (const int32_t status = token_write_sectors(key, sector, sectors,
                                                       reinterpret_cast<const uint8_t*>(chunk.constData()));
            status != 0) {
            return status;
        }
        sector += sectors;
    }
    return 0;
}

QByteArray SectorPadded(QByteArray bytes) {
    bytes.resize((bytes.size() + kSector - 1) / kSector * kSector, '\0');
    return bytes;
}

struct LoggedInKey {
    SoftHsm hsm;
    int32_t key = -1;
    CK_SLOT_ID slot = 0;

    bool make() {
        if (!hsm.isValid() || hsm.load() != 0 || hsm.addKeys({"Sectors"}) != 0) {
            return false;
        }
        const SoftHsm::Discovery found = SoftHsm::discover();
        key = found.handleOf("Sectors");
        if (key < 0) {
            return false;
        }
        slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
        int32_t tries = 0;
        return token_login(key, kUserPin, &tries) == 0;
    }
};

} // namespace

class TarnwickSectors : public QObject {
    Q_OBJECT

private slots:
    void writeImage_data();
    void writeImage();
    void overwriteAcrossBlocks();
    void interruptedWriteKeepsTheNewer();
    void writingNeedsTheUserLogin();
    void sectorRange_data();
    void sectorRange();
};

void TarnwickSectors::writeImage_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("expectedBlocks");

    QTest::newRow("100,000 bytes: 32 sectors, then 17") << 100000 << 2;
    QTest::newRow("67,584 bytes: 32 sectors, then 1") << 67584 << 2;
    QTest::newRow("2 MiB: the whole area") << 2 * 1024 * 1024 << 32;
}

void TarnwickSectors::writeImage() {
    QFETCH(int, size);
    QFETCH(int, expectedBlocks);

    LoggedInKey setup;
    QVERIFY(setup.make());
    const KeyInfo before = ReadKeyInfo(setup.key);
    const QByteArray image = RandomBytes(size, static_cast<quint32>(size));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(WriteImage(setup.key, image), 0);
    qInfo("%d bytes written in %lld ms", size, static_cast<long long>(timer.elapsed()));

    int blocks = 0;
    QCOMPARE(Probe().cdromImage(setup.slot, &blocks), SectorPadded(image));
    QCOMPARE(blocks, expectedBlocks);
    // The area is not part of the key's memory budget.
    QCOMPARE(ReadKeyInfo(setup.key).freeSpace, before.freeSpace);

    // A second image replaces the first where they overlap.
    const QByteArray second = RandomBytes(size, 7);
    QCOMPARE(WriteImage(setup.key, second), 0);
    QCOMPARE(Probe().cdromImage(setup.slot, &blocks), SectorPadded(second));
    QCOMPARE(blocks, expectedBlocks);
}

// Writes that start and end inside blocks keep the sectors around them.
void TarnwickSectors::overwriteAcrossBlocks() {
    LoggedInKey setup;
    QVERIFY(setup.make());
    const QByteArray first = RandomBytes(64 * kSector, 1);
    QCOMPARE(token_write_sectors(setup.key, 0, 64, reinterpret_cast<const uint8_t*>(first.constData())), 0);
    const QByteArray patch = RandomBytes(30 * kSector, 2);
    QCOMPARE(token_write_sectors(setup.key, 10, 30, reinterpret_cast<const uint8_t*>(patch.constData())), 0);
    const QByteArray tail = RandomBytes(kSector, 3);
    QCOMPARE(token_write_sectors(setup.key, 100, 1, reinterpret_cast<const uint8_t*>(tail.constData())), 0);

    QByteArray expected = first;
    expected.replace(10 * kSector, patch.size(), patch);
    expected.resize(100 * kSector, '\0');
    expected.append(tail);
    int blocks = 0;
    QCOMPARE(Probe().cdromImage(setup.slot, &blocks), expected);
    QCOMPARE(blocks, 3);
}

// A block is rewritten by creating the new object before destroying the old. Cut between
// the two (the module refuses every destruction), the key holds both: the newer is the
// block's content, a partial write merges with it, and that write clears the leftover.
void TarnwickSectors::interruptedWriteKeepsTheNewer() {
    SoftHsm hsm;
    FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QCOMPARE(hsm.addKeys({"Sectors"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf("Sectors");
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);

    const QByteArray older = RandomBytes(32 * kSector, 4);
    QCOMPARE(token_write_sectors(key, 0, 32, reinterpret_cast<const uint8_t*>(older.constData())), 0);
    const QByteArray newer = RandomBytes(32 * kSector, 5);
    fault.fail("C_DestroyObject", 0, -1, CKR_DEVICE_REMOVED);
    QCOMPARE(token_write_sectors(key, 0, 32, reinterpret_cast<const uint8_t*>(newer.constData())),
             int32_t(CKR_DEVICE_REMOVED));
    fault.reset();
    int blocks = 0;
    QCOMPARE(Probe().cdromImage(slot, &blocks), newer);
    QCOMPARE(blocks, 2);

    const QByteArray patch = RandomBytes(kSector, 6);
    QCOMPARE(token_write_sectors(key, 5, 1, reinterpret_cast<const uint8_t*>(patch.constData())), 0);
    QByteArray expected = newer;
    expected.replace(5 * kSector, kSector, patch);
    QCOMPARE(Probe().cdromImage(slot, &blocks), expected);
    QCOMPARE(blocks, 1);
}

void TarnwickSectors::writingNeedsTheUserLogin() {
    LoggedInKey setup;
    QVERIFY(setup.make());
    const QByteArray data = RandomBytes(kSector, 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    QCOMPARE(token_logout(setup.key), 0);
    QCOMPARE(token_write_sectors(setup.key, 0, 1, bytes), TW_USER_NOT_LOGGED_IN);
    int32_t tries = 0;
    QCOMPARE(token_login_so(setup.key, kSoPin, &tries), 0);
    QCOMPARE(token_write_sectors(setup.key, 0, 1, bytes), TW_USER_NOT_LOGGED_IN);
    QVERIFY(Probe().cdromImage(setup.slot).isEmpty());
}

void TarnwickSectors::sectorRange_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("withData");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("last sector") << 1023 << 1 << true << 0;
    QTest::newRow("nothing to write") << 5 << 0 << false << 0;
    QTest::newRow("past the last sector") << 1000 << 25 << true << TW_ARGUMENTS_BAD;
    QTest::newRow("sector 1024") << 1024 << 1 << true << TW_ARGUMENTS_BAD;
    QTest::newRow("negative first sector") << -1 << 1 << true << TW_ARGUMENTS_BAD;
    QTest::newRow("negative count") << 0 << -1 << true << TW_ARGUMENTS_BAD;
    QTest::newRow("sum overflowing 32 bits") << 0x7FFFFFF0 << 0x20 << true << TW_ARGUMENTS_BAD;
    QTest::newRow("no data") << 0 << 1 << false << TW_ARGUMENTS_BAD;
}

void TarnwickSectors::sectorRange() {
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(bool, withData);
    QFETCH(int, expectedStatus);

    LoggedInKey setup;
    QVERIFY(setup.make());
    // Exactly one sector of data on the heap: a write reading more would be caught.
    std::unique_ptr<uint8_t[]> sector(new uint8_t[kSector]);
    std::fill(sector.get(), sector.get() + kSector, uint8_t{0x5A});
    QCOMPARE(token_write_sectors(setup.key, first, count, withData ? sector.get() : nullptr), expectedStatus);
    const QByteArray image = Probe().cdromImage(setup.slot);
    if (expectedStatus == 0 && count > 0) {
        QCOMPARE(image.size(), (first + 1) * kSector);
        QCOMPARE(image.right(kSector), QByteArray(kSector, '\x5A'));
    } else {
        QVERIFY(image.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TarnwickSectors)
#include "tst_tarnwick_sectors.moc"
