/*
 * Estimates how many bytes a key's objects occupy and decides whether more would fit. One formula,
 * Charge, is fed value lengths either from the module's attribute replies or from a template, so
 * stored and planned objects are measured alike. KeyMemory prefers the token's own figures and
 * falls back to a budget minus a counted total. That count needs an open session and is kept in
 * the key until ForgetObjects drops it; the pass that makes it also collects the profile records.
 * CheckRoom runs the whole chain for a caller about to write.
 */
#include "Memory.h"

#include "Profile.h"
#include "tarnwick.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tarnwick {

namespace {

// Bookkeeping a key spends on any object, whatever its size.
constexpr uint64_t kObjectOverhead = 64;

// The stored values that take room. Private-key parts are missing on purpose: they are
// estimated from the modulus (see PrivateKeyParts).
constexpr std::array<CK_ATTRIBUTE_TYPE, 11> kChargedAttributes = {
    CKA_VALUE,  CKA_LABEL,         CKA_ID,      CKA_APPLICATION,     CKA_OBJECT_ID, CKA_SUBJECT,
    CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_POINT};

// An RSA private key holds d, p, q, d mod (p-1), d mod (q-1) and q^-1 mod p beside the
// modulus: about three and a half times its length.
uint64_t PrivateKeyParts(uint64_t modulusLength) {
    // Multiplying before dividing keeps the half: a 256-byte modulus gives 896, where 7 / 2 taken
    // first would give 768.
    return modulusLength * 7 / 2;
}

// `lengthOf` gives the length of a value, or zero or less when there is none. An RSA private key
// with a 256-byte modulus and a 3-byte exponent comes to 64 + 256 + 3 + 896 = 1219, plus its
// label, id and other charged values.
template <typename LengthOf> uint64_t Charge(CK_OBJECT_CLASS objectClass, LengthOf lengthOf) {
    uint64_t total = kObjectOverhead;
    for (const CK_ATTRIBUTE_TYPE type : kChargedAttributes) {
        const long length = lengthOf(type);
        if (length > 0) {
            total += static_cast<uint64_t>(length);
        }
    }
    // A missing modulus, as in an EC private key, adds nothing. The clamp to 0 must come before
    // the cast, or -1 would turn into a huge unsigned length.
    if (objectClass == CKO_PRIVATE_KEY) {
        total += PrivateKeyParts(static_cast<uint64_t>(std::max(lengthOf(CKA_MODULUS), 0L)));
    }
    return total;
}

CK_RV UsedMemory(Token& key, uint64_t& used) {
    used = 0;
    Template everything;
    // Session objects vanish with their session, so only token objects are counted.
    everything.AddBool(CKA_TOKEN, true);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(key.session, everything, objects); rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> profiles;
    for (const CK_OBJECT_HANDLE object : objects) {
        // Reset for each object, because StoredCharge leaves the flag untouched on its early
        // returns and for objects that are not data.
        bool isProfile = false;
        used += StoredCharge(key.session, object, &isProfile);
        if (isProfile) {
            profiles.push_back(object);
        }
    }
    // A profile already known is kept; the records found here serve only a key whose profile has
    // not been looked up.
    if (!key.profileKnown) {
        AdoptProfiles(key.session, profiles);
    }
    return CKR_OK;
}

bool Reported(CK_ULONG value) {
    return value != CK_UNAVAILABLE_INFORMATION && value != CK_EFFECTIVELY_INFINITE;
}

} // namespace

uint64_t StoredCharge(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool* isProfile) {
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    unsigned char application[256];
    // The class takes slot 0, so charged attribute i sits in slot i + 1. A null pointer asks the
    // module for the length alone.
    std::array<CK_ATTRIBUTE, kChargedAttributes.size() + 1> attributes{};
    attributes[0] = CK_ATTRIBUTE{CKA_CLASS, &objectClass, sizeof objectClass};
    for (std::size_t i = 0; i < kChargedAttributes.size(); ++i) {
        attributes[i + 1] = CK_ATTRIBUTE{kChargedAttributes[i], nullptr, 0};
        if (kChargedAttributes[i] == CKA_APPLICATION) {
            // Read, not only measured: the CD-ROM area is not charged.
            attributes[i + 1].pValue = application;
            attributes[i + 1].ulValueLen = sizeof application;
        }
    }
    // One call: lengths of the values, the class and the application. Attributes an object
    // lacks come back as unavailable, and the call says so, but every other one is filled in.
    const CK_RV rv = P11().C_GetAttributeValue(session, object, attributes.data(), attributes.size());
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
        rv != CKR_BUFFER_TOO_SMALL) {
        // An object that cannot be read still counts its fixed overhead, so one bad read does not
        // stop the whole count.
        return kObjectOverhead;
    }
    if (attributes[0].ulValueLen != sizeof objectClass) {
        objectClass = CKO_DATA;
    }
    if (objectClass == CKO_DATA) {
        for (const CK_ATTRIBUTE& attribute : attributes) {
            // The unavailable marker is the largest CK_ULONG, so it must be ruled out before it
            // serves as a length over the 256-byte buffer.
            if (attribute.type != CKA_APPLICATION || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                continue;
            }
            const std::string_view name(reinterpret_cast<const char*>(application), attribute.ulValueLen);
            if (name == kCdromApplication) {
                return 0;
            }
            if (isProfile != nullptr) {
                *isProfile = name == kProfileApplication;
            }
        }
    }
    return Charge(objectClass, [&](CK_ATTRIBUTE_TYPE type) -> long {
        for (std::size_t i = 1; i < attributes.size(); ++i) {
            if (attributes[i].type == type) {
                const CK_ULONG length = attributes[i].ulValueLen;
                return length == CK_UNAVAILABLE_INFORMATION ? -1 : static_cast<long>(length);
            }
        }
        return -1;
    });
}

