/*
 * Runs the main form against a fake key library and checks logging in to and out of key 1: the
 * messages shown, the page that follows, the key table's login state and the library calls made.
 * Before each test, init builds two fake keys and a fresh form and selects the certificates node
 * of key 1, so every test starts logged out on the login page. Tests then fill the shared m_pin
 * field and either run the login handler directly or send clicks and key presses. In
 * KeyLoginState, 1 means logged out and 2 logged in.
 */
#include "CertPage.h"
#include "GuiTestSupport.h"
#include "LoginPage.h"
#include "tarnwick.h"
#include "ui_LoginPage.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

using namespace usbkey;

// Qt Test runs init before and cleanup after every data row, not just once per function, so tries
// used up or a login made in one row can't reach the next.
class TestLoginPage : public QObject {
    Q_OBJECT
private slots:
    // The order matters: the keys must exist before the form is shown, because the tree is built
    // from the keys found then, and the path {0, 1, 2} needs a second key to lead anywhere.
    void init() {
        Fake().Reset();
        ResetLanguageTable();
        Fake().AddKey(); // user PIN "1234", 10 tries
        Fake().AddKey();
        m_form = ShowMainForm();
        Select(*m_form, {0, 1, 2}); // the certificates node of key 1: the login page
        m_pin = Find<QLineEdit>(*m_form, "edtUPIN");
    }
    void cleanup() { m_form.reset(); }

    void counterAndEnablingFollowThePin_data();
    void counterAndEnablingFollowThePin();
    void emptyPinTakesTheFocus();
    void failures_data();
    void failures();
    void failureThatIsNoVerdict_data();
    void failureThatIsNoVerdict();
    void everyCallFailing_data();
    void everyCallFailing();
    void rightPinOpensTheCertificatePage();
    void enterLogsInEvenWithAShortPin();
    void escapeAndCancelEmptyThePin();
    void escapeWorksWithTheFocusInTheTree();
    void heldDownEnterTriesOnce();
    void logoutLeadsBackToLogin();
    void pinReachesTheKeyInTheCodePage();
    void pinFieldTurnsYellowWhileFocused();

private:
    std::unique_ptr<TMainForm> m_form;
    // Owned by the form, so it dangles once cleanup has run, until the next init looks it up
    // again.
    QLineEdit* m_pin = nullptr;
};

// The rows sit on the edges: 3 characters are one too few, 4 are just enough, and 16 fill the
// field to its maximum length.
void TestLoginPage::counterAndEnablingFollowThePin_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("3 characters") << QStringLiteral("123") << false;
    QTest::newRow("4 characters") << QStringLiteral("1234") << true;
    QTest::newRow("16 characters") << QStringLiteral("1234567890123456") << true;
}

void TestLoginPage::counterAndEnablingFollowThePin() {
    QFETCH(QString, pin);
    QFETCH(bool, enabled);
    QVERIFY(m_pin->echoMode() == QLineEdit::Password);
    // The style is asked with the widget itself as argument, so the answer is the character this
    // field really draws and not a general default.
    QCOMPARE(m_pin->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, m_pin), int(u'*'));
    QCOMPARE(m_pin->maxLength(), 16);
    m_pin->setText(pin);
    // Runs the update pass by hand, so the counter and the enabled states are current when they
    // are read below.
    m_form->RunActionUpdates();
    QCOMPARE(Find<QLabel>(*m_form, "Label10")->text(), QString::number(pin.size()));
    QCOMPARE(m_form->loginPage()->AcLogin->isEnabled(), enabled);
    QCOMPARE(Find<QPushButton>(*m_form, "btnlogon")->isEnabled(), enabled);
}

void TestLoginPage::emptyPinTakesTheFocus() {
    m_form->activateWindow();
    Find<QPushButton>(*m_form, "RzButton3")->setFocus();
    // Text is put in first so that clear() is a real change; clearing an empty line edit emits no
    // textChanged.
    m_pin->setText(QStringLiteral("12"));
    m_pin->clear();
    m_form->RunActionUpdates();
    // Polls, because focus depends on the window becoming active, which the window system may
    // report later.
    QTRY_VERIFY(m_pin->hasFocus());
}

