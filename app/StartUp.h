#pragma once

// KeepSecretsOutOfCoreDumps, the first step of every start.
#include "SecretBytes.h"

namespace usbkey {

// Reads the stored language choice and loads the matching language file into the language
// table. Returns the language ID read (0 when nothing was read).
int LoadStartupLanguage();

} // namespace usbkey
