// The library on three real PKCS#11 modules: SoftHSM2, openCryptoki's software token and
// tpm2-pkcs11 on a TPM simulator. Each test runs on each module, on a key the library has
// just initialised, and expects what that module can do (docs/compatibility.md).
#include "ContainerKey.h"
#include "Pkcs11Tool.h"
#include "RealModules.h"

#include <QtTest>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace usbkey::test;

namespace {

constexpr char kWrongPin[] = "00000000";
constexpr char kPassword[] = "p12-password";

// What each module can do, as measured.
struct Expected {
    int maxTries;            // the tries shown for a fresh key
    bool keyLocksItself;     // the module blocks the PIN after maxTries wrong ones
    int32_t createContainer; // container_create_new after the login
    int32_t import;          // pkcs12_import_certificate of an RSA key and its certificate
    int32_t initInitialised; // token_format on an initialised key
    int32_t unlock;          // token_set_upin on a key whose user PIN is blocked
};

Expected ExpectedOf(const QByteArray& module) {
    if (module == "opencryptoki") {
        return {3, true, 0, 0, TW_NOT_INITIALISABLE, 0};
    }
    if (module == "tpm2-pkcs11") {
        // Takes no public data object: containers are private records. The TPM's lockout
        // after 3 wrong PINs holds for every PIN of the TPM, the SO PIN included.
        return {3, true, 0, TW_PRIVATE_KEY_REFUSED, TW_ARGUMENTS_BAD, TW_PIN_LOCKED};
    }
    return {10, false, 0, 0, 0, 0};
}

// The module's own flags for the key's token, read past the library.
CK_FLAGS ModuleFlags(const ModuleKey& setup) {
    void* handle = dlopen(setup.module->modulePath().constData(), RTLD_NOW | RTLD_NOLOAD);
    auto get = handle != nullptr ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                                 : nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    int32_t slotIds[TW_MAX_KEYS] = {};
    int32_t count = TW_MAX_KEYS;
    CK_TOKEN_INFO info{};
    if (get == nullptr || get(&functions) != CKR_OK || token_find(slotIds, &count) != 0 ||
        functions->C_GetTokenInfo(static_cast<CK_SLOT_ID>(static_cast<uint32_t>(slotIds[setup.key])),
                                  &info) != CKR_OK) {
        return 0;
    }
    return info.flags;
}

#define MAKE_MODULE_KEY(setup)                                                                               \
    QFETCH(QByteArray, moduleName);                                                                          \
    USBKEY_MODULE_KEY_OR_SKIP(setup, moduleName)                                                             \
    [[maybe_unused]] const Expected expected = ExpectedOf(moduleName);

void ModuleRows() {
    QTest::addColumn<QByteArray>("moduleName");
    for (const QByteArray& name : TestModuleNames()) {
        QTest::newRow(name.constData()) << name;
    }
}

int32_t Login(int32_t key, const char* pin, int32_t* triesOut = nullptr) {
    int32_t tries = 0;
    const int32_t status = token_login(key, pin, &tries);
    if (triesOut != nullptr) {
        *triesOut = tries;
    }
    return status;
}

} // namespace

class TarnwickModules : public QObject {
    Q_OBJECT

private slots:
    void discoveryAndInformation_data() { ModuleRows(); }
    void discoveryAndInformation();
    void wrongPinsAgainstTheKeysLock_data() { ModuleRows(); }
    void wrongPinsAgainstTheKeysLock();
    void rightPinRestoresTries_data() { ModuleRows(); }
    void rightPinRestoresTries();
    void changePin_data() { ModuleRows(); }
    void changePin();
    void containerImportExportDelete_data() { ModuleRows(); }
    void containerImportExportDelete();
    void initialiseBlank_data() { ModuleRows(); }
    void initialiseBlank();
    void initialiseInitialised_data() { ModuleRows(); }
    void initialiseInitialised();
    void anotherToolsPairIsListed_data() { ModuleRows(); }
    void anotherToolsPairIsListed();
    void unlock_data() { ModuleRows(); }
    void unlock();
    void keyGenerationOffered_data() { ModuleRows(); }
    void keyGenerationOffered();
    void keyPairRequestInstall_data();
    void keyPairRequestInstall();
};

