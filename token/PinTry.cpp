/*
 * Sorts the library's answers about a PIN into outcomes. ReadPinOutcome comes first and TryPin
 * follows only on Taken; PinOutcomeOf judges the status of either a login or an operation that
 * checked the PIN itself.
 */
#include "PinTry.h"

#include "CallRVZ8ProApis.h"
#include "Status.h"

namespace usbkey {

PinOutcome ReadPinOutcome(int32_t key, int32_t pinType, TPinState& state) {
    // A key another program keeps busy would only keep the try waiting as long again.
    if (GetPinState(key, pinType, state) == Status::KeyInUse) {
        return PinOutcome::KeyBusy;
    }
    // A failed read leaves Locked at 0, so it counts as Taken and the try itself reports the
    // failure.
    return state.Locked == 1 ? PinOutcome::Blocked : PinOutcome::Taken;
}

PinTryResult TryPin(int32_t key, int32_t pinType, const QString& pin) {
    int32_t tries = 0;
    const int32_t status = pinType == kPinTypeSo ? SoLogin(key, pin, tries) : KeyLogin(key, pin, tries);
    return PinOutcomeOf(status, tries);
}

PinTryResult PinOutcomeOf(int32_t status, int32_t tries) {
    if (status == 0) {
        return {PinOutcome::Taken, status, tries};
    }
    if (status == Status::KeyInUse) {
        return {PinOutcome::KeyBusy, status, tries};
    }
    if (IsPinVerdict(status)) {
        return {tries > 0 ? PinOutcome::Wrong : PinOutcome::Blocked, status, tries};
    }
    return {PinOutcome::Failed, status, tries};
}

} // namespace usbkey
