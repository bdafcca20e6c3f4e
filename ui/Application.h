#pragma once

#include <QApplication>

#include <exception>

namespace usbkey {

// The application object. Errors that handlers do not catch (a profile that cannot be
// written, a number that cannot be converted) end the handler and are shown here, at the
// event dispatch, as a message box with the error text.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The task-bar title, from the language table at start-up.
    static QString Title();
    static void SetTitle(const QString& title);
};

// The default error report, for code that runs outside an event (start-up).
void ReportError(const std::exception& error);

} // namespace usbkey
