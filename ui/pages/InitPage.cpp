#include "InitPage.h"

#include "Application.h"
#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "InitProfile.h"
#include "InitSteps.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_InitPage.h"

#include <QAction>
#include <optional>

namespace usbkey {

InitPage::InitPage(TMainForm& main)
    : TPage(main), AcInit(MakeAction("AcInit", "Admin")), m_ui(std::make_unique<Ui::InitPage>()) {
    m_ui->setupUi(this);
    m_ui->edtInit_KeyName->setText(QStringLiteral("Z8"));
    m_ui->PCInit->setCurrentIndex(0);
    // The spin edits keep a profile's counts within the bounds every initialisation keeps.
    for (QSpinBox* length : {m_ui->edtInit_SOPINlenMin, m_ui->edtInit_SOPINlenMax, m_ui->edtInit_PINlenMin,
                             m_ui->edtInit_PINLenMax}) {
        length->setRange(kInitMinPinLenBound, kInitMaxPinLenBound);
    }
    for (QSpinBox* retries : {m_ui->edtInit_MaxCount, m_ui->edtInit_MaxCount_SOPIN}) {
        retries->setRange(kInitMinRetries, kInitMaxRetries);
    }
    TMainForm::BindButton(m_ui->Button14, AcInit);
    connect(AcInit, &QAction::triggered, this, Reported(this, &InitPage::AcInitExecute));
    m_main.RegisterActionUpdate(this, [this] { AcInitUpdate(); });
}

InitPage::~InitPage() = default;

void InitPage::ApplyLanguageTexts() {
    m_ui->PCInit->setTabText(0, ResStr(Res::K_Info_Base));
    m_ui->PCInit->setTabText(1, ResStr(Res::Admin_label_SOPIN));
    m_ui->PCInit->setTabText(2, ResStr(Res::Admin_label_UPIN));
    m_ui->lInit_keyname->setText(WithColon(ResStr(Res::K_Info_labelName)));
    m_ui->lInit_gs->setText(WithColon(ResStr(Res::K_Info_manufacture)));
    m_ui->LInit_Model->setText(WithColon(ResStr(Res::K_Info_Issuer)));
    m_ui->LInit_SOPIN->setText(WithColon(ResStr(Res::Admin_label_SOPIN)));
    m_ui->lInit_SOPINLenMin->setText(WithColon(ResStr(Res::K_Info_SOPIN_minPinLen)));
    m_ui->lInit_SOPINLenMax->setText(WithColon(ResStr(Res::K_Info_SOPIN_maxPinLen)));
    m_ui->LInit_TryCount_SOPIN->setText(WithColon(ResStr(Res::K_Info_SOPIN_TryCount)));
    m_ui->lInit_UPIN->setText(WithColon(ResStr(Res::Admin_label_UPIN)));
    m_ui->lInit_PINLenMin->setText(WithColon(ResStr(Res::K_Info_minPinLen)));
    m_ui->lINit_PINLenMax->setText(WithColon(ResStr(Res::K_Info_maxPinLen)));
    m_ui->LInit_TryCount->setText(WithColon(ResStr(Res::Admin_label_TryCount)));
}

void InitPage::LoadInitProfile() {
    TZ8ProBaseInfo profile;
    if (ReadInitProfile(InitProfilePath(), profile) == 0) {
        ShowProfile(profile);
    }
}

void InitPage::ShowProfile(const TZ8ProBaseInfo& profile) {
    m_ui->edtInit_KeyName->setText(profile.LabelName);
    m_ui->edtInit_GS->setText(FromCodePage(profile.Manufacture));
    m_ui->edtInit_UnLockPIN->setText(FromCodePage(profile.Issuer));
    m_ui->edtInit_SPIN->setText(FromCodePage(profile.DefaultSoPin.view()));
    m_ui->edtInit_UPIN->setText(FromCodePage(profile.DefaultUserPin.view()));
    // QSpinBox brings a value outside its range to the nearest bound.
    m_ui->edtInit_PINLenMax->setValue(profile.MaxUserPinLen);
    m_ui->edtInit_PINlenMin->setValue(profile.MinUserPinLen);
    m_ui->edtInit_MaxCount->setValue(profile.UserPinRetryTimes);
    m_ui->edtInit_SOPINlenMax->setValue(profile.MaxSoPinLen);
    m_ui->edtInit_SOPINlenMin->setValue(profile.MinSoPinLen);
    m_ui->edtInit_MaxCount_SOPIN->setValue(profile.SoPinRetryTimes);
}

void InitPage::AcInitUpdate() {
    AcInit->setEnabled(!m_ui->edtInit_KeyName->text().isEmpty() && !m_ui->edtInit_GS->text().isEmpty());
}

void InitPage::AcInitExecute() {
    // A value typed into a spin edit counts as it will show once the spin edit loses the
    // focus, also when the action starts without a click.
    for (QSpinBox* spin : findChildren<QSpinBox*>()) {
        spin->interpretText();
    }
    const QString soPin = m_ui->edtInit_SPIN->text();
    const QString userPin = m_ui->edtInit_UPIN->text();

    // What the profile keeps; the two PINs are never written back, so they stay out of it.
    TZ8ProBaseInfo profile;
    profile.LabelName = m_ui->edtInit_KeyName->text();
    profile.Manufacture = ToCodePage(m_ui->edtInit_GS->text());
    profile.Issuer = ToCodePage(m_ui->edtInit_UnLockPIN->text());
    profile.UserPinRetryTimes = m_ui->edtInit_MaxCount->value();
    profile.MinUserPinLen = m_ui->edtInit_PINlenMin->value();
    profile.MaxUserPinLen = m_ui->edtInit_PINLenMax->value();
    profile.SoPinRetryTimes = m_ui->edtInit_MaxCount_SOPIN->value();
    profile.MinSoPinLen = m_ui->edtInit_SOPINlenMin->value();
    profile.MaxSoPinLen = m_ui->edtInit_SOPINlenMax->value();

    // The name and both texts are refused rather than cut when they do not fit their field;
    // the focus goes to the one refused.
    if (const InitRefusal refusal = CheckInitValues(profile, soPin, userPin); refusal != InitRefusal::None) {
        const std::pair<InitRefusal, QLineEdit*> focus[] = {
            {InitRefusal::LabelTooLong, m_ui->edtInit_KeyName},
            {InitRefusal::ManufacturerTooLong, m_ui->edtInit_GS},
            {InitRefusal::IssuerTooLong, m_ui->edtInit_UnLockPIN},
        };
        for (const auto& [refused, edit] : focus) {
            if (refused == refusal) {
                edit->setFocus();
            }
        }
        ShowInfo(&m_main, InitRefusalText(refusal));
        return;
    }

    const int32_t key = m_keys.CurKeyIndex;
    int32_t status = 0;
    {
        // The question runs events: a key plugged in or pulled out meanwhile would renumber
        // the keys, and the handle taken now could name another key than the one confirmed.
        // The keys are listed again only after the initialisation.
        const KeyLeases::Lease lease = m_keys.Leases().Take();
        if (!ConfirmFormatWipe(key,
                               [this](const QString& question) { return AskYesNo(&m_main, question); })) {
            return;
        }
        const BusyCursor busy;
        status = InitialiseFromProfile(key, profile, soPin, userPin).status;
    }
    // Initialising closes the key's sessions, whatever its outcome: no login survives it.
    m_keys.MarkNotLoggedIn(key);

    if (status != 0) {
        // The key checks the SO PIN itself as part of initialising: a blank key has none to
        // check beforehand.
        PinCheck(m_main, key, kPinTypeSo,
                 {[](int32_t) { return ResStr(Res::Change_No); },
                  [](int32_t failure) { return WithErrorCode(InitFailureText(failure), failure); }})
            .Refused(status, 0);
        return;
    }
    WriteInitProfile(InitProfileWritePath(), profile);
    m_keys.RebuildKeyList();
    ShowInfo(&m_main, ResStr(Res::Change_Yes));
}

} // namespace usbkey
