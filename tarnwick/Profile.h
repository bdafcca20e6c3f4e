// The key profile: what a USB key of this kind knows about itself and plain PKCS#11 has
// no place for (its name as the user gave it, manufacturer and issuer texts, PIN retry
// counters and length bounds, a memory budget). It lives on the key as one public data
// object, so it travels with the key; on a key that takes no public data objects, as a
// private one written after the user's login.
//
// The value is a versioned record: the bytes "UKP", a format byte (1), then fields as
// tag (1 byte), length (2 bytes, big-endian), value. Readers skip tags they do not know,
// so later versions can add fields. A value cannot be changed in place, so an update
// creates the next generation before destroying the old one; readers take the highest
// generation, and an update interrupted between the two steps loses nothing. The
// generation is written in 8 bytes (records of 4 bytes are still read), so it never wraps
// round to lose against an older record.
#pragma once

#include "Module.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

inline constexpr uint8_t kDefaultTries = 10;
inline constexpr uint32_t kDefaultMemoryBudget = 64 * 1024;

struct PinCounter {
    uint8_t maxTries = kDefaultTries;
    uint8_t triesLeft = kDefaultTries;
    uint8_t minLength = 4;
    uint8_t maxLength = 16;
};

struct Profile {
    uint64_t generation = 0;
    std::string label;
    std::string manufacturer;
    std::string issuer;
    PinCounter user;
    PinCounter so;
    uint32_t memoryBudget = kDefaultMemoryBudget;

    PinCounter& Counter(CK_USER_TYPE type) { return type == CKU_SO ? so : user; }
};

std::vector<unsigned char> EncodeProfile(const Profile& profile);
// False when the bytes are not a profile record.
bool DecodeProfile(const std::vector<unsigned char>& bytes, Profile& profile);

// The profile a key without one starts from: its texts and PIN bounds from the token.
Profile ProfileFromToken(const CK_TOKEN_INFO& info);

// The key's stored profile with the highest generation, or nothing.
CK_RV LoadProfile(CK_SESSION_HANDLE session, std::optional<Profile>& profile);

// Keeps the newest of these profile records (every record of the key, found by a pass
// over all its objects) as the key's profile, so that LoadProfile need not search again.
void AdoptProfiles(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& records);

// The stored profile, or the one made from the token when the key has none yet.
CK_RV LoadOrMakeProfile(const Token& key, Profile& profile);

// Stores `profile` as the next generation, then destroys the older generations. On
// success profile.generation is the stored generation.
CK_RV SaveProfile(CK_SESSION_HANDLE session, Profile& profile);

} // namespace tarnwick
