#include "ResStrs.h"

#include "AppPaths.h"
#include "ProfileFile.h"

#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <array>

namespace usbkey {

namespace {

struct Entry {
    const char* name;
    const char16_t* builtIn;
    bool emptyDefault;
};

constexpr std::array<Entry, Res::KeyCount> kEntries = {{
#define RES_TEXT(key, text, emptyDefault) {#key, text, emptyDefault},
#include "ResStrsTable.inc"
#undef RES_TEXT
}};

std::array<QString, Res::KeyCount>& Table() {
    static std::array<QString, Res::KeyCount> table = [] {
        std::array<QString, Res::KeyCount> t;
        for (int i = 0; i < Res::KeyCount; ++i) {
            t[i] = QString::fromUtf16(kEntries[i].builtIn);
        }
        return t;
    }();
    return table;
}

QString& LoadedPath() {
    static QString path;
    return path;
}

} // namespace

QString ResStr(Res::Key key) {
    Q_ASSERT(key >= 0 && key < Res::KeyCount);
    return Table()[key];
}

QString ResKeyName(Res::Key key) {
    return QString::fromLatin1(kEntries[key].name);
}

std::optional<Res::Key> ResKeyByName(QStringView name) {
    // Names are ASCII, and an ASCII name matches without regard to case exactly when the
    // ASCII lower cases are equal, so those are looked up; a name with other characters
    // (a Kelvin sign folds to "k") is compared the long way.
    static const QHash<QByteArray, Res::Key> byLowerName = [] {
        QHash<QByteArray, Res::Key> index;
        for (int i = Res::KeyCount - 1; i >= 0; --i) { // the first of equal names wins
            index.insert(QByteArray(kEntries[i].name).toLower(), static_cast<Res::Key>(i));
        }
        return index;
    }();
    const bool ascii = std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        const auto found = byLowerName.constFind(name.toLatin1().toLower());
        return found == byLowerName.cend() ? std::nullopt : std::optional<Res::Key>(*found);
    }
    for (int i = 0; i < Res::KeyCount; ++i) {
        if (name.compare(QLatin1String(kEntries[i].name), Qt::CaseInsensitive) == 0) {
            return static_cast<Res::Key>(i);
        }
    }
    return std::nullopt;
}

QString ResBuiltIn(Res::Key key) {
    return QString::fromUtf16(kEntries[key].builtIn);
}

void LoadLanguageFile(const QString& path) {
    if (!QFileInfo(path).isFile()) {
        return;
    }
    const ProfileFile file(path);
    // A file that exists but cannot be read is treated like a missing one: overwriting
    // every text with its blank default would leave a window without a readable caption.
    if (!file.loaded()) {
        return;
    }
    // One pass over the section: looking each text up on its own reads the whole file once
    // per text, which a large file turns into a stall at start-up.
    std::array<std::optional<QString>, Res::KeyCount> found;
    for (ProfileFile::Entry& entry : file.entries(u"Caption")) {
        const auto key = ResKeyByName(entry.key);
        if (key && !found[*key]) { // the first line of a key wins
            found[*key] = std::move(entry.value);
        }
    }
    LoadedPath() = path;
    auto& table = Table();
    const QString blank = QStringLiteral(" ");
    for (int i = 0; i < Res::KeyCount; ++i) {
        table[i] = found[i] ? std::move(*found[i]) : kEntries[i].emptyDefault ? QString() : blank;
    }
}

QString LanguageFilePath(int languageId) {
    const QString relative = languageId == kLanguageChinese ? QStringLiteral("Languages/CHS_2052.lng")
                                                            : QStringLiteral("Languages/EN_1033.lng");
    return AppPaths::ExeDir() + relative;
}

QString LoadedLanguageFile() {
    return LoadedPath();
}

void ResetLanguageTable() {
    LoadedPath().clear();
    auto& table = Table();
    for (int i = 0; i < Res::KeyCount; ++i) {
        table[i] = ResBuiltIn(static_cast<Res::Key>(i));
    }
}

} // namespace usbkey
