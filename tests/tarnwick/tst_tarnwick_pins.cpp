// PIN checks and retry counters: counting down to a blocked PIN on a module that never
// blocks one itself, unblocking, believing a token's own PIN flags, and PIN changes.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QtTest>
#include <csignal>
#include <functional>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

using namespace usbkey::test;

namespace {

using LoginCall = int32_t (*)(int32_t, const char*, int32_t*);

LoginCall LoginFor(int pinType) {
    return pinType == TW_PIN_SO ? token_login_so : token_login;
}
const char* RightPin(int pinType) {
    return pinType == TW_PIN_SO ? kSoPin : kUserPin;
}

// A key with three tries per PIN, on SoftHSM2 behind the fault module (which counts the
// login calls that reach the module).
struct KeyWithThreeTries {
    SoftHsm hsm;
    FaultModule fault;
    int32_t key = -1;

    bool make() {
        if (!hsm.isValid() || !fault.isValid() || init_pkcs11(FaultModule::path().constData()) != 0) {
            return false;
        }
        FormatFields fields;
        fields.label = "Three Tries";
        fields.userRetries = 3;
        fields.soRetries = 3;
        if (hsm.addKey(fields) != 0) {
            return false;
        }
        key = SoftHsm::discover().handleOf("Three Tries");
        return key >= 0;
    }
};

} // namespace

class TarnwickPins : public QObject {
    Q_OBJECT

private slots:
    void wrongPinsBlock_data();
    void wrongPinsBlock();
    void rightPinRestoresTries_data();
    void rightPinRestoresTries();
    void loginWhileLoggedInStillChecks_data();
    void loginWhileLoggedInStillChecks();
    void tokenFlagsWin_data();
    void tokenFlagsWin();
    void changePin_data();
    void changePin();
    void unblockNeedsTheSoPin();
    void uncountableTryIsNotTried_data();
    void uncountableTryIsNotTried();
    void countingModuleIsTriedWithoutRecord_data();
    void countingModuleIsTriedWithoutRecord();
    void killedBetweenCountAndCheck_data();
    void killedBetweenCountAndCheck();
    void failuresThatAreNoVerdict_data();
    void failuresThatAreNoVerdict();
    void formatKeepsToTheTokensPinBounds();
};

void TarnwickPins::wrongPinsBlock_data() {
    QTest::addColumn<int>("pinType");
    QTest::newRow("user PIN") << TW_PIN_USER;
    QTest::newRow("SO PIN") << TW_PIN_SO;
}

// SoftHSM2 answers a wrong PIN forever; the library blocks it at 0 tries and from then
// on does not even ask the module, right PIN or not.
void TarnwickPins::wrongPinsBlock() {
    QFETCH(int, pinType);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    const int32_t key = setup.key;
    const LoginCall login = LoginFor(pinType);

    for (int expectedTries : {2, 1, 0}) {
        int32_t tries = -1;
        QCOMPARE(login(key, "99999999", &tries), TW_PIN_INCORRECT);
        QCOMPARE(tries, expectedTries);
        const PinState state = ReadPinState(key, pinType);
        QCOMPARE(state.remaining, expectedTries);
        QCOMPARE(state.max, 3);
        QCOMPARE(state.locked, expectedTries == 0 ? 1 : 0);
    }
    const int loginsBefore = setup.fault.calls("C_Login");
    int32_t tries = -1;
    QCOMPARE(login(key, RightPin(pinType), &tries), TW_PIN_LOCKED);
    QCOMPARE(tries, 0);
    QCOMPARE(setup.fault.calls("C_Login"), loginsBefore);

    if (pinType == TW_PIN_USER) {
        // The SO PIN unblocks it with a new user PIN, and all its tries come back.
        QCOMPARE(token_set_upin(key, kSoPin, "new-user-pin"), 0);
        const PinState state = ReadPinState(key, TW_PIN_USER);
        QCOMPARE(state.remaining, 3);
        QCOMPARE(state.locked, 0);
        QCOMPARE(token_login(key, "new-user-pin", &tries), 0);
        QCOMPARE(tries, 3);
    } else {
        // Nothing takes a blocked SO PIN, not even wiping the key.
        FormatFields fields;
        fields.label = "Wiped";
        const std::array<uint8_t, 166> block = FormatBlock(fields);
        QCOMPARE(token_format(key, block.data()), TW_PIN_LOCKED);
        QCOMPARE(token_set_upin(key, kSoPin, "new-user-pin"), TW_PIN_LOCKED);
        QCOMPARE(token_login(key, kUserPin, &tries), 0);
    }
}

