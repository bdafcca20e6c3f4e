// What other programs put on a key cannot make the library destroy or overwrite what it
// holds: pending-import records forged by a program without the PIN, EC key pairs of other
// tools under empty or shared ids, a second program importing between our listing and our
// import, and a parsed file that an import refused.
#include "OwnershipKey.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

constexpr char kPassword[] = "strangers-password";
constexpr char kToken[] = "Strangers";
constexpr char kPendingApplication[] = "usbkey-admin pending import";

struct StrangerKey : OwnershipKey {
    bool make() { return OwnershipKey::make(kToken); }
    int32_t parse(const Identity& identity) const { return OwnershipKey::parse(identity, kPassword); }

    // Sets CKA_SIGN false on a key with plain PKCS#11.
    CK_RV forbidSigning(CK_OBJECT_HANDLE object) const {
        CK_FUNCTION_LIST* p11 = Probe().functions();
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        if (rv == CKR_OK) {
            CK_BBOOL no = CK_FALSE;
            CK_ATTRIBUTE sign{CKA_SIGN, &no, sizeof no};
            rv = p11->C_SetAttributeValue(session, object, &sign, 1);
            p11->C_CloseSession(session);
        }
        return rv;
    }

    QStringList toolArguments() const {
        return {u"--module"_s, QString::fromLocal8Bit(SoftHsm::modulePath()), u"--token-label"_s,
                QString::fromLatin1(kToken)};
    }

    // A data object written by pkcs11-tool with the pending-import record's application and
    // label: without the PIN a public one, with it a private one.
    bool writeRecord(const QByteArray& value, bool withPin) const {
        const QString file = files.filePath(u"record.bin"_s);
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(value) != value.size()) {
            return false;
        }
        out.close();
        QStringList arguments = toolArguments();
        arguments << u"--write-object"_s << file << u"--type"_s << u"data"_s << u"--application-label"_s
                  << QString::fromLatin1(kPendingApplication) << u"--label"_s << u"pending import"_s;
        if (withPin) {
            arguments << u"--login"_s << u"--private"_s;
        }
        return RunPkcs11Tool(arguments, withPin ? QByteArray(kUserPin) : QByteArray()) == 0;
    }
};

// The owner part of a record whose writer is gone: another boot, no process, long ago.
QByteArray GoneOwner(unsigned char version) {
    QByteArray value("UKPI");
    value.append(static_cast<char>(version));
    QByteArray nonce(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size()));
    value.append(nonce);
    value.append(QByteArray(4 + 16 + 8 + 8, '\0')); // pid, boot id, process start, import start
    return value;
}

// One object a record names, as the record layout has it: class, id, and the SHA-256 of the
// public key (an RSA modulus without leading zeros, an EC point's octets).
QByteArray NamedObject(CK_OBJECT_CLASS objectClass, const QByteArray& id, const QByteArray& modulus) {
    QByteArray entry;
    for (int shift = 24; shift >= 0; shift -= 8) {
        entry.append(static_cast<char>((objectClass >> shift) & 0xFF));
    }
    entry.append(static_cast<char>(id.size()));
    entry.append(id);
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(modulus.constData()), static_cast<size_t>(modulus.size()),
           hash);
    entry.append(reinterpret_cast<const char*>(hash), sizeof hash);
    return entry;
}

// The key pair whose private key has that label: handles and what a record would name.
struct PairOnKey {
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    QByteArray id;
    QByteArray modulus;

    bool read(const StrangerKey& key, const QByteArray& label) {
        const QList<ProbedObject> privates = key.labelled(CKO_PRIVATE_KEY, label);
        const QList<ProbedObject> publics = key.labelled(CKO_PUBLIC_KEY, label);
        if (privates.size() != 1 || publics.size() != 1) {
            return false;
        }
        privateKey = privates.front().handle;
        publicKey = publics.front().handle;
        id = privates.front().value(CKA_ID);
        modulus = publics.front().value(CKA_MODULUS);
        return !modulus.isEmpty();
    }

    QByteArray named() const {
        return NamedObject(CKO_PRIVATE_KEY, id, modulus) + NamedObject(CKO_PUBLIC_KEY, id, modulus);
    }
};

