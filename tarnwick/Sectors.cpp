// The key's CD-ROM area: TW_MAX_SECTORS sectors of TW_SECTOR_SIZE bytes, kept in public
// data objects (CKA_APPLICATION "usbkey-admin cdrom") of up to 32 sectors each. The
// object labelled "cdrom block N" holds the sectors from 32 * N on, as many as have
// been written up to the highest one (unwritten sectors below it read as zeros).
//
// An image is written 32 sectors at a time from sector 0, so each chunk becomes exactly
// one object: one C_CreateObject per 64 KiB and no read-back. A write that starts at
// sector 0 begins a new image: once it succeeds the area holds its sectors and nothing
// past them, so a smaller image keeps nothing of a larger one before it. Each write that
// starts where the image so far ends continues it. Any other write patches the area in
// place, merged with what its blocks held.
//
// New objects are created before old ones are destroyed. A write that fails before it
// changed the area leaves it as it was and answers the module's status. One that fails
// after, or while it continues an image (which is then cut short), answers
// TW_CDROM_DAMAGED: the area holds part of an image, perhaps beside parts of the one
// before, until the image is written again. Cut between creating and destroying (a
// crash), a block has both objects: the new one carries the next generation in its label
// ("cdrom block N #G"; none is generation 0), a reader takes the highest, and the next
// write of the block removes the others.
#include "Module.h"
#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

using namespace tarnwick;

