// The binding over the real token library and SoftHSM2 keys: what the program's pages get
// back through the binding when a real library and a real PKCS#11 module sit behind it.

#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "SoftHsm.h"
#include "tarnwick.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

constexpr int32_t kRsaAlgorithm = 0; // CKK_RSA, as the library reports the key type
// The default for both holder() and CompareWithHolder, so a certificate made without a given size
// is also checked against the right one.
constexpr int kHolderKeyBits = 2048;

// What every end-entity certificate of these tests says about itself.
const char kHolderName[] = "张伟 Holder";
// Compared as text, so the binding has to report upper-case digits with no separators and keep the
// leading zero.
const char kSerialHex[] = "0A1B2C3D4E";
constexpr UtcTime kNotBefore{2021, 3, 5, 8, 30, 0};
// One second before midnight UTC. A conversion to a time zone east of UTC would turn 4 March into
// 5 March and fail the date comparison.
constexpr UtcTime kNotAfter{2031, 3, 4, 23, 59, 59};

// Copies the bytes, so the result stays valid when the vector passed in is a temporary, as it is
// in most calls here.
QByteArray Bytes(const std::vector<unsigned char>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Reads just the first ContainerCount slots. Whether a slot behind them was cleared has to be
// checked separately, as containerNames does.
QStringList NamesOf(const TZ8Info& info) {
    QStringList names;
    for (int32_t i = 0; i < info.ContainerCount; ++i) {
        names.append(info.ContainerNames[static_cast<std::size_t>(i)]);
    }
    return names;
}

// A record whose container part shows whether a call rewrote it.
TZ8Info StaleInfo() {
    TZ8Info info;
    info.ContainerCount = 3;
    info.ContainerNames.fill(u"stale"_s);
    return info;
}

// SoftHSM2 keys made afresh, loaded and discovered through the binding.
struct LibraryKeys {
    usbkey::test::SoftHsm hsm;
    QTemporaryDir files;
    // Filled in by FindKeys and includes the blank key. Valid handles run from 0 to count - 1,
    // which makes count itself a handle the library does not know.
    int32_t count = 0;

    // The order of the steps matters: the library is loaded first, then the keys are added, and
    // FindKeys comes last so that it sees them. The first step that fails ends the chain and gives
    // false.
    bool make(const QList<QByteArray>& labels) {
        return hsm.isValid() && files.isValid() &&
               InitTokenLibrary(QFile::decodeName(usbkey::test::SoftHsm::modulePath())) == 0 &&
               hsm.addKeys(labels) == 0 && FindKeys(count) == 0;
    }

    // The handle of the key with that label in the last discovery, -1 when none has it.
    int32_t handleOf(const QString& label) const {
        // Searches by label because the place of a key in the discovery is not taken for granted.
        // A key whose information cannot be read is passed over, and of two equal labels the lower
        // handle wins.
        for (int32_t key = 0; key < count; ++key) {
            TZ8Info info;
            if (GetKeyInfo(key, info) == 0 && LabelText(info) == label) {
                return key;
            }
        }
        return -1;
    }

    // One logged-in key; its handle, or -1.
    int32_t makeLoggedIn() {
        if (!make({"Binding Key"})) {
            return -1;
        }
        const int32_t key = handleOf(u"Binding Key"_s);
        int32_t tries = 0;
        // The handle is tested first, so KeyLogin is never called with -1. A missing key and a
        // refused PIN both come back as -1, which leaves callers one value to check.
        return key >= 0 && KeyLogin(key, QString::fromLatin1(usbkey::test::kUserPin), tries) == 0 ? key : -1;
    }

    // A file under `folder` (made if missing) of the temporary directory.
    QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes) const {
        // mkpath also succeeds when the folder exists, so a test can write several files to the
        // same one, as pkcs12Import does.
        if (!QDir(files.path()).mkpath(folder)) {
            return {};
        }
        const QString path = files.filePath(folder + u'/' + name);
        const std::vector<unsigned char> data(bytes.cbegin(), bytes.cend());
        // An empty path means that the folder or the file could not be written. Callers check for
        // it before they hand the path to an import.
        return WriteFile(QFile::encodeName(path).toStdString(), data) ? path : QString();
    }
};