enum class Forged { BareWaitingId, BareToolId, OwnerGoneWaiting, NamingBoth };
enum class Expect { NothingGoes, ToolPairAndRecordGo };

} // namespace

Q_DECLARE_METATYPE(Forged)
Q_DECLARE_METATYPE(Expect)

class TarnwickStrangers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void forgedRecordsDestroyNothing_data();
    void forgedRecordsDestroyNothing();
    void privateRecordNamesAnEcPairExactly();
    void ecPairsAreToldApartByTheirPoint_data();
    void ecPairsAreToldApartByTheirPoint();
    void importIntoAKindAnotherProgramFilled_data();
    void importIntoAKindAnotherProgramFilled();
    void refusedImportKeepsNoParsedFile_data();
    void refusedImportKeepsNoParsedFile();

private:
    QTemporaryDir m_runtime;
};

void TarnwickStrangers::initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable(u"pkcs11-tool"_s).isEmpty(), "pkcs11-tool (opensc) is needed");
    // Our processes serialise their writes of a key through a lock file in the user's runtime
    // folder; the second program of these tests inherits this one.
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TarnwickStrangers::forgedRecordsDestroyNothing_data() {
    QTest::addColumn<Forged>("forged");
    QTest::addColumn<bool>("withPin");
    QTest::addColumn<Expect>("expect");
    QTest::newRow("without the PIN, the bare id of a pair waiting for its certificate")
        << Forged::BareWaitingId << false << Expect::NothingGoes;
    QTest::newRow("without the PIN, the bare id of another tool's pair")
        << Forged::BareToolId << false << Expect::NothingGoes;
    QTest::newRow("without the PIN, an owner long gone naming the waiting pair")
        << Forged::OwnerGoneWaiting << false << Expect::NothingGoes;
    QTest::newRow("without the PIN, both pairs by class, id and public key")
        << Forged::NamingBoth << false << Expect::NothingGoes;
    QTest::newRow("with the PIN, the bare id of another tool's pair")
        << Forged::BareToolId << true << Expect::NothingGoes;
    QTest::newRow("with the PIN, an owner long gone naming the waiting pair")
        << Forged::OwnerGoneWaiting << true << Expect::NothingGoes;
    // A private record names what it covers exactly: that much is honoured.
    QTest::newRow("with the PIN, the tool's pair by class, id and public key")
        << Forged::NamingBoth << true << Expect::ToolPairAndRecordGo;
}

// A pair generated for a certificate request and another tool's pair without a certificate
// survive the holder's next login, whatever record a program wrote naming them; only a
// private record naming the objects by class, id and public key is acted on.
void TarnwickStrangers::forgedRecordsDestroyNothing() {
    QFETCH(Forged, forged);
    QFETCH(bool, withPin);
    QFETCH(Expect, expect);
    StrangerKey setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Requests"), 0);
    QCOMPARE(container_generate_keypair(key, "Requests", TW_KIND_SIGNATURE, TW_KEYGEN_RSA_2048, 0), 0);
    QCOMPARE(RunPkcs11Tool(setup.toolArguments()
                               << u"--login"_s << u"--keypairgen"_s << u"--key-type"_s << u"rsa:1024"_s
                               << u"--id"_s << u"70a1"_s << u"--label"_s << u"Tool Pair"_s,
                           kUserPin),
             0);
    QCOMPARE(token_reload_all_objects(key), 0);
    PairOnKey waiting;
    PairOnKey tool;
    QVERIFY(waiting.read(setup, "Requests"));
    QVERIFY(tool.read(setup, "Tool Pair"));

    QByteArray value;
    switch (forged) {
    case Forged::BareWaitingId:
        value = waiting.id;
        break;
    case Forged::BareToolId:
        value = tool.id;
        break;
    case Forged::OwnerGoneWaiting:
        value = GoneOwner(2) + static_cast<char>(waiting.id.size()) + waiting.id;
        break;
    case Forged::NamingBoth:
        value = GoneOwner(3);
        if (withPin) {
            value += char(2) + tool.named();
        } else {
            value += char(4) + tool.named() + waiting.named();
        }
        break;
    }
    QVERIFY(setup.writeRecord(value, withPin));
    QCOMPARE(token_reload_all_objects(key), 0);
    const QList<ProbedObject> records = Probe().objects(setup.slot, kPendingApplication);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.front().flag(CKA_PRIVATE), withPin);

    const Snapshot before = setup.snapshot(false);
    QCOMPARE(token_logout(key), 0);
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    const QList<CK_OBJECT_HANDLE> gone =
        expect == Expect::NothingGoes
            ? QList<CK_OBJECT_HANDLE>{}
            : QList<CK_OBJECT_HANDLE>{tool.privateKey, tool.publicKey, records.front().handle};
    QCOMPARE(Contents(setup.snapshot(false)).size(), Contents(before, gone).size());
    QVERIFY(Contents(setup.snapshot(false)) == Contents(before, gone));
    QCOMPARE(PrivateKeyOf(key, "Requests", TW_KIND_SIGNATURE), 0);
    char pem[8192] = {};
    int32_t length = sizeof pem;
    QCOMPARE(container_create_request(key, "Requests", TW_KIND_SIGNATURE, "Requester", nullptr, nullptr,
                                      nullptr, pem, &length),
             0);
}

