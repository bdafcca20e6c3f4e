// pkcs12_file_parse: PKCS#12 files with modern and legacy encryption, wrong passwords,
// damaged and foreign files, files without a key, and the content kept for the import.
#include "DemoCerts.h"
#include "Internal.h"
#include "tarnwick.h"

#include <QTemporaryDir>
#include <QTest>
#include <openssl/x509.h>

using namespace Qt::Literals::StringLiterals;
using namespace usbkey::democerts;

namespace {

// The non-ASCII characters at the end make the right-password rows cover more than plain ASCII.
// The same bytes protect the files and open them.
constexpr char kPassword[] = "correct horse 密码";

// Selects what parses() puts at the path it opens. The first three are well-formed PKCS#12 files;
// the others must be refused, and Missing and Folder write no file for the row.
enum class Fixture {
    WithKey,
    WithKeyAndChain,
    WithoutKey,
    Truncated,
    CertificateFile,
    Text,
    Empty,
    Missing,
    Folder
};

} // namespace

// Qt Test stores column values as QVariants, which needs both types registered. The macro
// specialises a global template, so it has to stand outside the anonymous namespace and before the
// first addColumn.
Q_DECLARE_METATYPE(Fixture)
Q_DECLARE_METATYPE(usbkey::democerts::Pkcs12Encryption)

class Pkcs12Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void parses_data();
    void parses();
    void replacesKeptContent();

private:
    QString write(const QString& name, const std::vector<unsigned char>& bytes);
    static int32_t parse(const QString& path, const char* password, int32_t& flag);

    // Holds the files that write() makes and deletes them when the test object goes.
    QTemporaryDir m_dir;
    Identity m_ca;
    Identity m_holder;
    Identity m_other;
};

QString Pkcs12Test::write(const QString& name, const std::vector<unsigned char>& bytes) {
    const QString path = m_dir.filePath(name);
    // QVERIFY would return without a value, which a function returning a path cannot do, so a
    // failed write ends the whole program.
    if (!WriteFile(path.toStdString(), bytes)) {
        qFatal("cannot write a fixture");
    }
    return path;
}

int32_t Pkcs12Test::parse(const QString& path, const char* password, int32_t& flag) {
    // -1 is neither of the two answers a row can expect, so a parse that leaves the flag untouched
    // fails the comparison in parses().
    flag = -1;
    return pkcs12_file_parse(path.toLocal8Bit().constData(), password, &flag);
}

void Pkcs12Test::initTestCase() {
    QVERIFY(m_dir.isValid());
    // The CA comes first because it signs both identities. The options are reused, so m_other
    // differs from m_holder in its name but keeps the KeyExchange usage.
    m_ca = MakeCa("Test Root CA");
    CertOptions options;
    options.commonName = "Holder";
    options.usage = Usage::KeyExchange;
    m_holder = MakeEndEntity(m_ca, options);
    options.commonName = "Someone Else";
    m_other = MakeEndEntity(m_ca, options);
}