// Reads the certificate of `kind` back through both binding operations and compares it with
// what the holder's certificate says. QCOMPARE returns from here only; callers check
// QTest::currentTestFailed().
void CompareWithHolder(int32_t key, const QString& container, int32_t kind, const Identity& holder,
                       const QString& issuer, int keyBits = kHolderKeyBits) {
    // The expected bytes are encoded from the certificate in memory, not read from the imported
    // file. A certificate that was imported as PEM must therefore also come back as DER.
    const QByteArray der = Bytes(CertDer(holder.cert.get()));

    TZ8CertInfo info;
    QCOMPARE(ReadCertInfo(key, container, kind, info), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(info.CertData.data()), info.CertLen), der);
    // holder() also gives the certificate a country and an organisation. The record must show the
    // common name alone.
    QCOMPARE(info.SubjectName, QString::fromUtf8(kHolderName));
    QCOMPARE(info.IssuerName, issuer);
    QCOMPARE(info.Version, 3);
    QCOMPARE(info.SerialNumber, QString::fromLatin1(kSerialHex));
    QCOMPARE(info.ValidFrom, u"2021-03-05"_s);
    QCOMPARE(info.ValidTo, u"2031-03-04"_s);
    // Compares the year, month and day only; the time fields behind them are not looked at here.
    QCOMPARE(QList<int32_t>(info.ValidFromParts.begin(), info.ValidFromParts.begin() + 3),
             (QList<int32_t>{2021, 3, 5}));
    QCOMPARE(QList<int32_t>(info.ValidToParts.begin(), info.ValidToParts.begin() + 3),
             (QList<int32_t>{2031, 3, 4}));
    QCOMPARE(info.KeyAlgorithm, kRsaAlgorithm);
    QCOMPARE(info.KeyBits, keyBits);

    // The second way to read a certificate returns the bytes without decoding them. The buffer is
    // passed in empty, so the call has to size it, and the bytes must match those in the record.
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    QCOMPARE(ReadCertData(key, container, kind, buffer, length), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), length), der);
}

// Whatever is not the exchange kind maps to exchange, so the result makes sense for the two
// certificate kinds only.
int32_t OtherKind(int32_t kind) {
    return kind == kCertKindExchange ? kCertKindSignature : kCertKindExchange;
}

} // namespace

// One CA is made before the first test and signs the holder certificates used by the imports. Each
// test row builds its own LibraryKeys, with new SoftHSM2 keys, a new discovery and its own
// temporary folder, so containers, logins and files do not carry over. The tests then go through
// the binding alone: they create a container, import a file and read the result back.
class TestBindingLibrary : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void findKeysAndKeyInfo_data();
    void findKeysAndKeyInfo();
    void containerNames_data();
    void containerNames();
    void pkcs12Import_data();
    void pkcs12Import();
    void releasedFileImportsNothing();
    void certificateFileImport_data();
    void certificateFileImport();

private:
    // Issues a certificate with its private key, signed by m_ca, so initTestCase must have run.
    // Name, serial number and dates are the same each time; the usage follows the kind asked for,
    // and the key size can be chosen. Tests that hold two of them tell them apart by their DER
    // bytes.
    Identity holder(int32_t kind, int keyBits = kHolderKeyBits) const {
        CertOptions options;
        options.commonName = kHolderName;
        options.nameAttributes = {{"C", "CN"}, {"O", "Binding Tests"}};
        options.usage = kind == kCertKindExchange ? Usage::KeyExchange : Usage::Signature;
        options.notBefore = kNotBefore;
        options.notAfter = kNotAfter;
        options.serialHex = kSerialHex;
        options.keyBits = keyBits;
        return MakeEndEntity(m_ca, options);
    }
    // Names the CA when it is made and serves as the expected issuer afterwards, so the two cannot
    // drift apart.
    QString issuerName() const { return u"Binding Test CA"_s; }

    Identity m_ca;
};

void TestBindingLibrary::initTestCase() {
    m_ca = MakeCa(issuerName().toStdString());
}

void TestBindingLibrary::findKeysAndKeyInfo_data() {
    QTest::addColumn<QStringList>("labels");

    QTest::newRow("one key") << QStringList{u"Binding Key"_s};
    // The second label must survive the way through the PKCS#11 label field and back as UTF-8.
    QTest::newRow("two keys, one label not ASCII") << QStringList{u"Alpha"_s, u"密钥 Zwei"_s};
}