// A private record of an import cut off, naming an EC pair by class, id and public key: the
// next login destroys that pair, whose private key shows no point, and not the other pair of
// the same curve under the same id.
void TarnwickStrangers::privateRecordNamesAnEcPairExactly() {
    StrangerKey setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const Identity named = setup.identity("Named", Usage::Signature, 0, "P-256");
    const Identity other = setup.identity("Other", Usage::Signature, 0, "P-256");
    QVERIFY(setup.writeWithTool(named, u"0c"_s, "Named"));
    QVERIFY(setup.writeWithTool(other, u"0c"_s, "Other"));
    for (const QByteArray label : {"Named", "Other"}) {
        QCOMPARE(setup.destroy(Only(setup.labelled(CKO_CERTIFICATE, label))), CKR_OK);
    }
    std::size_t length = 0;
    QVERIFY(EVP_PKEY_get_octet_string_param(named.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                            &length) == 1);
    QByteArray point(static_cast<qsizetype>(length), '\0');
    QVERIFY(EVP_PKEY_get_octet_string_param(named.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            reinterpret_cast<unsigned char*>(point.data()), length,
                                            &length) == 1);
    const QByteArray id = QByteArray::fromHex("0c");
    QVERIFY(setup.writeRecord(GoneOwner(3) + char(2) + NamedObject(CKO_PRIVATE_KEY, id, point) +
                                  NamedObject(CKO_PUBLIC_KEY, id, point),
                              true));
    QCOMPARE(token_reload_all_objects(key), 0);
    const QList<CK_OBJECT_HANDLE> gone{Only(setup.labelled(CKO_PRIVATE_KEY, "Named")),
                                       Only(setup.labelled(CKO_PUBLIC_KEY, "Named")),
                                       Only(Probe().objects(setup.slot, kPendingApplication))};
    QVERIFY(!gone.contains(CK_INVALID_HANDLE));
    const Snapshot before = setup.snapshot(false);
    QCOMPARE(token_logout(key), 0);
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    QVERIFY(Contents(setup.snapshot(false)) == Contents(before, gone));
    QCOMPARE(setup.labelled(CKO_PRIVATE_KEY, "Other").size(), 1);
}

void TarnwickStrangers::ecPairsAreToldApartByTheirPoint_data() {
    QTest::addColumn<QString>("curve"); // empty: RSA
    QTest::addColumn<QString>("idHex"); // empty: the tool leaves CKA_ID empty
    QTest::addColumn<bool>("secondHasCertificate");
    QTest::addColumn<bool>("keysSign"); // false: the private keys may not sign
    QTest::newRow("EC, empty ids, second pair without certificate")
        << u"P-256"_s << QString() << false << true;
    QTest::newRow("EC, empty ids, second pair with certificate") << u"P-256"_s << QString() << true << true;
    QTest::newRow("EC, shared id, second pair without certificate") << u"P-256"_s << u"01"_s << false << true;
    QTest::newRow("EC, shared id, second pair with certificate") << u"P-256"_s << u"01"_s << true << true;
    QTest::newRow("EC, shared id, keys that cannot sign") << u"P-256"_s << u"01"_s << true << false;
    QTest::newRow("RSA, shared id, second pair with certificate") << QString() << u"01"_s << true << true;
}

