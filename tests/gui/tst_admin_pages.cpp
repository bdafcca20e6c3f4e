/*
 * Checks the page that changes the SO PIN and the page that sets a new user PIN with it, side by
 * side, against a fake key. Show() opens a page and hands back its fields, Type() fills them, and
 * the test triggers the page's action and looks at the message, the calls made and the key. Both
 * actions go the same way: compare the new PIN with its confirmation, look at the SO PIN's lock,
 * log in as SO, then run the operation. A step that refuses ends the path with a single message.
 */
#include "GuiTestSupport.h"
#include "LoginPage.h"
#include "SetSoPinPage.h"
#include "UnlockPage.h"
#include "ui_SetSoPinPage.h"
#include "ui_UnlockPage.h"

#include <QApplication>
#include <QPushButton>
#include <QStackedWidget>

using namespace usbkey;

namespace {
// The two pages work alike: the SO PIN, a new PIN and its confirmation.
enum AdminPage { ChangeSoPinPage, UnlockUserPinPage };
} // namespace
// Lets the enum be a column type for addColumn and QFETCH. The macro specialises a Qt template, so
// it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(AdminPage)

class TestAdminPages : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // The key is added before the window is made, which is how it comes to be in the tree that
        // Show() walks. Its PINs are the ones the tests type or compare with later.
        Fake().Reset();
        ResetLanguageTable();
        FakeKey key;
        key.soPin = "87654321";
        key.userPin = "12345678";
        key.minPinLen = 8; // the pages leave the key's own bounds to the key
        Fake().AddKey(key);
        m_form = ShowMainForm();
    }
    // The window goes first, so the next init() does not reset the fake under a live window.
    void cleanup() { m_form.reset(); }

    void pageShape();
    void enabling_data();
    void enabling();
    void outcomes_data();
    void outcomes();
    void everyCallFailing_data();
    void everyCallFailing();
    void unlockedKeyLeadsToTheLoginPage();

private:
    struct Fields {
        QLineEdit* soPin;
        QLineEdit* newPin;
        QLineEdit* confirmation;
        QAction* action;
    };
    // The two pages are siblings in the tree, children 1 and 2 of the same node below the key.
    // Selecting the node is what brings the page up, as pageShape() confirms. The three fields
    // come back in one order, whatever the controls are called.
    Fields Show(AdminPage page) {
        if (page == ChangeSoPinPage) {
            Select(*m_form, {0, 0, 3, 1});
            Ui::SetSoPinPage* ui = m_form->setSoPinPage()->ui();
            return {ui->edtSPIN, ui->edtNewSPIN1, ui->edtNewSPIN2, m_form->setSoPinPage()->AcSetSOPIN};
        }
        Select(*m_form, {0, 0, 3, 2});
        Ui::UnlockPage* ui = m_form->unlockPage()->ui();
        return {ui->edtSPINForUnLock, ui->edtUPINForUnlock1, ui->edtUPINForUnlock2,
                m_form->unlockPage()->AcUnlock};
    }
    // The page shown with the three PINs typed.
    Fields Type(AdminPage page, const QString& soPin, const QString& newPin, const QString& confirmation) {
        const Fields f = Show(page);
        f.soPin->setText(soPin);
        f.newPin->setText(newPin);
        f.confirmation->setText(confirmation);
        return f;
    }
    std::unique_ptr<TMainForm> m_form;
};

