#include "StartUp.h"

#include "LanguageChoice.h"
#include "ResStrs.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace usbkey {

bool KeepSecretsOutOfCoreDumps() {
    // Not dumpable: no core file whatever the limit or the core pattern says (a pattern that
    // pipes to a crash collector ignores the size limit), and no ptrace or /proc/<pid>/mem
    // access for the user's other processes. The limit of 0 holds for any program we start.
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return notDumpable && noCore;
}

int LoadStartupLanguage() {
    int languageId = 0;
    // The status is not needed: a missing or unreadable choice leaves the ID at 0, which
    // selects the English file.
    ReadLanguageId(LanguageConfigPath(), languageId);
    LoadLanguageFile(LanguageFilePath(languageId));
    return languageId;
}

} // namespace usbkey
