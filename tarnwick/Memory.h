// A key's memory. A key that reports its memory (C_GetTokenInfo) is taken at its word.
// SoftHSM2 and many modules report none; for them the key profile holds a budget, and
// the used memory is what the key's objects outside the CD-ROM area take, counted the
// same way for the objects on the key and for the objects an import is about to create.
// Private objects are invisible without a login, so they count only when logged in.
#pragma once

#include "Module.h"
#include "Objects.h"
#include "Profile.h"

#include <cstdint>

namespace tarnwick {

// What one object takes: a fixed overhead plus its stored values. A private key's secret
// parts are unreadable, so they are estimated from its modulus, for stored keys and for
// templates alike.
uint64_t TemplateCharge(const Template& tpl, CK_OBJECT_CLASS objectClass);

// What a stored object takes, read from the key; 0 for an object of the CD-ROM area.
// With `isProfile`, tells whether the object is a key profile record.
uint64_t StoredCharge(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool* isProfile = nullptr);

// What an object about to be created takes; 0 for an object of the CD-ROM area.
uint64_t CreatedCharge(const Template& tpl);

struct MemoryFigures {
    uint64_t total = 0;
    uint64_t free = 0;
};

// Total and free memory of a connected key, from its token information and profile. The
// used memory is counted once and kept with the key's index.
CK_RV KeyMemory(Token& key, const CK_TOKEN_INFO& info, const std::optional<Profile>& profile,
                MemoryFigures& figures);

// Counts the memory the key's objects take, unless the token reports its memory or the
// count is kept already. The same pass finds the key profile, which is kept too.
CK_RV CountUsedMemory(Token& key, const CK_TOKEN_INFO& info);

// TW_KEY_FULL when `needed` more bytes would not fit, CKR_OK when they would.
CK_RV CheckRoom(Token& key, uint64_t needed);

} // namespace tarnwick
