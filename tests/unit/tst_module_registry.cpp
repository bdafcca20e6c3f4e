// p11-kit's module registrations as the module selector reads them, and the stored pick.
#include "AppPaths.h"
#include "ModuleChoice.h"
#include "Pkcs11Modules.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <elf.h>
#include <unistd.h>

using namespace usbkey;

namespace {

// A real 64-bit shared library, from which the header cases make altered copies and which p11-kit
// is asked to load. The path is fixed, so loadableByTheHeader() fails at its first check on a
// machine without this file.
const QString kLibrary = QStringLiteral("/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so");

using Files = QList<std::pair<const char*, QByteArray>>; // path inside the scratch folder, content

} // namespace

// Each registration case builds its own folders and compares what RegisteredModules() returns with
// a list worked out by hand. One further case compares it with the output of the p11-kit tool, and
// the last covers the stored pick on its own.
class TestModuleRegistry : public QObject {
    Q_OBJECT
private slots:
    void registrations_data();
    void registrations();
    void loadableByTheHeader_data();
    void loadableByTheHeader();
    void userRegistrationsAsP11KitReadsThem();
    void choiceRoundTrip();

private:
    // Holds the module files that the registrations point to. The data rows contain absolute paths
    // into this folder, so it has to live as long as the test object, while the registrations
    // themselves go to a new folder for each row.
    QTemporaryDir m_dir;
};

// Two folders: "system" first, then "user", and the global files "system.conf" and
// "user.conf". "lib/*.so" are module files that exist.
void TestModuleRegistry::registrations_data() {
    QTest::addColumn<Files>("files");
    QTest::addColumn<bool>("privileged");     // run as root, setuid or setgid
    QTest::addColumn<QStringList>("modules"); // "name=path inside the folder", in name order
    // There is no line end after the path, so rows that add another key must start it with one.
    // encodeName() gives the bytes the file system uses for the path.
    const QByteArray a = "module: " + QFile::encodeName(m_dir.filePath(QStringLiteral("lib/a.so")));
    const QByteArray b = "module: " + QFile::encodeName(m_dir.filePath(QStringLiteral("lib/b.so")));
    // The comment line names the other library, so a reader that missed the # would report b.so.
    // Blanks around the real line must be dropped.
    QTest::newRow("comments, blanks, other keys")
        << Files{{"system/a.module", "# a comment: module: lib/b.so\n\n  " + a + "  \npriority: 1\n"}}
        << false << QStringList{QStringLiteral("a=lib/a.so")};
    // The order is by name across both folders: mm from the user's folder comes before zz from the
    // system's.
    QTest::newRow("named by the file, in name order")
        << Files{{"system/zz.module", a}, {"user/mm.module", b}} << false
        << QStringList{QStringLiteral("mm=lib/b.so"), QStringLiteral("zz=lib/a.so")};
    // The user's file replaces the system's one completely. If the system's enable-in line were
    // kept as well, it would name only firefox and the module would not be listed.
    QTest::newRow("the user's file overrides the system's of the same name")
        << Files{{"system/x.module", a + "\nenable-in: firefox\n"},
                 {"user/x.module", b + "\nenable-in: usbkey-admin\n"}}
        << false << QStringList{QStringLiteral("x=lib/b.so")};
    // An enable-in list shuts out programs it does not name, and a disable-in list shuts out only
    // those it names. So "trust" stays, as its list names just the proxy. Names may be separated
    // by commas or blanks.
    QTest::newRow("not for this program")
        << Files{{"system/on.module", a + "\nenable-in: firefox, usbkey-admin\n"},
                 {"system/off.module", a + "\nenable-in: firefox\n"},
                 {"system/disabled.module", b + "\ndisable-in: p11-kit-proxy usbkey-admin\n"},
                 {"system/trust.module", b + "\ndisable-in: p11-kit-proxy\n"}}
        << false << QStringList{QStringLiteral("on=lib/a.so"), QStringLiteral("trust=lib/b.so")};
    // Four ways to get nothing: no module key, a library that does not exist, a file name that
    // does not end in .module, and a folder whose name does.
    QTest::newRow("no module, a missing file, not a registration")
        << Files{{"system/empty.module", "priority: 1\n"},
                 {"system/gone.module", "module: /nonexistent/gone.so\n"},
                 {"system/a.module.bak", a},
                 {"user/dir.module/inner", a}}
        << false << QStringList();
    // The rows below share these two registrations, one in each folder, and vary only the settings
    // and the privilege. The modules left in the result show which folders were read.
    const Files both{{"system/s.module", a}, {"user/u.module", b}};
    const QStringList all{QStringLiteral("s=lib/a.so"), QStringLiteral("u=lib/b.so")};
    QTest::newRow("user configuration merged by default") << both << false << all;
    // The user's own setting asks for a merge, yet the privileged flag alone must keep the user's
    // folder out.
    QTest::newRow("run as root: no user configuration, as p11-kit")
        << Files{both[0], both[1], {"user.conf", "user-config: merge\n"}} << true
        << QStringList{QStringLiteral("s=lib/a.so")};
    // The system's "none" is final: the user's file cannot turn its own registrations back on.
    QTest::newRow("the system allows none") << Files{both[0],
                                                     both[1],
                                                     {"system.conf", "user-config: none\n"},
                                                     {"user.conf", "user-config: merge\n"}}
                                            << false << QStringList{QStringLiteral("s=lib/a.so")};
    QTest::newRow("the system says only the user's")
        << Files{both[0], both[1], {"system.conf", "# comment\nuser-config: only\n"}} << false
        << QStringList{QStringLiteral("u=lib/b.so")};
    // The user's file may also hide the system's modules, as long as the system has not ruled out
    // user configuration.
    QTest::newRow("the user says only the user's")
        << Files{both[0], both[1], {"user.conf", "user-config: only\n"}} << false
        << QStringList{QStringLiteral("u=lib/b.so")};
    QTest::newRow("an unknown value changes nothing")
        << Files{both[0], both[1], {"system.conf", "user-config: sometimes\n"}} << false << all;
}

