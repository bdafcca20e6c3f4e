// The binding against the scripted fake library: buffers, encodings and the algorithms
// callers rely on.

#include "CallRVZ8ProApis.h"
#include "FakeTarnwick.h"
#include "tarnwick.h"

#include <QTest>
#include <clocale>

using namespace usbkey;
using namespace Qt::StringLiterals;

namespace {

// The status scripted into token_connect. FindKeys must hand it back unchanged when the last key
// fails to connect, which sets it apart from the Status::NoKey that an empty or failed search
// gives.
constexpr int32_t kConnectFailure = Status::TokenNotPresent;
// The failure scripted into library calls other than the connect. LoadContainerNames, GetKeyInfo
// and GetPinState return it as it is, while FindKeys answers a search that fails with it by
// Status::NoKey.
constexpr int32_t kLibraryFailure = Status::DeviceError;

// Collects the "key" argument of each call, in call order, as decimal text. One comparison then
// checks both which keys were called and in what order: calls for keys 0, 1 and 2 give "0", "1",
// "2".
QByteArrayList KeysOf(const std::vector<FakeCall>& calls) {
    QByteArrayList keys;
    for (const FakeCall& call : calls) {
        keys.append(QByteArray::number(call.Int("key")));
    }
    return keys;
}

// Takes all N bytes of the field instead of stopping at the first zero, so a comparison also sees
// old bytes left behind the text. The explicit length is what keeps the zeros; a QByteArray made
// from the pointer alone would end at the first one.
template <std::size_t N> QByteArray AllBytes(const std::array<char, N>& field) {
    return QByteArray(field.data(), static_cast<qsizetype>(N));
}

} // namespace

// Each test adds keys to the shared fake, scripts failures where its row asks for them, calls one
// binding function, and then compares the status, the filled record and the calls the fake
// recorded. A slot ending in _data supplies the rows for the slot of the same name, which runs
// once per row. Records are often filled with stale values first, because what a call must leave
// alone or clear is checked as closely as what it must write.
class TestCallRVZ8ProApis : public QObject {
    Q_OBJECT

private slots:
    // Runs before every row, so keys, scripts and recorded calls do not carry over to the next.
    // The tests depend on it when they use handle 0 for the first key they add.
    void init() { Fake().Reset(); }
    // Only textsReachLibraryInCodePage changes the process locale, but a failing QCOMPARE returns
    // from the test at once, so a reset at the end of that test could be skipped. This slot runs
    // after a failed row as well.
    void cleanup() { std::setlocale(LC_ALL, ""); }

    void findKeys_data();
    void findKeys();
    void loadContainerNames_data();
    void loadContainerNames();
    void loadContainerNamesFailureKeepsRecord();
    void getKeyInfo_data();
    void getKeyInfo();
    void setKeyLabel_data();
    void setKeyLabel();
    void readCertInfoDates_data();
    void readCertInfoDates();
    void readCertInfoSteps_data();
    void readCertInfoSteps();
    void getPinState_data();
    void getPinState();
    void textsReachLibraryInCodePage_data();
    void textsReachLibraryInCodePage();
    void formatParamsLayout_data();
    void formatParamsLayout();
};

void TestCallRVZ8ProApis::findKeys_data() {
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("failingKey"); // -1: every key connects
    QTest::addColumn<int>("findStatus"); // 0: the search succeeds
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<int>("expectedCount");

    QTest::newRow("no key") << 0 << -1 << 0 << int(Status::NoKey) << 0;
    // Two keys exist, yet a failed search must report none: the count becomes 0 and no key is
    // connected.
    QTest::newRow("search fails") << 2 << -1 << kLibraryFailure << int(Status::NoKey) << 0;
    QTest::newRow("three keys") << 3 << -1 << 0 << 0 << 3;
    // The result follows the last connect. Key 1 fails, key 2 connects after it, and so the status
    // is 0 with all three keys counted.
    QTest::newRow("middle key fails to connect") << 3 << 1 << 0 << 0 << 3;
    // The failure now falls on key 2, the last of three, and is returned. The count is still 3, so
    // a status other than 0 does not mean that no key was found.
    QTest::newRow("last key fails to connect") << 3 << 2 << 0 << kConnectFailure << 3;
    QTest::newRow("only key fails to connect") << 1 << 0 << 0 << kConnectFailure << 1;
}

