#pragma once

namespace usbkey {

// PINs, passwords and the private keys of PKCS#12 files pass through the process's memory:
// it leaves no core dump and no other process of the user may read its memory. Call first
// thing, before any secret can be in memory. False when the system refused either.
bool KeepSecretsOutOfCoreDumps();

// Reads the stored language choice and loads the matching language file into the language
// table. Returns the language ID read (0 when nothing was read).
int LoadStartupLanguage();

} // namespace usbkey
