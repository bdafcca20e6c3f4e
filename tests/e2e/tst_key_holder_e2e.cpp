// The real main window on the real token library and SoftHSM2 keys: what a key holder
// does from the login page to renaming the key.
#include "CallRVZ8ProApis.h"
#include "E2eSupport.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "pages/ChangePinPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "pages/RenamePage.h"

#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

using namespace usbkey;
using test::KeyPosition;
using test::Messages;

namespace {

void Select(TMainForm& form, int key, int function) {
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(function));
}

} // namespace

class TestKeyHolder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The shipped English texts name the SoftHSM2 module.
        LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
    }
    void loginBlockUnblockChangeAndRename();
};

void TestKeyHolder::loginBlockUnblockChangeAndRename() {
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Demo Key 1"}), 0);

    Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    const int key = KeyPosition(form, QStringLiteral("Demo Key 1"));
    QVERIFY(key >= 0);
    QCOMPARE(form.Keys().KeyLoginState[key], 1);

    // Login: a wrong PIN counts down, the right one opens the certificate page.
    Select(form, key, 2);
    QCOMPARE(form.CurrentPage(), TMainForm::PageLogin);
    auto* pin = form.findChild<QLineEdit*>(QStringLiteral("edtUPIN"));
    pin->setText(QStringLiteral("00000000"));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Wrong PIN\rYou have 9 tries left"));
    pin->setText(QString::fromLatin1(test::kUserPin));
    form.loginPage()->AcLoginExecute();
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(form.Keys().KeyLoginState[key], 2);
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
    form.loginPage()->Aclogout->trigger();
    QCOMPARE(form.CurrentPage(), TMainForm::PageLogin);

    // Ten wrong PINs block it; then even the right one is refused without a try.
    pin->setText(QStringLiteral("00000000"));
    for (int i = 0; i < 9; ++i) {
        form.loginPage()->AcLoginExecute();
    }
    QCOMPARE(messages.TakeLast(), QStringLiteral("Wrong PIN\rYou have 1 tries left"));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("The USBKey is locked"));
    pin->setText(QString::fromLatin1(test::kUserPin));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("The USBKey is locked"));
    QCOMPARE(form.Keys().KeyLoginState[key], 1);

    // The administrator unblocks it with the SO PIN and a new user PIN.
    QCOMPARE(ResetUserPin(key, QString::fromLatin1(test::kSoPin), QStringLiteral("24682468")), 0);
    TPinState state;
    GetPinState(key, kPinTypeUser, state);
    QCOMPARE(state.Locked, 0);
    QCOMPARE(state.RemainingTries, state.MaxTries);

    // Change the PIN, then log in with the new one.
    Select(form, key, 0);
    form.findChild<QLineEdit*>(QStringLiteral("edtOldUPin"))->setText(QStringLiteral("24682468"));
    form.findChild<QLineEdit*>(QStringLiteral("edtNewUPin1"))->setText(QStringLiteral("13571357"));
    form.findChild<QLineEdit*>(QStringLiteral("edtNewUPin2"))->setText(QStringLiteral("13571357"));
    form.changePinPage()->AcSetUserPINExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Change succeeded"));
    Select(form, key, 2);
    pin->setText(QStringLiteral("24682468"));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Wrong PIN\rYou have 9 tries left"));
    pin->setText(QStringLiteral("13571357"));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(form.Keys().KeyLoginState[key], 2);

    // Rename: the tree shows the new name at once, and the key still reports it after a refresh.
    Select(form, key, 1);
    form.findChild<QLineEdit*>(QStringLiteral("edtKeyName"))->setText(QStringLiteral("  新的名字 Key  "));
    form.renamePage()->AcSetKeyNameExecute();
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(form.tv()->topLevelItem(0)->child(key)->text(0), QStringLiteral("新的名字 Key"));
    form.keyInfoPage()->AcFindKeyRefresh->trigger();
    const int renamed = KeyPosition(form, QStringLiteral("新的名字 Key"));
    QVERIFY(renamed >= 0);
    QCOMPARE(form.Keys().KeyLoginState[renamed], 1);
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(renamed));
    QCOMPARE(LabelText(form.Keys().KeyInfos[renamed]), QStringLiteral("新的名字 Key"));
}

QTEST_MAIN(TestKeyHolder)
#include "tst_key_holder_e2e.moc"
