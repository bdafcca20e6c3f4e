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

    // True for a copy that the install rules marked as installed (the file "installed-copy"
    // beside the executable). Its folder is not the user's to write.
    static bool IsInstalledCopy();
    // A file the program reads and writes back, by its path relative to the executable's
    // folder: an installed copy reads the user's copy in "$XDG_CONFIG_HOME/usbkey-admin/"
    // when there is one, else the one beside the executable; any other copy reads the one
    // beside the executable.
    static QString ReadPath(const QString& relative);
    // Where such a file is written: beside the executable, or for an installed copy the
    // user's copy, whose folder is made and which starts as a copy of the shipped file.
    static QString WritePath(const QString& relative);

    static void SetExeDirForTesting(const QString& dir);
    static void SetUserConfigDirForTesting(const QString& dir);

private:
    static QString WithSlash(QString dir);
    static QString UserCopy(const QString& relative);
};

} // namespace usbkey
