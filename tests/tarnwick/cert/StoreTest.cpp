// The NSS certificate store: container_addcert_to_store and remove_all_certs_from_store on
// a private HOME, checked with NSS's own certutil and modutil.
#include "DemoCerts.h"
#include "SoftHsm.h"
#include "ToolRun.h"
#include "tarnwick.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace usbkey::democerts;
namespace test = usbkey::test;

namespace {

// The provider name becomes the name of the NSS module and the end of each certificate's nickname.
// The tests below spell it out in their expected texts, so a change here has to be made there too.
constexpr char kProvider[] = "Test Provider CSP V1.1";
constexpr char kOtherProvider[] = "Another CSP";

} // namespace

class StoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this before every test function and before every data row, so each row of
    // refusesBadInput also starts without a database.
    void init();
    void refusesBeforeModuleIsLoaded(); // must stay the first test: it needs an unloaded library
    void refusesBadInput_data();
    void refusesBadInput();
    void registersAndRemoves();
    void replacesChangedRegistrations();
    void keepsAnotherRegistrationOfTheModule();
    void toolsInheritNoDescriptor();

private:
    // The sql: prefix selects NSS's SQLite format, whose certificate file is cert9.db. For a home
    // of /tmp/a this gives sql:/tmp/a/.pki/nssdb.
    QString database() const { return u"sql:"_s + m_home->path() + u"/.pki/nssdb"_s; }
    QByteArray listCertificates() const {
        return test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database()}).output;
    }
    QByteArray listModules() const {
        return test::RunTool(u"modutil"_s, {u"-list"_s, u"-dbdir"_s, database()}).output;
    }
    // The -r option prints the raw DER, which can be compared byte for byte with what was
    // registered. A nickname that certutil does not find gives an empty array, which matches no
    // real certificate.
    QByteArray certificateBytes(const QString& nickname) const {
        const test::ToolRun run =
            test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database(), u"-n"_s, nickname, u"-r"_s});
        return run.exitCode == 0 ? run.output : QByteArray();
    }
    static int32_t add(const char* container, const char* provider, int32_t kind,
                       const std::vector<unsigned char>& der) {
        return container_addcert_to_store(container, provider, kind, der.data(),
                                          static_cast<int32_t>(der.size()));
    }
    std::vector<unsigned char> certificate(const std::string& commonName);

    usbkey::test::SoftHsm m_hsm;
    // Optional so that init() can replace it: emplace destroys the previous folder, and the
    // database of the test before goes with it.
    std::optional<QTemporaryDir> m_home;
    Identity m_ca;
    KeyPtr m_key;
};

void StoreTest::initTestCase() {
    QVERIFY(m_hsm.isValid());
    QVERIFY2(!QStandardPaths::findExecutable(u"certutil"_s).isEmpty(), "certutil (libnss3-tools) is needed");
    m_ca = MakeCa("Store Test CA");
    // Generating an RSA key is slow, so one is made for the whole run and shared by every
    // certificate that certificate() issues. The certificates differ in their subject, not in
    // their key.
    m_key = MakeRsaKey(2048);
}

void StoreTest::init() {
    // A fresh HOME for every test: the database is created there on first use.
    m_home.emplace();
    QVERIFY(m_home->isValid());
    // The library has to find its database through HOME, while database() uses m_home directly.
    // Both must name the same folder, or the tools would look at another database than the one the
    // library changed.
    qputenv("HOME", m_home->path().toLocal8Bit());
}

std::vector<unsigned char> StoreTest::certificate(const std::string& commonName) {
    CertOptions options;
    options.commonName = commonName;
    return CertDer(MakeCertificate(m_ca, m_key.get(), options).get());
}

void StoreTest::refusesBeforeModuleIsLoaded() {
    // The arguments are good, so the missing module is the one thing left to refuse.
    QCOMPARE(add("Alice", kProvider, TW_KIND_SIGNATURE, certificate("Alice")), TW_CRYPTOKI_NOT_INITIALIZED);
    // Nothing to remove without a database, and removing does not create one.
    QCOMPARE(remove_all_certs_from_store(kProvider), TW_OK);
    QVERIFY(!QFile::exists(m_home->filePath(u".pki/nssdb/cert9.db"_s)));

    // Loading here serves the later tests as well: the library keeps its module for the whole
    // process, and they register certificates without loading one themselves.
    QCOMPARE(m_hsm.load(), TW_OK);
}

