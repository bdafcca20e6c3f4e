// Keys prepared by other tools: certificates and keys written with pkcs11-tool (OpenSC),
// paired by CKA_ID and without a container object of ours, listed, read, registered and
// deleted as containers; and EC keys imported from PKCS#12 files.
#include "ContainerKey.h"
#include "Pkcs11Tool.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

constexpr char kPassword[] = "import-password";
constexpr char kProvider[] = "Test Provider CSP V1.1";

QByteArray ReadCert(int32_t key, const char* container, int32_t kind) {
    int32_t status = 0;
    return usbkey::test::ReadCert(key, container, kind, &status);
}

// A logged-in key, and what other tools write on it.
struct ForeignSetup : LoggedInKey {
    bool make() { return LoggedInKey::make("Made Elsewhere"); }

    QString path(const QString& name) const { return files.filePath(name); }

    // Writes with pkcs11-tool, as another program would.
    bool writeWithTool(const Identity& identity, const QString& idHex, const QByteArray& label,
                       bool certificateOnly = false) const {
        return WriteWithPkcs11Tool({files.path(), "Made Elsewhere", kUserPin, identity.key.get(),
                                    identity.cert.get(), idHex, label, certificateOnly});
    }

    QList<ProbedObject> objectsWithId(const QByteArray& id) const {
        QList<ProbedObject> found;
        for (const ProbedObject& object : Probe().objects(slot)) {
            if (object.value(CKA_ID) == id) {
                found.append(object);
            }
        }
        return found;
    }
};

} // namespace

class TarnwickForeign : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void keysMadeWithPkcs11Tool();
    void ecPkcs12Import_data();
    void ecPkcs12Import();
};

void TarnwickForeign::initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable(u"pkcs11-tool"_s).isEmpty(), "pkcs11-tool (opensc) is needed");
    QVERIFY2(!QStandardPaths::findExecutable(u"certutil"_s).isEmpty(), "certutil (libnss3-tools) is needed");
}

