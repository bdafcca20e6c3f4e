/*
 * Keeps one integer, the chosen language ID, in an INI file; callers take a path from one of the
 * two path functions and hand it to the reader or the writer, which keep no state between calls.
 */
#include "LanguageChoice.h"

#include "AppPaths.h"
#include "ProfileFile.h"

#include <QFileInfo>

namespace usbkey {

namespace {
const QString kSection = QStringLiteral("Language");
const QString kKey = QStringLiteral("LanguageID");
} // namespace

QString LanguageConfigPath() {
    return AppPaths::ReadPath(QStringLiteral("Languages/LanguageConfig.ini"));
}

QString LanguageConfigWritePath() {
    return AppPaths::WritePath(QStringLiteral("Languages/LanguageConfig.ini"));
}

int ReadLanguageId(const QString& path, int& languageId) {
    // A folder at this path counts as missing too.
    if (!QFileInfo(path).isFile()) {
        return 1;
    }
    const ProfileFile file(path);
    if (!file.loaded()) {
        return 1;
    }
    languageId = file.readInteger(kSection, kKey, 0);
    return 0;
}

void WriteLanguageId(const QString& path, int languageId) {
    ProfileFile file(path);
    file.writeString(kSection, kKey, QString::number(languageId));
}

} // namespace usbkey
