// A key pulled out in the middle of a write: SoftHSM2's token folder is moved away just
// before a chosen object reaches the key, and moved back afterwards, as a key that is
// plugged in again holds what was written before it went. The write must fail with a
// status, and once the key is back and the holder logged in, it must hold no half of
// what was being written.
#include "ContainerKey.h"

#include <QDir>
#include <QtTest>
#include <cstdio>

using namespace usbkey::test;
using namespace usbkey::democerts;

namespace {

constexpr char kPassword[] = "p12-password";
constexpr int kChunks = 5;
constexpr int kChunkBytes = 32 * 2048;

struct PulledKey : LoggedInKey {
    QString away() const { return hsm.tokenFolder() + QStringLiteral(".away"); }
    bool pull() const {
        return std::rename(QFile::encodeName(hsm.tokenFolder()), QFile::encodeName(away())) == 0;
    }
    // Plugs the key in again and logs in to it: a discovery, as the program makes one.
    bool plugBackIn() {
        if (std::rename(QFile::encodeName(away()), QFile::encodeName(hsm.tokenFolder())) != 0) {
            return false;
        }
        const SoftHsm::Discovery found = SoftHsm::discover();
        key = found.handleOf("Pulled");
        if (key < 0) {
            return false;
        }
        slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
        int32_t tries = 0;
        return key >= 0 && token_login(key, kUserPin, &tries) == 0;
    }

    QList<ProbedObject> objects() const { return Probe().objects(slot); }

    int32_t parse(const Identity& identity) const {
        const QByteArray path = QFile::encodeName(files.filePath(QStringLiteral("import.p12")));
        if (!WriteFile(path.toStdString(), MakePkcs12(identity, kPassword, Pkcs12Encryption::Modern))) {
            return -1;
        }
        int32_t parsed = 0;
        const int32_t status = pkcs12_file_parse(path.constData(), kPassword, &parsed);
        return status != 0 ? status : (parsed == 1 ? 0 : -1);
    }
};

// The certificates, public and private keys on the key, by CKA_ID: each id must have all
// three or none.
QStringList HalfPairs(const QList<ProbedObject>& objects) {
    std::map<QByteArray, QSet<CK_ULONG>> classes;
    for (const ProbedObject& object : objects) {
        const CK_ULONG objectClass = object.number(CKA_CLASS);
        if (objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY ||
            objectClass == CKO_PRIVATE_KEY) {
            classes[object.value(CKA_ID)].insert(objectClass);
        }
    }
    QStringList half;
    for (const auto& [id, found] : classes) {
        if (found.size() != 3) {
            half << QString::fromLatin1(id.toHex()) + QStringLiteral(": %1 of 3").arg(found.size());
        }
    }
    return half;
}

} // namespace

class TarnwickPulled : public QObject {
    Q_OBJECT

private slots:
    void pkcs12ImportPulledOut_data();
    void pkcs12ImportPulledOut();
    void imageWritePulledOut_data();
    void imageWritePulledOut();
};

void TarnwickPulled::pkcs12ImportPulledOut_data() {
    QTest::addColumn<CK_ULONG>("pulledBefore");
    QTest::addColumn<bool>("besidePair");
    QTest::addColumn<QString>("curve"); // empty: RSA
    // The import writes its record, the public key, the private key, then the certificate.
    QTest::newRow("before the public key") << CK_ULONG{CKO_PUBLIC_KEY} << false << QString();
    QTest::newRow("before the private key") << CK_ULONG{CKO_PRIVATE_KEY} << false << QString();
    QTest::newRow("before the certificate") << CK_ULONG{CKO_CERTIFICATE} << false << QString();
    QTest::newRow("beside a pair, before the public key") << CK_ULONG{CKO_PUBLIC_KEY} << true << QString();
    QTest::newRow("beside a pair, before the private key") << CK_ULONG{CKO_PRIVATE_KEY} << true << QString();
    QTest::newRow("beside a pair, before the certificate") << CK_ULONG{CKO_CERTIFICATE} << true << QString();
    // An EC private key shows no point: it is told by a signature under the public key.
    QTest::newRow("EC, before the certificate")
        << CK_ULONG{CKO_CERTIFICATE} << false << QStringLiteral("P-256");
    QTest::newRow("EC, beside a pair, before the certificate")
        << CK_ULONG{CKO_CERTIFICATE} << true << QStringLiteral("P-256");
}

