#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace usbkey {

// Why the library could not start a module, in the current language, from the status of
// its start: no such file, not a library, not a PKCS#11 module, or the module's own
// failure by its PKCS#11 name; each followed by "(ErrorCode = 0x…)".
QString ModuleFailureReason(int32_t status);

// The notice for a module that did not start: "<cannot be loaded>: <name> (<path>)", the
// reason, and on a third line `instead`, what the program runs on now.
QString ModuleFailureNotice(const QString& name, const QString& path, int32_t status, const QString& instead);

// What this process saw of a module file: the status of its last start that failed, none
// once it started (or while it was never tried). The selector marks such a module.
void NoteModuleStart(const QString& path, int32_t status);
std::optional<int32_t> ModuleStartFailure(const QString& path);

} // namespace usbkey
