// Containers on a key. A container is one public data object (CKA_APPLICATION
// "usbkey-admin container", CKA_LABEL its name, CKA_VALUE a 16-byte container id). Its keys
// and certificates carry CKA_LABEL = the container name and CKA_ID = the container id
// followed by one byte, the kind (1 key exchange, 2 signature), so a certificate and its
// keys share a CKA_ID, the way NSS and other PKCS#11 users pair them.
//
// The id is random but ordered: its first 8 bytes are a creation stamp (nanoseconds since
// 1970, big-endian, always above the newest container's), the other 8 random. Listing in
// id order is listing in creation order, which the module's own object order is not.
#pragma once

#include "Module.h"
#include "Objects.h"

#include <string>
#include <vector>

namespace tarnwick {

struct Container {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    std::string name;
    std::vector<unsigned char> id;

    // The CKA_ID of the container's objects of one kind.
    std::vector<unsigned char> ObjectId(int32_t kind) const;
};

// A container name handed in by a caller: false for null, empty or absurdly long names.
bool AsContainerName(const char* text, std::string& name);
bool IsKind(int32_t kind);

// The key's containers in creation order.
CK_RV ListContainers(CK_SESSION_HANDLE session, std::vector<Container>& containers);

// The container of that name, or TW_CONTAINER_NOT_FOUND.
CK_RV FindContainer(CK_SESSION_HANDLE session, const std::string& name, Container& container);

// The objects of one class (certificate, public or private key) in a container's slot of
// one kind.
CK_RV FindKindObjects(CK_SESSION_HANDLE session, const Container& container, int32_t kind,
                      CK_OBJECT_CLASS objectClass, std::vector<CK_OBJECT_HANDLE>& objects);

// An id for a new container, after every id in `existing`.
std::vector<unsigned char> NewContainerId(const std::vector<Container>& existing);

} // namespace tarnwick