void StoreTest::refusesBadInput_data() {
    QTest::addColumn<QByteArray>("container");
    QTest::addColumn<QByteArray>("provider");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("cut"); // bytes of the certificate passed; -1: all, -2: null pointer
    QTest::addColumn<int>("status");

    // The null QByteArray stands for a null pointer and QByteArray("") for an empty string.
    // refusesBadInput() tells them apart with isNull(), so the two must not be swapped.
    QTest::newRow("null container") << QByteArray() << QByteArray(kProvider) << 2 << -1
                                    << int(TW_ARGUMENTS_BAD);
    QTest::newRow("null provider") << QByteArray("A") << QByteArray() << 2 << -1 << int(TW_ARGUMENTS_BAD);
    QTest::newRow("empty provider") << QByteArray("A") << QByteArray("") << 2 << -1 << int(TW_ARGUMENTS_BAD);
    // Kinds 0 and 3 are refused as arguments, while the 2 used in the other rows is accepted: the
    // truncated row gets as far as reading its certificate.
    QTest::newRow("kind 0") << QByteArray("A") << QByteArray(kProvider) << 0 << -1 << int(TW_ARGUMENTS_BAD);
    QTest::newRow("kind 3") << QByteArray("A") << QByteArray(kProvider) << 3 << -1 << int(TW_ARGUMENTS_BAD);
    // The full length is still passed with the null pointer, so the pointer alone is at fault.
    QTest::newRow("null certificate")
        << QByteArray("A") << QByteArray(kProvider) << 2 << -2 << int(TW_ARGUMENTS_BAD);
    QTest::newRow("empty certificate")
        << QByteArray("A") << QByteArray(kProvider) << 2 << 0 << int(TW_ARGUMENTS_BAD);
    // The 2048-bit modulus alone takes 256 bytes, so 200 bytes always cut the certificate short.
    // Pointer and length are fine as arguments, and the refusal has to come from reading the DER.
    QTest::newRow("truncated certificate")
        << QByteArray("A") << QByteArray(kProvider) << 2 << 200 << int(TW_CERT_INVALID);
}

void StoreTest::refusesBadInput() {
    QFETCH(QByteArray, container);
    QFETCH(QByteArray, provider);
    QFETCH(int, kind);
    QFETCH(int, cut);
    std::vector<unsigned char> der = certificate("Bad Input");
    if (cut >= 0) {
        der.resize(static_cast<std::size_t>(cut));
    }
    // constData() of a null QByteArray points to an empty string, so the null pointers have to be
    // passed explicitly.
    const int32_t status =
        container_addcert_to_store(container.isNull() ? nullptr : container.constData(),
                                   provider.isNull() ? nullptr : provider.constData(), kind,
                                   cut == -2 ? nullptr : der.data(), static_cast<int32_t>(der.size()));
    QTEST(int(status), "status");
    QCOMPARE(remove_all_certs_from_store(nullptr), TW_ARGUMENTS_BAD);
    // Refused before anything was done: no database was created.
    QVERIFY(!QFile::exists(m_home->filePath(u".pki/nssdb/cert9.db"_s)));
}

