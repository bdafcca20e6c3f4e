#include "RegularFile.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbkey {

namespace {
QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

RegularFileRead ReadRegularFile(const QString& path) {
    RegularFileRead read;
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty()) {
        return read;
    }
    // Non-blocking, so that a named pipe opens at once and is turned away below.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        read.result =
            error == ENOENT || error == ENOTDIR ? RegularFileRead::Missing : RegularFileRead::Failed;
        read.error = ErrnoText(error);
        return read;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        read.result = RegularFileRead::Failed;
        read.error = S_ISDIR(info.st_mode) ? ErrnoText(EISDIR) : QStringLiteral("Not a regular file");
        ::close(fd);
        return read;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        read.result = RegularFileRead::Failed;
        read.error = file.errorString();
        return read;
    }
    read.bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        read.result = RegularFileRead::Failed;
        read.error = file.errorString();
        read.bytes.clear();
        return read;
    }
    read.result = RegularFileRead::Read;
    return read;
}

} // namespace usbkey
