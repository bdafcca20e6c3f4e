// Finding keys, what they report, initialising and renaming them, and the key profile
// surviving an interrupted update.
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QtTest>

using namespace usbkey::test;
using namespace Qt::StringLiterals;

namespace {

// The CKA_APPLICATION value that marks the library's profile objects. Profiles() searches by it,
// and profileUpdateInterrupted also writes a record under it, so it must equal the text the
// library uses.
constexpr QByteArrayView kProfileApplication = "usbkey-admin key profile";

// Returns the whole list and not just one object, because the count matters: one profile is the
// normal state, and two are what an interrupted update leaves behind.
QList<ProbedObject> Profiles(const Probe& probe, CK_SLOT_ID slot) {
    return probe.objects(slot, kProfileApplication.toByteArray());
}

// The label in CK_TOKEN_INFO is a field of 32 bytes filled up with blanks and has no terminator,
// so its size is used and the blanks stay in the result.
QByteArray TokenLabel(const CK_TOKEN_INFO& info) {
    return QByteArray(reinterpret_cast<const char*>(info.label), sizeof info.label);
}

// Builds what TokenLabel returns for a text: "Old Name" has 8 bytes and gets 24 blanks. The 32
// counts bytes and not characters, which matters for UTF-8, and the text must not be longer than
// that.
QByteArray Padded(const QByteArray& text) {
    return text + QByteArray(32 - text.size(), ' ');
}

} // namespace

// Each test starts with a SoftHsm of its own. Tests that inject faults give FaultModule's path to
// init_pkcs11, so that the library's calls pass through it; the others use hsm.load().
class TarnwickKeys : public QObject {
    Q_OBJECT

private slots:
    void discovery_data();
    void discovery();
    void keyInformation_data();
    void keyInformation();
    void tokenReportedMemory();
    void formatKey_data();
    void formatKey();
    void formatRefusesBadBlocks_data();
    void formatRefusesBadBlocks();
    void renameKey_data();
    void renameKey();
    void profileUpdateInterrupted();
    void reloadAfterLostSession();
    void swappedKeyIsRefused_data();
    void swappedKeyIsRefused();
    void writeProtectedKeyIsRead();
    void readOnlyKeyRefusesWrites_data();
    void readOnlyKeyRefusesWrites();
};

void TarnwickKeys::discovery_data() {
    QTest::addColumn<int>("initialised");
    QTest::addColumn<bool>("hideTokens");
    QTest::addColumn<int>("expectedKeys");

    QTest::newRow("no token at all") << 0 << true << 0;
    QTest::newRow("only the blank token") << 0 << false << 1;
    // SoftHSM keeps one uninitialised token ready beside the initialised ones, so two keys are
    // found as three.
    QTest::newRow("two keys and the blank token") << 2 << false << 3;
}

// Keys made after the module was loaded are seen by the next discovery, which is what a
// key plugged in at run time needs.
void TarnwickKeys::discovery() {
    QFETCH(int, initialised);
    QFETCH(bool, hideTokens);
    QFETCH(int, expectedKeys);

    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    FaultModule fault;
    QVERIFY(fault.isValid());
    // The library is set up before the keys are added below, so they can only be found if
    // discovery asks the module again.
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QList<QByteArray> labels;
    for (int i = 1; i <= initialised; ++i) {
        labels.append("Key " + QByteArray::number(i));
    }
    QCOMPARE(hsm.addKeys(labels), 0);
    fault.hideTokens(hideTokens);

    int32_t keyList[32];
    // A mark to tell untouched entries by. With three keys found, entries 3 to 31 must still hold
    // it, or the library wrote past the count it reports.
    std::fill(std::begin(keyList), std::end(keyList), -7);
    // Capacity in, number of keys found out.
    int32_t count = 32;
    QCOMPARE(token_find(keyList, &count), 0);
    QCOMPARE(count, expectedKeys);
    QVERIFY(std::all_of(keyList + count, std::end(keyList), [](int32_t entry) { return entry == -7; }));
    const Probe probe;
    QList<QByteArray> found;
    int blanks = 0;
    for (int32_t key = 0; key < count; ++key) {
        // The library's calls take the position in the list just found, while the list itself
        // holds slot IDs. Plain PKCS#11 calls need the latter.
        QCOMPARE(token_connect(key), 0);
        // The slot ID comes as a signed 32-bit number. Going through uint32_t keeps one with its
        // top bit set from being sign-extended: -1 becomes 0xFFFFFFFF and not a 64-bit value with
        // all bits set.
        const CK_TOKEN_INFO info =
            probe.tokenInfo(static_cast<CK_ULONG>(static_cast<uint32_t>(keyList[key])));
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
            ++blanks;
        } else {
            found.append(ReadKeyInfo(key).label);
        }
    }
    QCOMPARE(blanks, expectedKeys > 0 ? 1 : 0);
    // Discovery promises no order, so the names are sorted before they are compared with the list,
    // which was built in ascending order.
    std::sort(found.begin(), found.end());
    QCOMPARE(found, labels);
    // Valid positions run from 0 to count - 1, so `count` is the first that must be refused.
    QCOMPARE(token_connect(count), TW_SLOT_ID_INVALID);
}

