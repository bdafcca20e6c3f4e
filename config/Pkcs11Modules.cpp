/*
 * Finds the modules registered with p11-kit by reading its configuration files, without loading a
 * module. RegisteredModules first settles from the global settings which folders count, then
 * merges registrations of the same name folder by folder, and last filters the merged settings and
 * checks the ELF header of each file left. A registration that cannot be read is skipped, so it
 * does not hide the others. The test overrides are process-wide values that act through
 * DefaultRegistrationSources; sources a caller passes in are used as they are.
 */
#include "Pkcs11Modules.h"

#include "AppPaths.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cstring>
#include <elf.h>
#include <map>
#include <optional>
#include <sys/auxv.h>
#include <unistd.h>

#ifndef USBKEY_P11_MODULE_PATH
// Stands in when the build names no folder. It must stay a string literal, since ModuleFile joins
// "/" to it at compile time.
#define USBKEY_P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif

namespace usbkey {

namespace {

// The name p11-kit compares "enable-in" and "disable-in" with.
const QLatin1String kProgramName("usbkey-admin");
const QLatin1String kRegistrationSuffix(".module");

QStringList& SystemFoldersOverride() {
    static QStringList folders;
    return folders;
}

bool& UnprivilegedOverride() {
    static bool unprivileged = false;
    return unprivileged;
}

QStringList SystemFolders() {
    if (!SystemFoldersOverride().isEmpty()) {
        return SystemFoldersOverride();
    }
    return {QStringLiteral("/usr/share/p11-kit/modules"), QStringLiteral("/etc/pkcs11/modules")};
}

using Settings = std::map<QString, QString>;

// The "key: value" lines of one registration; '#' starts a comment line.
void ReadSettings(const QByteArray& bytes, Settings& settings) {
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        // Only the first colon splits, so "module: /a:b.so" keeps "/a:b.so" as its value, and a
        // line such as ": x" has no key and is passed over.
        const qsizetype colon = line.indexOf(u':');
        if (line.isEmpty() || line.startsWith(u'#') || colon <= 0) {
            continue;
        }
        // Assignment lets a later line, or a later file read into the same map, win, while keys it
        // does not mention keep their earlier value.
        settings[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed();
    }
}

// Whether a list of program names ("a, b c") holds this program.
bool NamesProgram(const QString& list) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return list.split(separators, Qt::SkipEmptyParts).contains(kProgramName);
}

bool ForThisProgram(const Settings& settings) {
    // An absent "enable-in" admits the program, but an empty one names nobody and shuts it out. A
    // program named in both lists is refused.
    if (const auto enable = settings.find(QStringLiteral("enable-in"));
        enable != settings.end() && !NamesProgram(enable->second)) {
        return false;
    }
    const auto disable = settings.find(QStringLiteral("disable-in"));
    return disable == settings.end() || !NamesProgram(disable->second);
}

QString ModuleFile(const QString& module) {
    if (QDir::isAbsolutePath(module)) {
        return module;
    }
    return QStringLiteral(USBKEY_P11_MODULE_PATH "/") + module;
}

enum class UserConfig { None, Merge, Only };

// The "user-config" setting of a global file, or `mode` when it has none.
UserConfig UserConfigOf(const QString& file, UserConfig mode) {
    const RegularFileRead read = ReadRegularFile(file);
    if (read.result != RegularFileRead::Read) {
        return mode;
    }
    Settings settings;
    ReadSettings(read.bytes, settings);
    const auto found = settings.find(QStringLiteral("user-config"));
    if (found == settings.end()) {
        return mode;
    }
    if (found->second == u"none") {
        return UserConfig::None;
    }
    if (found->second == u"only") {
        return UserConfig::Only;
    }
    // An unrecognised value counts as no setting, so the mode handed in stands.
    return found->second == u"merge" ? UserConfig::Merge : mode;
}

// The ELF header's class, type and machine: a library loaded into this process needs this
// process's class and machine, and a file of another architecture, or no library at all,
// does not load.
std::optional<std::array<uint16_t, 3>> ElfKind(const QString& path) {
    QFile file(path);
    // The 64-bit layout also serves for 32-bit files, because the identification bytes, type and
    // machine lie at the same offsets in both; a file shorter than this header gives no kind.
    Elf64_Ehdr header{};
    if (!file.open(QIODevice::ReadOnly) ||
        file.read(reinterpret_cast<char*>(&header), sizeof header) != qint64(sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return std::nullopt;
    }
    return std::array<uint16_t, 3>{header.e_ident[EI_CLASS], header.e_type, header.e_machine};
}

bool Loadable(const QString& path) {
    // The running executable is the yardstick, read once. Its own type is not compared, as an
    // executable need not be ET_DYN, which is what a module has to be. If either header cannot be
    // read, the answer is false.
    static const std::optional<std::array<uint16_t, 3>> own = ElfKind(QStringLiteral("/proc/self/exe"));
    const std::optional<std::array<uint16_t, 3>> kind = ElfKind(path);
    return kind && own && (*kind)[0] == (*own)[0] && (*kind)[1] == ET_DYN && (*kind)[2] == (*own)[2];
}

} // namespace

RegistrationSources DefaultRegistrationSources() {
    const QString user = AppPaths::UserConfigDir() + QStringLiteral("pkcs11/");
    // AT_SECURE is set by the kernel for a setuid or setgid start, which the effective user alone
    // would not reveal when the file's owner is not root.
    return {SystemFolders(), QStringLiteral("/etc/pkcs11/pkcs11.conf"), user + QStringLiteral("modules"),
            user + QStringLiteral("pkcs11.conf"),
            !UnprivilegedOverride() && (::geteuid() == 0 || ::getauxval(AT_SECURE) != 0)};
}

std::vector<RegisteredModule> RegisteredModules(const RegistrationSources& sources) {
    // Merge is the default when the system file says nothing. None is final here, whether from
    // privilege or from the system file, because the user's file is then not consulted; Only can
    // still be changed by it.
    UserConfig mode =
        sources.privileged ? UserConfig::None : UserConfigOf(sources.systemConfig, UserConfig::Merge);
    if (mode != UserConfig::None) {
        mode = UserConfigOf(sources.userConfig, mode);
    }
    QStringList folders;
    if (mode != UserConfig::Only) {
        folders << sources.systemFolders;
    }
    // The user's folder has to come last, as the merge below lets later files override earlier
    // ones.
    if (mode != UserConfig::None) {
        folders << sources.userFolder;
    }
    std::map<QString, Settings> registrations;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        const QStringList files = dir.entryList({u'*' + kRegistrationSuffix}, QDir::Files, QDir::Name);
        for (const QString& file : files) {
            const RegularFileRead read = ReadRegularFile(dir.filePath(file));
            if (read.result != RegularFileRead::Read) {
                continue;
            }
            // Files of one name share one map. If the system's "a.module" gives the path and the
            // user's holds just "disable-in: usbkey-admin", the path survives the merge but the
            // module is filtered out below.
            ReadSettings(read.bytes, registrations[file.chopped(kRegistrationSuffix.size())]);
        }
    }
    std::vector<RegisteredModule> modules;
    for (const auto& [name, settings] : registrations) {
        const auto module = settings.find(QStringLiteral("module"));
        if (module == settings.end() || module->second.isEmpty() || !ForThisProgram(settings)) {
            continue;
        }
        const QString path = ModuleFile(module->second);
        // A registered file that is missing is dropped, whereas one that exists but cannot be
        // loaded stays in the list with its flag false.
        if (QFileInfo(path).isFile()) {
            modules.push_back({name, path, Loadable(path)});
        }
    }
    return modules;
}

std::vector<RegisteredModule> RegisteredModules() {
    return RegisteredModules(DefaultRegistrationSources());
}

void SetSystemModuleFoldersForTesting(const QStringList& folders) {
    SystemFoldersOverride() = folders;
}

void SetUnprivilegedForTesting(bool unprivileged) {
    UnprivilegedOverride() = unprivileged;
}

} // namespace usbkey
