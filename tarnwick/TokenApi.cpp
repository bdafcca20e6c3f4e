// Loading the module, finding keys, what a key reports about itself, renaming and
// initialising a key.
#include "Memory.h"
#include "Module.h"
#include "Objects.h"
#include "Pins.h"
#include "Profile.h"
#include "tarnwick.h"

#include <array>
#include <cstring>
#include <openssl/crypto.h>

using namespace tarnwick;

namespace {

constexpr std::size_t kSerialCapacity = 33;
constexpr std::size_t kLabelCapacity = 129;
constexpr std::size_t kTextCapacity = 65;
constexpr std::size_t kLabelBuffer = 64; // token_set_label's buffer
constexpr std::size_t kFormatField = 32;

int32_t Version(const CK_VERSION& version) {
    return version.major * 256 + version.minor;
}

// The initialisation block: five 32-byte texts (a text may fill its field without a
// terminator), then six counts. The PINs are copied out so they can be wiped.
struct FormatBlock {
    std::string label;
    std::string manufacturer;
    std::string issuer;
    std::array<char, kFormatField + 1> soPin{};
    std::array<char, kFormatField + 1> userPin{};
    uint8_t userRetries = 0;
    uint8_t soRetries = 0;
    uint8_t minUserPinLen = 0;
    uint8_t maxUserPinLen = 0;
    uint8_t minSoPinLen = 0;
    uint8_t maxSoPinLen = 0;

    explicit FormatBlock(const uint8_t* block) {
        const auto field = [block](std::size_t index) {
            const char* start = reinterpret_cast<const char*>(block) + index * kFormatField;
            return std::string(start, BoundedLength(start, kFormatField));
        };
        label = field(0);
        manufacturer = field(1);
        issuer = field(2);
        const char* so = reinterpret_cast<const char*>(block) + 3 * kFormatField;
        const char* user = reinterpret_cast<const char*>(block) + 4 * kFormatField;
        std::memcpy(soPin.data(), so, BoundedLength(so, kFormatField));
        std::memcpy(userPin.data(), user, BoundedLength(user, kFormatField));
        const uint8_t* counts = block + 5 * kFormatField;
        userRetries = counts[0];
        soRetries = counts[1];
        minUserPinLen = counts[2];
        maxUserPinLen = counts[3];
        minSoPinLen = counts[4];
        maxSoPinLen = counts[5];
    }
    FormatBlock(const FormatBlock&) = delete;
    FormatBlock& operator=(const FormatBlock&) = delete;
    ~FormatBlock() {
        OPENSSL_cleanse(soPin.data(), soPin.size());
        OPENSSL_cleanse(userPin.data(), userPin.size());
    }

    CK_RV Check(PinText& so, PinText& user) const {
        if (userRetries == 0 || soRetries == 0 || minUserPinLen == 0 || minSoPinLen == 0 ||
            minUserPinLen > maxUserPinLen || minSoPinLen > maxSoPinLen) {
            return CKR_ARGUMENTS_BAD;
        }
        AsPin(soPin.data(), so);
        AsPin(userPin.data(), user);
        const auto within = [](const PinText& pin, uint8_t min, uint8_t max) {
            return pin.length >= min && pin.length <= max;
        };
        // Refused before the key is touched: a key wiped with a PIN it then refuses
        // would be lost.
        if (!within(so, minSoPinLen, maxSoPinLen) || !within(user, minUserPinLen, maxUserPinLen)) {
            return CKR_PIN_LEN_RANGE;
        }
        return CKR_OK;
    }