void TestModuleRegistry::registrations() {
    QFETCH(Files, files);
    QFETCH(bool, privileged);
    QFETCH(QStringList, modules);
    QTemporaryDir scratch;
    const QDir dir(m_dir.path());
    // The module files stay empty, which is enough here: being listed requires the library to
    // exist, and this case does not compare the loadable flag.
    QVERIFY(dir.mkpath(QStringLiteral("lib")));
    for (const char* name : {"lib/a.so", "lib/b.so"}) {
        QFile module(dir.filePath(QLatin1String(name)));
        QVERIFY(module.open(QIODevice::WriteOnly));
    }
    for (const auto& [path, content] : files) {
        const QString full = scratch.filePath(QLatin1String(path));
        // This also turns "user/dir.module" into a folder, since that row has a file inside it.
        // Each file is closed at the end of its turn in the loop, so the content is on disk before
        // the registrations are read.
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QStringList found;
    const RegistrationSources sources{{scratch.filePath(QStringLiteral("system"))},
                                      scratch.filePath(QStringLiteral("system.conf")),
                                      scratch.filePath(QStringLiteral("user")),
                                      scratch.filePath(QStringLiteral("user.conf")),
                                      privileged};
    for (const RegisteredModule& module : RegisteredModules(sources)) {
        // The path is made relative to the shared folder so that it compares with short texts such
        // as "a=lib/a.so".
        found << module.name + u'=' + dir.relativeFilePath(module.path);
    }
    QCOMPARE(found, modules);
}

// Whether a module file can load into this program, from its header alone: the selector
// marks one that cannot, which p11-kit would leave out.
void TestModuleRegistry::loadableByTheHeader_data() {
    QTest::addColumn<int>("change"); // what is changed in a copy of a real library's header
    QTest::addColumn<bool>("loadable");
    QTest::newRow("a shared library of this system") << 0 << true;
    QTest::newRow("an executable, not a library") << 1 << false;
    QTest::newRow("32-bit") << 2 << false;
    QTest::newRow("another machine") << 3 << false;
    QTest::newRow("no ELF file") << 4 << false;
}

void TestModuleRegistry::loadableByTheHeader() {
    QFETCH(int, change);
    QFETCH(bool, loadable);
    QFile library(kLibrary);
    QVERIFY(library.open(QIODevice::ReadOnly));
    // Only the start of the library is copied. The unchanged row must still count as loadable, so
    // the decision cannot depend on anything beyond these 4096 bytes.
    QByteArray bytes = library.read(4096);
    // Points into the byte array, so edits through it change the copy in place. It must not be
    // used after the array gets new content, as in case 4.
    auto* header = reinterpret_cast<Elf64_Ehdr*>(bytes.data());
    switch (change) {
    case 1:
        header->e_type = ET_EXEC;
        break;
    case 2:
        // Just the class byte changes and the rest stays 64-bit, so this row fails only if that
        // byte is really looked at.
        header->e_ident[EI_CLASS] = ELFCLASS32;
        break;
    case 3:
        header->e_machine = EM_AARCH64;
        break;
    case 4:
        bytes = "module text\n";
        break;
    default:
        break;
    }
    QTemporaryDir scratch;
    QDir().mkpath(scratch.filePath(QStringLiteral("system")));
    QFile module(scratch.filePath(QStringLiteral("module.so")));
    QVERIFY(module.open(QIODevice::WriteOnly));
    module.write(bytes);
    // The QFile object lives to the end of the function, so without this call some bytes could
    // still sit in its buffer when the module is examined.
    module.close();
    QFile registration(scratch.filePath(QStringLiteral("system/m.module")));
    QVERIFY(registration.open(QIODevice::WriteOnly));
    registration.write("module: " + QFile::encodeName(module.fileName()) + "\n");
    registration.close();
    const std::vector<RegisteredModule> modules = RegisteredModules(
        RegistrationSources{{scratch.filePath(QStringLiteral("system"))}, {}, {}, {}, false});
    // A module that cannot load stays in the list and is only marked, so the size is 1 in every
    // row. The check also guards the index below, since a failed comparison returns from the
    // function.
    QCOMPARE(modules.size(), std::size_t(1));
    QCOMPARE(modules[0].loadable, loadable);
}

// The user's registrations the selector offers as loadable are the ones p11-kit itself lists
// for the same user and folders: none when run as root, which p11-kit skips.
void TestModuleRegistry::userRegistrationsAsP11KitReadsThem() {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("p11-kit"));
    if (tool.isEmpty()) {
        QSKIP("p11-kit is not installed");
    }
    QTemporaryDir home;
    const QString config = home.filePath(QStringLiteral(".config"));
    QDir().mkpath(config + QStringLiteral("/pkcs11/modules"));
    const QString text = home.filePath(QStringLiteral("not-a-module.so"));
    // One registration names a real library and the other a text file, so the tool has one to list
    // and one to leave out.
    const std::pair<QString, QByteArray> files[] = {
        {config + QStringLiteral("/pkcs11/modules/user-softhsm.module"),
         "module: " + QFile::encodeName(kLibrary)},
        {config + QStringLiteral("/pkcs11/modules/user-text.module"), "module: " + QFile::encodeName(text)},
        {text, "module text\n"}};
    for (const auto& [path, content] : files) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content + '\n');
    }
    QProcess p11kit;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both variables lead the tool to the scratch folder instead of the real user's configuration.
    // They are set for the child process only; this program gets the same folder through AppPaths
    // below.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    p11kit.setProcessEnvironment(environment);
    p11kit.start(tool, {QStringLiteral("list-modules")});
    QVERIFY(p11kit.waitForFinished(60000));
    QStringList listed;
    // Takes the name before the colon on lines that start with "user-", so indented detail lines
    // and the machine's own modules are passed over.
    static const QRegularExpression name(QStringLiteral("^(user-[^:\\s]+):"),
                                         QRegularExpression::MultilineOption);
    for (auto it = name.globalMatch(QString::fromUtf8(p11kit.readAllStandardOutput())); it.hasNext();) {
        listed << it.next().captured(1);
    }

    AppPaths::SetUserConfigDirForTesting(config);
    QStringList offered;
    for (const RegisteredModule& module : RegisteredModules()) {
        // The prefix leaves out whatever the machine has registered, and the flag leaves out the
        // text file, which p11-kit does not list either.
        if (module.name.startsWith(QStringLiteral("user-")) && module.loadable) {
            offered << module.name;
        }
    }
    // Read as an ordinary user reads them: the library, and the text file marked.
    SetUnprivilegedForTesting(true);
    QStringList unprivileged;
    for (const RegisteredModule& module : RegisteredModules()) {
        if (module.name.startsWith(QStringLiteral("user-"))) {
            unprivileged << module.name + (module.loadable ? QString() : QStringLiteral(" (not loadable)"));
        }
    }
    // Both overrides are undone before the first comparison, because a failed one leaves the
    // function at once and would pass them on to the next case.
    SetUnprivilegedForTesting(false);
    AppPaths::SetUserConfigDirForTesting({});
    QCOMPARE(offered, listed);
    // The tool's list must be empty exactly when running as root. Without this, two lists that are
    // empty for some other reason would pass as equal.
    QCOMPARE(listed.isEmpty(), ::geteuid() == 0);
    QCOMPARE(unprivileged,
             (QStringList{QStringLiteral("user-softhsm"), QStringLiteral("user-text (not loadable)")}));
}

// The pick is written in one step to the user's folder and read back as written; none
// removes it.
void TestModuleRegistry::choiceRoundTrip() {
    QTemporaryDir config;
    AppPaths::SetUserConfigDirForTesting(config.path());
    QVERIFY(!ReadModuleChoice());
    // Non-ASCII letters, a leading blank and blanks inside the path are what an ini file loses
    // most easily, so all of them must survive the round trip.
    const ModuleChoice choice{QStringLiteral("模块 one"), QStringLiteral(" /opt/with blanks/模块.so")};
    WriteModuleChoice(choice);
    QCOMPARE(ReadModuleChoice(), std::optional<ModuleChoice>(choice));
    // Hidden files are listed too, so a temporary file left behind by the write would make this
    // fail.
    QCOMPARE(QDir(config.filePath(QStringLiteral("usbkey-admin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("ModuleConfig.ini")});
    // Storing no choice deletes the file; it does not leave one with empty values.
    WriteModuleChoice(std::nullopt);
    QVERIFY(!ReadModuleChoice());
    QVERIFY(!QFileInfo::exists(ModuleChoicePath()));
    AppPaths::SetUserConfigDirForTesting({});
}

QTEST_MAIN(TestModuleRegistry)
#include "tst_module_registry.moc"