void TarnwickKeys::keyInformation_data() {
    QTest::addColumn<QString>("made");
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<QByteArray>("manufacturer");
    QTest::addColumn<int>("minPinLen");
    QTest::addColumn<int>("maxPinLen");

    // The texts and PIN bounds come from the profile the library wrote...
    QTest::newRow("initialised by the library")
        << u"library"_s << QByteArray("Ключ 1 钥匙") << QByteArray("Corvane") << 6 << 12;
    // ...and from the token itself on a key another tool made.
    QTest::newRow("initialised by another tool")
        << u"other"_s << QByteArray("Other Tool Key") << QByteArray("SoftHSM project") << 4 << 255;
    QTest::newRow("blank") << u"blank"_s << QByteArray() << QByteArray("SoftHSM project") << 4 << 255;
}

void TarnwickKeys::keyInformation() {
    QFETCH(QString, made);
    QFETCH(QByteArray, label);
    QFETCH(QByteArray, manufacturer);
    QFETCH(int, minPinLen);
    QFETCH(int, maxPinLen);

    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    if (made == u"library") {
        FormatFields fields;
        fields.label = label;
        fields.manufacturer = manufacturer;
        fields.minUserPinLen = static_cast<uint8_t>(minPinLen);
        fields.maxUserPinLen = static_cast<uint8_t>(maxPinLen);
        QCOMPARE(hsm.addKey(fields), 0);
    } else if (made == u"other") {
        // The token is initialised through the probe, past the library, so it gets no profile. The
        // discovery before it only serves to find the blank slot.
        SoftHsm::Discovery blank = SoftHsm::discover();
        QCOMPARE(
            Probe().initToken(static_cast<CK_ULONG>(blank.slotIds[blank.blank]), label, kSoPin, kUserPin),
            CKR_OK);
    }
    // The earlier positions no longer count once a key was added, so the key is looked up again by
    // its label.
    const SoftHsm::Discovery found = SoftHsm::discover();
    QCOMPARE(found.status, 0);
    const int32_t key = made == u"blank" ? found.blank : found.handleOf(label);
    QVERIFY(key >= 0);

    const KeyInfo info = ReadKeyInfo(key);
    QCOMPARE(info.status, 0);
    QCOMPARE(info.label, label);
    QCOMPARE(info.manufacturer, manufacturer);
    QCOMPARE(info.model, QByteArray("SoftHSM v2"));
    QCOMPARE(info.minPinLen, minPinLen);
    QCOMPARE(info.maxPinLen, maxPinLen);
    // The major version sits in the high byte and the minor in the low one, so 2.6 reads as 518.
    QCOMPARE(info.hardwareVersion, 2 * 256 + 6);
    QCOMPARE(info.firmwareVersion, 2 * 256 + 6);
    // The library's own assumption for a key that names no memory size; tokenReportedMemory shows
    // the other case. The free space is then this total less what is stored.
    QCOMPARE(info.totalSpace, 64 * 1024);
    if (made == u"blank") {
        // Nothing is stored on a blank key, so all of the assumed memory is free.
        QCOMPARE(info.freeSpace, info.totalSpace);
    } else {
        QCOMPARE(info.serial.size(), 16);
        // The profile (or nothing) is all that is on the key, and it is small.
        QVERIFY(info.freeSpace > info.totalSpace - 1024);
        QVERIFY(info.freeSpace <= info.totalSpace);
    }
}

