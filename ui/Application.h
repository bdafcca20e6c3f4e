#pragma once

#include <QApplication>
#include <exception>

namespace usbkey {

// The application object.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);

    // The task-bar title, from the language table at start-up.
    static QString Title();
    static void SetTitle(const QString& title);
};

// The default error report: a message box with the error text.
void ReportError(const std::exception& error);

// A handler as a slot: an error it raises (a profile that cannot be written, a file that
// cannot be created) ends it and is shown as the default error report, here, where the
// slot runs. Qt lets no exception pass through its event loop.
template <typename Object, typename Handler> auto Reported(Object* object, Handler handler) {
    return [object, handler] {
        try {
            (object->*handler)();
        } catch (const std::exception& error) {
            ReportError(error);
        }
    };
}

} // namespace usbkey
