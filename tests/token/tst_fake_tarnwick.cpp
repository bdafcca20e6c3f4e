// The parts of the scripted fake that other tests build on: how scripted answers are
// counted, and how PIN tries run down to a blocked PIN.

#include "FakeTarnwick.h"
#include "Status.h"
#include "tarnwick.h"

#include <QTest>

using namespace usbkey;

namespace {

constexpr int32_t kFailure = Status::TokenNotPresent;

} // namespace

class TestFakeTarnwick : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each data row, not just once per function. Fake() hands back one
    // shared object, so without the reset keys, scripts and call counts would leak between rows:
    // the fixed key numbers and the count of 4 below rely on a fresh start.
    void init() { Fake().Reset(); }

    void scriptedAnswers_data();
    void scriptedAnswers();
    void pinTries_data();
    void pinTries();
};

void TestFakeTarnwick::scriptedAnswers_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QList<int>>("expected"); // token_connect on keys 0, 1, 2, then 0 again

    QTest::newRow("every call") << QByteArray("every") << QList<int>{kFailure, kFailure, kFailure, kFailure};
    // The number given with a script picks a single call, counted from the moment of scripting.
    // With 2, key 0 connects, key 1 fails, and both later calls answer normally again.
    QTest::newRow("second call from now") << QByteArray("second") << QList<int>{0, kFailure, 0, 0};
    QTest::newRow("one key only") << QByteArray("key 2") << QList<int>{0, 0, kFailure, 0};
    // An empty entry in a sequence means the normal answer, so the list gives 0, kFailure, 0x30.
    // The fourth call is past its end and falls back to normal.
    QTest::newRow("sequence, then normal") << QByteArray("sequence") << QList<int>{0, kFailure, 0x30, 0};
    QTest::newRow("calls before scripting do not count")
        << QByteArray("late") << QList<int>{0, 0, kFailure, 0};
}

void TestFakeTarnwick::scriptedAnswers() {
    QFETCH(QByteArray, script);
    QFETCH(QList<int>, expected);

    for (int i = 0; i < 3; ++i) {
        Fake().AddKey();
    }
    QList<int> actual;
    if (script == "every") {
        Fake().Script("token_connect", kFailure);
    } else if (script == "second") {
        Fake().Script("token_connect", kFailure, 2);
    } else if (script == "key 2") {
        Fake().ScriptForKey("token_connect", 2, kFailure);
    } else if (script == "sequence") {
        Fake().ScriptSequence("token_connect", {std::nullopt, kFailure, 0x30});
    } else {
        // Two calls go by before the script is set, then call number 1 is scripted. It has to hit
        // the very next call, key 2; were the earlier calls counted, it would never fire.
        actual.append(token_connect(0));
        actual.append(token_connect(1));
        Fake().Script("token_connect", kFailure, 1);
    }
    // Starts after the answers already collected: at key 0 in most rows, at key 2 in the late one.
    // With the closing call on key 0, each row makes exactly four calls.
    for (int key = static_cast<int>(actual.size()); key < 3; ++key) {
        actual.append(token_connect(key));
    }
    actual.append(token_connect(0));

    QCOMPARE(actual, expected);
    QCOMPARE(Fake().CallCount("token_connect"), 4);
    QCOMPARE(Fake().LastCall("token_connect").status, expected.last());
}

void TestFakeTarnwick::pinTries_data() {
    QTest::addColumn<int>("maxTries");
    QTest::addColumn<QByteArrayList>("attempts");
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QList<int>>("tries");
    QTest::addColumn<int>("locked");

    QTest::newRow("right PIN restores the tries")
        << 10 << QByteArrayList{"bad", "bad", "1234"} << QList<int>{TW_PIN_INCORRECT, TW_PIN_INCORRECT, 0}
        << QList<int>{9, 8, 10} << 0;
    // The third attempt is the right PIN, but the count already went 2, 1, 0, so it is refused as
    // locked and restores nothing.
    QTest::newRow("last try blocks the PIN")
        << 2 << QByteArrayList{"bad", "bad", "1234"}
        << QList<int>{TW_PIN_INCORRECT, TW_PIN_INCORRECT, TW_PIN_LOCKED} << QList<int>{1, 0, 0} << 1;
}

void TestFakeTarnwick::pinTries() {
    QFETCH(int, maxTries);
    QFETCH(QByteArrayList, attempts);
    QFETCH(QList<int>, statuses);
    QFETCH(QList<int>, tries);
    QFETCH(int, locked);

    FakeKey& key = Fake().AddKey();
    // The key starts with its full number of tries. No PIN is set here, so the rows depend on 1234
    // being the one a new key accepts.
    key.userPinState = FakePinState{maxTries, maxTries, 0, 0, 0, 0};
    QList<int> actualStatuses;
    QList<int> actualTries;
    for (const QByteArray& pin : attempts) {
        // No row expects -1, so a login that fails to report the remaining tries shows up in the
        // comparison.
        int32_t left = -1;
        actualStatuses.append(token_login(0, pin.constData(), &left));
        actualTries.append(left);
    }
    QCOMPARE(actualStatuses, statuses);
    QCOMPARE(actualTries, tries);

    int32_t state[6] = {};
    QCOMPARE(
        token_get_pin_state(0, TW_PIN_USER, &state[0], &state[1], &state[2], &state[3], &state[4], &state[5]),
        0);
    // The separate state query must agree with what the last login reported, both in tries left
    // and in the locked flag.
    QCOMPARE(state[0], tries.last());
    QCOMPARE(state[4], locked);
}

QTEST_GUILESS_MAIN(TestFakeTarnwick)
#include "tst_fake_tarnwick.moc"