void TarnwickPins::rightPinRestoresTries_data() {
    wrongPinsBlock_data();
}

void TarnwickPins::rightPinRestoresTries() {
    QFETCH(int, pinType);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    const LoginCall login = LoginFor(pinType);
    int32_t tries = -1;
    QCOMPARE(login(setup.key, "99999999", &tries), TW_PIN_INCORRECT);
    QCOMPARE(login(setup.key, "99999999", &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, 1);
    QCOMPARE(login(setup.key, RightPin(pinType), &tries), 0);
    QCOMPARE(tries, 3);
    QCOMPARE(ReadPinState(setup.key, pinType).remaining, 3);
    // The other PIN's count is its own.
    QCOMPARE(ReadPinState(setup.key, pinType == TW_PIN_SO ? TW_PIN_USER : TW_PIN_SO).remaining, 3);
}

void TarnwickPins::loginWhileLoggedInStillChecks_data() {
    wrongPinsBlock_data();
}

// PKCS#11 answers a login on a logged-in session without looking at the PIN.
void TarnwickPins::loginWhileLoggedInStillChecks() {
    QFETCH(int, pinType);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    const LoginCall login = LoginFor(pinType);
    int32_t tries = -1;
    QCOMPARE(login(setup.key, RightPin(pinType), &tries), 0);
    QCOMPARE(login(setup.key, "99999999", &tries), TW_PIN_INCORRECT);
    QCOMPARE(tries, 2);
    QCOMPARE(login(setup.key, RightPin(pinType), &tries), 0);
    // And a user login after an SO login (and the other way round) works too.
    QCOMPARE(LoginFor(pinType == TW_PIN_SO ? TW_PIN_USER : TW_PIN_SO)(
                 setup.key, RightPin(pinType == TW_PIN_SO ? TW_PIN_USER : TW_PIN_SO), &tries),
             0);
}

void TarnwickPins::tokenFlagsWin_data() {
    QTest::addColumn<int>("pinType");
    QTest::addColumn<qulonglong>("flags");
    QTest::addColumn<int>("expectedTries");
    QTest::addColumn<int>("expectedLoginStatus");

    QTest::newRow("user PIN locked by the token")
        << TW_PIN_USER << qulonglong(CKF_USER_PIN_LOCKED) << 0 << TW_PIN_LOCKED;
    QTest::newRow("user PIN on its final try") << TW_PIN_USER << qulonglong(CKF_USER_PIN_FINAL_TRY) << 1 << 0;
    // A wrong try the library did not see (made by another program) still counts.
    QTest::newRow("user PIN count low only") << TW_PIN_USER << qulonglong(CKF_USER_PIN_COUNT_LOW) << 2 << 0;
    QTest::newRow("SO PIN locked by the token")
        << TW_PIN_SO << qulonglong(CKF_SO_PIN_LOCKED) << 0 << TW_PIN_LOCKED;
    QTest::newRow("SO PIN on its final try") << TW_PIN_SO << qulonglong(CKF_SO_PIN_FINAL_TRY) << 1 << 0;
    QTest::newRow("SO PIN count low only") << TW_PIN_SO << qulonglong(CKF_SO_PIN_COUNT_LOW) << 2 << 0;
    QTest::newRow("the other PIN's flag") << TW_PIN_USER << qulonglong(CKF_SO_PIN_LOCKED) << 3 << 0;
}

// A token that keeps its own counters says so in its flags, and it is believed: never
// more tries than it allows.
void TarnwickPins::tokenFlagsWin() {
    QFETCH(int, pinType);
    QFETCH(qulonglong, flags);
    QFETCH(int, expectedTries);
    QFETCH(int, expectedLoginStatus);

    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    setup.fault.tokenFlags(static_cast<CK_FLAGS>(flags));
    const PinState state = ReadPinState(setup.key, pinType);
    QCOMPARE(state.remaining, expectedTries);
    QCOMPARE(state.locked, expectedTries == 0 ? 1 : 0);
    const int loginsBefore = setup.fault.calls("C_Login");
    int32_t tries = -1;
    QCOMPARE(LoginFor(pinType)(setup.key, RightPin(pinType), &tries), expectedLoginStatus);
    QCOMPARE(setup.fault.calls("C_Login") - loginsBefore, expectedLoginStatus == TW_PIN_LOCKED ? 0 : 1);
}

void TarnwickPins::changePin_data() {
    QTest::addColumn<int>("pinType");
    QTest::addColumn<QByteArray>("oldPin");
    QTest::addColumn<QByteArray>("newPin");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<int>("expectedTries");

    QTest::newRow("user: right old PIN")
        << TW_PIN_USER << QByteArray(kUserPin) << QByteArray("22446688") << 0 << 3;
    QTest::newRow("user: wrong old PIN")
        << TW_PIN_USER << QByteArray("11111111") << QByteArray("22446688") << TW_PIN_INCORRECT << 2;
    QTest::newRow("user: new PIN too short")
        << TW_PIN_USER << QByteArray(kUserPin) << QByteArray("123") << TW_PIN_LEN_RANGE << 3;
    QTest::newRow("user: new PIN too long")
        << TW_PIN_USER << QByteArray(kUserPin) << QByteArray(17, '7') << TW_PIN_LEN_RANGE << 3;
    // Bounds count bytes, as PKCS#11 does: six characters take 18 bytes in UTF-8.
    QTest::newRow("user: new PIN of six Chinese characters")
        << TW_PIN_USER << QByteArray(kUserPin) << QByteArray("钥匙密码六个") << TW_PIN_LEN_RANGE << 3;
    QTest::newRow("user: new PIN of five Chinese characters and one digit")
        << TW_PIN_USER << QByteArray(kUserPin) << QByteArray("钥匙密码五1") << 0 << 3;
    QTest::newRow("SO: right old PIN") << TW_PIN_SO << QByteArray(kSoPin) << QByteArray("13579135") << 0 << 3;
    QTest::newRow("SO: wrong old PIN")
        << TW_PIN_SO << QByteArray("11111111") << QByteArray("13579135") << TW_PIN_INCORRECT << 2;
    QTest::newRow("SO: new PIN too short")
        << TW_PIN_SO << QByteArray(kSoPin) << QByteArray("123") << TW_PIN_LEN_RANGE << 3;
}

void TarnwickPins::changePin() {
    QFETCH(int, pinType);
    QFETCH(QByteArray, oldPin);
    QFETCH(QByteArray, newPin);
    QFETCH(int, expectedStatus);
    QFETCH(int, expectedTries);

    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    const auto change = pinType == TW_PIN_SO ? token_change_sopin : token_change_upin;
    QCOMPARE(change(setup.key, oldPin.constData(), newPin.constData()), expectedStatus);
    QCOMPARE(ReadPinState(setup.key, pinType).remaining, expectedTries);

    const QByteArray working = expectedStatus == 0 ? newPin : QByteArray(RightPin(pinType));
    const QByteArray refused = expectedStatus == 0 ? QByteArray(RightPin(pinType)) : newPin;
    int32_t tries = -1;
    QCOMPARE(LoginFor(pinType)(setup.key, refused.constData(), &tries), TW_PIN_INCORRECT);
    QCOMPARE(LoginFor(pinType)(setup.key, working.constData(), &tries), 0);
}

void TarnwickPins::unblockNeedsTheSoPin() {
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    int32_t tries = -1;
    for (int i = 0; i < 3; ++i) {
        token_login(setup.key, "99999999", &tries);
    }
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).locked, 1);
    QCOMPARE(token_set_upin(setup.key, "00000000", "new-user-pin"), TW_PIN_INCORRECT);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_USER).locked, 1);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_SO).remaining, 2);
    // A new user PIN outside the key's bounds is refused before the SO PIN is tried.
    QCOMPARE(token_set_upin(setup.key, kSoPin, "123"), TW_PIN_LEN_RANGE);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_SO).remaining, 2);
    QCOMPARE(token_set_upin(setup.key, kSoPin, "new-user-pin"), 0);
    QCOMPARE(ReadPinState(setup.key, TW_PIN_SO).remaining, 3);
    QCOMPARE(token_login(setup.key, "new-user-pin", &tries), 0);
}