void TarnwickModules::discoveryAndInformation() {
    MAKE_MODULE_KEY(setup);
    const KeyInfo info = ReadKeyInfo(setup.key);
    QCOMPARE(info.status, 0);
    QCOMPARE(info.label, QByteArray(kModuleKeyLabel));
    const PinState state = ReadPinState(setup.key, TW_PIN_USER);
    QCOMPARE(state.status, 0);
    QCOMPARE(state.max, expected.maxTries);
    QCOMPARE(state.remaining, expected.maxTries);
    QCOMPARE(state.locked, 0);
}

void TarnwickModules::wrongPinsAgainstTheKeysLock() {
    MAKE_MODULE_KEY(setup);
    for (int made = 1; made <= expected.maxTries; ++made) {
        int32_t tries = -1;
        const int32_t status = Login(setup.key, kWrongPin, &tries);
        // The try that uses up the key's own count may be answered as a blocked PIN.
        const bool last = made == expected.maxTries;
        QVERIFY2(status == TW_PIN_INCORRECT || (last && expected.keyLocksItself && status == TW_PIN_LOCKED),
                 qPrintable(QStringLiteral("wrong PIN %1: 0x%2").arg(made).arg(status, 0, 16)));
        QCOMPARE(tries, expected.maxTries - made);
    }
    const PinState state = ReadPinState(setup.key, TW_PIN_USER);
    QCOMPARE(state.remaining, 0);
    QCOMPARE(state.locked, 1);
    QCOMPARE(Login(setup.key, kModuleKeyUserPin), TW_PIN_LOCKED);
    if (expected.keyLocksItself && moduleName == "opencryptoki") {
        // The key blocked the PIN itself, and says so.
        QVERIFY((ModuleFlags(setup) & CKF_USER_PIN_LOCKED) != 0);
    }
}

void TarnwickModules::rightPinRestoresTries() {
    MAKE_MODULE_KEY(setup);
    int32_t tries = -1;
    QCOMPARE(Login(setup.key, kWrongPin, &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, expected.maxTries - 1);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, expected.maxTries - 1);
    QCOMPARE(Login(setup.key, kModuleKeyUserPin, &tries), 0);
    QCOMPARE(tries, expected.maxTries);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, expected.maxTries);
}

void TarnwickModules::changePin() {
    MAKE_MODULE_KEY(setup);
    QCOMPARE(token_change_upin(setup.key, kModuleKeyUserPin, "11223344"), 0);
    QCOMPARE(token_logout(setup.key), 0);
    QCOMPARE(Login(setup.key, kModuleKeyUserPin), TW_PIN_INCORRECT);
    QCOMPARE(Login(setup.key, "11223344"), 0);
}

void TarnwickModules::containerImportExportDelete() {
    MAKE_MODULE_KEY(setup);
    QCOMPARE(Login(setup.key, kModuleKeyUserPin), 0);
    const char* container = "Matrix container";
    QCOMPARE(container_create_new(setup.key, container), expected.createContainer);
    if (expected.createContainer != 0) {
        return;
    }
    QVERIFY(ContainerNames(setup.key).contains(container));

    const usbkey::democerts::Identity ca = usbkey::democerts::MakeCa("Matrix CA", 2048);
    usbkey::democerts::CertOptions options;
    options.commonName = "Matrix holder";
    options.usage = usbkey::democerts::Usage::KeyExchange;
    options.keyBits = 2048;
    const usbkey::democerts::Identity holder = usbkey::democerts::MakeEndEntity(ca, options);
    const QByteArray path = QFile::encodeName(setup.files.filePath(QStringLiteral("holder.p12")));
    QVERIFY(
        usbkey::democerts::WriteFile(path.toStdString(), usbkey::democerts::MakePkcs12(holder, kPassword)));
    int32_t parsed = 0;
    QCOMPARE(pkcs12_file_parse(path.constData(), kPassword, &parsed), 0);
    QCOMPARE(parsed, 1);
    QCOMPARE(pkcs12_import_certificate(setup.key, container, TW_KIND_EXCHANGE, 0), expected.import);
    if (expected.import == 0) {
        int32_t status = -1;
        QCOMPARE(ReadCert(setup.key, container, TW_KIND_EXCHANGE, &status),
                 Bytes(usbkey::democerts::CertDer(holder.cert.get())));
        QCOMPARE(status, 0);
    }
    QCOMPARE(container_delete(setup.key, container), 0);
    QVERIFY(!ContainerNames(setup.key).contains(container));
}

