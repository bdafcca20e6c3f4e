#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLocalServer;

namespace usbkey {

// Guards against a second running copy for the same user. The first instance listens on a
// local socket named from the program's GUID and the user id; a later start connects, asks
// the first to come forward, and ends. A socket left behind by a crashed instance is
// removed and the start runs as the first instance.
class RunOnceGuard : public QObject {
    Q_OBJECT
public:
    static const QString kInstanceGuid;

    explicit RunOnceGuard(QObject* parent = nullptr);
    ~RunOnceGuard() override;

    // True when another instance already runs (it has been asked to come forward); false
    // when this process is now the registered instance, or when the guard cannot tell.
    bool IsAnotherInstanceRunning();

    // The window brought forward when a later start asks; set once the main window exists.
    void SetMainWindow(QWidget* window) { m_mainWindow = window; }

    // Full path of the socket for this user.
    static QString ServerName();

private:
    void OnNewConnection();
    void BringForward();

    QLocalServer* m_server = nullptr; // the instance slot; null until registered
    QPointer<QWidget> m_mainWindow;
};

} // namespace usbkey