// A key that reports its own memory is believed.
void TarnwickKeys::tokenReportedMemory() {
    SoftHsm hsm;
    FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QCOMPARE(hsm.addKeys({"Key"}), 0);
    // Set before the discovery, so the library sees these figures whether it reads them there or
    // only when asked for the key's information.
    fault.tokenMemory(32768, 1000);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const KeyInfo info = ReadKeyInfo(found.handleOf("Key"));
    QCOMPARE(info.totalSpace, 32768);
    QCOMPARE(info.freeSpace, 1000);
}

void TarnwickKeys::formatKey_data() {
    QTest::addColumn<bool>("initialisedBefore");
    QTest::addColumn<QByteArray>("soPinGiven");
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<int>("expectedStatus");

    // A blank key has no SO PIN yet and takes the one in the block as its new one. An initialised
    // key must be given its present one.
    QTest::newRow("blank key") << false << QByteArray("11223344") << QByteArray("Fresh") << 0;
    QTest::newRow("initialised key, its SO PIN") << true << QByteArray(kSoPin) << QByteArray("Again") << 0;
    QTest::newRow("initialised key, wrong SO PIN")
        << true << QByteArray("00000000") << QByteArray("Again") << TW_PIN_INCORRECT;
    // 32 bytes fill the token's label field completely, leaving no blank at its end.
    QTest::newRow("label of 32 bytes") << false << QByteArray(kSoPin) << QByteArray(32, 'L') << 0;
    QTest::newRow("UTF-8 label") << false << QByteArray(kSoPin) << QByteArray("钥匙 Key 测试") << 0;
}

void TarnwickKeys::formatKey() {
    QFETCH(bool, initialisedBefore);
    QFETCH(QByteArray, soPinGiven);
    QFETCH(QByteArray, label);
    QFETCH(int, expectedStatus);

    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    SoftHsm::Discovery found = SoftHsm::discover();
    int32_t key = found.blank;
    if (initialisedBefore) {
        QCOMPARE(hsm.addKeys({"Before"}), 0);
        // Adding a key changes the list, so both the position and the slot ID below must come from
        // a new discovery.
        found = SoftHsm::discover();
        key = found.handleOf("Before");
    }
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    const Probe probe;
    if (initialisedBefore) {
        // An object that is not the library's, as a witness: it must be gone after a successful
        // format and still there after a refused one.
        QCOMPARE(probe.createData(slot, "another tool", "keep me?", "data"), CKR_OK);
    }

    FormatFields fields;
    fields.label = label;
    fields.manufacturer = "Maker";
    fields.issuer = "Issuing Authority";
    fields.soPin = soPinGiven;
    fields.userPin = "abcdef";
    fields.userRetries = 5;
    fields.soRetries = 3;
    fields.minUserPinLen = 6;
    fields.maxUserPinLen = 10;
    fields.minSoPinLen = 8;
    fields.maxSoPinLen = 12;
    // token_format gets only a pointer and no length, so the block must always have its full 166
    // bytes.
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    QCOMPARE(token_format(key, block.data()), expectedStatus);

    if (expectedStatus != 0) {
        // Nothing was wiped, and the wrong SO PIN cost one try.
        QCOMPARE(probe.objects(slot, "another tool").size(), 1);
        QCOMPARE(ReadKeyInfo(key).label, QByteArray("Before"));
        QCOMPARE(ReadPinState(key, TW_PIN_SO).remaining, 9);
        return;
    }
    QVERIFY(probe.objects(slot, "another tool").isEmpty());
    const KeyInfo info = ReadKeyInfo(key);
    QCOMPARE(info.label, label);
    QCOMPARE(info.manufacturer, QByteArray("Maker"));
    QCOMPARE(info.minPinLen, 6);
    QCOMPARE(info.maxPinLen, 10);
    const PinState user = ReadPinState(key, TW_PIN_USER);
    QCOMPARE(user.status, 0);
    // PKCS#11 has no field for the number of tries, only flags for a low count, a last try and a
    // locked PIN, so these numbers cannot come from the token's information and have to match the
    // block.
    QCOMPARE(user.remaining, 5);
    QCOMPARE(user.max, 5);
    QCOMPARE(user.locked, 0);
    QCOMPARE(user.minLength, 6);
    QCOMPARE(user.maxLength, 10);
    const PinState so = ReadPinState(key, TW_PIN_SO);
    QCOMPARE(so.remaining, 3);
    QCOMPARE(so.max, 3);
    QCOMPARE(so.minLength, 8);
    QCOMPARE(so.maxLength, 12);

    // One public profile object holding the texts, the issuer among them (no entry point
    // reports the issuer).
    const QList<ProbedObject> profiles = Profiles(probe, slot);
    QCOMPARE(profiles.size(), 1);
    // The profile must be readable before any login, since names and PIN bounds are needed to ask
    // for a PIN at all.
    QVERIFY(!profiles[0].flag(CKA_PRIVATE));
    QVERIFY(profiles[0].value(CKA_VALUE).contains("Issuing Authority"));
    QCOMPARE(TokenLabel(probe.tokenInfo(slot)), Padded(label));

    // The key works with the block's PINs.
    int32_t tries = 0;
    QCOMPARE(token_login(key, "abcdef", &tries), 0);
    // There is no logout between the two logins. PKCS#11 refuses the SO while the user is logged
    // in, so the library has to end the first login itself.
    QCOMPARE(token_login_so(key, soPinGiven.constData(), &tries), 0);
    QCOMPARE(token_logout(key), 0);
}

