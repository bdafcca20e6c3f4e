#pragma once

#include "TokenRecords.h"

#include <QString>
#include <cstdint>

namespace usbkey {

// The one sequence every front end runs to check a PIN on a key: the key's own state first
// (a PIN the key has blocked is not tried again, a key another program keeps busy is left
// alone), then the try, then the verdict with the tries the key has left. Front ends only
// choose how to tell the outcome.
enum class PinOutcome {
    Taken,   // the key took the PIN (or, for the state, the PIN may be tried)
    KeyBusy, // another program keeps the key busy
    Blocked, // the key has blocked the PIN
    Wrong,   // the key refused the PIN; `tries` holds the tries left (0: now blocked)
    Failed,  // the try said nothing about the PIN (key pulled out, blank key, not counted)
};

struct PinTryResult {
    PinOutcome outcome = PinOutcome::Failed;
    int32_t status = 0;
    int32_t tries = 0;
};

// Reads the PIN's state into `state` (all zero after a failure). Taken when the PIN may be
// tried; KeyBusy or Blocked when it must not be.
PinOutcome ReadPinOutcome(int32_t key, int32_t pinType, TPinState& state);

// Tries the PIN (`pinType` kPinTypeUser or kPinTypeSo) on the key. The library logs the key
// out before every check: after anything but a taken user PIN, nobody is logged in.
PinTryResult TryPin(int32_t key, int32_t pinType, const QString& pin);

// The outcome of an operation that tried the PIN itself (initialising a key checks the SO
// PIN inside), from its status and the tries it reported.
PinTryResult PinOutcomeOf(int32_t status, int32_t tries);

} // namespace usbkey