namespace {

// One PIN check of each entry point, with the given PIN as the PIN being checked.
using PinCheck = std::function<int32_t(int32_t key, const char* pin)>;

struct NamedCheck {
    const char* name;
    int pinType;
    PinCheck check;
};

QList<NamedCheck> EveryPinCheck() {
    return {
        {"token_login", TW_PIN_USER,
         [](int32_t key, const char* pin) {
             int32_t tries = 0;
             return token_login(key, pin, &tries);
         }},
        {"token_login_so", TW_PIN_SO,
         [](int32_t key, const char* pin) {
             int32_t tries = 0;
             return token_login_so(key, pin, &tries);
         }},
        {"token_change_upin", TW_PIN_USER,
         [](int32_t key, const char* pin) { return token_change_upin(key, pin, "24682468"); }},
        {"token_change_sopin", TW_PIN_SO,
         [](int32_t key, const char* pin) { return token_change_sopin(key, pin, "13571357"); }},
        {"token_set_upin", TW_PIN_SO,
         [](int32_t key, const char* pin) { return token_set_upin(key, pin, "24682468"); }},
        {"token_format", TW_PIN_SO,
         [](int32_t key, const char* pin) {
             FormatFields fields;
             fields.label = "Wiped";
             fields.soPin = pin;
             const std::array<uint8_t, 166> block = FormatBlock(fields);
             return token_format(key, block.data());
         }},
    };
}

void AddPinCheckRows() {
    QTest::addColumn<int>("check");
    const QList<NamedCheck> checks = EveryPinCheck();
    for (int i = 0; i < checks.size(); ++i) {
        QTest::newRow(checks[i].name) << i;
    }
}

int PinCalls(const FaultModule& fault) {
    return fault.calls("C_Login") + fault.calls("C_InitToken");
}

} // namespace

