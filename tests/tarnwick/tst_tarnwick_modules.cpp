// The library on three real PKCS#11 modules: SoftHSM2, openCryptoki's software token and
// tpm2-pkcs11 on a TPM simulator. Each test runs on each module, on a key the library has
// just initialised, and expects what that module can do (docs/compatibility.md).
#include "ContainerKey.h"
#include "Pkcs11Tool.h"
#include "RealModules.h"
#include "Sanitizers.h"

#include <QtTest>
#include <dlfcn.h>
#include <openssl/x509.h>

using namespace usbkey::test;

namespace {

constexpr char kLabel[] = "Matrix";
constexpr char kWrongPin[] = "00000000";
// Not the fixtures' usual PINs, which are openCryptoki's defaults: it treats a key with a
// default PIN as one whose PIN is yet to be changed.
constexpr char kMatrixSoPin[] = "24681357";
constexpr char kMatrixUserPin[] = "11335577";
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
        // Takes no public data object, so no container of ours; the TPM's lockout after
        // 3 wrong PINs holds for every PIN of the TPM, the SO PIN included.
        return {3, true, CKR_ATTRIBUTE_VALUE_INVALID, 0, TW_ARGUMENTS_BAD, TW_PIN_LOCKED};
    }
    return {10, false, 0, 0, 0, 0};
}

// A module brought up afresh, with one key the library initialised on its blank token.
struct ModuleKey {
    std::unique_ptr<TestModule> module;
    int32_t key = -1;
    int32_t formatStatus = -1;
    QTemporaryDir files;

    // Empty when ready; else why the test cannot run here (a skip) or what failed.
    QString make(const QByteArray& name, bool& skip) {
        skip = true;
        if (kSanitizerBuild && name == "tpm2-pkcs11") {
            return QStringLiteral(
                "sanitizer builds load modules without RTLD_DEEPBIND, and tpm2-pkcs11's own "
                "token_get_info then reaches the library");
        }
        module = MakeTestModule(name);
        if (!module->isValid()) {
            return module->whyNot();
        }
        skip = false;
        if (const int32_t status = module->load(); status != 0) {
            return QStringLiteral("init_pkcs11: 0x%1").arg(status, 0, 16);
        }
        const SoftHsm::Discovery blank = SoftHsm::discover();
        if (blank.blank < 0) {
            return QStringLiteral("no blank token (discovery 0x%1)").arg(blank.status, 0, 16);
        }
        // openCryptoki's C_InitToken checks the SO PIN the token has (its factory PIN on
        // a blank token) and sets none: the key's own SO PIN is changed afterwards.
        const bool factorySoPin = name == "opencryptoki";
        FormatFields fields;
        fields.label = kLabel;
        fields.soPin = factorySoPin ? QByteArray("87654321") : QByteArray(kMatrixSoPin);
        fields.userPin = kMatrixUserPin;
        fields.maxUserPinLen = fields.maxSoPinLen = 8; // openCryptoki takes no longer PIN
        const std::array<uint8_t, 166> block = FormatBlock(fields);
        formatStatus = token_format(blank.blank, block.data());
        if (formatStatus != 0) {
            return QStringLiteral("token_format on the blank token: 0x%1").arg(formatStatus, 0, 16);
        }
        key = SoftHsm::discover().handleOf(kLabel);
        if (key < 0) {
            return QStringLiteral("the initialised key was not found");
        }
        if (factorySoPin) {
            if (const int32_t status = token_change_sopin(key, fields.soPin.constData(), kMatrixSoPin);
                status != 0) {
                return QStringLiteral("token_change_sopin from the factory SO PIN: 0x%1").arg(status, 0, 16);
            }
        }
        return {};
    }

