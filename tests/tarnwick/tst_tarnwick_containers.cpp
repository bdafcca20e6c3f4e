// Containers and imports on SoftHSM2 keys, read back with the library and with plain
// PKCS#11: names kept exactly, keys paired with their certificates, private keys that
// never leave the key, and imports that either happen whole or leave nothing behind.
#include "ContainerKey.h"
#include "Pkcs11Tool.h"

#include <QtTest>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

// Exercises container and import calls of the library against a SoftHSM2 key and checks each
// result from two sides: through the library's own reads and through raw PKCS#11 object listings.
// Except for the bad-argument rows, which share one key, a test builds its own logged-in key. An
// import takes two steps, first parsing a PKCS#12 file, then moving the parsed content into one
// kind of a container, and the second step uses that content up. Tests therefore parse again
// before each import that should find something. Fault injection and a filler object bring about
// the failures.
constexpr char kPassword[] = "p12-password";

// A logged-in key with the import helpers.
struct ImportSetup : LoggedInKey {
    // Fixes the token's name, which tests use later to find the same key again through
    // SoftHsm::discover().handleOf("Containers").
    bool make() { return LoggedInKey::make("Containers"); }

    // Returns the encoded path of the written file, or an empty array when writing failed, so a
    // caller sees the failure as a path that cannot be opened.
    QByteArray writeFile(const QString& name, const std::vector<unsigned char>& bytes) const {
        const QByteArray path = QFile::encodeName(files.filePath(name));
        return WriteFile(path.toStdString(), bytes) ? path : QByteArray();
    }

    // Parses a PKCS#12 file of the identity, as the import dialog does.
    int32_t parse(const Identity& identity, Pkcs12Encryption encryption = Pkcs12Encryption::Modern) const {
        const QByteArray path =
            writeFile(QStringLiteral("import.p12"), MakePkcs12(identity, kPassword, encryption));
        int32_t parsed = 0;
        const int32_t status = pkcs12_file_parse(path.constData(), kPassword, &parsed);
        // An error from the library is passed on as it is. Success with anything but 1 in the
        // parsed flag becomes -1, so a caller comparing with 0 checks both at once.
        return status != 0 ? status : (parsed == 1 ? 0 : -1);
    }

    // Creates the container and imports a new pair of that kind into it; the pair, or an
    // empty identity when that failed.
    Identity containerWithPair(const char* container, const char* commonName, Usage usage,
                               int32_t kind) const {
        // The conditions run left to right and stop at the first failure, so nothing is parsed
        // without a container and nothing imported without a parse. Callers tell failure by the
        // null cert of the empty identity.
        Identity pair = identity(commonName, usage);
        if (container_create_new(key, container) != 0 || parse(pair) != 0 ||
            pkcs12_import_certificate(key, container, kind, 0) != 0) {
            return {};
        }
        return pair;
    }

    // Leaves `left` bytes of the key's budget free with an object of another tool.
    bool fillBudget(int32_t left) const {
        // Sizes the filler from the free space of the moment. With 10000 bytes free and 400 to
        // leave, the data is 10000 - 400 - 64 - 16 = 9520 bytes, the 16 being the lengths of the
        // two texts. The object is then charged 9600 bytes.
        const int32_t free = ReadKeyInfo(key).freeSpace;
        const QByteArray application = "other tool";
        const QByteArray label = "filler";
        // The library charges an object 64 bytes plus its stored values.
        const int32_t size = free - left - 64 - static_cast<int32_t>(application.size() + label.size());
        // Another program's write is seen at the next reload.
        return size > 0 && Probe().createData(slot, application, label, QByteArray(size, 'F')) == CKR_OK &&
               token_reload_all_objects(key) == 0 && ReadKeyInfo(key).freeSpace == left;
    }

    // Asks the module directly on each call, so the result does not depend on what the library
    // remembers of the key.
    QList<ProbedObject> objects() const { return Probe().objects(slot); }
};

} // namespace

// QtTest runs the private slots in the order declared here and takes the rows for a test from the
// slot of the same name with _data appended.
class TarnwickContainers : public QObject {
    Q_OBJECT

private slots:
    void createListDelete();
    void containerListFitsTheListingBuffer();
    void pkcs12Import_data();
    void pkcs12Import();
    void deleteRemovesEverything();
    void importsLeaveNothingOnFailure_data();
    void importsLeaveNothingOnFailure();
    void certificateFileImport_data();
    void certificateFileImport();
    void importPreconditions();
    void interruptedReplacementKeepsTheNewer_data();
    void interruptedReplacementKeepsTheNewer();
    void badArguments_data();
    void badArguments();

private:
    // Made in badArguments_data and kept for all rows of badArguments, whose calls hold its key
    // handle. It has to outlive the data function, so it cannot be a local there as in the other
    // tests.
    std::unique_ptr<ImportSetup> m_setup;
};