void TestAdminPages::pageShape() {
    Select(*m_form, {0, 0, 3, 1});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageSetSoPin);
    Ui::SetSoPinPage* so = m_form->setSoPinPage()->ui();
    QCOMPARE(so->LAdmin_Old_SOPIN->text(), QStringLiteral("原SO PIN:"));
    QCOMPARE(so->LAdmin_New_SOPIN1->text(), QStringLiteral("新SO PIN:"));
    QCOMPARE(so->LAdmin_new_SOPIN2->text(), QStringLiteral("确认SO PIN:"));
    QCOMPARE(so->Button10->text(), QStringLiteral("修改SO PIN"));
    Select(*m_form, {0, 0, 3, 2});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageUnlock);
    Ui::UnlockPage* unlock = m_form->unlockPage()->ui();
    QCOMPARE(unlock->LAdmin_SOPIN->text(), QStringLiteral("SO PIN:"));
    QCOMPARE(unlock->LAdmin_New_UPIN1->text(), QStringLiteral("新用户密码:"));
    QCOMPARE(unlock->LAdmin_New_UPIN2->text(), QStringLiteral("确认用户密码:"));
    QCOMPARE(unlock->Button11->text(), QStringLiteral("解锁"));
    // Goes through the window's line edits and keeps those inside one of the two group boxes, so a
    // PIN field added to either box is checked without being named here.
    for (QLineEdit* edit : m_form->findChildren<QLineEdit*>()) {
        if (edit->parentWidget() != nullptr &&
            (so->groupBox->isAncestorOf(edit) || unlock->groupBox->isAncestorOf(edit))) {
            QCOMPARE(edit->maxLength(), 16);
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
        }
    }
}

void TestAdminPages::enabling_data() {
    QTest::addColumn<AdminPage>("page");
    QTest::addColumn<QString>("soPin");
    QTest::addColumn<QString>("newPin");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("enabled");
    const QString four = QStringLiteral("1234");
    const QString three = QStringLiteral("123");
    // The change page looks at the confirmation, the unlock page at the first new PIN.
    QTest::newRow("change: all four") << ChangeSoPinPage << four << four << four << true;
    // Enabled is not the same as accepted: here the confirmation has four characters, so the
    // action can run, and the comparison of the two new PINs then refuses it, as in the outcomes
    // row with an empty new PIN.
    QTest::newRow("change: new PIN empty") << ChangeSoPinPage << four << QString() << four << true;
    QTest::newRow("change: SO PIN of 3") << ChangeSoPinPage << three << four << four << false;
    QTest::newRow("change: confirmation of 3") << ChangeSoPinPage << four << four << three << false;
    QTest::newRow("unlock: all four") << UnlockUserPinPage << four << four << four << true;
    QTest::newRow("unlock: confirmation empty") << UnlockUserPinPage << four << four << QString() << true;
    QTest::newRow("unlock: SO PIN of 3") << UnlockUserPinPage << three << four << four << false;
    QTest::newRow("unlock: new PIN of 3") << UnlockUserPinPage << four << three << four << false;
}

void TestAdminPages::enabling() {
    QFETCH(AdminPage, page);
    QFETCH(QString, soPin);
    QFETCH(QString, newPin);
    QFETCH(QString, confirmation);
    QFETCH(bool, enabled);
    const Fields f = Show(page);
    f.soPin->setText(soPin);
    f.newPin->setText(newPin);
    f.confirmation->setText(confirmation);
    m_form->RunActionUpdates();
    QCOMPARE(f.action->isEnabled(), enabled);
}

