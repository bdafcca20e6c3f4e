// The CD-ROM area: images written as an administrator's download writes them, read back
// byte for byte with plain PKCS#11.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>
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

// The sectors of `image` from sector `first` on, each as its bytes.
QSet<QByteArray> SectorsFrom(const QByteArray& image, int first) {
    QSet<QByteArray> sectors;
    for (qsizetype offset = qsizetype{first} * kSector; offset < image.size(); offset += kSector) {
        sectors.insert(SectorPadded(image.mid(offset, kSector)));
    }
    return sectors;
}

// Whether any object a program can see on the key holds one of `sectors` in its value, at
// a sector's place.
bool AnyObjectHolds(CK_SLOT_ID slot, const QSet<QByteArray>& sectors) {
    for (const ProbedObject& object : Probe().objects(slot)) {
        const QByteArray value = object.value(CKA_VALUE);
        for (qsizetype offset = 0; offset + kSector <= value.size(); offset += kSector) {
            if (sectors.contains(value.mid(offset, kSector))) {
                return true;
            }
        }
    }
    return false;
}

// Whether any file in `folder` (the token's files, as anyone who may read them sees them)
// holds these bytes anywhere.
bool AnyFileHolds(const QString& folder, const QByteArray& bytes) {
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes)) {
            return true;
        }
    }
    return false;
}

struct LoggedInKey {
    SoftHsm hsm;
    std::unique_ptr<FaultModule> fault; // with `throughFaultModule`
    int32_t key = -1;
    CK_SLOT_ID slot = 0;

