#include "PinCheck.h"

#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinTry.h"
#include "ResStrs.h"
#include "UiText.h"

#include <utility>

namespace usbkey {

PinCheck::Texts PinCheck::TriesLeftTexts(Res::Key failure) {
    return {[](int32_t tries) {
                return tries > 0 ? FormatCount(ResStr(Res::K_OldCheck), tries) : ResStr(Res::K_Dead);
            },
            FailureWithCode(failure)};
}

std::function<QString(int32_t status)> PinCheck::FailureWithCode(Res::Key failure) {
    return [failure](int32_t status) { return WithErrorCode(ResStr(failure), status); };
}

PinCheck::PinCheck(TMainForm& main, int32_t key, int32_t pinType, Texts texts)
    : m_main(main), m_keys(main.Keys()), m_key(key), m_pinType(pinType), m_texts(std::move(texts)) {}

bool PinCheck::Blocked() {
    switch (ReadPinOutcome(m_key, m_pinType, m_keys.PinState)) {
    case PinOutcome::KeyBusy:
        ShowInfo(&m_main, ResStr(Res::K_Key_In_Use));
        return true;
    case PinOutcome::Blocked:
        ShowInfo(&m_main, ResStr(Res::K_Dead));
        return true;
    default:
        return false;
    }
}

bool PinCheck::Passes(const QString& pin) {
    PinTryResult result;
    {
        // A key may take seconds over a check, more so an SO PIN on a hardware key.
        const BusyCursor busy;
        result = TryPin(m_key, m_pinType, pin);
    }
    // The library logs the key out before every check, and an SO login ends the user's
    // login whatever its outcome: what the pages showed of the certificates needs the PIN
    // again.
    if (result.status != 0 || m_pinType == kPinTypeSo) {
        m_keys.MarkNotLoggedIn(m_key);
    }
    if (result.outcome == PinOutcome::Taken) {
        return true;
    }
    Tell(result);
    return false;
}

void PinCheck::Refused(int32_t status, int32_t tries) {
    Tell(PinOutcomeOf(status, tries));
}

void PinCheck::Tell(const PinTryResult& result) {
    switch (result.outcome) {
    case PinOutcome::KeyBusy:
        ShowInfo(&m_main, ResStr(Res::K_Key_In_Use));
        return;
    case PinOutcome::Wrong:
    case PinOutcome::Blocked:
        ShowInfo(&m_main, m_texts.wrongPin(result.tries));
        return;
    default:
        ShowInfo(&m_main, m_texts.failure(result.status));
        return;
    }
}

} // namespace usbkey