void Pkcs12Test::parses_data() {
    QTest::addColumn<Fixture>("fixture");
    QTest::addColumn<Pkcs12Encryption>("encryption");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("flag");

    const QByteArray right(kPassword);
    const QByteArray wrong("wrong password");
    const struct {
        const char* name;
        Pkcs12Encryption encryption;
    } kinds[] = {{"modern AES", Pkcs12Encryption::Modern},
                 {"legacy RC2/3DES", Pkcs12Encryption::Legacy},
                 {"3DES", Pkcs12Encryption::TripleDes}};
    for (const auto& kind : kinds) {
        QTest::addRow("%s, right password", kind.name)
            << Fixture::WithKey << kind.encryption << right << int(TW_OK) << 1;
        // A wrong password has a status of its own, apart from TW_PKCS12_INVALID for damaged
        // content.
        QTest::addRow("%s, wrong password", kind.name)
            << Fixture::WithKey << kind.encryption << wrong << int(TW_PKCS12_BAD_PASSWORD) << 0;
        // A file without a key is still TW_OK; the flag 0 is what tells the caller that there is
        // nothing to import.
        QTest::addRow("%s, without key", kind.name)
            << Fixture::WithoutKey << kind.encryption << right << int(TW_OK) << 0;
    }
    QTest::newRow("key with its chain")
        << Fixture::WithKeyAndChain << Pkcs12Encryption::Modern << right << int(TW_OK) << 1;
    // A null QByteArray still gives a pointer to an empty string from constData(), so the parser
    // receives "" and not a null pointer.
    QTest::newRow("empty password") << Fixture::WithKey << Pkcs12Encryption::Modern << QByteArray()
                                    << int(TW_OK) << 1;
    // Legacy matters here: parses() gives the file an empty password for WithKey with Modern, so
    // this row keeps kPassword on the file. With Modern the file would open and the row would
    // fail.
    QTest::newRow("empty password given for a protected file")
        << Fixture::WithKey << Pkcs12Encryption::Legacy << QByteArray("") << int(TW_PKCS12_BAD_PASSWORD) << 0;
    QTest::newRow("truncated file") << Fixture::Truncated << Pkcs12Encryption::Modern << right
                                    << int(TW_PKCS12_INVALID) << 0;
    QTest::newRow("a certificate, not PKCS#12")
        << Fixture::CertificateFile << Pkcs12Encryption::Modern << right << int(TW_PKCS12_INVALID) << 0;
    QTest::newRow("text file") << Fixture::Text << Pkcs12Encryption::Modern << right << int(TW_PKCS12_INVALID)
                               << 0;
    QTest::newRow("empty file") << Fixture::Empty << Pkcs12Encryption::Modern << right
                                << int(TW_PKCS12_INVALID) << 0;
    // A path that cannot be read as a file is told apart from readable bytes that are no PKCS#12,
    // which the empty file above counts as.
    QTest::newRow("missing file") << Fixture::Missing << Pkcs12Encryption::Modern << right
                                  << int(TW_FILE_UNREADABLE) << 0;
    QTest::newRow("a folder") << Fixture::Folder << Pkcs12Encryption::Modern << right
                              << int(TW_FILE_UNREADABLE) << 0;
}