// Two key pairs of the same curve written by pkcs11-tool under one CKA_ID: deleting the
// first certificate's container destroys its own pair, all of it, and nothing of the
// second, which keeps showing its private key.
void TarnwickStrangers::ecPairsAreToldApartByTheirPoint() {
    QFETCH(QString, curve);
    QFETCH(QString, idHex);
    QFETCH(bool, secondHasCertificate);
    QFETCH(bool, keysSign);
    StrangerKey setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const Identity first =
        setup.identity("First", Usage::Signature, curve.isEmpty() ? 1024 : 0, curve.toStdString());
    const Identity second =
        setup.identity("Second", Usage::Signature, curve.isEmpty() ? 1024 : 0, curve.toStdString());
    QVERIFY(setup.writeWithTool(first, idHex, "First"));
    QVERIFY(setup.writeWithTool(second, idHex, "Second"));
    if (!keysSign) {
        // Another program takes the signing use from both private keys.
        for (const QByteArray label : {"First", "Second"}) {
            QCOMPARE(setup.forbidSigning(Only(setup.labelled(CKO_PRIVATE_KEY, label))), CKR_OK);
        }
    }
    if (!secondHasCertificate) {
        QCOMPARE(setup.destroy(Only(setup.labelled(CKO_CERTIFICATE, "Second"))), CKR_OK);
    }
    QCOMPARE(token_reload_all_objects(key), 0);
    QList<QByteArray> names = ContainerNames(key);
    std::sort(names.begin(), names.end());
    const QList<QByteArray> expectedNames =
        secondHasCertificate ? QList<QByteArray>{"First", "Second"} : QList<QByteArray>{"First"};
    QCOMPARE(names, expectedNames);
    QCOMPARE(PrivateKeyOf(key, "First", TW_KIND_SIGNATURE), 0);
    if (secondHasCertificate) {
        QCOMPARE(PrivateKeyOf(key, "Second", TW_KIND_SIGNATURE), 0);
    }

    // Private keys that cannot show which pair they are of both stay: in doubt, a key is kept.
    QList<CK_OBJECT_HANDLE> firstObjects;
    for (const CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        if (keysSign || objectClass != CKO_PRIVATE_KEY) {
            firstObjects.append(Only(setup.labelled(objectClass, "First")));
        }
    }
    QVERIFY(!firstObjects.contains(CK_INVALID_HANDLE));
    const Snapshot before = setup.snapshot();
    QCOMPARE(container_delete(key, "First"), 0);
    QVERIFY(OnlyRemoved(before, setup.snapshot(), firstObjects));
    QCOMPARE(setup.labelled(CKO_PRIVATE_KEY, "Second").size(), 1);
    if (secondHasCertificate) {
        QCOMPARE(token_reload_all_objects(key), 0);
        QCOMPARE(ContainerNames(key), QList<QByteArray>{"Second"});
        QCOMPARE(PrivateKeyOf(key, "Second", TW_KIND_SIGNATURE), 0);
        QCOMPARE(CertOf(key, "Second", TW_KIND_SIGNATURE), Bytes(CertDer(second.cert.get())));
    }
}

void TarnwickStrangers::importIntoAKindAnotherProgramFilled_data() {
    QTest::addColumn<bool>("certificateFile");
    QTest::newRow("PKCS#12 file") << false;
    QTest::newRow("certificate file") << true;
}

