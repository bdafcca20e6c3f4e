#include "RVZ8ProRunOnce.h"

#include "AppPaths.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace usbkey {

namespace {
constexpr int kConnectTimeoutMs = 1000;
constexpr int kAnswerTimeoutMs = 5000;
constexpr qsizetype kMaxRequestBytes = 64;
const QByteArray kRequest = QByteArrayLiteral("raise\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

// The address of a socket file; false when the path does not fit into one.
bool MakeAddress(const QByteArray& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

int NewSocket() {
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// Closes a socket when the scope ends.
class SocketCloser {
public:
    explicit SocketCloser(int fd) : m_fd(fd) {}
    ~SocketCloser() { close(m_fd); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int m_fd;
};

bool WaitUntilReadable(int fd, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(deadline.remainingTime()));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// A listener whose queue is full answers a connect with EAGAIN until it has room; as a
// blocking connect would, we keep trying until the deadline.
bool Connect(int fd, const sockaddr_un& address) {
    const QDeadlineTimer deadline(kConnectTimeoutMs);
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return true;
        }
        if ((errno != EAGAIN && errno != EINTR) || deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(10);
    }
}

// True when a process of this user answers on the socket; it is then asked to come forward
// and, like a synchronous restore request, we wait until it has handled that. A socket
// of another user's (possible where the runtime folder is the shared temporary folder) is
// not an instance of ours and is never talked to.
bool AskRunningInstance(const QString& name) {
    sockaddr_un address;
    if (!MakeAddress(QFile::encodeName(name), address)) {
        return false;
    }
    const int fd = NewSocket();
    if (fd < 0) {
        return false;
    }
    const SocketCloser closer(fd);
    if (!Connect(fd, address)) {
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
        return false;
    }
    // Six bytes into an empty socket buffer: written whole or not at all.
    if (send(fd, kRequest.constData(), static_cast<size_t>(kRequest.size()), MSG_NOSIGNAL) !=
        kRequest.size()) {
        return true;
    }
    const QDeadlineTimer deadline(kAnswerTimeoutMs);
    QByteArray answer;
    while (!answer.contains('\n') && WaitUntilReadable(fd, deadline)) {
        char buffer[16];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            answer.append(buffer, got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    return true;
}

} // namespace

const QString RunOnceGuard::kInstanceGuid = QStringLiteral("{Z8Admin-94AD-4233-B821-1CD5AC3F08E1}");

RunOnceGuard::RunOnceGuard(QObject* parent) : QObject(parent) {}

RunOnceGuard::~RunOnceGuard() {
    for (const int caller : m_callers.keys()) {
        Hangup(caller);
    }
    if (m_listenFd >= 0) {
        delete m_listenNotifier;
        close(m_listenFd);
        unlink(m_listenPath.constData());
    }
}

QString RunOnceGuard::ServerName() {
    return AppPaths::UserRuntimeDir() + kInstanceGuid + u'-' + QString::number(getuid());
}

bool RunOnceGuard::IsAnotherInstanceRunning() {
    const QString name = ServerName();
    if (AskRunningInstance(name)) {
        return true;
    }
    if (!Listen(name)) {
        // Another start may have registered in the meantime; only a socket nobody answers
        // on was left by a crashed instance and may be removed.
        if (AskRunningInstance(name)) {
            return true;
        }
        QFile::remove(name);
        if (!Listen(name)) {
            // The guard cannot register; run as the first instance all the same.
            return false;
        }
    }
    return false;
}

// Binds and listens on the socket file; false when the name is taken or cannot be bound.
// Only this user may connect: the file is made the user's alone before the socket listens,
// and nothing can connect to a socket that does not listen yet.
bool RunOnceGuard::Listen(const QString& name) {
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        return false;
    }
    const int fd = NewSocket();
    if (fd < 0) {
        return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    if (chmod(path.constData(), S_IRUSR | S_IWUSR) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        unlink(path.constData());
        return false;
    }
    m_listenFd = fd;
    m_listenPath = path;
    m_listenNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_listenNotifier, &QSocketNotifier::activated, this, &RunOnceGuard::OnNewConnection);
    return true;
}

void RunOnceGuard::OnNewConnection() {
    for (;;) {
        const int caller = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (caller < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        auto* notifier = new QSocketNotifier(caller, QSocketNotifier::Read, this);
        m_callers.insert(caller, Caller{notifier, {}});
        connect(notifier, &QSocketNotifier::activated, this, [this, caller] { OnRequest(caller); });
    }
}

// Reads what a later start sent; a whole request line brings the window forward and is
// answered. Anything else, a line that grows too long, or a hang-up ends the connection.
void RunOnceGuard::OnRequest(int caller) {
    char buffer[kMaxRequestBytes];
    const ssize_t got = read(caller, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    QByteArray& received = m_callers[caller].received;
    if (got > 0) {
        received.append(buffer, got);
    }
    const qsizetype end = received.indexOf('\n');
    if (got > 0 && end < 0 && received.size() <= kMaxRequestBytes) {
        return;
    }
    if (end >= 0 && received.left(end + 1) == kRequest) {
        BringForward();
        // Three bytes into an empty socket buffer; a caller that is gone loses nothing.
        [[maybe_unused]] const ssize_t sent =
            send(caller, kAnswer.constData(), static_cast<size_t>(kAnswer.size()), MSG_NOSIGNAL);
    }
    Hangup(caller);
}

void RunOnceGuard::Hangup(int caller) {
    const Caller entry = m_callers.take(caller);
    // Unregistered before the socket closes, so the event loop never watches a closed one.
    entry.notifier->setEnabled(false);
    entry.notifier->deleteLater();
    close(caller);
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
    if (QWidget* modal = QApplication::activeModalWidget();
        modal != nullptr && modal != window && modal->isVisible() && modal->isEnabled()) {
        modal->raise();
        modal->activateWindow();
    }
}

} // namespace usbkey
