#pragma once

// Starting the program the way main() does, in a folder laid out like the build tree.

#include "Mainfrm.h"
#include "ResStrs.h"
#include "StartUp.h"

#include <QDir>
#include <QFile>
#include <memory>

namespace usbkey::test {

// Puts the shipped language files into "Languages" in `exeDir`.
inline bool CopyLanguageFiles(const QString& exeDir) {
    if (!QDir().mkpath(exeDir + QStringLiteral("/Languages"))) {
        return false;
    }
    for (const char* name : {"CHS_2052.lng", "EN_1033.lng"}) {
        if (!QFile::copy(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/") + QLatin1String(name),
                         exeDir + QStringLiteral("/Languages/") + QLatin1String(name))) {
            return false;
        }
    }
    return true;
}

// A program start as main() makes it: the stored language, then the window.
inline std::unique_ptr<TMainForm> StartProgram() {
    ResetLanguageTable();
    const int languageId = LoadStartupLanguage();
    auto form = std::make_unique<TMainForm>();
    form->SelectLanguageItem(languageId);
    form->show();
    return form;
}

} // namespace usbkey::test