void TestAdminPages::outcomes_data() {
    QTest::addColumn<AdminPage>("page");
    QTest::addColumn<bool>("soLocked");
    // Tries left before the login. From 4, a wrong PIN leaves 3 and the change page names that
    // number; from 1 it leaves none and the page says the key is locked. The unlock page gives the
    // same plain message for both.
    QTest::addColumn<int>("soTriesLeft");
    QTest::addColumn<QString>("soPin");
    QTest::addColumn<QString>("newPin");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<int>("loginStatus");  // scripted answer of token_login_so; -1 none
    QTest::addColumn<int>("changeStatus"); // scripted answer of the page's operation; -1 none
    QTest::addColumn<QString>("message");
    // The two counts show how far the action came: 0 and 0 when it stopped before the login, 1 and
    // 0 when the login failed, 1 and 1 when the operation was reached.
    QTest::addColumn<int>("loginCalls");
    QTest::addColumn<int>("changeCalls");

    const QString so = QStringLiteral("87654321");
    const QString pin = QStringLiteral("24682468");
    const QString done = QStringLiteral("操作成功");
    const QString failed = QStringLiteral("操作失败");
    const QString equal = QStringLiteral("新口令和确认口令必须相同！");
    const QString dead = QStringLiteral("USBKey已锁死");
    const QString otherFailure = QStringLiteral("操作失败 ErrorCode :String=  = 0x00000030");
    // Ten rows for each page, 20 in all. The row with differing PINs is also locked, which pins
    // down the order: the comparison speaks first.
    for (const AdminPage page : {ChangeSoPinPage, UnlockUserPinPage}) {
        const bool change = page == ChangeSoPinPage;
        const QString prefix = change ? QStringLiteral("change: ") : QStringLiteral("unlock: ");
        // Returns an address because a lambda with a deduced type would drop the reference and try
        // to copy the QTestData. newRow() copies the name, so the temporary text may go.
        const auto row = [&](const char* name) {
            return &QTest::newRow(qPrintable(prefix + QLatin1String(name)));
        };
        *row("success") << page << false << 10 << so << pin << pin << -1 << -1 << done << 1 << 1;
        *row("a new PIN of 4 is the key's to judge") << page << false << 10 << so << QStringLiteral("1357")
                                                     << QStringLiteral("1357") << -1 << -1 << done << 1 << 1;
        *row("differing PINs, before the lock")
            << page << true << 0 << so << pin << QStringLiteral("24682469") << -1 << -1 << equal << 0 << 0;
        *row("empty new PIN against the confirmation")
            << page << false << 10 << so << QString() << pin << -1 << -1 << equal << 0 << 0;
        *row("SO PIN locked") << page << true << 0 << so << pin << pin << -1 << -1 << dead << 0 << 0;
        *row("wrong SO PIN, 3 tries left")
            << page << false << 4 << QStringLiteral("00000000") << pin << pin << -1 << -1
            << (change ? QStringLiteral("原口令不正确,您还有3次重试机会")
                       : QStringLiteral("原SO PIN码不正确"))
            << 1 << 0;
        *row("wrong SO PIN, last try")
            << page << false << 1 << QStringLiteral("00000000") << pin << pin << -1 << -1
            << (change ? dead : QStringLiteral("原SO PIN码不正确")) << 1 << 0;
        *row("SO login fails without a PIN verdict")
            << page << false << 10 << so << pin << pin << int(Status::DeviceError) << -1 << otherFailure << 1
            << 0;
        *row("SO login answers a blocked PIN")
            << page << false << 10 << so << pin << pin << int(Status::PinLocked) << -1
            << (change ? dead : QStringLiteral("原SO PIN码不正确")) << 1 << 0;
        *row("the key refuses the operation")
            << page << false << 10 << so << pin << pin << -1 << int(Status::PinLenRange) << failed << 1 << 1;
    }
}

