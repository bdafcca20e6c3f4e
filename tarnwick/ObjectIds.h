// The CKA_ID of a container's certificates and keys, in one scheme (docs/key-format.md).
//
// A container id is 16 bytes: a creation stamp (nanoseconds since 1970, big-endian, always
// above the newest container's) and 8 random bytes, so listing in id order is listing in
// creation order, which the module's own object order is not. The objects of one kind of
// a container carry the container id, the kind (1 key exchange, 2 signature) and a
// generation (4 bytes, big-endian): 21 bytes; an id without the generation (17 bytes) is
// generation 0. Earlier versions replaced a kind's objects by writing the next generation
// before destroying the old, so readers take the highest. Objects are now only written into
// an empty kind, at generation 1, as every version has written a kind's first objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

inline constexpr std::size_t kContainerIdSize = 16;

// The parts of a CKA_ID of the form above.
struct KindId {
    std::vector<unsigned char> container;
    int32_t kind = 0;
    uint32_t generation = 0;
};

// The CKA_ID of a container's objects of one kind.
std::vector<unsigned char> MakeKindId(const std::vector<unsigned char>& containerId, int32_t kind,
                                      uint32_t generation = 0);

// Whether `id` has the form of a kind's CKA_ID (17 or 21 bytes, a known kind); fills `parts`.
bool ParseKindId(const std::vector<unsigned char>& id, KindId& parts);

// Whether `id` is of that container and kind, in any generation.
bool IsKindIdOf(const std::vector<unsigned char>& id, const std::vector<unsigned char>& containerId,
                int32_t kind);

// A new container id, after every id in `existing`.
std::vector<unsigned char> NewContainerId(const std::vector<std::vector<unsigned char>>& existing);

} // namespace tarnwick
