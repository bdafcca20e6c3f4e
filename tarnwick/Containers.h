// Containers on a key. A container is one public data object (CKA_APPLICATION
// "usbkey-admin container", CKA_LABEL its name, CKA_VALUE a 16-byte container id). Its keys
// carry CKA_LABEL = the container name, its certificates the name with their kind (see
// CertificateLabel), and CKA_ID = the container id
// followed by one byte, the kind (1 key exchange, 2 signature), so a certificate and its
// keys share a CKA_ID, the way NSS and other PKCS#11 users pair them.
//
// The id is random but ordered: its first 8 bytes are a creation stamp (nanoseconds since
// 1970, big-endian, always above the newest container's), the other 8 random. Listing in
// id order is listing in creation order, which the module's own object order is not.
//
// Objects in a slot are replaced by creating the new ones before destroying the old, so a
// crash between the two leaves both. The new ones carry the next generation in their
// CKA_ID (4 more bytes, big-endian; an id without them is generation 0), and readers take
// the slot's highest generation among its certificates, so a leftover never wins; the next
// import or deletion of the slot removes every generation.
//
// Keys made by other tools hold certificates and keys paired by CKA_ID and no container
// object. Each such certificate is shown as a container of its own ("foreign"): named by
// the certificate's CKA_LABEL, else its key's, else the hexadecimal CKA_ID; of the kind its
// key usage allows (key exchange with keyEncipherment or keyAgreement, else signature).
// Two such certificates with one name and different kinds make one container with both.
// Foreign containers come after ours, in CKA_ID order; names are made unique and fit for
// the container list by the rules of FitName. Listing never writes to the key.
#pragma once

#include "Module.h"
#include "Objects.h"

#include <map>
#include <string>
#include <vector>

namespace tarnwick {

struct Container {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE; // our container object; none for a foreign one
    std::string name;
    std::vector<unsigned char> id; // our container id
    bool foreign = false;
    std::map<int32_t, std::vector<unsigned char>> foreignIds; // kind -> CKA_ID of its objects
    std::map<int32_t, uint32_t> generations;                  // ours: kind -> current generation
    bool keepGeneration = false; // NextObjectId answers the current id (a module that cannot copy keys)

    // The CKA_ID of the container's current objects of one kind. For a foreign container
    // without that kind, the CKA_ID new objects of that kind get.
    std::vector<unsigned char> ObjectId(int32_t kind) const;
    // The CKA_ID of objects that replace the current ones (the same for a foreign container,
    // whose ids are the other tool's).
    std::vector<unsigned char> NextObjectId(int32_t kind) const;
    // Whether a CKA_ID is of the slot of that kind, in any generation.
    bool InSlot(const std::vector<unsigned char>& objectId, int32_t kind) const;
};

// A certificate on the key as the index keeps it.
struct IndexedCertificate {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::vector<unsigned char> id;
    std::string label;
    std::vector<unsigned char> der;
};

// What a key holds, read in one pass: its containers (ours in creation order, then the
// foreign ones) and every certificate.
struct KeyIndex {
    std::vector<Container> containers;
    std::vector<IndexedCertificate> certificates;
};

// A container name handed in by a caller: false for null, empty or absurdly long names.
bool AsContainerName(const char* text, std::string& name);
// Whether the container list carries the name back unchanged: no control bytes (they
// separate names there) and no '*' (it stands for a blank there).
bool ListableName(const std::string& name);
bool IsKind(int32_t kind);

// Our own writes keep the index of the key of `session` current, so that it need not be
// read again: a created object joins it (and the used memory), an object about to be
// destroyed leaves it.
void NoteCreated(CK_SESSION_HANDLE session, const Template& tpl, CK_OBJECT_HANDLE object);
void NoteDestroying(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
void NoteCopied(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE copy);

// The key's index, read when it is stale. Needs the key's session.
CK_RV ReadIndex(Key& key, const KeyIndex*& index);

// The container of that name, or TW_CONTAINER_NOT_FOUND.
CK_RV FindContainer(Key& key, const std::string& name, Container& container);

// The objects of one class (certificate, public or private key) in a container's slot of
// one kind.
CK_RV FindKindObjects(Key& key, const Container& container, int32_t kind, CK_OBJECT_CLASS objectClass,
                      std::vector<CK_OBJECT_HANDLE>& objects);

// The CKA_LABEL of a container's certificate of one kind: "<container> (key exchange)" or
// "<container> (signature)". NSS names a token's certificate after its label and allows one
// subject per name, so two certificates of different subjects under one label make NSS
// programs lose one of them; keys keep the container name.
std::string CertificateLabel(const std::string& containerName, int32_t kind);

// Every object in a container's slot of one kind, of every generation and class.
CK_RV FindSlotObjects(Key& key, const Container& container, int32_t kind,
                      std::vector<CK_OBJECT_HANDLE>& objects);

// The public and private keys in a container's slot of one kind.
CK_RV FindSlotKeys(Key& key, const Container& container, int32_t kind,
                   std::vector<CK_OBJECT_HANDLE>& publicKeys, std::vector<CK_OBJECT_HANDLE>& privateKeys);

// Removes what imports cut off by a pulled-out key left behind (see Import.cpp). Needs the
// holder's login, without which their private keys cannot be seen.
CK_RV FinishInterruptedImports(Key& key);

// An id for a new container, after every id in `existing`.
std::vector<unsigned char> NewContainerId(const std::vector<Container>& existing);

} // namespace tarnwick
