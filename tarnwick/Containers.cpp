#include "Containers.h"

#include "CertInfo.h"
#include "Memory.h"
#include "tarnwick.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

namespace tarnwick {

namespace {

// Longer than any name a user types; a longer "name" is a caller's mistake.
constexpr std::size_t kMaxNameBytes = 1024;
// The names of all containers, each with its terminating zero, fit in the 8192 bytes the
// program lists them into; a key whose list outgrew that could not show any container.
constexpr std::size_t kMaxListingBytes = 8192;
constexpr std::size_t kIdSize = 16;
constexpr std::size_t kStampSize = 8;
constexpr std::size_t kModulusScratch = 257;

uint64_t Stamp(const std::vector<unsigned char>& id) {
    uint64_t stamp = 0;
    for (std::size_t i = 0; i < kStampSize && i < id.size(); ++i) {
        stamp = (stamp << 8) | id[i];
    }
    return stamp;
}

} // namespace

std::vector<unsigned char> Container::ObjectId(int32_t kind) const {
    std::vector<unsigned char> objectId = id;
    objectId.push_back(static_cast<unsigned char>(kind));
    return objectId;
}

bool AsContainerName(const char* text, std::string& name) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t length = ::strnlen(text, kMaxNameBytes + 1);
    if (length == 0 || length > kMaxNameBytes) {
        return false;
    }
    name.assign(text, length);
    return true;
}

bool IsKind(int32_t kind) {
    return kind == TW_KIND_EXCHANGE || kind == TW_KIND_SIGNATURE;
}

CK_RV ListContainers(CK_SESSION_HANDLE session, std::vector<Container>& containers) {
    containers.clear();
    Template search;
    DataSearchTemplate(search, kContainerApplication);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(session, search, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        Container container;
        container.object = object;
        container.name = ReadText(session, object, CKA_LABEL);
        if (ReadAttribute(session, object, CKA_VALUE, container.id) != CKR_OK ||
            container.id.size() != kIdSize || container.name.empty()) {
            continue; // not one of ours after all
        }
        containers.push_back(std::move(container));
    }
    std::sort(containers.begin(), containers.end(),
              [](const Container& a, const Container& b) { return a.id < b.id; });
    return CKR_OK;
}

CK_RV FindContainer(CK_SESSION_HANDLE session, const std::string& name, Container& container) {
    std::vector<Container> containers;
    if (const CK_RV rv = ListContainers(session, containers); rv != CKR_OK) {
        return rv;
    }
    const auto found = std::find_if(containers.begin(), containers.end(),
                                    [&](const Container& c) { return c.name == name; });
    if (found == containers.end()) {
        return TW_CONTAINER_NOT_FOUND;
    }
    container = *found;
    return CKR_OK;
}

CK_RV FindKindObjects(CK_SESSION_HANDLE session, const Container& container, int32_t kind,
                      CK_OBJECT_CLASS objectClass, std::vector<CK_OBJECT_HANDLE>& objects) {
    Template search;
    search.Add(CKA_CLASS, &objectClass, sizeof objectClass)
        .AddBool(CKA_TOKEN, true)
        .Add(CKA_ID, container.ObjectId(kind));
    return FindObjects(session, search, objects);
}

std::vector<unsigned char> NewContainerId(const std::vector<Container>& existing) {
    uint64_t stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    for (const Container& container : existing) {
        stamp = std::max(stamp, Stamp(container.id) + 1);
    }
    std::vector<unsigned char> id(kIdSize);
    for (std::size_t i = 0; i < kStampSize; ++i) {
        id[i] = static_cast<unsigned char>(stamp >> (8 * (kStampSize - 1 - i)));
    }
    if (RAND_bytes(id.data() + kStampSize, static_cast<int>(kIdSize - kStampSize)) != 1) {
        // Uniqueness rests on the stamp; the random half only guards against two keys
        // (or clocks) producing the same stamp.
        std::fill(id.begin() + kStampSize, id.end(), 0);
    }
    return id;
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

// What a caller learns about a container's public key.
struct PublicKeyFacts {
    int32_t algorithm = -1;
    int32_t bits = 0;
    std::vector<unsigned char> modulus;
};

int32_t ModulusBits(const std::vector<unsigned char>& modulus) {
    std::size_t first = 0;
    while (first < modulus.size() && modulus[first] == 0) {
        ++first;
    }
    if (first == modulus.size()) {
        return 0;
    }
    int topBits = 0;
    for (unsigned char top = modulus[first]; top != 0; top >>= 1) {
        ++topBits;
    }
    return static_cast<int32_t>((modulus.size() - first - 1) * 8 + static_cast<std::size_t>(topBits));
}

// From a key object on the key (public or private: the modulus of either is public).
bool FactsFromKeyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PublicKeyFacts& facts) {
    CK_ULONG keyType = 0;
    if (ReadUlong(session, object, CKA_KEY_TYPE, keyType) != CKR_OK) {
        return false;
    }
    facts.algorithm = static_cast<int32_t>(keyType);
    if (keyType == CKK_RSA && ReadAttribute(session, object, CKA_MODULUS, facts.modulus) == CKR_OK) {
        facts.bits = ModulusBits(facts.modulus);
    }
    return true;
}

