// PC/SC readers seen by the window: a private pcscd with the virtual reader of vsmartcard
// (vpcd, tests/support/PcscReader.h), and the virtual card (vicc) started and stopped as a
// card is put in and taken out. The window talks to that pcscd through PCSCLITE_CSOCK_NAME,
// and never to a system pcscd.
#include "GuiTestSupport.h"
#include "KeyDeviceWatch.h"
#include "PcscReader.h"
#include "PcscWatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;

namespace {

// Debian installs the virtual card's package outside Python's path, and it imports
// "Crypto", which Debian's pycryptodome provides as "Cryptodome".
const QString kViccPackage = QStringLiteral("/usr/lib/python3/site-packages/virtualsmartcard");
const QString kCryptodome = QStringLiteral("/usr/lib/python3/dist-packages/Cryptodome");
const QString kPython = QStringLiteral("/usr/bin/python3");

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
        m_reader.stop();
    }

    // Empty when everything is ready; else why the test cannot run here.
    QString Start() {
        for (const QString& needed : {kViccPackage, kCryptodome, kPython}) {
            if (!QFileInfo::exists(needed)) {
                return needed + QStringLiteral(" is not installed");
            }
        }
        const QDir dir(m_dir.path());
        if (!dir.mkpath(QStringLiteral("python")) ||
            !QFile::link(kCryptodome, dir.filePath(QStringLiteral("python/Crypto")))) {
            return QStringLiteral("cannot set up the scratch folder");
        }
        return m_reader.start(m_dir.filePath(QStringLiteral("reader")));
    }

    QString SocketPath() const { return m_reader.socketPath(); }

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
                                   .arg(m_reader.port())});
        QVERIFY(m_card.waitForStarted());
    }
    void RemoveCard() { Stop(m_card); }

private:
    QTemporaryDir m_dir;
    test::PcscReader m_reader;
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
