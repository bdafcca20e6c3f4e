// The container entry points: listing, creating, deleting, and reading a container's
// certificate and keys.
#include "Containers.h"

#include "KeyIndex.h"
#include "Memory.h"
#include "ObjectIds.h"
#include "Pairing.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>

namespace tarnwick {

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

bool ListableName(const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == '*';
    });
}

bool IsKind(int32_t kind) {
    return kind == TW_KIND_EXCHANGE || kind == TW_KIND_SIGNATURE;
}

std::string CertificateLabel(const std::string& containerName, int32_t kind) {
    return containerName + (kind == TW_KIND_EXCHANGE ? " (key exchange)" : " (signature)");
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

constexpr std::size_t kModulusScratch = 257;

// The container named by a caller on a connected key, with the checks every container
// entry point starts with, and the index it was found in.
CK_RV OpenContainer(int32_t handle, const char* name, Token*& key, Container& container,
                    const KeyIndex*& index) {
    std::string text;
    if (!AsContainerName(name, text)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
        return rv;
    }
    if (const CK_RV rv = FindContainer(*key, text, container); rv != CKR_OK) {
        return rv;
    }
    return ReadIndex(*key, index);
}

// One object a caller was shown as part of a container, as it was shown: a deletion
// destroys only objects that are still exactly that.
struct ShownObject {
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    std::vector<unsigned char> id;
    std::vector<unsigned char> der; // a certificate's value
    KeyFacts facts;                 // a key's public key
};

std::vector<ShownObject> ShownObjects(const KeyIndex& index, const Container& container) {
    std::vector<ShownObject> shown;
    const auto addCertificate = [&shown](const IndexedCertificate& cert) {
        shown.push_back({CKO_CERTIFICATE, cert.id, cert.der, cert.facts});
    };
    const auto addKey = [&shown](const IndexedKey& key) {
        shown.push_back({key.objectClass, key.id, {}, key.facts});
    };
    for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
        const KindMembers members = MembersOf(index, container, kind);
        if (members.certificate != nullptr) {
            addCertificate(*members.certificate);
        }
        for (const IndexedCertificate* cert : members.olderCertificates) {
            addCertificate(*cert);
        }
        for (const auto* keys : {&members.publicKeys, &members.privateKeys, &members.olderKeys}) {
            for (const IndexedKey* key : *keys) {
                addKey(*key);
            }
        }
    }
    return shown;
}

bool SameKeyFacts(const KeyFacts& a, const KeyFacts& b) {
    return a.algorithm == b.algorithm && a.modulus == b.modulus && a.curve == b.curve && a.point == b.point;
}

// The objects of a freshly read index that are still what the caller was shown: keys
// first, then certificates, so that a deletion cut short leaves the container listed and
// deletable again rather than keys that no container shows.
std::vector<CK_OBJECT_HANDLE> StillShown(const KeyIndex& fresh, const std::vector<ShownObject>& shown) {
    std::vector<CK_OBJECT_HANDLE> doomedCertificates;
    std::vector<const IndexedCertificate*> staying;
    for (const IndexedCertificate& cert : fresh.certificates) {
        if (std::any_of(shown.begin(), shown.end(), [&cert](const ShownObject& object) {
                return object.objectClass == CKO_CERTIFICATE && object.id == cert.id &&
                       object.der == cert.der;
            })) {
            doomedCertificates.push_back(cert.object);
        } else {
            staying.push_back(&cert);
        }
    }
    std::vector<CK_OBJECT_HANDLE> doomed;
    for (const IndexedKey& key : fresh.keys) {
        // A key that a certificate staying on the key pairs with (a renewed certificate of
        // the same key, under the same id) is that certificate's too, and stays.
        const bool stillPaired =
            std::any_of(staying.begin(), staying.end(), [&key](const IndexedCertificate* cert) {
                return cert->id == key.id && SamePublicKey(cert->facts, key.facts);
            });
        const bool wasShown = std::any_of(shown.begin(), shown.end(), [&key](const ShownObject& object) {
            if (object.id != key.id) {
                return false;
            }
            if (object.objectClass == key.objectClass) {
                return SameKeyFacts(object.facts, key.facts);
            }
            // The listing reads no public keys: a public key goes with the certificate or
            // private key shown beside it that holds the same public key.
            return key.objectClass == CKO_PUBLIC_KEY && SamePublicKey(key.facts, object.facts);
        });
        // A key whose public key cannot be told (an EC private key showing no point, beside
        // other pairs of its curve and id) may be another pair's: it stays.
        if (!stillPaired && wasShown && key.Certain()) {
            doomed.push_back(key.object);
        }
    }
    doomed.insert(doomed.end(), doomedCertificates.begin(), doomedCertificates.end());
    return doomed;
}

} // namespace

