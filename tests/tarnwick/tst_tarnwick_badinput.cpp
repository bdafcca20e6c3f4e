// Whatever a caller passes, every entry point answers with a status: calls before the
// module is loaded, modules that cannot be loaded, null pointers, bad handles, bad sizes.
// Run under the address sanitizer, a stray read or write fails the test.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QTemporaryDir>
#include <QtTest>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace usbkey::test;

namespace {

using Call = std::function<int32_t()>;

// Caller storage, big enough for every output.
struct Outputs {
    int32_t keyList[32] = {};
    // The capacity that token_find is told, equal to the length of keyList. moduleLookup() also
    // relies on the 32: a refused call must leave it unchanged.
    int32_t count = 32;
    // General-purpose numbers. Depending on the call they are plain outputs, or hold a buffer's
    // capacity on the way in and its used length on the way out.
    int32_t numbers[8] = {};
    // The texts come back as C strings, so the odd sizes leave one byte for the terminator: 33
    // bytes hold 32 characters.
    char serial[33] = {};
    char label[129] = {};
    char manufacturer[65] = {};
    char model[65] = {};
    char names[8192] = {};
    uint8_t bytes[4096] = {};
    // Used as an output by some calls and as zero-filled input by others, such as container_sign
    // and container_decrypt. The largest input length passed with it is 256, within its 257 bytes.
    uint8_t scratch[257] = {};
};

// One call in a form that needs just a handle, so that beforeInit and badHandles can share a
// single list. The name becomes part of the row's name.
struct EntryPoint {
    const char* name;
    std::function<int32_t(int32_t key, Outputs& out)> call;
};

// Every entry point of ours that takes a key, called with otherwise good arguments.
QList<EntryPoint> KeyEntryPoints() {
    // Both are static because the lambdas use them without capturing them and run long after this
    // function has returned.
    static const std::array<uint8_t, 166> block = FormatBlock(FormatFields{"Label"});
    static const uint8_t sector[TW_SECTOR_SIZE] = {};
    return {
        {"token_connect", [](int32_t key, Outputs&) { return token_connect(key); }},
        {"token_login", [](int32_t key, Outputs& o) { return token_login(key, kUserPin, &o.numbers[0]); }},
        {"token_logout", [](int32_t key, Outputs&) { return token_logout(key); }},
        {"token_get_info",
         [](int32_t key, Outputs& o) {
             return token_get_info(key, o.serial, o.label, o.manufacturer, o.model, &o.numbers[0],
                                   &o.numbers[1], &o.numbers[2], &o.numbers[3], &o.numbers[4], &o.numbers[5]);
         }},
        {"container_load_all",
         [](int32_t key, Outputs& o) {
             o.numbers[0] = sizeof o.names;
             return container_load_all(key, o.names, &o.numbers[0]);
         }},
        {"token_reload_all_objects", [](int32_t key, Outputs&) { return token_reload_all_objects(key); }},
        {"container_get_cert",
         [](int32_t key, Outputs& o) {
             // Calls that fill a buffer read its capacity from the length argument, so it is set
             // first. Left at 0, a small buffer could be the reason for a refusal, and not the
             // handle.
             o.numbers[0] = sizeof o.bytes;
             return container_get_cert(key, "c", TW_KIND_SIGNATURE, o.bytes, &o.numbers[0]);
         }},
        {"container_get_pubkey",
         [](int32_t key, Outputs& o) {
             o.numbers[2] = sizeof o.scratch;
             return container_get_pubkey(key, "c", TW_KIND_SIGNATURE, &o.numbers[0], &o.numbers[1], o.scratch,
                                         &o.numbers[2]);
         }},
        {"token_change_upin",
         [](int32_t key, Outputs&) { return token_change_upin(key, kUserPin, "87878787"); }},
        {"token_set_label", [](int32_t key, Outputs& o) { return token_set_label(key, o.label); }},
        {"pkcs12_import_certificate",
         [](int32_t key, Outputs&) { return pkcs12_import_certificate(key, "c", TW_KIND_SIGNATURE, 0); }},
        {"x509_import_certificate",
         [](int32_t key, Outputs&) {
             // /dev/null can be opened but holds no certificate. The tests expect the status for
             // the missing module or the bad handle, so the file must not be judged before those.
             return x509_import_certificate(key, "c", TW_KIND_SIGNATURE, "/dev/null");
         }},
        {"container_create_new", [](int32_t key, Outputs&) { return container_create_new(key, "c"); }},
        {"container_delete", [](int32_t key, Outputs&) { return container_delete(key, "c"); }},
        {"token_get_pin_state",
         [](int32_t key, Outputs& o) {
             return token_get_pin_state(key, TW_PIN_USER, &o.numbers[0], &o.numbers[1], &o.numbers[2],
                                        &o.numbers[3], &o.numbers[4], &o.numbers[5]);
         }},
        {"token_login_so",
         [](int32_t key, Outputs& o) { return token_login_so(key, kSoPin, &o.numbers[0]); }},
        {"token_change_sopin",
         [](int32_t key, Outputs&) { return token_change_sopin(key, kSoPin, "78787878"); }},
        {"token_set_upin", [](int32_t key, Outputs&) { return token_set_upin(key, kSoPin, "87878787"); }},
        {"token_format", [](int32_t key, Outputs&) { return token_format(key, block.data()); }},
        {"container_get_prikey",
         [](int32_t key, Outputs& o) {
             return container_get_prikey(key, "c", TW_KIND_SIGNATURE, &o.numbers[0], &o.numbers[1]);
         }},
        {"token_write_sectors", [](int32_t key, Outputs&) { return token_write_sectors(key, 0, 1, sector); }},
        {"container_get_key_identity",
         [](int32_t key, Outputs& o) {
             return container_get_key_identity(key, "c", TW_KIND_SIGNATURE, o.bytes, &o.numbers[0],
                                               o.scratch);
         }},
        {"container_sign",
         [](int32_t key, Outputs& o) {
             o.numbers[0] = sizeof o.bytes;
             return container_sign(key, "c", TW_KIND_SIGNATURE, TW_SIGN_RSA_PKCS1, o.scratch, 51, o.bytes,
                                   &o.numbers[0]);
         }},
        {"container_decrypt",
         [](int32_t key, Outputs& o) {
             o.numbers[0] = sizeof o.bytes;
             return container_decrypt(key, "c", TW_KIND_EXCHANGE, o.scratch, 256, o.bytes, &o.numbers[0]);
         }},
        {"container_get_public_key",
         [](int32_t key, Outputs& o) {
             o.numbers[0] = sizeof o.bytes;
             return container_get_public_key(key, "c", TW_KIND_SIGNATURE, o.bytes, &o.numbers[0]);
         }},
        {"x509_install_issued_data",
         [](int32_t key, Outputs& o) {
             o.numbers[0] = sizeof o.names;
             return x509_install_issued_data(key, o.scratch, 16, 0, o.names, &o.numbers[0], &o.numbers[1]);
         }},
    };
}

// token_login and token_login_so have the same signature, so badArguments_data can run the same
// rows against both through this pair.
struct LoginCallPair {
    const char* name;
    int32_t (*call)(int32_t, const char*, int32_t*);
};

// A PIN longer than any key takes, on the heap and exactly as long as its text.
std::unique_ptr<char[]> LongPin() {
    // 300 digits and the terminator fill the allocation completely. The address sanitizer then
    // reports a read of even one byte past the text, which a roomier array would hide.
    std::unique_ptr<char[]> pin(new char[301]);
    std::fill(pin.get(), pin.get() + 300, '1');
    pin[300] = '\0';
    return pin;
}

} // namespace