void TarnwickForeign::keysMadeWithPkcs11Tool() {
    ForeignSetup setup;
    QVERIFY(setup.make());
    int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Mine"), 0);

    const Identity signer = setup.identity("Pair Signer", Usage::Signature);
    const Identity exchanger = setup.identity("Pair Exchanger", Usage::KeyExchange);
    const Identity unnamed = setup.identity("Unnamed", Usage::Signature);
    const Identity oddName = setup.identity("Odd Name", Usage::Signature);
    const Identity clash = setup.identity("Clash", Usage::KeyExchange);
    QVERIFY(setup.writeWithTool(signer, u"a1b2"_s, "Foreign Pair"));
    QVERIFY(setup.writeWithTool(exchanger, u"c3d4"_s, "Foreign Pair"));
    QVERIFY(setup.writeWithTool(unnamed, u"0e0f"_s, {}, true));
    QVERIFY(setup.writeWithTool(oddName, u"77"_s, "Tab\there*", true));
    QVERIFY(setup.writeWithTool(clash, u"ff01"_s, "Mine", true));

    // What another program wrote is seen at the next reload; listing writes nothing.
    const int writesBefore = setup.fault.calls("C_CreateObject") + setup.fault.calls("C_DestroyObject");
    const qsizetype objectsBefore = Probe().objects(setup.slot).size();
    QCOMPARE(token_reload_all_objects(key), 0);
    // Ours first, then the others' in CKA_ID order; the two certificates labelled "Foreign
    // Pair" are one container, and every name is unique and fit for the list.
    const QList<QByteArray> expected{"Mine", "0E0F", "Tab_here_", "Foreign Pair", "Mine (2)"};
    QCOMPARE(ContainerNames(key), expected);
    QCOMPARE(ContainerNames(key), expected);
    QCOMPARE(setup.fault.calls("C_CreateObject") + setup.fault.calls("C_DestroyObject"), writesBefore);
    QCOMPARE(Probe().objects(setup.slot).size(), objectsBefore);

    // Read as our own containers are.
    QCOMPARE(ReadCert(key, "Foreign Pair", TW_KIND_SIGNATURE), Bytes(CertDer(signer.cert.get())));
    QCOMPARE(ReadCert(key, "Foreign Pair", TW_KIND_EXCHANGE), Bytes(CertDer(exchanger.cert.get())));
    QCOMPARE(ReadCert(key, "0E0F", TW_KIND_SIGNATURE), Bytes(CertDer(unnamed.cert.get())));
    QCOMPARE(ReadCert(key, "Mine (2)", TW_KIND_EXCHANGE), Bytes(CertDer(clash.cert.get())));
    QCOMPARE(ReadCert(key, "Mine", TW_KIND_EXCHANGE), QByteArray());
    int32_t algorithm = -1;
    int32_t bits = 0;
    uint8_t scratch[257] = {};
    int32_t scratchLength = 0;
    QCOMPARE(container_get_pubkey(key, "Foreign Pair", TW_KIND_SIGNATURE, &algorithm, &bits, scratch,
                                  &scratchLength),
             0);
    QCOMPARE(algorithm, int32_t(CKK_RSA));
    QCOMPARE(bits, 1024);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(scratch), scratchLength), Modulus(signer.key.get()));
    QCOMPARE(container_get_prikey(key, "Foreign Pair", TW_KIND_EXCHANGE, &algorithm, &bits), 0);
    QCOMPARE(algorithm, int32_t(CKK_RSA));
    QCOMPARE(bits, 1024);
    // Renewal keeps generations under ids of ours: another tool's certificate has none, and
    // neither gets a new pair nor loses its objects to a retirement.
    QCOMPARE(container_generate_pending(key, "Foreign Pair", TW_KIND_SIGNATURE, TW_KEYGEN_RSA_2048),
             TW_KIND_NOT_RENEWABLE);
    tw_object_identity shown[TW_GENERATION_OBJECTS_MAX] = {};
    int32_t shownCount = TW_GENERATION_OBJECTS_MAX;
    QCOMPARE(container_get_generation(key, "Foreign Pair", TW_KIND_SIGNATURE, shown, &shownCount), 0);
    QCOMPARE(container_retire_generation(key, "Foreign Pair", TW_KIND_SIGNATURE, shown, shownCount),
             TW_KIND_NOT_RENEWABLE);
    QCOMPARE(setup.objectsWithId(QByteArray::fromHex("a1b2")).size(), 3);

    // Registered in the certificate store under the container's name. The store registers
    // the loaded module for other programs, so it is SoftHSM2 itself this time.
    QCOMPARE(setup.hsm.load(), 0);
    key = SoftHsm::discover().handleOf("Made Elsewhere");
    QVERIFY(key >= 0);
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    QCOMPARE(ContainerNames(key), expected);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    const QByteArray cert = ReadCert(key, "Foreign Pair", TW_KIND_SIGNATURE);
    QCOMPARE(container_addcert_to_store("Foreign Pair", kProvider, TW_KIND_SIGNATURE,
                                        reinterpret_cast<const uint8_t*>(cert.constData()),
                                        static_cast<int32_t>(cert.size())),
             TW_OK);
    QProcess certutil;
    certutil.start(u"certutil"_s, {u"-L"_s, u"-d"_s, u"sql:"_s + home.path() + u"/.pki/nssdb"_s});
    QVERIFY(certutil.waitForFinished(60000));
    const QByteArray listing = certutil.readAllStandardOutput();
    QVERIFY2(listing.contains("Foreign Pair (signature, Test Provider CSP V1.1)"), listing.constData());
    qputenv("HOME", previousHome);

    // Deleted whole: both pairs, keys and certificates, and nothing of anyone else's.
    QCOMPARE(setup.objectsWithId(QByteArray::fromHex("a1b2")).size(), 3);
    QCOMPARE(container_delete(key, "Foreign Pair"), 0);
    QCOMPARE(setup.objectsWithId(QByteArray::fromHex("a1b2")).size(), 0);
    QCOMPARE(setup.objectsWithId(QByteArray::fromHex("c3d4")).size(), 0);
    QCOMPARE(setup.objectsWithId(QByteArray::fromHex("0e0f")).size(), 1);
    QCOMPARE(ContainerNames(key), (QList<QByteArray>{"Mine", "0E0F", "Tab_here_", "Mine (2)"}));
    QCOMPARE(container_delete(key, "Foreign Pair"), TW_CONTAINER_NOT_FOUND);

    // A PKCS#12 import into the other tool's container takes the kind it lacks.
    const Identity added = setup.identity("Added", Usage::KeyExchange);
    const QByteArray p12 = setup.path(u"added.p12"_s).toLocal8Bit();
    QVERIFY(WriteFile(p12.toStdString(), MakePkcs12(added, kPassword, Pkcs12Encryption::Modern)));
    int32_t parsed = 0;
    QCOMPARE(pkcs12_file_parse(p12.constData(), kPassword, &parsed), 0);
    QCOMPARE(pkcs12_import_certificate(key, "0E0F", TW_KIND_EXCHANGE, 0), 0);
    QCOMPARE(ReadCert(key, "0E0F", TW_KIND_EXCHANGE), Bytes(CertDer(added.cert.get())));
    QCOMPARE(ReadCert(key, "0E0F", TW_KIND_SIGNATURE), Bytes(CertDer(unnamed.cert.get())));
    QCOMPARE(ContainerNames(key), (QList<QByteArray>{"Mine", "0E0F", "Tab_here_", "Mine (2)"}));
}

