// Registration in the user's NSS database when the database cannot take it: held locked by
// another program, or read-only. The real window, the real library and certutil/modutil:
// registering by hand says it failed, the automatic registration after an import stays
// silent, neither waits for long, a read-only database is left exactly as it was, and
// once the database is free again registering works.
#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "Mainfrm.h"
#include "PipeWatchdog.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "ToolRun.h"
#include "Unreadable.h"
#include "tarnwick.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

enum class Fault { Locked, PipedModuleList, ReadOnlyFiles, ReadOnlyFolder };

constexpr QFileDevice::Permissions kReadOnly = QFileDevice::ReadOwner;
constexpr QFileDevice::Permissions kReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kFolder = kReadWrite | QFileDevice::ExeOwner;

const QStringList kDatabaseFiles = {u"cert9.db"_s, u"key4.db"_s, u"pkcs11.txt"_s};

// Another program in the middle of a write: sqlite3 holds an exclusive lock on the
// certificate database until it is stopped.
class LockHolder {
public:
    bool lock(const QString& database) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(u"sqlite3"_s, {database});
        if (!m_process.waitForStarted()) {
            return false;
        }
        m_process.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        while (!m_process.readAll().contains("locked")) {
            if (!m_process.waitForReadyRead(10000)) {
                return false;
            }
        }
        return true;
    }
    void release() {
        if (m_process.state() == QProcess::Running) {
            m_process.write("COMMIT;\n.quit\n");
            m_process.closeWriteChannel();
            m_process.waitForFinished();
        }
    }
    ~LockHolder() {
        release();
        if (m_process.state() == QProcess::Running) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestStoreFaults : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void registrationRefused_data();
    void registrationRefused();

private:
    QTemporaryDir m_home;
};

void TestStoreFaults::initTestCase() {
    for (const char* tool : {"certutil", "modutil", "sqlite3"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }
    qputenv("HOME", m_home.path().toLocal8Bit());
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
}

void TestStoreFaults::registrationRefused_data() {
    QTest::addColumn<Fault>("fault");
    // The read-only rows take away root's right to write anyway, for good: they come last.
    QTest::newRow("locked by another program") << Fault::Locked;
    QTest::newRow("module list replaced by a named pipe") << Fault::PipedModuleList;
    QTest::newRow("read-only files") << Fault::ReadOnlyFiles;
    QTest::newRow("read-only folder") << Fault::ReadOnlyFolder;
}

void TestStoreFaults::registrationRefused() {
    QFETCH(Fault, fault);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Store Key"}), 0);
    // A container with a certificate, put there with the library itself.
    QTemporaryDir files;
    const Identity ca = MakeCa("Store CA", 1024);
    CertOptions options;
    options.commonName = "Carol Store";
    options.keyBits = 1024;
    const QString cer = files.filePath(u"carol.cer"_s);
    QVERIFY(WriteFile(cer.toStdString(), CertDer(MakeEndEntity(ca, options).cert.get())));
    const int32_t handle = test::SoftHsm::discover().handleOf("Store Key");
    QVERIFY(handle >= 0);
    QCOMPARE(container_create_new(handle, "Carol"), 0);
    int32_t tries = 0;
    QCOMPARE(token_login(handle, test::kUserPin, &tries), 0);
    QCOMPARE(x509_import_certificate(handle, "Carol", kCertKindSignature, QFile::encodeName(cer).constData()),
             0);

    // A fresh database, as a browser leaves it.
    const QString folder = m_home.filePath(u".pki/nssdb"_s);
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString database = u"sql:"_s + folder;
    QCOMPARE(test::RunTool(u"certutil"_s, {u"-N"_s, u"--empty-password"_s, u"-d"_s, database}).exitCode, 0);
    QMap<QString, QByteArray> before;
    for (const QString& name : kDatabaseFiles) {
        before[name] = test::ReadFile(folder + u'/' + name);
    }

    LockHolder holder;
    const QString moduleList = folder + u"/pkcs11.txt"_s;
    switch (fault) {
    case Fault::Locked:
        QVERIFY(holder.lock(folder + u"/cert9.db"_s));
        break;
    case Fault::PipedModuleList:
        QVERIFY(QFile::remove(moduleList));
        QVERIFY(::mkfifo(QFile::encodeName(moduleList).constData(), 0600) == 0);
        break;
    case Fault::ReadOnlyFolder:
        QVERIFY(QFile::setPermissions(folder, kReadOnly | QFileDevice::ExeOwner));
        [[fallthrough]];
    case Fault::ReadOnlyFiles:
        if (!test::DropOverrideForChildren()) {
            QSKIP("this process cannot take root's right to write every file from its children");
        }
        for (const QString& name : kDatabaseFiles) {
            QVERIFY(QFile::setPermissions(folder + u'/' + name, kReadOnly));
        }
        break;
    }
    const auto makeWritable = [&folder] {
        QFile::setPermissions(folder, kFolder);
        for (const QString& name : kDatabaseFiles) {
            QFile::setPermissions(folder + u'/' + name, kReadWrite);
        }
    };
    const auto writableAtTheEnd = qScopeGuard(makeWritable);

    test::PipeWatchdog watchdog(fault == Fault::PipedModuleList ? moduleList : QString());
    test::Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    const int key = test::KeyPosition(form, u"Store Key"_s);
    QVERIFY(key >= 0);
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key));
    QCOMPARE(form.Keys().CurKeyIndex, key);

    // By hand: the one message for any failed registration.
    form.certPage()->AcRegCert->trigger();
    QCOMPARE(messages.texts, QStringList{ResStr(Res::Change_No)});
    messages.texts.clear();
    // After an import: silent.
    form.TRegCert->start();
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    QVERIFY(messages.texts.isEmpty());
    // The system information page reads the module list too.
    form.tv()->setCurrentItem(form.tv()->topLevelItem(1));
    QCOMPARE(form.CurrentPage(), TMainForm::PageSysInfo);
    QVERIFY2(!watchdog.finish(), "the window waited on the named pipe");
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key));
    if (fault == Fault::PipedModuleList) {
        QFileInfo pipe(moduleList);
        QVERIFY(pipe.exists() && !pipe.isFile() && !pipe.isDir());
        QVERIFY(QFile::remove(moduleList));
        QFile restored(moduleList);
        QVERIFY(restored.open(QIODevice::WriteOnly) && restored.write(before[u"pkcs11.txt"_s]) > 0);
    } else if (fault != Fault::Locked) {
        for (const QString& name : kDatabaseFiles) {
            QVERIFY2(test::ReadFile(folder + u'/' + name) == before[name], qPrintable(name));
        }
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), kDatabaseFiles);
    }

    // Free again: registering works.
    holder.release();
    makeWritable();
    form.certPage()->AcRegCert->trigger();
    QCOMPARE(messages.texts, QStringList{ResStr(Res::Change_Yes)});
    const QByteArray listed = test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(listed.contains("Carol (signature, "), listed.constData());
}

QTEST_MAIN(TestStoreFaults)
#include "tst_store_faults_e2e.moc"