// Lets a column hold a Call, so that each row brings the code it runs. The macro belongs at global
// scope, before the first use of the type.
Q_DECLARE_METATYPE(Call)

class TarnwickBadInput : public QObject {
    Q_OBJECT

private slots:
    // The declared order matters, as Qt Test follows it. beforeInit needs a process without a
    // module, and badArguments and fileThatIsNoRegularFile use the key that badHandles_data sets
    // up.
    void beforeInit_data();
    void beforeInit();
    void moduleLookup_data();
    void moduleLookup();
    void failingModuleKeepsTheOneInUse_data();
    void failingModuleKeepsTheOneInUse();
    void badHandles_data();
    void badHandles();
    void badArguments_data();
    void badArguments();
    void smallKeyList();
    void fileThatIsNoRegularFile_data();
    void fileThatIsNoRegularFile();

private:
    // Made in badHandles_data and kept in the object, because the rows and later tests still need
    // its key after that function has returned.
    std::unique_ptr<SoftHsm> m_hsm;
    int32_t m_key = -1;
    int32_t m_keyCount = 0;
};

void TarnwickBadInput::beforeInit_data() {
    QTest::addColumn<Call>("call");
    for (const EntryPoint& entry : KeyEntryPoints()) {
        // The entry is copied into the lambda. The list is a temporary that ends with the loop,
        // and the rows run after that.
        QTest::newRow(entry.name) << Call([entry] {
            Outputs out;
            // Handle 0 is the first one a loaded module would give, so the refusal has to come
            // from the missing module and not from an odd handle.
            return entry.call(0, out);
        });
    }
    // Takes no key and is therefore not in the shared list.
    QTest::newRow("token_find") << Call([] {
        Outputs out;
        return token_find(out.keyList, &out.count);
    });
}

