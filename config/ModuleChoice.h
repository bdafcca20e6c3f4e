#pragma once

#include <QString>
#include <memory>
#include <optional>

class QSaveFile;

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

// A pick written beside the stored one and put in its place only by Commit, once its module
// has started: a pick whose module fails leaves the stored one byte for byte. Released
// without a commit, it leaves nothing behind.
class PendingModuleChoice {
public:
    // Writes the new file aside; throws PlatformError when the pick cannot be stored, and
    // then nothing has changed.
    explicit PendingModuleChoice(const std::optional<ModuleChoice>& choice);
    ~PendingModuleChoice();
    PendingModuleChoice(const PendingModuleChoice&) = delete;
    PendingModuleChoice& operator=(const PendingModuleChoice&) = delete;

    // Replaces the stored pick (for none, removes it); throws PlatformError when that fails.
    void Commit();

private:
    std::unique_ptr<QSaveFile> m_file; // none: the pick is none, and the file goes
};

} // namespace usbkey
