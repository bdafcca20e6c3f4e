// Containers on a key, as callers name them. A container of ours is one public data object
// (CKA_APPLICATION "usbkey-admin container", CKA_LABEL its name, CKA_VALUE its 16-byte
// container id); its keys carry CKA_LABEL = the container name, its certificates the name
// with their kind (CertificateLabel), and all of them the CKA_ID of ObjectIds.h, so a
// certificate and its keys share a CKA_ID, the way NSS and other PKCS#11 users pair them.
// Which objects make up a container is in Pairing.h; what the key holds, in KeyIndex.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

// Longer than any name a user types; a longer "name" is a caller's mistake.
inline constexpr std::size_t kMaxNameBytes = 1024;
// The names of all containers, each with its terminating zero, fit in the 8192 bytes the
// program lists them into; a key whose list outgrew that could not show any container.
inline constexpr std::size_t kMaxListingBytes = 8192;

// A container name handed in by a caller: false for null, empty or absurdly long names.
bool AsContainerName(const char* text, std::string& name);
// Whether the container list carries the name back unchanged: no control bytes (they
// separate names there) and no '*' (it stands for a blank there).
bool ListableName(const std::string& name);
bool IsKind(int32_t kind);

// The CKA_LABEL of a container's certificate of one kind: "<container> (key exchange)" or
// "<container> (signature)". NSS names a token's certificate after its label and allows one
// subject per name, so two certificates of different subjects under one label make NSS
// programs lose one of them; keys keep the container name.
std::string CertificateLabel(const std::string& containerName, int32_t kind);

} // namespace tarnwick