// Names are kept byte for byte, listed in creation order, zero-separated.
void TarnwickContainers::containerListFitsTheListingBuffer() {
    ImportSetup setup;
    QVERIFY(setup.make());
    // Eight names of 1000 bytes take 8008 bytes with their zeros; a ninth would not fit
    // in the 8192 bytes a caller lists into, a short one still does.
    for (char c = 'a'; c < 'a' + 8; ++c) {
        // A different letter for each name keeps them distinct, since an existing name would be
        // refused for another reason.
        QCOMPARE(container_create_new(setup.key, QByteArray(1000, c).constData()), 0);
    }
    // The loop stops at 'h', so 'z' is a new name and only the size can be the cause: 8008 + 1001
    // = 9009 bytes exceed 8192.
    QCOMPARE(container_create_new(setup.key, QByteArray(1000, 'z').constData()), TW_KEY_FULL);
    QCOMPARE(container_create_new(setup.key, "short"), 0);
    std::vector<char> buffer(8192, '\0');
    // The length goes in as the buffer's capacity and comes back as the bytes used.
    int32_t length = static_cast<int32_t>(buffer.size());
    QCOMPARE(container_load_all(setup.key, buffer.data(), &length), 0);
    // "short" adds five letters and its zero to the 8008 bytes, 8014 in all.
    QCOMPARE(length, 8008 + 6);
}

void TarnwickContainers::createListDelete() {
    ImportSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    int32_t status = -1;
    // A fresh key has no containers, and an empty list alone could also come from a failed read.
    // The status starts at -1, so the 0 checked next shows that the listing succeeded.
    QCOMPARE(ContainerNames(key, &status), QList<QByteArray>());
    QCOMPARE(status, 0);

    // Zeta before Alpha would expose a sorted listing, the outer blanks any trimming, and the
    // Chinese and Russian text any conversion of the bytes.
    const QList<QByteArray> names = {"Zeta",  "With Spaces  ", "证书容器 Ключ",
                                     " a-b ", "Alpha",         QByteArray(200, 'n')};
    for (const QByteArray& name : names) {
        QCOMPARE(container_create_new(key, name.constData()), 0);
    }
    QCOMPARE(ContainerNames(key), names);
    QCOMPARE(container_create_new(key, "证书容器 Ключ"), TW_CONTAINER_EXISTS);
    QCOMPARE(container_create_new(key, "With Spaces"), 0); // a different name
    // The program's list separates names by control bytes and carries blanks as '*':
    // names it could not give back unchanged are refused.
    for (const char* unlistable : {"a*b", "tab\there", "line\nbreak", "\x1f"}) {
        QCOMPARE(container_create_new(key, unlistable), TW_CONTAINER_NAME_INVALID);
    }

    // A buffer too small is told the length needed and left alone.
    char small[16];
    std::fill(std::begin(small), std::end(small), 'x');
    int32_t length = sizeof small;
    QCOMPARE(container_load_all(key, small, &length), TW_BUFFER_TOO_SMALL);
    int32_t needed = 0;
    for (const QByteArray& name : names) {
        needed += static_cast<int32_t>(name.size()) + 1;
    }
    // The six names with their zeros take 5 + 14 + 22 + 6 + 6 + 201 = 254 bytes in UTF-8. sizeof
    // counts the literal's zero too, so the seventh adds 12 and the length is 266. The refused
    // names must not be counted.
    QCOMPARE(length, needed + static_cast<int32_t>(sizeof "With Spaces"));
    QVERIFY(std::all_of(std::begin(small), std::end(small), [](char c) { return c == 'x'; }));

    QCOMPARE(container_delete(key, "证书容器 Ключ"), 0);
    QCOMPARE(container_delete(key, "证书容器 Ключ"), TW_CONTAINER_NOT_FOUND);
    QList<QByteArray> expected = names;
    // Index 2 is the deleted name. The one created after the loop goes to the end, as the listing
    // follows creation order.
    expected.removeAt(2);
    expected.append("With Spaces");
    QCOMPARE(ContainerNames(key), expected);

    // The names survive a new discovery, in the same order.
    const int32_t again = SoftHsm::discover().handleOf("Containers");
    QCOMPARE(ContainerNames(again), expected);
}

