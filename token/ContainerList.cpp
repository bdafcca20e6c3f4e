/*
 * Splits the raw byte list of container names into TZ8Info entries. It works in passes over the
 * same buffer: first the separators and blanks are recoded, then the text is cut at separators,
 * and each piece gets its blanks back before conversion from the code page.
 */
#include "ContainerList.h"

#include "CodePage.h"

#include <QByteArray>
#include <algorithm>

namespace usbkey {

namespace {
bool IsNameSeparator(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return value >= 0x01 && value <= 0x20;
}
} // namespace

void ParseContainerList(ContainerListBuffer& buffer, int32_t length, TZ8Info& info) {
    const auto used = static_cast<std::size_t>(std::clamp(length, 0, kContainerListCapacity));

    // Names arrive zero-separated. Zeros become separators and spaces become '*', so that
    // a space inside a name survives the split on blanks and control bytes below.
    for (std::size_t i = 0; i < used; ++i) {
        if (buffer[i] == '\0') {
            // Once recoded, a zero no longer marks the end, so the search below runs past all the
            // names. For example, "A B", zero, "C", zero with length 6 becomes "A*B", 1, "C", 1
            // and yields "A B" and "C".
            buffer[i] = '\x01';
        } else if (buffer[i] == ' ') {
            buffer[i] = '*';
        }
    }
    const auto textLength =
        static_cast<std::size_t>(std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());

    int32_t count = 0;
    std::size_t pos = 0;
    while (pos < textLength && count < TZ8Info::kMaxContainerNames) {
        while (pos < textLength && IsNameSeparator(buffer[pos])) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < textLength && !IsNameSeparator(buffer[pos])) {
            ++pos;
        }
        // Adjacent or trailing separators give an empty piece, which is not counted.
        if (pos > start) {
            QByteArray name(buffer.data() + start, static_cast<qsizetype>(pos - start));
            name.replace('*', ' ');
            info.ContainerNames[static_cast<std::size_t>(count++)] = FromCodePage(name);
        }
    }
    for (auto i = static_cast<std::size_t>(count); i < info.ContainerNames.size(); ++i) {
        info.ContainerNames[i].clear();
    }
    info.ContainerCount = count;
}

} // namespace usbkey
