/*
 * Drives the page that changes a key's user PIN, with a scripted fake standing in for the token
 * library, and checks what the user sees against what reaches the key. The cases fill the three
 * PIN fields, run the change action and compare messages, recorded library calls, field contents
 * and the login state kept by the main form. Together they pin an order of checks: blocked key,
 * matching new PINs, length in bytes, old PIN, then the change itself. The fake is global state
 * shared with the form, so it is reset and given its key before a form is built.
 */
#include "ChangePinPage.h"
#include "GuiTestSupport.h"
#include "LoginPage.h"
#include "tarnwick.h"

#include <QPushButton>

using namespace usbkey;

// Qt Test runs init() and cleanup() around every data row, not once per test function, so a row
// may leave the fake key locked, changed or logged out without affecting the next one.
class TestChangePinPage : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Fake().Reset();
        ResetLanguageTable();
        FakeKey key;
        key.userPin = "123456";
        // These bounds are what the length checks measure against and what the bounds message
        // quotes as 6--16. Changing them means changing the rows that sit on the edges: 5, 6, 16,
        // 17 and 18 bytes.
        key.minPinLen = 6;
        key.maxPinLen = 16;
        Fake().AddKey(key);
        m_form = ShowMainForm();
        // The path {0, 0, 0} leads to the PIN change page; {0, 0, 2} leads to the certificates
        // node, which shows the login page until the key is logged in.
        Select(*m_form, {0, 0, 0});
    }
    void cleanup() { m_form.reset(); }

    void enablingNeedsFourCharactersInEachField_data();
    void enablingNeedsFourCharactersInEachField();
    void outcomes_data();
    void outcomes();
    void successEmptiesTheFields();
    void failedOldPinCheck_data();
    void failedOldPinCheck();
    void everyCallFailing_data();
    void everyCallFailing();

private:
    // Sets the fields without running the action updates, so a test that reads an enabled state or
    // clicks the button must call RunActionUpdates() afterwards.
    void Type(const QString& oldPin, const QString& newPin, const QString& confirmation) {
        Find<QLineEdit>(*m_form, "edtOldUPin")->setText(oldPin);
        Find<QLineEdit>(*m_form, "edtNewUPin1")->setText(newPin);
        Find<QLineEdit>(*m_form, "edtNewUPin2")->setText(confirmation);
    }
    std::unique_ptr<TMainForm> m_form;
};

void TestChangePinPage::enablingNeedsFourCharactersInEachField_data() {
    QTest::addColumn<QString>("oldPin");
    QTest::addColumn<QString>("newPin");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("all four") << QStringLiteral("1234") << QStringLiteral("abcd") << QStringLiteral("abcd")
                              << true;
    // This row and the next two shorten one field at a time to three characters, so a rule that
    // overlooked any single field would fail exactly one of them.
    QTest::newRow("old at three") << QStringLiteral("123") << QStringLiteral("abcd") << QStringLiteral("abcd")
                                  << false;
    QTest::newRow("new at three") << QStringLiteral("1234") << QStringLiteral("abc") << QStringLiteral("abcd")
                                  << false;
    QTest::newRow("confirmation at three")
        << QStringLiteral("1234") << QStringLiteral("abcd") << QStringLiteral("abc") << false;
    // Enabling looks at the count of four alone: abcd and wxyz differ and are shorter than the
    // key's minimum of 6, yet the action is enabled. Both faults are reported only when the change
    // is run.
    QTest::newRow("four, below the key's bounds")
        << QStringLiteral("1234") << QStringLiteral("abcd") << QStringLiteral("wxyz") << true;
}

void TestChangePinPage::enablingNeedsFourCharactersInEachField() {
    QFETCH(QString, oldPin);
    QFETCH(QString, newPin);
    QFETCH(QString, confirmation);
    QFETCH(bool, enabled);
    Type(oldPin, newPin, confirmation);
    m_form->RunActionUpdates();
    QCOMPARE(m_form->changePinPage()->AcSetUserPIN->isEnabled(), enabled);
    QCOMPARE(Find<QPushButton>(*m_form, "btnOK")->isEnabled(), enabled);
}

