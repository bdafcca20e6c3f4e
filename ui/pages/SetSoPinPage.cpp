/*
 * Changes the SO PIN, and holds the routine the unlock page runs as well. A page reads its fields
 * and packs them with its refusal texts and its token call. RunSoPinAction makes that call only
 * once the confirmation matches and the SO PIN has passed.
 */
#include "SetSoPinPage.h"

#include "Application.h"
#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_SetSoPinPage.h"

#include <QAction>

namespace usbkey {

SetSoPinPage::SetSoPinPage(TMainForm& main)
    : TPage(main), AcSetSOPIN(MakeAction("AcSetSOPIN", "Admin")), m_ui(std::make_unique<Ui::SetSoPinPage>()) {
    m_ui->setupUi(this);
    TMainForm::BindButton(m_ui->Button10, AcSetSOPIN);
    connect(AcSetSOPIN, &QAction::triggered, this, Reported(this, &SetSoPinPage::AcSetSOPINExecute));
    m_main.RegisterActionUpdate(this, [this] { AcSetSOPINUpdate(); });
}

SetSoPinPage::~SetSoPinPage() = default;

void SetSoPinPage::ApplyLanguageTexts() {
    m_ui->LAdmin_Old_SOPIN->setText(WithColon(ResStr(Res::Admin_label_OldSOPIN)));
    m_ui->LAdmin_New_SOPIN1->setText(WithColon(ResStr(Res::Admin_label_NewSOPIN1)));
    m_ui->LAdmin_new_SOPIN2->setText(WithColon(ResStr(Res::Admin_label_NewSOPIN2)));
}

void SetSoPinPage::AcSetSOPINUpdate() {
    // The first new PIN field is not measured here: one that differs from the confirmation is
    // turned away when the action runs.
    AcSetSOPIN->setEnabled(m_ui->edtSPIN->text().size() >= 4 && m_ui->edtNewSPIN2->text().size() >= 4);
}

void SetSoPinPage::AcSetSOPINExecute() {
    const QString soPin = m_ui->edtSPIN->text();
    const QString newPin = m_ui->edtNewSPIN1->text();
    RunSoPinAction(m_main,
                   {soPin, newPin, m_ui->edtNewSPIN2->text(), PinCheck::TriesLeftTexts(Res::Change_No),
                    [&](int32_t key) { return ChangeSoPin(key, soPin, newPin); }});
}

void RunSoPinAction(TMainForm& main, const SoPinAction& action) {
    // Compared before the key is asked, so a mistyped confirmation costs no SO PIN try.
    if (action.newPin != action.confirmation) {
        ShowInfo(&main, ResStr(Res::S_PIN_equal));
        return;
    }
    // Read once, so the check and the operation address the same key.
    const int32_t key = main.Keys().CurKeyIndex;
    PinCheck check(main, key, kPinTypeSo, action.refusal);
    if (check.Blocked() || !check.Passes(action.soPin)) {
        return;
    }
    int32_t status = 0;
    {
        // The inner block ends the busy cursor before the result box opens.
        const BusyCursor busy;
        status = action.operation(key);
    }
    ShowInfo(&main, ResStr(status == 0 ? Res::Change_Yes : Res::Change_No));
}

} // namespace usbkey
