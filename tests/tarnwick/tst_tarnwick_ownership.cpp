// What the library may destroy: only what a container showed the caller. Keys written by
// other tools (pkcs11-tool) without ids or with shared ids, another program changing the
// key between a listing and a deletion, imports into kinds that already hold something,
// and a second program logging in while an import is between its objects.
#include "OwnershipKey.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

constexpr char kPassword[] = "ownership-password";
constexpr char kToken[] = "Ownership";

struct OwnershipSetup : OwnershipKey {
    bool make() { return OwnershipKey::make(kToken); }
    int32_t parse(const Identity& identity) const { return OwnershipKey::parse(identity, kPassword); }
};

} // namespace

class TarnwickOwnership : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void otherToolsObjectsWithoutIds();
    void certificatesSharingAnId();
    void deleteAfterAnotherProgramChangedTheKey();
    void importsNeverReplace();
    void certificateAloneNeedsTheLogin();
    void secondProgramLogsInDuringAnImport();
    void importUndoneUnderItIsReportedAsSuch();
    void initialisingCountsWhatElseGoes();
};

void TarnwickOwnership::initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable(u"pkcs11-tool"_s).isEmpty(), "pkcs11-tool (opensc) is needed");
}

// Certificates, a private key and a secret key written without ids: each certificate is a
// container of its own, the private key belongs to the certificate that holds its public
// key, and deleting a container takes nothing else.
void TarnwickOwnership::otherToolsObjectsWithoutIds() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const Identity bob = setup.identity("Bob VPN", Usage::Signature);
    const Identity carol = setup.identity("Carol Mail", Usage::Signature);
    // SoftHSM2 misses what another process wrote when this one writes before it next looks:
    // our own write comes first.
    QCOMPARE(Probe().createData(setup.slot, "other app", "other data", "kept"), CKR_OK);
    QVERIFY(setup.writeWithTool(bob, {}, "Bob VPN", true));
    QVERIFY(setup.writeWithTool(carol, {}, "Carol Mail", false, false));
    QVERIFY(GenerateSecretKeyWithPkcs11Tool(kToken, kUserPin, "Other App AES"));
    QCOMPARE(token_reload_all_objects(key), 0);

    int32_t listStatus = -1;
    QList<QByteArray> names = ContainerNames(key, &listStatus);
    QCOMPARE(listStatus, 0);
    std::sort(names.begin(), names.end());
    QCOMPARE(names, (QList<QByteArray>{"Bob VPN", "Carol Mail"}));
    // The listing does not depend on the order the module lists objects in.
    const QList<QByteArray> listed = ContainerNames(key);
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(ContainerNames(key), listed);
    QCOMPARE(PrivateKeyOf(key, "Carol Mail", TW_KIND_SIGNATURE), 0);
    QCOMPARE(PrivateKeyOf(key, "Bob VPN", TW_KIND_SIGNATURE), int32_t(TW_OBJECT_NOT_FOUND));

    const CK_OBJECT_HANDLE bobCert = Only(setup.labelled(CKO_CERTIFICATE, "Bob VPN"));
    const CK_OBJECT_HANDLE carolCert = Only(setup.labelled(CKO_CERTIFICATE, "Carol Mail"));
    const CK_OBJECT_HANDLE carolKey = Only(setup.labelled(CKO_PRIVATE_KEY, "Carol Mail"));
    QVERIFY(bobCert != CK_INVALID_HANDLE && carolCert != CK_INVALID_HANDLE && carolKey != CK_INVALID_HANDLE);
    QCOMPARE(setup.labelled(CKO_SECRET_KEY, "Other App AES").size(), 1);

    Snapshot before = setup.snapshot();
    QCOMPARE(container_delete(key, "Bob VPN"), 0);
    QVERIFY(OnlyRemoved(before, setup.snapshot(), {bobCert}));
    QCOMPARE(ContainerNames(key), QList<QByteArray>{"Carol Mail"});

    before = setup.snapshot();
    QCOMPARE(container_delete(key, "Carol Mail"), 0);
    QVERIFY(OnlyRemoved(before, setup.snapshot(), {carolCert, carolKey}));
    QCOMPARE(ContainerNames(key), QList<QByteArray>());
    QCOMPARE(setup.labelled(CKO_SECRET_KEY, "Other App AES").size(), 1);
}