void TestChangePinPage::outcomes_data() {
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("oldPin");
    QTest::addColumn<QString>("newPin");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<int>("remainingTries");
    QTest::addColumn<int>("changeStatus"); // scripted answer of token_change_upin, -1 none
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("changeCalls");

    const QString bounds = QStringLiteral("用户PIN码不符合长度要求！(6--16)");
    // The new PIN and its confirmation also differ here, so getting the locked message shows that
    // the lock is checked before the comparison.
    QTest::newRow("locked, before anything else") << true << "123456"
                                                  << "abcdef"
                                                  << "different" << 10 << -1 << "USBKey已锁死" << 0;
    // Only the case of the last letter differs, so the comparison has to be case-sensitive.
    QTest::newRow("new and confirmation differ") << false << "123456"
                                                 << "abcdef"
                                                 << "abcdeF" << 10 << -1 << "新口令和确认口令必须相同！" << 0;
    QTest::newRow("5 bytes is too short") << false << "123456"
                                          << "abcde"
                                          << "abcde" << 10 << -1 << bounds << 0;
    // Length is counted in UTF-8 bytes: five Chinese characters at 3 bytes each plus two ASCII
    // letters give 15 + 2 = 17, one over the maximum, although the text has only 7 characters.
    QTest::newRow("17 bytes is too long") << false << "123456"
                                          << "口令口令口ab"
                                          << "口令口令口ab" << 10 << -1 << bounds << 0;
    QTest::newRow("2 Chinese characters are 6 bytes") << false << "123456"
                                                      << "口令"
                                                      << "口令" << 10 << -1 << "修改成功" << 1;
    // Six characters would fit a limit counted in characters; 6 x 3 = 18 bytes exceeds 16.
    QTest::newRow("6 Chinese characters are 18 bytes") << false << "123456"
                                                       << "口令口令口令"
                                                       << "口令口令口令" << 10 << -1 << bounds << 0;
    QTest::newRow("6 bytes passes") << false << "123456"
                                    << "abcdef"
                                    << "abcdef" << 10 << -1 << "修改成功" << 1;
    QTest::newRow("16 bytes passes") << false << "123456" << QString(16, u'b') << QString(16, u'b') << 10
                                     << -1 << "修改成功" << 1;
    // The wrong old PIN uses up a try before the count is shown, so 3 on the key becomes 2 in the
    // message. The change call is not made.
    QTest::newRow("old PIN wrong, tries left")
        << false << "999999"
        << "abcdef"
        << "abcdef" << 3 << -1 << "原口令不正确,您还有2次重试机会" << 0;
    // The last try goes from 1 to 0, and the page then reports a locked key instead of offering 0
    // more tries.
    QTest::newRow("old PIN wrong, no tries left") << false << "999999"
                                                  << "abcdef"
                                                  << "abcdef" << 1 << -1 << "USBKey已锁死" << 0;
    QTest::newRow("library refuses, token not present")
        << false << "123456"
        << "abcdef"
        << "abcdef" << 10 << int(Status::TokenNotPresent) << "修改失败 ErrorCode :String=  = 0x000000E0" << 1;
    // The code is printed as 32 unsigned bits, so -2 reads 0xFFFFFFFE. The row cannot use -1,
    // which this table reserves for no script.
    QTest::newRow("library refuses, negative code")
        << false << "123456"
        << "abcdef"
        << "abcdef" << 10 << -2 << "修改失败 ErrorCode :String=  = 0xFFFFFFFE" << 1;
}

void TestChangePinPage::outcomes() {
    QFETCH(bool, locked);
    QFETCH(QString, oldPin);
    QFETCH(QString, newPin);
    QFETCH(QString, confirmation);
    QFETCH(int, remainingTries);
    QFETCH(int, changeStatus);
    QFETCH(QString, message);
    QFETCH(int, changeCalls);
    FakeKey& key = Fake().Key(0);
    // Set after init() has already shown the page with an unlocked key, so the locked row passes
    // only if the page picks up the PIN state when the change is run.
    key.userPinState.locked = locked ? 1 : 0;
    key.userPinState.remainingTries = remainingTries;
    if (changeStatus != -1) {
        Fake().Script("token_change_upin", changeStatus);
    }
    RecordingMessages messages;
    Type(oldPin, newPin, confirmation);
    // Runs the handler directly, bypassing the button, so a new PIN of two characters reaches the
    // length check whatever the enabling rule says about it.
    m_form->changePinPage()->AcSetUserPINExecute();
    // Comparing the whole list demands exactly one message. A mismatch leaves the test function
    // here, which keeps shown[0] below within range.
    QCOMPARE(messages.Texts(), QStringList{message});
    QVERIFY(IsNotice(messages.shown[0], *m_form));
    QCOMPARE(Fake().CallCount("token_change_upin"), changeCalls);
    if (changeCalls == 1) {
        QCOMPARE(Fake().LastCall("token_change_upin").Bytes("oldPin"), oldPin.toUtf8());
        QCOMPARE(Fake().LastCall("token_change_upin").Bytes("newPin"), newPin.toUtf8());
    }
    if (message != QStringLiteral("修改成功")) {
        QCOMPARE(Find<QLineEdit>(*m_form, "edtOldUPin")->text(), oldPin);
        QCOMPARE(Find<QLineEdit>(*m_form, "edtNewUPin2")->text(), confirmation);
    }
    // No row logs in beforehand, so the state stays at 1 even after a successful change: changing
    // the PIN does not count as logging in.
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1);
}

