#include "InitSteps.h"

#include "CodePage.h"
#include "ResStrs.h"
#include "SecretBytes.h"
#include "Status.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>

namespace usbkey {

namespace {

// True when a PIN's length in characters lies within the bounds and its code-page form fits
// its field of the block: a longer one would reach the key cut short, as another PIN than
// the one given.
bool PinFits(const QString& pin, int32_t minLength, int32_t maxLength) {
    const auto length = pin.size();
    return length >= minLength && length <= maxLength &&
           ToCodePageSecret(pin).size() <= std::size_t{kInitFieldBytes};
}

QByteArrayView SecretView(const SecretBytes& secret) {
    return QByteArrayView(secret.c_str(), static_cast<qsizetype>(secret.size()));
}

// One kind's count, in the form the language takes for it: "1 key pair", "2 key pairs".
QString Counted(int32_t count, Res::Key one, Res::Key many) {
    return ResStr(count == 1 ? one : many).arg(count);
}

// The SO PIN's verdict after an initialisation that refused it: the wipe of an initialised
// key tries the SO PIN itself, and says nothing of the tries it left.
PinTryResult SoPinVerdict(int32_t key, int32_t status) {
    int32_t tries = 0;
    if (IsPinVerdict(status) && status != Status::PinLocked) {
        TPinState state;
        GetPinState(key, kPinTypeSo, state);
        tries = std::max<int32_t>(state.RemainingTries, 0);
    }
    return PinOutcomeOf(status, tries);
}

} // namespace

ProfileRead ReadProfileFile(const QString& path, TZ8ProBaseInfo& record) {
    const QFileInfo info(path);
    if (!info.exists()) {
        return ProfileRead::Missing;
    }
    if (!info.isFile()) {
        return ProfileRead::Unreadable;
    }
    if (info.size() > kMaxInitProfileSize) {
        return ProfileRead::TooLarge;
    }
    // The profile reader tells a missing file from a read one only; a file that cannot be
    // opened is told apart here.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return ProfileRead::Unreadable;
    }
    file.close();
    return ReadInitProfile(path, record) == 0 ? ProfileRead::Read : ProfileRead::Unreadable;
}

InitCounts InitCountsOf(const TZ8ProBaseInfo& profile) {
    const auto length = [](int32_t value) {
        return std::clamp(value, kInitMinPinLenBound, kInitMaxPinLenBound);
    };
    const auto retries = [](int32_t value) { return std::clamp(value, kInitMinRetries, kInitMaxRetries); };
    return {retries(profile.UserPinRetryTimes), retries(profile.SoPinRetryTimes),
            length(profile.MinUserPinLen),      length(profile.MaxUserPinLen),
            length(profile.MinSoPinLen),        length(profile.MaxSoPinLen)};
}

InitRefusal CheckInitValues(const TZ8ProBaseInfo& profile, const QString& soPin, const QString& userPin) {
    if (profile.LabelName.isEmpty()) {
        return InitRefusal::NoLabel;
    }
    if (profile.Manufacture.isEmpty()) {
        return InitRefusal::NoManufacturer;
    }
    const InitCounts counts = InitCountsOf(profile);
    if (!PinFits(soPin, counts.minSoPinLen, counts.maxSoPinLen)) {
        return InitRefusal::SoPinLength;
    }
    if (!PinFits(userPin, counts.minUserPinLen, counts.maxUserPinLen)) {
        return InitRefusal::UserPinLength;
    }
    if (profile.LabelName.toUtf8().size() > kMaxKeyLabelBytes) {
        return InitRefusal::LabelTooLong;
    }
    if (profile.Manufacture.size() > kInitFieldBytes) {
        return InitRefusal::ManufacturerTooLong;
    }
    if (profile.Issuer.size() > kInitFieldBytes) {
        return InitRefusal::IssuerTooLong;
    }
    return InitRefusal::None;
}

QString InitRefusalText(InitRefusal refusal) {
    switch (refusal) {
    case InitRefusal::None:
        return {};
    case InitRefusal::SoPinLength:
        return ResStr(Res::SOPIN_E2);
    case InitRefusal::UserPinLength:
        return ResStr(Res::UPIN_E2);
    case InitRefusal::NoLabel:
    case InitRefusal::NoManufacturer:
    case InitRefusal::LabelTooLong:
    case InitRefusal::ManufacturerTooLong:
    case InitRefusal::IssuerTooLong:
        break;
    }
    return ResStr(Res::K_Len_Error);
}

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