// Two certificates of different keys under one CKA_ID, each with its private key: two
// containers, each with its own key.
void TarnwickOwnership::certificatesSharingAnId() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const Identity first = setup.identity("First Holder", Usage::Signature);
    const Identity second = setup.identity("Second Holder", Usage::KeyExchange);
    QVERIFY(setup.writeWithTool(first, u"ab"_s, "First"));
    QVERIFY(setup.writeWithTool(second, u"ab"_s, "Second"));
    QCOMPARE(token_reload_all_objects(key), 0);
    QList<QByteArray> names = ContainerNames(key);
    std::sort(names.begin(), names.end());
    QCOMPARE(names, (QList<QByteArray>{"First", "Second"}));
    QCOMPARE(CertOf(key, "First", TW_KIND_SIGNATURE), Bytes(CertDer(first.cert.get())));
    QCOMPARE(CertOf(key, "Second", TW_KIND_EXCHANGE), Bytes(CertDer(second.cert.get())));
    uint8_t scratch[257] = {};
    int32_t scratchLength = 0;
    int32_t algorithm = 0;
    int32_t bits = 0;
    QCOMPARE(
        container_get_pubkey(key, "Second", TW_KIND_EXCHANGE, &algorithm, &bits, scratch, &scratchLength), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(scratch), scratchLength), Modulus(second.key.get()));

    const Snapshot before = setup.snapshot();
    QList<CK_OBJECT_HANDLE> firstObjects;
    for (const CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        firstObjects.append(Only(setup.labelled(objectClass, "First")));
    }
    QVERIFY(!firstObjects.contains(CK_INVALID_HANDLE));
    QCOMPARE(container_delete(key, "First"), 0);
    QVERIFY(OnlyRemoved(before, setup.snapshot(), firstObjects));
    QCOMPARE(PrivateKeyOf(key, "Second", TW_KIND_EXCHANGE), 0);

    // A renewed certificate of the second key under the same id: deleting the first
    // certificate's container leaves the keys its successor still pairs with.
    CertOptions renewal;
    renewal.commonName = "Second Holder";
    renewal.usage = Usage::KeyExchange;
    Identity renewed;
    renewed.key.reset(EVP_PKEY_dup(second.key.get()));
    renewed.cert = MakeCertificate(setup.ca, second.key.get(), renewal);
    QVERIFY(setup.writeWithTool(renewed, u"ab"_s, "Second Renewed", true));
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(PrivateKeyOf(key, "Second Renewed", TW_KIND_EXCHANGE), 0);
    const Snapshot withRenewal = setup.snapshot();
    const CK_OBJECT_HANDLE secondCert = Only(setup.labelled(CKO_CERTIFICATE, "Second"));
    QVERIFY(secondCert != CK_INVALID_HANDLE);
    QCOMPARE(container_delete(key, "Second"), 0);
    QVERIFY(OnlyRemoved(withRenewal, setup.snapshot(), {secondCert}));
    QCOMPARE(PrivateKeyOf(key, "Second Renewed", TW_KIND_EXCHANGE), 0);
}

// Another program deletes or replaces objects between the listing and the deletion: the
// deletion destroys what is still as it was shown, counts what is gone as gone, and leaves
// what was not shown.
void TarnwickOwnership::deleteAfterAnotherProgramChangedTheKey() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const Identity theirs = setup.identity("Theirs", Usage::Signature);
    QVERIFY(setup.writeWithTool(theirs, u"c0de"_s, "Theirs"));
    const Identity ours = setup.identity("Ours", Usage::Signature);
    QCOMPARE(container_create_new(key, "Ours"), 0);
    QCOMPARE(setup.parse(ours), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Ours", TW_KIND_SIGNATURE, 0), 0);
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(ContainerNames(key), (QList<QByteArray>{"Ours", "Theirs"}));

    // After the listing, our certificate goes behind our back and a key pair of another
    // program arrives under our container's id: ours go, theirs stays.
    const QList<ProbedObject> ourCerts = setup.labelled(CKO_CERTIFICATE, "Ours (signature)");
    QCOMPARE(ourCerts.size(), 1);
    const QByteArray ourId = ourCerts.front().value(CKA_ID);
    QCOMPARE(setup.destroy(ourCerts.front().handle), CKR_OK);
    const Identity intruder = setup.identity("Intruder", Usage::Signature);
    QVERIFY(setup.writeWithTool(intruder, QString::fromLatin1(ourId.toHex()), "Intruder"));
    QCOMPARE(setup.destroy(Only(setup.labelled(CKO_CERTIFICATE, "Intruder"))), CKR_OK);
    Snapshot before = setup.snapshot();
    QList<CK_OBJECT_HANDLE> ourObjects{Only(setup.labelled(CKO_PRIVATE_KEY, "Ours")),
                                       Only(setup.labelled(CKO_PUBLIC_KEY, "Ours"))};
    for (const ProbedObject& object : Probe().objects(setup.slot, "usbkey-admin container")) {
        ourObjects.append(object.handle);
    }
    QCOMPARE(ourObjects.size(), 3);
    QVERIFY(!ourObjects.contains(CK_INVALID_HANDLE));
    QCOMPARE(container_delete(key, "Ours"), 0);
    QVERIFY(OnlyRemoved(before, setup.snapshot(), ourObjects));
    QCOMPARE(setup.labelled(CKO_PRIVATE_KEY, "Intruder").size(), 1);

    // Their certificate goes behind our back: its keys, as shown, still go with the container.
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(ContainerNames(key), QList<QByteArray>{"Theirs"});
    QCOMPARE(setup.destroy(Only(setup.labelled(CKO_CERTIFICATE, "Theirs"))), CKR_OK);
    before = setup.snapshot();
    const QList<CK_OBJECT_HANDLE> theirKeys{Only(setup.labelled(CKO_PRIVATE_KEY, "Theirs")),
                                            Only(setup.labelled(CKO_PUBLIC_KEY, "Theirs"))};
    QCOMPARE(container_delete(key, "Theirs"), 0);
    QVERIFY(OnlyRemoved(before, setup.snapshot(), theirKeys));
    QCOMPARE(ContainerNames(key), QList<QByteArray>());
}