void TestAdminPages::outcomes() {
    QFETCH(AdminPage, page);
    QFETCH(bool, soLocked);
    QFETCH(int, soTriesLeft);
    QFETCH(QString, soPin);
    QFETCH(QString, newPin);
    QFETCH(QString, confirmation);
    QFETCH(int, loginStatus);
    QFETCH(int, changeStatus);
    QFETCH(QString, message);
    QFETCH(int, loginCalls);
    QFETCH(int, changeCalls);
    const char* operation = page == ChangeSoPinPage ? "token_change_sopin" : "token_set_upin";
    FakeKey& key = Fake().Key(0);
    key.soPinState.locked = soLocked ? 1 : 0;
    key.soPinState.remainingTries = soTriesLeft;
    key.userPinState.locked = 1; // the user PIN blocked, as it is when an unlock is needed
    key.userPinState.remainingTries = 0;
    // -1 leaves the fake to answer by itself, judging the PIN typed by the one on the key.
    if (loginStatus != -1) {
        Fake().Script("token_login_so", loginStatus);
    }
    if (changeStatus != -1) {
        Fake().Script(operation, changeStatus);
    }
    // Set by hand to the value a user login gives, so that the fall to 1 after an SO login can be
    // seen at the end.
    m_form->Keys().KeyLoginState[0] = 2;
    const Fields f = Type(page, soPin, newPin, confirmation);
    RecordingMessages shown;
    f.action->trigger();

    QCOMPARE(shown.Texts(), QStringList{message});
    QVERIFY(IsNotice(shown.shown[0], *m_form));
    QCOMPARE(Fake().CallCount("token_login_so"), loginCalls);
    QCOMPARE(Fake().CallCount(operation), changeCalls);
    if (loginCalls == 1) {
        QCOMPARE(Fake().LastCall("token_login_so").Bytes("soPin"), soPin.toUtf8());
        QCOMPARE(Fake().LastCall("token_get_pin_state").Int("pinType"), 0);
    }
    if (changeCalls == 1) {
        const FakeCall call = Fake().LastCall(operation);
        // Both operations get the SO PIN again, besides the login before them; only the argument
        // names differ.
        QCOMPARE(call.Bytes(page == ChangeSoPinPage ? "oldSoPin" : "soPin"), soPin.toUtf8());
        QCOMPARE(call.Bytes(page == ChangeSoPinPage ? "newSoPin" : "newUserPin"), newPin.toUtf8());
    }
    const bool success = message == QStringLiteral("操作成功");
    if (success) {
        // The fake takes the new PIN over, so the key itself shows that the right one of its two
        // PINs changed.
        QCOMPARE(page == ChangeSoPinPage ? Fake().Key(0).soPin : Fake().Key(0).userPin, newPin.toUtf8());
        if (page == UnlockUserPinPage) {
            QCOMPARE(Fake().Key(0).userPinState.locked, 0);
        }
    }
    // Any SO login, right or wrong, ends the user's login on the key.
    QCOMPARE(m_form->Keys().KeyLoginState[0], loginCalls == 1 ? 1 : 2);
    // The fields keep what was typed, whatever the outcome.
    QCOMPARE(f.soPin->text(), soPin);
    QCOMPARE(f.newPin->text(), newPin);
    QCOMPARE(f.confirmation->text(), confirmation);
}

// Each entry point the two actions call, failing with a status a key can answer there. The
// PIN state is only a hint; a failed SO login that is no verdict on the PIN says what
// failed; a refused operation changes no PIN. Any SO login ends the user's login.
void TestAdminPages::everyCallFailing_data() {
    QTest::addColumn<AdminPage>("page");
    QTest::addColumn<QByteArray>("entryPoint"); // "operation": the page's own
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("changed"); // the key has the new PIN

    const QString done = QStringLiteral("操作成功");
    const QString failed = QStringLiteral("操作失败");
    // The %1 takes the status as eight hex digits, as in 00000032 for a key pulled out. Only a
    // failed login shows the code; a refused operation gives the plain text.
    const QString code = QStringLiteral("操作失败 ErrorCode :String=  = 0x%1");
    for (const AdminPage page : {ChangeSoPinPage, UnlockUserPinPage}) {
        const QString prefix =
            page == ChangeSoPinPage ? QStringLiteral("change: ") : QStringLiteral("unlock: ");
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(prefix + QLatin1String(name)));
        };
        row("PIN state unreadable, the login decides")
            << page << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved) << done << true;
        row("SO login, key pulled out") << page << QByteArray("token_login_so") << int(Status::DeviceRemoved)
                                        << code.arg(QStringLiteral("00000032")) << false;
        row("SO login, the try could not be counted")
            << page << QByteArray("token_login_so") << int(Status::PinNotCounted)
            << code.arg(QStringLiteral("0A000050")) << false;
        row("SO login, blank key") << page << QByteArray("token_login_so") << int(Status::TokenNotRecognized)
                                   << code.arg(QStringLiteral("000000E1")) << false;
        row("operation, key pulled out")
            << page << QByteArray("operation") << int(Status::DeviceRemoved) << failed << false;
        row("operation, the try could not be counted")
            << page << QByteArray("operation") << int(Status::PinNotCounted) << failed << false;
        row("operation, generic failure") << page << QByteArray("operation") << 1 << failed << false;
    }
}

