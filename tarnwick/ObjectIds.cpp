/*
 * Creates, extends and takes apart the ids that tie a container's objects together. NewContainerId
 * makes the 16-byte prefix, MakeKindId appends the kind and generation, and ParseKindId undoes
 * that and is the one check of form, on which IsKindIdOf relies. Nothing is kept between calls, so
 * a new id sorts last only if the caller passes in the ids already in use.
 */
#include "ObjectIds.h"

#include "tarnwick.h"

#include <algorithm>
#include <chrono>
#include <openssl/rand.h>

namespace tarnwick {

namespace {

constexpr std::size_t kStampSize = 8;
constexpr std::size_t kGenerationSize = 4;

// An id shorter than 8 bytes is read as far as it goes: 01 02 gives 258, an empty one 0.
uint64_t Stamp(const std::vector<unsigned char>& id) {
    uint64_t stamp = 0;
    for (std::size_t i = 0; i < kStampSize && i < id.size(); ++i) {
        stamp = (stamp << 8) | id[i];
    }
    return stamp;
}

} // namespace

std::vector<unsigned char> MakeKindId(const std::vector<unsigned char>& containerId, int32_t kind,
                                      uint32_t generation) {
    std::vector<unsigned char> id = containerId;
    id.push_back(static_cast<unsigned char>(kind));
    // Generation 0 adds no bytes, generation 1 adds 00 00 00 01; ParseKindId tells the two forms
    // apart by length alone.
    if (generation > 0) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            id.push_back(static_cast<unsigned char>(generation >> shift));
        }
    }
    return id;
}

bool ParseKindId(const std::vector<unsigned char>& id, KindId& parts) {
    if (id.size() != kContainerIdSize + 1 && id.size() != kContainerIdSize + 1 + kGenerationSize) {
        return false;
    }
    const int32_t kind = id[kContainerIdSize];
    if (kind != TW_KIND_EXCHANGE && kind != TW_KIND_SIGNATURE) {
        return false;
    }
    // Filled only once length and kind have passed, so a refused id leaves `parts` as it was.
    parts.container.assign(id.begin(), id.begin() + kContainerIdSize);
    parts.kind = kind;
    parts.generation = 0;
    for (std::size_t i = kContainerIdSize + 1; i < id.size(); ++i) {
        parts.generation = (parts.generation << 8) | id[i];
    }
    return true;
}

bool IsKindIdOf(const std::vector<unsigned char>& id, const std::vector<unsigned char>& containerId,
                int32_t kind) {
    KindId parts;
    return ParseKindId(id, parts) && parts.kind == kind && parts.container == containerId;
}

std::vector<unsigned char> NewContainerId(const std::vector<std::vector<unsigned char>>& existing) {
    uint64_t stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    for (const std::vector<unsigned char>& id : existing) {
        // Keeps the order when the clock was set back: with the clock at 500 and an existing stamp
        // of 700, the new one is 701.
        stamp = std::max(stamp, Stamp(id) + 1);
    }
    std::vector<unsigned char> id(kContainerIdSize);
    for (std::size_t i = 0; i < kStampSize; ++i) {
        id[i] = static_cast<unsigned char>(stamp >> (8 * (kStampSize - 1 - i)));
    }
    if (RAND_bytes(id.data() + kStampSize, static_cast<int>(kContainerIdSize - kStampSize)) != 1) {
        // Uniqueness rests on the stamp; the random half only guards against two keys
        // (or clocks) producing the same stamp.
        std::fill(id.begin() + kStampSize, id.end(), 0);
    }
    return id;
}

} // namespace tarnwick