    Profile MakeProfile() const {
        Profile profile;
        profile.label = label;
        profile.manufacturer = manufacturer;
        profile.issuer = issuer;
        profile.user = PinCounter{userRetries, userRetries, minUserPinLen, maxUserPinLen};
        profile.so = PinCounter{soRetries, soRetries, minSoPinLen, maxSoPinLen};
        return profile;
    }
};

// PKCS#11 takes a label as 32 blank-padded bytes. The block's label fits; a cut never
// splits a UTF-8 sequence.
std::array<CK_UTF8CHAR, 32> TokenLabel(const std::string& label) {
    std::array<CK_UTF8CHAR, 32> padded;
    padded.fill(' ');
    char cut[33];
    CopyOut(label, cut, sizeof cut, true);
    std::memcpy(padded.data(), cut, std::strlen(cut));
    return padded;
}

// The token's own PIN bounds (bytes); a module that sets none leaves them 0 or unavailable.
bool WithinTokenBounds(const CK_TOKEN_INFO& info, const PinText& pin) {
    const bool hasMin = info.ulMinPinLen != CK_UNAVAILABLE_INFORMATION;
    const bool hasMax = info.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION && info.ulMaxPinLen != 0;
    return (!hasMin || pin.length >= info.ulMinPinLen) && (!hasMax || pin.length <= info.ulMaxPinLen);
}

// Wipes the key and sets both PINs; on success the block's profile is the key's profile.
CK_RV InitialiseToken(Token& key, const FormatBlock& block, const PinText& soPin, const PinText& userPin) {
    // C_InitToken refuses while this application has any session on the token.
    CloseSession(key);
    P11().C_CloseAllSessions(key.slot);
    // The slot is checked once more right before the wipe: a wipe is the one step that
    // must never reach another key.
    if (const CK_RV rv = SameToken(key); rv != CKR_OK) {
        return rv;
    }
    const std::array<CK_UTF8CHAR, 32> label = TokenLabel(block.label);
    CK_RV rv = P11().C_InitToken(key.slot, soPin.bytes, soPin.length, const_cast<CK_UTF8CHAR*>(label.data()));
    if (rv != CKR_OK) {
        return rv;
    }
    // The wiped token carries the new label (and may carry a new serial): it is still this key.
    RememberToken(key);
    if (rv = RequireSession(key); rv != CKR_OK) {
        return rv;
    }
    // The module's OK is not enough: openCryptoki answers OK on an initialised token and
    // leaves it with no SO PIN that works. A key whose new SO PIN is refused was not
    // initialised, whatever the module said.
    if (rv = P11().C_Login(key.session, CKU_SO, soPin.bytes, soPin.length); rv != CKR_OK) {
        return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ? rv : TW_NOT_INITIALISABLE;
    }
    rv = P11().C_InitPIN(key.session, userPin.bytes, userPin.length);
    P11().C_Logout(key.session);
    if (rv != CKR_OK) {
        return rv;
    }
    Profile profile = block.MakeProfile();
    if (rv = SaveProfile(key.session, profile); rv == CKR_OK || !State().tries.counts) {
        return rv;
    }
    // A key that takes no record before a login (tpm2-pkcs11 takes only private data
    // objects, and only from its user) gets the profile as a private record under the new
    // user PIN. Where even that fails the key is initialised all the same: a module that
    // counts its own tries does without our records, with the token's own texts and bounds.
    if (P11().C_Login(key.session, CKU_USER, userPin.bytes, userPin.length) == CKR_OK) {
        SaveProfile(key.session, profile);
        P11().C_Logout(key.session);
    }
    return CKR_OK;
}

// The key's session; CKR_OK without one for a blank token, which takes no sessions before
// it is initialised, yet is a key: it is how a new key is made.
CK_RV SessionOrBlank(Token& key) {
    const CK_RV rv = RequireSession(key);
    if (rv == CKR_TOKEN_NOT_RECOGNIZED) {
        CK_TOKEN_INFO info{};
        if (TokenInfo(key, info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
            return CKR_OK;
        }
    }
    return rv;
}

CK_RV Format(Token& key, const FormatBlock& block) {
    PinText soPin;
    PinText userPin;
    if (const CK_RV rv = block.Check(soPin, userPin); rv != CKR_OK) {
        return rv;
    }
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = TokenInfo(key, info); rv != CKR_OK) {
        return rv;
    }
    // A PIN the module refuses after the wipe would leave a key nobody can log in to.
    if (!WithinTokenBounds(info, soPin) || !WithinTokenBounds(info, userPin)) {
        return CKR_PIN_LEN_RANGE;
    }
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
        return InitialiseToken(key, block, soPin, userPin);
    }
    // Wiping an initialised key checks its SO PIN: a try like any other.
    int32_t tries = 0;
    return CountedPinCheck(
        key, CKU_SO, tries, [&] { return InitialiseToken(key, block, soPin, userPin); },
        /*restoreOnSuccess=*/false);
}

} // namespace

extern "C" TARNWICK_API int32_t init_pkcs11(const char* moduleName) {
    return Guarded([&]() -> int32_t {
        if (moduleName == nullptr || *moduleName == '\0') {
            return CKR_ARGUMENTS_BAD;
        }
        return Status(LoadModule(moduleName));
    });
}

