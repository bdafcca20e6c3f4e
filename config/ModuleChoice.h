#pragma once

#include <QString>
#include <optional>

namespace usbkey {

// The PKCS#11 module the user picked in the window, which the program loads instead of the
// one `PKCS11Name` names. It lives in the user's configuration folder only, whatever kind
// of copy runs: "$XDG_CONFIG_HOME/usbkey-admin/ModuleConfig.ini", section "Module", keys
// "Name" (as p11-kit registers it) and "Path" (the module file).
struct ModuleChoice {
    QString name;
    QString path;
    bool operator==(const ModuleChoice&) const = default;
};

QString ModuleChoicePath();

// The stored pick; none when there is no file, or it names no module path.
std::optional<ModuleChoice> ReadModuleChoice();

// Stores a pick, replacing the file in one step (a new file renamed over the old one), or
// for none removes the file. Throws PlatformError when that fails.
void WriteModuleChoice(const std::optional<ModuleChoice>& choice);

} // namespace usbkey