void TarnwickKeys::formatRefusesBadBlocks_data() {
    QTest::addColumn<QByteArray>("userPin");
    QTest::addColumn<int>("userRetries");
    QTest::addColumn<int>("minUserPinLen");
    QTest::addColumn<int>("maxUserPinLen");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("user PIN shorter than its minimum")
        << QByteArray("12345") << 10 << 6 << 16 << TW_PIN_LEN_RANGE;
    QTest::newRow("user PIN longer than its maximum")
        << QByteArray("123456789") << 10 << 4 << 8 << TW_PIN_LEN_RANGE;
    // The PIN of 9 bytes fits neither bound, yet the expected status is not the one for its
    // length: the bounds are checked against each other before the PIN is held against them.
    QTest::newRow("minimum above maximum") << QByteArray("123456789") << 10 << 12 << 8 << TW_ARGUMENTS_BAD;
    QTest::newRow("no tries") << QByteArray("123456789") << 0 << 4 << 16 << TW_ARGUMENTS_BAD;
}

// A block the key would refuse after wiping itself is refused before anything is wiped.
void TarnwickKeys::formatRefusesBadBlocks() {
    QFETCH(QByteArray, userPin);
    QFETCH(int, userRetries);
    QFETCH(int, minUserPinLen);
    QFETCH(int, maxUserPinLen);
    QFETCH(int, expectedStatus);

    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Keep"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf("Keep");

    FormatFields fields;
    fields.label = "Wiped";
    fields.userPin = userPin;
    fields.userRetries = static_cast<uint8_t>(userRetries);
    fields.minUserPinLen = static_cast<uint8_t>(minUserPinLen);
    fields.maxUserPinLen = static_cast<uint8_t>(maxUserPinLen);
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    QCOMPARE(token_format(key, block.data()), expectedStatus);
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Keep"));
    int32_t tries = 0;
    // A login with the PIN from before shows that the user PIN was kept along with the name.
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
}

void TarnwickKeys::renameKey_data() {
    QTest::addColumn<bool>("madeByLibrary");
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QByteArray>("expectedLabel");

    QByteArray utf8Name("新名字 renamed");
    // Fills the rest of the 64 bytes with zeros, so the name ends at the first of them and not at
    // the buffer's end.
    utf8Name.resize(64, '\0');
    QTest::newRow("UTF-8 name in a zero-filled buffer") << true << utf8Name << QByteArray("新名字 renamed");
    // No terminator anywhere, so the library must stop by itself after 64 bytes. Such a name is
    // twice as long as the token's label field and can be held only in the profile.
    QTest::newRow("buffer full to its last byte") << true << QByteArray(64, 'N') << QByteArray(64, 'N');
    QByteArray plain("Renamed");
    plain.resize(64, '\0');
    // This key has no profile yet, so the rename has to create one. The check for exactly one
    // profile covers both cases.
    QTest::newRow("key made by another tool") << false << plain << QByteArray("Renamed");
}

