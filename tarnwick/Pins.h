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
#include <functional>

namespace tarnwick {

struct TriesState {
    int32_t left = 0;
    int32_t max = 0;
    bool locked = false;
};

TriesState EffectiveTries(const Profile& profile, CK_FLAGS tokenFlags, CK_USER_TYPE type);

// EffectiveTries, also bounded by the tries this process saw used on a key whose profile
// could not record them.
TriesState KeyTries(const Token& key, const Profile& profile, CK_FLAGS tokenFlags, CK_USER_TYPE type);

// A PIN handed in by a caller: its bytes are used where they are, never copied.
struct PinText {
    CK_UTF8CHAR_PTR bytes = nullptr;
    CK_ULONG length = 0;
};
// False for a null PIN or one too long to be a PIN.
bool AsPin(const char* pin, PinText& text);

// The tries reported when the key cannot be read at all (no session, a blank key).
inline constexpr int32_t kTriesUnknown = -1;

// Runs `check`, a PIN check made by the module (a login, or C_InitToken with the SO PIN),
// counted in the profile: the try is stored as used first, and `check` does not run when
// that store fails (TW_PIN_NOT_COUNTED). A right PIN restores the limit; any failure of
// `check` keeps the try used. `triesLeft` is set on every path, kTriesUnknown when the
// key could not be read. Needs the key's session (opened here when missing); `check` may
// close and reopen it.
// With `restoreOnSuccess` false, `check` writes a profile of its own when it succeeds.
CK_RV CountedPinCheck(Token& key, CK_USER_TYPE type, int32_t& triesLeft, const std::function<CK_RV()>& check,
                      bool restoreOnSuccess = true);

// Gives the PIN of `type` all its tries again (a new PIN set by the SO).
CK_RV RestoreTries(Token& key, CK_USER_TYPE type);

// Logs the key in as `type` through CountedPinCheck, logging out first so that the
// module really checks the PIN.
CK_RV CheckedLogin(Token& key, CK_USER_TYPE type, const PinText& pin, int32_t& triesLeft);

} // namespace tarnwick
