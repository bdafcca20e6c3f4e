#include "Profile.h"

#include "Objects.h"

#include <algorithm>

namespace tarnwick {

namespace {

constexpr unsigned char kMagic[] = {'U', 'K', 'P'};
constexpr unsigned char kFormat = 1;

enum Tag : unsigned char {
    kTagGeneration = 1,
    kTagLabel = 2,
    kTagManufacturer = 3,
    kTagIssuer = 4,
    kTagUserPin = 5, // max tries, tries left, min length, max length
    kTagSoPin = 6,
    kTagMemoryBudget = 7,
};

void PutField(std::vector<unsigned char>& out, Tag tag, const void* value, std::size_t length) {
    length = std::min<std::size_t>(length, 0xFFFF);
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length));
    const auto* bytes = static_cast<const unsigned char*>(value);
    out.insert(out.end(), bytes, bytes + length);
}

void PutNumber(std::vector<unsigned char>& out, Tag tag, uint32_t value) {
    const unsigned char bytes[] = {static_cast<unsigned char>(value >> 24),
                                   static_cast<unsigned char>(value >> 16),
                                   static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    PutField(out, tag, bytes, sizeof bytes);
}

void PutNumber64(std::vector<unsigned char>& out, Tag tag, uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * (7 - i)));
    }
    PutField(out, tag, bytes, sizeof bytes);
}

void PutCounter(std::vector<unsigned char>& out, Tag tag, const PinCounter& counter) {
    const unsigned char bytes[] = {counter.maxTries, counter.triesLeft, counter.minLength, counter.maxLength};
    PutField(out, tag, bytes, sizeof bytes);
}

uint32_t GetNumber(const unsigned char* value) {
    return (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
}

PinCounter GetCounter(const unsigned char* value) {
    PinCounter counter{value[0], value[1], value[2], value[3]};
    // A record written by someone else must not make us report more tries than the limit.
    counter.triesLeft = std::min(counter.triesLeft, counter.maxTries);
    return counter;
}

} // namespace

std::vector<unsigned char> EncodeProfile(const Profile& profile) {
    std::vector<unsigned char> out(std::begin(kMagic), std::end(kMagic));
    out.push_back(kFormat);
    PutNumber64(out, kTagGeneration, profile.generation);
    PutField(out, kTagLabel, profile.label.data(), profile.label.size());
    PutField(out, kTagManufacturer, profile.manufacturer.data(), profile.manufacturer.size());
    PutField(out, kTagIssuer, profile.issuer.data(), profile.issuer.size());
    PutCounter(out, kTagUserPin, profile.user);
    PutCounter(out, kTagSoPin, profile.so);
    PutNumber(out, kTagMemoryBudget, profile.memoryBudget);
    return out;
}

bool DecodeProfile(const std::vector<unsigned char>& bytes, Profile& profile) {
    if (bytes.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()) ||
        bytes[3] < 1) {
        return false;
    }
    Profile decoded;
    bool hasGeneration = false;
    std::size_t at = 4;
    while (at < bytes.size()) {
        if (bytes.size() - at < 3) {
            return false;
        }
        const unsigned char tag = bytes[at];
        const std::size_t length = (std::size_t{bytes[at + 1]} << 8) | bytes[at + 2];
        at += 3;
        if (bytes.size() - at < length) {
            return false;
        }
        const unsigned char* value = bytes.data() + at;
        const std::string text(reinterpret_cast<const char*>(value), length);
        switch (tag) {
        case kTagGeneration:
            if (length != 4 && length != 8) {
                return false;
            }
            decoded.generation = 0;
            for (std::size_t i = 0; i < length; ++i) {
                decoded.generation = (decoded.generation << 8) | value[i];
            }
            hasGeneration = true;
            break;
        case kTagLabel:
            decoded.label = text;
            break;
        case kTagManufacturer:
            decoded.manufacturer = text;
            break;
        case kTagIssuer:
            decoded.issuer = text;
            break;
        case kTagUserPin:
        case kTagSoPin:
            if (length != 4) {
                return false;
            }
            (tag == kTagUserPin ? decoded.user : decoded.so) = GetCounter(value);
            break;
        case kTagMemoryBudget:
            if (length != 4) {
                return false;
            }
            decoded.memoryBudget = GetNumber(value);
            break;
        default:
            break;
        }
        at += length;
    }
    if (!hasGeneration) {
        return false;
    }
    profile = std::move(decoded);
    return true;
}

Profile ProfileFromToken(const CK_TOKEN_INFO& info) {
    Profile profile;
    profile.label = FieldText(info.label, sizeof info.label);
    profile.manufacturer = FieldText(info.manufacturerID, sizeof info.manufacturerID);
    const auto bound = [](CK_ULONG value, uint8_t fallback) {
        return value == CK_UNAVAILABLE_INFORMATION || value == 0
                   ? fallback
                   : static_cast<uint8_t>(std::min<CK_ULONG>(value, 255));
    };
    profile.user.minLength = profile.so.minLength = bound(info.ulMinPinLen, 4);
    profile.user.maxLength = profile.so.maxLength = bound(info.ulMaxPinLen, 255);
    return profile;
}

