// libFuzzer harness: the chunk and sector arithmetic of writing an image. The input is
// a file size and the sizes of the reads (a file may grow or shrink while it is written);
// the chunks must cover the bytes read with whole sectors, one after the other, and the
// progress must stay within its range.
#include "IsoSectors.h"

#include <cstdlib>
#include <cstring>

using namespace usbkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t fileSize = 0;
    std::memcpy(&fileSize, data, sizeof fileSize);
    // The page refuses larger images before it writes.
    fileSize %= 2 * 1024 * 1024 + 1;
    const int maximum = IsoProgressMaximum(fileSize);
    if (maximum < 1 || maximum > 2048) {
        std::abort();
    }
    int position = 0;
    int64_t sector = 0;
    int64_t bytes = 0;
    for (std::size_t i = 4; i + 1 < size; i += 2) {
        // Reads are full chunks but at the end of the file.
        const qint64 read = 1 + (static_cast<qint64>(data[i]) << 8 | data[i + 1]) % kIsoChunkSize;
        const qint64 chunk = (i + 3 < size) ? kIsoChunkSize : read;
        const int32_t count = IsoChunkSectors(chunk);
        if (count < 1 || count > kIsoSectorsPerChunk || static_cast<qint64>(count) * kSectorSize < chunk ||
            static_cast<qint64>(count - 1) * kSectorSize >= chunk) {
            std::abort();
        }
        sector += count;
        bytes += chunk;
        const int next = IsoProgressAfterChunk(position, maximum);
        if (next < position || next > maximum) {
            std::abort();
        }
        position = next;
    }
    if (sector * kSectorSize < bytes || (sector - 1) * kSectorSize >= bytes + kIsoChunkSize) {
        std::abort();
    }
    return 0;
}
