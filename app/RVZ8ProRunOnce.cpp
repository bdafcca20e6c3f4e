#include "RVZ8ProRunOnce.h"

#include "AppPaths.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace usbkey {

namespace {
constexpr int kConnectTimeoutMs = 1000;
constexpr int kAnswerTimeoutMs = 5000;
const QByteArray kRequest = QByteArrayLiteral("raise\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");
} // namespace

const QString RunOnceGuard::kInstanceGuid = QStringLiteral("{Z8Admin-94AD-4233-B821-1CD5AC3F08E1}");

RunOnceGuard::RunOnceGuard(QObject* parent) : QObject(parent) {}

RunOnceGuard::~RunOnceGuard() {
    if (m_server != nullptr) {
        m_server->close();
    }
}

QString RunOnceGuard::ServerName() {
    return AppPaths::UserRuntimeDir() + kInstanceGuid + u'-' + QString::number(getuid());
}

namespace {

// True when a process of this user answers on the socket; it is then asked to come forward
// and, like a synchronous restore request, we wait until it has handled that. A socket
// of another user's (possible where the runtime folder is the shared temporary folder) is
// not an instance of ours and is never talked to.
bool AskRunningInstance(const QString& name) {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (!probe.waitForConnected(kConnectTimeoutMs)) {
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(static_cast<int>(probe.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != getuid()) {
        probe.abort();
        return false;
    }
    probe.write(kRequest);
    probe.waitForBytesWritten(kAnswerTimeoutMs);
    while (!probe.canReadLine() && probe.waitForReadyRead(kAnswerTimeoutMs)) {
    }
    probe.disconnectFromServer();
    return true;
}

} // namespace

bool RunOnceGuard::IsAnotherInstanceRunning() {
    const QString name = ServerName();
    if (AskRunningInstance(name)) {
        return true;
    }

    auto* server = new QLocalServer(this);
    // Only this user may ask us to come forward.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
        // Another start may have registered in the meantime; only a socket nobody answers
        // on was left by a crashed instance and may be removed.
        if (AskRunningInstance(name)) {
            delete server;
            return true;
        }
        QLocalServer::removeServer(name);
        if (!server->listen(name)) {
            // The guard cannot register; run as the first instance all the same.
            delete server;
            return false;
        }
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &RunOnceGuard::OnNewConnection);
    return false;
}

void RunOnceGuard::OnNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 64) {
                    socket->abort();
                }
                return;
            }
            const QByteArray line = socket->readLine(64);
            if (line == kRequest) {
                BringForward();
                socket->write(kAnswer);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

void RunOnceGuard::BringForward() {
    QWidget* window = m_mainWindow.data();
    if (window == nullptr) {
        return;
    }
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->raise();
    window->activateWindow();
    // An open dialog is what the user was working in: bring it to the front instead.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != window &&
                                                             modal->isVisible() && modal->isEnabled()) {
        modal->raise();
        modal->activateWindow();
    }
}

} // namespace usbkey
