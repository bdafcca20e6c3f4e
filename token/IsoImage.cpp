/*
 * Checks an image file and feeds it chunk by chunk to the key's sectors. A caller alternates Next
 * and WriteChunk until Next returns false; the two share the buffer and the size of the current
 * chunk. The file size noted at opening is the reference for detecting a change during the run.
 */
#include "IsoImage.h"

#include "CallRVZ8ProApis.h"
#include "PlatformError.h"

#include <QFileInfo>
#include <algorithm>

namespace usbkey {

namespace {
// Reads up to `size` bytes, fewer only at the end of the file.
qint64 ReadChunk(QFile& file, uint8_t* data, qint64 size) {
    qint64 total = 0;
    while (total < size) {
        const qint64 read = file.read(reinterpret_cast<char*>(data) + total, size - total);
        if (read < 0) {
            throw PlatformError(
                QStringLiteral("Cannot read \"%1\": %2").arg(file.fileName(), file.errorString()));
        }
        if (read == 0) {
            break;
        }
        total += read;
    }
    return total;
}

PlatformError Changed(const QString& path) {
    return PlatformError(QStringLiteral("\"%1\" changed while it was being written").arg(path));
}
} // namespace

IsoFileCheck CheckIsoFile(const QString& path) {
    const QFileInfo file(path);
    if (!file.isFile()) {
        return IsoFileCheck::Missing;
    }
    return file.size() > kIsoMaxImageSize ? IsoFileCheck::TooLarge : IsoFileCheck::Ok;
}

IsoImageWriter::IsoImageWriter(const QString& path) : m_file(path), m_buffer(kIsoChunkSize) {
    if (!m_file.open(QIODevice::ReadOnly)) {
        throw PlatformError(QStringLiteral("Cannot open \"%1\": %2").arg(path, m_file.errorString()));
    }
    m_size = m_file.size();
    if (m_size > kIsoMaxImageSize) {
        throw Changed(path);
    }
}

bool IsoImageWriter::Next() {
    // Clears the previous chunk's bytes, which would otherwise follow the data of a short last
    // chunk as padding.
    std::fill(m_buffer.begin(), m_buffer.end(), uint8_t{0});
    const qint64 read = ReadChunk(m_file, m_buffer.data(), kIsoChunkSize);
    // A file that grew pushes the total above m_size; one that shrank ends early with the total
    // below it. A final read of 0 bytes passes only when both are equal.
    m_read += read;
    // Only the last chunk is short, and it ends the image where it ended when opened.
    if (m_read > m_size || (read < kIsoChunkSize && m_read != m_size)) {
        throw Changed(m_file.fileName());
    }
    m_chunkBytes = read;
    m_count = read == 0 ? 0 : IsoChunkSectors(read);
    return read != 0;
}

int32_t IsoImageWriter::WriteChunk(int32_t key) {
    const int32_t status = WriteSectors(key, m_sector, m_count, m_buffer.data());
    // The position advances only after success, so the counters exclude a failed chunk.
    if (status == 0) {
        m_sector += m_count;
        m_written += m_chunkBytes;
    }
    return status;
}

} // namespace usbkey