// The tries are those before the attempt, so a wrong PIN at 3 must report 2 left. At 1 the attempt
// uses up the last one, and the blocked message replaces a count of 0. A PIN that is blocked
// already must not reach token_login at all.
void TestLoginPage::failures_data() {
    QTest::addColumn<int>("remainingTries"); // the key's tries before the attempt
    QTest::addColumn<int>("locked");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("loginCalls");
    QTest::newRow("blocked before the attempt")
        << 0 << 1 << QStringLiteral("1234") << QStringLiteral("USBKey已锁死") << 0;
    QTest::newRow("wrong PIN, two tries left")
        << 3 << 0 << QStringLiteral("9999") << QStringLiteral("口令不正确\r您还有2次机会") << 1;
    QTest::newRow("wrong PIN, last try used")
        << 1 << 0 << QStringLiteral("9999") << QStringLiteral("USBKey已锁死") << 1;
}

void TestLoginPage::failures() {
    QFETCH(int, remainingTries);
    QFETCH(int, locked);
    QFETCH(QString, pin);
    QFETCH(QString, message);
    QFETCH(int, loginCalls);
    // Changed after the form has read the keys. The blocked row makes no token_login call only if
    // the handler asks for the PIN state afresh at each attempt.
    Fake().Key(1).userPinState.remainingTries = remainingTries;
    Fake().Key(1).userPinState.locked = locked;
    RecordingMessages messages;
    m_pin->setText(pin);
    m_form->loginPage()->AcLoginExecute();
    // Comparing the whole list also proves that exactly one message came, so shown[0] below
    // exists.
    QCOMPARE(messages.Texts(), QStringList{message});
    QVERIFY(IsNotice(messages.shown[0], *m_form));
    QCOMPARE(Fake().CallCount("token_login"), loginCalls);
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageLogin);
    QCOMPARE(m_pin->text(), pin);
    QCOMPARE(m_form->Keys().KeyLoginState[1], 1);
}

// The tries stay at 0 in these rows, so a handler that looked at the count before the status would
// wrongly report a blocked PIN. The general message prints the status as eight hexadecimal digits,
// while a key in use has a text of its own.
void TestLoginPage::failureThatIsNoVerdict_data() {
    QTest::addColumn<int>("status"); // what token_login answers, its tries left untouched at 0
    QTest::addColumn<QString>("message");
    QTest::newRow("key pulled out") << int(Status::DeviceRemoved)
                                    << QStringLiteral("操作失败 ErrorCode :String=  = 0x00000032");
    QTest::newRow("blank key") << int(Status::TokenNotRecognized)
                               << QStringLiteral("操作失败 ErrorCode :String=  = 0x000000E1");
    QTest::newRow("try not counted") << int(TW_PIN_NOT_COUNTED)
                                     << QStringLiteral("操作失败 ErrorCode :String=  = 0x0A000050");
    QTest::newRow("key in use by another program")
        << int(TW_KEY_IN_USE) << QStringLiteral("该USBKey正被其他程序使用");
}

// Only a wrong or blocked PIN reads as one; an absent or blank key is no locked key.
void TestLoginPage::failureThatIsNoVerdict() {
    QFETCH(int, status);
    QFETCH(QString, message);
    // The scripted status replaces the fake's own PIN check, so even the right PIN fails and the
    // status alone decides the message.
    Fake().Script("token_login", status);
    RecordingMessages messages;
    m_pin->setText(QStringLiteral("1234"));
    m_form->loginPage()->AcLoginExecute();
    QCOMPARE(messages.Texts(), QStringList{message});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageLogin);
    QCOMPARE(m_form->Keys().KeyLoginState[1], 1);
}

// Each entry point of login and logout failing with a representative status, with the
// right PIN typed: the message (or none), the key's login state and the page afterwards.
enum Handler { Login, Logout };

