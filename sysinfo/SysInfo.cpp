#include "SysInfo.h"

#include "AppPaths.h"
#include "RegularFile.h"
#include "ResStrs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>
#include <optional>
#include <sys/utsname.h>

namespace usbkey {

namespace {

constexpr int kToolTimeoutMs = 5000;

// The standard output of a program, empty when it cannot run or fails.
QString ProgramOutput(const QString& program, const QStringList& arguments) {
    if (QStandardPaths::findExecutable(program).isEmpty()) {
        return {};
    }
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(kToolTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The version of the Debian package that owns a file, empty when none does.
QString PackageVersionOf(const QString& path) {
    // The package database names files by the path the package ships ("/bin/ls"), which on
    // a merged /usr may be a link away from the file's real path, so both are asked for.
    QString owner = ProgramOutput(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), path});
    const QString real = QFileInfo(path).canonicalFilePath();
    if (owner.isEmpty() && !real.isEmpty() && real != path) {
        owner = ProgramOutput(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), real});
    }
    // "package[:arch]: /path"; a file named by several packages lists them with ", ".
    const qsizetype colon = owner.indexOf(QStringLiteral(": "));
    if (owner.isEmpty() || colon <= 0) {
        return {};
    }
    const QString package = owner.left(colon).split(QStringLiteral(", ")).constFirst();
    return ProgramOutput(QStringLiteral("dpkg-query"),
                         {QStringLiteral("-W"), QStringLiteral("-f=${Version}"), package});
}

template <typename T> std::optional<T> Read(const QByteArray& data, qsizetype offset, bool bigEndian) {
    if (offset < 0 || offset + qsizetype(sizeof(T)) > data.size()) {
        return std::nullopt;
    }
    return bigEndian ? qFromBigEndian<T>(data.constData() + offset)
                     : qFromLittleEndian<T>(data.constData() + offset);
}

// An address-sized field: 8 bytes in a 64-bit file, 4 in a 32-bit one.
std::optional<quint64> ReadWord(const QByteArray& data, qsizetype offset, bool bigEndian, bool is64) {
    if (is64) {
        return Read<quint64>(data, offset, bigEndian);
    }
    const auto value = Read<quint32>(data, offset, bigEndian);
    return value ? std::optional<quint64>(*value) : std::nullopt;
}

// The "version" of the JSON package note (owner "FDO", type 0xcafe1a7e) in the ELF section
// ".note.package"; nothing when the file is no ELF file or carries no such note.
std::optional<QString> PackageNoteVersion(const QByteArray& elf) {
    if (!elf.startsWith("\x7f"
                        "ELF") ||
        elf.size() < 64) {
        return std::nullopt;
    }
    const bool is64 = elf[4] == 2;
    const bool big = elf[5] == 2;
    const auto shoff = ReadWord(elf, is64 ? 0x28 : 0x20, big, is64);
    const auto shentsize = Read<quint16>(elf, is64 ? 0x3A : 0x2E, big);
    const auto shnum = Read<quint16>(elf, is64 ? 0x3C : 0x30, big);
    const auto shstrndx = Read<quint16>(elf, is64 ? 0x3E : 0x32, big);
    if (!shoff || !shentsize || !shnum || !shstrndx || *shstrndx >= *shnum) {
        return std::nullopt;
    }
    struct Section {
        quint32 name = 0;
        quint64 offset = 0;
        quint64 size = 0;
    };
    const auto section = [&](quint16 index) -> std::optional<Section> {
        const qsizetype base = qsizetype(*shoff + quint64(index) * *shentsize);
        const auto name = Read<quint32>(elf, base, big);
        const auto offset = ReadWord(elf, base + (is64 ? 0x18 : 0x10), big, is64);
        const auto size = ReadWord(elf, base + (is64 ? 0x20 : 0x14), big, is64);
        if (!name || !offset || !size || *offset > quint64(elf.size()) ||
            *size > quint64(elf.size()) - *offset) {
            return std::nullopt;
        }
        return Section{*name, *offset, *size};
    };
    const auto names = section(*shstrndx);
    if (!names) {
        return std::nullopt;
    }
    for (quint16 i = 0; i < *shnum; ++i) {
        const auto candidate = section(i);
        if (!candidate || candidate->name >= names->size) {
            continue;
        }
        const char* name = elf.constData() + names->offset + candidate->name;
        if (qstrncmp(name, ".note.package", int(names->size - candidate->name)) != 0) {
            continue;
        }
        // One or more notes: name size, description size, type, then both, 4-byte aligned.
        qsizetype at = qsizetype(candidate->offset);
        const qsizetype end = qsizetype(candidate->offset + candidate->size);
        while (at + 12 <= end) {
            const quint32 nameSize = *Read<quint32>(elf, at, big);
            const quint32 descSize = *Read<quint32>(elf, at + 4, big);
            const quint32 type = *Read<quint32>(elf, at + 8, big);
            const qsizetype nameAt = at + 12;
            const qsizetype descAt = nameAt + ((qsizetype(nameSize) + 3) & ~qsizetype(3));
            if (descAt + qsizetype(descSize) > end) {
                break;
            }
            if (type == 0xcafe1a7e && elf.mid(nameAt, nameSize).startsWith("FDO")) {
                QByteArray json = elf.mid(descAt, descSize);
                while (json.endsWith('\0')) {
                    json.chop(1);
                }
                const QJsonObject note = QJsonDocument::fromJson(json).object();
                return note.value(QStringLiteral("version")).toString();
            }
            at = descAt + ((qsizetype(descSize) + 3) & ~qsizetype(3));
        }
    }
    return std::nullopt;
}