namespace {

constexpr int32_t kSectorsPerBlock = 32;

struct BlockObject {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    uint32_t generation = 0;
};

std::string BlockLabel(int32_t block, uint32_t generation) {
    std::string label = "cdrom block " + std::to_string(block);
    if (generation > 0) {
        label += " #" + std::to_string(generation);
    }
    return label;
}

// "cdrom block N" or "cdrom block N #G"; false for any other label.
bool ParseBlockLabel(const std::string& label, int32_t& block, uint32_t& generation) {
    static const std::string prefix = "cdrom block ";
    if (label.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    unsigned long number = 0;
    unsigned long gen = 0;
    char extra = 0;
    const std::string rest = label.substr(prefix.size());
    const int fields = std::sscanf(rest.c_str(), "%lu #%lu%c", &number, &gen, &extra);
    if (fields < 1 || fields > 2 || number >= TW_MAX_SECTORS / kSectorsPerBlock || gen > UINT32_MAX ||
        rest != BlockLabel(static_cast<int32_t>(number), static_cast<uint32_t>(gen)).substr(prefix.size())) {
        return false;
    }
    block = static_cast<int32_t>(number);
    generation = static_cast<uint32_t>(gen);
    return true;
}

// Every block object on the key, by block.
CK_RV ReadBlocks(CK_SESSION_HANDLE session, std::map<int32_t, std::vector<BlockObject>>& blocks) {
    Template search;
    DataSearchTemplate(search, kCdromApplication);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(session, search, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        std::vector<AttributeRead> reads{{CKA_LABEL, 64}};
        int32_t block = 0;
        uint32_t generation = 0;
        if (ReadAttributes(session, object, reads) == CKR_OK && reads[0].present &&
            ParseBlockLabel(std::string(reads[0].value.begin(), reads[0].value.end()), block, generation)) {
            blocks[block].push_back(BlockObject{object, generation});
        }
    }
    return CKR_OK;
}

enum class WriteKind {
    NewImage,     // from sector 0: the area holds this write alone afterwards
    Continuation, // from where the image being written ends so far
    Patch,        // anywhere else: merged with what the blocks hold
};

// Creates the next generation of one block, holding the sectors firstSector..lastSector
// (within the block) from `data`: merged with the block's newest value when `merge`,
// else those sectors from the block's start alone. The block's older objects stay.
CK_RV CreateBlock(CK_SESSION_HANDLE session, const std::vector<BlockObject>& old, int32_t block,
                  int32_t firstSector, int32_t lastSector, const uint8_t* data, bool merge,
                  CK_OBJECT_HANDLE& created) {
    const std::size_t start = static_cast<std::size_t>(firstSector) * TW_SECTOR_SIZE;
    const std::size_t end = static_cast<std::size_t>(lastSector) * TW_SECTOR_SIZE;
    const auto newest =
        std::max_element(old.begin(), old.end(), [](const BlockObject& a, const BlockObject& b) {
            return a.generation < b.generation;
        });
    if (newest != old.end() && newest->generation == UINT32_MAX) {
        return CKR_GENERAL_ERROR; // never reached in practice: no newer generation can be told apart
    }
    std::vector<unsigned char> value;
    if (merge && newest != old.end()) {
        // Only the newest generation counts. An old value the write covers completely need
        // not be read.
        CK_ATTRIBUTE lengthOnly{CKA_VALUE, nullptr, 0};
        const bool covered = start == 0 &&
                             P11().C_GetAttributeValue(session, newest->object, &lengthOnly, 1) == CKR_OK &&
                             lengthOnly.ulValueLen <= end;
        if (!covered) {
            if (const CK_RV rv = ReadAttribute(session, newest->object, CKA_VALUE, value); rv != CKR_OK) {
                return rv;
            }
        }
    }
    value.resize(std::max(value.size(), end));
    std::memcpy(value.data() + start, data, end - start);

    const uint32_t generation = newest != old.end() ? newest->generation + 1 : 0;
    Template tpl;
    DataObjectTemplate(tpl, kCdromApplication, BlockLabel(block, generation), value.data(), value.size());
    return CreateObject(session, tpl, created);
}

// Writes the sectors firstSector..end (absolute) as `kind` says; the key's image end is
// the caller's to keep.
CK_RV WriteArea(Token& key, WriteKind kind, int32_t firstSector, int32_t end, const uint8_t* data) {
    const CK_SESSION_HANDLE session = key.session;
    std::map<int32_t, std::vector<BlockObject>> blocks;
    if (const CK_RV rv = ReadBlocks(session, blocks); rv != CKR_OK) {
        return kind == WriteKind::Continuation ? TW_CDROM_DAMAGED : rv;
    }
    std::vector<CK_OBJECT_HANDLE> created;
    std::vector<CK_OBJECT_HANDLE> superseded;
    for (int32_t sector = firstSector; sector < end;) {
        const int32_t block = sector / kSectorsPerBlock;
        const int32_t blockStart = block * kSectorsPerBlock;
        const int32_t stop = std::min(end, blockStart + kSectorsPerBlock);
        const uint8_t* chunk = data + static_cast<std::size_t>(sector - firstSector) * TW_SECTOR_SIZE;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (const CK_RV rv = CreateBlock(session, blocks[block], block, sector - blockStart,
                                         stop - blockStart, chunk, kind != WriteKind::NewImage, object);
            rv != CKR_OK) {
            // The blocks this write made go again, so that the area is as it was.
            const bool undone = DestroyObjects(session, created) == CKR_OK;
            return kind == WriteKind::Continuation || !undone ? TW_CDROM_DAMAGED : rv;
        }
        created.push_back(object);
        for (const BlockObject& old : blocks[block]) {
            superseded.push_back(old.object);
        }
        sector = stop;
    }
    // A new image leaves no block of an earlier one past its end.
    std::vector<CK_OBJECT_HANDLE> pastImage;
    if (kind == WriteKind::NewImage) {
        const int32_t lastBlock = (end - 1) / kSectorsPerBlock;
        for (const auto& [block, objects] : blocks) {
            for (const BlockObject& old : objects) {
                if (block > lastBlock) {
                    pastImage.push_back(old.object);
                }
            }
        }
    }
    const CK_RV supersededRv = DestroyObjects(session, superseded);
    const CK_RV pastRv = DestroyObjects(session, pastImage);
    // An older generation left behind is hidden by the newer one, so a patch took effect
    // all the same (it is cleared with the block's next write). An image writer stops at a
    // failure, though, and would leave its image cut short.
    if (pastRv != CKR_OK || (supersededRv != CKR_OK && kind != WriteKind::Patch)) {
        return TW_CDROM_DAMAGED;
    }
    return supersededRv;
}

} // namespace

extern "C" TARNWICK_API int32_t token_write_sectors(int32_t handle, int32_t firstSector, int32_t sectorCount,
                                                    const uint8_t* data) {
    return Guarded([&]() -> int32_t {
        if (firstSector < 0 || sectorCount < 0 || int64_t{firstSector} + sectorCount > TW_MAX_SECTORS ||
            (sectorCount > 0 && data == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        if (const CK_RV rv = RequireTokenSession(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        // Anyone may read the area, as anyone may read a CD; writing it takes the holder's PIN.
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        if (sectorCount == 0) {
            return CKR_OK;
        }
        const int32_t imageEnd = key->imageEnd;
        const WriteKind kind = firstSector == 0          ? WriteKind::NewImage
                               : firstSector == imageEnd ? WriteKind::Continuation
                                                         : WriteKind::Patch;
        const int32_t end = firstSector + sectorCount;
        // A write that fails ends the image being written.
        key->imageEnd = -1;
        if (const CK_RV rv = WriteArea(*key, kind, firstSector, end, data); rv != CKR_OK) {
            return Status(rv);
        }
        key->imageEnd = kind == WriteKind::Patch ? imageEnd : end;
        return CKR_OK;
    });
}
