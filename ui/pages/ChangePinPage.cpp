/*
 * Replaces the user PIN of the currently selected key. The action stays disabled until all three
 * fields hold enough text; once triggered, it compares the two entries of the new PIN, measures
 * their length against the key's own bounds, has PinCheck test the old PIN and only then asks the
 * key for the change. A step that fails ends the attempt and leaves the fields as typed.
 */
#include "ChangePinPage.h"

#include "Application.h"
#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "SecretBytes.h"
#include "UiText.h"
#include "ui_ChangePinPage.h"

#include <QAction>

namespace usbkey {

ChangePinPage::ChangePinPage(TMainForm& main)
    : TPage(main), AcSetUserPIN(MakeAction("AcSetUserPIN", "SetBase")),
      m_ui(std::make_unique<Ui::ChangePinPage>()) {
    m_ui->setupUi(this);
    TMainForm::BindButton(m_ui->btnOK, AcSetUserPIN);
    connect(AcSetUserPIN, &QAction::triggered, this, Reported(this, &ChangePinPage::AcSetUserPINExecute));
    m_main.RegisterActionUpdate(this, [this] { AcSetUserPINUpdate(); });
}

ChangePinPage::~ChangePinPage() = default;

void ChangePinPage::ApplyLanguageTexts() {
    m_ui->Label2->setText(WithColon(ResStr(Res::UPINSet_Form_OldPIN)));
    m_ui->Label3->setText(WithColon(ResStr(Res::UPINSet_Form_NewPIN1)));
    m_ui->Label4->setText(WithColon(ResStr(Res::UPINSet_Form_NewPIN2)));
    AcSetUserPIN->setText(ResStr(Res::C_btn_Set));
}

void ChangePinPage::AcSetUserPINUpdate() {
    // Only a first gate, counted in characters: with a MinPinLen of 6, a new PIN of five ASCII
    // characters enables the action and is then refused by AcSetUserPINExecute.
    AcSetUserPIN->setEnabled(m_ui->edtOldUPin->text().size() >= 4 && m_ui->edtNewUPin1->text().size() >= 4 &&
                             m_ui->edtNewUPin2->text().size() >= 4);
}

void ChangePinPage::AcSetUserPINExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    PinCheck check(m_main, key, kPinTypeUser, PinCheck::TriesLeftTexts(Res::K_Set_No));
    if (check.Blocked()) {
        return;
    }

    const QString oldPin = m_ui->edtOldUPin->text();
    const QString newPin = m_ui->edtNewUPin1->text();
    const QString confirmation = m_ui->edtNewUPin2->text();
    if (newPin != confirmation) {
        ShowInfo(&m_main, ResStr(Res::S_PIN_equal));
        return;
    }

    // The key's bounds count bytes of the code page, not characters.
    const auto length = static_cast<qsizetype>(ToCodePageSecret(confirmation).size());
    const TZ8Info& info = m_keys.KeyInfos[key];
    // Both bounds are inclusive: with 6 and 16, lengths 6 and 16 pass, while 5 and 17 bring up the
    // text ending in "(6--16)".
    if (length < info.MinPinLen || length > info.MaxPinLen) {
        ShowInfo(&m_main, QStringLiteral("%1(%2--%3)")
                              .arg(ResStr(Res::UPIN_E2), QString::number(info.MinPinLen),
                                   QString::number(info.MaxPinLen)));
        return;
    }

    // The old PIN is tested after the local checks, so a mistyped confirmation or a bad length
    // never costs a PIN check on the key.
    if (!check.Passes(oldPin)) {
        return;
    }

    const int32_t status = ChangeUserPin(key, oldPin, newPin);
    if (status == 0) {
        ShowInfo(&m_main, ResStr(Res::K_Set_Yes));
        m_ui->edtOldUPin->clear();
        m_ui->edtNewUPin1->clear();
        m_ui->edtNewUPin2->clear();
    } else {
        // The change checks the old PIN once more, logging the key out first; a refusal
        // may have left it logged out whatever the login above did.
        m_keys.MarkNotLoggedIn(key);
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Set_No), status));
    }
}

} // namespace usbkey
