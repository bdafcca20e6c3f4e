#pragma once

#include <QString>

namespace usbkey {

// What the system check reports about this computer.

// The operating system: "<PRETTY_NAME of os-release> (Kernel <release>)".
QString GetWindowsVersionText();

// The user's default web browser: its name and the version of the package that holds it;
// empty texts when none is found.
struct BrowserInfo {
    QString name;
    QString version;
};
BrowserInfo GetDefaultBrowser();

// The name of the PKCS#11 module registered in the user's NSS database under exactly the
// current `PROVIDER_NAME` text, or an empty text when there is none.
QString FindCspProvider();

// Where a module named by the language table is looked for: a name that is a path as it
// stands, any other where the token library finds it (the program's folder, the system's
// PKCS#11 module folder, SoftHSM2's folders), else in the system's module folder.
QString ModulePath(const QString& moduleName);

// A file's version as four numbers joined by full stops ("0.1.0.0"): from the package note
// that our build stamps into its binaries, else from the Debian package that owns the file.
// Empty when the file has no version, "-1" when it cannot be read.
QString GetFileVersionText(const QString& path);

// The version text of a package version string: its first four numbers, missing ones 0.
QString FourPartVersion(const QString& version);

} // namespace usbkey