void TestAdminPages::everyCallFailing() {
    QFETCH(AdminPage, page);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, changed);
    const char* operation = page == ChangeSoPinPage ? "token_change_sopin" : "token_set_upin";
    const QString soPin = QStringLiteral("87654321");
    const QString newPin = QStringLiteral("24682468");
    FakeKey& key = Fake().Key(0);
    key.userPinState.locked = 1;
    key.userPinState.remainingTries = 0;
    m_form->Keys().KeyLoginState[0] = 2;
    const Fields f = Type(page, soPin, newPin, newPin);
    RecordingMessages shown;
    // Scripted after the page is shown and filled, so that only the action meets the failing call;
    // the scripts are taken away again before the key is looked at. The word operation stands for
    // whichever call the page makes.
    Fake().Script(entryPoint == "operation" ? operation : entryPoint.constData(), status);
    f.action->trigger();
    Fake().ClearScripts();

    QCOMPARE(shown.Texts(), QStringList{message});
    QVERIFY(IsNotice(shown.shown[0], *m_form));
    // True unless the login is the call made to fail; the operation is then tried once, even in
    // the rows where it is the one that fails.
    const bool loggedIn = entryPoint != "token_login_so";
    QCOMPARE(Fake().CallCount(operation), loggedIn ? 1 : 0);
    // Each page has its own PIN to watch: the SO PIN for the change page, the user PIN from init()
    // for the unlock page. In a failing row it must still be the old value.
    const QByteArray before = page == ChangeSoPinPage ? soPin.toUtf8() : QByteArray("12345678");
    const QByteArray onKey = page == ChangeSoPinPage ? Fake().Key(0).soPin : Fake().Key(0).userPin;
    QCOMPARE(onKey, changed ? newPin.toUtf8() : before);
    if (page == UnlockUserPinPage) {
        QCOMPARE(Fake().Key(0).userPinState.locked, changed ? 0 : 1);
    }
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1);
    QCOMPARE(m_form->CurrentPage(),
             page == ChangeSoPinPage ? TMainForm::PageSetSoPin : TMainForm::PageUnlock);
    // Even a status that says the key was pulled out does not take it from the list; the page
    // stays open as well.
    QCOMPARE(KeyListRoot(*m_form)->childCount(), 1);
    // No wait cursor may be left behind on any of the failing paths.
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

void TestAdminPages::unlockedKeyLeadsToTheLoginPage() {
    // Logged in, then unlocked with the SO PIN: the certificates node asks for the PIN again.
    Select(*m_form, {0, 0, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("12345678"));
    m_form->loginPage()->AcLogin->trigger();
    QCOMPARE(m_form->Keys().KeyLoginState[0], 2);
    // The unlock sets a new user PIN by way of an SO login, and that login takes the state from 2
    // back to 1, so the earlier user login no longer counts.
    Type(UnlockUserPinPage, QStringLiteral("87654321"), QStringLiteral("11223344"),
         QStringLiteral("11223344"));
    RecordingMessages shown;
    // Uses the button this time, not the action, so the binding between the two is covered too; a
    // disabled button would ignore the click.
    QTest::mouseClick(m_form->unlockPage()->ui()->Button11, Qt::LeftButton);
    QCOMPARE(shown.Texts(), QStringList{QStringLiteral("操作成功")});
    Select(*m_form, {0, 0, 2});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageLogin);
}

QTEST_MAIN(TestAdminPages)
#include "tst_admin_pages.moc"
