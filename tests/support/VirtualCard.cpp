/*
 * Emulates a smart card for tests: an NSS database holds its certificates, a private pcscd serves
 * the reader, and a separate program acts as the card. start() must succeed first, since it brings
 * up the reader and fills the database that insert() hands to the card's program. Inserting and
 * pulling the card mean starting and ending that program, and pcscd is polled to learn when the
 * reader has noticed. Whether the card is still in is judged from both the last insertion and the
 * state of the process.
 */
#include "VirtualCard.h"

#include "SoftHsm.h"
#include "ToolRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <sys/wait.h>
#include <winscard.h>

namespace usbkey::test {

namespace {

// Whether pcscd reports a card (`present`) or none in its reader within `milliseconds`.
bool ReaderShows(bool present, int milliseconds) {
    // Looks once, then again after each 100 ms pause: 0 milliseconds gives a single look, 5000 up
    // to 51. A pcscd that cannot be reached counts as not seen, whichever state was asked for.
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    bool seen = false;
    for (int waited = 0; waited <= milliseconds && !seen; waited += 100) {
        char readers[1024] = {};
        DWORD length = sizeof readers;
        SCARD_READERSTATE state{};
        // The list holds several null-terminated names in a row, so using it as one string picks
        // the first reader.
        state.szReader = readers;
        // Claiming to know no state makes pcscd report the current one at once, which is why the
        // call can use a timeout of 0.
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

// Used only by insert() when the emulator is built, hence the attribute.
[[maybe_unused]] QByteArray ReadLog(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

VirtualCard::~VirtualCard() {
    // The card's program goes before the reader it is connected to. The members' own destructors
    // follow, restoring the environment and removing the scratch folder last.
    m_card.stopAll();
    m_reader.stop();
}

QByteArray VirtualCard::modulePath() {
    return QByteArrayLiteral("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
}

QString VirtualCard::start(const QList<CardCertificate>& certificates, bool& skip) {
    // Assumed until the reader is up, so the returns before that mean this machine cannot run the
    // card. The missing scratch folder clears it, being a real failure.
    skip = true;
#ifndef USBKEY_VIRTUAL_CAC
    return QStringLiteral("the card emulator was not built (libcacard-dev is not installed)");
#else
    if (!QFileInfo::exists(QString::fromLocal8Bit(modulePath()))) {
        return QStringLiteral("OpenSC's module (opensc-pkcs11) is not installed");
    }
    for (const char* tool : {"certutil", "pk12util"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            return QString::fromLatin1(tool) + QStringLiteral(" is not installed");
        }
    }
    if (!m_dir.isValid()) {
        skip = false;
        return QStringLiteral("no scratch folder");
    }
    // Where no mount namespace can be had (a plain chroot, a container without the
    // right), the reader cannot run: that is the machine, not a fault.
    if (const QString failed = startReader(); !failed.isEmpty()) {
        return failed;
    }
    skip = false;
    return makeDatabase(certificates);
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
    // The newline ends the password line that the NSS tools read from /dev/stdin.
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
        // Removed before the result is checked, so the private key's file does not stay behind
        // after a failed import.
        QFile::remove(file);
        if (imported.exitCode != 0) {
            return QStringLiteral("pk12util -i: ") + QString::fromLocal8Bit(imported.output);
        }
        // The order is kept, because insert() passes the nicknames on as the card's slots.
        m_nicknames << certificate.nickname;
    }
    return {};
}

QString VirtualCard::startReader() {
    if (const QString failed = m_reader.start(m_dir.filePath(QStringLiteral("reader"))); !failed.isEmpty()) {
        return failed;
    }
    // Set once the socket's path is known and before ReaderShows() makes this process's first
    // pcsc-lite call here; a later change would not be noticed.
    m_environment.set("PCSCLITE_CSOCK_NAME", QFile::encodeName(m_reader.socketPath()));
    return {};
}

QString VirtualCard::insert() {
#ifdef USBKEY_VIRTUAL_CAC
    // The card's program gets the plain folder, without the "sql:" prefix used for the NSS tools,
    // then the reader's port and the nicknames.
    QStringList arguments{m_dir.filePath(QStringLiteral("nssdb")), QString::number(m_reader.port())};
    arguments << m_nicknames;
    const QString log = m_dir.filePath(QStringLiteral("card.log"));
    m_card.stopAll(); // one pulled out before
    if (!m_card.start(QStringLiteral(USBKEY_VIRTUAL_CAC), arguments, log)) {
        return QStringLiteral("the card's program did not start");
    }
    // Each check is a single look, leaving the 10-second limit to waitFor. If it fails, the logs
    // of both the card and pcscd go into the message.
    m_cardIn = m_card.waitFor([] { return ReaderShows(true, 0); }, 10000);
    return m_cardIn ? QString()
                    : QStringLiteral("the reader saw no card: ") + QString::fromLocal8Bit(ReadLog(log)) +
                          QString::fromLocal8Bit(ReadLog(m_dir.filePath(QStringLiteral("reader/pcscd.log"))));
#else
    return QStringLiteral("the card emulator was not built");
#endif
}

void VirtualCard::pullAtNextCommand() const {
    // The test for a positive id matters: kill() with 0 would signal the test's own process group.
    // m_cardIn stays set, and cardPresent() notices the end through pulledOut().
    if (const qint64 card = m_card.lastProcessId(); card > 0) {
        ::kill(static_cast<pid_t>(card), SIGUSR1);
    }
}

bool VirtualCard::pulledOut() const {
    // QProcess learns of the end only in the event loop; the kernel knows at once (and
    // WNOWAIT leaves the process for QProcess to reap).
    const qint64 card = m_card.lastProcessId();
    // Zeroed because waitid() with WNOHANG also returns 0 while the child is running; only a
    // nonzero si_pid means it ended. Once QProcess has reaped the child, waitid() fails and
    // anyEnded() has to answer.
    siginfo_t info{};
    return m_card.anyEnded() ||
           (card > 0 && ::waitid(P_PID, static_cast<id_t>(card), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0);
}

void VirtualCard::pull() {
    m_card.stopAll();
    // Gives pcscd up to about five seconds to report the reader empty, so a following insert()
    // does not see the old card. The card counts as out even if that time passes.
    ReaderShows(false, 5000);
    m_cardIn = false;
}

} // namespace usbkey::test
