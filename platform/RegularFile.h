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

} // namespace usbkey