void TarnwickForeign::ecPkcs12Import_data() {
    QTest::addColumn<QString>("curve");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("bits");
    QTest::newRow("P-256, signature") << u"P-256"_s << TW_KIND_SIGNATURE << 256;
    QTest::newRow("P-256, key exchange") << u"P-256"_s << TW_KIND_EXCHANGE << 256;
    QTest::newRow("P-384, signature") << u"P-384"_s << TW_KIND_SIGNATURE << 384;
}

// EC keys come in from PKCS#12 files as RSA keys do, and report their curve's size where
// an RSA key reports its modulus size.
void TarnwickForeign::ecPkcs12Import() {
    QFETCH(QString, curve);
    QFETCH(int, kind);
    QFETCH(int, bits);
    ForeignSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "EC Holder"), 0);
    const Identity identity =
        setup.identity("EC Holder", kind == TW_KIND_EXCHANGE ? Usage::KeyExchange : Usage::Signature, 0,
                       curve.toStdString());
    const QByteArray p12 = setup.path(u"ec.p12"_s).toLocal8Bit();
    QVERIFY(WriteFile(p12.toStdString(), MakePkcs12(identity, kPassword, Pkcs12Encryption::Modern)));
    int32_t parsed = 0;
    QCOMPARE(pkcs12_file_parse(p12.constData(), kPassword, &parsed), 0);
    QCOMPARE(parsed, 1);
    QCOMPARE(pkcs12_import_certificate(key, "EC Holder", kind, 0), 0);

    QCOMPARE(ReadCert(key, "EC Holder", kind), Bytes(CertDer(identity.cert.get())));
    int32_t algorithm = -1;
    int32_t keyBits = 0;
    QCOMPARE(container_get_prikey(key, "EC Holder", kind, &algorithm, &keyBits), 0);
    QCOMPARE(algorithm, int32_t(CKK_EC));
    QCOMPARE(keyBits, bits);
    uint8_t scratch[257] = {};
    int32_t scratchLength = -1;
    QCOMPARE(container_get_pubkey(key, "EC Holder", kind, &algorithm, &keyBits, scratch, &scratchLength), 0);
    QCOMPARE(algorithm, int32_t(CKK_EC));
    QCOMPARE(keyBits, bits);
    QCOMPARE(scratchLength, 0);

    // The private key on the key signs, with signatures of its curve's size.
    CK_FUNCTION_LIST* p11 = Probe().functions();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    QCOMPARE(p11->C_OpenSession(setup.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
             CKR_OK);
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    for (const ProbedObject& object : Probe().objects(setup.slot)) {
        if (object.number(CKA_CLASS) == CKO_PRIVATE_KEY) {
            privateKey = object.handle;
            QCOMPARE(object.number(CKA_KEY_TYPE), CK_ULONG(CKK_EC));
        }
    }
    QVERIFY(privateKey != CK_INVALID_HANDLE);
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    unsigned char digest[32] = {1, 2, 3};
    unsigned char signature[132] = {};
    CK_ULONG signatureLength = sizeof signature;
    QCOMPARE(p11->C_SignInit(session, &mechanism, privateKey), CKR_OK);
    QCOMPARE(p11->C_Sign(session, digest, sizeof digest, signature, &signatureLength), CKR_OK);
    p11->C_CloseSession(session);
    QCOMPARE(signatureLength, CK_ULONG(2 * ((bits + 7) / 8)));
}

QTEST_GUILESS_MAIN(TarnwickForeign)
#include "tst_tarnwick_foreign.moc"