void FillFormatParams(const TZ8ProBaseInfo& profile, const QString& soPin, const QString& userPin,
                      TFormatParams& params) {
    params.Clear();
    FillFixedField(params.KeyLabel, profile.LabelName.toUtf8());
    FillFixedField(params.ManufacturerText, profile.Manufacture);
    FillFixedField(params.IssuerText, profile.Issuer);
    const SecretBytes soPinBytes = ToCodePageSecret(soPin);
    const SecretBytes userPinBytes = ToCodePageSecret(userPin);
    FillFixedField(params.SoPin, SecretView(soPinBytes));
    FillFixedField(params.UserPin, SecretView(userPinBytes));
    const InitCounts counts = InitCountsOf(profile);
    params.UserPinRetries = static_cast<uint8_t>(counts.userPinRetries);
    params.SoPinRetries = static_cast<uint8_t>(counts.soPinRetries);
    params.MinUserPinLen = static_cast<uint8_t>(counts.minUserPinLen);
    params.MaxUserPinLen = static_cast<uint8_t>(counts.maxUserPinLen);
    params.MinSoPinLen = static_cast<uint8_t>(counts.minSoPinLen);
    params.MaxSoPinLen = static_cast<uint8_t>(counts.maxSoPinLen);
}

QString FormatWipesQuestion(const std::optional<FormatWipes>& wipes) {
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

bool ConfirmFormatWipe(int32_t key, const std::function<bool(const QString&)>& ask,
                       std::optional<FormatWipes>* told) {
    std::optional<std::optional<FormatWipes>> asked;
    for (;;) {
        FormatWipes counted;
        const std::optional<FormatWipes> now =
            CountFormatWipes(key, counted) == 0 ? std::optional<FormatWipes>(counted) : std::nullopt;
        // A key that cannot be read now is left to the initialisation, which reports it; one
        // that could not be read before was said to lose everything.
        if (asked && (!now || !*asked || *asked == now)) {
            if (told != nullptr) {
                *told = *asked;
            }
            return true;
        }
        const QString question = FormatWipesQuestion(now);
        if (!question.isEmpty() && !ask(question)) {
            return false;
        }
        if (!ask(ResStr(Res::K_Init_Info) + u'\r' + ResStr(Res::K_Init_try))) {
            return false;
        }
        asked = now;
    }
}

bool KeyIsBlank(int32_t key) {
    TPinState state;
    return GetPinState(key, kPinTypeUser, state) == Status::UserPinNotInitialized;
}

InitResult InitialiseFromProfile(int32_t key, const TZ8ProBaseInfo& profile, const QString& soPin,
                                 const QString& userPin, const QString& newSoPin) {
    InitResult result;
    const bool changesSoPin = !newSoPin.isEmpty() && newSoPin != soPin;
    const bool blank = changesSoPin && KeyIsBlank(key);
    // The SO PIN the key ends with is the one the bounds apply to; a blank key gets it at once.
    const QString& finalSoPin = changesSoPin ? newSoPin : soPin;
    result.refusal = CheckInitValues(profile, finalSoPin, userPin);
    // The current SO PIN is tried by the wipe: one that does not fit its field would be
    // tried cut short, a try spent on another PIN than the one given.
    if (result.refusal == InitRefusal::None && changesSoPin && !blank &&
        ToCodePageSecret(soPin).size() > std::size_t{kInitFieldBytes}) {
        result.refusal = InitRefusal::SoPinLength;
    }
    if (result.refusal != InitRefusal::None) {
        return result;
    }
    {
        TFormatParams params; // wiped again when released
        FillFormatParams(profile, blank ? newSoPin : soPin, userPin, params);
        result.status = FormatKey(key, params);
    }
    if (result.status != 0) {
        result.soPin = SoPinVerdict(key, result.status);
        return result;
    }
    result.initialised = true;
    result.soPin = {PinOutcome::Taken, 0, 0};
    if (changesSoPin && !blank) {
        // The wipe keeps the SO PIN it checked; the new one is set once the key works with
        // the old, so a failure here leaves a key whose SO PIN is known.
        result.status = ChangeSoPin(key, soPin, newSoPin);
        KeyLogout(key);
    }
    return result;
}

} // namespace usbkey