// From the certificate, for a container that holds a certificate alone.
bool FactsFromCertificate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PublicKeyFacts& facts) {
    std::vector<unsigned char> der;
    if (ReadAttribute(session, object, CKA_VALUE, der) != CKR_OK || der.size() > INT32_MAX) {
        return false;
    }
    const X509Ptr cert = DecodeCertificate(der.data(), static_cast<int32_t>(der.size()));
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr) {
        return false;
    }
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        facts.algorithm = CKK_RSA;
        break;
    case EVP_PKEY_EC:
        facts.algorithm = CKK_EC;
        break;
    case EVP_PKEY_DSA:
        facts.algorithm = CKK_DSA;
        break;
    default:
        facts.algorithm = -1;
        break;
    }
    facts.bits = EVP_PKEY_get_bits(key);
    BIGNUM* modulus = nullptr;
    if (facts.algorithm == CKK_RSA && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
        facts.modulus.resize(static_cast<std::size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, facts.modulus.data());
        BN_free(modulus);
    }
    return true;
}

// The container named by a caller on a connected key, with the checks every container
// entry point starts with.
CK_RV OpenContainer(int32_t handle, const char* name, Key*& key, Container& container) {
    std::string text;
    if (!AsContainerName(name, text)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (const CK_RV rv = RequireKeySession(handle, key); rv != CKR_OK) {
        return rv;
    }
    return FindContainer(key->session, text, container);
}

// The containers of a key named by a caller.
CK_RV KeyContainers(int32_t handle, Key*& key, std::vector<Container>& containers) {
    if (const CK_RV rv = RequireKeySession(handle, key); rv != CKR_OK) {
        return rv;
    }
    return ListContainers(key->session, containers);
}

// The one object of a class in a container's slot of one kind.
CK_RV FindKindObject(const Key& key, const Container& container, int32_t kind, CK_OBJECT_CLASS objectClass,
                     CK_OBJECT_HANDLE& object) {
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindKindObjects(key.session, container, kind, objectClass, objects); rv != CKR_OK) {
        return rv;
    }
    if (objects.empty()) {
        return TW_OBJECT_NOT_FOUND;
    }
    object = objects.front();
    return CKR_OK;
}

} // namespace