    // The module's own flags for the key's token, read past the library.
    CK_FLAGS moduleFlags() const {
        void* handle = dlopen(module->modulePath().constData(), RTLD_NOW | RTLD_NOLOAD);
        auto get = handle != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                       : nullptr;
        CK_FUNCTION_LIST* functions = nullptr;
        int32_t slotIds[TW_MAX_KEYS] = {};
        int32_t count = TW_MAX_KEYS;
        CK_TOKEN_INFO info{};
        if (get == nullptr || get(&functions) != CKR_OK || token_find(slotIds, &count) != 0 ||
            functions->C_GetTokenInfo(static_cast<CK_SLOT_ID>(static_cast<uint32_t>(slotIds[key])), &info) !=
                CKR_OK) {
            return 0;
        }
        return info.flags;
    }
};

#define MAKE_MODULE_KEY(setup)                                                                               \
    QFETCH(QByteArray, moduleName);                                                                          \
    ModuleKey setup;                                                                                         \
    {                                                                                                        \
        bool skip = false;                                                                                   \
        const QString why = setup.make(moduleName, skip);                                                    \
        if (skip && !why.isEmpty()) {                                                                        \
            QSKIP(qPrintable(why));                                                                          \
        }                                                                                                    \
        QVERIFY2(why.isEmpty(), qPrintable(why));                                                            \
    }                                                                                                        \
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
};

void TarnwickModules::discoveryAndInformation() {
    MAKE_MODULE_KEY(setup);
    const KeyInfo info = ReadKeyInfo(setup.key);
    QCOMPARE(info.status, 0);
    QCOMPARE(info.label, QByteArray(kLabel));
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
    QCOMPARE(Login(setup.key, kMatrixUserPin), TW_PIN_LOCKED);
    if (expected.keyLocksItself && moduleName == "opencryptoki") {
        // The key blocked the PIN itself, and says so.
        QVERIFY((setup.moduleFlags() & CKF_USER_PIN_LOCKED) != 0);
    }
}

void TarnwickModules::rightPinRestoresTries() {
    MAKE_MODULE_KEY(setup);
    int32_t tries = -1;
    QCOMPARE(Login(setup.key, kWrongPin, &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, expected.maxTries - 1);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, expected.maxTries - 1);
    QCOMPARE(Login(setup.key, kMatrixUserPin, &tries), 0);
    QCOMPARE(tries, expected.maxTries);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).remaining, expected.maxTries);
}

void TarnwickModules::changePin() {
    MAKE_MODULE_KEY(setup);
    QCOMPARE(token_change_upin(setup.key, kMatrixUserPin, "11223344"), 0);
    QCOMPARE(token_logout(setup.key), 0);
    QCOMPARE(Login(setup.key, kMatrixUserPin), TW_PIN_INCORRECT);
    QCOMPARE(Login(setup.key, "11223344"), 0);
}

void TarnwickModules::containerImportExportDelete() {
    MAKE_MODULE_KEY(setup);
    QCOMPARE(Login(setup.key, kMatrixUserPin), 0);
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
    QCOMPARE(token_login_so(setup.key, kMatrixSoPin, &tries), 0);
    QCOMPARE(Login(setup.key, kMatrixUserPin), 0);
}

void TarnwickModules::initialiseInitialised() {
    MAKE_MODULE_KEY(setup);
    FormatFields fields;
    fields.label = "Again";
    fields.soPin = kMatrixSoPin; // the key's SO PIN, which the wipe checks
    fields.maxUserPinLen = fields.maxSoPinLen = 8;
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    QCOMPARE(token_format(setup.key, block.data()), expected.initInitialised);
}

