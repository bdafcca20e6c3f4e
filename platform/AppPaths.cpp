/*
 * Works out the folders the program uses, each ending in a slash so that relative names can be
 * appended directly. A marker file beside the executable decides whether reads and writes stay
 * there or go to the user's folder. Overrides for the executable and configuration folders are
 * looked up on every call and win over the computed ones.
 */
#include "AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace usbkey {

namespace {
QString& ExeDirOverride() {
    static QString dir;
    return dir;
}
QString& ConfigDirOverride() {
    static QString dir;
    return dir;
}
} // namespace

QString AppPaths::WithSlash(QString dir) {
    if (!dir.endsWith(u'/')) {
        dir += u'/';
    }
    return dir;
}

QString AppPaths::ExeDir() {
    // Tested before the cached folder, so an override still takes effect, or can be cleared, after
    // that has been computed.
    if (!ExeDirOverride().isEmpty()) {
        return ExeDirOverride();
    }
    // /proc/self/exe names the executable even when it was started through a symbolic link.
    static const QString dir = [] {
        const QFileInfo exe(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
        return WithSlash(exe.absolutePath());
    }();
    return dir;
}

QString AppPaths::UserConfigDir() {
    if (!ConfigDirOverride().isEmpty()) {
        return ConfigDirOverride();
    }
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty()) {
        return WithSlash(xdg);
    }
    return WithSlash(QDir::homePath() + QStringLiteral("/.config"));
}

QString AppPaths::UserRuntimeDir() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) {
        return WithSlash(runtime);
    }
    return WithSlash(QDir::tempPath());
}

bool AppPaths::IsInstalledCopy() {
    return QFileInfo::exists(ExeDir() + QStringLiteral("installed-copy"));
}

QString AppPaths::UserCopy(const QString& relative) {
    // Only the file name is kept: "Languages/LanguageConfig.ini" becomes
    // "usbkey-admin/LanguageConfig.ini", so relative paths that differ only in folder share one
    // user copy.
    return UserConfigDir() + QStringLiteral("usbkey-admin/") + QFileInfo(relative).fileName();
}

QString AppPaths::ReadPath(const QString& relative) {
    if (IsInstalledCopy()) {
        const QString user = UserCopy(relative);
        if (QFileInfo::exists(user)) {
            return user;
        }
    }
    return ExeDir() + relative;
}

QString AppPaths::WritePath(const QString& relative) {
    if (!IsInstalledCopy()) {
        return ExeDir() + relative;
    }
    const QString user = UserCopy(relative);
    QDir().mkpath(QFileInfo(user).absolutePath());
    // Written into a copy of the shipped file, so the lines the program does not write (the
    // profile's default PINs) stay as shipped.
    if (!QFileInfo::exists(user) && QFileInfo::exists(ExeDir() + relative)) {
        QFile::copy(ExeDir() + relative, user);
        // QFile::copy carries the source's permissions over, so a read-only shipped file would
        // otherwise give a copy the user cannot write.
        QFile::setPermissions(user, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    return user;
}

void AppPaths::SetExeDirForTesting(const QString& dir) {
    // Empty must stay empty to clear the override; WithSlash would turn it into "/".
    ExeDirOverride() = dir.isEmpty() ? dir : WithSlash(dir);
}

void AppPaths::SetUserConfigDirForTesting(const QString& dir) {
    ConfigDirOverride() = dir.isEmpty() ? dir : WithSlash(dir);
}

} // namespace usbkey
