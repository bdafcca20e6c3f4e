#pragma once

#include "TokenRecords.h"

#include <QtGlobal>
#include <algorithm>
#include <cstdint>

namespace usbkey {

// The arithmetic of writing an image to the key's CD-ROM area: the image goes in chunks of
// kIsoChunkSize bytes, each to the sectors after the previous one, the last chunk padded
// with zeros to whole sectors; the progress bar counts KiB.
inline constexpr int kIsoChunkSize = 64 * 1024;
inline constexpr int kIsoSectorsPerChunk = kIsoChunkSize / kSectorSize;

// The sectors a chunk of `read` bytes (1..kIsoChunkSize) fills.
constexpr int32_t IsoChunkSectors(qint64 read) {
    return static_cast<int32_t>(read == kIsoChunkSize ? kIsoSectorsPerChunk
                                                      : (read + kSectorSize - 1) / kSectorSize);
}

// The progress bar's maximum for an image of `size` bytes. A range of 0 to 0 would show as
// a busy bar, so an image under 1 KiB fills a range of one.
constexpr int IsoProgressMaximum(qint64 size) {
    return static_cast<int>(std::max<qint64>(1, size / 1024));
}

// The progress bar's value once one more chunk has been written.
constexpr int IsoProgressAfterChunk(int position, int maximum) {
    return std::min(position + kIsoChunkSize / 1024, maximum);
}

} // namespace usbkey
