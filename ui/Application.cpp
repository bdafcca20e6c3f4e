#include "Application.h"

#include "MessageBoxes.h"
#include "PlatformError.h"

namespace usbkey {

namespace {
QString& TitleStorage() {
    static QString title;
    return title;
}
} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("usbkey-admin"));
    setApplicationVersion(QStringLiteral(USBKEY_VERSION));
    setDesktopFileName(QStringLiteral("org.example.usbkey_admin"));
}

QString Application::Title() {
    return TitleStorage();
}

// Kept here rather than as the display name: Qt appends the display name to every window
// caption, and the main window's caption already begins with this title.
void Application::SetTitle(const QString& title) {
    TitleStorage() = title;
}

void ReportError(const std::exception& error) {
    const auto* platform = dynamic_cast<const PlatformError*>(&error);
    const QString text = platform != nullptr ? platform->text() : QString::fromLocal8Bit(error.what());
    // Before start-up has set the title (an error while the main window is created) the
    // program's name stands in.
    const QString title =
        Application::Title().isEmpty() ? QCoreApplication::applicationName() : Application::Title();
    ShowMessageBox({QApplication::activeWindow(), text, title, QMessageBox::Critical, QMessageBox::Ok});
}

} // namespace usbkey