namespace {

struct StoredProfiles {
    std::optional<Profile> newest;
    CK_OBJECT_HANDLE newestObject = CK_INVALID_HANDLE;
    bool newestPrivate = false; // a private record: the module takes no public ones
    // Every readable record with its generation, so that an update can remove the old ones.
    std::vector<std::pair<CK_OBJECT_HANDLE, uint64_t>> records;
};

void ReadProfiles(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& objects,
                  StoredProfiles& stored) {
    for (const CK_OBJECT_HANDLE object : objects) {
        // A profile record is some hundred bytes: one call reads it.
        std::vector<AttributeRead> reads{{CKA_VALUE, 512}, {CKA_PRIVATE, sizeof(CK_BBOOL)}};
        Profile profile;
        if (ReadAttributes(session, object, reads) != CKR_OK || !reads[0].present ||
            !DecodeProfile(reads[0].value, profile)) {
            continue; // not ours to read, and not ours to remove
        }
        stored.records.emplace_back(object, profile.generation);
        if (!stored.newest || profile.generation > stored.newest->generation) {
            stored.newest = std::move(profile);
            stored.newestObject = object;
            stored.newestPrivate =
                reads[1].present && reads[1].value.size() == 1 && reads[1].value[0] == CK_TRUE;
        }
    }
}

CK_RV FindProfiles(CK_SESSION_HANDLE session, StoredProfiles& stored) {
    Template search;
    DataSearchTemplate(search, kProfileApplication);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(session, search, objects); rv != CKR_OK) {
        return rv;
    }
    ReadProfiles(session, objects, stored);
    return CKR_OK;
}

} // namespace

namespace {

void Remember(CK_SESSION_HANDLE session, const std::optional<Profile>& profile) {
    if (Token* key = TokenOfSession(session); key != nullptr) {
        key->profile = profile ? std::make_shared<const Profile>(*profile) : nullptr;
        key->profileKnown = true;
    }
}

} // namespace

void AdoptProfiles(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& records) {
    StoredProfiles stored;
    ReadProfiles(session, records, stored);
    Remember(session, stored.newest);
}

CK_RV LoadProfile(CK_SESSION_HANDLE session, std::optional<Profile>& profile) {
    // Kept with the key's index: our own saves keep it current.
    if (const Token* key = TokenOfSession(session); key != nullptr && key->profileKnown) {
        profile = key->profile ? std::optional<Profile>(*key->profile) : std::nullopt;
        return CKR_OK;
    }
    StoredProfiles stored;
    const CK_RV rv = FindProfiles(session, stored);
    profile = std::move(stored.newest);
    if (rv == CKR_OK) {
        Remember(session, profile);
    }
    return rv;
}

CK_RV LoadOrMakeProfile(const Token& key, Profile& profile) {
    std::optional<Profile> stored;
    if (const CK_RV rv = LoadProfile(key.session, stored); rv != CKR_OK) {
        return rv;
    }
    if (stored) {
        profile = std::move(*stored);
        return CKR_OK;
    }
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = TokenInfo(key, info); rv != CKR_OK) {
        return rv;
    }
    profile = ProfileFromToken(info);
    return CKR_OK;
}

CK_RV SaveProfile(CK_SESSION_HANDLE session, Profile& profile) {
    StoredProfiles stored;
    if (const CK_RV rv = FindProfiles(session, stored); rv != CKR_OK) {
        return rv;
    }
    if (stored.newest && stored.newest->generation == UINT64_MAX) {
        return CKR_GENERAL_ERROR; // never reached in practice: a newer record cannot be told apart
    }
    // A record that would say what the key's one record says already is not written: a
    // write costs a creation and a destruction (see below why tpm2-pkcs11 is spared those).
    if (stored.newest && stored.records.size() == 1) {
        Profile same = profile;
        same.generation = stored.newest->generation;
        if (EncodeProfile(same) == EncodeProfile(*stored.newest)) {
            profile.generation = same.generation;
            return CKR_OK;
        }
    }
    Profile next = profile;
    next.generation = stored.newest ? stored.newest->generation + 1 : 1;
    std::vector<unsigned char> value = EncodeProfile(next);
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    // A new record: public, readable before any login; a module that takes no public data
    // objects gets a private one once the user is logged in, its tries and name then known
    // only after a login. A private record is changed in place where the module allows it:
    // tpm2-pkcs11 hands the next object it creates after its lowest-numbered object was
    // destroyed the handle of one it still has, so the profile, the key's first object,
    // stays.
    CK_ATTRIBUTE change{CKA_VALUE, value.data(), value.size()};
    if (stored.newestPrivate &&
        P11().C_SetAttributeValue(session, stored.newestObject, &change, 1) == CKR_OK) {
        created = stored.newestObject;
    } else if (const CK_RV rv = CreateRecord(session, kProfileApplication, kProfileApplication, value.data(),
                                             value.size(), created);
               rv != CKR_OK) {
        return rv;
    }
    profile.generation = next.generation;
    Remember(session, next);
    // The new generation is already the one every reader takes. Every other record goes,
    // older ones and any that a writer outside our lock left with the same generation; one
    // that cannot be removed now is removed by the next update.
    std::vector<CK_OBJECT_HANDLE> others;
    for (const auto& [object, generation] : stored.records) {
        if (object != created) {
            others.push_back(object);
        }
    }
    DestroyObjects(session, others);
    return CKR_OK;
}

} // namespace tarnwick
