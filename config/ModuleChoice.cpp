/*
 * Keeps the user's module pick in a small INI file and replaces it in two stages. Constructing a
 * pending pick writes the whole new text into a QSaveFile while the stored file stays as it was,
 * and Commit then puts it in place. WriteModuleChoice runs both stages at once. A pick of none
 * takes the same route, with a null file standing for removal.
 */
#include "ModuleChoice.h"

#include "AppPaths.h"
#include "PlatformError.h"
#include "ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace usbkey {

namespace {
constexpr QStringView kSection = u"Module";
constexpr QStringView kNameKey = u"Name";
constexpr QStringView kPathKey = u"Path";
} // namespace

QString ModuleChoicePath() {
    return AppPaths::UserConfigDir() + QStringLiteral("usbkey-admin/ModuleConfig.ini");
}

std::optional<ModuleChoice> ReadModuleChoice() {
    const ProfileFile file(ModuleChoicePath());
    ModuleChoice choice{file.readString(kSection, kNameKey, QString()),
                        file.readString(kSection, kPathKey, QString())};
    if (choice.path.isEmpty()) {
        return std::nullopt;
    }
    // A missing name is tolerated, unlike a missing path: "/opt/a/libx.so" alone is named
    // "libx.so".
    if (choice.name.isEmpty()) {
        choice.name = QFileInfo(choice.path).fileName();
    }
    return choice;
}

void WriteModuleChoice(const std::optional<ModuleChoice>& choice) {
    PendingModuleChoice(choice).Commit();
}

PendingModuleChoice::PendingModuleChoice(const std::optional<ModuleChoice>& choice) {
    if (!choice) {
        return;
    }
    const QString path = ModuleChoicePath();
    // QSaveFile creates no folders, so without this the open below would fail for a user who has
    // no such folder yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // UTF-8 with its mark, so the file reads the same in any locale; the quotes keep blanks
    // at either end of a value.
    const QString text = QStringLiteral("[%1]\n%2=\"%3\"\n%4=\"%5\"\n")
                             .arg(kSection, kNameKey, choice->name, kPathKey, choice->path);
    const QByteArray bytes = QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8();
    m_file = std::make_unique<QSaveFile>(path);
    // A throw from here skips the destructor, but the member is still destroyed and drops the
    // unfinished file.
    if (!m_file->open(QIODevice::WriteOnly) || m_file->write(bytes) != bytes.size()) {
        throw PlatformError(QStringLiteral("Cannot write \"%1\": %2").arg(path, m_file->errorString()));
    }
}

// QSaveFile removes its file aside when destroyed without a commit.
PendingModuleChoice::~PendingModuleChoice() = default;

void PendingModuleChoice::Commit() {
    const QString path = ModuleChoicePath();
    if (!m_file) {
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            throw PlatformError(QStringLiteral("Cannot remove \"%1\"").arg(path));
        }
        return;
    }
    // Moving the file out leaves m_file null, which a further call would take as a removal, so a
    // pending pick is committed once.
    const std::unique_ptr<QSaveFile> file = std::move(m_file);
    if (!file->commit()) {
        throw PlatformError(QStringLiteral("Cannot write \"%1\": %2").arg(path, file->errorString()));
    }
}

} // namespace usbkey