void StoreTest::registersAndRemoves() {
    // The subjects differ so that the encoded certificates differ; the byte comparisons below
    // could not tell two entries apart otherwise.
    const std::vector<unsigned char> exchange = certificate("Alice Exchange");
    const std::vector<unsigned char> signature = certificate("Alice Signature");
    const std::vector<unsigned char> colon = certificate("Colon");
    const std::vector<unsigned char> other = certificate("Other Provider");
    const std::vector<unsigned char> own = certificate("The User's Own");

    QCOMPARE(add("容器 一", kProvider, TW_KIND_EXCHANGE, exchange), TW_OK);
    QVERIFY(QFile::exists(m_home->filePath(u".pki/nssdb/cert9.db"_s))); // created as browsers do
    // The same container with the other kind makes a second entry, because the kind is part of the
    // nickname. Neither may replace the other.
    QCOMPARE(add("容器 一", kProvider, TW_KIND_SIGNATURE, signature), TW_OK);
    // NSS reads a colon in a nickname as the end of a token name, so a container name with one is
    // a special case for any lookup by nickname.
    QCOMPARE(add("Plain:Name", kProvider, TW_KIND_SIGNATURE, colon), TW_OK);
    QCOMPARE(add("Other", kOtherProvider, TW_KIND_SIGNATURE, other), TW_OK);
    // Adds a certificate the way a user would, outside the library. With no input file named,
    // certutil reads it from standard input, and ",," gives it no trust. The removal below must
    // leave it alone.
    QCOMPARE(test::RunTool(u"certutil"_s,
                           {u"-A"_s, u"-d"_s, database(), u"-n"_s, u"My own"_s, u"-t"_s, u",,"_s},
                           test::ToBytes(own))
                 .exitCode,
             0);
    // Registering again changes nothing.
    QCOMPARE(add("容器 一", kProvider, TW_KIND_SIGNATURE, signature), TW_OK);

    QByteArray listing = listCertificates();
    // Counting to exactly 1, and not just looking for the text, is what shows that the repeated
    // registration made no second entry.
    QCOMPARE(listing.count("容器 一 (key exchange, Test Provider CSP V1.1)"), 1);
    QCOMPARE(listing.count("容器 一 (signature, Test Provider CSP V1.1)"), 1);
    QCOMPARE(listing.count("Plain:Name (signature, Test Provider CSP V1.1)"), 1);
    QCOMPARE(certificateBytes(u"容器 一 (key exchange, Test Provider CSP V1.1)"_s), test::ToBytes(exchange));
    QCOMPARE(certificateBytes(u"容器 一 (signature, Test Provider CSP V1.1)"_s), test::ToBytes(signature));

    QByteArray modules = listModules();
    // modutil lists modules as a number, a dot and the name. The leading ". " and the line end pin
    // the whole name, so a longer name that contains it does not pass.
    QVERIFY2(modules.contains(". Test Provider CSP V1.1\n"), modules.constData());
    const QByteArray module =
        QFileInfo(QString::fromLocal8Bit(usbkey::test::SoftHsm::modulePath())).fileName().toLocal8Bit();
    // The slash after "library name:" shows that the module was registered by its absolute path.
    // Its folder is not compared, just the file name in the next check.
    QVERIFY2(modules.contains(". Test Provider CSP V1.1\n\tlibrary name: /"), modules.constData());
    QVERIFY2(modules.contains(module), modules.constData());

    // Removal goes by provider: the entries of all its containers and its module go, while the
    // other provider's certificate and the user's own stay.
    QCOMPARE(remove_all_certs_from_store(kProvider), TW_OK);
    listing = listCertificates();
    QVERIFY2(!listing.contains("Test Provider CSP V1.1"), listing.constData());
    QVERIFY2(listing.contains("Other (signature, Another CSP)"), listing.constData());
    QVERIFY2(listing.contains("My own"), listing.constData());
    modules = listModules();
    QVERIFY2(!modules.contains("Test Provider CSP V1.1"), modules.constData());

    // Nothing left to remove is not a failure.
    QCOMPARE(remove_all_certs_from_store(kProvider), TW_OK);
}

void StoreTest::replacesChangedRegistrations() {
    // A container re-created with a new certificate: the nickname now names the new one.
    QCOMPARE(add("Bob", kProvider, TW_KIND_SIGNATURE, certificate("Bob Old")), TW_OK);
    const std::vector<unsigned char> renewed = certificate("Bob New");
    // Same container, kind and provider as before, so the nickname is the same. The old
    // certificate has to give way, or the name would stand for two.
    QCOMPARE(add("Bob", kProvider, TW_KIND_SIGNATURE, renewed), TW_OK);
    QCOMPARE(listCertificates().count("Bob (signature, Test Provider CSP V1.1)"), 1);
    QCOMPARE(certificateBytes(u"Bob (signature, Test Provider CSP V1.1)"_s), test::ToBytes(renewed));

    // The provider's module registered from another file (the module moved): the
    // registration follows the module the library has loaded.
    QCOMPARE(remove_all_certs_from_store(kProvider), TW_OK);
    // A copy under another path is a different file to NSS, so it can be registered under the
    // provider's name as if the module had been moved since.
    const QString copy = m_home->filePath(u"old-module.so"_s);
    QVERIFY(QFile::copy(QString::fromLocal8Bit(usbkey::test::SoftHsm::modulePath()), copy));
    // The -force option keeps modutil from asking for confirmation, which would leave the test
    // waiting for an answer.
    QCOMPARE(test::RunTool(u"modutil"_s, {u"-dbdir"_s, database(), u"-add"_s, QString::fromLatin1(kProvider),
                                          u"-libfile"_s, copy, u"-force"_s})
                 .exitCode,
             0);
    // Shows that the stale registration is really there; the later check that the path is gone
    // would prove nothing without it.
    QVERIFY(listModules().contains(copy.toLocal8Bit()));
    QCOMPARE(add("Bob", kProvider, TW_KIND_SIGNATURE, renewed), TW_OK);
    const QByteArray modules = listModules();
    QVERIFY2(!modules.contains(copy.toLocal8Bit()), modules.constData());
    QVERIFY2(modules.contains(". Test Provider CSP V1.1\n"), modules.constData());
}