// Every initialised key is found, connected and described; SoftHSM2 always adds a blank one.
void TestBindingLibrary::findKeysAndKeyInfo() {
    QFETCH(QStringList, labels);

    LibraryKeys keys;
    QList<QByteArray> utf8Labels;
    for (const QString& label : labels) {
        utf8Labels.append(label.toUtf8());
    }
    QVERIFY(keys.make(utf8Labels));
    QCOMPARE(keys.count, labels.size() + 1);

    QStringList found;
    for (int32_t key = 0; key < keys.count; ++key) {
        // A new stale record for every key, so the checks of the container part do not depend on
        // the key before it.
        TZ8Info info = StaleInfo();
        QCOMPARE(GetKeyInfo(key, info), 0);
        if (LabelText(info).isEmpty()) {
            continue; // the blank key
        }
        found.append(LabelText(info));
        QCOMPARE(FixedFieldText(info.Manufacturer), u"Test Maker"_s);
        QCOMPARE(FixedFieldText(info.Model), u"SoftHSM v2"_s);
        // PKCS#11 gives a token's serial number a field of 16 characters, and SoftHSM2 fills all
        // of it.
        QCOMPARE(FixedFieldText(info.SerialNumber).size(), 16);
        QCOMPARE(info.MinPinLen, 4);
        QCOMPARE(info.MaxPinLen, 16);
        // Free space and version numbers depend on the installed SoftHSM2, so only their ranges
        // are checked.
        QVERIFY(info.FreeSpace > 0 && info.FreeSpace <= info.TotalSpace);
        QVERIFY(info.HardwareVersion > 0 && info.FirmwareVersion > 0);
        // The container part belongs to LoadContainerNames.
        QCOMPARE(info.ContainerCount, 3);
        QCOMPARE(info.ContainerNames[0], u"stale"_s);
    }
    // The order of discovery is not part of what is tested, so both lists are sorted. A missing,
    // doubled or misread label still makes them differ.
    found.sort();
    labels.sort();
    QCOMPARE(found, labels);
}

void TestBindingLibrary::containerNames_data() {
    QTest::addColumn<QStringList>("created");
    QTest::addColumn<QString>("deleted");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("listedAfterDelete");

    // "Zeta" is created before "Alpha" and must be listed first: the list keeps the order of
    // creation, and a deletion closes the gap without moving the others.
    QTest::newRow("spaces and non-ASCII characters")
        << QStringList{u"Zeta"_s, u"With Spaces"_s, u"证书容器 Ключ"_s, u"Alpha"_s} << u"证书容器 Ключ"_s
        << QStringList{u"Zeta"_s, u"With Spaces"_s, u"证书容器 Ключ"_s, u"Alpha"_s}
        << QStringList{u"Zeta"_s, u"With Spaces"_s, u"Alpha"_s};
    // Spaces belong to the name. None may be trimmed or merged, and "Trail  " must be deleted
    // under exactly that spelling.
    QTest::newRow("spaces at the ends and in a row")
        << QStringList{u" Lead"_s, u"Trail  "_s, u"a  b"_s} << u"Trail  "_s
        << QStringList{u" Lead"_s, u"Trail  "_s, u"a  b"_s} << QStringList{u" Lead"_s, u"a  b"_s};
}

void TestBindingLibrary::containerNames() {
    QFETCH(QStringList, created);
    QFETCH(QString, deleted);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, listedAfterDelete);

    LibraryKeys keys;
    const int32_t key = keys.makeLoggedIn();
    QVERIFY(key >= 0);

    // A new key has no containers. The stale count of 3 must become 0 and the first slot must be
    // emptied, even though there is no name to write.
    TZ8Info info = StaleInfo();
    QCOMPARE(LoadContainerNames(key, info), 0);
    QCOMPARE(NamesOf(info), QStringList());
    QCOMPARE(info.ContainerNames[0], QString());

    for (const QString& name : created) {
        QCOMPARE(CreateContainer(key, name), 0);
    }
    // The list cannot tell an asterisk from a space: such a name is refused, never listed.
    QCOMPARE(CreateContainer(key, u"a*b"_s), TW_CONTAINER_NAME_INVALID);
    info = StaleInfo();
    QCOMPARE(LoadContainerNames(key, info), 0);
    QCOMPARE(NamesOf(info), listed);
    // The slot right behind the last name, slot 4 for the four names of the first row, must have
    // lost its stale text.
    QCOMPARE(info.ContainerNames[static_cast<std::size_t>(listed.size())], QString());

    QCOMPARE(DeleteContainer(key, deleted), 0);
    // The record still holds the longer list, so this load has to shrink the count: from four to
    // three in the first row, from three to two in the second.
    QCOMPARE(LoadContainerNames(key, info), 0);
    QCOMPARE(NamesOf(info), listedAfterDelete);

    // A key handle the library does not know leaves the record as it was.
    const TZ8Info before = info;
    // Handles start at 0, so keys.count is the first one beyond the keys that were found.
    QCOMPARE(LoadContainerNames(keys.count, info), TW_SLOT_ID_INVALID);
    QCOMPARE(NamesOf(info), NamesOf(before));
}

