#include "VirtualCard.h"

#include "SoftHsm.h"
#include "ToolRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

namespace usbkey::test {

namespace {

const QString kVpcdDriver = QStringLiteral("/usr/lib/pcsc/drivers/serial/libifdvpcd.so");

// A TCP port on loopback nobody listens on now, for the reader to wait for its card on.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// Whether pcscd reports a card (`present`) or none in its reader within `milliseconds`.
bool ReaderShows(bool present, int milliseconds) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    bool seen = false;
    for (int waited = 0; waited <= milliseconds && !seen; waited += 100) {
        char readers[1024] = {};
        DWORD length = sizeof readers;
        SCARD_READERSTATE state{};
        state.szReader = readers;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardListReaders(context, nullptr, readers, &length) == SCARD_S_SUCCESS &&
            SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS) {
            seen = (state.dwEventState & (present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) != 0;
        }
        if (!seen) {
            QThread::msleep(100);
        }
    }
    SCardReleaseContext(context);
    return seen;
}

QByteArray ReadLog(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

VirtualCard::~VirtualCard() {
    m_card.stopAll();
    m_reader.stopAll();
}

QByteArray VirtualCard::modulePath() {
    return QByteArrayLiteral("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
}

QString VirtualCard::start(const QList<CardCertificate>& certificates, bool& skip) {
    skip = true;
#ifndef USBKEY_VIRTUAL_CAC
    return QStringLiteral("the card emulator was not built (libcacard-dev is not installed)");
#else
    if (::geteuid() != 0) {
        return QStringLiteral("pcscd needs root for a mount namespace of its own here");
    }
    for (const QString& needed : {kVpcdDriver, QString::fromLocal8Bit(modulePath())}) {
        if (!QFileInfo::exists(needed)) {
            return needed + QStringLiteral(" is not installed");
        }
    }
    for (const char* tool : {"certutil", "pk12util", "unshare"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            return QString::fromLatin1(tool) + QStringLiteral(" is not installed");
        }
    }
    skip = false;
    if (!m_dir.isValid()) {
        return QStringLiteral("no scratch folder");
    }
    if (const QString failed = makeDatabase(certificates); !failed.isEmpty()) {
        return failed;
    }
    return startReader();
#endif
}

// The card's NSS database: its password is the card's PIN, which libcacard checks a VERIFY
// against. The PIN reaches the NSS tools on their standard input only.
QString VirtualCard::makeDatabase(const QList<CardCertificate>& certificates) {
    const QDir dir(m_dir.path());
    if (!dir.mkpath(QStringLiteral("nssdb"))) {
        return QStringLiteral("cannot make the card's database folder");
    }
    const QString database = QStringLiteral("sql:") + dir.filePath(QStringLiteral("nssdb"));
    const QByteArray pin = QByteArray(kUserPin) + '\n';
    const ToolRun made = RunTool(QStringLiteral("certutil"),
                                 {QStringLiteral("-N"), QStringLiteral("-d"), database, QStringLiteral("-f"),
                                  QStringLiteral("/dev/stdin")},
                                 pin);
    if (made.exitCode != 0) {
        return QStringLiteral("certutil -N: ") + QString::fromLocal8Bit(made.output);
    }
    for (const CardCertificate& certificate : certificates) {
        const QString file = dir.filePath(certificate.nickname + QStringLiteral(".p12"));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(certificate.pkcs12) != certificate.pkcs12.size()) {
            return QStringLiteral("cannot write ") + file;
        }
        out.close();
        const ToolRun imported =
            RunTool(QStringLiteral("pk12util"),
                    {QStringLiteral("-i"), file, QStringLiteral("-d"), database, QStringLiteral("-k"),
                     QStringLiteral("/dev/stdin"), QStringLiteral("-W"), QString()},
                    pin);
        QFile::remove(file);
        if (imported.exitCode != 0) {
            return QStringLiteral("pk12util -i: ") + QString::fromLocal8Bit(imported.output);
        }
        m_nicknames << certificate.nickname;
    }
    return {};
}

QString VirtualCard::startReader() {
    m_port = FreePort();
    const QDir dir(m_dir.path());
    if (m_port <= 0 || !dir.mkpath(QStringLiteral("run")) || !dir.mkpath(QStringLiteral("readers"))) {
        return QStringLiteral("cannot set up the reader's folder");
    }
    QFile readers(dir.filePath(QStringLiteral("readers/vpcd")));
    const QByteArray channel = "0x" + QByteArray::number(m_port, 16);
    if (!readers.open(QIODevice::WriteOnly) ||
        readers.write("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + channel + "\nLIBPATH " +
                      kVpcdDriver.toUtf8() + "\nCHANNELID " + channel + "\n") < 0) {
        return QStringLiteral("cannot write the reader configuration");
    }
    readers.close();
    const QString pcscd = QStandardPaths::findExecutable(
        QStringLiteral("pcscd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (pcscd.isEmpty()) {
        return QStringLiteral("pcscd is not installed");
    }
    // A fresh /run, so /run/pcscd can be made there; only the socket's folder is ours.
    const QString script =
        QStringLiteral("mount -t tmpfs tmpfs /run && mkdir /run/pcscd && "
                       "mount --bind \"$1/run\" /run/pcscd && exec \"$2\" -f -c \"$1/readers\"");
    if (!m_reader.start(QStandardPaths::findExecutable(QStringLiteral("unshare")),
                        {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                         QStringLiteral("sh"), m_dir.path(), pcscd},
                        dir.filePath(QStringLiteral("pcscd.log")))) {
        return QStringLiteral("pcscd did not start");
    }
    const QString socket = dir.filePath(QStringLiteral("run/pcscd.comm"));
    if (!m_reader.waitFor([&socket] { return QFileInfo::exists(socket); })) {
        return QStringLiteral("pcscd made no socket: ") +
               QString::fromLocal8Bit(ReadLog(dir.filePath(QStringLiteral("pcscd.log"))));
    }
    m_environment.set("PCSCLITE_CSOCK_NAME", QFile::encodeName(socket));
    return {};
}

QString VirtualCard::insert() {
#ifdef USBKEY_VIRTUAL_CAC
    QStringList arguments{m_dir.filePath(QStringLiteral("nssdb")), QString::number(m_port)};
    arguments << m_nicknames;
    const QString log = m_dir.filePath(QStringLiteral("card.log"));
    m_card.stopAll(); // one pulled out before
    if (!m_card.start(QStringLiteral(USBKEY_VIRTUAL_CAC), arguments, log)) {
        return QStringLiteral("the card's program did not start");
    }
    m_cardIn = m_card.waitFor([] { return ReaderShows(true, 0); }, 10000);
    return m_cardIn ? QString()
                    : QStringLiteral("the reader saw no card: ") + QString::fromLocal8Bit(ReadLog(log)) +
                          QString::fromLocal8Bit(ReadLog(m_dir.filePath(QStringLiteral("pcscd.log"))));
#else
    return QStringLiteral("the card emulator was not built");
#endif
}

void VirtualCard::pullAtNextCommand() const {
    if (const qint64 card = m_card.lastProcessId(); card > 0) {
        ::kill(static_cast<pid_t>(card), SIGUSR1);
    }
}

bool VirtualCard::pulledOut() const {
    // QProcess learns of the end only in the event loop; the kernel knows at once (and
    // WNOWAIT leaves the process for QProcess to reap).
    const qint64 card = m_card.lastProcessId();
    siginfo_t info{};
    return m_card.anyEnded() ||
           (card > 0 && ::waitid(P_PID, static_cast<id_t>(card), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0);
}

void VirtualCard::pull() {
    m_card.stopAll();
    ReaderShows(false, 5000);
    m_cardIn = false;
}

} // namespace usbkey::test