void TestLoginPage::everyCallFailing_data() {
    QTest::addColumn<int>("handler");
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("loginState");
    QTest::addColumn<int>("page");
    // QTestData checks each value's type against its column, so page, handler and status
    // enumerators all go in as int.
    const int login = TMainForm::PageLogin;
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // An unreadable PIN state reads as not blocked; the key itself then decides.
    row("login, PIN state") << int(Login) << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved)
                            << QStringList() << 2 << int(TMainForm::PageCert);
    // Another program keeps the key: the try would wait as long again, so none is made.
    row("login, PIN state, key in use")
        << int(Login) << QByteArray("token_get_pin_state") << int(Status::KeyInUse)
        << QStringList{QStringLiteral("该USBKey正被其他程序使用")} << 1 << login;
    // A verdict that leaves no try: the PIN is blocked now.
    row("login, wrong PIN, no try left") << int(Login) << QByteArray("token_login") << int(TW_PIN_INCORRECT)
                                         << QStringList{QStringLiteral("USBKey已锁死")} << 1 << login;
    row("login, blocked during the attempt") << int(Login) << QByteArray("token_login") << int(TW_PIN_LOCKED)
                                             << QStringList{QStringLiteral("USBKey已锁死")} << 1 << login;
    row("login, generic failure") << int(Login) << QByteArray("token_login") << 1
                                  << QStringList{QStringLiteral("操作失败 ErrorCode :String=  = 0x00000001")}
                                  << 1 << login;
    row("login, library status") << int(Login) << QByteArray("token_login") << int(TW_NOT_SUPPORTED)
                                 << QStringList{QStringLiteral("操作失败 ErrorCode :String=  = 0x0A0000FF")}
                                 << 1 << login;
    // The key is gone: it counts as logged out all the same, silently.
    row("logout, key pulled out") << int(Logout) << QByteArray("token_logout") << int(Status::DeviceRemoved)
                                  << QStringList() << 1 << login;
}

void TestLoginPage::everyCallFailing() {
    QFETCH(int, handler);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    QFETCH(int, loginState);
    QFETCH(int, page);
    m_pin->setText(QStringLiteral("1234"));
    // Logout needs a key that is logged in; from state 1 the expected end state would hold without
    // any logout. This login comes before the recorder and the script, so it neither fails nor
    // adds messages.
    if (handler == Logout) {
        m_form->loginPage()->AcLoginExecute();
        QCOMPARE(m_form->Keys().KeyLoginState[1], 2);
    }
    RecordingMessages shown;
    Fake().Script(entryPoint.constData(), status);
    if (handler == Login) {
        m_form->loginPage()->AcLoginExecute();
    } else {
        m_form->loginPage()->Aclogout->trigger();
    }
    Fake().ClearScripts();
    QCOMPARE(shown.Texts(), messages);
    for (const MessageRequest& m : shown.shown) {
        QVERIFY(IsNotice(m, *m_form));
    }
    QCOMPARE(m_form->Keys().KeyLoginState[1], loginState);
    // A failure on key 1 must leave its neighbour's login state alone.
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1);
    QCOMPARE(int(m_form->CurrentPage()), page);
    QCOMPARE(m_pin->text(), QStringLiteral("1234"));
    QCOMPARE(m_form->Keys().CurKeyIndex, 1);
}

void TestLoginPage::rightPinOpensTheCertificatePage() {
    RecordingMessages messages;
    m_pin->setText(QStringLiteral("1234"));
    // Without this pass the button could still be disabled from the empty field, and a click on a
    // disabled button does nothing.
    m_form->RunActionUpdates();
    QTest::mouseClick(Find<QPushButton>(*m_form, "btnlogon"), Qt::LeftButton);
    QVERIFY(messages.shown.empty());
    QCOMPARE(m_form->Keys().KeyLoginState[1], 2);
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1);
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageCert);
    QCOMPARE(Fake().LastCall("token_login").Int("key"), 1);
    QCOMPARE(m_pin->text(), QStringLiteral("1234"));
    QVERIFY(!m_form->certPage()->AcOutput->isEnabled());

    // While logged in, the certificates node opens the certificate page directly.
    Select(*m_form, {0, 1, 0});
    // The detour over another node is needed because selecting the item that is already current
    // signals no change.
    Select(*m_form, {0, 1, 2});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageCert);
}

// Return in the field works although the login action is disabled below 4 characters. The short
// PIN goes to the key, which counts it as wrong: 10 tries become 9.
void TestLoginPage::enterLogsInEvenWithAShortPin() {
    RecordingMessages messages;
    m_pin->setText(QStringLiteral("123"));
    m_form->RunActionUpdates();
    QVERIFY(!m_form->loginPage()->AcLogin->isEnabled());
    QTest::keyClick(m_pin, Qt::Key_Return);
    QCOMPARE(Fake().LastCall("token_login").Bytes("userPin"), QByteArray("123"));
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("口令不正确\r您还有9次机会")});
}