void TarnwickContainers::pkcs12Import_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("encryption");
    QTest::addColumn<bool>("containerHoldsOtherKind");
    QTest::addColumn<int>("bits");

    // The encryption travels as an int because the column is declared as int; the test casts it
    // back. The rows vary kind, file encryption, key size and whether the container is already
    // half used.
    QTest::newRow("key exchange, modern file, new container")
        << TW_KIND_EXCHANGE << int(Pkcs12Encryption::Modern) << false << 2048;
    QTest::newRow("signature, legacy RC2 file, container with a key-exchange pair")
        << TW_KIND_SIGNATURE << int(Pkcs12Encryption::Legacy) << true << 1024;
    QTest::newRow("key exchange, 3DES file, container with a signature pair")
        << TW_KIND_EXCHANGE << int(Pkcs12Encryption::TripleDes) << true << 1024;
}

void TarnwickContainers::pkcs12Import() {
    QFETCH(int, kind);
    QFETCH(int, encryption);
    QFETCH(bool, containerHoldsOtherKind);
    QFETCH(int, bits);

    ImportSetup setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const char* container = "Holder's Container";
    // The kind not under test. When the row asks for it, a pair goes there first, to show that the
    // two kinds of one container do not disturb each other.
    const int32_t otherKind = kind == TW_KIND_EXCHANGE ? TW_KIND_SIGNATURE : TW_KIND_EXCHANGE;
    QCOMPARE(container_create_new(key, container), 0);
    Identity other;
    if (containerHoldsOtherKind) {
        other = setup.identity("Other", Usage::Signature);
        QCOMPARE(setup.parse(other), 0);
        QCOMPARE(pkcs12_import_certificate(key, container, otherKind, 0), 0);
    }

    const Identity identity =
        setup.identity("Holder", kind == TW_KIND_EXCHANGE ? Usage::KeyExchange : Usage::Signature, bits);
    QCOMPARE(setup.parse(identity, static_cast<Pkcs12Encryption>(encryption)), 0);
    QCOMPARE(pkcs12_import_certificate(key, container, kind, 0), 0);
    // The parsed content went to the key and is gone from memory.
    QCOMPARE(pkcs12_import_certificate(key, container, kind, 0), TW_PKCS12_NOTHING_PARSED);

    int32_t status = -1;
    QCOMPARE(ReadCert(key, container, kind, &status), Bytes(CertDer(identity.cert.get())));
    int32_t algorithm = -1;
    int32_t keyBits = 0;
    QCOMPARE(container_get_prikey(key, container, kind, &algorithm, &keyBits), 0);
    QCOMPARE(algorithm, int32_t(CKK_RSA));
    QCOMPARE(keyBits, bits);
    // One byte more than the 256 of a 2048-bit modulus, the largest used here. The length goes in
    // as 0 and comes back as the modulus size: 256 for 2048 bits, 128 for 1024.
    uint8_t scratch[257] = {};
    int32_t scratchLength = 0;
    QCOMPARE(container_get_pubkey(key, container, kind, &algorithm, &keyBits, scratch, &scratchLength), 0);
    QCOMPARE(algorithm, int32_t(CKK_RSA));
    QCOMPARE(keyBits, bits);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(scratch), scratchLength), Modulus(identity.key.get()));
    if (containerHoldsOtherKind) {
        // The pair imported earlier still has its own certificate after the second import.
        QCOMPARE(ReadCert(key, container, otherKind, &status), Bytes(CertDer(other.cert.get())));
    }

    // On the key: three objects of this kind sharing one CKA_ID: the container id, the
    // kind, and the slot's generation (the first is 1).
    QByteArray id;
    int found = 0;
    for (const ProbedObject& object : setup.objects()) {
        const CK_ULONG objectClass = object.number(CKA_CLASS);
        // Byte 16 of the CKA_ID, right after the 16 bytes of container id, holds the kind.
        // Comparing it skips the objects of the other kind, which lie in the same container.
        if (objectClass == CKO_DATA || object.value(CKA_ID).mid(16, 1) != QByteArray(1, char(kind))) {
            continue;
        }
        ++found;
        // Keys carry the container's name, the certificate the name and its kind: NSS names
        // a certificate after its label and keeps one subject per name.
        const QByteArray kindText = kind == TW_KIND_EXCHANGE ? " (key exchange)" : " (signature)";
        QCOMPARE(object.value(CKA_LABEL),
                 objectClass == CKO_CERTIFICATE ? QByteArray(container) + kindText : QByteArray(container));
        // The first object found sets the id and the others must match it. The shared CKA_ID is
        // what lets other PKCS#11 programs pair a key with its certificate.
        QVERIFY(id.isEmpty() || object.value(CKA_ID) == id);
        id = object.value(CKA_ID);
        // 16 bytes of container id, 1 of kind and 4 of generation make 21. The generation has its
        // highest byte first; the explicit length 4 is needed because the literal begins with
        // zeros, which would otherwise end it.
        QCOMPARE(id.size(), 21);
        QCOMPARE(id.right(4), QByteArray("\0\0\0\1", 4));
        if (objectClass == CKO_PRIVATE_KEY) {
            QVERIFY(object.flag(CKA_PRIVATE));
            QVERIFY(object.flag(CKA_SENSITIVE));
            QVERIFY(!object.flag(CKA_EXTRACTABLE));
            QVERIFY(object.flag(CKA_SIGN));
            // A signature key may only sign, while a key-exchange key may also decrypt and unwrap.
            QCOMPARE(object.flag(CKA_DECRYPT), kind == TW_KIND_EXCHANGE);
            QCOMPARE(object.flag(CKA_UNWRAP), kind == TW_KIND_EXCHANGE);
            // Its secret parts cannot be read.
            CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
            CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
            CK_FUNCTION_LIST* p11 = Probe().functions();
            QCOMPARE(p11->C_OpenSession(setup.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                        &session),
                     CKR_OK);
            QCOMPARE(p11->C_GetAttributeValue(session, object.handle, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
            p11->C_CloseSession(session);
        } else {
            QVERIFY(!object.flag(CKA_PRIVATE));
        }
    }
    // Private key, public key and certificate. Without this count the loop would also pass if it
    // had matched no object at all.
    QCOMPARE(found, 3);
}

void TarnwickContainers::deleteRemovesEverything() {
    ImportSetup setup;
    QVERIFY(setup.make());
    QCOMPARE(container_create_new(setup.key, "Keep"), 0);
    QCOMPARE(container_create_new(setup.key, "Doomed"), 0);
    const Identity identity = setup.identity("Both", Usage::Signature);
    for (const char* container : {"Keep", "Doomed"}) {
        for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
            // Parsed anew in each round, because an import uses the content up; the same identity
            // fills both kinds of both containers.
            QCOMPARE(setup.parse(identity), 0);
            QCOMPARE(pkcs12_import_certificate(setup.key, container, kind, 0), 0);
        }
    }
    const qsizetype before = setup.objects().size();
    // The library keeps what it knows of the key current through its own writes: the same
    // free memory as a count afresh.
    const int32_t free = ReadKeyInfo(setup.key).freeSpace;
    QCOMPARE(token_reload_all_objects(setup.key), 0);
    // The remembered figure before the reload must equal the one counted from the key after it; a
    // difference would mean that an import was charged wrongly.
    QCOMPARE(ReadKeyInfo(setup.key).freeSpace, free);
    QCOMPARE(token_logout(setup.key), 0);
    // Deleting needs a login. The refused call must also leave the figures alone, which the
    // comparison after the new login checks.
    QCOMPARE(container_delete(setup.key, "Doomed"), TW_USER_NOT_LOGGED_IN);
    int32_t tries = 0;
    QCOMPARE(token_login(setup.key, kUserPin, &tries), 0);
    QCOMPARE(ReadKeyInfo(setup.key).freeSpace, free);
    QCOMPARE(container_delete(setup.key, "Doomed"), 0);

    // The container object and its six objects are gone; the other container is whole.
    const QList<ProbedObject> after = setup.objects();
    // Seven is the container object plus three objects for each of two kinds.
    QCOMPARE(after.size(), before - 7);
    for (const ProbedObject& object : after) {
        // Keys carry the bare container name, while certificates add their kind to it, so it is
        // the count above that covers the certificates.
        QVERIFY(object.value(CKA_LABEL) != "Doomed");
    }
    QCOMPARE(ContainerNames(setup.key), QList<QByteArray>{"Keep"});
    const int32_t freeAfter = ReadKeyInfo(setup.key).freeSpace;
    QVERIFY(freeAfter > free);
    QCOMPARE(token_reload_all_objects(setup.key), 0);
    // The same comparison as before the deletion, now for the space that was given back.
    QCOMPARE(ReadKeyInfo(setup.key).freeSpace, freeAfter);
    QCOMPARE(ContainerNames(setup.key), QList<QByteArray>{"Keep"});
    int32_t status = -1;
    QCOMPARE(ReadCert(setup.key, "Keep", TW_KIND_SIGNATURE, &status), Bytes(CertDer(identity.cert.get())));
}

