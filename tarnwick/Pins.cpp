#include "Pins.h"

#include "Objects.h"
#include "tarnwick.h"

#include <cstring>
#include <cwchar>

namespace tarnwick {

namespace {

// Longer than any PIN a key takes; a longer "PIN" is a caller's mistake, not a PIN.
constexpr std::size_t kMaxPinBytes = 256;

CK_FLAGS LockedFlag(CK_USER_TYPE type) {
    return type == CKU_SO ? CKF_SO_PIN_LOCKED : CKF_USER_PIN_LOCKED;
}
CK_FLAGS FinalTryFlag(CK_USER_TYPE type) {
    return type == CKU_SO ? CKF_SO_PIN_FINAL_TRY : CKF_USER_PIN_FINAL_TRY;
}

CK_RV ProfileAndFlags(Key& key, Profile& profile, bool& stored, CK_FLAGS& flags) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = TokenInfo(key, info); rv != CKR_OK) {
        return rv;
    }
    flags = info.flags;
    std::optional<Profile> loaded;
    if (const CK_RV rv = LoadProfile(key.session, loaded); rv != CKR_OK) {
        return rv;
    }
    stored = loaded.has_value();
    profile = loaded ? std::move(*loaded) : ProfileFromToken(info);
    return CKR_OK;
}

} // namespace

TriesState EffectiveTries(const Profile& profile, CK_FLAGS tokenFlags, CK_USER_TYPE type) {
    const PinCounter& counter = type == CKU_SO ? profile.so : profile.user;
    TriesState state{counter.triesLeft, counter.maxTries, false};
    // A blank token reports its SO PIN as locked: it has no PINs yet, so its flags mean nothing.
    if ((tokenFlags & CKF_TOKEN_INITIALIZED) != 0) {
        if ((tokenFlags & LockedFlag(type)) != 0) {
            state.left = 0;
        } else if ((tokenFlags & FinalTryFlag(type)) != 0 && state.left > 1) {
            state.left = 1;
        }
    }
    state.locked = state.left == 0;
    return state;
}

bool AsPin(const char* pin, PinText& text) {
    if (pin == nullptr) {
        return false;
    }
    const std::size_t length = ::strnlen(pin, kMaxPinBytes + 1);
    if (length > kMaxPinBytes) {
        return false;
    }
    text = PinText{reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), length};
    return true;
}

std::size_t PinCharacters(const PinText& pin) {
    std::mbstate_t state{};
    std::size_t characters = 0;
    std::size_t at = 0;
    while (at < pin.length) {
        const std::size_t step =
            std::mbrlen(reinterpret_cast<const char*>(pin.bytes) + at, pin.length - at, &state);
        if (step == static_cast<std::size_t>(-1) || step == static_cast<std::size_t>(-2) || step == 0) {
            // Not a character of this code set: count the byte on its own.
            state = std::mbstate_t{};
            at += 1;
        } else {
            at += step;
        }
        ++characters;
    }
    return characters;
}

int32_t RecordPinResult(Key& key, CK_USER_TYPE type, CK_RV result) {
    Profile profile;
    bool stored = false;
    CK_FLAGS flags = 0;
    if (ProfileAndFlags(key, profile, stored, flags) != CKR_OK) {
        return 0;
    }
    PinCounter& counter = profile.Counter(type);
    bool changed = false;
    if (result == CKR_OK && counter.triesLeft != counter.maxTries) {
        counter.triesLeft = counter.maxTries;
        changed = stored;
    } else if (result == CKR_PIN_INCORRECT) {
        // The first wrong PIN on a key made by another tool creates its profile.
        counter.triesLeft = counter.triesLeft > 0 ? counter.triesLeft - 1 : 0;
        changed = true;
    }
    if (changed) {
        SaveProfile(key.session, profile);
    }
    // The token may have changed its own flags with this attempt.
    CK_TOKEN_INFO info{};
    if (TokenInfo(key, info) == CKR_OK) {
        flags = info.flags;
    }
    if (result == CKR_PIN_LOCKED) {
        return 0;
    }
    return EffectiveTries(profile, flags, type).left;
}

