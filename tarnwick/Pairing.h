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

    // A certificate or a key pair (or half of one): the kind takes no import.
    bool Occupied() const;
};

KindMembers MembersOf(const KeyIndex& index, const Container& container, int32_t kind);

} // namespace tarnwick
