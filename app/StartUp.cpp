#include "StartUp.h"

#include "LanguageChoice.h"
#include "ResStrs.h"

namespace usbkey {

int LoadStartupLanguage() {
    int languageId = 0;
    // The status is not needed: a missing or unreadable choice leaves the ID at 0, which
    // selects the English file.
    ReadLanguageId(LanguageConfigPath(), languageId);
    LoadLanguageFile(LanguageFilePath(languageId));
    return languageId;
}

} // namespace usbkey