void TestCallRVZ8ProApis::findKeys() {
    QFETCH(int, keys);
    QFETCH(int, failingKey);
    QFETCH(int, findStatus);
    QFETCH(int, expectedStatus);
    QFETCH(int, expectedCount);

    for (int i = 0; i < keys; ++i) {
        // Handles are given out in order from 0. Both failingKey and the expected list of connects
        // below count on that.
        Fake().AddKey();
    }
    if (failingKey >= 0) {
        Fake().ScriptForKey("token_connect", failingKey, kConnectFailure);
    }
    if (findStatus != 0) {
        Fake().Script("token_find", findStatus);
    }

    // No row expects 99, so a FindKeys that left the count unwritten would be caught, above all in
    // the two rows that expect 0.
    int32_t count = 99;
    QCOMPARE(StatusName(FindKeys(count)), StatusName(expectedStatus));
    QCOMPARE(count, expectedCount);
    QCOMPARE(Fake().LastCall("token_find").Int("capacity"), kMaxKeys);
    // Every found key is connected, in order, whatever an earlier connect answered.
    QByteArrayList expectedKeys;
    for (int i = 0; i < expectedCount; ++i) {
        expectedKeys.append(QByteArray::number(i));
    }
    // With an expected count of 0 this list is empty, so the check also shows that nothing is
    // connected after an empty or failed search.
    QCOMPARE(KeysOf(Fake().Calls("token_connect")), expectedKeys);
}

void TestCallRVZ8ProApis::loadContainerNames_data() {
    QTest::addColumn<QByteArray>("list");
    // Lets the fake report a length that does not match the bytes it holds.
    QTest::addColumn<int>("reportedLength"); // -1: the length of `list`
    QTest::addColumn<QStringList>("expected");

    // QByteArrayLiteral takes its size from the literal, so the zeros inside it are kept. A
    // QByteArray built from a plain C string would end after "alpha".
    QTest::newRow("three names, a space kept") << QByteArrayLiteral("alpha\0my box\0gamma\0") << -1
                                               << QStringList{u"alpha"_s, u"my box"_s, u"gamma"_s};
    QTest::newRow("asterisk reads back as a space")
        << QByteArrayLiteral("a*b\0c\0") << -1 << QStringList{u"a b"_s, u"c"_s};
    QTest::newRow("length 0") << QByteArray() << -1 << QStringList();
    // Sixteen zeros split into empty pieces only, and an empty piece must not count as a name.
    QTest::newRow("only zero bytes") << QByteArray(16, '\0') << -1 << QStringList();
    QTest::newRow("leading, trailing and repeated zeros")
        << QByteArrayLiteral("\0\0one\0\0\0two\0\0") << -1 << QStringList{u"one"_s, u"two"_s};
    // Tab, 0x01 and 0x1f end a name just as a zero does, giving four names. The two hex escapes
    // stop where intended because the letters after them, t and x, are not hex digits.
    QTest::newRow("control bytes separate names") << QByteArrayLiteral("one\ttwo\x01three\x1fx\0") << -1
                                                  << QStringList{u"one"_s, u"two"_s, u"three"_s, u"x"_s};
    // The last name ends where the reported length ends, so a missing final zero must not lose it.
    QTest::newRow("no zero after the last name")
        << QByteArrayLiteral("a\0b") << -1 << QStringList{u"a"_s, u"b"_s};
    QTest::newRow("UTF-8 name") << QByteArray("证书 一") << -1 << QStringList{u"证书 一"_s};
    // The fake reports 9000 bytes although the binding offers room for 8192. The length has to be
    // limited to the buffer before the names are split, otherwise the split would read past its
    // end.
    QTest::newRow("length reported beyond the buffer")
        << QByteArrayLiteral("a\0b\0") << 9000 << QStringList{u"a"_s, u"b"_s};

    // Seventy names, c0 to c69, each followed by its zero. Those with an index below
    // kMaxContainerNames are expected in the record; later ones are dropped and the call still
    // answers 0.
    QByteArray many;
    QStringList firstNames;
    for (int i = 0; i < 70; ++i) {
        many += "c" + QByteArray::number(i) + '\0';
        if (i < TZ8Info::kMaxContainerNames) {
            firstNames.append(u"c"_s + QString::number(i));
        }
    }
    QTest::newRow("more names than the record holds keeps the first") << many << -1 << firstNames;
}