// The name lives in the profile; the token's own label is left alone, since changing it
// would wipe the key.
void TarnwickKeys::renameKey() {
    QFETCH(bool, madeByLibrary);
    QFETCH(QByteArray, buffer);
    QFETCH(QByteArray, expectedLabel);

    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    const Probe probe;
    if (madeByLibrary) {
        QCOMPARE(hsm.addKeys({"Old Name"}), 0);
    } else {
        const SoftHsm::Discovery blank = SoftHsm::discover();
        QCOMPARE(
            probe.initToken(static_cast<CK_ULONG>(blank.slotIds[blank.blank]), "Old Name", kSoPin, kUserPin),
            CKR_OK);
    }
    SoftHsm::Discovery found = SoftHsm::discover();
    int32_t key = found.handleOf("Old Name");
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));

    // The exact buffer, on the heap, so that a read past its 64 bytes is caught.
    std::unique_ptr<char[]> exact(new char[64]);
    std::memcpy(exact.get(), buffer.constData(), 64);
    QCOMPARE(token_set_label(key, exact.get()), 0);
    QCOMPARE(ReadKeyInfo(key).label, expectedLabel);
    QCOMPARE(Profiles(probe, slot).size(), 1);
    // The token still carries its first label after the rename, as only C_InitToken sets it and
    // that call destroys what the token holds.
    QCOMPARE(TokenLabel(probe.tokenInfo(slot)), Padded("Old Name"));

    // Finding the key under its new name in a new discovery shows that the name is stored on the
    // key.
    found = SoftHsm::discover();
    key = found.handleOf(expectedLabel);
    QVERIFY(key >= 0);
}

// An update creates the new profile before destroying the old one. Stopped between the
// two, the key holds both, the new one counts, and the next update clears up. Stopped
// before the first, the old one stays whole.
void TarnwickKeys::profileUpdateInterrupted() {
    SoftHsm hsm;
    FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QCOMPARE(hsm.addKeys({"First"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf("First");
    const CK_SLOT_ID slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    const Probe probe;
    QByteArray name(64, '\0');

    // Stays in force until reset(). The new profile is written and only the removal of the old one
    // fails, so the rename still counts as done and answers 0.
    fault.fail("C_DestroyObject", 0, -1, CKR_DEVICE_REMOVED);
    std::memcpy(name.data(), "Second", 6);
    QCOMPARE(token_set_label(key, name.constData()), 0);
    QCOMPARE(Profiles(probe, slot).size(), 2);
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Second"));

    fault.reset();
    // Six bytes, with the zero included: "Third" is one letter shorter than "Second" in the same
    // buffer, and without the zero the name would read "Thirdd".
    std::memcpy(name.data(), "Third\0", 6);
    QCOMPARE(token_set_label(key, name.constData()), 0);
    // This update has two profiles to remove, the one it replaces and the one left by the
    // interruption.
    QCOMPARE(Profiles(probe, slot).size(), 1);
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Third"));

    fault.fail("C_CreateObject", 0, -1, CKR_DEVICE_ERROR);
    std::memcpy(name.data(), "Fourth", 6);
    // The module's error comes back unchanged, since without a new profile nothing was renamed.
    QCOMPARE(token_set_label(key, name.constData()), CKR_DEVICE_ERROR);
    fault.reset();
    QCOMPARE(Profiles(probe, slot).size(), 1);
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Third"));

    // A record at the highest 4-byte generation (written by an older version): the next
    // update must still be the newer one, not wrap round to lose against it.
    CK_FUNCTION_LIST* p11 = probe.functions();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    QCOMPARE(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
             CKR_OK);
    // A copy that can be written to, because CK_ATTRIBUTE takes a plain pointer without const. It
    // must live until the search has started.
    QByteArray application = kProfileApplication.toByteArray();
    CK_ATTRIBUTE search{CKA_APPLICATION, application.data(), static_cast<CK_ULONG>(application.size())};
    CK_OBJECT_HANDLE record = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    QCOMPARE(p11->C_FindObjectsInit(session, &search, 1), CKR_OK);
    QCOMPARE(p11->C_FindObjects(session, &record, 1, &count), CKR_OK);
    p11->C_FindObjectsFinal(session);
    QCOMPARE(count, CK_ULONG(1));
    // The library's own record is removed first, so the one written below is the only profile and
    // nothing else can supply the name.
    QCOMPARE(p11->C_DestroyObject(session, record), CKR_OK);
    p11->C_CloseSession(session);
    // The lengths are given because the pieces contain zero bytes: without the 3, QByteArray would
    // stop reading "\x02\x00\x07" after its first byte.
    const QByteArray oldest = QByteArray("UKP\x01", 4) + QByteArray("\x01\x00\x04\xFF\xFF\xFF\xFF", 7) +
                              QByteArray("\x02\x00\x07", 3) + "Old Max";
    QCOMPARE(
        probe.createData(slot, kProfileApplication.toByteArray(), kProfileApplication.toByteArray(), oldest),
        CKR_OK);
    // The record was written past the library, which has to read the key again before it can work
    // from it.
    QCOMPARE(token_reload_all_objects(key), 0);
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Old Max"));
    std::memcpy(name.data(), "Fifth\0", 6);
    QCOMPARE(token_set_label(key, name.constData()), 0);
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Fifth"));
    // The old record must also be gone, so the update both won against it and removed it.
    QCOMPARE(Profiles(probe, slot).size(), 1);
}

// A key pulled out and put back loses its sessions; the library opens a new one.
void TarnwickKeys::reloadAfterLostSession() {
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Key"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf("Key");
    // Makes sure the library has a session open on this key before it is taken away.
    QCOMPARE(token_reload_all_objects(key), 0);
    // The probe and the library are one application to the module, so this closes the library's
    // session as well and ends any login. The handle the library still holds is dead from here on.
    QCOMPARE(Probe().functions()->C_CloseAllSessions(
                 static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]))),
             CKR_OK);
    QCOMPARE(token_reload_all_objects(key), 0);
    int32_t tries = 0;
    QCOMPARE(token_login(key, kUserPin, &tries), 0);
    // The blank token must be reloadable too, although it holds no objects and cannot be logged in
    // to.
    QCOMPARE(token_reload_all_objects(found.blank), 0);
}