// This runs first: nothing has loaded a module in this process yet.
void TarnwickBadInput::beforeInit() {
    QFETCH(Call, call);
    QCOMPARE(call(), TW_CRYPTOKI_NOT_INITIALIZED);
}

void TarnwickBadInput::moduleLookup_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("inCurrentFolder");
    QTest::addColumn<int>("expectedStatus");

    // A null name and an empty one are separate rows; moduleLookup() turns the null QByteArray
    // into a null pointer.
    QTest::newRow("no name") << QByteArray() << false << TW_ARGUMENTS_BAD;
    QTest::newRow("empty name") << QByteArray("") << false << TW_ARGUMENTS_BAD;
    QTest::newRow("unknown bare name") << QByteArray("libno-such-module.so") << false << TW_MODULE_NOT_FOUND;
    QTest::newRow("missing path") << QByteArray("/nonexistent/libsofthsm2.so") << false
                                  << TW_MODULE_NOT_FOUND;
    // The path exists but is a folder, and it counts as not found, unlike the existing file below
    // that fails to load.
    QTest::newRow("folder, not a file") << QByteArray("/usr/lib") << false << TW_MODULE_NOT_FOUND;
    // The file placed there is a working copy of SoftHSM2, so a search of the current folder would
    // end in success. The expected status shows that a bare name is not looked up there.
    QTest::newRow("bare name only in the current folder")
        << QByteArray("libcurrent-folder.so") << true << TW_MODULE_NOT_FOUND;
    QTest::newRow("path to a file that is no library")
        << QByteArray("/etc/hostname") << false << TW_MODULE_LOAD_FAILED;
    // This file loads as a library but lacks the function list that a PKCS#11 module must export,
    // so it gets a status of its own.
    QTest::newRow("library without PKCS#11")
        << QByteArray(USBKEY_TEST_BIN_DIR "/libtarnwick.so") << false << TW_MODULE_NOT_PKCS11;
    // Only the file name is passed, without its folder, so the library has to find the module
    // beside the executable by itself.
    QTest::newRow("bare name in the executable's folder")
        << QFileInfo(QString::fromLocal8Bit(FaultModule::path())).fileName().toLocal8Bit() << false << 0;
    QTest::newRow("bare name in SoftHSM2's folder") << QByteArray("libsofthsm2.so") << false << 0;
}

void TarnwickBadInput::moduleLookup() {
    QFETCH(QByteArray, name);
    QFETCH(bool, inCurrentFolder);
    QFETCH(int, expectedStatus);

    SoftHsm hsm;
    FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QTemporaryDir current;
    const QString previous = QDir::currentPath();
    if (inCurrentFolder) {
        QVERIFY(QFile::copy(QString::fromLocal8Bit(SoftHsm::modulePath()),
                            current.filePath(QString::fromLocal8Bit(name))));
        QVERIFY(QDir::setCurrent(current.path()));
    }
    const int32_t status = init_pkcs11(name.isNull() ? nullptr : name.constData());
    // The folder is restored before the first check, since a failing QCOMPARE returns at once and
    // would leave the later rows in a temporary folder that is then deleted.
    QDir::setCurrent(previous);
    QCOMPARE(status, expectedStatus);
    Outputs out;
    // The refused rows count on no module being in use when they start, as a failed load does not
    // drop one that is. The rows that load a module come last in the table.
    QCOMPARE(token_find(out.keyList, &out.count), expectedStatus == 0 ? 0 : TW_CRYPTOKI_NOT_INITIALIZED);
    // No key was added, yet one is expected: SoftHSM2 always offers one uninitialised token. After
    // a refusal the count keeps the 32 that Outputs gave it.
    QCOMPARE(out.count, expectedStatus == 0 ? 1 : 32);
}