void StoreTest::keepsAnotherRegistrationOfTheModule() {
    // The key's module already registered by someone else under another name: NSS cannot
    // load the file twice, so the key is reached through that registration, which stays.
    QVERIFY(QDir().mkpath(m_home->filePath(u".pki/nssdb"_s)));
    // certutil creates a database only in a folder that exists, hence the mkpath before. The empty
    // password keeps the tools from prompting.
    QCOMPARE(test::RunTool(u"certutil"_s, {u"-N"_s, u"--empty-password"_s, u"-d"_s, database()}).exitCode, 0);
    QCOMPARE(test::RunTool(u"modutil"_s,
                           {u"-dbdir"_s, database(), u"-add"_s, u"Distro Module"_s, u"-libfile"_s,
                            QString::fromLocal8Bit(usbkey::test::SoftHsm::modulePath()), u"-force"_s})
                 .exitCode,
             0);

    QCOMPARE(add("Carol", kProvider, TW_KIND_EXCHANGE, certificate("Carol")), TW_OK);
    QVERIFY(listCertificates().contains("Carol (key exchange, Test Provider CSP V1.1)"));
    QByteArray modules = listModules();
    QVERIFY2(modules.contains(". Distro Module\n"), modules.constData());
    // The certificate is registered under the provider's name although no module of that name is
    // added.
    QVERIFY2(!modules.contains("Test Provider CSP V1.1"), modules.constData());

    QCOMPARE(remove_all_certs_from_store(kProvider), TW_OK);
    QVERIFY(!listCertificates().contains("Carol"));
    modules = listModules();
    QVERIFY2(modules.contains(". Distro Module\n"), modules.constData());
}

// certutil and modutil get the three standard streams and nothing else of ours: a
// descriptor the program (or a library it loaded) left open without close-on-exec must
// not reach them.
void StoreTest::toolsInheritNoDescriptor() {
    QTemporaryDir tools;
    QVERIFY(tools.isValid());
    const QString record = tools.filePath(u"record"_s);
    // Stand-ins that note whether descriptor 50 reached them, then fail.
    for (const QString& name : {u"certutil"_s, u"modutil"_s}) {
        QFile script(tools.filePath(name));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // $$ is the shell's own process number, so the script looks at the descriptors it was
        // started with. Appending keeps one line for each run, and the exit code 1 makes the
        // registration fail.
        script.write("#!/bin/sh\nif [ -e /proc/$$/fd/50 ]; then echo inherited; else echo clean; fi >> \"" +
                     record.toLocal8Bit() + "\"\nexit 1\n");
        script.close();
        QVERIFY(
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    int pipeEnds[2] = {-1, -1};
    QVERIFY(::pipe(pipeEnds) == 0); // no O_CLOEXEC, as a careless library would leave it
    // dup2 gives the descriptor a fixed number the scripts can look for, and the duplicate has
    // close-on-exec off whatever the original had.
    QVERIFY(::dup2(pipeEnds[0], 50) == 50);
    const QByteArray previousPath = qgetenv("PATH");
    qputenv("PATH", tools.path().toLocal8Bit() + ':' + previousPath);
    const int32_t status = add("Alice", kProvider, TW_KIND_SIGNATURE, certificate("Alice"));
    // The environment and the descriptors are put back before anything is checked, because a
    // failing QCOMPARE returns at once and would leave them changed.
    qputenv("PATH", previousPath);
    ::close(50);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    QCOMPARE(status, TW_STORE_FAILED);
    QFile noted(record);
    QVERIFY(noted.open(QIODevice::ReadOnly));
    const QByteArray lines = noted.readAll();
    QVERIFY2(lines.startsWith("clean") && !lines.contains("inherited"), lines.constData());
}

// No display is needed: this main creates a QCoreApplication and runs the test functions in their
// declared order in one process.
QTEST_GUILESS_MAIN(StoreTest)
#include "StoreTest.moc"