// A kind that holds a certificate or a key pair takes no import; a certificate alone goes
// beside the key pair that holds its public key, and only there.
void TarnwickOwnership::importsNeverReplace() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Held"), 0);
    // A certificate larger than the usual buffers still counts as there.
    CertOptions large;
    large.commonName = "Large Certificate";
    for (int i = 0; i < 120; ++i) {
        large.nameAttributes.emplace_back("OU", "Organisational unit number " + std::to_string(i));
    }
    large.keyBits = 1024;
    const Identity held = MakeEndEntity(setup.ca, large);
    QVERIFY(CertDer(held.cert.get()).size() > 4096);
    QCOMPARE(setup.parse(held), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Held", TW_KIND_SIGNATURE, 0), 0);
    QCOMPARE(CertOf(key, "Held", TW_KIND_SIGNATURE), Bytes(CertDer(held.cert.get())));

    Snapshot before = setup.snapshot();
    const Identity newcomer = setup.identity("Newcomer", Usage::Signature);
    QCOMPARE(setup.parse(newcomer), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Held", TW_KIND_SIGNATURE, 0), int32_t(TW_KIND_OCCUPIED));
    const QByteArray newcomerFile = setup.writeFile(u"newcomer.cer"_s, CertDer(newcomer.cert.get()));
    QCOMPARE(x509_import_certificate(key, "Held", TW_KIND_SIGNATURE, newcomerFile.constData()),
             int32_t(TW_KIND_OCCUPIED));
    QCOMPARE(setup.snapshot(), before);

    // The certificate goes, the pair stays: a stranger's certificate is refused, the pair's
    // own goes beside it under its id.
    const QList<ProbedObject> heldCerts = setup.labelled(CKO_CERTIFICATE, "Held (signature)");
    QCOMPARE(heldCerts.size(), 1);
    const CK_OBJECT_HANDLE heldCert = heldCerts.front().handle;
    const QByteArray pairId = heldCerts.front().value(CKA_ID);
    QCOMPARE(setup.destroy(heldCert), CKR_OK);
    QCOMPARE(token_reload_all_objects(key), 0);
    before = setup.snapshot();
    QCOMPARE(x509_import_certificate(key, "Held", TW_KIND_SIGNATURE, newcomerFile.constData()),
             int32_t(TW_KIND_OCCUPIED));
    QCOMPARE(setup.parse(newcomer), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Held", TW_KIND_SIGNATURE, 0), int32_t(TW_KIND_OCCUPIED));
    QCOMPARE(setup.snapshot(), before);
    const QByteArray heldFile = setup.writeFile(u"held.cer"_s, CertDer(held.cert.get()));
    QCOMPARE(x509_import_certificate(key, "Held", TW_KIND_SIGNATURE, heldFile.constData()), 0);
    const QList<ProbedObject> certs = setup.labelled(CKO_CERTIFICATE, "Held (signature)");
    QCOMPARE(certs.size(), 1);
    QCOMPARE(certs.front().value(CKA_ID), pairId);
    QCOMPARE(PrivateKeyOf(key, "Held", TW_KIND_SIGNATURE), 0);

    // The other kind is empty and takes the newcomer.
    QCOMPARE(setup.parse(newcomer), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Held", TW_KIND_EXCHANGE, 0), 0);
    QCOMPARE(CertOf(key, "Held", TW_KIND_EXCHANGE), Bytes(CertDer(newcomer.cert.get())));
}

// Without the login the key's private keys cannot be seen: a certificate written then
// could strand one, so the import is refused and the key left as it was.
void TarnwickOwnership::certificateAloneNeedsTheLogin() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Pair"), 0);
    const Identity pair = setup.identity("Pair", Usage::Signature);
    QCOMPARE(setup.parse(pair), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Pair", TW_KIND_SIGNATURE, 0), 0);
    const QByteArray file =
        setup.writeFile(u"other.cer"_s, CertDer(setup.identity("Other", Usage::Signature).cert.get()));
    QCOMPARE(token_logout(key), 0);
    const Snapshot before = setup.snapshot();
    QCOMPARE(x509_import_certificate(key, "Pair", TW_KIND_SIGNATURE, file.constData()),
             int32_t(TW_USER_NOT_LOGGED_IN));
    QCOMPARE(x509_import_certificate(key, "Pair", TW_KIND_EXCHANGE, file.constData()),
             int32_t(TW_USER_NOT_LOGGED_IN));
    QCOMPARE(setup.snapshot(), before);
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    QCOMPARE(PrivateKeyOf(key, "Pair", TW_KIND_SIGNATURE), 0);
    QCOMPARE(CertOf(key, "Pair", TW_KIND_SIGNATURE), Bytes(CertDer(pair.cert.get())));
}

// A second program logs in to the key while an import is between its keys and its
// certificate: its login waits for the import, which holds the key's lock, instead of
// failing or taking the import for one cut off; the import ends whole, and then the login
// works.
void TarnwickOwnership::secondProgramLogsInDuringAnImport() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Busy"), 0);
    const Identity pair = setup.identity("Busy", Usage::KeyExchange);
    QCOMPARE(setup.parse(pair), 0);
    QProcess probe;
    setup.fault.beforeCreate(CKA_CLASS, CK_ULONG(CKO_CERTIFICATE), [&probe] {
        probe.start(QCoreApplication::applicationDirPath() + u"/login_probe"_s,
                    {QString::fromLocal8Bit(SoftHsm::modulePath()), QString::fromLatin1(kToken)});
        probe.write(QByteArray(kUserPin) + '\n');
        probe.closeWriteChannel();
        // Give it the time to reach the key's lock before the import goes on.
        probe.waitForFinished(1000);
    });
    QCOMPARE(pkcs12_import_certificate(key, "Busy", TW_KIND_EXCHANGE, 0), 0);
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(setup.labelled(CKO_CERTIFICATE, "Busy (key exchange)").size(), 1);
    QCOMPARE(setup.labelled(CKO_PRIVATE_KEY, "Busy").size(), 1);
    QCOMPARE(setup.labelled(CKO_PUBLIC_KEY, "Busy").size(), 1);
    QCOMPARE(Probe().objects(setup.slot, "usbkey-admin pending import").size(), 0);
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(PrivateKeyOf(key, "Busy", TW_KIND_EXCHANGE), 0);
}

// A program that takes the running import for one cut off and undoes it (an earlier
// version, or another tool): the import is reported as undone and leaves nothing.
void TarnwickOwnership::importUndoneUnderItIsReportedAsSuch() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    QCOMPARE(container_create_new(key, "Undone"), 0);
    const Identity pair = setup.identity("Undone", Usage::Signature);
    QCOMPARE(setup.parse(pair), 0);
    const Snapshot before = setup.snapshot();
    setup.fault.beforeCreate(CKA_CLASS, CK_ULONG(CKO_CERTIFICATE), [&setup] {
        for (const ProbedObject& object : Probe().objects(setup.slot)) {
            if ((object.value(CKA_LABEL) == "Undone" && object.number(CKA_CLASS) != CKO_DATA) ||
                object.value(CKA_APPLICATION) == "usbkey-admin pending import") {
                setup.destroy(object.handle);
            }
        }
    });
    QCOMPARE(pkcs12_import_certificate(key, "Undone", TW_KIND_SIGNATURE, 0), int32_t(TW_IMPORT_UNDONE));
    QCOMPARE(setup.snapshot(), before);
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(CertOf(key, "Undone", TW_KIND_SIGNATURE), QByteArray());
}

// What initialising wipes besides certificates and our records, counted by kind before the
// wipe: another program's AES key, data objects and key pair without a certificate. The
// certificates' keys, ours and another tool's, are not counted; private objects only with
// the login, and without it the count says so.
void TarnwickOwnership::initialisingCountsWhatElseGoes() {
    OwnershipSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    // Our own writes first (see above): a container with its certificate and key, and the
    // CD-ROM area.
    QCOMPARE(container_create_new(key, "Mine"), 0);
    QCOMPARE(setup.parse(setup.identity("Mine Signer", Usage::Signature)), 0);
    QCOMPARE(pkcs12_import_certificate(key, "Mine", TW_KIND_SIGNATURE, 0), 0);
    const QByteArray sector(TW_SECTOR_SIZE, 'S');
    QCOMPARE(token_write_sectors(key, 0, 1, reinterpret_cast<const uint8_t*>(sector.constData())), 0);

    const Identity carol = setup.identity("Carol Mail", Usage::Signature);
    QVERIFY(setup.writeWithTool(carol, u"c0c0"_s, "Carol Mail"));
    QVERIFY(GenerateSecretKeyWithPkcs11Tool(kToken, kUserPin, "Other App AES"));
    const QString module = QString::fromLocal8Bit(SoftHsm::modulePath());
    QVERIFY(RunPkcs11Tool({u"--module"_s, module, u"--token-label"_s, QString::fromLatin1(kToken),
                           u"--login"_s, u"--keypairgen"_s, u"--key-type"_s, u"rsa:1024"_s, u"--id"_s,
                           u"0b0b"_s, u"--label"_s, u"Waiting Pair"_s},
                          kUserPin) == 0);
    const QString dataFile = setup.files.filePath(u"other.bin"_s);
    QFile data(dataFile);
    QVERIFY(data.open(QIODevice::WriteOnly) && data.write("other application's bytes") > 0);
    data.close();
    QVERIFY(RunPkcs11Tool({u"--module"_s, module, u"--token-label"_s, QString::fromLatin1(kToken),
                           u"--login"_s, u"--write-object"_s, dataFile, u"--type"_s, u"data"_s, u"--label"_s,
                           u"Other Data"_s, u"--application-label"_s, u"Other App"_s},
                          kUserPin) == 0);
    QVERIFY(RunPkcs11Tool({u"--module"_s, module, u"--token-label"_s, QString::fromLatin1(kToken),
                           u"--login"_s, u"--write-object"_s, dataFile, u"--type"_s, u"data"_s, u"--label"_s,
                           u"Private Data"_s, u"--application-label"_s, u"Other App"_s, u"--private"_s},
                          kUserPin) == 0);
    QCOMPARE(token_reload_all_objects(key), 0);

    struct Count {
        int32_t keyPairs = -1, secretKeys = -1, dataObjects = -1, otherObjects = -1, unseen = -1;
        bool operator==(const Count&) const = default;
    };
    const auto count = [key] {
        Count c;
        const int32_t status =
            token_format_wipes(key, &c.keyPairs, &c.secretKeys, &c.dataObjects, &c.otherObjects, &c.unseen);
        if (status != 0) {
            qWarning("token_format_wipes: %x", static_cast<unsigned>(status));
            return Count{};
        }
        return c;
    };
    const Snapshot before = setup.snapshot();
    QVERIFY(count() == (Count{1, 1, 2, 0, 0}));
    QVERIFY(OnlyRemoved(before, setup.snapshot(), {})); // counting touches nothing
    QCOMPARE(token_logout(key), 0);
    // The pair shows by its public key; the private data object is not seen, and the
    // count says so.
    QVERIFY(count() == (Count{1, 1, 1, 0, 1}));
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);

    const std::array<uint8_t, 166> block = FormatBlock(FormatFields{kToken});
    QCOMPARE(token_format(key, block.data()), 0);
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    QVERIFY(count() == (Count{0, 0, 0, 0, 0}));
    QVERIFY(setup.snapshot().size() <= 1); // the new profile alone

    // A blank key holds nothing, and the arguments are checked.
    const int32_t blank = SoftHsm::discover().blank;
    QVERIFY(blank >= 0);
    Count c;
    QCOMPARE(
        token_format_wipes(blank, &c.keyPairs, &c.secretKeys, &c.dataObjects, &c.otherObjects, &c.unseen), 0);
    QVERIFY(c == (Count{0, 0, 0, 0, 0}));
    QCOMPARE(token_format_wipes(blank, nullptr, &c.secretKeys, &c.dataObjects, &c.otherObjects, &c.unseen),
             TW_ARGUMENTS_BAD);
}

QTEST_GUILESS_MAIN(TarnwickOwnership)
#include "tst_tarnwick_ownership.moc"