// A module that cannot start costs nothing: the keys of the module in use keep their
// handles, sessions and login. Only the module in use, loaded again, starts afresh.
void TarnwickBadInput::failingModuleKeepsTheOneInUse_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("expectedStatus");
    QTest::newRow("no such file") << QByteArray("/nonexistent/libsofthsm2.so") << TW_MODULE_NOT_FOUND;
    QTest::newRow("no library") << QByteArray("/etc/hostname") << TW_MODULE_LOAD_FAILED;
    QTest::newRow("no PKCS#11 module")
        << QByteArray(USBKEY_TEST_BIN_DIR "/libtarnwick.so") << TW_MODULE_NOT_PKCS11;
    // Here the library is a real PKCS#11 module and fails later than the others, when it is
    // started. The status expected is a plain number, not one of the TW_ names.
    QTest::newRow("the module refuses to start") << QByteArray(TARNWICK_REFUSING_MODULE) << 0x30;
}

void TarnwickBadInput::failingModuleKeepsTheOneInUse() {
    QFETCH(QByteArray, name);
    QFETCH(int, expectedStatus);
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Key"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf("Key");
    QVERIFY(key >= 0);
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    const uint8_t sector[TW_SECTOR_SIZE] = {};
    // The write serves as a probe for the login. It has to work once here, or its success after
    // the failed load would say nothing.
    QCOMPARE(token_write_sectors(key, 0, 1, sector), 0); // needs the login

    QCOMPARE(init_pkcs11(name.constData()), expectedStatus);
    Outputs out;
    // The old handle is used without a new discovery, and the label compared below shows that it
    // still leads to the same key.
    QCOMPARE(token_get_info(key, out.serial, out.label, out.manufacturer, out.model, &out.numbers[0],
                            &out.numbers[1], &out.numbers[2], &out.numbers[3], &out.numbers[4],
                            &out.numbers[5]),
             0);
    QCOMPARE(QByteArray(out.label), QByteArray("Key"));
    // No login has happened since the failed load, so this write succeeds only if the session and
    // its login survived.
    QCOMPARE(token_write_sectors(key, 0, 1, sector), 0);

    // Loading the module in use again succeeds but drops its keys: the old handle is refused until
    // they are discovered anew.
    QCOMPARE(init_pkcs11(SoftHsm::modulePath().constData()), 0);
    QCOMPARE(token_write_sectors(key, 0, 1, sector), TW_SLOT_ID_INVALID); // its keys are found anew
}