void TestBindingLibrary::pkcs12Import_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("encryption");
    QTest::addColumn<bool>("existingContainer"); // holding a certificate of the other kind
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("folder");

    QTest::newRow("key exchange, modern file, new container")
        << kCertKindExchange << int(Pkcs12Encryption::Modern) << false << u"p12-password"_s << u"files"_s;
    QTest::newRow("signature, legacy file, existing container")
        << kCertKindSignature << int(Pkcs12Encryption::Legacy) << true << u"p12-password"_s << u"files"_s;
    QTest::newRow("key exchange, 3DES file, existing container")
        << kCertKindExchange << int(Pkcs12Encryption::TripleDes) << true << u"p12-password"_s << u"files"_s;
    // The file is made with the UTF-8 bytes of the password, while the binding converts the
    // password to the locale's code set. The two agree in a UTF-8 locale, which this row therefore
    // needs.
    QTest::newRow("signature, non-ASCII password and folder, new container")
        << kCertKindSignature << int(Pkcs12Encryption::Modern) << false << u"пароль 密码"_s << u"证书 文件"_s;
}

// The import dialog's parse, then the worker's container creation and import, then what the
// certificate page reads back.
void TestBindingLibrary::pkcs12Import() {
    QFETCH(int, kind);
    QFETCH(int, encryption);
    QFETCH(bool, existingContainer);
    QFETCH(QString, password);
    QFETCH(QString, folder);

    LibraryKeys keys;
    const int32_t key = keys.makeLoggedIn();
    QVERIFY(key >= 0);
    const QString container = u"Import 容器"_s;
    const int32_t otherKind = OtherKind(kind);

    Identity other;
    // The container first gets a certificate of the other kind, so the end of the test can show
    // that the import left it alone. It comes from a plain certificate file and brings no private
    // key.
    if (existingContainer) {
        QCOMPARE(CreateContainer(key, container), 0);
        other = holder(otherKind);
        const QString cer = keys.writeFile(folder, u"other.cer"_s, Bytes(CertDer(other.cert.get())));
        QVERIFY(!cer.isEmpty());
        QCOMPARE(ImportX509Cert(key, container, otherKind, cer), 0);
    }

    const Identity imported = holder(kind);
    const QString p12 = keys.writeFile(
        folder, u"holder.p12"_s,
        Bytes(MakePkcs12(imported, password.toStdString(), static_cast<Pkcs12Encryption>(encryption))));
    QVERIFY(!p12.isEmpty());

    // Starts at -1 so that the next call must write the 0 itself: a wrong password has to reset
    // the value, not just return an error.
    int32_t parsed = -1;
    QCOMPARE(ParsePfxFile(p12, password + u'x', parsed), TW_PKCS12_BAD_PASSWORD);
    QCOMPARE(parsed, 0);
    // The same file with the right password must parse directly after the refused attempt, as when
    // a user corrects a typing mistake.
    QCOMPARE(ParsePfxFile(p12, password, parsed), 0);
    QCOMPARE(parsed, 1);

    if (!existingContainer) {
        QCOMPARE(CreateContainer(key, container), 0);
    }
    // The call names no file. It stores what the last successful ParsePfxFile left in the library,
    // so the parse has to come first.
    QCOMPARE(ImportPfxCert(key, container, kind, 0), 0);

    CompareWithHolder(key, container, kind, imported, issuerName());
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(ProbePrivateKey(key, container, kind), 0);
    // The private key must be filed under the imported kind only. This holds for the existing
    // container too, because its other certificate came without a key.
    QCOMPARE(ProbePrivateKey(key, container, otherKind), TW_OBJECT_NOT_FOUND);

    TZ8Info info;
    QCOMPARE(LoadContainerNames(key, info), 0);
    // Exactly one name: importing into a container that exists must not add a second one.
    QCOMPARE(NamesOf(info), QStringList{container});
    if (existingContainer) {
        std::vector<uint8_t> buffer;
        int32_t length = 0;
        // The certificate of the other kind must still be there, byte for byte, after the import
        // beside it.
        QCOMPARE(ReadCertData(key, container, otherKind, buffer, length), 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), length),
                 Bytes(CertDer(other.cert.get())));
    }
}

