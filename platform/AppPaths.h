#pragma once

#include <QString>

namespace usbkey {

// The one place that says where the program's own files and the user's files are. Tests
// point it at temporary folders.
class AppPaths {
public:
    // Folder of the running executable, with a trailing "/".
    static QString ExeDir();
    // $XDG_CONFIG_HOME, or ~/.config when unset, with a trailing "/".
    static QString UserConfigDir();
    // Folder for this user's runtime files (the single-instance socket): $XDG_RUNTIME_DIR
    // when it is set and exists, else the temporary folder; with a trailing "/".
    static QString UserRuntimeDir();

    static void SetExeDirForTesting(const QString& dir);
    static void SetUserConfigDirForTesting(const QString& dir);

private:
    static QString WithSlash(QString dir);
};

} // namespace usbkey
