#include "AppPaths.h"
#include "InitProfile.h"
#include "LanguageChoice.h"
#include "PlatformError.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace usbkey;

namespace {

void Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write fixture");
    }
}

QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Where the files the program writes live: beside the executable, or for an installed copy
// in the user's configuration folder, with the shipped copy as the default.
class TestInstalledCopy : public QObject {
    Q_OBJECT
private slots:
    void init() {
        m_exe = std::make_unique<QTemporaryDir>();
        m_config = std::make_unique<QTemporaryDir>();
        AppPaths::SetExeDirForTesting(m_exe->path());
        AppPaths::SetUserConfigDirForTesting(m_config->path());
        QDir().mkpath(m_exe->filePath(QStringLiteral("Languages")));
        Write(m_exe->filePath(QStringLiteral("Initconfig.ini")),
              "[InitData]\r\nLabelName=Shipped\r\ndefault_sopin=12345678\r\n");
    }
    void cleanup() {
        AppPaths::SetExeDirForTesting({});
        AppPaths::SetUserConfigDirForTesting({});
    }

    void unmarkedCopyUsesItsOwnFolder();
    void installedCopyWritesToTheUser();

private:
    std::unique_ptr<QTemporaryDir> m_exe;
    std::unique_ptr<QTemporaryDir> m_config;
};

void TestInstalledCopy::unmarkedCopyUsesItsOwnFolder() {
    QVERIFY(!AppPaths::IsInstalledCopy());
    QCOMPARE(LanguageConfigPath(), m_exe->filePath(QStringLiteral("Languages/LanguageConfig.ini")));
    QCOMPARE(LanguageConfigWritePath(), LanguageConfigPath());
    QCOMPARE(InitProfileWritePath(), m_exe->filePath(QStringLiteral("Initconfig.ini")));
    QCOMPARE(InitProfilePath(), InitProfileWritePath());
    // Nothing is made in the user's folder.
    QVERIFY(!QFileInfo::exists(m_config->filePath(QStringLiteral("usbkey-admin"))));
}

void TestInstalledCopy::installedCopyWritesToTheUser() {
    Write(m_exe->filePath(QStringLiteral("installed-copy")), {});
    QVERIFY(AppPaths::IsInstalledCopy());
    const QString userFolder = m_config->filePath(QStringLiteral("usbkey-admin/"));

    // Nothing of the user's yet: the shipped files are read.
    QCOMPARE(LanguageConfigPath(), m_exe->filePath(QStringLiteral("Languages/LanguageConfig.ini")));
    QCOMPARE(InitProfilePath(), m_exe->filePath(QStringLiteral("Initconfig.ini")));

    // The choice goes to the user's folder, which is made, and is read from there.
    WriteLanguageId(LanguageConfigWritePath(), 1033);
    QCOMPARE(LanguageConfigPath(), userFolder + QStringLiteral("LanguageConfig.ini"));
    int id = 0;
    QCOMPARE(ReadLanguageId(LanguageConfigPath(), id), 0);
    QCOMPARE(id, 1033);
    QVERIFY(!QFileInfo::exists(m_exe->filePath(QStringLiteral("Languages/LanguageConfig.ini"))));

    // The profile is written into a copy of the shipped one: its PIN line stays.
    TZ8ProBaseInfo record;
    QCOMPARE(ReadInitProfile(InitProfilePath(), record), 0);
    record.LabelName = QStringLiteral("Written");
    WriteInitProfile(InitProfileWritePath(), record);
    QCOMPARE(InitProfilePath(), userFolder + QStringLiteral("Initconfig.ini"));
    const QByteArray written = Read(InitProfilePath());
    QVERIFY(written.contains("LabelName=Written"));
    QVERIFY(written.contains("default_sopin=12345678"));
    QVERIFY(Read(m_exe->filePath(QStringLiteral("Initconfig.ini"))).contains("LabelName=Shipped"));
}

QTEST_GUILESS_MAIN(TestInstalledCopy)
#include "tst_installed_copy.moc"