extern "C" TARNWICK_API int32_t container_load_all(int32_t handle, char* buffer, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (buffer == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        std::vector<Container> containers;
        if (const CK_RV rv = KeyContainers(handle, key, containers); rv != CKR_OK) {
            return Status(rv);
        }
        std::string names;
        for (const Container& container : containers) {
            names += container.name;
            names += '\0';
        }
        const std::size_t capacity = static_cast<std::size_t>(*length);
        if (names.size() > capacity || names.size() > INT32_MAX) {
            *length = ClampToInt32(names.size());
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, names.data(), names.size());
        *length = static_cast<int32_t>(names.size());
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t container_create_new(int32_t handle, const char* name) {
    return Guarded([&]() -> int32_t {
        std::string text;
        if (!AsContainerName(name, text)) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        std::vector<Container> containers;
        if (const CK_RV rv = KeyContainers(handle, key, containers); rv != CKR_OK) {
            return Status(rv);
        }
        if (std::any_of(containers.begin(), containers.end(),
                        [&](const Container& c) { return c.name == text; })) {
            return TW_CONTAINER_EXISTS;
        }
        std::size_t listing = text.size() + 1;
        for (const Container& c : containers) {
            listing += c.name.size() + 1;
        }
        if (listing > kMaxListingBytes) {
            return TW_KEY_FULL;
        }
        const std::vector<unsigned char> id = NewContainerId(containers);
        Template tpl;
        DataObjectTemplate(tpl, kContainerApplication, text, id.data(), id.size());
        if (const CK_RV rv = CheckRoom(*key, TemplateCharge(tpl, CKO_DATA)); rv != CKR_OK) {
            return Status(rv);
        }
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        return Status(CreateObject(key->session, tpl, created));
    });
}

extern "C" TARNWICK_API int32_t container_delete(int32_t handle, const char* name) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        // Private keys are invisible without the login: deleting without it would leave
        // them behind, unreachable through any container.
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        std::vector<CK_OBJECT_HANDLE> doomed;
        for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
            for (const CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
                std::vector<CK_OBJECT_HANDLE> objects;
                if (const CK_RV rv = FindKindObjects(key->session, container, kind, objectClass, objects);
                    rv != CKR_OK) {
                    return Status(rv);
                }
                doomed.insert(doomed.end(), objects.begin(), objects.end());
            }
        }
        // The container object goes last: a deletion cut short leaves a container that
        // can be deleted again, never keys without a container.
        if (const CK_RV rv = DestroyObjects(key->session, doomed); rv != CKR_OK) {
            return Status(rv);
        }
        return Status(P11().C_DestroyObject(key->session, container.object));
    });
}

extern "C" TARNWICK_API int32_t container_get_cert(int32_t handle, const char* name, int32_t kind,
                                                   uint8_t* cert, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (!IsKind(kind) || cert == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (const CK_RV rv = FindKindObject(*key, container, kind, CKO_CERTIFICATE, object); rv != CKR_OK) {
            return Status(rv);
        }
        std::vector<unsigned char> der;
        if (const CK_RV rv = ReadAttribute(key->session, object, CKA_VALUE, der); rv != CKR_OK) {
            return Status(rv);
        }
        if (der.size() > static_cast<std::size_t>(*length)) {
            *length = ClampToInt32(der.size());
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(cert, der.data(), der.size());
        *length = static_cast<int32_t>(der.size());
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t container_get_pubkey(int32_t handle, const char* name, int32_t kind,
                                                     int32_t* algorithm, int32_t* bits, uint8_t* scratch,
                                                     int32_t* scratchLength) {
    return Guarded([&]() -> int32_t {
        // The scratch buffer's size is fixed by the interface; what the caller leaves in
        // scratchLength on entry says nothing.
        if (!IsKind(kind) || algorithm == nullptr || bits == nullptr || scratch == nullptr ||
            scratchLength == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        PublicKeyFacts facts;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        const bool found = (FindKindObject(*key, container, kind, CKO_PUBLIC_KEY, object) == CKR_OK &&
                            FactsFromKeyObject(key->session, object, facts)) ||
                           (FindKindObject(*key, container, kind, CKO_CERTIFICATE, object) == CKR_OK &&
                            FactsFromCertificate(key->session, object, facts));
        if (!found) {
            return TW_OBJECT_NOT_FOUND;
        }
        *algorithm = facts.algorithm;
        *bits = facts.bits;
        *scratchLength = ClampToInt32(facts.modulus.size());
        if (facts.modulus.size() <= kModulusScratch) {
            std::memcpy(scratch, facts.modulus.data(), facts.modulus.size());
        }
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t container_get_prikey(int32_t handle, const char* name, int32_t kind,
                                                     int32_t* value1, int32_t* value2) {
    return Guarded([&]() -> int32_t {
        if (!IsKind(kind) || value1 == nullptr || value2 == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN; // private keys are invisible without the login
        }
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (const CK_RV rv = FindKindObject(*key, container, kind, CKO_PRIVATE_KEY, object); rv != CKR_OK) {
            return Status(rv);
        }
        PublicKeyFacts facts;
        FactsFromKeyObject(key->session, object, facts);
        *value1 = facts.algorithm;
        *value2 = facts.bits;
        return CKR_OK;
    });
}