void TarnwickContainers::importsLeaveNothingOnFailure_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("import beyond the budget") << u"budget"_s << TW_KEY_FULL;
    QTest::newRow("import beyond what the token reports free") << u"token memory"_s << TW_KEY_FULL;
    QTest::newRow("module out of memory at the certificate") << u"device memory"_s << TW_KEY_FULL;
    // The module's own error code comes through unchanged here, while its out-of-memory code in
    // the row above is reported as TW_KEY_FULL. The cast fits the unsigned PKCS#11 constant to the
    // int column.
    QTest::newRow("module fails at the public key") << u"device error"_s << int(CKR_DEVICE_ERROR);
    QTest::newRow("container beyond the budget") << u"container"_s << TW_KEY_FULL;
}

void TarnwickContainers::importsLeaveNothingOnFailure() {
    QFETCH(QString, failure);
    QFETCH(int, expectedStatus);

    ImportSetup setup;
    QVERIFY(setup.make());
    // The container and the parsed file are prepared before any shortage or fault is set up, so
    // only the call under test can meet it.
    QCOMPARE(container_create_new(setup.key, "Target"), 0);
    const Identity identity = setup.identity("Too Much", Usage::Signature);
    QCOMPARE(setup.parse(identity), 0);
    if (failure == u"budget") {
        QVERIFY(setup.fillBudget(400));
    } else if (failure == u"container") {
        // 40 bytes are fewer than the 64 charged for any object before its values, so not even a
        // container with a short name fits.
        QVERIFY(setup.fillBudget(40));
    } else if (failure == u"token memory") {
        setup.fault.tokenMemory(64 * 1024, 400);
    } else if (failure == u"device memory") {
        // The public key is created before the certificate, so when the certificate fails the
        // import has already written something and must take it back.
        setup.fault.fail("C_CreateObject", 2, 1, CKR_DEVICE_MEMORY);
    } else {
        setup.fault.fail("C_CreateObject", 1, 1, CKR_DEVICE_ERROR);
    }
    // Taken after the filler was written, so that the filler counts on both sides of the
    // comparison.
    const QList<ProbedObject> before = setup.objects();
    const int createsBefore = setup.fault.calls("C_CreateObject");

    if (failure == u"container") {
        QCOMPARE(container_create_new(setup.key, "One More"), expectedStatus);
    } else {
        QCOMPARE(pkcs12_import_certificate(setup.key, "Target", TW_KIND_SIGNATURE, 0), expectedStatus);
    }
    QCOMPARE(setup.objects().size(), before.size());
    // Shortages the library can work out itself must be refused before the first C_CreateObject.
    // The two module faults appear only during writing, so there the call count must have risen.
    const bool checkedBeforeWriting = failure != u"device memory" && failure != u"device error";
    QCOMPARE(setup.fault.calls("C_CreateObject") == createsBefore, checkedBeforeWriting);
    int32_t status = -1;
    ReadCert(setup.key, "Target", TW_KIND_SIGNATURE, &status);
    // The container itself is still there, only empty: a missing container would give
    // TW_CONTAINER_NOT_FOUND.
    QCOMPARE(status, TW_OBJECT_NOT_FOUND);

    // The parsed content went with the failed import; parsed again, the file goes in once
    // there is room.
    setup.fault.reset();
    // The container row attempted no import, so its parsed content has not been used and the
    // checks below do not apply.
    if (failure != u"container") {
        QCOMPARE(pkcs12_import_certificate(setup.key, "Target", TW_KIND_SIGNATURE, 0),
                 TW_PKCS12_NOTHING_PARSED);
        QCOMPARE(setup.parse(identity), 0);
        QCOMPARE(pkcs12_import_certificate(setup.key, "Target", TW_KIND_SIGNATURE, 0),
                 checkedBeforeWriting && failure != u"token memory" ? TW_KEY_FULL : 0);
    }
}