void TarnwickModules::initialiseBlank() {
    MAKE_MODULE_KEY(setup);
    QCOMPARE(setup.formatStatus, 0);
    int32_t tries = -1;
    QCOMPARE(token_login_so(setup.key, kModuleKeySoPin, &tries), 0);
    QCOMPARE(Login(setup.key, kModuleKeyUserPin), 0);
}

void TarnwickModules::initialiseInitialised() {
    MAKE_MODULE_KEY(setup);
    FormatFields fields;
    fields.label = "Again";
    fields.soPin = kModuleKeySoPin; // the key's SO PIN, which the wipe checks
    fields.maxUserPinLen = fields.maxSoPinLen = 8;
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    QCOMPARE(token_format(setup.key, block.data()), expected.initInitialised);
}

// A key pair the module generated for pkcs11-tool, and a certificate for it written by the
// tool: what a key made by other software holds (tpm2-pkcs11 takes no imported private key).
void TarnwickModules::anotherToolsPairIsListed() {
    MAKE_MODULE_KEY(setup);
    const usbkey::democerts::Identity ca = usbkey::democerts::MakeCa("Matrix CA", 2048);
    const QByteArray certDer = GenerateToolPairWithCertificate(
        {setup.module->modulePath(), kModuleKeyLabel, kModuleKeyUserPin, setup.files.path(),
         QStringLiteral("rsa:2048"), QStringLiteral("4d31"), "Tool pair", "Tool holder", ca.key.get(),
         ca.cert.get()});
    QVERIFY(!certDer.isEmpty());

    // tpm2-pkcs11 reads a token's objects when it starts: another program's are seen after
    // a new discovery, as the window makes when it is refreshed.
    const int32_t key = SoftHsm::discover().handleOf(kModuleKeyLabel);
    QVERIFY(key >= 0);
    QCOMPARE(Login(key, kModuleKeyUserPin), 0);
    QVERIFY2(ContainerNames(key).contains("Tool pair"), ContainerNames(key).join(", ").constData());
    int32_t status = -1;
    QCOMPARE(ReadCert(key, "Tool pair", TW_KIND_EXCHANGE, &status), certDer);
    QCOMPARE(status, 0);
}

void TarnwickModules::unlock() {
    MAKE_MODULE_KEY(setup);
    for (int made = 0; made < expected.maxTries; ++made) {
        Login(setup.key, kWrongPin);
    }
    QCOMPARE(Login(setup.key, kModuleKeyUserPin), TW_PIN_LOCKED);
    QCOMPARE(token_set_upin(setup.key, kModuleKeySoPin, "55667788"), expected.unlock);
    if (expected.unlock != 0) {
        return;
    }
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, expected.maxTries);
    QCOMPARE(Login(setup.key, "55667788"), 0);
}

// Key pairs are offered only of the types the module's mechanisms can generate and sign
// with: openCryptoki's software token generates no EC key.
void TarnwickModules::keyGenerationOffered() {
    MAKE_MODULE_KEY(setup);
    int32_t types = -1;
    QCOMPARE(token_get_keygen_types(setup.key, &types), 0);
    QVERIFY((types & TW_KEYGEN_RSA_2048) != 0);
    if (moduleName == "opencryptoki") {
        QCOMPARE(types & (TW_KEYGEN_EC_P256 | TW_KEYGEN_EC_P384), 0);
    } else {
        QVERIFY((types & TW_KEYGEN_EC_P256) != 0);
    }
    if (moduleName == "softhsm2") {
        QCOMPARE(types, TW_KEYGEN_RSA_2048 | TW_KEYGEN_RSA_3072 | TW_KEYGEN_EC_P256 | TW_KEYGEN_EC_P384);
    }
}

