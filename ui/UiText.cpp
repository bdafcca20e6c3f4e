/*
 * Small text helpers that return a new string and leave their arguments as they were.
 */
#include "UiText.h"

#include "ResStrs.h"

namespace usbkey {

QString TrimControl(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 0x20) {
        ++begin;
    }
    while (end > begin && text[end - 1].unicode() <= 0x20) {
        --end;
    }
    return text.mid(begin, end - begin);
}

QString FormatCount(const QString& format, int value) {
    QString text = format;
    // Just the first %d is replaced; a format without one comes back unchanged.
    const qsizetype at = text.indexOf(QStringLiteral("%d"));
    if (at >= 0) {
        text.replace(at, 2, QString::number(value));
    }
    return text;
}

QString StatusHex(int32_t status) {
    // The unsigned cast keeps a negative status at eight digits: -1 gives FFFFFFFF, while 10 is
    // padded to 0000000A.
    return QStringLiteral("%1").arg(static_cast<quint32>(status), 8, 16, QChar(u'0')).toUpper();
}

QString WithErrorCode(const QString& text, int32_t status) {
    return text + ResStr(Res::K_ErrorCODE_Str) + QStringLiteral(" = 0x") + StatusHex(status);
}

QString WithColon(const QString& text) {
    return text + u':';
}

} // namespace usbkey
