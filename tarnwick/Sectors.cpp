// The key's CD-ROM area: TW_MAX_SECTORS sectors of TW_SECTOR_SIZE bytes, kept in public
// data objects (CKA_APPLICATION "usbkey-admin cdrom") of up to 32 sectors each. The
// object labelled "cdrom block N" holds the sectors from 32 * N on, as many as have
// been written up to the highest one (unwritten sectors below it read as zeros).
//
// An image is written 32 sectors at a time from sector 0, so each chunk becomes exactly
// one object: one C_CreateObject per 64 KiB and no read-back. A write that covers part
// of a block merges with what the block held. The new object is created before the old
// one is destroyed, so a failed write leaves the block as it was.
#include "Module.h"
#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace tarnwick;

namespace {

constexpr int32_t kSectorsPerBlock = 32;

std::string BlockLabel(int32_t block) {
    return "cdrom block " + std::to_string(block);
}

CK_RV WriteBlock(CK_SESSION_HANDLE session, int32_t block, int32_t firstSector, int32_t lastSector,
                 const uint8_t* data) {
    const std::string label = BlockLabel(block);
    Template search;
    DataSearchTemplate(search, kCdromApplication);
    search.Add(CKA_LABEL, label);
    std::vector<CK_OBJECT_HANDLE> old;
    if (const CK_RV rv = FindObjects(session, search, old); rv != CKR_OK) {
        return rv;
    }
    const std::size_t start = static_cast<std::size_t>(firstSector) * TW_SECTOR_SIZE;
    const std::size_t end = static_cast<std::size_t>(lastSector) * TW_SECTOR_SIZE;
    std::vector<unsigned char> value;
    for (const CK_OBJECT_HANDLE object : old) {
        if (start == 0) {
            // An old value the write covers completely need not be read.
            CK_ATTRIBUTE lengthOnly{CKA_VALUE, nullptr, 0};
            if (P11().C_GetAttributeValue(session, object, &lengthOnly, 1) == CKR_OK &&
                lengthOnly.ulValueLen <= end) {
                continue;
            }
        }
        std::vector<unsigned char> existing;
        if (const CK_RV rv = ReadAttribute(session, object, CKA_VALUE, existing); rv != CKR_OK) {
            return rv;
        }
        value.resize(std::max(value.size(), existing.size()));
        std::memcpy(value.data(), existing.data(), existing.size());
    }
    value.resize(std::max(value.size(), end));
    std::memcpy(value.data() + start, data, end - start);

    Template tpl;
    DataObjectTemplate(tpl, kCdromApplication, label, value.data(), value.size());
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (const CK_RV rv = CreateObject(session, tpl, created); rv != CKR_OK) {
        return rv;
    }
    return DestroyObjects(session, old);
}

} // namespace

extern "C" TARNWICK_API int32_t token_write_sectors(int32_t handle, int32_t firstSector, int32_t sectorCount,
                                                    const uint8_t* data) {
    return Guarded([&]() -> int32_t {
        if (firstSector < 0 || sectorCount < 0 || int64_t{firstSector} + sectorCount > TW_MAX_SECTORS ||
            (sectorCount > 0 && data == nullptr)) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        if (const CK_RV rv = RequireKeySession(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        // Anyone may read the area, as anyone may read a CD; writing it takes the holder's PIN.
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        const int32_t end = firstSector + sectorCount;
        for (int32_t sector = firstSector; sector < end;) {
            const int32_t block = sector / kSectorsPerBlock;
            const int32_t blockStart = block * kSectorsPerBlock;
            const int32_t stop = std::min(end, blockStart + kSectorsPerBlock);
            const uint8_t* chunk = data + static_cast<std::size_t>(sector - firstSector) * TW_SECTOR_SIZE;
            if (const CK_RV rv =
                    WriteBlock(key->session, block, sector - blockStart, stop - blockStart, chunk);
                rv != CKR_OK) {
                return Status(rv);
            }
            sector = stop;
        }
        return CKR_OK;
    });
}
