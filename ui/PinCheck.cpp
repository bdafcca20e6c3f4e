#include "PinCheck.h"

#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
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
    // A key another program keeps busy would only keep the try waiting as long again.
    if (GetPinState(m_key, m_pinType, m_keys.PinState) == Status::KeyInUse) {
        ShowInfo(&m_main, ResStr(Res::K_Key_In_Use));
        return true;
    }
    if (m_keys.PinState.Locked == 1) {
        ShowInfo(&m_main, ResStr(Res::K_Dead));
        return true;
    }
    return false;
}

bool PinCheck::Passes(const QString& pin) {
    int32_t tries = 0;
    int32_t status = 0;
    {
        // A key may take seconds over a check, more so an SO PIN on a hardware key.
        const BusyCursor busy;
        status = m_pinType == kPinTypeSo ? SoLogin(m_key, pin, tries) : KeyLogin(m_key, pin, tries);
    }
    // The library logs the key out before every check, and an SO login ends the user's
    // login whatever its outcome: what the pages showed of the certificates needs the PIN
    // again.
    if (status != 0 || m_pinType == kPinTypeSo) {
        m_keys.MarkNotLoggedIn(m_key);
    }
    if (status == 0) {
        return true;
    }
    Refused(status, tries);
    return false;
}

void PinCheck::Refused(int32_t status, int32_t tries) {
    if (status == Status::KeyInUse) {
        ShowInfo(&m_main, ResStr(Res::K_Key_In_Use));
        return;
    }
    ShowInfo(&m_main, IsPinVerdict(status) ? m_texts.wrongPin(tries) : m_texts.failure(status));
}

} // namespace usbkey
