#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QSocketNotifier;

namespace usbkey {

// Guards against a second running copy for the same user. The first instance listens on a
// local (Unix domain) socket named from the program's GUID and the user id; a later start
// connects, asks the first to come forward, and ends. A socket left behind by a crashed
// instance is removed and the start runs as the first instance. The socket is driven with
// the system calls themselves rather than QtNetwork, which would be loaded at every start
// for this alone.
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
    bool Listen(const QString& name);
    void OnNewConnection();
    void OnRequest(int caller);
    void Hangup(int caller);
    void BringForward();

    // A later start connected to us, and what it has sent so far.
    struct Caller {
        QSocketNotifier* notifier = nullptr;
        QByteArray received;
    };

    int m_listenFd = -1;     // the instance slot; -1 until registered
    QByteArray m_listenPath; // where it is bound, removed again when the guard ends
    QSocketNotifier* m_listenNotifier = nullptr;
    QHash<int, Caller> m_callers; // by their socket
    QPointer<QWidget> m_mainWindow;
};

} // namespace usbkey
