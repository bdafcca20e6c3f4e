// A kind's generations during a renewal: what the current one is made of, as the caller
// names it before the renewal begins, and the retiring of exactly that once a newer
// certificate is shown. The new pair itself is made in Generate.cpp and certified in
// Request.cpp; docs/key-format.md ("Renewal") gives the states a kind passes through.
#include "KeyFacts.h"
#include "KeyPairs.h"
#include "ObjectIds.h"
#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>

using namespace tarnwick;

namespace {

bool Fill(tw_object_identity& out, CK_OBJECT_CLASS objectClass, const std::vector<unsigned char>& id,
          const KeyFacts& facts) {
    PublicKeyHash hash{};
    if (id.size() > TW_KEY_ID_MAX || !HashOfPublicKey(facts, hash)) {
        return false;
    }
    out = tw_object_identity{};
    out.objectClass = static_cast<uint32_t>(objectClass);
    out.idLength = static_cast<int32_t>(id.size());
    std::copy(id.begin(), id.end(), out.id);
    std::copy(hash.begin(), hash.end(), out.publicKeyHash);
    return true;
}

bool Names(const tw_object_identity& named, CK_OBJECT_CLASS objectClass, const std::vector<unsigned char>& id,
           const KeyFacts& facts) {
    tw_object_identity read{};
    return Fill(read, objectClass, id, facts) && read.objectClass == named.objectClass &&
           read.idLength == named.idLength && std::memcmp(read.id, named.id, sizeof read.id) == 0 &&
           std::memcmp(read.publicKeyHash, named.publicKeyHash, sizeof read.publicKeyHash) == 0;
}

} // namespace

extern "C" TARNWICK_API int32_t container_get_generation(int32_t handle, const char* name, int32_t named,
                                                         tw_object_identity* objects, int32_t* count) {
    return Guarded([&]() -> int32_t {
        if (objects == nullptr || count == nullptr || *count < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        Container container;
        int32_t kind = 0;
        bool pending = false;
        if (const CK_RV rv = OpenHolderPair(handle, name, named, key, container, kind, pending);
            rv != CKR_OK) {
            return Status(rv);
        }
        // container rules: read afresh, public keys included, as what is named here is
        // what a renewal destroys later.
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = RereadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        const KindMembers members = MembersOf(*index, container, kind);
        std::vector<tw_object_identity> found;
        tw_object_identity one{};
        if (!pending && members.certificate != nullptr &&
            Fill(one, CKO_CERTIFICATE, members.certificate->id, members.certificate->facts)) {
            found.push_back(one);
        }
        const auto& publicKeys = pending ? members.pendingPublicKeys : members.publicKeys;
        const auto& privateKeys = pending ? members.pendingPrivateKeys : members.privateKeys;
        for (const auto* keys : {&publicKeys, &privateKeys}) {
            for (const IndexedKey* indexed : *keys) {
                // A key whose public key is only assumed is never destroyed, so never named.
                if (indexed->Certain() && Fill(one, indexed->objectClass, indexed->id, indexed->facts)) {
                    found.push_back(one);
                }
            }
        }
        if (found.empty()) {
            return TW_OBJECT_NOT_FOUND;
        }
        if (found.size() > static_cast<std::size_t>(*count)) {
            *count = ClampToInt32(found.size());
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(found.begin(), found.end(), objects);
        *count = static_cast<int32_t>(found.size());
        return TW_OK;
    });
}

extern "C" TARNWICK_API int32_t container_retire_generation(int32_t handle, const char* name, int32_t kind,
                                                            const tw_object_identity* objects,
                                                            int32_t count) {
    return Guarded([&]() -> int32_t {
        if (objects == nullptr || count <= 0 || count > TW_GENERATION_OBJECTS_MAX) {
            return CKR_ARGUMENTS_BAD;
        }
        const std::vector<tw_object_identity> named(objects, objects + count);
        if (std::any_of(named.begin(), named.end(), [](const tw_object_identity& one) {
                return one.idLength < 0 || one.idLength > TW_KEY_ID_MAX;
            })) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenHolderContainer(handle, name, kind, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        if (container.foreign) {
            return TW_KIND_NOT_RENEWABLE;
        }
        const KeyLock lock(*key);
        if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
            return Status(rv);
        }
        // container rules: what the kind holds now, read afresh under the lock.
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = RereadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        const KindMembers members = MembersOf(*index, container, kind);
        KindId shown;
        if (members.certificate == nullptr || !ParseKindId(members.certificate->id, shown) ||
            members.privateKeys.empty()) {
            return TW_GENERATION_CURRENT;
        }
        // Every object named must be of an older generation than the certificate shown, so
        // that whatever is destroyed, the kind keeps that certificate and its keys.
        for (const tw_object_identity& one : named) {
            KindId parts;
            const std::vector<unsigned char> id(one.id, one.id + one.idLength);
            if (!ParseKindId(id, parts) || parts.container != container.id || parts.kind != kind ||
                parts.generation >= shown.generation) {
                return TW_GENERATION_CURRENT;
            }
        }
        const auto isNamed = [&named](CK_OBJECT_CLASS objectClass, const std::vector<unsigned char>& id,
                                      const KeyFacts& facts) {
            return std::any_of(named.begin(), named.end(), [&](const tw_object_identity& one) {
                return Names(one, objectClass, id, facts);
            });
        };
        // Keys first, then certificates: a retirement cut short leaves certificates with
        // their keys, never keys that nothing shows.
        std::vector<CK_OBJECT_HANDLE> doomed;
        for (const IndexedKey* older : members.olderKeys) {
            if (older->Certain() && isNamed(older->objectClass, older->id, older->facts)) {
                doomed.push_back(older->object);
            }
        }
        for (const IndexedCertificate* older : members.olderCertificates) {
            if (isNamed(CKO_CERTIFICATE, older->id, older->facts)) {
                doomed.push_back(older->object);
            }
        }
        return Status(DestroyObjects(key->session, doomed));
    });
}