// Qt Test calls this once, before the rows run. It also sets up m_hsm and m_key for the tests
// further down, which is why their place after this one must not change.
void TarnwickBadInput::badHandles_data() {
    m_hsm = std::make_unique<SoftHsm>();
    QVERIFY(m_hsm->isValid());
    QCOMPARE(m_hsm->load(), 0);
    QCOMPARE(m_hsm->addKeys({"Key"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    m_key = found.handleOf("Key");
    m_keyCount = found.count;

    QTest::addColumn<Call>("call");
    // Handles run from 0 to the count less one, so -1 and m_keyCount are the nearest bad ones on
    // either side. With a count of 2, handles 0 and 1 are good and 2 is the first refused. The
    // other values try the table's limit and the extremes of the type.
    for (const int32_t handle : {-1, m_keyCount, TW_MAX_KEYS, INT32_MAX, INT32_MIN}) {
        for (const EntryPoint& entry : KeyEntryPoints()) {
            QTest::addRow("%s(%d)", entry.name, handle) << Call([entry, handle] {
                Outputs out;
                return entry.call(handle, out);
            });
        }
    }
}

void TarnwickBadInput::badHandles() {
    QFETCH(Call, call);
    // The other arguments are good and a module is loaded, which leaves the handle as the one
    // reason to refuse.
    QCOMPARE(call(), TW_SLOT_ID_INVALID);
}

void TarnwickBadInput::badArguments_data() {
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("expectedStatus");
    // Copied so that the lambdas can capture the value. It is -1 unless badHandles_data has run
    // before.
    const int32_t key = m_key;

    QTest::newRow("token_find: no list") << Call([] {
        int32_t count = 32;
        return token_find(nullptr, &count);
    }) << TW_ARGUMENTS_BAD;
    QTest::newRow("token_find: no count") << Call([] {
        int32_t list[32];
        return token_find(list, nullptr);
    }) << TW_ARGUMENTS_BAD;
    QTest::newRow("token_find: negative count") << Call([] {
        int32_t list[32];
        int32_t count = -1;
        return token_find(list, &count);
    }) << TW_ARGUMENTS_BAD;

    for (const LoginCallPair pair :
         {LoginCallPair{"token_login", token_login}, LoginCallPair{"token_login_so", token_login_so}}) {
        QTest::addRow("%s: no PIN", pair.name) << Call([key, pair] {
            int32_t tries = 0;
            return pair.call(key, nullptr, &tries);
        }) << TW_ARGUMENTS_BAD;
        QTest::addRow("%s: no tries", pair.name)
            << Call([key, pair] { return pair.call(key, kUserPin, nullptr); }) << TW_ARGUMENTS_BAD;
        QTest::addRow("%s: 300-byte PIN", pair.name) << Call([key, pair] {
            int32_t tries = 0;
            // The temporary that owns the PIN lives until the end of the full expression, so the
            // buffer is still valid while the call reads it.
            return pair.call(key, LongPin().get(), &tries);
        }) << TW_ARGUMENTS_BAD;
    }
    // One output is null in each row: 0 to 3 pick a text, 4 to 9 a number. For missing = 6,
    // numbers[2] is the null pointer and the other nine are good.
    for (int missing = 0; missing < 10; ++missing) {
        QTest::addRow("token_get_info: output %d missing", missing) << Call([key, missing] {
            Outputs o;
            char* texts[4] = {o.serial, o.label, o.manufacturer, o.model};
            int32_t* numbers[6] = {&o.numbers[0], &o.numbers[1], &o.numbers[2],
                                   &o.numbers[3], &o.numbers[4], &o.numbers[5]};
            if (missing < 4) {
                texts[missing] = nullptr;
            } else {
                numbers[missing - 4] = nullptr;
            }
            return token_get_info(key, texts[0], texts[1], texts[2], texts[3], numbers[0], numbers[1],
                                  numbers[2], numbers[3], numbers[4], numbers[5]);
        }) << TW_ARGUMENTS_BAD;
    }
    for (int missing = 0; missing < 6; ++missing) {
        QTest::addRow("token_get_pin_state: output %d missing", missing) << Call([key, missing] {
            Outputs o;
            int32_t* numbers[6] = {&o.numbers[0], &o.numbers[1], &o.numbers[2],
                                   &o.numbers[3], &o.numbers[4], &o.numbers[5]};
            // The same scheme as for token_get_info, but all six outputs are numbers, so the index
            // needs no shift.
            numbers[missing] = nullptr;
            return token_get_pin_state(key, TW_PIN_USER, numbers[0], numbers[1], numbers[2], numbers[3],
                                       numbers[4], numbers[5]);
        }) << TW_ARGUMENTS_BAD;
    }
    // Values on both sides of the accepted PIN types, and the lowest number there is, for a lookup
    // that uses the type as an index.
    for (const int pinType : {-1, 2, INT32_MIN}) {
        QTest::addRow("token_get_pin_state: PIN type %d", pinType) << Call([key, pinType] {
            Outputs o;
            return token_get_pin_state(key, pinType, &o.numbers[0], &o.numbers[1], &o.numbers[2],
                                       &o.numbers[3], &o.numbers[4], &o.numbers[5]);
        }) << TW_ARGUMENTS_BAD;
    }
    using PinPair = int32_t (*)(int32_t, const char*, const char*);
    // These three share one signature, a key and two PINs, so a single loop can leave out each PIN
    // in turn.
    const std::pair<const char*, PinPair> pinPairs[] = {{"token_change_upin", token_change_upin},
                                                        {"token_change_sopin", token_change_sopin},
                                                        {"token_set_upin", token_set_upin}};
    for (const auto& [name, call] : pinPairs) {
        QTest::addRow("%s: no first PIN", name)
            << Call([key, call] { return call(key, nullptr, "12341234"); }) << TW_ARGUMENTS_BAD;
        QTest::addRow("%s: no second PIN", name)
            << Call([key, call] { return call(key, kSoPin, nullptr); }) << TW_ARGUMENTS_BAD;
    }
    QTest::newRow("token_set_label: no label")
        << Call([key] { return token_set_label(key, nullptr); }) << TW_ARGUMENTS_BAD;
    QTest::newRow("token_format: no block")
        << Call([key] { return token_format(key, nullptr); }) << TW_ARGUMENTS_BAD;

    // The private-key operations: input, output and mechanism are checked before the key is.
    struct Operation {
        const char* what;
        const uint8_t* input;
        int32_t inputLength;
        // The two flags say whether a real pointer is passed for the output and for its length;
        // false passes a null pointer.
        bool output;
        bool length;
        int32_t mechanism;
    };
    // Static because the rows keep a pointer to it and run after this function has ended. Its 64
    // bytes cover the 32 that the rows pass.
    static const uint8_t input[64] = {};
    // Each entry spoils exactly one argument and keeps the others good, so a wrong answer points
    // to the check concerned.
    for (const Operation& op : {Operation{"no input", nullptr, 32, true, true, TW_SIGN_RSA_PKCS1},
                                Operation{"empty input", input, 0, true, true, TW_SIGN_RSA_PKCS1},
                                Operation{"negative input length", input, -1, true, true, TW_SIGN_RSA_PKCS1},
                                Operation{"no output", input, 32, false, true, TW_SIGN_RSA_PKCS1},
                                Operation{"no length", input, 32, true, false, TW_SIGN_RSA_PKCS1},
                                Operation{"unknown mechanism", input, 32, true, true, 0}}) {
        QTest::addRow("container_sign: %s", op.what) << Call([key, op] {
            Outputs o;
            o.numbers[0] = sizeof o.bytes;
            // No container "c" was created on this key. TW_ARGUMENTS_BAD therefore also shows that
            // the arguments are checked before the container is looked up.
            return container_sign(key, "c", TW_KIND_SIGNATURE, op.mechanism, op.input, op.inputLength,
                                  op.output ? o.bytes : nullptr, op.length ? &o.numbers[0] : nullptr);
        }) << TW_ARGUMENTS_BAD;
        // container_decrypt takes no mechanism. Without this condition the last entry would call
        // it with nothing wrong in its arguments and still expect a refusal.
        if (op.mechanism != 0) {
            QTest::addRow("container_decrypt: %s", op.what) << Call([key, op] {
                Outputs o;
                o.numbers[0] = sizeof o.bytes;
                return container_decrypt(key, "c", TW_KIND_EXCHANGE, op.input, op.inputLength,
                                         op.output ? o.bytes : nullptr, op.length ? &o.numbers[0] : nullptr);
            }) << TW_ARGUMENTS_BAD;
        }
    }
    QTest::newRow("container_get_public_key: no buffer") << Call([key] {
        int32_t length = 64;
        return container_get_public_key(key, "c", TW_KIND_SIGNATURE, nullptr, &length);
    }) << TW_ARGUMENTS_BAD;
    QTest::newRow("container_get_public_key: negative capacity") << Call([key] {
        Outputs o;
        // The buffer is real and just the capacity is negative. Turned into an unsigned size, -1
        // would pass for a huge buffer.
        int32_t length = -1;
        return container_get_public_key(key, "c", TW_KIND_SIGNATURE, o.bytes, &length);
    }) << TW_ARGUMENTS_BAD;
    QTest::newRow("x509_install_issued_data: no data") << Call([key] {
        Outputs o;
        o.numbers[0] = sizeof o.names;
        return x509_install_issued_data(key, nullptr, 16, 0, o.names, &o.numbers[0], &o.numbers[1]);
    }) << TW_ARGUMENTS_BAD;
    QTest::newRow("x509_install_issued_data: negative length") << Call([key] {
        Outputs o;
        o.numbers[0] = sizeof o.names;
        return x509_install_issued_data(key, o.scratch, -1, 0, o.names, &o.numbers[0], &o.numbers[1]);
    }) << TW_ARGUMENTS_BAD;
    QTest::newRow("x509_install_issued_data: no name buffer") << Call([key] {
        Outputs o;
        // The capacity is set although the buffer is null, so the refusal cannot be put down to a
        // size of 0.
        o.numbers[0] = sizeof o.names;
        return x509_install_issued_data(key, o.scratch, 16, 0, nullptr, &o.numbers[0], &o.numbers[1]);
    }) << TW_ARGUMENTS_BAD;
}

// Nothing of this reaches the key: afterwards it is as it was.
void TarnwickBadInput::badArguments() {
    QFETCH(Call, call);
    QFETCH(int, expectedStatus);
    QCOMPARE(call(), expectedStatus);
    // Checked after every row, so that a change made by a refused call shows up at the row that
    // caused it. The label would give away a label or format call that went through.
    QCOMPARE(ReadKeyInfo(m_key).label, QByteArray("Key"));
    const PinState user = ReadPinState(m_key, TW_PIN_USER);
    const PinState so = ReadPinState(m_key, TW_PIN_SO);
    // Both PINs must still have all ten tries: a null or overlong PIN has to be turned away before
    // it counts as a failed login.
    QCOMPARE(user.remaining, 10);
    QCOMPARE(so.remaining, 10);
}

// A list shorter than the keys found gets what fits and the number needed; every key
// found still has its handle.
void TarnwickBadInput::smallKeyList() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"One", "Two"}), 0);
    for (const int32_t capacity : {0, 1}) {
        // Exactly two entries on the heap, so the address sanitizer sees a write beyond them. The
        // -7 marks entries not written to, as no valid handle is negative.
        std::unique_ptr<int32_t[]> list(new int32_t[2]{-7, -7});
        int32_t count = capacity;
        QCOMPARE(token_find(list.get(), &count), TW_BUFFER_TOO_SMALL);
        // The count comes back as the number needed, not the number stored: the keys One and Two
        // and the uninitialised token that SoftHSM2 adds.
        QCOMPARE(count, 3);
        // With capacity 0 the first entry keeps its -7, and with capacity 1 it holds a handle. The
        // second entry lies beyond both capacities but inside the allocation, where the sanitizer
        // would miss a write, so its marker is checked.
        QCOMPARE(list[0] != -7, capacity == 1);
        QCOMPARE(list[1], -7);
        // Runs over all three handles, including those that did not fit in the list, since a short
        // list must not cost a key its handle.
        for (int32_t key = 0; key < count; ++key) {
            QCOMPARE(token_connect(key), 0);
        }
    }
}

