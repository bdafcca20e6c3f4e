// PIN checks and retry counters.
//
// PKCS#11 has no call that reports how many tries a PIN has left, and SoftHSM2 never
// blocks a PIN at all. The library therefore counts tries itself, in the key profile: a
// wrong PIN takes one, a right one restores the limit, and at 0 the PIN is blocked and
// no login is even attempted. A token that reports its own state in the PIN flags
// (blocked, final try) is believed over the count.
#pragma once

#include "Module.h"
#include "Profile.h"

#include <cstdint>

namespace tarnwick {

struct TriesState {
    int32_t left = 0;
    int32_t max = 0;
    bool locked = false;
};

TriesState EffectiveTries(const Profile& profile, CK_FLAGS tokenFlags, CK_USER_TYPE type);

// A PIN handed in by a caller: its bytes are used where they are, never copied.
struct PinText {
    CK_UTF8CHAR_PTR bytes = nullptr;
    CK_ULONG length = 0;
};
// False for a null PIN or one too long to be a PIN.
bool AsPin(const char* pin, PinText& text);

// Characters of a PIN in the locale's code set, the unit the length bounds are given in.
std::size_t PinCharacters(const PinText& pin);

// Logs the key in as `type` after checking the counter, logging out first so that the
// module really checks the PIN, and counts the attempt. `triesLeft` is set on every path
// that knows it.
CK_RV CheckedLogin(Key& key, CK_USER_TYPE type, const PinText& pin, int32_t& triesLeft);

// Counts the outcome of a PIN check made by the module (a login, or C_InitToken with the
// SO PIN) in the profile. Returns the tries left afterwards.
int32_t RecordPinResult(Key& key, CK_USER_TYPE type, CK_RV result);

} // namespace tarnwick
