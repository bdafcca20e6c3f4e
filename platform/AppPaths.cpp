#include "AppPaths.h"

#include <QDir>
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

void AppPaths::SetExeDirForTesting(const QString& dir) { ExeDirOverride() = dir.isEmpty() ? dir : WithSlash(dir); }

void AppPaths::SetUserConfigDirForTesting(const QString& dir) {
    ConfigDirOverride() = dir.isEmpty() ? dir : WithSlash(dir);
}

} // namespace usbkey
