// p11-kit's module registrations as the module selector reads them, and the stored pick.
#include "AppPaths.h"
#include "ModuleChoice.h"
#include "Pkcs11Modules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;

namespace {

using Files = QList<std::pair<const char*, QByteArray>>; // path inside the scratch folder, content

} // namespace

class TestModuleRegistry : public QObject {
    Q_OBJECT
private slots:
    void registrations_data();
    void registrations();
    void choiceRoundTrip();

private:
    QTemporaryDir m_dir;
};

// Two folders: "system" first, then "user". "lib/*.so" are module files that exist.
void TestModuleRegistry::registrations_data() {
    QTest::addColumn<Files>("files");
    QTest::addColumn<QStringList>("modules"); // "name=path inside the folder", in name order
    const QByteArray a = "module: " + QFile::encodeName(m_dir.filePath(QStringLiteral("lib/a.so")));
    const QByteArray b = "module: " + QFile::encodeName(m_dir.filePath(QStringLiteral("lib/b.so")));
    QTest::newRow("comments, blanks, other keys")
        << Files{{"system/a.module", "# a comment: module: lib/b.so\n\n  " + a + "  \npriority: 1\n"}}
        << QStringList{QStringLiteral("a=lib/a.so")};
    QTest::newRow("named by the file, in name order")
        << Files{{"system/zz.module", a}, {"user/mm.module", b}}
        << QStringList{QStringLiteral("mm=lib/b.so"), QStringLiteral("zz=lib/a.so")};
    QTest::newRow("the user's file overrides the system's of the same name")
        << Files{{"system/x.module", a + "\nenable-in: firefox\n"},
                 {"user/x.module", b + "\nenable-in: usbkey-admin\n"}}
        << QStringList{QStringLiteral("x=lib/b.so")};
    QTest::newRow("not for this program")
        << Files{{"system/on.module", a + "\nenable-in: firefox, usbkey-admin\n"},
                 {"system/off.module", a + "\nenable-in: firefox\n"},
                 {"system/disabled.module", b + "\ndisable-in: p11-kit-proxy usbkey-admin\n"},
                 {"system/trust.module", b + "\ndisable-in: p11-kit-proxy\n"}}
        << QStringList{QStringLiteral("on=lib/a.so"), QStringLiteral("trust=lib/b.so")};
    QTest::newRow("no module, a missing file, not a registration")
        << Files{{"system/empty.module", "priority: 1\n"},
                 {"system/gone.module", "module: /nonexistent/gone.so\n"},
                 {"system/a.module.bak", a},
                 {"user/dir.module/inner", a}}
        << QStringList();
}

void TestModuleRegistry::registrations() {
    QFETCH(Files, files);
    QFETCH(QStringList, modules);
    QTemporaryDir scratch;
    const QDir dir(m_dir.path());
    QVERIFY(dir.mkpath(QStringLiteral("lib")));
    for (const char* name : {"lib/a.so", "lib/b.so"}) {
        QFile module(dir.filePath(QLatin1String(name)));
        QVERIFY(module.open(QIODevice::WriteOnly));
    }
    for (const auto& [path, content] : files) {
        const QString full = scratch.filePath(QLatin1String(path));
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QStringList found;
    for (const RegisteredModule& module : RegisteredModules(
             {scratch.filePath(QStringLiteral("system")), scratch.filePath(QStringLiteral("user"))})) {
        found << module.name + u'=' + dir.relativeFilePath(module.path);
    }
    QCOMPARE(found, modules);
}

// The pick is written in one step to the user's folder and read back as written; none
// removes it.
void TestModuleRegistry::choiceRoundTrip() {
    QTemporaryDir config;
    AppPaths::SetUserConfigDirForTesting(config.path());
    QVERIFY(!ReadModuleChoice());
    const ModuleChoice choice{QStringLiteral("模块 one"), QStringLiteral(" /opt/with blanks/模块.so")};
    WriteModuleChoice(choice);
    QCOMPARE(ReadModuleChoice(), std::optional<ModuleChoice>(choice));
    QCOMPARE(QDir(config.filePath(QStringLiteral("usbkey-admin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("ModuleConfig.ini")});
    WriteModuleChoice(std::nullopt);
    QVERIFY(!ReadModuleChoice());
    QVERIFY(!QFileInfo::exists(ModuleChoicePath()));
    AppPaths::SetUserConfigDirForTesting({});
}

QTEST_MAIN(TestModuleRegistry)
#include "tst_module_registry.moc"