void TarnwickContainers::certificateFileImport_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("DER .cer") << u"der"_s << 0;
    QTest::newRow("PEM .cer") << u"pem"_s << 0;
    QTest::newRow("not a certificate") << u"garbage"_s << TW_CERT_INVALID;
    QTest::newRow("missing file") << u"missing"_s << TW_FILE_UNREADABLE;
}

// A certificate alone goes into the slot; keys already in the slot stay.
void TarnwickContainers::certificateFileImport() {
    QFETCH(QString, file);
    QFETCH(int, expectedStatus);

    ImportSetup setup;
    QVERIFY(setup.make());
    const Identity paired = setup.containerWithPair("Files", "Paired", Usage::KeyExchange, TW_KIND_EXCHANGE);
    // The helper reports failure as an empty identity, so a null cert here means that the
    // container or its pair could not be made.
    QVERIFY(paired.cert);

    const Identity identity = setup.identity("Renewed", Usage::KeyExchange);
    const std::vector<unsigned char> der = CertDer(identity.cert.get());
    const std::string pem = CertPem(identity.cert.get());
    QByteArray path;
    if (file == u"der") {
        path = setup.writeFile(QStringLiteral("renewed.cer"), der);
    } else if (file == u"pem") {
        path = setup.writeFile(QStringLiteral("renewed-pem.cer"),
                               std::vector<unsigned char>(pem.begin(), pem.end()));
    } else if (file == u"garbage") {
        path = setup.writeFile(QStringLiteral("garbage.cer"), std::vector<unsigned char>(300, 0x30));
    } else {
        // The path is only put together and nothing is written there, which gives the missing-file
        // row.
        path = QFile::encodeName(setup.files.filePath(QStringLiteral("missing.cer")));
    }
    // A kind that holds a certificate takes no other.
    QCOMPARE(x509_import_certificate(setup.key, "Files", TW_KIND_EXCHANGE, path.constData()),
             expectedStatus == 0 ? int32_t(TW_KIND_OCCUPIED) : expectedStatus);
    QCOMPARE(x509_import_certificate(setup.key, "Files", TW_KIND_SIGNATURE, path.constData()),
             expectedStatus);

    int32_t status = -1;
    // Whatever the file was, the pair from the start keeps its certificate and, checked next, its
    // private key.
    QCOMPARE(ReadCert(setup.key, "Files", TW_KIND_EXCHANGE, &status), Bytes(CertDer(paired.cert.get())));
    int32_t algorithm = -1;
    int32_t bits = 0;
    QCOMPARE(container_get_prikey(setup.key, "Files", TW_KIND_EXCHANGE, &algorithm, &bits), 0);

    // Into an empty kind, a certificate alone still reports its public key.
    if (expectedStatus == 0) {
        QCOMPARE(ReadCert(setup.key, "Files", TW_KIND_SIGNATURE, &status), Bytes(der));
        uint8_t scratch[257] = {};
        int32_t scratchLength = 0;
        QCOMPARE(container_get_pubkey(setup.key, "Files", TW_KIND_SIGNATURE, &algorithm, &bits, scratch,
                                      &scratchLength),
                 0);
        QCOMPARE(bits, 1024);
        // No key object was imported for this kind, so the modulus has to come from the
        // certificate itself.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(scratch), scratchLength),
                 Modulus(identity.key.get()));
        QCOMPARE(container_get_prikey(setup.key, "Files", TW_KIND_SIGNATURE, &algorithm, &bits),
                 TW_OBJECT_NOT_FOUND);
        // A certificate without a key is enough to occupy the kind, even against the same file.
        QCOMPARE(x509_import_certificate(setup.key, "Files", TW_KIND_SIGNATURE, path.constData()),
                 int32_t(TW_KIND_OCCUPIED));
    } else {
        QCOMPARE(ReadCert(setup.key, "Files", TW_KIND_SIGNATURE, &status), QByteArray());
    }
}

