/*
 * Keeps a file of JSON records, one per line, together with a map in memory from each key's serial
 * to its latest record. Open locks the file, reads it through and fills the map by way of Parse;
 * Append then adds to both, to the map only once the write and the flush have succeeded. LastFor
 * and Done answer from the map alone and never touch the disk. The descriptor carries the lock, so
 * it stays open from Open until the destructor.
 */
#include "Inventory.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbkey {

namespace {

// Reads errno, so it has to run before any call that may change it; Open builds its message ahead
// of ::close.
QString SystemError(const QString& what, const QString& path) {
    return what + QStringLiteral(": ") + path + QStringLiteral(" (") +
           QString::fromLocal8Bit(std::strerror(errno)) + u')';
}

// The folder's entry of a new file reaches the disk only when the folder is flushed too.
void FlushFolder(const QString& path) {
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool ReadAll(int fd, QByteArray& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(buffer, got);
    }
}

} // namespace

Inventory::~Inventory() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

QHash<QByteArray, QJsonObject> Inventory::Parse(const QByteArray& text) {
    QHash<QByteArray, QJsonObject> last;
    for (const QByteArray& line : text.split('\n')) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            continue;
        }
        const QJsonObject record = document.object();
        const QByteArray serial = record.value(QStringLiteral("key"))
                                      .toObject()
                                      .value(QStringLiteral("serial"))
                                      .toString()
                                      .toUtf8();
        if (!serial.isEmpty()) {
            // A later line replaces an earlier one of the same serial: a key recorded as failed
            // and then as done counts as done.
            last.insert(serial, record);
        }
    }
    return last;
}

bool Inventory::Open(const QString& path, QString& error) {
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    // Asked before the open, since O_CREAT makes the file exist and a new one could no longer be
    // told from an old one.
    const bool existed = ::stat(name.constData(), &before) == 0;
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        error = SystemError(QStringLiteral("cannot open the inventory"), path);
        return false;
    }
    // LOCK_NB makes a second batch fail at once instead of waiting for the first to end. Closing
    // the descriptor gives the lock back.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = QStringLiteral("another batch is writing the inventory: ") + path;
        ::close(fd);
        return false;
    }
    QByteArray text;
    if (!ReadAll(fd, text)) {
        error = SystemError(QStringLiteral("cannot read the inventory"), path);
        ::close(fd);
        return false;
    }
    if (!existed) {
        FlushFolder(path);
    }
    // The members are set only after every step has succeeded, so a failed Open leaves IsOpen()
    // false.
    m_fd = fd;
    m_path = path;
    // A file ending in '}' gets a line break ahead of the next record; an empty file needs none.
    m_needsBreak = !text.isEmpty() && !text.endsWith('\n');
    m_last = Parse(text);
    return true;
}

QJsonObject Inventory::LastFor(const QByteArray& serial) const {
    return m_last.value(serial);
}

bool Inventory::Done(const QByteArray& serial) const {
    // An unknown serial gives an empty object, whose missing outcome reads as an empty string,
    // hence false.
    return LastFor(serial).value(QStringLiteral("outcome")).toString() == QLatin1String("done");
}

bool Inventory::Append(const QJsonObject& record, QString& error) {
    if (m_fd < 0) {
        error = QStringLiteral("the inventory is not open");
        return false;
    }
    // A fragment a full disk left at the end stays a line of its own, which readers pass
    // over, rather than spoiling this record.
    QByteArray line = m_needsBreak ? QByteArrayLiteral("\n") : QByteArray();
    line += QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    // The length before the write is where ::ftruncate cuts back to if only part of the line gets
    // out.
    const off_t size = ::lseek(m_fd, 0, SEEK_END);
    ssize_t written = -1;
    do {
        written = ::write(m_fd, line.constData(), static_cast<size_t>(line.size()));
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(line.size())) {
        error = SystemError(QStringLiteral("cannot write the inventory"), m_path);
        // The part that did get out is taken back: a record is whole or absent.
        if (written > 0 && size >= 0 && ::ftruncate(m_fd, size) == 0) {
            ::fsync(m_fd);
        }
        return false;
    }
    if (::fsync(m_fd) != 0) {
        error = SystemError(QStringLiteral("cannot flush the inventory"), m_path);
        return false;
    }
    m_needsBreak = false;
    const QByteArray serial =
        record.value(QStringLiteral("key")).toObject().value(QStringLiteral("serial")).toString().toUtf8();
    if (!serial.isEmpty()) {
        m_last.insert(serial, record);
    }
    return true;
}

} // namespace usbkey