CK_RV CheckedLogin(Key& key, CK_USER_TYPE type, const PinText& pin, int32_t& triesLeft) {
    if (const CK_RV rv = RequireSession(key); rv != CKR_OK) {
        return rv;
    }
    Profile profile;
    bool stored = false;
    CK_FLAGS flags = 0;
    if (const CK_RV rv = ProfileAndFlags(key, profile, stored, flags); rv != CKR_OK) {
        return rv;
    }
    const TriesState before = EffectiveTries(profile, flags, type);
    triesLeft = before.left;
    if (before.locked) {
        return CKR_PIN_LOCKED;
    }
    // A session that is logged in already answers C_Login without looking at the PIN.
    if (LoggedInAs(key) != kNotLoggedIn) {
        P11().C_Logout(key.session);
    }
    const CK_RV rv = P11().C_Login(key.session, type, pin.bytes, pin.length);
    triesLeft = RecordPinResult(key, type, rv);
    return rv;
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

// A new PIN must fit the length bounds the key was initialised with.
CK_RV CheckNewPin(const Key& key, CK_USER_TYPE type, const PinText& pin) {
    Profile profile;
    if (const CK_RV rv = LoadOrMakeProfile(key, profile); rv != CKR_OK) {
        return rv;
    }
    const PinCounter& counter = profile.Counter(type);
    const std::size_t length = PinCharacters(pin);
    return length < counter.minLength || length > counter.maxLength ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// What a PIN change starts with: the new PIN must fit the key's bounds, then the one who
// may change it logs in with `checked`, which really checks that PIN (C_SetPIN changes
// the PIN of whoever is logged in; C_InitPIN needs the SO).
CK_RV PinChange(int32_t handle, Key*& key, CK_USER_TYPE checkedType, const char* checked,
                PinText& checkedText, CK_USER_TYPE newType, const char* newPin, PinText& newText) {
    if (!AsPin(checked, checkedText) || !AsPin(newPin, newText)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (const CK_RV rv = RequireKeySession(handle, key); rv != CKR_OK) {
        return rv;
    }
    if (const CK_RV rv = CheckNewPin(*key, newType, newText); rv != CKR_OK) {
        return rv;
    }
    int32_t tries = 0;
    return CheckedLogin(*key, checkedType, checkedText, tries);
}

int32_t Login(int32_t handle, CK_USER_TYPE type, const char* pin, int32_t* remainingTries) {
    return Guarded([&]() -> int32_t {
        if (remainingTries == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        PinText pinText;
        if (!AsPin(pin, pinText)) {
            return CKR_ARGUMENTS_BAD;
        }
        if (const CK_RV rv = RequireKeySession(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        int32_t tries = 0;
        const CK_RV rv = CheckedLogin(*key, type, pinText, tries);
        *remainingTries = tries;
        return Status(rv);
    });
}

} // namespace

extern "C" TARNWICK_API int32_t token_login(int32_t key, const char* userPin, int32_t* remainingTries) {
    return Login(key, CKU_USER, userPin, remainingTries);
}

extern "C" TARNWICK_API int32_t token_login_so(int32_t key, const char* soPin, int32_t* remainingTries) {
    return Login(key, CKU_SO, soPin, remainingTries);
}

extern "C" TARNWICK_API int32_t token_logout(int32_t handle) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        if (const CK_RV rv = RequireKey(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        if (key->session == CK_INVALID_HANDLE) {
            return Status(CKR_USER_NOT_LOGGED_IN);
        }
        return Status(P11().C_Logout(key->session));
    });
}

extern "C" TARNWICK_API int32_t token_change_upin(int32_t handle, const char* oldPin, const char* newPin) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        PinText oldText;
        PinText newText;
        if (const CK_RV rv = PinChange(handle, key, CKU_USER, oldPin, oldText, CKU_USER, newPin, newText);
            rv != CKR_OK) {
            return Status(rv);
        }
        // The holder stays logged in, as after any login.
        return Status(
            P11().C_SetPIN(key->session, oldText.bytes, oldText.length, newText.bytes, newText.length));
    });
}

extern "C" TARNWICK_API int32_t token_change_sopin(int32_t handle, const char* oldSoPin,
                                                   const char* newSoPin) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        PinText oldText;
        PinText newText;
        if (const CK_RV rv = PinChange(handle, key, CKU_SO, oldSoPin, oldText, CKU_SO, newSoPin, newText);
            rv != CKR_OK) {
            return Status(rv);
        }
        const CK_RV rv =
            P11().C_SetPIN(key->session, oldText.bytes, oldText.length, newText.bytes, newText.length);
        P11().C_Logout(key->session);
        return Status(rv);
    });
}

extern "C" TARNWICK_API int32_t token_set_upin(int32_t handle, const char* soPin, const char* newUserPin) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        PinText soText;
        PinText userText;
        if (const CK_RV rv = PinChange(handle, key, CKU_SO, soPin, soText, CKU_USER, newUserPin, userText);
            rv != CKR_OK) {
            return Status(rv);
        }
        const CK_RV rv = P11().C_InitPIN(key->session, userText.bytes, userText.length);
        if (rv == CKR_OK) {
            // A new user PIN starts with all its tries: this is how a blocked PIN is unblocked.
            RecordPinResult(*key, CKU_USER, CKR_OK);
        }
        P11().C_Logout(key->session);
        return Status(rv);
    });
}

extern "C" TARNWICK_API int32_t token_get_pin_state(int32_t handle, int32_t pinType, int32_t* remainingTries,
                                                    int32_t* maxTries, int32_t* field3, int32_t* field4,
                                                    int32_t* locked, int32_t* field6) {
    return Guarded([&]() -> int32_t {
        int32_t* outputs[] = {remainingTries, maxTries, field3, field4, locked, field6};
        for (int32_t* output : outputs) {
            if (output == nullptr) {
                return CKR_ARGUMENTS_BAD;
            }
            *output = 0;
        }
        if (pinType != TW_PIN_SO && pinType != TW_PIN_USER) {
            return CKR_ARGUMENTS_BAD;
        }
        const CK_USER_TYPE type = pinType == TW_PIN_SO ? CKU_SO : CKU_USER;
        Key* key = nullptr;
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = RequireKeyInfo(handle, key, info); rv != CKR_OK) {
            return Status(rv);
        }
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
            return CKR_USER_PIN_NOT_INITIALIZED; // a blank key has no PINs yet
        }
        if (const CK_RV rv = RequireSession(*key); rv != CKR_OK) {
            return Status(rv);
        }
        Profile profile;
        if (const CK_RV rv = LoadOrMakeProfile(*key, profile); rv != CKR_OK) {
            return Status(rv);
        }
        const TriesState state = EffectiveTries(profile, info.flags, type);
        const PinCounter& counter = profile.Counter(type);
        const CK_FLAGS toBeChanged = type == CKU_SO ? CKF_SO_PIN_TO_BE_CHANGED : CKF_USER_PIN_TO_BE_CHANGED;
        *remainingTries = state.left;
        *maxTries = state.max;
        *field3 = counter.minLength;
        *field4 = counter.maxLength;
        *locked = state.locked ? 1 : 0;
        *field6 = (info.flags & toBeChanged) != 0 ? 1 : 0;
        return CKR_OK;
    });
}