void TestCallRVZ8ProApis::loadContainerNames() {
    QFETCH(QByteArray, list);
    QFETCH(int, reportedLength);
    QFETCH(QStringList, expected);

    FakeKey& key = Fake().AddKey();
    key.rawContainerList = list;
    if (reportedLength >= 0) {
        key.reportedContainerListLength = reportedLength;
    }
    TZ8Info info;
    // The count and every name start out stale, so anything left over from an earlier load shows
    // up in the comparisons below.
    info.ContainerCount = 99;
    info.ContainerNames.fill(u"stale"_s);

    QCOMPARE(LoadContainerNames(0, info), 0);
    QCOMPARE(Fake().LastCall("container_load_all").Int("capacity"), 8192);
    QCOMPARE(info.ContainerCount, expected.size());
    // Every slot is checked, not only those in use. After a list of two names, slots 2 and up must
    // be empty strings, and a remaining "stale" fails the test.
    for (int i = 0; i < TZ8Info::kMaxContainerNames; ++i) {
        QCOMPARE(info.ContainerNames[static_cast<std::size_t>(i)],
                 i < expected.size() ? expected[i] : QString());
    }
}

// A failed load must not touch the record, so a caller can go on showing the names it had.
// GetKeyInfo differs here: its failure leaves the label zeroed. The fake key holds a container
// called "new", so a list taken over in spite of the failure would be noticed.
void TestCallRVZ8ProApis::loadContainerNamesFailureKeepsRecord() {
    FakeKey& key = Fake().AddKey();
    key.AddContainer("new");
    Fake().Script("container_load_all", kLibraryFailure);
    TZ8Info info;
    info.ContainerCount = 2;
    info.ContainerNames[0] = u"first"_s;
    info.ContainerNames[1] = u"second"_s;

    QCOMPARE(LoadContainerNames(0, info), kLibraryFailure);
    QCOMPARE(info.ContainerCount, 2);
    QCOMPARE(info.ContainerNames[0], u"first"_s);
    QCOMPARE(info.ContainerNames[1], u"second"_s);
}

void TestCallRVZ8ProApis::getKeyInfo_data() {
    QTest::addColumn<int>("scriptedStatus");
    QTest::addColumn<QByteArray>("expectedLabel"); // all 129 bytes

    // Padded with zeros to the full 129 bytes, so the 127 bytes behind "Z8" are compared too.
    QTest::newRow("reads the key") << 0 << QByteArray("Z8").leftJustified(129, '\0');
    // The label must be cleared even when the library call fails, so the text of an earlier key
    // cannot stay in the record.
    QTest::newRow("failure leaves the label zeroed") << kLibraryFailure << QByteArray(129, '\0');
}

void TestCallRVZ8ProApis::getKeyInfo() {
    QFETCH(int, scriptedStatus);
    QFETCH(QByteArray, expectedLabel);

    FakeKey& key = Fake().AddKey();
    key.serialNumber = QByteArray(33, 'S'); // fills its field: no terminating zero
    key.hardwareVersion = 0x0305;
    if (scriptedStatus != 0) {
        Fake().Script("token_get_info", scriptedStatus);
    }
    TZ8Info info;
    // Fills the label with a byte that no expected value contains. An X left behind the new text,
    // or left after a failed read, then breaks the comparison of all 129 bytes.
    info.Label.fill('X');
    // GetKeyInfo shares this record with LoadContainerNames but must not write its container part,
    // so the 4 has to survive both success and failure.
    info.ContainerCount = 4;

    QCOMPARE(GetKeyInfo(0, info), scriptedStatus);
    QCOMPARE(AllBytes(info.Label), expectedLabel);
    QCOMPARE(info.ContainerCount, 4);
    if (scriptedStatus == 0) {
        QCOMPARE(LabelText(info), u"Z8"_s);
        // With no zero in the field, the text must end at the field's size. A search for a
        // terminator would run on into whatever lies behind it.
        QCOMPARE(FixedFieldText(info.SerialNumber), QString(33, u'S'));
        // The manufacturer, the label and the maximum PIN length are not set in this test; the
        // expected values are the ones a newly added fake key starts with.
        QCOMPARE(FixedFieldText(info.Manufacturer), u"Corvane"_s);
        QCOMPARE(info.HardwareVersion, 0x0305);
        QCOMPARE(info.MaxPinLen, 16);
    }
}

