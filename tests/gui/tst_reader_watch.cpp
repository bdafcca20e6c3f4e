// PC/SC readers seen by the window: a private pcscd with the virtual reader of vsmartcard
// (vpcd), and the virtual card (vicc) started and stopped as a card is put in and taken out.
// pcscd always listens on /run/pcscd/pcscd.comm, so it runs in a mount namespace of its own
// where that folder is a scratch folder of the test; the window talks to it there through
// PCSCLITE_CSOCK_NAME, and never to a system pcscd.
#include "GuiTestSupport.h"
#include "KeyDeviceWatch.h"
#include "PcscWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace usbkey;

namespace {

const QString kVpcdDriver = QStringLiteral("/usr/lib/pcsc/drivers/serial/libifdvpcd.so");
// Debian installs the virtual card's package outside Python's path, and it imports
// "Crypto", which Debian's pycryptodome provides as "Cryptodome".
const QString kViccPackage = QStringLiteral("/usr/lib/python3/site-packages/virtualsmartcard");
const QString kCryptodome = QStringLiteral("/usr/lib/python3/dist-packages/Cryptodome");
const QString kPython = QStringLiteral("/usr/bin/python3");

// A TCP port nobody listens on now, for the reader to wait for its card on.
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

void Stop(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

// pcscd with one virtual reader, and the card that can be put into it. Everything it
// started is stopped when it goes.
class VirtualReader {
public:
    ~VirtualReader() {
        Stop(m_card);
        Stop(m_daemon);
    }

    // Empty when everything is ready; else why the test cannot run here.
    QString Start() {
        for (const QString& needed : {kVpcdDriver, kViccPackage, kCryptodome, kPython}) {
            if (!QFileInfo::exists(needed)) {
                return needed + QStringLiteral(" is not installed");
            }
        }
        const QString pcscd = QStandardPaths::findExecutable(
            QStringLiteral("pcscd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (pcscd.isEmpty() || unshare.isEmpty()) {
            return QStringLiteral("pcscd or unshare is not installed");
        }
        m_port = FreePort();
        const QDir dir(m_dir.path());
        if (m_port <= 0 || !dir.mkpath(QStringLiteral("run")) || !dir.mkpath(QStringLiteral("readers")) ||
            !dir.mkpath(QStringLiteral("python")) ||
            !QFile::link(kCryptodome, dir.filePath(QStringLiteral("python/Crypto")))) {
            return QStringLiteral("cannot set up the scratch folder");
        }
        QFile readers(dir.filePath(QStringLiteral("readers/vpcd")));
        const QByteArray channel = "0x" + QByteArray::number(m_port, 16);
        if (!readers.open(QIODevice::WriteOnly) ||
            readers.write("FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + channel + "\nLIBPATH " +
                          kVpcdDriver.toUtf8() + "\nCHANNELID " + channel + "\n") < 0) {
            return QStringLiteral("cannot write the reader configuration");
        }
        readers.close();

        // A fresh /run, so /run/pcscd can be made there whoever runs the test; only the
        // socket's folder is the test's own.
        const QString script =
            QStringLiteral("mount -t tmpfs tmpfs /run && mkdir /run/pcscd && "
                           "mount --bind \"$1/run\" /run/pcscd && exec \"$2\" -f -c \"$1/readers\"");
        QStringList arguments;
        if (::geteuid() != 0) {
            arguments << QStringLiteral("-r");
        }
        arguments << QStringLiteral("-m") << QStringLiteral("sh") << QStringLiteral("-c") << script
                  << QStringLiteral("sh") << m_dir.path() << pcscd;
        m_daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        m_daemon.start(unshare, arguments);
        const QString socket = SocketPath();
        for (int i = 0; i < 100 && !QFileInfo::exists(socket); ++i) {
            if (m_daemon.state() == QProcess::NotRunning) {
                return QStringLiteral("pcscd did not start in a mount namespace of its own");
            }
            QTest::qWait(50);
        }
        return QFileInfo::exists(socket) ? QString() : QStringLiteral("pcscd made no socket");
    }

    QString SocketPath() const { return m_dir.filePath(QStringLiteral("run/pcscd.comm")); }

    // vicc -t iso7816, connecting to the reader.
    void InsertCard() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PYTHONPATH"),
                           m_dir.filePath(QStringLiteral("python")) + u':' + kViccPackage);
        m_card.setProcessEnvironment(environment);
        m_card.setProcessChannelMode(QProcess::ForwardedChannels);
        m_card.start(kPython, {QStringLiteral("-c"),
                               QStringLiteral("from virtualsmartcard.VirtualSmartcard import VirtualICC\n"
                                              "VirtualICC(None, 'iso7816', 'localhost', %1).run()")
                                   .arg(m_port)});
        QVERIFY(m_card.waitForStarted());
    }
    void RemoveCard() { Stop(m_card); }

private:
    QTemporaryDir m_dir;
    int m_port = -1;
    QProcess m_daemon;
    QProcess m_card;
};

} // namespace

class TestReaderWatch : public QObject {
    Q_OBJECT
private slots:
    void init() { Fake().Reset(); }
    void cardInAndOutRediscoversOnce();
    void noWatchWithoutPcscd();
};

// The card put in and taken out each lead to exactly one discovery, by themselves, within
// the delays of the USB path (a second after the change, a second try a second later).
void TestReaderWatch::cardInAndOutRediscoversOnce() {
    VirtualReader reader;
    if (const QString missing = reader.Start(); !missing.isEmpty()) {
        QSKIP(qPrintable(missing));
    }
    qputenv("PCSCLITE_CSOCK_NAME", reader.SocketPath().toUtf8());
    Fake().AddKey();
    auto form = ShowMainForm();
    auto* watcher = form->deviceWatch()->findChild<PcscWatcher*>();
    QVERIFY(watcher != nullptr);
    QTRY_VERIFY(watcher->Watching());

    for (const bool insert : {true, false}) {
        Fake().ClearCalls();
        if (insert) {
            reader.InsertCard();
        } else {
            reader.RemoveCard();
        }
        // pcscd notices the card within half a second; the search runs a second later.
        QTRY_COMPARE_WITH_TIMEOUT(Fake().CallCount("token_find"), 1, 4000);
        QVERIFY(!form->Keys().TFindUSBKey->isActive());
        // No second discovery follows from the same change.
        QTest::qWait(2500);
        QCOMPARE(Fake().CallCount("token_find"), 1);
    }
    form.reset();
    qunsetenv("PCSCLITE_CSOCK_NAME");
}

// pcscd absent: the window starts and closes as ever, without a reader watch.
void TestReaderWatch::noWatchWithoutPcscd() {
    const QTemporaryDir nowhere;
    qputenv("PCSCLITE_CSOCK_NAME", nowhere.filePath(QStringLiteral("pcscd.comm")).toUtf8());
    PcscWatcher watcher;
    QTest::qWait(300);
    QVERIFY(!watcher.Watching());
    qunsetenv("PCSCLITE_CSOCK_NAME");
}

QTEST_MAIN(TestReaderWatch)
#include "tst_reader_watch.moc"