void TarnwickContainers::importPreconditions() {
    ImportSetup setup;
    QVERIFY(setup.make());
    QCOMPARE(container_create_new(setup.key, "Target"), 0);
    // Logged in and with the container present, so the missing parsed content is the only
    // obstacle. The steps below remove one condition at a time and end with the same call
    // succeeding.
    QCOMPARE(pkcs12_import_certificate(setup.key, "Target", TW_KIND_SIGNATURE, 0), TW_PKCS12_NOTHING_PARSED);
    QCOMPARE(setup.parse(setup.identity("Someone", Usage::Signature)), 0);
    QCOMPARE(pkcs12_import_certificate(setup.key, "Nowhere", TW_KIND_SIGNATURE, 0), TW_CONTAINER_NOT_FOUND);
    QCOMPARE(token_logout(setup.key), 0);
    // Parsing works without a login. A fresh parse before each attempt rules out
    // TW_PKCS12_NOTHING_PARSED as the answer.
    QCOMPARE(setup.parse(setup.identity("Someone", Usage::Signature)), 0);
    QCOMPARE(pkcs12_import_certificate(setup.key, "Target", TW_KIND_SIGNATURE, 0), TW_USER_NOT_LOGGED_IN);
    int32_t a = 0;
    int32_t b = 0;
    // The container is empty, yet the answer is about the login: a caller who is not logged in
    // does not learn whether a private key exists.
    QCOMPARE(container_get_prikey(setup.key, "Target", TW_KIND_SIGNATURE, &a, &b), TW_USER_NOT_LOGGED_IN);
    int32_t tries = 0;
    QCOMPARE(token_login(setup.key, kUserPin, &tries), 0);
    QCOMPARE(setup.parse(setup.identity("Someone", Usage::Signature)), 0);
    QCOMPARE(pkcs12_import_certificate(setup.key, "Target", TW_KIND_SIGNATURE, 0), 0);
}

// Makes the function type a Qt metatype so that a table column can carry it; it must stand ahead
// of the code that uses such a column.
Q_DECLARE_METATYPE(std::function<int32_t()>)