void TestLoginPage::escapeAndCancelEmptyThePin() {
    m_form->activateWindow();
    // Key handling and focus depend on an active window, so the test waits for it before sending
    // Escape.
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    m_pin->setText(QStringLiteral("5678"));
    m_pin->setFocus();
    QTest::keyClick(m_pin, Qt::Key_Escape);
    QCOMPARE(m_pin->text(), QString());
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageLogin);

    m_pin->setText(QStringLiteral("5678"));
    QTest::mouseClick(Find<QPushButton>(*m_form, "RzButton3"), Qt::LeftButton);
    QCOMPARE(m_pin->text(), QString());
    // Neither way of emptying the field may cost a try.
    QCOMPARE(Fake().CallCount("token_login"), 0);
}

void TestLoginPage::escapeWorksWithTheFocusInTheTree() {
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    m_pin->setText(QStringLiteral("5678"));
    m_form->tv()->setFocus();
    QTRY_VERIFY(m_form->tv()->hasFocus());
    QTest::keyClick(m_form->tv(), Qt::Key_Escape);
    QCOMPARE(m_pin->text(), QString());

    // On another page Escape leaves the login page's PIN alone.
    m_pin->setText(QStringLiteral("5678"));
    Select(*m_form, {0, 1, 0});
    m_form->tv()->setFocus();
    QTest::keyClick(m_form->tv(), Qt::Key_Escape);
    QCOMPARE(m_pin->text(), QStringLiteral("5678"));
}

// A held key sends one press and then auto-repeats. If repeats counted, these three events would
// cost three tries and leave 7 instead of 9, and holding Enter on a wrong PIN could block the key.
void TestLoginPage::heldDownEnterTriesOnce() {
    RecordingMessages messages;
    m_pin->setText(QStringLiteral("9999"));
    QKeyEvent first(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    // The final argument marks the event as an auto-repeat, the only difference from the first
    // press.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
    QCoreApplication::sendEvent(m_pin, &first);
    QCoreApplication::sendEvent(m_pin, &repeat);
    QCoreApplication::sendEvent(m_pin, &repeat);
    QCOMPARE(Fake().CallCount("token_login"), 1);
    QCOMPARE(Fake().Key(1).userPinState.remainingTries, 9);
}

void TestLoginPage::logoutLeadsBackToLogin() {
    m_pin->setText(QStringLiteral("1234"));
    m_form->loginPage()->AcLoginExecute();
    QCOMPARE(m_form->Keys().KeyLoginState[1], 2);
    Fake().Script("token_logout", 0xB3); // a failing logout still counts as logged out
    QTest::mouseClick(Find<QPushButton>(*m_form, "btnLogout"), Qt::LeftButton);
    QCOMPARE(Fake().LastCall("token_logout").Int("key"), 1);
    QCOMPARE(m_form->Keys().KeyLoginState[1], 1);
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageLogin);
    // Leaving the node and coming back shows that the login state itself was reset, not just the
    // visible page.
    Select(*m_form, {0, 1, 0});
    Select(*m_form, {0, 1, 2});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageLogin);
}

void TestLoginPage::pinReachesTheKeyInTheCodePage() {
    RecordingMessages messages;
    m_pin->setText(QStringLiteral("密码1234"));
    m_form->loginPage()->AcLoginExecute();
    // The expected bytes are UTF-8: three for each of the two Chinese characters and one for each
    // digit, 10 in all.
    QCOMPARE(Fake().LastCall("token_login").Bytes("userPin"), QStringLiteral("密码1234").toUtf8());
}

void TestLoginPage::pinFieldTurnsYellowWhileFocused() {
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    // Focus is moved away first, since the field may hold it already and the colour read as normal
    // would then be yellow.
    Find<QPushButton>(*m_form, "RzButton3")->setFocus();
    QTRY_VERIFY(!m_pin->hasFocus());
    const QColor normal = m_pin->palette().color(QPalette::Base);
    m_pin->setFocus();
    QTRY_COMPARE(m_pin->palette().color(QPalette::Base), QColor(Qt::yellow));
    Find<QPushButton>(*m_form, "RzButton3")->setFocus();
    QTRY_COMPARE(m_pin->palette().color(QPalette::Base), normal);
}

QTEST_MAIN(TestLoginPage)
#include "tst_login_page.moc"