uint64_t CreatedCharge(const Template& tpl) {
    const std::vector<unsigned char>* application = tpl.Value(CKA_APPLICATION);
    if (application != nullptr && std::string_view(reinterpret_cast<const char*>(application->data()),
                                                   application->size()) == kCdromApplication) {
        return 0;
    }
    // A template without a usable class is charged as a data object, the same default StoredCharge
    // takes.
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    if (const std::vector<unsigned char>* value = tpl.Value(CKA_CLASS);
        value != nullptr && value->size() == sizeof objectClass) {
        std::memcpy(&objectClass, value->data(), sizeof objectClass);
    }
    return TemplateCharge(tpl, objectClass);
}

uint64_t TemplateCharge(const Template& tpl, CK_OBJECT_CLASS objectClass) {
    return Charge(objectClass, [&](CK_ATTRIBUTE_TYPE type) { return tpl.Length(type); });
}

CK_RV KeyMemory(Token& key, const CK_TOKEN_INFO& info, const std::optional<Profile>& profile,
                MemoryFigures& figures) {
    figures = {};
    // Total and free are taken only as a pair, public before private, so the two figures never
    // come from different sources.
    if (Reported(info.ulTotalPublicMemory) && Reported(info.ulFreePublicMemory)) {
        figures = {info.ulTotalPublicMemory, info.ulFreePublicMemory};
        return CKR_OK;
    }
    if (Reported(info.ulTotalPrivateMemory) && Reported(info.ulFreePrivateMemory)) {
        figures = {info.ulTotalPrivateMemory, info.ulFreePrivateMemory};
        return CKR_OK;
    }
    // Must precede the count: without a session CountUsedMemory succeeds but leaves usedMemory
    // empty, and it is dereferenced below.
    if (key.session == CK_INVALID_HANDLE) {
        // A blank key: nothing on it, the whole default budget free.
        figures = {kDefaultMemoryBudget, kDefaultMemoryBudget};
        return CKR_OK;
    }
    if (const CK_RV rv = CountUsedMemory(key, info); rv != CKR_OK) {
        return rv;
    }
    figures.total = profile ? profile->memoryBudget : kDefaultMemoryBudget;
    // A key may hold more than its budget: with a total of 1000 and 1200 used, free is 0 instead
    // of wrapping around.
    figures.free = figures.total > *key.usedMemory ? figures.total - *key.usedMemory : 0;
    return CKR_OK;
}

CK_RV CountUsedMemory(Token& key, const CK_TOKEN_INFO& info) {
    const bool reports = (Reported(info.ulTotalPublicMemory) && Reported(info.ulFreePublicMemory)) ||
                         (Reported(info.ulTotalPrivateMemory) && Reported(info.ulFreePrivateMemory));
    if (reports || key.usedMemory || key.session == CK_INVALID_HANDLE) {
        return CKR_OK;
    }
    uint64_t used = 0;
    if (const CK_RV rv = UsedMemory(key, used); rv != CKR_OK) {
        return rv;
    }
    // Stored only after a complete pass, so a failed search leaves no partial total and the next
    // call counts again.
    key.usedMemory = used;
    return CKR_OK;
}

CK_RV CheckRoom(Token& key, uint64_t needed) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = TokenInfo(key, info); rv != CKR_OK) {
        return rv;
    }
    std::optional<Profile> profile;
    if (const CK_RV rv = LoadProfile(key.session, profile); rv != CKR_OK) {
        return rv;
    }
    MemoryFigures figures;
    if (const CK_RV rv = KeyMemory(key, info, profile, figures); rv != CKR_OK) {
        return rv;
    }
    // An exact fit passes: 500 needed with 500 free is CKR_OK, 501 is TW_KEY_FULL.
    return needed > figures.free ? TW_KEY_FULL : CKR_OK;
}

} // namespace tarnwick
