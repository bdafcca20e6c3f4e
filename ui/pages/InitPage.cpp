#include "InitPage.h"

#include "Application.h"
#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "InitProfile.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "SecretBytes.h"
#include "UiText.h"
#include "ui_InitPage.h"

#include <QAction>
#include <optional>

namespace usbkey {

namespace {
// True when a PIN's length in characters lies within the bounds and its code-page form fits
// its field of the block: a longer one would reach the key cut short, as another PIN than
// the one typed.
bool PinFits(const QString& pin, int minLength, int maxLength) {
    const auto length = pin.size();
    return length >= minLength && length <= maxLength &&
           ToCodePageSecret(pin).size() <= std::size_t{InitPage::kMaxFieldBytes};
}

QByteArrayView SecretView(const SecretBytes& secret) {
    return QByteArrayView(secret.c_str(), static_cast<qsizetype>(secret.size()));
}

// Why a key could not be initialised, where the module's answer says more than a failure.
QString InitFailureText(int32_t status) {
    switch (status) {
    case Status::NotInitialisable:
        return ResStr(Res::K_Init_Not_Taken);
    case Status::ArgumentsBad:
        return ResStr(Res::K_Init_Refused);
    case Status::FunctionNotSupported:
        return ResStr(Res::K_Init_Not_Supported);
    default:
        return ResStr(Res::Change_No);
    }
}
// One kind's count, in the form the language takes for it: "1 key pair", "2 key pairs".
QString Counted(int32_t count, Res::Key one, Res::Key many) {
    return ResStr(count == 1 ? one : many).arg(count);
}

// The question that tells what initialising wipes besides the certificates and our own
// records, counted by kind; empty when nothing else goes. No count: the key could not be
// read, so nothing can be said of what goes.
QString WipesQuestion(const std::optional<FormatWipes>& wipes) {
    QStringList lines;
    if (!wipes) {
        lines << ResStr(Res::K_Init_Wipe_Unknown);
    } else {
        const struct {
            int32_t count;
            Res::Key one;
            Res::Key many;
        } kinds[] = {
            {wipes->keyPairs, Res::K_Init_Wipe_Pair, Res::K_Init_Wipe_Pairs},
            {wipes->secretKeys, Res::K_Init_Wipe_Secret, Res::K_Init_Wipe_Secrets},
            {wipes->dataObjects, Res::K_Init_Wipe_Data, Res::K_Init_Wipe_Datas},
            {wipes->otherObjects, Res::K_Init_Wipe_Other, Res::K_Init_Wipe_Others},
        };
        QStringList counted;
        for (const auto& kind : kinds) {
            if (kind.count > 0) {
                counted << Counted(kind.count, kind.one, kind.many);
            }
        }
        if (!counted.isEmpty()) {
            lines << ResStr(Res::K_Init_Wipes).arg(counted.join(ResStr(Res::K_Init_Wipe_Separator)));
        }
        if (wipes->privateUnseen) {
            lines << ResStr(Res::K_Init_Wipe_Unseen);
        }
    }
    if (lines.isEmpty()) {
        return {};
    }
    lines << ResStr(Res::K_Init_try);
    return lines.join(u'\r');
}

// Initialising wipes everything on the key, while its question names the certificates
// alone: what else goes is asked about first, where anything does. It is counted again
// once both are answered, so that what another program wrote meanwhile is asked about too.
bool ConfirmWipe(QWidget* owner, int32_t key) {
    std::optional<std::optional<FormatWipes>> told;
    for (;;) {
        FormatWipes counted;
        const std::optional<FormatWipes> now =
            CountFormatWipes(key, counted) == 0 ? std::optional<FormatWipes>(counted) : std::nullopt;
        // A key that cannot be read now is left to the initialisation, which reports it; one
        // that could not be read before was said to lose everything.
        if (told && (!now || !*told || *told == now)) {
            return true;
        }
        const QString question = WipesQuestion(now);
        if (!question.isEmpty() && !AskYesNo(owner, question)) {
            return false;
        }
        if (!AskYesNo(owner, ResStr(Res::K_Init_Info) + u'\r' + ResStr(Res::K_Init_try))) {
            return false;
        }
        told = now;
    }
}
} // namespace

InitPage::InitPage(TMainForm& main)
    : TPage(main), AcInit(MakeAction("AcInit", "Admin")), m_ui(std::make_unique<Ui::InitPage>()) {
    m_ui->setupUi(this);
    m_ui->edtInit_KeyName->setText(QStringLiteral("Z8"));
    m_ui->PCInit->setCurrentIndex(0);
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
    if (!PinFits(soPin, m_ui->edtInit_SOPINlenMin->value(), m_ui->edtInit_SOPINlenMax->value())) {
        ShowInfo(&m_main, ResStr(Res::SOPIN_E2));
        return;
    }
    const QString userPin = m_ui->edtInit_UPIN->text();
    if (!PinFits(userPin, m_ui->edtInit_PINlenMin->value(), m_ui->edtInit_PINLenMax->value())) {
        ShowInfo(&m_main, ResStr(Res::UPIN_E2));
        return;
    }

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

    // The name and both texts are refused rather than cut when they do not fit their field.
    const QByteArray label = profile.LabelName.toUtf8();
    const std::pair<QLineEdit*, bool> tooLong[] = {
        {m_ui->edtInit_KeyName, label.size() > kMaxLabelBytes},
        {m_ui->edtInit_GS, profile.Manufacture.size() > kMaxFieldBytes},
        {m_ui->edtInit_UnLockPIN, profile.Issuer.size() > kMaxFieldBytes},
    };
    for (const auto& [edit, refused] : tooLong) {
        if (refused) {
            edit->setFocus();
            ShowInfo(&m_main, ResStr(Res::K_Len_Error));
            return;
        }
    }

    const int32_t key = m_keys.CurKeyIndex;
    int32_t status = 0;
    {
        // The question runs events: a key plugged in or pulled out meanwhile would renumber
        // the keys, and the handle taken now could name another key than the one confirmed.
        // The keys are listed again only after the initialisation.
        const KeyLeases::Lease lease = m_keys.Leases().Take();
        if (!ConfirmWipe(&m_main, key)) {
            return;
        }
        TFormatParams params; // every byte zero; wiped again when released
        FillFixedField(params.KeyLabel, label);
        FillFixedField(params.ManufacturerText, profile.Manufacture);
        FillFixedField(params.IssuerText, profile.Issuer);
        const SecretBytes soPinBytes = ToCodePageSecret(soPin);
        const SecretBytes userPinBytes = ToCodePageSecret(userPin);
        FillFixedField(params.SoPin, SecretView(soPinBytes));
        FillFixedField(params.UserPin, SecretView(userPinBytes));
        params.UserPinRetries = static_cast<uint8_t>(profile.UserPinRetryTimes);
        params.SoPinRetries = static_cast<uint8_t>(profile.SoPinRetryTimes);
        params.MinUserPinLen = static_cast<uint8_t>(profile.MinUserPinLen);
        params.MaxUserPinLen = static_cast<uint8_t>(profile.MaxUserPinLen);
        params.MinSoPinLen = static_cast<uint8_t>(profile.MinSoPinLen);
        params.MaxSoPinLen = static_cast<uint8_t>(profile.MaxSoPinLen);

        const BusyCursor busy;
        status = FormatKey(key, params);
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