void TestCallRVZ8ProApis::setKeyLabel_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QByteArray>("expectedBuffer"); // empty: the library is not called

    // Ten Chinese characters of three UTF-8 bytes each and one ASCII letter: 10 * 3 + 1 = 31
    // bytes, though only 11 characters. The limit is counted in bytes, not in characters.
    const QString label31 = u"一二三四五六七八九十A"_s;
    QCOMPARE(label31.toUtf8().size(), 31);
    QTest::newRow("31 UTF-8 bytes then 33 zeros") << label31 << 0 << label31.toUtf8() + QByteArray(33, '\0');
    // An empty label is a valid request: the library is called and receives 64 zeros.
    QTest::newRow("empty label") << QString() << 0 << QByteArray(64, '\0');
    // The longest label accepted: 63 bytes of text and the one zero that must remain in the
    // 64-byte buffer.
    QTest::newRow("63 bytes keep one zero") << QString(63, u'a') << 0 << QByteArray(63, 'a') + '\0';
    // One byte more is refused with TW_ARGUMENTS_BAD. The label is not cut to fit, and the library
    // is never asked.
    QTest::newRow("64 bytes would lose the terminator")
        << QString(64, u'a') << TW_ARGUMENTS_BAD << QByteArray();
}

void TestCallRVZ8ProApis::setKeyLabel() {
    QFETCH(QString, label);
    QFETCH(int, expectedStatus);
    QFETCH(QByteArray, expectedBuffer);

    Fake().AddKey();
    QCOMPARE(SetKeyLabel(0, label), expectedStatus);
    // The status alone could also have come from the library. Counting the calls shows that the
    // binding itself refused the label.
    if (expectedBuffer.isEmpty()) {
        QCOMPARE(Fake().CallCount("token_set_label"), 0);
    } else {
        QCOMPARE(Fake().LastCall("token_set_label").Bytes("label"), expectedBuffer);
    }
}

void TestCallRVZ8ProApis::readCertInfoDates_data() {
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<QString>("expected");

    QTest::newRow("5 March 2021") << 2021 << 3 << 5 << u"2021-03-05"_s;
    QTest::newRow("31 December 2049") << 2049 << 12 << 31 << u"2049-12-31"_s;
    // The year is padded to four digits, so 999 must read "0999".
    QTest::newRow("year below 1000") << 999 << 1 << 1 << u"0999-01-01"_s;
}

void TestCallRVZ8ProApis::readCertInfoDates() {
    QFETCH(int, year);
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(QString, expected);

    FakeCertificate cert;
    cert.data = "CERT";
    // The time of day is set to values other than zero, so the check of the parts further down can
    // tell whether it was copied.
    cert.validFrom = {year, month, day, 12, 34, 56, 0, 0, 0};
    cert.validTo = {year + 1, month, day, 23, 59, 59, 0, 0, 0};
    Fake().AddKey().AddContainer("c").SetCertificate(kCertKindSignature, cert);

    TZ8CertInfo info;
    QCOMPARE(ReadCertInfo(0, u"c"_s, kCertKindSignature, info), 0);
    QCOMPARE(info.ValidFrom, expected);
    // The end lies one year after the start, so only the first four characters of the expected
    // text change. For 999 the end is 1000 and the text becomes "1000-01-01".
    QCOMPARE(info.ValidTo, QString::number(year + 1).rightJustified(4, u'0') + expected.mid(4));
    // Only year, month and day are taken over; the time of day stays unwritten.
    const std::array<int32_t, 9> expectedFrom{year, month, day, 0, 0, 0, 0, 0, 0};
    const std::array<int32_t, 9> expectedTo{year + 1, month, day, 0, 0, 0, 0, 0, 0};
    QVERIFY(info.ValidFromParts == expectedFrom);
    QVERIFY(info.ValidToParts == expectedTo);
}

