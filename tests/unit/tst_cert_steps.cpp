// The checks an import or a key pair passes before the key is touched: the subject typed on a
// command line, the file an import reads, and a new container's name.
#include "CertSteps.h"
#include "Unreadable.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace usbkey;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(std::optional<TCertSubject>)
Q_DECLARE_METATYPE(ImportFileCheck)
Q_DECLARE_METATYPE(ContainerNameCheck)

namespace {
// Lives in an unnamed namespace, where the comparison templates inside QtTest and std::optional
// would not find it. That is why parseSubject() compares the contained values itself with a plain
// ==.
bool operator==(const TCertSubject& a, const TCertSubject& b) {
    return a.CommonName == b.CommonName && a.Organisation == b.Organisation && a.Unit == b.Unit &&
           a.Email == b.Email;
}
} // namespace

class TestCertSteps : public QObject {
    Q_OBJECT

private slots:
    void parseSubject_data();
    void parseSubject();
    void checkImportFile_data();
    void checkImportFile();
    void newContainerName_data();
    void newContainerName();
};

void TestCertSteps::parseSubject_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<TCertSubject>>("subject");
    // The expected values stand in the order common name, organisation, unit, e-mail.
    QTest::newRow("all four") << u"CN=Alice,O=Example,OU=Sales,emailAddress=a@example.org"_s
                              << std::optional(
                                     TCertSubject{u"Alice"_s, u"Example"_s, u"Sales"_s, u"a@example.org"_s});
    // The parser sees a single backslash before the comma, which makes the comma part of the value
    // instead of a separator. Attribute names match in either letter case, and blanks go from
    // around both names and values.
    QTest::newRow("escaped comma, blanks trimmed")
        << u" cn = Alice , o=Holder\\, Inc. "_s
        << std::optional(TCertSubject{u"Alice"_s, u"Holder, Inc."_s, {}, {}});
    QTest::newRow("empty parts skipped")
        << u"CN=Alice,,"_s << std::optional(TCertSubject{u"Alice"_s, {}, {}, {}});
    // An empty optional means the whole text is refused. A repeated field is neither overwritten
    // nor dropped, and one bad part spoils the good ones beside it.
    QTest::newRow("a field twice") << u"CN=Alice,CN=Bob"_s << std::optional<TCertSubject>();
    QTest::newRow("an attribute the request does not carry")
        << u"CN=Alice,C=DE"_s << std::optional<TCertSubject>();
    QTest::newRow("no equals sign") << u"Alice"_s << std::optional<TCertSubject>();
}

void TestCertSteps::parseSubject() {
    QFETCH(QString, text);
    QFETCH(std::optional<TCertSubject>, subject);
    const std::optional<TCertSubject> parsed = ParseSubject(text);
    // Must come before the values are compared: QCOMPARE leaves the function on a mismatch, so
    // parsed is known to hold a value when it is dereferenced below.
    QCOMPARE(parsed.has_value(), subject.has_value());
    if (subject) {
        QVERIFY(*parsed == *subject);
    }
}

void TestCertSteps::checkImportFile_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<ImportFileCheck>("check");
    QTest::newRow("a PKCS#12 file") << u"ok.p12"_s << qint64(3000) << ImportFileCheck::Ok;
    // The bound itself still passes and one byte more does not. Certificates are measured against
    // their own bound, picked through the file name's ending.
    QTest::newRow("at the PKCS#12 bound")
        << u"edge.p12"_s << qint64(TW_MAX_PKCS12_FILE) << ImportFileCheck::Ok;
    QTest::newRow("past the PKCS#12 bound")
        << u"big.p12"_s << qint64(TW_MAX_PKCS12_FILE + 1) << ImportFileCheck::TooLarge;
    QTest::newRow("a certificate past its own bound")
        << u"big.cer"_s << qint64(TW_MAX_CERT_FILE + 1) << ImportFileCheck::TooLarge;
    // Negative sizes are codes for checkImportFile(): -1 creates nothing, -2 a folder, -3 a named
    // pipe, -4 a file stripped of its permissions.
    QTest::newRow("no file") << u"none.p12"_s << qint64(-1) << ImportFileCheck::Missing;
    QTest::newRow("a folder") << u"folder.p12"_s << qint64(-2) << ImportFileCheck::Missing;
    QTest::newRow("a named pipe, not waited on") << u"pipe.p12"_s << qint64(-3) << ImportFileCheck::Missing;
    QTest::newRow("unreadable") << u"locked.p12"_s << qint64(-4) << ImportFileCheck::Unreadable;
}

void TestCertSteps::checkImportFile() {
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(ImportFileCheck, check);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (size >= 0 || size == -4) {
        QFile file(path);
        // Only the length is set, no certificate data is written, so an Ok result says nothing
        // about the content. The lower limit of 10 serves the -4 row, whose code is not a usable
        // length.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(std::max<qint64>(size, 10)));
    } else if (size == -2) {
        QVERIFY(QDir().mkpath(path));
    } else if (size == -3) {
        // Nobody ever writes to this pipe. A check that simply opened it for reading would block
        // and hang the test, so the file type has to be looked at first.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    // Created before the permissions are removed and alive until the function returns, so it spans
    // the check. Mode bits do not hold back root, so the unreadable row has meaning only where
    // they are obeyed.
    const test::PermissionsObeyed obeyed;
    if (size == -4) {
        QVERIFY(QFile::setPermissions(path, {}));
    }
    QCOMPARE(CheckImportFile(path, ImportFileKindOf(path)), check);
}

void TestCertSteps::newContainerName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<ContainerNameCheck>("check");
    QTest::newRow("free") << u"Mail"_s << ContainerNameCheck::Ok;
    QTest::newRow("blanks only") << u"   "_s << ContainerNameCheck::Empty;
    QTest::newRow("listed") << u"Alice"_s << ContainerNameCheck::Taken;
    // Names are compared exactly: Alice is in the list passed below, yet alice still counts as
    // free.
    QTest::newRow("another letter case is another name") << u"alice"_s << ContainerNameCheck::Ok;
    QTest::newRow("a star") << u"A*B"_s << ContainerNameCheck::Unlistable;
    QTest::newRow("a control character") << u"A\tB"_s << ContainerNameCheck::Unlistable;
}

void TestCertSteps::newContainerName() {
    QFETCH(QString, name);
    QFETCH(ContainerNameCheck, check);
    // The second argument stands for the containers already on the key; the rows for taken and
    // free names are chosen against these two.
    QCOMPARE(CheckNewContainerName(name, {u"Alice"_s, u"Bob"_s}), check);
}

QTEST_GUILESS_MAIN(TestCertSteps)
#include "tst_cert_steps.moc"