void TarnwickContainers::badArguments_data() {
    m_setup = std::make_unique<ImportSetup>();
    QVERIFY(m_setup->make());
    // The container exists, so rows with a bad kind or missing outputs cannot fail merely because
    // the name is unknown.
    QCOMPARE(container_create_new(m_setup->key, "c"), 0);
    const int32_t key = m_setup->key;

    QTest::addColumn<std::function<int32_t()>>("call");
    using Call = std::function<int32_t()>;
    // The calls run after this function has returned, so their buffers must be static; locals
    // would be gone by then. Being static, they also need no capture in the lambdas.
    static std::array<uint8_t, 4096> cert{};
    static std::array<uint8_t, 257> scratch{};
    static std::array<char, 64> names{};
    static int32_t numbers[4] = {};
    // The cast gives both list elements the type const char*. Null and a string literal both stay
    // valid for as long as the stored calls need them.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        const QByteArray row = name == nullptr ? "no name" : "empty name";
        QTest::addRow("container_create_new: %s", row.constData())
            << Call([key, name] { return container_create_new(key, name); });
        QTest::addRow("container_delete: %s", row.constData())
            << Call([key, name] { return container_delete(key, name); });
        QTest::addRow("container_get_cert: %s", row.constData()) << Call([key, name] {
            // Set inside the call and not beforehand, because other rows write to the same number.
            numbers[0] = 4096;
            return container_get_cert(key, name, TW_KIND_SIGNATURE, cert.data(), &numbers[0]);
        });
        QTest::addRow("pkcs12_import_certificate: %s", row.constData())
            << Call([key, name] { return pkcs12_import_certificate(key, name, TW_KIND_SIGNATURE, 0); });
        // The path names something that exists, and the expected answer is still TW_ARGUMENTS_BAD,
        // not a complaint about the file's content.
        QTest::addRow("x509_import_certificate: %s", row.constData()) << Call(
            [key, name] { return x509_import_certificate(key, name, TW_KIND_SIGNATURE, "/dev/null"); });
    }
    for (const int32_t kind : {0, 3, -1}) {
        QTest::addRow("container_get_cert: kind %d", kind) << Call([key, kind] {
            numbers[0] = 4096;
            return container_get_cert(key, "c", kind, cert.data(), &numbers[0]);
        });
        QTest::addRow("container_get_pubkey: kind %d", kind) << Call([key, kind] {
            return container_get_pubkey(key, "c", kind, &numbers[0], &numbers[1], scratch.data(),
                                        &numbers[2]);
        });
        QTest::addRow("container_get_prikey: kind %d", kind)
            << Call([key, kind] { return container_get_prikey(key, "c", kind, &numbers[0], &numbers[1]); });
        // No row parses a file first, so the kind has to be checked ahead of the parsed content.
        QTest::addRow("pkcs12_import_certificate: kind %d", kind)
            << Call([key, kind] { return pkcs12_import_certificate(key, "c", kind, 0); });
        QTest::addRow("x509_import_certificate: kind %d", kind)
            << Call([key, kind] { return x509_import_certificate(key, "c", kind, "/dev/null"); });
    }
    // The 64 bytes claimed would hold "c" and its zero, so the null pointer is the only thing
    // wrong. A null buffer is not a way to ask for the length; that takes a real buffer that is
    // too small.
    QTest::newRow("container_load_all: no buffer") << Call([key] {
        numbers[0] = 64;
        return container_load_all(key, nullptr, &numbers[0]);
    });
    QTest::newRow("container_load_all: no length")
        << Call([key] { return container_load_all(key, names.data(), nullptr); });
    QTest::newRow("container_load_all: negative length") << Call([key] {
        numbers[0] = -1;
        return container_load_all(key, names.data(), &numbers[0]);
    });
    QTest::newRow("container_get_cert: no buffer") << Call([key] {
        numbers[0] = 4096;
        return container_get_cert(key, "c", TW_KIND_SIGNATURE, nullptr, &numbers[0]);
    });
    QTest::newRow("container_get_cert: negative length") << Call([key] {
        // The lowest int32_t has no positive counterpart, so a check that negates the length first
        // would overflow.
        numbers[0] = INT32_MIN;
        return container_get_cert(key, "c", TW_KIND_SIGNATURE, cert.data(), &numbers[0]);
    });
    QTest::newRow("container_get_pubkey: no outputs") << Call([key] {
        return container_get_pubkey(key, "c", TW_KIND_SIGNATURE, nullptr, nullptr, nullptr, nullptr);
    });
    QTest::newRow("container_get_prikey: no outputs")
        << Call([key] { return container_get_prikey(key, "c", TW_KIND_SIGNATURE, nullptr, nullptr); });
    QTest::newRow("x509_import_certificate: no path")
        << Call([key] { return x509_import_certificate(key, "c", TW_KIND_SIGNATURE, nullptr); });
}