    bool make(bool throughFaultModule = false) {
        if (throughFaultModule) {
            fault = std::make_unique<FaultModule>();
        }
        if (!hsm.isValid() || (fault && !fault->isValid()) ||
            (fault ? init_pkcs11(FaultModule::path().constData()) : hsm.load()) != 0 ||
            hsm.addKeys({"Sectors"}) != 0) {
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
    void smallerImageLeavesNothingOfTheOld_data();
    void smallerImageLeavesNothingOfTheOld();
    void faultMidImage_data();
    void faultMidImage();
    void refusedBlockUndoesTheWrite();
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

void TarnwickSectors::smallerImageLeavesNothingOfTheOld_data() {
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("newSize");

    QTest::newRow("1.5 MiB, then 200 KiB") << 1536 * 1024 << 200 * 1024;
    QTest::newRow("2 MiB, then 100,000 bytes: the last block part-written") << 2 * 1024 * 1024 << 100000;
    QTest::newRow("100,000 bytes, then 1,000: inside the first sector") << 100000 << 1000;
}

// Nothing of a larger image stays past a smaller one written after it: not in the area,
// not in any object a program without the PIN can read, not in the token's files.
void TarnwickSectors::smallerImageLeavesNothingOfTheOld() {
    QFETCH(int, oldSize);
    QFETCH(int, newSize);

    LoggedInKey setup;
    QVERIFY(setup.make());
    const QByteArray older = RandomBytes(oldSize, 11);
    const QByteArray newer = RandomBytes(newSize, 12);
    QCOMPARE(WriteImage(setup.key, older), 0);
    QCOMPARE(WriteImage(setup.key, newer), 0);

    const int newSectors = (newSize + kSector - 1) / kSector;
    const QSet<QByteArray> oldTail = SectorsFrom(older, newSectors);
    QVERIFY(!oldTail.isEmpty());
    for (const bool loggedIn : {true, false}) {
        if (!loggedIn) {
            QCOMPARE(token_logout(setup.key), 0);
        }
        QCOMPARE(Probe().cdromImage(setup.slot), SectorPadded(newer));
        QVERIFY2(!AnyObjectHolds(setup.slot, oldTail), loggedIn ? "logged in" : "without the PIN");
    }
    // Sector 700 of the old image, or its last where it has none.
    const int oldSectors = (oldSize + kSector - 1) / kSector;
    const QByteArray probed =
        SectorPadded(older.mid(qint64{std::min(700, oldSectors - 1)} * kSector, kSector));
    QVERIFY(AnyFileHolds(setup.hsm.tokenFolder(), newer.left(kSector))); // the files do show an image's bytes
    QVERIFY(!AnyFileHolds(setup.hsm.tokenFolder(), probed));
}

void TarnwickSectors::faultMidImage_data() {
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<int>("skip");
    QTest::addColumn<int>("times");
    QTest::addColumn<QString>("outcome"); // "old": the old image whole; "damaged": the area is reported so

    // 200 KiB over 1.5 MiB: four writes of 32, 32, 32 and 4 sectors.
    QTest::newRow("first block refused") << QByteArray("C_CreateObject") << 0 << 1 << QStringLiteral("old");
    QTest::newRow("second block refused")
        << QByteArray("C_CreateObject") << 1 << 1 << QStringLiteral("damaged");
    QTest::newRow("last, part-written block refused")
        << QByteArray("C_CreateObject") << 3 << 1 << QStringLiteral("damaged");
    QTest::newRow("old first block stays")
        << QByteArray("C_DestroyObject") << 0 << 1 << QStringLiteral("damaged");
    QTest::newRow("one block of the old tail stays")
        << QByteArray("C_DestroyObject") << 5 << 1 << QStringLiteral("damaged");
    QTest::newRow("nothing can be destroyed")
        << QByteArray("C_DestroyObject") << 0 << -1 << QStringLiteral("damaged");
}

// A write cut off midway never answers success over a mix of two images: the old image
// stays whole, or the area is reported damaged. Writing the image again mends it.
void TarnwickSectors::faultMidImage() {
    QFETCH(QByteArray, function);
    QFETCH(int, skip);
    QFETCH(int, times);
    QFETCH(QString, outcome);

    LoggedInKey setup;
    QVERIFY(setup.make(true));
    const QByteArray older = RandomBytes(1536 * 1024, 21);
    const QByteArray newer = RandomBytes(200 * 1024, 22);
    QCOMPARE(WriteImage(setup.key, older), 0);

    setup.fault->fail(function.constData(), skip, times, CKR_DEVICE_ERROR);
    const int32_t status = WriteImage(setup.key, newer);
    setup.fault->reset();
    const QByteArray area = Probe().cdromImage(setup.slot);
    if (outcome == u"old") {
        QCOMPARE(status, int32_t(CKR_DEVICE_ERROR));
        QCOMPARE(area, SectorPadded(older));
    } else {
        QCOMPARE(status, TW_CDROM_DAMAGED);
    }

    QCOMPARE(WriteImage(setup.key, newer), 0);
    QCOMPARE(Probe().cdromImage(setup.slot), SectorPadded(newer));
    QVERIFY(!AnyObjectHolds(setup.slot, SectorsFrom(older, 100)));
}

// One write over several blocks, of which the module refuses the second: the block it
// made first goes again, and the area is the old one.
void TarnwickSectors::refusedBlockUndoesTheWrite() {
    LoggedInKey setup;
    QVERIFY(setup.make(true));
    const QByteArray older = RandomBytes(96 * kSector, 31);
    QCOMPARE(WriteImage(setup.key, older), 0);
    const QByteArray newer = RandomBytes(64 * kSector, 32);
    setup.fault->fail("C_CreateObject", 1, 1, CKR_DEVICE_ERROR);
    QCOMPARE(token_write_sectors(setup.key, 0, 64, reinterpret_cast<const uint8_t*>(newer.constData())),
             int32_t(CKR_DEVICE_ERROR));
    setup.fault->reset();
    int blocks = 0;
    QCOMPARE(Probe().cdromImage(setup.slot, &blocks), older);
    QCOMPARE(blocks, 3);
}

// A block is rewritten by creating the new object before destroying the old. Cut between
// the two (the module refuses every destruction), the key holds both: the newer is the
// block's content, a partial write merges with it, and that write clears the leftover.
void TarnwickSectors::interruptedWriteKeepsTheNewer() {
    LoggedInKey setup;
    QVERIFY(setup.make(true));
    const int32_t key = setup.key;
    const CK_SLOT_ID slot = setup.slot;

    const QByteArray older = RandomBytes(32 * kSector, 4);
    QCOMPARE(token_write_sectors(key, 0, 32, reinterpret_cast<const uint8_t*>(older.constData())), 0);
    const QByteArray newer = RandomBytes(32 * kSector, 5);
    setup.fault->fail("C_DestroyObject", 0, -1, CKR_DEVICE_REMOVED);
    // The write may be the first of a longer image, which it could not finish cleanly.
    QCOMPARE(token_write_sectors(key, 0, 32, reinterpret_cast<const uint8_t*>(newer.constData())),
             TW_CDROM_DAMAGED);
    setup.fault->reset();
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
