// What initialising a key wipes besides its certificates (with the keys they carry) and
// our own records: C_InitToken destroys every object, also those other programs keep
// there, and the administrator is told so, by kind, before the key is wiped.
#include "KeyIndex.h"
#include "Module.h"
#include "Objects.h"
#include "Pairing.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

using namespace tarnwick;

namespace {

struct Wipes {
    int32_t keyPairs = 0;
    int32_t secretKeys = 0;
    int32_t dataObjects = 0;
    int32_t otherObjects = 0;
    bool unseen = false;
};

bool OurApplication(const std::vector<unsigned char>& application) {
    const std::string_view text(reinterpret_cast<const char*>(application.data()), application.size());
    return text == kProfileApplication || text == kContainerApplication || text == kCdromApplication ||
           text == kPendingApplication;
}

// Key pairs no certificate shown carries: each private key, and each public key whose
// private half is not among them (hidden without the login, or not on the key at all).
int32_t UncarriedPairs(const KeyIndex& index) {
    std::set<const IndexedKey*> carried;
    for (const Container& container : index.containers) {
        for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
            const KindMembers members = MembersOf(index, container, kind);
            if (members.certificate == nullptr) {
                continue;
            }
            for (const auto* keys : {&members.publicKeys, &members.privateKeys, &members.olderKeys}) {
                carried.insert(keys->begin(), keys->end());
            }
            // A renewal's new pair waits for its certificate: no certificate carries it yet.
            for (const auto* keys : {&members.pendingPublicKeys, &members.pendingPrivateKeys}) {
                for (const IndexedKey* key : *keys) {
                    carried.erase(key);
                }
            }
        }
    }
    std::vector<const IndexedKey*> privateHalves;
    for (const IndexedKey& key : index.keys) {
        if (key.objectClass == CKO_PRIVATE_KEY && carried.count(&key) == 0) {
            privateHalves.push_back(&key);
        }
    }
    auto pairs = static_cast<int32_t>(privateHalves.size());
    for (const IndexedKey& key : index.keys) {
        if (key.objectClass != CKO_PUBLIC_KEY || carried.count(&key) != 0) {
            continue;
        }
        auto half = std::find_if(privateHalves.begin(), privateHalves.end(), [&key](const IndexedKey* other) {
            return other->id == key.id && SamePublicKey(key.facts, other->facts);
        });
        // A private key that shows no public part (an EC key without its point) is the
        // half of a public key of its id and algorithm: this only counts, it destroys nothing.
        if (half == privateHalves.end()) {
            half = std::find_if(privateHalves.begin(), privateHalves.end(), [&key](const IndexedKey* other) {
                return other->id == key.id && other->facts.algorithm == key.facts.algorithm &&
                       other->facts.modulus.empty() && other->facts.point.empty();
            });
        }
        if (half != privateHalves.end()) {
            privateHalves.erase(half);
        } else {
            ++pairs;
        }
    }
    return pairs;
}

CK_RV CountWipes(Token& key, Wipes& wipes) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = TokenInfo(key, info); rv != CKR_OK) {
        return rv;
    }
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
        return CKR_OK; // a blank key holds nothing
    }
    if (const CK_RV rv = RequireSession(key); rv != CKR_OK) {
        return rv;
    }
    // Private objects show only to the logged-in holder, and C_InitToken wipes them too.
    wipes.unseen = (info.flags & CKF_LOGIN_REQUIRED) != 0 && LoggedInAs(key) != CKU_USER;
    const KeyIndex* index = nullptr;
    if (const CK_RV rv = RereadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    wipes.keyPairs = UncarriedPairs(*index);

    Template search;
    search.AddBool(CKA_TOKEN, true);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(key.session, search, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        std::vector<AttributeRead> reads{{CKA_CLASS, sizeof(CK_OBJECT_CLASS)}, {CKA_APPLICATION, 128}};
        CK_OBJECT_CLASS objectClass = 0;
        if (ReadAttributes(key.session, object, reads) != CKR_OK || !reads[0].present ||
            reads[0].value.size() != sizeof objectClass) {
            continue; // gone since the search
        }
        std::memcpy(&objectClass, reads[0].value.data(), sizeof objectClass);
        switch (objectClass) {
        case CKO_CERTIFICATE:
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
            break; // the certificates, and the key pairs counted above
        case CKO_SECRET_KEY:
            ++wipes.secretKeys;
            break;
        case CKO_DATA:
            if (!reads[1].present || !OurApplication(reads[1].value)) {
                ++wipes.dataObjects;
            }
            break;
        default:
            ++wipes.otherObjects;
            break;
        }
    }
    return CKR_OK;
}

} // namespace

extern "C" TARNWICK_API int32_t token_format_wipes(int32_t handle, int32_t* keyPairs, int32_t* secretKeys,
                                                   int32_t* dataObjects, int32_t* otherObjects,
                                                   int32_t* unseen) {
    return Guarded([&]() -> int32_t {
        if (keyPairs == nullptr || secretKeys == nullptr || dataObjects == nullptr ||
            otherObjects == nullptr || unseen == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *keyPairs = *secretKeys = *dataObjects = *otherObjects = *unseen = 0;
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        Wipes wipes;
        if (const CK_RV rv = CountWipes(*key, wipes); rv != CKR_OK) {
            return Status(rv);
        }
        *keyPairs = wipes.keyPairs;
        *secretKeys = wipes.secretKeys;
        *dataObjects = wipes.dataObjects;
        *otherObjects = wipes.otherObjects;
        *unseen = wipes.unseen ? 1 : 0;
        return CKR_OK;
    });
}
