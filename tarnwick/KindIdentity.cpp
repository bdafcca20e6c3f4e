// What tells one key pair of a container's kind from another that replaced it under the
// same name: its CKA_ID and its public key, as a caller checks before destroying it.
#include "Containers.h"
#include "Internal.h"
#include "KeyIndex.h"
#include "KeyPairs.h"
#include "Pairing.h"
#include "tarnwick.h"

#include <cstring>
#include <openssl/sha.h>

using namespace tarnwick;

extern "C" TARNWICK_API int32_t container_get_key_identity(int32_t handle, const char* name, int32_t named,
                                                           uint8_t* id, int32_t* idLength,
                                                           uint8_t* publicKeyHash) {
    return Guarded([&]() -> int32_t {
        std::string text;
        int32_t kind = 0;
        bool pending = false;
        if (!SplitKind(named, kind, pending) || id == nullptr || idLength == nullptr ||
            publicKeyHash == nullptr || !AsContainerName(name, text)) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        Container container;
        if (const CK_RV rv = FindContainer(*key, text, container); rv != CKR_OK) {
            return Status(rv);
        }
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = ReadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        // The private key names the pair where the holder's login shows it; else its public
        // half, as container_get_pubkey reads it.
        const KindMembers members = MembersOf(*index, container, kind);
        const IndexedKey* pair = nullptr;
        if (pending) {
            // The pair a renewal made, waiting for its certificate beside the shown one.
            if (!members.pendingPrivateKeys.empty()) {
                pair = members.pendingPrivateKeys.front();
            } else if (!members.pendingPublicKeys.empty()) {
                pair = members.pendingPublicKeys.front();
            }
        } else if (!members.privateKeys.empty()) {
            pair = members.privateKeys.front();
        } else if (!members.uncertainKeys.empty()) {
            pair = members.uncertainKeys.front();
        } else if (!members.publicKeys.empty()) {
            pair = members.publicKeys.front();
        }
        if (pair == nullptr) {
            return TW_OBJECT_NOT_FOUND;
        }
        if (pair->id.size() > TW_KEY_ID_MAX) {
            return TW_BUFFER_TOO_SMALL;
        }
        const std::vector<unsigned char>& publicKey =
            pair->facts.modulus.empty() ? pair->facts.point : pair->facts.modulus;
        *idLength = static_cast<int32_t>(pair->id.size());
        if (!pair->id.empty()) {
            std::memcpy(id, pair->id.data(), pair->id.size());
        }
        // A key whose public half cannot be read is named by its CKA_ID alone: its hash is
        // that of no bytes, the same on every reading.
        SHA256(publicKey.data(), publicKey.size(), publicKeyHash);
        return CKR_OK;
    });
}
