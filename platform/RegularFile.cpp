#include "RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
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

bool WriteAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<std::size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// After a rename the folder's entry must reach the disk as well, or a power cut could bring
// back the old name. The content is already replaced then, so a failure here is not one of
// the save.
void SyncFolder(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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

QString ReplaceFileContent(const QString& path, const QByteArray& bytes) {
    // Through a link the file it names is replaced; the link stays a link.
    const QFileInfo info(path);
    const QString target = info.exists() ? info.canonicalFilePath() : path;
    const QByteArray targetName = QFile::encodeName(target);
    const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
    struct stat old {};
    const bool replacing = ::stat(targetName.constData(), &old) == 0;

    // Created as any new file is (the user's mask applies), then given the old file's
    // permissions when there is one.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder + "/." + QFile::encodeName(QFileInfo(target).fileName()) + '.' +
                    QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return ErrnoText(errno);
    }
    int error = 0;
    if ((replacing && ::fchmod(fd, old.st_mode & 07777) != 0) || !WriteAll(fd, bytes) || ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.constData(), targetName.constData()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.constData());
        return ErrnoText(error);
    }
    SyncFolder(folder);
    return {};
}

} // namespace usbkey