void TarnwickKeys::swappedKeyIsRefused_data() {
    QTest::addColumn<QByteArray>("operation");
    for (const char* operation :
         {"rename", "login", "change PIN", "unblock", "format", "new container", "reload"}) {
        QTest::newRow(operation) << QByteArray(operation);
    }
}

// One reader, two keys: key A is pulled out and key B goes into its port. Whatever the
// window still shows as A must not act on B, above all not wipe it.
void TarnwickKeys::swappedKeyIsRefused() {
    QFETCH(QByteArray, operation);
    SoftHsm hsm;
    FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QCOMPARE(hsm.addKeys({"Key A", "Key B"}), 0);
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t keyA = found.handleOf("Key A");
    const int32_t keyB = found.handleOf("Key B");
    QVERIFY(keyA >= 0 && keyB >= 0);
    const auto slotOf = [&](int32_t key) {
        return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
    };
    // Stands in for pulling the keys out: whatever sessions the library holds on the two slots are
    // closed, so its next call must open a new one and meets whichever key is there then.
    const auto pullOut = [&] {
        for (const int32_t key : {keyA, keyB}) {
            QCOMPARE(Probe().functions()->C_CloseAllSessions(slotOf(key)), CKR_OK);
        }
    };
    pullOut();
    // The position and the slot ID stay the same while the token behind them changes, so the
    // library can notice the swap only by looking at the token itself.
    fault.swapSlots(slotOf(keyA), slotOf(keyB));

    // Runs one row's operation on a key. It is used twice with the same arguments: refused while
    // the keys are swapped and successful once they are back, so the swap alone explains the
    // refusal. "reload" has no branch of its own and falls through to the last line.
    const auto run = [&](int32_t key) -> int32_t {
        int32_t tries = 0;
        if (operation == "rename") {
            return token_set_label(key, "Renamed");
        }
        if (operation == "login") {
            // The PIN is valid on key B too, as the login further down shows, so a wrong PIN is
            // not what stops this call.
            return token_login(key, kUserPin, &tries);
        }
        if (operation == "change PIN") {
            return token_change_upin(key, kUserPin, "24682468");
        }
        if (operation == "unblock") {
            return token_set_upin(key, kSoPin, "24682468");
        }
        if (operation == "format") {
            FormatFields fields;
            fields.label = "Wiped";
            const std::array<uint8_t, 166> block = FormatBlock(fields);
            return token_format(key, block.data());
        }
        if (operation == "new container") {
            return container_create_new(key, "Container");
        }
        return token_reload_all_objects(key);
    };
    QCOMPARE(run(keyA), int32_t(CKR_DEVICE_REMOVED));

    // Key B, back in its own port, is untouched: its name, its PIN, no container.
    fault.reset();
    // Sessions opened while the keys were swapped must not be carried over, so they are closed
    // once more after the ports are put right.
    pullOut();
    QCOMPARE(ReadKeyInfo(keyB).label, QByteArray("Key B"));
    int32_t tries = 0;
    QCOMPARE(token_login(keyB, kUserPin, &tries), 0);
    QCOMPARE(tries, 10);
    char names[64] = {};
    int32_t length = sizeof names;
    QCOMPARE(container_load_all(keyB, names, &length), 0);
    // No container names at all, so the "new container" row left nothing on key B.
    QCOMPARE(length, 0);
    // And key A, back where it was found, works again.
    QCOMPARE(run(keyA), 0);
}

