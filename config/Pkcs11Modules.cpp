#include "Pkcs11Modules.h"

#include "AppPaths.h"
#include "RegularFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <map>

#ifndef USBKEY_P11_MODULE_PATH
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
        const qsizetype colon = line.indexOf(u':');
        if (line.isEmpty() || line.startsWith(u'#') || colon <= 0) {
            continue;
        }
        settings[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed();
    }
}

// Whether a list of program names ("a, b c") holds this program.
bool NamesProgram(const QString& list) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return list.split(separators, Qt::SkipEmptyParts).contains(kProgramName);
}

bool ForThisProgram(const Settings& settings) {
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

} // namespace

std::vector<RegisteredModule> RegisteredModules(const QStringList& folders) {
    std::map<QString, Settings> registrations;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        const QStringList files = dir.entryList({u'*' + kRegistrationSuffix}, QDir::Files, QDir::Name);
        for (const QString& file : files) {
            const RegularFileRead read = ReadRegularFile(dir.filePath(file));
            if (read.result != RegularFileRead::Read) {
                continue;
            }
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
        if (QFileInfo(path).isFile()) {
            modules.push_back({name, path});
        }
    }
    return modules;
}

std::vector<RegisteredModule> RegisteredModules() {
    return RegisteredModules(SystemFolders() << AppPaths::UserConfigDir() + QStringLiteral("pkcs11/modules"));
}

void SetSystemModuleFoldersForTesting(const QStringList& folders) {
    SystemFoldersOverride() = folders;
}

} // namespace usbkey