void Pkcs12Test::parses() {
    QFETCH(Fixture, fixture);
    QFETCH(Pkcs12Encryption, encryption);
    QFETCH(QByteArray, password);
    QFETCH(int, flag);

    // The file's own password is kPassword, except in the "empty password" row, whose file
    // is protected by the empty password it is opened with.
    const std::string filePassword =
        (password.isEmpty() && fixture == Fixture::WithKey && encryption == Pkcs12Encryption::Modern)
            ? std::string()
            : std::string(kPassword);
    // Built for every row, although just WithKey and Truncated use these bytes; the other cases
    // make their own content or none.
    std::vector<unsigned char> p12 = MakePkcs12(m_holder, filePassword, encryption);
    QString path;
    switch (fixture) {
    case Fixture::WithKey:
        path = write(u"holder.p12"_s, p12);
        break;
    // m_other's certificate is an end-entity certificate like the holder's, but its key is not in
    // the file. A parser that picked a certificate by position and not by key could keep the wrong
    // one, which the X509_cmp below would show.
    case Fixture::WithKeyAndChain:
        path = write(u"chain.p12"_s,
                     MakePkcs12(m_holder, filePassword, encryption, {m_ca.cert.get(), m_other.cert.get()}));
        break;
    case Fixture::WithoutKey:
        path = write(u"nokey.p12"_s,
                     MakePkcs12WithoutKey({m_holder.cert.get(), m_ca.cert.get()}, filePassword, encryption));
        break;
    case Fixture::Truncated:
        // Half the bytes are dropped, so 3000 would become 1500, and the length in the outer DER
        // header promises more than the file holds.
        p12.resize(p12.size() / 2);
        path = write(u"truncated.p12"_s, p12);
        break;
    case Fixture::CertificateFile:
        path = write(u"holder.cer"_s, CertDer(m_holder.cert.get()));
        break;
    case Fixture::Text:
        path = write(u"notes.p12"_s, std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o', '\n'});
        break;
    case Fixture::Empty:
        path = write(u"empty.p12"_s, {});
        break;
    case Fixture::Missing:
        path = m_dir.filePath(u"absent.p12"_s);
        break;
    case Fixture::Folder:
        path = m_dir.path();
        break;
    }

    // Something parsed before must never survive a later parse, whatever its outcome.
    int32_t earlier = 0;
    QCOMPARE(parse(write(u"earlier.p12"_s, MakePkcs12(m_other, "x")), "x", earlier), TW_OK);
    // Makes sure there is something to lose. Without it, the null check after a refused file would
    // pass even if nothing had ever been kept.
    QVERIFY(tarnwick::CurrentPkcs12() != nullptr);

    int32_t parsed = -1;
    const int32_t status = parse(path, password.constData(), parsed);
    QTEST(int(status), "status");
    QCOMPARE(int(parsed), flag);

    const tarnwick::ParsedPkcs12* kept = tarnwick::CurrentPkcs12();
    // Content is kept exactly when the flag is 1. A TW_OK file without a key must therefore also
    // leave nothing, and the earlier file's content must be gone.
    QCOMPARE(kept != nullptr, flag == 1);
    if (kept) {
        // The holder's own certificate and key, not a certificate of the chain.
        QCOMPARE(X509_cmp(kept->cert, m_holder.cert.get()), 0);
        // EVP_PKEY_eq answers 1 for equal keys, 0 for different ones and a negative number when it
        // cannot compare, so the test asks for 1 and not for any non-zero value.
        QCOMPARE(EVP_PKEY_eq(kept->key, m_holder.key.get()), 1);
    }
}

void Pkcs12Test::replacesKeptContent() {
    int32_t parsed = 0;
    QCOMPARE(parse(write(u"first.p12"_s, MakePkcs12(m_holder, kPassword)), kPassword, parsed), TW_OK);
    QCOMPARE(X509_cmp(tarnwick::CurrentPkcs12()->cert, m_holder.cert.get()), 0);
    // The second file differs in owner and in encryption, so the replacement is also tried from
    // one encryption to the other.
    QCOMPARE(parse(write(u"second.p12"_s, MakePkcs12(m_other, kPassword, Pkcs12Encryption::Legacy)),
                   kPassword, parsed),
             TW_OK);
    QCOMPARE(X509_cmp(tarnwick::CurrentPkcs12()->cert, m_other.cert.get()), 0);
    QCOMPARE(EVP_PKEY_eq(tarnwick::CurrentPkcs12()->key, m_other.key.get()), 1);

    // Bad arguments answer with a status and also drop what was kept.
    QCOMPARE(pkcs12_file_parse(nullptr, kPassword, &parsed), TW_ARGUMENTS_BAD);
    QCOMPARE(tarnwick::CurrentPkcs12(), nullptr);
    // No test writes x.p12. Expecting TW_ARGUMENTS_BAD and not TW_FILE_UNREADABLE shows that the
    // arguments are judged before the file is opened.
    QCOMPARE(pkcs12_file_parse("x.p12", nullptr, &parsed), TW_ARGUMENTS_BAD);
    QCOMPARE(pkcs12_file_parse("x.p12", kPassword, nullptr), TW_ARGUMENTS_BAD);

    // Nothing is kept at this point, so this call covers a release with nothing to release.
    tarnwick::ReleasePkcs12();
    QCOMPARE(tarnwick::CurrentPkcs12(), nullptr);
}

QTEST_GUILESS_MAIN(Pkcs12Test)
#include "Pkcs12Test.moc"