void TarnwickContainers::badArguments() {
    QFETCH(std::function<int32_t()>, call);
    QCOMPARE(call(), TW_ARGUMENTS_BAD);
    // After each row the list is still exactly "c", so no refused call created or deleted a
    // container.
    QCOMPARE(ContainerNames(m_setup->key), QList<QByteArray>{"c"});
}

void TarnwickContainers::interruptedReplacementKeepsTheNewer_data() {
    QTest::addColumn<bool>("rediscovered");
    QTest::newRow("as found") << false;
    QTest::newRow("after a new discovery") << true;
}

// Earlier versions replaced a kind's objects by writing the next generation before
// destroying the old; cut between the two, the key holds both. The newer wins, the kind
// takes no import, and deleting the container removes both generations.
void TarnwickContainers::interruptedReplacementKeepsTheNewer() {
    QFETCH(bool, rediscovered);
    ImportSetup setup;
    QVERIFY(setup.make());
    const Identity first = setup.containerWithPair("Renewed", "First", Usage::Signature, TW_KIND_SIGNATURE);
    QVERIFY(first.cert);
    QByteArray firstId;
    for (const ProbedObject& object : setup.objects()) {
        if (object.number(CKA_CLASS) == CKO_CERTIFICATE) {
            // Only one certificate is on the key at this point, so its id is that of the first
            // generation.
            firstId = object.value(CKA_ID);
        }
    }
    QCOMPARE(firstId.size(), 21);
    // Keeps the 16 bytes of container id and the kind byte, and sets the generation to 2. To the
    // library this looks like the next generation of the same kind.
    const QByteArray secondId = firstId.left(17) + QByteArray("\0\0\0\2", 4);
    const Identity second = setup.identity("Second", Usage::Signature);
    QVERIFY(WriteWithPkcs11Tool({setup.files.path(), "Containers", kUserPin, second.key.get(),
                                 second.cert.get(), QString::fromLatin1(secondId.toHex()), "Renewed"}));
    // The second set was written past the library, which sees it only after a reload.
    QCOMPARE(token_reload_all_objects(setup.key), 0);
    const auto kindObjects = [&] {
        int count = 0;
        for (const ProbedObject& object : setup.objects()) {
            // The prefix also matches certificates, whose label continues with the kind. Leaving
            // out data objects keeps the container object out of the count.
            count +=
                object.value(CKA_LABEL).startsWith("Renewed") && object.number(CKA_CLASS) != CKO_DATA ? 1 : 0;
        }
        return count;
    };
    // Two sets of three. This confirms the starting state, without which the checks below would
    // prove nothing about two generations.
    QCOMPARE(kindObjects(), 6); // both generations
    if (rediscovered) {
        // Stores the new handle in the setup so that the remaining calls use it; it needs its own
        // login before the private key can be read.
        setup.key = SoftHsm::discover().handleOf("Containers");
        int32_t tries = 0;
        QCOMPARE(token_login(setup.key, kUserPin, &tries), 0);
    }

    int32_t status = -1;
    QCOMPARE(ReadCert(setup.key, "Renewed", TW_KIND_SIGNATURE, &status), Bytes(CertDer(second.cert.get())));
    int32_t algorithm = -1;
    int32_t bits = 0;
    uint8_t scratch[257] = {};
    int32_t scratchLength = 0;
    QCOMPARE(container_get_pubkey(setup.key, "Renewed", TW_KIND_SIGNATURE, &algorithm, &bits, scratch,
                                  &scratchLength),
             0);
    // The public key must come from the same generation as the certificate, or the two would not
    // belong together.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(scratch), scratchLength), Modulus(second.key.get()));
    QCOMPARE(container_get_prikey(setup.key, "Renewed", TW_KIND_SIGNATURE, &algorithm, &bits), 0);

    QCOMPARE(setup.parse(setup.identity("Third", Usage::Signature)), 0);
    QCOMPARE(pkcs12_import_certificate(setup.key, "Renewed", TW_KIND_SIGNATURE, 0),
             int32_t(TW_KIND_OCCUPIED));
    // The refused import neither added objects nor tidied away the older generation.
    QCOMPARE(kindObjects(), 6);
    QCOMPARE(container_delete(setup.key, "Renewed"), 0);
    QCOMPARE(kindObjects(), 0);
}

// Supplies a main that runs the slots without a GUI application. The moc output is included after
// it because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TarnwickContainers)
#include "tst_tarnwick_containers.moc"
