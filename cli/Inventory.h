#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

namespace usbkey {

// The record of the keys a batch prepared: one JSON object per line, appended with one
// write each and flushed to the disk before the next key starts, so that a record is whole
// or absent whatever happens to the process. docs/inventory.md describes the fields.
class Inventory {
public:
    Inventory() = default;
    ~Inventory();
    Inventory(const Inventory&) = delete;
    Inventory& operator=(const Inventory&) = delete;

    // Opens (or creates) the file and reads the records already in it. The file is held
    // for this process alone while it is open: two batches writing one inventory would
    // both prepare the same key. False with `error` set when it cannot be.
    bool Open(const QString& path, QString& error);
    bool IsOpen() const { return m_fd >= 0; }

    // The last record of the key with that serial; empty when there is none.
    QJsonObject LastFor(const QByteArray& serial) const;
    // Whether the last record of the key says it was prepared.
    bool Done(const QByteArray& serial) const;

    // Appends the record as one line and flushes it. False with `error` set when it could
    // not be written whole; what was written of it is taken back.
    bool Append(const QJsonObject& record, QString& error);

    // Every line of `text` that holds a record, by the serial it names; a line that does
    // not parse (a fragment left by a full disk) is passed over.
    static QHash<QByteArray, QJsonObject> Parse(const QByteArray& text);

private:
    int m_fd = -1;
    QString m_path;
    // The file did not end with a line break when it was opened.
    bool m_needsBreak = false;
    QHash<QByteArray, QJsonObject> m_last;
};

} // namespace usbkey