// The release the window calls when an import of a parsed file does not happen: the key is
// gone from the library, so no later import can store it.
void TestBindingLibrary::releasedFileImportsNothing() {
    LibraryKeys keys;
    const int32_t key = keys.makeLoggedIn();
    QVERIFY(key >= 0);
    const QString container = u"Never Filled"_s;
    // The container exists before the import is tried, so the refusal further down cannot be put
    // down to a missing container.
    QCOMPARE(CreateContainer(key, container), 0);
    const QString p12 =
        keys.writeFile(u"files"_s, u"holder.p12"_s,
                       Bytes(MakePkcs12(holder(kCertKindExchange), "pw", Pkcs12Encryption::Modern)));
    QVERIFY(!p12.isEmpty());
    int32_t parsed = 0;
    QCOMPARE(ParsePfxFile(p12, u"pw"_s, parsed), 0);
    // Shows that the library really held a parsed key before the release. Without this the later
    // refusal would prove little.
    QCOMPARE(parsed, 1);

    QCOMPARE(ReleaseParsedPfx(), 0);
    QCOMPARE(ImportPfxCert(key, container, kCertKindExchange, 0), TW_PKCS12_NOTHING_PARSED);
    // Checks the container as well as the status: the refused import must not have stored a
    // private key.
    QCOMPARE(ProbePrivateKey(key, container, kCertKindExchange), TW_OBJECT_NOT_FOUND);
    // Nothing held: a release answers success all the same.
    QCOMPARE(ReleaseParsedPfx(), 0);
}

void TestBindingLibrary::certificateFileImport_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("keyBits");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("DER") << u"der"_s << kHolderKeyBits << 0;
    // A modulus longer than the binding's scratch buffer still reports its length.
    QTest::newRow("PEM, 4096-bit key") << u"pem"_s << 4096 << 0;
    QTest::newRow("not a certificate") << u"garbage"_s << kHolderKeyBits << TW_CERT_INVALID;
}

// A certificate alone: readable like an imported pair, but without a private key.
void TestBindingLibrary::certificateFileImport() {
    QFETCH(QString, form);
    QFETCH(int, keyBits);
    QFETCH(int, expectedStatus);

    LibraryKeys keys;
    const int32_t key = keys.makeLoggedIn();
    QVERIFY(key >= 0);
    const QString container = u"Certificate 文件"_s;
    QCOMPARE(CreateContainer(key, container), 0);

    const Identity certified = holder(kCertKindSignature, keyBits);
    QByteArray bytes = Bytes(CertDer(certified.cert.get()));
    if (form == u"pem") {
        // Same certificate, wrapped as PEM text. The comparison afterwards still expects DER, so
        // the import has to unwrap it.
        bytes = QByteArray::fromStdString(CertPem(certified.cert.get()));
    } else if (form == u"garbage") {
        // Overwrites every byte with the character '0' and keeps the length. That character is
        // 0x30, which is also the DER tag of a sequence, so the file starts like a certificate and
        // must be refused for what follows.
        bytes.fill('0');
    }
    const QString cer = keys.writeFile(u"files"_s, u"holder.cer"_s, bytes);
    QVERIFY(!cer.isEmpty());

    QCOMPARE(ImportX509Cert(key, container, kCertKindSignature, cer), expectedStatus);
    if (expectedStatus != 0) {
        TZ8CertInfo info;
        // A refused file must leave nothing behind: the container exists, but reading its
        // certificate finds no object.
        QCOMPARE(ReadCertInfo(key, container, kCertKindSignature, info), TW_OBJECT_NOT_FOUND);
        return;
    }
    CompareWithHolder(key, container, kCertKindSignature, certified, issuerName(), keyBits);
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(ProbePrivateKey(key, container, kCertKindSignature), TW_OBJECT_NOT_FOUND);
}

QTEST_GUILESS_MAIN(TestBindingLibrary)
#include "tst_binding_library.moc"