extern "C" TARNWICK_API int32_t token_find(int32_t* keyList, int32_t* count) {
    return Guarded([&]() -> int32_t {
        if (keyList == nullptr || count == nullptr || *count < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        if (const CK_RV rv = RequireModule(); rv != CKR_OK) {
            return Status(rv);
        }
        const std::size_t capacity = std::min<std::size_t>(static_cast<std::size_t>(*count), TW_MAX_KEYS);
        const CK_RV rv = Rediscover();
        if (rv != CKR_OK) {
            *count = 0;
            return Status(rv);
        }
        const std::vector<Token>& keys = State().keys;
        for (std::size_t i = 0; i < keys.size() && i < capacity; ++i) {
            keyList[i] = static_cast<int32_t>(static_cast<uint32_t>(keys[i].slot));
        }
        *count = static_cast<int32_t>(keys.size());
        return keys.size() > capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t token_connect(int32_t handle) {
    return Guarded([&]() -> int32_t {
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        return Status(SessionOrBlank(*key));
    });
}

extern "C" TARNWICK_API int32_t token_get_info(int32_t handle, char* serialNumber, char* label,
                                               char* manufacturer, char* model, int32_t* maxPinLen,
                                               int32_t* minPinLen, int32_t* totalSpace, int32_t* freeSpace,
                                               int32_t* hardwareVersion, int32_t* firmwareVersion) {
    return Guarded([&]() -> int32_t {
        if (serialNumber == nullptr || label == nullptr || manufacturer == nullptr || model == nullptr ||
            maxPinLen == nullptr || minPinLen == nullptr || totalSpace == nullptr || freeSpace == nullptr ||
            hardwareVersion == nullptr || firmwareVersion == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        CK_TOKEN_INFO info{};
        if (const CK_RV rv = RequireTokenInfo(handle, key, info); rv != CKR_OK) {
            return Status(rv);
        }
        std::optional<Profile> profile;
        if ((info.flags & CKF_TOKEN_INITIALIZED) != 0) {
            if (const CK_RV rv = RequireSession(*key); rv != CKR_OK) {
                return Status(rv);
            }
            // One pass over the key's objects counts its memory and finds its profile.
            if (const CK_RV rv = CountUsedMemory(*key, info); rv != CKR_OK) {
                return Status(rv);
            }
            if (const CK_RV rv = LoadProfile(key->session, profile); rv != CKR_OK) {
                return Status(rv);
            }
        }
        MemoryFigures memory;
        if (const CK_RV rv = KeyMemory(*key, info, profile, memory); rv != CKR_OK) {
            return Status(rv);
        }
        const Profile fromToken = ProfileFromToken(info);
        const Profile& texts = profile ? *profile : fromToken;
        CopyOut(FieldText(info.serialNumber, sizeof info.serialNumber), serialNumber, kSerialCapacity);
        CopyOut(texts.label, label, kLabelCapacity, true);
        CopyOut(texts.manufacturer, manufacturer, kTextCapacity);
        CopyOut(FieldText(info.model, sizeof info.model), model, kTextCapacity);
        *maxPinLen = texts.user.maxLength;
        *minPinLen = texts.user.minLength;
        *totalSpace = ClampToInt32(memory.total);
        *freeSpace = ClampToInt32(memory.free);
        *hardwareVersion = Version(info.hardwareVersion);
        *firmwareVersion = Version(info.firmwareVersion);
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t token_reload_all_objects(int32_t handle) {
    return Guarded([&]() -> int32_t {
        // The key's index is read again at its next use; the session too may have gone
        // stale, when the key was pulled out and put back.
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        ForgetObjects(*key);
        return Status(SessionOrBlank(*key));
    });
}

extern "C" TARNWICK_API int32_t token_set_label(int32_t handle, const char* label) {
    return Guarded([&]() -> int32_t {
        if (label == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        if (const CK_RV rv = RequireTokenSession(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        const KeyLock lock(*key);
        if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
            return Status(rv);
        }
        Profile profile;
        if (const CK_RV rv = LoadOrMakeProfile(*key, profile); rv != CKR_OK) {
            return Status(rv);
        }
        // The PKCS#11 label cannot change without wiping the key; the profile's label is
        // the key's name from now on.
        profile.label.assign(label, BoundedLength(label, kLabelBuffer));
        return Status(SaveProfile(key->session, profile));
    });
}

extern "C" TARNWICK_API int32_t token_format(int32_t handle, const uint8_t* params) {
    return Guarded([&]() -> int32_t {
        if (params == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        const FormatBlock block(params);
        return Status(Format(*key, block));
    });
}
