/*
 * Runs a private pcscd with one virtual reader. It picks a loopback port, writes a reader
 * configuration naming it, then starts pcscd in its own mount namespace and waits for its socket.
 * An empty result means the daemon is up; other results are the reason it is not.
 */
#include "PcscReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usbkey::test {

namespace {

// A TCP port on loopback nobody listens on now, for the reader to wait for its card on.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
    // which.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

} // namespace

QString PcscReader::start(const QString& folder) {
    m_folder = folder;
    // Given these folders, the search skips PATH, which may lack them for ordinary users.
    const QString pcscd = QStandardPaths::findExecutable(
        QStringLiteral("pcscd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (pcscd.isEmpty() || unshare.isEmpty() || !QFileInfo::exists(driverPath())) {
        return QStringLiteral("pcscd, vsmartcard-vpcd or unshare is not installed");
    }
    m_port = FreePort();
    const QDir dir(folder);
    if (m_port <= 0 || !dir.mkpath(QStringLiteral("run")) || !dir.mkpath(QStringLiteral("readers"))) {
        return QStringLiteral("cannot set up the reader's folder");
    }
    QFile readers(dir.filePath(QStringLiteral("readers/vpcd")));
    // Port 35963 becomes 0x8c7b, written in both DEVICENAME and CHANNELID.
    const QByteArray channel = "0x" + QByteArray::number(m_port, 16);
    if (!readers.open(QIODevice::WriteOnly) ||
        readers.write("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + channel + "\nLIBPATH " +
                      driverPath().toUtf8() + "\nCHANNELID " + channel + "\n") < 0) {
        return QStringLiteral("cannot write the reader configuration");
    }
    // Closing flushes the buffered text, which pcscd reads as soon as it starts.
    readers.close();

    // A fresh /run, so /run/pcscd can be made there whoever runs the test; only the
    // socket's folder is the test's own.
    const QString script =
        QStringLiteral("mount -t tmpfs tmpfs /run && mkdir /run/pcscd && "
                       "mount --bind \"$1/run\" /run/pcscd && exec \"$2\" -f -c \"$1/readers\"");
    // Mounting needs root: for other users -r maps the user to root in a new user namespace.
    QStringList arguments;
    if (::geteuid() != 0) {
        arguments << QStringLiteral("-r");
    }
    // The second "sh" fills $0, so the folder is $1 and pcscd $2. The script's exec puts pcscd in
    // the shell's place, so stopping the process reaches pcscd itself.
    arguments << QStringLiteral("-m") << QStringLiteral("sh") << QStringLiteral("-c") << script
              << QStringLiteral("sh") << folder << pcscd;
    const QString log = dir.filePath(QStringLiteral("pcscd.log"));
    if (!m_daemon.start(unshare, arguments, log)) {
        return QStringLiteral("pcscd did not start");
    }
    const QString socket = socketPath();
    // On failure the log goes into the message, since mount errors from the script land there too.
    if (!m_daemon.waitFor([&socket] { return QFileInfo::exists(socket); })) {
        QFile output(log);
        return QStringLiteral("pcscd did not start in a mount namespace of its own: ") +
               QString::fromLocal8Bit(output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray());
    }
    return {};
}

} // namespace usbkey::test