void TestCallRVZ8ProApis::readCertInfoSteps_data() {
    QTest::addColumn<QByteArray>("failingFunction");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QByteArrayList>("expectedCalls");
    QTest::addColumn<bool>("decoded");

    // The steps in the order they must run: fetch the certificate, read its public key, decode it.
    // The list is compared with every call the fake recorded, so an extra library call fails the
    // test as well.
    const QByteArrayList allSteps{"container_get_cert", "container_get_pubkey", "helper_get_cert_info"};
    QTest::newRow("every step succeeds") << QByteArray() << 0 << 0 << allSteps << true;
    // Without a certificate there is nothing for the later steps to work on, so neither of them
    // may be called.
    QTest::newRow("no certificate stops at once")
        << QByteArray("container_get_cert") << int(TW_OBJECT_NOT_FOUND) << int(TW_OBJECT_NOT_FOUND)
        << QByteArrayList{"container_get_cert"} << false;
    // The public key only supplies the key length. A certificate can be read without it, so this
    // failure is dropped, the decoding still runs and the result is 0.
    QTest::newRow("public key failure is ignored")
        << QByteArray("container_get_pubkey") << int(TW_OBJECT_NOT_FOUND) << 0 << allSteps << true;
    QTest::newRow("decoding failure is reported")
        << QByteArray("helper_get_cert_info") << int(TW_CERT_INVALID) << int(TW_CERT_INVALID) << allSteps
        << false;
}

void TestCallRVZ8ProApis::readCertInfoSteps() {
    QFETCH(QByteArray, failingFunction);
    QFETCH(int, failure);
    QFETCH(int, expectedStatus);
    QFETCH(QByteArrayList, expectedCalls);
    QFETCH(bool, decoded);

    FakeCertificate cert;
    cert.data = QByteArray("\x30\x82\x01\x00 certificate bytes");
    cert.subject = u"张三"_s;
    cert.issuer = u"Corvane CA"_s;
    cert.version = 3;
    cert.serial = "0A1B2C";
    cert.keyAlgorithm = 0;
    cert.keyBits = 1024;
    Fake().AddKey().AddContainer("box 1").SetCertificate(kCertKindExchange, cert);
    if (!failingFunction.isEmpty()) {
        Fake().Script(failingFunction.toStdString(), failure);
    }

    TZ8CertInfo info;
    QCOMPARE(ReadCertInfo(0, u"box 1"_s, kCertKindExchange, info), expectedStatus);
    QCOMPARE(Fake().CallNames(), expectedCalls);
    const FakeCall getCert = Fake().LastCall("container_get_cert");
    // The space in the name must reach the library unchanged. The asterisk that stands for a space
    // appears only when a list is read back.
    QCOMPARE(getCert.Bytes("container"), QByteArray("box 1"));
    QCOMPARE(getCert.Int("kind"), kCertKindExchange);
    QCOMPARE(getCert.Int("capacity"), kCertCapacity);
    // The row without a certificate expects a single call, so a longer list means that the later
    // steps ran and their arguments can be checked.
    if (expectedCalls.size() > 1) {
        QCOMPARE(Fake().LastCall("container_get_pubkey").Int("scratchLength"), 257);
        // The certificate step's results are kept even when decoding fails.
        QCOMPARE(info.CertLen, cert.data.size());
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(info.CertData.data()), info.CertLen), cert.data);
        QCOMPARE(Fake().LastCall("helper_get_cert_info").Bytes("cert"), cert.data);
    }
    // The key length comes from the public key step, so it is not checked where that step fails.
    // Where only the decoding fails, it must still be 1024.
    if (failingFunction != "container_get_pubkey" && expectedCalls.size() > 1) {
        QCOMPARE(info.KeyBits, 1024);
    }
    // The names, serial number and version come from the decoding, so they must be empty or 0 in
    // the rows where it fails or is not reached.
    QCOMPARE(info.SubjectName, decoded ? u"张三"_s : QString());
    QCOMPARE(info.IssuerName, decoded ? u"Corvane CA"_s : QString());
    QCOMPARE(info.SerialNumber, decoded ? u"0A1B2C"_s : QString());
    QCOMPARE(info.Version, decoded ? 3 : 0);
}

