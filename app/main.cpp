#include "Application.h"
#include "Mainfrm.h"
#include "RVZ8ProRunOnce.h"
#include "ResStrs.h"
#include "StartUp.h"
#include "StartupProbe.h"

#include <QIcon>

using namespace usbkey;

int main(int argc, char** argv) {
    KeepSecretsOutOfCoreDumps();
    Application app(argc, argv);

    // The language table is filled before any window exists, so every caption and message
    // the main window sets at creation is already in the chosen language.
    const int LanguageId = LoadStartupLanguage();

    RunOnceGuard guard;
    if (guard.IsAnotherInstanceRunning()) {
        return 0;
    }

    TMainForm mainForm;
    guard.SetMainWindow(&mainForm);

    QIcon icon;
    for (const int size : {32, 64, 128}) {
        icon.addFile(QStringLiteral(":/images/usbkey-admin-%1.png").arg(size), QSize(size, size));
    }
    QApplication::setWindowIcon(icon);
    Application::SetTitle(ResStr(Res::P_Caption));
    mainForm.SelectLanguageItem(LanguageId);

    QuitAtFirstIdleIfAsked(mainForm);
    mainForm.show();
    return QApplication::exec();
}