void TestChangePinPage::successEmptiesTheFields() {
    RecordingMessages messages;
    Type(QStringLiteral("123456"), QStringLiteral("654321"), QStringLiteral("654321"));
    // The button must be enabled before the click, because Qt does not deliver mouse clicks to a
    // disabled widget.
    m_form->RunActionUpdates();
    QTest::mouseClick(Find<QPushButton>(*m_form, "btnOK"), Qt::LeftButton);
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("修改成功")});
    for (const char* name : {"edtOldUPin", "edtNewUPin1", "edtNewUPin2"}) {
        QCOMPARE(Find<QLineEdit>(*m_form, name)->text(), QString());
    }
    m_form->RunActionUpdates();
    QVERIFY(!m_form->changePinPage()->AcSetUserPIN->isEnabled());
    QCOMPARE(Fake().Key(0).userPin, QByteArray("654321"));
}

void TestChangePinPage::failedOldPinCheck_data() {
    QTest::addColumn<QString>("oldPin");
    QTest::addColumn<int>("loginStatus"); // scripted answer of token_login, -1 none
    QTest::addColumn<QString>("message");
    // The 9 is what remains of the fake key's own starting count after one wrong PIN, as this test
    // sets no count itself.
    QTest::newRow("wrong old PIN") << "999999" << -1 << "原口令不正确,您还有9次重试机会";
    // Failures that are no verdict on the PIN keep their code and never read as "locked".
    QTest::newRow("key pulled out") << "123456" << int(Status::DeviceRemoved)
                                    << "修改失败 ErrorCode :String=  = 0x00000032";
    QTest::newRow("blank key") << "123456" << int(Status::TokenNotRecognized)
                               << "修改失败 ErrorCode :String=  = 0x000000E1";
    QTest::newRow("try not counted") << "123456" << TW_PIN_NOT_COUNTED
                                     << "修改失败 ErrorCode :String=  = 0x0A000050";
}

// A PIN check logs the key out first, so a failed one leaves it logged out: the window
// must not go on showing its certificates.
void TestChangePinPage::failedOldPinCheck() {
    QFETCH(QString, oldPin);
    QFETCH(int, loginStatus);
    QFETCH(QString, message);
    // Marks the key as logged in directly in the form's record, so that the drop to 1 checked at
    // the end is a visible change.
    m_form->Keys().KeyLoginState[0] = 2;
    if (loginStatus != -1) {
        Fake().Script("token_login", loginStatus);
    }
    RecordingMessages messages;
    Type(oldPin, QStringLiteral("abcdef"), QStringLiteral("abcdef"));
    m_form->changePinPage()->AcSetUserPINExecute();
    QCOMPARE(messages.Texts(), QStringList{message});
    QCOMPARE(Fake().CallCount("token_change_upin"), 0);
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1);
}