void TestCallRVZ8ProApis::getPinState_data() {
    QTest::addColumn<int>("pinType");
    QTest::addColumn<QByteArray>("failure"); // "script", "unplug" or empty
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QList<int>>("expected");

    // Six different numbers, so two fields swapped on the way through the binding cannot go
    // unnoticed.
    QTest::newRow("user PIN, six fields in order")
        << int(kPinTypeUser) << QByteArray() << 0 << QList<int>{7, 10, 3, 4, 1, 6};
    // None of the first two or the last number equals its user PIN counterpart, so a binding that
    // always asked for the user PIN would fail here.
    QTest::newRow("SO PIN") << int(kPinTypeSo) << QByteArray() << 0 << QList<int>{2, 5, 0, 0, 0, 9};
    QTest::newRow("library failure leaves zeros")
        << int(kPinTypeUser) << QByteArray("script") << kLibraryFailure << QList<int>{0, 0, 0, 0, 0, 0};
    // Locked reads 0 here although nothing is known about the PIN. Callers have to look at the
    // status before they rely on the fields.
    QTest::newRow("key that is gone reads as not blocked")
        << int(kPinTypeUser) << QByteArray("unplug") << kFakeDeviceRemoved << QList<int>{0, 0, 0, 0, 0, 0};
}

void TestCallRVZ8ProApis::getPinState() {
    QFETCH(int, pinType);
    QFETCH(QByteArray, failure);
    QFETCH(int, expectedStatus);
    QFETCH(QList<int>, expected);

    FakeKey& key = Fake().AddKey();
    key.userPinState = FakePinState{7, 10, 3, 4, 1, 6};
    key.soPinState = FakePinState{2, 5, 0, 0, 0, 9};
    int32_t count = 0;
    // The key is found and connected before it is unplugged, so that row stands for a key pulled
    // out while in use.
    QCOMPARE(FindKeys(count), 0);
    if (failure == "script") {
        Fake().Script("token_get_pin_state", kLibraryFailure);
    } else if (failure == "unplug") {
        Fake().UnplugKey(0);
    }
    // Each field starts at 99, which no row expects, so the rows with failures prove that the
    // zeros were really written.
    TPinState state{99, 99, 99, 99, 99, 99};

    QCOMPARE(GetPinState(0, pinType, state), expectedStatus);
    QCOMPARE(Fake().LastCall("token_get_pin_state").Int("pinType"), pinType);
    const QList<int> actual{state.RemainingTries, state.MaxTries, state.MinLength,
                            state.MaxLength,      state.Locked,   state.MustChange};
    QCOMPARE(actual, expected);
}

// Every text argument goes to the library in the locale's code set, converted inside the
// binding: PINs and passwords as well as names.
void TestCallRVZ8ProApis::textsReachLibraryInCodePage_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QByteArray>("operation");
    QTest::addColumn<QByteArray>("expected");

    // Seven operations in two locales give 14 rows. A name added here also needs its own branch in
    // the test, because the final else treats whatever is left as CreateContainer.
    const QByteArrayList operations{"KeyLogin",     "SoLogin",      "ChangeUserPin",  "ChangeSoPin",
                                    "ResetUserPin", "ParsePfxFile", "CreateContainer"};
    for (const QByteArray& operation : operations) {
        // In UTF-8 the text keeps all its characters: ä takes two bytes and 密 three, so the seven
        // characters become ten bytes.
        QTest::addRow("%s, UTF-8 locale", operation.constData())
            << QByteArray("C.UTF-8") << operation << QByteArray("Pä密1234");
        // ASCII has neither ä nor 密. Each becomes one question mark, one per character and not one
        // per byte, and the call goes ahead with the changed text.
        QTest::addRow("%s, ASCII locale", operation.constData())
            << QByteArray("C") << operation << QByteArray("P??1234");
    }
}

