#pragma once

// The readers under test take a path, so each harness writes its input to one file of its
// own (in TMPDIR, named after the process) and hands that path over.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace usbkey::fuzz {

inline QString InputPath(const char* name) {
    return QDir::temp().filePath(
        QStringLiteral("%1-%2.ini").arg(QString::fromLatin1(name)).arg(QCoreApplication::applicationPid()));
}

inline void WriteInput(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::abort();
    }
}

inline QByteArray Bytes(const uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

} // namespace usbkey::fuzz
