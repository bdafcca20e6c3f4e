#pragma once

#include "IsoSectors.h"

#include <QFile>
#include <QString>
#include <cstdint>
#include <vector>

namespace usbkey {

// The largest image the CD-ROM area takes: 1024 sectors.
inline constexpr qint64 kIsoMaxImageSize = 2 * 1024 * 1024;

// Whether a path names an image that may be written. Only a regular file is one: opening a
// FIFO would wait for a writer, and a device has no size to check against the bound.
enum class IsoFileCheck { Ok, Missing, TooLarge };
IsoFileCheck CheckIsoFile(const QString& path);

// An image on its way to the key's CD-ROM area: read in chunks of kIsoChunkSize bytes, the
// last one padded with zeros to whole sectors, each written to the sectors after the one
// before, from sector 0. The library's first write from sector 0 begins a new image and
// leaves nothing of a larger one past it; each later chunk continues it.
class IsoImageWriter {
public:
    // Opens the image. Throws PlatformError when it cannot be opened, or has grown past the
    // bound since it was checked.
    explicit IsoImageWriter(const QString& path);

    qint64 size() const { return m_size; }
    // Reads the next chunk; false once the image has been read to its end. Throws
    // PlatformError when the file cannot be read, or is no longer the size it had when
    // opened: the key would be left with part of it, or with more than was checked, under a
    // report of success.
    bool Next();
    // Writes the chunk last read after those before it; the status of the write.
    int32_t WriteChunk(int32_t key);

    // What the key holds of the image so far.
    qint64 bytesWritten() const { return m_written; }
    int32_t sectorsWritten() const { return m_sector; }

private:
    QFile m_file;
    qint64 m_size = 0;
    qint64 m_read = 0;
    qint64 m_written = 0;
    qint64 m_chunkBytes = 0;
    int32_t m_sector = 0;
    int32_t m_count = 0;
    // One buffer for every chunk.
    std::vector<uint8_t> m_buffer;
};

} // namespace usbkey