// A key pair the module generated for pkcs11-tool, and a certificate for it written by the
// tool: what a key made by other software holds (tpm2-pkcs11 takes no imported private key).
void TarnwickModules::anotherToolsPairIsListed() {
    MAKE_MODULE_KEY(setup);
    const QString module = QString::fromLocal8Bit(setup.module->modulePath());
    const QString token = QString::fromLatin1(kLabel);
    QCOMPARE(RunPkcs11Tool({QStringLiteral("--module"), module, QStringLiteral("--token-label"), token,
                            QStringLiteral("--login"), QStringLiteral("--keypairgen"),
                            QStringLiteral("--key-type"), QStringLiteral("rsa:2048"), QStringLiteral("--id"),
                            QStringLiteral("4d31"), QStringLiteral("--label"), QStringLiteral("Tool pair")},
                           kMatrixUserPin),
             0);
    const QString publicKey = setup.files.filePath(QStringLiteral("public.der"));
    QCOMPARE(RunPkcs11Tool({QStringLiteral("--module"), module, QStringLiteral("--token-label"), token,
                            QStringLiteral("--login"), QStringLiteral("--read-object"),
                            QStringLiteral("--type"), QStringLiteral("pubkey"), QStringLiteral("--id"),
                            QStringLiteral("4d31"), QStringLiteral("--output-file"), publicKey},
                           kMatrixUserPin),
             0);
    QFile publicFile(publicKey);
    QVERIFY(publicFile.open(QIODevice::ReadOnly));
    const QByteArray publicDer = publicFile.readAll();
    const auto* bytes = reinterpret_cast<const unsigned char*>(publicDer.constData());
    EVP_PKEY* generated = d2i_PUBKEY(nullptr, &bytes, publicDer.size());
    QVERIFY(generated != nullptr);

    // A certificate for that key, from a CA of the test.
    const usbkey::democerts::Identity ca = usbkey::democerts::MakeCa("Matrix CA", 2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 77);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tool holder"), -1, -1, 0);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, X509_get_subject_name(ca.cert.get()));
    X509_set_pubkey(cert, generated);
    QVERIFY(X509_sign(cert, ca.key.get(), EVP_sha256()) > 0);
    X509_NAME_free(subject);
    EVP_PKEY_free(generated);
    unsigned char* der = nullptr;
    const int derLength = i2d_X509(cert, &der);
    X509_free(cert);
    QVERIFY(derLength > 0);
    const QByteArray certDer(reinterpret_cast<const char*>(der), derLength);
    OPENSSL_free(der);
    const QString certFile = setup.files.filePath(QStringLiteral("tool.cer"));
    QVERIFY(usbkey::democerts::WriteFile(QFile::encodeName(certFile).toStdString(),
                                         std::vector<unsigned char>(certDer.begin(), certDer.end())));
    // Written after a login: tpm2-pkcs11 takes token objects only from its user.
    QCOMPARE(RunPkcs11Tool({QStringLiteral("--module"), module, QStringLiteral("--token-label"), token,
                            QStringLiteral("--login"), QStringLiteral("--write-object"), certFile,
                            QStringLiteral("--type"), QStringLiteral("cert"), QStringLiteral("--id"),
                            QStringLiteral("4d31"), QStringLiteral("--label"), QStringLiteral("Tool pair")},
                           kMatrixUserPin),
             0);

    // tpm2-pkcs11 reads a token's objects when it starts: another program's are seen after
    // a new discovery, as the window makes when it is refreshed.
    const int32_t key = SoftHsm::discover().handleOf(kLabel);
    QVERIFY(key >= 0);
    QCOMPARE(Login(key, kMatrixUserPin), 0);
    QVERIFY2(ContainerNames(key).contains("Tool pair"), ContainerNames(key).join(", ").constData());
    int32_t status = -1;
    const QByteArray read = ReadCert(key, "Tool pair", TW_KIND_EXCHANGE, &status) +
                            ReadCert(key, "Tool pair", TW_KIND_SIGNATURE, &status);
    QCOMPARE(read, certDer);
}

void TarnwickModules::unlock() {
    MAKE_MODULE_KEY(setup);
    for (int made = 0; made < expected.maxTries; ++made) {
        Login(setup.key, kWrongPin);
    }
    QCOMPARE(Login(setup.key, kMatrixUserPin), TW_PIN_LOCKED);
    QCOMPARE(token_set_upin(setup.key, kMatrixSoPin, "55667788"), expected.unlock);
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

QTEST_GUILESS_MAIN(TarnwickModules)
#include "tst_tarnwick_modules.moc"