void TarnwickPins::countingModuleIsTriedWithoutRecord_data() {
    QTest::addColumn<qulonglong>("refusal");
    QTest::newRow("write refused") << qulonglong(CKR_FUNCTION_REJECTED);
    QTest::newRow("write-protected key") << qulonglong(CKR_TOKEN_WRITE_PROTECTED);
    QTest::newRow("public data refused") << qulonglong(CKR_ATTRIBUTE_VALUE_INVALID);
}

// A module other than SoftHSM2 blocks PINs itself: where the key takes no record of the
// try before the login, the login is still made, and the tries this process saw used are
// shown until a right PIN.
void TarnwickPins::countingModuleIsTriedWithoutRecord() {
    QFETCH(qulonglong, refusal);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    setup.fault.moduleMaker("Smart Card Maker");
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    const int32_t key = SoftHsm::discover().handleOf("Three Tries");
    QVERIFY(key >= 0);
    setup.fault.fail("C_CreateObject", 0, -1, static_cast<CK_RV>(refusal));

    for (const int expectedTries : {2, 1}) {
        const int loginsBefore = setup.fault.calls("C_Login");
        int32_t tries = -1;
        QCOMPARE(token_login(key, "99999999", &tries), TW_PIN_INCORRECT);
        QCOMPARE(setup.fault.calls("C_Login") - loginsBefore, 1);
        QCOMPARE(tries, expectedTries);
        QCOMPARE(ReadPinState(key, TW_PIN_USER).remaining, expectedTries);
    }
    int32_t tries = -1;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    QCOMPARE(tries, 3);
    QCOMPARE(ReadPinState(key, TW_PIN_USER).remaining, 3);
}

void TarnwickPins::uncountableTryIsNotTried_data() {
    AddPinCheckRows();
}

// A key whose count cannot be lowered would never block: its PIN is not tried at all.
void TarnwickPins::uncountableTryIsNotTried() {
    QFETCH(int, check);
    const NamedCheck named = EveryPinCheck().at(check);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    setup.fault.fail("C_CreateObject", 0, -1, CKR_DEVICE_ERROR);
    const int pinCallsBefore = PinCalls(setup.fault);
    QCOMPARE(named.check(setup.key, "99999999"), TW_PIN_NOT_COUNTED);
    QCOMPARE(PinCalls(setup.fault), pinCallsBefore);
    QCOMPARE(ReadPinState(setup.key, named.pinType).remaining, 3);
    if (named.pinType == TW_PIN_USER) {
        int32_t tries = 0;
        QCOMPARE(token_login(setup.key, "99999999", &tries), TW_PIN_NOT_COUNTED);
        QCOMPARE(tries, 3);
    }
    // Once the key takes writes again, tries are counted as always.
    setup.fault.reset();
    QCOMPARE(named.check(setup.key, "99999999"), TW_PIN_INCORRECT);
    QCOMPARE(ReadPinState(setup.key, named.pinType).remaining, 2);
}