void TarnwickModules::keyPairRequestInstall_data() {
    QTest::addColumn<QByteArray>("moduleName");
    QTest::addColumn<int32_t>("keyType");
    for (const QByteArray& name : TestModuleNames()) {
        QTest::newRow(QByteArray(name + " RSA 2048").constData()) << name << int32_t{TW_KEYGEN_RSA_2048};
        // openCryptoki's software token generates no EC key (keyGenerationOffered).
        if (name != "opencryptoki") {
            QTest::newRow(QByteArray(name + " EC P-256").constData()) << name << int32_t{TW_KEYGEN_EC_P256};
        }
    }
}

// A key pair made in a new container, its request, the certificate an OpenSSL CA issued
// for it installed beside it, and all of it found again by a later login, as the window
// reads the key anew.
void TarnwickModules::keyPairRequestInstall() {
    MAKE_MODULE_KEY(setup);
    QFETCH(int32_t, keyType);
    const int32_t key = setup.key;
    QCOMPARE(Login(key, kModuleKeyUserPin), 0);
    const char* container = "Matrix pair";
    QCOMPARE(container_create_new(key, container), 0);
    QCOMPARE(container_generate_keypair(key, container, TW_KIND_EXCHANGE, keyType, 0), 0);
    QByteArray pem(16384, '\0');
    int32_t length = static_cast<int32_t>(pem.size());
    QCOMPARE(container_create_request(key, container, TW_KIND_EXCHANGE, "Matrix holder", "Org", nullptr, "",
                                      pem.data(), &length),
             0);
    pem.resize(length);
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    QVERIFY(request != nullptr);
    // The module signed the request with the new private key.
    QCOMPARE(X509_REQ_verify(request, X509_REQ_get0_pubkey(request)), 1);
    const usbkey::democerts::Identity ca = usbkey::democerts::MakeCa("Matrix CA", 2048);
    usbkey::democerts::CertOptions options;
    options.commonName = "Matrix holder";
    options.usage = usbkey::democerts::Usage::KeyExchange;
    const usbkey::democerts::CertPtr issued =
        usbkey::democerts::MakeCertificate(ca, X509_REQ_get0_pubkey(request), options);
    X509_REQ_free(request);
    QVERIFY(issued != nullptr);
    const QByteArray path = QFile::encodeName(setup.files.filePath(QStringLiteral("issued.pem")));
    QVERIFY(usbkey::democerts::WriteFile(path.toStdString(), usbkey::democerts::CertPem(issued.get())));
    char name[64] = {};
    int32_t nameLength = sizeof name;
    int32_t kind = 0;
    QCOMPARE(x509_install_issued(key, path.constData(), 0, name, &nameLength, &kind), 0);
    QCOMPARE(QByteArray(name, nameLength), QByteArray(container));
    QCOMPARE(kind, TW_KIND_EXCHANGE);

    // A private container record (tpm2-pkcs11) is not listed before a login.
    QCOMPARE(token_logout(key), 0);
    QCOMPARE(ContainerNames(key).contains(container), moduleName != "tpm2-pkcs11");
    QCOMPARE(Login(key, kModuleKeyUserPin), 0);
    QVERIFY2(ContainerNames(key).contains(container), ContainerNames(key).join(", ").constData());
    int32_t status = -1;
    QCOMPARE(ReadCert(key, container, TW_KIND_EXCHANGE, &status),
             Bytes(usbkey::democerts::CertDer(issued.get())));
    QCOMPARE(status, 0);
    int32_t algorithm = 0;
    int32_t bits = 0;
    QCOMPARE(container_get_prikey(key, container, TW_KIND_EXCHANGE, &algorithm, &bits), 0);
    QCOMPARE(bits, keyType == TW_KEYGEN_RSA_2048 ? 2048 : 256);
    QCOMPARE(container_delete(key, container), 0);
    QVERIFY(!ContainerNames(key).contains(container));
}

QTEST_GUILESS_MAIN(TarnwickModules)
#include "tst_tarnwick_modules.moc"
