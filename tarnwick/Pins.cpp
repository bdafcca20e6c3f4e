#include "Pins.h"

#include "Objects.h"
#include "PendingImport.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <optional>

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

CK_RV ProfileAndFlags(Token& key, Profile& profile, bool& stored, CK_FLAGS& flags) {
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
    // Never more tries than the key itself allows.
    if (const uint8_t limit = State().tries.limit; limit != 0 && state.max > limit) {
        state.max = limit;
        state.left = std::min(state.left, state.max);
    }
    // A blank token reports its SO PIN as locked: it has no PINs yet, so its flags mean nothing.
    if ((tokenFlags & CKF_TOKEN_INITIALIZED) != 0) {
        const CK_FLAGS countLow = type == CKU_SO ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
        if ((tokenFlags & LockedFlag(type)) != 0) {
            state.left = 0;
        } else if ((tokenFlags & FinalTryFlag(type)) != 0 && state.left > 1) {
            state.left = 1;
        } else if ((tokenFlags & countLow) != 0 && state.left >= state.max && state.max > 1) {
            // At least one wrong try since the last right one, which we did not see.
            state.left = state.max - 1;
        }
    }
    state.locked = state.left == 0;
    return state;
}

namespace {
std::optional<uint8_t>& Unstored(Token& key, CK_USER_TYPE type) {
    return key.unstoredTries[type == CKU_SO ? 0 : 1];
}
} // namespace

TriesState KeyTries(const Token& key, const Profile& profile, CK_FLAGS tokenFlags, CK_USER_TYPE type) {
    TriesState state = EffectiveTries(profile, tokenFlags, type);
    if (const std::optional<uint8_t>& unstored = key.unstoredTries[type == CKU_SO ? 0 : 1];
        unstored && *unstored < state.left) {
        state.left = *unstored;
        state.locked = state.left == 0;
    }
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

namespace {

// Stores the counter of `type` as `triesLeft` in the key's profile (creating the profile
// of a key made by another tool). Returns the store's status.
CK_RV StoreTries(Token& key, Profile& profile, CK_USER_TYPE type, uint8_t triesLeft) {
    PinCounter& counter = profile.Counter(type);
    counter.triesLeft = std::min(triesLeft, counter.maxTries);
    return SaveProfile(key.session, profile);
}

// The tries left as the key reports them now, after an attempt changed its own flags.
int32_t TriesNow(Token& key, const Profile& profile, CK_FLAGS flags, CK_USER_TYPE type) {
    CK_TOKEN_INFO info{};
    if (TokenInfo(key, info) == CKR_OK) {
        flags = info.flags;
    }
    return KeyTries(key, profile, flags, type).left;
}

} // namespace

CK_RV CountedPinCheck(Token& key, CK_USER_TYPE type, int32_t& triesLeft, const std::function<CK_RV()>& check,
                      bool restoreOnSuccess) {
    triesLeft = kTriesUnknown;
    if (const CK_RV rv = RequireSession(key); rv != CKR_OK) {
        return rv;
    }
    // Another of our processes on this key waits until the try is counted and judged. A
    // try that cannot be serialised so is not made: two processes would both count from
    // the same number, and a try would be lost.
    const KeyLock lock(key);
    if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
        return rv;
    }
    Profile profile;
    bool stored = false;
    CK_FLAGS flags = 0;
    if (const CK_RV rv = ProfileAndFlags(key, profile, stored, flags); rv != CKR_OK) {
        return rv;
    }
    const TriesState before = KeyTries(key, profile, flags, type);
    triesLeft = before.left;
    if (before.locked) {
        return CKR_PIN_LOCKED;
    }
    // The try is spent before the module sees the PIN: a crash or a pulled key between
    // the two steps must not give a free try, and a key whose count cannot be lowered
    // must not be tried at all, or it could never block.
    // A key whose profile cannot be written before the login (it refuses the write, is
    // write-protected, or takes no public data objects) is left to its own counter, where
    // the module keeps one; only a module known never to block a PIN is not tried.
    const auto spent = static_cast<uint8_t>(before.left - 1);
    if (StoreTries(key, profile, type, spent) != CKR_OK) {
        if (!State().tries.counts) {
            return TW_PIN_NOT_COUNTED;
        }
        Unstored(key, type) = spent;
    }
    triesLeft = KeyTries(key, profile, flags, type).left;
    const CK_RV rv = check();
    if (rv == CKR_OK) {
        Unstored(key, type).reset();
        const PinCounter& counter = profile.Counter(type);
        // After the login a key that refused the write before may take it (as a private
        // record); the PIN has all its tries either way.
        const int32_t spentLeft = triesLeft;
        if (!restoreOnSuccess || StoreTries(key, profile, type, counter.maxTries) == CKR_OK ||
            State().tries.counts) {
            triesLeft = EffectiveTries(profile, 0, type).max;
        } else {
            triesLeft = spentLeft;
        }
        return rv;
    }
    if (RequireSession(key) != CKR_OK) {
        return rv;
    }
    if (rv == CKR_PIN_LOCKED) {
        // The key keeps a counter of its own and has just used it up.
        if (StoreTries(key, profile, type, 0) != CKR_OK) {
            Unstored(key, type) = 0;
        }
        triesLeft = 0;
        return rv;
    }
    // Any other failure keeps the try used: the module may have judged the PIN before it
    // failed (a key pulled out mid-check), and a failure that refunded the try could be
    // provoked at will.
    triesLeft = TriesNow(key, profile, flags, type);
    return rv;
}