extern "C" TARNWICK_API int32_t container_load_all(int32_t handle, char* buffer, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (buffer == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        if (const CK_RV rv = ReadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        std::string names;
        for (const Container& container : index->containers) {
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
        if (!ListableName(text)) {
            return TW_CONTAINER_NAME_INVALID;
        }
        Token* key = nullptr;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        if (const CK_RV rv = ReadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        const std::vector<Container>& containers = index->containers;
        if (std::any_of(containers.begin(), containers.end(),
                        [&](const Container& c) { return c.name == text; })) {
            return TW_CONTAINER_EXISTS;
        }
        std::size_t listing = text.size() + 1;
        std::vector<std::vector<unsigned char>> ours;
        for (const Container& c : containers) {
            listing += c.name.size() + 1;
            if (!c.foreign) {
                ours.push_back(c.id);
            }
        }
        if (listing > kMaxListingBytes) {
            return TW_KEY_FULL;
        }
        const std::vector<unsigned char> id = NewContainerId(ours);
        Template tpl;
        DataObjectTemplate(tpl, kContainerApplication, text, id.data(), id.size());
        if (const CK_RV rv = CheckRoom(*key, TemplateCharge(tpl, CKO_DATA)); rv != CKR_OK) {
            return Status(rv);
        }
        // A private record where the module takes no public one: its name is then listed
        // only after a login.
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        return Status(CreateRecord(key->session, kContainerApplication, text, id.data(), id.size(), created));
    });
}

extern "C" TARNWICK_API int32_t container_delete(int32_t handle, const char* name) {
    return Guarded([&]() -> int32_t {
        Token* key = nullptr;
        Container container;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = OpenContainer(handle, name, key, container, index); rv != CKR_OK) {
            return Status(rv);
        }
        // Private keys are invisible without the login: deleting without it would leave
        // them behind, unreachable through any container.
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        // What the caller was shown, then the key as it is now, read under the key's lock:
        // another program may have changed it since, and only what is still exactly as
        // shown is destroyed.
        const std::vector<ShownObject> shown = ShownObjects(*index, container);
        const KeyLock lock(*key);
        if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
            return Status(rv);
        }
        const KeyIndex* fresh = nullptr;
        if (const CK_RV rv = RereadIndex(*key, fresh); rv != CKR_OK) {
            return Status(rv);
        }
        std::vector<CK_OBJECT_HANDLE> doomed = StillShown(*fresh, shown);
        // The container record goes last: a deletion cut short leaves a container that can
        // be deleted again, never keys without a container.
        if (!container.foreign) {
            for (const Container& record : fresh->containers) {
                if (!record.foreign && record.id == container.id && record.name == container.name) {
                    doomed.push_back(record.object);
                }
            }
        }
        return Status(DestroyObjects(key->session, doomed));
    });
}

extern "C" TARNWICK_API int32_t container_get_cert(int32_t handle, const char* name, int32_t kind,
                                                   uint8_t* cert, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (!IsKind(kind) || cert == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        Container container;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = OpenContainer(handle, name, key, container, index); rv != CKR_OK) {
            return Status(rv);
        }
        const IndexedCertificate* found = MembersOf(*index, container, kind).certificate;
        if (found == nullptr) {
            return TW_OBJECT_NOT_FOUND;
        }
        const std::vector<unsigned char>& der = found->der;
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
        Token* key = nullptr;
        Container container;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = OpenContainer(handle, name, key, container, index); rv != CKR_OK) {
            return Status(rv);
        }
        // The public key object, else the certificate's key, else the private key's public
        // half (a key pair waiting for its certificate).
        const KindMembers members = MembersOf(*index, container, kind);
        const KeyFacts* facts = nullptr;
        if (!members.publicKeys.empty()) {
            facts = &members.publicKeys.front()->facts;
        } else if (members.certificate != nullptr && members.certificate->facts.algorithm != -1) {
            facts = &members.certificate->facts;
        } else if (!members.privateKeys.empty()) {
            facts = &members.privateKeys.front()->facts;
        }
        if (facts == nullptr) {
            return TW_OBJECT_NOT_FOUND;
        }
        *algorithm = facts->algorithm;
        *bits = facts->bits;
        *scratchLength = ClampToInt32(facts->modulus.size());
        // An EC key has no modulus to copy.
        if (!facts->modulus.empty() && facts->modulus.size() <= kModulusScratch) {
            std::memcpy(scratch, facts->modulus.data(), facts->modulus.size());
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
        Token* key = nullptr;
        Container container;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = OpenContainer(handle, name, key, container, index); rv != CKR_OK) {
            return Status(rv);
        }
        // Private keys are invisible without the login: the index knows them only when the
        // holder was logged in as it was read.
        if (!index->holderLoggedIn) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        // A private key that may be the certificate's is shown as there: in doubt, the key is
        // kept and shown.
        const KindMembers members = MembersOf(*index, container, kind);
        const std::vector<const IndexedKey*>& keys =
            members.privateKeys.empty() ? members.uncertainKeys : members.privateKeys;
        if (keys.empty()) {
            return TW_OBJECT_NOT_FOUND;
        }
        const KeyFacts& facts = keys.front()->facts;
        *value1 = facts.algorithm;
        *value2 = facts.bits;
        return CKR_OK;
    });
}
