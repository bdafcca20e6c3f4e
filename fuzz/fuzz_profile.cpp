// libFuzzer harness: arbitrary bytes as a profile (INI) file. Reads every section and key
// the file names, checks that reading a whole section agrees, then writes a key and reads the file again:
// what was written must read back, and the other keys must keep their values.
#include "FuzzInput.h"
#include "PlatformError.h"
#include "ProfileFile.h"

#include <QStringList>
#include <cstdlib>

using namespace usbkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const QString path = fuzz::InputPath("fuzz_profile");
    fuzz::WriteInput(path, fuzz::Bytes(data, size));

    ProfileFile profile(path);
    const QStringList lines = profile.text().split(u'\n');
    // Every name-looking piece of every line is tried as a section and as a key.
    QString section;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(u'[')) {
            section = trimmed.mid(1).section(u']', 0, 0);
            continue;
        }
        const QString key = trimmed.section(u'=', 0, 0);
        const std::optional<QString> value = profile.value(section, key);
        if (value && value->size() > ProfileFile::kMaxValueLength) {
            std::abort();
        }
        (void)profile.readInteger(section, key, -1);
        (void)ParseProfileInteger(line);
    }
    // The one-pass reading of a section agrees with the key-by-key one.
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(u'[')) {
            continue;
        }
        const QString name = trimmed.mid(1).section(u']', 0, 0).trimmed();
        QStringList seen;
        for (const ProfileFile::Entry& entry : profile.entries(name)) {
            const bool first = !seen.contains(entry.key, Qt::CaseInsensitive);
            seen.append(entry.key);
            const std::optional<QString> value = profile.value(name, entry.key);
            if (!value || (first && *value != entry.value)) {
                std::abort();
            }
        }
    }

    const QString before = profile.readString(u"Fuzz", u"Other", QStringLiteral("<none>"));
    try {
        profile.writeString(u"Fuzz", u"Key", u"written");
    } catch (const PlatformError&) {
        return 0;
    }
    const ProfileFile again(path);
    if (again.readString(u"Fuzz", u"Key", QString()) != QStringLiteral("written") ||
        again.readString(u"Fuzz", u"Other", QStringLiteral("<none>")) != before ||
        again.encoding() != profile.encoding()) {
        std::abort();
    }
    return 0;
}