void TarnwickBadInput::fileThatIsNoRegularFile_data() {
    QTest::addColumn<bool>("pkcs12");
    QTest::newRow("PKCS#12 file") << true;
    QTest::newRow("certificate file") << false;
}

// A FIFO chosen in the file dialog must not hang the window: opening one for reading
// waits for a writer that never comes. It is refused as unreadable at once.
void TarnwickBadInput::fileThatIsNoRegularFile() {
    QFETCH(bool, pkcs12);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("import.p12")));
    // The FIFO exists and its owner may read it, so neither a missing file nor missing rights can
    // explain the refusal.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // Set up by badHandles_data; run by itself, this test stops here.
    QVERIFY(m_hsm);
    // Looked up again and not taken from m_key, because smallKeyList has loaded the module anew
    // since, which makes earlier handles invalid.
    const int32_t key = SoftHsm::discover().handleOf("Key");
    QVERIFY(key >= 0);
    const int32_t created = container_create_new(key, "Target");
    // Both rows use the same key, so the second one finds the container that the first created.
    QVERIFY(created == 0 || created == TW_CONTAINER_EXISTS);
    // A certificate is imported by the logged-in holder only.
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    // The call runs in a thread of its own so that this one can stop waiting. It uses the locals
    // by reference; that holds because the future is declared after them and its destructor waits
    // for the thread to end.
    std::future<int32_t> call = std::async(std::launch::async, [&]() -> int32_t {
        int32_t parsed = 0;
        return pkcs12 ? pkcs12_file_parse(fifo.constData(), "password", &parsed)
                      : x509_import_certificate(key, "Target", TW_KIND_SIGNATURE, fifo.constData());
    });
    const bool answered = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Opening the write end lets a reader blocked in open() go on, and closing it gives that
    // reader the end of the file. With O_NONBLOCK this open returns at once even if no reader is
    // there. It must come before the QVERIFY, because leaving the function would wait in the
    // future's destructor for a call that cannot finish.
    if (!answered) {
        // Release the reader, so the test ends rather than hangs.
        ::close(::open(fifo.constData(), O_WRONLY | O_NONBLOCK));
    }
    QVERIFY(answered);
    // Both imports give the same status as for a file that cannot be read, not one about its
    // content.
    QCOMPARE(call.get(), TW_FILE_UNREADABLE);
}

QTEST_GUILESS_MAIN(TarnwickBadInput)
#include "tst_tarnwick_badinput.moc"
