/*
 * Sets a new user PIN on the strength of the SO PIN. The page hands its three fields to
 * RunSoPinAction, which compares the two new PINs and then checks the SO PIN. ResetUserPin runs
 * only after both pass, and its status picks the message shown.
 */
#include "UnlockPage.h"

#include "Application.h"
#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "SetSoPinPage.h"
#include "UiText.h"
#include "ui_UnlockPage.h"

#include <QAction>

namespace usbkey {

UnlockPage::UnlockPage(TMainForm& main)
    : TPage(main), AcUnlock(MakeAction("AcUnlock", "Admin")), m_ui(std::make_unique<Ui::UnlockPage>()) {
    m_ui->setupUi(this);
    TMainForm::BindButton(m_ui->Button11, AcUnlock);
    connect(AcUnlock, &QAction::triggered, this, Reported(this, &UnlockPage::AcUnlockExecute));
    m_main.RegisterActionUpdate(this, [this] { AcUnlockUpdate(); });
}

UnlockPage::~UnlockPage() = default;

void UnlockPage::ApplyLanguageTexts() {
    m_ui->LAdmin_SOPIN->setText(WithColon(ResStr(Res::Admin_label_SOPIN)));
    m_ui->LAdmin_New_UPIN1->setText(WithColon(ResStr(Res::Admin_label_NewUPIN1)));
    m_ui->LAdmin_New_UPIN2->setText(WithColon(ResStr(Res::Admin_label_NewUPIN2)));
}

void UnlockPage::AcUnlockUpdate() {
    // One new PIN field is enough to measure, as the other must equal it.
    AcUnlock->setEnabled(m_ui->edtSPINForUnLock->text().size() >= 4 &&
                         m_ui->edtUPINForUnlock1->text().size() >= 4);
}

void UnlockPage::AcUnlockExecute() {
    const QString soPin = m_ui->edtSPINForUnLock->text();
    const QString newPin = m_ui->edtUPINForUnlock1->text();
    // A refused SO PIN gets one fixed text, without the tries left. The reset lambda borrows the
    // local PINs, which is sound because RunSoPinAction calls it before returning.
    RunSoPinAction(m_main, {soPin,
                            newPin,
                            m_ui->edtUPINForUnlock2->text(),
                            {[](int32_t) { return ResStr(Res::SOPIN_Error); },
                             PinCheck::FailureWithCode(Res::Change_No)},
                            [&](int32_t key) { return ResetUserPin(key, soPin, newPin); }});
}

} // namespace usbkey