// This program lists the key; a second program imports into Alice's signature kind; this
// program's import into the same kind is then refused, and the key holds the second
// program's pair and certificate alone.
void TarnwickStrangers::importIntoAKindAnotherProgramFilled() {
    QFETCH(bool, certificateFile);
    StrangerKey setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Alice"), 0);
    QCOMPARE(ContainerNames(key), QList<QByteArray>{"Alice"});
    QCOMPARE(PrivateKeyOf(key, "Alice", TW_KIND_SIGNATURE), int32_t(TW_OBJECT_NOT_FOUND));
    const Identity mine = setup.identity("Alice Mine", Usage::Signature);
    const Identity theirs = setup.identity("Alice Theirs", Usage::Signature);
    QCOMPARE(setup.parse(mine), 0);
    const QByteArray mineFile = setup.writeFile(u"mine.cer"_s, CertDer(mine.cert.get()));
    const QByteArray theirsFile =
        setup.writeFile(u"theirs.p12"_s, MakePkcs12(theirs, kPassword, Pkcs12Encryption::Modern));

    QProcess second;
    second.start(QCoreApplication::applicationDirPath() + u"/login_probe"_s,
                 {QString::fromLocal8Bit(SoftHsm::modulePath()), QString::fromLatin1(kToken), u"Alice"_s,
                  QString::number(TW_KIND_SIGNATURE), QFile::decodeName(theirsFile)});
    second.write(QByteArray(kUserPin) + '\n' + kPassword + '\n');
    second.closeWriteChannel();
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    const int32_t status =
        certificateFile ? x509_import_certificate(key, "Alice", TW_KIND_SIGNATURE, mineFile.constData())
                        : pkcs12_import_certificate(key, "Alice", TW_KIND_SIGNATURE, 0);
    QCOMPARE(status, int32_t(TW_KIND_OCCUPIED));
    QCOMPARE(setup.labelled(CKO_CERTIFICATE, "Alice (signature)").size(), 1);
    QCOMPARE(setup.labelled(CKO_PRIVATE_KEY, "Alice").size(), 1);
    QCOMPARE(setup.labelled(CKO_PUBLIC_KEY, "Alice").size(), 1);
    QCOMPARE(CertOf(key, "Alice", TW_KIND_SIGNATURE), Bytes(CertDer(theirs.cert.get())));
    QCOMPARE(PrivateKeyOf(key, "Alice", TW_KIND_SIGNATURE), 0);
}

enum class Refusal { OccupiedKind, MissingContainer, NoLogin, UnknownKind };
Q_DECLARE_METATYPE(Refusal)

void TarnwickStrangers::refusedImportKeepsNoParsedFile_data() {
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<int>("expected");
    QTest::newRow("a kind holding another tool's pair") << Refusal::OccupiedKind << int(TW_KIND_OCCUPIED);
    QTest::newRow("a container not on the key") << Refusal::MissingContainer << int(TW_CONTAINER_NOT_FOUND);
    QTest::newRow("without the login") << Refusal::NoLogin << int(TW_USER_NOT_LOGGED_IN);
    QTest::newRow("an unknown kind") << Refusal::UnknownKind << int(TW_ARGUMENTS_BAD);
}

// After an import is refused, the parsed file's key is gone from the library: a later import
// without a new parse writes nothing.
void TarnwickStrangers::refusedImportKeepsNoParsedFile() {
    QFETCH(Refusal, refusal);
    QFETCH(int, expected);
    StrangerKey setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QVERIFY(setup.writeWithTool(setup.identity("Tool Holder", Usage::Signature), u"0a"_s, "Tool Holder"));
    QCOMPARE(container_create_new(key, "Empty"), 0);
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(setup.parse(setup.identity("Refused", Usage::Signature)), 0);
    const Snapshot before = setup.snapshot(false);
    int32_t status = -1;
    switch (refusal) {
    case Refusal::OccupiedKind:
        status = pkcs12_import_certificate(key, "Tool Holder", TW_KIND_SIGNATURE, 0);
        break;
    case Refusal::MissingContainer:
        status = pkcs12_import_certificate(key, "Nobody", TW_KIND_SIGNATURE, 0);
        break;
    case Refusal::NoLogin: {
        QCOMPARE(token_logout(key), 0);
        status = pkcs12_import_certificate(key, "Empty", TW_KIND_SIGNATURE, 0);
        int32_t tries = 0;
        QCOMPARE(token_login(key, kUserPin, &tries), 0);
        break;
    }
    case Refusal::UnknownKind:
        status = pkcs12_import_certificate(key, "Empty", 3, 0);
        break;
    }
    QCOMPARE(status, int32_t(expected));
    QCOMPARE(pkcs12_import_certificate(key, "Empty", TW_KIND_SIGNATURE, 0),
             int32_t(TW_PKCS12_NOTHING_PARSED));
    QVERIFY(Contents(setup.snapshot(false)) == Contents(before));
}

QTEST_GUILESS_MAIN(TarnwickStrangers)
#include "tst_tarnwick_strangers.moc"