// A key that refuses read-write sessions gets a read-only one: it can still be listed and
// read, and its writes are refused by the module, not by us.
void TarnwickKeys::writeProtectedKeyIsRead() {
    SoftHsm hsm;
    const FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QCOMPARE(hsm.addKeys({"Protected"}), 0);

    // Only read-write sessions are refused; opening a read-only one still works. The key was made
    // before this, since initialising it needs to write.
    fault.fail("C_OpenSession(rw)", 0, -1, CKR_TOKEN_WRITE_PROTECTED);
    // A new discovery: every session is opened afresh.
    const SoftHsm::Discovery found = SoftHsm::discover();
    QCOMPARE(found.status, 0);
    const int32_t key = found.handleOf("Protected");
    QVERIFY(key >= 0);
    // Proves that the library did ask for a read-write session first. Otherwise the test could
    // pass without the fallback ever being taken.
    QVERIFY(fault.calls("C_OpenSession(rw)") > 0);
    const KeyInfo info = ReadKeyInfo(key);
    QCOMPARE(info.status, 0);
    QCOMPARE(info.label, QByteArray("Protected"));
    QCOMPARE(ReadPinState(key, TW_PIN_USER).status, 0);
    char names[256] = {};
    int32_t length = sizeof names;
    QCOMPARE(container_load_all(key, names, &length), 0);
}

void TarnwickKeys::readOnlyKeyRefusesWrites_data() {
    QTest::addColumn<QByteArray>("function");
    // Wide enough for a CK_RV, which is cast back to its own type when the fault is set.
    QTest::addColumn<qulonglong>("refusal");
    // A write-protected token gives only read-only sessions, whose writes the module refuses.
    QTest::newRow("read-write session refused")
        << QByteArray("C_OpenSession(rw)") << qulonglong(CKR_TOKEN_WRITE_PROTECTED);
    QTest::newRow("write-protected token")
        << QByteArray("C_CreateObject") << qulonglong(CKR_TOKEN_WRITE_PROTECTED);
    // OpenSC on a card it does not personalise.
    QTest::newRow("module creates no objects")
        << QByteArray("C_CreateObject") << qulonglong(CKR_FUNCTION_NOT_SUPPORTED);
}

// A key that takes no new objects, whichever way its module says so, answers one status to
// a write, and holds nothing new.
void TarnwickKeys::readOnlyKeyRefusesWrites() {
    QFETCH(QByteArray, function);
    QFETCH(qulonglong, refusal);
    SoftHsm hsm;
    const FaultModule fault;
    QVERIFY(hsm.isValid() && fault.isValid());
    QCOMPARE(init_pkcs11(FaultModule::path().constData()), 0);
    QCOMPARE(hsm.addKeys({"Read only"}), 0);
    // Set after the key is made but before the discovery. In the first row the sessions are then
    // read-only from the start; in the other two a read-write session opens and the refusal comes
    // with the write.
    fault.fail(function.constData(), 0, -1, static_cast<CK_RV>(refusal));
    const SoftHsm::Discovery found = SoftHsm::discover();
    QCOMPARE(found.status, 0);
    const int32_t key = found.handleOf("Read only");
    QVERIFY(key >= 0);

    QCOMPARE(container_create_new(key, "New"), TW_KEY_READ_ONLY);
    char label[64] = "Renamed";
    // The three refusals all become TW_KEY_READ_ONLY, unlike CKR_DEVICE_ERROR, which
    // profileUpdateInterrupted gets back unchanged.
    QCOMPARE(token_set_label(key, label), TW_KEY_READ_ONLY);
    char names[256] = {};
    int32_t length = sizeof names;
    QCOMPARE(container_load_all(key, names, &length), 0);
    QCOMPARE(length, 0);
    // The old name shows that a refused rename does not linger in what the library remembers of
    // the key either.
    QCOMPARE(ReadKeyInfo(key).label, QByteArray("Read only"));
}

QTEST_GUILESS_MAIN(TarnwickKeys)
#include "tst_tarnwick_keys.moc"
