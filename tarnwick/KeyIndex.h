// What a key holds, read once and kept with the key: our container records, every
// certificate, and every private key with its public key (and the public keys, when read
// for a destructive entry point). Reading it is one search per class and one read per
// object; the certificate tree, the imports and the container entry points are then
// answered from it without searching again (SoftHSM2 answers each search by visiting
// every object of the key).
//
// It is read when missing: after a discovery, a login or logout (private keys are
// visible only to the logged-in holder), token_reload_all_objects, and whenever a
// destructive entry point needs to see the key as it is now. Our own writes keep it
// current through the writer below, so that it need not be read again after them.
#pragma once

#include "KeyFacts.h"
#include "Module.h"
#include "Objects.h"

#include <map>
#include <string>
#include <vector>

namespace tarnwick {

struct IndexedCertificate {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::vector<unsigned char> id;
    std::string label;
    std::vector<unsigned char> der;
    KeyFacts facts; // of its public key
};

// Where the public point in an EC private key's facts comes from. Most modules do not show
// it; Pairing.h tells it where it can (ResolvePoints).
enum class PointFrom {
    Key,         // the module shows it (and every RSA key its modulus)
    PublicKey,   // the one public key of its CKA_ID and curve, itself the one such private key
    Signature,   // a signature it made verified under that point
    Certificate, // assumed: the one certificate of its CKA_ID and curve; shown, never destroyed
    Unknown,     // cannot be told: shown beside the certificates of its CKA_ID, never destroyed
};

struct IndexedKey {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY; // or CKO_PRIVATE_KEY
    std::vector<unsigned char> id;
    std::string label;
    KeyFacts facts;
    PointFrom point = PointFrom::Key;

    // Whether the key is known to hold the public key in its facts, so that it may be
    // destroyed with the certificate that holds it.
    bool Certain() const {
        return point == PointFrom::Key || point == PointFrom::PublicKey || point == PointFrom::Signature;
    }
};

// A container as the caller sees it: one of ours (a container record on the key), or
// another tool's certificate shown as a container of its own (see Pairing.h).
struct Container {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE; // our container record; none for another tool's
    std::string name;
    std::vector<unsigned char> id; // ours: the container id
    bool foreign = false;
    std::map<int32_t, CK_OBJECT_HANDLE> foreignCertificates; // another tool's: kind -> its certificate
};

struct KeyIndex {
    std::vector<Container> containers; // ours in creation order, then the others'
    std::vector<IndexedCertificate> certificates;
    std::vector<IndexedKey> keys;
    // Read by the logged-in holder: its private keys are in `keys`. Our logins and logouts
    // drop the index, so this holds until it is read again.
    bool holderLoggedIn = false;
    // Public keys are read only for an entry point that destroys what it shows (RereadIndex),
    // and when an EC private key shows no point (its public key tells it): the tree needs
    // none otherwise, and each is one more read of the key. Until then `keys` holds the
    // private keys, and the public keys our own writes made.
    bool publicKeysRead = false;

    const IndexedCertificate* Certificate(CK_OBJECT_HANDLE object) const;
};

// The key's index, read when it is missing. Needs the key's session.
CK_RV ReadIndex(Token& key, const KeyIndex*& index);

// The key's index read anew, public keys included, for an entry point about to destroy
// what it shows.
CK_RV RereadIndex(Token& key, const KeyIndex*& index);

// The container of that name, or TW_CONTAINER_NOT_FOUND.
CK_RV FindContainer(Token& key, const std::string& name, Container& container);

// The writer: our own writes keep the index of the key of `session` current (and the
// used memory): a created object joins it, an object about to be destroyed leaves it.
// Objects.cpp calls these from CreateObject and DestroyObjects.
void NoteCreated(CK_SESSION_HANDLE session, const Template& tpl, CK_OBJECT_HANDLE object);
void NoteDestroying(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

} // namespace tarnwick
