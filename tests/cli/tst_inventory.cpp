// The provisioning inventory as a file: records whole or absent, a fragment a full disk
// left passed over, one batch at a time; and the key pairs a batch is told to make.
#include "FileFaults.h"
#include "Inventory.h"
#include "Provisioning.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace usbkey;
using namespace usbkey::test;
using namespace Qt::StringLiterals;

namespace {

// Builds the smallest record the tests need, nested as in the lines written by hand below. A line
// read back from the file can therefore be compared with it as a whole QJsonObject.
QJsonObject RecordOf(const char* serial, const char* outcome) {
    return {{u"key"_s, QJsonObject{{u"serial"_s, QLatin1String(serial)}}},
            {u"outcome"_s, QLatin1String(outcome)}};
}

// Reads by path through a handle of its own, so the tests see what reached the file and not what
// an Inventory holds in memory. A file that can't be opened gives the same empty array as an empty
// file.
QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The file tests each work in a temporary directory of their own, so they don't depend on the
// order they run in.
class InventoryTest : public QObject {
    Q_OBJECT

private slots:
    void fragmentOfACrashIsPassedOver();
    void shortWriteIsTakenBack();
    void oneBatchAtATime();
    void batchKeyPairs_data();
    void batchKeyPairs();
};

void InventoryTest::fragmentOfACrashIsPassedOver() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"inventory.jsonl"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Two whole records of A, failed and then done, and one of B cut off before its closing
    // newline. The order matters: Done("A") below holds only if the later record wins.
    file.write("{\"key\":{\"serial\":\"A\"},\"outcome\":\"failed\"}\n{\"key\":{\"serial\":\"A\"},\"outcome\":"
               "\"done\"}\n"
               "{\"key\":{\"serial\":\"B\"},\"outc");
    // Closing flushes QFile's buffer; until then the bytes might not be in the file that Open
    // reads.
    file.close();

    Inventory inventory;
    QString error;
    QVERIFY2(inventory.Open(path, error), qPrintable(error));
    // The last whole record of a key counts; the fragment names no key.
    QVERIFY(inventory.Done("A"));
    // The fragment still shows the serial B as readable text, so this fails if a broken line is
    // searched instead of being dropped whole.
    QVERIFY(inventory.LastFor("B").isEmpty());
    // The file ends in the middle of a line here. Written straight on, the record would join the
    // fragment and both would be one unreadable line.
    QVERIFY2(inventory.Append(RecordOf("B", "done"), error), qPrintable(error));
    QVERIFY(inventory.Done("B"));

    // The fragment stays a line of its own, and the new record one whole line after it.
    const QList<QByteArray> lines = Contents(path).split('\n');
    // Five pieces: two records of A, the fragment, the record of B and the empty piece after the
    // last newline. Without a newline put in before the append there would be four.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[2], QByteArray("{\"key\":{\"serial\":\"B\"},\"outc"));
    // Compared as objects, so the order of the members and the spacing in the file don't matter.
    QCOMPARE(QJsonDocument::fromJson(lines[3]).object(), RecordOf("B", "done"));
    QCOMPARE(lines[4], QByteArray());
    // Three whole records but two keys: A counts once for its two.
    QCOMPARE(Inventory::Parse(Contents(path)).keys().size(), 2);
}

void InventoryTest::shortWriteIsTakenBack() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"inventory.jsonl"_s);
    Inventory inventory;
    QString error;
    QVERIFY(inventory.Open(path, error));
    QVERIFY(inventory.Append(RecordOf("A", "done"), error));
    // Taken after a good append, so the file holds a record that the failed one must not damage.
    const QByteArray before = Contents(path);
    {
        // The disk fills up ten bytes into the next record.
        const FileSizeLimit full(static_cast<rlim_t>(before.size() + 10));
        // Were the limit not in force, the append would succeed and the next check would blame the
        // inventory.
        QVERIFY(full.active());
        QVERIFY(!inventory.Append(RecordOf("B", "done"), error));
        QVERIFY(!error.isEmpty());
    }
    // Compared byte for byte: the part that did fit must be gone too, not left as a fragment.
    QCOMPARE(Contents(path), before);
    // What the object remembers has to agree with the file, so a record that failed to be written
    // must not count as done.
    QVERIFY(!inventory.Done("B"));
    // With room again, the record is written whole.
    QVERIFY2(inventory.Append(RecordOf("B", "done"), error), qPrintable(error));
    QCOMPARE(Inventory::Parse(Contents(path)).keys().size(), 2);
    QVERIFY(Contents(path).endsWith('\n'));
}

