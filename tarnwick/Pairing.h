// Which objects make up a container, and so what the library may show, read and destroy
// as part of it (docs/key-format.md, "Ownership").
//
// Our containers: a container record, and the certificates and keys whose CKA_ID is the
// container id with a kind (ObjectIds.h). A key belongs with the certificate of its
// CKA_ID only when it holds the same public key; a key under our id that does not is
// nobody's to touch. A kind holding keys but no certificate (a key pair waiting for its
// certificate) shows those keys.
//
// Other tools' objects: every certificate no container of ours claims is a container of
// its own, whatever its CKA_ID (other tools often leave it empty, or share it), named by
// the certificate's CKA_LABEL, else its key's, else the hexadecimal CKA_ID; of the kind
// its key usage allows (key exchange with keyEncipherment or keyAgreement, else
// signature). Its keys are the public and private keys of the same CKA_ID that hold its
// public key. Two such certificates of one name and different kinds make one container
// with both. They come after ours, ordered by CKA_ID and then by certificate, so the
// listing is the same from run to run whatever order the module lists objects in; names
// are made unique and fit for the container list. Secret keys and data objects are never
// part of a container.
#pragma once

#include "KeyIndex.h"

#include <vector>

namespace tarnwick {

// Adds the certificates no container of ours claims, as containers of their own.
void AddForeignContainers(KeyIndex& index);

// Whether a key's facts hold its public key: all but an EC private key that shows no point.
bool ShowsItsPoint(const IndexedKey& key);
// Whether the index holds keys that their public keys may pair.
bool NeedsPublicPoints(const KeyIndex& index);

// Gives every EC private key that shows no point the point of its pair where that can be
// told, in this order: the one public key of its CKA_ID and curve when it is the one such
// private key; else (with `sign`, while the holder is logged in) the point of a public key
// or certificate of its CKA_ID and curve under which a signature it makes verifies; else,
// assumed, the point of the one certificate of its CKA_ID and curve when no public key of
// them is there. What cannot be told stays unknown: such a key pairs with nothing, is shown
// beside the certificates of its CKA_ID and curve, and is never destroyed.
void ResolvePoints(Token& token, KeyIndex& index, bool sign);

// Whether the private key signs for that EC public key: a signature it makes of a random
// digest verifies under it. False when the key does not sign or the module refuses.
bool SignsFor(Token& token, CK_OBJECT_HANDLE privateKey, const KeyFacts& publicKey);

// Our container whose objects a CKA_ID is of, in any generation; null for none.
const Container* ClaimingContainer(const KeyIndex& index, const std::vector<unsigned char>& id);

// What one kind of a container holds, as the index shows it. Pointers into the index:
// valid until it changes.
struct KindMembers {
    const IndexedCertificate* certificate = nullptr; // the one shown (ours: the newest generation)
    std::vector<const IndexedKey*> publicKeys;       // with the shown certificate, or the kind's newest keys
    std::vector<const IndexedKey*> privateKeys;
    std::vector<const IndexedCertificate*> olderCertificates; // ours: older generations
    std::vector<const IndexedKey*> olderKeys;
    // EC private keys of the shown certificate's CKA_ID and curve whose point cannot be
    // told: shown, since one may be the certificate's, and never destroyed with it.
    std::vector<const IndexedKey*> uncertainKeys;
    // Ours, beside a shown certificate: the keys of the newest generation above it, which no
    // certificate holds yet (the pair a renewal made, waiting for its certificate). They are
    // among olderKeys too, so that what removes a kind's leftovers removes them.
    std::vector<const IndexedKey*> pendingPublicKeys;
    std::vector<const IndexedKey*> pendingPrivateKeys;

    // A certificate or a key pair (or half of one): the kind takes no import.
    bool Occupied() const;
};

KindMembers MembersOf(const KeyIndex& index, const Container& container, int32_t kind);

} // namespace tarnwick