// Each entry point of the PIN change failing with a representative status while the key
// is logged in: the message, the fields, the key's PIN and its login state afterwards.
void TestChangePinPage::everyCallFailing_data() {
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<int>("loginState");
    // The key's node re-read while the key did not answer: the change keeps the bounds of
    // the last good read.
    QTest::newRow("key information, before") << QByteArray("token_get_info") << int(Status::DeviceRemoved)
                                             << QStringLiteral("修改成功") << true << 2;
    // An unreadable PIN state reads as not blocked; the key checks the old PIN itself.
    QTest::newRow("PIN state") << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved)
                               << QStringLiteral("修改成功") << true << 2;
    // The status is read differently by entry point. Incorrect or locked from token_login becomes
    // the locked message here, while the same two statuses from token_change_upin are reported as
    // a failed change with their code.
    QTest::newRow("old PIN check, wrong, no try left")
        << QByteArray("token_login") << int(TW_PIN_INCORRECT) << QStringLiteral("USBKey已锁死") << false << 1;
    QTest::newRow("old PIN check, blocked")
        << QByteArray("token_login") << int(TW_PIN_LOCKED) << QStringLiteral("USBKey已锁死") << false << 1;
    QTest::newRow("old PIN check, generic failure")
        << QByteArray("token_login") << 1 << QStringLiteral("修改失败 ErrorCode :String=  = 0x00000001")
        << false << 1;
    // The change checks the old PIN again, logging the key out first: after any refusal the
    // key's certificates need the PIN again.
    QTest::newRow("change, key pulled out")
        << QByteArray("token_change_upin") << int(Status::DeviceRemoved)
        << QStringLiteral("修改失败 ErrorCode :String=  = 0x00000032") << false << 1;
    QTest::newRow("change, old PIN refused")
        << QByteArray("token_change_upin") << int(TW_PIN_INCORRECT)
        << QStringLiteral("修改失败 ErrorCode :String=  = 0x000000A0") << false << 1;
    QTest::newRow("change, blocked") << QByteArray("token_change_upin") << int(TW_PIN_LOCKED)
                                     << QStringLiteral("修改失败 ErrorCode :String=  = 0x000000A4") << false
                                     << 1;
    QTest::newRow("change, try not counted")
        << QByteArray("token_change_upin") << int(TW_PIN_NOT_COUNTED)
        << QStringLiteral("修改失败 ErrorCode :String=  = 0x0A000050") << false << 1;
    QTest::newRow("change, generic failure")
        << QByteArray("token_change_upin") << 1 << QStringLiteral("修改失败 ErrorCode :String=  = 0x00000001")
        << false << 1;
}

void TestChangePinPage::everyCallFailing() {
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, changed);
    QFETCH(int, loginState);
    Select(*m_form, {0, 0, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("123456"));
    m_form->loginPage()->AcLoginExecute();
    // Confirms the starting point; without a real login, the rows expecting state 1 would pass
    // without showing that anything was logged out.
    QCOMPARE(m_form->Keys().KeyLoginState[0], 2);
    // Recording starts before the failing re-read below, so the single expected message also
    // requires that re-read to stay silent.
    RecordingMessages messages;
    const bool before = entryPoint == "token_get_info";
    if (before) {
        Fake().Script(entryPoint.constData(), status);
        // Selecting the key's node reads its information again, this time against the scripted
        // failure. The minimum of 6 must survive, and the script is cleared so that the change
        // itself meets a working key.
        Select(*m_form, {0, 0});
        QCOMPARE(m_form->Keys().KeyInfos[0].MinPinLen, 6);
        Fake().ClearScripts();
    }
    Select(*m_form, {0, 0, 0});
    Type(QStringLiteral("123456"), QStringLiteral("abcdef"), QStringLiteral("abcdef"));
    // The other failures are scripted only after the page is selected and filled, so they strike
    // the change and not the navigation leading to it.
    if (!before) {
        Fake().Script(entryPoint.constData(), status);
    }
    m_form->changePinPage()->AcSetUserPINExecute();
    // Cleared before the certificates node is selected at the end, so the page shown there depends
    // on the login state and not on a leftover failure.
    Fake().ClearScripts();
    QCOMPARE(messages.Texts(), QStringList{message});
    QVERIFY(IsNotice(messages.shown[0], *m_form));
    // Read from the fake itself, so a success message without a stored PIN, or a failure that
    // still altered it, is caught.
    QCOMPARE(Fake().Key(0).userPin, changed ? QByteArray("abcdef") : QByteArray("123456"));
    QCOMPARE(Find<QLineEdit>(*m_form, "edtOldUPin")->text(), changed ? QString() : QStringLiteral("123456"));
    QCOMPARE(Find<QLineEdit>(*m_form, "edtNewUPin2")->text(), changed ? QString() : QStringLiteral("abcdef"));
    QCOMPARE(m_form->Keys().KeyLoginState[0], loginState);
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageChangePin);
    // The certificates node follows the login state.
    Select(*m_form, {0, 0, 2});
    QCOMPARE(m_form->CurrentPage(), loginState == 2 ? TMainForm::PageCert : TMainForm::PageLogin);
}

QTEST_MAIN(TestChangePinPage)
#include "tst_change_pin_page.moc"
