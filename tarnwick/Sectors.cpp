// The key's CD-ROM area: TW_MAX_SECTORS sectors of TW_SECTOR_SIZE bytes, kept in public
// data objects (CKA_APPLICATION "usbkey-admin cdrom") of up to 32 sectors each. The
// object labelled "cdrom block N" holds the sectors from 32 * N on, as many as have
// been written up to the highest one (unwritten sectors below it read as zeros).
//
// An image is written 32 sectors at a time from sector 0, so each chunk becomes exactly
// one object: one C_CreateObject per 64 KiB and no read-back. A write that covers part
// of a block merges with what the block held. The new object is created before the old
// one is destroyed, so a failed write leaves the block as it was. A crash between the two
// leaves both: the new one carries the next generation in its label ("cdrom block N #G";
// none is generation 0), a reader takes the highest, and the next write of the block
// removes the others.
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

CK_RV WriteBlock(CK_SESSION_HANDLE session, const std::vector<BlockObject>& old, int32_t block,
                 int32_t firstSector, int32_t lastSector, const uint8_t* data) {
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
    if (newest != old.end()) {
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
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (const CK_RV rv = CreateObject(session, tpl, created); rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> doomed;
    for (const BlockObject& object : old) {
        doomed.push_back(object.object);
    }
    return DestroyObjects(session, doomed);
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
        std::map<int32_t, std::vector<BlockObject>> blocks;
        if (const CK_RV rv = ReadBlocks(key->session, blocks); rv != CKR_OK) {
            return Status(rv);
        }
        const int32_t end = firstSector + sectorCount;
        for (int32_t sector = firstSector; sector < end;) {
            const int32_t block = sector / kSectorsPerBlock;
            const int32_t blockStart = block * kSectorsPerBlock;
            const int32_t stop = std::min(end, blockStart + kSectorsPerBlock);
            const uint8_t* chunk = data + static_cast<std::size_t>(sector - firstSector) * TW_SECTOR_SIZE;
            if (const CK_RV rv = WriteBlock(key->session, blocks[block], block, sector - blockStart,
                                            stop - blockStart, chunk);
                rv != CKR_OK) {
                return Status(rv);
            }
            sector = stop;
        }
        return CKR_OK;
    });
}
