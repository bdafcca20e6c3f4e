#pragma once

#include <QByteArray>
#include <QString>

namespace usbkey {

// Reads a whole file that must be a regular file. The settings and language files are
// read at start-up and when pages open: a directory, a device or a named pipe in their
// place is refused without waiting on it (opening a pipe for reading would block until
// some program writes to it).
struct RegularFileRead {
    enum Result { Read, Missing, Failed };
    Result result = Missing;
    QByteArray bytes; // the content when Read
    QString error;    // why, when Failed
};
RegularFileRead ReadRegularFile(const QString& path);

// Replaces the whole content of the file at `path` (through a symbolic link, the file it
// names) in one step: the bytes go to a new file in the same folder, reach the disk, and
// that file is renamed over the old one. A failure at any point leaves the old file as it
// was, or no file where there was none; the half-written new file is removed. The new file
// takes the old one's permissions, or those a new file gets when there was none. Returns
// an empty text on success, else why it failed.
QString ReplaceFileContent(const QString& path, const QByteArray& bytes);

} // namespace usbkey