CK_RV RestoreTries(Token& key, CK_USER_TYPE type) {
    const KeyLock lock(key);
    if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
        return rv;
    }
    Unstored(key, type).reset();
    Profile profile;
    bool stored = false;
    CK_FLAGS flags = 0;
    if (const CK_RV rv = ProfileAndFlags(key, profile, stored, flags); rv != CKR_OK) {
        return rv;
    }
    return StoreTries(key, profile, type, profile.Counter(type).maxTries);
}

CK_RV CheckedLogin(Token& key, CK_USER_TYPE type, const PinText& pin, int32_t& triesLeft) {
    return CountedPinCheck(key, type, triesLeft, [&]() -> CK_RV {
        // A session that is logged in already answers C_Login without looking at the PIN.
        if (LoggedInAs(key) != kNotLoggedIn) {
            P11().C_Logout(key.session);
        }
        const CK_RV rv = P11().C_Login(key.session, type, pin.bytes, pin.length);
        // What the key shows depends on who is logged in.
        ForgetObjects(key);
        return rv;
    });
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

// A new PIN must fit the length bounds the key was initialised with.
CK_RV CheckNewPin(const Token& key, CK_USER_TYPE type, const PinText& pin) {
    Profile profile;
    if (const CK_RV rv = LoadOrMakeProfile(key, profile); rv != CKR_OK) {
        return rv;
    }
    const PinCounter& counter = profile.Counter(type);
    // Bounds are bytes, as PKCS#11 gives them.
    const std::size_t length = pin.length;
    return length < counter.minLength || length > counter.maxLength ? CKR_PIN_LEN_RANGE : CKR_OK;
}

// What a PIN change starts with: the new PIN must fit the key's bounds, then the one who
// may change it logs in with `checked`, which really checks that PIN (C_SetPIN changes
// the PIN of whoever is logged in; C_InitPIN needs the SO). `lock` holds the key from the
// bounds read to the end of the change, which the caller makes while it lives.
CK_RV PinChange(int32_t handle, Token*& key, std::optional<KeyLock>& lock, CK_USER_TYPE checkedType,
                const char* checked, PinText& checkedText, CK_USER_TYPE newType, const char* newPin,
                PinText& newText) {
    if (!AsPin(checked, checkedText) || !AsPin(newPin, newText)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (const CK_RV rv = RequireTokenSession(handle, key); rv != CKR_OK) {
        return rv;
    }
    lock.emplace(*key);
    if (const CK_RV rv = lock->Failure(); rv != CKR_OK) {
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
        // Never 0 for a PIN that is not blocked: a caller takes 0 as "blocked".
        *remainingTries = kTriesUnknown;
        Token* key = nullptr;
        PinText pinText;
        if (!AsPin(pin, pinText)) {
            return CKR_ARGUMENTS_BAD;
        }
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        int32_t tries = kTriesUnknown;
        const CK_RV rv = CheckedLogin(*key, type, pinText, tries);
        *remainingTries = tries;
        // The key may come back from being pulled out in the middle of an import; only now
        // can every object that import left be seen. The login stands whatever this finds.
        if (rv == CKR_OK && type == CKU_USER) {
            FinishInterruptedImports(*key);
        }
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
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        if (key->session == CK_INVALID_HANDLE) {
            return Status(CKR_USER_NOT_LOGGED_IN);
        }
        ForgetObjects(*key);
        return Status(P11().C_Logout(key->session));
    });
}

extern "C" TARNWICK_API int32_t token_change_upin(int32_t handle, const char* oldPin, const char* newPin) {
    return Guarded([&]() -> int32_t {
        Token* key = nullptr;
        std::optional<KeyLock> lock;
        PinText oldText;
        PinText newText;
        if (const CK_RV rv =
                PinChange(handle, key, lock, CKU_USER, oldPin, oldText, CKU_USER, newPin, newText);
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
        Token* key = nullptr;
        std::optional<KeyLock> lock;
        PinText oldText;
        PinText newText;
        if (const CK_RV rv =
                PinChange(handle, key, lock, CKU_SO, oldSoPin, oldText, CKU_SO, newSoPin, newText);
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
        Token* key = nullptr;
        std::optional<KeyLock> lock;
        PinText soText;
        PinText userText;
        if (const CK_RV rv =
                PinChange(handle, key, lock, CKU_SO, soPin, soText, CKU_USER, newUserPin, userText);
            rv != CKR_OK) {
            return Status(rv);
        }
        const CK_RV rv = P11().C_InitPIN(key->session, userText.bytes, userText.length);
        // A new user PIN starts with all its tries: this is how a blocked PIN is unblocked.
        // openCryptoki takes no public object from its SO; it does once nobody is logged in.
        const bool restored = rv == CKR_OK && RestoreTries(*key, CKU_USER) == CKR_OK;
        P11().C_Logout(key->session);
        if (rv == CKR_OK && !restored) {
            RestoreTries(*key, CKU_USER);
        }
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
        Token* key = nullptr;
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = RequireTokenInfo(handle, key, info); rv != CKR_OK) {
            return Status(rv);
        }
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
            return CKR_USER_PIN_NOT_INITIALIZED; // a blank key has no PINs yet
        }
        if (const CK_RV rv = RequireSession(*key); rv != CKR_OK) {
            return Status(rv);
        }
        // Another process may have used tries since this one last read them: read them
        // afresh, after any check in progress. Where no lock can be had, reading is safe.
        const KeyLock lock(*key);
        if (lock.Failure() == TW_KEY_IN_USE) {
            return TW_KEY_IN_USE;
        }
        if (const CK_RV rv = TokenInfo(*key, info); rv != CKR_OK) {
            return Status(rv);
        }
        Profile profile;
        if (const CK_RV rv = LoadOrMakeProfile(*key, profile); rv != CKR_OK) {
            return Status(rv);
        }
        const TriesState state = KeyTries(*key, profile, info.flags, type);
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