void TestCallRVZ8ProApis::textsReachLibraryInCodePage() {
    QFETCH(QByteArray, locale);
    QFETCH(QByteArray, operation);
    QFETCH(QByteArray, expected);

    // If the system lacks the locale, setlocale returns null and the previous one stays in force.
    // Stopping here keeps the row from testing a different code set than it names.
    QVERIFY(std::setlocale(LC_ALL, locale.constData()) != nullptr);
    FakeKey& key = Fake().AddKey();
    // The fake key and the PFX file are given the converted bytes as their PINs and password, so
    // that calls made with the converted text are accepted and return 0.
    key.userPin = expected;
    key.soPin = expected;
    Fake().AddPfxFile("/tmp/a.pfx", FakePfxFile{expected, std::nullopt});
    const QString text = u"Pä密1234"_s;
    int32_t tries = 0;
    int32_t parsed = 0;

    // The entry point called, and the arguments that must carry the converted text.
    std::pair<const char*, QList<const char*>> seen;
    if (operation == "KeyLogin") {
        QCOMPARE(KeyLogin(0, text, tries), 0);
        seen = {"token_login", {"userPin"}};
    } else if (operation == "SoLogin") {
        QCOMPARE(SoLogin(0, text, tries), 0);
        seen = {"token_login_so", {"soPin"}};
    } else if (operation == "ChangeUserPin") {
        // Old and new PIN are the same text, so one expected value serves for both arguments.
        QCOMPARE(ChangeUserPin(0, text, text), 0);
        seen = {"token_change_upin", {"oldPin", "newPin"}};
    } else if (operation == "ChangeSoPin") {
        QCOMPARE(ChangeSoPin(0, text, text), 0);
        seen = {"token_change_sopin", {"oldSoPin", "newSoPin"}};
    } else if (operation == "ResetUserPin") {
        QCOMPARE(ResetUserPin(0, text, text), 0);
        seen = {"token_set_upin", {"soPin", "newUserPin"}};
    } else if (operation == "ParsePfxFile") {
        QCOMPARE(ParsePfxFile(u"/tmp/a.pfx"_s, text, parsed), 0);
        seen = {"pkcs12_file_parse", {"password"}};
    } else {
        QCOMPARE(CreateContainer(0, text), 0);
        seen = {"container_create_new", {"container"}};
    }
    const FakeCall call = Fake().LastCall(seen.first);
    // Operations with two secrets list both arguments, so one passed on without conversion is
    // caught even when the other is right.
    for (const char* argument : seen.second) {
        QCOMPARE(call.Bytes(argument), expected);
    }
}

// Five text fields of 32 bytes each start at 0, 32, 64, 96 and 128. The six counts follow at 160,
// one byte each, so the block is 5 * 32 + 6 = 166 bytes long.
void TestCallRVZ8ProApis::formatParamsLayout_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("key label, rest zero") << 0 << QByteArray("Key-1").leftJustified(32, '\0');
    // Text that fills all 32 bytes has no terminating zero; the next field starts right behind it.
    QTest::newRow("manufacturer filling its field") << 32 << QByteArray(32, 'M');
    // The test puts in 40 bytes and only 32 may stay. The other 8 would run into the SO PIN at 96,
    // which the next row checks.
    QTest::newRow("issuer cut at its field") << 64 << QByteArray(32, 'I');
    QTest::newRow("SO PIN") << 96 << QByteArray("so-pin").leftJustified(32, '\0');
    QTest::newRow("user PIN") << 128 << QByteArray("user-pin").leftJustified(32, '\0');
    // The counts 10, 11, 4, 16, 6 and 15 in hexadecimal: retries for the user PIN and the SO PIN,
    // then minimum and maximum length for the user PIN and for the SO PIN.
    QTest::newRow("six counts in order") << 160 << QByteArray("\x0a\x0b\x04\x10\x06\x0f", 6);
}

void TestCallRVZ8ProApis::formatParamsLayout() {
    QFETCH(int, offset);
    QFETCH(QByteArray, expected);

    FakeKey& key = Fake().AddKey();
    key.initialised = false;
    TFormatParams params;
    FillFixedField(params.KeyLabel, "Key-1");
    FillFixedField(params.ManufacturerText, QByteArray(32, 'M'));
    FillFixedField(params.IssuerText, QByteArray(40, 'I'));
    FillFixedField(params.SoPin, "so-pin");
    FillFixedField(params.UserPin, "user-pin");
    params.UserPinRetries = 10;
    params.SoPinRetries = 11;
    params.MinUserPinLen = 4;
    params.MaxUserPinLen = 16;
    params.MinSoPinLen = 6;
    params.MaxSoPinLen = 15;

    QCOMPARE(FormatKey(0, params), 0);
    const QByteArray block = Fake().LastCall("token_format").Bytes("params");
    QCOMPARE(block.size(), 166);
    // Every row formats with the same parameters and looks at its own slice of the block, as long
    // as its expected bytes. The padding zeros in the text rows are therefore compared too.
    QCOMPARE(block.mid(offset, expected.size()), expected);
}

QTEST_GUILESS_MAIN(TestCallRVZ8ProApis)
#include "tst_binding.moc"