QString DesktopEntryName(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inEntry = line == QLatin1String("[Desktop Entry]");
        } else if (inEntry && line.startsWith(QLatin1String("Name="))) {
            return line.mid(5).trimmed();
        }
    }
    return {};
}

} // namespace

QString GetWindowsVersionText() {
    QString pretty;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            continue;
        }
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (line.startsWith(QLatin1String("PRETTY_NAME="))) {
                pretty = line.mid(12);
                if (pretty.size() >= 2 && (pretty.front() == u'"' || pretty.front() == u'\'') &&
                    pretty.back() == pretty.front()) {
                    pretty = pretty.mid(1, pretty.size() - 2);
                }
            }
        }
        break;
    }
    if (pretty.isEmpty()) {
        pretty = QStringLiteral("Linux");
    }
    utsname system{};
    const QString release = ::uname(&system) == 0 ? QString::fromLocal8Bit(system.release) : QString();
    return pretty + QStringLiteral(" (Kernel ") + release + u')';
}

BrowserInfo GetDefaultBrowser() {
    // The desktop's choice first, then the system's browser command.
    const QString desktopId = ProgramOutput(QStringLiteral("xdg-settings"),
                                            {QStringLiteral("get"), QStringLiteral("default-web-browser")});
    if (!desktopId.isEmpty()) {
        const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktopId);
        if (!entry.isEmpty()) {
            return {DesktopEntryName(entry), FourPartVersion(PackageVersionOf(entry))};
        }
    }
    const QString command = QStandardPaths::findExecutable(QStringLiteral("x-www-browser"));
    if (command.isEmpty()) {
        return {};
    }
    const QString program = QFileInfo(command).canonicalFilePath();
    return {QFileInfo(program).fileName(), FourPartVersion(PackageVersionOf(program))};
}

QString FindCspProvider() {
    const QString provider = ResStr(Res::PROVIDER_NAME);
    // Read only as a regular file: the page must not wait on a named pipe in its place.
    const RegularFileRead read = ReadRegularFile(QDir::homePath() + QStringLiteral("/.pki/nssdb/pkcs11.txt"));
    for (QByteArray line : read.bytes.split('\n')) {
        while (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.startsWith("name=") && QString::fromUtf8(line.mid(5)) == provider) {
            return provider;
        }
    }
    return {};
}

QString ModulePath(const QString& moduleName) {
    if (moduleName.contains(u'/')) {
        return moduleName;
    }
    // The folders the token library looks in, in its order, so that the row names the module
    // the keys are driven by; the system's module folder when none holds the file.
    const QString moduleFolder = QStringLiteral(USBKEY_P11_MODULE_PATH "/");
    for (const QString& folder :
         {AppPaths::ExeDir(), moduleFolder, QStringLiteral("/usr/lib/x86_64-linux-gnu/softhsm/"),
          QStringLiteral("/usr/lib/softhsm/")}) {
        if (QFileInfo(folder + moduleName).isFile()) {
            return folder + moduleName;
        }
    }
    return moduleFolder + moduleName;
}

QString FourPartVersion(const QString& version) {
    if (version.isEmpty()) {
        return {};
    }
    // An epoch ("1:") is not part of the version a user reads.
    const QString upstream = version.mid(version.indexOf(u':') + 1);
    // The runs of ASCII digits, found by hand: a regular expression here would be the only
    // one the program compiles at start, for the window's caption.
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    QStringList parts;
    for (qsizetype at = 0; at < upstream.size() && parts.size() < 4;) {
        if (!isDigit(upstream[at])) {
            ++at;
            continue;
        }
        qsizetype end = at;
        while (end < upstream.size() && isDigit(upstream[end])) {
            ++end;
        }
        parts << QString::number(upstream.mid(at, end - at).toULongLong());
        at = end;
    }
    if (parts.isEmpty()) {
        return {};
    }
    while (parts.size() < 4) {
        parts << QStringLiteral("0");
    }
    return parts.join(u'.');
}

QString GetFileVersionText(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) {
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("-1");
    }
    // Mapped rather than read whole: only the pages the note is looked for in (the ELF
    // header, the section table and the note) are read in, not all of an executable or a
    // library with its debugging information. What cannot be mapped is read as before.
    const qint64 size = file.size();
    const uchar* mapped = size > 0 ? file.map(0, size) : nullptr;
    QByteArray bytes;
    if (mapped != nullptr) {
        bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), qsizetype(size));
    } else {
        file.unsetError();
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            return QStringLiteral("-1");
        }
    }
    if (const auto stamped = PackageNoteVersion(bytes)) {
        return FourPartVersion(*stamped);
    }
    return FourPartVersion(PackageVersionOf(info.absoluteFilePath()));
}

} // namespace usbkey