void TarnwickPulled::pkcs12ImportPulledOut() {
    QFETCH(CK_ULONG, pulledBefore);
    QFETCH(bool, besidePair);
    QFETCH(QString, curve);
    PulledKey setup;
    QVERIFY(setup.make("Pulled"));
    QCOMPARE(container_create_new(setup.key, "Alice"), 0);
    const int bits = curve.isEmpty() ? 1024 : 0;
    const Identity first = setup.identity("Alice One", Usage::KeyExchange, bits, curve.toStdString());
    if (besidePair) {
        QCOMPARE(setup.parse(first), 0);
        QCOMPARE(pkcs12_import_certificate(setup.key, "Alice", TW_KIND_EXCHANGE, 0), 0);
    }
    const Identity second = setup.identity("Alice Two", Usage::Signature, bits, curve.toStdString());
    QCOMPARE(setup.parse(second), 0);

    bool pulled = false;
    setup.fault.beforeCreate(CKA_CLASS, pulledBefore, [&] { pulled = setup.pull(); });
    const int32_t status = pkcs12_import_certificate(setup.key, "Alice", TW_KIND_SIGNATURE, 0);
    QVERIFY(pulled);
    QVERIFY2(status != 0, "an import onto a key that is gone reports success");

    QVERIFY(setup.plugBackIn());
    QCOMPARE(ContainerNames(setup.key), QList<QByteArray>{"Alice"});
    QStringList half = HalfPairs(setup.objects());
    QVERIFY2(half.isEmpty(), qPrintable(half.join(u'|')));
    QCOMPARE(Probe().objects(setup.slot, "usbkey-admin pending import").size(), 0);
    // The container holds what it held before: the other kind's pair, or nothing.
    int32_t read = -1;
    QVERIFY(ReadCert(setup.key, "Alice", TW_KIND_SIGNATURE, &read).isEmpty());
    QCOMPARE(read, int32_t(TW_OBJECT_NOT_FOUND));
    const QByteArray cert = ReadCert(setup.key, "Alice", TW_KIND_EXCHANGE, &read);
    if (besidePair) {
        QCOMPARE(read, 0);
        QCOMPARE(cert, Bytes(CertDer(first.cert.get())));
    } else {
        QVERIFY(read != 0);
    }
}

void TarnwickPulled::imageWritePulledOut_data() {
    QTest::addColumn<int>("pulledBefore");
    QTest::newRow("before the first chunk") << 0;
    QTest::newRow("half way") << 2;
    QTest::newRow("before the last chunk") << kChunks - 1;
}

// An image goes in chunks of 32 sectors, each written whole or not at all. Pulled out
// before its first chunk, the key keeps the old image; later, it holds the new image up to
// that chunk and nothing of the old one, and the write says the area is damaged.
void TarnwickPulled::imageWritePulledOut() {
    QFETCH(int, pulledBefore);
    PulledKey setup;
    QVERIFY(setup.make("Pulled"));
    const QByteArray oldImage(kChunks * kChunkBytes, 'O');
    const QByteArray newImage(kChunks * kChunkBytes, 'N');
    const auto write = [&setup](const QByteArray& image) {
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            const auto* data = reinterpret_cast<const uint8_t*>(image.constData()) + chunk * kChunkBytes;
            if (const int32_t status = token_write_sectors(setup.key, chunk * 32, 32, data); status != 0) {
                return status;
            }
        }
        return 0;
    };
    QCOMPARE(write(oldImage), 0);

    bool pulled = false;
    // The first chunk replaces block 0; the old image's other blocks are gone by the time
    // the others are written.
    const QByteArray label =
        "cdrom block " + QByteArray::number(pulledBefore) + (pulledBefore == 0 ? " #1" : "");
    setup.fault.beforeCreate(CKA_LABEL, label, [&] { pulled = setup.pull(); });
    const int32_t status = write(newImage);
    QVERIFY(pulled);
    if (pulledBefore == 0) {
        QVERIFY(status != 0 && status != TW_CDROM_DAMAGED);
    } else {
        QCOMPARE(status, TW_CDROM_DAMAGED);
    }

    QVERIFY(setup.plugBackIn());
    const QByteArray expected = pulledBefore == 0 ? oldImage : newImage.left(pulledBefore * kChunkBytes);
    QVERIFY(Probe().cdromImage(setup.slot) == expected);
    // The next write replaces it all.
    QCOMPARE(write(newImage), 0);
    QVERIFY(Probe().cdromImage(setup.slot) == newImage);
}

QTEST_GUILESS_MAIN(TarnwickPulled)
#include "tst_tarnwick_pulled.moc"