void TarnwickPins::killedBetweenCountAndCheck_data() {
    AddPinCheckRows();
}

// A process that dies after the try is counted and before the module answers (a crash,
// a kill, a power cut) leaves the try used, even with the right PIN.
void TarnwickPins::killedBetweenCountAndCheck() {
    QFETCH(int, check);
    const NamedCheck named = EveryPinCheck().at(check);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    const QByteArray marker = (setup.hsm.folder() + QStringLiteral("/at-the-check")).toUtf8();
    const char* hangAt = std::string_view(named.name) == "token_format" ? "C_InitToken" : "C_Login";
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The child starts the library afresh, as another run of the program would.
        if (init_pkcs11(FaultModule::path().constData()) != 0) {
            ::_exit(2);
        }
        const int32_t key = SoftHsm::discover().handleOf("Three Tries");
        setup.fault.hang(hangAt, marker);
        named.check(key, RightPin(named.pinType));
        ::_exit(3); // not reached: the check hangs in the module
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QString::fromUtf8(marker)), 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));

    const int32_t key = SoftHsm::discover().handleOf("Three Tries");
    QVERIFY(key >= 0);
    QCOMPARE(ReadPinState(key, named.pinType).remaining, 2);
}

void TarnwickPins::failuresThatAreNoVerdict_data() {
    QTest::addColumn<QByteArray>("situation");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<int>("expectedTries");
    QTest::newRow("module fails the login") << QByteArray("login fails") << int(CKR_DEVICE_ERROR) << 2;
    QTest::newRow("key information unreadable")
        << QByteArray("no token info") << int(CKR_DEVICE_REMOVED) << -1;
    QTest::newRow("blank key") << QByteArray("blank") << int(CKR_TOKEN_NOT_RECOGNIZED) << -1;
    QTest::newRow("handle outside the discovery")
        << QByteArray("bad handle") << int(CKR_SLOT_ID_INVALID) << -1;
}

// Only a wrong or blocked PIN is a verdict; nothing else reports 0 tries, and a failure
// after the try was counted keeps it counted.
void TarnwickPins::failuresThatAreNoVerdict() {
    QFETCH(QByteArray, situation);
    QFETCH(int, expectedStatus);
    QFETCH(int, expectedTries);
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    int32_t key = setup.key;
    if (situation == "login fails") {
        setup.fault.fail("C_Login", 0, 1, CKR_DEVICE_ERROR);
    } else if (situation == "no token info") {
        setup.fault.fail("C_GetTokenInfo", 0, 1, CKR_DEVICE_REMOVED);
    } else if (situation == "blank") {
        key = SoftHsm::discover().blank;
        QVERIFY(key >= 0);
    } else {
        key = 31;
    }
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), expectedStatus);
    QCOMPARE(tries, expectedTries);
    if (expectedTries >= 0) {
        QCOMPARE(ReadPinState(key, TW_PIN_USER).remaining, expectedTries);
    }
}

// The module's own minimum (4 for SoftHSM2) wins over a block that allows less: a key
// wiped with a user PIN the module then refuses would have no user PIN at all.
void TarnwickPins::formatKeepsToTheTokensPinBounds() {
    KeyWithThreeTries setup;
    QVERIFY(setup.make());
    FormatFields fields;
    fields.label = "Wiped";
    fields.minUserPinLen = 2;
    fields.userPin = "123";
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    const int initsBefore = setup.fault.calls("C_InitToken");
    QCOMPARE(token_format(setup.key, block.data()), TW_PIN_LEN_RANGE);
    QCOMPARE(setup.fault.calls("C_InitToken"), initsBefore);
    int32_t tries = 0;
    QCOMPARE(token_login(setup.key, kUserPin, &tries), 0);
}

QTEST_GUILESS_MAIN(TarnwickPins)
#include "tst_tarnwick_pins.moc"
