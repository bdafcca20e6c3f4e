/*
 * Words the status of a failed module start for the user, and remembers for the life of the
 * process which module files failed. The notice builds on the reason text, while the record is a
 * separate map from file to last failing status, written by NoteModuleStart and looked up by
 * ModuleStartFailure. The map has no lock, so calls that use it must not overlap between threads.
 */
#include "ModuleFailure.h"

#include "ResStrs.h"
#include "Status.h"

#include <QFileInfo>
#include <map>

namespace usbkey {

namespace {

QString StatusCode(int32_t status) {
    // The unsigned cast keeps negative values to eight digits: -1 becomes FFFFFFFF and 5 becomes
    // 00000005.
    const QString hex = QStringLiteral("%1").arg(static_cast<quint32>(status), 8, 16, QChar(u'0')).toUpper();
    return QStringLiteral("(ErrorCode = 0x%1)").arg(hex);
}

// Module files by their canonical path, so that a link and its target count as one.
QString FileKey(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // The canonical path is empty for a file that does not exist; the path as given then serves as
    // key, so missing modules can be recorded too.
    return canonical.isEmpty() ? path : canonical;
}

std::map<QString, int32_t>& Failures() {
    static std::map<QString, int32_t> failures;
    return failures;
}

} // namespace

QString ModuleFailureReason(int32_t status) {
    switch (ModuleLoadFailureOf(status)) {
    case ModuleLoadFailure::NotFound:
        return ResStr(Res::K_Module_Not_Found) + StatusCode(status);
    case ModuleLoadFailure::NotLoadable:
        return ResStr(Res::K_Module_Not_Loadable) + StatusCode(status);
    case ModuleLoadFailure::NotPkcs11:
        return ResStr(Res::K_Module_Not_Pkcs11) + StatusCode(status);
    case ModuleLoadFailure::ModuleRefused:
        break;
    }
    const QString name = Pkcs11StatusName(status);
    return ResStr(Res::K_Module_Refused) + (name.isEmpty() ? QString() : QStringLiteral(": ") + name) +
           StatusCode(status);
}

QString ModuleFailureNotice(const QString& name, const QString& path, int32_t status,
                            const QString& instead) {
    // A module known only by its path is shown once, not repeated in brackets.
    const QString module = name == path ? name : name + QStringLiteral(" (") + path + u')';
    return ResStr(Res::K_Module_Load_Error) + QStringLiteral(": ") + module + u'\n' +
           ModuleFailureReason(status) + u'\n' + instead;
}

void NoteModuleStart(const QString& path, int32_t status) {
    if (status == 0) {
        Failures().erase(FileKey(path));
    } else {
        Failures()[FileKey(path)] = status;
    }
}

std::optional<int32_t> ModuleStartFailure(const QString& path) {
    const auto found = Failures().find(FileKey(path));
    return found != Failures().end() ? std::optional<int32_t>(found->second) : std::nullopt;
}

} // namespace usbkey