void InventoryTest::oneBatchAtATime() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"inventory.jsonl"_s);
    Inventory first;
    QString error;
    QVERIFY(first.Open(path, error));
    Inventory second;
    // The first inventory is still open in this scope. Both belong to one process, so the
    // exclusion has to work between two objects and not just between two programs.
    QVERIFY(!second.Open(path, error));
    QVERIFY2(error.contains(u"another batch"_s), qPrintable(error));
    QVERIFY(!second.IsOpen());
}

// In the rows where read is false the last four columns are mere fillers; the test returns before
// it fetches them.
void InventoryTest::batchKeyPairs_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("organisation");
    // The subject is a template: SubjectFor puts the serial 0123 in place of {serial}, which gives
    // Holder 0123.
    QTest::newRow("rsa signature") << u"rsa2048:signature:CN=Holder {serial},O=Org"_s << true
                                   << int(kKeyGenRsa2048) << int(kCertKindSignature) << u"Holder 0123"_s
                                   << u"Org"_s;
    // The doubled backslash is one in the text. A bare comma separates attributes, as before O= in
    // the row above, so the name has to escape its own.
    QTest::newRow("ec exchange, escaped comma")
        << u"ec-p384:exchange:CN=Doe\\, Jane"_s << true << int(kKeyGenEcP384) << int(kCertKindExchange)
        << u"Doe, Jane"_s << QString();
    // The first two colons separate the parts; what follows the second is the subject, further
    // colons included.
    QTest::newRow("colon in the subject") << u"rsa3072:signature:CN=a:b"_s << true << int(kKeyGenRsa3072)
                                          << int(kCertKindSignature) << u"a:b"_s << QString();
    QTest::newRow("unknown type") << u"dsa:signature:CN=X"_s << false << 0 << 0 << QString() << QString();
    QTest::newRow("unknown kind") << u"rsa2048:both:CN=X"_s << false << 0 << 0 << QString() << QString();
    QTest::newRow("no subject") << u"rsa2048:signature"_s << false << 0 << 0 << QString() << QString();
    QTest::newRow("no common name") << u"rsa2048:signature:O=Org"_s << false << 0 << 0 << QString()
                                    << QString();
    QTest::newRow("unknown attribute")
        << u"rsa2048:signature:CN=X,L=Town"_s << false << 0 << 0 << QString() << QString();
}

void InventoryTest::batchKeyPairs() {
    QFETCH(QString, text);
    QFETCH(bool, read);
    QString problem;
    const std::optional<BatchKeyPair> wanted = BatchKeyPair::Parse(text, problem);
    // QCOMPARE leaves the function on a mismatch, so past the return below wanted holds a value.
    QCOMPARE(wanted.has_value(), read);
    if (!read) {
        QVERIFY(!problem.isEmpty());
        return;
    }
    QFETCH(int, type);
    QFETCH(int, kind);
    QFETCH(QString, commonName);
    QFETCH(QString, organisation);
    QCOMPARE(wanted->keyType, type);
    QCOMPARE(wanted->kind, kind);
    // The serial must be the one the expected names in the data were written with.
    const TCertSubject subject = wanted->SubjectFor("0123", "Batch Key");
    QCOMPARE(subject.CommonName, commonName);
    QCOMPARE(subject.Organisation, organisation);
}

QTEST_GUILESS_MAIN(InventoryTest)
#include "tst_inventory.moc"
